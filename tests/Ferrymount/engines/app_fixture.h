// The application with its real engines and the real File Provider host and extension: folders of
// the test's own (runtime, domain folder), the drives' secrets in the test keyring, s3rver buckets
// and WebDAV folders of each test's own, and the aws and curl command lines to look at the peers
// behind the drives' backs.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FerrymountFileProvider/fp_mount_fixture.h"
#include "platform/fileprovider/manager.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/settings.h"
#include "support/test_support.h"

namespace engtest {

namespace fs = std::filesystem;
using nlohmann::json;
using fmtest::eventually;

using fptest::aws;
using fptest::kS3Key;
using fptest::mounted;
using fptest::randomName;
inline constexpr char kDavUser[] = "fmuser";
inline constexpr char kDavSecret[] = "fm-dav-secret";

// The object's bytes; none when the bucket has no such key.
inline std::optional<std::string> s3Object(const std::string& bucket, const std::string& key, const fs::path& scratch) {
  fs::remove(scratch);
  if (aws({"s3api", "get-object", "--bucket", bucket, "--key", key, scratch.string()}).status != 0) return std::nullopt;
  return fmtest::read_file(scratch);
}

inline std::string davUrl(const std::string& path) { return fmtest::peer_url("apache") + "/dav/" + path; }

// The WebDAV file's bytes; none when the server answers anything but 200.
inline std::optional<std::string> davGet(const std::string& path) {
  const auto r = fmtest::run({"curl", "-s", "-f", "-u", std::string(kDavUser) + ":" + kDavSecret, davUrl(path)});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

inline std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    found.push_back(it->path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class AppFixture : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"app"};
  fmtest::ScopedEnv env;
  fs::path runtime;
  fs::path mnt;
  json drives = json::array();

  // Skips where the machine cannot show the domain or a peer is missing.
  void prepare(const std::vector<std::string>& peers) {
    for (const auto& p : peers) {
      if (!fmtest::peer_running(p)) GTEST_SKIP() << p << " is not running";
    }
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "the drives' secrets live in the test keyring";
    if (geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
    char tmpl[] = "/tmp/fmapp.XXXXXX";  // short: socket paths must fit a socket address
    ASSERT_TRUE(mkdtemp(tmpl));
    runtime = tmpl;
    mnt = dir / "Ferrymount";
    env.set("FERRYMOUNT_RUNTIME_DIR", runtime.string());
    env.set("FERRYMOUNT_DOMAIN_DIR", mnt.string());
    env.set("FERRYMOUNT_FILEPROVIDERD", FM_FILEPROVIDERD);
    env.set("FERRYMOUNT_FILEPROVIDER_PLUGIN", FM_EXTENSION_PLUGIN);
    env.set("QT_QPA_PLATFORM", "offscreen");
    // The update check stays on this machine (nothing answers there).
    env.set("FERRYMOUNT_SERVICE_MAKER_UPDATE_FEED", "https://127.0.0.1:9/feed");
    fm::settings::reload();
  }

  // A drive record over a new s3rver bucket; returns the bucket.
  std::string addS3Drive(const std::string& name, const std::string& stableId) {
    const std::string bucket = randomName("app-");
    EXPECT_EQ(aws({"s3", "mb", "s3://" + bucket}).status, 0);
    const std::string host = "http://localhost:" + std::to_string(fmtest::peer_port("s3rver"));
    EXPECT_EQ(fm::keychain::store(host, kS3Key, kS3Key), fm::keychain::Status::ok);
    drives.push_back({{"name", name}, {"stable_id", stableId}, {"type", "s3"}, {"host", host},
                      {"username", kS3Key}, {"remotePath", bucket}, {"enabled", "true"}});
    return bucket;
  }

  // A drive record over a new folder of the WebDAV share; returns the folder's name.
  std::string addDavDrive(const std::string& name, const std::string& stableId) {
    const std::string folder = randomName("app-");
    EXPECT_EQ(fmtest::run({"curl", "-s", "-f", "-X", "MKCOL", "-u", std::string(kDavUser) + ":" + kDavSecret,
                           davUrl(folder + "/")})
                  .status,
              0);
    const std::string host = fmtest::peer_url("apache") + "/dav/" + folder + "/";
    EXPECT_EQ(fm::keychain::store(host, kDavUser, kDavSecret), fm::keychain::Status::ok);
    drives.push_back({{"name", name}, {"stable_id", stableId}, {"type", "webdav"}, {"host", host},
                      {"username", kDavUser}, {"enabled", "true"}});
    return folder;
  }

  void writeDriveList() {
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    fmtest::write_file(fm::folders::application_support() / "favorites.json", drives.dump(2));
  }

  // The service host the application started: the process at the other end of its control socket.
  pid_t hostPid() {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = fm::fileprovider::control_socket_path().string();
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    pid_t pid = -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) pid = cred.pid;
    }
    ::close(s);
    return pid;
  }

  void TearDown() override {
    const pid_t host = runtime.empty() ? -1 : hostPid();
    if (host > 0) {
      ::kill(host, SIGTERM);
      eventually([&] { return ::kill(host, 0) != 0; }, std::chrono::seconds(15));
    }
    if (!mnt.empty() && mounted(mnt)) fmtest::run({"fusermount3", "-u", "-z", mnt.string()});
    std::error_code ec;
    if (!runtime.empty()) fs::remove_all(runtime, ec);
    env.restore();
    fm::settings::reload();
  }
};

}  // namespace engtest
