// Item lookup: the root container, the trash and the drives' top folders are answered here; an item
// a listing delivered in the last seconds comes from the item cache; anything else is asked of the
// drive's engine ("itemForIdentifier"). A lookup changes nothing, neither in the engine nor in the
// caches. An item is also looked up by its name in a drive's folder ("itemNamed"): the engine asks
// the service for that one name, and keeps what it finds as a listing would.
#include <exception>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "FerrymountFileProvider/FerrymountFileProvider.h"
#include "FerrymountFileProvider/FerrymountFileProviderItem.h"
#include "FerrymountFileProvider/FerrymountFileProviderItemEnumerator.h"
#include "platform/dispatch.h"

namespace ferrymount {

namespace fp = fm::fileprovider;
using nlohmann::json;

namespace {

// Completes with a copy of the item, held by the host for as long as it likes.
fp::ItemPtr shared(FerrymountFileProviderItem item) {
  return std::make_shared<const FerrymountFileProviderItem>(std::move(item));
}

std::optional<FerrymountFileProviderItem> cachedItem(const std::shared_ptr<fp::ObjectCache>& cache,
                                                     const std::string& key) {
  if (!cache) return std::nullopt;
  try {
    const auto value = cache->object(key);
    if (!value) return std::nullopt;
    return FerrymountFileProviderItem::fromCacheValue(*value);
  } catch (const std::exception&) {
    return std::nullopt;  // a cache that fails counts as a miss
  }
}

}  // namespace

std::optional<FerrymountFileProviderItem> FerrymountFileProvider::topFolderItem(const DriveConnection& drive,
                                                                                const std::string& domain,
                                                                                bool writableRoot) {
  // The record an engine would give for the drive's top folder; 550 is decimal, as the engines
  // send it, and the date is fixed so the folder does not look changed on every listing.
  const json record = {{"name", drive.name},        {"size", 0},
                       {"folder", true},            {"parentID", "00"},
                       {"itemID", drive.domain},    {"permissions", 550},
                       {"mtime", 1659538288}};
  return FerrymountFileProviderItem::fromJSON(record, domain, writableRoot);
}

std::optional<DriveConnection> FerrymountFileProvider::connectedDrive(const std::string& driveDomain) const {
  for (const auto& connection : state_->connections()) {
    auto drive = parseConnectionString(connection);
    if (drive && drive->domain == driveDomain) return drive;
  }
  return std::nullopt;
}

fp::ProgressPtr FerrymountFileProvider::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                             fp::ItemCompletion completion) {
  const std::string& raw = identifier.raw_value();
  Logger::shared().info("Item coming in for " + raw);
  const CompositeIdentifier parts = splitItemIdentifier(raw);
  if (parts.hasDomain && !state_->isConnected(parts.domain)) {
    completion(nullptr, fp::Error::non_existent_item(identifier));
    return fp::Progress::make();
  }

  auto progress = fp::Progress::make(1);
  // The task holds what it needs, not the principal object, which the host may release first.
  std::optional<DriveConnection> drive;
  if (parts.hasDomain && parts.itemID == "0") drive = connectedDrive(parts.domain);
  const bool hasConnections = !state_->connections().empty();
  fm::DispatchQueue::global()->async([identifier, parts, drive, hasConnections, progress,
                                      completion = std::move(completion), cache = itemStorage_,
                                      writableRoot = writableRoot_]() mutable {
    const std::string& D = parts.domain;
    const std::string& E = parts.itemID;
    auto finish = [&](fp::ItemPtr item, std::optional<fp::Error> error) {
      completion(std::move(item), std::move(error));
      progress->set_completed_unit_count(1);
    };

    if (E == "0") {
      // A connected drive's top folder is the item its listing shows, not a missing one.
      if (drive) {
        if (auto top = topFolderItem(*drive, kNoEngineDomain, writableRoot)) return finish(shared(std::move(*top)), {});
      }
      if (hasConnections) return finish(nullptr, fp::Error::non_existent_item(identifier));
    }
    if (identifier == fp::ItemIdentifier::trash_container) {
      Logger::shared().info("Completing " + E);
      return finish(shared(FerrymountFileProviderItem::trashItem(D)), {});
    }
    if (identifier == fp::ItemIdentifier::root_container) {
      Logger::shared().info("Completing " + E);
      return finish(shared(FerrymountFileProviderItem::rootItem(D, writableRoot)), {});
    }

    Logger::shared().info("In info for " + E);
    if (auto hit = cachedItem(cache, listingCacheKey(D, identifier.raw_value()))) return finish(shared(std::move(*hit)), {});

    Logger::shared().debug("itemForIdentifier asked for " + E);
    FmMessages::sharedInstance().itemJSON(
        E, D,
        [identifier, D, writableRoot, progress, completion = std::move(completion)](const std::string& reply,
                                                                                     const ReplyError&) mutable {
          auto done = [&](fp::ItemPtr item, std::optional<fp::Error> error) {
            completion(std::move(item), std::move(error));
            progress->set_completed_unit_count(1);
          };
          if (reply.empty()) return done(nullptr, serverUnreachableError());
          if (reply == "{}") return done(nullptr, fp::Error::non_existent_item(identifier));
          const json parsed = json::parse(reply, nullptr, false);
          Logger::shared().info("itemJSON " + reply);
          auto item = parsed.is_object() ? FerrymountFileProviderItem::fromJSON(parsed, D, writableRoot)
                                         : std::nullopt;
          if (!item) {
            // Not an item the engine would send: the lookup fails rather than inventing one.
            return done(nullptr, fp::Error::file_provider(fp::fp_error::cannot_synchronize,
                                                          "the engine's answer for " + identifier.raw_value() +
                                                              " is not an item"));
          }
          done(shared(std::move(*item)), {});
        });
  });
  return progress;
}

