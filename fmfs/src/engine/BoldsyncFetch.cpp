// Content fetch: "fetchItem" materialises one item in a download folder that the client names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/BoldsyncInternal.h"
#include "engine/fmfs_lib.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/message_port.h"

namespace fm {

using namespace boldsync;

namespace {

constexpr int kTemporaryNameLength = 20;
constexpr double kProgressTimeout = 40;
constexpr mode_t kFileMode = 0700;
constexpr mode_t kFolderMode = 0755;

// Names that end so (the last three spelled with Cyrillic letters) hold a placeholder text
// that stands for a native online document.
const char* const kPlaceholderSuffixes[] = {
    ".webloc", ".gD\xD0\xBE" "c", ".gSl\xD1\x96" "des", ".gSh\xD0\xB5\xD0\xB5" "t"};

// Access and modification time of the path itself (a link is not followed).
void set_times(const std::string& path, int32_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = mtime;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Creates the folders of the remote path's parent inside the download folder, one component at
// a time and without following a symbolic link, so no earlier item can lead the fetch outside
// the folder. False when a component cannot be made or is not a real folder.
bool make_parents_within(const std::string& folder, const std::string& remote_path) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  size_t start = 1;
  bool ok = true;
  for (size_t slash; ok && (slash = remote_path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::string part = remote_path.substr(start, slash - start);
    if (part.empty()) continue;
    if (mkdirat(dir, part.c_str(), kFileMode) != 0 && errno != EEXIST) {
      ok = false;
      break;
    }
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (dir < 0) ok = false;
  }
  if (dir >= 0) ::close(dir);
  return ok;
}

// Removes what stands at the path unless it is a folder, so a link or file can take its place.
void remove_non_folder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

// Records the fetched item in FILES and LOCAL, unless its row changed while it was fetched (a
// newer version stored from here or listed, a move): that change wins over the fetch's copy of the
// row, which is as old as the fetch. A pending upload in LOCAL stays pending.
void keep_fetched_row(FilesDB& db, const std::string& path, const RepoObject& start, RepoObject& fetched) {
  std::lock_guard files(db.files_lock);
  auto [found, row] = db.get(path, "FILES");
  if (!found || row.id != start.id || row.etag != start.etag || row.size != start.size ||
      row.mtime != start.mtime || row.operation != start.operation || row.dirty_time != start.dirty_time) {
    return;
  }
  if (auto [pending, local] = db.get(path, "LOCAL"); !pending || !Boldsync::is_pending_upload(local)) {
    db.put(path, fetched, true, "LOCAL");
  }
  db.put(path, fetched, true, "FILES");
}

}  // namespace

bool Boldsync::usable_download_folder(const std::string& folder) {
  return folder.size() > 1 && folder[0] == '/' && folder.find('\0') == std::string::npos;
}

std::optional<std::string> Boldsync::destination_in(const std::string& folder,
                                                    const std::string& remote_path) {
  if (remote_path.empty() || remote_path[0] != '/') return std::nullopt;
  if (remote_path.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 1;
  while (start <= remote_path.size()) {
    size_t slash = remote_path.find('/', start);
    if (slash == std::string::npos) slash = remote_path.size();
    const std::string part = remote_path.substr(start, slash - start);
    if (part == "." || part == "..") return std::nullopt;
    start = slash + 1;
  }
  if (remote_path.find_first_not_of('/') == std::string::npos) return std::nullopt;
  return folder + remote_path;
}

std::string Boldsync::fetchItem(const std::string& identifier, const std::string& folder,
                                int32_t msgid) {
  auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
  if (path == "_") return "{}";
  const std::string& P = row.path;

  int rc = -1;
  std::optional<std::string> destination = destination_in(folder, P);
  if (!usable_download_folder(folder)) {
    // A relative folder would be resolved against the engine's own working folder.
    http_log("fetch refused: the download folder " + folder + " is not an absolute path");
  } else if (!destination) {
    // A remote name such as "../x" would put the item outside the download folder.
    http_log("fetch refused: " + P + " does not stay inside " + folder);
  } else {
    folders::ensure_dir(folder, kFileMode);
    std::optional<std::string> placeholder;
    if (!row.cache_file.empty()) {
      for (const char* suffix : kPlaceholderSuffixes) {
        if (P.ends_with(suffix)) placeholder = row.cache_file;
      }
    }
    const std::string M = std::to_string(msgid);
    send_activity("download:" + P + ":" + M);
    if (make_parents_within(folder, P)) {
      rc = download_entry(row, folder, *destination, msgid, placeholder);
    } else {
      http_log("fetch refused: the folders of " + P + " cannot be made inside " + folder);
    }
    send_activity("download_complete:" + P + ":" + M);
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["item"] = jsonFromRO(row);
  reply["status"] = rc == 0 ? "success" : "failure_no_retry";
  return dump(reply);
}

int Boldsync::download_entry(RepoObject record, const std::string& folder,
                             const std::string& destination, int32_t msgid,
                             const std::optional<std::string>& placeholder) {
  const std::string P = record.path;
  const std::string& F = destination;
  const RepoObject start = record;
  record.cache_file = folder + "/" + random_string(kTemporaryNameLength);
  // The stored path is the service's own name: a composed and a decomposed spelling of one name
  // are two objects there.
  const std::string& backend_path = P;
  connection->sleep_for_rate();

  std::vector<char> buffer;
  if (!placeholder) buffer.assign(kBlockSize, 0);

  auto finish_item = [&]() {
    setxattr_at_path(F, "com.boldcellar.attrs", record.id);
    record.sync_state = 0;
    set_times(F, record.mtime);
    keep_fetched_row(*filesDb, P, start, record);
    return 0;
  };

  if (record.symlink != 0) {
    std::string target;
    if (placeholder) {
      target = *placeholder;
    } else {
      int bytes = 0;
      ConnectionResult r = connection->download(backend_path, record.id, buffer.data(), 0,
                                                kBlockSize, record.size, bytes);
      if (r.kind != result_kind::success) return -2;
      target.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }
    // The link is made, never followed: every later step works on the link itself.
    remove_non_folder(F);
    if (symlink(target.c_str(), F.c_str()) != 0) return -1;
    return finish_item();
  }
  if (record.isdir != 0) {
    ::mkdir(F.c_str(), kFolderMode);
    struct stat st {};
    if (lstat(F.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return finish_item();
  }
  if (record.size == 0 && !placeholder) {
    remove_non_folder(F);
    int fd = ::open(F.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) return -1;
    ::close(fd);
    return finish_item();
  }

  // A link at F is not opened through: the store hands out no descriptor for it.
  const int fh = filesDb->open_fd(F, true, false, true);
  std::shared_ptr<CacheFD> handle = fh > 0 ? filesDb->cache_fd_from_fh(static_cast<uint64_t>(fh))
                                           : nullptr;
  if (!handle) {
    if (fh >= 0) filesDb->release_data(F);
    return -1;
  }

  const int64_t size = placeholder ? static_cast<int64_t>(placeholder->size()) : record.size;
  int64_t offset = 0;
  int attempts = 0;
  int rc = 0;
  bool reported = false;
  while (offset < size) {
    const int64_t length = std::min<int64_t>(kBlockSize, size - offset);
    if (offset > 0 && !reported) {
      reported = true;
      progressCallback(static_cast<int>(static_cast<double>(offset) / static_cast<double>(size) *
                                        100.0),
                       msgid, offset, P);
    }
    ssize_t written = 0;
    int bytes = 0;
    if (placeholder) {
      std::lock_guard lock(filesDb->cache_data_lock);
      bytes = static_cast<int>(placeholder->size());
      written = handle->write_data(placeholder->data(), placeholder->size(), 0);
    } else {
      ConnectionResult r = connection->download(backend_path, record.id, buffer.data(), offset,
                                                length, record.size, bytes);
      if (r.kind == result_kind::conflict || r.kind == result_kind::forbidden) {
        rc = -2;
        break;
      }
      if (r.kind == result_kind::not_found) {
        // The item is gone from the service: the fetch has nothing to hand over.
        http_log("setting SS 0-330 " + P);
        filesDb->setSyncState(P, false);
        rc = -2;
        break;
      }
      if (r.kind != result_kind::success || bytes <= 0) {
        // A failure that may pass (or a block that brought nothing): the same block again
        // after the connection's pacing delay, a bounded number of times.
        if (++attempts >= kBlockAttempts || bytes < 0) {
          rc = -2;
          break;
        }
        connection->back_off(attempts - 1);
        connection->sleep_for_rate();
        continue;
      }
      connection->reset_sleep();
      std::lock_guard lock(filesDb->cache_data_lock);
      written = handle->write_data(buffer.data(), static_cast<size_t>(bytes), offset);
    }
    if (written != bytes) {
      http_log("fetch of " + P + " cannot write " + F + ": " + std::strerror(errno));
      rc = -1;
      break;
    }
    offset += bytes;
    attempts = 0;
    reported = false;
  }
  if (rc != 0) {
    filesDb->release_data(F);
    return rc;
  }

  record.cached_size = record.size;
  record.sync_state = 0;
  {
    std::lock_guard lock(handle->mutex);
    if (ftruncate(static_cast<int>(handle->fd), size) != 0) {
      http_log("fetch of " + P + " cannot cut " + F + ": " + std::strerror(errno));
    }
  }
  record.cache_file.clear();
  keep_fetched_row(*filesDb, P, start, record);
  filesDb->release_data(F);
  set_times(F, record.mtime);
  return 0;
}

void Boldsync::progressCallback(int percent, int32_t msgid, int64_t received,
                                const std::string& path) {
  DispatchQueue::global(DispatchPriority::default_priority)->async([this, percent, msgid, received, path] {
    send_activity("download_progress:" + std::to_string(percent) + ":" + std::to_string(msgid));
    if (std::shared_ptr<MessagePort> port = client_port(kItemClient)) {
      // The bytes before `receivedBytes` are in the download folder's file for `path` already:
      // the client may read them while the rest arrives.
      // Clients tell a progress reply by its opening text: it stays as it was.
      const std::string text = "{\"status\": \"progress\", \"progressPercentage\" : " +
                               std::to_string(percent) + ", \"receivedBytes\" : " +
                               std::to_string(received) + ", \"path\" : " + dump(path) + "}";
      port->send(msgid, text, MessagePort::Timeout(kProgressTimeout), MessagePort::Timeout(0));
    }
  });
}

}  // namespace fm
