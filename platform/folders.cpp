#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace fm::folders {

const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the default under HOME.
fs::path xdg(const char* var, const char* fallback) {
  if (const char* v = nonempty_env(var); v && v[0] == '/') return v;
  return home() / fallback;
}

fs::path override_or(const char* var, fs::path def) {
  if (const char* v = nonempty_env(var)) return v;
  return def;
}

}  // namespace

fs::path home() {
  if (const char* h = nonempty_env("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw std::runtime_error("cannot find the home folder: HOME is not set");
}

fs::path application_support() {
  return override_or("FERRYMOUNT_DATA_DIR", xdg("XDG_DATA_HOME", ".local/share") / "Ferrymount");
}

fs::path logs() {
  return override_or("FERRYMOUNT_LOG_DIR", xdg("XDG_STATE_HOME", ".local/state") / "Ferrymount" / "Logs");
}

fs::path caches() { return override_or("FERRYMOUNT_CACHE_DIR", xdg("XDG_CACHE_HOME", ".cache")); }

fs::path application_caches() { return caches() / "Ferrymount"; }

fs::path config() {
  return override_or("FERRYMOUNT_CONFIG_DIR", xdg("XDG_CONFIG_HOME", ".config") / "Ferrymount");
}

fs::path extension_container() {
  return override_or("FERRYMOUNT_EXTENSION_DIR", application_support() / "FileProvider");
}

fs::path domain_mount() { return override_or("FERRYMOUNT_DOMAIN_DIR", home() / "Ferrymount"); }

fs::path volumes() { return override_or("FERRYMOUNT_VOLUMES_DIR", home() / "Ferrymount Volumes"); }

fs::path volume(const std::string& name) { return volumes() / name; }

fs::path runtime() {
  fs::path dir;
  if (const char* v = nonempty_env("FERRYMOUNT_RUNTIME_DIR")) {
    dir = v;
  } else if (const char* r = nonempty_env("XDG_RUNTIME_DIR"); r && r[0] == '/') {
    dir = fs::path(r) / "ferrymount";
  } else {
    dir = "/tmp/ferrymount-" + std::to_string(getuid());
  }
  if (!ensure_dir(dir, 0700)) {
    throw std::system_error(errno, std::generic_category(), "cannot create the runtime folder " + dir.string());
  }
  // The folder holds sockets that only this user may reach: refuse one that another user owns
  // or that others can enter, rather than talk through it.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    throw std::runtime_error("the runtime folder " + dir.string() + " is not a folder owned by this user");
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make the runtime folder " + dir.string() + " private");
  }
  return dir;
}

fs::path map_macos_path(const std::string& path) {
  struct Mapping {
    std::string prefix;
    fs::path (*target)();
  };
  const std::string h = home().string();
  const Mapping mappings[] = {
      {"~/Library/Application Support/Ferrymount", application_support},
      {h + "/Library/Application Support/Ferrymount", application_support},
      {"~/Library/Logs/Ferrymount", logs},
      {h + "/Library/Logs/Ferrymount", logs},
      {"~/Library/Caches", caches},
      {h + "/Library/Caches", caches},
      {"~/Library/CloudStorage/Ferrymount", domain_mount},
      {h + "/Library/CloudStorage/Ferrymount", domain_mount},
      {"~/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data", extension_container},
      {h + "/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data", extension_container},
      {"/Volumes", volumes},
  };
  for (const auto& m : mappings) {
    if (path.compare(0, m.prefix.size(), m.prefix) != 0) continue;
    std::string rest = path.substr(m.prefix.size());
    if (!rest.empty() && rest[0] != '/') continue;  // "/VolumesX" is not under "/Volumes"
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    fs::path base = m.target();
    return rest.empty() ? base : base / rest;
  }
  return path;
}

bool ensure_dir(const fs::path& dir, unsigned mode) {
  if (dir.empty()) {
    errno = EINVAL;
    return false;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !ensure_dir(parent, mode)) return false;
  if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  return true;
}

}  // namespace fm::folders
