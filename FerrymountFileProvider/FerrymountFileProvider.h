// The extension's principal object: one per File Provider domain. It holds what the extension's
// operations share (the drives the application handed over, the listing and item caches, the
// domain's manager, temporary folder and root URL, the containers enumerated so far) and resolves
// the composite item identifiers every item operation starts from.
//
// Threads: the service host calls it from its own threads, the application's drive list arrives on
// a connection thread, manager completions and message replies on the global queues. The shared
// state lives in DomainState behind one mutex (never held while calling out); the caches lock
// themselves; everything else is set in the constructor and read-only afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/dispatch.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"
#include "platform/fileprovider/object_cache.h"

namespace ferrymount {

class FerrymountFileProviderItem;

inline constexpr char kExtensionBundleIdentifier[] = "com.ferrymount.Ferrymount.FileProvider";
inline constexpr char kConnectionListFile[] = "connections.plist";

// One drive as the application describes it: "<name>|<drive domain>".
struct DriveConnection {
  std::string name;
  std::string domain;  // the drive's stable identifier, the engine id of its engine
};
// The drive domain follows the last "|" (a stable identifier never holds one, a name may); a string
// without "|", with an empty name or an empty drive domain describes no drive.
std::optional<DriveConnection> parseConnectionString(std::string_view connection);

// The principal object's shared state. Service sources, manager completions and the timer's set-up
// refer to it weakly: once the principal object is gone, they find nothing and store nothing.
class DomainState {
 public:
  // A delivery from the application: replaces the whole list and marks the extension configured.
  void deliver(std::vector<std::string> connections);
  bool configured() const;
  std::vector<std::string> connections() const;
  // The drive domains of the connection strings, in their order.
  std::vector<std::string> connectedDomains() const;
  bool isConnected(const std::string& driveDomain) const;

  std::optional<std::filesystem::path> rootURL() const;
  void setRootURL(std::optional<std::filesystem::path> url);

  // Containers handed an enumerator: each appears once in each list, the newest last.
  void noteEnumerator(const fm::fileprovider::ItemIdentifier& container);
  // The containers enumerated since the last call, oldest first; the list starts again empty.
  std::vector<fm::fileprovider::ItemIdentifier> takeRecentEnumerators();
  void removeLiveEnumerator(const fm::fileprovider::ItemIdentifier& container);
  std::vector<fm::fileprovider::ItemIdentifier> liveEnumerators() const;

  void setTimer(std::unique_ptr<fm::DispatchTimer> timer);

  // -- listing and change enumeration (FerrymountFileProviderItemEnumerator*.cpp) --
  // A copy of the containers enumerated since the last working-set pass, oldest first.
  std::vector<fm::fileprovider::ItemIdentifier> recentEnumerators() const;
  // Drops the oldest of them; nothing when the list has been emptied meanwhile.
  void removeRecentHead();
  // -- end listing and change enumeration --

