// Work below a drive's top folder through the mounted domain: the real service host and
// extension, a real engine on s3rver, programs' file operations through the kernel, and what the
// service holds read back with the aws command line as a second client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <set>
#include <thread>

#include "fp_mount_fixture.h"

namespace fptest {
namespace {

using namespace std::chrono_literals;

class SubfoldersOnMount : public FpMountFixture {};

// Writes `bytes` through one descriptor opened with `flags`; "" or what failed.
std::string writeThrough(const fs::path& path, const std::string& bytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int err = errno;
  if (::close(fd) != 0) return std::string("close: ") + std::strerror(errno);
  if (n != static_cast<ssize_t>(bytes.size())) return std::string("write: ") + std::strerror(err);
  return "";
}

std::string errnoOf(int result) { return result == 0 ? "" : std::strerror(errno); }

// The reasons of several actions or checks, taken in the order written: the operands of `+` may
// be evaluated in any order (a check could run before the action it checks), the elements of a
// braced list are evaluated from left to right.
std::string inOrder(std::initializer_list<std::string> whys) {
  std::string all;
  for (const auto& why : whys) all += why;
  return all;
}

// Ordinary work in folders two levels below the drive's top folder, each step checked through the
// mount and, where it changes the service, with the aws command line as a second client. Every
// step runs even when an earlier one failed; the tally goes to the test's output.
TEST_F(SubfoldersOnMount, FoldersBelowTheTopBehaveAsAFileSystem) {
  if (!startS3Work()) return;
  const fs::path a = work / "a", b = a / "b";
  const std::string trailing = "trailing space ", cr = "carriage\rreturn";
  auto stored = [&](const std::string& key, const std::string& bytes) -> std::string {
    if (eventuallyStored(key, bytes, 20s)) return "";
    const auto held = object(key);
    return "the service holds " + (held ? "\"" + *held + "\"" : std::string("nothing")) + " at " + key;
  };
  auto exactly = [&](const std::string& key, const std::string& bytes) -> std::string {
    return eventually([&] { return object(key) == bytes; }, 20s) ? "" : "the service holds nothing at " + key;
  };
  auto gone = [&](const std::string& key) -> std::string {
    return eventually([&] { return !hasKey(keys(), key); }, 20s) ? "" : key + " stays on the service";
  };
  auto reads = [&](const fs::path& path, const std::string& bytes) -> std::string {
    const auto got = readAll(path);
    return got == bytes ? "" : "the mount reads " + (got ? "\"" + *got + "\"" : std::string("nothing"));
  };
  auto absent = [&](const fs::path& path) -> std::string {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT ? "" : path.filename().string() + " is still there";
  };
  auto lists = [&](const std::string& rel, std::set<std::string> want) -> std::string {
    std::vector<std::string> names;
    if (const int r = listNames(rel, &names); r != 0) return std::string("listing: ") + std::strerror(-r);
    const std::set<std::string> got(names.begin(), names.end());
    return got == want ? "" : "listed " + json(names).dump();
  };
  const std::vector<std::pair<std::string, std::function<std::string()>>> steps = {
      {"mkdir a", [&] { return errnoOf(::mkdir(a.c_str(), 0755)); }},
      {"mkdir a/b", [&] { return errnoOf(::mkdir(b.c_str(), 0755)); }},
      {"create and write", [&] { return writeThrough(b / "f.txt", "hello world\n"); }},
      {"read back", [&] { return reads(b / "f.txt", "hello world\n"); }},
      {"size", [&] {
         struct stat st {};
         return ::stat((b / "f.txt").c_str(), &st) == 0 && st.st_size == 12 ? "" : "stat disagrees";
       }},
      {"new file on the service", [&] { return stored("a/b/f.txt", "hello world\n"); }},
      {"overwrite shorter", [&] { return writeThrough(b / "f.txt", "bye\n"); }},
      {"overwrite reads back", [&] { return reads(b / "f.txt", "bye\n"); }},
      {"overwrite on the service", [&] { return stored("a/b/f.txt", "bye\n"); }},
      {"append", [&] { return writeThrough(b / "f.txt", "again\n", O_WRONLY | O_APPEND); }},
      {"append on the service", [&] { return stored("a/b/f.txt", "bye\nagain\n"); }},
      // A program appending to a file while others look at it: each look sees what was appended
      // so far, and no append lands over another.
      {"appends while the folder is looked at", [&] {
         const fs::path log = b / "log.txt";
         std::string why = inOrder({writeThrough(log, "old\n"), stored("a/b/log.txt", "old\n")});
         const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
         if (fd < 0) return why + "open: " + std::strerror(errno);
         std::string written = "old\n";
         for (const std::string line : {"first\n", "second\n", "third\n"}) {
           if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) why += "short append; ";
           written += line;
           std::this_thread::sleep_for(1200ms);  // past the kernel's attribute time-out: the next look asks
           std::vector<std::string> names;
           listNames("Work/a/b", &names);
           struct stat st {};
           if (::stat(log.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(written.size()))
             why += "a look saw " + std::to_string(st.st_size) + " bytes of " + std::to_string(written.size()) + "; ";
         }
         if (::close(fd) != 0) why += std::string("close: ") + std::strerror(errno);
         return inOrder({why, reads(log, written), stored("a/b/log.txt", written), errnoOf(::unlink(log.c_str())),
                         gone("a/b/log.txt")});
       }},
      {"empty file", [&] { return writeThrough(b / "empty", ""); }},
      {"empty file on the service", [&] { return stored("a/b/empty", ""); }},
      {"rename", [&] { return errnoOf(::rename((b / "f.txt").c_str(), (b / "g.txt").c_str())); }},
      {"renamed on the mount", [&] { return inOrder({reads(b / "g.txt", "bye\nagain\n"), absent(b / "f.txt")}); }},
      {"renamed on the service", [&] { return inOrder({stored("a/b/g.txt", "bye\nagain\n"), gone("a/b/f.txt")}); }},
      // Items never offer to move to another folder: the move is refused as one across file
      // systems (which `mv` makes by copying) and changes nothing.
      {"move to another folder refused", [&] {
         const bool refused = ::rename((b / "g.txt").c_str(), (a / "g.txt").c_str()) != 0 && errno == EXDEV;
         return (refused ? "" : "not refused with EXDEV; ") + absent(a / "g.txt");
       }},
      {"write the renamed file", [&] { return writeThrough(b / "g.txt", "third\n"); }},
      {"renamed file's contents on the service", [&] { return stored("a/b/g.txt", "third\n"); }},
      {"names with a trailing space and a carriage return",
       [&] { return inOrder({writeThrough(b / trailing, "space"), writeThrough(b / cr, "cr")}); }},
      // Read by their exact keys: the aws command line's own listing turns a carriage return into a line feed.
      {"those names on the service", [&] { return inOrder({exactly("a/b/" + trailing, "space"), exactly("a/b/" + cr, "cr")}); }},
      {"those names listed and read back", [&] {
         return inOrder({lists("Work/a/b", {"empty", "g.txt", trailing, cr}), reads(b / trailing, "space"), reads(b / cr, "cr")});
       }},
      {"mkdir and rmdir a/b/c", [&] {
         const fs::path c = b / "c";
         return inOrder({errnoOf(::mkdir(c.c_str(), 0755)), errnoOf(::rmdir(c.c_str())), absent(c)});
       }},
      {"rmdir of a full folder", [&] {
         return ::rmdir(b.c_str()) != 0 && errno == ENOTEMPTY ? "" : std::string("not refused with ENOTEMPTY");
       }},
      {"a shell's \">\" over the file", [&] {
         const auto sh = fmtest::run({"sh", "-c", "printf 'redirected\\n' > \"$0\"", (b / "g.txt").string()});
         return inOrder({sh.status == 0 ? "" : "sh: " + sh.out, reads(b / "g.txt", "redirected\n"),
                         stored("a/b/g.txt", "redirected\n")});
       }},
      {"renamed while open, written on, closed", [&] {
         const fs::path open = b / "open.txt", moved = b / "moved.txt";
         const int fd = ::open(open.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         if (fd < 0) return std::string("open: ") + std::strerror(errno);
         std::string why;
         if (::write(fd, "before\n", 7) != 7) why += "short write; ";
         why += errnoOf(::rename(open.c_str(), moved.c_str()));
         if (::write(fd, "after\n", 6) != 6) why += "short write after the rename; ";
         if (::close(fd) != 0) why += std::string("close: ") + std::strerror(errno);
         return inOrder({why, reads(moved, "before\nafter\n"), absent(open), stored("a/b/moved.txt", "before\nafter\n"),
                         gone("a/b/open.txt"), errnoOf(::unlink(moved.c_str())), gone("a/b/moved.txt")});
       }},
      {"delete", [&] { return inOrder({errnoOf(::unlink((b / "g.txt").c_str())), absent(b / "g.txt")}); }},
      {"deleted on the service", [&] { return gone("a/b/g.txt"); }},
      {"empty and remove both folders", [&] {
         std::string why;
         for (const auto& n : {std::string("empty"), trailing, cr}) why += errnoOf(::unlink((b / n).c_str()));
         return inOrder({why, errnoOf(::rmdir(b.c_str())), errnoOf(::rmdir(a.c_str())), lists("Work", {})});
       }},
      {"no file left on the service", [&] {
         // Only files: the markers of removed folders are left behind by the engine's deletion for now.
         auto files = [&] {
           const auto k = keys();
           return std::count_if(k.begin(), k.end(), [](const std::string& key) { return !key.ends_with("/"); });
         };
         const bool none = eventually([&] { return files() == 0; }, 20s);
         return none && !object("a/b/" + cr) ? "" : "left: " + json(keys()).dump();
       }},
  };
  int passed = 0;
  for (const auto& [what, step] : steps) {
    const std::string why = step();
    EXPECT_EQ(why, "") << what;
    if (why.empty()) ++passed;
  }
  std::fprintf(stderr, "below the top folder: %d of %zu steps passed\n", passed, steps.size());
}

// A shell's ">" over a file, round after round, while another program keeps listing its folder (as
// a file manager does): the shell closes the file twice (the first close, of a duplicate, comes
// before the write), and whatever a listing said of the file before a round's last close, what
// the mount shows right after the shell ends is what the shell wrote.
TEST_F(SubfoldersOnMount, AShellsRedirectionIsReadBackRightAfterWhileTheFolderIsListed) {
  if (!startS3Work()) return;
  const fs::path deep = work / "a" / "b", file = deep / "f.txt";
  ASSERT_TRUE(fs::create_directories(deep));
  ASSERT_EQ(writeThrough(file, "start\n"), "");
  std::atomic<bool> done{false};
  std::thread lister([&] {
    std::vector<std::string> names;
    while (!done) listNames("Work/a/b", &names);
  });
  constexpr int kRounds = 200;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds; ++round) {
    // Lengths differ from one round to the next, so an earlier round's size shows too.
    const std::string bytes = "round " + std::to_string(round) + std::string(static_cast<std::size_t>(round % 7), '.') + "\n";
    const auto sh = fmtest::run({"sh", "-c", "printf '%s' \"$1\" > \"$0\"", file.string(), bytes});
    if (sh.status != 0) {
      wrong.push_back("round " + std::to_string(round) + ": sh: " + sh.out);
      continue;
    }
    const auto got = readAll(file);
    if (got != bytes) {
      wrong.push_back("round " + std::to_string(round) + " read " + (got ? json(*got).dump() : std::string("nothing")));
    }
  }
  done = true;
  lister.join();
  std::fprintf(stderr, "redirection read back wrong in %zu of %d rounds\n", wrong.size(), kRounds);
  EXPECT_TRUE(wrong.empty()) << json(wrong).dump();
}

// A change written and closed while the service, or the drive's engine, is away is kept by the
// host and sent again until it is taken: it stays readable on the mount meanwhile, and nothing
// written is lost.
TEST_F(SubfoldersOnMount, ChangesWrittenWhileTheServiceIsDownReachItOnceItIsBack) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startS3Work()) return;
  const fs::path deep = work / "a" / "b";
  ASSERT_TRUE(fs::create_directories(deep));
  ASSERT_EQ(writeThrough(deep / "kept.txt", "first\n"), "");
  ASSERT_TRUE(eventuallyStored("a/b/kept.txt", "first\n"));

