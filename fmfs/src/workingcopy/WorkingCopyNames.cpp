// Names and folders: not carried out yet.
#include <cerrno>

#include "workingcopy/WorkingCopy.h"

namespace fm {
int WorkingCopy::getattr_(const std::string&, struct stat*) { return -ENOSYS; }
int WorkingCopy::fgetattr_(const std::string&, struct stat*, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::access_(const std::string&, int) { return -ENOSYS; }
int WorkingCopy::readlink_(const std::string&, char*, size_t) { return -ENOSYS; }
int WorkingCopy::opendir_(const std::string&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::readdir_(const std::string&, void*, fuse_fill_dir_t, off_t, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::releasedir_(const std::string&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::mknod_(const std::string&, mode_t, dev_t) { return -ENOSYS; }
int WorkingCopy::mkdir_(const std::string&, mode_t) { return -ENOSYS; }
int WorkingCopy::unlink_(const std::string&) { return -ENOSYS; }
int WorkingCopy::rmdir_(const std::string&) { return -ENOSYS; }
int WorkingCopy::symlink_(const std::string&, const std::string&) { return -ENOSYS; }
int WorkingCopy::link_(const std::string&, const std::string&) { return -ENOSYS; }
int WorkingCopy::rename_(const std::string&, const std::string&) { return -ENOSYS; }
int WorkingCopy::exchange_(const std::string&, const std::string&, unsigned long) { return -ENOSYS; }
int WorkingCopy::fsetattr_x_(const std::string&, const SetattrRequest&, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::setattr_x_(const std::string&, const SetattrRequest&) { return -ENOSYS; }
int WorkingCopy::truncate_(const std::string&, off_t) { return -ENOSYS; }
int WorkingCopy::ftruncate_(const std::string&, off_t, struct fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::utimens_(const std::string&, const struct timespec*) { return -ENOSYS; }
int WorkingCopy::chflags_(const std::string&, uint32_t) { return -ENOSYS; }
int WorkingCopy::getxtimes_(const std::string&, struct timespec*, struct timespec*) { return -ENOSYS; }
int WorkingCopy::setbkuptime_(const std::string&, const struct timespec*) { return -ENOSYS; }
int WorkingCopy::setchgtime_(const std::string&, const struct timespec*) { return -ENOSYS; }
int WorkingCopy::setcrtime_(const std::string&, const struct timespec*) { return -ENOSYS; }
int WorkingCopy::chmod_(const std::string&, mode_t) { return -ENOSYS; }
int WorkingCopy::chown_(const std::string&, uid_t, gid_t) { return -ENOSYS; }

}  // namespace fm
