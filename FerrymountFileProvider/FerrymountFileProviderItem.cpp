/*
 * Turns the engine's item JSON, framework items and cached text into one item type, and turns
 * items back into the keyed JSON and text that the item and listing caches store. fromJSON() reads
 * the engine's loose fields, accepting numbers given as floats, booleans or strings, and builds
 * composite "domain|id" identifiers. decode() reads only the strict form that encode() writes, and
 * every cache reader builds on it. Listings are written piece by piece through a sink and read
 * back one element at a time, so a whole listing never exists as a single JSON tree. The framework
 * accessors report the stored fields, and derive capabilities, user info and decorations from
 * permissions, storage class and parent.
 */
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <utf8proc.h>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

constexpr char kCompositeSeparator = '|';

// The clock counts nanoseconds in 64 bits (about ±292 years around 1970); seconds beyond that are
// held at its ends instead of wrapping.
constexpr std::int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;

// Whole seconds to a clock time: 1700000000 maps unchanged, while 1e12 seconds is held at
// kMaxSeconds rather than overflowing the nanosecond count.
Clock::time_point fromSeconds(std::int64_t seconds) {
  return Clock::time_point(std::chrono::seconds(std::clamp(seconds, -kMaxSeconds, kMaxSeconds)));
}

Clock::time_point fromFractionalSeconds(double seconds) {
  const double limit = static_cast<double>(kMaxSeconds);
  const std::chrono::duration<double> d(std::clamp(seconds, -limit, limit));
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(d));
}

double toFractionalSeconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A JSON number or boolean as a whole number: booleans count as 0 or 1, fractions are cut toward
// zero, and values beyond 64 bits are held at the ends of the range.
std::optional<std::int64_t> wholeNumber(const json& v) {
  // Order matters: booleans are tested first, and unsigned values before signed ones, so a value
  // above the int64 range is held at the maximum instead of wrapping; 2^63 + 5 becomes 2^63 - 1.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Truncation first: 3.9 gives 3 and -3.9 gives -3. The 9.2e18 bounds lie just inside the int64
    // range (about 9.22e18), so the cast below only receives values it can hold; 1e19 becomes the
    // maximum.
    const double d = std::trunc(v.get<double>());
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // Strings, null, arrays and objects are not numbers here; each caller picks its own default.
  return std::nullopt;
}

// Nullopt for a missing key and for a value wholeNumber() rejects alike, so callers' value_or()
// covers both cases.
std::optional<std::int64_t> wholeNumberAt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return wholeNumber(*it);
}

// A present but non-string value counts as absent, so a numeric "name" makes fromJSON() fail.
std::optional<std::string> stringAt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Seconds since 1970 with their fraction, as the default version texts carry them.
std::string timestampText(Clock::time_point t) {
  char buf[64];
  // Six decimals of fractional seconds, e.g. "1700000000.250000"; the clamped clock range fits the
  // buffer easily.
  std::snprintf(buf, sizeof buf, "%.6f", toFractionalSeconds(t));
  return buf;
}

