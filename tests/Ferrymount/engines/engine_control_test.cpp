// The application's side of its engines, against recorders of the engine's entry points: which
// drives start and under which id, the restart of a saved drive and the stop of a removed one, the
// prompt and activity messages as the engines send them (through the C callbacks), and the
// passphrase sheet.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/MenuBar/PassphraseSheet.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"
#include "platform/settings.h"
#include "support/test_support.h"
#include "ui_harness.h"

using namespace ferrymount;
using namespace std::chrono_literals;
using nlohmann::json;
using fmtest::ui::settle;

namespace {

constexpr char kFirst[] = "0F1D6C2E-6A3B-4C1D-9E2F-3A4B5C6D7E01";
constexpr char kSecond[] = "0F1D6C2E-6A3B-4C1D-9E2F-3A4B5C6D7E02";
constexpr char kThird[] = "0F1D6C2E-6A3B-4C1D-9E2F-3A4B5C6D7E03";

// What the engine was asked, in order ("startup ID", "shutdown ID", "restart OLD NEW", "reply TEXT").
struct EngineRecorder {
  std::mutex m;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  app::EngineEntryPoints entryPoints() {
    app::EngineEntryPoints e;
    e.startup = [this](const std::string& id) { note("startup " + id); };
    e.shutdownDrive = [this](const std::string& id) { note("shutdown " + id); };
    e.restart = [this](const std::string& a, const std::string& b) { note("restart " + a + " " + b); };
    e.promptReply = [this](const std::string& t) { note("reply " + t); };
    e.setCallbacks = [](app::EngineEntryPoints::Callback, app::EngineEntryPoints::Callback) {};
    return e;
  }
};

struct NoFileProvider : app::FileProviderChain {
  std::vector<long> updates;
  fmtest::ui::ManualClock* clock = nullptr;
  void registerExtension() override {}
  void updateExtension() override { updates.push_back(clock->sinceLaunch().count()); }
  void symlinkLogs() override {}
};

class EngineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
    env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
    env.set("FERRYMOUNT_SERVICE_MAKER_UPDATE_FEED", "https://127.0.0.1:9/feed");
    fm::settings::reload();
    // Three drives; the second is switched off, which does not keep its engine from starting.
    json list = json::array();
    const char* ids[] = {kFirst, kSecond, kThird};
    for (int i = 0; i < 3; ++i) {
      list.push_back({{"name", "Drive " + std::to_string(i)}, {"id", "drive-" + std::to_string(i)},
                      {"stable_id", ids[i]}, {"type", "s3"}, {"host", "https://s3.example.test"},
                      {"username", "key" + std::to_string(i)}, {"enabled", i == 1 ? "false" : "true"}});
    }
    std::filesystem::create_directories(AppFolders::favoritesFile().parent_path());
    std::ofstream(AppFolders::favoritesFile()) << list.dump();
  }
  void TearDown() override {
    env.restore();
    fm::settings::reload();
  }

  // The message as an engine sends it: through the C callback, from the engine's thread.
  static void fromEngine(void (*callback)(const char*, unsigned long), const std::string& message) {
    std::thread([&] { callback(message.data(), static_cast<unsigned long>(message.size())); }).join();
  }

  fmtest::ScopedEnv env;
  fmtest::TempDir data{"data"};
  fmtest::TempDir runtime{"runtime"};
  EngineRecorder engine;
};

// An application launched on a clock of the test's own, with the engine recorder.
struct Launched {
  fmtest::ui::ManualClock clock;
  NoFileProvider fileProvider;
  app::EngineControl engines;
  app::AppDelegate delegate;
  int activations = 0;
  Launched(EngineRecorder& engine, const std::filesystem::path& socket)
      : engines(engine.entryPoints()),
        delegate({clock, engines, fileProvider}, QString::fromStdString(socket.string())) {
    fileProvider.clock = &clock;
    engines.setActivate([this] { ++activations; });
    delegate.applicationDidFinishLaunching();
    clock.advanceTo(1000ms);  // the drives start at 900 ms
  }
  Drive* drive(int i) { return delegate.store().drives().at(i); }
};

