// The main window: its toolbar, drive menu and reveal; the bucket search and bucket lists it
// shows, against a real drive engine on s3rver and moto_server, and against an engine that pages
// slowly.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QMenu>
#include <QAbstractButton>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/App/MainWindow.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/S3/BucketPanes.h"
#include "Ferrymount/S3/PaneKit.h"
#include "Ferrymount/UI/Formatters.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/BucketSettings.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "bucket_fixture.h"
#include "engine_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "support/test_support.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using fmtest::ui::settle;
using nlohmann::json;
namespace fs = std::filesystem;

using fmtest::ui::RecordingWorkspace;

// Records what the window asks of the engines; answers nothing.
struct RecordingService : BucketService {
  QStringList searches;
  int bucketLists = 0;
  void searchBucket(const QString&, const QString&, const QString& text, PageHandler, std::function<bool()>) override {
    searches.append(text);
  }
  void getBuckets(const QString&, ReplyHandler) override { ++bucketLists; }
};

struct DriveRecord {
  QString name;
  QString remotePath;
  QString host = "https://s3.example.test";
  QString username = "key";
  QString stableId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
};

// A fresh start: the drive list holds these drives, and nothing is remembered from earlier runs.
void startWith(const std::vector<DriveRecord>& drives) {
  json list = json::array();
  for (const DriveRecord& d : drives) {
    list.push_back({{"name", d.name.toStdString()},
                    {"type", "s3"},
                    {"stable_id", d.stableId.toStdString()},
                    {"id", d.stableId.toLower().remove('-').toStdString()},
                    {"host", d.host.toStdString()},
                    {"username", d.username.toStdString()},
                    {"remotePath", d.remotePath.toStdString()},
                    {"port", ""}});
  }
  AppFolders::setupApplicationSupport();
  std::ofstream(AppFolders::favoritesFile()) << list.dump();
  fs::remove(fm::folders::config() / "Ferrymount.conf");
}

QStringList menuEntries(QMenu* menu) {
  QStringList entries;
  for (QAction* a : menu->actions()) {
    entries.append(a->isSeparator() ? QString("-") : a->text() + "=" + a->data().toString());
  }
  return entries;
}

