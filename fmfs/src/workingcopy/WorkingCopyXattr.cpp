// Extended attributes: not carried out yet.
#include <cerrno>

#include "workingcopy/WorkingCopy.h"

namespace fm {
int WorkingCopy::setxattr_(const std::string&, const std::string&, const char*, size_t, int, uint32_t) { return -ENOSYS; }
int WorkingCopy::getxattr_(const std::string&, const std::string&, char*, size_t, uint32_t) { return -ENOSYS; }
int WorkingCopy::listxattr_(const std::string&, char*, size_t) { return -ENOSYS; }
int WorkingCopy::removexattr_(const std::string&, const std::string&) { return -ENOSYS; }

}  // namespace fm
