// The bucket window: its split view and the divider kept between runs, the detail pane with the
// selected search hit, and the question about unsaved bucket changes, against a stand-in
// service that answers the set commands.
#include <QLabel>
#include <QMenu>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/App/PaneView.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/App/SearchRevealButton.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/folders.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using fmtest::ui::settle;
using nlohmann::json;
namespace fs = std::filesystem;

struct RecordingWorkspace : ui::Workspace {
  QStringList shown, revealed;
  bool showFolder(const QString& folder) override {
    shown.append(folder);
    return true;
  }
  bool revealItems(const QStringList& paths) override {
    revealed += paths;
    return true;
  }
  bool openUrl(const QUrl&) override { return true; }
};

// Answers every set command with `reply` and records it; reads find a bucket with versioning on.
struct SettingsService : BucketService {
  std::string reply = R"({"status":"success"})";
  std::vector<json> sent;
  int reads = 0;
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  std::vector<QString> pathsAsked;
  void pathForIdentifier(const QString&, const QString& identifier, ReplyHandler onReply) override {
    pathsAsked.push_back(identifier);
    onReply("/photos/found.txt", std::nullopt);
  }
  void bucketCommand(const QString&, const json& request, ReplyHandler onReply) override {
    if (request.at("command").get<std::string>().rfind("get", 0) == 0) {
      ++reads;
      onReply(request.at("command") == "getBucketVersioning"
                  ? "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"
                  : "error",
              std::nullopt);
      return;
    }
    sent.push_back(request);
    if (holdReplies) {
      held.push_back(std::move(onReply));
      return;
    }
    onReply(reply, std::nullopt);
  }
  // Set commands wait for release() instead of being answered at once.
  bool holdReplies = false;
  std::vector<ReplyHandler> held;
  void release() {
    for (ReplyHandler& answer : std::exchange(held, {})) answer(reply, std::nullopt);
  }
};

const QString kEngine = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

// A fresh start with the drives of these types ("s3" bound to the bucket "photos", "b2").
void startWith(const std::vector<std::string>& types) {
  json list = json::array();
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string id = i == 0 ? kEngine.toStdString() : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    list.push_back({{"name", i == 0 ? "My S3 Drive" : "Other"}, {"type", types[i]}, {"stable_id", id},
                    {"id", "d" + std::to_string(i)}, {"host", "https://s3.example.test"}, {"username", "u"},
                    {"remotePath", "photos"}, {"port", ""}});
  }
  AppFolders::setupApplicationSupport();
  std::ofstream(AppFolders::favoritesFile()) << list.dump();
  fs::remove(fm::folders::config() / "Ferrymount.conf");
  QSettings().clear();
}

// The store with the drive's bucket selected, tracked against its clean copy.
std::unique_ptr<Store> storeWithBucket(const std::shared_ptr<SettingsService>& service) {
  auto store = std::make_unique<Store>();
  store->setBucketService(service);
  Bucket bucket("photos", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), kEngine);
  store->setSelectedBucket(bucket);
  return store;
}

TEST(BucketWindowTest, PanesKeepTheirLimitsAndTheDividerAcrossARestart) {
  startWith({"s3"});
  auto service = std::make_shared<SettingsService>();
  auto store = storeWithBucket(service);
  int kept = 0;
  {
    app::BucketWindow window(*store);
    window.resize(1200, 480);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSplitter* split = window.splitter();
    EXPECT_EQ(split->objectName(), "Ferrymount");
    EXPECT_FALSE(split->childrenCollapsible());
    QWidget* leading = split->widget(0);
    split->setSizes({50, 1150});
    EXPECT_TRUE(settle([&] { return leading->width() == app::BucketWindow::leadingMinimum; })) << leading->width();
    split->setSizes({1100, 100});
    EXPECT_TRUE(settle([&] { return leading->width() == app::BucketWindow::leadingMaximum; })) << leading->width();
    split->setSizes({310, 450});
    kept = split->sizes()[0];
    emit split->splitterMoved(kept, 1);
    // The list shows the eleven panes of an S3 drive and starts on the overview.
    auto* list = fmtest::ui::child<QListWidget>(&window, "bucketActions");
    EXPECT_EQ(list->count(), 11);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(store->selectedAction(), s3Actions().front());
  }
  app::BucketWindow again(*store);
  again.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
  EXPECT_EQ(again.splitter()->sizes()[0], kept);
}

