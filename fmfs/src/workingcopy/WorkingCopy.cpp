/*
 * Builds a drive's file-system face: the constructor announces the cache folder and creates its
 * "data" subfolder, and start hands over to the store.
 */
#include "workingcopy/WorkingCopy.h"

#include <sys/stat.h>

#include "cache/FilesDB.h"
#include "services/Nativity.h"

namespace fm {

WorkingCopy::WorkingCopy(const std::string& cache_folder, FilesDB* db_,
                         const std::map<std::string, std::string>& options_)
    : db(db_), options(options_), data_root(cache_folder) {
  if (Nativity* n = nativity.load()) {
    auto id = options.find("id");
    n->tell_ui(id == options.end() ? std::string() : id->second,
               "FERRYMOUNT_DATACACHE:" + cache_folder);
  }
  // Appended only after the announcement, so the application is told the cache folder itself, not
  // its "data" subfolder.
  data_root += "/data";
  statfs_time = 0;
  ::mkdir(data_root.c_str(), 0700);
}

void WorkingCopy::start() { db->start(); }

}  // namespace fm