 private:
  mutable std::mutex mutex_;  // a leaf lock: nothing is called while it is held
  bool configured_ = false;
  std::vector<std::string> connections_;
  std::optional<std::filesystem::path> rootURL_;
  std::vector<fm::fileprovider::ItemIdentifier> recentEnumerators_;
  std::vector<fm::fileprovider::ItemIdentifier> liveEnumerators_;
  std::unique_ptr<fm::DispatchTimer> timer_;
};

// Where an item operation sends its command: a drive domain and the engine item id there.
struct ResolvedIdentifier {
  std::string domain;  // "ferrymount" when the identifier names no drive
  std::string itemID;
};

class FerrymountFileProvider : public fm::fileprovider::ReplicatedExtension,
                               public fm::fileprovider::ServicingExtension {
 public:
  // Optional parts a test may set; the host gives none.
  struct Options {
    std::optional<std::filesystem::path> cacheFolder;
  };

  explicit FerrymountFileProvider(const fm::fileprovider::Domain& domain) : FerrymountFileProvider(domain, {}) {}
  FerrymountFileProvider(const fm::fileprovider::Domain& domain, Options options);
  ~FerrymountFileProvider() override;
  FerrymountFileProvider(const FerrymountFileProvider&) = delete;
  FerrymountFileProvider& operator=(const FerrymountFileProvider&) = delete;

  const std::shared_ptr<DomainState>& state() const { return state_; }
  bool configured() const { return state_->configured(); }
  std::vector<std::string> connections() const { return state_->connections(); }
  std::vector<std::string> connectedDomains() const { return state_->connectedDomains(); }

  // The drive domain and engine item id of an identifier, or the non-existent-item error when it
  // names a drive that is not connected.
  std::variant<ResolvedIdentifier, fm::fileprovider::Error> resolve(
      const fm::fileprovider::ItemIdentifier& identifier) const;

  const std::shared_ptr<fm::fileprovider::ObjectCache>& storage() const { return storage_; }
  const std::shared_ptr<fm::fileprovider::ObjectCache>& itemStorage() const { return itemStorage_; }
  const std::optional<std::filesystem::path>& tempURL() const { return tempURL_; }
  std::optional<std::filesystem::path> rootURL() const { return state_->rootURL(); }
  bool writableRoot() const { return writableRoot_; }
  const fm::fileprovider::Domain& fpDomain() const { return fpDomain_; }
  const std::shared_ptr<fm::fileprovider::Manager>& fpManager() const { return fpManager_; }

  // fm::fileprovider::ReplicatedExtension
  void invalidate() override;
  fm::fileprovider::ProgressPtr item(const fm::fileprovider::ItemIdentifier& identifier,
                                     const fm::fileprovider::Request& request,
                                     fm::fileprovider::ItemCompletion completion) override;
  fm::fileprovider::ProgressPtr item_named(const fm::fileprovider::ItemIdentifier& parent, const std::string& name,
                                           const fm::fileprovider::Request& request,
                                           fm::fileprovider::ItemCompletion completion) override;
  fm::fileprovider::ProgressPtr fetch_contents(const fm::fileprovider::ItemIdentifier& identifier,
                                               const std::optional<fm::fileprovider::ItemVersion>& version,
                                               const fm::fileprovider::Request& request,
                                               fm::fileprovider::FetchCompletion completion) override;
  fm::fileprovider::ProgressPtr fetch_contents_progressively(const fm::fileprovider::ItemIdentifier& identifier,
                                                             const std::optional<fm::fileprovider::ItemVersion>& version,
                                                             const fm::fileprovider::Request& request,
                                                             fm::fileprovider::PartialContents partial,
                                                             fm::fileprovider::FetchCompletion completion) override;
  fm::fileprovider::ProgressPtr create_item(fm::fileprovider::ItemPtr item, fm::fileprovider::ItemFields fields,
                                            std::optional<std::filesystem::path> contents,
                                            const fm::fileprovider::CreateItemOptions& options,
                                            const fm::fileprovider::Request& request,
                                            fm::fileprovider::ChangeCompletion completion) override;
  void writing_item(fm::fileprovider::ItemPtr item, const std::filesystem::path& file) override;
  fm::fileprovider::ProgressPtr modify_item(fm::fileprovider::ItemPtr item,
                                            const fm::fileprovider::ItemVersion& baseVersion,
                                            fm::fileprovider::ItemFields changed,
                                            std::optional<std::filesystem::path> contents,
                                            const fm::fileprovider::ModifyItemOptions& options,
                                            const fm::fileprovider::Request& request,
                                            fm::fileprovider::ChangeCompletion completion) override;
  fm::fileprovider::ProgressPtr delete_item(const fm::fileprovider::ItemIdentifier& identifier,
                                            const fm::fileprovider::ItemVersion& baseVersion,
                                            const fm::fileprovider::DeleteItemOptions& options,
                                            const fm::fileprovider::Request& request,
                                            fm::fileprovider::ErrorCompletion completion) override;
  std::shared_ptr<fm::fileprovider::Enumerator> enumerator(const fm::fileprovider::ItemIdentifier& container,
                                                           const fm::fileprovider::Request& request) override;
  fm::fileprovider::ServicingExtension* servicing() override { return this; }

  // fm::fileprovider::ServicingExtension (FerrymountFileProvider+Servicing.cpp)
  fm::fileprovider::ProgressPtr supported_service_sources(
      const fm::fileprovider::ItemIdentifier& item, fm::fileprovider::ServiceSourcesCompletion completion) override;

  // True when the domain identifier's last "."-separated piece is "rw".
  static bool isWritableRootDomain(const std::string& domainIdentifier);

  // -- lookup, listing and change enumeration (FerrymountFileProvider+Lookup.cpp,
  //    FerrymountFileProviderItemEnumerator*.cpp) --
  // The item a drive's top folder is: built from its connection string, never asked of an engine.
  static std::optional<FerrymountFileProviderItem> topFolderItem(const DriveConnection& drive,
                                                                 const std::string& domain, bool writableRoot);
  // The drive named by a connected drive domain, from the current connection strings.
  std::optional<DriveConnection> connectedDrive(const std::string& driveDomain) const;
  // -- end lookup, listing and change enumeration --

  // ---- Content fetch, creation, deletion and modification (+Content.cpp, +Modify.cpp) ----------
  // A fresh globally unique text (UUID version 4), naming staged copies and download folders.
  static std::string globallyUniqueString();
  // Empties the listing cache, then the item cache; a failure ends the emptying.
  static void emptyCaches(const std::shared_ptr<fm::fileprovider::ObjectCache>& listings,
                          const std::shared_ptr<fm::fileprovider::ObjectCache>& items);

 private:
  // New contents copied (or, without contents, an empty folder made) at a fresh path in tempURL;
  // the path, or what went wrong.
  std::variant<std::filesystem::path, fm::fileprovider::Error> stageContents(
      const std::optional<std::filesystem::path>& contents) const;
  // Removes a staged copy (or folder) once the engine has answered its upload, stored or refused:
  // the engine no longer reads it (the service host sends a change it did not take again).
  static void discardStaged(const std::filesystem::path& staged);
  // The engine tags staged copies with extended attributes; says once in the log when tempURL's
  // file system cannot carry them.
  void checkTemporaryFolder() const;
  mutable std::once_flag temporaryFolderChecked_;

 private:
  std::shared_ptr<DomainState> state_ = std::make_shared<DomainState>();
  std::shared_ptr<fm::fileprovider::ObjectCache> storage_;
  std::shared_ptr<fm::fileprovider::ObjectCache> itemStorage_;
  std::optional<std::filesystem::path> tempURL_;
  bool writableRoot_ = false;
  fm::fileprovider::Domain fpDomain_;
  std::shared_ptr<fm::fileprovider::Manager> fpManager_;
};

}  // namespace ferrymount
