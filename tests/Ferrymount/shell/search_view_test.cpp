// The popover's search results, offscreen with a scripted engine service: the order of the hits,
// the sort pop-up, the selection, and where a click on a hit leads.
#include <QListView>
#include <QMenu>
#include <QSignalSpy>
#include <QStyleOptionFrame>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Ferrymount/MenuBar/SearchField.h"
#include "Ferrymount/MenuBar/SearchResults.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/folders.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using menubar::SearchResultsModel;
using menubar::SearchResultsView;
using nlohmann::json;
using fmtest::ui::settle;

using fmtest::ui::RecordingWorkspace;

// Answers searches with the pages a test hands it, and item lookups from a thread of its own.
struct ScriptedService : BucketService {
  QStringList searches;
  PageHandler current;
  std::mutex lock;
  QStringList lookups;
  std::string lookupReply;
  void searchBucket(const QString&, const QString&, const QString& text, PageHandler onPage, std::function<bool()>) override {
    searches.append(text);
    current = std::move(onPage);
  }
  void getBuckets(const QString&, ReplyHandler) override {}
  void pathForIdentifier(const QString& engine, const QString& identifier, ReplyHandler onReply) override {
    {
      std::lock_guard<std::mutex> g(lock);
      lookups.append(engine + " " + identifier);
    }
    std::thread([onReply, reply = lookupReply] { onReply(reply, std::nullopt); }).join();
  }
  // One page of hits: {name, path, identifier, mtime, size}.
  void page(std::initializer_list<std::tuple<const char*, const char*, const char*, long, long>> hits, bool more) {
    json items = json::array();
    for (const auto& [name, path, id, mtime, size] : hits) {
      items.push_back({{"name", name}, {"path", path}, {"itemID", id}, {"mtime", mtime}, {"size", size}});
    }
    current(json{{"status", "success"}, {"items", items}, {"more", more}}.dump(), std::nullopt);
  }
};

QStringList names(SearchResultsModel* model) {
  QStringList out;
  for (int i = 0; i < model->rowCount(); ++i) out.append(model->index(i).data(SearchResultsModel::NameRole).toString());
  return out;
}

struct SearchViewTest : testing::Test {
  RecordingWorkspace workspace;
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::unique_ptr<Store> store;
  std::unique_ptr<SearchResultsView> view;
  const QString storage = QString::fromStdString(AppFolders::storageDirectory().string());

  void SetUp() override { start({{"Team Files", "webdav"}, {"Other", "webdav"}}); }
  // A fresh store over these drives (name, kind), and the results view on it.
  void start(std::initializer_list<std::pair<const char*, const char*>> drives) {
    view.reset();
    store.reset();
    std::vector<std::pair<QString, QString>> list;
    for (const auto& [name, type] : drives) list.emplace_back(name, type);
    fmtest::ui::writeDriveList(list);
    ui::Workspace::setShared(&workspace);
    store = std::make_unique<Store>();
    store->setBucketService(service);
    view = std::make_unique<SearchResultsView>(*store);
    view->resize(325, 350);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  }
  void TearDown() override {
    view.reset();
    ui::Workspace::setShared(nullptr);
  }
  void search(const QString& text) {
    store->setSearchText(text);
    ASSERT_EQ(service->searches.last(), text);
  }
  QAction* sortAction(const QString& title) {
    for (QAction* a : view->sortPopup()->menu()->actions())
      if (a->text() == title) return a;
    ADD_FAILURE() << title.toStdString();
    return nullptr;
  }
};

TEST_F(SearchViewTest, HitsKeepArrivalOrderUntilSortedAndANewSearchStartsByName) {
  search("r");
  EXPECT_TRUE(view->findChild<QWidget*>("sortPopup") == nullptr || !view->sortPopup()->isVisible());
  service->page({{"docs/b.txt", "/docs/b.txt", "1", 300, 5}, {"a.txt", "/a.txt", "2", 100, 9}}, true);
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 2; }));
  service->page({{"c.txt", "/c.txt", "3", 200, 5}}, false);
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 3; }));
  // Arrival order, not by name; the title is the name's last component.
  EXPECT_EQ(names(view->model()), QStringList({"b.txt", "a.txt", "c.txt"}));

  ASSERT_TRUE(view->sortPopup()->isVisible());
  EXPECT_EQ(view->sortPopup()->text(), "Sort by Name");
  QStringList titles;
  for (QAction* a : view->sortPopup()->menu()->actions()) titles.append(a->text());
  EXPECT_EQ(titles, QStringList({"Sort by Name", "Sort by Date", "Sort by Size"}));

  // Largest first, equal sizes in arrival order; then newest first.
  sortAction("Sort by Size")->trigger();
  EXPECT_EQ(view->sortPopup()->text(), "Sort by Size");
  EXPECT_EQ(names(view->model()), QStringList({"a.txt", "b.txt", "c.txt"}));
  sortAction("Sort by Date")->trigger();
  EXPECT_EQ(names(view->model()), QStringList({"b.txt", "c.txt", "a.txt"}));

  // A new search: a new pop-up reading "Sort by Name", and the rows in arrival order again.
  search("re");
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 0; }));
  service->page({{"z.txt", "/z.txt", "4", 1, 1}, {"y.txt", "/y.txt", "5", 2, 2}}, false);
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 2; }));
  EXPECT_EQ(view->sortPopup()->text(), "Sort by Name");
  EXPECT_EQ(names(view->model()), QStringList({"z.txt", "y.txt"}));
  fmtest::ui::savePng(view.get(), fmtest::ui::artifactDir("search") + "/results.png");
}

