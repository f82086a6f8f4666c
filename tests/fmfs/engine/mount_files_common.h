// What the file cases through a mount share: the everyday commands checked against the service,
// and one mount of a drive for all the cases of a suite.
#pragma once

#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "mount_fixture.h"

namespace fmtest {

inline std::string sha256_of(const fs::path& file) { return run({"sha256sum", file.string()}).out.substr(0, 64); }

inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ls, cat, cp, mv, rm, mkdir and rmdir through the mount agree with the service. The folder
// "everyday" held "seen.txt" on the service before the drive was mounted.
inline void everyday_commands_agree(Drive& d, size_t big_size) {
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

  EXPECT_TRUE(d.holds({{"everyday/b.txt", "alpha"}}, {"everyday/seen.txt", "everyday/dir/a.txt", "everyday/gone",
                                                      "everyday/gone/"}))
      << d.seen();
  ASSERT_TRUE(d.listed("everyday/big.bin", true, 120s));
  TempDir back("back");
  const fs::path copy = back / "big.bin";
  if (d.type == "swift") {
    ASSERT_EQ(d.client({"download", d.container, "everyday/big.bin", "-o", copy.string()}).status, 0);
  } else {
    ASSERT_EQ(d.client({"s3", "cp", "--quiet", "s3://" + d.container + "/everyday/big.bin", copy.string()}).status, 0);
  }
  EXPECT_EQ(sha256_of(copy), sha256_of(staging / "big.bin"));
}

// --- file-system semantics, each in a folder two levels below the drive's top ---

// Writes data through a descriptor opened for writing with the extra flags; 0, or the errno of
// the call that failed.
inline int write_through(const fs::path& p, const std::string& data, int flags) {
  const int fd = ::open(p.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, data.data(), data.size());
  const int write_error = n < 0 ? errno : 0;
  if (::close(fd) != 0 && write_error == 0) return errno;
  return write_error != 0 ? write_error : (static_cast<size_t>(n) == data.size() ? 0 : EIO);
}

inline std::string errno_text(int e) { return std::to_string(e) + " " + std::strerror(e); }

// What the service holds under `prefix`, read by the service's own client, needs no mount.
inline bool nothing_under(Drive& d, const std::string& prefix, std::chrono::seconds timeout = 30s) {
  return eventually([&] { return d.objects(prefix).empty(); }, timeout);
}

// The cases read "nest/trunc/remote" from the service (put there before the mount). s3rver's
// listings leave out a folder whose objects all lie two or more levels below it (its store walks
// one level only), so there "nest" gets the folder marker that the mount's own mkdir writes.
inline void put_semantics_fixtures(Drive& d) {
  if (d.type != "swift") {
    ASSERT_TRUE(d.put("nest/", ""));
  }
  ASSERT_TRUE(d.put("nest/trunc/remote", "long remote contents\n"));
  ASSERT_TRUE(d.put("nest/open/remote", "remote bytes"));
  // Folders the mount never lists before they are moved: one with its own marker, one the
  // service lists by its objects alone.
  ASSERT_TRUE(d.put("whole-marked/", ""));
  for (const std::string folder : {"whole-marked", "whole-bare"}) {
    ASSERT_TRUE(d.put(folder + "/f1", "one"));
    ASSERT_TRUE(d.put(folder + "/sub/f2", "two"));
  }
}

// Opening with O_TRUNC empties the file first: a shorter rewrite keeps nothing of the old tail,
// also of a file whose bytes were only on the service, and an open that writes nothing leaves
// an empty file.
inline void truncating_opens_replace_contents(Drive& d) {
  fs::create_directories(d.at("nest/trunc"));
  const fs::path f = d.at("nest/trunc/f");
  ASSERT_EQ(write_through(f, "hello world\n", O_CREAT | O_TRUNC), 0);
  ASSERT_EQ(write_through(f, "bye\n", O_CREAT | O_TRUNC), 0);
  EXPECT_EQ(read_file(f), "bye\n");
  const fs::path remote = d.at("nest/trunc/remote");
  ASSERT_EQ(write_through(remote, "r\n", O_TRUNC), 0);
  EXPECT_EQ(read_file(remote), "r\n");
  EXPECT_TRUE(d.holds({{"nest/trunc/f", "bye\n"}, {"nest/trunc/remote", "r\n"}})) << d.seen();

  ASSERT_EQ(write_through(f, "", O_TRUNC), 0);  // `: > f`
  EXPECT_EQ(fs::file_size(f), 0u);
  EXPECT_TRUE(d.holds({{"nest/trunc/f", ""}})) << d.seen();
}

// A file renamed while open keeps what was written through the descriptor before and after the
// rename, both a new file and one already on the service.
inline void renamed_open_files_keep_their_bytes(Drive& d) {
  fs::create_directories(d.at("nest/open"));
  ASSERT_EQ(write_through(d.at("nest/open/sent"), "old", O_CREAT), 0);
  ASSERT_TRUE(d.holds({{"nest/open/sent", "old"}})) << d.seen();
  for (const std::string name : {"fresh", "sent"}) {
    SCOPED_TRACE(name);
    const fs::path from = d.at("nest/open/" + name);
    const fs::path to = d.at("nest/open/" + name + ".new");
    const int fd = ::open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "foo", 3), 3);
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "bar", 3), 3);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(read_file(to), "foobar");
    EXPECT_FALSE(fs::exists(from));
  }
  // A file whose bytes are only on the service, renamed while open before anything was read:
  // the descriptor reads them while the move waits in the queue and after it is made.
  const int fd = ::open(d.at("nest/open/remote").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::rename(d.at("nest/open/remote").c_str(), d.at("nest/open/remote.new").c_str()), 0) << std::strerror(errno);
  char bytes[32] = {};
  EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), 12) << std::strerror(errno);
  EXPECT_EQ(std::string(bytes), "remote bytes");
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(d.holds({{"nest/open/fresh.new", "foobar"}, {"nest/open/sent.new", "foobar"}, {"nest/open/remote.new", "remote bytes"}},
                      {"nest/open/fresh", "nest/open/sent", "nest/open/remote"}))
      << d.seen();
}

