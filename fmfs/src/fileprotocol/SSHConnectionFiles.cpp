// SFTP drives: listing, reading, writing, folders, renames and deletions over the drive's
// SFTP channel.
#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "connection/HTTPConnection.h"
#include "connection/utils.h"
#include "fileprotocol/SSHConnection.h"
#include "fileprotocol/SSHParallelRead.h"
#include "platform/dispatch.h"

namespace fm {
namespace {

constexpr long kNewFolderMode = 0775;
constexpr long kNewFileMode = 0664;
constexpr int64_t kReportedFolderMode = 0755;
constexpr int64_t kReportedFolderSize = 4096;
constexpr unsigned long kListedModeMask = 01777;
constexpr unsigned long kModeBits = 07777;
constexpr auto kStreamPollInterval = std::chrono::seconds(1);
// Names on Linux are at most 255 bytes; room for any encoding a server may use.
constexpr size_t kNameBufferSize = 1024;
// The smallest read call at the end of a range, where the calls shrink so as to ask for
// nothing past it.
constexpr size_t kRangeTailRead = 65536;

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

bool is_folder(const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions);
}

std::string last_segment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string without_double_slashes(std::string path) {
  while (path.find("//") != std::string::npos) path = ReplaceString(path, "//", "/");
  return path;
}

// The entry `name` at `path` (the server's path) as a listing's or a look-up's attributes describe
// it. A link shows as what it leads to: a folder, or a file (also when it leads nowhere).
RepoObject object_from_attributes(LIBSSH2_SFTP* sftp, std::string name, const std::string& path,
                                  const LIBSSH2_SFTP_ATTRIBUTES& attrs) {
  RepoObject item;
  item.name = std::move(name);
  if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) {
    LIBSSH2_SFTP_ATTRIBUTES target{};
    if (libssh2_sftp_stat(sftp, path.c_str(), &target) == 0 && is_folder(target)) item.isdir = 1;
  }
  if (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) item.size = static_cast<int64_t>(attrs.filesize);
  if (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) {
    if (LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
      item.isdir = 1;
      item.size = 0;
    }
    item.permissions = static_cast<int64_t>(attrs.permissions & kListedModeMask);
  }
  item.mtime = (attrs.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) ? static_cast<int32_t>(attrs.mtime) : 0;
  return item;
}

// Every byte of the block, in as many write calls as the server needs.
bool write_all(LIBSSH2_SFTP_HANDLE* handle, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = libssh2_sftp_write(handle, data + done, length - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SSHConnection::remote_path(const std::string& path) const {
  return without_double_slashes(remote_root + path);
}

template <typename Op>
ConnectionResult SSHConnection::with_session(Op op) {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  for (int attempt = 0;; ++attempt) {
    ensure_authorization();
    if (!authorized || !sftp) return ConnectionResultError();
    ConnectionResult result = op();
    if (result.ok() || attempt > 0 || !session_lost()) return result;
    // The server or the network dropped the connection: one new login, one more try.
    http_logger()->info("Connection to %v lost; reconnecting", option("host"));
    drop_session();
  }
}

ConnectionResult SSHConnection::listdir(const std::string& path, const std::string&,
                                        std::vector<RepoObject>& out) {
  std::vector<RepoObject> entries;
  ConnectionResult result = with_session([&]() -> ConnectionResult {
    entries.clear();
    const std::string folder = remote_path(path);
    LIBSSH2_SFTP_HANDLE* dir = libssh2_sftp_opendir(sftp, folder.c_str());
    if (!dir) {
      http_logger()->info("Unable to open %v with SFTP: status %v", path, sftp_status());
      ConnectionResult failed;
      failed.kind = kFolderUnavailableKind;
      return failed;
    }
    http_logger()->info("sftp_open%v", path);
    char name[kNameBufferSize];
    for (;;) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      const int n = libssh2_sftp_readdir_ex(dir, name, sizeof name, nullptr, 0, &attrs);
      if (n == 0) break;
      if (n < 0) {
        // A listing cut short is not the folder's contents.
        libssh2_sftp_closedir(dir);
        return ConnectionResultError();
      }
      std::string entry(name, static_cast<size_t>(n));
      if (entry == "." || entry == "..") continue;
      const std::string entry_path = without_double_slashes(folder + "/" + entry);
      entries.push_back(object_from_attributes(sftp, std::move(entry), entry_path, attrs));
    }
    libssh2_sftp_closedir(dir);
    return ConnectionResultSuccess();
  });
  if (result.ok()) out.insert(out.end(), entries.begin(), entries.end());
  return result;
}

bool SSHConnection::can_lookup_item() { return true; }

ConnectionResult SSHConnection::lookup_item(const std::string& folder, const std::string& folder_id,
                                            const std::string& name, RepoObject& out, bool& found) {
  found = false;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Connection::lookup_item(folder, folder_id, name, out, found);
  RepoObject item;
  bool present = false;
  ConnectionResult result = with_session([&]() -> ConnectionResult {
    present = false;
    const std::string path = remote_path(folder + "/" + name);
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int rc = libssh2_sftp_lstat(sftp, path.c_str(), &attrs);
    if (rc != 0) {
      // Only the server's own "no such file" says the name is not there; anything else (a lost
      // session, a refusal) is a failure.
      if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_status() == LIBSSH2_FX_NO_SUCH_FILE) return ConnectionResultSuccess();
      http_logger()->info("Unable to look %v up with SFTP: status %v", path, sftp_status());
      return ConnectionResultError();
    }
    item = object_from_attributes(sftp, name, path, attrs);
    present = true;
    return ConnectionResultSuccess();
  });
  if (result.ok() && present) {
    out = std::move(item);
    found = true;
  }
  return result;
}

