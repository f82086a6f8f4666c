// What the extension implements and what the service host calls, and the observers the host
// gives the extension's enumerators.
//
// Threads: the host calls the extension from its own worker threads, never from the main
// dispatch queue, and never while it holds a lock that a completion needs. A completion may run
// inside the call, on the calling thread, or later on any thread. The host takes the first call of
// each completion and ignores any later one; an operation whose completion does not come within
// the host's operation timeout fails (ETIMEDOUT on the mount) and its progress is cancelled.
//
// Plug-in: the extension is a shared library with one C entry point, which the host looks up
// by the name "ferrymountFileProviderCreate". Define it with FM_FILEPROVIDER_PLUGIN(Class), where
// Class is constructible from `const Domain&`. The host creates one instance per registered
// domain, calls invalidate() before releasing it, and never unloads the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/item.h"
#include "platform/fileprovider/progress.h"
#include "platform/fileprovider/types.h"
#include "platform/fileprovider/xpc.h"

namespace fm::fileprovider {

// Receives one page of a folder listing.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void did_enumerate(std::vector<ItemPtr> items) = 0;
  // `next`: the page to ask for next, or nullopt when the listing is complete.
  virtual void finish_enumerating(std::optional<Page> next) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
  // Always at least 1.
  virtual int suggested_page_size() const = 0;
};

// Receives one batch of changes since a sync anchor.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update(std::vector<ItemPtr> items) = 0;
  virtual void did_delete_items(std::vector<ItemIdentifier> identifiers) = 0;
  // `more_coming`: the host asks again from `anchor` at once.
  virtual void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
  // Always at least 1.
  virtual int suggested_batch_size() const = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void enumerate_items(std::shared_ptr<EnumerationObserver> observer, Page page) = 0;
  // By default an enumerator reports no changes.
  virtual void enumerate_changes(std::shared_ptr<ChangeObserver> observer, SyncAnchor anchor) {
    observer->finish_enumerating_changes(std::move(anchor), false);
  }
  virtual void current_sync_anchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    completion(std::nullopt);
  }
  virtual void invalidate() {}
};

using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
// contents: a file the extension hands over; the host takes it (moves or copies it into its store).
using FetchCompletion =
    std::function<void(std::optional<std::filesystem::path> contents, ItemPtr item, std::optional<Error> error)>;
// Told while a fetch runs: `file` (where the contents are being written, in order) holds the first
// `bytes` bytes of the item. The file stays the extension's; a reader may only read those bytes.
using PartialContents = std::function<void(const std::filesystem::path& file, std::int64_t bytes)>;
// remaining: the fields the extension did not apply; should_fetch: the host should fetch the contents again.
using ChangeCompletion =
    std::function<void(ItemPtr item, ItemFields remaining, bool should_fetch, std::optional<Error> error)>;
using ErrorCompletion = std::function<void(std::optional<Error> error)>;

// A named service the application can connect to through the host (its listener endpoint).
class ServiceSource {
 public:
  virtual ~ServiceSource() = default;
  virtual std::string service_name() const = 0;
  // Throws Error when no endpoint can be made.
  virtual xpc::Endpoint make_listener_endpoint() = 0;
};
using ServiceSourcesCompletion =
    std::function<void(std::vector<std::shared_ptr<ServiceSource>> sources, std::optional<Error> error)>;

class ServicingExtension {
 public:
  virtual ~ServicingExtension() = default;
  virtual ProgressPtr supported_service_sources(const ItemIdentifier& item, ServiceSourcesCompletion completion) = 0;
};

