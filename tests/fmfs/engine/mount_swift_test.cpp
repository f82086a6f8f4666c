// Files through a drive on the Swift cluster, checked with the swift client: the everyday
// commands on one shared mount, and writes and moves the service refuses on mounts of their own.
#include "mount_files_common.h"
#include "support/sqlite_reader.h"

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

// Moves a key that may only read is refused (a file, an empty folder) are given up after a few
// tries and told, on the terminal and in the log, with the service's reason; the items show
// under the names the service keeps, the unmount does not wait for them and lists them as
// refused, and the next mount has nothing left to send.
TEST_F(SwiftOwnMount, RefusedMovesAreGivenUpToldAndUndone) {
  ASSERT_TRUE(put("kept.txt", "kept bytes"));
  ASSERT_TRUE(put("shelf/", ""));
  ASSERT_EQ(client({"post", "-r", "test:tester3", container}).status, 0);
  user = "test:tester3";
  secret = "testing3";
  fm::keychain::store(host, user, secret);
  use_name(name);
  start();
  EXPECT_EQ(names_in(at("shelf")), std::set<std::string>{});  // a folder known to be empty moves
  RunResult moved = run({"mv", at("kept.txt").string(), at("moved.txt").string()});
  ASSERT_EQ(moved.status, 0) << moved.out;
  ASSERT_EQ(::rename(at("shelf").c_str(), at("shelf2").c_str()), 0) << std::strerror(errno);

  const std::vector<std::pair<std::string, std::string>> moves = {{"/kept.txt", "/moved.txt"}, {"/shelf", "/shelf2"}};
  for (const auto& [from, to] : moves) {
    const std::string told = "Refused by the service: moving " + from + " to " + to + " (permission denied). "
                             "It shows again as " + from + ", where the service has it.";
    EXPECT_TRUE(eventually([&] { return output().find(told) != std::string::npos; }, 60s)) << output();
    EXPECT_NE(engine_log().find("The service did not move " + from + " to " + to + " (permission denied)"),
              std::string::npos);
  }
  EXPECT_EQ(names_in(point), (std::set<std::string>{"kept.txt", "shelf"}));
  EXPECT_EQ(read_file(at("kept.txt")), "kept bytes");
  EXPECT_TRUE(fs::is_directory(at("shelf")));
  EXPECT_EQ(keys(), (std::set<std::string>{"kept.txt", "shelf/"}));

  EXPECT_EQ(unmount(), 1);
  const std::string said = output();
  EXPECT_NE(said.find("2 changes were refused by the service and are not on it:"), std::string::npos) << said;
  for (const char* listed : {"  /moved.txt", "  /shelf2"}) EXPECT_NE(said.find(listed), std::string::npos) << said;
  EXPECT_EQ(query(cache / "fmfs_files.db", "select path from FILES where dirty != 0"), std::vector<std::string>{});
  EXPECT_EQ(keys(), (std::set<std::string>{"kept.txt", "shelf/"}));
}

}  // namespace
}  // namespace fmtest