SFTPHandle::SFTPHandle() = default;
SFTPHandle::~SFTPHandle() = default;

SFTPHandle* SSHConnection::open(const std::string& path, const std::string&, int64_t) {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  {
    std::lock_guard<std::mutex> handles_lock(handle_mutex);
    auto it = handles.find(path);
    if (it != handles.end()) return it->second.get();
  }
  if (!sftp) return nullptr;
  LIBSSH2_SFTP_HANDLE* handle =
      libssh2_sftp_open_ex(sftp, remote_path(path).c_str(), static_cast<unsigned>(remote_path(path).size()),
                           LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> handles_lock(handle_mutex);
  auto& slot = handles[path];
  slot = std::make_unique<SFTPHandle>();
  slot->handle = handle;
  return slot.get();
}

int64_t SSHConnection::read_range(const std::string& path, char* out, int64_t at, size_t length) {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  if (!authorized || !sftp) return -1;
  SFTPHandle* file = open(path, "", at);
  if (!file) {
    http_logger()->info("Unable to open %v with SFTP: status %v", path, sftp_status());
    return -1;
  }
  if (at != file->stream_at) {
    libssh2_sftp_seek64(file->handle, static_cast<libssh2_uint64_t>(at));
    file->stream_at = at;
  }
  size_t done = 0;
  while (done < length) {
    // libssh2 asks for up to four times a read call's size ahead: calls of a quarter of what is
    // left keep every request inside the range, so the seek to the next range drops nothing
    // that was already on its way (and would have been decrypted for nothing).
    const size_t rest = length - done;
    const size_t call = std::clamp(rest / 4, std::min(rest, kRangeTailRead), kReadBlockMax);
    const ssize_t n = libssh2_sftp_read(file->handle, out + done, call);
    if (n == 0) break;
    if (n < 0) {
      http_logger()->info("SFTP read of %v at %v failed: libssh2 error %v, SFTP status %v", path,
                          at + static_cast<int64_t>(done), n, sftp_status());
      file->stream_at = -1;
      return -1;
    }
    done += static_cast<size_t>(n);
    file->stream_at += n;
  }
  return static_cast<int64_t>(done);
}

int SSHConnection::parallel_connected(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  std::lock_guard<std::mutex> handles_lock(handle_mutex);
  auto it = handles.find(path);
  return it != handles.end() && it->second->parallel ? it->second->parallel->connected() : 0;
}

void SSHConnection::maybe_read_in_parallel(SFTPHandle& file, const std::string& path, int64_t at,
                                           int64_t file_size) {
  if (file.parallel || file.parallel_refused || parallel_connections <= 0 || extra_) return;
  if (at != file.stream_at || at - file.run_from < kParallelAfter || file_size - at < parallel_min_size) return;
  std::vector<std::unique_ptr<SSHConnection>> extras;
  for (int i = 0; i < parallel_connections; ++i) extras.push_back(extra_connection());
  SSHParallelRead::Settings settings;
  settings.range_size = parallel_range_size;
  settings.window = std::max(parallel_window, extras.size());
  file.parallel = std::make_unique<SSHParallelRead>(path, file_size, settings, std::move(extras));
}

ConnectionResult SSHConnection::download(const std::string& path, const std::string& id,
                                         char* buffer, int64_t offset, int64_t length, int64_t file_size,
                                         int& bytes_read) {
  bytes_read = 0;
  return with_session([&]() -> ConnectionResult {
    bytes_read = 0;
    SFTPHandle* file = open(path, id, offset);
    if (!file) {
      http_logger()->info("Unable to open %v with SFTP: status %v", path, sftp_status());
      return ConnectionResultError();
    }
    while (bytes_read < length) {
      const int64_t at = offset + bytes_read;
      const size_t wanted = static_cast<size_t>(length - bytes_read);
      if (at >= file->staged_at && at < file->staged_at + static_cast<int64_t>(file->staged_length)) {
        const size_t from = static_cast<size_t>(at - file->staged_at);
        const size_t n = std::min(wanted, file->staged_length - from);
        std::memcpy(buffer + bytes_read, file->staged.data() + from, n);
        bytes_read += static_cast<int>(n);
        continue;
      }
      maybe_read_in_parallel(*file, path, at, file_size);
      if (file->parallel && !file->parallel->begun()) {
        // Until an extra connection is in, this one reads on; a jump meanwhile ends the plan.
        const auto begin = at == file->stream_at ? file->parallel->begin(at) : SSHParallelRead::Begin::unavailable;
        if (begin == SSHParallelRead::Begin::unavailable) {
          if (at == file->stream_at) {
            http_logger()->info("No extra connection for %v; reading on this one", path);
            file->parallel_refused = true;
          }
          file->parallel.reset();
        }
      } else if (file->parallel && !file->parallel->covers(at)) {
        file->parallel.reset();  // the reader jumped away from the ranges
      }
      if (file->parallel && file->parallel->begun()) {
        const SSHParallelRead::Result got = file->parallel->read(buffer + bytes_read, at, wanted);
        if (got.outcome == SSHParallelRead::Outcome::bytes) {
          bytes_read += static_cast<int>(got.count);
          continue;
        }
        if (got.outcome == SSHParallelRead::Outcome::end) break;
        file->parallel.reset();
        // The handle's own stream stopped where the extra connections took over.
        file->stream_at = -1;
        http_logger()->info("SFTP read of %v at %v failed on an extra connection", path, at);
        return ConnectionResultError();
      }
      // Reading on from where libssh2 stands keeps the requests it has in flight; a seek
      // drops them, and the read calls start small again (a reader that jumps about would
      // otherwise have whole blocks sent that it never uses).
      if (at != file->stream_at) {
        libssh2_sftp_seek64(file->handle, static_cast<libssh2_uint64_t>(at));
        file->stream_at = at;
        file->run_from = at;
        file->read_size = 0;
      }
      file->read_size = std::min(kReadBlockMax, std::max(wanted, file->read_size * 2));
      // A read as large as the reader's rest goes straight into its buffer; a smaller rest is
      // read with a larger call through the staging buffer, so that more stays in flight.
      const bool direct = wanted >= file->read_size;
      if (!direct && file->staged.size() < file->read_size) file->staged.resize(file->read_size);
      const ssize_t n = direct ? libssh2_sftp_read(file->handle, buffer + bytes_read, wanted)
                               : libssh2_sftp_read(file->handle, file->staged.data(), file->read_size);
      // The end of the file comes early whenever the reader asks for whole pages of a file
      // whose size is not a multiple of them: what was read is the answer.
      if (n == 0) break;
      if (n < 0) {
        http_logger()->info("SFTP read of %v at %v failed: libssh2 error %v, SFTP status %v", path, at, n,
                            sftp_status());
        // libssh2 may have taken bytes that never reached us: the next read seeks.
        file->stream_at = -1;
        file->staged_length = 0;
        return ConnectionResultError();
      }
      file->stream_at += n;
      if (direct) {
        bytes_read += static_cast<int>(n);
      } else {
        file->staged_at = at;
        file->staged_length = static_cast<size_t>(n);
      }
    }
    return ConnectionResultSuccess();
  });
}

void SSHConnection::close(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  std::unique_ptr<SFTPHandle> handle;
  {
    std::lock_guard<std::mutex> handles_lock(handle_mutex);
    auto it = handles.find(path);
    if (it == handles.end()) return;
    handle = std::move(it->second);
    handles.erase(it);
  }
  if (session && handle->handle) libssh2_sftp_close_handle(handle->handle);
}

ConnectionResult SSHConnection::mkdir(const std::string& name, const std::string& parent, int) {
  const std::string folder_path = without_double_slashes(parent + "/" + name);
  return with_session([&]() -> ConnectionResult {
    const std::string remote = remote_path(folder_path);
    const int rc = libssh2_sftp_mkdir_ex(sftp, remote.c_str(), static_cast<unsigned>(remote.size()),
                                         kNewFolderMode);
    if (rc == 0) {
      RepoObject item;
      item.name = name;
      item.id = folder_path;
      item.path = folder_path;
      const size_t slash = folder_path.rfind('/');
      item.parent_id = slash == 0 || slash == std::string::npos ? "/" : folder_path.substr(0, slash);
      item.mtime = now();
      item.last_poll = item.mtime;
      item.size = kReportedFolderSize;
      item.isdir = 1;
      item.permissions = kReportedFolderMode;
      return ConnectionResult(std::move(item));
    }
    // This protocol version reports an existing name as a plain failure: it counts as done
    // only when a folder of that name is there.
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp_status() == LIBSSH2_FX_FAILURE) {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      if (libssh2_sftp_stat(sftp, remote.c_str(), &attrs) == 0 && is_folder(attrs)) {
        return ConnectionResultSuccess();
      }
    }
    return change_failure();
  });
}

