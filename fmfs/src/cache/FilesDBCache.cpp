// Cache files and the registry of open handles: one shared CacheFD (and one descriptor) per
// open item, found by path or by descriptor, closed when its last opener releases it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"
#include "connection/utils.h"
#include "platform/xattr.h"

namespace fm {

using namespace filesdb;

namespace {

// Owner-only mode for the cache files created here, and the mode open_cache_file puts back on a
// file it could not open.
constexpr mode_t kCacheFileMode = 0700;
// Length of the random names given to new cache files and to new temporary ids.
constexpr int kCacheFileNameLength = 10;
// Permissions (read-only for all) that create_fd gives a new item whose name starts with "~$", in
// place of kDefaultPermissions.
constexpr int64_t kLocalLockFile = 0444;

// On a failed open, for any reason, the file is set to 0700 (not through a symbolic link) and
// opened exactly once more; that second result is returned.
int open_cache_file(const std::string& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, kCacheFileMode);
  if (fd < 0) {
    // A cache file left read-only (by an earlier chmod through the working copy) is ours to
    // open again.
    fchmodat(AT_FDCWD, file.c_str(), kCacheFileMode, AT_SYMLINK_NOFOLLOW);
    fd = ::open(file.c_str(), flags | O_CLOEXEC, kCacheFileMode);
  }
  return fd;
}

}  // namespace

// An absolute cache_file name (starting with "/") is used as it stands; any other is appended to
// cache_root with no separator added.
std::string FilesDB::cache_path_of(const std::string& cache_file) const {
  return cache_file.starts_with("/") ? cache_file : cache_root + cache_file;
}

// Returns the descriptor of the item's shared CacheFD, registering one when the path has none; -1
// when create is false and the row is missing, or when the open fails. With direct, path is itself
// the file: no FILES row is read or written and no use is stamped. The whole call holds
// files_lock, so two openers of one new item cannot both give it a cache file.
int FilesDB::open_fd(const std::string& path, bool create, bool read_only, bool direct) {
  std::lock_guard files(files_lock);
  if (!direct) cache_last_use[path] = ++cache_use_clock;
  bool found = false;
  RepoObject row;
  if (!direct) std::tie(found, row) = get(path, "FILES");
  if (!create && !found && !direct) return -1;
  // A created item without a cache file gets a random name, stored in its row before the file is
  // opened; when no row existed, this put writes a new one.
  if (create && !direct && row.cache_file.empty()) {
    row.cache_file = random_string(kCacheFileNameLength);
    put(path, row, true, "FILES");
  }
  const std::string file = direct ? path : cache_path_of(row.cache_file);

  std::lock_guard by_path(fd_map_lock);
  std::lock_guard by_handle(fd_handle_lock);
  // An item already open shares its handle: the count rises and the same descriptor comes back (0
  // for a symbolic link), whatever create or read_only ask this time.
  if (auto it = fds_by_path.find(path); it != fds_by_path.end() && it->second) {
    std::lock_guard handle(it->second->mutex);
    it->second->open_count++;
    return static_cast<int>(it->second->fd);
  }

  auto handle = std::make_shared<CacheFD>();
  struct stat st {};
  // A cache file that is a symbolic link is not opened: the handle keeps the link's target and
  // descriptor 0, and is registered by path only, so cache_fd_from_fh cannot find it.
  if (lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t length = readlink(file.c_str(), target, sizeof target);
    std::lock_guard lock(handle->mutex);
    handle->is_symlink = 1;
    // readlink ends its text with no NUL, so its length bounds the string; a failed read (-1)
    // gives an empty target.
    handle->path = std::string(target, static_cast<size_t>(std::max<ssize_t>(length, 0)));
    handle->open_count = 1;
    handle->fd = 0;
    fds_by_path[path] = handle;
    return 0;
  }

  const int flags = (read_only ? O_RDONLY : O_RDWR) | (create ? O_CREAT : 0);
  const int fd = open_cache_file(file, flags);
  if (fd < 0) return -1;
  {
    std::lock_guard lock(handle->mutex);
    handle->open_count = 1;
    handle->fd = fd;
    // The handle's path is the cache file's name as the row holds it, or the given path for a
    // direct open.
    handle->path = direct ? path : row.cache_file;
  }
  fds_by_path[path] = handle;
  fds_by_handle[static_cast<uint64_t>(fd)] = handle;
  return fd;
}

