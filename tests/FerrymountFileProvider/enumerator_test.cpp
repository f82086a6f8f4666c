// The extension's enumerators and lookups built directly over a manager of the test's own: pages,
// paging over a cached listing, what a listing reply means, enumerator creation and the two
// enumerator lists, the top level, and the working set's pass. No engine runs here: a drive
// without one answers as a stopped engine does.
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Ferrymount/FileProviderDomain.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"
#include "FerrymountFileProvider/FerrymountFileProviderItemEnumerator.h"
#include "platform/fileprovider/manager.h"
#include "support/test_support.h"
#include "../Ferrymount/client_fixture.h"

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using ferrymount::FerrymountFileProvider;
using ferrymount::FerrymountFileProviderItem;
using ferrymount::FerrymountFileProviderItemEnumerator;
using nlohmann::json;

namespace {

const fp::Domain kDomain{ferrymount::kFileProviderDomainIdentifier, ""};

using fmtest::eventually;

// A manager for the one domain; it answers identifier lookups of user-visible files from a table
// of folder names, and counts working-set signals.
class TableManager : public fp::ManagerBackend {
 public:
  explicit TableManager(fs::path root) : root_(std::move(root)) {}
  std::map<std::string, std::string> identifiers;  // folder name -> raw identifier
  std::atomic<int> signals{0};

  std::optional<fp::Error> add_domain(const fp::Domain&) override { return std::nullopt; }
  std::optional<fp::Error> remove_domain(const fp::DomainIdentifier&) override { return std::nullopt; }
  fp::Result<std::vector<fp::Domain>> domains() override { return std::vector<fp::Domain>{kDomain}; }
  std::optional<fp::Error> disconnect(const fp::DomainIdentifier&, const std::string&, fp::DisconnectionOptions) override {
    return std::nullopt;
  }
  std::optional<fp::Error> reconnect(const fp::DomainIdentifier&) override { return std::nullopt; }
  fp::Result<fs::path> temporary_directory(const fp::DomainIdentifier&) override { return root_.parent_path() / "tmp"; }
  fp::Result<fs::path> user_visible_url(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override { return root_; }
  std::optional<fp::Error> signal_enumerator(const fp::DomainIdentifier&, const fp::ItemIdentifier& c) override {
    if (c == fp::ItemIdentifier::working_set) ++signals;
    return std::nullopt;
  }
  std::optional<fp::Error> signal_error_resolved(const fp::DomainIdentifier&, const fp::Error&) override {
    return std::nullopt;
  }
  fp::Result<std::pair<fp::ItemIdentifier, fp::DomainIdentifier>> identifier_for_user_visible_file(
      const fs::path& path) override {
    const auto it = identifiers.find(path.filename().string());
    if (it == identifiers.end()) return fp::Error::posix(ENOENT);
    return std::pair{fp::ItemIdentifier(it->second), kDomain.identifier};
  }
  fp::Result<std::vector<std::pair<std::string, int>>> services(const fs::path&) override {
    return std::vector<std::pair<std::string, int>>{};
  }

 private:
  fs::path root_;
};

// Collects one answer of an enumerator (a page) or of a change enumeration (a batch).
struct Answer {
  std::vector<std::string> ids;  // items, in order
  std::vector<std::string> names;
  std::vector<std::string> deleted;
  std::optional<fp::Page> next;
  std::optional<fp::Error> error;
  bool more = false;
  fp::SyncAnchor anchor;
  int enumerateCalls = 0;
};

class PageObserver : public fp::EnumerationObserver {
 public:
  explicit PageObserver(int size) : size_(size) {}
  void did_enumerate(std::vector<fp::ItemPtr> items) override {
    ++answer.enumerateCalls;
    for (const auto& i : items) {
      answer.ids.push_back(i->item_identifier().raw_value());
      answer.names.push_back(i->filename());
    }
  }
  void finish_enumerating(std::optional<fp::Page> next) override {
    answer.next = std::move(next);
    done.set_value();
  }
  void finish_enumerating_with_error(fp::Error error) override {
    answer.error = std::move(error);
    done.set_value();
  }
  int suggested_page_size() const override { return size_; }
  Answer take() {
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer;
  }