bool SSHConnection::replace_file(const std::string& from, const std::string& to) {
  constexpr long kRenameFlags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC;
  auto move = [&](const std::string& a, const std::string& b) {
    return libssh2_sftp_rename_ex(sftp, a.c_str(), static_cast<unsigned>(a.size()), b.c_str(),
                                  static_cast<unsigned>(b.size()), kRenameFlags) == 0;
  };
  if (move(from, to)) return true;
  if (session_lost()) return false;
  LIBSSH2_SFTP_ATTRIBUTES existing{};
  if (libssh2_sftp_lstat(sftp, to.c_str(), &existing) != 0 || is_folder(existing)) return false;
  const std::string aside = to + "." + random_string(10) + ".orig";
  if (!move(to, aside)) return false;
  if (!move(from, to)) {
    move(aside, to);
    return false;
  }
  libssh2_sftp_unlink(sftp, aside.c_str());
  return true;
}

ConnectionResult SSHConnection::upload(const std::string& path, const std::string&,
                                       const std::string&, std::shared_ptr<CacheFD> fd,
                                       std::atomic<bool>*) {
  const std::string target = remote_path(path);
  // The data goes to a new file beside the target, which replaces the target only once every
  // byte is there: a failed upload leaves the old file as it was.
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  std::string written;  // the file the data goes to
  uint64_t generation = 0;
  ConnectionResult opened = with_session([&]() -> ConnectionResult {
    handle = nullptr;
    LIBSSH2_SFTP_ATTRIBUTES old{};
    const bool have_old = libssh2_sftp_stat(sftp, target.c_str(), &old) == 0 &&
                          (old.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS);
    if (!have_old && session_lost()) return ConnectionResultError();
    if (have_old && is_folder(old)) return ConnectionResultError();
    const long mode = have_old ? static_cast<long>(old.permissions & kModeBits) : kNewFileMode;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    written = folder + "." + last_segment(target) + "." + random_string(10) + ".part";
    handle = libssh2_sftp_open_ex(sftp, written.c_str(), static_cast<unsigned>(written.size()),
                                  LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, mode,
                                  LIBSSH2_SFTP_OPENFILE);
    if (!handle) return change_failure();
    generation = session_generation;
    LIBSSH2_SFTP_ATTRIBUTES made{};
    if (!have_old || libssh2_sftp_fstat(handle, &made) != 0) return ConnectionResultSuccess();
    // The replacement keeps the old file's mode (the server's umask applies at creation)...
    if ((made.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && (made.permissions & kModeBits) != static_cast<unsigned long>(mode)) {
      LIBSSH2_SFTP_ATTRIBUTES mode_only{};
      mode_only.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
      mode_only.permissions = static_cast<unsigned long>(mode);
      libssh2_sftp_fsetstat(handle, &mode_only);
    }
    // ...and its owner and group where the server lets us set them (as a rule only a server
    // running as root does); otherwise the new file belongs to the user who signed in.
    if ((old.flags & LIBSSH2_SFTP_ATTR_UIDGID) && (made.flags & LIBSSH2_SFTP_ATTR_UIDGID) &&
        (made.uid != old.uid || made.gid != old.gid)) {
      LIBSSH2_SFTP_ATTRIBUTES owner{};
      owner.flags = LIBSSH2_SFTP_ATTR_UIDGID;
      owner.uid = old.uid;
      owner.gid = old.gid;
      if (libssh2_sftp_fsetstat(handle, &owner) != 0) {
        http_logger()->info("%v: the owner and group of the replaced file could not be kept", path);
      }
    }
    return ConnectionResultSuccess();
  });
  if (!opened.ok() || !handle) return opened.kind == result_kind::forbidden ? opened : ConnectionResultError();

  // Writes one block under the session lock; false when the write failed or the session that
  // owns the handle is gone.
  auto write_block = [&](const char* data, size_t length) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex);
    if (!session || session_generation != generation) return false;
    return write_all(handle, data, length);
  };

  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_offset = 0;
  }
  // The blocks of a batch go to the server in one call, which keeps several write requests in
  // flight instead of waiting for the answer to each block.
  std::vector<char> block(kUploadBlockSize * kUploadBatchBlocks);
  uint64_t position = 0;
  bool failed = false;
  for (;;) {
    uint64_t size = 0;
    int descriptor = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      size = fd->size;
      descriptor = static_cast<int>(fd->fd);
    }
    if (position >= size) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), size - position));
    const ssize_t got = ::pread(descriptor, block.data(), want, static_cast<off_t>(position));
    bool streaming = false;
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      streaming = fd->stream != nullptr;
    }
    // The rest of a file still being written comes from its stream.
    if (got == 0 && streaming) break;
    if (got <= 0) {
      // The cache file cannot be read, or ends before its size: the upload would be incomplete.
      http_logger()->info("Cannot read the cache file of %v at %v", path, position);
      failed = true;
      break;
    }
    const uint64_t batch_start = position;
    position += static_cast<uint64_t>(got);
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->uploading = 1;
    }
    if (!write_block(block.data(), static_cast<size_t>(got))) {
      failed = true;
      break;
    }
    // One progress reply per block written.
    const MessagePortRef port = get_clientPort();
    for (uint64_t end = batch_start; end < position;) {
      end = std::min<uint64_t>(end + kUploadBlockSize, position);
      {
        std::lock_guard<std::recursive_mutex> lock(fd->mutex);
        fd->upload_offset = end;
      }
      if (port) DispatchQueue::global()->async([fd, port] { send_progress_reply(fd, port); });
    }
  }
  // Bytes that still arrive while the file is written as a stream.
  while (!failed) {
    bool has_stream = false;
    bool done = false;
    int32_t waiting = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      has_stream = fd->stream != nullptr;
      done = fd->done_writing != 0;
      waiting = has_stream ? fd->stream->avail() : 0;
    }
    if (!has_stream) break;
    if (waiting == 0) {
      if (done) {
        CLOG(INFO, "info") << "Breaking because donewriting";
        break;
      }
      std::this_thread::sleep_for(kStreamPollInterval);
      continue;
    }
    int64_t got = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      if (fd->stream) got = fd->stream->sgetn(block.data(), std::min<int64_t>(waiting, kUploadBlockSize));
    }
    if (got <= 0) continue;
    position += static_cast<uint64_t>(got);
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->upload_offset = position;
    }
    if (!write_block(block.data(), static_cast<size_t>(got))) failed = true;
  }

  int64_t mtime = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    mtime = fd->mtime;
  }
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  const bool same_session = session && session_generation == generation;
  if (!failed && same_session) {
    LIBSSH2_SFTP_ATTRIBUTES times{};
    times.flags = LIBSSH2_SFTP_ATTR_ACMODTIME;
    times.atime = static_cast<unsigned long>(mtime);
    times.mtime = static_cast<unsigned long>(mtime);
    libssh2_sftp_fsetstat(handle, &times);
    failed = libssh2_sftp_close_handle(handle) != 0;
    handle = nullptr;
    if (!failed) failed = !replace_file(written, target);
  } else {
    failed = true;
  }
  if (failed) {
    http_logger()->info("Upload of %v failed after %v bytes", path, position);
    if (!same_session) {
      // The connection went away mid-way: log in again to remove the partial file.
      authorized = 0;
      ensure_authorization();
    } else if (handle) {
      libssh2_sftp_close_handle(handle);
    }
    if (authorized && sftp) libssh2_sftp_unlink(sftp, written.c_str());
    return ConnectionResultError();
  }
  RepoObject item;
  item.name = last_segment(path);
  item.mtime = static_cast<int32_t>(mtime);
  item.size = static_cast<int64_t>(position);
  item.isdir = 0;
  return ConnectionResult(std::move(item));
}