TEST_F(EngineControlTest, EveryDriveStartsOnceUnderItsDriveIdAndSaysItIsConnecting) {
  Launched app(engine, runtime / "s");
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"startup drive-0", "startup drive-1", "startup drive-2"}));
  for (Drive* d : app.delegate.store().drives()) {
    EXPECT_TRUE(d->started());
    EXPECT_EQ(d->statusMessage().toStdString(), "Connecting...");
  }
  app.engines.startDrives();
  EXPECT_TRUE(engine.take().empty()) << "a second start starts nothing";
}

TEST_F(EngineControlTest, ASavedDriveRestartsUnderItsNewIdAndTheExtensionHearsOfItLater) {
  Launched app(engine, runtime / "s");
  engine.take();
  Store& store = app.delegate.store();

  struct Case {
    const char* what;
    std::function<void(Drive&)> edit;
    bool idChanges;
  };
  const std::vector<Case> cases{
      {"server", [](Drive& d) { d.setServer("https://other.example.test"); }, true},
      {"user name", [](Drive& d) { d.setUsername("someone-else"); }, true},
      {"nickname only", [](Drive& d) { d.setName("Renamed"); }, false},
  };
  app.clock.advanceTo(2000ms);  // past the launch's own File Provider step
  long now = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The editor's save: a fresh copy with a recomputed id replaces the list entry.
    Drive* old = store.findDrive(kFirst);
    const std::string before = old->id().toStdString();
    c.edit(*old);
    auto* saved = new Drive(*old);
    QList<Drive*> drives = store.drives();
    drives[0] = saved;
    store.setDrives(drives);
    const std::string after = saved->id().toStdString();
    EXPECT_EQ(after != before, c.idChanges);

    app.fileProvider.updates.clear();
    app.delegate.addDrive(saved->id());
    EXPECT_EQ(engine.take(), std::vector<std::string>{"restart " + before + " " + after});
    app.clock.advanceTo(std::chrono::milliseconds(now + 899));
    EXPECT_TRUE(app.fileProvider.updates.empty());
    app.clock.advanceTo(std::chrono::milliseconds(now += 1000));
    EXPECT_EQ(app.fileProvider.updates.size(), 1u);
  }

  // An unknown id: no engine call, no refresh.
  app.fileProvider.updates.clear();
  app.delegate.addDrive("no-such-drive");
  app.clock.advanceTo(std::chrono::milliseconds(now += 2000));
  EXPECT_TRUE(engine.take().empty());
  EXPECT_TRUE(app.fileProvider.updates.empty());
}

TEST_F(EngineControlTest, ARemovedDriveStopsUnderTheIdItWasStartedWith) {
  Launched app(engine, runtime / "s");
  engine.take();
  Store& store = app.delegate.store();
  // Saved with a new server: started as drive-0, running now under its new id.
  Drive* old = store.findDrive(kFirst);
  old->setServer("https://moved.example.test");
  auto* saved = new Drive(*old);
  QList<Drive*> drives = store.drives();
  drives[0] = saved;
  store.setDrives(drives);
  app.delegate.addDrive(saved->id());
  const std::string runningAs = saved->id().toStdString();
  engine.take();

  app.delegate.removeDrive(kFirst);
  EXPECT_EQ(engine.take(), std::vector<std::string>{"shutdown " + runningAs});
  EXPECT_EQ(store.drives().size(), 2);
  const json written = json::parse(std::ifstream(AppFolders::favoritesFile()));
  EXPECT_EQ(written.size(), 2u) << "the shortened list is written at once";

  // An id no drive has is still handed to the engine, and the list is written again.
  app.delegate.removeDrive("not-a-drive");
  EXPECT_EQ(engine.take(), std::vector<std::string>{"shutdown not-a-drive"});
}