TEST(MainWindowTest, DriveMenuSelectionRevealSearchFieldAndClose) {
  const std::vector<DriveRecord> drives = {{"My S3", ""}, {"Two\tTabs", ""}, {"Bound One", "reports"}};
  startWith(drives);
  RecordingWorkspace workspace;
  ui::Workspace::setShared(&workspace);
  const QString storage = QString::fromStdString(AppFolders::storageDirectory().string());
  {
    Store store;
    auto service = std::make_shared<RecordingService>();
    store.setBucketService(service);
    app::MainWindow window(store);
    QSignalSpy manage(&window, &app::MainWindow::manageAccountsRequested);

    window.rebuildDriveMenu();
    EXPECT_EQ(menuEntries(window.driveMenu()),
              QStringList({"My S3=0", "Two\tTabs=1", "Bound One=2", "-", "Manage Accounts...=-1"}));
    auto* chooser = fmtest::ui::child<QToolButton>(&window, "driveChooser");
    EXPECT_EQ(chooser->text(), "My S3");

    // "Manage Accounts..." asks for the preferences and changes nothing.
    window.driveMenu()->actions().last()->trigger();
    EXPECT_EQ(manage.count(), 1);
    EXPECT_EQ(store.selectedDriveIndex(), 0);

    // Reveal: a drive that holds buckets opens the selected one of its buckets, the name as it is.
    store.setSelectedBucket(Bucket{"photos", {}, drives[0].stableId});
    window.reveal();
    store.setSelectedDriveIndex(1);
    window.reveal();  // the selected bucket is the first drive's: the drive's own folder
    EXPECT_EQ(workspace.folders, QStringList({storage + "/My S3/photos", storage + "/Two\tTabs/"}));

    // The third drive is bound to one bucket: choosing it selects that bucket and shows the first
    // bucket settings pane again.
    store.setSelectedAction(s3Actions().back());
    window.driveMenu()->actions()[2]->trigger();
    EXPECT_EQ(store.selectedDriveIndex(), 2);
    EXPECT_EQ(chooser->text(), "Bound One");
    ASSERT_TRUE(settle([&] { return store.selectedBucket().name == "reports"; }));
    EXPECT_TRUE(settle([&] { return store.selectedAction() == s3Actions().front(); }));
    EXPECT_EQ(store.selectedBucket().domain, drives[2].stableId);
    EXPECT_EQ(window.windowTitle(), "reports");
    EXPECT_EQ(service->bucketLists, 0);  // a bound drive asks no engine
    window.reveal();
    EXPECT_EQ(workspace.folders.last(), storage + "/Bound One/");

    // Every keystroke is a search of its own.
    window.show();
    auto* field = fmtest::ui::child<QLineEdit>(&window, "searchField");
    EXPECT_EQ(field->placeholderText(), "Search Bucket");
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(service->searches, QStringList({"a", "ab", "abc"}));
    EXPECT_EQ(fmtest::ui::child<QLabel>(&window, "subtitle")->text(), "Found 0 results");

    // Closing only hides; shown again, the window is as it was.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isHidden());
    window.show();
    EXPECT_EQ(field->text(), "abc");
    EXPECT_EQ(store.searchText(), "abc");

    // Choosing a bucket ends the search and empties the field.
    store.setSelectedBucket(Bucket{"reports", {}, drives[2].stableId});
    EXPECT_EQ(field->text(), "");
    EXPECT_EQ(store.searchText(), "");
  }
  {
    // The next run shows the same drive and bucket.
    Store store;
    store.setBucketService(std::make_shared<RecordingService>());
    app::MainWindow window(store);
    EXPECT_EQ(store.selectedDriveIndex(), 2);
    EXPECT_EQ(store.selectedBucket().name, "reports");
    EXPECT_EQ(store.selectedBucket().domain, drives[2].stableId);
    EXPECT_EQ(window.windowTitle(), "reports");
    EXPECT_EQ(fmtest::ui::child<QToolButton>(&window, "driveChooser")->text(), "Bound One");
  }
  {
    // Without drives the menu holds only the way to add one, and no fetch is made.
    startWith({});
    Store store;
    auto service = std::make_shared<RecordingService>();
    store.setBucketService(service);
    app::MainWindow window(store);
    window.rebuildDriveMenu();
    EXPECT_EQ(menuEntries(window.driveMenu()), QStringList({"-", "Manage Accounts...=-1"}));
    window.reveal();
    EXPECT_EQ(workspace.folders.size(), 3);
  }
  ui::Workspace::setShared(nullptr);
}

// The hits in the list, as "path" texts, in order.
QStringList listed(app::MainWindow& window) {
  QStringList rows;
  auto* list = fmtest::ui::child<QTreeWidget>(&window, "searchResults");
  for (int i = 0; i < list->topLevelItemCount(); ++i) rows.append(list->topLevelItem(i)->data(0, Qt::UserRole).toString());
  return rows;
}

TEST(MainWindowEngineTest, MotoSearchListsEveryPageAndFailuresSaySo) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  // More objects than one listing page holds (1000), so the engine answers in two pages. They are
  // stored many at a time through moto's own client library (the command line sends one by one).
  const std::string bucket = fmtest::bucket_name("many-");
  const char* upload = R"(
import sys, concurrent.futures, boto3
url, bucket, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                  region_name="us-east-1")
s3.create_bucket(Bucket=bucket)
with concurrent.futures.ThreadPoolExecutor(16) as pool:
    list(pool.map(lambda i: s3.put_object(Bucket=bucket, Key="report-%d.txt" % i, Body=b"x"), range(count)))
