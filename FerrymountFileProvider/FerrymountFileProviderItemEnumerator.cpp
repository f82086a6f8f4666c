// Enumerator creation, listing and paging.
#include "FerrymountFileProvider/FerrymountFileProviderItemEnumerator.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "Ferrymount/Logger.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
using nlohmann::json;

namespace {

std::string listText(const SharedItems& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text += items[i]->description();
  }
  return text + "]";
}

}  // namespace

fp::Error engineFailure(const json& reply, const fp::ItemIdentifier& item) {
  const std::string kind = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
  std::string message = reply.contains("message") && reply["message"].is_string()
                            ? reply["message"].get<std::string>()
                            : "the engine failed for " + item.raw_value();
  if (kind == "unreachable") return fp::Error::file_provider(fp::fp_error::server_unreachable, message);
  if (kind == "unauthorized") return fp::Error::file_provider(fp::fp_error::not_authenticated, message);
  if (kind == "not_found") {
    fp::Error e = fp::Error::non_existent_item(item);
    e.localized_description = message;
    return e;
  }
  return fp::Error::file_provider(fp::fp_error::cannot_synchronize, message);
}

// ---- pages ------------------------------------------------------------------------------------

SharedItems shareItems(std::vector<FerrymountFileProviderItem>&& items) {
  SharedItems out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::make_shared<const FerrymountFileProviderItem>(std::move(item)));
  items = {};
  return out;
}

std::vector<fp::ItemPtr> itemPointers(const SharedItems& items, std::size_t from, std::size_t to) {
  to = std::min(to, items.size());
  from = std::min(from, to);
  return std::vector<fp::ItemPtr>(items.begin() + static_cast<std::ptrdiff_t>(from),
                                  items.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<fp::ItemPtr> itemPointers(const SharedItems& items) { return itemPointers(items, 0, items.size()); }

fp::Page pageForOffset(std::int64_t offset) {
  fp::Page page(8, '\0');
  auto value = static_cast<std::uint64_t>(offset);
  for (std::size_t i = 0; i < 8; ++i, value >>= 8) page[i] = static_cast<char>(value & 0xff);
  return page;
}

std::int64_t pageOffset(const fp::Page& page) {
  if (fp::is_initial_page(page)) return 0;
  std::uint64_t value = 0;
  const std::size_t n = std::min<std::size_t>(8, page.size());
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(page[i])) << (8 * i);
  return static_cast<std::int64_t>(value);
}

// ---- listings ---------------------------------------------------------------------------------

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Where the JSON value that starts at `at` ends, or npos when the text ends inside it. Only the
// value's extent is found here; whether it is JSON at all is for the parser that reads it.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // a number or a literal ends where its array does
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || isSpace(c))) {
      return i;
    }
  }
  return depth == 0 && !inString ? text.size() : std::string_view::npos;
}

// The JSON value that starts at `at`, and where it ends in *end; nullopt when there is none.
std::optional<json> parseValue(std::string_view text, std::size_t at, std::size_t* end = nullptr) {
  const std::size_t stop = valueEnd(text, at);
  if (stop == std::string_view::npos || stop == at) return std::nullopt;
  json value = json::parse(text.data() + at, text.data() + stop, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (end) *end = stop;
  return value;
}

// Calls `take` with each element of the JSON array that `text` holds and where it starts; false
// when the text is not such an array (what `take` was handed until then is to be dropped).
bool forEachElement(std::string_view text, const std::function<void(json&, std::size_t)>& take) {
  std::size_t at = skipSpace(text, 0);
  if (at == text.size() || text[at] != '[') return false;
  at = skipSpace(text, at + 1);
  if (at < text.size() && text[at] == ']') return skipSpace(text, at + 1) == text.size();
  for (;;) {
    std::size_t end = 0;
    auto element = parseValue(text, at, &end);
    if (!element) return false;
    take(*element, at);
    at = skipSpace(text, end);
    if (at == text.size()) return false;
    if (text[at] == ']') return skipSpace(text, at + 1) == text.size();
    if (text[at] != ',') return false;
    at = skipSpace(text, at + 1);
  }
}

}  // namespace

std::size_t Listing::size() const { return text_ ? text_->starts.size() : 0; }

