// The sign-in model against a loopback HTTPS fake of the services' token endpoints and account
// lookups: the sign-in addresses, the exchanges and what they publish, refusals, and the loopback
// redirect's state check.
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "Ferrymount/Logger.h"
#include "Ferrymount/SignIn/LoopbackReceiver.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/SignIn/SharepointSites.h"
#include "oauth/CodeExchange.h"
#include "platform/settings.h"
#include "token_fake.h"

namespace {

using ferrymount::signin::LoopbackReceiver;
using ferrymount::signin::OAuthModel;
using ferrymount::signin::Redirect;
using fmtest::signin::Answer;
using fmtest::signin::settle;
using fmtest::signin::TokenFake;
using json = nlohmann::json;

// Environment variables that redirect the services. SetUp unsets them before each test, because
// tests here set some of them and never undo it.
const char* kServiceVars[] = {"FERRYMOUNT_TLS_CA_BUNDLE", "FERRYMOUNT_SERVICE_MICROSOFT_LOGIN",
                              "FERRYMOUNT_SERVICE_MICROSOFT_GRAPH", "FERRYMOUNT_SERVICE_BOX_API",
                              "FERRYMOUNT_SERVICE_DROPBOX_API", "FERRYMOUNT_SERVICE_GOOGLE_ACCOUNTS",
                              "FERRYMOUNT_SERVICE_GOOGLE_API", "FERRYMOUNT_OAUTH_LOOPBACK_REDIRECT"};

// Records the model's published changes in order.
struct Published {
  // Signal names in emission order; the exchange test compares the whole sequence.
  std::vector<std::string> order;
  explicit Published(OAuthModel& m) {
    QObject::connect(&m, &OAuthModel::usernameChanged, [this] { order.push_back("username"); });
    QObject::connect(&m, &OAuthModel::o365TenantChanged, [this] { order.push_back("o365Tenant"); });
    QObject::connect(&m, &OAuthModel::accessTokenChanged, [this] { order.push_back("accessToken"); });
    QObject::connect(&m, &OAuthModel::refreshTokenChanged, [this] { order.push_back("refreshToken"); });
    QObject::connect(&m, &OAuthModel::failureChanged, [this] { order.push_back("failure"); });
    QObject::connect(&m, &OAuthModel::activationRequested, [this] { order.push_back("activate"); });
  }
  // A linear search, enough for the few names a sign-in emits.
  bool has(const std::string& what) const { return std::find(order.begin(), order.end(), what) != order.end(); }
};

class SignIn : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kServiceVars) unsetenv(v);
  }
};

TEST_F(SignIn, AddressOfEveryKindCarriesItsClientRedirectAndState) {
  OAuthModel model;
  // A fresh model signs in to OneDrive.
  EXPECT_EQ(model.driveType(), "onedrive");
  // Some kinds redirect to the web page and others to the loopback address; each case below names
  // the one it expects.
  const std::string web = "https://www.ferrymount.com/oauth", loopback = "http://127.0.0.1:19080/oauth";
  const std::string google = "5739260417385-q2kr8vmw5xj3cz9pg6td4nfy7hbl2usk.apps.googleusercontent.com";
  const std::string ms = "https://login.microsoftonline.com/common/oauth2/authorize?prompt=login&resource="
                         "https%3A%2F%2Fgraph.microsoft.com&response_type=code&client_id=";
  // ':' stays raw while the slashes are encoded, which is the exact FullyEncoded form the model
  // must produce.
  const std::string api = "https:%2F%2Fwww.googleapis.com%2Fauth%2F";
  const std::string profile = "%20" + api + "userinfo.email%20" + api + "userinfo.profile";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"box", "https://account.box.com/api/oauth2/authorize?response_type=code"
              "&client_id=k5vd2hq9wzr6mxa1fjt8cgb3ly7uen4p&redirect_uri=" + web},
      {"dropbox", "https://www.dropbox.com/oauth2/authorize?response_type=code&token_access_type=offline"
                  "&client_id=r4xkvnq2sfe7gcu&redirect_uri=" + loopback},
      {"gdrive", "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&approval_prompt=force"
                 "&access_type=offline&client_id=" + google + "&redirect_uri=" + loopback + "&scope=" + api +
                 "drive" + profile},
      {"gcloud", "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&approval_prompt=force"
                 "&access_type=offline&client_id=" + google + "&redirect_uri=" + loopback + "&scope=" + api +
                 "devstorage.full_control" + profile},
      {"onedrive", ms + "4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7&redirect_uri=" + web},
      {"onedrivebusiness", ms + "4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7&redirect_uri=" + web},
      {"sharepoint", ms + "c3f05e82-97ab-4d16-8e0c-2a64fb7d19e5&redirect_uri=" + web},
  };
  std::set<QString> states;
  for (const auto& [kind, address] : cases) {
    model.beginSignIn(QString::fromStdString(kind));
    const QString state = model.gate().current();
    // Each state must be at least 32 characters long.
    EXPECT_GE(state.size(), 32) << kind;
    // set::insert reports a duplicate through .second, so every beginSignIn must mint a new state.
    EXPECT_TRUE(states.insert(state).second) << kind << ": a state came twice";
    // The state is the last parameter, appended after the kind's fixed address.
    EXPECT_EQ(model.authURL().toString(QUrl::FullyEncoded).toStdString(), address + "&state=" + state.toStdString())
        << kind;
    // The secret goes to the token endpoint only, never into an address the browser sees.
    EXPECT_FALSE(model.authURL().toString().contains("client_secret")) << kind;
  }
  // The model is left on the last case's kind here.
  EXPECT_TRUE(model.showOAuthSheet());
  EXPECT_EQ(model.clientSecret(), "");  // Microsoft clients are public
  model.beginSignIn("gdrive");
  // For Google the stored scope keeps slashes and spaces encoded.
  EXPECT_FALSE(model.scope().contains('/'));
  EXPECT_FALSE(model.scope().contains(' '));
  model.beginSignIn("webdav");
  // A kind without OAuth has no sign-in address, but it keeps the web redirect.
  EXPECT_TRUE(model.authURL().isEmpty());
  EXPECT_EQ(model.redirectURI().toStdString(), web);
}

