#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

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

namespace {

// Creates the folder 0700 when missing and checks that it is a folder of this user that no one
// else can enter.
fs::path private_dir(const fs::path& dir) {
  if (!ensure_dir(dir, 0700)) {
    throw std::system_error(errno, std::generic_category(), "cannot create the runtime folder " + dir.string());
  }
  // The folder holds sockets that only this user may reach: refuse one that another user owns
  // or that others can enter, rather than talk through it.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    throw std::runtime_error("the runtime folder " + dir.string() + " is not a folder owned by this user");
  }
  if (!ensure_private_dir(dir)) {
    throw std::runtime_error("cannot make the runtime folder " + dir.string() + " private");
  }
  return dir;
}

bool fits_sockets(const fs::path& dir) { return dir.native().size() + 1 + longest_socket_name < socket_path_room; }

// 64-bit FNV-1a of the text, in hex: the same name for the same folder in every process.
std::string short_digest(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

}  // namespace

fs::path runtime() {
  fs::path dir;
  const char* xdg_runtime = nonempty_env("XDG_RUNTIME_DIR");
  if (xdg_runtime && xdg_runtime[0] != '/') xdg_runtime = nullptr;
  const fs::path fallback = "/tmp/ferrymount-" + std::to_string(getuid());
  if (const char* v = nonempty_env("FERRYMOUNT_RUNTIME_DIR")) {
    dir = v;
  } else if (xdg_runtime) {
    dir = fs::path(xdg_runtime) / "ferrymount";
  } else {
    dir = fallback;
  }
  if (fits_sockets(dir)) return private_dir(dir);
  // A socket's address holds a path of at most 107 bytes: sockets of a deeper folder go to a
  // short folder of this user's own named after it, so that every process finds the same one.
  fs::path base = xdg_runtime ? fs::path(xdg_runtime) / "ferrymount" : fallback;
  const std::string name = "r-" + short_digest(dir.string());
  if (!fits_sockets(base / name)) base = fallback;
  private_dir(base);
  return private_dir(base / name);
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

int take_lock(const fs::path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);  // its owner removed it meanwhile: take the one the path names now
  }
  errno = EWOULDBLOCK;
  return -1;
}

int clear_stale_sockets() {
  std::error_code ec;
  int removed = 0;
  const fs::path dir = runtime();
  std::vector<fs::path> locks;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock" && it->is_regular_file(ec)) locks.push_back(it->path());
  }
  for (const fs::path& lock : locks) {
    const int fd = take_lock(lock);
    if (fd < 0) continue;  // served
    fs::path socket = lock;
    socket.replace_extension();
    // The socket goes before the lock, as its owner would have done.
    ::unlink(socket.c_str());
    ::unlink(lock.c_str());
    ::close(fd);
    ++removed;
  }
  return removed;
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

namespace {

// Takes the group's and others' permissions from a file or folder of this user's.
bool make_private(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != geteuid() || (st.st_mode & 077) == 0) return true;
  return chmod(path.c_str(), st.st_mode & 0700) == 0;
}

}  // namespace

bool ensure_private_dir(const fs::path& dir) { return ensure_dir(dir, 0700) && make_private(dir); }

void make_own_folders_private() {
  std::vector<fs::path> folders, log_folders;
  try {
    log_folders = {logs(), extension_container() / "Library" / "Logs" / "Ferrymount"};  // the extension's own
    folders = {application_support(), extension_container(), application_caches(), config(), volumes(), logs()};
    if (!nonempty_env("FERRYMOUNT_LOG_DIR")) folders.push_back(logs().parent_path());
  } catch (const std::exception&) {
    return;  // no home folder: nothing of ours to look at
  }
  for (const fs::path& dir : folders) {
    // A folder of ours may be a link to one elsewhere (another disk): the folder is made private.
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
      chmod(dir.c_str(), st.st_mode & 0700);
    }
  }
  for (const fs::path& dir : log_folders) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) make_private(it->path());
    }
  }
}

bool ensure_private_file(const fs::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return make_private(file);
}

}  // namespace fm::folders
