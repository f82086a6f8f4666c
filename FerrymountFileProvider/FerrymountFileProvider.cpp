/*
 * Implements DomainState, the mutex-guarded state the provider shares with its service source and
 * asynchronous completions, and the provider's construction and identifier resolution. The
 * constructor schedules an idle timer on the main queue, looks up and reconnects the domain's
 * manager, loads the drive list last written to disk, creates two emptied caches and starts
 * fetching the root URL. Work that finishes later reaches the state only through a weak reference.
 * Each DomainState accessor holds the lock for one copy or assignment; methods that combine
 * readings copy the list first and work on the copy.
 */
#include "FerrymountFileProvider/FerrymountFileProvider.h"

#include <algorithm>
#include <exception>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountFileProvider+Servicing.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;

namespace {

constexpr auto kTimerInterval = std::chrono::seconds(1);
// Entries expire 10 s after they are stored unless given another expiry.
constexpr auto kCacheExpiry = std::chrono::seconds(10);
constexpr std::size_t kCacheCountLimit = 1000;
constexpr std::size_t kCacheCostLimit = 10;
// The memory part of a cache holds values of this many bytes at most (about 20,000 listed items);
// a larger folder's listing is read back from the disk part for each of its pages.
constexpr std::size_t kCacheMemoryBytes = std::size_t{8} << 20;

// Moves an entry that is already there to the end instead of adding it twice: [A, B, C] with B
// gives [A, C, B].
void addOnce(std::vector<fp::ItemIdentifier>& list, const fp::ItemIdentifier& id) {
  std::erase(list, id);
  list.push_back(id);
}

std::shared_ptr<fp::ObjectCache> makeCache(const std::string& name, const std::optional<fs::path>& folder) {
  fp::ObjectCacheConfig config;
  config.name = name;
  config.memory_count_limit = kCacheCountLimit;
  config.memory_cost_limit = kCacheCostLimit;
  config.memory_byte_limit = kCacheMemoryBytes;
  config.disk_size_limit = 0;
  config.default_expiry = kCacheExpiry;
  config.folder = folder;
  try {
    auto cache = std::make_shared<fp::ObjectCache>(std::move(config));
    try {
      // Emptied at once, so the cache starts without entries left under the same name and folder
      // by an earlier instance.
      cache->remove_all();
    } catch (const std::exception&) {
      // What is left expires on its own.
    }
    return cache;
  } catch (const std::exception& e) {
    Logger::shared().warning("cannot create the cache " + name + ": " + e.what());
    // The caller stores the null, so storage() and itemStorage() may be null.
    return nullptr;
  }
}

}  // namespace

std::optional<DriveConnection> parseConnectionString(std::string_view connection) {
  const auto bar = connection.rfind('|');
  // Example: "Work|Site|d1" splits at the last bar into the name "Work|Site" and the domain "d1";
  // "|d1" (bar at 0) and "d1|" (bar last) give nothing.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == connection.size()) return std::nullopt;
  return DriveConnection{std::string(connection.substr(0, bar)), std::string(connection.substr(bar + 1))};
}

// ---- DomainState ------------------------------------------------------------------------------

void DomainState::deliver(std::vector<std::string> connections) {
  std::lock_guard lock(mutex_);
  connections_ = std::move(connections);
  // This is set even for an empty list, which differs from never having been configured.
  configured_ = true;
}

bool DomainState::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

std::vector<std::string> DomainState::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> DomainState::connectedDomains() const {
  std::vector<std::string> domains;
  // connections() returns a copy under the lock, so the parsing runs without holding it; strings
  // that do not parse are skipped.
  for (const auto& connection : connections()) {
    if (auto drive = parseConnectionString(connection)) domains.push_back(std::move(drive->domain));
  }
  return domains;
}

bool DomainState::isConnected(const std::string& driveDomain) const {
  const auto domains = connectedDomains();
  return std::find(domains.begin(), domains.end(), driveDomain) != domains.end();
}

std::optional<fs::path> DomainState::rootURL() const {
  std::lock_guard lock(mutex_);
  return rootURL_;
}

void DomainState::setRootURL(std::optional<fs::path> url) {
  std::lock_guard lock(mutex_);
  rootURL_ = std::move(url);
}

void DomainState::noteEnumerator(const fp::ItemIdentifier& container) {
  std::lock_guard lock(mutex_);
  addOnce(recentEnumerators_, container);
  addOnce(liveEnumerators_, container);
}

std::vector<fp::ItemIdentifier> DomainState::takeRecentEnumerators() {
  std::lock_guard lock(mutex_);
  // The list goes to the caller and an empty one is left in its place.
  return std::exchange(recentEnumerators_, {});
}

