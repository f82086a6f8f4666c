// scripts/run with no drive configured, as the README has a new user run it: the demo bucket is
// mounted, shows its sample file, takes a new file, unmounts on Ctrl-C, and shows the new file
// again at the next run, which "scripts/run --unmount Demo" ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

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

// On a desktop the demo runs the application on the demo's own drive list. A drive the user adds
// there is kept: when the application ends it is in the user's drive list, and the next run
// shows the user's drives instead of the demo. The application here is a stand-in that adds a
// drive as the drive editor's save would, and notes which list it was given.
TEST(RunDemo, ADriveAddedDuringTheDesktopDemoGoesToTheUsersList) {
  if (!fs::exists(source_dir() / ".peers/node_modules/.bin/s3rver")) GTEST_SKIP() << "s3rver is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the demo's secret";
  const std::string script = (source_dir() / "scripts/run").string();
  TempDir build("app-build");
  const fs::path seen = build / "lists-seen";
  fs::create_directories(build / "Ferrymount");
  fs::create_directories(build / "platform/fileprovider");
  write_file(build / "Ferrymount/ferrymount",
             "#!/bin/sh\n"
             "dir=${FERRYMOUNT_DATA_DIR:-$XDG_DATA_HOME/Ferrymount}\n"
             "echo \"$dir\" >>'" + seen.string() + "'\n"
             "python3 -c 'import json,sys; p=sys.argv[1]; l=json.load(open(p)); "
             "l.append({\"name\": \"Work\", \"id\": \"work1\", \"stable_id\": \"8F9C2A52-3B7E-4D8F-9C1A-2E5B7D4F6A13\", "
             "\"type\": \"s3\", \"host\": \"https://s3.example.test\", \"username\": \"AKIAWORK\"}) "
             "if not any(r.get(\"id\") == \"work1\" for r in l) else None; json.dump(l, open(p, \"w\"))' "
             "\"$dir/favorites.json\"\n");
  write_file(build / "platform/fileprovider/ferrymount-fileproviderd", "#!/bin/sh\nexec sleep 600\n");
  for (const char* program : {"Ferrymount/ferrymount", "platform/fileprovider/ferrymount-fileproviderd"}) {
    fs::permissions(build / program, fs::perms::owner_all);
  }
  ScopedEnv env;
  env.set("DISPLAY", ":77");
  env.set("FM_APP_BUILD", build.path().string());
  const fs::path userList = fs::path(std::getenv("XDG_DATA_HOME")) / "Ferrymount/favorites.json";
  fs::remove(userList);

  const RunResult demo = run({script});
  ASSERT_EQ(demo.status, 0) << demo.out;
  EXPECT_NE(demo.out.find("The demo's drive list is"), std::string::npos) << demo.out;
  EXPECT_NE(demo.out.find("(Work) are now in your drive list " + userList.string()), std::string::npos) << demo.out;
  const auto mine = nlohmann::json::parse(read_file(userList));
  ASSERT_EQ(mine.size(), 1u) << mine;
  EXPECT_EQ(mine[0].value("name", ""), "Work");
  EXPECT_EQ(fs::status(userList).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The next run is the user's: the application gets the user's list, and the demo steps aside.
  const RunResult next = run({script});
  ASSERT_EQ(next.status, 0) << next.out;
  const std::string lists = read_file(seen);
  const std::string demoData = (fs::path(std::getenv("XDG_STATE_HOME")) / "Ferrymount/demo/data").string();
  EXPECT_EQ(lists, demoData + "\n" + userList.parent_path().string() + "\n");
  EXPECT_EQ(nlohmann::json::parse(read_file(userList)).size(), 1u);
}

}  // namespace
}  // namespace fmtest
