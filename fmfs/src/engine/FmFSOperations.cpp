// The drive's file-system operations: the engine's own rules (hidden system folders, the
// refresh of a folder that is asked for, the activity time) over the working copy.
#include <easylogging++.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <iostream>
#include <thread>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/FmFS.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {

namespace {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Folders the file manager of the original platform creates on every volume.
constexpr char kTrashes[] = "/.Trashes";
constexpr char kTemporaryItems[] = "/.TemporaryItems";
constexpr char kQuarantine[] = "com.apple.quarantine";

}  // namespace

void FmFS::send_drive_connected() {
  int expected = 0;
  if (!drive_connected_sent.compare_exchange_strong(expected, 1)) return;
  if (nativity_) nativity_->tell_ui(option("id"), "FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
}

int FmFS::getattr_(const std::string& path, struct stat* st) {
  if (path == kTrashes) return -ENOENT;
  int result = working_copy_->getattr_(path, st);
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const bool is_folder = result == 0 && S_ISDIR(st->st_mode);
  if (path.size() >= 3 && is_folder && name != ". " && now_seconds() - activity_time > 3) {
    activity_time = now_seconds();
  }
  if (result == -ENOENT && name != ". " && !working_copy_->attribute_path(path, nullptr, nullptr)) {
    // In a folder never listed, the service is asked for this one name: opening one file of a
    // large folder does not wait for the folder's whole listing.
    const int one = repo_->look_up_one(working_copy_->key_of(path));
    if (one == 0) return -ENOENT;
    if (one == 1) result = working_copy_->getattr_(path, st);
  }
  if (result == -ENOENT) {
    // The item may be new on the service: refresh its folder once and look again.
    const std::string folder = parent.empty() ? "/" : parent;
    const int pulled = repo_->pull(folder.c_str());
    result = working_copy_->getattr_(path, st);
    // Nothing known of the folder: the item may well exist.
    if (result == -ENOENT && listing_unknown(folder, pulled)) return -EIO;
  }
  if (result == 0 && S_ISDIR(st->st_mode) && name != ". " && now_seconds() - activity_time > 3) {
    // An idle drive shows its top folder as changed now, so file managers look again.
    st->st_mtim.tv_sec = now_seconds();
    st->st_mtim.tv_nsec = 0;
  }
  return result;
}

int FmFS::readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler, off_t offset,
                   struct fuse_file_info* fi, bool plus) {
  if (offset == 0) {
    try {
      connection_->ensure_authorization();
    } catch (const std::exception&) {
      // The listing below still shows what the store holds.
    }
    const int pulled = repo_->pull(path.c_str());
    if (pulled != 0) std::cerr << "error pulling " << path << std::endl;
    // A folder that could not be listed is not an empty one.
    if (listing_unknown(path, pulled)) return -EIO;
  }
  activity_time = now_seconds();
  return working_copy_->readdir_(path, buf, filler, offset, fi, plus);
}

bool FmFS::listing_unknown(const std::string& folder, int pulled) {
  if (pulled == 0) return false;
  const std::string key = working_copy_->key_of(folder);
  auto [found, row] = files_db_->get(key.empty() ? "/" : key, "FILES");
  return !found || row.last_poll == 0;
}

void FmFS::watch_reachability() {
  constexpr auto kProbeInterval = std::chrono::seconds(2);
  for (;;) {
    std::this_thread::sleep_for(kProbeInterval);
    if (fmfs_online.load() != 0 || fmfs_offline_chosen.load() != 0) continue;
    // Any request that reaches the service marks the engine online again.
    try {
      connection_->check_connection();
    } catch (const std::exception& e) {
      CLOG(INFO, "http") << "The service is still out of reach: " << e.what();
    }
  }
}

int FmFS::opendir_(const std::string& path, struct fuse_file_info* fi) {
  int result = working_copy_->opendir_(path, fi);
  send_drive_connected();
  return result;
}

int FmFS::statfs_(const std::string& path, struct statvfs* st) {
  int result = working_copy_->statfs_(path, st);
  send_drive_connected();
  return result;
}

int FmFS::mkdir_(const std::string& path, mode_t mode) {
  if (path == kTrashes) return -EPERM;
  if (path.rfind(kTemporaryItems, 0) == 0) return -EPERM;
  return working_copy_->mkdir_(path, mode);
}

int FmFS::rename_(const std::string& from, const std::string& to) {
  // Where the service moves a folder's own marker only, a folder moves only while it holds
  // nothing: one never listed is listed first, so that what it holds is known (the working copy
  // refuses the move of one still unknown, and mv then copies it).
  if (connection_ && !connection_->can_rename_dir()) {
    const std::string key = working_copy_->key_of(from);
    auto [found, row] = files_db_->get(key.empty() ? "/" : key, "FILES");
    if (found && row.isdir == 1 && row.last_poll == 0) repo_->pull(from.c_str());
  }
  return working_copy_->rename_(from, to);
}

