// The drive list while the application and the command line's web API both save it over and over,
// each in a process of its own: a reader never sees anything but a whole list.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "Ferrymount/Model/AppFolders.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Each writer saves this many times. The reader below keeps reading until both writers are done,
// so a larger count gives a half-written list more chances to be seen.
constexpr int kSaves = 1000;

// Whether the child has ended; its exit status in status.
bool ended(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

TEST(DriveListWriters, AReaderNeverSeesABrokenList) {
  const fs::path list = ferrymount::AppFolders::favoritesFile();
  fm::folders::ensure_dir(list.parent_path(), 0700);
  // The list starts with two records and neither writer adds or removes one. Any whole list read
  // back therefore has exactly two elements, and any other size counts as broken.
  fmtest::write_file(list, json::array({{{"name", "App"}, {"type", "s3"}, {"id", "APP"},
                                         {"stable_id", "11111111-1111-4111-8111-111111111111"}},
                                        {{"name", "Cli"}, {"type", "sftp"}, {"id", "CLI"},
                                         {"stable_id", "22222222-2222-4222-8222-222222222222"}}})
                               .dump());

  fmtest::TempDir logs("writers");
  const int port = fmtest::free_port();
  ASSERT_GT(port, 0);
  // These are set before the spawn so that the child process inherits them.
  setenv("FERRYMOUNT_WEBGUI_PORT", std::to_string(port).c_str(), 1);
  setenv("FERRYMOUNT_WEBGUI_NO_BROWSER", "1", 1);
  const std::string binary = std::getenv("FM_BINARY_DIR");
  const pid_t web = fmtest::spawn({binary + "/fmfs/fmfs", "--config"}, logs / "web");
  ASSERT_GT(web, 0);
  std::string token;
  // Waits until the web process's log holds a whole line containing "/?token=". The token is what
  // follows on that line, and it goes as a header on every request the thread sends.
  ASSERT_TRUE(fmtest::eventually([&] {
    const std::string out = fmtest::read_file(logs / "web");
    const size_t at = out.find("/?token=");
    if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
    // For example, if the marker starts at 10 and the line ends at 30, the token is the 14
    // characters from 18 onwards: 8 for "/?token=" skipped, and 30 - 10 - 8 left.
    token = out.substr(at + 8, out.find('\n', at) - at - 8);
    return true;
  })) << fmtest::read_file(logs / "web");

  const pid_t app = fmtest::spawn({FM_STORE_SAVER, std::to_string(kSaves)}, logs / "app");
  ASSERT_GT(app, 0);
  std::atomic<int> web_saves{0};
  std::atomic<bool> web_done{false};
  std::thread cli([&] {
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers auth = {{"X-Ferrymount-Token", token}};
    for (int i = 0; i < kSaves; ++i) {
      // Only the CLI record is patched, so this writer never changes the list's length. Only 200
      // replies are counted, and the count is compared with kSaves at the end.
      auto r = client.Patch("/api/drives/CLI", auth, json{{"name", "Cli"}, {"type", "sftp"}, {"region", "r-" + std::to_string(i)}}.dump(),
                            "application/json");
      if (r && r->status == 200) ++web_saves;
    }
    web_done = true;
  });

  int reads = 0, broken = 0, app_status = -1;
  bool app_done = false;
  std::string example;
  for (bool last = false; !last;) {
    // Computed before the read, so one more read happens after both writers have finished. That
    // final read checks the state they left behind.
    last = app_done && web_done;  // one more read after both writers have finished
    const std::string text = fmtest::read_file(list);
    // Parsing without exceptions yields a discarded value for text that does not parse.
    const json parsed = json::parse(text, nullptr, false);
    ++reads;
    if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 2) {
      ++broken;
      example = text;
    }
    // Polled without blocking. Once the child has been reaped its status is kept, and waitpid is
    // not called for it again.
    if (!app_done) app_done = ended(app, app_status);
  }
  // The web process is stopped only after the thread's last request has returned.
  cli.join();
  ::kill(web, SIGTERM);
  ::waitpid(web, nullptr, 0);
  unsetenv("FERRYMOUNT_WEBGUI_PORT");

  EXPECT_EQ(broken, 0) << example;
  EXPECT_TRUE(WIFEXITED(app_status) && WEXITSTATUS(app_status) == 0) << fmtest::read_file(logs / "app");
  EXPECT_EQ(web_saves, kSaves);
  // More than one read shows that the reader actually ran while the writers were saving.
  EXPECT_GT(reads, 1);
  std::cout << reads << " reads during " << kSaves << " saves by each writer" << std::endl;
  EXPECT_TRUE(json::parse(fmtest::read_file(list)).is_array());
}

}  // namespace
