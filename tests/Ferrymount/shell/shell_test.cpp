// The application shell: the launch timeline with fake engine and File Provider layers and a
// clock of the test's own, the popover and the preferences window, the update check against a
// feed on loopback, and the single running copy between real processes.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QLocalSocket>
#include <QMenu>
#include <QToolBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <sys/wait.h>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/SignInFlow.h"
#include "Ferrymount/App/MainWindow.h"
#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/App/UpdateCheck.h"
#include "Ferrymount/Logger.h"
#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/Preferences/ConnectionsPane.h"
#include "Ferrymount/Preferences/PreferencesWindow.h"
#include "Ferrymount/Preferences/SignInSheet.h"
#include "Ferrymount/Preferences/UpdatesPane.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/UI/Workspace.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "platform/folders.h"
#include "platform/settings.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "Ferrymount/signin/token_fake.h"
#include "ui_harness.h"

using namespace ferrymount;
using namespace std::chrono_literals;

namespace {

// The desktop as the tests see it: addresses are recorded, nothing is started.
struct RecordingWorkspace : ui::Workspace {
  // Addresses passed to openUrl, in call order; the browser sign-in test reads the state item of
  // each one from here.
  QList<QUrl> opened;
  // Folder and reveal requests report success and do nothing, so no file manager is started during
  // a test.
  bool showFolder(const QString&) override { return true; }
  bool revealItems(const QStringList&) override { return true; }
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
};

using fmtest::ui::ManualClock;

// Records each call with the virtual time it came at.
struct Journal {
  // Held by reference, so the clock must outlive the journal; Launched and the launch test declare
  // the clock first.
  const ManualClock& clock;
  // Each entry pairs a description of the call with the clock's time since launch, which the tests
  // compare with millisecond values such as 900 and 1800.
  std::vector<std::pair<std::string, long>> calls;
  void note(const std::string& what) { calls.emplace_back(what, clock.sinceLaunch().count()); }
};

class FakeEngines : public app::DriveEngines {
 public:
  // Every override only notes its call in the shared journal; addDrive adds the drive id so a test
  // can match it against the saved drive's id.
  explicit FakeEngines(Journal& j) : j_(j) {}
  void registerCallbacks() override { j_.note("registerCallbacks"); }
  void startDrives() override { j_.note("startDrives"); }
  // Always reports success, so the delegate's path for a refused drive is not reached here.
  bool addDrive(const QString& id) override {
    j_.note("addDrive " + id.toStdString());
    return true;
  }

 private:
  Journal& j_;
};

class FakeFileProvider : public app::FileProviderChain {
 public:
  explicit FakeFileProvider(Journal& j) : j_(j) {}
  void registerExtension() override { j_.note("registerExtension"); }
  void updateExtension() override { j_.note("updateExtension"); }
  void symlinkLogs() override { j_.note("symlinkLogs"); }
  // Answers at once with whatever `domains` holds at that moment, so a test can change the list
  // between saves and the next check sees the new list.
  void domainIdentifiers(std::function<void(std::vector<std::string>)> done) override { done(domains); }
  // Notes the identifier and the new name, then passes `renameFailure` back; left empty, it passes
  // no error text.
  void renameDomain(const std::string& identifier, const std::string& name,
                    std::function<void(std::optional<std::string>)> done) override {
    j_.note("renameDomain " + identifier + " " + name);
    done(renameFailure);
  }
  // At first only the application's own domain, which carries no drive id, so by default nothing
  // is renamed.
  std::vector<std::string> domains{"com.ferrymount.Ferrymount.FileProvider"};
  std::optional<std::string> renameFailure;

 private:
  Journal& j_;
};

// Builds a two-item feed. The first item always carries 0.0.9 as an attribute of its enclosure,
// and the second carries `version` as a child element. An expected result that names `version`,
// such as 0.10.0, therefore shows that the checker used that item's version and not the earlier
// 0.0.9.
std::string feedXml(const std::string& version) {
  return "<?xml version=\"1.0\"?><rss xmlns:r=\"urn:releases\"><channel><title>Ferrymount</title>"
         "<item><title>Ferrymount 0.0.9</title><enclosure url=\"https://127.0.0.1/x\" r:version=\"0.0.9\"/></item>"
         "<item><title>Ferrymount " + version + "</title><r:version>" + version + "</r:version></item>"
         "</channel></rss>";
}

// A feed on loopback over TLS with the test CA; records each request's query.
struct FeedServer {
  // Guards the queries, status and body, because the handler runs on the server's thread while the
  // tests change the answer and read the queries.
  std::mutex m;
  // One string per request, with each parameter written as key=value and then a semicolon, so a
  // search for "c=;" knows the value ended there.
  std::vector<std::string> queries;
  int status = 200;
  std::string body = feedXml("0.1.0");
  fmtest::LoopbackServer server{"update feed"};
  FeedServer() {
    server.http().Get("/appcast.xml", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      std::string q;
      for (const auto& [k, v] : req.params) q += k + "=" + v + ";";
      queries.push_back(q);
      // Status and body are read at request time, so a change made under the lock decides the next
      // answer.
      res.status = status;
      res.set_content(body, "application/xml");
    });
    server.start();
  }
  // The address the updater is given through the environment; the tests compare it with the
  // updater's feed address once the query is removed.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server.port()) + "/appcast.xml"; }
};

// A launched application on the test's clock, with fake engine and File Provider layers.
struct Launched {
  // Declaration order matters: journal, engines and fileProvider take references to the members
  // above them, and delegate takes all three, so it is built last and destroyed first.
  ManualClock clock;
  Journal journal{clock, {}};
  FakeEngines engines{journal};
  FakeFileProvider fileProvider{journal};
  app::AppDelegate delegate;
  explicit Launched(const std::filesystem::path& socket)
      : delegate({clock, engines, fileProvider}, QString::fromStdString(socket.string())) {}
  // Runs the delegate's launch step; the tests call it once, right after construction.
  void launch() { delegate.applicationDidFinishLaunching(); }
  Store& store() { return delegate.store(); }
};

// The first `count` drives of the sample drive list, as new drives the store can take.
QList<Drive*> sampleDrives(int count = 4) {
  // Reads the sample list again on every call; records.at(i) throws if the list holds fewer than
  // `count` records, and the default of four matches the four sample drives.
  const auto records = nlohmann::json::parse(fmtest::read_file(fmtest::ui::sampleDriveList()));
  QList<Drive*> drives;
  for (int i = 0; i < count; ++i) drives.append(Drive::fromRecord(records.at(i)));
  return drives;
}

// The drive names in the drive list file, in order.
// The application launched on the sample drive list, its preferences shown on the Connections pane.
struct SampleConnections {
  // Set through the comma operator. Because it is declared before `app`, the sample list is
  // installed before the application is built and launched, so the launch reads the four sample
  // drives.
  bool installed = (fmtest::ui::installSampleDriveList(), true);
  Launched app;
  explicit SampleConnections(const std::filesystem::path& socket) : app(socket) {
    app.launch();
    // Opens the preferences on the Connections pane, so views() finds that pane and its list.
    app.delegate.preferencesMenuItemActionHandler();
  }
  // Returns the window, its Connections pane and its drive list, looked up by object name on every
  // call.
  std::tuple<preferences::PreferencesWindow*, preferences::ConnectionsPane*, QListWidget*> views() {
    preferences::PreferencesWindow* prefs = app.delegate.preferencesWindowController();
    return {prefs, fmtest::ui::child<preferences::ConnectionsPane>(prefs, "connectionsPane"),
            fmtest::ui::child<QListWidget>(prefs, "connectionList")};
  }
};

// Reads the saved drive list file, not the store, so a test can tell what was written from what is
// only shown; a record without a name gives an empty string.
QStringList namesOnDisk() {
  QStringList names;
  for (const auto& record : nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()))) {
    names << QString::fromStdString(record.value("name", ""));
  }
  return names;
}