// A file renamed (once or twice) and then deleted is gone from the service too; one renamed
// twice arrives under its last name only.
inline void renamed_then_deleted_files_stay_gone(Drive& d) {
  fs::create_directories(d.at("nest/gone"));
  for (const std::string name : {"v1", "w1", "x1"}) ASSERT_EQ(write_through(d.at("nest/gone/" + name), name, O_CREAT), 0);
  ASSERT_TRUE(d.holds({{"nest/gone/v1", "v1"}, {"nest/gone/w1", "w1"}, {"nest/gone/x1", "x1"}})) << d.seen();
  auto mv = [&](const std::string& a, const std::string& b) {
    ASSERT_EQ(::rename(d.at("nest/gone/" + a).c_str(), d.at("nest/gone/" + b).c_str()), 0) << std::strerror(errno);
  };
  mv("v1", "v2");
  ASSERT_EQ(::unlink(d.at("nest/gone/v2").c_str()), 0);
  mv("w1", "w2");
  mv("w2", "w3");
  ASSERT_EQ(::unlink(d.at("nest/gone/w3").c_str()), 0);
  mv("x1", "x2");
  mv("x2", "x3");
  EXPECT_EQ(names_in(d.at("nest/gone")), std::set<std::string>{"x3"});
  EXPECT_TRUE(d.holds({{"nest/gone/x3", "x1"}}, {"nest/gone/v1", "nest/gone/v2", "nest/gone/w1", "nest/gone/w2",
                                                 "nest/gone/w3", "nest/gone/x1", "nest/gone/x2"}))
      << d.seen();
}

// A folder with files and a subfolder, all on the service, moves with `mv`: the service then
// holds every object under the new name and none under the old. rename(2) itself either moves
// it or answers EXDEV, on which programs copy and delete.
inline void folders_move(Drive& d) {
  fs::create_directories(d.at("nest/move/src/sub"));
  ASSERT_EQ(write_through(d.at("nest/move/src/f1"), "one", O_CREAT), 0);
  ASSERT_EQ(write_through(d.at("nest/move/src/sub/f2"), "two", O_CREAT), 0);
  ASSERT_TRUE(d.holds({{"nest/move/src/f1", "one"}, {"nest/move/src/sub/f2", "two"}})) << d.seen();
  fs::create_directories(d.at("nest/move/probe/sub"));
  ASSERT_EQ(write_through(d.at("nest/move/probe/sub/f"), "p", O_CREAT), 0);
  ASSERT_TRUE(d.holds({{"nest/move/probe/sub/f", "p"}})) << d.seen();
  if (::rename(d.at("nest/move/probe").c_str(), d.at("nest/move/probed").c_str()) != 0) {
    EXPECT_EQ(errno, EXDEV) << std::strerror(errno);
    EXPECT_EQ(read_file(d.at("nest/move/probe/sub/f")), "p");
  }

  RunResult moved = run({"mv", d.at("nest/move/src").string(), d.at("nest/move/dst").string()});
  ASSERT_EQ(moved.status, 0) << moved.out;
  EXPECT_FALSE(fs::exists(d.at("nest/move/src")));
  EXPECT_EQ(read_file(d.at("nest/move/dst/f1")), "one");
  EXPECT_EQ(read_file(d.at("nest/move/dst/sub/f2")), "two");
  EXPECT_TRUE(d.holds({{"nest/move/dst/f1", "one"}, {"nest/move/dst/sub/f2", "two"}},
                      {"nest/move/src/f1", "nest/move/src/sub/f2"}))
      << d.seen();
}

