// Google Drive drives started in-process as the application starts them, against the Drive fake:
// the drive counts as connected only after its connect step, and each way of failing reaches the
// application as its own prompt message.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/clock.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "fmfs/clouddrive/gdrive_fake.h"
#include "fmfs/engine/engine_harness.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

using fmtest::GDriveFake;
using namespace fmtest::engine;

void no_sleep(std::chrono::milliseconds) {}

bool received(const std::string& prefix) {
  auto all = prompts();
  return std::any_of(all.begin(), all.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
}

// Starts the drive, waits for `expected`, stops a drive that runs and waits for the instance to end.
void start_and_expect(const std::string& drive_id, const std::string& expected, bool stays_running) {
  startup(drive_id.c_str());
  EXPECT_TRUE(wait_for_prompt(expected)) << expected;
  if (stays_running) {
    std::shared_ptr<QuitFlag> flag = quit_flag(drive_id);
    ASSERT_NE(flag, nullptr);
    shutdownDrive(drive_id.c_str());
    EXPECT_TRUE(wait_for_state(*flag, QuitFlag::kFinished));
  }
  EXPECT_TRUE(wait_for_instances(0));  // a drive that fails to start ends by itself
}

TEST(GDriveEngine, DriveConnectsOnlyAfterItsConnectStep) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
  GDriveFake fake;
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().string());
  env.set("FERRYMOUNT_SERVICE_GOOGLE_API", fake.base());
  clock::set_sleep_for_testing(&no_sleep);

  const std::string host = "gdrive-engine-test";
  auto record = [&](const std::string& id, const std::string& user) {
    return nlohmann::json{{"name", "Drive " + id}, {"id", id}, {"stable_id", "6D0C2A1E-0000-4000-8000-00000000000" + id.substr(3)},
                          {"type", "gdrive"}, {"host", host}, {"username", user}, {"enabled", true}};
  };
  write_drive_list(nlohmann::json::array({record("GD-1", "good"), record("GD-2", "wrong"), record("GD-3", "good")}));
  ASSERT_EQ(keychain::store(host, "good", GDriveFake::kRefreshToken), keychain::Status::ok);
  ASSERT_EQ(keychain::store(host, "wrong", "not-the-refresh-token"), keychain::Status::ok);
  install();

  // Signed in: connected after the account request.
  const std::string good = "6D0C2A1E-0000-4000-8000-000000000001";
  start_and_expect("GD-1", good + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected", true);
  EXPECT_EQ(fake.sent("GET", "/drive/v3/about").size(), 2u);  // the quota, then the connect step
  EXPECT_EQ(fake.file(GDriveFake::kRootId)->name, "My Drive");

  // A refresh token the service refuses: the sign-in must be done again.
  const std::string wrong = "6D0C2A1E-0000-4000-8000-000000000002";
  start_and_expect("GD-2", wrong + ":FERRYMOUNT_CONNECT_OAUTHFAILURE", false);
  EXPECT_FALSE(received(wrong + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));

  // Signed in, but the service fails the connect step's request.
  const std::string third = "6D0C2A1E-0000-4000-8000-000000000003";
  fake.answer_next("/drive/v3/about", 500, "", 1);
  start_and_expect("GD-3", third + ":FERRYMOUNT_CONNECT_FAILURE:Google Drive answered with a server error", false);
  EXPECT_FALSE(received(third + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  clock::set_sleep_for_testing(nullptr);
}

}  // namespace
}  // namespace fm