// The visible text of each row, top to bottom.
QStringList rows(QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

class ShellTest : public ::testing::Test {
 protected:
  // The settings are reloaded after the variables are set, so the program's settings see this
  // test's folders, CA bundle, feed and sign-in address.
  void SetUp() override {
    env.set("FERRYMOUNT_RUNTIME_DIR", (runtime.path()).string());
    env.set("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().string());
    // The feed server is a member, so it is already listening when its address goes into the
    // environment.
    env.set("FERRYMOUNT_SERVICE_MAKER_UPDATE_FEED", feed.url());
    // The drive list and the remembered settings of this test alone.
    env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
    env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
    // Browser sign-ins listen on a port of this test's own and open nothing on the desktop.
    env.set("FERRYMOUNT_OAUTH_LOOPBACK_REDIRECT", "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/oauth");
    fm::settings::reload();
    // Every desktop request made by the code under test goes to `workspace`, which only records
    // it.
    ui::Workspace::setShared(&workspace);
  }
  void TearDown() override {
    // Cleared before the environment is restored, so nothing later reaches a workspace that this
    // fixture is about to destroy.
    ui::Workspace::setShared(nullptr);
    env.restore();
    // Reloaded again so the next test does not start from this test's settings.
    fm::settings::reload();
  }
  // Declared first, so it is built first and destroyed last, after the folders and the server that
  // depend on its variables.
  fmtest::ScopedEnv env;
  fmtest::TempDir runtime{"runtime"};
  fmtest::TempDir data{"data"};
  FeedServer feed;
  RecordingWorkspace workspace;
};

using fmtest::ui::logLines;

}  // namespace

TEST_F(ShellTest, LaunchRunsItsStepsInOrderAtTheirMoments) {
  // Two passes in one test, each with its own clock, journal, fakes and delegate. The drive list
  // file is removed first so the second pass starts with no drives, even though the first pass
  // installed them.
  for (bool withDrives : {true, false}) {
    SCOPED_TRACE(withDrives ? "with drives" : "without drives");
    // Unset so the launch has to set it; the check below expects "0" afterwards.
    env.unset("CFNETWORK_DIAGNOSTICS");
    ManualClock clock;
    Journal journal{clock, {}};
    FakeEngines engines(journal);
    FakeFileProvider fileProvider(journal);
    std::filesystem::remove(AppFolders::favoritesFile());
    if (withDrives) fmtest::ui::installSampleDriveList();
    app::AppDelegate delegate({clock, engines, fileProvider}, QString::fromStdString((runtime / "app.socket").string()));
    // Only log lines written after this point are read, so the first pass's lines do not count in
    // the second pass.
    const size_t logStart = logLines().size();
    delegate.applicationDidFinishLaunching();
    EXPECT_STREQ(getenv("CFNETWORK_DIAGNOSTICS"), "0");
    ASSERT_NE(delegate.window(), nullptr);
    EXPECT_FALSE(delegate.window()->isVisible());
    // The main window is made at launch at 400 by 550 but stays hidden.
    EXPECT_EQ(delegate.window()->size(), QSize(400, 550));
    EXPECT_EQ(delegate.store().window(), delegate.window());
    EXPECT_TRUE(std::filesystem::is_directory(AppFolders::applicationSupportDirectory()));
    EXPECT_EQ(delegate.store().drives().size(), withDrives ? 4 : 0);
    // The updater adds query items to the feed address, so the query is removed before the
    // comparison with the server's address.
    EXPECT_EQ(QUrl(delegate.updater().feedUrl()).adjusted(QUrl::RemoveQuery).toString().toStdString(), feed.url());

    bool checkStarted = false;
    // Connected before the clock moves, so the start of the check is journaled as "updateCheck" at
    // its own moment.
    QObject::connect(&delegate.updater(), &app::UpdateChecker::started, [&] { journal.note("updateCheck"); checkStarted = true; });
    // At 899 ms only the three steps run at time 0 are expected; the first delayed step is due at
    // 900 ms.
    clock.advanceTo(899ms);
    EXPECT_EQ(journal.calls.size(), 3u) << "nothing delayed runs before 900 ms";
    // Moving to 5000 ms passes every delayed step: drives at 900, the File Provider update at 1800
    // and the update check at 4000.
    clock.advanceTo(5000ms);

    const std::vector<std::pair<std::string, long>> expected{{"registerExtension", 0}, {"registerCallbacks", 0},
                                                             {"symlinkLogs", 0},       {"startDrives", 900},
                                                             {"updateExtension", 1800}, {"updateCheck", 4000}};
    EXPECT_EQ(journal.calls, expected);
    // With drives, the title shows that they are connecting; without drives, the plain application
    // name is expected.
    EXPECT_EQ(delegate.window()->windowTitle().toStdString(), withDrives ? "connecting..." : "Ferrymount");

    // The log tells the same story, with each step's moment.
    std::vector<std::string> steps;
    const auto lines = logLines();
    // Each new log line is searched for each of the four messages in its quoted msg= form, and the
    // line's since_launch_ms value is appended, giving entries such as "Starting drives@900".
    for (size_t i = logStart; i < lines.size(); ++i) {
      for (const char* msg : {"applicationDidFinishLaunching", "Starting drives", "Starting the File Provider chain",
                              "Update check due"}) {
        const std::string quoted = std::string("msg=\"") + msg + "\"";
        if (lines[i].find(quoted) == std::string::npos) continue;
        const auto at = lines[i].find("since_launch_ms=\"");
        ASSERT_NE(at, std::string::npos) << lines[i];
        // 17 is the length of since_launch_ms=" itself, so the substring starts at the first digit
        // and ends before the closing quote; since_launch_ms="900" gives 900.
        steps.push_back(std::string(msg) + "@" + lines[i].substr(at + 17, lines[i].find('"', at + 17) - at - 17));
      }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"applicationDidFinishLaunching@0", "Starting drives@900",
                                               "Starting the File Provider chain@1800", "Update check due@4000"}));
    // The check's request carried the five query items.
    ASSERT_TRUE(fmtest::ui::settle([&] { return !delegate.updater().checking() && checkStarted; }, 15000));
    // Held to the end of the pass, because the server thread writes the queries under the same
    // mutex.
    std::lock_guard lock(feed.m);
    ASSERT_FALSE(feed.queries.empty());
    const std::string q = feed.queries.back();
    // The c item lists the drives' kinds in drive list order; with no drives the item is still
    // sent with an empty value, which the trailing semicolon confirms.
    EXPECT_NE(q.find(withDrives ? "c=s3,gdrive,sftp,nextcloud;" : "c=;"), std::string::npos) << q;
    EXPECT_NE(q.find("os=linux;"), std::string::npos) << q;
    EXPECT_NE(q.find("version=" FERRYMOUNT_VERSION ";"), std::string::npos) << q;
    EXPECT_NE(q.find("os_version="), std::string::npos) << q;
    EXPECT_NE(q.find("arch=" + app::machineArchitecture().value().toStdString()), std::string::npos) << q;
  }
}

TEST_F(ShellTest, AnEnvironmentValueAlreadySetIsKept) {
  // Set before launch; the launch is expected to leave a value that is already there unchanged.
  env.set("CFNETWORK_DIAGNOSTICS", "1");
  Launched app(runtime / "s");
  app.launch();
  EXPECT_STREQ(getenv("CFNETWORK_DIAGNOSTICS"), "1");
}

TEST_F(ShellTest, PopoverTogglesFollowsItsContentAndBringsPreferencesForward) {
  Launched app(runtime / "s");
  app.launch();
  auto& delegate = app.delegate;
  Store& drives = app.store();
  // Offscreen there is no tray: no status item, but the popover is there for `--show`.
  EXPECT_EQ(delegate.statusBarItem() == nullptr, !QSystemTrayIcon::isSystemTrayAvailable());
  menubar::PopoverWindow* popover = delegate.popover();
  ASSERT_NE(popover, nullptr);

  // clickStatusBar toggles: this click shows the popover and the next one below hides it.
  delegate.clickStatusBar();
  ASSERT_TRUE(fmtest::ui::settle([&] { return popover->isShown(); }));
  EXPECT_EQ(popover->behavior(), menubar::PopoverWindow::Behavior::transient);
  // The popover is two pixels wider than its content's fixed width.
  EXPECT_EQ(popover->width(), menubar::PopoverContent::width + 2);
  ASSERT_TRUE(fmtest::ui::child<QWidget>(popover, "addConnectionView")->isVisible());
  // The popover takes its content's size while shown: the kinds to add, then the header and pane.
  fmtest::ui::settle([] { return false; }, 100);
  const int noDrives = popover->height();
  const QList<Drive*> sample = sampleDrives();
  // One drive is enough to replace the kinds to add with the header and pane, which changes the
  // popover's height.
  drives.setDrives(sample.mid(0, 1));
  ASSERT_TRUE(fmtest::ui::settle([&] { return fmtest::ui::child<QWidget>(popover, "headerActions")->isVisible(); }));
  ASSERT_TRUE(fmtest::ui::settle([&] { return popover->height() != noDrives; }));
  const int withDrives = popover->height();
  drives.setDrives(sample);
  fmtest::ui::settle([] { return false; }, 100);
  // Going from one drive to four must leave the height it had with one drive.
  EXPECT_EQ(popover->height(), withDrives) << "the pane keeps its size whatever the number of drives";
  drives.setDrives(sample);
  // The image goes to the test's artifact folder; the check only asks that it was written.
  EXPECT_TRUE(fmtest::ui::savePng(popover, fmtest::ui::artifactDir("ferrymount_shell_test") + "/popover.png"));

  delegate.clickStatusBar();
  ASSERT_TRUE(fmtest::ui::settle([&] { return !popover->isShown(); }));

  // Preferences open behind: the next click brings them forward and still shows the popover.
  preferences::PreferencesWindow* prefs = delegate.preferencesWindowController();
  // A second call returns the same window, not a new one.
  EXPECT_EQ(prefs, delegate.preferencesWindowController()) << "one window for the process";
  // Hiding and showing the preferences, then activating another window, leaves them open but
  // behind that window.
  prefs->hide();
  prefs->show();
  QWidget other;
  other.show();
  other.activateWindow();
  // With the preferences behind another window, the click must still show the popover and keep the
  // preferences visible.
  delegate.clickStatusBar();
  ASSERT_TRUE(fmtest::ui::settle([&] { return popover->isShown(); }));
  EXPECT_TRUE(prefs->isVisible());

  // The popover's own menu opens the preferences on the pane shown last.
  QAction* prefsAction = fmtest::ui::child<menubar::PopoverContent>(popover, "popoverContent")->menu()->findChild<QAction*>("preferencesAction");
  ASSERT_NE(prefsAction, nullptr);
  prefsAction->trigger();
  // Triggering the action hides the popover and leaves the preferences shown.
  EXPECT_FALSE(popover->isShown());
  EXPECT_TRUE(prefs->isVisible());
}