TEST_F(SearchViewTest, SelectingSetsTheStoresSelectionAndClicksRevealInTheDrivesFolder) {
  search("a");
  service->page({{"a b.txt", "/docs/a b.txt", "1", 1, 1},
                 {"gone.txt", "", "/Photos/a.jpg", 1, 1},
                 {"byid.txt", "", "ITEM-7", 1, 1},
                 {"escape.txt", "/../../etc/passwd", "4", 1, 1}},
                false);
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 4; }));
  QListView* list = view->list();
  auto click = [&](int row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(view->model()->index(row)).center());
  };

  click(0);
  EXPECT_EQ(store->searchSelection(), "/docs/a b.txt");
  // A hit with a path is a file in the drive's folder, never a link handed to a browser.
  EXPECT_EQ(workspace.revealed, QStringList({storage + "/Team Files/docs/a b.txt"}));
  EXPECT_TRUE(workspace.opened.isEmpty());

  // Path-less hits are looked up through the selected drive's engine; an identifier that is a
  // path is used as it is. The reveal comes later and takes the drive selected by then.
  workspace.revealed.clear();
  service->lookupReply = "/from/engine.txt";
  click(1);
  store->setSelectedDriveIndex(1);
  ASSERT_TRUE(settle([&] { return workspace.revealed.size() == 1; }));
  EXPECT_EQ(workspace.revealed.last(), storage + "/Other/Photos/a.jpg");
  click(2);
  ASSERT_TRUE(settle([&] { return workspace.revealed.size() == 2; }));
  EXPECT_EQ(workspace.revealed.last(), storage + "/Other/from/engine.txt");
  const QString other = store->drives()[1]->stableIdText();
  EXPECT_EQ(service->lookups, QStringList({store->drives()[0]->stableIdText() + " /Photos/a.jpg", other + " ITEM-7"}));

  // A path that would leave the drive's folder shows nothing; neither does an engine reply that would.
  service->lookupReply = "../../x";
  click(3);
  click(2);
  settle([] { return false; }, 400);
  EXPECT_EQ(workspace.revealed.size(), 2);
}

TEST_F(SearchViewTest, EveryKeystrokeSearchesAndTheFieldFollowsTheStore) {
  menubar::SearchBar bar(*store);
  bar.resize(300, 30);
  bar.show();
  bar.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
  auto* field = bar.field();
  // The field takes the keyboard by itself shortly after it appears.
  ASSERT_TRUE(settle([&] { return field->hasFocus(); }, 2000));
  EXPECT_EQ(field->placeholderText(), "Search Team Files...");
  EXPECT_FALSE(bar.clearButton()->isVisible());

  QTest::keyClicks(field, "abc");
  EXPECT_EQ(service->searches, QStringList({"a", "ab", "abc"}));
  EXPECT_TRUE(bar.clearButton()->isVisible());
  service->page({{"n1.txt", "/n1.txt", "1", 5, 1}, {"m2.txt", "/m2.txt", "2", 9, 1}}, true);
  service->page({{"a3.txt", "/a3.txt", "3", 7, 1}}, false);
  ASSERT_TRUE(settle([&] { return view->model()->rowCount() == 3; }));
  EXPECT_EQ(names(view->model()), QStringList({"n1.txt", "m2.txt", "a3.txt"}));

  // Cleared from the store (or with the button), the field empties and the button goes.
  store->setSearchText("abc");
  EXPECT_EQ(field->text(), "abc");
  bar.clearButton()->click();
  EXPECT_EQ(store->searchText(), "");
  EXPECT_EQ(field->text(), "");
  EXPECT_FALSE(bar.clearButton()->isVisible());
  store->setSelectedDriveIndex(1);
  EXPECT_EQ(field->placeholderText(), "Search Other...");
}

// What a field's frame is drawn with.
template <typename Field>
struct FrameProbe : Field {
  using Field::Field;
  QStyleOptionFrame option() const {
    QStyleOptionFrame o;
    this->initStyleOption(&o);
    return o;
  }
};