 private:
  int size_;
  Answer answer;
  std::promise<void> done;
};

class BatchObserver : public fp::ChangeObserver {
 public:
  void did_update(std::vector<fp::ItemPtr> items) override {
    for (const auto& i : items) {
      answer.ids.push_back(i->item_identifier().raw_value());
      answer.names.push_back(i->filename());
    }
  }
  void did_delete_items(std::vector<fp::ItemIdentifier> ids) override {
    for (const auto& i : ids) answer.deleted.push_back(i.raw_value());
  }
  void finish_enumerating_changes(fp::SyncAnchor anchor, bool more) override {
    answer.anchor = std::move(anchor);
    answer.more = more;
    done.set_value();
  }
  void finish_enumerating_with_error(fp::Error error) override {
    answer.error = std::move(error);
    done.set_value();
  }
  int suggested_batch_size() const override { return 200; }
  Answer take() {
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer;
  }

 private:
  Answer answer;
  std::promise<void> done;
};

json engineItem(int n) {
  return {{"name", "f" + std::to_string(n)}, {"itemID", std::to_string(n)}, {"parentID", "0"}, {"mtime", 1659538288},
          {"size", n}};
}

FerrymountFileProviderItem fileItem(const std::string& domain, int n) {
  return *FerrymountFileProviderItem::fromJSON(engineItem(n), domain, false);
}

// The engine's listing of the files numbered [from, from + count) in a drive's top folder.
ferrymount::Listing engineListing(const std::string& domain, int from, int count) {
  json reply = json::array();
  for (int i = from; i < from + count; ++i) reply.push_back(engineItem(i));
  return ferrymount::parseListing(reply.dump(), {}, fp::ItemIdentifier(domain + "|0"), domain, false);
}

class Enumerators : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpenum"};
  fs::path root = dir / "Ferrymount";
  std::shared_ptr<TableManager> manager = std::make_shared<TableManager>(root);
  std::unique_ptr<FerrymountFileProvider> ext;

  void SetUp() override {
    fp::install_manager_backend(manager);
    fs::create_directories(root);
    ext = std::make_unique<FerrymountFileProvider>(kDomain, FerrymountFileProvider::Options{dir / "caches"});
    ASSERT_TRUE(ext->storage() && ext->itemStorage());
  }
  void TearDown() override {
    // Listings put their items into the cache in the background: a test ends once those writes
    // are done (they hold the caches until then), so none of them runs on while the process ends.
    std::weak_ptr<fm::fileprovider::ObjectCache> listings = ext->storage();
    std::weak_ptr<fm::fileprovider::ObjectCache> items = ext->itemStorage();
    ext.reset();
    EXPECT_TRUE(eventually([&] { return listings.expired() && items.expired(); }, std::chrono::seconds(90)));
    fp::install_manager_backend(nullptr);
  }

  std::shared_ptr<FerrymountFileProviderItemEnumerator> enumerator(const std::string& raw) {
    return std::dynamic_pointer_cast<FerrymountFileProviderItemEnumerator>(
        ext->enumerator(fp::ItemIdentifier(raw), {}));
  }
  Answer list(const std::string& raw, const fp::Page& page = fp::initial_page_sorted_by_name, int size = 200) {
    auto observer = std::make_shared<PageObserver>(size);
    enumerator(raw)->enumerate_items(observer, page);
    return observer->take();
  }
  Answer changes(FerrymountFileProviderItemEnumerator& e) {
    auto observer = std::make_shared<BatchObserver>();
    e.enumerate_changes(observer, "any anchor");
    return observer->take();
  }
  struct Lookup {
    fp::ItemPtr item;
    std::optional<fp::Error> error;
    fp::ProgressPtr progress;
  };
  Lookup lookup(const std::string& raw) {
    std::promise<std::pair<fp::ItemPtr, std::optional<fp::Error>>> answer;
    auto progress = ext->item(fp::ItemIdentifier(raw), {}, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
      answer.set_value({std::move(item), std::move(error)});
    });
    auto [item, error] = answer.get_future().get();
    return {item, error, progress};
  }
  std::vector<std::string> raw(const std::vector<fp::ItemIdentifier>& ids) {
    std::vector<std::string> out;
    for (const auto& i : ids) out.push_back(i.raw_value());
    return out;
  }
};

