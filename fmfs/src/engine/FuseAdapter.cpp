#include "engine/FuseAdapter.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cache/FilesDB.h"
#include "engine/FmFS.h"
#include "engine/ShellServer.h"
#include "services/Nativity.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {

struct fuse_operations fy_oper {};

namespace {

FmFS* fmfs = nullptr;

// A file removed while it is open goes from the drive at once (its deletion is queued like any
// other), but libfuse keeps the open file under a hidden name of its own (".fuse_hidden...") in
// the same folder until its last descriptor is closed. Such a name is never an item of the
// drive: it only leads to the open file's handle, which serves the reads, writes and attributes.
constexpr char kHiddenPrefix[] = ".fuse_hidden";
std::mutex hidden_mutex;
std::map<std::string, uint64_t> hidden_files;  // hidden path -> handle of the open file

// Opens that may still write, by handle (several opens of one file share its handle). A file
// with a writer is not complete yet: the unmount waits for these to be closed.
std::mutex writers_mutex;
std::map<uint64_t, int> writers;

bool opens_for_writing(const struct fuse_file_info* fi) {
  return fi && (fi->flags & O_ACCMODE) != O_RDONLY;
}

void count_writer(const struct fuse_file_info* fi, int change) {
  std::lock_guard<std::mutex> lock(writers_mutex);
  auto it = writers.emplace(fi->fh, 0).first;
  it->second += change;
  if (it->second <= 0) writers.erase(it);
}

bool is_hidden_name(const char* path) {
  if (!path) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strncmp(slash ? slash + 1 : path, kHiddenPrefix, sizeof kHiddenPrefix - 1) == 0;
}

// The handle behind a hidden name; false when libfuse has not hidden a file under it.
bool hidden_handle(const char* path, uint64_t* fh) {
  if (!is_hidden_name(path)) return false;
  std::lock_guard<std::mutex> lock(hidden_mutex);
  auto it = hidden_files.find(path);
  if (it == hidden_files.end()) return false;
  if (fh) *fh = it->second;
  return true;
}

// The longest name the drive takes, as its statfs tells programs; the kernel lets longer ones
// through to us.
constexpr size_t kLongestName = 255;

bool name_too_long(const char* path) {
  if (!path) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strlen(slash ? slash + 1 : path) > kLongestName;
}

// Operations that make a name: none takes one longer than the drive allows.
#define FY_NAME_FITS(path) \
  if (name_too_long(path)) return -ENAMETOOLONG

// The path the drive's operations see: none for a file whose name is gone (libfuse hands none,
// or its hidden name); the working copy then works from the handle alone.
std::string P(const char* path) {
  if (!path || is_hidden_name(path)) return {};
  return path;
}

void* fy_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // A truncating open arrives as one open with O_TRUNC, which the working copy carries out.
  if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  // Files removed while open stay reachable for their descriptors under libfuse's hidden
  // names, which never reach the service (see hidden_files).
  cfg->hard_remove = 0;
  // A file read again is served from the kernel's page cache unless its size or time changed
  // since (a newer version listed from the service, a change made here), which drops it.
  cfg->auto_cache = 1;
  cfg->nullpath_ok = 0;
  cfg->use_ino = 0;
  static ShellServer* shell = nullptr;
  if (!shell) {
    shell = new ShellServer(fmfs->options["mountPath"], fmfs->options["id"], fmfs->files_db());
    shell->start();
    // The transfer worker's icon and progress messages go to the shell-integration client
    // that signed in with the token, and nowhere when none has.
    if (Nativity* channel = fmfs->prompt_channel()) {
      channel->set_shell_sender([](const std::string& command, const nlohmann::json& value) {
        shell->send_message(command, value);
      });
    }
  }
  fmfs->init_();
  return nullptr;
}

void fy_destroy(void*) {
  // The mount's owner (run_mount) lets pending uploads finish before the process ends.
}

int fy_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (is_hidden_name(path)) {
    struct fuse_file_info by_handle {};
    if (!fi && !hidden_handle(path, &by_handle.fh)) return -ENOENT;
    return fmfs->fgetattr_({}, st, fi ? fi : &by_handle);
  }
  if (fi) return fmfs->fgetattr_(P(path), st, fi);
  return fmfs->getattr_(P(path), st);
}

// Operations that name a path and no open file: none of them applies to a hidden name.
#define FY_NOT_HIDDEN(path) \
  if (is_hidden_name(path)) return -ENOENT