s3.put_object(Bucket=bucket, Key="other.txt", Body=b"x")
)";
  const fmtest::RunResult stored = fmtest::run({"python3", "-c", upload, fmtest::peer_url("moto"), bucket, "1003"});
  ASSERT_EQ(stored.status, 0) << stored.out;
  const QString url = QString::fromStdString(fmtest::peer_url("moto") + "/");
  std::vector<DriveRecord> drives = {{"Many", QString::fromStdString(bucket), url, "testing"},
                                     {"Missing", "no-such-bucket-here", url, "testing"},
                                     {"Gone", "gone-bucket", url, "testing"},
                                     {"Top", "", url, "testing"}};
  startWith(drives);
  fmtest::EngineDrive engine(fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing",
                                              {{"remotePath", bucket}})
                                 .release(),
                             drives[0].stableId.toStdString());
  fmtest::EngineDrive missing(
      fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing", {{"remotePath", "no-such-bucket-here"}})
          .release(),
      drives[1].stableId.toStdString());

  Store store;
  app::MainWindow window(store);
  auto* field = fmtest::ui::child<QLineEdit>(&window, "searchField");
  auto* subtitle = fmtest::ui::child<QLabel>(&window, "subtitle");
  QTest::keyClicks(field, "report");
  ASSERT_TRUE(settle([&] { return store.searchResults().size() >= 1003 && !store.searching(); }, 60000))
      << store.searchResults().size();
  settle([] { return false; }, 300);  // nothing more arrives
  const QStringList rows = listed(window);
  EXPECT_EQ(rows.size(), 1003);
  EXPECT_EQ(QSet<QString>(rows.begin(), rows.end()).size(), 1003);
  EXPECT_EQ(subtitle->text(), "Found 1003 results");
  EXPECT_TRUE(store.searchFailure().isEmpty());

  // A search the service refuses (no such bucket) says so, as does one no engine answers, and one
  // above a drive's buckets, which has nothing to search.
  const std::pair<int, const char*> failures[] = {
      {1, ""}, {2, "cannot be reached"}, {3, "Top holds several buckets: choose one in the main window"}};
  for (const auto& [drive, why] : failures) {
    SCOPED_TRACE(drive);
    store.setSelectedDrive(drive);
    field->setText("report");
    ASSERT_TRUE(settle([&] { return !store.searchFailure().isEmpty(); }, 30000));
    EXPECT_TRUE(store.searchResults().isEmpty());
    EXPECT_FALSE(store.searching());
    EXPECT_TRUE(subtitle->text().startsWith("Search failed: ")) << subtitle->text().toStdString();
    EXPECT_TRUE(subtitle->text().contains(why)) << subtitle->text().toStdString();
    EXPECT_EQ(subtitle->text().contains("cannot be reached"), drive == 2) << subtitle->text().toStdString();
  }
  (void)engine;
  (void)missing;
}

TEST(MainWindowEngineTest, MotoBucketListSelectsAndSearchesABucket) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string first = fmtest::bucket_name("list-a-");
  const std::string second = fmtest::bucket_name("list-b-");
  for (const std::string& b : {first, second}) {
    ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", b}).status, 0);
  }
  fmtest::TempDir files("one");
  fmtest::write_file(files / "notes.txt", "hello");
  ASSERT_EQ(fmtest::aws_cli("moto", "testing",
                            {"s3", "cp", "--quiet", (files / "notes.txt").string(), "s3://" + second + "/deep/notes.txt"})
                .status,
            0);
  const QString url = QString::fromStdString(fmtest::peer_url("moto") + "/");
  std::vector<DriveRecord> drives = {{"Moto", "", url, "testing"}};
  startWith(drives);
  fmtest::EngineDrive engine(fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing").release(),
                             drives[0].stableId.toStdString());

  Store store;
  app::MainWindow window(store);
  window.selectDriveAction(0);
  Drive* drive = store.drives()[0];
  ASSERT_TRUE(settle([&] { return !drive->buckets().isEmpty(); }, 20000)) << store.windowSubtitle().toStdString();
  QStringList names;
  for (const Bucket& b : drive->buckets()) names.append(b.name);
  EXPECT_TRUE(names.contains(QString::fromStdString(first)) && names.contains(QString::fromStdString(second)))
      << names.join(',').toStdString();
  EXPECT_EQ(fmtest::ui::child<QListWidget>(&window, "bucketList")->count(), names.size());
  // The drive's first bucket is shown until the user picks another.
  EXPECT_EQ(store.selectedBucket().name, names.first());

  auto* list = fmtest::ui::child<QListWidget>(&window, "bucketList");
  QListWidgetItem* row = list->item(int(names.indexOf(QString::fromStdString(second))));
  emit list->itemClicked(row);
  EXPECT_EQ(store.selectedBucket().name, QString::fromStdString(second));
  EXPECT_EQ(window.windowTitle(), QString::fromStdString(second));

  // Picking the selected bucket again keeps it as it is: its loaded settings and the edit not
  // applied yet.
  store.loadBucketSettings({});
  ASSERT_TRUE(settle([&] { return store.selectedBucket().versioningEnabled != VersioningType::loading; }, 20000));
  store.editSelectedBucket([](Bucket& b) { b.bucketPolicy = R"({"Version":"2012-10-17"})"; });
  ASSERT_TRUE(store.selectedBucket().dirty);
  // Found by its name: the list is shown anew whenever the drive's buckets are listed again.
  const QList<QListWidgetItem*> again = list->findItems(QString::fromStdString(second), Qt::MatchExactly);
  ASSERT_EQ(again.size(), 1);
  emit list->itemClicked(again.first());
  EXPECT_EQ(store.selectedBucket().name, QString::fromStdString(second));
  EXPECT_TRUE(store.selectedBucket().dirty);
  EXPECT_EQ(store.selectedBucket().bucketPolicy, R"({"Version":"2012-10-17"})");
  EXPECT_NE(store.selectedBucket().versioningEnabled, VersioningType::loading);
  store.revertSelectedBucket();

  QTest::keyClicks(fmtest::ui::child<QLineEdit>(&window, "searchField"), "notes");
  ASSERT_TRUE(settle([&] { return !store.searchResults().isEmpty() && !store.searching(); }, 20000))
      << store.windowSubtitle().toStdString();
  // An S3 hit is named by its key below the bucket.
  EXPECT_EQ(store.searchResults().first().name, "deep/notes.txt");
  EXPECT_EQ(store.searchResults().first().path, QString::fromStdString("/" + second + "/deep/notes.txt"));
}