TEST_F(ShellTest, ThePopoverMenuShowsTheMainWindowAndQuitEndsTheRunWithItShown) {
  fmtest::ui::installSampleDriveList();
  Launched app(runtime / "s");
  app.launch();
  app::MainWindow* window = app.delegate.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->isVisible()) << "made at launch, hidden";
  menubar::PopoverWindow* popover = app.delegate.popover();
  auto* content = fmtest::ui::child<menubar::PopoverContent>(popover, "popoverContent");
  QAction* open = content->menu()->findChild<QAction*>("openMainWindowAction");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), "Open Ferrymount");

  // Chosen from the popover's menu: the popover goes and the window shows.
  app.delegate.clickStatusBar();
  ASSERT_TRUE(fmtest::ui::settle([&] { return popover->isShown(); }));
  // One trigger both hides the popover and shows the main window.
  open->trigger();
  EXPECT_FALSE(popover->isShown());
  EXPECT_TRUE(window->isVisible());
  // Shown already and behind another window: chosen again, it comes to the front.
  QWidget other;
  other.show();
  other.activateWindow();
  // The test waits for the activation so that the next trigger really starts with the window
  // behind.
  ASSERT_TRUE(fmtest::ui::settle([&] { return QApplication::activeWindow() == &other; }));
  open->trigger();
  EXPECT_TRUE(fmtest::ui::settle([&] { return QApplication::activeWindow() == window; }));
  other.hide();
  // Its close button still only hides it.
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->isVisible());
  app.delegate.showMainWindow();
  ASSERT_TRUE(window->isVisible());

  // Quit from the popover's menu with the window shown: the event loop ends (a window that refused
  // to close would cancel that), and the window with it. The guard only keeps a failure from
  // hanging the run.
  QAction* quit = content->menu()->findChild<QAction*>("quitAction");
  ASSERT_NE(quit, nullptr);
  // Posted with a zero delay so the quit runs inside exec() below; ending the event loop can only
  // be seen while the loop is running.
  QTimer::singleShot(0, quit, &QAction::trigger);
  bool ended = false;
  QTimer guard;
  guard.setSingleShot(true);
  // After 60 s the guard ends the loop with 2, so a quit that never ends the loop fails the check
  // instead of hanging the run.
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  // Connected before exec so that the delegate's terminating signal, sent during the quit, is
  // caught.
  QObject::connect(&app.delegate, &app::AppDelegate::terminating, [&] { ended = true; });
  guard.start(60000);
  // exec returns 0 only when the quit ended the loop; 2 means the guard fired.
  EXPECT_EQ(QApplication::exec(), 0) << "the quit was cancelled";
  EXPECT_TRUE(ended);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(ShellTest, ASignInThatCameBackBringsTheApplicationsWindowsForward) {
  Launched app(runtime / "s");
  app.launch();
  QWidget other;
  // Shows and activates another window and waits until it is active, so each activation request
  // below starts with the application behind.
  const auto behind = [&] {
    other.show();
    other.activateWindow();
    return fmtest::ui::settle([&] { return QApplication::activeWindow() == &other; });
  };
  // The main window alone; then with the preferences, where the sign-in sheet is, on top.
  app.delegate.showMainWindow();
  ASSERT_TRUE(behind());
  // Emitted by hand, in place of the sign-in model reporting that a sign-in came back.
  emit app.delegate.signIn().model().activationRequested();
  // With only the main window shown, the main window is brought to the front.
  EXPECT_TRUE(fmtest::ui::settle([&] { return QApplication::activeWindow() == app.delegate.window(); }));
  app.delegate.showPreferences();
  ASSERT_TRUE(behind());
  // With the preferences open as well, the preferences come to the front, because the sign-in
  // sheet is shown there.
  emit app.delegate.signIn().model().activationRequested();
  EXPECT_TRUE(fmtest::ui::settle(
      [&] { return QApplication::activeWindow() == app.delegate.preferencesWindowController(); }));
  // Hidden at the end so that no window of this test stays shown.
  app.delegate.preferencesWindowController()->hide();
  app.delegate.window()->hide();
}

TEST(PopoverPlacement, SitsNextToTheAnchorAndStaysOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize size(327, 300);
  // Each case gives an anchor on a 1920 by 1080 screen and the expected top-left. For a top panel
  // icon at x 1000 and 24 wide, the centre x is (1000 + 1023) / 2 = 1011, so x = 1011 - 163 = 848
  // and y = 24 + 4 = 28. At the bottom, y = 1056 - 300 - 4 = 752. Near an edge, x is held at 1919
  // - 327 - 4 = 1588 on the right and 4 on the left.
  struct Case {
    QRect anchor;
    QPoint at;
  } cases[] = {
      {QRect(1000, 0, 24, 24), QPoint(1011 - 163, 28)},          // top panel: below the icon
      {QRect(1000, 1056, 24, 24), QPoint(1011 - 163, 1056 - 304)},  // bottom panel: above it
      {QRect(1900, 0, 20, 24), QPoint(1919 - 327 - 4, 28)},      // right edge: kept on screen
      {QRect(0, 1056, 20, 24), QPoint(4, 1056 - 304)},                // left edge
  };
  // The anchor's x is printed so that a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(menubar::PopoverWindow::placement(size, c.anchor, screen), c.at) << c.anchor.x();
}

TEST_F(ShellTest, PreferencesWindowHasItsPanesAndAddsAKindChosenFromTheMenu) {
  fmtest::ui::installSampleDriveList();
  Launched app(runtime / "s");
  app.launch();
  auto& delegate = app.delegate;

  delegate.showPreferences();
  preferences::PreferencesWindow* prefs = delegate.preferencesWindowController();
  // Two panes in this order; the first one is shown first and gives the window its title.
  EXPECT_EQ(prefs->paneIdentifiers(), QStringList({"accounts", "updates"}));
  EXPECT_EQ(prefs->currentPane(), "accounts");
  EXPECT_EQ(prefs->windowTitle(), "Connections");
  EXPECT_TRUE(prefs->toolBar()->isVisible());
  auto* updatesButton = fmtest::ui::child<QWidget>(prefs, "updatesPaneButton");
  // Each pane button carries its pane's identifier as its accessible description.
  EXPECT_EQ(updatesButton->accessibleDescription(), "updates");
  prefs->activateWindow();
  // The shortcut goes to the active window, so the test waits until the preferences are active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(prefs));
  // Ctrl+2 chooses the second pane in paneIdentifiers order.
  QTest::keyClick(prefs, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(prefs->currentPane(), "updates");
  EXPECT_EQ(prefs->windowTitle(), "Updates");
  // The menu item's handler brings back the accounts pane after the updates pane was shown.
  delegate.preferencesMenuItemActionHandler();
  EXPECT_EQ(prefs->currentPane(), "accounts");

  auto* pane = fmtest::ui::child<preferences::ConnectionsPane>(prefs, "connectionsPane");
  // "Add Connection" stands under the list beside the remove button and opens every kind, in the
  // kinds' order; a second click closes them.
  menubar::AddConnectionButton* add = pane->addButton();
  auto* remove = fmtest::ui::child<QWidget>(pane, "removeConnectionButton");
  auto* list = fmtest::ui::child<QWidget>(pane, "connectionList");
  EXPECT_EQ(add->text(), "Add Connection");
  // The button stands below the list, at the same height as the remove button and to its left.
  EXPECT_GE(add->y(), list->geometry().bottom());
  EXPECT_EQ(add->geometry().center().y(), remove->geometry().center().y());
  EXPECT_LT(add->geometry().right(), remove->x());
  QTest::mouseClick(add, Qt::LeftButton);
  ASSERT_TRUE(add->showingPopup());
  QList<menubar::AddConnectionTile*> tiles = add->popupView()->findChildren<menubar::AddConnectionTile*>();
  // Sorted by y so that the on-screen order can be compared with the order of DriveType::allCases.
  std::sort(tiles.begin(), tiles.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  // Fifteen kinds, one tile for each.
  ASSERT_EQ(tiles.size(), 15);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(tiles[i]->type(), DriveType::allCases()[i]);
  // Above the button, or below it where the screen has no room above: never over it.
  const QRect kinds = add->popupView()->window()->geometry();
  const QRect button(add->mapToGlobal(QPoint(0, 0)), add->size());
  const QRect screen = add->screen()->availableGeometry();
  // The no-overlap rule is checked only when the screen has room for the kinds above or below the
  // button; otherwise any position is accepted.
  if (button.top() - screen.top() >= kinds.height() || screen.bottom() - button.bottom() >= kinds.height()) {
    EXPECT_FALSE(kinds.intersects(button)) << kinds.y() << " " << button.y();
  }
  // A second click on the same button closes the kinds.
  add->click();
  ASSERT_TRUE(fmtest::ui::settle([&] { return !add->showingPopup(); }));
  // Showing the preferences hands their window to the store.
  EXPECT_EQ(delegate.store().preferencesWindow(), prefs);

  // The chosen drive's status follows the drive.
  pane->selectDrive(2);
  // Row 2 is the third sample drive.
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(prefs, "field_Nickname")->text(), "Build Server");
  // The status field is expected to follow the drive's status at once, without choosing the drive
  // again.
  delegate.store().drives().at(2)->setStatusMessage("Connecting...");
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(prefs, "field_Status")->text(), "Connecting...");
}

