/*
 * Defines the process-wide flags, starting online with v5 set.
 */
#include "services/EngineState.h"

namespace fm {

std::atomic<int32_t> fmfs_online{1};
std::atomic<int32_t> fmfs_offline_chosen{0};
std::atomic<int32_t> fmfs_v5{1};
std::atomic<int32_t> fmfs_boldsync{0};

}  // namespace fm
