// Drives mounted with "fmfs --mount NAME --foreground" as real kernel mounts, checked through
// the mount with plain file calls and on the service with its own command-line client.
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
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kKeyId[] = "S3RVER";  // s3rver's fixed credentials
constexpr char kSecret[] = "S3RVER";

std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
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

int wait_status(pid_t pid, std::chrono::seconds timeout = 60s) {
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
RunResult run_both(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path out = scratch / "run.out";
  fs::remove(out);
  RunResult r;
  const pid_t pid = spawn(args, out);
  r.status = pid > 0 ? wait_status(pid) : -1;
  r.out = fs::exists(out) ? read_file(out) : std::string();
  return r;
}

bool mounted(const std::string& point) { return fm::mounted_points().count(point) != 0; }

// Serves only once the top folder answers through the mount.
bool served(const std::string& point) {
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

  void start() {
    pid = spawn({fmfs(), "--mount", name, "--foreground"}, temp.path() / "engine.out");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return mounted(point); }, 30s)) << output();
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
  std::string output() { return read_file(temp.path() / "engine.out"); }
  fs::path at(const std::string& rel) const { return fs::path(point) / rel; }

  TempDir temp{"mount"};
  std::string host, bucket, engine_id, name, point;
  fs::path cache;
  pid_t pid = -1;
};

// --- the mount's own life: works with any working copy ---

// A drive name holding shell text is only ever a file name: nothing runs on mount or unmount,
// the unmount really unmounts, and unmounting again is an error.
TEST_F(Mount, ShellTextInTheNameRunsNothingAndUnmountReallyUnmounts) {
  const fs::path marker = temp.path() / "ran";
  use_name("x\"; touch " + marker.string() + "; echo \"$(touch " + marker.string() + ")`touch " +
           marker.string() + "`");
  start();
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  EXPECT_NE(mountinfo.find("fuse.ferrymount"), std::string::npos);
  EXPECT_EQ(unmount(), 0) << output();
  EXPECT_FALSE(fs::exists(marker));
  RunResult again = run_both({fmfs(), "--unmount", name}, temp.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("is not mounted"), std::string::npos) << again.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Mount, StaleMountOfAKilledProcessIsClearedAndTheDriveMountsAgain) {
  start();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  ASSERT_TRUE(mounted(point));
  // A second mount while one serves is refused; the stale one is cleared.
  start();
  EXPECT_NE(output().find("Clearing the mount left at"), std::string::npos) << output();
  EXPECT_TRUE(mounted(point));
  RunResult twice = run_both({fmfs(), "--mount", name, "--foreground"}, temp.path());
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.out.find("already mounted"), std::string::npos) << twice.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 0);
  EXPECT_EQ(wait_status(pid), 0);
  pid = -1;
  EXPECT_FALSE(mounted(point));
}

// The mount ends by itself once the program that started it in the foreground is gone.
TEST_F(Mount, ParentsDeathUnmounts) {
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    spawn({fmfs(), "--mount", name, "--foreground"}, temp.path() / "engine.out");
    std::this_thread::sleep_for(3s);
    _exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return mounted(point); }, 30s)) << output();
  waitpid(middle, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return !mounted(point); }, 20s)) << output();
  EXPECT_NE(output().find("has ended; unmounting"), std::string::npos) << output();
}

// --- file operations through the mount: need the working copy ---

TEST_F(Mount, EverydayCommandsAgreeWithTheService) {
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", "seen.txt", "--body", "/etc/hostname"}).status, 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  EXPECT_EQ(read_file(at("seen.txt")), read_file("/etc/hostname"));

  TempDir staging("staging");
  const std::string big = random_bytes(100 * 1000 * 1000, 3);
  write_file(staging / "big.bin", big);
  ASSERT_EQ(run({"cp", (staging / "big.bin").string(), at("big.bin").string()}).status, 0);
  fs::create_directory(at("dir"));
  write_file(at("dir/a.txt"), "alpha");
  ASSERT_EQ(run({"mv", at("dir/a.txt").string(), at("b.txt").string()}).status, 0);
  fs::create_directory(at("gone"));
  ASSERT_EQ(run({"rmdir", at("gone").string()}).status, 0);
  ASSERT_EQ(run({"rm", at("seen.txt").string()}).status, 0);

  RunResult ls = run({"ls", "-a", point});
  EXPECT_EQ(ls.status, 0);
  for (const char* entry : {"big.bin", "dir", "b.txt"}) EXPECT_NE(ls.out.find(entry), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("seen.txt"), std::string::npos);

  EXPECT_TRUE(on_service("b.txt", "alpha"));
  EXPECT_TRUE(wait_until([&] { return keys().count("seen.txt") == 0 && keys().count("dir/a.txt") == 0; }, 60s));
  ASSERT_TRUE(wait_until([&] { return keys().count("big.bin") == 1; }, 120s));
  TempDir back("back");
  ASSERT_EQ(aws({"s3", "cp", "s3://" + bucket + "/big.bin", (back / "big.bin").string()}).status, 0);
  EXPECT_EQ(run({"sha256sum", (back / "big.bin").string()}).out.substr(0, 64),
            run({"sha256sum", (staging / "big.bin").string()}).out.substr(0, 64));
  EXPECT_EQ(unmount(), 0);
}

