// Process-wide flags of the engine.
#pragma once

#include <atomic>
#include <cstdint>

namespace fm {

// 1 while the services are reachable: the request engine sets 0 when a request could not
// resolve or reach its host and 1 after any request that completed; the SFTP backend and the
// shell command "setOnlineStatus" set it too. Starts at 1.
extern std::atomic<int32_t> fmfs_online;
// 1 while the user has put the engine offline ("setOnlineStatus"): the engine then does not
// look for the services by itself.
extern std::atomic<int32_t> fmfs_offline_chosen;

// 1 once an instance was started with "--boldsync" (inside the application); never cleared.
extern std::atomic<int32_t> fmfs_boldsync;

// 1 unless the engine was started with "fmfs=true" on its command line. Starts at 1.
extern std::atomic<int32_t> fmfs_v5;

}  // namespace fm
