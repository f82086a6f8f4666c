// Engine-wide flags, shared by every drive of the process.
#pragma once

#include <atomic>

namespace fm {

// 1 once an instance was started with "--boldsync" (inside the application); never cleared.
extern std::atomic<int> fmfs_boldsync;
// 1 until a drive's options hold "fmfs" (always so inside the application); never set again.
// While it is 1 the prompt questions return the empty text without asking.
extern std::atomic<int> fmfs_v5;
// 1 online, 0 offline.
extern std::atomic<int> fmfs_online;

}  // namespace fm