TEST_F(ShellTest, PopoverAndConnectionsPaneListTheDrivesOfTheDriveListAndFollowTheirStatus) {
  fmtest::ui::installSampleDriveList();
  Launched app(runtime / "s");
  app.launch();
  // The sample list's names in file order.
  const QStringList names{"Team Archive", "Photos", "Build Server", "Nextcloud"};
  auto* paneList = fmtest::ui::child<QListWidget>(app.delegate.preferencesWindowController(), "connectionList");
  ASSERT_NE(paneList, nullptr);
  EXPECT_EQ(rows(paneList), names);
  // The popover shows its header and the activity, no longer the kinds to add.
  EXPECT_FALSE(fmtest::ui::child<QWidget>(app.delegate.popover(), "addConnectionView")->isVisibleTo(app.delegate.popover()));
  EXPECT_TRUE(fmtest::ui::child<QWidget>(app.delegate.popover(), "popoverMain")->isVisibleTo(app.delegate.popover()));
  // A readable list shows no problem.
  EXPECT_TRUE(fmtest::ui::child<QLabel>(app.delegate.popover(), "driveListProblem")->isHidden());

  app.store().drives().at(3)->setStatusMessage("Invalid credentials");
  // A name change on the drive object is expected to reach the pane's row at once.
  app.store().drives().at(1)->setName("Holiday Photos");
  EXPECT_EQ(paneList->item(1)->text(), "Holiday Photos");
}

TEST_F(ShellTest, ATileOfThePopoverStartsTheAddFlowOfItsKind) {
  Launched app(runtime / "s");
  app.launch();
  menubar::PopoverWindow* popover = app.delegate.popover();
  app.delegate.togglePopover();
  ASSERT_TRUE(fmtest::ui::settle([&] { return popover->isShown(); }));
  auto* add = fmtest::ui::child<menubar::AddConnectionView>(popover, "addConnectionView");
  // Clicking a tile runs the same add flow as the pane's menu, for that tile's kind.
  QTest::mouseClick(add->tile(DriveType::webdav), Qt::LeftButton);
  // The same flow as the pane's add menu: the popover makes way for the pane and the new drive's
  // sheet; nothing is stored before Save.
  EXPECT_FALSE(popover->isShown());
  preferences::PreferencesWindow* prefs = app.delegate.preferencesWindowController();
  EXPECT_TRUE(prefs->isVisible());
  EXPECT_EQ(prefs->currentPane(), "accounts");
  // newDrive holds the drive being added, which stays outside the store's list until Save.
  ASSERT_NE(app.store().newDrive(), nullptr);
  EXPECT_EQ(app.store().newDrive()->type(), DriveType::webdav);
  // The QPointer becomes null when the sheet is deleted, which is what the wait at the end checks.
  QPointer<preferences::SignInSheet> sheet = app.delegate.signIn().sheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->page(), preferences::SignInSheet::Page::editor);
  // The window is in the middle of the screen and the sheet over it, not at the screen's corner.
  EXPECT_TRUE(prefs->geometry().contains(prefs->screen()->availableGeometry().center())) << prefs->geometry().x();
  EXPECT_TRUE(prefs->geometry().contains(sheet->geometry().center())) << sheet->geometry().x();
  EXPECT_NE(sheet->geometry().topLeft(), QPoint(0, 0));
  EXPECT_TRUE(app.store().drives().isEmpty());
  // Closing the sheet is expected to delete it, not only hide it.
  sheet->close();
  ASSERT_TRUE(fmtest::ui::settle([&] { return !sheet; }));
}

TEST_F(ShellTest, AddingAKindOpensItsSheetUnderAFreeNameAndOnlySaveStoresTheDrive) {
  SampleConnections open(runtime / "s");
  Launched& app = open.app;
  auto [prefs, pane, list] = open.views();
  // The sign-in page itself is not needed here: any view stands in for it.
  app.delegate.signIn().setPageFactory([](signin::OAuthModel*, QWidget* parent) { return new QWidget(parent); });
  using Page = preferences::SignInSheet::Page;
  // How each case ends the sheet; only save may write the drive list and reach the engine layer.
  enum class End { save, cancelInEditor, cancelWaiting, closeSheet };
  struct Case {
    const char* kind;
    const char* name;
    Page page;
    End end;
  } cases[] = {
      {"s3", "Amazon S3", Page::editor, End::save},
      {"s3", "Amazon S3 (1)", Page::editor, End::save},
      {"gdrive", "Google Drive", Page::waiting, End::cancelWaiting},  // the sample's Google Drive is "Photos"
      {"box", "Box", Page::signInPage, End::closeSheet},
      {"sftp", "SFTP (SSH)", Page::editor, End::cancelInEditor},
  };
  // The names already saved; each saved case appends its name and compares the list with the file.
  QStringList names = namesOnDisk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before each addition so the file can be compared byte for byte while the sheet is open
    // and after a cancel.
    const std::string before = fmtest::read_file(AppFolders::favoritesFile());
    ASSERT_TRUE(fmtest::ui::addConnectionOfKind(pane, c.kind));
    QPointer<preferences::SignInSheet> sheet = app.delegate.signIn().sheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(pane->addButton()->showingPopup()) << "the kinds make way for the sheet";
    // The first page depends on the kind: editor for a form, waiting for a browser sign-in,
    // signInPage for a page inside the sheet.
    EXPECT_EQ(sheet->page(), c.page);
    Drive* adding = app.store().newDrive();
    // A name already in use gets a numbered suffix; the second case of the same kind expects "(1)"
    // because the first case was saved under the plain name.
    EXPECT_EQ(adding->name(), c.name);
    EXPECT_EQ(adding->type().typeName(), c.kind);
    EXPECT_TRUE(prefs->isVisible());
    EXPECT_EQ(prefs->currentPane(), "accounts");
    // The store marks the sign-in sheet as shown while it is open; this flag and the model's flag
    // must both be cleared once the sheet is gone.
    EXPECT_TRUE(app.store().showOAuth());
    EXPECT_EQ(fmtest::read_file(AppFolders::favoritesFile()), before) << "nothing is stored before Save";
    if (c.page == Page::editor) {
      EXPECT_EQ(fmtest::ui::child<QLineEdit>(sheet, "field_Nickname")->text(), c.name);
    }
    // Cleared here so the checks below see only what the ending caused.
    app.journal.calls.clear();
    switch (c.end) {
      case End::save: fmtest::ui::child<QPushButton>(sheet, "saveDriveButton")->click(); break;
      case End::cancelInEditor: fmtest::ui::child<QPushButton>(sheet, "cancelDriveButton")->click(); break;
      case End::cancelWaiting: fmtest::ui::child<QPushButton>(sheet, "cancelSignInButton")->click(); break;
      case End::closeSheet: sheet->close(); break;
    }
    // Every ending, including closing the window, must delete the sheet.
    ASSERT_TRUE(fmtest::ui::settle([&] { return !sheet; }));
    EXPECT_FALSE(app.store().showOAuth());
    EXPECT_FALSE(app.delegate.signIn().model().showOAuthSheet());
    if (c.end != End::save) {
      EXPECT_EQ(fmtest::read_file(AppFolders::favoritesFile()), before) << "a cancelled addition stores nothing";
      // A cancelled addition must not reach the engine layer at all.
      EXPECT_TRUE(app.journal.calls.empty());
      continue;
    }
    names << c.name;
    EXPECT_EQ(namesOnDisk(), names);
    // A saved drive is appended at the end of the store's list.
    Drive* saved = app.store().drives().back();
    EXPECT_EQ(saved->name(), c.name);
    EXPECT_EQ(list->currentRow(), list->count() - 1) << "the drive just added is the one chosen";
    ASSERT_FALSE(app.journal.calls.empty());
    // The first engine call after Save adds the new drive under its id.
    EXPECT_EQ(app.journal.calls.front().first, "addDrive " + saved->id().toStdString());
  }
  // The saved records are the drives the next run shows, under the same engine ids.
  Store again;
  ASSERT_EQ(again.drives().size(), app.store().drives().size());
  for (int i = 0; i < again.drives().size(); ++i) {
    // Ids are compared position by position, so the order must match too.
    EXPECT_EQ(again.drives()[i]->stableIdText(), app.store().drives()[i]->stableIdText());
    EXPECT_EQ(again.drives()[i]->id(), app.store().drives()[i]->id());
  }
}

