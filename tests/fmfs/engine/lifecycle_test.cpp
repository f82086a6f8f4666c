// Engine instances started in-process as the application starts them: bootstrap, prompt
// messages, log, stop and restart, and drives that cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
// GCC 12 wrongly reports std::regex's inlined code as reading uninitialised memory.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/utils.h"
#include "engine/FmFS.h"
#include "engine/FmMain.h"
#include "services/Nativity.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "engine_harness.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace fmtest::engine;

constexpr char kPassword[] = "hunter2-do-not-show";

json drive(const std::string& name, const std::string& id, const std::string& stable_id,
           const std::string& type, const std::string& username = "user") {
  return {{"name", name},         {"id", id},         {"stable_id", stable_id},
          {"type", type},         {"username", username}, {"host", "127.0.0.1"},
          {"password", kPassword}};
}

// Runs an instance on this thread as startup would; for drives that do not start.
int run_in_app(const std::string& drive_id) {
  std::vector<std::string> args{"fmfs", "--mount", drive_id, "--foreground", "--boldsync"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  QuitFlag flag;
  return real_main(static_cast<int>(argv.size()), argv.data(), &flag);
}

std::string log_text() {
  std::string all;
  for (const auto& entry : fs::directory_iterator(folders::logs())) {
    if (entry.path().filename().string().rfind("fmfs-", 0) == 0) all += fmtest::read_file(entry.path());
  }
  return all;
}

class Lifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install();
    write_drive_list(json::array({
        drive("Work", "W1", "AAAA-0001", "testfake"),
        drive("Again", "R1", "AAAA-0002", "testfake"),
        drive("Odd", "T1", "AAAA-0003", "nosuchtype"),
        drive("Broken", "B1", "AAAA-0004", "testfake"),
        drive("Refused", "F1", "AAAA-0005", "testfake", "refuse"),
        drive("Thrower", "X1", "AAAA-0006", "testfake", "throw"),
    }));
  }
};

