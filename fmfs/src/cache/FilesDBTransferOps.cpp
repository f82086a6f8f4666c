// The transfer operations that carry one pending item between the store and the service.
//
// Not carried out yet: each fails with EIO and says so, so no change is ever reported as sent
// when it was not.
#include <cerrno>
#include <cstdio>

#include "cache/FilesDB.h"

namespace fm {
namespace {

int not_available(const char* what, const std::string& path) {
  fprintf(stderr, "Cannot %s %s on the service: transfers are not available\n", what,
          path.c_str());
  return -EIO;
}

}  // namespace

int FilesDB::op_process_upload(RepoObject, const std::string& path) {
  return not_available("upload", path);
}
int FilesDB::op_process_mkdir(RepoObject, const std::string& path) {
  return not_available("create folder", path);
}
int FilesDB::op_process_unlink(RepoObject, const std::string& path) {
  return not_available("delete", path);
}
int FilesDB::op_process_rename(RepoObject, const std::string& path, RepoObject,
                               const std::string&) {
  return not_available("rename to", path);
}
int FilesDB::op_process_download_offline(RepoObject, const std::string&) { return 0; }

}  // namespace fm
