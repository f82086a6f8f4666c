// Change enumeration and sync anchors.
//
// The extension keeps no change history: every anchor it hands out is new and random, and the
// anchor it is asked from is not read. The working set's pass lists the recently enumerated
// folders again, one per call (more coming; a folder larger than the observer's batch over as
// many calls as it takes), then reports the drives' top folders and drops the
// top-level folders that belong to no configured drive. A drive folder reports what its engine
// found deleted on the service.
#include <cstdio>
#include <exception>
#include <future>
#include <random>
#include <system_error>

#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountFileProviderItemEnumerator.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr char kAnchorAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kAnchorLength = 5;

std::string identifiersText(const std::vector<fp::ItemIdentifier>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + ids[i].raw_value();
  return text + "]";
}

}  // namespace

std::string randomString(int length) {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAnchorAlphabet - 2);
  std::string out;
  for (int i = 0; i < length; ++i) out += kAnchorAlphabet[pick(generator)];
  return out;
}

fp::SyncAnchor newSyncAnchor() { return randomString(kAnchorLength); }

std::optional<std::vector<fs::path>> securityScopedFileURLs(const fs::path& folder) {
  // Linux has no scoped access to ask for. The manager lists the folder: inside the host, where the
  // extension runs, from the host's item table, as reading the host's own mount from one of its
  // threads could leave that thread waiting on the mount for good.
  auto listed = fp::Manager::folder_entries(folder);
  if (auto* error = std::get_if<fp::Error>(&listed)) {
    Logger::shared().error("Unable to retrieve contents of directory " + folder.string() + ": " + error->text());
    return std::nullopt;
  }
  std::vector<fs::path> urls = std::move(std::get<std::vector<fs::path>>(listed));
  std::string text = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) text += (i ? ", " : "") + urls[i].string();
  Logger::shared().debug("File URLs: " + text + "]");
  return urls;
}

void FerrymountFileProviderItemEnumerator::current_sync_anchor(
    std::function<void(std::optional<fp::SyncAnchor>)> completion) {
  std::fputs("asking for sync anchor\n", stdout);
  std::fflush(stdout);
  completion(newSyncAnchor());
}

void FerrymountFileProviderItemEnumerator::enumerate_changes(std::shared_ptr<fp::ChangeObserver> observer,
                                                             fp::SyncAnchor) {
  auto self = shared_from_this();
  fm::DispatchQueue::global()->async([self, observer] {
    Logger::shared().info("enumerateChanges(for: " + self->itemID.raw_value() + " ");
    if (self->itemID == fp::ItemIdentifier::working_set) {
      self->workingSetChanges(observer);
    } else if (self->itemID == fp::ItemIdentifier::trash_container) {
      observer->finish_enumerating_changes(newSyncAnchor(), false);
    } else {
      self->folderChanges(observer);
    }
  });
}

void FerrymountFileProviderItemEnumerator::workingSetChanges(const std::shared_ptr<fp::ChangeObserver>& observer) {
  Logger::shared().info("enumerateChanges working set");
  {
    std::unique_lock lock(passMutex_);
    if (passFolder_) {
      PassFolder rest = std::move(*passFolder_);
      passFolder_.reset();
      lock.unlock();
      passBatch(*observer, std::move(rest));
      return;
    }
  }
  std::optional<CompositeIdentifier> next;
  if (provider.state) {
    for (const auto& recent : provider.state->recentEnumerators()) {
      auto parts = splitItemIdentifier(recent.raw_value());
      if (parts.hasDomain) {
        next = std::move(parts);
        break;
      }
    }
  }
  if (!next) {
    closingStep(*observer);
    return;
  }

  // The head goes before the request is sent: when the engine cannot be reached the reply comes
  // at once, and the service's next call must already find the following container.
  provider.state->removeRecentHead();
  auto self = shared_from_this();
  const fp::ItemIdentifier folder(composeItemIdentifier(next->domain, next->itemID));
  listDriveFolder(provider, next->domain, next->itemID, folder, writableRoot,
                  [self, observer, folder](const Listing& listing) {
                    Logger::shared().info("enumerateChanges handler - (for: " + self->itemID.raw_value() + ")");
                    if (listing.error) {
                      // Nothing to report for this folder; the pass goes on with the next one.
                      Logger::shared().warning("enumerateChanges could not list " + folder.raw_value() + ": " +
                                               listing.error->text());
                      observer->did_update({});
                      observer->finish_enumerating_changes(newSyncAnchor(), true);
                    } else {
                      self->passBatch(*observer, PassFolder{listing, 0});
                    }
                  });
}

