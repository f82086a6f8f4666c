// The Linux stand-in of the application's legacy utility class: folders in their Linux places,
// release tests for a current release, no privileged command ever run, and a FUSE check that
// only looks.
#include "connection/MUtility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace {

TEST(MUtility, FoldersAreTheXdgPlacesWithAFinalSlash) {
  std::string home = std::getenv("HOME");
  EXPECT_EQ(fm::FerrymountSupportDirectory(), home + "/.local/share/Ferrymount/");
  EXPECT_EQ(fm::FerrymountCachesDirectory(), home + "/.cache/Ferrymount/");
}

TEST(MUtility, ReleaseTestsAnswerForACurrentRelease) {
  EXPECT_TRUE(fm::MUtility::isTigerOrBetter());
  EXPECT_TRUE(fm::MUtility::isLeopardOrBetter());
  EXPECT_TRUE(fm::MUtility::isLionOrBetter());
  EXPECT_TRUE(fm::MUtility::isMavericksOrBetter());
  EXPECT_TRUE(fm::MUtility::isYosemiteOrBetter());
  EXPECT_FALSE(fm::MUtility::isTiger());
}

TEST(MUtility, SudoCommandRunsNothing) {
  fmtest::TempDir dir;
  const auto marker = dir / "ran";
  // Were the command run, touch would create the marker.
  EXPECT_EQ(fm::MUtility::sudoCommand("/usr/bin/touch", {marker.string()}), fm::MUtility::kAuthorizationDenied);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(MUtility, FuseCheckNeedsTheDeviceAndASetuidRootHelper) {
  fmtest::TempDir dir;
  const auto plain = dir / "fusermount3";
  fmtest::write_file(plain, "#!/bin/sh\n");
  // Set-uid, but not owned by root (tests may run as root: hand the file to "nobody").
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(plain.c_str(), 65534, 65534), 0);
  }
  ::chmod(plain.c_str(), 04755);
  const int32_t denied = fm::MUtility::kAuthorizationDenied;

  EXPECT_EQ(fm::MUtility::FMFSCheckPermissions((dir / "no-device").string(), {"/usr/bin/fusermount3"}), denied);
  EXPECT_EQ(fm::MUtility::FMFSCheckPermissions(plain.string(), {"/usr/bin/fusermount3"}), denied)
      << "a regular file is no device";
  EXPECT_EQ(fm::MUtility::FMFSCheckPermissions("/dev/null", {plain.string()}), denied)
      << "a helper not owned by root";
  EXPECT_EQ(fm::MUtility::FMFSCheckPermissions("/dev/null", {(dir / "missing").string()}), denied);

  struct stat st {};
  if (::stat("/usr/bin/fusermount3", &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID)) {
    EXPECT_EQ(fm::MUtility::FMFSCheckPermissions("/dev/null", {plain.string(), "/usr/bin/fusermount3"}), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "no-device")) << "the check installs nothing";
}

}  // namespace
