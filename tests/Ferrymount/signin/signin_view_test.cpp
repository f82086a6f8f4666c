// The sign-in web view in a real web engine under a virtual display: the service's pages are
// played by a loopback HTTPS fake (test CA, trusted through the test home's certificate
// database) whose authorize page redirects to the maker's redirect address with a code.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/SignIn/OAuthView.h"
#include "token_fake.h"

namespace {

using ferrymount::signin::OAuthModel;
using ferrymount::signin::OAuthSheet;
using fmtest::signin::settle;
using fmtest::signin::TokenFake;

// The provider's pages beside the token fake: the authorize page sends the browser on to the
// maker's redirect address with two codes (the second counts) and the state it was given.
struct Provider {
  std::mutex m;
  std::vector<std::string> paths, cookies, agents;
  TokenFake fake{[this](httplib::Server& http) { addRoutes(http); }};  // last: stops first

  Provider() {
    fake.route();
    const std::string base = fake.base();
    setenv("FERRYMOUNT_SERVICE_BOX_ACCOUNT", base.c_str(), 1);
    setenv("FERRYMOUNT_SERVICE_MAKER_WEB", base.c_str(), 1);
  }
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(m);
    paths.push_back(req.path);
    cookies.push_back(req.get_header_value("Cookie"));
    agents.push_back(req.get_header_value("User-Agent"));
  }
  size_t count(const std::string& path) {
    std::lock_guard<std::mutex> lock(m);
    return std::count(paths.begin(), paths.end(), path);
  }
  void addRoutes(httplib::Server& http);
};

// Where the sheet's pictures go, for scripts/screenshots and review: FM_SIGNIN_PICTURES names the
// folder; without it the test's artifact folder is used.
QString picturesFolder() {
  const char* dir = getenv("FM_SIGNIN_PICTURES");
  const QString folder = dir ? QString(dir) : QString(getenv("FM_BINARY_DIR")) + "/test-artifacts/ferrymount_signin_view_test";
  QDir().mkpath(folder);
  return folder;
}

class SignInView : public testing::Test {
 protected:
  static void SetUpTestSuite() { provider = new Provider; }
  static void TearDownTestSuite() { delete provider; }
  static Provider* provider;
};
Provider* SignInView::provider = nullptr;

}  // namespace

TEST_F(SignInView, RedirectWithThisSignInsStateSetsTheCodeWithoutLoadingTheRedirect) {
  provider->fake.script("/oauth2/token", {200, "application/json", R"({"access_token":"AT","refresh_token":"RT"})"});
  provider->fake.script("/2.0/users/me", {200, "application/json", R"({"login":"box@example.com"})"});
  OAuthModel model;
  model.beginSignIn("box");
  OAuthSheet sheet(&model);
  sheet.show();
  ASSERT_TRUE(settle([&] { return !model.refreshToken().isEmpty(); })) << model.failure().toStdString();
  EXPECT_EQ(model.authCode(), "c+d");
  EXPECT_EQ(model.username(), "box@example.com");
  EXPECT_EQ(provider->count("/api/oauth2/authorize"), 1u);
  EXPECT_EQ(provider->count("/oauth"), 0u);  // the redirect address was never loaded
  {
    std::lock_guard<std::mutex> lock(provider->m);
    EXPECT_TRUE(QString::fromStdString(provider->agents.at(0)).endsWith(" Ferrymount v" FERRYMOUNT_VERSION " macOS"))
        << provider->agents.at(0);
  }
  EXPECT_TRUE(sheet.isVisible());  // the sheet stays until "Done" or the drive editor
}

TEST_F(SignInView, ForgedRedirectIsRefusedAndNothingOfOneSheetReachesTheNext) {
  OAuthModel model;
  model.beginSignIn("box");
  // The first sheet's page sets a cookie; then a page sends a code under a state of its own
  // while a new sign-in's state is open.
  {
    OAuthSheet sheet(&model);
    sheet.show();
    bool finished = false;
    QObject::connect(sheet.view()->webView(), &QWebEngineView::loadFinished, [&] { finished = true; });
    ASSERT_TRUE(settle([&] { return provider->count("/api/oauth2/authorize") > 0 && finished; }));
    model.beginSignIn("box");
    const QString before = model.authCode();
    finished = false;
    sheet.view()->webView()->load(QUrl(QString::fromStdString(provider->fake.base() + "/forged")));
    ASSERT_TRUE(settle([&] { return provider->count("/forged") == 1 && finished; }));
    EXPECT_EQ(model.authCode(), before);
    EXPECT_EQ(provider->count("/oauth"), 0u);
  }
  {
    std::lock_guard<std::mutex> lock(provider->m);
    provider->paths.clear();
    provider->cookies.clear();
  }
  model.beginSignIn("box");
  OAuthSheet second(&model);
  second.show();
  ASSERT_TRUE(settle([&] { return provider->count("/api/oauth2/authorize") == 1; }));
  std::lock_guard<std::mutex> lock(provider->m);
  EXPECT_EQ(provider->cookies.at(0), "");
}

