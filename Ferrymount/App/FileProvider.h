// The File Provider domain in which every drive appears as a top folder, and the platform's manager
// for it. One for the process, made on first use; after that it is only read, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/manager.h"
#include "platform/fileprovider/types.h"

namespace ferrymount::app {

// The domain an earlier release used; removed only when the environment asks for it.
inline constexpr char kOldFileProviderDomainIdentifier[] = "com.ferrymount.FileProvider";
inline constexpr char kCleanupDomainsVariable[] = "FERRYMOUNT_CLEANUP_FILEPROVIDER_DOMAINS";

class FileProvider {
 public:
  using Completion = std::function<void(std::optional<fm::fileprovider::Error>)>;

  static FileProvider& shared();

  // The service host's manager for the domain. Present from the start: on this platform requests
  // simply fail while the host is not running or the domain is not added yet.
  const std::shared_ptr<fm::fileprovider::Manager>& fpManager() const { return fpManager_; }
  const std::optional<fm::fileprovider::Domain>& fpDomain() const { return fpDomain_; }

  // Both complete on a background queue; a failed add is logged as a warning.
  void addDomain(Completion completion = {});
  void reconnectDomain(Completion completion = {});
  // Removes the old domain when FERRYMOUNT_CLEANUP_FILEPROVIDER_DOMAINS is exactly "true"; says what
  // happened on standard output. Returns before the removal completes.
  void clearOldDomains();

 private:
  FileProvider();
  std::optional<fm::fileprovider::Domain> fpDomain_;
  std::shared_ptr<fm::fileprovider::Manager> fpManager_;
};

}  // namespace ferrymount::app
