// Extended attributes by the system's own names ("com.boldcellar.attrs", ...). Linux keeps
// user attributes in the "user." namespace, so every name is stored as "user.<name>" and
// listed without that prefix. Symbolic links cannot carry user attributes: on a link (or a
// path whose file system refuses user attributes) a read answers "no attribute".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fm::xattr {

// "com.boldcellar.attrs" -> "user.com.boldcellar.attrs"
std::string native_name(const std::string& name);

// The attribute's value, or nullopt when the file has none of that name (errno says why:
// ENODATA for a missing attribute, ENOENT for a missing file, ...).
std::optional<std::string> get(const std::string& path, const std::string& name);
// 0 on success, else -errno. Never follows a symbolic link.
int set(const std::string& path, const std::string& name, const std::string& value);
int remove(const std::string& path, const std::string& name);
// Names of the file's user attributes, without the "user." prefix.
std::vector<std::string> list(const std::string& path);

// The same on an open descriptor.
std::optional<std::string> get(int fd, const std::string& name);
int set(int fd, const std::string& name, const std::string& value);
int remove(int fd, const std::string& name);

}  // namespace fm::xattr
