// The file-system adapter's own rules, without a mount: what it answers before or instead of
// the working copy, the preview-helper filter and the mount options.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/FmFS.h"
#include "engine/FuseAdapter.h"
#include "engine/Mount.h"
#include "support/test_support.h"

extern char** environ;

namespace fm {
namespace {

// A drive whose store and working copy exist but which never signs in.
FmFS* offline_drive() {
  static FmFS* drive = [] {
    auto made = std::make_unique<FmFS>();
    made->options = {{"type", "s3"}, {"id", "ADAPTER-TEST"}, {"name", "Adapter"},
                     {"host", "http://127.0.0.1:9"}, {"username", "u"}, {"deferAuthorization", "1"}};
    FmFS* kept = keep_alive(std::move(made));
    EXPECT_EQ(kept->init(), 0);
    return kept;
  }();
  return drive;
}

TEST(FuseAdapter, SystemFoldersAndAttributesAreAnsweredByTheEngine) {
  FmFS* drive = offline_drive();
  setup_fuse(drive);
  struct stat st {};
  EXPECT_EQ(drive->getattr_("/.Trashes", &st), -ENOENT);
  EXPECT_EQ(fy_oper.mkdir("/.Trashes", 0755), -EPERM);
  EXPECT_EQ(fy_oper.mkdir("/.TemporaryItems", 0755), -EPERM);
  EXPECT_EQ(fy_oper.mkdir("/.TemporaryItems/sub", 0755), -EPERM);
  // Only the top-level folder of that name is refused; deeper ones go to the working copy.
  EXPECT_NE(fy_oper.mkdir("/a/.TemporaryItems", 0755), -EPERM);
  char buf[16];
  for (const char* path : {"/", "/x", "/a/b"}) {
    EXPECT_EQ(fy_oper.getxattr(path, "com.apple.quarantine", buf, sizeof buf), -EPERM) << path;
  }
  // Swapping names and refusing to replace are not offered; record locks are left to the kernel.
  EXPECT_EQ(fy_oper.rename("/a", "/b", RENAME_EXCHANGE), -EINVAL);
  EXPECT_EQ(fy_oper.rename("/a", "/b", RENAME_NOREPLACE), -EINVAL);
  EXPECT_EQ(fy_oper.lock, nullptr);
  // Every operation the kernel sends has its adapter; the extended ones of the original
  // platform have no slot here.
  for (const void* op : {(const void*)fy_oper.getattr, (const void*)fy_oper.readdir, (const void*)fy_oper.chmod,
                         (const void*)fy_oper.chown, (const void*)fy_oper.truncate, (const void*)fy_oper.utimens,
                         (const void*)fy_oper.create, (const void*)fy_oper.write, (const void*)fy_oper.release,
                         (const void*)fy_oper.statfs, (const void*)fy_oper.setxattr, (const void*)fy_oper.listxattr}) {
    EXPECT_NE(op, nullptr);
  }
  EXPECT_EQ(fy_oper.access, nullptr);
}

TEST(FuseAdapter, DriveConnectedIsToldOnce) {
  FmFS* drive = offline_drive();
  drive->drive_connected_sent = 0;
  testing::internal::CaptureStdout();
  struct statvfs sv {};
  drive->statfs_("/", &sv);
  struct fuse_file_info fi {};
  if (drive->opendir_("/", &fi) == 0) drive->releasedir_("/", &fi);
  drive->statfs_("/", &sv);
  const std::string out = testing::internal::GetCapturedStdout();
  size_t count = 0;
  for (size_t at = out.find("drive_connected"); at != std::string::npos; at = out.find("drive_connected", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << out;
}

TEST(FuseAdapter, PreviewHelpersAreRefusedByTheNameTheyRunUnder) {
  struct Case {
    const char* name;
    int expected;
  };
  for (const Case& c : {Case{"QuickLookSatellite", -EIO}, Case{"QuickLookUIService", -EIO},
                        Case{"ExternalQuickLookSatellite", -EPERM}, Case{"cat", 0},
                        Case{"QuickLookSatellit", 0}, Case{"", 0}}) {
    EXPECT_EQ(preview_refusal(c.name), c.expected) << c.name;
  }
  // The name comes from the process's first argument, whole (beyond the 15 characters the
  // kernel keeps as its command name).
  std::vector<std::string> words = {"/bin/sleep", "5"};
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/ExternalQuickLookSatellite"), words[1].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ), 0);
  std::string seen;
  for (int i = 0; i < 100 && (seen = process_name(pid)) != "ExternalQuickLookSatellite"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "ExternalQuickLookSatellite");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(process_name(pid), "");
}

TEST(FuseAdapter, VolumeNameIsEscapedForTheMountOptions) {
  EXPECT_EQ(fuse_option_value("Work"), "Work");
  EXPECT_EQ(fuse_option_value("a,b\\c"), "a\\,b\\\\c");
  EXPECT_EQ(fuse_option_value("x,allow_other"), "x\\,allow_other");
}

}  // namespace
}  // namespace fm
