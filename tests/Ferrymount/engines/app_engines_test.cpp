// The application inside the test process, with its real parts: engines in this process, the File
// Provider host it starts and the real extension. A drive whose server changes restarts on the new
// settings only after its old engine has ended; a removed drive leaves the domain; an SFTP drive
// with a locked key asks for its passphrase in the sheet, connects with it, ends the attempt on
// Cancel, and is answered from the keyring after Quit and a new start; a search hit without a
// path is found by its identifier through the drive's engine.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <QTimer>

#include <algorithm>
#include <fstream>
#include <future>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/SignInFlow.h"
#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/App/FileProviderStartup.h"
#include "Ferrymount/FmMessages.h"
#include "Ferrymount/MenuBar/PassphraseSheet.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Preferences/ConnectionsPane.h"
#include "Ferrymount/Preferences/PreferencesWindow.h"
#include "Ferrymount/Preferences/SignInSheet.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "app_fixture.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "ui_harness.h"

using namespace ferrymount;
using fmtest::ui::settle;
using namespace std::chrono_literals;

namespace engtest {
namespace {

class AppEnginesTest : public AppFixture {
 protected:
  std::unique_ptr<app::QtLaunchClock> clock;
  std::unique_ptr<app::EngineControl> engines;
  std::unique_ptr<app::HostFileProviderPlatform> platform;
  std::unique_ptr<app::FileProviderStartup> chain;
  std::unique_ptr<app::AppDelegate> delegate;

  void launch() {
    writeDriveList();
    clock = std::make_unique<app::QtLaunchClock>();
    engines = std::make_unique<app::EngineControl>(app::EngineEntryPoints::inProcess());
    platform = std::make_unique<app::HostFileProviderPlatform>();
    chain = std::make_unique<app::FileProviderStartup>(*clock, *platform, [this] {
      return delegate ? delegate->connectionStrings() : std::vector<std::string>{};
    });
    delegate = std::make_unique<app::AppDelegate>(app::AppDelegate::Layers{*clock, *engines, *chain},
                                                  QString::fromStdString((runtime / "app.sock").string()));
    delegate->applicationDidFinishLaunching();
  }

  Store& store() { return delegate->store(); }

