// The extension's item type: engine item JSON in, the properties the service host reads out, and
// the keyed form the caches store.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FerrymountFileProvider/FerrymountFileProviderItem.h"

namespace fp = fm::fileprovider;
using ferrymount::FerrymountFileProviderItem;
using nlohmann::json;

namespace {

// Tests the item type that turns engine JSON records into file-provider items, with the
// framework's root container identifier, the drive badge and the storage-class decorations as
// constants. The table test builds each record through fromJSON with a domain and a writable-root
// flag, then compares only the keys the row names against a flattened view of the item. The other
// tests cover the log description and dates, rejected records, the fixed trash and root items, and
// the cache encoding. That encoding is checked for single items, lists, piecewise writing and
// paged reads. The last test covers copies of framework items. kAllFour is the capability mask
// every row expects when permissions give no limit: zero bits, no key, 0644, or text that is no
// number.
constexpr int kAllFour = 1 | 2 | 8 | 32;
// Every folder row that checks caps expects this mask, including the 0555 folder and the drive top
// folders.
constexpr int kReadWrite = 1 | 2;
constexpr std::int64_t kAug3 = 1659538288;  // 2022-08-03 14:51:28 UTC
// As an itemID this identifier becomes id 0 ("D|0"), but as a parentID it is kept and prefixed
// ("D|" + kRoot), as the first two rows show.
const std::string kRoot = "NSFileProviderRootContainerItemIdentifier";
// Top folders in the "ferrymount" domain carry this decoration alone, even when a storage-class
// decoration would apply.
const std::string kBadge = "com.ferrymount.fmfs.FerrymountFileProvider.bucket_badge";
// Expected for glacier value 4; values 1 and 3 give no decoration.
const std::string kGlacier = "com.ferrymount.fmfs.FerrymountFileProvider.glacier";
// Expected for glacier value 5.
const std::string kDeep = "com.ferrymount.fmfs.FerrymountFileProvider.deep_archive";

// value() throws bad_optional_access when the date is absent, so a missing date fails the test
// instead of yielding a number.
std::int64_t seconds(std::optional<fp::Date> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d.value().time_since_epoch()).count();
}

// std::visit assigns whichever alternative the value holds, so numbers stay JSON numbers and
// strings stay strings, matching literals such as {"isBucket", 1}.
json userInfo(const fp::Item& item) {
  json out = json::object();
  for (const auto& [k, v] : item.user_info()) {
    std::visit([&](const auto& x) { out[k] = x; }, v);
  }
  return out;
}

// What the host sees of an item, as one JSON object, so a table row can name just what it checks.
json view(const fp::Item& item) {
  // Absent decorations become JSON null below, so a row can expect nullptr rather than an empty
  // list.
  const auto decorations = item.decorations();
  return {{"id", item.item_identifier().raw_value()},
          {"parent", item.parent_item_identifier().raw_value()},
          {"name", item.filename()},
          {"size", item.document_size().value()},
          {"type", item.content_type()},
          {"caps", item.capabilities()},
          {"mtime", seconds(item.content_modification_date())},
          {"userInfo", userInfo(item)},
          {"decorations", decorations ? json(*decorations) : json(nullptr)},
          {"version", {item.item_version().content_version, item.item_version().metadata_version}}};
}

// Builds the smallest record fromJSON accepts; extra keys replace the base ones at the top level.
json engineItem(json extra) {
  json j = {{"name", "a.txt"}, {"parentID", "0"}, {"itemID", "123"}, {"mtime", kAug3}};
  // The is_object guard means a null argument skips update and leaves the base record unchanged.
  if (extra.is_object()) j.update(extra);
  return j;
}

// One table case: the record, the domain and writable-root flag passed to fromJSON, and the subset
// of view() keys to compare.
struct Row {
  const char* what;
  json engine;
  std::string domain;
  bool writableRoot;
  json expected;  // the keys of view() that this row checks
};