// An empty folder made on the mount is renamed once: the service then holds its marker under
// the new name only, and the mount shows it there.
inline void empty_folders_move(Drive& d) {
  const auto marker = [&](const std::string& folder) { return d.type == "swift" ? folder : folder + "/"; };
  fs::create_directories(d.at("nest/empty/made"));
  ASSERT_TRUE(d.listed(marker("nest/empty/made")));
  ASSERT_EQ(::rename(d.at("nest/empty/made").c_str(), d.at("nest/empty/moved").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_directory(d.at("nest/empty/moved")));
  EXPECT_FALSE(fs::exists(d.at("nest/empty/made")));
  EXPECT_TRUE(d.listed(marker("nest/empty/moved"))) << d.output();
  EXPECT_TRUE(d.listed(marker("nest/empty/made"), false)) << d.output();

  // A folder that the service has filled behind the mount's back is not moved without its
  // contents: the move is refused at once (EXDEV) or, once sent, taken back; either way the
  // objects stay, the folder is seen under its old name again and later changes still go out.
  fs::create_directories(d.at("nest/empty/busy"));
  ASSERT_TRUE(d.listed(marker("nest/empty/busy")));
  ASSERT_TRUE(d.put("nest/empty/busy/late.txt", "late"));
  if (::rename(d.at("nest/empty/busy").c_str(), d.at("nest/empty/busy2").c_str()) != 0) {
    EXPECT_EQ(errno, EXDEV) << std::strerror(errno);
  }
  EXPECT_TRUE(eventually([&] { return fs::is_directory(d.at("nest/empty/busy")); }, 60s)) << d.output();
  EXPECT_TRUE(eventually([&] { return !fs::exists(d.at("nest/empty/busy2")); }, 60s)) << d.output();
  ASSERT_EQ(write_through(d.at("nest/empty/after"), "after", O_CREAT), 0);
  EXPECT_TRUE(d.holds({{"nest/empty/after", "after"}, {"nest/empty/busy/late.txt", "late"}})) << d.seen();
  EXPECT_TRUE(d.listed(marker("nest/empty/busy"))) << d.output();
  EXPECT_EQ(d.keys().count(marker("nest/empty/busy2")), 0u);
}

// A folder this mount has never listed moves whole with `mv`, with or without its own marker:
// the service then holds every object under the new name and none under the old.
inline void unlisted_folders_move_whole(Drive& d) {
  for (const std::string folder : {"whole-marked", "whole-bare"}) {
    SCOPED_TRACE(folder);
    const std::string moved = folder + "-moved";
    RunResult mv = run({"mv", d.at(folder).string(), d.at(moved).string()});
    ASSERT_EQ(mv.status, 0) << mv.out;
    EXPECT_FALSE(fs::exists(d.at(folder)));
    EXPECT_EQ(read_file(d.at(moved + "/f1")), "one");
    EXPECT_EQ(read_file(d.at(moved + "/sub/f2")), "two");
    EXPECT_TRUE(d.holds({{moved + "/f1", "one"}, {moved + "/sub/f2", "two"}}, {folder + "/f1", folder + "/sub/f2"}))
        << d.seen();
    EXPECT_FALSE(fs::exists(d.at(folder)));
  }
}

// Files moved and then deleted, the deletion coming before the move is sent, while it is sent
// or after, are gone from the service and do not come back in the mount.
inline void moved_then_deleted_files_stay_gone(Drive& d) {
  constexpr int kPairs = 60;
  fs::create_directories(d.at("nest/pairs"));
  std::map<std::string, std::string> written;
  for (int i = 0; i < kPairs; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_EQ(write_through(d.at("nest/pairs/" + name), name, O_CREAT), 0);
    written["nest/pairs/" + name] = name;
  }
  ASSERT_TRUE(d.holds(written, {}, 120s)) << d.seen();

  std::atomic<int> failures{0};
  std::vector<std::thread> pairs;
  for (int i = 0; i < kPairs; ++i) {
    pairs.emplace_back([&, i] {
      const fs::path from = d.at("nest/pairs/f" + std::to_string(i));
      const fs::path to = d.at("nest/pairs/f" + std::to_string(i) + ".2");
      if (::rename(from.c_str(), to.c_str()) != 0) {
        ++failures;
        return;
      }
      // The deletions are spread over the time the queue takes to send the moves, one at a
      // time; which of them meets its move on the way is up to the machine.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
      if (::unlink(to.c_str()) != 0) ++failures;
    });
  }
  for (std::thread& t : pairs) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(nothing_under(d, "nest/pairs/f", 120s)) << d.seen();
  // A change made after them reaches the service once they have all been carried: nothing came
  // back meanwhile, on the service or in the mount.
  ASSERT_EQ(write_through(d.at("nest/pairs-done"), "done", O_CREAT), 0);
  ASSERT_TRUE(d.holds({{"nest/pairs-done", "done"}}, {}, 120s)) << d.seen();
  EXPECT_TRUE(d.objects("nest/pairs/f").empty());
  EXPECT_EQ(names_in(d.at("nest/pairs")), std::set<std::string>{});
}

// A database on the mount: sqlite3 takes its record locks, keeps its journal beside the
// database and reads what it wrote, in one process and the next; the service holds the same
// database, without the journal.
inline void databases_work_on_the_mount(Drive& d) {
  fs::create_directories(d.at("nest/db"));
  const std::string db = d.at("nest/db/notes.db").string();
  RunResult made = run({"sqlite3", db, "create table t(x integer); insert into t values (1), (2), (3);"});
  ASSERT_EQ(made.status, 0) << made.out;
  RunResult more = run({"sqlite3", db, "begin; insert into t values (4); commit; select sum(x) from t;"});
  EXPECT_EQ(more.status, 0) << more.out;
  EXPECT_EQ(more.out, "10\n");
  const std::string bytes = read_file(db);
  EXPECT_TRUE(d.holds({{"nest/db/notes.db", bytes}}, {"nest/db/notes.db-journal"}, 120s)) << d.seen();
  TempDir back("db");
  write_file(back / "copy.db", bytes);
  EXPECT_EQ(run({"sqlite3", (back / "copy.db").string(), "select sum(x) from t;"}).out, "10\n");
}

// Names reach the service exactly as programs write them, white space at their end included.
inline void trailing_white_space_is_kept(Drive& d) {
  fs::create_directories(d.at("nest/space"));
  const std::vector<std::string> names = {"trail ", "tab\t", "both \t "};
  std::map<std::string, std::string> expected;
  for (const std::string& n : names) {
    ASSERT_EQ(write_through(d.at("nest/space/" + n), n, O_CREAT), 0) << "[" << n << "]";
    expected["nest/space/" + n] = n;
  }
  EXPECT_TRUE(d.holds(expected, {"nest/space/trail", "nest/space/tab", "nest/space/both"})) << d.seen();
  EXPECT_EQ(names_in(d.at("nest/space")), std::set<std::string>(names.begin(), names.end()));
  for (const std::string& n : names) EXPECT_EQ(read_file(d.at("nest/space/" + n)), n) << "[" << n << "]";
}

// What the drive cannot do is refused with a clear error and leaves nothing behind: names
// longer than 255 bytes, links, special files and permission changes; a long name within the
// limit and a chmod to the mode a file already has work. (s3rver keeps each object in a file
// named after its key and fails on names near 255 bytes, so the long name here is shorter.)
inline void unsupported_operations_are_refused(Drive& d) {
  fs::create_directories(d.at("nest/refuse"));
  const std::string longest(200, 'n');
  const std::string too_long(256, 'n');
  ASSERT_EQ(write_through(d.at("nest/refuse/" + longest), "200", O_CREAT), 0);
  EXPECT_EQ(read_file(d.at("nest/refuse/" + longest)), "200");
  ASSERT_EQ(write_through(d.at("nest/refuse/f"), "f", O_CREAT), 0);

  auto fails_with = [](int result, std::initializer_list<int> allowed) {
    const int e = errno;
    if (result == 0) return std::string("succeeded");
    for (int a : allowed)
      if (e == a) return std::string();
    return errno_text(e);
  };
  const fs::path refuse = d.at("nest/refuse");
  EXPECT_EQ(write_through(refuse / too_long, "x", O_CREAT), ENAMETOOLONG);
  EXPECT_EQ(fails_with(::mkdir((refuse / too_long).c_str(), 0755), {ENAMETOOLONG}), "");
  EXPECT_EQ(fails_with(::rename((refuse / "f").c_str(), (refuse / too_long).c_str()), {ENAMETOOLONG}), "");
  EXPECT_EQ(fails_with(::symlink("f", (refuse / "sym").c_str()), {EPERM, ENOTSUP}), "");
  EXPECT_EQ(fails_with(::link((refuse / "f").c_str(), (refuse / "hard").c_str()), {EPERM, ENOTSUP}), "");
  EXPECT_EQ(fails_with(::mkfifo((refuse / "fifo").c_str(), 0644), {EPERM, ENOTSUP}), "");
  struct stat st {};
  ASSERT_EQ(::stat((refuse / "f").c_str(), &st), 0);
  EXPECT_EQ(::chmod((refuse / "f").c_str(), st.st_mode & 07777), 0) << std::strerror(errno);
  EXPECT_EQ(fails_with(::chmod((refuse / "f").c_str(), (st.st_mode & 07777) ^ 0100), {EPERM, ENOTSUP}), "");
  // The kernel's access lists and security labels are not this file system's: never kept, never
  // answered with a value. Attributes of the user's namespace are kept.
  const std::string f = (refuse / "f").string();
  char value[16];
  EXPECT_EQ(fails_with(::setxattr(f.c_str(), "security.selinux", "x", 1, 0), {ENOTSUP}), "");
  EXPECT_EQ(fails_with(::getxattr(f.c_str(), "security.selinux", value, sizeof value) < 0 ? -1 : 0, {ENOTSUP}), "");
  EXPECT_EQ(fails_with(::setxattr(f.c_str(), "system.posix_acl_access", "x", 1, 0), {ENOTSUP, EINVAL}), "");
  EXPECT_EQ(fails_with(::getxattr(f.c_str(), "system.posix_acl_access", value, sizeof value) < 0 ? -1 : 0,
                       {ENOTSUP, ENODATA}), "");
  EXPECT_EQ(::setxattr(f.c_str(), "user.colour", "red", 3, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::getxattr(f.c_str(), "user.colour", value, sizeof value), 3) << std::strerror(errno);
  EXPECT_EQ(std::string(value, 3), "red");
  char names[256];
  const ssize_t listed = ::listxattr(f.c_str(), names, sizeof names);
  ASSERT_GT(listed, 0) << std::strerror(errno);
  const std::string list(names, static_cast<size_t>(listed));
  EXPECT_NE(list.find(std::string("user.colour\0", 12)), std::string::npos) << list;
  EXPECT_EQ(list.find("security."), std::string::npos) << list;
  EXPECT_EQ(names_in(refuse), (std::set<std::string>{longest, "f"}));
  EXPECT_TRUE(d.holds({{"nest/refuse/" + longest, "200"}, {"nest/refuse/f", "f"}})) << d.seen();
  size_t objects = 0;  // besides the folder's own marker
  for (const auto& [key, md5] : d.objects("nest/refuse/")) objects += key.ends_with('/') ? 0 : 1;
  EXPECT_EQ(objects, 2u) << d.seen();
}

// Bytes written and made durable with fsync survive the engine's death before the file is
// closed: the next mount has them and sends them. (The descriptor dies with the mount.)
inline void fsynced_bytes_survive_a_kill(Drive& d) {
  d.start();
  fs::create_directories(d.at("nest/sync"));
  const int fd = ::open(d.at("nest/sync/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "durable bytes", 13), 13);
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  d.kill_process();
  ::close(fd);
  d.start();
  EXPECT_EQ(read_file(d.at("nest/sync/f")), "durable bytes");
  EXPECT_TRUE(d.holds({{"nest/sync/f", "durable bytes"}})) << d.seen();
  EXPECT_EQ(d.unmount(), 0) << d.output();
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

// A test suite sharing one mounted drive: the suite's SetUpTestSuite() sets `shared`; a case
// skips, saying why, when the drive could not be mounted.
template <typename Suite>
class SharedMountTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->why.empty()) GTEST_SKIP() << shared->why;
  }
  Drive& d() { return shared->drive; }
  static inline SharedDrive* shared = nullptr;
};

}  // namespace fmtest
