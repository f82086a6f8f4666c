// The main window: its toolbar, drive menu and reveal; the bucket search and bucket lists it
// shows, against a real drive engine on s3rver and moto_server, and against an engine that pages
// slowly.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "Ferrymount/App/MainWindow.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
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
                                     {"Gone", "", url, "testing"}};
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

  // A search the service refuses (no such bucket) says so, as does one no engine answers.
  for (const auto& [drive, unreachable] : {std::pair{1, false}, std::pair{2, true}}) {
    SCOPED_TRACE(drive);
    store.setSelectedDrive(drive);
    field->setText("report");
    ASSERT_TRUE(settle([&] { return !store.searchFailure().isEmpty(); }, 30000));
    EXPECT_TRUE(store.searchResults().isEmpty());
    EXPECT_FALSE(store.searching());
    EXPECT_TRUE(subtitle->text().startsWith("Search failed: ")) << subtitle->text().toStdString();
    EXPECT_EQ(subtitle->text().contains("cannot be reached"), unreachable) << subtitle->text().toStdString();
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

  QTest::keyClicks(fmtest::ui::child<QLineEdit>(&window, "searchField"), "notes");
  ASSERT_TRUE(settle([&] { return !store.searchResults().isEmpty() && !store.searching(); }, 20000))
      << store.windowSubtitle().toStdString();
  // An S3 hit is named by its key below the bucket.
  EXPECT_EQ(store.searchResults().first().name, "deep/notes.txt");
  EXPECT_EQ(store.searchResults().first().path, QString::fromStdString("/" + second + "/deep/notes.txt"));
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

}  // namespace