TEST(FerrymountFileProviderItem, EngineItemsBecomeTheItemsTheHostSees) {
  // Ids take the form "drive|id". A parentID of "00" in domain "ferrymount" marks a drive's top
  // folder, whose drive is its own itemID, giving "A1B2|0" under the root. When both ids are
  // composite, the item's drive wins, so "P|5" becomes parent "Q|5". Permissions are decimal forms
  // of octal modes: 420 is 0644, 292 is 0444, 365 is 0555.
  const std::vector<Row> rows = {
      {"a drive's top folder",
       {{"name", "Work"}, {"size", 0}, {"folder", true}, {"parentID", "00"}, {"itemID", "A1B2"}, {"permissions", 550},
        {"mtime", kAug3}},
       "ferrymount", false,
       {{"id", "A1B2|0"}, {"parent", kRoot}, {"name", "Work"}, {"size", 0}, {"type", "public.directory"},
        {"caps", kReadWrite}, {"mtime", kAug3}, {"userInfo", {{"isBucket", 1}, {"isFolder", 1}}},
        {"decorations", {kBadge}}, {"version", {"content-id", "metadata-id"}}}},
      {"the engine's fixed root item",
       {{"name", "ferrymount"}, {"folder", true}, {"parentID", kRoot}, {"itemID", "root"}, {"permissions", 360},
        {"mtime", 0}},
       "D", false,
       {{"id", "D|0"}, {"parent", "D|" + kRoot}, {"caps", kReadWrite}, {"userInfo", {{"isFolder", 1}}},
        {"decorations", nullptr}}},
      {"item id 0", engineItem({{"itemID", "0"}}), "D", false, {{"id", "D|0"}, {"parent", "D|0"}}},
      {"item id of the root container", engineItem({{"itemID", kRoot}}), "D", false, {{"id", "D|0"}}},
      {"parent id root", engineItem({{"parentID", "root"}}), "D", false, {{"id", "D|123"}, {"parent", "D|0"}}},
      {"both ids composite: the item's drive counts", engineItem({{"parentID", "P|5"}, {"itemID", "Q|6"}}), "D", false,
       {{"id", "Q|6"}, {"parent", "Q|5"}}},
      {"only the parent composite", engineItem({{"parentID", "P|5"}, {"itemID", "6"}}), "D", false,
       {{"id", "P|6"}, {"parent", "P|5"}}},
      {"an engine id holding '|' stays whole", engineItem({{"parentID", "D|dir|x"}, {"itemID", "D|dir|x/a|b"}}), "D",
       false, {{"id", "D|dir|x/a|b"}, {"parent", "D|dir|x"}}},
      {"5 GiB", engineItem({{"size", 5368709120LL}}), "D", false, {{"size", 5368709120LL}}},
      {"no size", engineItem({}), "D", false, {{"size", 0}, {"type", "public.content"}}},
      {"before 1970", engineItem({{"mtime", -86400}}), "D", false, {{"mtime", -86400}}},
      {"a symbolic link lists as a folder", engineItem({{"folder", 2}}), "D", false,
       {{"type", "public.directory"}, {"userInfo", {{"isFolder", 1}}}}},
      {"folder false", engineItem({{"folder", false}}), "D", false, {{"type", "public.content"}}},
      {"deep archive folder", engineItem({{"folder", true}, {"glacier", 5}}), "D", false,
       {{"userInfo", {{"storageClass", "GLACIER_DEEP_ARCHIVE"}, {"isFolder", 1}}}, {"decorations", {kDeep}}}},
      {"glacier file", engineItem({{"glacier", 4}}), "D", false,
       {{"userInfo", {{"storageClass", "GLACIER"}}}, {"decorations", {kGlacier}}}},
      {"glacier top folder keeps only the badge",
       engineItem({{"parentID", "00"}, {"itemID", "B2"}, {"folder", true}, {"glacier", 4}}), "ferrymount", false,
       {{"decorations", {kBadge}}, {"userInfo", {{"storageClass", "GLACIER"}, {"isBucket", 1}, {"isFolder", 1}}}}},
      {"glacier 1", engineItem({{"glacier", 1}}), "D", false, {{"decorations", nullptr}, {"userInfo", json::object()}}},
      {"glacier 3", engineItem({{"glacier", 3}}), "D", false, {{"decorations", nullptr}}},
      {"no permission bits", engineItem({{"permissions", 0}}), "D", false, {{"caps", kAllFour}}},
      {"no permissions key", engineItem({}), "D", false, {{"caps", kAllFour}}},
      {"0644 file", engineItem({{"permissions", 420}}), "D", false, {{"caps", kAllFour}}},
      {"0444 file", engineItem({{"permissions", 292}}), "D", false, {{"caps", 1}}},
      {"0555 folder", engineItem({{"permissions", 365}, {"folder", true}}), "D", false, {{"caps", kReadWrite}}},
      {"permissions as decimal text", engineItem({{"permissions", "292"}}), "D", false, {{"caps", 1}}},
      {"permissions text that is no number", engineItem({{"permissions", "r--"}}), "D", false, {{"caps", kAllFour}}},
      {"only the low 16 bits count", engineItem({{"permissions", 65536 + 292}}), "D", false, {{"caps", 1}}},
      {"writable top level: no bucket", engineItem({{"parentID", "00"}, {"itemID", "C3"}}), "ferrymount", true,
       {{"userInfo", json::object()}}},
      {"shared drives are never writable at the top",
       engineItem({{"parentID", "00"}, {"itemID", "teamDrives-C3"}}), "ferrymount", true,
       {{"userInfo", {{"isBucket", 1}}}}},
  };
  // Each row is checked on its own so one bad record does not hide the others.
  for (const auto& row : rows) {
    // Tags every failure inside this iteration with the row's label.
    SCOPED_TRACE(row.what);
    const auto item = FerrymountFileProviderItem::fromJSON(row.engine, row.domain, row.writableRoot);
    ASSERT_TRUE(item);
    const json seen = view(*item);
    // seen is const, so each key a row names must be one view() produces.
    for (const auto& [key, value] : row.expected.items()) EXPECT_EQ(seen[key], value) << key;
    // These three hold for every row regardless of folder, permissions or storage class.
    EXPECT_EQ(item->child_item_count(), 0);
    EXPECT_EQ(item->symlink_target_path(), "");
    EXPECT_EQ(item->file_system_flags(), fp::fs_flag::user_readable | fp::fs_flag::user_writable);
  }
}

