// The popover's root view offscreen with the real store: the kinds to add without drives, the
// header and its search mode, the preferences menu, the folder button, and the refresh through a
// File Provider manager whose signals may fail.
#include <QCheckBox>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/MenuBar/PassphraseSheet.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/SearchField.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Bucket.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using menubar::AddConnectionView;
using menubar::PopoverContent;
using fmtest::ui::child;
using fmtest::ui::settle;
namespace fp = fm::fileprovider;

using fmtest::ui::RecordingWorkspace;

// Searches that never answer: the store stays searching.
struct SilentSearch : BucketService {
  // Every search is swallowed: no page ever reaches the handler, so the store's searching flag
  // stays set and the popover keeps its busy sign.
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  void pathForIdentifier(const QString&, const QString&, ReplyHandler) override {}
};

// Answers every search at once with one last page: none of the hits, or a failure. Records the
// searches that reach it.
struct AnsweringSearch : BucketService {
  // When set, each search is answered with an empty body and this message instead of a page.
  std::optional<QString> failure;
  // Each search that arrives appends "bucket:text", so a drive searched without a bucket shows as
  // ":q"; an empty list means the store sent nothing.
  QStringList asked;
  void searchBucket(const QString&, const QString& bucket, const QString& text, PageHandler onPage,
                    std::function<bool()>) override {
    asked.append(bucket + ":" + text);
    if (failure) {
      // The empty body with a failure is what the popover reports as "Search failed: " followed by
      // the message.
      onPage("", failure);
    } else {
      // "items" null with "more" false is one final page without hits, which the popover reports
      // as "No results".
      onPage(R"({"items":null,"more":false,"status":"success"})", std::nullopt);
    }
  }
  void getBuckets(const QString&, ReplyHandler) override {}
  void pathForIdentifier(const QString&, const QString&, ReplyHandler) override {}
};

// A domain manager that records the containers it is asked to signal and refuses the ones named.
struct SignalRecorder : fp::ManagerBackend {
  using Error = fp::Error;
  // signal_enumerator holds this mutex while appending to signalled, and the test takes it before
  // reading that list.
  std::mutex lock;
  // Raw identifiers of the containers signalled, in the order the refresh asked for them.
  std::vector<std::string> signalled;
  // Containers answered with EIO; any other identifier is signalled without error.
  std::set<std::string> refused;
  std::optional<Error> signal_enumerator(const fp::DomainIdentifier&, const fp::ItemIdentifier& c) override {
    std::lock_guard g(lock);
    signalled.push_back(c.raw_value());
    // A refused container gets POSIX EIO, which the popover turns into a "Could not refresh
    // <name>: " report and one logged warning.
    if (refused.count(c.raw_value())) return Error::posix(EIO);
    return std::nullopt;
  }
  // Only signal_enumerator records anything; the other calls succeed doing nothing or fail with
  // ENOSYS.
  std::optional<Error> add_domain(const fp::Domain&) override { return std::nullopt; }
  std::optional<Error> remove_domain(const fp::DomainIdentifier&) override { return std::nullopt; }
  fp::Result<std::vector<fp::Domain>> domains() override { return std::vector<fp::Domain>{}; }
  std::optional<Error> disconnect(const fp::DomainIdentifier&, const std::string&, fp::DisconnectionOptions) override {
    return std::nullopt;
  }
  std::optional<Error> reconnect(const fp::DomainIdentifier&) override { return std::nullopt; }
  fp::Result<std::filesystem::path> temporary_directory(const fp::DomainIdentifier&) override { return Error::posix(ENOSYS); }
  fp::Result<std::filesystem::path> user_visible_url(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override {
    return Error::posix(ENOSYS);
  }
  std::optional<Error> signal_error_resolved(const fp::DomainIdentifier&, const Error&) override { return std::nullopt; }
  fp::Result<std::pair<fp::ItemIdentifier, fp::DomainIdentifier>> identifier_for_user_visible_file(
      const std::filesystem::path&) override {
    return Error::posix(ENOSYS);
  }
  fp::Result<std::vector<std::pair<std::string, int>>> services(const std::filesystem::path&) override {
    return Error::posix(ENOSYS);
  }
};

// Each test builds its store and popover through start, or by hand when it needs another bucket
// service.
struct PopoverTest : testing::Test {
  // Installed as the shared workspace, it records folder openings in workspace.folders instead of
  // performing them.
  RecordingWorkspace workspace;
  std::unique_ptr<Store> store;
  std::unique_ptr<PopoverContent> view;
  // The ids writeDriveList returned for the drives named in start, in the same order.
  QStringList ids;

