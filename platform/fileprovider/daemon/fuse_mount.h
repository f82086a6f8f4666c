// Shows one domain as a FUSE mount at its folder, served by a multi-threaded loop so that a slow
// answer in one folder never holds up the others.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/fileprovider/host.h"

struct fuse;

namespace fm::fileprovider {

class FuseMount {
 public:
  // Mounts the domain at its mount point (created when missing, cleared of a stale mount first).
  // Null with the reason in *error when it cannot.
  static std::unique_ptr<FuseMount> mount(std::shared_ptr<DomainHost> domain, std::string* error);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  void unmount();

 private:
  FuseMount() = default;
  std::shared_ptr<DomainHost> domain_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
  bool mounted_ = false;
};

// True when something is mounted at `dir` (as /proc/self/mountinfo says).
bool is_mount_point(const std::filesystem::path& dir);
// Unmounts what an earlier host left at `dir` ("fusermount3 -u -z", run without a shell).
bool clear_stale_mount(const std::filesystem::path& dir);

}  // namespace fm::fileprovider
