// One remote file or folder as every backend describes it; the row form of the cache store
// follows it field by field.
#pragma once

#include <cstdint>
#include <string>

namespace fm {

// Marker inside the id of an item created locally and not yet uploaded.
inline constexpr char kTemporaryIdMarker[] = "__fytemp__";

struct RepoObject {
  std::string name;          // last component of the path
  std::string id;            // the service's id of the item
  std::string parent_id;     // id of the containing folder
  std::string download_url;  // direct download URL when the listing gives one
  std::string etag;          // entity tag or revision ("CONFLICT" after a conflicting upload)
  int32_t mtime = 0;         // seconds since the epoch, UTC
  int32_t atime = 0;
  int64_t size = 0;
  int32_t isdir = 0;         // 0 file, 1 folder
  int32_t symlink = 0;
  int32_t deleted = 0;       // the service reports the item as deleted or trashed
  int32_t sync_state = 0;    // offline use: 0 none, 1 pinned (to fetch), 2 pinned and fetched
  int32_t storage_class = 0; // object stores: the storage-class code of the listing, 0 standard
  int64_t permissions = 0;   // POSIX mode bits
  std::string operation;     // pending local operation of a cache-store row
  std::string src_parent_id;
  std::string src_path;
  int64_t dirty_time = 0;
  int64_t last_poll = 0;
  std::string cache_file;
  int64_t cached_size = 0;
  std::string path;          // full remote path
};

// The stored row keeps both in its sync_state column: the offline state in the low bits, the
// storage class above them. Rows written before the storage class had its own bits read as
// they were written.
inline constexpr int32_t kStorageClassUnit = 16;
inline int64_t stored_sync_state(const RepoObject& item) {
  return item.sync_state + static_cast<int64_t>(item.storage_class) * kStorageClassUnit;
}
inline void read_stored_sync_state(int64_t stored, RepoObject& item) {
  item.sync_state = static_cast<int32_t>(stored % kStorageClassUnit);
  item.storage_class = static_cast<int32_t>(stored / kStorageClassUnit);
}

// Items order by id alone, byte by byte, so sets of items hold one entry per id.
inline bool operator<(const RepoObject& a, const RepoObject& b) { return a.id < b.id; }

}  // namespace fm
