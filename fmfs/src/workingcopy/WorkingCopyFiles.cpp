// File contents and space: create, open, read, write, flush and release of files whose bytes
// live in the drive's cache files, and the space the drive reports.
//
// Locks: the store's `files_lock` (row read-modify-write) is taken before its `cache_data_lock`
// (every access to cache-file bytes), which is taken before a CacheFD's own mutex. No lock of
// the store is held while a download runs or while a writer waits. `fill_mutex` (below) is
// taken before any lock of the store.
#include <easylogging++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "services/EngineState.h"
#include "services/ThreadPool.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

// Types that applications read whole (document and image viewers): fetched in one request.
constexpr const char* kWholeFileTypes[] = {".pdf", ".docx", ".xlsx", ".xlsm", ".pptx", ".jpg",
                                           ".png", ".gif",  ".jpeg", ".tiff", ".psd",  ".indd"};
constexpr int64_t kWholeFileLimit = 29999999;

constexpr int32_t kStreamHighWater = 1010000001;
constexpr auto kStreamWaitStep = std::chrono::milliseconds(50);
constexpr int kStreamWaitTries = 31;
constexpr auto kReleaseWaitStep = std::chrono::seconds(1);
constexpr int kReleaseWaitPasses = 50;

// Missing bytes of a file that is written before it was cached are fetched in pieces of this
// size, so a large file never needs one buffer of its whole size.
constexpr int64_t kFillPiece = 8 * 1024 * 1024;

constexpr int32_t kStatfsRefreshSeconds = 180;
constexpr unsigned long kReportedBlockSize = 65536;
constexpr fsblkcnt_t kReportedBlocks = 33554432;
constexpr fsfilcnt_t kReportedFreeFiles = 3488502;
constexpr uint64_t kLargestBlockCount = 2147483646;

el::Logger* http_log() { return el::Loggers::getLogger("http"); }
el::Logger* info_log() { return el::Loggers::getLogger("info"); }

bool has_whole_file_type(const std::string& path) {
  return std::any_of(std::begin(kWholeFileTypes), std::end(kWholeFileTypes),
                     [&](const char* type) { return path.find(type) != std::string::npos; });
}