  void TearDown() override {
    // The popover goes first, while the workspace and store it uses still exist; then the globals
    // are cleared so the next test starts with none installed.
    view.reset();
    ui::Workspace::setShared(nullptr);
    fp::install_manager_backend(nullptr);
  }
  // A fresh store over drives of these names, and the popover on it.
  void start(QStringList names) {
    // The view is destroyed before the store because it was built on a reference to *store.
    view.reset();
    store.reset();
    std::vector<std::pair<QString, QString>> list;
    // Every drive start writes is of kind webdav.
    for (const QString& name : names) list.emplace_back(name, "webdav");
    // The list goes to the data folder, where the Store constructed below loads it.
    ids = fmtest::ui::writeDriveList(list);
    ui::Workspace::setShared(&workspace);
    store = std::make_unique<Store>();
    // SilentSearch keeps any search pending, so these tests see the searching state.
    store->setBucketService(std::make_shared<SilentSearch>());
    view = std::make_unique<PopoverContent>(*store);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  // The popover swaps its pane and header through stacked widgets named popoverPane and
  // popoverHeader; these return the page now shown.
  QWidget* shownPane() { return child<QStackedWidget>(view.get(), "popoverPane")->currentWidget(); }
  QWidget* shownHeader() { return child<QStackedWidget>(view.get(), "popoverHeader")->currentWidget(); }
};

TEST_F(PopoverTest, WithoutDrivesOnlyTheKindsShowAndATileStartsItsKindOnce) {
  start({});
  AddConnectionView* add = view->addConnectionView();
  EXPECT_TRUE(add->isVisible());
  EXPECT_FALSE(child<QWidget>(view.get(), "popoverHeader")->isVisible());
  EXPECT_FALSE(child<QWidget>(view.get(), "popoverPane")->isVisible());

  // One tile per kind, in the kinds' order, all as wide as the widest; only Box's icon is lower.
  QList<menubar::AddConnectionTile*> tiles = add->findChildren<menubar::AddConnectionTile*>();
  // One tile for each of the 15 entries of DriveType::allCases().
  ASSERT_EQ(tiles.size(), 15);
  // findChildren gives no layout order, so the tiles are sorted top to bottom to be compared with
  // allCases' order.
  std::sort(tiles.begin(), tiles.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  for (int i = 0; i < 15; ++i) {
    const DriveType kind = DriveType::allCases()[i];
    EXPECT_EQ(tiles[i]->type(), kind);
    EXPECT_EQ(tiles[i]->text(), kind.rawValue());
    EXPECT_EQ(tiles[i]->width(), tiles[0]->width());
    // Box's icon frame is 24×16; every other kind's is 24×24.
    EXPECT_EQ(tiles[i]->iconFrame(), kind == DriveType::box ? QSize(24, 16) : QSize(24, 24));
  }

  QList<DriveType> chosen;
  // Every emission of addConnectionRequested is appended, so chosen is the full history of kinds
  // started.
  QObject::connect(view.get(), &PopoverContent::addConnectionRequested, [&](DriveType t) { chosen.append(t); });
  struct Click {
    DriveType tile;
    QList<DriveType> after;
  } clicks[] = {
      {DriveType::box, {DriveType::box}},
      {DriveType::box, {DriveType::box}},  // the same choice again starts nothing
      {DriveType::dropbox, {DriveType::box, DriveType::dropbox}},
  };
  for (const Click& c : clicks) {
    QTest::mouseClick(add->tile(c.tile), Qt::LeftButton);
    EXPECT_EQ(chosen, c.after) << c.tile.rawValue().toStdString();
  }
  // Shown again (the popover reopened), the last kind may be chosen again.
  add->hide();
  // Hiding and showing clears the memory of the last choice, so dropbox counts again and chosen
  // grows from 2 to 3.
  add->show();
  QTest::mouseClick(add->tile(DriveType::dropbox), Qt::LeftButton);
  EXPECT_EQ(chosen.size(), 3);

  // Hovering lights one tile and starts nothing; a leave reported after the next tile's enter
  // still leaves no tile lit.
  emit add->tile(DriveType::ftp)->entered();
  EXPECT_TRUE(add->tile(DriveType::ftp)->highlighted());
  emit add->tile(DriveType::sftp)->entered();
  EXPECT_FALSE(add->tile(DriveType::ftp)->highlighted());
  emit add->tile(DriveType::ftp)->left();
  // The stray leave clears the hover altogether: no drive is hovered and sftp is not lit either.
  EXPECT_EQ(add->hoveredDrive(), std::nullopt);
  for (auto* t : tiles) EXPECT_FALSE(t->highlighted()) << t->text().toStdString();
  // Hovering started nothing: still the 3 choices made by clicks.
  EXPECT_EQ(chosen.size(), 3);

  // The first drive replaces the tiles with the header and the activity.
  QList<Drive*> drives{new Drive(DriveType::webdav)};
  // One webdav drive is enough to switch the popover from the tiles to the header and the activity
  // pane.
  store->setDrives(drives);
  EXPECT_FALSE(add->isVisible());
  EXPECT_TRUE(child<QWidget>(view.get(), "popoverHeader")->isVisible());
  EXPECT_EQ(shownPane()->metaObject()->className(), std::string("ferrymount::menubar::ActivityListView"));
}

TEST(AddConnectionButtonTest, EachOpeningShowsANewListAndAChoiceLeavesItOpen) {
  menubar::AddConnectionButton button;
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  EXPECT_EQ(button.text(), "Add Connection");
  QList<DriveType> chosen;
  QObject::connect(&button, &menubar::AddConnectionButton::chosen, [&](DriveType t) { chosen.append(t); });
  // The first click opens the list of kinds.
  button.click();
  ASSERT_TRUE(button.showingPopup());
  QPointer<AddConnectionView> first = button.popupView();
  QTest::mouseClick(first->tile(DriveType::sftp), Qt::LeftButton);
  EXPECT_EQ(chosen, QList<DriveType>({DriveType::sftp}));
  EXPECT_TRUE(button.showingPopup()) << "a choice leaves the list open";
  button.click();
  // A second click closes it; settle waits, since the close need not be done on return.
  ASSERT_TRUE(settle([&] { return !button.showingPopup(); }));
  button.click();
  ASSERT_TRUE(button.showingPopup());
  // QPointer would turn null if the old view were deleted; either way the third opening must show
  // a different view, and that new view starts with no tile hovered.
  EXPECT_NE(button.popupView(), first.data());
  EXPECT_FALSE(button.popupView()->hoveredDrive());
}

TEST(HoverableButtonTest, AClickRunsTheActionAndThePointerSetsTheHoverFlag) {
  int runs = 0;
  auto* label = new QLabel("Label");
  // The action only counts its runs; the label becomes the button's content.
  menubar::HoverableButton button([&] { ++runs; }, label);
  button.resize(80, 24);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  EXPECT_EQ(button.hoverColor(), QColor(Qt::gray));
  // The label is laid out over the whole button.
  EXPECT_EQ(label->geometry(), button.rect());
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
  // Under the pointer, the rounded background is drawn in the hover colour beside the label's
  // words; away from it, nothing is.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);  // the click left the pointer over it
  EXPECT_FALSE(button.isHovered());
  // A point 6 pixels from the right edge, beside the short label's words, where only the
  // background is drawn.
  const QPoint clear(button.width() - 6, button.height() / 2);
  // Whatever the unhovered button draws there; it must differ from gray and return exactly after
  // the leave.
  const QColor idle = button.grab().toImage().pixelColor(clear);
  EXPECT_NE(idle, QColor(Qt::gray));
  // The same point (5, 5) as local, scene and global position for the enter event.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), button.mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(&button, &enter);
  EXPECT_TRUE(button.isHovered());
  EXPECT_EQ(button.grab().toImage().pixelColor(clear), QColor(Qt::gray));
  // The rounded background path spans the button's whole rectangle.
  EXPECT_EQ(button.background().boundingRect(), QRectF(button.rect()));
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.isHovered());
  EXPECT_EQ(button.grab().toImage().pixelColor(clear), idle);
  // Clipped to rounded corners: the very corner takes no click.
  EXPECT_FALSE(button.mask().contains(QPoint(0, 0)));
  // The centre of the 80×24 button lies inside the mask.
  EXPECT_TRUE(button.mask().contains(QPoint(40, 12)));
}

TEST_F(PopoverTest, HeaderButtonsInOrderAndSearchModeSwapsHeaderAndPane) {
  start({"Team Files", "Other"});
  QWidget* actions = child<QWidget>(view.get(), "headerActions");
  ASSERT_EQ(shownHeader(), actions);
  struct Expected {
    const char* name;
    const char* tooltip;
  } expected[] = {{"searchButton", "Search"},
                  {"preferencesButton", "Preferences"},
                  {"folderButton", "Open Ferrymount Folder"},
                  {"refreshButton", ""}};
  int x = 30;  // the space before the buttons
  for (const Expected& e : expected) {
    auto* b = child<QToolButton>(actions, e.name);
    // Each button must start at or past the right edge of the one before, which checks both order
    // and overlap.
    EXPECT_GE(b->x(), x) << e.name;
    EXPECT_EQ(b->toolTip(), e.tooltip) << e.name;
    x = b->x() + b->width();
  }
  // The popover is 325 wide and its pane 325×350.
  EXPECT_EQ(view->size().width(), 325);
  EXPECT_EQ(child<QWidget>(view.get(), "popoverPane")->size(), QSize(325, 350));

  // Search mode: chooser, field (naming the selected drive) and close; the pane shows results.
  QTest::mouseClick(child<QToolButton>(actions, "searchButton"), Qt::LeftButton);
  ASSERT_TRUE(view->searchActive());
  EXPECT_EQ(shownHeader()->objectName(), "headerSearch");
  EXPECT_EQ(shownPane()->metaObject()->className(), std::string("ferrymount::menubar::SearchResultsView"));
  // The field is looked up inside the search header page that is now shown.
  auto* field = child<menubar::BorderlessTextField>(shownHeader(), "searchField");
  // The placeholder names the first drive, the one selected.
  EXPECT_EQ(field->placeholderText(), "Search Team Files...");
  QTest::keyClicks(field, "re");
  // Typing goes straight into the store's search text.
  EXPECT_EQ(store->searchText(), "re");
  // A search on its way shows the busy sign.
  EXPECT_TRUE(store->searching());
  EXPECT_EQ(shownPane()->objectName(), "searchBusy");

  // Close: the search is cleared while search mode still holds, then the mode ends.
  std::vector<std::pair<QString, bool>> seen;
  // The view as context ends the connection when the view is destroyed.
  QObject::connect(store.get(), &Store::searchTextChanged, view.get(),
                   [&] { seen.emplace_back(store->searchText(), view->searchActive()); });
  QTest::mouseClick(child<QToolButton>(shownHeader(), "closeSearchButton"), Qt::LeftButton);
  // Closing changes the text exactly once, to empty.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "");
  EXPECT_TRUE(seen[0].second) << "still in search mode when the text went";
  EXPECT_FALSE(view->searchActive());
  EXPECT_EQ(shownHeader(), actions);
  EXPECT_EQ(shownPane()->metaObject()->className(), std::string("ferrymount::menubar::ActivityListView"));

  // A search the store runs outside search mode still shows the busy sign.
  store->setSearchText("x");
  // The busy page follows the store's search even with the header in its normal mode.
  EXPECT_EQ(shownPane()->objectName(), "searchBusy");
}

TEST_F(PopoverTest, ASearchWithoutHitsSaysNoResultsOrWhyItFailed) {
  struct Case {
    const char* kind;
    std::optional<QString> failure;
    const char* shown;
    // Whether a search reaches the service at all.
    bool sent;
  } cases[] = {
      {"webdav", std::nullopt, "No results", true},
      {"webdav", QString("The drive's engine cannot be reached"), "Search failed: The drive's engine cannot be reached",
       true},
      // An S3 drive of no bucket of its own has nothing to search above its buckets.
      {"s3", std::nullopt, "Search failed: Team Files holds several buckets: choose one in the main window to search it",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.shown);
    // View before store, as in start.
    view.reset();
    store.reset();
    // One drive named Team Files, of the case's kind.
    fmtest::ui::writeDriveList({{"Team Files", c.kind}});
    ui::Workspace::setShared(&workspace);
    store = std::make_unique<Store>();
    // The drive starts with an empty remote path in every case.
    store->drives()[0]->setRemotePath({});
    auto service = std::make_shared<AnsweringSearch>();
    service->failure = c.failure;
    store->setBucketService(service);
    view = std::make_unique<PopoverContent>(*store);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    QTest::mouseClick(child<QToolButton>(view.get(), "searchButton"), Qt::LeftButton);
    auto* status = child<QLabel>(view.get(), "searchStatus");
    EXPECT_FALSE(status->isVisible()) << "nothing is said before a search";
    QTest::keyClicks(child<menubar::BorderlessTextField>(view.get(), "searchField"), "q");
    // settle waits until the store has stopped searching; in the s3 case nothing is sent, so only
    // the store's own refusal ends it.
    ASSERT_TRUE(settle([&] { return !store->searching(); }));
    EXPECT_EQ(shownPane()->metaObject()->className(), std::string("ferrymount::menubar::SearchResultsView"));
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), c.shown);
    // One search sent, or none for the s3 drive.
    EXPECT_EQ(service->asked.size(), c.sent ? 1 : 0);
    // Each case is also saved as a picture named by kind and, when it failed, "-failed".
    EXPECT_TRUE(fmtest::ui::savePng(view.get(), fmtest::ui::artifactDir("ferrymount_popover_test") + "/search-" +
                                                    c.kind + (c.failure ? "-failed" : "") + ".png"));
    // Cleared, it says nothing.
    store->setSearchText({});
    // Clearing the text hides the status line again.
    EXPECT_FALSE(status->isVisible());
  }
}