ConnectionResult SSHConnection::rename(const std::string& src_path, const std::string&,
                                       const std::string&, const std::string& dst_path,
                                       const std::string&, bool is_dir) {
  return with_session([&]() -> ConnectionResult {
    const std::string from = remote_path(src_path);
    const std::string to = remote_path(dst_path);
    bool moved = false;
    if (is_dir) {
      moved = libssh2_sftp_rename_ex(sftp, from.c_str(), static_cast<unsigned>(from.size()), to.c_str(),
                                     static_cast<unsigned>(to.size()),
                                     LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC) == 0;
    } else {
      moved = replace_file(from, to);
    }
    if (moved) return ConnectionResultSuccess();
    return ConnectionResultError();
  });
}

ConnectionResult SSHConnection::unlink(const std::string& path, const std::string&, bool is_dir) {
  return with_session([&]() -> ConnectionResult {
    const std::string remote = remote_path(path);
    const int rc = is_dir ? libssh2_sftp_rmdir(sftp, remote.c_str()) : libssh2_sftp_unlink(sftp, remote.c_str());
    if (rc == 0) return ConnectionResultSuccess();
    return change_failure();
  });
}

std::pair<uint64_t, uint64_t> SSHConnection::usage() {
  std::lock_guard<std::recursive_mutex> lock(session_mutex);
  ensure_authorization();
  return {kReportedSpace, kReportedSpace};
}

ConnectionResult SSHConnection::check_connection() {
  const std::string host = option("host");
  std::string reason;
  ConnectionResult result = with_session([&]() -> ConnectionResult {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    if (libssh2_sftp_stat(sftp, remote_root.c_str(), &attrs) != 0) {
      const unsigned long status = sftp_status();
      if (status == LIBSSH2_FX_NO_SUCH_FILE) {
        reason = "The folder " + remote_root + " was not found on " + host;
      } else if (status == LIBSSH2_FX_PERMISSION_DENIED) {
        reason = "No access to the folder " + remote_root + " on " + host;
      } else {
        reason = "Cannot read the folder " + remote_root + " on " + host;
      }
      return ConnectionResultError();
    }
    if (!is_folder(attrs)) {
      reason = remote_root + " on " + host + " is not a folder";
      return ConnectionResultError();
    }
    return ConnectionResultSuccess();
  });
  if (!result.ok()) {
    result.message = reason.empty() ? "Could not authenticate to " + host : reason;
    // The drive does not start: nothing stays connected for it.
    shutdown();
  }
  return result;
}

}  // namespace fm
