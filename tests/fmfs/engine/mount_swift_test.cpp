// Files through a drive on the Swift cluster, checked with the swift client: the everyday
// commands on one shared mount, and a write the service refuses on a mount of its own.
#include "mount_files_common.h"

namespace fmtest {
namespace {

// --- the Swift cluster ---

class SwiftMount : public SharedMountTest<SwiftMount> {
 protected:
  static void SetUpTestSuite() {
    shared = new SharedDrive("swift", [](Drive& d) {
      ASSERT_TRUE(d.put("everyday/seen.txt", "seen before the mount"));
      put_semantics_fixtures(d);
    });
  }
};

TEST_F(SwiftMount, EverydayCommandsAgreeWithTheService) { everyday_commands_agree(d(), 1000 * 1000); }

TEST_F(SwiftMount, TruncatingOpensReplaceContents) { truncating_opens_replace_contents(d()); }
TEST_F(SwiftMount, RenamedOpenFilesKeepTheirBytes) { renamed_open_files_keep_their_bytes(d()); }
TEST_F(SwiftMount, RenamedThenDeletedFilesStayGone) { renamed_then_deleted_files_stay_gone(d()); }
TEST_F(SwiftMount, FoldersMove) { folders_move(d()); }
TEST_F(SwiftMount, EmptyFoldersMove) { empty_folders_move(d()); }
TEST_F(SwiftMount, TrailingWhiteSpaceIsKept) { trailing_white_space_is_kept(d()); }
TEST_F(SwiftMount, UnsupportedOperationsAreRefused) { unsupported_operations_are_refused(d()); }
TEST_F(SwiftMount, UnlistedFoldersMoveWhole) { unlisted_folders_move_whole(d()); }
TEST_F(SwiftMount, MovedThenDeletedFilesStayGone) { moved_then_deleted_files_stay_gone(d()); }
TEST_F(SwiftMount, DatabasesWorkOnTheMount) { databases_work_on_the_mount(d()); }

// A write the service refuses is told to the user, stays in the drive's store, and the mount
// ends with a failure.
class SwiftOwnMount : public Mount {
 protected:
  SwiftOwnMount() { type = "swift"; }
};

TEST_F(SwiftOwnMount, AWriteTheServiceRefusesIsReportedAndKept) {
  start();
  // The service takes object names of up to 1,024 bytes.
  std::string folder;
  for (int i = 0; i < 4; ++i) folder += "/" + std::string(200, static_cast<char>('a' + i));
  fs::create_directories(at(folder.substr(1)));
  const std::string file = folder + "/" + std::string(240, 'z');
  write_file(at(file.substr(1)), "refused bytes");
  write_file(at("accepted"), "accepted bytes");
  EXPECT_TRUE(holds({{"accepted", "accepted bytes"}})) << seen();
  EXPECT_TRUE(eventually([&] { return output().find("Refused by the service: " + file) != std::string::npos; }, 60s))
      << output();
  EXPECT_EQ(read_file(at(file.substr(1))), "refused bytes");
  EXPECT_EQ(unmount(), 1);
  EXPECT_NE(output().find("refused by the service"), std::string::npos) << output();
  EXPECT_EQ(objects().count(file.substr(1)), 0u);
}

TEST_F(SwiftOwnMount, FsyncedBytesSurviveAKill) { fsynced_bytes_survive_a_kill(*this); }

}  // namespace
}  // namespace fmtest