// Stores a new dirty row (operation "write") and opens an empty cache file for it, returning the
// descriptor or a negative value. While attribute_paths is set, a path holding ':' is refused
// before any lock is taken.
int FilesDB::create_fd(const std::string& path, int isdir) {
  if (attribute_paths && path.find(':') != std::string::npos) return -1;
  std::lock_guard files(files_lock);
  auto [exists, existing] = get(path, "FILES");
  const auto slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto [parent_found, parent] = get(parent_path, "FILES");
  log_info("http", "create_fd " + path);

  if (parent_found) {
    std::string parent_id = parent.id;
    // A parent with no id stands for the service's root folder.
    if (parent_id.empty() && connection) parent_id = connection->root_object_id();
    // Items shared with the user live in other people's folders.
    if (parent_id == "sharedWithMe") return -1;
    // At the top of a bucket-level object store every folder would be a new bucket.
    if (connection && std::count(path.begin(), path.end(), '/') == 1) {
      const std::string type = connection->option("type");
      if ((type == "s3" || type == "swift") && connection->option("remotePath").empty()) {
        return path.starts_with("/untitled folder") || path.starts_with("/New Folder") ? -2 : -1;
      }
    }
  }
  if (name == ". ") return 1;
  // Stamped before the row exists, so the new item counts as the most recently used.
  cache_last_use[path] = ++cache_use_clock;

  // An item deleted or moved away locally, and not yet sent, is replaced: the new one keeps
  // its id so the service sees a change, not a deletion and a creation.
  bool take_over = false;
  if (exists) {
    if (existing.operation != "unlink" && existing.operation != "rename_src") {
      errno = EEXIST;
      return -1;
    }
    take_over = true;
  }

  const int64_t now = now_seconds();
  RepoObject row;
  row.cache_file = random_string(kCacheFileNameLength);
  // A new item's id is kTemporaryIdMarker followed by random characters.
  row.id = take_over ? existing.id : kTemporaryIdMarker + random_string(kCacheFileNameLength);
  row.name = name;
  row.operation = "write";
  row.dirty_time = now + 1;
  row.mtime = static_cast<int32_t>(now);
  row.size = 0;
  row.isdir = isdir;
  row.permissions = name.starts_with("~$") ? kLocalLockFile : kDefaultPermissions;
  // A new item takes its parent's sync_state, so a child of a pinned folder starts pinned.
  if (parent_found) row.sync_state = parent.sync_state;

  if (isdir != 0) {
    if (auto it = options.find("syncMkdir"); it != options.end() && it->second == "true") {
      // With syncMkdir "true" the folder is made on the service at once; -13 goes back to the
      // caller, and when a record is stored by then, the row becomes that record.
      if (op_process_mkdir(row, path) == -13) return -13;
      if (auto [created, record] = get_repo_object(path); created) row = record;
    }
  }

  std::lock_guard by_path(fd_map_lock);
  std::lock_guard by_handle(fd_handle_lock);
  std::shared_ptr<CacheFD> handle;
  // A handle still open for the path is reused, so the openers holding it see the new descriptor.
  if (auto it = fds_by_path.find(path); it != fds_by_path.end() && it->second) {
    handle = it->second;
  } else {
    handle = std::make_shared<CacheFD>();
  }
  const int fd = open_cache_file(cache_path_of(row.cache_file), O_RDWR | O_CREAT);
  // Nothing is registered and no row is stored when the cache file cannot be opened.
  if (fd < 0) return -1;
  {
    std::lock_guard lock(handle->mutex);
    // The item is still open under its old contents: that descriptor would otherwise stay
    // open and registered for good, since the last release closes only the current one.
    if (handle->fd > 0 && !handle->is_symlink) {
      fds_by_handle.erase(static_cast<uint64_t>(handle->fd));
      ::close(static_cast<int>(handle->fd));
    }
    handle->is_symlink = 0;
    handle->fd = fd;
    // Added to the count the reused handle already had, so each earlier opener must still release
    // it.
    handle->open_count++;
    handle->path = row.cache_file;
  }
  fds_by_path[path] = handle;
  fds_by_handle[static_cast<uint64_t>(fd)] = handle;
  // The row is stored only once the file is open and registered.
  put(path, row, true, "FILES");
  return fd;
}

// Both map locks are taken in the declared order, though only the descriptor map is read.
std::shared_ptr<CacheFD> FilesDB::cache_fd_from_fh(uint64_t fh) {
  std::lock_guard by_path(fd_map_lock);
  std::lock_guard by_handle(fd_handle_lock);
  auto it = fds_by_handle.find(fh);
  return it == fds_by_handle.end() ? nullptr : it->second;
}