TEST(Pages, HoldTheOffsetOfTheirFirstItem) {
  using ferrymount::pageForOffset;
  using ferrymount::pageOffset;
  EXPECT_EQ(pageForOffset(200), std::string("\xC8\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(pageOffset(pageForOffset(400)), 400);
  EXPECT_EQ(pageOffset(pageForOffset(INT64_MAX)), INT64_MAX);
  EXPECT_EQ(pageOffset(std::string("\x05", 1)), 5);
  EXPECT_EQ(pageOffset(std::string("\x01\x02\0\0\0\0\0\0\xff\xff", 10)), 0x0201);
  EXPECT_EQ(pageOffset(fp::initial_page_sorted_by_name), 0);
  EXPECT_EQ(pageOffset(fp::initial_page_sorted_by_date), 0);
}

TEST(Anchors, AreFiveCharactersOfTheAlphabetAndNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto anchor = ferrymount::newSyncAnchor();
    ASSERT_EQ(anchor.size(), 5u);
    for (char c : anchor) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128);
    seen.insert(anchor);
  }
  EXPECT_GT(seen.size(), 18u);
}

TEST(ListingReplies, OnlyAListIsAListing) {
  const fp::ItemIdentifier folder("D|7");
  struct Case {
    std::string reply;
    bool clientError;
    std::optional<int> code;  // nullopt: a listing
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {"[]", false, std::nullopt, 0},
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1},{"name":"no date","itemID":"2","parentID":"7"}])", false,
       std::nullopt, 1},  // the entry without "mtime" is skipped, not the listing
      {"", true, fp::fp_error::server_unreachable, 0},
      {"", false, fp::fp_error::server_unreachable, 0},
      {"{}", false, fp::fp_error::no_such_item, 0},
      {R"({"error":"unreachable","message":"Cannot reach host"})", false, fp::fp_error::server_unreachable, 0},
      {R"({"error":"unauthorized","message":"Invalid credentials"})", false, fp::fp_error::not_authenticated, 0},
      {R"({"error":"not_found"})", false, fp::fp_error::no_such_item, 0},
      {R"({"error":"failed"})", false, fp::fp_error::cannot_synchronize, 0},
      {"<html>", false, fp::fp_error::cannot_synchronize, 0},
      // Cut off after its first entry: no listing, not the entries read before the break.
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1},{"name":)", false, fp::fp_error::cannot_synchronize, 0},
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1}, 5, [1]])", false, std::nullopt, 1},
      {"\"text\"", false, fp::fp_error::cannot_synchronize, 0},
      // Entries holding quotes, brackets and commas in their texts, nested values and white space
      // anywhere between them; a string entry is no item.
      {" \n[ {\"name\":\"a \\\"]}, [b\",\"itemID\":\"1\",\"parentID\":\"7\",\"mtime\":1,\"x\":{\"y\":[1,{\"z\":\"}\\\\\"}]}}\t,\"s\" ]\r\n",
       false, std::nullopt, 1},
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1}] x)", false, fp::fp_error::cannot_synchronize, 0},
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1},])", false, fp::fp_error::cannot_synchronize, 0},
      {R"([{"name":"a","itemID":"1","parentID":"7","mtime":1}}])", false, fp::fp_error::cannot_synchronize, 0},
      {R"([{"name":"a\"}])", false, fp::fp_error::cannot_synchronize, 0},
      {"[1 2]", false, fp::fp_error::cannot_synchronize, 0},
      {"[,]", false, fp::fp_error::cannot_synchronize, 0},
      {"[tru]", false, fp::fp_error::cannot_synchronize, 0},
      {"[", false, fp::fp_error::cannot_synchronize, 0},
      {" [ ] ", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const ferrymount::ReplyError error =
        c.clientError ? ferrymount::ReplyError(ferrymount::serverUnreachableError()) : std::nullopt;
    const auto listing = ferrymount::parseListing(c.reply, error, folder, "D", false);
    if (!c.code) {
      EXPECT_FALSE(listing.error) << c.reply;
      EXPECT_EQ(listing.size(), c.items) << c.reply;
      EXPECT_EQ(listing.items().size(), c.items) << c.reply;
      continue;
    }
    ASSERT_TRUE(listing.error) << c.reply;
    EXPECT_EQ(listing.error->domain, fp::file_provider_error_domain) << c.reply;
    EXPECT_EQ(listing.error->code, *c.code) << c.reply;
  }
  const auto refused =
      ferrymount::parseListing(R"({"error":"unauthorized","message":"Invalid credentials"})", {}, folder, "D", false);
  EXPECT_EQ(refused.error->localized_description, "Invalid credentials");

  // A folder's items hold one copy of their parent's identifier; an item of another parent its own.
  const auto shared = ferrymount::parseListing(
      R"([{"name":"a","itemID":"1","parentID":"7","mtime":1},{"name":"b","itemID":"2","parentID":"7","mtime":1},)"
      R"({"name":"c","itemID":"3","parentID":"8","mtime":1}])",
      {}, folder, "D", false);
  const auto items = shared.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->parentID.raw_value(), "D|7");
  EXPECT_EQ(&items[0]->parentID.raw_value(), &items[1]->parentID.raw_value());
  EXPECT_EQ(items[2]->parentID.raw_value(), "D|8");

  // Items are made from the text as they are asked for, a slice at a time, each as it was listed.
  const auto tricky = ferrymount::parseListing(
      R"([{"name":"a \"]}, [b","itemID":"1","parentID":"7","mtime":1,"x":{"y":"}"}},5,)"
      R"({"name":"c","itemID":"3","parentID":"7","mtime":1,"size":12}])",
      {}, folder, "D", true);
  ASSERT_EQ(tricky.size(), 2u);
  EXPECT_EQ(tricky.items(0, 1).front()->name, "a \"]}, [b");
  const auto second = tricky.items(1, 9);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front()->itemID.raw_value(), "D|3");
  EXPECT_EQ(second.front()->size, 12);
  EXPECT_TRUE(second.front()->writableRoot);
  // Made again later, an item is the same item (its last-used time included).
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tricky.items(1, 2).front()->cacheValue(), second.front()->cacheValue());
  EXPECT_TRUE(tricky.items(2, 5).empty());
  EXPECT_TRUE(tricky.items(1, 1).empty());
}