// Checks the one-line text used in logs, the last-used date with and without "atime", and
// out-of-range modification times.
TEST(FerrymountFileProviderItem, DescriptionAndDatesReadAsTheLogShowsThem) {
  const auto item = FerrymountFileProviderItem::fromJSON(engineItem({{"size", 12}}), "D", false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->description(),
            "n: a.txt s:12 f:false m:2022-08-03 14:51:28 +0000 id:D|123 parent:D|0, cv:content-id mv:metadata-id");
  const auto early = FerrymountFileProviderItem::fromJSON(engineItem({{"mtime", -86400}}), "D", false);
  // A negative mtime (one day before the epoch) still formats as a calendar date rather than
  // failing.
  EXPECT_NE(early->description().find(" m:1969-12-31 00:00:00 +0000 "), std::string::npos);

  // Without "atime" the item was last used when it was built.
  const auto before = std::chrono::system_clock::now();
  // The time is taken before building, so a last-used date taken at build time cannot fall below
  // it.
  const auto fresh = FerrymountFileProviderItem::fromJSON(engineItem({}), "D", false);
  EXPECT_GE(fresh->last_used_date().value(), before);
  EXPECT_EQ(seconds(FerrymountFileProviderItem::fromJSON(engineItem({{"atime", 100}}), "D", false)->last_used_date()),
            100);
  // Dates beyond what the clock holds stay at its end instead of wrapping.
  const auto far = FerrymountFileProviderItem::fromJSON(engineItem({{"mtime", 40000000000LL}}), "D", false);
  // The clamped far date must still compare later than an ordinary date.
  EXPECT_GT(far->content_modification_date().value(), item->content_modification_date().value());
}

// fromJSON returns nothing unless the record is an object with string name, itemID and parentID
// and a numeric mtime.
TEST(FerrymountFileProviderItem, RecordsWithoutTheRequiredKeysAreNoItems) {
  const std::vector<std::pair<const char*, json>> bad = {
      {"no mtime", {{"name", "a"}, {"parentID", "0"}, {"itemID", "1"}}},
      {"mtime as text", engineItem({{"mtime", "1659538288"}})},
      {"no name", {{"parentID", "0"}, {"itemID", "1"}, {"mtime", 1}}},
      {"numeric item id", engineItem({{"itemID", 123}})},
      {"no parent id", {{"name", "a"}, {"itemID", "1"}, {"mtime", 1}}},
      {"not an object", json::array({1, 2})},
  };
  // Each rejected record is labelled so a failing case names itself.
  for (const auto& [what, j] : bad) EXPECT_FALSE(FerrymountFileProviderItem::fromJSON(j, "D", false)) << what;
}

