// The engine object of one drive. `init` builds what the drive needs: its cache folder, its
// metadata store, the listing refresher, the backend chosen by the option "type", the prompt
// channel and the working copy, and then authorizes the backend.
//
// An FmFS and everything it builds stay alive as long as the process once a drive has started:
// work queued for the drive (pool tasks, message-port callbacks) may still use them after it
// stops. `keep_alive` hands an instance to the process for that.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fm {

class Connection;
class FilesDB;
class Nativity;
class Repo;
class WorkingCopy;
struct SetattrRequest;

class FmFS {
 public:
  enum Mode { kCommandLine = 0, kInApp = 1 };

  FmFS();
  ~FmFS();
  FmFS(const FmFS&) = delete;
  FmFS& operator=(const FmFS&) = delete;

  // Stores every raw option of the form key=value (split at the first "=") in the option map,
  // later ones replacing earlier ones; others are skipped. Echoes each to standard error with
  // the value of a secret key masked.
  void load_options();

  // 0 when the drive is ready; -1 when it cannot start (database, unknown type, sign-in): the
  // reason is logged and told to the application as "FERRYMOUNT_CONNECT_FAILURE", except for a
  // refused sign-in, which the backend reports itself. Never ends the process.
  int init();
  int finish_init() { return 0; }
  int connect() { return 0; }

  // The folder "<base>/<type>-<id>" of the drive's database and cached data, where base is the
  // option "cacheLocation" when it is set, else the application-support folder.
  std::string cache_folder() const;

  WorkingCopy* working_copy() const { return working_copy_.get(); }
  Repo* repo() const { return repo_.get(); }
  Connection* connection() const { return connection_.get(); }
  FilesDB* files_db() const { return files_db_.get(); }
  // Lets go of the drive once its instance has stopped, so the drive can start again.
  void release_drive();
  Nativity* prompt_channel() const { return nativity_.get(); }

  // --- file-system operations (FmFSOperations.cpp) ---
  // The mounted drive's operations: a few rules of the engine on top of the working copy,
  // whose results they return (0 or a byte count, else a negated error number).
  int init_() { return 0; }
  int getattr_(const std::string& path, struct stat* st);
  int fgetattr_(const std::string& path, struct stat* st, struct fuse_file_info* fi);
  int access_(const std::string& path, int mode);
  int readlink_(const std::string& path, char* buf, size_t size);
  int opendir_(const std::string& path, struct fuse_file_info* fi);
  int readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler, off_t offset,
               struct fuse_file_info* fi, bool plus = false);
  int releasedir_(const std::string& path, struct fuse_file_info* fi);
  int mknod_(const std::string& path, mode_t mode, dev_t device);
  int mkdir_(const std::string& path, mode_t mode);
  int unlink_(const std::string& path);
  int rmdir_(const std::string& path);
  int symlink_(const std::string& target, const std::string& path);
  int rename_(const std::string& from, const std::string& to);
  int link_(const std::string& existing, const std::string& new_path);
  int chmod_(const std::string& path, mode_t mode);
  int chown_(const std::string& path, uid_t uid, gid_t gid);
  int truncate_(const std::string& path, off_t size);
  int ftruncate_(const std::string& path, off_t size, struct fuse_file_info* fi);
  int utimens_(const std::string& path, const struct timespec times[2]);
  int create_(const std::string& path, mode_t mode, struct fuse_file_info* fi);
  int open_(const std::string& path, struct fuse_file_info* fi);
  int read_(const std::string& path, char* buf, size_t size, off_t offset,
            struct fuse_file_info* fi);
  int write_(const std::string& path, const char* data, size_t size, off_t offset,
             struct fuse_file_info* fi);
  int statfs_(const std::string& path, struct statvfs* st);
  int flush_(const std::string& path, struct fuse_file_info* fi);
  int release_(const std::string& path, struct fuse_file_info* fi);
  int fsync_(const std::string& path, int data_only, struct fuse_file_info* fi);
  int setxattr_(const std::string& path, const std::string& name, const char* value, size_t size,
                int flags, uint32_t position);
  int getxattr_(const std::string& path, const std::string& name, char* buf, size_t size,
                uint32_t position);
  int listxattr_(const std::string& path, char* buf, size_t size);
  int removexattr_(const std::string& path, const std::string& name);
  int exchange_(const std::string&, const std::string&, unsigned long) { return -EPERM; }
  int lock_() { return 0; }
  int flock_() { return 0; }
  // Operations the kernel here never sends; kept for callers of the working copy's own forms.
  int getxtimes_(const std::string& path, struct timespec* backup_time,
                 struct timespec* creation_time);
  int setbkuptime_(const std::string& path, const struct timespec* time);
  int setchgtime_(const std::string& path, const struct timespec* time);
  int setcrtime_(const std::string& path, const struct timespec* time);
  int chflags_(const std::string& path, uint32_t flags);
  int setattr_x_(const std::string& path, const SetattrRequest& attr);
  int fsetattr_x_(const std::string& path, const SetattrRequest& attr, struct fuse_file_info* fi);

  // Never returns: while the service cannot be reached (and the user has not chosen to be
  // offline), asks it every few seconds, so the drive comes back by itself once it answers.
  void watch_reachability();
  // True when the folder's listing was asked for and failed, and the store holds none from
  // before: its contents are unknown, not empty.
  bool listing_unknown(const std::string& folder, int pulled);

  // Sends "FERRYMOUNT_CONNECT_PROGRESS:drive_connected" once after a start (see opendir_).
  void send_drive_connected();

  // Written by the file-system threads, hence atomic.
  std::atomic<int64_t> activity_time{0};
  std::atomic<int> drive_connected_sent{0};
  int mode = kCommandLine;
  std::vector<std::string> raw_options;
  std::map<std::string, std::string> options;

 private:
  // Held (flock on "fmfs.lock" in the drive folder) from init to release_drive: one engine per
  // drive, across processes and within one.
  int drive_lock_fd_ = -1;
  std::string option(const std::string& key) const;
  int fail(const std::string& reason);

  // Destroyed in reverse: the working copy and refresher before the backend they point to,
  // the backend before the store.
  std::unique_ptr<FilesDB> files_db_;
  std::unique_ptr<Nativity> nativity_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<WorkingCopy> working_copy_;
};

// Keeps the drive's engine object for the rest of the process (see the top of this file).
FmFS* keep_alive(std::unique_ptr<FmFS> drive);

// "key=value" with the value replaced by "<hidden>" when the key names a secret (password,
// secret, token, credentials); any other text unchanged.
std::string mask_secret_option(const std::string& raw_option);

}  // namespace fm