// One exchange per kind. form is the exact token request body, and field names the property the
// lookup publishes, with account as its expected value.
struct ExchangeCase {
  std::string kind, tokenPath, form, lookupMethod, lookupPath, lookupBody, field, account;
};

TEST_F(SignIn, EachExchangePostsItsFormLooksUpTheAccountAndPublishesRefreshTokenLast) {
  TokenFake fake;
  fake.route();
  // The code holds '+', '&' and a space, so the form must encode them as %2B, %26 and %20.
  const std::string code = "c+1&x y", coded = "code=c%2B1%26x%20y&grant_type=authorization_code";
  const std::string web = "redirect_uri=https%3A%2F%2Fwww.ferrymount.com%2Foauth&";
  const std::string loopback = "redirect_uri=http%3A%2F%2F127.0.0.1%3A19080%2Foauth&";
  const std::string google = "client_id=5739260417385-q2kr8vmw5xj3cz9pg6td4nfy7hbl2usk.apps.googleusercontent.com"
                             "&client_secret=Hq4-WcTr7kLe_buYs2gDn_w6&";
  std::string graph;
  for (char c : fake.base()) graph += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
  const std::string site = "https://contoso.sharepoint.com/sites/root";
  const std::vector<ExchangeCase> cases = {
      {"box", "/oauth2/token",
       "client_id=k5vd2hq9wzr6mxa1fjt8cgb3ly7uen4p&client_secret=Wm4TkQ8sLxR2vNa7YcHd9JfE3gPzUb6K&" + web + coded,
       "GET", "/2.0/users/me", R"({"login":"box@example.com"})", "username", "box@example.com"},
      {"dropbox", "/oauth2/token", "client_id=r4xkvnq2sfe7gcu&client_secret=p9eh3mz5uvk1ra6&" + loopback + coded,
       "POST", "/2/users/get_account", R"({"email":"db@example.com"})", "username", "db@example.com"},
      {"gdrive", "/o/oauth2/token", google + loopback + coded, "GET", "/oauth2/v1/userinfo",
       R"({"email":"g@example.com"})", "username", "g@example.com"},
      {"gcloud", "/o/oauth2/token", google + loopback + coded, "GET", "/oauth2/v1/userinfo",
       R"({"email":"gc@example.com"})", "username", "gc@example.com"},
      {"onedrive", "/common/oauth2/token",
       "client_id=4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7&" + web + coded + "&resource=" + graph, "GET",
       "/v1.0/me/drive", R"({"id":"0123abcd","owner":{"user":{"displayName":"Owner"}}})", "username",
       "Owner(0123abcd)"},
      {"onedrivebusiness", "/common/oauth2/token",
       "client_id=4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7&" + web + coded + "&resource=" + graph, "GET",
       "/v1.0/sites/root/sharepointIds/siteUrl", json{{"value", site}}.dump(), "o365Tenant", "contoso"},
      {"sharepoint", "/common/oauth2/token",
       "client_id=c3f05e82-97ab-4d16-8e0c-2a64fb7d19e5&" + web + coded + "&resource=" + graph, "GET",
       "/v1.0/sites/root/sharepointIds/siteUrl", json{{"value", site}}.dump(), "o365Tenant", site},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.kind);
    fake.clear();
    // Every token reply carries account_id, which only the Dropbox lookup echoes back.
    fake.script(c.tokenPath, {200, "application/json; charset=utf-8",
                              R"({"access_token":"AT-)" + c.kind + R"(","refresh_token":"RT-)" + c.kind +
                                  R"(","account_id":"dbid:7"})"});
    fake.script(c.lookupPath, {200, "application/json", c.lookupBody});
    OAuthModel model;
    model.beginSignIn(QString::fromStdString(c.kind));
    // Attached after beginSignIn, so only the exchange's signals are recorded.
    Published published(model);
    model.setAuthCode(QString::fromStdString(code));
    // settle waits until the activation request arrives, the last step of a successful exchange.
    ASSERT_TRUE(settle([&] { return published.has("activate"); }));
    // The account or tenant comes first, then the access token and then the refresh token;
    // activation comes last.
    EXPECT_EQ(published.order, (std::vector<std::string>{c.field, "accessToken", "refreshToken", "activate"}));
    // For onedrivebusiness the tenant is the first label of the site's host; for sharepoint it is
    // the whole site address.
    EXPECT_EQ((c.field == "username" ? model.username() : model.o365Tenant()).toStdString(), c.account);
    EXPECT_EQ(model.accessToken().toStdString(), "AT-" + c.kind);
    EXPECT_EQ(model.refreshToken().toStdString(), "RT-" + c.kind);
    EXPECT_EQ(model.failure(), "");
    const auto seen = fake.seen();
    // Exactly two requests are expected: the token POST, then the lookup that uses the new access
    // token.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.tokenPath);
    EXPECT_EQ(seen[0].body, c.form);
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[1].method, c.lookupMethod);
    EXPECT_EQ(seen[1].path, c.lookupPath);
    EXPECT_EQ(seen[1].authorization, "Bearer AT-" + c.kind);
    if (c.kind == "dropbox") {
      // The Dropbox lookup posts the account_id taken from the token reply.
      EXPECT_EQ(seen[1].body, R"({"account_id":"dbid:7"})");
    }
  }
}