// The creation date each bucket has at the service, as its own command line lists it.
std::map<std::string, QDateTime> creationDates() {
  const fmtest::RunResult listed = fmtest::aws_cli("moto", "testing", {"s3api", "list-buckets", "--output", "json"});
  std::map<std::string, QDateTime> dates;
  const json reply = json::parse(listed.out, nullptr, false);
  if (!reply.is_object()) return dates;
  for (const json& bucket : reply.value("Buckets", json::array())) {
    dates[bucket.value("Name", "")] = QDateTime::fromString(QString::fromStdString(bucket.value("CreationDate", "")), Qt::ISODate);
  }
  return dates;
}

TEST(MainWindowEngineTest, MotoShownWindowListsTheSelectedDrivesBucketsAndTheRememberedBucketTakesItsDate) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string first = fmtest::bucket_name("shown-a-");
  const std::string remembered = fmtest::bucket_name("shown-b-");
  for (const std::string& b : {first, remembered}) {
    ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", b}).status, 0);
  }
  const QString url = QString::fromStdString(fmtest::peer_url("moto") + "/");
  std::vector<DriveRecord> drives = {{"Moto", "", url, "testing"}};
  startWith(drives);
  // The last run showed this bucket.
  QSettings().setValue("selectedBucketName", QString::fromStdString(remembered));
  fmtest::EngineDrive engine(fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing").release(),
                             drives[0].stableId.toStdString());

  Store store;
  app::MainWindow window(store);
  s3::OverviewPane overview(store, nullptr);
  auto* list = fmtest::ui::child<QListWidget>(&window, "bucketList");
  auto* created = fmtest::ui::child<QLabel>(&overview, "creationDate");
  // The application titles the window so while its drives start.
  window.setWindowTitle("connecting...");
  // No date is known for the remembered bucket until its drive lists it.
  EXPECT_EQ(store.selectedBucket().name, QString::fromStdString(remembered));
  EXPECT_EQ(created->text(), "");

  // Shown, the window lists the drive's buckets and is titled with the bucket it shows, which
  // keeps being the remembered one and takes its own creation date.
  window.show();
  ASSERT_TRUE(settle([&] { return list->count() > 0 && window.windowTitle() != "connecting..."; }, 20000))
      << store.windowSubtitle().toStdString();
  EXPECT_EQ(window.windowTitle(), QString::fromStdString(remembered));
  EXPECT_EQ(store.selectedBucket().name, QString::fromStdString(remembered));
  ASSERT_EQ(list->findItems(QString::fromStdString(first), Qt::MatchExactly).size(), 1);
  const QDateTime date = creationDates()[remembered];
  ASSERT_TRUE(date.isValid());
  EXPECT_EQ(store.selectedBucket().ctime.toSecsSinceEpoch(), date.toSecsSinceEpoch());
  EXPECT_EQ(created->text(), ui::dateTime(date, ui::TimeStyle::mediumTime));
  EXPECT_FALSE(created->text().contains("1970")) << created->text().toStdString();

  // The drive connecting while the window is shown lists its buckets again.
  const std::string later = fmtest::bucket_name("shown-c-");
  ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", later}).status, 0);
  Drive* drive = store.drives()[0];
  drive->setStatusMessage("Connecting...");
  drive->setStatusMessage("Connected");
  EXPECT_TRUE(settle([&] { return !list->findItems(QString::fromStdString(later), Qt::MatchExactly).isEmpty(); }, 20000));
  EXPECT_EQ(store.selectedBucket().name, QString::fromStdString(remembered));
}

