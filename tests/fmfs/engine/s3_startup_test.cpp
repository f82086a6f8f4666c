// An S3 drive started in-process as the application starts it, against s3rver on loopback,
// and the connection test of an S3 drive record.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "engine_harness.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace fmtest::engine;

// s3rver's fixed credentials.
constexpr char kKeyId[] = "S3RVER";
constexpr char kSecret[] = "S3RVER";

std::string tested(const nlohmann::json& record, const char* secret) {
  std::unique_ptr<char, void (*)(char*)> text(test_connection(record.dump().c_str(), secret),
                                              &fmfs_free_string);
  return text ? text.get() : "";
}

TEST(S3Startup, DriveStartsOnTheStoreAndStops) {
  const std::string host = fmtest::peer_url("s3rver");
  const nlohmann::json record = {{"name", "Buckets"},
                                 {"id", "S3-DRIVE"},
                                 {"stable_id", "5E3A0C1D-0000-4000-8000-000000000001"},
                                 {"type", "s3"},
                                 {"host", host},
                                 {"username", kKeyId},
                                 {"enabled", true},
                                 {"bucketStorageClasses", {{"b", "STANDARD"}}}};
  write_drive_list(nlohmann::json::array({record}));
  if (fmtest::have_session_bus()) keychain::store(host, kKeyId, kSecret);
  install();

  // The drive's whole run is captured; nothing is checked until the capture ends, so a failed
  // check's message is not swallowed with the drive's output.
  testing::internal::CaptureStdout();
  startup("S3-DRIVE");
  const std::string id = record["stable_id"];
  const bool connected = wait_for_prompt(id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
  const std::vector<std::string> mine = prompts_of(id);
  std::shared_ptr<QuitFlag> flag = quit_flag("S3-DRIVE");
  if (flag) shutdownDrive("S3-DRIVE");
  const bool finished = flag && wait_for_state(*flag, QuitFlag::kFinished);
  const bool stopped = wait_for_instances(0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << out;
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(out.find(std::string("password=")), std::string::npos);
  const fs::path folder = folders::application_support() / ("s3-" + id);
  // The first two announcements; later ones (the shell integration's port) may have come already.
  ASSERT_GE(mine.size(), 2u) << out;
  EXPECT_EQ(std::vector<std::string>(mine.begin(), mine.begin() + 2),
            (std::vector<std::string>{id + ":FERRYMOUNT_DATACACHE:" + folder.string(),
                                      id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected"}));
  EXPECT_TRUE(fs::is_regular_file(folder / "fmfs_files.db"));
  EXPECT_TRUE(fs::is_directory(folder / "data"));

  // The connection test lists the store's buckets with the record and the secret given.
  EXPECT_EQ(tested(record, kSecret), "success");
  EXPECT_NE(tested(record, "wrong-secret"), "success");
  EXPECT_EQ(tested(nullptr, kSecret), "Invalid drive record");
  EXPECT_EQ(tested(nlohmann::json::array(), kSecret), "Invalid drive record");
  nlohmann::json odd = record;
  odd["host"] = nlohmann::json::array({host});
  EXPECT_NE(tested(odd, kSecret).find("Invalid drive record"), std::string::npos);
}

// A drive counts as connected only after a request has proved its address and credentials;
// otherwise the application hears why, and the drive does not start.
TEST(S3Startup, FailedConnectStepsSayWhyAndStartNothing) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "the credentials live in the test keyring";
  install();
  // A web server that answers every path with a page: no bucket list.
  fmtest::LoopbackServer html("web page", false);
  html.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><h1>Welcome</h1></body></html>", "text/html");
  });
  html.start();
  const std::string store = fmtest::peer_url("s3rver");
  const std::string page = "http://127.0.0.1:" + std::to_string(html.port());
  struct Case {
    const char* label;
    std::string host;
    const char* secret;  // nullptr: no keyring item
    std::string reason;  // what the connect-failure prompt says
  };
  const std::vector<Case> cases = {
      {"wrong secret", store, "wrong-secret", "Invalid credentials"},
      {"no keyring item", store, nullptr, "Invalid credentials"},
      {"nothing listens", "http://127.0.0.1:1", kSecret, "Could not reach http://127.0.0.1:1"},
      {"a web page", page, kSecret, "The bucket list reply could not be read"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "5E3A0C1D-0000-4000-8000-00000000010" + std::to_string(n);
    const std::string drive = "FAIL-" + std::to_string(n++);
    const std::string user = std::string("user-") + drive;
    keychain::remove(c.host, user);
    if (c.secret) keychain::store(c.host, user, c.secret);
    write_drive_list(nlohmann::json::array({{{"name", drive}, {"id", drive}, {"stable_id", id},
                                             {"type", "s3"}, {"host", c.host}, {"username", user},
                                             {"enabled", true}}}));
    startup(drive.c_str());
    EXPECT_TRUE(wait_for_prompt(id + ":FERRYMOUNT_CONNECT_FAILURE:" + c.reason, std::chrono::seconds(20)));
    EXPECT_TRUE(wait_for_instances(0));  // the instance ended on its own
    for (const std::string& p : prompts()) {
      EXPECT_NE(p, id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
    }
    keychain::remove(c.host, user);
  }
}

}  // namespace
}  // namespace fm