TEST_F(Enumerators, PagesOfACachedListingDeliverEveryItemOnce) {
  ext->state()->deliver({"Work|D"});
  std::vector<FerrymountFileProviderItem> items;
  for (int i = 0; i < 450; ++i) items.push_back(fileItem("D", i));
  auto cache = [&](const std::vector<FerrymountFileProviderItem>& listing) {
    ext->storage()->set_object("D-0", FerrymountFileProviderItem::cacheValue(listing), std::chrono::seconds(10));
  };
  cache(items);

  // Page sizes the observer may suggest; one below 1 falls back to 200 instead of never advancing.
  for (const int size : {200, 449, 450, 1000, 0, -5}) {
    std::vector<std::string> all;
    fp::Page page = fp::initial_page_sorted_by_date;
    std::vector<std::int64_t> offsets;
    for (int pages = 0; pages < 10; ++pages) {
      const Answer a = list("D|0", page, size);
      ASSERT_FALSE(a.error) << a.error->text();
      all.insert(all.end(), a.ids.begin(), a.ids.end());
      if (!a.next) break;
      offsets.push_back(ferrymount::pageOffset(*a.next));
      page = *a.next;
    }
    EXPECT_EQ(all.size(), 450u) << "page size " << size;
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 450u) << "page size " << size;
    EXPECT_EQ(all.front(), "D|0");
    EXPECT_EQ(all.back(), "D|449");
    if (size == 200 || size < 1) {
      EXPECT_EQ(offsets, (std::vector<std::int64_t>{200, 400})) << size;
    }
    if (size >= 450) {
      EXPECT_TRUE(offsets.empty()) << size;
    }
  }

  // The listing became shorter since the first page: a page past its end holds nothing.
  cache({items.begin(), items.begin() + 150});
  const Answer late = list("D|0", ferrymount::pageForOffset(200));
  EXPECT_EQ(late.enumerateCalls, 0);
  EXPECT_FALSE(late.next);
  const Answer tail = list("D|0", ferrymount::pageForOffset(100));
  EXPECT_EQ(tail.ids.size(), 50u);
  EXPECT_FALSE(tail.next);

  // An empty folder: no items at all, and the end.
  cache({});
  const Answer empty = list("D|0");
  EXPECT_EQ(empty.enumerateCalls, 0);
  EXPECT_FALSE(empty.next);
  EXPECT_FALSE(empty.error);
}

