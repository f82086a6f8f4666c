// Reads and writes through the mounted domain: the real service host and extension, a real engine
// on s3rver; what the service holds is read back with the aws command line. Programs a user runs
// (cat, cp, mv, rm) do the file operations, through the kernel.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>

#include "fp_mount_fixture.h"

namespace fptest {
namespace {

using namespace std::chrono_literals;

// Writes `bytes` through one descriptor; "" or what failed.
std::string writeThrough(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  if (::close(fd) != 0) return std::string("close: ") + std::strerror(errno);
  return n == static_cast<ssize_t>(bytes.size()) ? "" : std::string("write: ") + std::strerror(err);
}

class IoOnMount : public FpMountFixture {
 protected:
  bool startWork(const std::optional<fs::path>& files = std::nullopt) {
    // The engine's first listing of 1,234 new objects takes most of 20 s in the sanitizer build.
    operationTimeout = std::chrono::seconds(60);
    return startS3Work(files);
  }

  // A 20 MB file copied into the drive with cp as `key`, with `interrupt` done `after` into the
  // copy; then cp ends (the mount never hangs), and the service holds the whole file, or cp said
  // it failed and the service holds no part of it.
  void copyWithInterruption(const std::function<void()>& interrupt, const std::function<void()>& recover,
                            const std::string& key = "twenty.bin", std::chrono::milliseconds after = 300ms,
                            std::uint32_t seed = 31) {
    const std::string bytes = fmtest::random_bytes(20 << 20, seed);
    const fs::path source = dir / key;
    fmtest::write_file(source, bytes);
    const pid_t cp = spawn({"/bin/cp", source.string(), (work / key).string()}, dir / "cp.out");
    ASSERT_GT(cp, 0);
    std::this_thread::sleep_for(after);
    interrupt();
    int status = 0;
    if (!eventually([&] { return waitpid(cp, &status, WNOHANG) == cp; }, 120s)) {
      ::kill(cp, SIGKILL);
      FAIL() << "cp never ended: the mount hangs";
    }
    recover();
    if (HasFatalFailure()) return;
    const bool copied = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::fprintf(stderr, "cp %s: %s\n", copied ? "reported the copy written" : "reported an error",
                 fmtest::read_file(dir / "cp.out").c_str());
    if (copied) {
      EXPECT_TRUE(eventuallyStored(key, bytes, 40s)) << "cp reported the copy as written";
      return;
    }
    // A failed copy may still be finished from a staged copy; what the service holds is never a part.
    if (eventually([&] { return hasKey(keys(), key); }, 10s)) {
      const auto held = object(key);
      ASSERT_TRUE(held);
      EXPECT_EQ(held->size(), bytes.size());
      EXPECT_TRUE(*held == bytes) << "the service holds other bytes than the copy's";
    }
  }
};

TEST_F(IoOnMount, CatCpMvRmReachTheServiceAndTheTopLevelRefusesFiles) {
  const fs::path files = dir / "files";
  fs::create_directories(files);
  fmtest::write_file(files / "hello.txt", "hello world");
  const std::string remote = fmtest::random_bytes(6 << 20, 5);
  fmtest::write_file(files / "remote.bin", remote);
  if (!startWork(files)) return;

  const auto cat = fmtest::run({"cat", (work / "hello.txt").string()});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "hello world");

  // Two readers at once of a file not yet fetched: each gets every byte.
  std::optional<std::string> first, second;
  std::thread other([&] { first = readAll(work / "remote.bin"); });
  second = readAll(work / "remote.bin");
  other.join();
  EXPECT_TRUE(first && *first == remote) << (first ? first->size() : 0);
  EXPECT_TRUE(second && *second == remote) << (second ? second->size() : 0);

  const std::string big = fmtest::random_bytes(20 << 20, 9);
  fmtest::write_file(dir / "big.bin", big);
  const auto cp = fmtest::run({"cp", (dir / "big.bin").string(), (work / "big.bin").string()});
  ASSERT_EQ(cp.status, 0) << cp.out;
  EXPECT_TRUE(eventuallyStored("big.bin", big));
  EXPECT_EQ(readAll(work / "big.bin"), big);