TEST(BucketWindowTest, TheLeadingPaneGivesWayToTheHitsWhileASearchIsTypedAndHoldsNothingWithoutDrives) {
  startWith({"s3"});
  auto service = std::make_shared<SettingsService>();
  auto store = storeWithBucket(service);
  app::BucketWindow window(*store);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(store->splitView(), window.splitter());
  auto* leading = fmtest::ui::child<QStackedWidget>(&window, "bucketLeading");
  auto* actions = fmtest::ui::child<QListWidget>(&window, "bucketActions");
  auto* hits = fmtest::ui::child<menubar::SearchResultsView>(&window, "bucketSearchResults");
  EXPECT_EQ(leading->currentWidget(), actions);
  EXPECT_FALSE(window.searchMode());

  store->setSearchText("a");
  EXPECT_EQ(leading->currentWidget(), hits);
  EXPECT_TRUE(window.searchMode());
  // Another keystroke keeps the same list (its order survives new searches).
  store->setSearchText("ab");
  EXPECT_EQ(leading->currentWidget(), hits);
  store->setSearchText({});
  EXPECT_EQ(leading->currentWidget(), actions);
  EXPECT_FALSE(window.searchMode());
  // The mode set again to what it is only keeps the flag; the two panes stay.
  window.setSearchMode(false);
  EXPECT_EQ(window.splitter()->count(), 2);
  EXPECT_TRUE(window.splitter()->widget(1)->isVisible());

  store->setDrives({});
  EXPECT_NE(leading->currentWidget(), actions);
  EXPECT_NE(leading->currentWidget(), hits);
}

TEST(OutlineNodes, FirstNodeSearchesDepthFirstAndGroupsAreHeadings) {
  const std::vector<app::Node> tree = {
      app::Node(1, "A", QString("folder"), {app::Node(2, "B")}),
      app::Node(3, "C"),
  };
  const auto titled = [&](QStringList titles) {
    return app::firstNode(tree, [&](const app::Node& n) { return titles.contains(n.title); });
  };
  ASSERT_NE(titled({"B", "C"}), nullptr);
  EXPECT_EQ(titled({"B", "C"})->id, 2) << "a child before the next node";
  EXPECT_EQ(titled({"A", "B"})->id, 1) << "a node before its children";
  EXPECT_EQ(titled({}), nullptr);
  // What the predicate throws reaches the caller, and the search stops there.
  int asked = 0;
  EXPECT_THROW(app::firstNode(tree,
                              [&](const app::Node&) -> bool {
                                ++asked;
                                throw std::runtime_error("no");
                              }),
               std::runtime_error);
  EXPECT_EQ(asked, 1);

  const app::Node group = app::Node::group(7, "Buckets", {app::Node(8, "photos")});
  EXPECT_TRUE(group.isGroup);
  EXPECT_FALSE(group.symbolName);
  EXPECT_EQ(group.cellIdentifier(), "GroupCell");
  EXPECT_EQ(tree[1].cellIdentifier(), "DataCell");

  // The outline pane: one empty outline that fills it.
  app::PaneView pane;
  pane.resize(300, 200);
  pane.show();
  EXPECT_EQ(pane.outline()->model(), nullptr);
  EXPECT_EQ(pane.outline()->geometry(), pane.rect());
}

