// Dropbox drives started in-process as the application starts them, against the Dropbox fake:
// the drive connects only when its credentials and its remote root hold, and says why not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "fmfs/clouddrive/dropbox_test_drive.h"
#include "fmfs/engine/engine_harness.h"

namespace fm {
namespace {

using fmtest::DropboxFake;
using namespace fmtest::engine;

nlohmann::json record(const std::string& id, const std::string& stable_id, const std::string& user,
                      const std::string& remote_path) {
  return {{"name", "Dropbox " + id}, {"id", id},        {"stable_id", stable_id}, {"type", "dropbox"},
          {"host", fmtest::kDropboxHost}, {"username", user}, {"remotePath", remote_path}, {"enabled", true}};
}

TEST(DropboxStartup, DriveConnectsOnlyWithValidCredentialsAndRoot) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drives' refresh tokens";
  DropboxFake fake;
  fmtest::route_dropbox_to(fake);
  fake.add_folder("/work");
  struct Drive {
    std::string id, stable_id, user, token, remote_path, outcome;
  };
  const std::vector<Drive> drives = {
      {"DBX-OK", "5E3A0C1D-0000-4000-8000-0000000000D1", "ok-user", DropboxFake::kRefreshToken, "/work",
       "FERRYMOUNT_CONNECT_PROGRESS:drive_connected"},
      {"DBX-NOROOT", "5E3A0C1D-0000-4000-8000-0000000000D2", "noroot-user", DropboxFake::kRefreshToken, "/missing",
       std::string("FERRYMOUNT_CONNECT_FAILURE:The drive's folder was not found on ") + fmtest::kDropboxHost},
      {"DBX-REVOKED", "5E3A0C1D-0000-4000-8000-0000000000D3", "revoked-user", "revoked", "",
       "FERRYMOUNT_CONNECT_OAUTHFAILURE"},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const Drive& d : drives) {
    list.push_back(record(d.id, d.stable_id, d.user, d.remote_path));
    ASSERT_EQ(keychain::store(fmtest::kDropboxHost, d.user, d.token), keychain::Status::ok);
  }
  write_drive_list(list);
  install();
  // One after the other: the fake keeps one valid access token at a time, so drives signing in
  // together would refuse each other's tokens.
  for (const Drive& d : drives) {
    startup(d.id.c_str());
    EXPECT_TRUE(wait_for_prompt(d.stable_id + ":" + d.outcome)) << d.id;
  }
  const auto all = prompts();
  for (const Drive& d : drives) {
    const bool connected =
        std::find(all.begin(), all.end(), d.stable_id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected") != all.end();
    EXPECT_EQ(connected, d.id == "DBX-OK") << d.id;
  }
  for (const Drive& d : drives) shutdownDrive(d.id.c_str());
  EXPECT_TRUE(wait_for_instances(0));
  clock::set_sleep_for_testing(nullptr);
}

}  // namespace
}  // namespace fm