  const auto mv = fmtest::run({"mv", (work / "big.bin").string(), (work / "moved.bin").string()});
  ASSERT_EQ(mv.status, 0) << mv.out;
  const auto rm = fmtest::run({"rm", (work / "hello.txt").string()});
  ASSERT_EQ(rm.status, 0) << rm.out;
  EXPECT_TRUE(eventually([&] {
    const auto k = keys();
    return hasKey(k, "moved.bin") && !hasKey(k, "big.bin") && !hasKey(k, "hello.txt");
  }, 20s)) << json(keys());
  EXPECT_EQ(object("moved.bin"), big);
  EXPECT_EQ(statPath("Work/hello.txt"), -ENOENT);

  // Beside the drives only the drives themselves live.
  const auto loose = fmtest::run({"cp", (dir / "files" / "hello.txt").string(), (mnt / "loose.txt").string()});
  EXPECT_NE(loose.status, 0);
  EXPECT_EQ(::mkdir((mnt / "Loose").c_str(), 0755), -1);
  EXPECT_EQ(statPath("loose.txt"), -ENOENT);
  std::vector<std::string> top;
  EXPECT_EQ(listNames("", &top), 0);
  EXPECT_EQ(top, std::vector<std::string>{"Work"});
}

TEST_F(IoOnMount, BehavesAsAFileSystem) {
  if (!startWork(manyFiles(dir / "files" / "many", 1234).parent_path())) return;

  // A folder of 1,234 entries lists completely.
  std::vector<std::string> names;
  ASSERT_EQ(listNames("Work/many", &names), 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1234u);

  // Odd names round-trip: written through the mount, listed, read back, and on the service as such.
  const std::vector<std::string> odd = {"with space.txt", "colon:name.txt", "back\\slash.txt", "trailing.",
                                        "caf\xc3\xa9.txt", "cafe\xcc\x81.txt"};
  for (const auto& name : odd) {
    std::ofstream out(work / name, std::ios::binary | std::ios::trunc);
    out << "odd " << name;
    out.close();  // a file the mount refuses fails here, with the reason in errno
    EXPECT_FALSE(out.fail()) << name << ": " << std::strerror(errno);
  }
  ASSERT_EQ(listNames("Work", &names), 0);
  for (const auto& name : odd) {
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    EXPECT_EQ(readAll(work / name), "odd " + name) << name;
  }
  EXPECT_TRUE(eventually([&] {
    const auto k = keys();
    return std::all_of(odd.begin(), odd.end(), [&](const std::string& n) { return hasKey(k, n); });
  }, 20s)) << json(keys());

  // A file unlinked while open, or replaced by a rename, stays readable and described through its
  // descriptor (what `cat` and `cp` of it do: fstat, then read) until it is closed; a file
  // unlinked while being written takes the writes and its size. None of them is listed or stored.
  fmtest::write_file(work / "doomed.txt", "still here");
  fmtest::write_file(work / "replaced.txt", "the old one");
  ASSERT_TRUE(eventually([&] { const auto k = keys(); return hasKey(k, "doomed.txt") && hasKey(k, "replaced.txt"); }, 20s));
  const int doomed = ::open((work / "doomed.txt").c_str(), O_RDONLY);
  const int replaced = ::open((work / "replaced.txt").c_str(), O_RDONLY);
  const int written = ::open((work / "written.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(doomed, 0);
  ASSERT_GE(replaced, 0);
  ASSERT_GE(written, 0);
  ASSERT_EQ(::write(written, "abc", 3), 3);
  ASSERT_EQ(::unlink((work / "doomed.txt").c_str()), 0);
  ASSERT_EQ(::unlink((work / "written.txt").c_str()), 0);
  fmtest::write_file(work / "new.txt", "the new one");
  ASSERT_EQ(::rename((work / "new.txt").c_str(), (work / "replaced.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::write(written, "defg", 4), 4);
  for (const auto& [fd, bytes] : std::vector<std::pair<int, std::string>>{
           {doomed, "still here"}, {replaced, "the old one"}, {written, "abcdefg"}}) {
    SCOPED_TRACE(bytes);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    char buf[32] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(std::string(buf), bytes);
  }
  ASSERT_EQ(listNames("Work", &names), 0);
  for (const auto& name : names) EXPECT_EQ(name.find(".fuse"), std::string::npos) << name;
  EXPECT_EQ(std::count(names.begin(), names.end(), "replaced.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "doomed.txt"), 0);
  for (const int fd : {doomed, replaced, written}) EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(statPath("Work/doomed.txt"), -ENOENT);
  EXPECT_EQ(statPath("Work/written.txt"), -ENOENT);
  EXPECT_EQ(readAll(work / "replaced.txt"), "the new one");
  EXPECT_TRUE(eventuallyStored("replaced.txt", "the new one"));
  EXPECT_TRUE(eventually([&] {
    const auto k = keys();
    return !hasKey(k, "doomed.txt") && !hasKey(k, "written.txt") &&
           std::none_of(k.begin(), k.end(), [](const std::string& key) { return key.find(".fuse") != std::string::npos; });
  }, 20s)) << json(keys());

  // A file read while it is being written shows what was written so far.
  const int writer = ::open((work / "growing.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "first part", 10), 10);
  EXPECT_EQ(readAll(work / "growing.txt"), "first part");
  ASSERT_EQ(::write(writer, ", second", 8), 8);
  EXPECT_EQ(readAll(work / "growing.txt"), "first part, second");
  ::close(writer);
  EXPECT_TRUE(eventuallyStored("growing.txt", "first part, second"));
}

// Services keep no modes: a change of mode is refused and the mode stays as shown, while setting
// the mode shown is accepted (programs that copy modes do). A time set (utime, touch, cp -p) is
// what the file shows afterwards.
TEST_F(IoOnMount, ModeChangesAreRefusedAndTimesAreKept) {
  const fs::path files = dir / "files";
  fs::create_directories(files / "folder");
  fmtest::write_file(files / "folder" / "inside.txt", "in the folder");
  fmtest::write_file(files / "remote.txt", "on the service");
  if (!startWork(files)) return;
  const fs::path file = work / "remote.txt";

  for (const fs::path& item : {file, work / "folder"}) {
    SCOPED_TRACE(item.string());
    struct stat st {};
    ASSERT_EQ(::stat(item.c_str(), &st), 0);
    const mode_t shown = st.st_mode & 07777;
    EXPECT_EQ(::chmod(item.c_str(), shown), 0) << std::strerror(errno);
    for (const mode_t mode : {shown ^ S_IXUSR, shown ^ S_IWUSR, shown ^ S_IROTH, mode_t{0}, mode_t{04777}}) {
      errno = 0;
      EXPECT_EQ(::chmod(item.c_str(), mode), -1) << std::oct << mode;
      EXPECT_EQ(errno, EPERM) << std::oct << mode;
    }
    ASSERT_EQ(::stat(item.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, shown);
  }
  const auto chmodded = fmtest::run({"chmod", "+x", file.string()});
  EXPECT_NE(chmodded.status, 0) << chmodded.out;

  // A time given, then the present one (touch of an existing file).
  const timespec given[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), given, 0), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  const time_t before = ::time(nullptr);
  const auto touched = fmtest::run({"touch", file.string()});
  EXPECT_EQ(touched.status, 0) << touched.out;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);
  EXPECT_EQ(readAll(file), "on the service");

  // cp -p of a file in the mode the mount shows keeps its time, and goes up whole.
  const fs::path source = dir / "kept.txt";
  fmtest::write_file(source, "kept times");
  ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
  const timespec old[2] = {{1200000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old, 0), 0);
  const auto copied = fmtest::run({"cp", "-p", source.string(), (work / "kept.txt").string()});
  EXPECT_EQ(copied.status, 0) << copied.out;
  ASSERT_EQ(::stat((work / "kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(eventuallyStored("kept.txt", "kept times"));

  // A time set on a new file, before its close or right after it, is still the file's once the
  // service has it and its creation was answered (the first file of a new folder goes at its
  // close, the others after it).
  struct NewFile {
    const char* name;
    time_t time;
    std::function<std::string(const fs::path&, time_t)> make;  // "" or what failed
  };
  const auto setTime = [](int fd, const fs::path& path, time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    return (fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, 0)) == 0;
  };
  const auto writeNew = [&](const fs::path& path, time_t t, bool beforeClose) -> std::string {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    const std::string bytes = path.filename().string();
    const bool wrote = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const bool set = !beforeClose || setTime(fd, path, t);
    if (::close(fd) != 0 || !wrote || !set) return std::string("write, time or close: ") + std::strerror(errno);
    return beforeClose || setTime(-1, path, t) ? "" : std::string("utimensat: ") + std::strerror(errno);
  };
  const std::vector<NewFile> newFiles = {
      {"touched.txt", 1100000000,
       [](const fs::path& path, time_t t) {
         const auto touched = fmtest::run({"touch", "-d", "@" + std::to_string(t), path.string()});
         return touched.status == 0 ? std::string() : touched.out;
       }},
      {"set-before-close.txt", 1100000100, [&](const fs::path& path, time_t t) { return writeNew(path, t, true); }},
      {"set-after-close.txt", 1100000200, [&](const fs::path& path, time_t t) { return writeNew(path, t, false); }},
  };
  ASSERT_EQ(::mkdir((work / "times").c_str(), 0755), 0) << std::strerror(errno);
  for (const auto& f : newFiles) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(f.make(work / "times" / f.name, f.time), "");
    ASSERT_EQ(::stat((work / "times" / f.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, f.time);
  }
  for (const auto& f : newFiles) {
    const std::string bytes = std::string(f.name) == "touched.txt" ? "" : f.name;
    EXPECT_TRUE(eventuallyStored(std::string("times/") + f.name, bytes)) << f.name;
  }
  // The creations are answered as the service stores them.
  std::this_thread::sleep_for(3s);
  for (const auto& f : newFiles) {
    ASSERT_EQ(::stat((work / "times" / f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mtim.tv_sec, f.time) << f.name;
  }
}

// A large new file goes up in parts while it is written: its first part is on the service before
// the close, and the close finishes that upload. Whatever the writer does after that part, the
// service ends up with exactly the file's last bytes, or with nothing when the file was removed.
TEST_F(IoOnMount, ALargeNewFileGoesUpWhileWrittenAndEndsWithItsLastBytes) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startWork()) return;
  const fs::path uploads = dir / "own-s3rver" / bucket / "._S3rver_uploads";
  // Parts of unfinished uploads on the service (s3rver keeps those of dropped uploads).
  auto parts = [&] {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() == "1") found.insert(it->path().parent_path().string());
    }
    return found;
  };
  const std::string first = fmtest::random_bytes(17 << 20, 41);
  const std::string rest = fmtest::random_bytes(3 << 20, 42);
  struct Case {
    const char* name;
    // Done to the open file (or its writer) once its first part is on the service; the bytes the
    // service holds at the end, none when the file is gone.
    std::function<void(int fd, const fs::path& at, pid_t writer)> then;
    std::optional<std::string> stored;
    bool joined;  // the upload begun while it was written made the object
  };
  const std::vector<Case> cases = {
      {"written on", [&](int fd, const fs::path&, pid_t) { ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size())); },
       first + rest, true},
      {"rewritten", [&](int fd, const fs::path&, pid_t) { ASSERT_EQ(::pwrite(fd, "changed", 7, 100), 7); },
       first.substr(0, 100) + "changed" + first.substr(107), false},
      {"truncated", [&](int fd, const fs::path&, pid_t) { ASSERT_EQ(::ftruncate(fd, 1000), 0); }, first.substr(0, 1000),
       false},
      {"removed", [&](int, const fs::path& at, pid_t) { ASSERT_EQ(::unlink(at.c_str()), 0); }, std::nullopt, false},
      {"writer killed",
       [&](int, const fs::path&, pid_t writer) {
         ::kill(writer, SIGKILL);
         ::waitpid(writer, nullptr, 0);
       },
       first, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "large" + std::to_string(++n) + ".bin";
    const fs::path at = work / key;
    const std::set<std::string> before = parts();
    pid_t writer = -1;
    int fd = -1;
    if (std::string(c.name) == "writer killed") {
      writer = ::fork();
      ASSERT_GE(writer, 0);
      if (writer == 0) {
        const int out = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t off = 0; out >= 0 && off < first.size(); off += 1 << 20) {
          if (::write(out, first.data() + off, 1 << 20) != 1 << 20) break;
        }
        ::pause();
        ::_exit(0);
      }
    } else {
      fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      for (size_t off = 0; off < first.size(); off += 1 << 20) {
        ASSERT_EQ(::write(fd, first.data() + off, 1 << 20), 1 << 20);
      }
    }
    ASSERT_TRUE(eventually([&] { return parts().size() > before.size(); }, 30s)) << "no part before the close";
    c.then(fd, at, writer);
    if (fd >= 0) EXPECT_EQ(::close(fd), 0);
    if (c.stored) {
      EXPECT_TRUE(eventuallyStored(key, *c.stored, 60s));
    } else {
      EXPECT_TRUE(eventually([&] { return !hasKey(keys(), key); }, 10s));
    }
    // A joined upload leaves no parts behind.
    if (c.joined) EXPECT_TRUE(eventually([&] { return parts() == before; }, 10s));
    if (!c.joined) fs::remove_all(uploads);  // what a dropped upload left on s3rver
  }
}

// Killed at a different point of the copy each round: the host's own threads never wait on its
// mount, so the kill never leaves the mount hung.
TEST_F(IoOnMount, AHostKilledDuringACopyNeverLeavesAShortObjectReportedAsWritten) {
  if (!startWork()) return;
  for (int round = 0; round < 4 && !HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    copyWithInterruption([&] { killHost(SIGKILL); },
                         [&] {
                           restartHost();
                           configure({drives.front()->connection()});
                         },
                         "twenty-" + std::to_string(round) + ".bin", 200ms + round * 250ms, 31u + static_cast<std::uint32_t>(round));
  }
}

// Small files written in a loop are answered at their close, before the service has them, and
// every one reaches the service with its bytes, also when it is renamed or removed at once. One the
// service refuses stays on the mount with its bytes, is never shown as stored, and goes up once
// the service takes it again.
TEST_F(IoOnMount, SmallFilesWrittenInALoopAllReachTheServiceWithTheirBytes) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startWork()) return;
  ASSERT_EQ(::mkdir((work / "loop").c_str(), 0755), 0) << std::strerror(errno);
  auto write = [](const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::close(fd);
      return std::string("write: ") + std::strerror(errno);
    }
    return ::close(fd) == 0 ? std::string() : std::string("close: ") + std::strerror(errno);
  };
  auto bytesOf = [](int i) { return "small file " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x'); };
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(write(work / "loop" / ("s" + std::to_string(i)), bytesOf(i)), "") << i;
    // What was just written reads back at once, from the mount.
    if (i % 50 == 0) {
      EXPECT_EQ(readAll(work / "loop" / ("s" + std::to_string(i))), bytesOf(i));
    }
  }
  // Renamed, removed and rewritten right after their close, while the files before them still go up.
  ASSERT_EQ(write(work / "loop" / "renamed.tmp", "renamed"), "");
  ASSERT_EQ(::rename((work / "loop" / "renamed.tmp").c_str(), (work / "loop" / "renamed.txt").c_str()), 0);
  ASSERT_EQ(write(work / "loop" / "removed.txt", "removed"), "");
  ASSERT_EQ(::unlink((work / "loop" / "removed.txt").c_str()), 0);
  ASSERT_EQ(write(work / "loop" / "twice.txt", "first"), "");
  ASSERT_EQ(write(work / "loop" / "twice.txt", "second, longer"), "");

  const fs::path got = dir / "got-loop";
  auto fetched = [&] {
    fs::remove_all(got);
    return s3({"s3", "sync", "s3://" + bucket + "/loop", got.string()}).status == 0;
  };
  ASSERT_TRUE(eventually([&] {
    const auto k = keys();
    return std::count_if(k.begin(), k.end(), [](const std::string& key) { return key.rfind("loop/s", 0) == 0; }) ==
               kFiles &&
           hasKey(k, "loop/renamed.txt") && object("loop/twice.txt") == "second, longer";
  }, 120s)) << json(keys());
  ASSERT_TRUE(fetched());
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fmtest::read_file(got / ("s" + std::to_string(i))), bytesOf(i)) << i;
  EXPECT_EQ(fmtest::read_file(got / "renamed.txt"), "renamed");
  const auto k = keys();
  EXPECT_FALSE(hasKey(k, "loop/renamed.tmp"));
  EXPECT_FALSE(hasKey(k, "loop/removed.txt"));

  // The service refuses new objects (its bucket is away): the close still answers, the file stays
  // on the mount with its bytes and the host says it is kept, and it goes up once the bucket is back.
  const fs::path bucketDir = dir / "own-s3rver" / bucket;
  const fs::path away = dir / "own-s3rver-away";
  const auto hostLog = [&] { return fmtest::read_file(dir / "fileproviderd.out"); };
  const auto kept = [&] {
    const std::string log = hostLog();
    return log.find("is kept and sent again") != std::string::npos;
  };
  ASSERT_FALSE(kept());
  fs::rename(bucketDir, away);
  ASSERT_EQ(write(work / "loop" / "refused.txt", "refused at first"), "");
  EXPECT_TRUE(eventually(kept, 60s)) << hostLog();
  EXPECT_EQ(readAll(work / "loop" / "refused.txt"), "refused at first");
  // Nothing of it is among the bucket's objects (s3rver keeps each in files named after its key).
  std::error_code ec;
  for (fs::recursive_directory_iterator it(away, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_EQ(it->path().string().find("refused"), std::string::npos) << "refused, yet stored: " << it->path();
  }
  fs::rename(away, bucketDir);
  EXPECT_TRUE(eventuallyStored("loop/refused.txt", "refused at first", 60s));
  EXPECT_EQ(readAll(work / "loop" / "refused.txt"), "refused at first");
}

// Files a shell loop writes into a folder made on the mount: every name in the folder is the mount's
// own, so none is asked of the service however long ago the folder was made, and each file goes up
// once, with its bytes, also one written a while after the shell opened it (">" closes a copy of
// the descriptor before anything is written).
TEST_F(IoOnMount, AShellsFilesInAFolderMadeHereAreNotLookedUpAndGoUpOnce) {
  if (!startWork()) return;
  const fs::path folder = work / "shell";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(writeThrough(folder / "first.txt", "the folder's first file"), "");
  // Past the seconds for which what the mount knows of a folder's names counts without a listing.
  std::this_thread::sleep_for(6s);
  const auto lookups = [] { return logCount("Item named loop-") + logCount("Item named paused"); };
  const auto changes = [] { return logCount("modifyItem: loop-") + logCount("modifyItem: paused"); };
  const int lookedUp = lookups(), changed = changes();
  constexpr int kFiles = 60;
  const auto loop = fmtest::run({"sh", "-c",
                                 "i=0; while [ $i -lt \"$1\" ]; do printf 'file %s\\n' $i > \"$0/loop-$i\"; i=$((i+1)); done; "
                                 "{ sleep 2; printf 'written late'; } > \"$0/paused\"",
                                 folder.string(), std::to_string(kFiles)});
  ASSERT_EQ(loop.status, 0) << loop.out;
  EXPECT_EQ(lookups(), lookedUp)
      << "names the mount made were looked up on the service";

  const fs::path got = dir / "got-shell";
  ASSERT_TRUE(eventually([&] {
    fs::remove_all(got);
    if (s3({"s3", "sync", "s3://" + bucket + "/shell", got.string()}).status != 0) return false;
    return fmtest::read_file(got / "paused") == "written late" &&
           fmtest::read_file(got / ("loop-" + std::to_string(kFiles - 1))) == "file " + std::to_string(kFiles - 1) + "\n";
  }, 120s)) << json(keys());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(fmtest::read_file(got / ("loop-" + std::to_string(i))), "file " + std::to_string(i) + "\n") << i;
  }
  // Each went up as its creation alone: none was sent again as a change of its contents.
  EXPECT_EQ(changes(), changed);
  std::vector<std::string> names;
  ASSERT_EQ(listNames("Work/shell", &names), 0);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles + 2));

  // ">" over a file that exists replaces what the service holds.
  const auto again = fmtest::run({"sh", "-c", "printf 'written again' > \"$0/loop-0\"", folder.string()});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(eventually([&] {
    fs::remove(got / "again");
    return s3({"s3", "cp", "s3://" + bucket + "/shell/loop-0", (got / "again").string()}).status == 0 &&
           fmtest::read_file(got / "again") == "written again";
  }, 120s));
}

// A close that answered keeps the file: small files written in a loop, the host killed right after
// the loop (before it handed most of them over) and started again. Every file reaches the service
// with its bytes, each once.
TEST_F(IoOnMount, SmallFilesClosedBeforeTheHostIsKilledAllReachTheServiceOnce) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startWork()) return;
  ASSERT_EQ(::mkdir((work / "killed").c_str(), 0755), 0) << std::strerror(errno);
  auto bytesOf = [](int i) { return "closed before the kill " + std::to_string(i) + std::string(static_cast<size_t>(i % 5), 'y'); };
  constexpr int kFiles = 200;
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "k" + std::to_string(i);
    const int fd = ::open((work / "killed" / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    const std::string bytes = bytesOf(i);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << i;
    ASSERT_EQ(::close(fd), 0) << i << ": " << std::strerror(errno);
    expected.insert("killed/" + name);
  }
  const auto onService = [&] {
    std::set<std::string> got;
    for (const auto& key : keys()) {
      if (key.rfind("killed/", 0) == 0 && key != "killed/") got.insert(key);
    }
    return got;
  };
  restartHost(SIGKILL);
  if (HasFatalFailure()) return;
  std::cout << "[ info ] " << onService().size() << " of " << kFiles << " files were on the service after the kill\n";
  ASSERT_TRUE(eventually([&] { return onService().size() >= expected.size(); }, 180s)) << json(onService());
  // Only the names written: a file sent twice would show up under a second name.
  EXPECT_EQ(onService(), expected);
  const fs::path got = dir / "got-killed";
  ASSERT_EQ(s3({"s3", "sync", "s3://" + bucket + "/killed", got.string()}).status, 0);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fmtest::read_file(got / ("k" + std::to_string(i))), bytesOf(i)) << i;
  std::vector<std::string> names;
  ASSERT_EQ(listNames("Work/killed", &names), 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << json(names).dump();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles)) << json(names).dump();
}