// Length of the open cache file; 0 when it cannot be read.
int64_t file_length(int64_t fd) {
  struct stat st {};
  if (fd <= 0 || ::fstat(static_cast<int>(fd), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Names that stand for documents made on the service; they have no bytes of their own.
constexpr const char* kPlaceholderMarkers[] = {".webloc", ".gD\u043Ec", ".gSl\u0456des",
                                               ".gSh\u0435\u0435t", ".url"};
// Longest cache file name; a longer text in the row is the placeholder document itself.
constexpr size_t kLongestCacheFileName = 20;

bool is_placeholder_path(const std::string& path) {
  return std::any_of(std::begin(kPlaceholderMarkers), std::end(kPlaceholderMarkers),
                     [&](const char* marker) { return path.find(marker) != std::string::npos; });
}

// An absolute name (a file the engine wrote outside its cache) is never placeholder text.
bool holds_placeholder_text(const RepoObject& row) {
  return row.cache_file.size() > kLongestCacheFileName && !row.cache_file.starts_with("/");
}

// Bytes of reads that end before the reads ahead of them are kept for them within this window
// past the cached bytes, up to this much per file; past either they go to the reader only.
constexpr int64_t kPieceWindow = 16 * 1024 * 1024;
constexpr int64_t kMostPieceBytes = 8 * 1024 * 1024;

// The version of the item at `key` as the store knows it now; empty without a row.
std::string version_of(FilesDB& db, const std::string& key) {
  std::lock_guard files(db.files_lock);
  auto [found, row] = db.get(key, "FILES");
  if (!found) return {};
  return row.id + '\n' + row.download_url + '\n' + row.etag + '\n' + std::to_string(row.size) + '\n' +
         std::to_string(row.mtime);
}

// Keeps bytes [offset, offset + n) of the item's version `version` that start past the cached
// bytes, within the window and the bound. The caller holds cache_data_lock.
void keep_piece(CacheFD& file, const std::string& version, const char* bytes, int64_t offset, int64_t n) {
  std::lock_guard lock(file.mutex);
  if (file.pieces_of != version) {
    file.forget_pieces();
    file.pieces_of = version;
  }
  const int64_t held = static_cast<int64_t>(file.valid_size);
  if (version.empty() || offset <= held || offset - held > kPieceWindow || file.pieces_bytes + n > kMostPieceBytes) return;
  std::string& piece = file.pieces[offset];
  if (static_cast<int64_t>(piece.size()) >= n) return;
  file.pieces_bytes += n - static_cast<int64_t>(piece.size());
  piece.assign(bytes, static_cast<size_t>(n));
}

// Writes the kept pieces that the cached bytes now reach. The caller holds cache_data_lock.
void write_pieces(CacheFD& file, const std::string& version) {
  std::lock_guard lock(file.mutex);
  if (file.pieces_of != version) {
    file.forget_pieces();
    return;
  }
  for (auto it = file.pieces.begin(); it != file.pieces.end() && it->first <= static_cast<int64_t>(file.valid_size);) {
    const std::string& piece = it->second;
    if (file.write_data(piece.data(), piece.size(), it->first) != static_cast<ssize_t>(piece.size())) {
      file.forget_pieces();
      return;
    }
    file.pieces_bytes -= static_cast<int64_t>(piece.size());
    it = file.pieces.erase(it);
  }
}

// Fills of files written before they were cached are done one at a time, so a fill never lands
// on bytes another writer has already written.
std::mutex fill_mutex;

}  // namespace

// --- rows ---

WorkingCopy::FoundRow WorkingCopy::find_row(const std::string& path) {
  const std::string key = key_of(path);
  if (auto [found, row] = db->get_repo_object(key); found) return {true, key, row};
  if (key != path) {
    if (auto [found, row] = db->get_repo_object(path); found) return {true, path, row};
  }
  return {false, key, RepoObject{}};
}

bool WorkingCopy::update_row(const std::string& key, bool write,
                             const std::function<void(RepoObject&)>& change) {
  std::lock_guard files(db->files_lock);
  auto [found, row] = db->get(key, "FILES");
  if (!found) return false;
  change(row);
  return db->put(key, row, write, "FILES") >= 0;
}

// --- create and open ---

int WorkingCopy::create_(const std::string& path, mode_t, struct fuse_file_info* fi) {
  const std::string nfc = normal_form(path);
  std::string attribute;
  if (attribute_path(path, nullptr, &attribute) &&
      (attribute == kObjectIdAttribute || attribute.starts_with(kFileIconIdAttribute))) {
    fi->fh = kVirtualHandle;
    return 0;
  }
  if (is_placeholder_path(nfc)) return -EPERM;  // they stand for documents made on the service
  if (connection && !connection->valid_rename_name(path)) return -EIO;

  const std::string parent = key_of(dirname_from_path(nfc));
  auto [parent_found, parent_row] = db->get(parent, "FILES");
  if (!parent_found || (!parent.empty() && parent_row.isdir == 0)) return -ENOTDIR;

  // A new file under the name of one still going up in parts replaces it.
  if (db->parts) db->parts->abandon(nfc);
  const int handle = db->create_fd(nfc, 0);
  if (handle < 0) return -EPERM;
  fi->fh = static_cast<uint64_t>(handle);
  return 0;
}

int WorkingCopy::open_(const std::string& path, struct fuse_file_info* fi) {
  std::string item_path = path;
  std::string attribute;
  if (attribute_path(path, &item_path, &attribute) &&
      (attribute.starts_with(kObjectIdAttribute) || attribute.starts_with(kFileIconIdAttribute))) {
    fi->fh = kVirtualHandle;
    return 0;
  }
  const bool placeholder = is_placeholder_path(normal_form(item_path));
  // Only an item the store knows is opened: the store would otherwise record a row for it.
  const auto [found, key, row] = find_row(item_path);
  if (!found) {
    if (placeholder) {
      fi->fh = kVirtualHandle;
      return 0;
    }
    return -ENOENT;
  }
  const int handle = db->open_fd(key, true, false, false);
  if (handle < 0) {
    if (placeholder) {
      fi->fh = kVirtualHandle;
      return 0;
    }
    return -EPERM;
  }
  fi->fh = static_cast<uint64_t>(handle);
  // The kernel leaves the truncation of an open with O_TRUNC to us: without it a shorter
  // rewrite would keep the old tail, here and on the service.
  if ((fi->flags & O_TRUNC) != 0 && (fi->flags & O_ACCMODE) != O_RDONLY && !placeholder) {
    if (const int rc = truncate_(item_path, 0); rc < 0) {
      db->release_data(key);
      return rc;
    }
  }
  return 0;
}

// --- read ---

int WorkingCopy::read_attribute(const std::string& item_path, const std::string& attribute,
                                char* buf, size_t size, off_t offset, bool* handled) {
  *handled = true;
  auto [found, key, row] = find_row(item_path);
  if (attribute.starts_with(kObjectIdAttribute)) {
    if (!found || offset > 0 || row.id.size() > size) return 0;
    std::memcpy(buf, row.id.data(), row.id.size());
    return static_cast<int>(row.id.size());
  }
  if (attribute.starts_with(kFileIconIdAttribute)) {
    if (!found) {
      *handled = false;
      return 0;
    }
    if (offset > 0) return 0;
    const std::string state = std::to_string(row.sync_state);
    if (state.size() > size) {
      *handled = false;
      return 0;
    }
    std::memcpy(buf, state.data(), state.size());
    return static_cast<int>(state.size());
  }
  return 0;
}

int WorkingCopy::read_(const std::string& path, char* buf, size_t size, off_t offset,
                       struct fuse_file_info* fi) {
  std::string item_path;
  std::string attribute;
  if (attribute_path(path, &item_path, &attribute)) {
    item_path = strip_folder_attribute_component(item_path);
    bool handled = false;
    const int n = read_attribute(item_path, attribute, buf, size, offset, &handled);
    if (handled) return n;
  }

  const std::string nfc = normal_form(path);
  auto [found, key, row] = find_row(path);

  if (holds_placeholder_text(row)) {
    // The row holds the document's whole text; it is served like the bytes of a file.
    const std::string& text = row.cache_file;
    if (offset < 0) return -EINVAL;
    if (static_cast<uint64_t>(offset) >= text.size()) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }

  std::shared_ptr<CacheFD> fdh = db->cache_fd_from_fh(fi->fh);
  if (!fdh) return -EIO;  // no open cache file behind this handle
  {
    std::lock_guard lock(fdh->mutex);
    if (fdh->stream) return -EPERM;  // an upload is reading this file as a stream
  }
  if (path.empty() || !found) {
    // Removed while open (the file system names no path then): the open cache file holds all
    // there is of it, and nothing in the store describes it any more.
    std::lock_guard contents(db->cache_data_lock);
    std::lock_guard lock(fdh->mutex);
    const ssize_t n = ::pread(static_cast<int>(fdh->fd), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }

  int64_t valid = 0;
  bool trusted = false;
  uint64_t changes = 0;  // local changes of the bytes before the fetch
  {
    std::lock_guard contents(db->cache_data_lock);
    std::lock_guard lock(fdh->mutex);
    const int64_t actual = file_length(fdh->fd);
    // A cache file whose length is not what the store recorded, nor what this open handle
    // has filled in so far (a concurrent read may not have recorded its bytes yet), cannot be
    // trusted. Unless it holds local changes still to be sent, it starts again empty, so that
    // what is fetched now makes it whole again.
    const auto filled = static_cast<int64_t>(fdh->valid_size);
    trusted = actual == row.cached_size || (filled > 0 && actual == filled);
    if (!trusted && actual > 0 && !row.operation.starts_with("write")) {
      // Bytes another fetch brings for the old contents are not kept after this either.
      fdh->begin_change();
      const int cut = ::ftruncate(static_cast<int>(fdh->fd), 0);
      fdh->end_change();
      if (cut != 0) return -errno;
      fdh->forget_pieces();
    }
    fdh->valid_size = trusted ? static_cast<uint64_t>(actual) : 0;
    valid = static_cast<int64_t>(fdh->valid_size);
    changes = fdh->change_count();
  }
  if (trusted && (valid >= row.size || offset + static_cast<int64_t>(size) <= valid)) {
    return read_cached(fdh, buf, size, offset);
  }

  // Fetch: the whole file for types that are read whole, into a buffer of its own; else the
  // range asked for, straight into the reader's buffer.
  int64_t fetch_offset = offset;
  int64_t fetch_length = static_cast<int64_t>(size);
  std::unique_ptr<char[]> buffer;
  if (connection && row.size < connection->cache_max_filesize() && row.size <= kWholeFileLimit &&
      has_whole_file_type(nfc)) {
    buffer.reset(new (std::nothrow) char[static_cast<size_t>(row.size) + 1]());
    if (buffer) {
      fetch_offset = 0;
      fetch_length = row.size;
    }
  }
  const bool whole = fetch_offset == 0 && fetch_length == row.size && buffer;
  char* const fetched = buffer ? buffer.get() : buf;
  if (fmfs_online.load() == 0) return -EIO;
  if (!connection) return -EIO;

  const std::string id = row.download_url.empty() ? row.id : row.download_url;
  int n = 0;
  // Bytes kept apart from the cache file are kept for this version of the item only.
  const std::string version = version_of(*db, key.empty() ? nfc : key);
  // A move still waiting in the queue has not reached the service, which holds the bytes under
  // the old name; the queue may make the move meanwhile, and then the new name holds them.
  const std::string here = key.empty() ? nfc : key;
  std::string there = here;
  if (row.operation.rfind("rename", 0) == 0) {
    if (std::string source = db->get_rename_src(row.id).first; !source.empty()) there = std::move(source);
  }
  ConnectionResult result = connection->download(there, id, fetched, fetch_offset, fetch_length, row.size, n);
  if (result.kind == result_kind::not_found && there != here) {
    result = connection->download(here, id, fetched, fetch_offset, fetch_length, row.size, n);
  }
  if (result.kind == result_kind::forbidden) return -EPERM;
  if (!result.ok() || n < 0) return -EIO;
  if (whole && n < row.size) return -EIO;

  // Bytes that would leave a gap in the cache file, or of a file too large to keep, go to the
  // reader only; so do bytes of contents written or cut here since the fetch began.
  int64_t written = -1;
  if (row.size <= db->cache_limit()) {
    std::lock_guard contents(db->cache_data_lock);
    bool continues = false;
    bool unchanged = false;
    {
      std::lock_guard lock(fdh->mutex);
      continues = static_cast<int64_t>(fdh->valid_size) >= fetch_offset;
      unchanged = fdh->unchanged_since(changes);
    }
    if (!unchanged) {
      // The reader still gets what the service held when it asked.
    } else if (continues) {
      written = fdh->write_data(fetched, static_cast<size_t>(n), fetch_offset);
      if (written > 0) write_pieces(*fdh, version);
    } else {
      // A read behind this one is still on its way: its bytes and these will join up.
      keep_piece(*fdh, version, fetched, fetch_offset, n);
    }
  }
  if (written < 0) {
    if (fetched == buf) return n;
    const int64_t skip = offset - fetch_offset;
    if (skip >= n) return 0;
    const size_t count = std::min<size_t>(size, static_cast<size_t>(n - skip));
    std::memcpy(buf, fetched + skip, count);
    return static_cast<int>(count);
  }
  if (!row.cache_file.empty()) {
    // Read under the row's lock, which every local change takes to record itself: a change that
    // came after the bytes were stored records its own size.
    update_row(key, false, [&](RepoObject& r) {
      std::lock_guard lock(fdh->mutex);
      if (fdh->unchanged_since(changes)) r.cached_size = static_cast<int64_t>(fdh->valid_size);
    });
  }
  if (fetched == buf) return n;  // the reader has its bytes already
  return read_cached(fdh, buf, size, offset);
}

int WorkingCopy::read_cached(const std::shared_ptr<CacheFD>& fdh, char* buf, size_t size,
                             off_t offset) {
  if (size == 0) return 0;
  ssize_t n = 0;
  {
    std::lock_guard contents(db->cache_data_lock);
    int fd = 0;
    {
      std::lock_guard lock(fdh->mutex);
      fd = static_cast<int>(fdh->fd);
    }
    n = ::pread(fd, buf, size, offset);
  }
  if (n < 0) {
    info_log()->info("IO error");
    return -EIO;
  }
  if (static_cast<size_t>(n) != size) {
    info_log()->info("Attempted to read: %v but only read: %v", size, n);
  }
  return static_cast<int>(n);
}

// --- write ---

int WorkingCopy::fill_before_write(const std::string& key, const std::shared_ptr<CacheFD>& fdh,
                                   off_t offset, size_t size) {
  {
    std::lock_guard lock(fdh->mutex);
    if (fdh->stream) return 0;  // the stream carries every byte of the upload
  }
  std::lock_guard fill(fill_mutex);
  auto [found, row] = db->get(key, "FILES");
  // A file made here, or one whose local contents are still to be sent, is complete in its
  // cache file: the service has nothing to add.
  if (!found || isTempID(row.id) || row.operation.starts_with("write") || row.isdir != 0) return 0;

  int64_t valid = 0;
  int fd = 0;
  {
    std::lock_guard contents(db->cache_data_lock);
    std::lock_guard lock(fdh->mutex);
    fd = static_cast<int>(fdh->fd);
    const int64_t actual = file_length(fdh->fd);
    if (actual == row.cached_size) {
      valid = row.cached_size;
    } else {
      fdh->begin_change();
      const int cut = ::ftruncate(fd, 0);
      fdh->end_change();
      if (cut != 0) return -errno;
    }
    fdh->valid_size = static_cast<uint64_t>(valid);
    fdh->forget_pieces();
  }
  if (valid >= row.size) return 0;
  if (!connection || fmfs_online.load() == 0) return -EIO;

  const int64_t write_begin = offset;
  const int64_t write_end = offset + static_cast<int64_t>(size);
  std::vector<std::pair<int64_t, int64_t>> missing;  // [begin, end) not covered by the write
  if (valid < std::min(write_begin, row.size)) missing.emplace_back(valid, std::min(write_begin, row.size));
  if (std::max(valid, write_end) < row.size) missing.emplace_back(std::max(valid, write_end), row.size);

  const std::string id = row.download_url.empty() ? row.id : row.download_url;
  std::vector<char> buffer;
  for (auto [begin, end] : missing) {
    for (int64_t at = begin; at < end;) {
      const int64_t length = std::min(kFillPiece, end - at);
      buffer.assign(static_cast<size_t>(length) + 1, 0);
      int n = 0;
      ConnectionResult result = connection->download(key, id, buffer.data(), at, length, row.size, n);
      if (result.kind == result_kind::forbidden) return -EPERM;
      if (!result.ok() || n != length) {
        http_log()->info("Could not fetch the unchanged bytes of %v before writing", key);
        return -EIO;
      }
      ssize_t w = 0;
      {
        std::lock_guard contents(db->cache_data_lock);
        w = fdh->write_data(buffer.data(), static_cast<size_t>(n), at);
      }
      if (w != n) return w < 0 ? -errno : -ENOSPC;
      at += length;
    }
  }
  // The bytes the write covers arrive with the write itself.
  update_row(key, false, [&](RepoObject& r) { r.cached_size = r.size; });
  return 0;
}

int WorkingCopy::write_(const std::string& path, const char* data, size_t size, off_t offset,
                        struct fuse_file_info* fi) {
  const std::string nfc = normal_form(path);
  std::string item_path;
  std::string attribute;
  if (attribute_path(nfc, &item_path, &attribute)) {
    if (attribute != kObjectIdAttribute) return -EIO;
    const std::string file = db->cachefile_for_path(key_of(item_path));
    const int rc = setxattr_at_path(file, attribute, std::string(data, size));
    return rc < 0 ? rc : static_cast<int>(size);
  }

  std::shared_ptr<CacheFD> fdh = db->cache_fd_from_fh(fi->fh);
  if (!fdh) return -EIO;  // no open cache file behind this handle
  if (path.empty()) {
    // Removed while open (the file system names no path): the bytes go to the open cache file
    // only; nothing of it is sent any more.
    std::lock_guard contents(db->cache_data_lock);
    std::lock_guard lock(fdh->mutex);
    if (fdh->stream) return -EPERM;
    const ssize_t n = ::pwrite(static_cast<int>(fdh->fd), data, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  }
  auto [found, key, row] = find_row(path);

  make_cache_room();

  if (const int rc = fill_before_write(key, fdh, offset, size); rc < 0) return rc;

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const int64_t end = offset + static_cast<int64_t>(size);
  ssize_t count = 0;
  int error = 0;
  int64_t size_before = 0;
  {
    std::unique_lock contents(db->cache_data_lock);
    std::unique_lock lock(fdh->mutex);
    fdh->forget_pieces();
    // An item with bytes on the service that are not in the cache file is not empty either.
    size_before = std::max(static_cast<int64_t>(fdh->size), row.size);
    if (fdh->stream && fdh->stream_failed) return -EPERM;
    // From here until the row records it, a fetch of this file keeps none of its bytes.
    fdh->begin_change();
    if (fdh->stream) {
      for (int tries = 0; fdh->stream->avail() >= kStreamHighWater; ++tries) {
        if (tries == kStreamWaitTries) {
          http_log()->info("Breaking on spin");
          break;
        }
        lock.unlock();
        contents.unlock();
        std::this_thread::sleep_for(kStreamWaitStep);
        contents.lock();
        lock.lock();
      }
      count = fdh->stream->sputn(data, static_cast<int64_t>(size));
      if (static_cast<size_t>(count) < size) http_log()->info("Streambuffer failed?");
    } else {
      count = ::pwrite(static_cast<int>(fdh->fd), data, size, offset);
      if (count < 0) error = errno;
    }
  }

  const bool streamed = [&] {
    std::lock_guard lock(fdh->mutex);
    return fdh->stream != nullptr;
  }();
  const bool keeps_mtime = connection && connection->preserves_mtime;
  uint64_t valid_after = 0;
  update_row(key, false, [&](RepoObject& r) {
    r.size = std::max(r.size, end);
    r.mtime = static_cast<int32_t>(now);
    r.dirty_time = now;
    if (keeps_mtime) r.last_poll = now;
    if (r.operation.empty()) r.operation = "write";
    if (count < 0) {
      // The cache file is not a faithful copy from here on.
      r.cached_size = std::min<int64_t>(r.cached_size, offset);
    } else if (!streamed) {
      r.cached_size = std::max<int64_t>(r.cached_size, offset + count);
    }
    valid_after = static_cast<uint64_t>(streamed ? r.size : r.cached_size);
  });
  {
    std::lock_guard lock(fdh->mutex);
    if (streamed || fdh->valid_size < valid_after) fdh->valid_size = valid_after;
  }
  fdh->end_change();
  if (count < 0) return -(error ? error : EIO);
  if (!streamed && db->parts) db->parts->written(key, fdh, offset, count, size_before);
  return static_cast<int>(count);
}

void WorkingCopy::make_cache_room() {
  // Room comes from dropping clean copies, never from waiting: what the cache cannot drop (changes
  // not yet sent, open files) has to stay whatever the writer does.
  db->keep_cache_in_limit();
}

// --- space ---

int WorkingCopy::statfs_(const std::string& path, struct statvfs* st) {
  std::lock_guard lock(statfs_mutex);
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  if (now - statfs_time > kStatfsRefreshSeconds) {
    std::string local;
    abs_path(local, path);
    struct statvfs s {};
    if (::statvfs(local.c_str(), &s) != 0) {
      s = {};
      s.f_bsize = 1048576;
      s.f_frsize = 4096;
      s.f_blocks = 121168064;
      s.f_bfree = 27972019;
      s.f_bavail = 27907955;
      s.f_files = 121168062;
      s.f_ffree = 27907955;
      s.f_favail = 27907955;
      s.f_fsid = 16777220;
      s.f_flag = 0;
      s.f_namemax = 255;
    }
    s.f_blocks = s.f_bfree = s.f_bavail = kReportedBlocks;
    s.f_ffree = kReportedFreeFiles;
    s.f_bsize = s.f_frsize = kReportedBlockSize;

    if (connection && connection->authorized.load() != 0) {
      std::pair<uint64_t, uint64_t> quota = db->usage();
      bool have_quota = true;
      if (quota.first == static_cast<uint64_t>(-1)) {
        quota = connection->usage();
        db->update_usage(quota);
      } else {
        // The service is asked in the background; its answer shows in the next refresh.
        FilesDB* store = db;
        Connection* backend = connection;
        try {
          transfer_pool().enqueue([store, backend] { store->update_usage(backend->usage()); });
        } catch (const std::runtime_error&) {
          have_quota = false;
        }
      }
      if (have_quota) {
        const uint64_t total = quota.second / kReportedBlockSize;
        const uint64_t available = quota.first / kReportedBlockSize;
        if (total <= kLargestBlockCount) s.f_blocks = total;
        if (available <= kLargestBlockCount) s.f_bfree = s.f_bavail = available;
      }
    }
    statfs_cache = s;
    statfs_time = now;
  }
  *st = statfs_cache;
  return 0;
}

// --- flush, release, fsync ---

int WorkingCopy::flush_(const std::string& path, struct fuse_file_info*) {
  if (path.empty()) return 0;  // removed while open: no row to keep
  const std::string key = key_of(path);
  // The whole stored row, so that nothing of it is lost when it is written out.
  update_row(key, true, [](RepoObject&) {});
  return 0;
}

int WorkingCopy::release_(const std::string& path, struct fuse_file_info* fi) {
  if (fi->fh == kVirtualHandle) return 0;
  std::shared_ptr<CacheFD> fdh = db->cache_fd_from_fh(fi->fh);
  if (fdh) {
    {
      std::lock_guard lock(fdh->mutex);
      if (fdh->stream && (fdh->open_count == 1 || fdh->open_count == 2)) fdh->writer_done = 1;
    }
    for (int pass = 0; pass < kReleaseWaitPasses; ++pass) {
      {
        std::lock_guard lock(fdh->mutex);
        if (!(fdh->streaming && fdh->stream && fdh->open_count <= 2)) break;
      }
      std::this_thread::sleep_for(kReleaseWaitStep);
    }
  }
  if (path.empty() && fdh) {
    // Removed while open: the file system names no path, the handle still holds the file.
    std::string key;
    {
      std::lock_guard by_path(db->fd_map_lock);
      for (const auto& [open_path, open] : db->fds_by_path) {
        if (open == fdh) {
          key = open_path;
          break;
        }
      }
    }
    return key.empty() ? 0 : db->release_data(key);
  }
  auto [found, key, row] = find_row(path);
  const int result = db->release_data(key);
  if (found && connection) connection->close(key);
  return result;
}

int WorkingCopy::fsync_(const std::string& path, int data_only, struct fuse_file_info* fi) {
  if (!fi || fi->fh == kVirtualHandle) return 0;
  std::shared_ptr<CacheFD> fdh = db->cache_fd_from_fh(fi->fh);
  if (!fdh) return -EBADF;
  int fd = 0;
  bool streamed = false;
  {
    std::lock_guard lock(fdh->mutex);
    fd = static_cast<int>(fdh->fd);
    streamed = fdh->stream != nullptr;
  }
  // A streamed upload keeps its bytes in memory until the service has them; a cache file
  // holds everything else that was written.
  if (!streamed && fd > 0 && (data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) return -errno;
  // The row too, so that a restarted engine knows the file's size and that it is to be sent.
  if (!path.empty()) update_row(key_of(path), true, [](RepoObject&) {});
  return 0;
}

}  // namespace fm
