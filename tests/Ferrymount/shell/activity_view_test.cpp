// The popover's recent activity list, offscreen: the empty state, rows as entries arrive and
// change in place, and what a click on a row shows.
#include <QLabel>
#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

#include "Ferrymount/MenuBar/ActivityList.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using menubar::ActivityListView;
using menubar::ActivityModel;

using fmtest::ui::RecordingWorkspace;

// Builds an entry from the message and appends it at the end of the store's list, since the index
// passed is the list's current size. It returns the entry so a test can change its fields
// afterwards.
std::shared_ptr<DriveActivity> add(Store& store, const std::string& message) {
  auto e = DriveActivity::fromMessage(message);
  store.insertActivity(store.activity().size(), e);
  return e;
}

// Members are built in declaration order, so `store` exists before `view`, which is constructed
// from it. Each test gets its own workspace, store and view.
struct ActivityViewTest : testing::Test {
  RecordingWorkspace workspace;
  Store store;
  ActivityListView view{store};
  // The storage directory as a QString. Every expected revealed folder is built from this prefix.
  const QString storage = QString::fromStdString(AppFolders::storageDirectory().string());

  // The recording workspace is installed before the view is shown, so row clicks land in
  // `workspace.revealed`. The fixed size keeps row rectangles stable for clicks, pixel reads and
  // screenshots.
  void SetUp() override {
    ui::Workspace::setShared(&workspace);
    view.resize(325, 350);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  // Clears the shared pointer so nothing reaches this fixture's workspace once it is destroyed.
  void TearDown() override { ui::Workspace::setShared(nullptr); }
  // Reads one role of one row straight from the view's model, with no waiting.
  QVariant at(int row, int role) { return view.model()->index(row).data(role); }
  // Clicks the centre of the row's visual rectangle on the list's viewport, which is the widget
  // that receives mouse events for the rows.
  void click(int row) {
    QListView* list = view.list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(view.model()->index(row)).center());
  }
};

TEST_F(ActivityViewTest, EmptyStateGivesWayToRowsThatFollowTheirEntries) {
  // With no entries the empty page is current. Once rows exist, page index 1 is current, as
  // checked below.
  EXPECT_EQ(view.currentWidget()->objectName(), "activityEmpty");
  EXPECT_EQ(fmtest::ui::child<QLabel>(&view, "activityEmptyText")->text(), "Your files are up to date");
  fmtest::ui::savePng(&view, fmtest::ui::artifactDir("activity") + "/empty.png");

  auto download = add(store, "download:/docs/a.txt:1");
  add(store, "listing://:2:Work");
  add(store, "upload:/x.txt:3");
  add(store, "download_complete:/docs/b.pdf:4");
  // The model follows the store through the event loop, so the test waits for four rows instead of
  // asserting at once.
  ASSERT_TRUE(fmtest::ui::settle([&] { return view.model()->rowCount() == 4; }));
  EXPECT_EQ(view.currentIndex(), 1);

  // Expected values per row, in insertion order. A listing of the root "//" is named after the
  // drive ("Work"). A transfer is named after its file and gets an icon name from its file type.
  struct Row {
    const char* name;
    const char* description;
    bool running;
    const char* icon;
  } rows[] = {{"a.txt", "Downloading", true, "text-plain"},
              {"Work", "Refreshed", false, "folder"},
              {"x.txt", "Uploading", true, "text-plain"},
              {"b.pdf", "Downloaded", false, "application-pdf"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(i, ActivityModel::NameRole).toString().toStdString(), rows[i].name);
    EXPECT_EQ(at(i, ActivityModel::DescriptionRole).toString().toStdString(), rows[i].description);
    EXPECT_EQ(at(i, ActivityModel::RunningRole).toBool(), rows[i].running);
    EXPECT_EQ(at(i, ActivityModel::IconNameRole).toString().toStdString(), rows[i].icon);
  }

  // The entry changes in place: the same row fills its bar, then drops it.
  store.announceActivityChange();
  // At half progress the entry is still running. Setting progress to 1 in the next step stops it
  // and turns "Downloading" into "Downloaded".
  download->progress = 0.5;
  ASSERT_TRUE(fmtest::ui::settle([&] { return at(0, ActivityModel::ProgressRole).toDouble() == 0.5; }));
  EXPECT_TRUE(at(0, ActivityModel::RunningRole).toBool());
  fmtest::ui::savePng(&view, fmtest::ui::artifactDir("activity") + "/rows.png");
  store.announceActivityChange();
  download->progress = 1;
  ASSERT_TRUE(fmtest::ui::settle([&] { return !at(0, ActivityModel::RunningRole).toBool(); }));
  EXPECT_EQ(at(0, ActivityModel::DescriptionRole).toString(), "Downloaded");
  // Still four rows, so the change rewrote row 0 in place rather than adding a row.
  EXPECT_EQ(view.model()->rowCount(), 4);

  // Inserted in the middle, as the store places new entries after the running transfers.
  store.insertActivity(1, DriveActivity::fromMessage("listing:/Photos/2024/:5:Home"));
  // The entry inserted at index 1 is named after its last folder, "2024", and pushes "Work" down
  // to row 2.
  ASSERT_TRUE(fmtest::ui::settle([&] { return view.model()->rowCount() == 5; }));
  EXPECT_EQ(at(1, ActivityModel::NameRole).toString(), "2024");
  EXPECT_EQ(at(2, ActivityModel::NameRole).toString(), "Work");
}