TEST_F(Lifecycle, StartedDriveAnnouncesItselfAndStopsOnRequest) {
  // The drive's whole run is captured; nothing is checked until the capture ends, so a failed
  // check's message is not swallowed with the drive's output.
  testing::internal::CaptureStdout();
  startup("W1");
  const bool connected = wait_for_prompt("AAAA-0001:FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
  std::shared_ptr<QuitFlag> flag = quit_flag("W1");
  const int state = flag ? flag->state.load() : -1;
  const std::string engine_id = flag ? flag->engine_id() : "";
  const std::vector<std::string> announced = prompts_of("AAAA-0001");
  const int running = engine_instances_running();
  shutdownDrive("W1");
  const bool finished = flag && wait_for_state(*flag, QuitFlag::kFinished);
  const bool stopped = wait_for_instances(0);  // the instance's last log line is written
  std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(connected) << out;
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(state, QuitFlag::kRunning);
  EXPECT_EQ(engine_id, "AAAA-0001");
  const fs::path folder = folders::application_support() / "testfake-AAAA-0001";
  // The first two announcements; later ones (the shell integration's port) may have come already.
  ASSERT_GE(announced.size(), 2u) << out;
  EXPECT_EQ(std::vector<std::string>(announced.begin(), announced.begin() + 2),
            (std::vector<std::string>{"AAAA-0001:FERRYMOUNT_DATACACHE:" + folder.string(),
                                      "AAAA-0001:FERRYMOUNT_CONNECT_PROGRESS:drive_connected"}));
  EXPECT_TRUE(fs::is_regular_file(folder / "fmfs_files.db"));
  EXPECT_TRUE(fs::is_directory(folder / "data"));
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(stopped);

  // Standard output: the arguments, the mount point, the prompt lines and the log; no secret.
  EXPECT_NE(out.find("--mount\nW1\n--foreground\n--boldsync\n"), std::string::npos) << out;
  EXPECT_NE(out.find("AAAA-0001:FERRYMOUNT_CONNECT_PROGRESS:drive_connected\n"), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);

  // The log file: every line in the engine's format, the start and the end, no secret.
  std::string log = log_text();
  EXPECT_NE(log.find("msg=\"Starting up Ferrymount\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"returning from boldsync\""), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  const std::regex line(
      R"re(t=\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z level=[A-Z]+ msg=".*" thread="[^"]+" )re"
      R"re(source="fmfs" location="[^"]+:\d+" function="[^"]+" logger="(http|info|json)")re");
  std::istringstream lines(log);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    ++count;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_GE(count, 4);
}

TEST_F(Lifecycle, RestartLeavesExactlyOneInstanceRunning) {
  startup("R1");
  ASSERT_TRUE(wait_for_prompt("AAAA-0002:FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  std::shared_ptr<QuitFlag> old_instance = quit_flag("R1");
  clear_prompts();

  restartDrive("R1");
  std::shared_ptr<QuitFlag> new_instance = quit_flag("R1");
  ASSERT_NE(new_instance, old_instance);
  EXPECT_TRUE(wait_for_state(*old_instance, QuitFlag::kFinished));
  ASSERT_TRUE(wait_for_prompt("AAAA-0002:FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  // Several checks of the message server later, the new instance still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(new_instance->state.load(), QuitFlag::kRunning);
  EXPECT_EQ(engine_instances_running(), 1);

  shutdownDrive("R1");
  EXPECT_TRUE(wait_for_state(*new_instance, QuitFlag::kFinished));
  // Stopping a finished instance leaves it finished; an unknown drive is no matter.
  shutdownDrive("R1");
  EXPECT_EQ(new_instance->state.load(), QuitFlag::kFinished);
  shutdownDrive("never-started");
  EXPECT_TRUE(wait_for_instances(0));
}

TEST_F(Lifecycle, DrivesThatCannotStartFailAloneAndSayWhy) {
  // A folder where the database should be: the store cannot open it.
  fs::create_directories(folders::application_support() / "testfake-AAAA-0004" / "fmfs_files.db");

  testing::internal::CaptureStderr();
  EXPECT_EQ(run_in_app("nosuch"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("No drive is named \"nosuch\"."), std::string::npos) << err;

  EXPECT_EQ(run_in_app("T1"), 1);
  ASSERT_FALSE(prompts_of("AAAA-0003").empty());
  EXPECT_EQ(prompts_of("AAAA-0003").back(),
            "AAAA-0003:FERRYMOUNT_CONNECT_FAILURE:No connection type specified: \"nosuchtype\"");
  EXPECT_EQ(run_in_app("B1"), 1);
  EXPECT_NE(prompts_of("AAAA-0004").back().find(":FERRYMOUNT_CONNECT_FAILURE:Can't open database"),
            std::string::npos);
  EXPECT_EQ(run_in_app("F1"), 1);
  EXPECT_EQ(run_in_app("X1"), 1);
  for (const char* id : {"AAAA-0005", "AAAA-0006"}) {
    for (const std::string& p : prompts_of(id)) {
      EXPECT_EQ(p.find("drive_connected"), std::string::npos) << p;
    }
  }
  EXPECT_NE(log_text().find("msg=\"Failed to ensure authorization for testfake drive: \"Refused\" "
                            "with id: AAAA-0005\""),
            std::string::npos);
  // A sign-in that failed without the backend saying why still reaches the application.
  ASSERT_FALSE(prompts_of("AAAA-0005").empty());
  EXPECT_EQ(prompts_of("AAAA-0005").back().rfind("AAAA-0005:FERRYMOUNT_CONNECT_FAILURE:Could not sign in to ", 0), 0u)
      << prompts_of("AAAA-0005").back();

  // Started the application's way, the same drives leave the process running, and a good
  // drive started after them works.
  startup("nosuch");
  startup("T1");
  startup("X1");
  ASSERT_TRUE(wait_for_prompt(
      "AAAA-0003:FERRYMOUNT_CONNECT_FAILURE:No connection type specified: \"nosuchtype\""));
  EXPECT_TRUE(wait_for_instances(0));  // each ended on its own
  clear_prompts();
  startup("W1");
  ASSERT_TRUE(wait_for_prompt("AAAA-0001:FERRYMOUNT_CONNECT_PROGRESS:drive_connected"));
  std::shared_ptr<QuitFlag> flag = quit_flag("W1");
  shutdownDrive("W1");
  EXPECT_TRUE(wait_for_state(*flag, QuitFlag::kFinished));
  EXPECT_TRUE(wait_for_instances(0));
}

TEST_F(Lifecycle, BootstrapOptions) {
  fmtest::TempDir dir;
  {
    // Deferred authorization, whatever its value: no sign-in, no drive_connected.
    FmFS drive;
    drive.options = {{"type", "testfake"}, {"id", "DEFER-1"}, {"name", "n"},
                     {"username", "refuse"}, {"deferAuthorization", "false"},
                     {"cacheLocation", dir.path().string()}};
    clear_prompts();
    EXPECT_EQ(drive.init(), 0);
    EXPECT_EQ(drive.cache_folder(), (dir / "testfake-DEFER-1").string());
    EXPECT_TRUE(fs::is_regular_file(dir / "testfake-DEFER-1" / "fmfs_files.db"));
    EXPECT_EQ(prompts_of("DEFER-1"), std::vector<std::string>{"DEFER-1:FERRYMOUNT_DATACACHE:" +
                                                              (dir / "testfake-DEFER-1").string()});
    EXPECT_EQ(drive.connection()->option("deferAuthorization"), "false");  // options copied
    EXPECT_TRUE(drive.files_db()->queue_enabled.load());
    EXPECT_EQ(nativity.load(), drive.prompt_channel());
  }
  EXPECT_EQ(nativity.load(), nullptr);  // a drive that goes takes its channel with it
  {
    // An empty cache location means the application-support folder; ids cannot leave it.
    FmFS drive;
    drive.options = {{"type", "testfake"}, {"id", "../up"}, {"cacheLocation", ""}};
    EXPECT_EQ(drive.init(), -1);
    EXPECT_FALSE(fs::exists(folders::application_support() / "up"));
    drive.options["id"] = "OK-1";
    EXPECT_EQ(drive.cache_folder(), (folders::application_support() / "testfake-OK-1").string());
  }
}

// Runs last: it fills the log past its cap.
TEST_F(Lifecycle, TheLogStaysUnderItsCapAndHoldsNoReplyBodies) {
  el::Configurations configurations;
  initializeLogging(&configurations);
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
  // A large listing, as a WebDAV refresh gets one, is not logged at the usual level.
  log_http_body("listing", "<multistatus>" + std::string(1 << 20, 'L') + "</multistatus>");
  const std::string line(1024, 'x');
  constexpr int kLines = 24 * 1024;  // three times the cap
  for (int i = 0; i < kLines; ++i) CLOG(INFO, "http") << line;
  el::Loggers::flushAll();
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "true");

  std::uintmax_t total = 0;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folders::logs())) {
    if (entry.path().filename().string().rfind("fmfs-", 0) != 0) continue;
    total += entry.file_size();
    ++files;
  }
  EXPECT_GE(files, 2);  // the current file and the one rolled aside
  EXPECT_LE(total, std::uintmax_t{17} << 20);
  EXPECT_EQ(log_text().find("<multistatus>"), std::string::npos);
}

}  // namespace
}  // namespace fm