TEST_F(SearchViewTest, TheStackedFieldTheTextViewsPlaceholderAndAFieldThatHidesItsFocus) {
  {
    // The stacked field: one search field at most 25 high, writing every keystroke.
    QString typed;
    menubar::MaterialTextField stacked(*store, "Search", [&] { return typed; }, [&](const QString& t) { typed = t; });
    stacked.show();
    EXPECT_LE(stacked.field()->height(), 25);
    EXPECT_EQ(stacked.field()->placeholderText(), "Search Team Files...") << "the selected drive once there is one";
    QTest::keyClicks(stacked.field(), "ab");
    EXPECT_EQ(typed, "ab");
    EXPECT_FALSE(stacked.isFocus());
  }

  // Made before any drive exists and bound to the store's search text, it follows the store.
  start({});
  menubar::MaterialTextField bound(
      *store, "Search", [&] { return store->searchText(); }, [&](const QString& t) { store->setSearchText(t); });
  QLineEdit* field = bound.field();
  EXPECT_EQ(field->placeholderText(), "Search");
  auto drive = [](const char* name) {
    auto* d = new Drive(DriveType::webdav);
    d->setName(name);
    return d;
  };
  const struct {
    std::function<void()> change;
    const char* placeholder;
    const char* text;
  } steps[] = {
      {[&] { store->setDrives({drive("Team Files")}); }, "Search Team Files...", ""},
      {[&] { store->setDrives({store->drives()[0], drive("Other")}); }, "Search Team Files...", ""},
      {[&] { store->setSelectedDriveIndex(1); }, "Search Other...", ""},
      {[&] { store->setSearchText("abc"); }, "Search Other...", "abc"},
      {[&] { store->setSearchText({}); }, "Search Other...", ""},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(field->placeholderText(), step.placeholder);
    EXPECT_EQ(field->text(), step.text);
  }

  menubar::CustomTextView text;
  EXPECT_FALSE(text.placeholderAttributedString());
  text.setPlaceholderAttributedString(QString("<b>Bucket</b> policy"));
  EXPECT_EQ(text.placeholderText(), "Bucket policy");

  FrameProbe<menubar::FocusAwareTextField> quiet;
  FrameProbe<QLineEdit> plain;
  for (QWidget* w : {static_cast<QWidget*>(&quiet), static_cast<QWidget*>(&plain)}) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->setFocus();
    ASSERT_TRUE(settle([&] { return w->hasFocus(); }));
    if (w == &quiet) {
      EXPECT_FALSE(quiet.option().state & QStyle::State_HasFocus);
    } else {
      EXPECT_TRUE(plain.option().state & QStyle::State_HasFocus) << "a plain field shows its focus";
    }
  }
}

TEST_F(SearchViewTest, TheChooserListsTheSearchableDrivesAndChoosingClearsTheSearch) {
  start({{"Bucket", "s3"}, {"Team & Co", "gdrive"}, {"Same", "box"}, {"Same", "box"}, {"Server", "sftp"}});
  menubar::SearchSelectButton chooser(*store);
  chooser.show();
  EXPECT_FALSE(chooser.icon().isNull());  // the first drive is selected
  chooser.click();
  ASSERT_NE(chooser.lastMenu(), nullptr);
  QStringList titles;
  for (QAction* a : chooser.lastMenu()->actions()) titles.append(a->text());
  EXPECT_EQ(titles, QStringList({"Team && Co", "Same", "Same"}));

  // Drives of one name are each their own choice; choosing clears what was typed and its hits.
  store->setSearchText("abc");
  service->page({{"n1.txt", "/n1.txt", "1", 5, 1}}, false);
  ASSERT_TRUE(settle([&] { return store->searchResults().size() == 1; }));
  chooser.lastMenu()->actions()[2]->trigger();
  EXPECT_EQ(store->selectedDriveIndex(), 3);
  EXPECT_EQ(store->searchText(), "");
  EXPECT_TRUE(store->searchResults().isEmpty());
  chooser.click();
  chooser.lastMenu()->actions()[1]->trigger();
  EXPECT_EQ(store->selectedDriveIndex(), 2);
  chooser.lastMenu()->hide();
}

TEST(SearchOrder, SortsAreStableAndOnlyTheWordInTheTitleCounts) {
  const QDateTime t = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
  const QList<SearchResult> hits = {{"/x", "x", "", t, 9}, {"/y", "y", "", t.addSecs(5), 5}, {"/z", "z", "", t, 5}};
  auto order = [&](const QString& o) {
    QStringList out;
    for (const SearchResult& r : menubar::orderedResults(hits, o)) out.append(r.name);
    return out;
  };
  EXPECT_EQ(order("Name"), QStringList({"x", "y", "z"}));
  EXPECT_EQ(order("Sort by Size"), QStringList({"x", "y", "z"}));
  EXPECT_EQ(order("Sort by Date"), QStringList({"y", "x", "z"}));
  EXPECT_EQ(order("anything"), QStringList({"y", "x", "z"}));
}

}  // namespace
