// scripts/run with no drive configured, as the README has a new user run it: the demo bucket is
// mounted, shows its sample file, takes a new file, unmounts on Ctrl-C, and shows the new file
// again at the next run, which "scripts/run --unmount Demo" ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/DriveOptions.h"
#include "engine/Mount.h"
#include "support/terminal_session.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunDemo, MountsTheSampleBucketKeepsChangesAndUnmounts) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  if (!fs::exists(source_dir() / ".peers/node_modules/.bin/s3rver")) GTEST_SKIP() << "s3rver is not installed";
  const std::string script = (source_dir() / "scripts/run").string();
  // The command-line demo: without a desktop.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The test's own build of fmfs stands in for the script's release build.
  ::setenv("FM_FMFS", (std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs").c_str(), 1);
  const fs::path point = fm::mount_path_for("Demo");
  struct Unmount {
    fs::path p;
    ~Unmount() {
      if (fm::mounted_points().count(p.string())) fm::fusermount_unmount(p.string(), true);
    }
  } unmount{point};

  {
    TerminalSession user({script});
    ASSERT_TRUE(user.wait_for("Mounted Demo at " + point.string(), 120s)) << user.screen();
    EXPECT_TRUE(eventually([&] { return fs::exists(point / "hello.txt"); }, 30s));
    EXPECT_EQ(read_file(point / "hello.txt"), "Hello from the Ferrymount demo bucket.\n");
    write_file(point / "mine.txt", "kept between runs\n");
    EXPECT_TRUE(user.wait_for("Sent /mine.txt")) << user.screen();
    user.interrupt();
    EXPECT_EQ(user.wait_exit(), 0) << user.screen();
    EXPECT_NE(user.screen().find("Unmounted Demo"), std::string::npos) << user.screen();
    EXPECT_EQ(user.screen().find("thread=\""), std::string::npos) << user.screen();
  }
  EXPECT_FALSE(fm::mounted_points().count(point.string()));

  TerminalSession again({script});
  ASSERT_TRUE(again.wait_for("Mounted Demo at " + point.string(), 120s)) << again.screen();
  EXPECT_TRUE(eventually([&] { return fs::exists(point / "mine.txt"); }, 30s));
  EXPECT_EQ(read_file(point / "mine.txt"), "kept between runs\n");
  RunResult stop = run({script, "--unmount", "Demo"});
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(again.wait_exit(), 0) << again.screen();
  EXPECT_FALSE(fm::mounted_points().count(point.string()));
}

}  // namespace
}  // namespace fmtest
