// The extension's enumerator: one per container the service asks about. It lists the container
// (the drives' top folders at the domain's top level, a drive folder through the drive's engine
// and the listing cache), cuts listings into pages, and reports changes: the working set re-lists
// the recently enumerated folders and then the drives' top folders; a drive folder reports the
// items its engine found deleted on the service.
//
// An enumerator keeps no listing of its own: a page carries its offset, the listing lives in the
// listing cache, the recently enumerated containers in the principal object's state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ferrymount/FmMessages.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"
#include "platform/fileprovider/extension.h"

namespace ferrymount {

// How long a listing and the items it delivered are served from the caches.
inline constexpr auto kListingLifetime = std::chrono::seconds(10);
// The page size used when the observer suggests none below 1.
inline constexpr int kDefaultPageSize = 200;

// A page holds the offset of its first item: 8 bytes, least significant first. The two initial
// pages read as 0; a shorter page fills the low bytes only, bytes after the eighth are ignored.
fm::fileprovider::Page pageForOffset(std::int64_t offset);
std::int64_t pageOffset(const fm::fileprovider::Page& page);

// `length` characters drawn uniformly from [a-zA-Z0-9].
std::string randomString(int length);
// A fresh sync anchor: 5 such characters. Anchors stand for no state; every answer gets a new one.
fm::fileprovider::SyncAnchor newSyncAnchor();

// The direct entries of a folder (hidden ones included), or nullopt when it cannot be read. A
// domain's folder is known from its host's item table, never read through its own mount.
std::optional<std::vector<std::filesystem::path>> securityScopedFileURLs(const std::filesystem::path& folder);

// The engine's {"error": kind, "message": reason} for what it could not do to an item: "unreachable",
// "unauthorized", "not_found" or any other kind.
fm::fileprovider::Error engineFailure(const nlohmann::json& reply, const fm::fileprovider::ItemIdentifier& item);

// Items as the observers get them: each item once, shared by the pages, the item cache's writer
// and the host until each is done with it.
using SharedItems = std::vector<std::shared_ptr<const FerrymountFileProviderItem>>;

// A drive folder's listing as the engine answered "enumerateItemsJSON": its items, or why there
// are none. Only a JSON array is a listing (an empty one is an empty folder); the empty text of a
// client that could not reach the engine, "{}" for a folder the engine does not know, the engine's
// {"error": ...} and anything unreadable are failures.
//
// A listing keeps the engine's text and where each item's entry starts in it; the items are made
// a slice at a time when asked for, so a large folder's items (about three times the text's size)
// are never all in memory at once. Copies share the text.
class Listing {
 public:
  Listing() = default;
  static Listing failed(fm::fileprovider::Error error) {
    Listing listing;
    listing.error = std::move(error);
    return listing;
  }

  std::optional<fm::fileprovider::Error> error;

  std::size_t size() const;
  // The items [from, to) (clipped to the listing), made anew for each call from the engine's text.
  SharedItems items(std::size_t from, std::size_t to) const;
  SharedItems items() const { return items(0, size()); }
  // Hands each item in turn to `take`, made a few at a time, until `take` answers false.
  void forEach(const std::function<bool(const FerrymountFileProviderItem&)>& take) const;