std::string utcText(Clock::time_point t) {
  // Floors to whole seconds, so half a second before 1970 shows as 1969-12-31 23:59:59 rather than
  // rounding toward zero.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // When the seconds do not convert to a calendar date, the bare number is shown instead.
  if (!gmtime_r(&tt, &tm)) return std::to_string(seconds);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Walks the text one code point at a time; utf8proc_iterate gives a non-positive length for a
// malformed sequence, and the empty string counts as valid.
bool validUTF8(const std::string& text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0 || c < 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

// Splits at the first bar only: "drive-a|docs/a|b.txt" gives domain "drive-a" and id
// "docs/a|b.txt" with hasDomain true, while "report" gives the pseudo-domain, "report" as the id,
// and hasDomain false.
CompositeIdentifier splitItemIdentifier(std::string_view raw) {
  const auto bar = raw.find(kCompositeSeparator);
  if (bar == std::string_view::npos) return {kNoEngineDomain, std::string(raw), false};
  return {std::string(raw.substr(0, bar)), std::string(raw.substr(bar + 1)), true};
}

std::string composeItemIdentifier(std::string_view domain, std::string_view itemID) {
  std::string out;
  out.reserve(domain.size() + 1 + itemID.size());  // made once, kept by every item: no room to spare
  out += domain;
  out += kCompositeSeparator;
  out += itemID;
  return out;
}

// Delegates for the dates, then stamps both version texts with the current time.
FerrymountFileProviderItem::FerrymountFileProviderItem() : FerrymountFileProviderItem(Unstamped{}) {
  versionContentID = "content-id-" + timestampText(Clock::now());
  versionMetadataID = "metadata-" + timestampText(Clock::now());
}

// mTime is the clock's epoch (1970) and aTime the moment of construction; the version texts stay
// empty until the maker sets them.
FerrymountFileProviderItem::FerrymountFileProviderItem(Unstamped) : mTime(Clock::time_point{}), aTime(Clock::now()) {}

// The four required fields are checked before anything is built. The optional "size", "folder",
// "atime", "glacier" and "permissions" fall back to 0, false, `used` or now, STANDARD, and 0.
std::optional<FerrymountFileProviderItem> FerrymountFileProviderItem::fromJSON(const json& j,
                                                                                const std::string& domain,
                                                                                bool writableRoot,
                                                                                std::optional<Date> used) {
  if (!j.is_object()) return std::nullopt;
  const auto name = stringAt(j, "name");
  auto parent = stringAt(j, "parentID");
  auto id = stringAt(j, "itemID");
  const auto mtime = wholeNumberAt(j, "mtime");
  if (!name || !parent || !id || !mtime) return std::nullopt;

  FerrymountFileProviderItem item{Unstamped{}};
  // The drive's name lives on in the item's identifiers only.
  std::string_view itemDomain = domain;
  item.writableRoot = writableRoot;
  item.name = *name;
  item.size = wholeNumberAt(j, "size").value_or(0);
  item.folder = wholeNumberAt(j, "folder").value_or(0) != 0;

  // "root" and the framework's root identifier both become engine id "0", which is then composed
  // as "<domain>|0".
  if (*id == "root" || *id == kRootContainerIdentifier) *id = "0";
  if (*parent == "root") *parent = "0";
  // A parent or id that already carries "domain|" overrides the given domain, and the id's domain
  // wins over the parent's. With domain "d0", parent "d1|docs" and id "d2|x", the result is parent
  // "d2|docs" and item "d2|x".
  CompositeIdentifier p = splitItemIdentifier(*parent), i = splitItemIdentifier(*id);
  if (p.hasDomain) {
    itemDomain = p.domain;
    *parent = p.itemID;
  }
  if (i.hasDomain) {
    itemDomain = i.domain;
    *id = i.itemID;
  }
  // Parent "00" puts the item directly under the framework root. Its id gets "|0" appended instead
  // of a domain prefix, so "drive-a" becomes "drive-a|0".
  if (*parent == "00") {
    // A drive's top folder: its record carries the drive's stable identifier as the item id.
    item.parentID = ItemIdentifier::root_container;
    item.itemID = ItemIdentifier(*id + "|0");
  } else {
    item.parentID = ItemIdentifier(composeItemIdentifier(itemDomain, *parent));
    item.itemID = ItemIdentifier(composeItemIdentifier(itemDomain, *id));
  }

  item.mTime = fromSeconds(*mtime);
  // An engine "atime" takes precedence over `used`; with neither, aTime keeps the construction
  // time.
  if (const auto atime = wholeNumberAt(j, "atime")) {
    item.aTime = fromSeconds(*atime);
  } else if (used) {
    item.aTime = *used;
  }
  // Fixed version texts, so the same engine record read twice yields equal versions.
  item.versionContentID = "content-id";
  item.versionMetadataID = "metadata-id";

  // Only 4 and 5 change the storage class; any other value, or none, leaves "STANDARD".
  const auto glacier = wholeNumberAt(j, "glacier").value_or(0);
  if (glacier == 4) item.storageClass = "GLACIER";
  if (glacier == 5) item.storageClass = "DEEP_ARCHIVE";

  const std::string& raw = item.itemID.raw_value();
  // The check runs on the composed id, so either word anywhere in the domain or path turns
  // writableRoot off.
  if (raw.find("teamDrives") != std::string::npos || raw.find("sharedWithMe") != std::string::npos) {
    item.writableRoot = false;
  }

  // Permissions may be a number, read like the other whole numbers, or text read in base 10
  // ("0755" is 755, not octal). Text that is not wholly a decimal integer, such as "42 ", leaves
  // 0.
  if (const auto it = j.find("permissions"); it != j.end()) {
    std::int64_t bits = 0;
    if (const auto n = wholeNumber(*it)) {
      bits = *n;
    } else if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      std::int64_t parsed = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size()) bits = parsed;
    }
    // Only the low 16 bits are kept: 70000 becomes 4464, and -1 becomes 0xFFFF.
    item.permissions = static_cast<std::uint16_t>(static_cast<std::uint64_t>(bits) & 0xFFFFu);
  }
  return item;
}

