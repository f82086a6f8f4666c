// Drives mounted with "fmfs --mount NAME --foreground" as real kernel mounts, checked through
// the mount with plain file calls and on the service with its own command-line client (aws for
// s3rver, swift for the Swift cluster).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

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

inline constexpr char kS3Key[] = "S3RVER";  // s3rver's fixed credentials, id and secret alike
inline constexpr char kMotoKey[] = "testing";  // moto_server takes any
inline constexpr char kSwiftUser[] = "test:tester";
inline constexpr char kSwiftKey[] = "testing";

inline std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }

inline int wait_status(pid_t pid, std::chrono::seconds timeout = 60s) {
  int st = 0;
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(20ms);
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

// The engine's log files as they are now, all of them together.
inline std::string engine_log() {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fm::folders::logs(), ec)) {
    if (entry.path().filename().string().rfind("fmfs-", 0) == 0) all += read_file(entry.path());
  }
  return all;
}

// Serves only once the top folder answers through the mount.
inline bool served(const std::string& point) {
  struct stat st {};
  return mounted(point) && ::stat(point.c_str(), &st) == 0;
}

// The drive list of the test program: every drive it made, so that each can be unmounted by name.
inline json& drive_list() {
  static json list = json::array();
  return list;
}

// One drive on a test service ("s3": s3rver, "swift": the Swift cluster) in a bucket or container
// of its own: its record in the drive list, its mount process, and the service's own client.
class Drive {
 public:
  explicit Drive(std::string service_type = "s3") : type(std::move(service_type)) {}
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // The reason the drive cannot be made here, or empty once its bucket or container exists and
  // its secret is in the keyring.
  std::string prepare() {
    if (!have_session_bus()) return "the drive's secret lives in the test keyring";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (type == "swift") {
      if (!peer_running("swift")) return "Swift is not installed";
      host = peer_url("swift") + "/auth/v1.0";
      user = kSwiftUser;
      secret = kSwiftKey;
      container = "mount-" + bucket_name("");
      if (client({"post", container}).status != 0) return "cannot make a container";
    } else {
      if (!peer_running(s3_peer)) return s3_peer + " is not installed";
      host = "http://localhost:" + std::to_string(peer_port(s3_peer));
      user = secret = s3_peer == "moto" ? kMotoKey : kS3Key;
      container = "mount-" + bucket_name("");
      if (client({"s3api", "create-bucket", "--bucket", container}).status != 0) return "cannot make a bucket";
    }
    fm::keychain::store(host, user, secret);
    use_name("Mount " + container);
    return {};
  }

