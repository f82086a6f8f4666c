// Names and folders: attributes, listings, folder creation and removal, deletion, renames,
// times and flags. Changes become pending operations in table FILES that the transfer queue
// carries to the service.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <easylogging++.h>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "connection/HTTPConnection.h"
#include "connection/utils.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

constexpr const char* kFolderAttributePrefix = "com.ferrymount.";
constexpr const char* kFlagsAttribute = "user.fm.flags";
constexpr const char* kCreationTimeAttribute = "user.fm.crtime";
constexpr const char* kBackupTimeAttribute = "user.fm.bkuptime";
constexpr int64_t kLockedPermissions = 0700;
constexpr size_t kTempIdLength = 10;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_info(const char* logger, const std::string& text) {
  el::Loggers::getLogger(logger)->info(text);
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The item maps keep the root under "/".
std::string map_key(const std::string& path) { return path.empty() ? "/" : path; }

bool is_virtual_folder(const std::string& id) { return id == "teamDrives" || id == "sharedWithMe"; }

// Type and mode bits of a row: links and folders carry their permissions, files join them to
// the type by exclusive or.
mode_t mode_of(const RepoObject& row) {
  const auto perms = static_cast<mode_t>(row.permissions);
  if (row.isdir == 2) return S_IFLNK | perms;
  if (row.isdir == 1) return S_IFDIR | perms;
  return S_IFREG ^ perms;
}

void set_common_fields(struct stat* st) {
  st->st_dev = 0;
  st->st_ino = 1;
  // Asked once: a listing fills this for every entry.
  static const uid_t uid = ::geteuid();
  static const gid_t gid = ::getegid();
  st->st_uid = uid;
  st->st_gid = gid;
}

// A time kept as an extended attribute (the platform cannot set it): "<seconds>.<nanoseconds>".
int set_time_attribute(const std::string& file, const char* name, const struct timespec& t) {
  const std::string value = std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  if (::lsetxattr(file.c_str(), name, value.data(), value.size(), 0) != 0) return -errno;
  return 0;
}

struct timespec get_time_attribute(const std::string& file, const char* name) {
  struct timespec t {};
  char value[64] = {};
  ssize_t n = ::lgetxattr(file.c_str(), name, value, sizeof value - 1);
  if (n <= 0) return t;
  value[n] = '\0';
  char* end = nullptr;
  t.tv_sec = static_cast<time_t>(std::strtoll(value, &end, 10));
  if (end && *end == '.') t.tv_nsec = std::strtol(end + 1, nullptr, 10);
  return t;
}

int set_flags_attribute(const std::string& file, uint32_t flags) {
  const std::string value = std::to_string(flags);
  if (::lsetxattr(file.c_str(), kFlagsAttribute, value.data(), value.size(), 0) != 0)
    return -errno;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attributes and listings

int WorkingCopy::getattr_(const std::string& path, struct stat* st) {
  std::string item_path = path;
  std::string attribute;
  attribute_path(path, &item_path, &attribute);

  std::string nfc = normal_form(item_path);
  std::memset(st, 0, sizeof *st);
  if (nfc == "/") nfc.clear();

  const std::string last = basename_from_path(nfc);
  const bool folder_attribute = !exact_names && starts_with(last, kFolderAttributePrefix);
  auto lookup_path = [&](const std::string& p) {
    std::string key = folder_attribute ? p.substr(0, p.rfind('/')) : p;
    return map_key(key == "/" ? std::string() : key);
  };

  auto [found, row] = db->get(lookup_path(nfc), "FILES");
  if (!found) std::tie(found, row) = db->get(lookup_path(item_path), "FILES");

  const bool scratch = last == ". ";
  if (!scratch && (!found || row.size == -1 || row.deleted == 1)) return -ENOENT;

  if (scratch) {
    const time_t now = static_cast<time_t>(now_seconds());
    st->st_size = 0;
    st->st_atime = st->st_mtime = st->st_ctime = now;
    st->st_mode = S_IFDIR | static_cast<mode_t>(found ? row.permissions : 0);
  } else {
    st->st_size = row.size;
    st->st_mtime = row.mtime;
    st->st_ctime = row.mtime;
    if (starts_with(attribute, kObjectIdAttribute)) {
      if (isTempID(row.id)) return -ENOENT;
      st->st_size = static_cast<off_t>(row.id.size());
      st->st_mtime = static_cast<time_t>(now_seconds());
    } else if (starts_with(attribute, kFileIconIdAttribute)) {
      st->st_size = 1;
      st->st_mtime = static_cast<time_t>(now_seconds());
    }
    st->st_atime = row.atime != 0 ? row.atime : row.mtime;
    st->st_mode = item_mode(row, last);
  }
  set_item_fields(st);
  return 0;
}

mode_t WorkingCopy::item_mode(const RepoObject& row, const std::string& name) const {
  if (row.isdir == 1 && !exact_names && starts_with(name, "com.ferrymount"))
    return S_IFREG ^ static_cast<mode_t>(row.permissions);
  return mode_of(row);
}

void WorkingCopy::set_item_fields(struct stat* st) {
  set_common_fields(st);
  st->st_blksize = 4096;
  st->st_nlink = S_ISDIR(st->st_mode) ? 10000 : 1;
}

int WorkingCopy::fgetattr_(const std::string& path, struct stat* st, struct fuse_file_info* fi) {
  if (!path.empty() || !fi) return getattr_(path, st);
  // Removed while open (the file system names no path): the open cache file is all there is
  // of it. Answering with anything else (the root's row) would change the file's type.
  std::shared_ptr<CacheFD> open = db->cache_fd_from_fh(fi->fh);
  if (!open) return -ENOENT;
  int fd = 0;
  {
    std::lock_guard lock(open->mutex);
    fd = static_cast<int>(open->fd);
  }
  struct stat cached {};
  if (fd <= 0 || ::fstat(fd, &cached) != 0) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 0;
  st->st_size = cached.st_size;
  st->st_atim = cached.st_atim;
  st->st_mtim = cached.st_mtim;
  st->st_ctim = cached.st_ctim;
  st->st_blksize = 4096;
  set_common_fields(st);
  return 0;
}

int WorkingCopy::access_(const std::string&, int) { return 0; }

int WorkingCopy::readlink_(const std::string& path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  std::string target;
  abs_path(target, path);
  ssize_t n = ::readlink(target.c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int WorkingCopy::opendir_(const std::string&, struct fuse_file_info* fi) {
  auto* handle = new (std::nothrow) DirHandle();
  if (!handle) return -ENOMEM;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  return 0;
}

int WorkingCopy::readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler,
                          off_t position, struct fuse_file_info* fi, bool plus) {
  auto* handle = fi ? reinterpret_cast<DirHandle*>(fi->fh) : nullptr;
  if (!handle) return -EBADF;
  if (position != handle->position) {
    handle->entry_marker = false;
    handle->position = position;
  }

  const std::string nfc = normal_form(path);
  if (position == 0) {
    // The listing begins with "." and "..", also for a folder without children.
    bool found = false;
    handle->snapshot = db->listing(nfc, &found);
    if (!found && nfc != path) handle->snapshot = db->listing(path, &found);
  }

  const bool hide_private = path == "/" && fmfs_v5.load() == 0;
  while (handle->snapshot &&
         handle->position < static_cast<int64_t>(handle->snapshot->size())) {
    const RepoObject& row = (*handle->snapshot)[static_cast<size_t>(handle->position)];
    struct stat st {};
    st.st_size = row.size;
    st.st_mtime = st.st_ctime = row.mtime;
    st.st_atime = row.atime != 0 ? row.atime : row.mtime;
    st.st_mode = item_mode(row, row.name);
    set_item_fields(&st);
    const std::string name = exact_names ? row.name : to_nfd(row.name);
    // A listing that asks for attributes gets those a lookup would answer, so `ls -l` needs no
    // round trip per entry. Folders are left to their lookup (their time follows the drive's
    // activity), and so are rows a lookup would not find.
    const bool with_attributes = plus && row.isdir != 1 && row.size != -1 && row.deleted != 1 &&
                                 name != "." && name != "..";

    ++handle->position;
    if (hide_private && name == ".ferrymount") {
      handle->entry_marker = false;
      continue;
    }
    const auto fill_flags = static_cast<fuse_fill_dir_flags>(with_attributes ? FUSE_FILL_DIR_PLUS : 0);
    if (filler(buf, name.c_str(), &st, handle->position, fill_flags) != 0)
      break;  // buffer full: the next call starts again at this entry's position
    handle->entry_marker = false;
  }
  return 0;
}

int WorkingCopy::releasedir_(const std::string&, struct fuse_file_info* fi) {
  if (fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fi->fh = 0;
  }
  return 0;
}

int WorkingCopy::mknod_(const std::string& path, mode_t mode, dev_t) {
  // Only plain files exist on a service; devices, pipes and sockets do not.
  if (!S_ISREG(mode)) return -EPERM;
  struct fuse_file_info fi {};
  if (const int rc = create_(path, mode, &fi); rc < 0) return rc;
  return fi.fh == kVirtualHandle ? 0 : release_(path, &fi);
}

// ---------------------------------------------------------------------------------------------
// Folders and removals

int WorkingCopy::mkdir_(const std::string& path, mode_t) {
  if (connection && !connection->valid_rename_name(path)) return -EIO;
  const std::string nfc = normal_form(path);
  errno = 0;
  const int result = db->create_fd(nfc, 1);
  if (result == -1) return errno == EEXIST ? -EEXIST : -EACCES;
  if (result == -2) {
    // The application offers to make a bucket instead.
    auto id = options.find("id");
    const std::string key = id == options.end() ? std::string() : id->second;
    if (Nativity* n = nativity.load()) {
      n->tell_ui(key, "FERRYMOUNT_MAKE_BUCKET");
    } else {
      Nativity::send_prompt(key, "FERRYMOUNT_MAKE_BUCKET");
    }
    return -EAGAIN;
  }
  if (result < 0) return -EPERM;
  db->release_data(nfc);
  return 0;
}

int WorkingCopy::unlink_(const std::string& path) {
  const std::string nfc = normal_form(path);
  const std::string parent = dirname_from_path(nfc);
  if (auto [found, folder] = db->get(parent, "FILES"); found && (folder.permissions & 0200) == 0)
    return -EPERM;

  auto [found, row] = db->get_repo_object(nfc);
  if (!row.operation.empty()) {
    log_info("info", "Was unlinking" + nfc + " " + row.name +
                         "and there was operation: " + row.operation);
  }
  if (row.permissions == kLockedPermissions) return -EPERM;
  if (is_virtual_folder(row.id)) return -EACCES;

  if (db->parts) db->parts->abandon(nfc);
  {
    std::lock_guard lock(db->cache_data_lock);
    db->cancel_active_request(row.cache_file);
    const std::string cache_file = db->cachefile_for_path(nfc);
    struct stat st {};
    if (!cache_file.empty() && ::stat(cache_file.c_str(), &st) == 0) db->unlink_data(cache_file);
  }

  // A move or upload of the item on its way ends first: whether the service took it decides
  // what is deleted there.
  auto settled = db->lock_when_settled({nfc});
  std::tie(found, row) = db->get_repo_object(nfc);
  if (row.operation == "rename") {
    drop_pending_rename(nfc, row);
    return 0;
  }
  if (row.operation == "write_streaming") {
    log_info("info", "[" + nfc + "] Operation was " + row.operation + " now erasing");
    db->erase(nfc, "FILES");
    return 0;
  }
  if (!found) return -ENOENT;
  log_info("info", "Unlinking" + nfc);
  return db->unlink(nfc, row);
}

int WorkingCopy::rmdir_(const std::string& path) {
  const std::string nfc = normal_form(path);
  if (basename_from_path(nfc) == ". ") return 0;

  auto [found, row] = db->get_repo_object(nfc);
  if (row.permissions == kLockedPermissions) return -EPERM;
  if (is_virtual_folder(row.id)) return -EACCES;
  auto [listed, entries] = db->get_dir(nfc, "FILES");
  if (listed && entries.size() > 2) return -ENOTEMPTY;

  // A move of the folder, or its creation, on its way ends first (see unlink_).
  auto settled = db->lock_when_settled({nfc});
  std::tie(found, row) = db->get_repo_object(nfc);
  if (row.operation == "rename") {
    drop_pending_rename(nfc, row);
    return 0;
  }

  if (row.operation == "write") {
    db->erase(nfc, "FILES");
    return 0;
  }
  if (!found) return -ENOENT;
  return db->unlink(nfc, row);
}

void WorkingCopy::drop_pending_rename(const std::string& path, const RepoObject& row) {
  // The item was moved here and the move is not on the service yet: the service still holds
  // it under its old name, whose hidden entry now carries the deletion.
  log_info("info", "[" + path + "] Removing an item whose move is not sent yet");
  auto [source_path, source] = db->get_rename_src(row.id);
  db->erase(path, "FILES");
  if (!source_path.empty() && source_path != path) db->unlink(source_path, source);
}

// ---------------------------------------------------------------------------------------------
// Links and exchanges

// Services keep neither symbolic nor hard links.
int WorkingCopy::symlink_(const std::string&, const std::string&) { return -EPERM; }

int WorkingCopy::link_(const std::string&, const std::string&) { return -EPERM; }

int WorkingCopy::exchange_(const std::string& a, const std::string& b, unsigned long) {
  std::string first, second;
  abs_path(first, a);
  abs_path(second, b);
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0)
    return -errno;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Renames

int WorkingCopy::rename_(const std::string& from, const std::string& to) {
  const std::string F = normal_form(from);
  const std::string T = normal_form(to);
  const std::string new_name = basename_from_path(T);
  const bool sync_rename = [&] {
    auto it = options.find("syncRename");
    return it != options.end() && it->second == "true";
  }();
  const bool id_addressed = connection && connection->id_addressed != 0;

  // A transfer of either item on its way ends first (an upload is cancelled: the file goes
  // whole under its new name), so that the move is decided on what the service holds.
  for (const std::string& path : {F, T}) {
    if (auto [found, row] = db->get_repo_object(path); found) db->cancel_active_request(row.cache_file);
  }
  auto settled = db->lock_when_settled({F, T});
  auto [source_found, S] = db->get_repo_object(F);
  RepoObject N = S;
  auto [target_found, D] = db->get_repo_object(T);
  const std::string source_cache_file = db->cachefile_for_path(F);
  log_info("http", "rename " + F + " to " + T);

  // Nothing to move: recording it would leave rows for an item that does not exist.
  if (!source_found) return -ENOENT;
  if (is_virtual_folder(S.id)) return -EACCES;
  if (S.permissions == kLockedPermissions) return -EPERM;
  // What the service cannot move is refused as a move across file systems: programs such as
  // mv then copy and delete instead.
  if (connection && !connection->can_rename()) return -EXDEV;
  if (connection && S.isdir == 1 && !connection->can_rename_dir() && !holds_nothing(F, S)) return -EXDEV;

  db->cancel_active_request(S.cache_file);
  db->cancel_active_request(D.cache_file);
  // Parts already sent name the old path; the moved file goes whole.
  if (db->parts) {
    db->parts->abandon(F);
    db->parts->abandon(T);
  }
  if (connection && !connection->valid_rename_name(new_name)) return -ENOENT;

  const int64_t now = now_seconds();
  // Moved again before the first move was sent: the hidden entry of the first move's source
  // stays the source, and the intermediate name simply goes.
  const bool moved_before = S.operation == "rename";
  const bool unsent_change = S.operation == "write";  // S.operation changes below
  bool on_service = false;  // the service holds the item under its old path
  if (moved_before) {
    db->erase(F, "FILES");
  } else if (!S.id.empty() && !isTempID(S.id) && id_addressed) {
    S.operation = "rename_src";
    S.deleted = 1;
    S.dirty_time = now;
    if (!sync_rename) db->put(F, S, true, "FILES");
    log_info("info", "Existing operation");
  } else if (!id_addressed && !isTempID(S.id)) {
    S.deleted = 1;
    S.id = F;
    S.dirty_time = now;
    S.operation = "rename_src";
    if (!sync_rename) db->put(F, S, true, "FILES");
    on_service = !sync_rename;
  }

  // The id a pending upload recorded on the cache file, when it is a real one.
  auto id_from_cache_file = [&](const std::string& fallback) {
    const std::string x = source_cache_file.empty()
                              ? std::string()
                              : xattr_at_path(source_cache_file, kObjectIdAttribute);
    if (x.size() >= 6 && !isTempID(x)) {
      log_info("http", "here I would set object id from xattr" + x);
      return x;
    }
    return fallback;
  };

  if (D.operation == "rename_src") {
    // A program saves by moving the old file away and the new one into its place: the new
    // file takes over the id of the one that stood here.
    if (S.id.empty() || !isTempID(S.id)) {
      N.id = D.id;
    } else {
      N.id = id_from_cache_file(D.id);
    }
    log_info("info", "rename src!!");
    auto [moved_path, moved] = db->get_rename(D.id);
    if (!moved_path.empty()) {
      moved.operation = "write";
      moved.id = std::string(kTempIdMarker) + random_string(static_cast<int>(kTempIdLength));
      db->put(moved_path, moved, true, "FILES");
    }
  } else if (!N.id.empty() && !isTempID(N.id)) {
    N.id = S.id;
  }

  N.name = new_name;
  N.dirty_time = now;
  if (!id_addressed && D.operation.empty() && !moved_before) N.id = F;
  N.operation = "rename";

  if (S.operation == "write" || (unsent_change && on_service)) {
    // Created here and not uploaded yet: it simply is created under the new name. Changed
    // here and not sent yet: it is sent under the new name, and the old one is deleted.
    if (on_service) {
      db->unlink(F, S);
    } else {
      db->erase(F, "FILES");
    }
    N.operation = "write";
    N.id = S.id;
    if (target_found) N.id = isTempID(S.id) ? id_from_cache_file(D.id) : D.id;
  }

  if (!sync_rename) {
    db->put(T, N, true, "FILES");
  } else {
    db->op_process_rename(N, T, S, F);
  }
  if (S.isdir != 0) db->rename_dir(F, T, "FILES");
  move_open_files(F, T);
  return 0;
}

bool WorkingCopy::holds_nothing(const std::string& folder, const RepoObject& row) {
  // No row below it, pending or not; and, unless it was made here and never sent, a listing
  // that showed it empty (a folder never listed may hold anything on the service).
  if (!db->get_dir_names(folder, "FILES").empty()) return false;
  return isTempID(row.id) || row.last_poll != 0;
}

void WorkingCopy::move_open_files(const std::string& from, const std::string& to) {
  // Open files are found by their path (release, truncation, uploads): a file renamed while
  // open, or inside a renamed folder, is found under its new one.
  std::lock_guard by_path(db->fd_map_lock);
  auto& open = db->fds_by_path;
  std::vector<std::pair<std::string, std::shared_ptr<CacheFD>>> moved;
  const std::string prefix = from + "/";
  for (auto it = open.begin(); it != open.end();) {
    if (it->first == from || it->first.starts_with(prefix)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, handle] : moved) open[path] = std::move(handle);
}

// ---------------------------------------------------------------------------------------------
// Sizes, times and flags

int WorkingCopy::fsetattr_x_(const std::string& path, const SetattrRequest& attr,
                             struct fuse_file_info*) {
  const std::string nfc = normal_form(path);
  const std::string cf = db->cachefile_for_path(nfc);

  if (attr.valid & SetattrRequest::kMode) {
    if (::fchmodat(AT_FDCWD, cf.c_str(), attr.mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  }
  if (attr.valid & (SetattrRequest::kOwner | SetattrRequest::kGroup)) {
    const uid_t uid = (attr.valid & SetattrRequest::kOwner) ? attr.uid : static_cast<uid_t>(-1);
    const gid_t gid = (attr.valid & SetattrRequest::kGroup) ? attr.gid : static_cast<gid_t>(-1);
    if (::lchown(cf.c_str(), uid, gid) != 0) return -errno;
  }
  if (attr.valid & SetattrRequest::kSize) {
    const int result = truncate_(path, attr.size);
    if (result < 0) return result;
  }
  if (attr.valid & SetattrRequest::kModificationTime) {
    const struct timespec times[2] = {attr.access_time, attr.modification_time};
    utimens_(path, times);
  }
  if (attr.valid & SetattrRequest::kCreationTime) {
    if (set_time_attribute(cf, kCreationTimeAttribute, attr.creation_time) != 0) return 0;
  }
  // The change time cannot be set here; it follows the file's own changes.
  if (attr.valid & SetattrRequest::kBackupTime) {
    const int result = set_time_attribute(cf, kBackupTimeAttribute, attr.backup_time);
    if (result != 0) return result;
  }
  if (attr.valid & SetattrRequest::kFlags) {
    log_info("info", "SETATTR_WANTS_FLAGS(" + path + ", " + std::to_string(attr.flags) + ")");
    const int result = set_flags_attribute(cf, attr.flags);
    if (result != 0) return result;
  }
  return 0;
}

int WorkingCopy::setattr_x_(const std::string& path, const SetattrRequest& attr) {
  return fsetattr_x_(path, attr, nullptr);
}

int WorkingCopy::truncate_(const std::string& path, off_t size) {
  const std::string nfc = normal_form(path);
  if (attribute_path(nfc, nullptr, nullptr)) return 0;

  const std::string cf = db->cachefile_for_path(nfc);
  struct stat st {};
  const int64_t cached = (!cf.empty() && ::stat(cf.c_str(), &st) == 0) ? st.st_size : 0;
  auto [found, row] = db->get(map_key(nfc), "FILES");
  if (!found) return -ENOENT;

  if (connection && size > connection->cache_max_filesize()) return -EIO;
  if (cached < row.size && cached < size) return -EIO;
  // Nothing cached and nothing to keep: only an empty file is left as it is. Emptying a file
  // whose bytes are on the service only is a change of its own, which must be recorded: later
  // writes would otherwise fill in the old bytes behind them and the upload would bring the old
  // contents back.
  if (cached == 0 && size == 0 && row.size == 0) return 0;

  if (db->parts) db->parts->abandon(nfc);
  // A fetch of the file running now (an open reader's, a keep-offline one) keeps none of its
  // bytes once the file is cut: they would land behind the cut or over later writes.
  const std::shared_ptr<CacheFD> open = db->cache_fd_from_path(nfc);
  int failure = 0;
  if (!cf.empty()) {
    std::lock_guard lock(db->cache_data_lock);
    if (open) open->begin_change();
    if (::truncate(cf.c_str(), size) != 0 && !(errno == ENOENT && size == 0)) failure = errno;
  }
  if (failure != 0) {
    if (open && !cf.empty()) open->end_change();
    return -failure;
  }

  const int64_t now = now_seconds();
  const bool changed = size != row.size;
  row.size = size;
  row.cached_size = size;
  row.mtime = static_cast<int32_t>(now);
  if (changed && row.operation.empty()) row.operation = "write";
  if (!row.operation.empty()) row.dirty_time = now;
  db->put(nfc, row, true, "FILES");
  if (open) {
    std::lock_guard lock(open->mutex);
    if (open->valid_size > static_cast<uint64_t>(size)) open->valid_size = static_cast<uint64_t>(size);
    open->forget_pieces();
    if (!cf.empty()) open->end_change();
  }

  db->cancel_active_request(row.cache_file);
  return 0;
}

int WorkingCopy::ftruncate_(const std::string& path, off_t size, struct fuse_file_info* fi) {
  if (!path.empty() || !fi) return truncate_(path, size);
  // Removed while open: only the open cache file changes.
  std::shared_ptr<CacheFD> open = db->cache_fd_from_fh(fi->fh);
  if (!open) return -EBADF;
  std::lock_guard contents(db->cache_data_lock);
  std::lock_guard lock(open->mutex);
  open->begin_change();
  const int cut = ::ftruncate(static_cast<int>(open->fd), size);
  open->end_change();
  if (cut != 0) return -errno;
  if (open->valid_size > static_cast<uint64_t>(size)) open->valid_size = static_cast<uint64_t>(size);
  open->forget_pieces();
  return 0;
}

int WorkingCopy::utimens_(const std::string& path, const struct timespec times[2]) {
  const std::string nfc = normal_form(path);
  // The drive's root is no item of the service; an item removed while open (no path) is no
  // longer one.
  if (nfc == "/" || nfc.empty()) return 0;
  auto [found, row] = db->get(map_key(nfc), "FILES");
  // A time for an item the store does not hold would otherwise create a row for it.
  if (!found) return -ENOENT;
  const int32_t mtime = static_cast<int32_t>(times[1].tv_sec);
  row.mtime = mtime;
  if (!row.operation.empty() && row.dirty_time == 0) row.dirty_time = now_seconds();
  db->put(nfc, row, true, "FILES");

  if (auto open = db->cache_fd_from_path(nfc)) {
    std::lock_guard lock(open->mutex);
    open->mtime = mtime;
  }
  return 0;
}

int WorkingCopy::chflags_(const std::string& path, uint32_t flags) {
  std::string file;
  abs_path(file, path);
  return set_flags_attribute(file, flags);
}

int WorkingCopy::getxtimes_(const std::string& path, struct timespec* backup_time,
                            struct timespec* creation_time) {
  std::string file;
  abs_path(file, path);
  if (backup_time) *backup_time = get_time_attribute(file, kBackupTimeAttribute);
  if (creation_time) *creation_time = get_time_attribute(file, kCreationTimeAttribute);
  return 0;
}

int WorkingCopy::setbkuptime_(const std::string& path, const struct timespec* time) {
  std::string file;
  abs_path(file, path);
  return set_time_attribute(file, kBackupTimeAttribute, *time);
}

int WorkingCopy::setchgtime_(const std::string&, const struct timespec*) { return 0; }

int WorkingCopy::setcrtime_(const std::string& path, const struct timespec* time) {
  std::string file;
  abs_path(file, path);
  return set_time_attribute(file, kCreationTimeAttribute, *time);
}

// Services keep no permissions or owners: only a change to what the drive already shows is
// accepted (programs that copy modes ask for that); any other is refused, never dropped.
int WorkingCopy::chmod_(const std::string& path, mode_t mode) {
  struct stat st {};
  if (const int rc = getattr_(path, &st); rc < 0) return rc;
  return (st.st_mode & 07777) == (mode & 07777) ? 0 : -EPERM;
}

int WorkingCopy::chown_(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (const int rc = getattr_(path, &st); rc < 0) return rc;
  const bool same_owner = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  const bool same_group = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  return same_owner && same_group ? 0 : -EPERM;
}

}  // namespace fm
