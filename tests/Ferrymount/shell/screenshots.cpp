// Renders every window, pane and sheet of the application into PNG files, offscreen, from a
// drive list file:  ferrymount_screenshots OUTPUT_FOLDER DRIVE_LIST
// The application's data folder (FERRYMOUNT_DATA_DIR) must be one of the tool's own: the drive
// list is copied there, and a damaged one is tried there too.
// With --grab-display FILE it instead saves the whole X display (the tray test's picture).
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QAbstractButton>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/App/MainWindow.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/App/UpdateCheck.h"
#include "Ferrymount/MenuBar/PassphraseSheet.h"
#include "Ferrymount/MenuBar/ActivityList.h"
#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/MenuBar/SearchField.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Preferences/ConnectionsPane.h"
#include "Ferrymount/Preferences/DriveEditor.h"
#include "Ferrymount/Preferences/PreferencesWindow.h"
#include "Ferrymount/Preferences/SharepointSiteList.h"
#include "Ferrymount/Preferences/SignInSheet.h"
#include "Ferrymount/UI/Icons.h"
#include "platform/fileprovider/manager.h"
#include "ui_harness.h"

using namespace ferrymount;

namespace {

class QuietEngines : public app::DriveEngines {
 public:
  void registerCallbacks() override {}
  void startDrives() override {}
};
class QuietFileProvider : public app::FileProviderChain {
 public:
  void registerExtension() override {}
  void updateExtension() override {}
  void symlinkLogs() override {}
};
// Launch's delayed steps never run here: the pictures show the windows, not the launch.
class StillClock : public app::LaunchClock {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  std::chrono::milliseconds sinceLaunch() const override { return {}; }
  void markLaunch() override {}
};

// The engine's answers for the main window's pictures: four buckets, and a page of hits unless
// the search is to fail.
class PictureBuckets : public BucketService {
 public:
  bool failSearch = false;
  bool failSettings = false;  // every settings command goes unanswered by the engine
  void searchBucket(const QString&, const QString& bucket, const QString& text, PageHandler onPage,
                    std::function<bool()>) override {
    if (failSearch) {
      onPage("", QStringLiteral("The drive's engine cannot be reached"));
      return;
    }
    nlohmann::json items = nlohmann::json::array();
    const char* names[] = {"quarterly-report.pdf", "report-draft.docx", "reports/summary.csv", "old/report.txt"};
    std::int64_t size = 48213;
    std::int64_t mtime = 1765000000;
    for (const char* name : names) {
      const std::string path = "/" + bucket.toStdString() + "/" + name;
      if (QString(name).contains(text)) {
        items.push_back({{"path", path}, {"name", name}, {"itemID", path}, {"mtime", mtime}, {"size", size}});
      }
      size = size * 7 + 1021;
      mtime -= 86400 * 9;
    }
    onPage(nlohmann::json({{"items", items}, {"more", false}, {"status", "success"}}).dump(), std::nullopt);
  }
  void getBuckets(const QString&, ReplyHandler onReply) override {
    onReply(R"([{"name":"archive-2024","ctime":1704067200},{"name":"invoices","ctime":1710000000},)"
            R"({"name":"team-photos","ctime":1715000000},{"name":"web-assets","ctime":1720000000}])",
            std::nullopt);
  }
  // A bucket in Ireland with versioning on, a policy and two grants; a CORS configuration is
  // refused as the service refuses one it cannot read.
  void bucketCommand(const QString&, const nlohmann::json& request, ReplyHandler onReply) override {
    static const std::map<std::string, std::string> replies = {
        {"getObjectMetadata", R"({"x-amz-bucket-region":"eu-west-1"})"},
        {"getBucketVersioning", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"},
        {"getBucketPolicy", R"({"Version":"2012-10-17","Statement":[]})"},
        {"getBucketEncryption", "<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code></Error>"},
        {"getBucketLogging", "<BucketLoggingStatus/>"},
        {"getBucketAcceleration", "<AccelerateConfiguration/>"},
        {"getBucketCORS", "<Error><Code>NoSuchCORSConfiguration</Code></Error>"},
        {"getBucketLifecycle", "<Error><Code>NoSuchLifecycleConfiguration</Code></Error>"},
        {"getBucketReplication", "<Error><Code>ReplicationConfigurationNotFoundError</Code></Error>"},
        {"getACL", "<AccessControlPolicy><Owner><ID>o1</ID><DisplayName>team</DisplayName></Owner><AccessControlList>"
                   "<Grant><Grantee><ID>o1</ID><DisplayName>team</DisplayName></Grantee><Permission>FULL_CONTROL"
                   "</Permission></Grant><Grant><Grantee><ID>r2</ID><DisplayName>auditors</DisplayName></Grantee>"
                   "<Permission>READ_ACP</Permission></Grant></AccessControlList></AccessControlPolicy>"}};
    if (failSettings) {
      onReply("", QStringLiteral("The drive's engine cannot be reached"));
      return;
    }
    if (request.value("command", "") == "setBucketCORS") {
      onReply(R"({"status":"error","code":"MalformedXML","message":"The XML you provided was not well-formed or did )"
              R"(not validate against our published schema"})", std::nullopt);
      return;
    }
    auto it = replies.find(request.value("command", ""));
    onReply(it != replies.end() ? it->second : R"({"status":"success"})", std::nullopt);
  }
};

