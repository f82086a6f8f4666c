// Box drives started in-process as the application starts them, against the Box fake: the drive
// type reaches the Box backend, and the connect step reports a drive whose folder is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/clock.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "fmfs/clouddrive/box_fake.h"
#include "fmfs/engine/engine_harness.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

using fmtest::BoxFake;
using namespace fmtest::engine;

constexpr char kHost[] = "box-start-test";

void no_sleep(std::chrono::milliseconds) {}

TEST(BoxStartup, DrivesConnectOrSayWhyNot) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drives' refresh tokens";
  BoxFake fake;
  ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_BOX_API", fake.base().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_BOX_UPLOAD", fake.base().c_str(), 1);
  ::setenv("FERRYMOUNT_OAUTH_BOX_CLIENT_ID", BoxFake::kClientId, 1);
  ::setenv("FERRYMOUNT_OAUTH_BOX_CLIENT_SECRET", BoxFake::kClientSecret, 1);
  clock::set_sleep_for_testing(&no_sleep);
  fake.add_folder(fake.add_folder("0", "Projects"), "Ferry");

  // One account: each drive has its own keyring item, and the service's single-use refresh
  // tokens mean the drives start one after the other.
  const nlohmann::json found = {{"name", "Box Ferry"},
                                {"id", "BOX-FOUND"},
                                {"stable_id", "B0C5A000-0000-4000-8000-000000000001"},
                                {"type", "box"},
                                {"host", kHost},
                                {"username", "found@example.com"},
                                {"remotePath", "/Projects/Ferry"},
                                {"enabled", true}};
  nlohmann::json missing = found;
  missing["name"] = "Box Missing";
  missing["id"] = "BOX-MISSING";
  missing["stable_id"] = "B0C5A000-0000-4000-8000-000000000002";
  missing["username"] = "missing@example.com";
  missing["remotePath"] = "/Projects/Gone";
  write_drive_list(nlohmann::json::array({found, missing}));
  install();

  for (const nlohmann::json* record : {&found, static_cast<const nlohmann::json*>(&missing)}) {
    const std::string id = (*record)["id"];
    const std::string engine_id = (*record)["stable_id"];
    ASSERT_EQ(keychain::store(kHost, (*record)["username"], fake.refresh_token()), keychain::Status::ok);
    startup(id.c_str());
    const std::string expected =
        record == &found ? engine_id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"
                         : engine_id + ":FERRYMOUNT_CONNECT_FAILURE:The drive's folder was not found on " + kHost;
    EXPECT_TRUE(wait_for_prompt(expected)) << id;
    // The drive keeps the refresh token that replaced the one it used.
    EXPECT_EQ(keychain::find(kHost, (*record)["username"]).password, fake.refresh_token());
  }
  // The connected drive asked the service for its account with the token it obtained.
  bool asked = false;
  for (const auto& r : fake.requests()) asked = asked || (r.target == "/2.0/users/me" && !r.authorization.empty());
  EXPECT_TRUE(asked);

  // The drive that failed has ended on its own; the connected one stops on request.
  std::shared_ptr<QuitFlag> flag = quit_flag("BOX-FOUND");
  ASSERT_NE(flag, nullptr);
  shutdownDrive("BOX-FOUND");
  EXPECT_TRUE(wait_for_state(*flag, QuitFlag::kFinished));
  EXPECT_TRUE(wait_for_instances(0));
  clock::set_sleep_for_testing(nullptr);
}

}  // namespace
}  // namespace fm