// The fixed items exist without an engine record; the root's versions are generated, not supplied.
TEST(FerrymountFileProviderItem, TrashAndRootContainerItems) {
  const auto trash = FerrymountFileProviderItem::trashItem("D");
  EXPECT_EQ(trash.item_identifier(), fp::ItemIdentifier::trash_container);
  EXPECT_EQ(trash.filename(), "trash");
  EXPECT_EQ(userInfo(trash), json({{"isFolder", 1}}));
  EXPECT_FALSE(trash.decorations());
  // The cast is needed because capabilities() returns the framework's flag type, not an int.
  EXPECT_EQ(trash.capabilities(), static_cast<fp::ItemCapabilities>(kAllFour));

  const auto root = FerrymountFileProviderItem::rootItem("D", false);
  EXPECT_EQ(root.item_identifier(), fp::ItemIdentifier::root_container);
  EXPECT_EQ(root.filename(), "Ferrymount");
  EXPECT_EQ(userInfo(root), json({{"isBucket", 1}, {"isFolder", 1}}));
  EXPECT_EQ(root.decorations(), std::vector<std::string>{kBadge});
  // A writable root drops isBucket but stays a folder.
  EXPECT_EQ(userInfo(FerrymountFileProviderItem::rootItem("D", true)), json({{"isFolder", 1}}));
  // rfind with position 0 is a prefix test: it returns 0 only when the string starts with the
  // text.
  EXPECT_EQ(root.item_version().content_version.rfind("content-id-", 0), 0u);
  EXPECT_EQ(root.item_version().metadata_version.rfind("metadata-", 0), 0u);
  // The two milliseconds give the clock time to move, since the test expects a second root to get
  // different versions.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_NE(FerrymountFileProviderItem::rootItem("D", false).item_version(), root.item_version());
}