TEST_F(EngineControlTest, PromptMessagesSetTheRightDrivesStatusAndToken) {
  Launched app(engine, runtime / "s");
  Store& store = app.delegate.store();
  struct Case {
    std::string message;
    int drive;  // whose status changes; -1: none
    std::string status;
  };
  const std::string first = kFirst;
  const std::vector<Case> cases{
      {first + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected", 0, "Connected"},
      {first + ":FERRYMOUNT_CONNECT_PROGRESS:listing_buckets", 0, "listing_buckets"},
      {first + ":FERRYMOUNT_CONNECT_FAILURE:Invalid credentials", 0, "Invalid credentials"},
      {first + ":FERRYMOUNT_CONNECT_FAILURE:Couldn't connect: Connection refused", 0,
       "Couldn't connect: Connection refused"},
      {first + ":FERRYMOUNT_CONNECT_FAILURE", 0, ""},
      {"drive-2:FERRYMOUNT_CONNECT_FAILURE:by drive id", 2, "by drive id"},
      {"UNKNOWN-KEY:FERRYMOUNT_CONNECT_FAILURE:nobody", -1, ""},
      {first + ":FERRYMOUNT_STATUS:ignored", -1, ""},
      {"lonely", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    for (Drive* d : store.drives()) d->setStatusMessage("before");
    const int activations = app.activations;
    fromEngine(&app::EngineControl::promptCallback, c.message);
    ASSERT_TRUE(settle([&] { return app.activations == activations + 1; }));
    settle([] { return false; }, 50);
    for (int i = 0; i < store.drives().size(); ++i) {
      EXPECT_EQ(app.drive(i)->statusMessage().toStdString(), i == c.drive ? c.status : "before") << i;
    }
  }

  // A drive removed between the message and its update: the status still reaches the drive the
  // message names, never the one that moved into its place.
  for (Drive* d : store.drives()) d->setStatusMessage("before");
  const std::string third = kThird;
  fromEngine(&app::EngineControl::promptCallback, third + ":FERRYMOUNT_CONNECT_FAILURE:gone away");
  app.delegate.removeDrive(kFirst);
  ASSERT_TRUE(settle([&] { return store.findDrive(kThird)->statusMessage() == "gone away"; }));
  EXPECT_EQ(store.findDrive(kSecond)->statusMessage().toStdString(), "before");

  // A new access token is kept in memory only.
  const std::string listBefore = fmtest::read_file(AppFolders::favoritesFile());
  fromEngine(&app::EngineControl::promptCallback, third + ":FERRYMOUNT_UPDATE_ACCESS_TOKEN:tok-123");
  ASSERT_TRUE(settle([&] { return store.findDrive(kThird)->accessToken() == "tok-123"; }));
  EXPECT_EQ(fmtest::read_file(AppFolders::favoritesFile()), listBefore);
}

TEST_F(EngineControlTest, AKeyPassphraseComesFromTheKeychainOrFromTheSheetAndCancelAnswersToo) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "the keychain lives in the test keyring";
  Launched app(engine, runtime / "s");
  engine.take();
  Store& store = app.delegate.store();
  const std::string first = kFirst;
  const std::string known = (data / "id_known").string();
  ASSERT_EQ(KeyChain::save(QString::fromStdString(known), "SSH", "stored-secret"), 0);

  fromEngine(&app::EngineControl::promptCallback, first + ":key_passphrase:" + known);
  ASSERT_TRUE(settle([&] { return !engine.calls.empty(); }));
  EXPECT_EQ(engine.take(), std::vector<std::string>{"reply stored-secret"});
  EXPECT_FALSE(store.showPrompt());

  // No stored passphrase: the sheet asks. Cancel answers the engine with the empty text.
  const std::string unknown = (data / "id_locked").string();
  const std::string question = first + ":key_passphrase:" + unknown;
  fromEngine(&app::EngineControl::promptCallback, question);
  ASSERT_TRUE(settle([&] { return store.showPrompt(); }));
  EXPECT_EQ(store.promptMessage().toStdString(), question);
  menubar::PassphraseSheet* sheet = app.delegate.passphraseSheet();
  ASSERT_TRUE(settle([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->keyFile().toStdString(), unknown);
  fmtest::ui::child<QPushButton>(sheet, "passphraseCancel")->click();
  EXPECT_EQ(engine.take(), std::vector<std::string>{"reply "});
  EXPECT_FALSE(store.showPrompt());
  EXPECT_FALSE(sheet->isVisible());

  // Asked again: Connect hands over what was typed and keeps it when asked to.
  fromEngine(&app::EngineControl::promptCallback, question);
  ASSERT_TRUE(settle([&] { return sheet->isVisible(); }));
  fmtest::ui::child<QLineEdit>(sheet, "passphraseField")->setText("typed secret");
  fmtest::ui::child<QCheckBox>(sheet, "saveInKeychain")->setChecked(true);
  fmtest::ui::child<QPushButton>(sheet, "passphraseConnect")->click();
  EXPECT_EQ(engine.take(), std::vector<std::string>{"reply typed secret"});
  EXPECT_EQ(KeyChain::load(QString::fromStdString(unknown), "SSH"), QByteArray("typed secret"));
  EXPECT_EQ(store.promptReply().toStdString(), "") << "a used passphrase is not kept";
}

TEST_F(EngineControlTest, AKeyringAnswerWaitsWhileTheSheetAsksAnotherDrive) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "the keychain lives in the test keyring";
  Launched app(engine, runtime / "s");
  engine.take();
  const std::string known = (data / "id:kept").string();
  ASSERT_EQ(KeyChain::save(QString::fromStdString(known), "SSH", "kept-secret"), 0);
  const std::string unknown = (data / "id_asked").string();

  // The first drive's question is shown; the second drive's, answerable from the keyring, waits:
  // the engine gives an answer to the drive that has waited longest.
  fromEngine(&app::EngineControl::promptCallback, std::string(kFirst) + ":key_passphrase:" + unknown);
  menubar::PassphraseSheet* sheet = app.delegate.passphraseSheet();
  ASSERT_TRUE(settle([&] { return sheet->isVisible(); }));
  fromEngine(&app::EngineControl::promptCallback, std::string(kThird) + ":key_passphrase:" + known);
  settle([] { return false; }, 100);
  EXPECT_EQ(engine.take(), std::vector<std::string>{});
  fmtest::ui::child<QPushButton>(sheet, "passphraseCancel")->click();
  EXPECT_EQ(engine.take(), (std::vector<std::string>{"reply ", "reply kept-secret"}));
  EXPECT_FALSE(sheet->isVisible());

  // The key file runs to the end of the message, colons and all: the sheet keeps the passphrase
  // under the name the keyring is searched by.
  const std::string colon = (data / "id:typed").string();
  fromEngine(&app::EngineControl::promptCallback, std::string(kFirst) + ":key_passphrase:" + colon);
  ASSERT_TRUE(settle([&] { return sheet->isVisible(); }));
  EXPECT_EQ(sheet->keyFile().toStdString(), colon);
  fmtest::ui::child<QLineEdit>(sheet, "passphraseField")->setText("typed");
  fmtest::ui::child<QCheckBox>(sheet, "saveInKeychain")->setChecked(true);
  fmtest::ui::child<QPushButton>(sheet, "passphraseConnect")->click();
  EXPECT_EQ(engine.take(), std::vector<std::string>{"reply typed"});
  fromEngine(&app::EngineControl::promptCallback, std::string(kThird) + ":key_passphrase:" + colon);
  ASSERT_TRUE(settle([&] { return !engine.calls.empty(); }));
  EXPECT_EQ(engine.take(), std::vector<std::string>{"reply typed"});
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(EngineControlTest, QuitCancelsTheQuestionStopsEveryEngineAndEndsOnlyWhenNoneRuns) {
  std::atomic<int> running{3};
  app::EngineEntryPoints entry = engine.entryPoints();
  entry.running = [&] { return running.load(); };
  fmtest::ui::ManualClock clock;
  NoFileProvider fileProvider;
  fileProvider.clock = &clock;
  app::EngineControl engines(entry);
  app::AppDelegate delegate({clock, engines, fileProvider}, QString::fromStdString((runtime / "s").string()));
  delegate.applicationDidFinishLaunching();
  clock.advanceTo(1000ms);
  engine.take();
  fromEngine(&app::EngineControl::promptCallback, std::string(kFirst) + ":key_passphrase:" + (data / "id_q").string());
  ASSERT_TRUE(settle([&] { return delegate.store().showPrompt(); }));

  int terminating = 0;
  QObject::connect(&delegate, &app::AppDelegate::terminating, [&] { ++terminating; });
  delegate.quit();
  delegate.quit();  // a second request changes nothing
  std::vector<std::string> calls = engine.take();
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"reply ", "shutdown drive-0", "shutdown drive-1", "shutdown drive-2"}));
  EXPECT_FALSE(delegate.store().showPrompt());
  settle([] { return false; }, 200);
  EXPECT_EQ(terminating, 0) << "engines still run";
  running = 0;
  ASSERT_TRUE(settle([&] { return terminating == 1; }));
  settle([] { return false; }, 200);
  EXPECT_EQ(terminating, 1);
  EXPECT_EQ(engine.take(), std::vector<std::string>{});
}