  void use_name(const std::string& drive_name) {
    name = drive_name;
    if (engine_id.empty()) engine_id = "5E3A0C1D-0000-4000-8000-" + fm::random_string(12);
    json& list = drive_list();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it)["id"] == engine_id) {
        list.erase(it);
        break;
      }
    }
    json record = {{"name", name}, {"id", engine_id}, {"stable_id", engine_id}, {"type", type},
                   {"host", host}, {"username", user}, {"remotePath", container}, {"enabled", true}};
    record.update(record_extra);
    list.push_back(record);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    write_file(fm::folders::application_support() / "favorites.json", list.dump());
    point = fm::mount_path_for(name);
    cache = fm::folders::application_support() / (type + "-" + engine_id);
  }

  // Further fields of the drive's record (written by use_name).
  json record_extra = json::object();
  // The program that mounts the drive; empty: "fmfs --mount NAME --foreground".
  std::vector<std::string> program;

  // Returns once the new process says it has mounted the drive and the mount answers.
  void start() {
    const size_t before = output().size();
    pid = spawn(program.empty() ? std::vector<std::string>{fmfs(), "--mount", name, "--foreground"} : program,
                temp.path() / "engine.out");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return output().find("Mounted ", before) != std::string::npos; }, 30s))
        << output();
    ASSERT_TRUE(eventually([&] { return served(point); }, 30s)) << output();
  }
  // The mount goes and the process ends by itself: its exit status.
  int unmount() {
    RunResult r = run_both({fmfs(), "--unmount", name}, temp.path());
    EXPECT_EQ(r.status, 0) << r.out;
    const int status = wait_status(pid);
    pid = -1;
    EXPECT_FALSE(mounted(point));
    return status;
  }
  void kill_process() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  void cleanup() {
    if (pid > 0) kill_process();
    if (!point.empty() && mounted(point)) fm::fusermount_unmount(point, true);
  }

  // --- the service's own client ---
  RunResult client(const std::vector<std::string>& args) {
    if (type == "swift") {
      std::vector<std::string> argv = {"swift", "-A", peer_url("swift") + "/auth/v1.0", "-U", kSwiftUser,
                                       "-K", kSwiftKey};
      argv.insert(argv.end(), args.begin(), args.end());
      return run(argv);
    }
    return aws_cli(s3_peer, user, args);
  }
  bool put(const std::string& key, const std::string& data) {
    TempDir staging("put");
    write_file(staging / "in", data);
    const std::string in = (staging / "in").string();
    return (type == "swift" ? client({"upload", container, in, "--object-name", key})
                            : client({"s3api", "put-object", "--bucket", container, "--key", key, "--body", in}))
               .status == 0;
  }
  std::set<std::string> keys() {
    std::set<std::string> out;
    if (type == "swift") {
      RunResult r = client({"list", container});
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.insert(line);
      return out;
    }
    RunResult r = client({"s3api", "list-objects-v2", "--bucket", container, "--output", "json"});
    if (r.status != 0 || r.out.empty()) return out;
    json parsed = json::parse(r.out, nullptr, false);
    if (parsed.is_object() && parsed.contains("Contents")) {
      for (const json& item : parsed["Contents"]) out.insert(item["Key"].get<std::string>());
    }
    return out;
  }
  // The objects under prefix as the service lists them: key -> MD5 of the bytes (lower-case
  // hex; a multipart upload's ETag is no MD5 and shows as it is).
  std::map<std::string, std::string> objects(const std::string& prefix = {}) {
    std::map<std::string, std::string> out;
    if (type == "swift") {
      RunResult r = client({"list", container, "--prefix", prefix, "--json"});
      json parsed = json::parse(r.out, nullptr, false);
      if (r.status != 0 || !parsed.is_array()) return out;
      for (const json& item : parsed) {
        if (item.contains("name") && item.contains("hash")) out[item["name"]] = item["hash"];
      }
      return out;
    }
    RunResult r = client({"s3api", "list-objects-v2", "--bucket", container, "--prefix", prefix, "--output", "json"});
    json parsed = json::parse(r.out, nullptr, false);
    if (r.status != 0 || !parsed.is_object() || !parsed.contains("Contents")) return out;
    for (const json& item : parsed["Contents"]) {
      std::string etag = item["ETag"].get<std::string>();
      etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
      out[item["Key"].get<std::string>()] = etag;
    }
    return out;
  }
  // Waits until the service holds each key of `present` with those bytes and none of `absent`;
  // one listing per look. It waits as long as the service keeps coming closer (one more key
  // right, or one more gone) and gives up once `quiet` has passed without that.
  bool holds(const std::map<std::string, std::string>& present, const std::set<std::string>& absent = {},
             std::chrono::seconds quiet = 60s) {
    std::string prefix;
    auto common = [&](const std::string& key) {
      if (prefix.empty()) {
        prefix = key;
      } else {
        size_t n = 0;
        while (n < prefix.size() && n < key.size() && prefix[n] == key[n]) ++n;
        prefix.resize(n);
      }
    };
    for (const auto& [key, data] : present) common(key);
    for (const std::string& key : absent) common(key);
    last_seen.clear();
    size_t closest = 0;
    for (auto end = std::chrono::steady_clock::now() + quiet;;) {
      const auto looked = std::chrono::steady_clock::now();
      last_seen = objects(prefix);
      size_t right = 0;
      for (const auto& [key, data] : present) {
        auto it = last_seen.find(key);
        if (it != last_seen.end() && it->second == md5_hex(data)) ++right;
      }
      for (const std::string& key : absent) right += last_seen.count(key) ? 0 : 1;
      if (right == present.size() + absent.size()) return true;
      if (right > closest) {
        closest = right;
        end = looked + quiet;
      }
      if (looked >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // What the last look of holds saw, for failure messages.
  std::string seen() const {
    std::string text;
    for (const auto& [key, md5] : last_seen) text += key + " " + md5 + "\n";
    return text;
  }
  static std::string md5_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
    return out;
  }

  // Waits until the service lists the key (or, with present false, no longer lists it).
  bool listed(const std::string& key, bool present = true, std::chrono::seconds timeout = 60s) {
    return eventually([&] { return (keys().count(key) != 0) == present; }, timeout);
  }


  std::string output() {
    return fs::exists(temp.path() / "engine.out") ? read_file(temp.path() / "engine.out") : std::string();
  }
  fs::path at(const std::string& rel) const { return fs::path(point) / rel; }

  // The S3 service of an "s3" drive: "s3rver", or "moto" (which lists and drops unfinished
  // uploads); set before prepare.
  std::string s3_peer = "s3rver";
  std::string type, host, user, secret, container, name, engine_id, point;
  fs::path cache;
  pid_t pid = -1;
  TempDir temp{"mount"};
  std::map<std::string, std::string> last_seen;
};

// A drive of its own for each test, mounted by the test.
class Mount : public ::testing::Test, protected Drive {
 protected:
  void SetUp() override {
    const std::string why = prepare();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { cleanup(); }
};

}  // namespace fmtest