// The browser is offered only where its sign-in can come back to this application: through the
// loopback address. The others' service sends the code to the maker's page, which nothing here reads.
TEST_F(SignInView, AWebEngineThatStopsLeavesTheSheetSayingWhyAndOffersTheBrowserWhereItCanFinish) {
  // Below a folder of its own: the maker's redirect address is the fake's "/oauth".
  setenv("FERRYMOUNT_SERVICE_DROPBOX_WEB", (provider->fake.base() + "/dropbox").c_str(), 1);
  const struct {
    const char* kind;
    bool offered;
  } kinds[] = {{"box", false}, {"dropbox", true}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    OAuthModel model;
    model.beginSignIn(k.kind);
    OAuthSheet sheet(&model);
    sheet.show();
    bool finished = false;
    QObject::connect(sheet.view()->webView(), &QWebEngineView::loadFinished, [&] { finished = true; });
    ASSERT_TRUE(settle([&] { return finished && sheet.view()->webView()->page()->renderProcessPid() > 0; }));
    auto* failure = sheet.findChild<QLabel*>("signInFailure");
    auto* browser = sheet.findChild<QPushButton*>("browserSignInButton");
    ASSERT_TRUE(failure && browser);
    EXPECT_FALSE(browser->isVisible());

    // The page's process goes (as one that cannot start, or that crashes, does): this process and
    // the sheet stay, and the sheet says why.
    ASSERT_EQ(::kill(static_cast<pid_t>(sheet.view()->webView()->page()->renderProcessPid()), SIGKILL), 0);
    ASSERT_TRUE(settle([&] { return failure->isVisible(); }));
    EXPECT_TRUE(failure->text().contains("web engine process was ended")) << failure->text().toStdString();
    EXPECT_EQ(failure->text().contains("sign in with the browser"), k.offered) << failure->text().toStdString();
    EXPECT_EQ(browser->isVisible(), k.offered);
    EXPECT_TRUE(sheet.isVisible());
  }
}

// A sign-in page that cannot be loaded is replaced by the sheet's own words: what failed and why.
TEST_F(SignInView, APageThatCannotBeReachedIsSaidInTheSheetsOwnWords) {
  const struct {
    const char* kind;
    const char* setting;
    const char* address;
    const char* why;
  } cases[] = {
      {"box", "FERRYMOUNT_SERVICE_BOX_ACCOUNT", "https://127.0.0.1:2", "127.0.0.1 refused the connection."},
      {"onedrive", "FERRYMOUNT_SERVICE_MICROSOFT_LOGIN", "https://sign-in.invalid",
       "The name sign-in.invalid could not be looked up: this computer may have no network connection, or the "
       "name is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::optional<std::string> before =
        getenv(c.setting) ? std::optional<std::string>(getenv(c.setting)) : std::nullopt;
    setenv(c.setting, c.address, 1);
    OAuthModel model;
    model.beginSignIn(c.kind);
    OAuthSheet sheet(&model);
    sheet.show();
    auto* unreachable = sheet.findChild<QWidget*>("signInUnreachable");
    ASSERT_NE(unreachable, nullptr);
    EXPECT_TRUE(settle([&] { return unreachable->isVisible(); }, 30000));
    EXPECT_FALSE(sheet.view()->webView()->isVisible()) << "the engine's own error page is not shown";
    EXPECT_EQ(sheet.findChild<QLabel*>("signInUnreachableTitle")->text(), "The sign-in page could not be reached");
    const QString reason = sheet.findChild<QLabel*>("signInUnreachableReason")->text();
    EXPECT_TRUE(reason.startsWith(c.why)) << reason.toStdString();
    EXPECT_FALSE(sheet.findChild<QPushButton*>("browserSignInButton")->isVisible());
    EXPECT_TRUE(sheet.findChild<QPushButton*>("doneButton")->isVisible());
    if (std::string(c.kind) == "box") {
      EXPECT_TRUE(sheet.grab().save(picturesFolder() + "/sign-in-sheet-unreachable.png", "PNG"));
    }
    if (before) {
      setenv(c.setting, before->c_str(), 1);
    } else {
      unsetenv(c.setting);
    }
  }
}

TEST_F(SignInView, DoneClosesTheSheetAndLeavesTheCode) {
  OAuthModel model;
  model.beginSignIn("webdav");  // no address: an empty page, and no crash
  model.setShowOAuthSheet(true);
  OAuthSheet sheet(&model);
  sheet.show();
  ASSERT_TRUE(settle([&] { return sheet.isVisible(); }));
  auto* done = sheet.findChild<QPushButton*>("doneButton");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->text(), "Done");
  done->click();
  EXPECT_FALSE(model.showOAuthSheet());
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_EQ(model.authCode(), "");
}