void FerrymountFileProviderItemEnumerator::passBatch(fp::ChangeObserver& observer, PassFolder folder) {
  const std::size_t n = folder.listing.size();
  const int suggested = observer.suggested_batch_size();
  const auto batch = static_cast<std::size_t>(suggested < 1 ? kDefaultPageSize : suggested);
  const std::size_t from = std::min(folder.next, n);
  const std::size_t to = from + std::min(batch, n - from);
  observer.did_update(itemPointers(folder.listing.items(from, to)));
  if (to < n) {
    // Kept before the batch ends: the observer may ask for the next one at once.
    folder.next = to;
    std::lock_guard lock(passMutex_);
    passFolder_ = std::move(folder);
  }
  observer.finish_enumerating_changes(newSyncAnchor(), true);
}

void FerrymountFileProviderItemEnumerator::closingStep(fp::ChangeObserver& observer) {
  Logger::shared().info("enumerate connections on file(for: " + itemID.raw_value());
  std::vector<FerrymountFileProviderItem> items;
  const auto finish = [&] {
    observer.did_update(itemPointers(shareItems(std::move(items))));
    observer.finish_enumerating_changes(newSyncAnchor(), false);
  };
  if (!provider.state || !provider.state->configured()) return finish();
  const auto rootURL = provider.state->rootURL();
  if (!rootURL) {
    Logger::shared().error("Provider was unset");
    return finish();
  }
  const auto urls = securityScopedFileURLs(*rootURL);
  if (!urls) return finish();

  // A top-level folder is a drive's when its identifier is a configured drive's top folder: the
  // folder's name may differ from the drive's (a renamed drive, a name the file system could not
  // show as it is), and the folder must then stay, with all it holds.
  std::vector<fp::ItemIdentifier> deleted;
  for (const auto& url : *urls) {
    std::promise<std::optional<fp::ItemIdentifier>> answer;
    auto future = answer.get_future();
    fp::Manager::get_identifier_for_user_visible_file(
        url, [&answer](std::optional<fp::ItemIdentifier> id, std::optional<fp::DomainIdentifier>,
                       std::optional<fp::Error> error) { answer.set_value(error ? std::nullopt : id); });
    std::optional<fp::ItemIdentifier> id;
    {
      fm::BlockingScope blocking;
      id = future.get();
    }
    if (!id) {
      Logger::shared().warning("Could not get item for " + url.string());
      continue;
    }
    if (*id == fp::ItemIdentifier::trash_container) continue;
    const auto parts = splitItemIdentifier(id->raw_value());
    if (parts.hasDomain && parts.itemID == "0" && provider.state->isConnected(parts.domain)) continue;
    deleted.push_back(*id);
  }
  if (!deleted.empty()) {
    emptyCaches(provider);
    observer.did_delete_items(deleted);
  }

  for (const auto& connection : provider.state->connections()) {
    Logger::shared().info(connection);
    const auto drive = parseConnectionString(connection);
    if (!drive) continue;
    if (auto item = FerrymountFileProvider::topFolderItem(*drive, kNoEngineDomain, false)) items.push_back(*item);
  }
  finish();
}

void FerrymountFileProviderItemEnumerator::folderChanges(const std::shared_ptr<fp::ChangeObserver>& observer) {
  auto self = shared_from_this();
  FmMessages::sharedInstance().enumerateChanges(
      "", itemID.raw_value(), domain, [self, observer](const std::string& reply, const ReplyError&) {
        const json parsed = json::parse(reply, nullptr, false);
        std::vector<fp::ItemIdentifier> deleted;
        if (parsed.is_array()) {
          for (const auto& element : parsed) {
            if (!element.is_string()) continue;
            Logger::shared().info(element.get<std::string>());
            deleted.emplace_back(composeItemIdentifier(self->domain, element.get<std::string>()));
          }
        }
        Logger::shared().info(parsed.is_discarded() ? reply
                                                    : parsed.dump(-1, ' ', false, json::error_handler_t::replace));
        if (!deleted.empty()) {
          Logger::shared().info("enumerateChanges handler toDelete count: " + identifiersText(deleted));
          emptyCaches(self->provider);
          observer->did_delete_items(deleted);
        }
        observer->finish_enumerating_changes(newSyncAnchor(), false);
      });
}

// ---- DomainState: the recently enumerated containers ------------------------------------------

std::vector<fp::ItemIdentifier> DomainState::recentEnumerators() const {
  std::lock_guard lock(mutex_);
  return recentEnumerators_;
}

void DomainState::removeRecentHead() {
  std::lock_guard lock(mutex_);
  if (!recentEnumerators_.empty()) recentEnumerators_.erase(recentEnumerators_.begin());
}

}  // namespace ferrymount