void DomainState::removeLiveEnumerator(const fp::ItemIdentifier& container) {
  std::lock_guard lock(mutex_);
  std::erase(liveEnumerators_, container);
}

std::vector<fp::ItemIdentifier> DomainState::liveEnumerators() const {
  std::lock_guard lock(mutex_);
  return liveEnumerators_;
}

void DomainState::setTimer(std::unique_ptr<fm::DispatchTimer> timer) {
  // old is declared before the lock guard, so it is destroyed after the mutex is released. The
  // previous timer is therefore torn down outside the leaf lock.
  std::unique_ptr<fm::DispatchTimer> old;
  std::lock_guard lock(mutex_);
  old = std::exchange(timer_, std::move(timer));
}

// ---- FerrymountFileProvider -------------------------------------------------------------------

bool FerrymountFileProvider::isWritableRootDomain(const std::string& domainIdentifier) {
  // Example: "a.b.rw" gives "rw" (true); "rw" has no dot and is taken whole (true); "a.rw.x" gives
  // "x" (false).
  const auto dot = domainIdentifier.rfind('.');
  const std::string_view last = dot == std::string::npos ? std::string_view(domainIdentifier)
                                                         : std::string_view(domainIdentifier).substr(dot + 1);
  return last == "rw";
}

FerrymountFileProvider::FerrymountFileProvider(const fp::Domain& domain, Options options) {
  Logger::setBundleIdentifier(kExtensionBundleIdentifier);

  // A 1 s repeating timer on the main queue, set up from the main queue; its handler has nothing to do.
  std::weak_ptr<DomainState> weakState = state_;
  // The state is captured weakly: if the provider is destroyed before the main queue runs this, no
  // timer is made.
  fm::DispatchQueue::main()->async([weakState] {
    auto state = weakState.lock();
    if (!state) return;
    auto timer = std::make_unique<fm::DispatchTimer>(fm::DispatchQueue::main(), kTimerInterval, [] {});
    timer->resume();
    state->setTimer(std::move(timer));
  });

  fpDomain_ = domain;
  fpManager_ = fp::Manager::for_domain(domain);
  if (!fpManager_) {
    Logger::shared().error("no manager for the domain " + domain.identifier + ": it is not registered");
  }
  // Without a manager the provider still starts, but it gets no reconnect, root URL or temporary
  // folder.
  if (fpManager_) {
    fpManager_->reconnect([](std::optional<fp::Error> error) {
      if (error) Logger::shared().error(error->localized_description);
    });
  }

  // The drives as the application last handed them over: their folders are there as soon as the
  // host starts, not only once the application has found the started host and handed them over again.
  if (auto kept = readConnectionList(connectionListPath())) state_->deliver(std::move(*kept));

  // The two caches are named from the domain description with the prefixes f- and ff-, so each
  // domain has its own pair.
  storage_ = makeCache("f-" + domain.description(), options.cacheFolder);
  itemStorage_ = makeCache("ff-" + domain.description(), options.cacheFolder);

  FmMessages::sharedInstance().setFmMessagesName(kExtensionClient);

  writableRoot_ = isWritableRootDomain(domain.identifier);

  if (fpManager_) {
    // The URL arrives later: rootURL() stays empty until this reply, and then holds whatever the
    // reply gave, empty included.
    fpManager_->get_user_visible_url(fp::ItemIdentifier::root_container,
                                     [weakState](std::optional<fs::path> url, std::optional<fp::Error>) {
                                       if (auto state = weakState.lock()) state->setRootURL(std::move(url));
                                     });
    try {
      // A throw here leaves tempURL_ empty rather than ending construction.
      tempURL_ = fpManager_->temporary_directory_url();
    } catch (const std::exception&) {
      tempURL_.reset();
    }
  }
}

FerrymountFileProvider::~FerrymountFileProvider() = default;

// Only logs; nothing is cancelled or released here.
void FerrymountFileProvider::invalidate() { Logger::shared().info("INVALIDATE"); }

std::variant<ResolvedIdentifier, fp::Error> FerrymountFileProvider::resolve(const fp::ItemIdentifier& identifier) const {
  const CompositeIdentifier parts = splitItemIdentifier(identifier.raw_value());
  // An identifier without a drive domain is not checked against the list; one with a domain must
  // name a drive that is in the current connection strings.
  if (parts.hasDomain && !state_->isConnected(parts.domain)) return fp::Error::non_existent_item(identifier);
  return ResolvedIdentifier{parts.domain, parts.itemID};
}

}  // namespace ferrymount
