// Files through a mounted drive, checked on the service with its own client. Most cases share
// one mount per service, each in a folder of its own; the cases about a mount's end have their
// own drives.
#include "mount_fixture.h"

#include <cstring>
#include <ctime>

namespace fmtest {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kOddNames = {"with space.txt", "colon:name", "back\\slash", "trailing.",
                                            "caf\xC3\xA9-nfc", "cafe\xCC\x81-nfd", "a:com.ferrymount.objectID"};

std::string sha256_of(const fs::path& file) { return run({"sha256sum", file.string()}).out.substr(0, 64); }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ls, cat, cp, mv, rm, mkdir and rmdir through the mount agree with the service. The folder
// "everyday" held "seen.txt" on the service before the drive was mounted.
void everyday_commands_agree(Drive& d, size_t big_size) {
  EXPECT_EQ(read_file(d.at("everyday/seen.txt")), "seen before the mount");

  TempDir staging("staging");
  write_file(staging / "big.bin", random_bytes(big_size, 3));
  ASSERT_EQ(run({"cp", (staging / "big.bin").string(), d.at("everyday/big.bin").string()}).status, 0);
  fs::create_directory(d.at("everyday/dir"));
  write_file(d.at("everyday/dir/a.txt"), "alpha");
  ASSERT_EQ(run({"mv", d.at("everyday/dir/a.txt").string(), d.at("everyday/b.txt").string()}).status, 0);
  ASSERT_EQ(run({"mkdir", d.at("everyday/gone").string()}).status, 0);
  ASSERT_EQ(run({"rmdir", d.at("everyday/gone").string()}).status, 0);
  ASSERT_EQ(run({"rm", d.at("everyday/seen.txt").string()}).status, 0);

  RunResult ls = run({"ls", "-a", d.at("everyday").string()});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(names_in(d.at("everyday")), (std::set<std::string>{"b.txt", "big.bin", "dir"})) << ls.out;

  EXPECT_TRUE(d.on_service("everyday/b.txt", "alpha"));
  EXPECT_TRUE(d.listed("everyday/seen.txt", false));
  EXPECT_TRUE(d.listed("everyday/dir/a.txt", false));
  ASSERT_TRUE(d.listed("everyday/big.bin", true, 120s));
  TempDir back("back");
  const fs::path copy = back / "big.bin";
  if (d.type == "swift") {
    ASSERT_EQ(d.client({"download", d.container, "everyday/big.bin", "-o", copy.string()}).status, 0);
  } else {
    ASSERT_EQ(d.client({"s3", "cp", "--quiet", "s3://" + d.container + "/everyday/big.bin", copy.string()}).status, 0);
  }
  EXPECT_EQ(sha256_of(copy), sha256_of(staging / "big.bin"));
  // The folder made and the one removed agree too (a folder is a key ending in "/").
  const std::set<std::string> keys = d.keys();
  EXPECT_EQ(keys.count("everyday/gone/"), 0u);
  EXPECT_EQ(keys.count("everyday/gone"), 0u);
}

// One mount of one drive for all the cases of a suite; what the cases read from the service is
// put there before the mount.
class SharedDrive {
 public:
  explicit SharedDrive(const std::string& type, const std::function<void(Drive&)>& populate) : drive(type) {
    why = drive.prepare();
    if (!why.empty()) return;
    populate(drive);
    drive.start();
    if (!served(drive.point)) why = "the drive did not mount: " + drive.output();
  }
  ~SharedDrive() {
    if (why.empty()) {
      EXPECT_EQ(drive.unmount(), 0) << drive.output();
    }
    drive.cleanup();
  }
  Drive drive;
  std::string why;
};

// --- s3rver ---

class S3Mount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new SharedDrive("s3", [](Drive& d) {
      ASSERT_TRUE(d.put("everyday/seen.txt", "seen before the mount"));
      TempDir staging("many");
      fs::create_directories(staging / "many");
      for (int i = 0; i < 1234; ++i) write_file(staging / "many" / ("f" + std::to_string(i)), std::to_string(i));
      ASSERT_EQ(d.client({"s3", "cp", "--recursive", "--quiet", (staging / "many").string(),
                          "s3://" + d.container + "/many"}).status, 0);
      for (const std::string& n : kOddNames) ASSERT_TRUE(d.put("oddin/" + n, n)) << n;
    });
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->why.empty()) GTEST_SKIP() << shared->why;
  }
  Drive& d() { return shared->drive; }
  static SharedDrive* shared;
};
SharedDrive* S3Mount::shared = nullptr;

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
  for (const std::string& n : kOddNames) EXPECT_TRUE(d().on_service("odd/" + n, n)) << n;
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
  EXPECT_TRUE(d().on_service("fds/growing", "first second"));
  EXPECT_TRUE(d().listed("fds/doomed", false));
  for (const std::string& key : d().keys()) EXPECT_EQ(key.find(".fuse_hidden"), std::string::npos) << key;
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
  EXPECT_TRUE(d().on_service("fail/file", "x"));
}

// --- the Swift cluster ---

class SwiftMount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new SharedDrive("swift", [](Drive& d) { ASSERT_TRUE(d.put("everyday/seen.txt", "seen before the mount")); });
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->why.empty()) GTEST_SKIP() << shared->why;
  }
  Drive& d() { return shared->drive; }
  static SharedDrive* shared;
};
SharedDrive* SwiftMount::shared = nullptr;

TEST_F(SwiftMount, EverydayCommandsAgreeWithTheService) { everyday_commands_agree(d(), 1000 * 1000); }

// --- the end of a mount: drives of their own ---

// Nothing written is lost: an unmount at once, or a kill, with the cache removed afterwards.
TEST_F(Mount, NothingWrittenIsLostByAnUnmountOrAKill) {
  for (bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "kill -9" : "unmount");
    const std::string tag = kill_it ? "k" : "u";
    start();
    const time_t written = std::time(nullptr);
    fs::create_directory(at(tag + "-dir"));
    write_file(at(tag + "-dir/file"), "bytes of " + tag);
    fs::create_directory(at(tag + "-empty"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(tag + "-dir/file").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    if (kill_it) {
      kill_process();
      start();  // sends what the store kept
      ASSERT_TRUE(on_service(tag + "-dir/file", "bytes of " + tag));
    }
    EXPECT_EQ(unmount(), 0) << output();
    fs::remove_all(cache);
    start();
    EXPECT_EQ(read_file(at(tag + "-dir/file")), "bytes of " + tag);
    EXPECT_EQ(fs::file_size(at(tag + "-dir/file")), 10u);
    EXPECT_TRUE(fs::is_directory(at(tag + "-empty")));
    // The service keeps no times of its own: a file's time is that of its upload.
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, written - 2);
    EXPECT_LE(st.st_mtim.tv_sec, std::time(nullptr) + 2);
    EXPECT_EQ(unmount(), 0) << output();
  }
}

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
  EXPECT_TRUE(on_service("accepted", "accepted bytes"));
  EXPECT_TRUE(wait_until([&] { return output().find("FERRYMOUNT_BACKGROUND_MESSAGE:" + file) != std::string::npos; }, 60s))
      << output();
  EXPECT_EQ(read_file(at(file.substr(1))), "refused bytes");
  EXPECT_EQ(unmount(), 1);
  EXPECT_NE(output().find("refused by the service"), std::string::npos) << output();
  EXPECT_FALSE(listed(file.substr(1), true, 1s));
}

}  // namespace
}  // namespace fmtest
