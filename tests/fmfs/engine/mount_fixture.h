// The fixture of the mount tests: drives mounted with "fmfs --mount NAME --foreground" as real kernel mounts, checked through
// the mount with plain file calls and on the service with its own command-line client.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/utils.h"
#include "engine/DriveOptions.h"
#include "engine/Mount.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "support/test_support.h"

extern char** environ;

namespace fmtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr char kKeyId[] = "S3RVER";  // s3rver's fixed credentials
inline constexpr char kSecret[] = "S3RVER";

inline std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }

inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

inline pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<std::string> argv = args;
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int wait_status(pid_t pid, std::chrono::seconds timeout = 60s) {
  int st = 0;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -2;
}

// A program's exit status and its standard output and error together.
inline RunResult run_both(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out = scratch / "run.out";
  fs::remove(out);
  RunResult r;
  const pid_t pid = spawn(args, out);
  r.status = pid > 0 ? wait_status(pid) : -1;
  r.out = fs::exists(out) ? read_file(out) : std::string();
  return r;
}

inline bool mounted(const std::string& point) { return fm::mounted_points().count(point) != 0; }

// Serves only once the top folder answers through the mount.
inline bool served(const std::string& point) {
  struct stat st {};
  return mounted(point) && ::stat(point.c_str(), &st) == 0;
}

class Mount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "the drive's secret lives in the test keyring";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    host = "http://localhost:" + std::to_string(peer_port("s3rver"));
    bucket = "mount-" + bucket_name("");
    ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}).status, 0);
    fm::keychain::store(host, kKeyId, kSecret);
    use_name("Mount " + bucket);
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!point.empty() && mounted(point)) fm::fusermount_unmount(point, true);
  }

  void use_name(const std::string& drive_name) {
    name = drive_name;
    engine_id = "5E3A0C1D-0000-4000-8000-" + fm::random_string(12);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    write_file(fm::folders::application_support() / "favorites.json",
               json::array({{{"name", name}, {"id", engine_id}, {"stable_id", engine_id}, {"type", "s3"},
                             {"host", host}, {"username", kKeyId}, {"remotePath", bucket}, {"enabled", true}}})
                   .dump());
    point = fm::mount_path_for(name);
    cache = fm::folders::application_support() / ("s3-" + engine_id);
  }

  // Returns once the new process says it has mounted the drive.
  void start() {
    const size_t before = output().size();
    pid = spawn({fmfs(), "--mount", name, "--foreground"}, temp.path() / "engine.out");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return output().find("Mounted ", before) != std::string::npos; }, 30s))
        << output();
    ASSERT_TRUE(mounted(point));
  }
  // The mount goes and the process ends by itself, with this status.
  int unmount() {
    RunResult r = run_both({fmfs(), "--unmount", name}, temp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    const int status = wait_status(pid);
    pid = -1;
    EXPECT_FALSE(mounted(point));
    return status;
  }
  static RunResult aws(const std::vector<std::string>& args) { return aws_cli("s3rver", kKeyId, args); }
  std::string get(const std::string& key) {
    TempDir staging("get");
    if (aws({"s3api", "get-object", "--bucket", bucket, "--key", key, (staging / "out").string()}).status != 0) {
      return "<missing>";
    }
    return read_file(staging / "out");
  }
  std::set<std::string> keys() {
    RunResult r = aws({"s3api", "list-objects-v2", "--bucket", bucket, "--output", "json"});
    std::set<std::string> out;
    if (r.status != 0 || r.out.empty()) return out;
    json parsed = json::parse(r.out, nullptr, false);
    if (parsed.contains("Contents")) {
      for (const json& item : parsed["Contents"]) out.insert(item["Key"].get<std::string>());
    }
    return out;
  }
  bool on_service(const std::string& key, const std::string& data) {
    return wait_until([&] { return get(key) == data; }, 60s);
  }
  std::string output() {
    return fs::exists(temp.path() / "engine.out") ? read_file(temp.path() / "engine.out") : std::string();
  }
  fs::path at(const std::string& rel) const { return fs::path(point) / rel; }

  TempDir temp{"mount"};
  std::string host, bucket, engine_id, name, point;
  fs::path cache;
  pid_t pid = -1;
};

}  // namespace fmtest