TEST_F(ActivityViewTest, RelativeTimeCountsFromTheModelsClock) {
  auto e = add(store, "listing:/c/:1:Work");
  // The row is read right away, without settling, so the model is synced by hand first.
  view.model()->sync();
  // Converts the entry's time point to milliseconds since the epoch, the form a QDateTime clock
  // needs.
  const QDateTime then = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(e->timestamp.time_since_epoch()).count());
  // The model's clock is set 7200 seconds, two hours, after the entry, which the time role writes
  // as "2 hr. ago".
  view.model()->setClock([then] { return then.addSecs(7200); });
  EXPECT_EQ(at(0, ActivityModel::TimeRole).toString(), "2 hr. ago");
}

// Rows: a root listing, a nested listing, a download, a listing whose path climbs out with "..",
// and a listing whose drive name is "..". Only the first two are expected to reveal anything.
TEST_F(ActivityViewTest, ClickingAFolderRefreshRevealsItsFolderAndTransfersRevealNothing) {
  add(store, "listing://:1:Work");
  add(store, "listing:/Photos/2024/:2:Home");
  add(store, "download:/docs/a.txt:3");
  add(store, "listing:/../../etc/:4:Work");
  add(store, "listing:/:5:..");
  ASSERT_TRUE(fmtest::ui::settle([&] { return view.model()->rowCount() == 5; }));
  // Every row is clicked, transfers included, so the recorded list alone shows which rows revealed
  // a folder.
  for (int row = 0; row < 5; ++row) click(row);
  // The drive's root folder is the drive's folder itself; paths that would leave it show nothing.
  EXPECT_EQ(workspace.revealed, QStringList({storage + "/Work", storage + "/Home/Photos/2024"}));
}

TEST_F(ActivityViewTest, HoverDarkensTheRow) {
  add(store, "listing:/c/:1:Work");
  ASSERT_TRUE(fmtest::ui::settle([&] { return view.model()->rowCount() == 1; }));
  const QRect rect = view.list()->visualRect(view.model()->index(0));
  // Grabs the viewport and reads the colour at the row's horizontal centre, two pixels above its
  // bottom edge.
  auto pixel = [&] { return view.list()->viewport()->grab().toImage().pixelColor(rect.center().x(), rect.bottom() - 2); };
  const QColor before = pixel();
  QTest::mouseMove(view.list()->viewport(), rect.center());
  // The hover repaint does not happen at once, so the test waits up to 2000 ms for that pixel to
  // change before comparing lightness.
  ASSERT_TRUE(fmtest::ui::settle([&] { return pixel() != before; }, 2000));
  EXPECT_LT(pixel().lightness(), before.lightness());
}

}  // namespace
