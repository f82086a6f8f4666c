// The life of a command-line mount: mount, unmount, stale mounts, the parent watchdog, and
// nothing written lost at its end.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include <sys/prctl.h>

#include "mount_fixture.h"
#include "support/sqlite_reader.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;

// --- the mount's own life: works with any working copy ---

// A drive name holding shell text is only ever a file name: nothing runs on mount or unmount,
// the unmount really unmounts, and unmounting again is an error.
TEST_F(Mount, ShellTextInTheNameRunsNothingAndUnmountReallyUnmounts) {
  // The marker lies in a short folder of its own: the name holds its path three times and must
  // stay a valid file name (255 bytes) wherever the tests are built.
  char folder[] = "/tmp/fmran.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path marker = fs::path(folder) / "r";
  struct Remove {
    fs::path p;
    ~Remove() { std::error_code ec; fs::remove_all(p, ec); }
  } remove{folder};
  use_name("x\"; touch " + marker.string() + "; echo \"$(touch " + marker.string() + ")`touch " +
           marker.string() + "`");
  start();
  const std::string mountinfo = read_file("/proc/self/mountinfo");
  EXPECT_NE(mountinfo.find("fuse.ferrymount"), std::string::npos);
  EXPECT_EQ(unmount(), 0) << output();
  EXPECT_FALSE(fs::exists(marker));
  RunResult again = run_both({fmfs(), "--unmount", name}, temp.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("is not mounted"), std::string::npos) << again.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Mount, StaleMountOfAKilledProcessIsClearedAndTheDriveMountsAgain) {
  start();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  ASSERT_TRUE(mounted(point));
  // A second mount while one serves is refused; the stale one is cleared.
  start();
  EXPECT_NE(output().find("Clearing the mount left at"), std::string::npos) << output();
  EXPECT_TRUE(mounted(point));
  RunResult twice = run_both({fmfs(), "--mount", name, "--foreground"}, temp.path());
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.out.find("already mounted"), std::string::npos) << twice.out;
  EXPECT_EQ(run({fmfs(), "--unmount-all"}).status, 0);
  EXPECT_EQ(wait_status(pid), 0);
  pid = -1;
  EXPECT_FALSE(mounted(point));
}

// The mount ends by itself once the program that started it in the foreground is gone.
TEST_F(Mount, ParentsDeathUnmounts) {
  const pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    spawn({fmfs(), "--mount", name, "--foreground"}, temp.path() / "engine.out");
    for (;;) ::pause();
  }
  struct Ends {
    pid_t pid;
    ~Ends() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  };
  {
    const Ends starter_ends{starter};
    ASSERT_TRUE(eventually([&] { return served(point); }, 60s)) << output();
  }
  EXPECT_TRUE(eventually([&] { return !mounted(point); }, 60s))
      << "still mounted 60 s after the process that started it ended\n" << output();
  EXPECT_NE(output().find("has ended; unmounting"), std::string::npos) << output();
}