// The extension's principal object: one per domain.
class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  // Called once before the host releases the object.
  virtual void invalidate() = 0;

  virtual ProgressPtr item(const ItemIdentifier& identifier, const Request& request, ItemCompletion completion) = 0;

  // The item named `name` in the folder `parent`, looked up on its own without listing the folder;
  // noSuchItem when the folder holds no item of that name. By default the extension cannot, and
  // the host lists the folder instead.
  virtual ProgressPtr item_named(const ItemIdentifier& parent, const std::string& name, const Request& request,
                                 ItemCompletion completion) {
    (void)parent;
    (void)name;
    (void)request;
    completion(nullptr, Error::cocoa(cocoa_error::feature_unsupported));
    return Progress::make();
  }

  virtual ProgressPtr fetch_contents(const ItemIdentifier& identifier, const std::optional<ItemVersion>& version,
                                     const Request& request, FetchCompletion completion) = 0;
  // fetch_contents that also tells `partial` how far the contents have come, so a reader can start
  // on the first bytes before the last arrive. By default nothing is told before the completion.
  virtual ProgressPtr fetch_contents_progressively(const ItemIdentifier& identifier,
                                                   const std::optional<ItemVersion>& version, const Request& request,
                                                   PartialContents partial, FetchCompletion completion) {
    (void)partial;
    return fetch_contents(identifier, version, request, std::move(completion));
  }

  // `item` is the host's template (filename, parent, content type, dates, size); `contents` is a
  // file the host owns and keeps until the completion (absent for folders).
  virtual ProgressPtr create_item(ItemPtr item, ItemFields fields, std::optional<std::filesystem::path> contents,
                                  const CreateItemOptions& options, const Request& request,
                                  ChangeCompletion completion) = 0;

  // A new item (`item`: the template create_item will get) is being written from empty at `file`,
  // which the host never gives to another file and never changes but by writing on (a rewrite or
  // truncation goes to a copy of its own); create_item hands the file over when it is closed. The
  // extension may start sending it; it must not change or remove `file`. By default nothing.
  virtual void writing_item(ItemPtr item, const std::filesystem::path& file) {
    (void)item;
    (void)file;
  }

  // `item` holds the new values of `changed` fields (and the old values of the others).
  virtual ProgressPtr modify_item(ItemPtr item, const ItemVersion& base_version, ItemFields changed,
                                  std::optional<std::filesystem::path> contents, const ModifyItemOptions& options,
                                  const Request& request, ChangeCompletion completion) = 0;

  virtual ProgressPtr delete_item(const ItemIdentifier& identifier, const ItemVersion& base_version,
                                  const DeleteItemOptions& options, const Request& request,
                                  ErrorCompletion completion) = 0;

  // Throws Error when the container cannot be listed.
  virtual std::shared_ptr<Enumerator> enumerator(const ItemIdentifier& container, const Request& request) = 0;

  // The extension's service sources, when it offers any.
  virtual ServicingExtension* servicing() { return nullptr; }
};

class ManagerBackend;

// The entry point's version: the host refuses a plug-in built against another one.
inline constexpr std::uint32_t plugin_abi_version = 4;
inline constexpr const char* plugin_entry_point = "ferrymountFileProviderCreate";
using PluginEntry = ReplicatedExtension* (*)(std::uint32_t abi, const Domain* domain,
                                             const std::shared_ptr<ManagerBackend>* backend);

// Makes the host's manager the one this copy of the framework answers with (the plug-in carries
// its own copy of these types). Called by the entry point before the principal object is built.
void install_manager_backend(std::shared_ptr<ManagerBackend> backend);

}  // namespace fm::fileprovider

#define FM_FILEPROVIDER_PLUGIN(Class)                                                                     \
  extern "C" __attribute__((visibility("default"))) ::fm::fileprovider::ReplicatedExtension*              \
  ferrymountFileProviderCreate(std::uint32_t abi, const ::fm::fileprovider::Domain* domain,                \
                               const std::shared_ptr<::fm::fileprovider::ManagerBackend>* backend) {     \
    if (abi != ::fm::fileprovider::plugin_abi_version || domain == nullptr) return nullptr;                \
    if (backend != nullptr) ::fm::fileprovider::install_manager_backend(*backend);                         \
    return new Class(*domain);                                                                             \
  }