TEST(MainWindowEngineTest, S3rverWrongSecretBucketListSaysSo) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const QString url = QString::fromStdString(fmtest::peer_url("s3rver") + "/");
  std::vector<DriveRecord> drives = {{"Refused", "", url, "WRONGKEY"}};
  startWith(drives);
  fmtest::EngineDrive engine(fmtest::s3_drive(fmtest::peer_url("s3rver") + "/", "WRONGKEY", "WRONGSECRET").release(),
                             drives[0].stableId.toStdString());
  Store store;
  app::MainWindow window(store);
  QString failure = "<none>";
  store.fetchBuckets([&](const QString& why) { failure = why; });
  ASSERT_TRUE(settle([&] { return failure != "<none>"; }, 20000));
  EXPECT_FALSE(failure.isEmpty());
  EXPECT_TRUE(store.drives()[0]->buckets().isEmpty());
  EXPECT_TRUE(store.windowSubtitle().startsWith("The buckets could not be listed")) << store.windowSubtitle().toStdString();
}

TEST(MainWindowEngineTest, ChangingTheTextMidSearchDropsTheOldPages) {
  fmtest::becomeApplication();
  DriveRecord record{"Slow", "bound"};
  auto engine = fmtest::FakeEngine::make(record.stableId.toStdString());
  engine->setSearchPages(3);
  engine->setPagePause(std::chrono::milliseconds(300));
  startWith({record});
  Store store;
  app::MainWindow window(store);
  auto* field = fmtest::ui::child<QLineEdit>(&window, "searchField");
  field->setText("old");
  ASSERT_TRUE(settle([&] { return store.searchResults().size() == 1; }));
  field->setText("new");
  // The new search's three pages, and nothing of the old search's last two.
  ASSERT_TRUE(settle([&] { return store.searchResults().size() >= 3; }));
  EXPECT_TRUE(engine->waitForSearchEnd());
  settle([] { return false; }, 700);
  EXPECT_EQ(store.searchResults().size(), 3);
  EXPECT_EQ(fmtest::ui::child<QLabel>(&window, "subtitle")->text(), "Found 3 results");
  // The old search was ended: a page of it was answered "canceled".
  bool canceled = false;
  for (const std::string& answer : engine->answers()) canceled = canceled || !answer.empty();
  EXPECT_TRUE(canceled);
}

// The application with its engines and File Provider left out: the drive engines of the test
// serve the drives.
struct QuietEngines : app::DriveEngines {
  void registerCallbacks() override {}
  void startDrives() override {}
};
struct QuietFileProvider : app::FileProviderChain {
  void registerExtension() override {}
  void updateExtension() override {}
  void symlinkLogs() override {}
};

// Double-clicks the row of that text as a user does: scrolled into view, clicked (which lists the
// buckets anew), then clicked twice.
void doubleClick(QListWidget* list, const QString& text) {
  const auto at = [&] {
    QListWidgetItem* row = list->findItems(text, Qt::MatchExactly).value(0);
    EXPECT_NE(row, nullptr) << text.toStdString();
    list->scrollToItem(row);
    return list->visualItemRect(row).center();
  };
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at());
}