std::string logText() {
  // Flushed first, so buffered lines are in the file before it is read.
  ferrymount::Logger::shared().flush();
  std::ifstream in(ferrymount::Logger::shared().file());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SignIn, RefusedOrIncompleteSignInsShowWhyAndGiveNoRefreshToken) {
  TokenFake fake;
  fake.route();
  {
    // The token endpoint refuses the code: the reasons are logged (secrets masked), the lookup
    // goes out with "Bearer " alone, and no refresh token comes.
    fake.script("/oauth2/token", {400, "application/json", R"({"error":"invalid_grant","refresh_token":"LEAK"})"});
    OAuthModel model;
    model.beginSignIn("box");
    Published published(model);
    // Setting the code starts the exchange against the scripted endpoint.
    model.setAuthCode("stale");
    ASSERT_TRUE(settle([&] { return published.has("activate"); }));
    EXPECT_EQ(model.refreshToken(), "");
    EXPECT_EQ(model.username(), "");
    EXPECT_EQ(model.failure(), "Signing in to Box failed: the service refused the request (status 400, invalid_grant).");
    // With no access token the lookup is still made, with an empty bearer value.
    EXPECT_EQ(fake.seen().at(1).authorization, "Bearer");  // the header value trimmed by the server
    const std::string log = logText();
    EXPECT_NE(log.find("Received non-success response with status 400"), std::string::npos);
    // The body is logged with its quotes escaped, hence the backslashes.
    EXPECT_NE(log.find("Response body: error: \\\"invalid_grant\\\""), std::string::npos) << log;
    EXPECT_EQ(log.find("LEAK"), std::string::npos);
  }
  {
    // A Graph lookup refused: nothing published, the application stays where it is.
    fake.clear();
    fake.script("/common/oauth2/token", {200, "application/json", R"({"access_token":"A","refresh_token":"R"})"});
    fake.script("/v1.0/sites/root/sharepointIds/siteUrl", {401, "application/json", "{}"});
    OAuthModel model;
    model.beginSignIn("sharepoint");
    Published published(model);
    model.setAuthCode("x");
    // It waits for the failure instead, because this path never requests activation.
    ASSERT_TRUE(settle([&] { return published.has("failure"); }));
    // Only the failure is published: no account, no tokens and no activation.
    EXPECT_EQ(published.order, std::vector<std::string>{"failure"});
    EXPECT_EQ(model.failure(), "Signing in to SharePoint failed: the service refused the request (status 401).");
    EXPECT_EQ(model.refreshToken(), "");
  }
  {
    // JSON labelled as text is no answer; a token reply without a refresh token is no sign-in.
    fake.clear();
    fake.script("/oauth2/token", {200, "application/json", R"({"access_token":"A"})"});
    // Valid JSON under text/plain is not read, so the username stays empty.
    fake.script("/2.0/users/me", {200, "text/plain", R"({"login":"l"})"});
    OAuthModel model;
    model.beginSignIn("box");
    Published published(model);
    model.setAuthCode("x");
    ASSERT_TRUE(settle([&] { return published.has("activate"); }));
    EXPECT_EQ(model.username(), "");
    // The access token is still published, although the sign-in counts as failed.
    EXPECT_EQ(model.accessToken(), "A");
    EXPECT_EQ(model.refreshToken(), "");
    EXPECT_EQ(model.failure(), "Signing in to Box failed: the service sent no refresh token.");
  }
  {
    // A dead token endpoint.
    const std::string dead = "https://127.0.0.1:" + std::to_string(fmtest::free_port());
    setenv("FERRYMOUNT_SERVICE_DROPBOX_API", dead.c_str(), 1);
    OAuthModel model;
    model.beginSignIn("dropbox");
    model.setAuthCode("x");
    // There is no activation to wait for, so the wait ends when the failure text appears.
    ASSERT_TRUE(settle([&] { return !model.failure().isEmpty(); }));
    EXPECT_TRUE(model.failure().startsWith("Signing in to Dropbox failed: the service could not be reached"))
        << model.failure().toStdString();
  }
}