TEST(BucketWindowTest, DetailShowsThePaneOrTheHitAndOpenAndRevealGoToItsFolder) {
  startWith({"s3", "b2"});
  RecordingWorkspace workspace;
  ui::Workspace::setShared(&workspace);
  auto service = std::make_shared<SettingsService>();
  auto store = storeWithBucket(service);
  app::BucketWindow window(*store);
  window.show();
  auto* detail = fmtest::ui::child<QStackedWidget>(&window, "bucketDetail");
  auto* panes = fmtest::ui::child<QStackedWidget>(&window, "bucketPanes");
  EXPECT_EQ(detail->currentWidget(), panes);
  EXPECT_EQ(panes->currentWidget()->objectName(), "OverviewContentView");

  // A search with no hit chosen shows nothing; a chosen hit shows its path and the two buttons.
  store->setSearchText("a");
  auto* path = fmtest::ui::child<QLabel>(&window, "hitPath");
  auto* open = fmtest::ui::child<QPushButton>(&window, "openHit");
  EXPECT_NE(detail->currentWidget(), panes);
  EXPECT_FALSE(open->isVisibleTo(&window));
  store->setSearchSelection("/photos/<b>a b</b>.txt");
  EXPECT_TRUE(open->isVisibleTo(&window));
  EXPECT_EQ(path->text(), "/photos/<b>a b</b>.txt");
  EXPECT_EQ(path->textFormat(), Qt::PlainText);

  const QString drive = QString::fromStdString(AppFolders::storageDirectory().string()) + "/My S3 Drive";
  // The step runs later, with the hit selected by then.
  QTest::mouseClick(open, Qt::LeftButton);
  store->setSearchSelection("/photos/later.txt");
  ASSERT_TRUE(settle([&] { return !workspace.shown.isEmpty(); }));
  EXPECT_EQ(workspace.shown, QStringList{drive + "/photos/later.txt"});
  QTest::mouseClick(fmtest::ui::child<QPushButton>(&window, "revealHit"), Qt::LeftButton);
  ASSERT_TRUE(settle([&] { return !workspace.revealed.isEmpty(); }));
  EXPECT_EQ(workspace.revealed, QStringList{drive + "/photos/later.txt"});
  // A path that would lead out of the drive's folder is not shown.
  EXPECT_EQ(app::hitLocation(*store, "/../../etc"), "");
  // The bucket's folder: the drive is bound to the bucket, so its folder is the bucket's.
  window.reveal();
  EXPECT_EQ(workspace.shown.last(), drive + "/");

  // Clearing the search brings the pane back; another type of drive offers no panes.
  store->setSearchText({});
  EXPECT_EQ(detail->currentWidget(), panes);
  store->setSelectedDriveIndex(1);
  EXPECT_EQ(fmtest::ui::child<QListWidget>(&window, "bucketActions")->count(), 0);
  store->setDrives({});
  EXPECT_NE(detail->currentWidget(), panes);
  ui::Workspace::setShared(nullptr);
}

// Chooses the list row as the user does and answers the question with `button`.
void chooseAndAnswer(app::BucketWindow& window, int row, const char* button) {
  auto* list = fmtest::ui::child<QListWidget>(&window, "bucketActions");
  list->setCurrentRow(row);
  ASSERT_TRUE(settle([&] { return window.pendingQuestion() && window.pendingQuestion()->isVisible(); }));
  QMessageBox* question = window.pendingQuestion();
  EXPECT_EQ(question->text(), "Do you want to save the changes you made?");
  EXPECT_EQ(question->informativeText(), "Your changes will be lost if you don't save them");
  QTest::mouseClick(fmtest::ui::child<QPushButton>(question, button), Qt::LeftButton);
}

TEST(BucketWindowTest, UnsavedChangesAskToSaveDiscardOrStay) {
  startWith({"s3"});
  auto service = std::make_shared<SettingsService>();
  auto store = storeWithBucket(service);
  app::BucketWindow window(*store);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* list = fmtest::ui::child<QListWidget>(&window, "bucketActions");
  const std::vector<BucketAction>& actions = s3Actions();
  const QString policy = R"({"Version":"2012-10-17"})";
  // The settings are read when the window comes; what could be read is shown and is not an edit.
  ASSERT_TRUE(settle([&] { return store->selectedBucket().versioningEnabled == VersioningType::enabled; }));
  EXPECT_EQ(service->reads, 10);
  auto* problem = fmtest::ui::child<QLabel>(&window, "bucketSettingsProblem");
  ASSERT_TRUE(settle([&] { return problem->isVisible(); }));
  EXPECT_TRUE(problem->text().contains("The bucket policy could not be read")) << problem->text().toStdString();
  EXPECT_FALSE(store->selectedBucket().dirty);
  auto edit = [&] { store->editSelectedBucket([&](Bucket& b) { b.bucketPolicy = policy; }); };

  // Not dirty: the pane changes at once.
  list->setCurrentRow(7);
  EXPECT_EQ(store->selectedAction(), actions[7]);
  EXPECT_FALSE(window.pendingQuestion());

  // Cancel: back to the pane with the edits, which stay, and no second question.
  edit();
  chooseAndAnswer(window, 2, "cancel");
  ASSERT_TRUE(settle([&] { return !window.pendingQuestion(); }));
  EXPECT_EQ(list->currentRow(), 7);
  EXPECT_EQ(store->selectedAction(), actions[7]);
  EXPECT_TRUE(store->selectedBucket().dirty);
  EXPECT_EQ(store->selectedBucket().bucketPolicy, policy);
  EXPECT_TRUE(service->sent.empty());

  // Don't Save: the chosen pane, the edits gone, and later edits still tracked.
  chooseAndAnswer(window, 2, "dontSave");
  EXPECT_EQ(store->selectedAction(), actions[2]);
  EXPECT_FALSE(store->selectedBucket().dirty);
  EXPECT_EQ(store->selectedBucket().bucketPolicy, "No policy set");
  EXPECT_TRUE(service->sent.empty());
  edit();
  EXPECT_TRUE(store->selectedBucket().dirty);

  // Save: the chosen pane, the change sent and taken.
  chooseAndAnswer(window, 9, "save");
  EXPECT_EQ(store->selectedAction(), actions[9]);
  ASSERT_TRUE(settle([&] { return !store->selectedBucket().dirty; }));
  ASSERT_EQ(service->sent.size(), 1u);
  EXPECT_EQ(service->sent[0], (json{{"command", "setBucketPolicy"}, {"identifier", "photos"}, {"policy", policy.toStdString()}}));
  EXPECT_EQ(store->selectedBucket().cleanBucket->bucketPolicy, policy);

  // A refused save shows the service's message and puts the bucket back.
  service->reply = R"({"code":"MalformedPolicy","message":"Policies must be valid JSON","status":"error"})";
  store->editSelectedBucket([](Bucket& b) { b.bucketPolicy = "{"; });
  chooseAndAnswer(window, 0, "save");
  ASSERT_TRUE(settle([&] { return window.failureAlert() && window.failureAlert()->isVisible(); }));
  EXPECT_EQ(window.failureAlert()->informativeText(), "Policies must be valid JSON");
  EXPECT_EQ(store->selectedBucket().bucketPolicy, policy);
  EXPECT_FALSE(store->selectedBucket().dirty);
  window.failureAlert()->accept();
}