TEST_F(EngineControlTest, ActivityMergesInTheOrderTheListShowsAndNeverShrinks) {
  Launched app(engine, runtime / "s");
  Store& store = app.delegate.store();
  auto send = [&](const std::string& message) {
    const auto before = store.activity().size();
    fromEngine(&app::EngineControl::activityCallback, message);
    settle([&] { return store.activity().size() != before; }, 300);
  };
  auto shown = [&] {
    std::vector<std::string> rows;
    for (const auto& e : store.activity()) rows.push_back(e->operation + " " + e->path);
    return rows;
  };

  send("download:/a/b.txt:1");
  send("listing:/c/:2");
  send("upload:/d.txt:3");
  EXPECT_EQ(shown(), (std::vector<std::string>{"download /a/b.txt", "upload /d.txt", "listing /c/"}));

  // Progress and completion messages move their transfer's entry on (matched by request id),
  // never rows of their own; progress of a transfer the list does not show is dropped.
  send("download_progress:42:1");
  send("download_progress:42:9");
  ASSERT_EQ(store.activity().size(), 3u);
  EXPECT_DOUBLE_EQ(store.activity()[0]->progress, 0.42);
  EXPECT_EQ(store.activity()[0]->activityDescription(), "Downloading");
  send("download_complete:/a/b.txt:1");
  send("upload_progress:100:3");
  send("upload_complete:/d.txt:3");
  settle([] { return false; }, 100);
  ASSERT_EQ(store.activity().size(), 3u);
  EXPECT_EQ(store.activity()[0]->activityDescription(), "Downloaded");
  EXPECT_EQ(store.activity()[1]->activityDescription(), "Uploaded");
  EXPECT_FALSE(store.activity()[1]->isRunning());

  // A completion nothing is waiting for is shown as done, after the transfers.
  send("download_complete:/z.txt:7");
  EXPECT_EQ(shown(), (std::vector<std::string>{"download /a/b.txt", "upload /d.txt", "download_complete /z.txt",
                                               "listing /c/"}));
  EXPECT_EQ(store.activity()[2]->activityDescription(), "Downloaded");

  // A second listing of the same folder refreshes the time of the first.
  const auto firstListing = store.activity().back();
  const auto stamped = firstListing->timestamp;
  std::this_thread::sleep_for(5ms);
  send("listing_complete:/c/:4");
  settle([] { return false; }, 100);
  EXPECT_EQ(store.activity().size(), 4u);
  EXPECT_GT(firstListing->timestamp, stamped);

  // Malformed and null messages are dropped; nothing ever leaves the list.
  send("garbage");
  app::EngineControl::activityCallback(nullptr, 12);
  settle([] { return false; }, 100);
  EXPECT_EQ(store.activity().size(), 4u);
}

}  // namespace