int fy_readlink(const char* path, char* buf, size_t size) {
  FY_NOT_HIDDEN(path);
  return fmfs->readlink_(P(path), buf, size);
}

int fy_opendir(const char* path, struct fuse_file_info* fi) { return fmfs->opendir_(P(path), fi); }

int fy_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
               struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  return fmfs->readdir_(P(path), buf, filler, offset, fi, (flags & FUSE_READDIR_PLUS) != 0);
}

int fy_releasedir(const char* path, struct fuse_file_info* fi) {
  return fmfs->releasedir_(P(path), fi);
}

int fy_mknod(const char* path, mode_t mode, dev_t dev) {
  FY_NOT_HIDDEN(path);
  FY_NAME_FITS(path);
  return fmfs->mknod_(P(path), mode, dev);
}
int fy_mkdir(const char* path, mode_t mode) {
  FY_NOT_HIDDEN(path);
  FY_NAME_FITS(path);
  return fmfs->mkdir_(P(path), mode);
}
int fy_symlink(const char* target, const char* path) {
  FY_NOT_HIDDEN(path);
  FY_NAME_FITS(path);
  return fmfs->symlink_(target, P(path));
}
int fy_unlink(const char* path) {
  if (is_hidden_name(path)) {
    // The last descriptor of a removed file is closed: nothing is left to remove.
    std::lock_guard<std::mutex> lock(hidden_mutex);
    return hidden_files.erase(path) ? 0 : -ENOENT;
  }
  return fmfs->unlink_(P(path));
}
int fy_rmdir(const char* path) {
  FY_NOT_HIDDEN(path);
  return fmfs->rmdir_(P(path));
}

// libfuse hides a file removed while open by renaming it to a hidden name: the drive removes
// the item, and the hidden name leads to the open file from then on.
int hide_open_file(const char* from, const char* to) {
  uint64_t handle = 0;
  if (FilesDB* db = fmfs->files_db()) {
    const std::string key = fmfs->working_copy()->key_of(from);
    if (std::shared_ptr<CacheFD> open = db->cache_fd_from_path(key)) {
      std::lock_guard lock(open->mutex);
      handle = static_cast<uint64_t>(open->fd);
    }
  }
  const int result = fmfs->unlink_(P(from));
  if (result == 0) {
    std::lock_guard<std::mutex> lock(hidden_mutex);
    hidden_files[to] = handle;
  }
  return result;
}

int fy_rename(const char* from, const char* to, unsigned int flags) {
  FY_NOT_HIDDEN(from);
  if (is_hidden_name(to)) return flags == 0 ? hide_open_file(from, to) : -EINVAL;
  FY_NAME_FITS(to);
  // Swapping two names and refusing to replace are not offered by the drive.
  if (flags != 0) return -EINVAL;
  return fmfs->rename_(P(from), P(to));
}

int fy_link(const char* existing, const char* path) {
  FY_NOT_HIDDEN(existing);
  FY_NOT_HIDDEN(path);
  FY_NAME_FITS(path);
  return fmfs->link_(P(existing), P(path));
}

int fy_chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  FY_NOT_HIDDEN(path);
  return fmfs->chmod_(P(path), mode);
}

int fy_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  FY_NOT_HIDDEN(path);
  return fmfs->chown_(P(path), uid, gid);
}

int fy_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi) return fmfs->ftruncate_(P(path), size, fi);
  FY_NOT_HIDDEN(path);
  return fmfs->truncate_(P(path), size);
}

int fy_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  FY_NOT_HIDDEN(path);
  return fmfs->utimens_(P(path), tv);
}

int fy_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  FY_NOT_HIDDEN(path);
  FY_NAME_FITS(path);
  const int result = fmfs->create_(P(path), mode, fi);
  if (result == 0 && opens_for_writing(fi)) count_writer(fi, 1);
  return result;
}

int requester_refusal() {
  const struct fuse_context* context = fuse_get_context();
  if (!context) return 0;
  return preview_refusal(process_name(context->pid));
}

int fy_open(const char* path, struct fuse_file_info* fi) {
  FY_NOT_HIDDEN(path);
  if (int refused = requester_refusal()) return refused;
  const int result = fmfs->open_(P(path), fi);
  if (result == 0 && opens_for_writing(fi)) count_writer(fi, 1);
  return result;
}

int fy_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (int refused = requester_refusal()) return refused;
  return fmfs->read_(P(path), buf, size, offset, fi);
}