TEST(MainWindowEngineTest, FromThePopoverMenuToTheBucketWindowAVersioningChangeReachesMoto) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = fmtest::bucket_name("window-");
  ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", bucket}).status, 0);
  std::vector<DriveRecord> drives = {{"Moto", "", QString::fromStdString(fmtest::peer_url("moto") + "/"), "testing"},
                                     {"Bound", "reports"}};
  startWith(drives);
  fmtest::EngineDrive engine(fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing").release(),
                             drives[0].stableId.toStdString());
  fmtest::TempDir runtime("runtime");
  fmtest::ui::ManualClock clock;
  QuietEngines engines;
  QuietFileProvider fileProvider;
  app::AppDelegate delegate({clock, engines, fileProvider}, QString::fromStdString((runtime / "s").string()));
  delegate.applicationDidFinishLaunching();

  // The popover's menu shows the main window.
  delegate.clickStatusBar();
  ASSERT_TRUE(settle([&] { return delegate.popover()->isShown(); }));
  auto* content = fmtest::ui::child<menubar::PopoverContent>(delegate.popover(), "popoverContent");
  content->menu()->findChild<QAction*>("openMainWindowAction")->trigger();
  app::MainWindow* window = delegate.window();
  ASSERT_TRUE(window->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

  // The drive chosen from its drive menu lists its buckets; a double click on one opens the
  // bucket window for it.
  window->rebuildDriveMenu();
  window->driveMenu()->actions()[0]->trigger();
  auto* list = fmtest::ui::child<QListWidget>(window, "bucketList");
  const QString name = QString::fromStdString(bucket);
  ASSERT_TRUE(settle([&] { return !list->findItems(name, Qt::MatchExactly).isEmpty(); }, 20000))
      << delegate.store().windowSubtitle().toStdString();
  auto* settingsButton = fmtest::ui::child<QWidget>(window, "bucketSettingsButton");
  doubleClick(list, name);
  ASSERT_TRUE(settle([&] { return delegate.bucketWindow() && delegate.bucketWindow()->isVisible(); }));
  app::BucketWindow* buckets = delegate.bucketWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(buckets));
  EXPECT_EQ(delegate.store().selectedBucket().name, name);
  EXPECT_EQ(buckets->windowTitle(), "Bucket Settings: " + name);
  EXPECT_EQ(delegate.store().splitView(), buckets->splitter());
  EXPECT_TRUE(settingsButton->isEnabled());

  // Versioning on, applied: the service holds it.
  auto* actions = fmtest::ui::child<QListWidget>(buckets, "bucketActions");
  QListWidgetItem* versioning = actions->findItems("Versioning", Qt::MatchExactly).value(0);
  ASSERT_NE(versioning, nullptr);
  actions->scrollToItem(versioning);
  QTest::mouseClick(actions->viewport(), Qt::LeftButton, {}, actions->visualItemRect(versioning).center());
  ASSERT_EQ(delegate.store().selectedAction().name, "Versioning");
  auto* choices = fmtest::ui::child<QWidget>(buckets, "versioningChoices");
  ASSERT_TRUE(settle([&] { return choices->isVisible() && choices->isEnabled(); }, 30000));
  auto* enable = fmtest::ui::child<QAbstractButton>(choices, "enableVersioning");
  QTest::mouseClick(enable, Qt::LeftButton, {}, QPoint(8, enable->height() / 2));
  QPushButton* apply = nullptr;
  for (auto* b : buckets->findChildren<QPushButton*>("applyChanges")) {
    if (b->isVisible()) apply = b;
  }
  ASSERT_NE(apply, nullptr);
  ASSERT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(settle([&] { return !delegate.store().selectedBucket().dirty && apply->text() == "Apply Changes"; }, 30000));
  const fmtest::RunResult state = fmtest::aws_cli("moto", "testing", {"s3api", "get-bucket-versioning", "--bucket", bucket});
  EXPECT_NE(state.out.find("\"Enabled\""), std::string::npos) << state.out;

  // Closed, it comes back from the toolbar's button, the same window.
  buckets->close();
  ASSERT_FALSE(buckets->isVisible());
  QSignalSpy read(&delegate.store(), &Store::bucketSettingsChanged);
  QTest::mouseClick(settingsButton, Qt::LeftButton);
  EXPECT_TRUE(buckets->isVisible());
  EXPECT_EQ(delegate.bucketWindow(), buckets);
  // The window shown again reads the bucket's settings anew: their answers are let in before the
  // drive's engine goes, so none is still on its way when the test ends.
  (void)settle([&] { return read.count() >= static_cast<int>(std::size(kBucketSettings)); }, 30000);
}

}  // namespace