SharedItems Listing::items(std::size_t from, std::size_t to) const {
  to = std::min(to, size());
  if (from >= to) return {};
  SharedItems out;
  out.reserve(to - from);
  // The items of a folder share one copy of their parent's identifier.
  fp::ItemIdentifier parent;
  for (std::size_t i = from; i < to; ++i) {
    const auto element = parseValue(text_->text, text_->starts[i]);
    auto item = element ? FerrymountFileProviderItem::fromJSON(*element, text_->domain, text_->writableRoot, text_->read)
                        : std::nullopt;
    if (!item) continue;  // not so when the listing was read
    if (item->parentID == parent) {
      item->parentID = parent;
    } else {
      parent = item->parentID;
    }
    out.push_back(std::make_shared<const FerrymountFileProviderItem>(std::move(*item)));
  }
  return out;
}

void Listing::forEach(const std::function<bool(const FerrymountFileProviderItem&)>& take) const {
  constexpr std::size_t kSlice = 256;
  for (std::size_t at = 0; at < size(); at += kSlice) {
    for (const auto& item : items(at, at + kSlice)) {
      if (!take(*item)) return;
    }
  }
}

Listing parseListing(std::string reply, const ReplyError& error, const fp::ItemIdentifier& folder,
                     const std::string& domain, bool writableRoot) {
  if (error) return Listing::failed(*error);
  if (reply.empty()) return Listing::failed(serverUnreachableError());
  const std::size_t first = skipSpace(reply, 0);
  if (first < reply.size() && reply[first] == '[') {
    // Each entry is read once here, to find the items among the entries; the items themselves
    // are made when asked for, from the text kept.
    auto text = std::make_shared<Listing::Text>();
    const bool read = forEachElement(reply, [&](json& element, std::size_t at) {
      if (FerrymountFileProviderItem::fromJSON(element, domain, writableRoot)) {
        text->starts.push_back(at);
      } else {
        // One entry the engine could not describe does not hide the others.
        Logger::shared().warning("enumerateItems skipped an entry that is not an item: " +
                                 element.dump(-1, ' ', false, json::error_handler_t::replace));
      }
    });
    if (!read) {
      return Listing::failed(fp::Error::file_provider(fp::fp_error::cannot_synchronize,
                                                      "the engine's listing of " + folder.raw_value() + " is not a list"));
    }
    text->read = std::chrono::system_clock::now();
    text->starts.shrink_to_fit();
    text->text = std::move(reply);
    text->domain = domain;
    text->writableRoot = writableRoot;
    Listing listing;
    listing.text_ = std::move(text);
    return listing;
  }
  const json parsed = json::parse(reply, nullptr, false);
  if (parsed.is_object() && parsed.empty()) return Listing::failed(fp::Error::non_existent_item(folder));
  if (parsed.is_object() && parsed.contains("error")) return Listing::failed(engineFailure(parsed, folder));
  return Listing::failed(fp::Error::file_provider(fp::fp_error::cannot_synchronize,
                                                  "the engine's listing of " + folder.raw_value() + " is not a list"));
}

CacheGenerations cacheGenerations(const EnumeratorContext& context) {
  CacheGenerations generations;
  if (context.storage) generations.listings = context.storage->generation();
  if (context.itemStorage) generations.items = context.itemStorage->generation();
  return generations;
}

namespace {

// The items of listings waiting to be kept one by one in the item cache. A folder listed again
// before its earlier listing's items were stored replaces them: the older ones would only be
// overwritten, and large folders listed often would otherwise pile their listings up here. A small
// listing's items are kept at once, before its first page goes out: a program that looks at an
// item it has just listed then finds it there, not by asking the engine. A large listing that the
// listing cache holds is read back from there as its items are kept: its items are not held in
// memory all the while they are written, long after the pages that needed them went out.
class ItemCacheWriter {
 public:
  static ItemCacheWriter& shared() {
    static auto* writer = new ItemCacheWriter;  // outlives the background queue's last task
    return *writer;
  }

  // `listings` holds the listing under `listingKey` when it was kept there, else null.
  void add(std::shared_ptr<fp::ObjectCache> cache, std::string domain, const std::string& listingKey,
           const Listing& listing, std::uint64_t generation, std::shared_ptr<fp::ObjectCache> listings) {
    constexpr std::size_t kKeptAtOnce = 256;
    Job job{std::move(cache), std::move(domain), listing, generation, nullptr, listingKey};
    {
      std::lock_guard lock(m_);
      const Key key{job.cache.get(), listingKey};
      // Kept at once unless an earlier listing of the folder is being kept now: that one would
      // then overwrite the newer items.
      if (job.listing.size() <= kKeptAtOnce && writing_ != key) {
        waiting_.erase(key);
      } else {
        if (job.listing.size() > kKeptAtOnce && listings) {
          job.listings = std::move(listings);
          job.listing = {};
        }
        waiting_[key] = std::move(job);
        if (running_) return;
        running_ = true;
        fm::DispatchQueue::global(fm::DispatchPriority::background)->async([this] { drain(); });
        return;
      }
    }
    store(job);
  }