  void TearDown() override {
    if (delegate) {
      for (Drive* d : store().drives()) ::shutdownDrive(d->id().toStdString().c_str());
      settle([] { return fm::engine_instances_running() == 0; }, 20000);
    }
    delegate.reset();
    chain.reset();
    engines.reset();
    AppFixture::TearDown();
  }
};

TEST_F(AppEnginesTest, AnEditedDriveRestartsAfterItsOldEngineAndARemovedOneLeavesTheDomain) {
  prepare({"s3rver"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string first = addS3Drive("Work", "6A1E3B52-3333-4C2D-8E9F-0A1B2C3D4E5F");
  addS3Drive("Home", "0B7C9D21-4444-4E3F-9A8B-1C2D3E4F5A6B");
  const std::string second = randomName("app-");
  ASSERT_EQ(aws({"s3", "mb", "s3://" + second}).status, 0);
  const fs::path marker = dir / "marker.txt";
  fmtest::write_file(marker, "in the second bucket");
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", second, "--key", "moved.txt", "--body", marker.string()}).status, 0);
  launch();
  ASSERT_TRUE(settle([&] { return names(mnt) == std::vector<std::string>{"Home", "Work"}; }, 90000));

  // The editor's save of a new remote path: a new drive id, the same engine id.
  Drive* work = store().findDrive("6A1E3B52-3333-4C2D-8E9F-0A1B2C3D4E5F");
  const std::string oldId = work->id().toStdString();
  work->setRemotePath(QString::fromStdString(second));
  auto* saved = new Drive(*work);
  QList<Drive*> drives = store().drives();
  drives[0] = saved;
  store().setDrives(drives);
  ASSERT_TRUE(store().saveFavorites());
  const std::string newId = saved->id().toStdString();
  ASSERT_NE(oldId, newId);
  const auto oldFlag = fm::quit_flag(oldId);
  ASSERT_TRUE(oldFlag);
  delegate->addDrive(saved->id());

  // The new instance reads its drive only once the old one has finished.
  bool overlapped = false;
  ASSERT_TRUE(settle([&] {
    const auto flag = fm::quit_flag(newId);
    const bool begun = flag && !flag->engine_id().empty();
    if (begun && oldFlag->state.load() != fm::QuitFlag::kFinished) overlapped = true;
    return begun;
  }, 60000));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(settle([&] { return fmtest::read_file(mnt / "Work" / "moved.txt") == "in the second bucket"; }, 60000))
      << "the folder shows the drive's new remote path";
  (void)first;

  // Removing Home stops its engine and takes its folder away.
  const std::string homeId = store().findDrive("0B7C9D21-4444-4E3F-9A8B-1C2D3E4F5A6B")->id().toStdString();
  delegate->removeDrive("0B7C9D21-4444-4E3F-9A8B-1C2D3E4F5A6B");
  EXPECT_TRUE(settle([&] { return names(mnt) == std::vector<std::string>{"Work"}; }, 60000));
  EXPECT_TRUE(settle([&] { return fm::quit_flag(homeId)->state.load() == fm::QuitFlag::kFinished; }, 30000));
}

TEST_F(AppEnginesTest, ALockedKeyIsAskedForInTheSheetKeptInTheKeyringAndCancelEndsTheAttempt) {
  prepare({"sshd"});
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path state = fmtest::peer_state_dir("sshd");
  std::string user, passphrase;
  std::getline(std::ifstream(state / "user"), user);
  std::getline(std::ifstream(state / "keys" / "id_other.pass"), passphrase);
  fs::create_directories(state / "home" / "files" / "app-sftp");
  fmtest::write_file(state / "home" / "files" / "app-sftp" / "hello.txt", "over ssh");
  fs::remove(state / "home" / "files" / "app-sftp" / "before-quit.txt");
  // The drive writes there as the server's user.
  fs::permissions(state / "home" / "files" / "app-sftp", fs::perms::all);
  // Each drive its own copy of the key: the keyring keeps a passphrase by key file. A colon in the
  // path is part of the file's name.
  const std::string key = (dir / "keys" / "id:keyed").string();
  const std::string refusedKey = (dir / "keys" / "id_refused").string();
  fs::create_directories(dir / "keys");
  for (const std::string& copy : {key, refusedKey}) {
    fs::copy_file(state / "keys" / "id_other", copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const auto& [name, id, keyFile] : {std::tuple{"Keyed", "1C2D3E4F-5555-4A5B-8C9D-0E1F2A3B4C5D", key},
                                          std::tuple{"Refused", "2D3E4F5A-6666-4B5C-9D0E-1F2A3B4C5D6E", refusedKey}}) {
    drives.push_back({{"name", name}, {"stable_id", id}, {"type", "sftp"}, {"host", "127.0.0.1"},
                      {"port", std::to_string(fmtest::peer_port("sshd"))}, {"username", user},
                      {"remotePath", (state / "home" / "files" / "app-sftp").string()}, {"authMethods", "publickey"},
                      {"private_key_file", keyFile}, {"enabled", "true"}});
  }
  launch();

  // Both engines ask; the sheet answers one question at a time.
  menubar::PassphraseSheet* sheet = delegate->passphraseSheet();
  auto asked = [&](const char* id) {
    return settle([&] { return sheet->isVisible() && store().promptMessage().startsWith(id); }, 60000);
  };
  ASSERT_TRUE(settle([&] { return sheet->isVisible(); }, 60000));
  const bool keyedFirst = store().promptMessage().startsWith("1C2D3E4F");
  auto answerKeyed = [&] {
    ASSERT_TRUE(asked("1C2D3E4F"));
    EXPECT_EQ(sheet->keyFile().toStdString(), key);
    EXPECT_EQ(fmtest::ui::child<QLabel>(sheet, "passphraseQuestion")->accessibleName().toStdString(),
              "Enter the key passphrase for \"" + key + "\"");
    fmtest::ui::child<QLineEdit>(sheet, "passphraseField")->setText(QString::fromStdString(passphrase));
    fmtest::ui::child<QCheckBox>(sheet, "saveInKeychain")->setChecked(true);
    fmtest::ui::child<QPushButton>(sheet, "passphraseConnect")->click();
    fmtest::ui::child<QCheckBox>(sheet, "saveInKeychain")->setChecked(false);
  };
  auto cancelRefused = [&] {
    ASSERT_TRUE(asked("2D3E4F5A"));
    fmtest::ui::child<QPushButton>(sheet, "passphraseCancel")->click();
  };
  if (keyedFirst) {
    answerKeyed();
    cancelRefused();
  } else {
    cancelRefused();
    answerKeyed();
  }

  Drive* keyed = store().findDrive("1C2D3E4F-5555-4A5B-8C9D-0E1F2A3B4C5D");
  Drive* refused = store().findDrive("2D3E4F5A-6666-4B5C-9D0E-1F2A3B4C5D6E");
  EXPECT_TRUE(settle([&] { return keyed->statusMessage() == "Connected"; }, 60000))
      << keyed->statusMessage().toStdString();
  EXPECT_TRUE(settle([&] { return fmtest::read_file(mnt / "Keyed" / "hello.txt") == "over ssh"; }, 60000));
  // The cancelled drive says why it is not connected, and asks nothing more for now.
  EXPECT_TRUE(settle([&] {
    const QString s = refused->statusMessage();
    return !s.isEmpty() && s != "Connecting..." && s != "Connected";
  }, 60000)) << refused->statusMessage().toStdString();
  EXPECT_EQ(KeyChain::load(QString::fromStdString(key), "SSH"), QByteArray::fromStdString(passphrase));
  EXPECT_EQ(KeyChain::load(QString::fromStdString(refusedKey), "SSH"), std::nullopt);

  // Quit from the popover's menu: every engine ends before the event loop does, and a file
  // written just before is on the server once the application has started again.
  fmtest::write_file(mnt / "Keyed" / "before-quit.txt", "written before quit");
  QAction* quit = fmtest::ui::child<QMenu>(delegate->popover(), "popoverMenu")->findChild<QAction*>("quitAction");
  ASSERT_NE(quit, nullptr);
  int terminating = 0;
  QObject::connect(delegate.get(), &app::AppDelegate::terminating, [&] { ++terminating; });
  quit->trigger();
  ASSERT_TRUE(settle([&] { return terminating == 1; }, 60000));
  EXPECT_EQ(fm::engine_instances_running(), 0);
  delegate.reset();
  chain.reset();
  engines.reset();

  // The next start answers the kept key from the keyring: only the other drive asks.
  launch();
  QStringList questions;
  QObject::connect(&store(), &Store::promptMessageChanged, [&] { questions.append(store().promptMessage()); });
  sheet = delegate->passphraseSheet();
  ASSERT_TRUE(asked("2D3E4F5A"));
  fmtest::ui::child<QPushButton>(sheet, "passphraseCancel")->click();
  keyed = store().findDrive("1C2D3E4F-5555-4A5B-8C9D-0E1F2A3B4C5D");
  EXPECT_TRUE(settle([&] { return keyed->statusMessage() == "Connected"; }, 60000))
      << keyed->statusMessage().toStdString();
  for (const QString& q : questions) EXPECT_FALSE(q.startsWith("1C2D3E4F")) << q.toStdString();
  EXPECT_TRUE(settle([&] {
    return fmtest::read_file(state / "home" / "files" / "app-sftp" / "before-quit.txt") == "written before quit";
  }, 60000));
}

TEST_F(AppEnginesTest, AWebDavDriveAddedInTheConnectionsPaneConnectsShowsItsFolderAndGoesWhenDeleted) {
  prepare({"apache"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string folder = randomName("app-");
  ASSERT_EQ(fmtest::run({"curl", "-s", "-f", "-X", "MKCOL", "-u", std::string(kDavUser) + ":" + kDavSecret,
                         davUrl(folder + "/")}).status, 0);
  const std::string host = davUrl(folder + "/");
  addS3Drive("Kept", "3E4F5A6B-7777-4C5D-8E9F-2A3B4C5D6E7F");
  launch();
  preferences::PreferencesWindow* prefs = delegate->preferencesWindowController();
  auto* pane = fmtest::ui::child<preferences::ConnectionsPane>(prefs, "connectionsPane");
  ASSERT_TRUE(fmtest::ui::addConnectionOfKind(pane, "webdav"));
  ASSERT_EQ(store().drives().size(), 1) << "nothing is stored before Save";
  // The drive is typed into the sheet; once saved, it is chosen in the pane beside the list.
  QPointer<QWidget> form = delegate->signIn().sheet();
  ASSERT_TRUE(form);
  auto field = [&](const char* label) { return fmtest::ui::child<QLineEdit>(form, QString("field_") + label); };
  auto type = [&](const char* label, const std::string& text) {
    QLineEdit* f = field(label);
    f->setText(QString::fromStdString(text));
    emit f->textEdited(f->text());
  };
  auto saveAndWait = [&] {
    fmtest::ui::child<QPushButton>(form, "saveDriveButton")->click();
    EXPECT_EQ(store().drives().back()->statusMessage(), "Connecting...");
    return settle([&] { return store().drives().back()->statusMessage() != "Connecting..."; }, 60000);
  };
  type("Address", host);
  type("User Name", kDavUser);
  type("Password", "not-the-secret");
  ASSERT_TRUE(saveAndWait());
  ASSERT_EQ(store().drives().size(), 2);
  form = pane;
  const QString refused = store().drives().back()->statusMessage();
  EXPECT_NE(refused, "Connected");
  EXPECT_FALSE(refused.isEmpty());
  EXPECT_EQ(field("Status")->text(), refused) << "the engine's reason is shown in the form";

  type("Password", kDavSecret);
  ASSERT_TRUE(saveAndWait());
  EXPECT_EQ(store().drives().back()->statusMessage(), "Connected");
  const fm::keychain::Lookup secret = fm::keychain::find(host, kDavUser);
  EXPECT_EQ(secret.status, fm::keychain::Status::ok);
  EXPECT_EQ(secret.password, kDavSecret);
  const json onDisk = json::parse(fmtest::read_file(AppFolders::favoritesFile()));
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(onDisk[1].value("type", ""), "webdav");
  EXPECT_EQ(onDisk[1].value("host", ""), host);
  EXPECT_EQ(onDisk[1].dump().find(kDavSecret), std::string::npos) << "the secret stays in the keyring";
  ASSERT_TRUE(settle([&] { return names(mnt) == std::vector<std::string>{"Kept", "WebDAV"}; }, 60000));

  // Deleted after the question: gone from the list, the file and the folder.
  fmtest::ui::child<QAbstractButton>(prefs, "removeConnectionButton")->click();
  QMessageBox* ask = nullptr;
  ASSERT_TRUE(settle([&] { return (ask = prefs->findChild<QMessageBox*>("removeConnectionConfirmation")) != nullptr; }));
  fmtest::ui::child<QPushButton>(ask, "confirmRemoveButton")->click();
  ASSERT_EQ(store().drives().size(), 1);
  EXPECT_EQ(json::parse(fmtest::read_file(AppFolders::favoritesFile())).size(), 1u);
  EXPECT_TRUE(settle([&] { return names(mnt) == std::vector<std::string>{"Kept"}; }, 60000));
}

TEST_F(AppEnginesTest, ADownloadsEntryFillsAndEndsDoneThroughTheRealEngine) {
  prepare({"sshd"});
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path state = fmtest::peer_state_dir("sshd");
  std::string user;
  std::getline(std::ifstream(state / "user"), user);
  const fs::path remote = state / "home" / "files" / "app-activity";
  fs::create_directories(remote);
  std::string body(6 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  fmtest::write_file(remote / "big.bin", body);
  drives.push_back({{"name", "Plain"}, {"stable_id", "3E4F5A6B-7777-4C5D-8E0F-2A3B4C5D6E7F"}, {"type", "sftp"},
                    {"host", "127.0.0.1"}, {"port", std::to_string(fmtest::peer_port("sshd"))}, {"username", user},
                    {"remotePath", remote.string()}, {"authMethods", "publickey"},
                    {"private_key_file", (state / "keys" / "id_plain").string()}, {"enabled", "true"}});
  launch();

  // What the list would show of the file's entry after each change the store announces.
  std::vector<double> seen;
  QObject::connect(&store(), &Store::activityChanged, &store(), [&] {
    QTimer::singleShot(0, &store(), [&] {
      for (const auto& e : store().activity())
        if (e->path == "/big.bin" && e->operation == "download") seen.push_back(e->progress);
    });
  });
  ASSERT_TRUE(settle([&] { return fmtest::read_file(mnt / "Plain" / "big.bin") == body; }, 60000));
  auto entry = [&]() -> std::shared_ptr<DriveActivity> {
    for (const auto& e : store().activity())
      if (e->path == "/big.bin" && e->operation == "download") return e;
    return nullptr;
  };
  ASSERT_TRUE(settle([&] { return entry() && !entry()->isRunning(); }, 30000));
  settle([] { return false; }, 300);  // late progress messages change nothing

  EXPECT_EQ(entry()->activityDescription(), "Downloaded");
  EXPECT_DOUBLE_EQ(entry()->progress, 1.0);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // One row for the transfer: no percentages and no second row for its completion.
  int rows = 0;
  for (const auto& e : store().activity()) {
    EXPECT_FALSE(e->reportsOn(nullptr) && e->operation.find("progress") != std::string::npos) << e->operation;
    rows += e->name() == "big.bin";
  }
  EXPECT_EQ(rows, 1);
  // The drive's root listing is titled with the drive's name. The file was opened by its name
  // alone, which lists nothing: the folder is listed as a file manager would.
  EXPECT_EQ(names(mnt / "Plain"), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(settle([&] {
    bool rootListing = false;
    for (const auto& e : store().activity()) rootListing |= e->connectionName == "Plain" && e->name() == "Plain";
    return rootListing;
  }, 10000));

  // The popover's refresh reaches the File Provider host: every signal goes through.
  auto* content = fmtest::ui::child<menubar::PopoverContent>(delegate->popover(), "popoverContent");
  int refreshed = 0;
  QObject::connect(content, &menubar::PopoverContent::refreshFinished, [&] { ++refreshed; });
  content->refreshDrives();
  ASSERT_TRUE(settle([&] { return refreshed == 1; }, 30000));
  EXPECT_EQ(content->refreshProblem().toStdString(), "");

  // The search view's item lookup reaches the drive's engine and has its answer (the top folder's
  // path is the empty text: the drive's folder itself).
  std::promise<std::pair<std::string, std::optional<QString>>> looked;
  store().bucketService().pathForIdentifier(
      "3E4F5A6B-7777-4C5D-8E0F-2A3B4C5D6E7F", kRootContainerIdentifier,
      [&looked](const std::string& reply, const std::optional<QString>& failure) { looked.set_value({reply, failure}); });
  auto answer = looked.get_future();
  ASSERT_TRUE(settle([&] { return answer.wait_for(0s) == std::future_status::ready; }, 30000));
  const auto [reply, failure] = answer.get();
  EXPECT_FALSE(failure.has_value()) << failure->toStdString();
  EXPECT_EQ(reply, "");

  // A hit that comes without a path: the popover's results ask the drive's engine for it by the
  // file's real identifier and show the file in the drive's folder.
  std::promise<std::optional<fm::fileprovider::ItemIdentifier>> found;
  fm::fileprovider::Manager::get_identifier_for_user_visible_file(
      mnt / "Plain" / "big.bin", [&found](auto item, auto, auto) { found.set_value(item); });
  auto item = found.get_future();
  ASSERT_EQ(item.wait_for(30s), std::future_status::ready);
  const std::optional<fm::fileprovider::ItemIdentifier> id = item.get();
  ASSERT_TRUE(id.has_value());
  // The domain's identifiers carry the drive in front of the engine's own.
  const std::string raw = id->raw_value();
  const std::string engineId = raw.substr(raw.find('|') + 1);
  ASSERT_FALSE(engineId.empty());
  fmtest::ui::RecordingWorkspace workspace;
  ui::Workspace::setShared(&workspace);
  struct Unset {
    ~Unset() { ui::Workspace::setShared(nullptr); }
  } unset;
  store().setSelectedDriveIndex(0);
  menubar::SearchResultsView results(store());
  const SearchResult hit("", "big.bin", QString::fromStdString(engineId), QDateTime::currentDateTimeUtc(), body.size());
  results.open(hit);
  const QString drive = QString::fromStdString((mnt / "Plain").string());
  EXPECT_TRUE(settle([&] { return !workspace.revealed.isEmpty(); }, 30000));
  EXPECT_EQ(workspace.revealed, QStringList{drive + "/big.bin"});

  // With the engine gone the lookup has no answer: the drive's folder is shown instead.
  ::shutdownDrive(store().drives()[0]->id().toStdString().c_str());
  ASSERT_TRUE(settle([] { return fm::engine_instances_running() == 0; }, 20000));
  workspace.revealed.clear();
  results.open(hit);
  EXPECT_TRUE(settle([&] { return !workspace.revealed.isEmpty(); }, 30000));
  EXPECT_EQ(workspace.revealed, QStringList{drive});
}

}  // namespace
}  // namespace engtest