TEST_F(Enumerators, CreationRecordsContainersAndSignalsTheWorkingSet) {
  auto code = [&](const std::string& raw) {
    try {
      enumerator(raw);
      return 0;
    } catch (const fp::Error& e) {
      return e.code;
    }
  };
  EXPECT_EQ(code(fp::ItemIdentifier::trash_container.raw_value()), fp::cocoa_error::feature_unsupported);
  EXPECT_EQ(code("D|0"), fp::fp_error::no_such_item) << "before the application names the drive";
  EXPECT_TRUE(ext->state()->recentEnumerators().empty());

  ext->state()->deliver({"Work|D", "Home|E"});
  auto ws = enumerator(fp::ItemIdentifier::working_set.raw_value());
  EXPECT_EQ(ws->domain, "ferrymount");
  EXPECT_TRUE(ext->state()->recentEnumerators().empty()) << "the working set is not recorded";

  auto folder = enumerator("D|a|b");  // an engine id holding "|" stays whole
  EXPECT_EQ(folder->domain, "D");
  EXPECT_EQ(folder->itemID.raw_value(), "a|b");
  enumerator(fp::ItemIdentifier::root_container.raw_value());
  enumerator("D|a|b");
  const std::vector<std::string> order = {fp::ItemIdentifier::root_container.raw_value(), "D|a|b"};
  EXPECT_EQ(raw(ext->state()->recentEnumerators()), order);
  EXPECT_EQ(raw(ext->state()->liveEnumerators()), order);
  EXPECT_TRUE(eventually([&] { return manager->signals >= 3; }));

  // Invalidation ends the live entry only.
  folder->invalidate();
  EXPECT_EQ(raw(ext->state()->liveEnumerators()), std::vector<std::string>{order[0]});
  EXPECT_EQ(raw(ext->state()->recentEnumerators()), order);

  // Listing the working set reports nothing and starts its list again.
  const Answer a = list(fp::ItemIdentifier::working_set.raw_value());
  EXPECT_TRUE(a.ids.empty());
  EXPECT_TRUE(ext->state()->recentEnumerators().empty());
}