TEST(SignInParams, QueryItemsDecodedPlusKeptLaterWins) {
  using ferrymount::signin::params;
  const auto p = params(QUrl("https://m.example/oauth2?code=a%2Bb&code=c+d%20e&bare&state=s"));
  EXPECT_EQ(p.value("code"), "c+d e");
  EXPECT_EQ(p.value("state"), "s");
  EXPECT_TRUE(p.contains("bare"));
  EXPECT_TRUE(params(QUrl("https://m.example/oauth")).isEmpty());
  EXPECT_EQ(ferrymount::signin::userAgentSuffix(""), "Ferrymount v0.0.0 macOS");
}

// The picture of the sheet with the provider's page loaded.
TEST_F(SignInView, Picture) {
  OAuthModel model;
  model.beginSignIn("onedrive");
  setenv("FERRYMOUNT_SERVICE_MICROSOFT_LOGIN", provider->fake.base().c_str(), 1);
  OAuthSheet sheet(&model);
  bool finished = false;
  QObject::connect(sheet.view()->webView(), &QWebEngineView::loadFinished, [&] { finished = true; });
  sheet.show();
  ASSERT_TRUE(settle([&] { return finished; }));
  // The page is painted by the engine's own process: let it reach the window.
  settle([] { return false; }, 500);
  EXPECT_TRUE(sheet.grab().save(picturesFolder() + "/sign-in-sheet.png", "PNG"));
}

void Provider::addRoutes(httplib::Server& http) {
  auto authorize = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_header("Set-Cookie", "session=one-sign-in; Secure; HttpOnly; Path=/");
    res.set_redirect(fake.base() + "/oauth?code=a%2Bb&code=c+d&state=" +
                     httplib::detail::encode_query_param(req.get_param_value("state")));
  };
  http.Get("/api/oauth2/authorize", authorize);
  http.Get("/forged", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect(fake.base() + "/oauth?code=PLANTED&state=guessed");
  });
  http.Get("/common/oauth2/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(R"(<!doctype html><html><head><title>Sign in</title><style>
body{font-family:sans-serif;background:#f3f3f3;margin:0}main{background:#fff;width:340px;margin:80px auto;
padding:36px;box-shadow:0 2px 6px #0003}h1{font-size:22px;font-weight:600}input{width:100%;box-sizing:border-box;
padding:8px;margin:8px 0 16px;border:0;border-bottom:1px solid #666}button{float:right;background:#0067b8;color:#fff;
border:0;padding:8px 28px}</style></head><body><main><h1>Sign in</h1>
<form method="get" action="/oauth"><label>Email or phone</label><input name="login">
<button type="submit">Next</button></form></main></body></html>)",
                    "text/html");
  });
  http.Get("/dropbox/oauth2/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("<!doctype html><title>Sign in</title><p>Sign in", "text/html");
  });
  http.Get("/oauth", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("the maker's redirect page", "text/plain");
  });
}

int main(int argc, char** argv) {
  // The web engine needs a display: the test starts again on a virtual one of its own.
  if (!getenv("FM_XVFB_STARTED")) {
    setenv("FM_XVFB_STARTED", "1", 1);
    // Library faults outside our code would stop the test: libxkbcommon-x11 hands strndup a
    // length past its buffer's end (it stops at the zero), the web engine frees some of its
    // objects through a base of another size and keeps process-wide objects at exit, some in
    // libraries already unloaded (so no suppression can name them). The model's own test keeps
    // the leak check.
    const char* asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan ? std::string(asan) : std::string()) +
            ":strict_string_checks=0:new_delete_type_mismatch=0:detect_leaks=0").c_str(), 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1280x1024x24 -nolisten tcp")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    perror("xvfb-run");
    return 77;
  }
  // The test CA in the certificate database the engine reads, in this test's own home.
  const std::filesystem::path db = std::filesystem::path(getenv("HOME")) / ".pki/nssdb";
  std::filesystem::remove_all(db);
  std::filesystem::create_directories(db);
  const std::string where = "sql:" + db.string();
  if (fmtest::run({"certutil", "-N", "-d", where, "--empty-password"}).status != 0 ||
      fmtest::run({"certutil", "-A", "-d", where, "-n", "Ferrymount test CA", "-t", "C,,", "-i",
                   fmtest::test_ca_file().string()}).status != 0) {
    fprintf(stderr, "the test CA cannot be added to %s\n", db.c_str());
    return 1;
  }
  // Only this test process runs the engine without its sandbox (it runs as root here).
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--no-sandbox --disable-gpu --disable-background-networking", 0);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