 private:
  using Key = std::pair<const fp::ObjectCache*, std::string>;
  struct Job {
    std::shared_ptr<fp::ObjectCache> cache;
    std::string domain;
    Listing listing;
    std::uint64_t generation = 0;
    std::shared_ptr<fp::ObjectCache> listings;  // read from there when set, in place of `listing`
    std::string listingKey;
  };

  void drain() {
    for (;;) {
      Job job;
      {
        std::lock_guard lock(m_);
        if (waiting_.empty()) {
          running_ = false;
          return;
        }
        writing_ = waiting_.begin()->first;
        job = std::move(waiting_.begin()->second);
        waiting_.erase(waiting_.begin());
      }
      store(job);
      std::lock_guard lock(m_);
      writing_.reset();
    }
  }

  // False once the cache was emptied after the listing was asked for: nothing more of it is kept.
  static bool keep(const Job& job, const FerrymountFileProviderItem& item) {
    try {
      return job.cache->set_object_if_current(listingCacheKey(job.domain, item.itemID.raw_value()), item.cacheValue(),
                                              job.generation, kListingLifetime);
    } catch (const std::exception&) {
      return true;
    }
  }

  static void store(Job& job) {
    if (job.listings) {
      // A listing gone from its cache meanwhile (expired, emptied) leaves nothing to keep.
      try {
        job.listings->read_object(job.listingKey, [&job](std::istream& value) {
          bool current = true, isArray = false;
          readArrayElements(
              value,
              [&](json& element) {
                if (!current) return;
                if (auto item = FerrymountFileProviderItem::decode(element)) current = keep(job, *item);
              },
              &isArray);
        });
      } catch (const std::exception&) {
      }
      return;
    }
    job.listing.forEach([&job](const FerrymountFileProviderItem& item) { return keep(job, item); });
  }

  std::mutex m_;
  std::map<Key, Job> waiting_;
  std::optional<Key> writing_;  // the listing whose items drain() keeps now
  bool running_ = false;
};

}  // namespace

void cacheListing(const EnumeratorContext& context, const std::string& domain, const std::string& listingKey,
                  const Listing& listing, const CacheGenerations& asked) {
  // The listing itself is kept before its first page goes out: the pages that follow at once are
  // cut from it instead of listing the folder again.
  bool kept = false;
  if (context.storage) {
    try {
      // Written as it is made, a few items at a time: a large listing's cached text is never
      // held whole, nor all of its items.
      kept = context.storage->set_object_if_current(
          listingKey,
          [&listing](const fp::ObjectCache::Sink& sink) {
            FerrymountFileProviderItem::writeCacheValue(
                [&listing](const auto& write) {
                  listing.forEach([&write](const FerrymountFileProviderItem& item) {
                    write(item);
                    return true;
                  });
                },
                sink);
          },
          asked.listings, kListingLifetime);
    } catch (const std::exception&) {
    }
  }
  if (context.itemStorage && listing.size() > 0) {
    ItemCacheWriter::shared().add(context.itemStorage, domain, listingKey, listing, asked.items,
                                  kept ? context.storage : nullptr);
  }
}

void emptyCaches(const EnumeratorContext& context) {
  FerrymountFileProvider::emptyCaches(context.storage, context.itemStorage);
}

namespace {

// The drive-folder listings on their way, with everyone waiting for each.
using ListingKey = std::tuple<const fp::ObjectCache*, std::string, std::string, std::string, bool>;
std::mutex listingsMutex;
std::map<ListingKey, std::vector<ListingDone>>& listingsOnWay() {
  static auto* waiting = new std::map<ListingKey, std::vector<ListingDone>>;  // outlives late replies
  return *waiting;
}

}  // namespace