// Both parent and id are the trash container, and mTime stays at 1970 from the plain constructor.
FerrymountFileProviderItem FerrymountFileProviderItem::trashItem(const std::string&) {
  FerrymountFileProviderItem item;
  item.name = "trash";
  item.folder = true;
  item.parentID = ItemIdentifier::trash_container;
  item.itemID = ItemIdentifier::trash_container;
  item.writableRoot = true;
  return item;
}

// The root is its own parent, so it gets the bucket badge from decorations() and, when not
// writable, "isBucket" from user_info(). Unlike the trash, it is dated now each time it is made.
FerrymountFileProviderItem FerrymountFileProviderItem::rootItem(const std::string&, bool writableRoot) {
  FerrymountFileProviderItem item;
  item.name = "Ferrymount";
  item.folder = true;
  item.parentID = ItemIdentifier::root_container;
  item.itemID = ItemIdentifier::root_container;
  item.mTime = Clock::now();
  item.writableRoot = writableRoot;
  return item;
}

// Only the version texts are checked for UTF-8. Permissions, storage class and writableRoot keep
// their defaults, so capabilities() grants full rights, and aTime is the moment of the copy.
std::optional<FerrymountFileProviderItem> FerrymountFileProviderItem::fromItem(const fp::Item& source) {
  const fp::ItemVersion version = source.item_version();
  if (!validUTF8(version.content_version) || !validUTF8(version.metadata_version)) return std::nullopt;
  FerrymountFileProviderItem item;
  item.name = source.filename();
  item.size = source.document_size().value_or(0);
  // Equality, not conformance: only the directory type makes a folder.
  item.folder = source.content_type() == fp::content_type::directory;
  item.itemID = source.item_identifier();
  item.parentID = source.parent_item_identifier();
  item.versionContentID = version.content_version;
  item.versionMetadataID = version.metadata_version;
  item.mTime = source.content_modification_date().value_or(Clock::time_point{});
  return item;
}

// Logs every call at debug level, then decides from the owner-write bit. 0644 gives full rights,
// and so does 0; 0444 gives reading and writing to a folder and reading alone to a file.
fp::ItemCapabilities FerrymountFileProviderItem::capabilities() const {
  Logger::shared().debug("checking capabilities", {{"itemID", itemID.raw_value()},
                                                   {"permissions", std::to_string(permissions)},
                                                   {"folder", folder ? "true" : "false"}});
  namespace cap = fp::capability;
  if ((permissions & kOwnerWrite) != 0 || permissions == 0) {
    return cap::reading | cap::writing | cap::renaming | cap::deleting;
  }
  // For a folder, writing means adding items to it.
  if (folder) return cap::reading | cap::writing;
  return cap::reading;
}

std::string FerrymountFileProviderItem::content_type() const {
  return folder ? fp::content_type::directory : fp::content_type::content;
}

// The same flags for every item; restrictions come only through capabilities().
fp::FileSystemFlags FerrymountFileProviderItem::file_system_flags() const {
  return fp::fs_flag::user_readable | fp::fs_flag::user_writable;
}

// DEEP_ARCHIVE is reported as GLACIER_DEEP_ARCHIVE; STANDARD and any other class add no
// "storageClass" key.
std::map<std::string, fp::UserInfoValue> FerrymountFileProviderItem::user_info() const {
  std::map<std::string, fp::UserInfoValue> info;
  if (storageClass == "GLACIER") info["storageClass"] = std::string("GLACIER");
  if (storageClass == "DEEP_ARCHIVE") info["storageClass"] = std::string("GLACIER_DEEP_ARCHIVE");
  // Only items whose parent is the root, the root included, can be buckets, and only when
  // writableRoot is false.
  if (parentID == ItemIdentifier::root_container && !writableRoot) info["isBucket"] = std::int64_t{1};
  if (folder) info["isFolder"] = std::int64_t{1};
  return info;
}

// The bucket badge takes precedence: a root-level item in GLACIER shows the badge alone.
std::optional<std::vector<std::string>> FerrymountFileProviderItem::decorations() const {
  if (parentID == ItemIdentifier::root_container) return std::vector<std::string>{kBucketBadgeDecoration};
  if (storageClass == "GLACIER") return std::vector<std::string>{kGlacierDecoration};
  if (storageClass == "DEEP_ARCHIVE") return std::vector<std::string>{kDeepArchiveDecoration};
  return std::nullopt;
}

// One-line log text with dates in UTC; an undated item shows "m:1970-01-01 00:00:00 +0000".
std::string FerrymountFileProviderItem::description() const {
  return "n: " + name + " s:" + std::to_string(size) + " f:" + (folder ? "true" : "false") + " m:" + utcText(mTime) +
         " id:" + itemID.raw_value() + " parent:" + parentID.raw_value() + ", cv:" + versionContentID +
         " mv:" + versionMetadataID;
}

