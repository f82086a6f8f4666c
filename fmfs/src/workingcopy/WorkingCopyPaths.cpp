/*
 * Turns the paths the file system is given into store keys and names. The root maps to the empty
 * key, and other paths go through to_nfc unless exact names are on. With exact names on, paths
 * pass unchanged and no ':' suffix is read as an attribute name.
 */
#include "workingcopy/WorkingCopy.h"

#include "cache/FilesDB.h"

namespace fm {
std::string store_key(const std::string& path) {
  if (path == "/") return {};
  return to_nfc(path);
}

bool isTempID(const std::string& id) { return id.find(kTempIdMarker) != std::string::npos; }

// A path without a slash comes back whole: "/a" gives "/", and "/a/b" gives "/a".
std::string dirname_from_path(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string basename_from_path(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Splits at the first colon, so "/a/b:x" gives "/a/b" and "x". With no colon, or one at the start,
// it returns false and leaves both outputs untouched.
bool split_attribute_path(const std::string& path, std::string* item_path,
                          std::string* attribute) {
  size_t colon = path.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (item_path) *item_path = path.substr(0, colon);
  if (attribute) *attribute = path.substr(colon + 1);
  return true;
}

// The 15 compared characters are the whole prefix: "/a/com.ferrymount.x" gives "/a", and
// "/com.ferrymount.x" gives "/".
std::string strip_folder_attribute_component(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (path.compare(slash + 1, 15, "com.ferrymount.") != 0) return path;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Also turns off the store's attribute paths, so the store and the working copy read names the
// same way.
void WorkingCopy::use_exact_names() {
  exact_names = true;
  if (db) db->attribute_paths = false;
}

std::string WorkingCopy::normal_form(const std::string& path) const {
  return exact_names ? path : to_nfc(path);
}

std::string WorkingCopy::key_of(const std::string& path) const {
  if (path == "/") return {};
  return normal_form(path);
}

bool WorkingCopy::attribute_path(const std::string& path, std::string* item_path,
                                 std::string* attribute) const {
  return !exact_names && split_attribute_path(path, item_path, attribute);
}

// Appends to out without clearing it, so callers pass an empty string; data_root is joined as is,
// with no separator added.
void WorkingCopy::abs_path(std::string& out, const std::string& path) const {
  out += data_root;
  out += path;
}

}  // namespace fm