 private:
  friend Listing parseListing(std::string reply, const ReplyError& error, const fm::fileprovider::ItemIdentifier& folder,
                              const std::string& domain, bool writableRoot);
  struct Text {
    std::string text;
    std::vector<std::size_t> starts;  // where each item's entry begins
    fm::fileprovider::Date read;      // every item made from the text was last used then
    std::string domain;
    bool writableRoot = false;
  };
  std::shared_ptr<const Text> text_;
};
Listing parseListing(std::string reply, const ReplyError& error, const fm::fileprovider::ItemIdentifier& folder,
                     const std::string& domain, bool writableRoot);

SharedItems shareItems(std::vector<FerrymountFileProviderItem>&& items);
std::vector<fm::fileprovider::ItemPtr> itemPointers(const SharedItems& items, std::size_t from, std::size_t to);
std::vector<fm::fileprovider::ItemPtr> itemPointers(const SharedItems& items);

// What an enumerator shares with the principal object; held, so a late reply outlives neither.
struct EnumeratorContext {
  std::shared_ptr<DomainState> state;
  std::shared_ptr<fm::fileprovider::ObjectCache> storage;      // listings
  std::shared_ptr<fm::fileprovider::ObjectCache> itemStorage;  // single items
  std::shared_ptr<fm::fileprovider::Manager> manager;
};

// The key of a drive's folder in the listing cache, and of a drive's item in the item cache.
inline std::string listingCacheKey(const std::string& domain, const std::string& itemID) { return domain + "-" + itemID; }

class FerrymountFileProviderItemEnumerator : public fm::fileprovider::Enumerator,
                                             public std::enable_shared_from_this<FerrymountFileProviderItemEnumerator> {
 public:
  FerrymountFileProviderItemEnumerator() = default;

  // fm::fileprovider::Enumerator
  void enumerate_items(std::shared_ptr<fm::fileprovider::EnumerationObserver> observer,
                       fm::fileprovider::Page page) override;
  void enumerate_changes(std::shared_ptr<fm::fileprovider::ChangeObserver> observer,
                         fm::fileprovider::SyncAnchor anchor) override;
  void current_sync_anchor(std::function<void(std::optional<fm::fileprovider::SyncAnchor>)> completion) override;
  void invalidate() override;

  // The container's drive domain ("ferrymount" for the root, the trash and the working set).
  std::string domain;
  // A drive folder's engine item id, or the container identifier itself.
  fm::fileprovider::ItemIdentifier itemID = fm::fileprovider::ItemIdentifier::working_set;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  bool writableRoot = false;
  std::string name;
  EnumeratorContext provider;
  // The container exactly as the service named it.
  std::optional<fm::fileprovider::ItemIdentifier> rawContainer;

  // The listing-cache key of this container.
  std::string listingKey() const { return listingCacheKey(domain, itemID.raw_value()); }

 private:
  void enumerateDriveFolder(const std::shared_ptr<fm::fileprovider::EnumerationObserver>& observer,
                            const fm::fileprovider::Page& page);
  // Delivers the page asked for of a listing of `n` items, of which `window` holds those from the
  // `first` on (at least the page's).
  void deliverPage(const SharedItems& window, std::int64_t first, std::int64_t n,
                   fm::fileprovider::EnumerationObserver& observer, const fm::fileprovider::Page& page) const;
  void workingSetChanges(const std::shared_ptr<fm::fileprovider::ChangeObserver>& observer);
  // The working set's pass hands a folder's items on in batches of the observer's size, one batch
  // per call: a large folder's items are then never all made at once, here or in the observer.
  struct PassFolder {
    Listing listing;
    std::size_t next = 0;  // the first item of the next batch
  };
  void passBatch(fm::fileprovider::ChangeObserver& observer, PassFolder folder);
  void closingStep(fm::fileprovider::ChangeObserver& observer);
  void folderChanges(const std::shared_ptr<fm::fileprovider::ChangeObserver>& observer);

  std::mutex passMutex_;
  std::optional<PassFolder> passFolder_;  // a folder whose items are not all handed on yet
};

// The page size an observer asks for, kDefaultPageSize for one below 1.
std::int64_t pageSizeFor(const fm::fileprovider::EnumerationObserver& observer);

// How often each cache had been emptied when a listing was asked for.
struct CacheGenerations {
  std::uint64_t listings = 0;
  std::uint64_t items = 0;
};
CacheGenerations cacheGenerations(const EnumeratorContext& context);

// Keeps a listing (at once) and its items (off the caller's thread) for kListingLifetime; failures
// are dropped. Nothing is kept when the caches were emptied after `asked` was read: the listing
// was put together before a change that emptied them (a creation, a rename) and would hide it.
void cacheListing(const EnumeratorContext& context, const std::string& domain, const std::string& listingKey,
                  const Listing& listing, const CacheGenerations& asked);
// Empties both caches (failures are dropped).
void emptyCaches(const EnumeratorContext& context);

// Lists a drive folder through its engine, keeps the listing in the caches and hands it to
// `done`. Whoever asks for the folder while its listing is on its way waits for that listing: a
// large folder is listed, read and kept once, however many ask for it meanwhile (an enumeration
// and the working set's pass that follows it).
using ListingDone = std::function<void(const Listing& listing)>;
void listDriveFolder(const EnumeratorContext& context, const std::string& domain, const std::string& itemID,
                     const fm::fileprovider::ItemIdentifier& folder, bool writableRoot, ListingDone done);

}  // namespace ferrymount