TEST_F(SignIn, KindsWithoutOAuthExchangeNothingAndEveryCodeStartsOneExchange) {
  TokenFake fake;
  fake.route();
  fake.script("/oauth2/token", {200, "application/json", R"({"access_token":"A","refresh_token":"R"})"});
  fake.script("/2.0/users/me", {200, "application/json", R"({"login":"l"})"});
  OAuthModel model;
  model.beginSignIn("s3");
  // The s3 kind has no OAuth, so this code must start no request.
  model.setAuthCode("ignored");
  model.beginSignIn("box");
  int published = 0;
  // Connected after the s3 step, so only Box activations are counted.
  QObject::connect(&model, &OAuthModel::activationRequested, [&] { ++published; });
  model.setAuthCode("same");
  // The same code twice is not deduplicated; each setAuthCode starts its own exchange.
  model.setAuthCode("same");
  ASSERT_TRUE(settle([&] { return published == 2; }));
  int tokenRequests = 0;
  for (const auto& s : fake.seen()) tokenRequests += s.path == "/oauth2/token";
  EXPECT_EQ(tokenRequests, 2);  // the s3 code went nowhere
}

TEST(AccountLookup, ReadsTheAccountAsEachServiceNamesIt) {
  using fm::oauth::account_name;
  // Non-string values are written out as text, so 42 gives "42" and true gives "true". An owner
  // without a user falls back to the id, and a non-object reply gives "".
  EXPECT_EQ(account_name("onedrive", json::parse(R"({"id":"0123abcd","owner":{"user":{"displayName":"Owner"}}})")),
            "Owner(0123abcd)");
  EXPECT_EQ(account_name("onedrive", json::parse(R"({"id":"0123abcd"})")), "0123abcd");
  EXPECT_EQ(account_name("onedrive", json::parse(R"({"id":"0123abcd","owner":{}})")), "0123abcd");
  EXPECT_EQ(account_name("onedrive", json::parse(R"({"id":42})")), "42");
  EXPECT_EQ(account_name("box", json::parse(R"({"login":true})")), "true");
  EXPECT_EQ(account_name("gdrive", json::parse("[1]")), "");
  using fm::oauth::graph_tenant;
  const json site = {{"value", "https://contoso.sharepoint.com/"}};
  // The tenant is the host's first label for onedrivebusiness but the whole value for sharepoint.
  // An empty value, a non-URL or a missing value gives nullopt.
  EXPECT_EQ(graph_tenant("onedrivebusiness", site), "contoso");
  EXPECT_EQ(graph_tenant("sharepoint", site), "https://contoso.sharepoint.com/");
  EXPECT_EQ(graph_tenant("sharepoint", json{{"value", ""}}), std::nullopt);
  EXPECT_EQ(graph_tenant("onedrivebusiness", json{{"value", "not a url"}}), std::nullopt);
  EXPECT_EQ(graph_tenant("onedrivebusiness", json::object()), std::nullopt);
}

