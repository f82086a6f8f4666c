// FTP drives started in-process as the application starts them, against the plain FTP peer:
// the drive counts as connected only when its login and its folder are good, and says why not.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "fmfs/engine/engine_harness.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace fmtest::engine;

// Three drives that each differ in one way: drive 1 has the good user and folder, drive 2 has the
// user "stranger", and drive 3 has a folder that does not exist. Only drive 1 may reach
// drive_connected.
TEST(FtpStartup, ConnectsOnlyWithAGoodLoginAndFolder) {
  // Missing tools skip the test instead of failing it. The passwords go to the keychain, which
  // needs the session bus.
  if (!fmtest::peer_running("ftp")) GTEST_SKIP() << "pyftpdlib is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
  // "/startup" is created under the peer's served root, so drives 1 and 2 find their folder.
  // "/no-such-folder" is never made.
  fs::create_directories(fmtest::peer_state_dir("ftp") / "root" / "startup");
  const std::string port = std::to_string(fmtest::peer_port("ftp"));
  auto record = [&](const std::string& id, const std::string& user, const std::string& folder) {
    return nlohmann::json{{"name", id},       {"id", id},          {"stable_id", "F7000000-0000-4000-8000-" + id},
                          {"type", "ftp"},    {"host", "localhost"}, {"port", port},
                          {"username", user}, {"enabled", true},   {"authMethods", "ENC_NONE"},
                          {"remotePath", folder}};
  };
  write_drive_list(nlohmann::json::array({record("000000000001", "fmuser", "/startup"),
                                          record("000000000002", "stranger", "/startup"),
                                          record("000000000003", "fmuser", "/no-such-folder")}));
  // Both users get the same stored password, so drive 2 fails because the server refuses the user,
  // not because a keychain entry is missing.
  ASSERT_EQ(keychain::store("localhost", "fmuser", "fmpass"), keychain::Status::ok);
  ASSERT_EQ(keychain::store("localhost", "stranger", "fmpass"), keychain::Status::ok);
  // install() runs only after the drive list and both passwords are in place.
  install();

  const std::string prefix = "F7000000-0000-4000-8000-";
  startup("000000000001");
  ASSERT_TRUE(wait_for_prompt(prefix + "000000000001:FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  // The flag is fetched before shutdownDrive. Waiting for kFinished then shows the drive's work
  // has ended, not only that a stop was asked for.
  std::shared_ptr<QuitFlag> flag = quit_flag("000000000001");
  ASSERT_NE(flag, nullptr);
  shutdownDrive("000000000001");
  EXPECT_TRUE(wait_for_state(*flag, QuitFlag::kFinished));

  startup("000000000002");
  EXPECT_TRUE(wait_for_prompt(prefix + "000000000002:FERRYMOUNT_CONNECT_FAILURE:Invalid credentials"));
  startup("000000000003");
  // Drive 3 signs in as fmuser, so this failure comes from the folder check. The message names the
  // host.
  EXPECT_TRUE(
      wait_for_prompt(prefix + "000000000003:FERRYMOUNT_CONNECT_FAILURE:The drive's folder was not found on localhost"));
  // Neither failing drive leaves an instance running.
  EXPECT_TRUE(wait_for_instances(0));
  // Every prompt so far is scanned, including any sent before a failure. A drive that failed must
  // never have reported drive_connected along the way.
  for (const std::string& p : prompts()) {
    if (p.find("000000000002:") != std::string::npos || p.find("000000000003:") != std::string::npos) {
      EXPECT_EQ(p.find("drive_connected"), std::string::npos) << p;
    }
  }
}

}  // namespace
}  // namespace fm