TEST_F(ShellTest, TheConnectionsPaneEditsTheChosenDriveInPlaceAndSavingRestartsItsEngine) {
  SampleConnections open(runtime / "s");
  Launched& app = open.app;
  auto [prefs, pane, list] = open.views();
  // The same save button serves the pane's form.
  auto* save = fmtest::ui::child<QPushButton>(prefs, "saveDriveButton");
  pane->selectDrive(2);
  EXPECT_EQ(app.store().editingDrive(), app.store().drives().at(2));
  // Nothing has been edited yet, so Save is disabled.
  EXPECT_FALSE(save->isEnabled());

  auto* nickname = fmtest::ui::child<QLineEdit>(prefs, "field_Nickname");
  nickname->setFocus();
  // Typing appends " 2" to "Build Server".
  QTest::keyClicks(nickname, " 2");
  EXPECT_EQ(list->item(2)->text(), "Build Server 2") << "the list follows the form before Save";
  // The field is the same object after typing, so the form is not rebuilt on each keystroke.
  EXPECT_EQ(nickname, prefs->findChild<QLineEdit*>("field_Nickname")) << "the form stays while typing";
  EXPECT_TRUE(save->isEnabled());
  EXPECT_EQ(namesOnDisk()[2], "Build Server") << "nothing is stored before Save";

  auto* server = fmtest::ui::child<QLineEdit>(prefs, "field_Server");
  // Selecting all and typing replaces the whole server.
  server->selectAll();
  QTest::keyClicks(server, "build2.example.test");
  const QString before = app.store().drives().at(2)->id();
  app.journal.calls.clear();
  save->click();
  Drive* saved = app.store().drives().at(2);
  // The id follows the server, so the saved drive gets a new id; the rename test below shows that
  // a name change alone keeps it.
  EXPECT_NE(saved->id(), before);
  EXPECT_EQ(namesOnDisk()[2], "Build Server 2");
  EXPECT_EQ(list->currentRow(), 2) << "a saved drive stays chosen";
  EXPECT_EQ(app.store().editingDrive(), saved);
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(prefs, "field_Server")->text(), "build2.example.test");
  // After Save the drive starts connecting again, and the status field shows it.
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(prefs, "field_Status")->text(), "Connecting...");
  ASSERT_FALSE(app.journal.calls.empty());
  EXPECT_EQ(app.journal.calls.front().first, "addDrive " + saved->id().toStdString());
  // After Save nothing is left unsaved, so Save is disabled again.
  EXPECT_FALSE(save->isEnabled());
}

TEST_F(ShellTest, ASavedDriveRenamesOnlyItsOwnDomainsOnceConnectedOrSaysItTimedOut) {
  SampleConnections open(runtime / "s");
  Launched& app = open.app;
  auto [prefs, pane, list] = open.views();
  pane->selectDrive(2);
  auto* save = fmtest::ui::child<QPushButton>(prefs, "saveDriveButton");
  // Lists the journal's rename calls as "renameDomain <domain> <name> @<ms>"; rfind at position 0
  // tests for the prefix.
  auto renames = [&] {
    std::vector<std::string> seen;
    for (const auto& [what, at] : app.journal.calls)
      if (what.rfind("renameDomain", 0) == 0) seen.push_back(what + " @" + std::to_string(at));
    return seen;
  };
  // Counts every log line that holds the timeout warning.
  auto timeouts = [] {
    int n = 0;
    for (const std::string& line : logLines()) n += line.find("Timed out waiting for drive") != std::string::npos;
    return n;
  };
  // Replaces the nickname, clears the journal, saves and returns the id of drive 2; the field is
  // looked up again because the form is rebuilt after each save.
  auto saveAs = [&](const QString& name) {
    // The form is made anew for each saved copy.
    auto* nickname = fmtest::ui::child<QLineEdit>(prefs, "field_Nickname");
    nickname->setFocus();
    nickname->selectAll();
    QTest::keyClicks(nickname, name);
    app.journal.calls.clear();
    save->click();
    return app.store().drives().at(2)->id().toStdString();
  };
  // Times below are measured from this moment of the test's clock.
  const auto start = app.clock.sinceLaunch();

  // The application's own domain holds no drive id: nothing waits, nothing is logged.
  saveAs("Builds");
  app.clock.advanceTo(start + std::chrono::seconds(10));
  EXPECT_TRUE(renames().empty());
  EXPECT_EQ(timeouts(), 0);

  // A domain of this drive is renamed once the drive has connected, at the next check. (A rename
  // keeps the drive id.)
  const std::string id = app.store().drives().at(2)->id().toStdString();
  // The domain carrying this drive's id is the one to rename; the domain with another id must be
  // left alone.
  const std::string own = "com.ferrymount.drive." + id;
  app.fileProvider.domains = {"com.ferrymount.Ferrymount.FileProvider", own, "com.ferrymount.drive.other"};
  // The rename must keep the id, which is checked before the domains built from it are relied on.
  ASSERT_EQ(saveAs("Builds 2"), id);
  auto t = app.clock.sinceLaunch();
  app.clock.advanceTo(t + std::chrono::milliseconds(1000));
  // After 1000 ms the drive is still connecting, so nothing has been renamed.
  EXPECT_TRUE(renames().empty()) << "still connecting";
  app.store().drives().at(2)->setStatusMessage("Connected");
  // Once the status says Connected, the next check renames the drive's own domain to the new
  // nickname, exactly 1200 ms after the save.
  app.clock.advanceTo(t + std::chrono::milliseconds(1200));
  EXPECT_EQ(renames(), std::vector<std::string>{"renameDomain " + own + " Builds 2 @" +
                                                std::to_string((t + std::chrono::milliseconds(1200)).count())});
  app.clock.advanceTo(t + std::chrono::seconds(10));
  // Later checks do not rename it again.
  EXPECT_EQ(renames().size(), 1u);

  // A drive that does not connect within 5 s: one warning per domain of the drive, nothing renamed.
  app.fileProvider.domains = {"a." + id, "b." + id};
  ASSERT_EQ(saveAs("Builds 3"), id);
  app.clock.advanceTo(app.clock.sinceLaunch() + std::chrono::seconds(10));
  EXPECT_TRUE(renames().empty());
  // Each of the two domains gets its own warning once the 5 s limit passes, and nothing is
  // renamed.
  EXPECT_EQ(timeouts(), 2);
}

TEST_F(ShellTest, RemovingAConnectionAsksFirstThenTakesItOutOfTheListAndTheFile) {
  SampleConnections open(runtime / "s");
  Launched& app = open.app;
  auto [prefs, pane, list] = open.views();
  auto* remove = fmtest::ui::child<QAbstractButton>(prefs, "removeConnectionButton");
  // Clicks remove and waits for the confirmation to be visible. The result of settle is ignored,
  // so a box that never appears comes back as null and the caller's assertion catches it.
  auto ask = [&]() -> QMessageBox* {
    remove->click();
    QMessageBox* box = nullptr;
    fmtest::ui::settle([&] { return (box = prefs->findChild<QMessageBox*>("removeConnectionConfirmation")) && box->isVisible(); });
    return box;
  };

  // First the answer is Cancel, then row 1 is removed for real, so only one drive goes.
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "cancelled");
    pane->selectDrive(1);
    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    // Application modal: the rest of the application is blocked while the question is open.
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(box->text(), "Are you sure you want to delete this connection?");
    EXPECT_EQ(box->informativeText(), "This cannot be undone");
    EXPECT_EQ(rows(list).size(), 4) << "nothing is removed before the answer";
    if (confirm) {
      fmtest::ui::child<QPushButton>(box, "confirmRemoveButton")->click();
    } else {
      box->button(QMessageBox::Cancel)->click();
    }
    // Either answer removes the box from the window.
    ASSERT_TRUE(fmtest::ui::settle([&] { return !prefs->findChild<QMessageBox*>("removeConnectionConfirmation"); }));
  }
  EXPECT_EQ(rows(list), QStringList({"Team Archive", "Build Server", "Nextcloud"}));
  EXPECT_EQ(namesOnDisk(), QStringList({"Team Archive", "Build Server", "Nextcloud"}));
  // After row 1 of four is removed, three rows remain and the last one, row 2, is chosen with its
  // drive in the form.
  EXPECT_EQ(list->currentRow(), 2) << "the last drive is chosen after a removal";
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(prefs, "field_Nickname")->text(), "Nextcloud");
  // The File Provider hears of the change 900 ms later.
  const auto updates = [&] { return std::count_if(app.journal.calls.begin(), app.journal.calls.end(),
                                                  [](const auto& c) { return c.first == "updateExtension"; }); };
  const long before = updates();
  // 899 ms after the removal the update has not run; one more millisecond, 900 ms in all, runs it
  // once.
  app.clock.advanceTo(app.clock.sinceLaunch() + 899ms);
  EXPECT_EQ(updates(), before);
  app.clock.advanceTo(app.clock.sinceLaunch() + 1ms);
  EXPECT_EQ(updates(), before + 1);

  // Removing every drive, the last one chosen in the editor, leaves the editor a drive that still
  // exists.
  while (list->count() > 0) {
    pane->selectDrive(list->count() - 1);
    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    fmtest::ui::child<QPushButton>(box, "confirmRemoveButton")->click();
    ASSERT_TRUE(fmtest::ui::settle([&] { return !prefs->findChild<QMessageBox*>("removeConnectionConfirmation"); }));
  }
  // Runs pending deleteLater calls so that removed drives and dialogs are really deleted before
  // the store is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(app.store().drives().isEmpty());
  ASSERT_NE(app.store().editingDrive(), nullptr);
  EXPECT_FALSE(app.store().drives().contains(app.store().editingDrive()));
  // With no drive left, the editor is expected to hold a drive that is in no list, under the name
  // shown.
  EXPECT_EQ(app.store().editingDrive()->name(), "Amazon S3");
}