// An archived object encrypted with a KMS key, for the object settings sheet's pictures.
class PictureObject : public BucketService {
 public:
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  void bucketCommand(const QString&, const nlohmann::json& request, ReplyHandler onReply) override {
    static const std::map<std::string, std::string> replies = {
        {"getObjectMetadata", R"({"x-amz-storage-class":"GLACIER","x-amz-server-side-encryption":"aws:kms",)"
                              R"("x-amz-server-side-encryption-aws-kms-key-id":)"
                              R"("arn:aws:kms:eu-west-1:111122223333:key/3f2a9c4e-5b1d-4e8f-a7c6-0d9e8b7a6f51"})"},
        {"getObjectURL", R"({"url":"https://team-photos.s3.eu-west-1.amazonaws.com/2024/beach.jpg"})"},
        {"listKMS", R"({"Aliases":[{"AliasName":"alias/aws/s3","TargetKeyId":"9d1c4b7e-2a6f-4c3d-8e5b-1f0a9c8d7e6b"},)"
                    R"({"AliasName":"alias/team-archive","TargetKeyId":"3f2a9c4e-5b1d-4e8f-a7c6-0d9e8b7a6f51"}]})"},
        {"getACL", "<AccessControlPolicy><Owner><ID>a1</ID><DisplayName>team-admin</DisplayName></Owner>"
                   "<AccessControlList><Grant><Grantee><ID>a1</ID><DisplayName>team-admin</DisplayName></Grantee>"
                   "<Permission>FULL_CONTROL</Permission></Grant><Grant><Grantee>"
                   "<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee>"
                   "<Permission>READ</Permission></Grant></AccessControlList></AccessControlPolicy>"}};
    auto it = replies.find(request.value("command", ""));
    onReply(it != replies.end() ? it->second : "error", std::nullopt);
  }
};

int fail(const QString& what) {
  std::cerr << "screenshots: " << what.toStdString() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Ferrymount");
  QApplication::setOrganizationName("Ferrymount");
  const QStringList args = application.arguments();
  if (args.size() == 3 && args[1] == "--grab-display") {
    QScreen* screen = QApplication::primaryScreen();
    if (!screen) return fail("no screen");
    return screen->grabWindow(0).save(args[2], "PNG") ? 0 : fail("cannot write " + args[2]);
  }
  if (args.size() != 3) return fail("usage: ferrymount_screenshots OUTPUT_FOLDER DRIVE_LIST");
  const QString out = args[1];
  const std::filesystem::path driveList = args[2].toStdString();
  QDir().mkpath(out);
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
  namespace fs = std::filesystem;
  fs::remove(AppFolders::favoritesFile());

  int failures = 0;
  auto save = [&](QWidget* w, const QString& name) {
    fmtest::ui::settle([] { return false; }, 50);
    if (!fmtest::ui::savePng(w, out + '/' + name + ".png")) {
      ++failures;
      fail("cannot render " + name);
    } else {
      std::cout << (out + '/' + name + ".png").toStdString() << std::endl;
    }
  };
  StillClock clock;
  QuietEngines engines;
  QuietFileProvider fileProvider;

  // Each launch loads the drive list found in the data folder.
  auto popover = [&](app::AppDelegate& delegate, const QString& name) {
    delegate.togglePopover(&delegate);
    fmtest::ui::settle([&] { return delegate.popover()->isShown(); });
    save(delegate.popover(), name);
    delegate.popover()->performClose();
  };
  {
    // The popover before any drive exists.
    app::AppDelegate first({clock, engines, fileProvider}, out + "/.socket-empty");
    first.applicationDidFinishLaunching();
    popover(first, "popover-empty");
  }
  {
    // A damaged drive list: set aside and said in words.
    std::ofstream(AppFolders::favoritesFile()) << "[{\"name\": \"Team Archive\", \"type\": ";
    app::AppDelegate damaged({clock, engines, fileProvider}, out + "/.socket-damaged");
    damaged.applicationDidFinishLaunching();
    popover(damaged, "popover-damaged-list");
  }

  // The drive list given, with the statuses the engines would report.
  std::error_code ec;
  fs::copy_file(driveList, AppFolders::favoritesFile(), fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy the drive list: " + QString::fromStdString(ec.message()));
  app::AppDelegate delegate({clock, engines, fileProvider}, out + "/.socket");
  delegate.applicationDidFinishLaunching();
  const QStringList statuses = fmtest::ui::sampleStatuses();
  for (int i = 0; i < delegate.store().drives().size() && i < statuses.size(); ++i) {
    delegate.store().drives()[i]->setStatusMessage(statuses[i]);
  }
  popover(delegate, "popover");
  // The preferences window on each pane.
  preferences::PreferencesWindow* prefs = delegate.preferencesWindowController();
  prefs->showPane(preferences::accountsPane);
  save(prefs, "preferences-connections-none-selected");
  if (auto* pane = prefs->findChild<preferences::ConnectionsPane*>()) pane->selectDrive(1);
  save(prefs, "preferences-connections");
  // The kinds that "Add Connection" beside the remove button opens above itself.
  if (auto* add = prefs->findChild<menubar::AddConnectionButton*>("addConnectionButton")) {
    add->click();
    if (add->showingPopup()) {
      save(add->popupView()->window(), "preferences-connections-add");
      add->click();
    } else {
      ++failures;
      fail("Add Connection opened nothing");
    }
  } else {
    ++failures;
    fail("no Add Connection button");
  }
  // The question before a connection is removed (answered No: nothing is removed).
  if (auto* remove = prefs->findChild<QAbstractButton*>("removeConnectionButton")) {
    remove->click();
    QMessageBox* ask = nullptr;
    fmtest::ui::settle([&] { return (ask = prefs->findChild<QMessageBox*>("removeConnectionConfirmation")) != nullptr; });
    if (ask) {
      save(ask, "preferences-connections-remove");
      ask->button(QMessageBox::Cancel)->click();
    } else {
      ++failures;
      fail("no removal question");
    }
  }
  // The editor of a drive being added, for each kind, with what a user would have typed.
  for (DriveType type : DriveType::allCases()) {
    Drive drive(type);
    drive.setServer(type.typeServer().isEmpty() ? QStringLiteral("files.example.com") : type.typeServer());
    drive.setUsername(QStringLiteral("owner@example.com"));
    drive.setPassword(QStringLiteral("secret"));
    if (type.typeName() == "ftp") drive.setAuthMethods(QStringLiteral("ENC_REQ"));
    preferences::DriveEditor editor(delegate.store(), true);
    editor.setDrive(&drive);
    editor.resize(480, 420);
    editor.show();
    save(&editor, "drive-editor-" + type.typeName());
  }
  // A SharePoint drive: its tenant's sites from a plain loopback answer, with one chosen; and a
  // tenant whose site list cannot be had.
  {
    // Answers every request with the one reply.
    auto serve = [](QTcpServer& server, const QByteArray& status, const QByteArray& body) {
      server.listen(QHostAddress::LocalHost);
      QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, status, body] {
        QTcpSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer, status, body] {
          peer->readAll();
          peer->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nConnection: close\r\n" +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
          peer->disconnectFromHost();
        });
      });
      return QString("http://127.0.0.1:%1").arg(server.serverPort());
    };
    QTcpServer listing, failing;
    struct Tenant {
      const char* name;
      QString root;
    } tenants[] = {
        {"drive-editor-sharepoint-sites",
         serve(listing, "200 OK",
               R"({"value": [{"name": "Marketing", "title": "Marketing", "webUrl": "https://contoso.example.com/sites/Marketing", "id": "1"},
                             {"name": "Engineering", "title": "Engineering", "webUrl": "https://contoso.example.com/sites/Engineering", "id": "2"},
                             {"name": "HR", "title": "Human Resources", "webUrl": "https://contoso.example.com/sites/HR", "id": "3"}]})")},
        {"drive-editor-sharepoint-failed", serve(failing, "500 Internal Server Error", "{}")}};
    for (const Tenant& t : tenants) {
      Drive drive(DriveType::sharepoint);
      drive.setName("Intranet");
      drive.setUsername(t.root);
      drive.setRegion("https://contoso.example.com/sites/Engineering^Engineering");
      preferences::DriveEditor editor(delegate.store(), false);
      editor.setDrive(&drive);
      editor.resize(480, 460);
      editor.show();
      fmtest::ui::settle([&] { return !editor.siteList()->fetching(); }, 15000);
      save(&editor, t.name);
    }
  }
  // The sheet of a drive being added: while the browser signs in, and the editor after a sign-in.
  {
    preferences::SignInSheet sheet(delegate.store(), prefs);
    sheet.showWaiting(DriveType(DriveType::gdrive).rawValue());
    sheet.show();
    save(&sheet, "signin-sheet-waiting");
    Drive signedIn(DriveType::onedrivebusiness);
    signedIn.setServer("https://contoso-my.example.com/_api/v2.0/me");
    signedIn.setUsername("https://contoso-my.example.com");
    sheet.showEditor(&signedIn);
    save(&sheet, "signin-sheet-editor");
  }
  // The SFTP form with a key instead of a password, and a WebDAV drive the engine refused.
  {
    Drive keyed(DriveType::sftp);
    keyed.setName("Build Server");
    keyed.setServer("build.example.com");
    keyed.setUsername("deploy");
    keyed.setAuthMethods("publickey");
    keyed.setPrivateKeyFile("~/.ssh/id_ed25519");
    keyed.setStatusMessage("Connected");
    Drive refused(DriveType::webdav);
    refused.setName("Team Files");
    refused.setServer("https://dav.example.com/files/");
    refused.setUsername("owner");
    refused.setStatusMessage("Authentication failed: the server refused the user name or password");
    for (auto [drive, name] : {std::pair{&keyed, "drive-editor-sftp-key"}, std::pair{&refused, "drive-editor-webdav-refused"}}) {
      preferences::DriveEditor editor(delegate.store(), false);
      editor.setDrive(drive);
      editor.resize(480, 420);
      editor.show();
      save(&editor, name);
    }
  }
  prefs->showPane(preferences::updatesPane);
  save(prefs, "preferences-updates");
  prefs->hide();

  // The main window: the first drive's buckets, a search in them, and a search that failed.
  auto buckets = std::make_shared<PictureBuckets>();
  delegate.store().setBucketService(buckets);
  app::MainWindow* window = delegate.window();
  delegate.showMainWindow();
  window->selectDriveAction(0);
  fmtest::ui::settle([&] { return !delegate.store().selectedBucket().name.isEmpty() &&
                                  !delegate.store().drives().front()->buckets().isEmpty(); });
  save(window, "main-window");
  auto* field = window->findChild<QLineEdit*>("searchField");
  if (!field) return fail("no search field");
  field->setText("report");
  fmtest::ui::settle([&] { return delegate.store().searchResults().size() == 4; });
  save(window, "main-window-search");
  buckets->failSearch = true;
  field->setText("reports");
  fmtest::ui::settle([&] { return !delegate.store().searchFailure().isEmpty(); });
  save(window, "main-window-search-failed");
  buckets->failSearch = false;
  field->setText({});

  // The bucket window on the first drive's bucket: the overview, a search hit, and the question
  // about unsaved changes (answered Cancel).
  Store& store = delegate.store();
  Bucket shown = store.selectedBucket();
  shown.ctime = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
  store.setSelectedBucket(shown);
  app::BucketWindow bucketWindow(store);
  bucketWindow.show();
  save(&bucketWindow, "bucket-window");
  store.setSearchText("report");
  store.setSearchSelection("/" + shown.name + "/reports/2024/report-q1.pdf");
  save(&bucketWindow, "bucket-window-search");
  store.setSearchText({});
  store.editSelectedBucket([](Bucket& b) { b.bucketPolicy = "{}"; });
  if (auto* list = bucketWindow.findChild<QListWidget*>("bucketActions")) list->setCurrentRow(7);
  QMessageBox* ask = nullptr;
  fmtest::ui::settle([&] { return (ask = bucketWindow.pendingQuestion()) && ask->isVisible(); });
  if (ask) {
    save(ask, "bucket-window-unsaved");
    ask->findChild<QAbstractButton*>("cancel")->click();
  } else {
    ++failures;
    fail("no unsaved-changes question");
  }
  store.revertSelectedBucket();

  // Each settings pane with the bucket's settings read, then with nothing readable (and the
  // refused CORS configuration and versioning change, the storage class that could not be saved).
  {
    auto* list = bucketWindow.findChild<QListWidget*>("bucketActions");
    auto shownAlert = [&]() -> QMessageBox* {
      for (auto* alert : bucketWindow.findChildren<QMessageBox*>("applyFailure")) {
        if (alert->isVisible()) return alert;
      }
      return nullptr;
    };
    const char* panes[] = {"overview", "versioning", "encryption", "storage-class", "permissions", "logging",
                           "acceleration", "policy", "replication", "cors", "lifecycle"};
    auto showPanes = [&](const QString& suffix) {
      for (int row = 0; row < 11; ++row) {
        list->setCurrentRow(row);
        save(&bucketWindow, QString("bucket-pane-") + panes[row] + suffix);
      }
    };
    fmtest::ui::settle([&] { return store.selectedBucket().versioningEnabled != VersioningType::loading; });
    showPanes("");
    // A document the service refuses stays in its pane with the reason.
    list->setCurrentRow(9);
    if (auto* editor = bucketWindow.findChild<QWidget*>("BucketCORSContentView")->findChild<QPlainTextEdit*>("document")) {
      editor->setPlainText("<CORSConfiguration><CORSRule>");
    }
    if (auto* apply = bucketWindow.findChild<QWidget*>("BucketCORSContentView")->findChild<QPushButton*>("applyChanges")) {
      apply->click();
    }
    QMessageBox* refused = nullptr;
    fmtest::ui::settle([&] { return (refused = shownAlert()) != nullptr; });
    save(&bucketWindow, "bucket-pane-cors-refused");
    if (refused) {
      save(refused, "bucket-pane-cors-refused-alert");
      refused->accept();
    } else {
      ++failures;
      fail("no refusal of the CORS configuration");
    }
    // A configuration written in JSON that is no set of CORS rules is refused in the pane, before
    // anything is sent.
    if (auto* editor = bucketWindow.findChild<QWidget*>("BucketCORSContentView")->findChild<QPlainTextEdit*>("document")) {
      editor->setPlainText("[\n  {\n    \"AllowedOrigins\": [\"https://team.example\"],\n    \"AllowedMethod\": [\"GET\"]\n  }\n]");
    }
    if (auto* apply = bucketWindow.findChild<QWidget*>("BucketCORSContentView")->findChild<QPushButton*>("applyChanges")) {
      apply->click();
    }
    refused = nullptr;
    fmtest::ui::settle([&] { return (refused = shownAlert()) != nullptr; });
    save(&bucketWindow, "bucket-pane-cors-json-refused");
    if (refused) {
      save(refused, "bucket-pane-cors-json-refused-alert");
      refused->accept();
    } else {
      ++failures;
      fail("no refusal of the CORS configuration in JSON");
    }
    store.revertSelectedBucket();
    list->setCurrentRow(1);
    buckets->failSettings = true;
    store.editSelectedBucket([](Bucket& b) { b.versioningEnabled = VersioningType::disabled; });
    if (auto* apply = bucketWindow.findChild<QWidget*>("VersioningContentView")->findChild<QPushButton*>("applyChanges")) {
      apply->click();
    }
    refused = nullptr;
    fmtest::ui::settle([&] { return (refused = shownAlert()) != nullptr; });
    if (refused) {
      save(refused, "bucket-pane-versioning-refused");
      refused->accept();
    } else {
      ++failures;
      fail("no refusal of the versioning change");
    }
    Bucket unread(shown.name, shown.ctime, shown.domain);
    store.setSelectedBucket(unread);
    fmtest::ui::settle([&] { return !store.bucketSettingsProblem().isEmpty(); });
    showPanes("-unreadable");
    // The drive list's place taken by a folder: the class cannot be saved.
    const std::filesystem::path favorites = AppFolders::favoritesFile();
    std::filesystem::rename(favorites, favorites.string() + ".aside");
    std::filesystem::create_directory(favorites);
    list->setCurrentRow(3);
    auto* storagePane = bucketWindow.findChild<QWidget*>("BucketStorageClassContentView");
    if (auto* glacier = storagePane->findChild<QAbstractButton*>("GLACIER")) glacier->click();
    if (auto* apply = storagePane->findChild<QPushButton*>("applyChanges")) apply->click();
    save(&bucketWindow, "bucket-pane-storage-class-not-saved");
    std::filesystem::remove(favorites);
    std::filesystem::rename(favorites.string() + ".aside", favorites);
    // The list written again, as the next change would: the banner of the failed write goes.
    store.saveFavorites();
    buckets->failSettings = false;
    list->setCurrentRow(0);
  }
  window->hide();

  // The question for a locked SSH key, as an engine asks it.
  menubar::PassphraseSheet passphrase([](const QString&) {});
  passphrase.ask("5F7B0C1D-0000-4000-8000-000000000003:key_passphrase:/home/user/.ssh/id_ed25519");
  save(&passphrase, "passphrase-sheet");
  passphrase.hide();

  // The popover's recent activity: none yet, then transfers under way and done, and refreshes.
  {
    menubar::ActivityListView activity(store);
    activity.resize(menubar::PopoverContent::width, 350);
    activity.show();
    save(&activity, "activity-empty");
    const std::pair<const char*, double> entries[] = {
        {"download:/Reports/2024/annual-report.pdf:11", 0.62}, {"upload:/Photos/beach.jpg:12", 0.15},
        {"download_complete:/Notes/todo.txt:13", 1},         {"listing://:14:Team Archive", 0},
        {"listing:/Photos/2024/:15:Home", 0},                 {"upload_complete:/Music/song.mp3:16", 1}};
    for (const auto& [message, progress] : entries) {
      auto entry = DriveActivity::fromMessage(message);
      entry->progress = progress;
      store.insertActivity(store.activity().size(), entry);
    }
    save(&activity, "activity");
  }
  // The popover's search: the header with the drive chooser and the field, and the hits.
  {
    buckets->failSearch = false;
    store.setSearchText({});
    QWidget search;
    search.setFixedSize(menubar::PopoverContent::width, 385);
    auto* layout = new QVBoxLayout(&search);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(15, 8, 15, 8);
    header->addWidget(new menubar::SearchSelectButton(store, &search));
    header->addWidget(new menubar::SearchBar(store, &search), 1);
    layout->addLayout(header);
    layout->addWidget(new menubar::SearchResultsView(store, &search), 1);
    search.show();
    save(&search, "search-empty");
    store.setSearchText("report");
    fmtest::ui::settle([&] { return store.searchResults().size() == 4; });
    save(&search, "search-results");
  }
  // The object settings sheet, one picture per pane.
  {
    PictureObject object;
    const std::pair<ModalMode, const char*> sheets[] = {
        {ModalMode::objectStorageClass, "object-storage-class"}, {ModalMode::objectEncryption, "object-encryption"},
        {ModalMode::objectGlacierRestore, "object-restore"},     {ModalMode::objectURL, "object-url"},
        {ModalMode::objectACL, "object-permissions"}};
    for (const auto& [mode, name] : sheets) {
      FPState state(mode, "/team-photos/2024/beach.jpg", "0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69");
      objectsettings::ObjectSettingsSheet sheet(state, object, QString::fromUtf8("Team Archive — team-photos/2024/beach.jpg"));
      sheet.show();
      if (auto* keys = sheet.pane()->findChild<QComboBox*>("kmsKeys")) {
        fmtest::ui::settle([&] { return keys->count() > 0; });
        keys->setEditText("team-archive");
      }
      save(&sheet, name);
    }
    // Asked for a bucket's own folder, the sheet says that it has none.
    objectsettings::ObjectSettingsHost host(store);
    host.open(AppFolders::driveItemPath(QStringLiteral("Team Archive"), QStringLiteral("/team-photos")),
              ModalMode::objectStorageClass);
    if (QMessageBox* note = host.lastNote()) {
      save(note, "object-bucket-folder");
    } else {
      ++failures;
      fail("no note for a bucket's folder");
    }
  }
  // The popover itself with the activity above, in search mode with hits, and after a refresh
  // that found no File Provider service (none runs here).
  {
    store.setSearchText({});
    auto* content = delegate.popover()->findChild<menubar::PopoverContent*>("popoverContent");
    if (!content) return fail("no popover content");
    popover(delegate, "popover-activity");
    content->setSearchActive(true);
    store.setSearchText("report");
    fmtest::ui::settle([&] { return store.searchResults().size() == 4; });
    popover(delegate, "popover-search");
    // A search without hits says so, and a failed one says why.
    store.setSearchText("zebra");
    fmtest::ui::settle([&] { return !store.searching(); });
    popover(delegate, "popover-search-no-results");
    buckets->failSearch = true;
    store.setSearchText("reports");
    fmtest::ui::settle([&] { return !store.searchFailure().isEmpty(); });
    popover(delegate, "popover-search-failed");
    buckets->failSearch = false;
    content->setSearchActive(false);
    content->setManagerSource([] { return fm::fileprovider::Manager::of(fm::fileprovider::Domain{"pictures", ""}); });
    content->refreshDrives();
    fmtest::ui::settle([&] { return !content->refreshing(); }, 10000);
    popover(delegate, "popover-refresh-failed");
  }
  return failures == 0 ? 0 : 1;
}
