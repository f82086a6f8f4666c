// Pieces of the transfer queue shared by its source files and its tests.
#pragma once

#include <string>

#include "connection/RepoObject.h"

namespace fm::transfer {

// Offline fetches move data in chunks of this many bytes through one buffer.
inline constexpr int64_t kOfflineChunk = 640000;
// Failed calls for one chunk of an offline fetch before the fetch gives up for this round.
inline constexpr int kOfflineChunkTries = 8;

// The word that progress and status texts give the entry's work.
std::string label_for(const RepoObject& item);
// Whether the entry is completed without a call to the service (system and office scratch
// names, the drive root).
bool skipped(const std::string& path, const RepoObject& item);
// "/a/b" -> "/a"; "/a" -> "/".
std::string parent_path_of(const std::string& path);

}  // namespace fm::transfer