void listDriveFolder(const EnumeratorContext& context, const std::string& domain, const std::string& itemID,
                     const fp::ItemIdentifier& folder, bool writableRoot, ListingDone done) {
  ListingKey key{context.storage.get(), domain, itemID, folder.raw_value(), writableRoot};
  {
    std::lock_guard lock(listingsMutex);
    auto [waiting, first] = listingsOnWay().try_emplace(key);
    waiting->second.push_back(std::move(done));
    if (!first) {
      Logger::shared().debug("listing of " + folder.raw_value() + " already on its way");
      return;
    }
  }
  const CacheGenerations asked = cacheGenerations(context);
  FmMessages::sharedInstance().enumerateItemsJSON(
      itemID, "", domain,
      [context, domain, itemID, folder, writableRoot, key, asked](std::string&& reply, const ReplyError& error) {
        // The listing keeps the text, from which it makes items when asked.
        const Listing listing = parseListing(std::move(reply), error, folder, domain, writableRoot);
        if (!listing.error) cacheListing(context, domain, listingCacheKey(domain, itemID), listing, asked);
        std::vector<ListingDone> waiting;
        {
          // Taken out before anyone is answered: a listing asked for from here on lists anew.
          std::lock_guard lock(listingsMutex);
          auto found = listingsOnWay().find(key);
          if (found != listingsOnWay().end()) {
            waiting = std::move(found->second);
            listingsOnWay().erase(found);
          }
        }
        for (const ListingDone& each : waiting) each(listing);
      });
}

// ---- enumerator creation ----------------------------------------------------------------------

std::shared_ptr<fp::Enumerator> FerrymountFileProvider::enumerator(const fp::ItemIdentifier& container,
                                                                   const fp::Request&) {
  if (container == fp::ItemIdentifier::trash_container) throw fp::Error::cocoa(fp::cocoa_error::feature_unsupported);
  Logger::shared().info("Create enumerator for " + container.raw_value());

  auto enumerator = std::make_shared<FerrymountFileProviderItemEnumerator>();
  enumerator->writableRoot = writableRoot_;
  enumerator->rawContainer = container;
  const CompositeIdentifier parts = splitItemIdentifier(container.raw_value());
  if (parts.hasDomain) {
    enumerator->itemID = fp::ItemIdentifier(parts.itemID);
    enumerator->domain = parts.domain;
    if (!state_->isConnected(parts.domain)) throw fp::Error::non_existent_item(container);
  } else {
    enumerator->itemID = container;
    enumerator->domain = kNoEngineDomain;
  }
  enumerator->provider = EnumeratorContext{state_, storage_, itemStorage_, fpManager_};

  if (container != fp::ItemIdentifier::working_set) {
    state_->noteEnumerator(container);
    // A second later the service looks at the working set, whose pass lists this container again;
    // not once the principal object is gone.
    fm::DispatchQueue::main()->after(std::chrono::seconds(1), [manager = fpManager_,
                                                              state = std::weak_ptr<DomainState>(state_),
                                                              workingSet = fp::ItemIdentifier::working_set] {
      if (!manager || state.expired()) return;
      manager->signal_enumerator(workingSet, [](std::optional<fp::Error>) {
        std::fputs("signaled\n", stdout);
        std::fflush(stdout);
      });
    });
  }
  return enumerator;
}

// ---- listing ----------------------------------------------------------------------------------

void FerrymountFileProviderItemEnumerator::enumerate_items(std::shared_ptr<fp::EnumerationObserver> observer,
                                                           fp::Page page) {
  Logger::shared().info("enumerateItems(for: " + itemID.raw_value() + ")");
  if (itemID == fp::ItemIdentifier::trash_container) {
    observer->finish_enumerating(std::nullopt);
    return;
  }
  if (itemID == fp::ItemIdentifier::working_set) {
    Logger::shared().debug("enumerateItems working set");
    if (provider.state) {
      for (const auto& recent : provider.state->recentEnumerators()) {
        Logger::shared().info("recentEnumerators includes " + recent.raw_value());
      }
      provider.state->takeRecentEnumerators();
    }
    observer->finish_enumerating(std::nullopt);
    return;
  }
  if (itemID == fp::ItemIdentifier::root_container) {
    std::vector<FerrymountFileProviderItem> items;
    if (provider.state) {
      for (const auto& connection : provider.state->connections()) {
        Logger::shared().debug(connection);
        const auto drive = parseConnectionString(connection);
        if (!drive) continue;
        if (auto item = FerrymountFileProvider::topFolderItem(*drive, domain, writableRoot)) items.push_back(*item);
      }
    }
    observer->did_enumerate(itemPointers(shareItems(std::move(items))));
    observer->finish_enumerating(std::nullopt);
    return;
  }
  enumerateDriveFolder(observer, page);
}