TEST_F(PopoverTest, SearchModeSaysWhereItLooksAndOffersTheChooserOnlyWithAChoice) {
  struct Case {
    std::vector<std::pair<QString, QString>> drives;  // the first is selected
    const char* bucket;                               // selected in the main window, of the first drive
    const char* scope;
    bool chooser;
    const char* asked;  // what reaches the service for "q"; null when nothing is sent
  } cases[] = {
      {{{"Team Files", "s3"}}, "photos", "Searching the bucket photos of Team Files, the one chosen in the main window",
       false, "photos:q"},
      {{{"Team Files", "s3"}}, nullptr, "Choose a bucket of Team Files in the main window to search it", false, nullptr},
      {{{"Team Files", "webdav"}}, nullptr, "Searching Team Files", false, ":q"},
      {{{"Team Files", "dropbox"}}, nullptr, "Searching Team Files", false, ":q"},
      {{{"Team Files", "s3"}, {"Shared", "dropbox"}}, "photos",
       "Searching the bucket photos of Team Files, the one chosen in the main window", true, "photos:q"},
      {{{"Team Files", "dropbox"}, {"Shared", "dropbox"}}, nullptr, "Searching Team Files", true, ":q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    view.reset();
    store.reset();
    fmtest::ui::writeDriveList(c.drives);
    ui::Workspace::setShared(&workspace);
    store = std::make_unique<Store>();
    // Every drive starts with an empty remote path.
    for (Drive* d : store->drives()) d->setRemotePath({});
    auto service = std::make_shared<AnsweringSearch>();
    store->setBucketService(service);
    view = std::make_unique<PopoverContent>(*store);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* scope = child<QLabel>(view.get(), "searchScope");
    EXPECT_FALSE(scope->isVisible()) << "only in search mode";
    QTest::mouseClick(child<QToolButton>(view.get(), "searchButton"), Qt::LeftButton);
    // The bucket chosen in the main window while the search is open is the one the line names.
    if (c.bucket) store->setSelectedBucket(Bucket{c.bucket, {}, store->drives()[0]->stableIdText()});
    EXPECT_TRUE(scope->isVisible());
    EXPECT_EQ(scope->text(), c.scope);
    // The drive chooser is offered only when there are two drives to choose from.
    EXPECT_EQ(child<QWidget>(view.get(), "searchSelectButton")->isVisible(), c.chooser);
    QTest::keyClicks(child<menubar::BorderlessTextField>(view.get(), "searchField"), "q");
    // webdav and dropbox drives are searched with an empty bucket (":q"); an s3 drive without a
    // chosen bucket sends nothing.
    EXPECT_EQ(service->asked, c.asked ? QStringList{c.asked} : QStringList{});
    EXPECT_TRUE(scope->isVisible()) << "the line stays with the results";
    QTest::mouseClick(child<QToolButton>(view.get(), "closeSearchButton"), Qt::LeftButton);
    EXPECT_FALSE(scope->isVisible());
  }
}

TEST_F(PopoverTest, PreferencesMenuAndFolderButton) {
  start({"Team Files"});
  QStringList items;
  for (QAction* a : view->menu()->actions()) {
    // Each action as its text, a space and its portable shortcut, with "-" for a separator; Open
    // Ferrymount has no shortcut, hence its trailing space.
    items.append(a->isSeparator() ? "-" : a->text() + " " + a->shortcut().toString(QKeySequence::PortableText));
  }
  EXPECT_EQ(items, QStringList({"Open Ferrymount ", "Preferences Ctrl+,", "-", "Quit Ctrl+Q"}));
  QSignalSpy open(view.get(), &PopoverContent::mainWindowRequested);
  QSignalSpy prefs(view.get(), &PopoverContent::preferencesRequested);
  QSignalSpy quit(view.get(), &PopoverContent::quitRequested);
  // Index 2 is the separator, so the three actions are at 0, 1 and 3.
  view->menu()->actions()[0]->trigger();
  view->menu()->actions()[1]->trigger();
  view->menu()->actions()[3]->trigger();
  EXPECT_EQ(open.size(), 1);
  EXPECT_EQ(prefs.size(), 1);
  EXPECT_EQ(quit.size(), 1);

  // The folder opens a moment after the click, not during it.
  QTest::mouseClick(child<QToolButton>(view.get(), "folderButton"), Qt::LeftButton);
  EXPECT_TRUE(workspace.folders.isEmpty());
  ASSERT_TRUE(settle([&] { return !workspace.folders.isEmpty(); }));
  // The folder opened is the application's storage directory.
  EXPECT_EQ(workspace.folders, QStringList{QString::fromStdString(AppFolders::storageDirectory().string())});
}

TEST_F(PopoverTest, RefreshSignalsEveryDriveAndReportsTheOnesThatFail) {
  start({"One", "Two", "Three"});
  auto* button = child<QToolButton>(view.get(), "refreshButton");
  QSignalSpy finished(view.get(), &PopoverContent::refreshFinished);

  // No manager: nothing happens.
  view->setManagerSource([] { return std::shared_ptr<fp::Manager>(); });
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(view->refreshing());
  EXPECT_TRUE(button->isEnabled());

  auto recorder = std::make_shared<SignalRecorder>();
  // The second drive's container as the refresh signals it: its id followed by "|0".
  const std::string two = ids[1].toStdString() + "|0";
  recorder->refused = {two};
  // Installed globally, the recorder answers the manager's calls; TearDown removes it.
  fp::install_manager_backend(recorder);
  view->setManagerSource([] { return fp::Manager::of(fp::Domain{"fm-test-domain", ""}); });
  // Counts log lines with "Could not signal enumerator"; before holds the count so earlier tests'
  // lines do not matter.
  auto warnings = [] {
    int n = 0;
    for (const std::string& line : fmtest::ui::logLines()) n += line.find("Could not signal enumerator") != std::string::npos;
    return n;
  };
  const int before = warnings();
  QTest::mouseClick(button, Qt::LeftButton);
  // The refresh runs asynchronously: right after the click it is under way and the button is
  // disabled until refreshFinished.
  EXPECT_TRUE(view->refreshing());
  EXPECT_FALSE(button->isEnabled());
  ASSERT_TRUE(settle([&] { return finished.size() == 1; }));
  EXPECT_TRUE(button->isEnabled());
  {
    std::lock_guard g(recorder->lock);
    // The root container first, then each drive in list order, then the working set: five signals
    // for three drives.
    EXPECT_EQ(recorder->signalled,
              (std::vector<std::string>{"NSFileProviderRootContainerItemIdentifier", ids[0].toStdString() + "|0", two,
                                        ids[2].toStdString() + "|0", "NSFileProviderWorkingSetContainerItemIdentifier"}));
  }
  // One warning, for the refused container.
  EXPECT_EQ(warnings(), before + 1);
  // The report names the refused drive by its name.
  EXPECT_TRUE(view->refreshProblem().startsWith("Could not refresh Two: ")) << view->refreshProblem().toStdString();
  EXPECT_TRUE(child<QLabel>(view.get(), "refreshProblem")->isVisible());

  // A refresh that goes through clears the report.
  recorder->refused.clear();
  // With nothing refused, the next refresh reports no problem and hides the label.
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(settle([&] { return finished.size() == 2; }));
  EXPECT_EQ(view->refreshProblem(), "");
  EXPECT_FALSE(child<QLabel>(view.get(), "refreshProblem")->isVisible());

  // No File Provider host runs: every signal fails, and the user hears it once.
  fp::install_manager_backend(nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
  // This wait is given a 20000 limit, longer than the other waits.
  ASSERT_TRUE(settle([&] { return finished.size() == 3; }, 20000));
  // The five failures are logged one by one but reported to the user as one line without a
  // newline.
  EXPECT_EQ(view->refreshProblem().count('\n'), 0) << view->refreshProblem().toStdString();
  EXPECT_TRUE(view->refreshProblem().startsWith("Could not refresh the drives' folders: "));
  EXPECT_EQ(warnings(), before + 1 + 5);
  EXPECT_TRUE(button->isEnabled());
}

TEST(PassphraseSheetTest, NamesTheKeyAsSentAndWrapsItsPathAtSeparators) {
  menubar::PassphraseSheet sheet([](const QString&) {});
  struct Case {
    const char* message;
    const char* keyFile;
  } cases[] = {
      {"ID:key_passphrase:/tmp/k", "/tmp/k"},
      {"ID:key_passphrase:/home/me/.ssh/id:work", "/home/me/.ssh/id:work"},
      {"ID:key_passphrase:/tmp/key with spaces", "/tmp/key with spaces"},
      {"ID:key_passphrase", ""},
  };
  for (const Case& c : cases) {
    sheet.ask(c.message);
    EXPECT_EQ(sheet.keyFile(), c.keyFile) << c.message;
    // The accessible name holds the plain sentence, with no break marks.
    EXPECT_EQ(child<QLabel>(&sheet, "passphraseQuestion")->accessibleName(),
              QString("Enter the key passphrase for \"%1\"").arg(c.keyFile));
  }
  EXPECT_EQ(sheet.windowTitle(), "Key Passphrase");
  EXPECT_EQ(child<QCheckBox>(&sheet, "saveInKeychain")->text(), "Save in the keyring");

  // A long path without spaces breaks after one of its "/", never inside a folder's name.
  const QString key = "/home/somebody/projects/deployment-keys/production/eu-central/id_ed25519_deploy";
  sheet.ask("ID:key_passphrase:" + key);
  auto* question = child<QLabel>(&sheet, "passphraseQuestion");
  // The label's text is laid out in its font at width 330 to find where it would break.
  QTextLayout layout(question->text(), question->font());
  layout.beginLayout();
  QStringList lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(330);
    EXPECT_LE(line.naturalTextWidth(), 330) << "a line runs past the sheet";
    lines.append(question->text().mid(line.textStart(), line.textLength()));
  }
  layout.endLayout();
  // The path must not fit on one line, or the break check below would test nothing.
  ASSERT_GT(lines.size(), 1);
  for (int i = 1; i < lines.size(); ++i) {
    const QString before = lines[i - 1];
    // Every line but the last ends at a space or at a "/" followed by U+200B, the zero-width break
    // mark after each separator.
    EXPECT_TRUE(before.endsWith(' ') || before.endsWith(QStringLiteral("/\u200B"))) << before.toStdString();
  }
  QString shown = question->text();
  // remove changes shown in place; with the U+200B marks gone the text is the plain sentence, so
  // the marks are the only thing added.
  EXPECT_EQ(shown.remove(QChar(0x200B)), "Enter the key passphrase for \"" + key + "\"");
}

}  // namespace