// Dates become fractional seconds under "mTime" and "aTime", spelled unlike the engine's "mtime"
// and "atime", so engine JSON fails decode().
json FerrymountFileProviderItem::encode() const {
  json j = json::object();
  j["name"] = name;
  j["size"] = size;
  j["folder"] = folder;
  j["parentID"] = parentID.raw_value();
  j["itemID"] = itemID.raw_value();
  j["mTime"] = toFractionalSeconds(mTime);
  j["aTime"] = toFractionalSeconds(aTime);
  j["versionContentID"] = versionContentID;
  j["versionMetadataID"] = versionMetadataID;
  j["storageClass"] = storageClass;
  j["permissions"] = permissions;
  return j;
}

// Keys are checked in a fixed order and only the first bad one is reported; a size of 1.5 gives
// `key "size" is missing or of another kind`. writableRoot is not stored and stays false.
std::optional<FerrymountFileProviderItem> FerrymountFileProviderItem::decode(const json& j, std::string* error) {
  auto fail = [&](const char* key) -> std::optional<FerrymountFileProviderItem> {
    if (error) *error = std::string("key \"") + key + "\" is missing or of another kind";
    return std::nullopt;
  };
  if (!j.is_object()) {
    if (error) *error = "not an object";
    return std::nullopt;
  }
  auto text = [&](const char* key) -> const std::string* {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto number = [&](const char* key) -> const json* {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? &*it : nullptr;
  };

  FerrymountFileProviderItem item{Unstamped{}};
  if (const auto* v = text("name")) item.name = *v; else return fail("name");
  // Size must be an integer, so wholeNumber() cannot fail here; an unsigned value beyond the
  // signed range is held at the maximum.
  if (const auto* v = number("size"); v && v->is_number_integer()) item.size = *wholeNumber(*v); else return fail("size");
  if (const auto it = j.find("folder"); it != j.end() && it->is_boolean()) item.folder = it->get<bool>();
  else return fail("folder");
  if (const auto* v = text("parentID")) item.parentID = ItemIdentifier(*v); else return fail("parentID");
  if (const auto* v = text("itemID")) item.itemID = ItemIdentifier(*v); else return fail("itemID");
  // Dates accept integer or float seconds, clamped like fromJSON()'s.
  if (const auto* v = number("mTime")) item.mTime = fromFractionalSeconds(v->get<double>()); else return fail("mTime");
  if (const auto* v = number("aTime")) item.aTime = fromFractionalSeconds(v->get<double>()); else return fail("aTime");
  if (const auto* v = text("versionMetadataID")) item.versionMetadataID = *v; else return fail("versionMetadataID");
  if (const auto* v = text("versionContentID")) item.versionContentID = *v; else return fail("versionContentID");
  if (const auto* v = text("storageClass")) item.storageClass = *v; else return fail("storageClass");
  // Permissions must be an integer from 0 to 0xFFFF. Unlike fromJSON(), an out-of-range value
  // fails instead of being masked.
  if (const auto* v = number("permissions"); v && v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
                                             v->get<std::int64_t>() <= 0xFFFF) {
    item.permissions = static_cast<std::uint16_t>(v->get<std::int64_t>());
  } else {
    return fail("permissions");
  }
  return item;
}

// One item's stored bytes: the compact dump of encode(), which fromCacheValue() reads back.
std::string FerrymountFileProviderItem::cacheValue() const { return encode().dump(); }

namespace {

// The text of a JSON array of the encoded items, handed to `sink` one item at a time: the whole
// listing is never built as JSON first. `forEach(write)` calls `write` with each item in turn.
template <typename ForEach>
void writeListCacheValue(ForEach forEach, const std::function<void(std::string_view)>& sink) {
  // A comma goes before each item but the first, so an empty listing is "[]".
  sink("[");
  bool first = true;
  forEach([&](const FerrymountFileProviderItem& item) {
    if (!first) sink(",");
    first = false;
    sink(item.cacheValue());
  });
  sink("]");
}

template <typename Items, typename Get>
std::string listCacheValue(const Items& items, Get get) {
  std::string text;
  const auto forEach = [&](const auto& write) {
    for (const auto& item : items) write(get(item));
  };
  writeListCacheValue(forEach, [&](std::string_view piece) {
    // The first piece after "[" is the first item, or "]" for an empty listing, so the reserve
    // happens once. 100 items with an 80-byte first item reserve 2 + 100 × (80 + 1 + 10) = 9102
    // bytes.
    if (text.size() == 1) {
      // Room for entries a little longer than the first: a large listing's text then grows once
      // or not at all, where doubling would hold it up to one and a half times at each step.
      text.reserve(2 + items.size() * (piece.size() + 1 + piece.size() / 8));
    }
    text += piece;
  });
  return text;
}

}  // namespace

// Adapts the caller's forEach, which takes std::function writers, to the generic writer that
// writeListCacheValue() hands out.
void FerrymountFileProviderItem::writeCacheValue(const std::function<void(const Write& write)>& forEach,
                                                 const std::function<void(std::string_view)>& sink) {
  writeListCacheValue([&](const auto& write) { forEach(Write(write)); }, sink);
}

std::string FerrymountFileProviderItem::cacheValue(const std::vector<FerrymountFileProviderItem>& items) {
  // get returns a reference, so each item is encoded where it lies.
  return listCacheValue(items, [](const FerrymountFileProviderItem& item) -> const auto& { return item; });
}

// Parsing does not throw: malformed text gives nullopt, as does any decode() failure.
std::optional<FerrymountFileProviderItem> FerrymountFileProviderItem::fromCacheValue(const std::string& value) {
  const json j = json::parse(value, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return decode(j);
}

// A page from 0 with the largest count holds every item. The result is nullopt when the text is
// not JSON, is not an array, or has an element decode() rejects.
std::optional<std::vector<FerrymountFileProviderItem>> FerrymountFileProviderItem::listFromCacheValue(
    const std::string& value) {
  auto page = pageFromCacheValue(value, 0, std::numeric_limits<std::size_t>::max());
  if (!page) return std::nullopt;
  return std::move(page->items);
}

namespace {

// The page of a listing's value, given as a text or a stream.
template <typename Value>
std::optional<FerrymountFileProviderItem::CachedPage> pageOfListing(Value& value, std::size_t from, std::size_t count) {
  // whole turns false at the first element decode() rejects; after that, elements are skipped and
  // the page is dropped at the end.
  FerrymountFileProviderItem::CachedPage page;
  bool whole = true, isArray = false;
  const bool read = readArrayElements(
      value,
      [&](json& entry) {
        if (!whole) return;
        // Every entry is read, so one that cannot be is found wherever it is.
        auto item = FerrymountFileProviderItem::decode(entry);
        if (!item) {
          whole = false;
        } else if (page.total >= from && page.total - from < count) {
          page.items.push_back(std::move(*item));
        }
        ++page.total;
      },
      &isArray);
  // Text that parses but is not an array, such as one cached item, fails here too.
  if (!read || !isArray || !whole) return std::nullopt;
  return page;
}

template <typename Text>
bool readElements(Text& text, const std::function<void(json&)>& take, bool* isArray, json* whole) {
  bool array = false;
  // Depth 1 is a direct element of the top-level array. "value" marks a finished scalar, and
  // object_end or array_end a finished object or array. Deeper events pass, so each element is
  // built whole before it is handed over.
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Only an array at the top sets array; for any other top-level value, the callback keeps
    // everything and the value is built whole.
    if (depth == 0 && event == json::parse_event_t::array_start) array = true;
    if (!array || depth != 1) return true;
    const bool element = event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
                         event == json::parse_event_t::value;
    if (!element) return true;
    take(parsed);
    return false;  // dropped from the array being built
  };
  // Malformed text gives a discarded value rather than a throw; isArray still reflects what was
  // seen before the failure.
  json parsed = json::parse(text, callback, false);
  *isArray = array;
  if (parsed.is_discarded()) return false;
  // For a top-level non-array, the built value is moved into *whole when one is given. An array's
  // elements have already gone to take.
  if (!array && whole) *whole = std::move(parsed);
  return true;
}

}  // namespace

// Both overloads share pageOfListing(); the stream one parses as it reads, so a listing file need
// not be loaded whole first.
std::optional<FerrymountFileProviderItem::CachedPage> FerrymountFileProviderItem::pageFromCacheValue(
    const std::string& value, std::size_t from, std::size_t count) {
  return pageOfListing(value, from, count);
}

std::optional<FerrymountFileProviderItem::CachedPage> FerrymountFileProviderItem::pageFromCacheValue(
    std::istream& value, std::size_t from, std::size_t count) {
  return pageOfListing(value, from, count);
}

bool readArrayElements(const std::string& text, const std::function<void(json&)>& take, bool* isArray, json* whole) {
  return readElements(text, take, isArray, whole);
}

bool readArrayElements(std::istream& text, const std::function<void(json&)>& take, bool* isArray, json* whole) {
  return readElements(text, take, isArray, whole);
}

}  // namespace ferrymount