void FerrymountFileProviderItemEnumerator::enumerateDriveFolder(const std::shared_ptr<fp::EnumerationObserver>& observer,
                                                                const fp::Page& page) {
  const std::string key = listingKey();
  if (provider.storage) {
    try {
      // Dropping what has expired first is what keeps a listing from outliving its lifetime.
      provider.storage->remove_expired_objects();
      // Only the page asked for is made into items, and a listing kept on the disk is read from
      // its file as it goes: a large listing is cut into many pages.
      const std::int64_t first = std::max<std::int64_t>(pageOffset(page), 0);
      const auto size = static_cast<std::size_t>(pageSizeFor(*observer));
      std::optional<FerrymountFileProviderItem::CachedPage> cached;
      provider.storage->read_object(key, [&](std::istream& value) {
        cached = FerrymountFileProviderItem::pageFromCacheValue(value, static_cast<std::size_t>(first), size);
      });
      if (cached) {
        deliverPage(shareItems(std::move(cached->items)), first, static_cast<std::int64_t>(cached->total), *observer,
                    page);
        return;
      }
    } catch (const std::exception&) {
      // A cache that fails is a miss.
    }
  }

  Logger::shared().debug("call out to enumerateion: " + itemID.raw_value());
  auto self = shared_from_this();
  const fp::ItemIdentifier folder = rawContainer.value_or(itemID);
  listDriveFolder(provider, domain, itemID.raw_value(), folder, writableRoot,
                  [self, observer, page, folder](const Listing& listing) {
                    Logger::shared().info("enumerateItems handler - (for: " + self->itemID.raw_value());
                    if (listing.error) {
                      // Never an empty folder for a listing that failed, and nothing kept of it.
                      Logger::shared().error("enumerateItems failed for " + folder.raw_value() + ": " +
                                             listing.error->text());
                      observer->finish_enumerating_with_error(*listing.error);
                      return;
                    }
                    // Only the page asked for is made into items.
                    const std::size_t n = listing.size();
                    const auto from = std::min(static_cast<std::size_t>(std::max<std::int64_t>(pageOffset(page), 0)), n);
                    const auto size = static_cast<std::size_t>(pageSizeFor(*observer));
                    const std::size_t to = from + std::min(size, n - from);
                    self->deliverPage(listing.items(from, to), static_cast<std::int64_t>(from),
                                      static_cast<std::int64_t>(n), *observer, page);
                  });
}

std::int64_t pageSizeFor(const fp::EnumerationObserver& observer) {
  // An observer without a usable size would be handed the same page for ever.
  const std::int64_t size = observer.suggested_page_size();
  return size < 1 ? kDefaultPageSize : size;
}

void FerrymountFileProviderItemEnumerator::deliverPage(const SharedItems& window, std::int64_t first, std::int64_t n,
                                                       fp::EnumerationObserver& observer, const fp::Page& page) const {
  const std::int64_t s = pageOffset(page);
  const std::int64_t P = pageSizeFor(observer);
  // The items [from, to) of the listing, which the window holds from its `first` on.
  auto items = [&](std::int64_t from, std::int64_t to) {
    return itemPointers(window, static_cast<std::size_t>(from - first), static_cast<std::size_t>(to - first));
  };
  auto logElapsed = [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Logger::shared().debug(std::to_string(seconds) + " seconds elapsed " + itemID.raw_value());
  };

  if (s <= 0) {
    if (n == 0) {
      observer.finish_enumerating(std::nullopt);
      logElapsed();
    } else if (P >= n) {
      Logger::shared().info("enumerateItems handlerWithItems - (items: " + listText(window));
      observer.did_enumerate(items(0, n));
      observer.finish_enumerating(std::nullopt);
    } else {
      observer.did_enumerate(items(0, P));
      observer.finish_enumerating(pageForOffset(P));
      logElapsed();
    }
    return;
  }

  Logger::shared().info("page: " + std::to_string(s));
  if (s >= n) {
    // The listing became shorter since the previous page.
    observer.finish_enumerating(std::nullopt);
    return;
  }
  const std::int64_t e = P > n - s ? n : s + P;  // no overflow for offsets near the top of the range
  observer.did_enumerate(items(s, e));
  observer.finish_enumerating(e < n ? std::optional<fp::Page>(pageForOffset(e)) : std::nullopt);
}

void FerrymountFileProviderItemEnumerator::invalidate() {
  Logger::shared().info("invalidate: " + itemID.raw_value());
  if (provider.state && rawContainer) provider.state->removeLiveEnumerator(*rawContainer);
  std::lock_guard lock(passMutex_);
  passFolder_.reset();  // what the pass had left to hand on is not asked for any more
}

}  // namespace ferrymount
