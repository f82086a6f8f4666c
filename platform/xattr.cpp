/*
 * Wraps the Linux extended-attribute calls so callers use bare names: each name gets the "user."
 * prefix on the way in, and list strips it on the way out. Reads and listings first ask for the
 * size with an empty buffer, then fill one, retrying up to four times if the value grows in
 * between. Reads turn "this file cannot carry user attributes" errors into ENODATA; the other
 * calls return 0 or the negated errno.
 */
#include "platform/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace fm::xattr {
namespace {

constexpr char kUserPrefix[] = "user.";

// A symbolic link, or a file system without user attributes, reads as "no attribute".
bool means_no_attribute(int err) { return err == ENODATA || err == EPERM || err == ENOTSUP; }

// Getter behaves like lgetxattr: with a null buffer and size 0 it returns the length. An empty
// value gives an engaged empty string, not nullopt, and four ERANGE failures leave nullopt with
// errno still ERANGE.
template <typename Getter>
std::optional<std::string> read_value(Getter getter) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = getter(nullptr, 0);
    if (n < 0) break;
    std::string value(static_cast<size_t>(n), '\0');
    ssize_t m = getter(value.data(), value.size());
    if (m >= 0) {
      value.resize(static_cast<size_t>(m));
      return value;
    }
    if (errno != ERANGE) break;  // the value grew between the two calls: ask again
  }
  // errno comes from the last failed call.
  if (means_no_attribute(errno)) errno = ENODATA;
  return std::nullopt;
}

// For the 0-or-minus-one returns of the set and remove calls, so that a missing file becomes
// -ENOENT.
int result(int rc) { return rc == 0 ? 0 : -errno; }

}  // namespace

std::string native_name(const std::string& name) { return kUserPrefix + name; }

std::optional<std::string> get(const std::string& path, const std::string& name) {
  const std::string n = native_name(name);
  return read_value([&](char* buf, size_t size) { return lgetxattr(path.c_str(), n.c_str(), buf, size); });
}

std::optional<std::string> get(int fd, const std::string& name) {
  const std::string n = native_name(name);
  return read_value([&](char* buf, size_t size) { return fgetxattr(fd, n.c_str(), buf, size); });
}

int set(const std::string& path, const std::string& name, const std::string& value) {
  return result(lsetxattr(path.c_str(), native_name(name).c_str(), value.data(), value.size(), 0));
}

int set(int fd, const std::string& name, const std::string& value) {
  return result(fsetxattr(fd, native_name(name).c_str(), value.data(), value.size(), 0));
}

int remove(const std::string& path, const std::string& name) {
  int rc = result(lremovexattr(path.c_str(), native_name(name).c_str()));
  // By path, a link or a refusing file system reads as a missing attribute, as get does.
  return rc == -EPERM || rc == -ENOTSUP ? -ENODATA : rc;
}

int remove(int fd, const std::string& name) { return result(fremovexattr(fd, native_name(name).c_str())); }

std::vector<std::string> list(const std::string& path) {
  std::vector<std::string> names;
  std::string buf;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    // Zero means no attributes and negative an error; both give an empty list.
    if (n <= 0) return names;
    buf.assign(static_cast<size_t>(n), '\0');
    ssize_t m = llistxattr(path.c_str(), buf.data(), buf.size());
    if (m >= 0) {
      buf.resize(static_cast<size_t>(m));
      break;
    }
    if (errno != ERANGE) return names;
    // If all four tries hit ERANGE, the cleared buffer makes the loop below add nothing.
    buf.clear();
  }
  const std::string prefix = kUserPrefix;
  size_t pos = 0;
  // Names end in NUL, so "user.a\0security.x\0" yields just "a"; names in other namespaces are
  // skipped.
  while (pos < buf.size()) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    std::string entry = buf.substr(pos, end - pos);
    if (entry.compare(0, prefix.size(), prefix) == 0) names.push_back(entry.substr(prefix.size()));
    pos = end + 1;
  }
  return names;
}

}  // namespace fm::xattr