TEST_F(Enumerators, TheTopLevelShowsOneFolderPerDrive) {
  EXPECT_TRUE(list(fp::ItemIdentifier::root_container.raw_value()).ids.empty());
  ext->state()->deliver({"Work|A1", "Home|B2", "broken", "|C3"});
  const Answer a = list(fp::ItemIdentifier::root_container.raw_value());
  EXPECT_EQ(a.ids, (std::vector<std::string>{"A1|0", "B2|0"}));
  EXPECT_EQ(a.names, (std::vector<std::string>{"Work", "Home"}));
  EXPECT_FALSE(a.next);

  // The lookup of a top folder answers the folder the listing shows, without an engine.
  const auto top = lookup("A1|0");
  ASSERT_TRUE(top.item) << top.error->text();
  EXPECT_EQ(top.item->filename(), "Work");
  EXPECT_EQ(top.item->parent_item_identifier(), fp::ItemIdentifier::root_container);
  EXPECT_TRUE(eventually([&] { return top.progress->completed_unit_count() == 1; }));
  EXPECT_EQ(lookup(fp::ItemIdentifier::root_container.raw_value()).item->filename(), "Ferrymount");
  EXPECT_EQ(lookup(fp::ItemIdentifier::trash_container.raw_value()).item->filename(), "trash");

  // A drive that is not configured is missing at once, before the call returns.
  const auto missing = lookup("Z9|5");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, fp::fp_error::no_such_item);
  EXPECT_EQ(missing.progress->total_unit_count(), 0);
  // "0" of no drive names nothing while drives are configured.
  EXPECT_EQ(lookup("0").error->code, fp::fp_error::no_such_item);
}

TEST_F(Enumerators, ListedItemsAreLookedUpFromTheItemCache) {
  ext->state()->deliver({"Work|D"});
  const auto item = fileItem("D", 12);
  ext->itemStorage()->set_object("D-D|12", item.cacheValue(), std::chrono::seconds(10));
  const auto hit = lookup("D|12");
  ASSERT_TRUE(hit.item) << hit.error->text();
  EXPECT_EQ(hit.item->filename(), "f12");
  // Once the entry is gone the engine is asked; this drive has none running, which is an error.
  ext->itemStorage()->remove_all();
  const auto asked = lookup("D|12");
  ASSERT_TRUE(asked.error);
  EXPECT_EQ(asked.error->code, fp::fp_error::server_unreachable);
  EXPECT_TRUE(eventually([&] { return asked.progress->completed_unit_count() == 1; }));
}

TEST_F(Enumerators, AListingAskedBeforeTheCachesWereEmptiedIsNotKept) {
  // A creation that completes while a listing of its folder is on its way empties the caches; the
  // listing, put together before it, must not be kept after that, or the next listing served from
  // the cache would not show the new file. A small listing's items are kept at once, a large one's
  // in the background from the kept listing: each item as it was listed, either way.
  const ferrymount::EnumeratorContext context{nullptr, ext->storage(), ext->itemStorage(), nullptr};
  // The caches' time stands still: on a busy machine nothing kept here expires before it is read.
  const auto still = std::chrono::system_clock::now();
  for (const auto& cache : {ext->storage(), ext->itemStorage()}) cache->set_clock([still] { return still; });
  for (const int size : {2, 600}) {
    SCOPED_TRACE(size);
    const ferrymount::Listing stale = engineListing("D", 1000, size), listing = engineListing("D", 0, size);
    ASSERT_EQ(listing.size(), static_cast<std::size_t>(size));
    const auto before = ferrymount::cacheGenerations(context);
    ferrymount::emptyCaches(context);
    ferrymount::cacheListing(context, "D", "D-0", stale, before);
    const auto current = ferrymount::cacheGenerations(context);
    ferrymount::cacheListing(context, "D", "D-7", listing, current);
    const auto items = listing.items();
    EXPECT_TRUE(eventually([&] {
      return std::all_of(items.begin(), items.end(), [&](const auto& item) {
        return ext->itemStorage()->object("D-" + item->itemID.raw_value()) == item->cacheValue();
      });
    }, std::chrono::seconds(60)));
    EXPECT_EQ(ext->storage()->object("D-0"), std::nullopt);
    // The listing itself is written in the background too.
    EXPECT_TRUE(eventually([&] { return ext->storage()->object("D-7").has_value(); }, std::chrono::seconds(60)));
    // The stale listing's items were queued first, so they would be there by now.
    for (const auto& item : stale.items()) {
      ASSERT_EQ(ext->itemStorage()->object("D-" + item->itemID.raw_value()), std::nullopt) << item->itemID.raw_value();
    }
  }
}

