// The extension's one item type: a drive's file or folder, a drive's top folder, the domain's root
// container or the trash, built from the engine's item JSON and kept by the listing and item caches
// in its keyed form.
//
// Composite item identifiers: every item of a drive is "<drive domain>|<engine item id>", a drive's
// top folder "<drive domain>|0". The framework's own containers keep their identifiers, which hold
// no "|" and belong to the pseudo-domain "ferrymount". An identifier is split at its first "|" only:
// engine ids are often paths, and a path may itself hold "|".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/types.h"

namespace ferrymount {

inline constexpr char kBucketBadgeDecoration[] = "com.ferrymount.fmfs.FerrymountFileProvider.bucket_badge";
inline constexpr char kGlacierDecoration[] = "com.ferrymount.fmfs.FerrymountFileProvider.glacier";
inline constexpr char kDeepArchiveDecoration[] = "com.ferrymount.fmfs.FerrymountFileProvider.deep_archive";

// The owner-write permission bit, which decides whether an item may be changed.
inline constexpr std::uint16_t kOwnerWrite = 0200;

// Reads a JSON text that should be an array one element at a time: `take` is handed each element,
// which is dropped after it, so a long listing is never held whole as JSON beside its items.
// `*isArray` tells whether the text is an array and, when it is not, `*whole` (if given) holds the
// value read. False when the text is not JSON: what `take` was handed until then is to be dropped.
bool readArrayElements(const std::string& text, const std::function<void(nlohmann::json&)>& take, bool* isArray,
                       nlohmann::json* whole = nullptr);
// The same for a text read from a stream as it goes (a cached listing in its file).
bool readArrayElements(std::istream& text, const std::function<void(nlohmann::json&)>& take, bool* isArray,
                       nlohmann::json* whole = nullptr);

struct CompositeIdentifier {
  std::string domain;  // "ferrymount" for an identifier without "|"
  std::string itemID;  // the engine item id, or the whole raw value
  bool hasDomain = false;
};
CompositeIdentifier splitItemIdentifier(std::string_view raw);
std::string composeItemIdentifier(std::string_view domain, std::string_view itemID);

class FerrymountFileProviderItem : public fm::fileprovider::Item {
 public:
  using Date = fm::fileprovider::Date;
  using ItemIdentifier = fm::fileprovider::ItemIdentifier;

  // The plain item: a file named "" in the working set, dated 1970, with a version stamped now.
  FerrymountFileProviderItem();

  // An item from one engine item JSON object; nullopt when "name", "parentID" or "itemID" is not a
  // string or "mtime" is not a number. Without an "atime" the item was last used `used` (now when
  // not given): the items made again and again from one listing are then the same each time.
  static std::optional<FerrymountFileProviderItem> fromJSON(const nlohmann::json& json, const std::string& domain,
                                                            bool writableRoot, std::optional<Date> used = std::nullopt);
  static FerrymountFileProviderItem trashItem(const std::string& domain);
  static FerrymountFileProviderItem rootItem(const std::string& domain, bool writableRoot);
  // A copy of any framework item; nullopt when its version texts are not UTF-8.
  static std::optional<FerrymountFileProviderItem> fromItem(const fm::fileprovider::Item& item);

  // The keyed form: eleven keys, without the domain and the writable-root flag.
  nlohmann::json encode() const;
  // Fails (nullopt, and why in *error) when a key is missing or holds a value of another kind.
  static std::optional<FerrymountFileProviderItem> decode(const nlohmann::json& json, std::string* error = nullptr);
  // The bytes the caches store for one item and for a folder's listing.
  std::string cacheValue() const;
  static std::string cacheValue(const std::vector<FerrymountFileProviderItem>& items);
  // A listing's bytes in pieces, as they are made: `forEach(write)` calls `write` with each item in
  // turn, so that the items need not all be made at once.
  using Write = std::function<void(const FerrymountFileProviderItem&)>;
  static void writeCacheValue(const std::function<void(const Write& write)>& forEach,
                              const std::function<void(std::string_view)>& sink);
  static std::optional<FerrymountFileProviderItem> fromCacheValue(const std::string& value);
  static std::optional<std::vector<FerrymountFileProviderItem>> listFromCacheValue(const std::string& value);
  // The items [from, from + count) of a listing's cached value, and how many it holds in all: a
  // page of a large listing without the rest of it. Nullopt as for listFromCacheValue().
  struct CachedPage {
    std::vector<FerrymountFileProviderItem> items;
    std::size_t total = 0;
  };
  static std::optional<CachedPage> pageFromCacheValue(const std::string& value, std::size_t from, std::size_t count);
  static std::optional<CachedPage> pageFromCacheValue(std::istream& value, std::size_t from, std::size_t count);

  // fm::fileprovider::Item
  ItemIdentifier item_identifier() const override { return itemID; }
  ItemIdentifier parent_item_identifier() const override { return parentID; }
  std::string filename() const override { return name; }
  fm::fileprovider::ItemCapabilities capabilities() const override;
  std::string content_type() const override;
  fm::fileprovider::FileSystemFlags file_system_flags() const override;
  std::optional<std::int64_t> document_size() const override { return size; }
  std::int64_t child_item_count() const override { return 0; }
  std::optional<Date> creation_date() const override { return mTime; }
  std::optional<Date> content_modification_date() const override { return mTime; }
  std::optional<Date> last_used_date() const override { return aTime; }
  std::optional<std::string> tag_data() const override { return std::nullopt; }
  fm::fileprovider::ItemVersion item_version() const override { return {versionContentID, versionMetadataID}; }
  std::string symlink_target_path() const override { return ""; }
  std::map<std::string, fm::fileprovider::UserInfoValue> user_info() const override;
  std::optional<std::vector<std::string>> decorations() const override;
  std::string description() const override;

  bool folder = false;
  std::int64_t size = 0;
  Date mTime{};
  Date aTime;
  std::string versionContentID;
  std::string versionMetadataID;
  std::string storageClass = "STANDARD";
  std::string name;
  ItemIdentifier itemID = ItemIdentifier::working_set;
  ItemIdentifier parentID = ItemIdentifier::working_set;
  bool writableRoot = false;
  std::uint16_t permissions = 0;

 private:
  // An item whose versions its maker sets (an item read from the engine or a cache): no stamps
  // made only to be replaced, once for each item of a long listing.
  struct Unstamped {};
  explicit FerrymountFileProviderItem(Unstamped);
};

}  // namespace ferrymount