// Nothing written is lost, by a kill or an unmount at once: what the killed process wrote is
// sent by the next one, which is then unmounted right after writing more; with the cache removed
// afterwards, a third mount shows everything from the service.
TEST_F(Mount, NothingWrittenIsLostByAKillOrAnUnmount) {
  const time_t written = std::time(nullptr);
  auto write_some = [&](const std::string& tag) {
    fs::create_directory(at(tag + "-dir"));
    write_file(at(tag + "-dir/file"), "bytes of " + tag);
    fs::create_directory(at(tag + "-empty"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(tag + "-dir/file").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  };
  start();
  write_some("k");
  kill_process();
  start();  // sends what the store kept
  write_some("u");
  EXPECT_EQ(unmount(), 0) << output();
  EXPECT_TRUE(holds({{"k-dir/file", "bytes of k"}, {"u-dir/file", "bytes of u"}}, {}, 5s)) << seen();

  fs::remove_all(cache);
  start();
  for (const std::string tag : {"k", "u"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(read_file(at(tag + "-dir/file")), "bytes of " + tag);
    EXPECT_EQ(fs::file_size(at(tag + "-dir/file")), 10u);
    EXPECT_TRUE(fs::is_directory(at(tag + "-empty")));
    // The service keeps no times of its own: a file's time is that of its upload.
    struct stat st {};
    ASSERT_EQ(::stat(at(tag + "-dir/file").c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, written - 2);
    EXPECT_LE(st.st_mtim.tv_sec, std::time(nullptr) + 2);
  }
  EXPECT_EQ(unmount(), 0) << output();
}


// A file written through the mount goes up in parts while it is written. A mount killed then
// leaves an unfinished upload, with parts, on the service: the next start drops it, and the
// file, sent whole, arrives with every byte. A finished upload leaves no record behind.
class MotoMount : public Mount {
 protected:
  void SetUp() override {
    s3_peer = "moto";
    Mount::SetUp();
  }
  // (key, upload id) of the unfinished uploads in the drive's bucket.
  std::vector<std::pair<std::string, std::string>> unfinished() {
    RunResult r = client({"s3api", "list-multipart-uploads", "--bucket", container, "--output", "json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::pair<std::string, std::string>> out;
    const json listed = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    if (listed.is_object() && listed.contains("Uploads")) {
      for (const json& u : listed["Uploads"]) out.emplace_back(u["Key"], u["UploadId"]);
    }
    return out;
  }
  size_t parts_of(const std::string& key, const std::string& upload_id) {
    RunResult r = client({"s3api", "list-parts", "--bucket", container, "--key", key, "--upload-id",
                          upload_id, "--output", "json"});
    const json listed = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    return listed.is_object() && listed.contains("Parts") ? listed["Parts"].size() : 0;
  }
  std::vector<std::string> recorded() { return query(cache / "fmfs_files.db", "select path from PART_UPLOADS"); }
  // Waits until the service has the object with these bytes (an object put together from parts
  // has no MD5 for its tag: its bytes are fetched).
  bool arrives(const std::string& key, const std::string& data) {
    const fs::path out = temp.path() / "fetched";
    return eventually([&] {
      fs::remove(out);
      return keys().count(key) && client({"s3", "cp", "--quiet", "s3://" + container + "/" + key, out.string()}).status == 0 &&
             read_file(out) == data;
    }, 120s);
  }
};

TEST_F(MotoMount, AnUploadCutOffByAKillIsDroppedAtTheNextStart) {
  constexpr size_t kPiece = 1 << 20;
  auto write_big = [&](const std::string& name, const std::string& data) {
    const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    for (size_t done = 0; done < data.size(); done += kPiece)
      EXPECT_EQ(::pwrite(fd, data.data() + done, kPiece, static_cast<off_t>(done)), static_cast<ssize_t>(kPiece));
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    return fd;
  };
  start();
  const std::string cut = random_bytes(40 * kPiece, 31);
  const int fd = write_big("cut", cut);
  ASSERT_TRUE(eventually([&] {
    const auto uploads = unfinished();
    return uploads.size() == 1 && parts_of(uploads[0].first, uploads[0].second) >= 2;
  }, 60s)) << output();
  EXPECT_EQ(recorded().size(), 1u);
  kill_process();
  ::close(fd);

  start();
  EXPECT_TRUE(arrives("cut", cut)) << output();
  EXPECT_TRUE(eventually([&] { return unfinished().empty(); }, 60s));
  EXPECT_TRUE(recorded().empty());

  const std::string finished = random_bytes(40 * kPiece, 32);
  ::close(write_big("finished", finished));
  EXPECT_TRUE(arrives("finished", finished)) << output();
  EXPECT_TRUE(unfinished().empty());
  EXPECT_TRUE(eventually([&] { return recorded().empty(); }, 30s));
  EXPECT_EQ(unmount(), 0) << output();
}

// A gate between the drive and s3rver that can be shut: while it is, the service cannot be
// reached at all (connections are refused).
class Gate {
 public:
  Gate() { open(0); }
  ~Gate() { shut(); }
  void open(int wanted) {
    const fs::path out = dir.path() / ("gate" + std::to_string(++runs) + ".out");
    pid = spawn({"/usr/bin/python3", (source_dir() / "tests/fmfs/engine/tcp_gate.py").string(), std::to_string(wanted),
                 std::to_string(peer_port("s3rver"))},
                out);
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && read_file(out).find('\n') != std::string::npos; }, 30s));
    port = std::stoi(read_file(out));
  }
  void shut() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  int port = 0;

 private:
  TempDir dir{"gate"};
  pid_t pid = -1;
  int runs = 0;
};

// With the service out of reach, a folder never listed is an error, not an empty folder, and so
// are bytes never fetched; once the service is back the drive finds it by itself (nothing is
// written meanwhile) and lists and reads again.
TEST_F(Mount, AnUnreachableServiceIsAnErrorAndTheDriveComesBack) {
  // "nest/" marks the folder: s3rver does not list a folder whose objects all lie deeper.
  ASSERT_TRUE(put("nest/", ""));
  ASSERT_TRUE(put("nest/far/file", "far bytes"));
  Gate gate;
  host = "http://localhost:" + std::to_string(gate.port);
  fm::keychain::store(host, user, secret);
  use_name(name);
  start();
  ASSERT_TRUE(fs::is_directory(at("nest"))) << output();  // the top folder was listed at the mount

  gate.shut();
  RunResult listing = run({"ls", at("nest").string()});
  EXPECT_NE(listing.status, 0) << listing.out;
  RunResult deeper = run({"ls", at("nest/far").string()});
  EXPECT_NE(deeper.status, 0) << deeper.out;

  gate.open(gate.port);
  EXPECT_TRUE(eventually([&] { return run({"ls", at("nest").string()}).out == "far\n"; }, 30s)) << output();
  EXPECT_EQ(read_file(at("nest/far/file")), "far bytes");
  EXPECT_EQ(unmount(), 0) << output();
}

// The kernel sends the reads of one file several at once and they may end in any order: a file
// read whole through the mount is then cached whole, and reads again (past the kernel's page
// cache) with the service out of reach.
TEST_F(Mount, AFileReadWholeIsCachedWholeWhateverOrderItsReadsEnd) {
  const std::string data = random_bytes(48 << 20, 41);
  ASSERT_TRUE(put("whole.bin", data));
  Gate gate;
  host = "http://localhost:" + std::to_string(gate.port);
  fm::keychain::store(host, user, secret);
  use_name(name);
  start();
  ASSERT_TRUE(read_file(at("whole.bin")) == data) << output();

  gate.shut();
  const int fd = ::open(at("whole.bin").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr size_t kChunk = 1 << 20;
  void* chunk = std::aligned_alloc(4096, kChunk);
  std::string again;
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, kChunk)) > 0) again.append(static_cast<char*>(chunk), static_cast<size_t>(n));
  const std::string failure = n < 0 ? std::strerror(errno) : "";
  std::free(chunk);
  ::close(fd);
  EXPECT_EQ(again.size(), data.size()) << failure << "\n" << output();
  EXPECT_TRUE(again == data);
  EXPECT_EQ(unmount(), 0) << output();
}

// A mount that reads and writes three times its cache limit: once the changes are sent the cache
// holds no more than its limit, no write waits for room, and every change reaches the service.
TEST_F(Mount, TheCacheStaysWithinItsLimitAndLosesNoChange) {
  constexpr size_t kLimit = 4 << 20;
  constexpr size_t kFile = 1 << 20;
  constexpr int kFiles = 3 * kLimit / kFile;
  record_extra = {{"cacheSize", std::to_string(kLimit)}};
  use_name(name);
  std::map<std::string, std::string> read, written;
  for (int i = 0; i < kFiles; ++i) {
    read["read/r" + std::to_string(i)] = random_bytes(kFile, 100 + i);
    written["w" + std::to_string(i)] = random_bytes(kFile, 200 + i);
  }
  for (const auto& [key, data] : read) ASSERT_TRUE(put(key, data));
  start();
  // The bytes the cache folder holds in cache files (named by 10 upper-case hex digits).
  auto cached = [&] {
    uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(cache)) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && file.size() == 10 &&
          file.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
        bytes += entry.file_size();
      }
    }
    return bytes;
  };

  const auto began = std::chrono::steady_clock::now();
  for (const auto& [key, data] : written) write_file(at(key), data);
  const auto took = std::chrono::steady_clock::now() - began;
  for (const auto& [key, data] : read) EXPECT_TRUE(read_file(at(key)) == data) << key;
  EXPECT_TRUE(holds(written)) << seen();
  EXPECT_TRUE(eventually([&] { return cached() <= kLimit; }, 30s)) << cached() << " bytes cached";
  // What was dropped comes back from the service.
  for (const auto& [key, data] : written) {
    const std::string got = read_file(at(key));
    size_t diff = 0;
    while (diff < got.size() && diff < data.size() && got[diff] == data[diff]) ++diff;
    EXPECT_TRUE(got == data) << key << " size " << got.size() << " differs at " << diff << "\n" << output();
  }
  for (const auto& [key, data] : read) EXPECT_TRUE(read_file(at(key)) == data) << key;
  EXPECT_TRUE(eventually([&] { return cached() <= kLimit; }, 30s)) << cached() << " bytes cached";
  std::cout << "wrote " << kFiles * kFile / 1048576 << " MiB in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(unmount(), 0) << output();
}

}  // namespace
}  // namespace fmtest