// nullptr when the path has no open handle.
std::shared_ptr<CacheFD> FilesDB::cache_fd_from_path(const std::string& path) {
  std::lock_guard by_path(fd_map_lock);
  std::lock_guard by_handle(fd_handle_lock);
  auto it = fds_by_path.find(path);
  return it == fds_by_path.end() ? nullptr : it->second;
}

// Releases one opener; after the last, the item's use is stamped again and the cache is trimmed to
// its limit, with none of release_handle's locks held.
int FilesDB::release_data(const std::string& path) {
  bool closed = false;
  const int result = release_handle(path, closed);
  if (closed) {
    // The item's copy may go from here on, after those used longer ago.
    {
      std::lock_guard files(files_lock);
      // Only paths already stamped are stamped again, so a direct open's path never enters
      // cache_last_use.
      if (cache_last_use.count(path)) cache_last_use[path] = ++cache_use_clock;
    }
    keep_cache_in_limit();
  }
  return result;
}

// 0 on a release, -1 with ENOENT when the path has no handle. Until open_count reaches 0 nothing
// else changes; the last release closes the descriptor, drops both registrations, records the
// closing time and wakes the workers.
int FilesDB::release_handle(const std::string& path, bool& closed) {
  std::lock_guard files(files_lock);
  std::lock_guard by_path(fd_map_lock);
  std::lock_guard by_handle(fd_handle_lock);
  auto it = fds_by_path.find(path);
  if (it == fds_by_path.end() || !it->second) {
    errno = ENOENT;
    return -1;
  }
  std::shared_ptr<CacheFD> handle = it->second;
  bool streamed = false;
  {
    std::lock_guard lock(handle->mutex);
    if (--handle->open_count > 0) return 0;
    if (!handle->is_symlink && handle->fd > 0) {
      fds_by_handle.erase(static_cast<uint64_t>(handle->fd));
      ::close(static_cast<int>(handle->fd));
    }
    streamed = handle->stream != nullptr;
  }
  fds_by_path.erase(it);
  closed = true;
  // Steady-clock milliseconds, the clock close_settle_ms is measured on.
  closed_at[path] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  {
    auto row = files_map.find(path);
    std::lock_guard waking(wake_mutex);
    // Only a row with a change still to send counts as a closed change, the signal that ends
    // first_wait.
    if (row != files_map.end() && row->second.dirty_time != 0) change_closed = true;
  }
  wake.notify_all();

  // A streamed write kept its bytes in memory for the upload; the file on disk is not a copy
  // of the item.
  if (streamed) {
    // The row loses its cache file and cached size before the file is deleted, with files_lock
    // still held throughout.
    auto [found, row] = get(path, "FILES");
    if (found) {
      const std::string cache_file = row.cache_file;
      row.cache_file.clear();
      row.cached_size = 0;
      put(path, row, true, "FILES");
      if (!cache_file.empty()) ::unlink(cache_path_of(cache_file).c_str());
    }
  }
  return 0;
}

// Builds a fresh record from the FILES row: the name is the last part of path, parent_id comes
// from the parent's row (empty when that is unknown), and every field not copied keeps
// RepoObject's default.
std::pair<bool, RepoObject> FilesDB::get_repo_object(const std::string& path) {
  std::lock_guard files(files_lock);
  const auto slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? path : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto [found, row] = get(path, "FILES");
  if (!found) return {false, RepoObject{}};
  auto [parent_found, parent] = get(parent_path, "FILES");

  RepoObject record;
  record.name = name;
  record.parent_id = parent_found ? parent.id : "";
  record.id = row.id;
  record.download_url = row.download_url;
  record.mtime = row.mtime;
  record.size = row.size;
  record.isdir = row.isdir;
  record.sync_state = row.sync_state;
  record.storage_class = row.storage_class;
  record.permissions = row.permissions;
  record.operation = row.operation;
  record.dirty_time = row.dirty_time;
  record.last_poll = row.last_poll;
  record.cache_file = row.cache_file;
  record.cached_size = row.cached_size;
  return {true, record};
}

// Empty when the item has no row or no cached copy.
std::string FilesDB::cachefile_for_path(const std::string& path) {
  std::lock_guard files(files_lock);
  auto [found, row] = get(path, "FILES");
  if (!found || row.cache_file.empty()) return {};
  return cache_path_of(row.cache_file);
}

// Opens path as given: no retry after a failure and no registration, unlike open_fd.
int FilesDB::open_data(const std::string& path, bool create, bool read_only) {
  const int flags = (read_only ? O_RDONLY : O_RDWR) | (create ? O_CREAT : 0) | O_CLOEXEC;
  return ::open(path.c_str(), flags, kCacheFileMode);
}

