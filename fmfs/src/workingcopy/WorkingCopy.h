// The file-system face of one drive over its metadata store and cache folder. This holds the
// object itself; the file-system operations join it with the file-system mode.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace fm {

class Connection;
class FilesDB;

class WorkingCopy {
 public:
  // Announces the drive cache folder to the application ("FERRYMOUNT_DATACACHE:" + folder,
  // under the option "id") and creates its folder "data" (mode 0755; an existing folder or a
  // failure is left as it is).
  WorkingCopy(const std::string& cache_folder, FilesDB* db,
              const std::map<std::string, std::string>& options);
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  void set_connection(Connection* c) { connection = c; }
  // Starts the store's side of the drive (FilesDB::start).
  void start();

  Connection* connection = nullptr;  // not owned
  struct statvfs statfs_cache {};
  int32_t statfs_time = 0;
  std::mutex statfs_mutex;  // guards statfs_cache and statfs_time
  FilesDB* db = nullptr;    // not owned
  std::map<std::string, std::string> options;
  std::string data_root;  // the drive cache folder + "/data"
};

}  // namespace fm
