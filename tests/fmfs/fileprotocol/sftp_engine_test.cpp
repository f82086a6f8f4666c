// SFTP drives started in-process as the application starts them, against sshd on loopback:
// a drive that signs in is connected and lets go of its session when it stops; a refused
// sign-in fails the drive with a message.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../engine/engine_harness.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "platform/keychain.h"
#include "sftp_peer.h"
#include "support/test_support.h"

namespace fm {
namespace {

using namespace fmtest::engine;
namespace peer = fmtest::sftp;

// An SFTP drive-list entry for the sshd peer, signing in as the peer's user with the plain key and
// using the peer's files folder. methods picks the sign-in methods.
nlohmann::json drive_record(const std::string& drive_id, const std::string& stable_id,
                            const std::string& methods) {
  return {{"name", drive_id},
          {"id", drive_id},
          {"stable_id", stable_id},
          {"type", "sftp"},
          {"host", "127.0.0.1"},
          {"port", std::to_string(fmtest::peer_port("sshd"))},
          {"username", peer::user()},
          {"remotePath", peer::files().string()},
          {"authMethods", methods},
          {"private_key_file", peer::key("id_plain").string()},
          {"enabled", true}};
}

TEST(SftpEngine, DriveConnectsAndLetsGoOfItsSessionWhenStopped) {
  const std::string stable_id = "5F7B0C1D-0000-4000-8000-000000000001";
  write_drive_list(nlohmann::json::array({drive_record("SFTP-OK", stable_id, "publickey")}));
  install();
  clear_prompts();
  startup("SFTP-OK");
  // Prompts carry the stable_id, not the drive id "SFTP-OK".
  ASSERT_TRUE(wait_for_prompt(stable_id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  // Exactly one server-side session serves the connected drive.
  EXPECT_EQ(peer::session_processes().size(), 1u) << peer::describe_sessions();

  // The flag is fetched before shutdownDrive so the drive's end can still be awaited afterwards.
  std::shared_ptr<QuitFlag> flag = quit_flag("SFTP-OK");
  ASSERT_NE(flag, nullptr);
  shutdownDrive("SFTP-OK");
  EXPECT_TRUE(wait_for_state(*flag, QuitFlag::kFinished));
  EXPECT_TRUE(wait_for_instances(0));
  // The server's session process can outlive the stop for a while, so this polls for up to 20
  // seconds until none is left.
  EXPECT_TRUE(fmtest::eventually([] { return peer::session_processes().empty(); }, std::chrono::seconds(20))) << peer::describe_sessions();
}

TEST(SftpEngine, RefusedPasswordFailsTheDrive) {
  if (peer::password().empty() || !fmtest::have_session_bus()) GTEST_SKIP() << "the peer has no password";
  const std::string stable_id = "5F7B0C1D-0000-4000-8000-000000000002";
  write_drive_list(nlohmann::json::array({drive_record("SFTP-BAD", stable_id, "password")}));
  // A wrong password is stored, so the password sign-in is refused.
  keychain::store("127.0.0.1", peer::user(), "not-the-password");
  install();
  clear_prompts();
  startup("SFTP-BAD");
  EXPECT_TRUE(wait_for_prompt(stable_id + ":FERRYMOUNT_CONNECT_FAILURE:Could not authenticate to 127.0.0.1"));
  EXPECT_TRUE(wait_for_instances(0));
  // No prompt may report drive_connected or contain the stored wrong password.
  for (const std::string& p : prompts()) {
    EXPECT_EQ(p.find("drive_connected"), std::string::npos) << p;
    EXPECT_EQ(p.find("not-the-password"), std::string::npos) << p;
  }
  EXPECT_TRUE(fmtest::eventually([] { return peer::session_processes().empty(); }, std::chrono::seconds(20)));

  // With the right password the same drive starts.
  keychain::store("127.0.0.1", peer::user(), peer::password());
  clear_prompts();
  startup("SFTP-BAD");
  EXPECT_TRUE(wait_for_prompt(stable_id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  shutdownDrive("SFTP-BAD");
  EXPECT_TRUE(wait_for_instances(0));
}

}  // namespace
}  // namespace fm