int FilesDB::unlink_data(const std::string& path) { return ::unlink(path.c_str()); }

// Candidates for free_cache, read from the table rather than the item map: rows with no pending
// change, a cache file, and sync_state a multiple of 16.
std::vector<std::pair<std::string, RepoObject>> FilesDB::clean_cache_entries() {
  std::lock_guard files(files_lock);
  std::vector<std::pair<std::string, RepoObject>> entries;
  Statement s(*this, "select * from files where sync_state % 16 = 0 and dirty = 0 and cache_file <> ''");
  while (s.ok() && s.step() == SQLITE_ROW) entries.push_back(ro_from_sqlite_row(s.get()));
  return entries;
}

int64_t FilesDB::cache_limit() {
  if (auto it = options.find("cacheSize"); it != options.end()) {
    char* end = nullptr;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    // The whole text must be a positive number: "500" means 500 bytes, while "500MB", "0" or "-1"
    // fall through to the backend's limit.
    if (end != it->second.c_str() && *end == '\0' && value > 0) return value;
  }
  // Without a connection the limit is 0, which keep_cache_in_limit takes as no limit.
  return connection ? connection->cache_max_size() : 0;
}

void FilesDB::keep_cache_in_limit() {
  const int64_t limit = cache_limit();
  if (limit > 0 && static_cast<int64_t>(cache_used()) > limit) free_cache(limit);
}

// The bytes used are counted from the table, then copies are dropped lowest cache_last_use first,
// unseen items counting 0; stable_sort keeps the table's order among ties. Example: A unseen, B
// stamped 5, C stamped 3 gives A, C, B. Each drop subtracts the row's cached_size, and the final
// count and time become the cache_used memo.
int64_t FilesDB::free_cache(int64_t target) {
  std::lock_guard files(files_lock);
  int64_t used = 0;
  {
    Statement s(*this, kCacheUsedSql);
    if (s.ok() && s.step() == SQLITE_ROW) used = sqlite3_column_int64(s.get(), 0);
  }
  if (used > target) {
    auto entries = clean_cache_entries();
    auto last_use = [&](const std::string& path) {
      auto it = cache_last_use.find(path);
      return it == cache_last_use.end() ? uint64_t{0} : it->second;
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const auto& a, const auto& b) { return last_use(a.first) < last_use(b.first); });
    std::lock_guard by_path(fd_map_lock);
    std::lock_guard contents(cache_data_lock);
    for (auto& [key, listed] : entries) {
      if (used <= target) break;
      // The row's own path: the root's key is "/", its path "".
      const std::string path = listed.path;
      // An item with an open handle keeps its copy.
      if (auto it = fds_by_path.find(path); it != fds_by_path.end() && it->second) continue;
      // The table may lag behind the item map (writes through the mount update the map first):
      // the row as the map holds it is the one changed, and only while it is still clean.
      auto [found, item] = get(path, "FILES");
      // Stricter than the query: sync_state must be exactly 0, and the map must still name the
      // cache file the table listed.
      if (!found || item.cache_file != listed.cache_file || item.dirty_time != 0 ||
          item.sync_state != 0) {
        continue;
      }
      // An absolute name is a file the engine wrote outside its cache (a download target), not
      // a cached copy it may throw away.
      if (item.cache_file.starts_with("/")) continue;
      log_info("info", "Dropping: " + item.cache_file + " size:" + std::to_string(item.cached_size));
      const std::string file = cache_path_of(item.cache_file);
      const int64_t freed = item.cached_size;
      item.cache_file.clear();
      item.cached_size = 0;
      // The row forgets its copy only once the file is gone (or already was); after a failed
      // unlink the row, the stamp and the count stay as they were.
      if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
        put(path, item, true, "FILES");
        cache_last_use.erase(path);
        used -= freed;
      }
    }
  }
  cache_used_bytes = used;
  cache_used_checked_ms = now_ms();
  return used;
}

void FilesDB::scan_cache() {}

// The first try writes with the file as it is; only after it fails is lstat read, the owner write
// bit added for a second try, and the old mode bits put back whatever that try returns.
int setxattr_at_path(const std::string& path, const std::string& name, const std::string& value) {
  int result = xattr::set(path, name, value);
  if (result == 0) return 0;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -errno;
  // Writing an attribute needs write permission on the file.
  fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
  result = xattr::set(path, name, value);
  fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
  return result;
}

}  // namespace fm