int fy_write(const char* path, const char* data, size_t size, off_t offset,
             struct fuse_file_info* fi) {
  return fmfs->write_(P(path), data, size, offset, fi);
}

int fy_statfs(const char* path, struct statvfs* st) { return fmfs->statfs_(P(path), st); }
int fy_flush(const char* path, struct fuse_file_info* fi) { return fmfs->flush_(P(path), fi); }
int fy_release(const char* path, struct fuse_file_info* fi) {
  if (opens_for_writing(fi)) count_writer(fi, -1);
  return fmfs->release_(P(path), fi);
}
int fy_fsync(const char* path, int data_only, struct fuse_file_info* fi) {
  return fmfs->fsync_(P(path), data_only, fi);
}

int fy_setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  FY_NOT_HIDDEN(path);
  return fmfs->setxattr_(P(path), name, value, size, flags, 0);
}

int fy_getxattr(const char* path, const char* name, char* buf, size_t size) {
  FY_NOT_HIDDEN(path);
  return fmfs->getxattr_(P(path), name, buf, size, 0);
}

int fy_listxattr(const char* path, char* buf, size_t size) {
  FY_NOT_HIDDEN(path);
  return fmfs->listxattr_(P(path), buf, size);
}
int fy_removexattr(const char* path, const char* name) {
  FY_NOT_HIDDEN(path);
  return fmfs->removexattr_(P(path), name);
}

}  // namespace

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return {};
  std::string first;
  std::getline(in, first, '\0');
  const size_t slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

int preview_refusal(const std::string& name) {
  if (name == "QuickLookSatellite" || name == "QuickLookUIService") return -EIO;
  if (name == "ExternalQuickLookSatellite") return -EPERM;
  return 0;
}

FmFS* fuse_drive() { return fmfs; }

std::vector<std::string> files_open_for_writing() {
  std::vector<uint64_t> handles;
  {
    std::lock_guard<std::mutex> lock(writers_mutex);
    for (const auto& [handle, count] : writers) handles.push_back(handle);
  }
  {
    // A file removed while open is no item any more: nothing of it is sent, nothing waits.
    std::lock_guard<std::mutex> lock(hidden_mutex);
    for (const auto& [hidden, handle] : hidden_files) std::erase(handles, handle);
  }
  FilesDB* db = fmfs ? fmfs->files_db() : nullptr;
  std::vector<std::string> paths;
  if (!db) return paths;
  std::lock_guard by_path(db->fd_map_lock);
  std::lock_guard by_handle(db->fd_handle_lock);
  for (uint64_t handle : handles) {
    auto open = db->fds_by_handle.find(handle);
    if (open == db->fds_by_handle.end()) continue;
    for (const auto& [path, fd] : db->fds_by_path) {
      if (fd == open->second) paths.push_back(path);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void setup_fuse(FmFS* drive) {
  fmfs = drive;
  fy_oper = {};
  fy_oper.init = fy_init;
  fy_oper.destroy = fy_destroy;
  fy_oper.getattr = fy_getattr;
  fy_oper.readlink = fy_readlink;
  fy_oper.opendir = fy_opendir;
  fy_oper.readdir = fy_readdir;
  fy_oper.releasedir = fy_releasedir;
  fy_oper.mknod = fy_mknod;
  fy_oper.mkdir = fy_mkdir;
  fy_oper.symlink = fy_symlink;
  fy_oper.unlink = fy_unlink;
  fy_oper.rmdir = fy_rmdir;
  fy_oper.rename = fy_rename;
  fy_oper.link = fy_link;
  fy_oper.chmod = fy_chmod;
  fy_oper.chown = fy_chown;
  fy_oper.truncate = fy_truncate;
  fy_oper.utimens = fy_utimens;
  fy_oper.create = fy_create;
  fy_oper.open = fy_open;
  fy_oper.read = fy_read;
  fy_oper.write = fy_write;
  fy_oper.statfs = fy_statfs;
  fy_oper.flush = fy_flush;
  fy_oper.release = fy_release;
  fy_oper.fsync = fy_fsync;
  fy_oper.setxattr = fy_setxattr;
  fy_oper.getxattr = fy_getxattr;
  fy_oper.listxattr = fy_listxattr;
  fy_oper.removexattr = fy_removexattr;
  // No lock handler: the kernel keeps record locks on the mount's files itself, so programs
  // that lock (databases, office suites) work between the processes of this machine.
}

}  // namespace fm
