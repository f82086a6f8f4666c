// The file-system face of one drive over its metadata store and cache folder: attributes,
// listings, folders, removals, renames, times and flags (WorkingCopyNames.cpp), file contents
// and space (WorkingCopyFiles.cpp), extended attributes and placeholder documents
// (WorkingCopyXattr.cpp). Every operation returns 0 (or a byte count where stated) on success
// and a negated error number on failure. Paths are drive paths beginning with "/"; the path
// helpers below are shared by all of them (WorkingCopyPaths.cpp).
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 31
#endif
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/RepoObject.h"
#include "connection/utils.h"

namespace fm {

class CacheFD;
class Connection;
class FilesDB;

// --- path conventions ---
// The key under which the store keeps a drive path: NFC, and the root "/" as the empty path.
std::string store_key(const std::string& path);
// True when the id belongs to a local creation the service does not know yet.
bool isTempID(const std::string& id);
// The parent path: "/" when the last '/' is the first character, otherwise the text before the
// last '/'; a text without '/' is returned whole.
std::string dirname_from_path(const std::string& path);
// The name after the last '/' (the whole text when there is none).
std::string basename_from_path(const std::string& path);
// An attribute path "<item path>:<attribute name>" (a ':' at any position but the first):
// true and the two parts; false for any other path.
bool split_attribute_path(const std::string& path, std::string* item_path,
                          std::string* attribute);
// A last component beginning with "com.ferrymount." stands for its folder: the folder's path
// for such a path, the path unchanged otherwise.
std::string strip_folder_attribute_component(const std::string& path);

inline constexpr const char* kTempIdMarker = "__fytemp__";
inline constexpr const char* kObjectIdAttribute = "com.ferrymount.objectID";
inline constexpr const char* kFileIconIdAttribute = "com.ferrymount.fileIconID";
// The handle of an attribute path or of a placeholder document without cache file; never
// registered in the store.
inline constexpr uint64_t kVirtualHandle = 100;

// The handle of an open folder: the entry marker, the position of the next entry and the
// listing snapshot taken at the first listing call at position 0.
struct DirHandle {
  uint64_t unused = 0;
  bool entry_marker = false;
  int64_t position = 0;
  std::shared_ptr<const std::vector<RepoObject>> snapshot;
};

// The attribute request of setattr_x_: a validity mask and the values.
struct SetattrRequest {
  enum Bit : uint32_t {
    kMode = 1u << 0,
    kOwner = 1u << 1,
    kGroup = 1u << 2,
    kSize = 1u << 3,
    kAccessTime = 1u << 4,
    kModificationTime = 1u << 5,
    kCreationTime = 1u << 28,
    kChangeTime = 1u << 29,
    kBackupTime = 1u << 30,
    kFlags = 1u << 31,
  };
  uint32_t valid = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;
  struct timespec access_time {};
  struct timespec modification_time {};
  struct timespec creation_time {};
  struct timespec change_time {};
  struct timespec backup_time {};
  uint32_t flags = 0;
};

class WorkingCopy {
 public:
  // Announces the drive cache folder to the application ("FERRYMOUNT_DATACACHE:" + folder,
  // under the option "id") and creates its folder "data" (mode 0700; an existing folder or a
  // failure is left as it is).
  WorkingCopy(const std::string& cache_folder, FilesDB* db,
              const std::map<std::string, std::string>& options);
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  void set_connection(Connection* c) { connection = c; }
  // Starts the store's side of the drive (FilesDB::start).
  void start();

  // Appends data_root and the path to out: the path's mirror in the data folder.
  void abs_path(std::string& out, const std::string& path) const;

  // Names kept byte for byte, as a Linux file system keeps them: the store keys and the
  // listings use the names as they are given (no composition, no decomposition), and ':' is
  // part of a name, never the start of an attribute path (a mount serves those attributes as
  // extended attributes). Set before the drive is served; off by default.
  void use_exact_names();
  bool exact_names = false;

  // The form a path is looked up and stored under: composed (NFC) unless exact_names.
  std::string normal_form(const std::string& path) const;
  // The store key of a path: its normal form, and the root "/" as the empty path.
  std::string key_of(const std::string& path) const;
  // split_attribute_path where attribute paths are in use (never with exact_names).
  bool attribute_path(const std::string& path, std::string* item_path,
                      std::string* attribute) const;

