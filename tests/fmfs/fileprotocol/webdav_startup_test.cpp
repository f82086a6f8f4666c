// WebDAV and Nextcloud drives started in-process as the application starts them, against Apache
// on loopback: the right password connects the drive; a wrong one fails it with the reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "fmfs/engine/engine_harness.h"
#include "fmfs/fileprotocol/webdav_test_drive.h"

namespace fm {
namespace {

using namespace fmtest::engine;

// Starts the drive of `record` with `password` in the keyring; the prompt it ends with.
std::string start(const nlohmann::json& record, const std::string& password, const std::string& expected) {
  const std::string host = record["host"];
  // The password is stored with the drive's host as service and the test user as account.
  EXPECT_EQ(keychain::store(host, fmtest::kDavUser, password), keychain::Status::ok);
  write_drive_list(nlohmann::json::array({record}));
  // Cleared so that a prompt left by an earlier start cannot satisfy this wait.
  clear_prompts();
  const std::string id = record["id"];
  startup(id.c_str());
  const std::string stable = record["stable_id"];
  // Prompts are keyed by the drive's stable id followed by a colon and the message.
  const bool arrived = wait_for_prompt(stable + ":" + expected);
  std::shared_ptr<QuitFlag> flag = quit_flag(id);
  // Only a drive that still has a quit flag is shut down; waiting for zero instances keeps the
  // next start from overlapping this one.
  if (flag) shutdownDrive(id.c_str());
  EXPECT_TRUE(wait_for_instances(0));
  if (arrived) return expected;
  // On a miss, every prompt seen is returned one per line, so the failed comparison shows what
  // arrived instead.
  std::string seen;
  for (const std::string& p : prompts()) seen += p + "\n";
  return seen;
}

TEST(WebDAVStartup, DrivesConnectOnlyWithTheRightPassword) {
  if (!fmtest::peer_running("apache")) GTEST_SKIP() << "Apache is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
  // Authorization pauses become no-ops so each start is not slowed down.
  fm::clock::set_sleep_for_testing([](std::chrono::milliseconds) {});
  install();
  const std::string host = fmtest::peer_url("apache");
  nlohmann::json nextcloud = {{"name", "Cloud"},
                              {"id", "NC-DRIVE"},
                              {"stable_id", "5E3A0C1D-0000-4000-8000-0000000000D1"},
                              {"type", "nextcloud"},
                              {"host", host},
                              {"username", fmtest::kDavUser},
                              {"remotePath", "/remote.php/dav/files/fmuser/"},
                              {"enabled", true}};
  EXPECT_EQ(start(nextcloud, fmtest::kDavPassword, "FERRYMOUNT_CONNECT_PROGRESS:drive_connected"),
            "FERRYMOUNT_CONNECT_PROGRESS:drive_connected");

  // The second drive copies the first record with its own ids, type and folder, so both drives use
  // one keyring entry under the same host.
  nlohmann::json share = nextcloud;
  share["id"] = "DAV-DRIVE";
  share["stable_id"] = "5E3A0C1D-0000-4000-8000-0000000000D2";
  share["type"] = "webdav";
  share["remotePath"] = "/dav/";
  EXPECT_EQ(start(share, "wrong", "FERRYMOUNT_CONNECT_FAILURE:Invalid credentials"),
            "FERRYMOUNT_CONNECT_FAILURE:Invalid credentials");
  share["remotePath"] = "/dav/no-such-folder/";
  EXPECT_EQ(start(share, fmtest::kDavPassword, "FERRYMOUNT_CONNECT_FAILURE:The drive's folder was not found on " + host),
            "FERRYMOUNT_CONNECT_FAILURE:The drive's folder was not found on " + host);
  // Port 1 on loopback is where the test expects nothing to be listening.
  share["host"] = "http://127.0.0.1:1";
  EXPECT_EQ(start(share, fmtest::kDavPassword, "FERRYMOUNT_CONNECT_FAILURE:Could not reach http://127.0.0.1:1"),
            "FERRYMOUNT_CONNECT_FAILURE:Could not reach http://127.0.0.1:1");
}

}  // namespace
}  // namespace fm