TEST(BucketWindowTest, ASaveAnsweredAfterTheWindowClosedReachesNoWindow) {
  startWith({"s3"});
  auto service = std::make_shared<SettingsService>();
  service->holdReplies = true;
  service->reply = R"({"code":"AccessDenied","message":"Access Denied","status":"error"})";
  auto store = storeWithBucket(service);
  {
    app::BucketWindow window(*store);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    store->editSelectedBucket([](Bucket& b) { b.bucketPolicy = "{}"; });
    chooseAndAnswer(window, 2, "save");
    ASSERT_TRUE(settle([&] { return !service->held.empty(); }));
  }
  // The refusal comes with no window left to show it in.
  service->release();
  // The store puts the refused change back and then calls the window's completion, in one step.
  ASSERT_TRUE(settle([&] { return !store->selectedBucket().dirty; }));
  EXPECT_EQ(store->selectedBucket().bucketPolicy, "No policy set");
}

TEST(SearchRevealButtonTest, RevealAsksTheEngineUnlessTheIdentifierIsAPathAndOpenUsesTheSelection) {
  startWith({"s3"});
  RecordingWorkspace workspace;
  ui::Workspace::setShared(&workspace);
  auto service = std::make_shared<SettingsService>();
  auto store = storeWithBucket(service);
  const QString drive = QString::fromStdString(AppFolders::storageDirectory().string()) + "/My S3 Drive";
  auto choose = [](app::SearchRevealButton& button, const char* entry) {
    QTest::mouseClick(&button, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return button.lastMenu() && button.lastMenu()->isVisible(); }));
    button.lastMenu()->findChild<QAction*>(entry)->trigger();
  };

  app::SearchRevealButton byId(SearchResult("", "found.txt", "item-7", {}, 1), *store);
  byId.show();
  choose(byId, "revealItem");
  ASSERT_TRUE(settle([&] { return workspace.revealed.size() == 1; }));
  EXPECT_EQ(service->pathsAsked, std::vector<QString>{"item-7"});
  EXPECT_EQ(workspace.revealed.last(), drive + "/photos/found.txt");

  app::SearchRevealButton byPath(SearchResult("", "b.txt", "/photos/b.txt", {}, 1), *store);
  byPath.show();
  choose(byPath, "revealItem");
  ASSERT_TRUE(settle([&] { return workspace.revealed.size() == 2; }));
  EXPECT_EQ(workspace.revealed.last(), drive + "/photos/b.txt");
  EXPECT_EQ(service->pathsAsked.size(), 1u);

  // Open goes to the hit selected in the results, not the button's own.
  store->setSearchSelection("/photos/selected.txt");
  choose(byPath, "openSelection");
  ASSERT_TRUE(settle([&] { return !workspace.shown.isEmpty(); }));
  EXPECT_EQ(workspace.shown, QStringList{drive + "/photos/selected.txt"});
  ui::Workspace::setShared(nullptr);
}

}  // namespace