  // --- names and folders (WorkingCopyNames.cpp) ---
  int getattr_(const std::string& path, struct stat* st);
  // The type and mode bits of an item's row under its name, and the fields every item's
  // attributes share: a lookup and a listing answer alike.
  mode_t item_mode(const RepoObject& row, const std::string& name) const;
  static void set_item_fields(struct stat* st);
  int fgetattr_(const std::string& path, struct stat* st, struct fuse_file_info* fi);
  int access_(const std::string& path, int mode);
  int readlink_(const std::string& path, char* buf, size_t size);
  int opendir_(const std::string& path, struct fuse_file_info* fi);
  // `plus`: the caller takes each entry's attributes with its name (FUSE_FILL_DIR_PLUS).
  int readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler, off_t position,
               struct fuse_file_info* fi, bool plus = false);
  int releasedir_(const std::string& path, struct fuse_file_info* fi);
  int mknod_(const std::string& path, mode_t mode, dev_t device);
  int mkdir_(const std::string& path, mode_t mode);
  int unlink_(const std::string& path);
  int rmdir_(const std::string& path);
  int symlink_(const std::string& target, const std::string& path);
  int link_(const std::string& existing, const std::string& new_path);
  int rename_(const std::string& from, const std::string& to);
  int exchange_(const std::string& a, const std::string& b, unsigned long options);
  int fsetattr_x_(const std::string& path, const SetattrRequest& attr, struct fuse_file_info* fi);
  int setattr_x_(const std::string& path, const SetattrRequest& attr);
  int truncate_(const std::string& path, off_t size);
  int ftruncate_(const std::string& path, off_t size, struct fuse_file_info* fi);
  int utimens_(const std::string& path, const struct timespec times[2]);
  int chflags_(const std::string& path, uint32_t flags);
  int getxtimes_(const std::string& path, struct timespec* backup_time,
                 struct timespec* creation_time);
  int setbkuptime_(const std::string& path, const struct timespec* time);
  int setchgtime_(const std::string& path, const struct timespec* time);
  int setcrtime_(const std::string& path, const struct timespec* time);
  int chmod_(const std::string& path, mode_t mode);
  int chown_(const std::string& path, uid_t uid, gid_t gid);

  // --- file contents and space (WorkingCopyFiles.cpp) ---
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

  // --- extended attributes (WorkingCopyXattr.cpp) ---
  int setxattr_(const std::string& path, const std::string& name, const char* value, size_t size,
                int options, uint32_t position);
  int getxattr_(const std::string& path, const std::string& name, char* buf, size_t size,
                uint32_t position);
  int listxattr_(const std::string& path, char* buf, size_t size);
  int removexattr_(const std::string& path, const std::string& name);

  Connection* connection = nullptr;  // not owned
  struct statvfs statfs_cache {};
  int32_t statfs_time = 0;
  std::mutex statfs_mutex;  // guards statfs_cache and statfs_time
  FilesDB* db = nullptr;    // not owned
  std::map<std::string, std::string> options;
  std::string data_root;  // the drive cache folder + "/data"

 private:
  // --- helpers of the file contents (WorkingCopyFiles.cpp) ---
  // The item's record and the store key it is found under (its NFC form first, then the form
  // it arrived in); without a row, found is false and key the NFC form.
  struct FoundRow {
    bool found = false;
    std::string key;
    RepoObject row;
  };
  FoundRow find_row(const std::string& path);
  // Applies change to the stored row of key under the store's row lock and stores it (write:
  // to the database too); false when there is no such row.
  bool update_row(const std::string& key, bool write,
                  const std::function<void(RepoObject&)>& change);
  // The virtual attribute files; *handled false when the read goes on as a file read.
  int read_attribute(const std::string& item_path, const std::string& attribute, char* buf,
                     size_t size, off_t offset, bool* handled);
  int read_cached(const std::shared_ptr<CacheFD>& fdh, char* buf, size_t size, off_t offset);
  // Before a write into a file that is not (wholly) cached: fetches the bytes the write does
  // not cover, so the cache file, and the upload made from it, hold the whole file.
  int fill_before_write(const std::string& key, const std::shared_ptr<CacheFD>& fdh,
                        off_t offset, size_t size);
  // Drops clean cached copies while the cache is over its limit; a writer never waits for room.
  void make_cache_room();

  // --- helpers of names and folders (WorkingCopyNames.cpp) ---
  // Removes an item whose move to path is not on the service yet: the move's source is
  // deleted there instead.
  void drop_pending_rename(const std::string& path, const RepoObject& row);
  // Whether the folder is known to hold nothing, here or on the service: on a service that
  // moves only a folder's own marker, such a folder is all a move has to carry.
  bool holds_nothing(const std::string& folder, const RepoObject& row);
  // The open files at from and below it are found at to from now on.
  void move_open_files(const std::string& from, const std::string& to);

  // --- helpers of the extended attributes (WorkingCopyXattr.cpp) ---
  // The attribute names a listing of the item shows, in order.
  std::vector<std::string> listed_attributes(const std::string& path);
};

}  // namespace fm
