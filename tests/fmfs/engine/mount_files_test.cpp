// Files through a drive on s3rver, checked with awscli. The cases share one mount, each in a
// folder of its own.
#include <atomic>
#include <cstring>

#include "mount_files_common.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kOddNames = {"with space.txt", "colon:name", "back\\slash", "trailing.",
                                            "caf\xC3\xA9-nfc", "cafe\xCC\x81-nfd", "a:com.ferrymount.objectID"};

// --- s3rver ---

class S3Mount : public SharedMountTest<S3Mount> {
 protected:
  static void SetUpTestSuite() {
    shared = new SharedDrive("s3", [](Drive& d) {
      // One upload of everything the cases read from the service.
      TempDir staging("populate");
      fs::create_directories(staging / "everyday");
      fs::create_directories(staging / "many");
      fs::create_directories(staging / "oddin");
      write_file(staging / "everyday" / "seen.txt", "seen before the mount");
      for (int i = 0; i < 1234; ++i) write_file(staging / "many" / ("f" + std::to_string(i)), std::to_string(i));
      for (const std::string& n : kOddNames) write_file(staging / "oddin" / n, n);
      fs::create_directories(staging / "alone" / "sub");
      for (int i = 0; i < 100; ++i) write_file(staging / "alone" / ("f" + std::to_string(i)), std::to_string(i));
      write_file(staging / "alone" / "abc", "abc");
      write_file(staging / "alone" / "sub" / "inner", "inner");
      ASSERT_EQ(d.client({"s3", "cp", "--recursive", "--quiet", staging.path().string(), "s3://" + d.container}).status, 0);
      put_semantics_fixtures(d);
    });
  }
};

TEST_F(S3Mount, EverydayCommandsAgreeWithTheService) { everyday_commands_agree(d(), 100 * 1000 * 1000); }

TEST_F(S3Mount, LargeFoldersListCompletely) {
  EXPECT_EQ(names_in(d().at("many")).size(), 1234u);
  EXPECT_EQ(read_file(d().at("many/f1233")), "1233");
}

// Odd names round-trip both ways, byte for byte: names made through the mount are the keys on
// the service, and keys made on the service are the names in the mount.
TEST_F(S3Mount, OddNamesRoundTrip) {
  fs::create_directory(d().at("odd"));
  for (const std::string& n : kOddNames) write_file(d().at("odd/" + n), n);
  std::map<std::string, std::string> expected_objects;
  for (const std::string& n : kOddNames) expected_objects["odd/" + n] = n;
  EXPECT_TRUE(d().holds(expected_objects)) << d().seen();
  const std::set<std::string> expected(kOddNames.begin(), kOddNames.end());
  EXPECT_EQ(names_in(d().at("odd")), expected);

  EXPECT_EQ(names_in(d().at("oddin")), expected);
  for (const std::string& n : kOddNames) EXPECT_EQ(read_file(d().at("oddin/" + n)), n) << n;
}

TEST_F(S3Mount, OpenDescriptorsKeepTheirBytes) {
  fs::create_directory(d().at("fds"));
  // Unlinked while open: still readable, and its size known, through the descriptor.
  write_file(d().at("fds/doomed"), "still here");
  int fd = ::open(d().at("fds/doomed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(d().at("fds/doomed").c_str()), 0);
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, 10), "still here");
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(names_in(d().at("fds")), std::set<std::string>{});  // no stand-in name shows
  ::close(fd);
  EXPECT_FALSE(fs::exists(d().at("fds/doomed")));

  // Read while written; a duplicate closed before the last write loses nothing.
  int w = ::open(d().at("fds/growing").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "first ", 6), 6);
  int r = ::open(d().at("fds/growing").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 6);
  ::close(::dup(w));
  ASSERT_EQ(::write(w, "second", 6), 6);
  ::close(w);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 12);
  ::close(r);
  EXPECT_TRUE(d().holds({{"fds/growing", "first second"}}, {"fds/doomed"})) << d().seen();
  for (const auto& [key, md5] : d().objects("fds/")) EXPECT_EQ(key.find(".fuse_hidden"), std::string::npos) << key;
}

// A large file goes up in parts while it is written; one written back over bytes that went
// already arrives whole all the same, with its last bytes, and so does one written straight.
TEST_F(S3Mount, FilesWrittenBackOverSentBytesArriveWhole) {
  fs::create_directory(d().at("parts"));
  constexpr size_t kPiece = 1 << 20;
  std::map<std::string, std::string> expected;
  for (const bool back : {true, false}) {
    const std::string name = back ? "parts/back" : "parts/straight";
    std::string data = random_bytes(40 * kPiece, back ? 11 : 12);
    const int fd = ::open(d().at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < data.size(); at += kPiece)
      ASSERT_EQ(::pwrite(fd, data.data() + at, kPiece, static_cast<off_t>(at)), static_cast<ssize_t>(kPiece));
    if (back) {
      ASSERT_EQ(::pwrite(fd, "changed", 7, 100), 7);
      data.replace(100, 7, "changed");
      const std::string more = random_bytes(kPiece, 13);
      ASSERT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(data.size())), static_cast<ssize_t>(more.size()));
      data += more;
    }
    ASSERT_EQ(::close(fd), 0);
    expected[name] = data;
  }
  EXPECT_TRUE(d().holds(expected, {}, 120s)) << d().seen();
}