TEST_F(ShellTest, ADamagedDriveListIsShownAsAProblemAndSetAside) {
  // The array is cut short, so the JSON cannot be parsed.
  const std::string damaged = "[{\"name\": \"Team Archive\", \"type\": \"s3\"";
  // Made by hand because the application has not run yet.
  std::filesystem::create_directories(AppFolders::applicationSupportDirectory());
  fmtest::write_file(AppFolders::favoritesFile(), damaged);
  Launched app(runtime / "s");
  app.launch();
  auto* popoverProblem = fmtest::ui::child<QLabel>(app.delegate.popover(), "driveListProblem");
  // The popover and the preferences each have a problem label, and both show the same text.
  auto* paneProblem = fmtest::ui::child<QLabel>(app.delegate.preferencesWindowController(), "driveListProblem");
  ASSERT_NE(popoverProblem, nullptr);
  ASSERT_NE(paneProblem, nullptr);
  EXPECT_FALSE(popoverProblem->isHidden());
  EXPECT_FALSE(paneProblem->isHidden());
  const std::string said = popoverProblem->text().toStdString();
  EXPECT_EQ(paneProblem->text().toStdString(), said);
  EXPECT_NE(said.find("could not parse JSON"), std::string::npos) << said;
  // The words name the file the user's drives were kept in, and it holds them unchanged.
  std::filesystem::path keptAs;
  for (const auto& entry : std::filesystem::directory_iterator(AppFolders::applicationSupportDirectory())) {
    // The set-aside copy's name starts with "favorites.json.damaged-"; rfind at position 0 tests
    // for that prefix.
    if (entry.path().filename().string().rfind("favorites.json.damaged-", 0) == 0) keptAs = entry.path();
  }
  ASSERT_FALSE(keptAs.empty());
  EXPECT_NE(said.find(keptAs.string()), std::string::npos) << said;
  // The copy holds the damaged text byte for byte, so the user's drives can still be recovered
  // from it.
  EXPECT_EQ(fmtest::read_file(keptAs), damaged);
  // A damaged list loads as no drives at all.
  EXPECT_TRUE(app.store().drives().isEmpty());
  app.delegate.togglePopover();
  ASSERT_TRUE(fmtest::ui::settle([&] { return app.delegate.popover()->isShown(); }));
  // Visible once the popover is shown, not merely not hidden.
  EXPECT_TRUE(popoverProblem->isVisible());
  EXPECT_TRUE(fmtest::ui::savePng(app.delegate.popover(),
                                  fmtest::ui::artifactDir("ferrymount_shell_test") + "/popover-damaged-list.png"));
}

TEST_F(ShellTest, UpdateCheckSaysWhatTheFeedOffers) {
  // Each case sets the feed's answer and whether the test CA is trusted, then expects a result
  // kind and a piece of the message.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool trustTestCa;
    app::UpdateResult::Kind kind;
    const char* message;
  } cases[] = {
      {"newer", 200, feedXml("0.10.0"), true, app::UpdateResult::Kind::available,
       "Ferrymount 0.10.0 is available. You have version " FERRYMOUNT_VERSION "."},
      {"same", 200, feedXml(FERRYMOUNT_VERSION), true, app::UpdateResult::Kind::upToDate,
       "Ferrymount " FERRYMOUNT_VERSION " is the newest version."},
      {"older", 200, feedXml("0.0.1"), true, app::UpdateResult::Kind::upToDate, "is the newest version"},
      {"refused", 404, "", true, app::UpdateResult::Kind::failed, "the update feed answered 404"},
      {"garbled", 200, "<rss><item><title>x</title>", true, app::UpdateResult::Kind::failed, "not readable"},
      {"no version", 200, "<rss><item><title>x</title></item></rss>", true, app::UpdateResult::Kind::failed,
       "lists no version"},
      {"untrusted", 200, feedXml("9.0"), false, app::UpdateResult::Kind::failed, "Could not check for updates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Changed under the lock the server thread reads with.
      std::lock_guard lock(feed.m);
      feed.status = c.status;
      feed.body = c.body;
    }
    if (c.trustTestCa) {
      env.set("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().string());
    } else {
      // Without the bundle variable the test CA is not among the trusted ones, and that case
      // expects the check to fail.
      env.unset("FERRYMOUNT_TLS_CA_BUNDLE");
    }
    // The checker reads the CA setting through the settings, so they are reloaded after each
    // change.
    fm::settings::reload();
    // A new checker for each case, so nothing carries over from one case to the next.
    app::UpdateChecker checker(FERRYMOUNT_VERSION);
    checker.setFeedUrl(QUrl(QString::fromStdString(feed.url())));
    std::optional<app::UpdateResult> result;
    QObject::connect(&checker, &app::UpdateChecker::finished, [&](const app::UpdateResult& r) { result = r; });
    checker.checkInBackground();
    // The check runs in the background, so the test waits up to 15000 ms for finished.
    ASSERT_TRUE(fmtest::ui::settle([&] { return result.has_value(); }, 15000));
    EXPECT_EQ(result->kind, c.kind);
    // Only part of the message is compared; "is the newest version" covers both the same version
    // and an older one.
    EXPECT_NE(result->message.toStdString().find(c.message), std::string::npos) << result->message.toStdString();
  }
  // The feed is fetched over TLS or not at all.
  app::UpdateChecker plain(FERRYMOUNT_VERSION);
  // Plain http to port 9 on loopback.
  plain.setFeedUrl(QUrl("http://127.0.0.1:9/feed.xml"));
  std::optional<app::UpdateResult> result;
  QObject::connect(&plain, &app::UpdateChecker::finished, [&](const app::UpdateResult& r) { result = r; });
  plain.checkInBackground();
  // No wait here: the test expects an http address to be refused, with finished sent before
  // checkInBackground returns.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, app::UpdateResult::Kind::failed);
}

TEST_F(ShellTest, UpdatesPaneShowsTheBuildsVersionAndChecksTheFeedWhenAsked) {
  app::UpdateChecker checker(FERRYMOUNT_VERSION);
  checker.setFeedUrl(QUrl(QString::fromStdString(feed.url())));
  // The checker is declared before the pane, so it is destroyed after the pane.
  preferences::UpdatesPane pane(checker);
  EXPECT_EQ(fmtest::ui::child<QLabel>(&pane, "currentVersionLabel")->text(), "Current Version: " FERRYMOUNT_VERSION);
  auto* button = fmtest::ui::child<QPushButton>(&pane, "checkForUpdatesButton");
  EXPECT_EQ(button->text(), "Check for update...");
  auto* result = fmtest::ui::child<QLabel>(&pane, "updateResultLabel");
  // The number of feed requests so far, read under the lock.
  const auto asked = [&] {
    std::lock_guard lock(feed.m);
    return feed.queries.size();
  };
  {
    std::lock_guard lock(feed.m);
    feed.body = feedXml("0.10.0");
  }
  const size_t before = asked();
  // Two presses. After each one the button is enabled again, which marks the end of that check.
  for (size_t n = 1; n <= 2; ++n) {
    button->click();
    ASSERT_TRUE(fmtest::ui::settle([&] { return button->isEnabled(); }, 15000));
    // Each press adds exactly one request.
    EXPECT_EQ(asked(), before + n) << "each press fetches the feed once";
    EXPECT_EQ(result->text(), "Ferrymount 0.10.0 is available. You have version " FERRYMOUNT_VERSION ".");
  }
}

TEST(UpdateQuery, ItemsInOrderWithBareNamesForMissingValues) {
  // Fields in order: drive kinds, OS, OS version, architecture and version; the architecture is
  // missing.
  app::UpdateQuery q{"s3,gdrive", "linux", "12.0.0", std::nullopt, QString("0.1.0")};
  // The old query (old=1) is replaced, the items keep their order, and a missing value gives a
  // bare name such as "&arch".
  EXPECT_EQ(app::updateFeedUrl(QUrl("https://u.example/a.xml?old=1"), q).toString().toStdString(),
            "https://u.example/a.xml?c=s3,gdrive&os=linux&os_version=12.0.0&arch&version=0.1.0");
  q.arch = "x86_64";
  q.version.reset();
  // Cleared kinds still give "c=" with an empty value, while the reset version gives a bare
  // "version".
  q.driveTypes.clear();
  EXPECT_EQ(app::updateFeedUrl(QUrl("https://u.example/a.xml"), q).toString().toStdString(),
            "https://u.example/a.xml?c=&os=linux&os_version=12.0.0&arch=x86_64&version");
}