TEST_F(IoOnMount, AnEngineKilledDuringACopyNeverLeavesAShortObjectReportedAsWritten) {
  if (!startWork()) return;
  copyWithInterruption([&] { stopEngine(*drives.front(), SIGKILL); }, [&] { startEngine(*drives.front()); });
}

// A file changed through the domain keeps what its object's settings set, as the service's own
// client reads them back: storage class, encryption (the service's keys, or a KMS key), user
// metadata, content type and the other content headers. A file new to the service keeps the
// drive's defaults. On moto_server, which keeps all of them.
TEST_F(IoOnMount, AChangedFileKeepsItsObjectsSettings) {
  startHost(Mode::mount, "moto");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string moto = fmtest::peer_url("moto");
  auto onMoto = [&](std::vector<std::string> args) { return aws(args, moto); };
  auto settingsOf = [&](const std::string& key) {
    const auto r = onMoto({"s3api", "head-object", "--bucket", bucket, "--key", key, "--output", "json"});
    EXPECT_EQ(r.status, 0) << key << ": " << r.out;
    const json head = json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    json out = json::object();
    for (const char* field : {"StorageClass", "ServerSideEncryption", "SSEKMSKeyId", "Metadata", "ContentType",
                              "CacheControl", "ContentDisposition", "ContentEncoding", "ContentLanguage"}) {
      if (head.is_object() && head.contains(field)) out[field] = head[field];
    }
    return out;
  };
  auto bytesOf = [&](const std::string& key) -> std::optional<std::string> {
    const fs::path out = dir / "got-object";
    fs::remove(out);
    if (onMoto({"s3api", "get-object", "--bucket", bucket, "--key", key, out.string()}).status != 0) return std::nullopt;
    return fmtest::read_file(out);
  };

  bucket = randomName("fpm-");
  ASSERT_EQ(onMoto({"s3api", "create-bucket", "--bucket", bucket}).status, 0);
  const auto made = onMoto({"kms", "create-key", "--output", "json"});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string kmsKey = json::parse(made.out)["KeyMetadata"]["KeyId"];
  struct Case {
    std::string key;
    std::vector<std::string> settings;
  };
  const std::vector<Case> cases = {
      {"notes.txt",
       {"--storage-class", "STANDARD_IA", "--server-side-encryption", "AES256", "--metadata", "owner=ops,stage=2",
        "--content-type", "text/x-notes", "--cache-control", "max-age=60", "--content-disposition",
        "attachment; filename=notes.txt", "--content-language", "de"}},
      {"sealed",
       {"--storage-class", "ONEZONE_IA", "--server-side-encryption", "aws:kms", "--ssekms-key-id", kmsKey,
        "--metadata", "k=v", "--content-type", "application/x-sealed", "--content-encoding", "identity"}},
  };
  std::map<std::string, json> before;
  fmtest::write_file(dir / "put-body", "first line\n");
  for (const Case& c : cases) {
    std::vector<std::string> put = {"s3api", "put-object", "--bucket", bucket, "--key", c.key, "--body",
                                     (dir / "put-body").string()};
    put.insert(put.end(), c.settings.begin(), c.settings.end());
    const auto r = onMoto(put);
    ASSERT_EQ(r.status, 0) << r.out;
    before[c.key] = settingsOf(c.key);
    // The service keeps what was asked for, or this test shows nothing.
    ASSERT_TRUE(before[c.key].contains("StorageClass") && before[c.key].contains("ServerSideEncryption") &&
                !before[c.key]["Metadata"].empty())
        << before[c.key];
  }

  Drive& drive = addDrive("Work",
                          {{"type", "s3"},
                           {"host", "http://localhost:" + std::to_string(fmtest::peer_port("moto"))},
                           {"username", kS3Key},
                           {"remotePath", bucket}},
                          kS3Key);
  configure({drive.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));
  work = mnt / "Work";
  for (const Case& c : cases) {
    std::ofstream out(work / c.key, std::ios::binary | std::ios::app);
    out << "second line\n";
    out.close();
    ASSERT_TRUE(out) << c.key;
  }
  fmtest::write_file(work / "new.txt", "new\n");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(eventually([&] { return bytesOf(c.key) == "first line\nsecond line\n"; }, 60s))
        << fmtest::read_file(drive.out);
    EXPECT_EQ(settingsOf(c.key), before[c.key]);
  }
  EXPECT_TRUE(eventually([&] { return bytesOf("new.txt") == "new\n"; }, 60s)) << fmtest::read_file(drive.out);
  const json fresh = settingsOf("new.txt");
  EXPECT_EQ(fresh.value("StorageClass", "STANDARD"), "STANDARD") << fresh;
  EXPECT_FALSE(fresh.contains("ServerSideEncryption")) << fresh;
  EXPECT_TRUE(fresh.value("Metadata", json::object()).empty()) << fresh;
}

}  // namespace
}  // namespace fptest