// A large folder: its first page comes from the listing, the next from the listing kept; the
// working set's pass hands its items on in batches of the observer's size, one per call, from one
// listing, and then goes on with the next folder.
TEST_F(Enumerators, TheWorkingSetsPassHandsALargeFolderOnInBatches) {
  fmtest::TestEngine engine(fmtest::new_engine_id(), dir / "requests");
  ext->state()->deliver({"Work|" + engine.engine_id()});
  const std::string folder = engine.engine_id() + "|many";  // the stand-in lists 450 files
  auto ws = enumerator(fp::ItemIdentifier::working_set.raw_value());

  const Answer first = list(folder);
  ASSERT_FALSE(first.error) << first.error->text();
  ASSERT_EQ(first.ids.size(), 200u);
  EXPECT_EQ(first.ids.front(), engine.engine_id() + "|many/f0");
  ASSERT_TRUE(first.next);
  const Answer next = list(folder, *first.next);
  ASSERT_EQ(next.ids.size(), 200u);
  EXPECT_EQ(next.ids.front(), engine.engine_id() + "|many/f200");
  EXPECT_EQ(engine.records().size(), 1u);

  std::vector<std::string> passed;
  for (const std::size_t expected : {200u, 200u, 50u}) {
    const Answer batch = changes(*ws);
    EXPECT_TRUE(batch.more);
    EXPECT_EQ(batch.ids.size(), expected);
    passed.insert(passed.end(), batch.ids.begin(), batch.ids.end());
  }
  ASSERT_EQ(passed.size(), 450u);
  EXPECT_EQ(std::set<std::string>(passed.begin(), passed.end()).size(), 450u);
  EXPECT_EQ(passed.back(), engine.engine_id() + "|many/f449");
  EXPECT_EQ(engine.records().size(), 2u);  // listed once for the pass
  // The folder is done: the pass goes on to its closing step.
  const Answer closing = changes(*ws);
  EXPECT_FALSE(closing.more);
  EXPECT_EQ(engine.records().size(), 2u);

  // A pass given up halfway (its enumerator invalidated) does not go on with that folder.
  enumerator(folder);
  const Answer half = changes(*ws);
  EXPECT_EQ(half.ids.size(), 200u);
  ws->invalidate();
  EXPECT_FALSE(changes(*ws).more);
}

// A folder asked for while its listing is on its way (an enumeration, and the working set's pass
// that follows it) is listed once, and every caller gets that listing's answer; asked for after
// the answer, it is listed anew.
TEST_F(Enumerators, AFolderAskedForWhileItsListingIsOnItsWayIsListedOnce) {
  fmtest::TestEngine engine(fmtest::new_engine_id(), dir / "requests");
  ext->state()->deliver({"Work|" + engine.engine_id()});
  const std::string folder = engine.engine_id() + "|delayed";  // the stand-in answers 1.5 s later
  auto first = std::make_shared<PageObserver>(200);
  auto second = std::make_shared<PageObserver>(200);
  enumerator(folder)->enumerate_items(first, fp::initial_page_sorted_by_name);
  ASSERT_TRUE(engine.wait_for_records(1));
  enumerator(folder)->enumerate_items(second, fp::initial_page_sorted_by_name);
  const Answer a = first->take(), b = second->take();
  // Its answer (the request echoed) is no listing: both fail alike, and nothing is kept.
  ASSERT_TRUE(a.error && b.error);
  EXPECT_EQ(a.error->text(), b.error->text());
  EXPECT_EQ(engine.records().size(), 1u);
  EXPECT_TRUE(list(folder).error);
  EXPECT_EQ(engine.records().size(), 2u);

  // The engine killed while both wait: each is told, neither gets an empty folder.
  const std::string unanswered = engine.engine_id() + "|silent";
  auto third = std::make_shared<PageObserver>(200);
  auto fourth = std::make_shared<PageObserver>(200);
  enumerator(unanswered)->enumerate_items(third, fp::initial_page_sorted_by_name);
  enumerator(unanswered)->enumerate_items(fourth, fp::initial_page_sorted_by_name);
  ASSERT_TRUE(engine.wait_for_records(3));
  engine.kill_hard();
  for (const auto& observer : {third, fourth}) {
    const Answer answer = observer->take();
    EXPECT_TRUE(answer.error);
    EXPECT_TRUE(answer.ids.empty());
  }
  EXPECT_EQ(engine.records().size(), 3u);
}

