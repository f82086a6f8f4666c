#include "workingcopy/Repo.h"

namespace fm {

Repo::Repo(const std::string& cache_folder_, const std::string& mount_path_, FilesDB* store_)
    : store(store_),
      pull_times(std::make_unique<LRUCache<std::string, int64_t>>(kPullTimesCapacity)),
      looked_up(std::make_unique<LRUCache<std::string, int>>(kPullTimesCapacity)),
      cache_folder(cache_folder_),
      mount_path(mount_path_) {}

Repo::~Repo() {
  // The background threads run detached once started; a thread object still joinable here
  // was never handed off, so let it go rather than end the process.
  if (reload_thread.joinable()) reload_thread.detach();
  if (repull_thread.joinable()) repull_thread.detach();
}

}  // namespace fm
