// Extended attributes: kept on the item's cache file under the platform's names, plus two
// virtual attributes from the store (the item's id and its icon state). The quarantine
// attribute is hidden, and the security attribute lives under a name of its own that no
// listing shows.
#include <easylogging++.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cache/FilesDB.h"
#include "platform/xattr.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

constexpr const char* kOwnPrefix = "com.ferrymount";
constexpr const char* kQuarantine = "com.apple.quarantine";
constexpr const char* kSecurity = "com.apple.system.Security";
constexpr const char* kSecurityStored = "org.apple.system.Security";
constexpr const char* kAppleProtected = "com.apple.";
constexpr int kNoSecurityOption = 8;

el::Logger* http_log() { return el::Loggers::getLogger("http"); }

// The kernel's own attribute namespaces: access lists ("system.posix_acl_access") and security
// labels ("security.selinux"), which this file system does not apply. They are not supported, as
// on file systems without them, rather than kept as plain values that report an access list set
// while nothing enforces it. Programs that list folders (ls -l) ask each entry for them until a
// file system says so.
bool kernel_attribute(const std::string& name) {
  return name.starts_with("system.") || name.starts_with("security.");
}

// The name an attribute is kept under on the cache file.
std::string stored_name(const std::string& name) {
  return name == kSecurity ? std::string(kSecurityStored) : name;
}

// Copies a value of the caller's asking: a size query (size 0) learns its length, a buffer too
// small for it gets nothing and ERANGE.
int answer_value(const std::string& value, char* buf, size_t size) {
  if (size == 0 || buf == nullptr) return static_cast<int>(value.size());
  if (value.size() > size) return -ERANGE;
  std::memcpy(buf, value.data(), value.size());
  return static_cast<int>(value.size());
}

}  // namespace

int WorkingCopy::setxattr_(const std::string& path, const std::string& name, const char* value,
                           size_t size, int options, uint32_t) {
  if (kernel_attribute(name)) return -EOPNOTSUPP;
  const std::string nfc = normal_form(path);
  const std::string cf = db->cachefile_for_path(key_of(path));
  if (name.starts_with(kOwnPrefix)) {
    http_log()->info("setting xattr: %v %v normalized: %v", name, std::string(value, size), nfc);
  }
  if (name.starts_with(kAppleProtected)) options &= ~kNoSecurityOption;
  const int flags = options & (XATTR_CREATE | XATTR_REPLACE);
  const std::string native = xattr::native_name(stored_name(name));
  if (::lsetxattr(cf.c_str(), native.c_str(), value, size, flags) != 0) return -errno;
  return 0;
}

int WorkingCopy::getxattr_(const std::string& path, const std::string& name, char* buf,
                           size_t size, uint32_t) {
  if (kernel_attribute(name)) return -EOPNOTSUPP;
  const std::string nfc = normal_form(path);
  const std::string item_name = basename_from_path(nfc);

  if (name == kObjectIdAttribute && item_name.find(".~") == std::string::npos) {
    http_log()->info("getxattr: %v: %v", path, name);
    auto [found, key, row] = find_row(path);
    // A file made here has no id on the service yet.
    if (found && !isTempID(row.id)) {
      if (size >= row.id.size()) http_log()->info("Returning %v", row.id);
      return answer_value(row.id, buf, size);
    }
  } else if (name == kFileIconIdAttribute) {
    auto [found, key, row] = find_row(path);
    if (found) return answer_value(std::to_string(row.sync_state), buf, size);
  }
  if (name.starts_with(kOwnPrefix) || name.starts_with(kQuarantine)) return -EPERM;

  const std::string cf = db->cachefile_for_path(key_of(path));
  if (cf.empty()) return -ENODATA;  // an item without a cache file carries no attributes
  const std::string native = xattr::native_name(stored_name(name));
  const ssize_t n = ::lgetxattr(cf.c_str(), native.c_str(), size == 0 ? nullptr : buf, size);
  if (n < 0) return -errno;
  return static_cast<int>(n);
}

std::vector<std::string> WorkingCopy::listed_attributes(const std::string& path) {
  const std::string cf = db->cachefile_for_path(key_of(path));
  std::vector<std::string> names;
  bool has_object_id = false;
  for (std::string& name : cf.empty() ? std::vector<std::string>{} : xattr::list(cf)) {
    // Kernel attributes kept before they were refused are not shown either.
    if (name.empty() || name == kSecurityStored || name == kQuarantine || kernel_attribute(name)) continue;
    if (name == kObjectIdAttribute) has_object_id = true;
    http_log()->info("%v", name);
    names.push_back(std::move(name));
  }
  // Office lock files ("~$name") are no documents of the service.
  if (!has_object_id && !basename_from_path(normal_form(path)).starts_with("~")) {
    http_log()->info("%v", kObjectIdAttribute);
    names.emplace_back(kObjectIdAttribute);
  }
  return names;
}

int WorkingCopy::listxattr_(const std::string& path, char* buf, size_t size) {
  http_log()->info("listxattr on :%v", path);
  std::string list;
  for (const std::string& name : listed_attributes(path)) {
    list += name;
    list.push_back('\0');
  }
  if (buf != nullptr && size > 0) std::memset(buf, 0, size);
  return answer_value(list, buf, size);
}

int WorkingCopy::removexattr_(const std::string& path, const std::string& name) {
  if (kernel_attribute(name)) return -EOPNOTSUPP;
  if (name.find(kOwnPrefix) != std::string::npos) return 0;  // virtual: cannot be removed
  const std::string cf = db->cachefile_for_path(key_of(path));
  const int rc = xattr::remove(cf, stored_name(name));
  return rc == -ENOENT ? -ENODATA : rc;
}

}  // namespace fm