  const std::string small = "written while the service was down\n";
  ownS3rver->stop();
  EXPECT_EQ(writeThrough(deep / "small.txt", small), "");
  EXPECT_EQ(writeThrough(deep / "kept.txt", "second\n"), "");
  EXPECT_EQ(readAll(deep / "small.txt"), small);
  EXPECT_EQ(readAll(deep / "kept.txt"), "second\n");
  ASSERT_TRUE(ownS3rver->start());
  EXPECT_TRUE(eventuallyStored("a/b/small.txt", small, 90s));
  EXPECT_TRUE(eventuallyStored("a/b/kept.txt", "second\n", 30s));

  const std::string late = "written while the engine was away\n";
  stopEngine(*drives.front());
  EXPECT_EQ(writeThrough(deep / "late.txt", late), "");
  EXPECT_EQ(readAll(deep / "late.txt"), late);
  startEngine(*drives.front());
  EXPECT_TRUE(eventuallyStored("a/b/late.txt", late, 90s));
}

// Kept changes outlive the host: a new file and a changed one, written while the service is down,
// are still on the mount with their bytes after the host is stopped or killed and started again,
// and reach the service once it is back.
TEST_F(SubfoldersOnMount, ChangesKeptWhileTheServiceIsDownOutliveAHostRestart) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startS3Work()) return;
  const fs::path deep = work / "a" / "b";
  ASSERT_TRUE(fs::create_directories(deep));
  // Lines of the host's own output (all its runs) that hold `text`.
  auto hostSaid = [&](const std::string& text) {
    const std::string out = fmtest::read_file(dir / "fileproviderd.out");
    int n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  for (const int signal : {SIGTERM, SIGKILL}) {
    const std::string how = signal == SIGKILL ? "killed" : "stopped";
    SCOPED_TRACE(how);
    const std::string added = "added-" + how + ".txt", changed = "changed-" + how + ".txt";
    const std::string addedBytes = "new while the service was down; then the host was " + how + "\n";
    const std::string changedBytes = "changed while the service was down; then the host was " + how + "\n";
    ASSERT_EQ(writeThrough(deep / changed, "before\n"), "");
    ASSERT_TRUE(eventuallyStored("a/b/" + changed, "before\n"));

    ownS3rver->stop();
    const int kept = hostSaid("is kept and sent again");
    EXPECT_EQ(writeThrough(deep / added, addedBytes), "");
    EXPECT_EQ(writeThrough(deep / changed, changedBytes), "");
    // Both closed and kept (the host is done with them) before it goes.
    ASSERT_TRUE(eventually([&] { return hostSaid("is kept and sent again") >= kept + 2; }, 30s));
    restartHost(signal);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return readAll(deep / added) == addedBytes; }, 30s)) << readAll(deep / added).value_or("(none)");
    EXPECT_EQ(readAll(deep / changed), changedBytes);

    ASSERT_TRUE(ownS3rver->start());
    EXPECT_TRUE(eventuallyStored("a/b/" + added, addedBytes, 90s));
    EXPECT_TRUE(eventuallyStored("a/b/" + changed, changedBytes, 30s));
    // Sent once taken: each name once on the mount, with the bytes written.
    std::vector<std::string> names;
    ASSERT_EQ(listNames("Work/a/b", &names), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), added), 1) << json(names).dump();
    EXPECT_EQ(std::count(names.begin(), names.end(), changed), 1) << json(names).dump();
    EXPECT_EQ(names.size(), signal == SIGKILL ? 4u : 2u) << json(names).dump();
    EXPECT_EQ(readAll(deep / added), addedBytes);
    // Nothing is kept once the service has it: the store's kept folder holds only its empty list.
    const fs::path keptFolder = fs::directory_iterator(dir / "domains")->path() / "kept";
    EXPECT_TRUE(eventually([&] {
      std::error_code ec;
      return std::distance(fs::directory_iterator(keptFolder, ec), fs::directory_iterator()) == 1 &&
             fmtest::read_file(keptFolder / "kept.json").find("\"kept\":[]") != std::string::npos;
    }, 20s)) << fmtest::read_file(keptFolder / "kept.json");
  }
}

