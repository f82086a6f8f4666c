// Immediate transfers that the store asks for when a drive sends folder creations
// ("syncMkdir") or deletions ("syncUnlink") at once instead of queueing them.
//
// The transfer operations that carry them out are not in this engine yet. Until they are, both
// fail with EIO and say so: no change is ever reported as sent when it was not.
#include <cerrno>
#include <cstdio>

#include "cache/FilesDB.h"

namespace fm {

int FilesDB::op_process_mkdir(RepoObject& item, const std::string& path) {
  fprintf(stderr, "Cannot create folder %s on the service: immediate transfers are not available\n",
          path.c_str());
  return -EIO;
}

int FilesDB::op_process_unlink(RepoObject& item, const std::string& path) {
  fprintf(stderr, "Cannot delete %s on the service: immediate transfers are not available\n",
          path.c_str());
  return -EIO;
}

}  // namespace fm