// Checks the stored form's key set, its round trip through the cache text, list and paged
// decoding, and rejection of incomplete or truncated values.
TEST(FerrymountFileProviderItem, TheKeyedFormKeepsItsElevenKeys) {
  auto top = FerrymountFileProviderItem::fromJSON(
      {{"name", "Work"}, {"folder", true}, {"parentID", "00"}, {"itemID", "A1"}, {"permissions", 550},
       {"mtime", -86400}, {"atime", 1700000000}, {"glacier", 5}, {"size", 5368709120LL}},
      "ferrymount", true);
  ASSERT_TRUE(top);
  const json form = top->encode();
  // Exactly eleven keys, so an added or dropped field fails here.
  EXPECT_EQ(form.size(), 11u);
  for (const char* key : {"name", "size", "folder", "parentID", "itemID", "mTime", "aTime", "versionContentID",
                          "versionMetadataID", "storageClass", "permissions"}) {
    EXPECT_TRUE(form.contains(key)) << key;
  }

  const auto back = FerrymountFileProviderItem::fromCacheValue(top->cacheValue());
  ASSERT_TRUE(back);
  // Encoding the decoded item must reproduce the same JSON, so no stored field is lost or altered.
  EXPECT_EQ(back->encode(), form);
  EXPECT_EQ(view(*back)["id"], "A1|0");
  EXPECT_EQ(back->size, 5368709120LL);
  EXPECT_EQ(seconds(back->content_modification_date()), -86400);
  // Glacier value 5 is stored as "DEEP_ARCHIVE", while userInfo shows "GLACIER_DEEP_ARCHIVE".
  EXPECT_EQ(back->storageClass, "DEEP_ARCHIVE");
  // The writable-root flag is not stored: the decoded top folder is a bucket again.
  EXPECT_FALSE(back->writableRoot);
  EXPECT_EQ(userInfo(*back)["isBucket"], 1);

  const auto list = FerrymountFileProviderItem::listFromCacheValue(
      FerrymountFileProviderItem::cacheValue({*top, FerrymountFileProviderItem::trashItem("D")}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].item_identifier(), fp::ItemIdentifier::trash_container);
  // Written in pieces, a listing's bytes are the same.
  const FerrymountFileProviderItem trash = FerrymountFileProviderItem::trashItem("D");
  std::string pieces;
  // The first callback is handed a write function to call once per item in order; the second
  // receives each text piece. Concatenated, the pieces must equal cacheValue of the same items.
  FerrymountFileProviderItem::writeCacheValue(
      [&](const FerrymountFileProviderItem::Write& write) {
        write(*top);
        write(trash);
      },
      [&](std::string_view piece) { pieces += piece; });
  EXPECT_EQ(pieces, FerrymountFileProviderItem::cacheValue({*top, trash}));

  // Each required key is tried missing and with the wrong type; the reason text must name the
  // missing key.
  for (const char* key : {"name", "folder", "mTime", "permissions"}) {
    json missing = form;
    missing.erase(key);
    std::string why;
    EXPECT_FALSE(FerrymountFileProviderItem::decode(missing, &why)) << key;
    EXPECT_NE(why.find(key), std::string::npos);
    json wrong = form;
    wrong[key] = json::array();
    EXPECT_FALSE(FerrymountFileProviderItem::decode(wrong)) << key;
  }
  // One stored record lacking required keys makes the whole list fail.
  EXPECT_FALSE(FerrymountFileProviderItem::listFromCacheValue("[{\"name\":\"x\"}]"));
  // A stored listing cut short, or not a list, is no listing (not the items before the cut).
  const std::string whole = FerrymountFileProviderItem::cacheValue({*top, *top});
  // Dropping the last five characters must reject the listing rather than return its leading
  // items.
  EXPECT_FALSE(FerrymountFileProviderItem::listFromCacheValue(whole.substr(0, whole.size() - 5)));
  // A single item's text is an object, not a list, so it is no listing.
  EXPECT_FALSE(FerrymountFileProviderItem::listFromCacheValue(top->cacheValue()));
  // An empty list is a valid listing with no items.
  EXPECT_EQ(FerrymountFileProviderItem::listFromCacheValue("[]")->size(), 0u);

  // A page read from a stream (a listing in its file) is the page read from the text, and a
  // broken listing is no page either way.
  const std::string three = FerrymountFileProviderItem::cacheValue({*top, trash, *top});
  // "[1," is both cut short and holds a non-object element.
  const std::string broken[] = {whole.substr(0, whole.size() - 5), top->cacheValue(), "[{\"name\":\"x\"}]", "[1,"};
  for (const std::string& value : {three, std::string("[]")}) {
    std::istringstream in(value);
    const auto fromText = FerrymountFileProviderItem::pageFromCacheValue(value, 1, 1);
    const auto fromStream = FerrymountFileProviderItem::pageFromCacheValue(in, 1, 1);
    ASSERT_TRUE(fromText && fromStream) << value;
    EXPECT_EQ(fromStream->total, fromText->total);
    ASSERT_EQ(fromStream->items.size(), fromText->items.size());
    for (std::size_t i = 0; i < fromText->items.size(); ++i) {
      EXPECT_EQ(fromStream->items[i].encode(), fromText->items[i].encode());
    }
  }
  EXPECT_EQ(FerrymountFileProviderItem::pageFromCacheValue(three, 1, 1)->items.at(0).item_identifier(),
            fp::ItemIdentifier::trash_container);
  // A wide page of 0 to 10 still fails on broken input, so no partial page comes back.
  for (const std::string& value : broken) {
    std::istringstream in(value);
    EXPECT_FALSE(FerrymountFileProviderItem::pageFromCacheValue(in, 0, 10)) << value;
  }
  EXPECT_FALSE(FerrymountFileProviderItem::fromCacheValue("not json"));
}

// fromItem copies a framework item; only the directory type makes a folder, and a missing date
// becomes the epoch.
TEST(FerrymountFileProviderItem, CopiesOfFrameworkItems) {
  fp::BasicItem source;
  source.identifier = fp::ItemIdentifier("D|7");
  source.parent = fp::ItemIdentifier("D|0");
  source.name = "b";
  source.type = fp::content_type::folder;  // not the directory type: taken as a file
  source.size = 9;
  source.version = {"c1", "m1"};
  const auto copy = FerrymountFileProviderItem::fromItem(source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(view(*copy)["type"], "public.content");
  EXPECT_EQ(copy->size, 9);
  // The source sets no modification date, so the copy gets zero seconds.
  EXPECT_EQ(seconds(copy->content_modification_date()), 0);
  EXPECT_EQ(copy->item_version(), (fp::ItemVersion{"c1", "m1"}));
  // A content version whose bytes are not valid UTF-8 makes fromItem return nothing.
  source.version.content_version = "\xff\xfe";
  EXPECT_FALSE(FerrymountFileProviderItem::fromItem(source));
}

}  // namespace
