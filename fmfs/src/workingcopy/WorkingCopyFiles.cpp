// File contents and space: not carried out yet.
#include <cerrno>

#include "workingcopy/WorkingCopy.h"

namespace fm {
int WorkingCopy::create_(const std::string&, mode_t, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::open_(const std::string&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::read_(const std::string&, char*, size_t, off_t, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::write_(const std::string&, const char*, size_t, off_t, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::statfs_(const std::string&, struct statvfs*) { return -ENOSYS; }
int WorkingCopy::flush_(const std::string&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::release_(const std::string&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::fsync_(const std::string&, int, struct fuse_file_info*) { return -ENOSYS; }

}  // namespace fm