TEST(UpdateQuery, VersionsCompareNumberByNumber) {
  // compareVersions returns 1, 0 or -1 when a is newer than, equal to or older than b.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.10", "1.9", 1},   {"1.0", "1", 0},         {"1.0.1", "1.0", 1}, {"2.0rc1", "2.0", -1},
               {"0.1.0", "0.1.0", 0}, {"10", "9.99", 1},       {"1.02", "1.2", 0},  {"99999999999999999999.1", "2", 1}};
  // Worked cases: "1.10" beats "1.9" because 10 > 9 as numbers; "1.0" equals "1" and "1.02" equals
  // "1.2"; "2.0rc1" ranks below "2.0"; and a part too long for a 64-bit integer still compares
  // above 2.
  for (const Case& c : cases) {
    EXPECT_EQ(app::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Each case is also checked with the arguments swapped, so the sign must flip.
    EXPECT_EQ(app::compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

// Two real copies of the program and `ferrymount --show`.
TEST_F(ShellTest, ANewCopyEndsTheRunningOneAndShowReachesIt) {
  // The built program, found through the build folder named in the environment.
  const std::string program = std::string(getenv("FM_BINARY_DIR")) + "/Ferrymount/ferrymount";
  // A closed port on loopback, so the copies' update checks go nowhere.
  env.set("FERRYMOUNT_SERVICE_MAKER_UPDATE_FEED", "https://127.0.0.1:9/feed.xml");
  // The copies run without a display.
  env.set("QT_QPA_PLATFORM", "offscreen");
  // Where the program finds it: a test folder too deep for a socket address is replaced.
  const std::string socket = (fm::folders::runtime() / "ferrymount.app").string();
  fmtest::TempDir out("copies");
  // Connects to the running copy's socket and asks the kernel for the peer's credentials; returns
  // true only when the process at the other end is `pid`.
  auto serving = [&](pid_t pid) {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(socket));
    if (!s.waitForConnected(1000)) return false;
    ucred cred{};
    socklen_t len = sizeof cred;
    // On a connected Unix socket, SO_PEERCRED gives the pid, uid and gid of the other end.
    getsockopt(static_cast<int>(s.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len);
    return cred.pid == pid;
  };
  // With WNOHANG, waitpid returns the pid only once that child has exited, and it reaps the child
  // at that point.
  auto ended = [](pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
  };

  const pid_t first = fmtest::spawn({program, "--verbose"}, out / "first.log");
  ASSERT_GT(first, 0);
  // The first copy must be the one answering on the socket before the second copy starts.
  ASSERT_TRUE(fmtest::eventually([&] { return serving(first); })) << fmtest::read_file(out / "first.log");
  const pid_t second = fmtest::spawn({program, "--verbose"}, out / "second.log");
  ASSERT_GT(second, 0);
  // Starting a second copy is expected to end the first.
  EXPECT_TRUE(fmtest::eventually([&] { return ended(first); })) << "the first copy still runs";
  // The second copy then answers on the same socket.
  EXPECT_TRUE(fmtest::eventually([&] { return serving(second); })) << fmtest::read_file(out / "second.log");
  EXPECT_FALSE(ended(second));

  // --show asks the running copy to show its popover and prints "shown".
  const auto show = fmtest::run({program, "--show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, "shown\n");
  // The running copy logs that the popover was shown, and the test waits for that line in its log.
  EXPECT_TRUE(fmtest::eventually([&] { return fmtest::read_file(out / "second.log").find("Popover shown") != std::string::npos; }))
      << fmtest::read_file(out / "second.log");

  // SIGTERM ends the second copy; the first one is sent SIGKILL only if it has not been seen to
  // end.
  kill(second, SIGTERM);
  EXPECT_TRUE(fmtest::eventually([&] { return ended(second); }));
  if (!ended(first)) kill(first, SIGKILL);
}

// `ferrymount --object-settings` and the file managers' script ask the running copy to open the
// sheet of a file in a drive's folder; a file anywhere else, or a setting that is no object's,
// is refused with the reason.
TEST_F(ShellTest, ObjectSettingsAreOpenedInTheRunningCopy) {
  const std::string program = std::string(getenv("FM_BINARY_DIR")) + "/Ferrymount/ferrymount";
  env.set("FERRYMOUNT_SERVICE_MAKER_UPDATE_FEED", "https://127.0.0.1:9/feed.xml");
  env.set("QT_QPA_PLATFORM", "offscreen");
  // The program's folder is put first in PATH for the processes started below.
  env.set("PATH", std::string(getenv("FM_BINARY_DIR")) + "/Ferrymount:" + getenv("PATH"));
  // One drive whose service is a closed port here: its engine goes nowhere.
  AppFolders::setupApplicationSupport();
  std::ofstream(AppFolders::favoritesFile())
      << R"([{"name":"Local S3","type":"s3","stable_id":"0F1D6C2E-6A3B-4C1D-9E2F-3A4B5C6D7E09","id":"local-s3",)"
         R"("host":"http://127.0.0.1:9/","username":"key","remotePath":"","port":""}])";
  fmtest::TempDir out("object-settings");
  // Where the program finds it: a test folder too deep for a socket address is replaced.
  const std::string socket = (fm::folders::runtime() / "ferrymount.app").string();
  const pid_t copy = fmtest::spawn({program, "--verbose"}, out / "copy.log");
  ASSERT_GT(copy, 0);
  // Waits until the copy answers on its socket, so the requests below have a copy to reach.
  ASSERT_TRUE(fmtest::eventually([&] {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(socket));
    return s.waitForConnected(1000);
  })) << fmtest::read_file(out / "copy.log");

  // A path inside the folder of the drive with this name.
  const std::string inDrive = AppFolders::driveItemPath("Local S3", "/bucket/a file.txt").toStdString();
  const std::string script =
      std::string(getenv("FM_SOURCE_DIR")) + "/Ferrymount/ObjectSettings/ferrymount-object-settings";
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Expected status 0 for a file in the drive, with or without a mode and through the script; 1
  // for a file outside any drive; 2 for a mode that is not an object setting.
  const std::vector<Case> cases{
      {{program, "--object-settings", inDrive, "--mode", "objectURL"}, 0},
      {{program, "--object-settings", inDrive}, 0},
      {{script, "objectEncryption", inDrive}, 0},
      {{program, "--object-settings", "/tmp/not-in-a-drive.txt"}, 1},
      {{program, "--object-settings", inDrive, "--mode", "bucketPolicy"}, 2},
  };
  for (const Case& c : cases) {
    // argv[1] and the last argument tell the cases apart when one fails.
    SCOPED_TRACE(c.argv[1] + " " + c.argv.back());
    EXPECT_EQ(fmtest::run(c.argv).status, c.status);
  }
  kill(copy, SIGTERM);
  int status = 0;
  // After SIGTERM the copy is waited for and reaped.
  EXPECT_TRUE(fmtest::eventually([&] { return waitpid(copy, &status, WNOHANG) == copy; }));
}

namespace {

// The keyring's secret for (account, service), as the desktop's own tool reads it.
QString keyringSecret(const QString& account, const QString& service) {
  QProcess tool;
  // secret-tool looks the secret up by the attribute pairs service and account.
  tool.start("secret-tool", {"lookup", "service", service, "account", account});
  // Gives an empty string if the tool has not finished within 15 s.
  if (!tool.waitForFinished(15000)) return {};
  // Standard output only; before Save the tests expect it to be empty.
  return QString::fromUtf8(tool.readAllStandardOutput());
}

// The application launched with every sign-in service on a loopback token fake.
struct SignInLaunch {
  fmtest::signin::TokenFake fake;
  // Declared before `app`: it routes every sign-in service to the fake and reloads the settings
  // before the application is built and launched.
  bool routed = (fake.route(), fm::settings::reload(), true);
  Launched app;
  // Refers into `app`, which is declared before it and so is already built.
  app::SignInFlow& flow;
  // Launches in the constructor, so the flow is live as soon as the object exists.
  explicit SignInLaunch(const std::filesystem::path& socket) : app(socket), flow(app.delegate.signIn()) { app.launch(); }
};

}  // namespace

TEST_F(ShellTest, BrowserSignInFillsTheDriveBeingAddedWhoseSaveKeepsTheTokenInTheKeyringOnly) {
  SignInLaunch launched(runtime / "s");
  auto& [fake, routed, app, flow] = launched;
  QStringList failures;
  QObject::connect(&flow, &app::SignInFlow::signInFailed, [&](const QString& f) { failures << f; });
  // The sign-in receiver's port, from the address SetUp put into the environment.
  const int port = QUrl(signin::OAuthModel::loopbackRedirect()).port();

  // Adding the drive opens the sign-in address, with its state, in the browser; the receiver is
  // already listening when it does.
  QList<int> listeningWhenOpened;
  struct ProbingWorkspace : RecordingWorkspace {
    int port = 0;
    QList<int>* listening = nullptr;
    bool openUrl(const QUrl& url) override {
      httplib::Client probe("127.0.0.1", port);
      // Any HTTP answer counts as listening; a failed request records 0.
      listening->append(probe.Get("/oauth") ? 1 : 0);
      return RecordingWorkspace::openUrl(url);
    }
  } browser;
  browser.port = port;
  browser.listening = &listeningWhenOpened;
  // Replaces the fixture's workspace for this test; the fixture's workspace is put back at the
  // end, before `browser` goes out of scope.
  ui::Workspace::setShared(&browser);

  // The answers from the token endpoint and the user endpoint for the first sign-in.
  fake.script("/o/oauth2/token", {200, "application/json", R"({"access_token":"AT-1","refresh_token":"RT-secret-1"})"});
  fake.script("/oauth2/v1/userinfo", {200, "application/json", R"({"email":"someone@example.com"})"});
  const std::string emptyList = fmtest::read_file(AppFolders::favoritesFile());
  // Adding a kind that signs in through the browser opens the sign-in address once.
  app.delegate.addConnection(DriveType::gdrive);
  Drive* adding = app.store().newDrive();
  ASSERT_EQ(browser.opened.size(), 1);
  EXPECT_EQ(listeningWhenOpened, QList<int>{1});
  const QString state = QUrlQuery(browser.opened[0]).queryItemValue("state");
  EXPECT_FALSE(state.isEmpty());
  // The state in the opened address is the gate's current value; the redirect below sends it back.
  EXPECT_EQ(state, flow.model().gate().current());
  // The flow records the waiting drive by its stable id.
  EXPECT_EQ(flow.pending(), adding->stableIdText());
  QPointer<preferences::SignInSheet> sheet = flow.sheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(fmtest::ui::child<QLabel>(sheet, "signInWaitingText")->text(), "Connecting to your Google Drive account");

  httplib::Client redirect("127.0.0.1", port);
  // Plays the browser's redirect, carrying a code and the state.
  auto answer = redirect.Get(("/oauth?code=CODE-1&state=" + state).toStdString());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 301);
  // The receiver answers with a 301 to the page named in the settings.
  EXPECT_EQ(answer->get_header_value("Location"), fm::settings::service("maker.authorized_page"));
  // The exchange and the lookup run in the background; the sheet switches to its editor page once
  // both succeed.
  ASSERT_TRUE(fmtest::ui::settle([&] { return sheet && sheet->page() == preferences::SignInSheet::Page::editor; }, 30000));
  EXPECT_TRUE(failures.isEmpty()) << failures.join("; ").toStdString();
  EXPECT_EQ(fmtest::ui::child<QLineEdit>(sheet, "field_Account")->text(), "someone@example.com");
  // The refresh token becomes the drive's password, and the access token is kept on the drive
  // separately.
  EXPECT_EQ(adding->password(), "RT-secret-1");
  EXPECT_EQ(adding->accessToken(), "AT-1");
  EXPECT_EQ(fmtest::read_file(AppFolders::favoritesFile()), emptyList) << "signed in, not yet saved";
  // Nothing reaches the keyring before Save.
  EXPECT_EQ(keyringSecret("someone@example.com", adding->server()), "");

  fmtest::ui::child<QPushButton>(sheet, "saveDriveButton")->click();
  ASSERT_EQ(app.store().drives().size(), 1);
  Drive* added = app.store().drives().back();
  EXPECT_EQ(added->username(), "someone@example.com");
  // After Save the refresh token is in the keyring under the account and the drive's server.
  EXPECT_EQ(keyringSecret("someone@example.com", added->server()), "RT-secret-1");
  const std::string onDisk = fmtest::read_file(AppFolders::favoritesFile());
  EXPECT_NE(onDisk.find("someone@example.com"), std::string::npos);
  // The file keeps the account but neither token.
  EXPECT_EQ(onDisk.find("RT-secret-1"), std::string::npos);
  EXPECT_EQ(onDisk.find("AT-1"), std::string::npos);
  // The next run finds the drive with its account.
  Store again;
  ASSERT_NE(again.findDrive(added->stableIdText()), nullptr);
  EXPECT_EQ(again.findDrive(added->stableIdText())->username(), "someone@example.com");

  // A refused exchange: the sheet goes, the drive list stays as it was, and the user is told why.
  fake.script("/o/oauth2/token", {400, "application/json", R"({"error":"invalid_grant"})"});
  const std::string oneDrive = fmtest::read_file(AppFolders::favoritesFile());
  app.delegate.addConnection(DriveType::gdrive);
  sheet = flow.sheet();
  ASSERT_EQ(browser.opened.size(), 2);
  // The second opened address carries a new state, and the redirect uses it.
  answer = redirect.Get(("/oauth?code=CODE-2&state=" + QUrlQuery(browser.opened[1]).queryItemValue("state")).toStdString());
  ASSERT_TRUE(answer);
  // The refusal reaches signInFailed.
  ASSERT_TRUE(fmtest::ui::settle([&] { return !failures.isEmpty(); }, 30000));
  EXPECT_TRUE(failures[0].startsWith("Signing in to Google Drive failed")) << failures[0].toStdString();
  EXPECT_TRUE(fmtest::ui::settle([&] { return !sheet; }));
  EXPECT_EQ(app.store().drives().size(), 1);
  EXPECT_EQ(fmtest::read_file(AppFolders::favoritesFile()), oneDrive);
  auto* shown = app.delegate.preferencesWindowController()->findChild<QMessageBox*>("signInFailure");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), failures[0]);
  // The gate no longer accepts the state of the failed sign-in, so the same redirect cannot be
  // used again.
  EXPECT_FALSE(flow.model().gate().take(QUrlQuery(browser.opened[1]).queryItemValue("state")));
  // Restores the fixture's workspace before `browser` is destroyed at the end of the test.
  ui::Workspace::setShared(&workspace);
}

TEST_F(ShellTest, ASignInPageSignInGivesTheDriveItsKindsServerAndAccount) {
  SignInLaunch launched(runtime / "s");
  auto& [fake, routed, app, flow] = launched;
  // A plain widget takes the place of the sign-in page, so the sheet opens on signInPage without
  // loading one.
  flow.setPageFactory([](signin::OAuthModel*, QWidget* parent) { return new QWidget(parent); });
  const std::string site = "https://contoso.sharepoint.com/sites/root";
  // The answer to the site lookup, shaped as {"value": site}, used by both kinds that ask for it.
  const std::string siteAnswer = nlohmann::json{{"value", site}}.dump();
  const QString personal = "https://contoso-my.sharepoint.com";
  // For each kind: the token path, the lookup path and its answer, and the server and account
  // expected on the drive. For the site address given above, the business account expects the
  // personal host, with "-my" added to the first label, as the account and as the base of
  // "/_api/v2.0/me", while the site kind uses the site address for both.
  struct Case {
    DriveType kind;
    const char* tokenPath;
    const char* lookupPath;
    std::string lookup;
    QString server, username;
  } cases[] = {
      {DriveType::box, "/oauth2/token", "/2.0/users/me", R"({"login":"box@example.com"})",
       DriveType(DriveType::box).typeServer(), "box@example.com"},
      {DriveType::onedrivebusiness, "/common/oauth2/token", "/v1.0/sites/root/sharepointIds/siteUrl", siteAnswer,
       personal + "/_api/v2.0/me", personal},
      {DriveType::sharepoint, "/common/oauth2/token", "/v1.0/sites/root/sharepointIds/siteUrl", siteAnswer,
       QString::fromStdString(site), QString::fromStdString(site)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.typeName().toStdString());
    // Both endpoints are scripted for each case and cleared at the end, so no answer carries into
    // the next kind.
    fake.script(c.tokenPath, {200, "application/json", R"({"access_token":"AT-p","refresh_token":"RT-p"})"});
    fake.script(c.lookupPath, {200, "application/json", c.lookup});
    app.delegate.addConnection(c.kind);
    QPointer<preferences::SignInSheet> sheet = flow.sheet();
    ASSERT_TRUE(sheet);
    // These kinds sign in through a page inside the sheet, not through the browser.
    ASSERT_EQ(sheet->page(), preferences::SignInSheet::Page::signInPage);
    Drive* adding = app.store().newDrive();
    const QString idBefore = adding->id();
    // What the page's redirect hands over.
    ASSERT_TRUE(flow.model().acceptRedirect(flow.model().gate().current(), {QString("CODE-P"), {}}));
    ASSERT_TRUE(fmtest::ui::settle([&] { return sheet && sheet->page() == preferences::SignInSheet::Page::editor; }, 30000));
    EXPECT_EQ(adding->server(), c.server);
    EXPECT_EQ(adding->username(), c.username);
    EXPECT_EQ(adding->password(), "RT-p");
    EXPECT_EQ(adding->accessToken(), "AT-p");
    // The drive id follows the server and account, so it changes once they are filled in.
    EXPECT_NE(adding->id(), idBefore) << "the drive id follows the new server and account";
    EXPECT_EQ(fmtest::ui::child<QLineEdit>(sheet, "field_Account")->text(), c.username);
    // Closed before Save: nothing is stored.
    sheet->close();
    ASSERT_TRUE(fmtest::ui::settle([&] { return !sheet; }));
    EXPECT_TRUE(app.store().drives().isEmpty());
    // Clears the scripted answers before the next kind.
    fake.clear();
  }
}