TEST_F(Enumerators, AWorkingSetPassRelistsThenReportsTheDrivesByIdentifier) {
  ext->state()->deliver({"Work|A1", "Home|B2"});
  ext->state()->setRootURL(root);
  // On disk: Work's folder under an older name, Home, a folder of a drive no longer configured,
  // the trash and an entry whose identifier cannot be had.
  for (const char* name : {"Was Work", "Home", "Old", ".Trash", "stray"}) fs::create_directories(root / name);
  manager->identifiers = {{"Was Work", "A1|0"},
                          {"Home", "B2|0"},
                          {"Old", "C3|0"},
                          {".Trash", fp::ItemIdentifier::trash_container.raw_value()}};
  ext->itemStorage()->set_object("A1-A1|1", fileItem("A1", 1).cacheValue(), std::chrono::seconds(10));

  enumerator(fp::ItemIdentifier::root_container.raw_value());
  enumerator("A1|0");  // no engine runs for A1: its re-listing reports nothing
  auto ws = enumerator(fp::ItemIdentifier::working_set.raw_value());

  const Answer first = changes(*ws);  // the root at the head is dropped, A1|0 is listed
  EXPECT_TRUE(first.more);
  EXPECT_TRUE(first.ids.empty());
  const Answer second = changes(*ws);  // A1|0 again, and it leaves the list
  EXPECT_TRUE(second.more);
  EXPECT_TRUE(ext->state()->recentEnumerators().empty());

  const Answer closing = changes(*ws);
  EXPECT_FALSE(closing.more);
  EXPECT_EQ(closing.deleted, std::vector<std::string>{"C3|0"});
  EXPECT_EQ(closing.ids, (std::vector<std::string>{"A1|0", "B2|0"}));
  EXPECT_EQ(closing.names, (std::vector<std::string>{"Work", "Home"}));
  EXPECT_EQ(ext->itemStorage()->object("A1-A1|1"), std::nullopt) << "a deletion empties the caches";
  EXPECT_EQ(closing.anchor.size(), 5u);
  EXPECT_NE(closing.anchor, first.anchor);

  // Before the application names any drive, the closing step reports nothing.
  auto fresh = std::make_unique<FerrymountFileProvider>(kDomain, FerrymountFileProvider::Options{dir / "caches2"});
  auto ws2 = std::dynamic_pointer_cast<FerrymountFileProviderItemEnumerator>(
      fresh->enumerator(fp::ItemIdentifier::working_set, {}));
  const Answer unconfigured = changes(*ws2);
  EXPECT_FALSE(unconfigured.more);
  EXPECT_TRUE(unconfigured.ids.empty() && unconfigured.deleted.empty());

  // The top level and the trash report no changes of their own.
  auto top = enumerator(fp::ItemIdentifier::root_container.raw_value());
  const Answer none = changes(*top);
  EXPECT_FALSE(none.more);
  EXPECT_TRUE(none.deleted.empty() && none.ids.empty());
  std::optional<fp::SyncAnchor> anchor;
  top->current_sync_anchor([&](std::optional<fp::SyncAnchor> a) { anchor = a; });
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->size(), 5u);
}

}  // namespace
