// The folders of ours as an earlier version could leave them: open to every user (0755, their
// files 0644) in a home that others may pass through; and user nobody's real attempt to read them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "support/test_support.h"

namespace fmtest {

// A home under /tmp with the usual XDG folders and none of ours set outright, in which the folders
// of ours exist 0755 with a 0644 file each; the environment is put back when it goes.
class OpenHome {
 public:
  OpenHome() {
    char made[] = "/tmp/fm-open-home.XXXXXX";
    if (::mkdtemp(made)) root_ = made;
    ::chmod(root_.c_str(), 0755);
    for (const char* name : {"FERRYMOUNT_DATA_DIR", "FERRYMOUNT_LOG_DIR", "FERRYMOUNT_CACHE_DIR", "FERRYMOUNT_CONFIG_DIR",
                             "FERRYMOUNT_EXTENSION_DIR", "FERRYMOUNT_VOLUMES_DIR"}) {
      env_.unset(name);
    }
    env_.set("HOME", root_.string());
    env_.set("XDG_DATA_HOME", (root_ / ".local/share").string());
    env_.set("XDG_STATE_HOME", (root_ / ".local/state").string());
    env_.set("XDG_CACHE_HOME", (root_ / ".cache").string());
    env_.set("XDG_CONFIG_HOME", (root_ / ".config").string());
    for (const std::filesystem::path& dir : folders()) {
      std::filesystem::create_directories(dir);
      for (auto p = dir; p != root_ && p.has_relative_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
      const std::filesystem::path file = dir / (dir == fm::folders::logs() ? "fmfs-2020-01-01.log" : "note");
      write_file(file, "bucket-name/secret-plans.txt\n");
      ::chmod(file.c_str(), 0644);
    }
  }
  ~OpenHome() {
    env_.restore();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  OpenHome(const OpenHome&) = delete;
  OpenHome& operator=(const OpenHome&) = delete;

  // The folders of ours: data, the extension's container, logs and the folder of ours above it,
  // caches, settings and command-line mounts.
  static std::vector<std::filesystem::path> folders() {
    namespace f = fm::folders;
    return {f::application_support(), f::extension_container(), f::logs().parent_path(), f::logs(),
            f::application_caches(),  f::config(),              f::volumes()};
  }
  static std::filesystem::path old_log() { return fm::folders::logs() / "fmfs-2020-01-01.log"; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

// Whether user nobody can list the folder or read the file, tried for real by a child process
// that becomes nobody.
inline bool nobody_reads(const std::filesystem::path& path) {
  const bool folder = std::filesystem::is_directory(path);
  ChildAsNobody child([&] {
    if (folder) {
      DIR* dir = ::opendir(path.c_str());
      if (!dir) return 1;
      ::closedir(dir);
      return 0;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ::close(fd);
    return 0;
  });
  return child.wait() == 0;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace fmtest