// A GET to the loopback receiver, with the Host header a browser would send unless given.
httplib::Result get(int port, const std::string& target, const std::string& host = {}) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  // The Host header is overridden only when one is given; otherwise the client's default is sent.
  if (!host.empty()) headers.emplace("Host", host);
  return client.Get(target, headers);
}

TEST_F(SignIn, LoopbackRedirectTakesTheCodeOnlyWithThisSignInsState) {
  TokenFake fake;
  fake.route();
  fake.script("/oauth2/token", {200, "application/json", R"({"access_token":"A","refresh_token":"R"})"});
  fake.script("/2/users/get_account", {200, "application/json", R"({"email":"db@example.com"})"});
  const int port = fmtest::free_port();
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth";
  // Set before the model is made, so the sign-in address and the receiver use this free port.
  setenv("FERRYMOUNT_OAUTH_LOOPBACK_REDIRECT", redirect.c_str(), 1);

  OAuthModel model;
  LoopbackReceiver receiver(&model);
  QString error;
  // The receiver must be listening before any redirect arrives.
  ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
  model.beginSignIn("dropbox");
  EXPECT_TRUE(model.authURL().toString().contains(QString::fromStdString("redirect_uri=" + redirect)));
  const std::string state = model.gate().current().toStdString();

  // Planted codes: no state, a wrong one, the right one under a foreign host name.
  for (const std::string& target : {std::string("/oauth?code=PLANTED"), std::string("/oauth?code=PLANTED&state=x"),
                                    "/oauth?code=PLANTED&state=" + state.substr(1)}) {
    // Each planted code is rejected with 400: one has no state, one a wrong state, and one the
    // right state missing its first character.
    auto r = get(port, target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 400) << target;
  }
  // The right state under a foreign Host is refused with 403, so the Host is checked as well as
  // the state.
  auto r = get(port, "/oauth?code=PLANTED&state=" + state, "evil.example:" + std::to_string(port));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  int published = 0;
  // Counted only from here, so the rejected requests above are known to have published nothing.
  QObject::connect(&model, &OAuthModel::activationRequested, [&] { ++published; });
  r = get(port, "/oauth?code=GOOD&state=" + state);
  ASSERT_TRUE(r);
  // The browser goes on to the page for completed sign-ins.
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->get_header_value("Location"), "https://www.ferrymount.com/ferrymount-authorized");
  // The state serves once.
  r = get(port, "/oauth?code=AGAIN&state=" + state);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  ASSERT_TRUE(settle([&] { return published == 1; }));
  // Only the code that came with the valid state was taken.
  EXPECT_EQ(model.authCode(), "GOOD");
  EXPECT_EQ(model.username(), "db@example.com");
  std::vector<std::string> tokenForms;
  for (const auto& s : fake.seen()) {
    if (s.path == "/oauth2/token") tokenForms.push_back(s.body);
  }
  ASSERT_EQ(tokenForms.size(), 1u);
  // Exactly one token request was made, and it carried GOOD; none of the planted codes reached the
  // endpoint.
  EXPECT_NE(tokenForms[0].find("&code=GOOD&"), std::string::npos);

  // A user who declines comes back with the state and an error: a failure, no exchange.
  model.beginSignIn("dropbox");
  // A new sign-in mints a new state, which this redirect must carry.
  r = get(port, "/oauth?error=access_denied&state=" + model.gate().current().toStdString());
  ASSERT_TRUE(r);
  // The browser gets 200 here rather than the redirect to the completion page.
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(settle([&] { return !model.failure().isEmpty(); }));
  EXPECT_EQ(model.failure(), "Signing in to Dropbox failed: the service answered access_denied.");

  // The port is the receiver's alone, on the loopback address.
  LoopbackReceiver second(&model);
  // A second receiver cannot bind the same port, and its error names the loopback address.
  EXPECT_FALSE(second.start(&error));
  EXPECT_TRUE(error.contains("127.0.0.1")) << error.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
  // Google Test runs first, removing its own flags from argv before the application sees them.
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