int FmFS::getxattr_(const std::string& path, const std::string& name, char* buf, size_t size,
                    uint32_t position) {
  if (name == kQuarantine) return -EPERM;
  return working_copy_->getxattr_(path, name, buf, size, position);
}

// --- forwarded unchanged ---
int FmFS::fgetattr_(const std::string& p, struct stat* st, struct fuse_file_info* fi) {
  return working_copy_->fgetattr_(p, st, fi);
}
int FmFS::access_(const std::string& p, int mode) { return working_copy_->access_(p, mode); }
int FmFS::readlink_(const std::string& p, char* buf, size_t size) {
  return working_copy_->readlink_(p, buf, size);
}
int FmFS::releasedir_(const std::string& p, struct fuse_file_info* fi) {
  return working_copy_->releasedir_(p, fi);
}
int FmFS::mknod_(const std::string& p, mode_t mode, dev_t dev) {
  return working_copy_->mknod_(p, mode, dev);
}
int FmFS::unlink_(const std::string& p) { return working_copy_->unlink_(p); }
int FmFS::rmdir_(const std::string& p) { return working_copy_->rmdir_(p); }
int FmFS::symlink_(const std::string& target, const std::string& p) {
  return working_copy_->symlink_(target, p);
}
int FmFS::link_(const std::string& existing, const std::string& p) {
  return working_copy_->link_(existing, p);
}
int FmFS::chmod_(const std::string& p, mode_t mode) { return working_copy_->chmod_(p, mode); }
int FmFS::chown_(const std::string& p, uid_t uid, gid_t gid) {
  return working_copy_->chown_(p, uid, gid);
}
int FmFS::truncate_(const std::string& p, off_t size) { return working_copy_->truncate_(p, size); }
int FmFS::ftruncate_(const std::string& p, off_t size, struct fuse_file_info* fi) {
  return working_copy_->ftruncate_(p, size, fi);
}
int FmFS::utimens_(const std::string& p, const struct timespec times[2]) {
  return working_copy_->utimens_(p, times);
}
int FmFS::create_(const std::string& p, mode_t mode, struct fuse_file_info* fi) {
  return working_copy_->create_(p, mode, fi);
}
int FmFS::open_(const std::string& p, struct fuse_file_info* fi) { return working_copy_->open_(p, fi); }
int FmFS::read_(const std::string& p, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return working_copy_->read_(p, buf, size, offset, fi);
}
int FmFS::write_(const std::string& p, const char* data, size_t size, off_t offset,
                 struct fuse_file_info* fi) {
  return working_copy_->write_(p, data, size, offset, fi);
}
int FmFS::flush_(const std::string& p, struct fuse_file_info* fi) { return working_copy_->flush_(p, fi); }
int FmFS::release_(const std::string& p, struct fuse_file_info* fi) {
  return working_copy_->release_(p, fi);
}
int FmFS::fsync_(const std::string& p, int data_only, struct fuse_file_info* fi) {
  return working_copy_->fsync_(p, data_only, fi);
}
int FmFS::setxattr_(const std::string& p, const std::string& name, const char* value, size_t size,
                    int flags, uint32_t position) {
  return working_copy_->setxattr_(p, name, value, size, flags, position);
}
int FmFS::listxattr_(const std::string& p, char* buf, size_t size) {
  return working_copy_->listxattr_(p, buf, size);
}
int FmFS::removexattr_(const std::string& p, const std::string& name) {
  return working_copy_->removexattr_(p, name);
}
int FmFS::getxtimes_(const std::string& p, struct timespec* backup, struct timespec* creation) {
  return working_copy_->getxtimes_(p, backup, creation);
}
int FmFS::setbkuptime_(const std::string& p, const struct timespec* t) {
  return working_copy_->setbkuptime_(p, t);
}
int FmFS::setchgtime_(const std::string& p, const struct timespec* t) {
  return working_copy_->setchgtime_(p, t);
}
int FmFS::setcrtime_(const std::string& p, const struct timespec* t) {
  return working_copy_->setcrtime_(p, t);
}
int FmFS::chflags_(const std::string& p, uint32_t flags) { return working_copy_->chflags_(p, flags); }
int FmFS::setattr_x_(const std::string& p, const SetattrRequest& attr) {
  return working_copy_->setattr_x_(p, attr);
}
int FmFS::fsetattr_x_(const std::string& p, const SetattrRequest& attr, struct fuse_file_info* fi) {
  return working_copy_->fsetattr_x_(p, attr, fi);
}

}  // namespace fm
