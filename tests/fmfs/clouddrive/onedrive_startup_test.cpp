// OneDrive and SharePoint drives started in-process as the application starts them, against the
// OneDrive fake: a drive counts as connected only once the service accepted a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/clock.h"
#include "engine/fmfs_lib.h"
#include "fmfs/clouddrive/onedrive_fake.h"
#include "fmfs/engine/engine_harness.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

using fmtest::OneDriveFake;
using namespace fmtest::engine;

void no_sleep(std::chrono::milliseconds) {}

// Starts the drive, waits for one of its prompts, stops it again.
bool started_with(const nlohmann::json& record, const std::string& expected) {
  const std::string name = record["id"];
  startup(name.c_str());
  const bool seen = wait_for_prompt(record["stable_id"].get<std::string>() + ":" + expected);
  // A drive that failed to start has ended already; one that runs ends on the stop.
  shutdownDrive(name.c_str());
  EXPECT_TRUE(wait_for_instances(0));
  return seen;
}

TEST(OneDriveStartup, DrivesConnectOnlyWhenTheServiceAcceptsThem) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drives' refresh tokens";
  OneDriveFake fake;
  ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_GRAPH", fake.base().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_LOGIN", fake.base().c_str(), 1);
  clock::set_sleep_for_testing(&no_sleep);
  fake.add_drive("graph", "OneDrive");
  fake.add_drive("", "Shared Documents");

  const nlohmann::json personal = {{"name", "Personal"}, {"id", "OD-PERSONAL"},
                                   {"stable_id", "0D000000-0000-4000-8000-000000000001"},
                                   {"type", "onedrive"}, {"host", "https://onedrive.test"},
                                   {"username", "carol@example.com"}, {"enabled", true}};
  const nlohmann::json team = {{"name", "Team"}, {"id", "OD-TEAM"},
                               {"stable_id", "0D000000-0000-4000-8000-000000000002"},
                               {"type", "sharepoint"}, {"host", fake.base()},
                               {"username", fake.base()}, {"enabled", true}};
  write_drive_list(nlohmann::json::array({personal, team}));
  ASSERT_EQ(keychain::store("https://onedrive.test", "carol@example.com", OneDriveFake::kRefreshToken),
            keychain::Status::ok);
  ASSERT_EQ(keychain::store(fake.base(), fake.base(), OneDriveFake::kRefreshToken), keychain::Status::ok);
  install();

  EXPECT_TRUE(started_with(personal, "FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  EXPECT_TRUE(wait_for_prompt(personal["stable_id"].get<std::string>() + ":FERRYMOUNT_UPDATE_API_ENDPOINT:" +
                              fake.base() + "/v1.0"));

  // The token is granted, but the site's libraries fail: the drive does not start.
  fake.script("GET", "/_api/v2.0/drives", {500, R"({"error":{"code":"generalException"}})"}, -1);
  EXPECT_TRUE(started_with(team, "FERRYMOUNT_CONNECT_FAILURE:" + fake.base() + " answered with a server error"));
  for (const std::string& p : prompts()) {
    EXPECT_NE(p, team["stable_id"].get<std::string>() + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
  }
  fake.clear_scripts();
  EXPECT_TRUE(started_with(team, "FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  clock::set_sleep_for_testing(nullptr);
}

}  // namespace
}  // namespace fm