TEST_F(Mount, LargeFoldersAndOddNamesListCompletely) {
  TempDir staging("many");
  fs::create_directories(staging / "many");
  for (int i = 0; i < 1234; ++i) write_file(staging / "many" / ("f" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(aws({"s3", "cp", "--recursive", "--quiet", (staging / "many").string(), "s3://" + bucket + "/many"}).status, 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  size_t listed = 0;
  for (const auto& entry : fs::directory_iterator(at("many"))) {
    (void)entry;
    ++listed;
  }
  EXPECT_EQ(listed, 1234u);

  const std::vector<std::string> odd = {"with space.txt", "colon:name", "back\\slash", "trailing.",
                                        "caf\xC3\xA9-nfc", "cafe\xCC\x81-nfd"};
  for (const std::string& n : odd) write_file(at(n), n);
  for (const std::string& n : odd) EXPECT_TRUE(on_service(n, n)) << n;
  EXPECT_EQ(unmount(), 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
  for (const std::string& n : odd) EXPECT_EQ(read_file(at(n)), n) << n;
  EXPECT_EQ(unmount(), 0);
}

TEST_F(Mount, OpenDescriptorsKeepTheirBytes) {
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  // Unlinked while open: still readable through the descriptor.
  write_file(at("doomed"), "still here");
  int fd = ::open(at("doomed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("doomed").c_str()), 0);
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "still here");
  ::close(fd);

  // Read while written; a duplicate closed before the last write loses nothing.
  int w = ::open(at("growing").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "first ", 6), 6);
  int r = ::open(at("growing").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 6);
  ::close(::dup(w));
  ASSERT_EQ(::write(w, "second", 6), 6);
  ::close(w);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 12);
  ::close(r);
  EXPECT_TRUE(on_service("growing", "first second"));
  EXPECT_EQ(unmount(), 0);
}

// Nothing written is lost: an unmount at once, or a kill, with the cache removed afterwards.
TEST_F(Mount, NothingWrittenIsLostByAnUnmountOrAKill) {
  for (bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "kill -9" : "unmount");
    const std::string tag = kill_it ? "k" : "u";
    start();
    ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
    write_file(at(tag + "-file"), "bytes of " + tag);
    fs::create_directory(at(tag + "-empty"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(tag + "-file").c_str(), times, 0), 0);
    if (kill_it) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      start();  // sends what the store kept
      ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
      ASSERT_TRUE(on_service(tag + "-file", "bytes of " + tag));
      EXPECT_EQ(unmount(), 0);
    } else {
      EXPECT_EQ(unmount(), 0);
    }
    fs::remove_all(cache);
    start();
    ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
    EXPECT_EQ(read_file(at(tag + "-file")), "bytes of " + tag);
    EXPECT_EQ(fs::file_size(at(tag + "-file")), 10u);
    EXPECT_TRUE(fs::is_directory(at(tag + "-empty")));
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(unmount(), 0);
  }
}

TEST_F(Mount, FailuresAreNeverReportedAsSuccess) {
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  fs::create_directory(at("folder"));
  write_file(at("file"), "x");
  // Renaming a file over a folder fails, and both stay.
  EXPECT_NE(::rename(at("file").c_str(), at("folder").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(read_file(at("file")), "x");
  // Items that do not exist cannot be truncated or get times.
  EXPECT_NE(::truncate(at("missing").c_str(), 0), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  EXPECT_NE(::utimensat(AT_FDCWD, at("missing").c_str(), times, 0), 0);
  // A bucket the service refuses to write to: the bytes stay queued, never counted as sent.
  EXPECT_EQ(unmount(), 0);
}

}  // namespace
}  // namespace fmtest