// Defined after main, but TEST_F registers itself during static initialisation, so it runs like
// the others.
TEST_F(SignIn, SharepointSitesComeWithTheDrivesTokenAfterOneRenewalOnARefusal) {
  // The tenant's sites answer what the test scripts, in turn; every request is recorded.
  std::mutex m;
  std::vector<Answer> answers;
  std::vector<std::string> authorizations;
  // The handler runs on the server's thread, so the answer queue and the record are guarded by m.
  TokenFake fake([&](httplib::Server& http) {
    http.Get("/_api/v2.0/sites", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      // Each request is recorded as its Authorization header followed by the search parameter. So
      // "Bearer access-1 *" means the first token, with search=*.
      authorizations.push_back(req.get_header_value("Authorization") + " " + req.get_param_value("search"));
      // Answers are taken in turn; once the queue is empty every request gets 404.
      const Answer a = answers.empty() ? Answer{404, "application/json", "{}"} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      res.status = a.status;
      res.set_content(a.body, a.type);
    });
  });
  fake.route();
  fm::settings::reload();
  const std::string sites = R"({"value": [{"name": "Alpha", "title": "Alpha Site", "webUrl": "https://t/sites/A", "id": "1"},
                                          {"name": "Beta", "title": "Beta", "webUrl": "https://t/sites/B", "id": "2"}]})";
  const ferrymount::signin::SharepointCredentials drive{true, QString::fromStdString(fake.base()), "refresh-1", "access-1"};
  // Loads the next answers and clears the record under the lock, ready for one fetch.
  auto fetch = [&](std::vector<Answer> scripted) {
    std::lock_guard lock(m);
    answers = std::move(scripted);
    authorizations.clear();
  };

  // A 401, then success, which should lead to exactly one renewal and a retry.
  fetch({{401, "application/json", "{}"}, {200, "application/json", sites}});
  fake.script("/common/oauth2/token", {200, "application/json", R"({"access_token": "access-2", "refresh_token": "refresh-2"})"});
  auto got = ferrymount::signin::fetchSharepointSites(drive);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.sites.size(), 2);
  EXPECT_EQ(got.sites[0].displayName, "Alpha Site");
  EXPECT_EQ(got.sites[0].regionString(), "https://t/sites/A^Alpha");
  ASSERT_TRUE(got.renewed.has_value());
  EXPECT_EQ(got.renewed->accessToken, "access-2");
  EXPECT_EQ(got.renewed->refreshToken, "refresh-2");
  // The retry must carry the renewed access token.
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer access-1 *", "Bearer access-2 *"}));
  const auto posts = fake.seen();
  ASSERT_EQ(posts.size(), 1u) << "one renewal";
  // The renewal posts the drive's old refresh token with the refresh_token grant.
  EXPECT_NE(posts[0].body.find("refresh_token=refresh-1"), std::string::npos);
  EXPECT_NE(posts[0].body.find("grant_type=refresh_token"), std::string::npos);

  // A server failure is not renewed for, and says what failed where.
  fake.clear();
  // A 500 is not answered with a renewal, so the token endpoint sees nothing.
  fetch({{500, "application/json", "{}"}});
  got = ferrymount::signin::fetchSharepointSites(drive);
  EXPECT_TRUE(got.sites.isEmpty());
  // The error names the status and the full address queried, including search=*.
  EXPECT_EQ(got.error.toStdString(), "Oops!! there is server error! 500 from " + fake.base() + "/_api/v2.0/sites?search=*");
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_FALSE(got.renewed.has_value());

  // Still refused after the renewal: the second refusal is the answer, and there is no third try.
  fetch({{401, "application/json", "{}"}, {403, "application/json", "{}"}, {200, "application/json", sites}});
  fake.script("/common/oauth2/token", {200, "application/json", R"({"access_token": "access-3", "refresh_token": "refresh-3"})"});
  got = ferrymount::signin::fetchSharepointSites(drive);
  EXPECT_TRUE(got.sites.isEmpty());
  EXPECT_NE(got.error.indexOf("403"), -1) << got.error.toStdString();
  EXPECT_EQ(authorizations.size(), 2u);

  // An answer that is not JSON is no list of sites.
  fetch({{200, "text/html", "<html></html>"}});
  got = ferrymount::signin::fetchSharepointSites(drive);
  EXPECT_EQ(got.error, "Invalid MIME type: text/html! Response body: <html></html>");
}