TEST_F(S3Mount, TruncatingOpensReplaceContents) { truncating_opens_replace_contents(d()); }
TEST_F(S3Mount, RenamedOpenFilesKeepTheirBytes) { renamed_open_files_keep_their_bytes(d()); }
TEST_F(S3Mount, RenamedThenDeletedFilesStayGone) { renamed_then_deleted_files_stay_gone(d()); }
TEST_F(S3Mount, FoldersMove) { folders_move(d()); }
TEST_F(S3Mount, TrailingWhiteSpaceIsKept) { trailing_white_space_is_kept(d()); }
TEST_F(S3Mount, UnsupportedOperationsAreRefused) { unsupported_operations_are_refused(d()); }

// A name in a folder the mount never listed is asked of the service alone: the file opens and
// reads, a folder without a marker is found and lists, a name that only begins others is not
// there, and the folder is not listed for it (an object removed behind the mount's back after
// the first look is not shown from a listing). The folder's own listing is still complete.
TEST_F(S3Mount, NamesInFoldersNeverListedAreLookedUpAlone) {
  struct stat alone {};
  ASSERT_EQ(::stat(d().at("alone/f7").c_str(), &alone), 0);
  EXPECT_EQ(read_file(d().at("alone/f7")), "7");
  ASSERT_EQ(d().client({"s3", "rm", "--quiet", "s3://" + d().container + "/alone/f8"}).status, 0);
  struct stat st{};
  errno = 0;
  EXPECT_NE(::stat(d().at("alone/f8").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_NE(::stat(d().at("alone/ab").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  // Names found this way serve as programs use files: a shell's ">" over a file two levels down
  // and a file renamed while open, both read back by the service's own client.
  ASSERT_EQ(write_through(d().at("alone/sub/inner"), "replaced", O_TRUNC), 0);
  const int open_fd = ::open(d().at("alone/f9").c_str(), O_RDONLY);
  ASSERT_GE(open_fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(d().at("alone/f9").c_str(), d().at("alone/f9.moved").c_str()), 0) << std::strerror(errno);
  char byte = 0;
  EXPECT_EQ(::pread(open_fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, '9');
  ::close(open_fd);
  EXPECT_TRUE(d().holds({{"alone/sub/inner", "replaced"}, {"alone/f9.moved", "9"}}, {"alone/f9"})) << d().seen();
  ASSERT_EQ(::stat(d().at("alone/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(names_in(d().at("alone/sub")), std::set<std::string>{"inner"});
  const std::set<std::string> names = names_in(d().at("alone"));
  EXPECT_EQ(names.size(), 101u);  // f0..f99 without f8 (f9 as f9.moved), abc and sub
  EXPECT_TRUE(names.count("abc") && names.count("sub") && names.count("f99") && !names.count("f8"));
  EXPECT_TRUE(names.count("f9.moved") && !names.count("f9"));
  // The file looked up alone is described as the listing describes it.
  struct stat listed {};
  ASSERT_EQ(::stat(d().at("alone/f7").c_str(), &listed), 0);
  EXPECT_EQ(listed.st_size, alone.st_size);
  EXPECT_EQ(listed.st_mtime, alone.st_mtime);
  EXPECT_EQ(listed.st_mode, alone.st_mode);
}

TEST_F(S3Mount, UnlistedFoldersMoveWhole) { unlisted_folders_move_whole(d()); }
TEST_F(S3Mount, MovedThenDeletedFilesStayGone) { moved_then_deleted_files_stay_gone(d()); }
TEST_F(S3Mount, DatabasesWorkOnTheMount) { databases_work_on_the_mount(d()); }

TEST_F(Mount, FsyncedBytesSurviveAKill) { fsynced_bytes_survive_a_kill(*this); }

// Files just written are all listed at once and stay listed while they go up to the service,
// round after round: the listings the mount asks for meanwhile (one may be asked for before an
// upload ends and merged after it) never drop one.
TEST_F(S3Mount, WrittenFilesAreAllListedWhileTheyGoUp) {
  constexpr size_t kFiles = 1234;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = "listed" + std::to_string(round);
    fs::create_directory(d().at(folder));
    std::map<std::string, std::string> written;
    for (size_t i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i);
      write_file(d().at(folder + "/" + name), name);
      written[folder + "/" + name] = name;
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> looks{0};
    std::string short_listing;  // the first listing that missed a file
    std::thread lister([&] {
      while (!stop.load()) {
        const size_t n = names_in(d().at(folder)).size();
        if (n != kFiles && short_listing.empty()) short_listing = std::to_string(n) + " names at look " + std::to_string(looks.load());
        ++looks;
        std::this_thread::sleep_for(50ms);
      }
    });
    // However slowly they go, the files keep arriving: it fails only once two minutes pass in
    // which the service gained none of them.
    const bool sent = d().holds(written, {}, 120s);
    // Listings asked for just before the last upload ended are merged a little later.
    const size_t seen_then = looks.load();
    eventually([&] { return looks.load() >= seen_then + 100; }, 60s);
    stop = true;
    lister.join();
    ASSERT_TRUE(sent) << d().seen().size();
    EXPECT_EQ(short_listing, "") << looks.load() << " looks";
    EXPECT_EQ(read_file(d().at(folder + "/f1233")), "f1233");
  }
}

// The terminal tells of moves the service made, never of one it could not make (the file had
// gone from the service meanwhile: the move is taken back) or of one dropped with its file
// before it was sent.
TEST_F(S3Mount, OnlyMovesTheServiceMadeAreReported) {
  fs::create_directory(d().at("told"));
  auto mv = [&](const std::string& a, const std::string& b) {
    return ::rename(d().at("told/" + a).c_str(), d().at("told/" + b).c_str());
  };
  // The mount learns of the deletion on the service when it lists the folder: the move must
  // come first, so a try whose source the mount already misses is made again.
  std::string vanished;
  for (int attempt = 0; attempt < 5 && vanished.empty(); ++attempt) {
    const std::string name = "vanished" + std::to_string(attempt);
    ASSERT_EQ(write_through(d().at("told/" + name), name, O_CREAT), 0);
    ASSERT_TRUE(d().holds({{"told/" + name, name}})) << d().seen();
    ASSERT_EQ(d().client({"s3api", "delete-object", "--bucket", d().container, "--key", "told/" + name}).status, 0);
    if (mv(name, name + ".2") == 0) vanished = name;
  }
  ASSERT_FALSE(vanished.empty());
  for (const std::string name : {"kept", "dropped"}) ASSERT_EQ(write_through(d().at("told/" + name), name, O_CREAT), 0);
  ASSERT_TRUE(d().holds({{"told/kept", "kept"}, {"told/dropped", "dropped"}})) << d().seen();
  ASSERT_EQ(mv("dropped", "dropped.2"), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink(d().at("told/dropped.2").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return fs::exists(d().at("told/" + vanished)); }, 60s)) << d().output();
  ASSERT_EQ(mv("kept", "kept.2"), 0) << std::strerror(errno);
  EXPECT_TRUE(d().holds({{"told/kept.2", "kept"}}, {"told/kept", "told/dropped", "told/dropped.2", "told/" + vanished + ".2"}))
      << d().seen();
  // Told after the two before it were settled.
  EXPECT_TRUE(eventually([&] { return d().output().find("Renamed to /told/kept.2") != std::string::npos; }, 150s))
      << d().output();
  EXPECT_EQ(d().output().find("Renamed to /told/" + vanished + ".2"), std::string::npos) << d().output();
  EXPECT_EQ(d().output().find("Renamed to /told/dropped.2"), std::string::npos) << d().output();
}

// A move the service cannot make (s3rver copies no key holding "#": it answers that it has no
// such key) is told, on the terminal and in the log, and the file shows again under the name the
// service keeps.
TEST_F(S3Mount, MovesTheServiceCannotMakeAreToldAndUndone) {
  fs::create_directory(d().at("hash"));
  ASSERT_EQ(write_through(d().at("hash/hash#x"), "hashed", O_CREAT), 0);
  ASSERT_TRUE(d().holds({{"hash/hash#x", "hashed"}})) << d().seen();
  RunResult moved = run({"mv", d().at("hash/hash#x").string(), d().at("hash/hash#x.2").string()});
  ASSERT_EQ(moved.status, 0) << moved.out;
  const std::string told = "Refused by the service: moving /hash/hash#x to /hash/hash#x.2 (not found). "
                           "It shows again as /hash/hash#x, where the service has it.";
  EXPECT_TRUE(eventually([&] { return d().output().find(told) != std::string::npos; }, 60s)) << d().output();
  EXPECT_NE(engine_log().find("The service did not move /hash/hash#x to /hash/hash#x.2 (not found)"), std::string::npos);
  EXPECT_EQ(names_in(d().at("hash")), std::set<std::string>{"hash#x"});
  EXPECT_EQ(read_file(d().at("hash/hash#x")), "hashed");
  EXPECT_TRUE(d().holds({{"hash/hash#x", "hashed"}}, {"hash/hash#x.2"})) << d().seen();
}

TEST_F(S3Mount, FailuresAreNeverReportedAsSuccess) {
  fs::create_directory(d().at("fail"));
  fs::create_directory(d().at("fail/folder"));
  write_file(d().at("fail/file"), "x");
  // Renaming a file over a folder fails, and both stay.
  EXPECT_NE(::rename(d().at("fail/file").c_str(), d().at("fail/folder").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(d().at("fail/folder")));
  EXPECT_EQ(read_file(d().at("fail/file")), "x");
  // Items that do not exist cannot be truncated or get times.
  EXPECT_NE(::truncate(d().at("fail/missing").c_str(), 0), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  EXPECT_NE(::utimensat(AT_FDCWD, d().at("fail/missing").c_str(), times, 0), 0);
  EXPECT_TRUE(d().holds({{"fail/file", "x"}})) << d().seen();
}

}  // namespace
}  // namespace fmtest