// The copies the extension stages for uploads go once the engine has stored them.
TEST_F(SubfoldersOnMount, StagedCopiesGoOnceTheirUploadsAreStored) {
  if (!startS3Work()) return;
  const fs::path deep = work / "a" / "b";
  ASSERT_TRUE(fs::create_directories(deep));
  for (int i = 0; i < 100; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    ASSERT_EQ(writeThrough(deep / name, name), "") << name;
  }
  EXPECT_TRUE(eventually([&] {
    const auto k = keys();
    return std::count_if(k.begin(), k.end(), [](const std::string& key) { return key.starts_with("a/b/f"); }) == 100;
  }, 60s)) << keys().size();
  std::vector<fs::path> stores;
  for (const auto& e : fs::directory_iterator(dir / "domains")) stores.push_back(e.path());
  ASSERT_EQ(stores.size(), 1u);
  const fs::path tmp = stores.front() / "tmp";
  ASSERT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(eventually([&] { return fs::is_empty(tmp); }, 10s))
      << std::distance(fs::directory_iterator(tmp), fs::directory_iterator()) << " entries left in " << tmp;
}

// A move the drive's engine cannot make on the service fails where it was asked for, and nothing
// moves: the mount and the service keep the item under its old name, and no later pass undoes a
// move that was answered as made.
TEST_F(SubfoldersOnMount, AMoveTheServiceDoesNotMakeIsReportedAndNothingMoves) {
  if (!fs::exists(OwnS3rver::program())) GTEST_SKIP() << "s3rver is not installed";
  ownS3rver = std::make_unique<OwnS3rver>(dir / "own-s3rver");
  ASSERT_TRUE(ownS3rver->start());
  if (!startS3Work()) return;
  struct Case {
    const char* name;
    std::function<void()> before, after;
  };
  const Case cases[] = {
      {"the service is down", [&] { ownS3rver->stop(); }, [&] { ASSERT_TRUE(ownS3rver->start()); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "f" + std::to_string(++i) + ".txt", to = "moved" + std::to_string(i) + ".txt";
    ASSERT_EQ(writeThrough(work / from, from), "");
    ASSERT_TRUE(eventuallyStored(from, from));
    c.before();
    if (HasFatalFailure()) return;
    const int moved = ::rename((work / from).c_str(), (work / to).c_str());
    const int err = errno;
    c.after();
    if (HasFatalFailure()) return;
    EXPECT_EQ(moved, -1) << "the move was answered as made";
    EXPECT_NE(err, 0);
    std::fprintf(stderr, "%s: the move answered %s\n", c.name, moved == 0 ? "0" : std::strerror(err));
    EXPECT_FALSE(hasKey(keys(), to));
    EXPECT_EQ(statPath("Work/" + to), -ENOENT);
  }
  // The item the service still holds stays where it was.
  EXPECT_TRUE(eventuallyStored("f1.txt", "f1.txt"));
  EXPECT_EQ(readAll(work / "f1.txt"), "f1.txt");
}

// Names and moves the drive cannot take are answered as a local disk answers them: a name longer
// than 255 bytes is too long and makes nothing, and a move into another folder, which an item of
// the drive cannot make in one step, is one `mv` makes by copying.
TEST_F(SubfoldersOnMount, LongNamesAndMovesToAnotherFolderAnswerAsADiskDoes) {
  if (!startS3Work()) return;
  ASSERT_TRUE(fs::create_directories(work / "to"));
  ASSERT_EQ(writeThrough(work / "a.txt", "a"), "");
  ASSERT_TRUE(eventuallyStored("a.txt", "a"));
  const std::string longName(256, 'n');
  struct Case {
    const char* name;
    std::function<int()> act;
    int err;
  };
  const Case cases[] = {
      {"create", [&] { const int fd = ::open((work / longName).c_str(), O_WRONLY | O_CREAT, 0644);
                       if (fd >= 0) ::close(fd);
                       return fd < 0 ? -1 : 0; }, ENAMETOOLONG},
      {"mkdir", [&] { return ::mkdir((work / longName).c_str(), 0755); }, ENAMETOOLONG},
      {"rename", [&] { return ::rename((work / "a.txt").c_str(), (work / longName).c_str()); }, ENAMETOOLONG},
      {"stat", [&] { struct stat st {}; return ::stat((work / longName).c_str(), &st); }, ENAMETOOLONG},
      {"move to another folder", [&] { return ::rename((work / "a.txt").c_str(), (work / "to" / "a.txt").c_str()); },
       EXDEV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.act(), -1);
    EXPECT_EQ(errno, c.err) << std::strerror(errno);
  }
  std::vector<std::string> names;
  ASSERT_EQ(listNames("Work", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "to"}));
  for (const auto& key : keys()) EXPECT_LT(key.size(), 255u) << "an item was made under a cut name: " << key;
  // mv copies what the folder cannot take in one step.
  const auto mv = fmtest::run({"mv", (work / "a.txt").string(), (work / "to" / "a.txt").string()});
  EXPECT_EQ(mv.status, 0) << mv.out;
  EXPECT_TRUE(eventuallyStored("to/a.txt", "a"));
  EXPECT_TRUE(eventually([&] { return !hasKey(keys(), "a.txt"); }, 20s));
}

// After a host start the drive's folder is there as soon as the domain is mounted again, before
// the application hands the drives over anew, and it stays through the passes that follow.
TEST_F(SubfoldersOnMount, AfterAHostStartTheDrivesFolderIsThereAndStays) {
  if (!startS3Work()) return;
  std::vector<std::string> names;
  ASSERT_EQ(writeThrough(work / "x.txt", "x"), "");
  ASSERT_TRUE(eventuallyStored("x.txt", "x"));

  for (const int signal : {SIGKILL, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    restartHost(signal);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }, 15s))
        << "the drive's folder is not there after the host's start";
    // A working-set pass that reads the top level comes and goes; the folder stays.
    const int passes = logCount("enumerate connections on file");
    EXPECT_TRUE(eventually([&] {
      EXPECT_EQ(statPath("Work"), 0) << "the drive's folder vanished";
      return logCount("enumerate connections on file") > passes;
    }, 60s));
    EXPECT_EQ(statPath("Work"), 0);
    EXPECT_EQ(readAll(work / "x.txt"), "x");
  }
}

}  // namespace
}  // namespace fptest
