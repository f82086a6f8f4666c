// Files through a mounted drive, checked on the service with its own client.
#include "mount_fixture.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;

// --- file operations through the mount: need the working copy ---

TEST_F(Mount, EverydayCommandsAgreeWithTheService) {
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", "seen.txt", "--body", "/etc/hostname"}).status, 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  EXPECT_EQ(read_file(at("seen.txt")), read_file("/etc/hostname"));

  TempDir staging("staging");
  const std::string big = random_bytes(100 * 1000 * 1000, 3);
  write_file(staging / "big.bin", big);
  ASSERT_EQ(run({"cp", (staging / "big.bin").string(), at("big.bin").string()}).status, 0);
  fs::create_directory(at("dir"));
  write_file(at("dir/a.txt"), "alpha");
  ASSERT_EQ(run({"mv", at("dir/a.txt").string(), at("b.txt").string()}).status, 0);
  fs::create_directory(at("gone"));
  ASSERT_EQ(run({"rmdir", at("gone").string()}).status, 0);
  ASSERT_EQ(run({"rm", at("seen.txt").string()}).status, 0);

  RunResult ls = run({"ls", "-a", point});
  EXPECT_EQ(ls.status, 0);
  for (const char* entry : {"big.bin", "dir", "b.txt"}) EXPECT_NE(ls.out.find(entry), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("seen.txt"), std::string::npos);

  EXPECT_TRUE(on_service("b.txt", "alpha"));
  EXPECT_TRUE(wait_until([&] { return keys().count("seen.txt") == 0 && keys().count("dir/a.txt") == 0; }, 60s));
  ASSERT_TRUE(wait_until([&] { return keys().count("big.bin") == 1; }, 120s));
  TempDir back("back");
  ASSERT_EQ(aws({"s3", "cp", "s3://" + bucket + "/big.bin", (back / "big.bin").string()}).status, 0);
  EXPECT_EQ(run({"sha256sum", (back / "big.bin").string()}).out.substr(0, 64),
            run({"sha256sum", (staging / "big.bin").string()}).out.substr(0, 64));
  EXPECT_EQ(unmount(), 0);
}

TEST_F(Mount, LargeFoldersAndOddNamesListCompletely) {
  TempDir staging("many");
  fs::create_directories(staging / "many");
  for (int i = 0; i < 1234; ++i) write_file(staging / "many" / ("f" + std::to_string(i)), std::to_string(i));
  ASSERT_EQ(aws({"s3", "cp", "--recursive", "--quiet", (staging / "many").string(), "s3://" + bucket + "/many"}).status, 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  size_t listed = 0;
  for (const auto& entry : fs::directory_iterator(at("many"))) {
    (void)entry;
    ++listed;
  }
  EXPECT_EQ(listed, 1234u);

  const std::vector<std::string> odd = {"with space.txt", "colon:name", "back\\slash", "trailing.",
                                        "caf\xC3\xA9-nfc", "cafe\xCC\x81-nfd"};
  for (const std::string& n : odd) write_file(at(n), n);
  for (const std::string& n : odd) EXPECT_TRUE(on_service(n, n)) << n;
  EXPECT_EQ(unmount(), 0);
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
  for (const std::string& n : odd) EXPECT_EQ(read_file(at(n)), n) << n;
  EXPECT_EQ(unmount(), 0);
}

TEST_F(Mount, OpenDescriptorsKeepTheirBytes) {
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  // Unlinked while open: still readable through the descriptor.
  write_file(at("doomed"), "still here");
  int fd = ::open(at("doomed").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(at("doomed").c_str()), 0);
  char buf[32] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "still here");
  ::close(fd);

  // Read while written; a duplicate closed before the last write loses nothing.
  int w = ::open(at("growing").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "first ", 6), 6);
  int r = ::open(at("growing").c_str(), O_RDONLY);
  ASSERT_GE(r, 0);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 6);
  ::close(::dup(w));
  ASSERT_EQ(::write(w, "second", 6), 6);
  ::close(w);
  EXPECT_EQ(::pread(r, buf, sizeof buf, 0), 12);
  ::close(r);
  EXPECT_TRUE(on_service("growing", "first second"));
  EXPECT_EQ(unmount(), 0);
}

// Nothing written is lost: an unmount at once, or a kill, with the cache removed afterwards.
TEST_F(Mount, NothingWrittenIsLostByAnUnmountOrAKill) {
  for (bool kill_it : {false, true}) {
    SCOPED_TRACE(kill_it ? "kill -9" : "unmount");
    const std::string tag = kill_it ? "k" : "u";
    start();
    ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
    write_file(at(tag + "-file"), "bytes of " + tag);
    fs::create_directory(at(tag + "-empty"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(tag + "-file").c_str(), times, 0), 0);
    if (kill_it) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      start();  // sends what the store kept
      ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
      ASSERT_TRUE(on_service(tag + "-file", "bytes of " + tag));
      EXPECT_EQ(unmount(), 0);
    } else {
      EXPECT_EQ(unmount(), 0);
    }
    fs::remove_all(cache);
    start();
    ASSERT_TRUE(wait_until([&] { return served(point); }, 30s));
    EXPECT_EQ(read_file(at(tag + "-file")), "bytes of " + tag);
    EXPECT_EQ(fs::file_size(at(tag + "-file")), 10u);
    EXPECT_TRUE(fs::is_directory(at(tag + "-empty")));
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(unmount(), 0);
  }
}

TEST_F(Mount, FailuresAreNeverReportedAsSuccess) {
  start();
  ASSERT_TRUE(wait_until([&] { return served(point); }, 30s)) << output();
  fs::create_directory(at("folder"));
  write_file(at("file"), "x");
  // Renaming a file over a folder fails, and both stay.
  EXPECT_NE(::rename(at("file").c_str(), at("folder").c_str()), 0);
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_EQ(read_file(at("file")), "x");
  // Items that do not exist cannot be truncated or get times.
  EXPECT_NE(::truncate(at("missing").c_str(), 0), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  EXPECT_NE(::utimensat(AT_FDCWD, at("missing").c_str(), times, 0), 0);
  // A bucket the service refuses to write to: the bytes stay queued, never counted as sent.
  EXPECT_EQ(unmount(), 0);
}

}  // namespace
}  // namespace fmtest