fp::ProgressPtr FerrymountFileProvider::item_named(const fp::ItemIdentifier& parent, const std::string& name,
                                                   const fp::Request& request, fp::ItemCompletion completion) {
  const CompositeIdentifier parts = splitItemIdentifier(parent.raw_value());
  // The top level, the trash and the working set are no drive's folders: their listings answer.
  if (!parts.hasDomain) return fp::ReplicatedExtension::item_named(parent, name, request, std::move(completion));
  if (!state_->isConnected(parts.domain)) {
    completion(nullptr, fp::Error::non_existent_item(parent));
    return fp::Progress::make();
  }
  Logger::shared().info("Item named " + name + " coming in for " + parent.raw_value());
  auto progress = fp::Progress::make(1);
  FmMessages::sharedInstance().itemNamedJSON(
      parts.itemID, name, parts.domain,
      [parent, name, D = parts.domain, writableRoot = writableRoot_, progress, completion = std::move(completion)](
          const std::string& reply, const ReplyError&) mutable {
        auto done = [&](fp::ItemPtr item, std::optional<fp::Error> error) {
          completion(std::move(item), std::move(error));
          progress->set_completed_unit_count(1);
        };
        if (reply.empty()) return done(nullptr, serverUnreachableError());
        if (reply == "{}") {
          return done(nullptr, fp::Error::file_provider(fp::fp_error::no_such_item,
                                                        "no item named " + name + " in " + parent.raw_value()));
        }
        const json parsed = json::parse(reply, nullptr, false);
        if (parsed.is_object() && parsed.contains("error")) {
          // A drive that can only list the folder: the host lists it.
          if (parsed["error"] == "unsupported") return done(nullptr, fp::Error::cocoa(fp::cocoa_error::feature_unsupported));
          return done(nullptr, engineFailure(parsed, parent));
        }
        auto item = parsed.is_object() ? FerrymountFileProviderItem::fromJSON(parsed, D, writableRoot) : std::nullopt;
        if (!item) {
          return done(nullptr, fp::Error::file_provider(fp::fp_error::cannot_synchronize,
                                                        "the engine's answer for " + name + " in " +
                                                            parent.raw_value() + " is not an item"));
        }
        done(shared(std::move(*item)), {});
      });
  return progress;
}

}  // namespace ferrymount
