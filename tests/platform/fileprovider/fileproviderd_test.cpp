// ferrymount-fileproviderd on a real FUSE mount: the test extension is loaded by the real host,
// the domain is registered through the manager's control socket, and ordinary commands run on
// the mount.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fileprovider/manager.h"
#include "platform/folders.h"
#include "support/open_folders.h"
#include "support/test_support.h"

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The one domain that start() and the unmounted tests register with the host;
// EveryDomainKeepsItsStoreInAFolderOfItsOwn also puts its identifier among the odd ones it tries.
const fp::Domain kDomain{"com.ferrymount.Ferrymount.FileProvider", ""};
constexpr int kAll = 1 | 2 | 4 | 8 | 32;

// Builds one item of the tree file the test extension loads; "data" becomes both the contents and
// the size, and with no "folder" key the extension takes the item for a file.
json file(const std::string& id, const std::string& parent, const std::string& name, const std::string& data = "") {
  return {{"id", id}, {"parent", parent}, {"name", name}, {"data", data}};
}
// A folder carries no "data", so the extension gives it size 0.
json folder(const std::string& id, const std::string& parent, const std::string& name) {
  return {{"id", id}, {"parent", parent}, {"name", name}, {"folder", true}};
}
// Takes the item by value and returns the changed copy, so extra keys such as "caps", "error" or
// "behaviour" can be added inline inside a tree literal.
json with(json item, const std::string& key, json value) {
  item[key] = std::move(value);
  return item;
}

// True when a live file system other than the parent's is mounted at `dir`.
bool mounted(const fs::path& dir) {
  // Both stats must succeed: a mount whose host died fails stat with ENOTCONN, so it counts as not
  // mounted here even though it is still in the mount table.
  struct stat here {}, parent {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// Counts the lines of the mount table that carry the path between spaces, so a longer path that
// only starts with it does not match, and each of several mounts stacked on it counts once.
int mount_entries(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(" " + dir.string() + " ") != std::string::npos) ++n;
  }
  return n;
}

// Unlike mounted(), it never stats the folder, so it also sees a mount whose host is gone.
bool in_mount_table(const fs::path& dir) { return mount_entries(dir) > 0; }

using fmtest::eventually;

// True when every folder above `path` lets other users through (so a probe can run as nobody).
bool others_can_reach(const fs::path& path) {
  // Walks from the parent upward and stops before the root, so the root's own mode is never
  // checked.
  for (auto p = path.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// Reads errno only when the result is negative, so it must be called on the call's result before
// anything else can change errno; a successful open's descriptor maps to 0.
int errno_of(int result) { return result < 0 ? errno : 0; }

// Each test gets its own temporary folder holding the tree file, the journal, the state file and
// the mount point, plus environment variables that point the spawned host and its extension at
// them; TearDown stops the host and lazily unmounts whatever it left.
class MountedHost : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpd"};
  fmtest::ScopedEnv env;
  // Lives under /tmp rather than in `dir`, because the control socket inside it needs a short
  // path.
  fs::path runtime;
  fs::path mnt;
  // -1 whenever no host runs; stop_host sets it back after reaping.
  pid_t pid = -1;

  void SetUp() override {
    // Without root or read and write access to /dev/fuse no mount can be made, so the test is
    // skipped instead of failed.
    if (geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
    char tmpl[] = "/tmp/fpd-run.XXXXXX";  // short: the control socket's path must fit a socket address
    ASSERT_TRUE(mkdtemp(tmpl));
    runtime = tmpl;
    mnt = dir / "Ferrymount";
    // These have to be set before spawn_host, since the host gets them through environ and the
    // extension it loads reads the tree and journal paths from them.
    env.set("FERRYMOUNT_RUNTIME_DIR", runtime.string());
    env.set("FERRYMOUNT_DOMAIN_DIR", mnt.string());
    env.set("FM_TEST_PLUGIN_TREE", (dir / "tree.json").string());
    env.set("FM_TEST_PLUGIN_LOG", (dir / "journal").string());
  }

  void TearDown() override {
    // SIGTERM first, so the host can unmount on its own; the lazy unmount only runs when a mount
    // is still listed, as after SIGKILL.
    stop_host(SIGTERM);
    if (in_mount_table(mnt)) fmtest::run({"fusermount3", "-u", "-z", mnt.string()});
    std::error_code ec;
    // runtime stays empty when SetUp skipped before mkdtemp, and nothing is removed then.
    if (!runtime.empty()) fs::remove_all(runtime, ec);
  }

  // Seconds, passed as --operation-timeout; a test that changes it must do so before start().
  std::string operation_timeout = "2";
  std::vector<std::string> extra_args;

  // Starts the host with the test extension and a state file in `dir`, then waits until the
  // manager backend gets a domain list back, which shows the host answers.
  void spawn_host() {
    std::vector<std::string> argv = {FM_FILEPROVIDERD,   "--plugin",          FM_TEST_PLUGIN,
                                     "--state-file",     (dir / "state.json").string(),
                                     "--operation-timeout", operation_timeout};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> args;
    // The pointers point into the strings of argv, which must outlive the posix_spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, FM_FILEPROVIDERD, nullptr, nullptr, args.data(), environ), 0);
    ASSERT_TRUE(eventually([] { return std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()); }))
        << "the host does not answer";
  }

  // The tree file is written before the host starts, since the extension loads it as it is built;
  // the capability test relies on the default root_caps of 1 to have creation at the top refused.
  void start(json items, int root_caps = 1) {
    fmtest::write_file(dir / "tree.json", json{{"root_caps", root_caps}, {"items", items}}.dump());
    spawn_host();
    ASSERT_EQ(fp::manager_backend()->add_domain(kDomain), std::nullopt);
    // add_domain returns before the mount exists, so the test polls until a different device shows
    // at the mount point.
    ASSERT_TRUE(eventually([&] { return mounted(mnt); })) << "the domain is not mounted";
  }

  // Gives the host 500 polls of 20 ms, about 10 s, to exit, then kills it and waits without limit;
  // it does nothing when no host runs.
  void stop_host(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
  }

  // Rereads the whole journal on each call, so the result counts every matching call the extension
  // made since the test began, across host restarts too; a missing journal gives an empty list.
  std::vector<json> journal(const std::string& call) {
    std::vector<json> out;
    std::ifstream in(dir / "journal");
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line);
      if (j["call"] == call) out.push_back(std::move(j));
    }
    return out;
  }

  fmtest::RunResult sh(std::vector<std::string> argv) { return fmtest::run(argv); }
  // `rel` is taken relative to the mount point; an empty `rel` names the mount's root.
  std::string p(const std::string& rel) { return (mnt / rel).string(); }
};

TEST_F(MountedHost, CommandsOnTheMountReachTheExtension) {
  start({folder("w", "root", "Work"), folder("o", "root", "Other"), file("a", "w", "a.txt", "hello"),
         file("gone", "w", "gone.txt", "bye")});

  // Only the root's two folders are listed, in ls's order; the files live inside Work.
  auto ls = sh({"ls", "-1", mnt.string()});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.out, "Other\nWork\n");
  // Size 5 comes from the item's data "hello".
  EXPECT_EQ(sh({"stat", "-c", "%s %F", p("Work/a.txt")}).out, "5 regular file\n");
  EXPECT_EQ(sh({"cat", p("Work/a.txt")}).out, "hello");
  EXPECT_EQ(journal("fetchContents").size(), 1u);
  EXPECT_EQ(sh({"cat", p("Work/a.txt")}).out, "hello");
  // The second cat is answered from the host's copy, so the extension's fetch count stays at one.
  EXPECT_EQ(journal("fetchContents").size(), 1u) << "contents are fetched once";

  // cp in: one creation with the contents, the name and the folder.
  fmtest::write_file(dir / "src.txt", "new contents");
  ASSERT_EQ(sh({"cp", (dir / "src.txt").string(), p("Work/new.txt")}).status, 0);
  auto created = journal("createItem");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["name"], "new.txt");
  EXPECT_EQ(created[0]["parent"], "w");
  EXPECT_EQ(created[0]["data"], "new contents");
  EXPECT_EQ(created[0]["fields"].get<int>() & 7, 7);  // contents, filename, parent
  EXPECT_EQ(sh({"cat", p("Work/new.txt")}).out, "new contents");

  // cp over an existing file: its contents change.
  fmtest::write_file(dir / "src2.txt", "rewritten");
  ASSERT_EQ(sh({"cp", (dir / "src2.txt").string(), p("Work/a.txt")}).status, 0);
  auto modified = journal("modifyItem");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(modified.back()["id"], "a");
  EXPECT_EQ(modified.back()["data"], "rewritten");
  EXPECT_TRUE(modified.back()["fields"].get<int>() & 1);
  EXPECT_EQ(sh({"cat", p("Work/a.txt")}).out, "rewritten");

  // mv: a rename, then a move to another folder.
  ASSERT_EQ(sh({"mv", p("Work/new.txt"), p("Work/renamed.txt")}).status, 0);
  // Each mv step must report only the one field it changed, with the new name or the new parent's
  // identifier.
  EXPECT_EQ(journal("modifyItem").back()["fields"], 2);
  EXPECT_EQ(journal("modifyItem").back()["name"], "renamed.txt");
  ASSERT_EQ(sh({"mv", p("Work/renamed.txt"), p("Other/")}).status, 0);
  EXPECT_EQ(journal("modifyItem").back()["fields"], 4);
  EXPECT_EQ(journal("modifyItem").back()["parent"], "o");
  EXPECT_EQ(sh({"ls", "-1", p("Other")}).out, "renamed.txt\n");
  EXPECT_EQ(sh({"cat", p("Other/renamed.txt")}).out, "new contents");

  // touch sets the modification date.
  ASSERT_EQ(sh({"touch", "-m", "-d", "@1600000000", p("Work/a.txt")}).status, 0);
  EXPECT_EQ(journal("modifyItem").back()["fields"], 128);
  EXPECT_EQ(journal("modifyItem").back()["mtime"], 1600000000);
  EXPECT_EQ(sh({"stat", "-c", "%Y", p("Work/a.txt")}).out, "1600000000\n");

  // mkdir, rmdir, rm.
  ASSERT_EQ(sh({"mkdir", p("Work/sub")}).status, 0);
  // The mkdir is the second creation after the cp of new.txt.
  ASSERT_EQ(journal("createItem").size(), 2u);
  EXPECT_TRUE(journal("createItem").back()["folder"].get<bool>());
  EXPECT_EQ(sh({"stat", "-c", "%F", p("Work/sub")}).out, "directory\n");
  ASSERT_EQ(sh({"rmdir", p("Work/sub")}).status, 0);
  ASSERT_EQ(sh({"rm", p("Work/gone.txt")}).status, 0);
  // One deletion for the rmdir of sub and one for the rm, in that order, so the rm is the second.
  auto deleted = journal("deleteItem");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[1]["id"], "gone");
  EXPECT_FALSE(deleted[1]["recursive"].get<bool>());
  EXPECT_EQ(sh({"ls", "-1", p("Work")}).out, "a.txt\n");

  // A file deleted while open for writing: closing it succeeds and hands nothing over.
  const int fd = ::open(p("Work/a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(p("Work/a.txt").c_str()), 0);
  EXPECT_EQ(::write(fd, "late", 4), 4);
  const auto changes = journal("modifyItem").size();
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(journal("modifyItem").size(), changes);
  // Work is empty now: new.txt was moved to Other, gone.txt removed and a.txt unlinked.
  EXPECT_EQ(sh({"ls", "-A", p("Work")}).out, "");
}

TEST_F(MountedHost, AFolderOfManyPagesIsListedWholeWithEachEntrysAttributes) {
  // Many more entries than one page of the kernel's reading holds, each with a size of its own.
  constexpr int kEntries = 600;
  json items = {folder("big", "root", "Big"), folder("sub", "big", "sub")};
  for (int i = 0; i < kEntries; ++i) {
    // Sizes cycle 0 to 6 (i % 7), so an entry shown with another entry's attributes is caught.
    items.push_back(file("f" + std::to_string(i), "big", "entry-" + std::to_string(i), std::string(i % 7, 'x')));
  }
  start(items);
  // The second pass lists the folder again, after the host has already read it once.
  for (const char* pass : {"first", "again"}) {
    const auto ls = sh({"ls", "-lna", "--time-style=+", p("Big")});
    ASSERT_EQ(ls.status, 0) << pass;
    std::map<std::string, std::string> seen;  // name: type and size
    std::istringstream lines(ls.out);
    std::string line;
    std::getline(lines, line);  // "total ..."
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string mode, links, uid, gid, size, name;
      fields >> mode >> links >> uid >> gid >> size >> name;
      // emplace fails on a name already seen, which catches an entry repeated across pages.
      EXPECT_TRUE(seen.emplace(name, mode.substr(0, 1) + size).second) << name << " shown twice, " << pass;
    }
    // 600 files plus ".", ".." and the subfolder make 603 names.
    ASSERT_EQ(seen.size(), kEntries + 3u) << pass;  // with ".", ".." and the subfolder
    EXPECT_EQ(seen["."][0], 'd');
    EXPECT_EQ(seen[".."][0], 'd');
    EXPECT_EQ(seen["sub"][0], 'd') << pass;
    for (int i = 0; i < kEntries; ++i) {
      EXPECT_EQ(seen["entry-" + std::to_string(i)], "-" + std::to_string(i % 7)) << i << ", " << pass;
    }
  }
}

TEST_F(MountedHost, AFileBeingAppendedToShowsItsGrowthAndLosesNoAppend) {
  // Each way of looking at the file by its name hands the kernel its attributes anew; with the
  // size the item had before the writer opened it, the kernel would put the writer's next append
  // where that old end was, over what it appended already.
  struct Look {
    const char* what;
    std::function<void(const std::string& name)> look;
  };
  const Look looks[] = {
      {"listing the folder", [&](const std::string&) { sh({"ls", "-l", p("Work")}); }},
      {"stat by name once the kernel's attributes lapse",
       [&](const std::string& name) {
         // Not an event to wait for: the kernel keeps attributes for a second before it asks again.
         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
         // The result of stat is not checked; only the kernel's fresh look at the item counts.
         struct stat st {};
         ::stat(p("Work/" + name).c_str(), &st);
       }},
  };
  json items = {folder("w", "root", "Work")};
  for (std::size_t i = 0; i < std::size(looks); ++i) {
    items.push_back(file("log" + std::to_string(i), "w", "log" + std::to_string(i), "old\n"));
  }
  start(items);
  for (std::size_t i = 0; i < std::size(looks); ++i) {
    const std::string name = "log" + std::to_string(i);
    SCOPED_TRACE(looks[i].what);
    // O_APPEND puts each write at the end the kernel knows, which is why a stale size would make
    // the writes overlap.
    const int fd = ::open(p("Work/" + name).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // "old\n" is 4 bytes, plus 6 gives the 10 checked below; the next 7 bytes give 17.
    ASSERT_EQ(::write(fd, "first\n", 6), 6);
    looks[i].look(name);
    // Another program looking meanwhile sees the file as it is now.
    EXPECT_EQ(sh({"stat", "-c", "%s", p("Work/" + name)}).out, "10\n");
    ASSERT_EQ(::write(fd, "second\n", 7), 7);
    looks[i].look(name);
    EXPECT_EQ(sh({"stat", "-c", "%s", p("Work/" + name)}).out, "17\n");
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(sh({"cat", p("Work/" + name)}).out, "old\nfirst\nsecond\n");
    // Closing the writer hands the whole final contents over in a single change.
    const auto modified = journal("modifyItem");
    ASSERT_FALSE(modified.empty());
    EXPECT_EQ(modified.back()["id"], "log" + std::to_string(i));
    EXPECT_EQ(modified.back()["data"], "old\nfirst\nsecond\n");
  }
}

TEST_F(MountedHost, OnlyTheStatusIsAnExtendedAttribute) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "A")});
  struct Case {
    std::string path;
    const char* name;
    int error;  // 0: the value is there
  };
  const Case cases[] = {
      {"", "user.ferrymount.status", 0},
      {"Work/a.txt", "user.ferrymount.status", ENODATA},
      {"Work", "user.ferrymount.status", ENODATA},
      {"Work/missing", "user.ferrymount.status", ENOENT},
      {"Work/a.txt", "security.selinux", EOPNOTSUPP},
      {"Work/a.txt", "system.posix_acl_access", EOPNOTSUPP},
      {"", "user.other", EOPNOTSUPP},
  };
  for (const auto& c : cases) {
    char value[64];
    errno = 0;
    // An empty path names the mount's root, the only place the status value is expected.
    const auto n = ::lgetxattr(p(c.path).c_str(), c.name, value, sizeof value);
    if (c.error == 0) {
      ASSERT_GT(n, 0) << c.name << " on /" << c.path << ": " << std::strerror(errno);
      EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), "connected");
    } else {
      EXPECT_EQ(n, -1) << c.name << " on /" << c.path;
      EXPECT_EQ(errno, c.error) << c.name << " on /" << c.path << ": " << std::strerror(errno);
    }
  }
  char names[128];
  // A file lists no extended attributes at all, so the length returned is 0.
  EXPECT_EQ(::llistxattr(p("Work/a.txt").c_str(), names, sizeof names), 0);
  const auto n = ::llistxattr(mnt.c_str(), names, sizeof names);
  ASSERT_GT(n, 0);
  // The root lists exactly one name, with its terminating NUL.
  EXPECT_EQ(std::string(names, static_cast<std::size_t>(n)), std::string("user.ferrymount.status") + '\0');
}

TEST_F(MountedHost, CapabilitiesAndExtensionErrorsGiveTheAgreedErrno) {
  // Makes a file in Work whose fetches, changes and deletions fail with the given error domain and
  // code.
  auto failing = [](const std::string& id, const char* domain, int code) {
    return with(file(id, "w", id, "x"), "error", {{"domain", domain}, {"code", code}});
  };
  start({folder("w", "root", "Work"), with(file("ro", "w", "ro.txt", "read only"), "caps", 1),
         with(folder("fixed", "w", "fixed"), "caps", 3), file("inside", "fixed", "inside.txt"),
         failing("unreachable", "NSFileProviderErrorDomain", -1004),
         failing("missing", "NSFileProviderErrorDomain", -1005),
         failing("cannotsync", "NSFileProviderErrorDomain", -2005),
         failing("unsupported", "NSCocoaErrorDomain", 3328), failing("full", "NSPOSIXErrorDomain", ENOSPC),
         failing("stubborn", "NSFileProviderErrorDomain", -1006),
         with(folder("refusing", "w", "refusing"), "error", {{"domain", "NSPOSIXErrorDomain"}, {"code", ENOSPC}})});

  struct Case {
    const char* what;
    std::function<int()> op;
    int expected;
  };
  // Not used by the cases below.
  const std::string dirs = (dir / "x").string();
  const Case cases[] = {
      {"write a read-only file", [&] { return errno_of(::open(p("Work/ro.txt").c_str(), O_WRONLY)); }, EACCES},
      {"rename a read-only file", [&] { return errno_of(::rename(p("Work/ro.txt").c_str(), p("Work/r2").c_str())); }, EPERM},
      {"delete a read-only file", [&] { return errno_of(::unlink(p("Work/ro.txt").c_str())); }, EPERM},
      {"delete a fixed folder", [&] { return errno_of(::rmdir(p("Work/fixed").c_str())); }, EPERM},
      {"create at the top", [&] { return errno_of(::mkdir(p("Mine").c_str(), 0700)); }, EACCES},
      {"file at the top", [&] { return errno_of(::open(p("top.txt").c_str(), O_CREAT | O_WRONLY, 0600)); }, EACCES},
      {"server unreachable", [&] { return errno_of(::open(p("Work/unreachable").c_str(), O_RDONLY)); }, EHOSTDOWN},
      {"no such item", [&] { return errno_of(::open(p("Work/missing").c_str(), O_RDONLY)); }, ENOENT},
      {"cannot synchronise", [&] { return errno_of(::open(p("Work/cannotsync").c_str(), O_RDONLY)); }, EIO},
      {"unsupported", [&] { return errno_of(::open(p("Work/unsupported").c_str(), O_RDONLY)); }, ENOTSUP},
      {"POSIX error", [&] { return errno_of(::open(p("Work/full").c_str(), O_RDONLY)); }, ENOSPC},
      {"refused deletion", [&] { return errno_of(::unlink(p("Work/stubborn").c_str())); }, EPERM},
      {"a refused upload fails the close",
       [&] {
         const int fd = ::open(p("Work/refusing/new.txt").c_str(), O_CREAT | O_WRONLY, 0600);
         if (fd < 0) return errno;
         [[maybe_unused]] const auto n = ::write(fd, "data", 4);
         return errno_of(::close(fd));
       },
       ENOSPC},
      {"read still works",
       [&] {
         const int fd = ::open(p("Work/ro.txt").c_str(), O_RDONLY);
         if (fd >= 0) ::close(fd);
         return errno_of(fd);
       },
       0},
  };
  // Each case runs one operation and compares its errno, where 0 means it succeeded.
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what << ": " << std::strerror(c.op());
  // Read-only: no one is shown a write bit (group and others see what the owner may read).
  EXPECT_EQ(sh({"stat", "-c", "%A", p("Work/ro.txt")}).out, "-r--r--r--\n");
  EXPECT_EQ(sh({"cat", p("Work/ro.txt")}).out, "read only");
  // The refused creations at the top never reach the extension; the one recorded creation is the
  // upload into "refusing".
  ASSERT_EQ(journal("createItem").size(), 1u) << "nothing is created at the top level";
  EXPECT_EQ(journal("createItem")[0]["parent"], "refusing");
  // The extension failed that creation without adding a node, so the host must not keep showing
  // the file.
  EXPECT_EQ(sh({"ls", "-A", p("Work/refusing")}).out, "") << "a file whose creation failed is not shown";
  EXPECT_EQ(sh({"ls", "-1", p("Work/fixed")}).out, "inside.txt\n");
}

TEST_F(MountedHost, MisbehavingCompletionsAndSilenceAreSurvived) {
  start({folder("w", "root", "Work"), with(folder("slow", "root", "Slow"), "behaviour", "hang"),
         with(file("sync", "w", "sync.txt", "inside the call"), "behaviour", "sync"),
         with(file("twice", "w", "twice.txt", "called twice"), "behaviour", "double"),
         with(file("stuck", "w", "stuck.txt", "never"), "behaviour", "hang")});

  // A folder whose listing never finishes fails after the host's 2 s while others keep working.
  std::atomic<bool> slow_done{false};
  // Runs the hanging listing on its own thread while the reads below go on.
  auto slow = std::async(std::launch::async, [&] {
    auto r = fmtest::run({"ls", p("Slow")});
    slow_done = true;
    return r.status;
  });
  // The sync and double files are read several times over, while the hanging listing is still
  // waiting.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sh({"cat", p("Work/sync.txt")}).out, "inside the call");
    EXPECT_EQ(sh({"cat", p("Work/twice.txt")}).out, "called twice");
  }
  // The reads finished while the slow listing was still running, so one stuck folder blocks
  // nothing else.
  EXPECT_FALSE(slow_done);
  EXPECT_NE(slow.get(), 0);
  EXPECT_EQ(errno_of(::open(p("Work/stuck.txt").c_str(), O_RDONLY)), ETIMEDOUT);
  // The host is still there and answers.
  EXPECT_EQ(sh({"ls", "-1", p("Work")}).out, "stuck.txt\nsync.txt\ntwice.txt\n");
  EXPECT_TRUE(std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()));
}

TEST_F(MountedHost, ACallerThatGivesUpCancelsTheExtensionsWork) {
  operation_timeout = "60";  // far longer than the test waits: only the interruption can end the wait
  start({folder("w", "root", "Work"), with(file("stuck", "w", "stuck.txt", "never"), "behaviour", "hang"),
         file("ok", "w", "ok.txt", "fine")});
  ASSERT_EQ(sh({"ls", p("Work")}).status, 0);
  std::string path = p("Work/stuck.txt");
  // The path string must stay alive for as long as the spawned process needs args.
  std::vector<char*> args = {const_cast<char*>("cat"), path.data(), nullptr};
  pid_t cat;
  ASSERT_EQ(posix_spawnp(&cat, "cat", nullptr, nullptr, args.data(), environ), 0);
  // The extension is asked for the item or its contents, and never answers.
  ASSERT_TRUE(eventually([&] {
    for (const char* call : {"item", "fetchContents"}) {
      for (const auto& j : journal(call)) {
        if (j["id"] == "stuck") return true;
      }
    }
    return false;
  }));
  ::kill(cat, SIGINT);
  int status = 0;
  waitpid(cat, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) != 0);
  // The extension journals "cancelled" from the progress's cancellation handler, so this shows the
  // host cancelled the work.
  EXPECT_TRUE(eventually([&] { return !journal("cancelled").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(sh({"cat", p("Work/ok.txt")}).out, "fine");
}

TEST_F(MountedHost, ServiceConnectionsAreCheckedAndOnlyForThisUser) {
  start({folder("w", "root", "Work")});

  fp::Error error;
  auto services = fp::Manager::services(mnt / "Work", &error);
  ASSERT_EQ(services.size(), 1u) << error.text();
  // The map has one service, the extension's test service; its connection is set up here from the
  // client side.
  auto connection = services.begin()->second->connection();
  ASSERT_TRUE(connection);
  fmtest::EventCount hello, closed;
  // The client exports "hello" because the service calls it as soon as it accepts a connection.
  connection->set_exported_interface(fp::xpc::Interface("hello").method("hello", {}));
  connection->set_exported_object([&](const std::string&, const json&) { hello.notify(); });
  connection->set_remote_object_interface(
      fp::xpc::Interface("configure").method("configureWithConnections:", {fp::xpc::ArgType::string_array}));
  connection->set_invalidation_handler([&] { closed.notify(); });
  connection->resume();
  ASSERT_TRUE(hello.wait_for(1));
  // The argument list holds one string array, the shape the service's "configure" interface
  // declares.
  ASSERT_TRUE(connection->call("configureWithConnections:", json::array({json::array({"Work|A1", "Home|B2"})})));
  ASSERT_TRUE(eventually([&] { return !journal("configure").empty(); }));
  EXPECT_EQ(journal("configure")[0]["connections"], json::array({"Work|A1", "Home|B2"}));

  // A client that sends what the service's interface does not allow is disconnected.
  auto second = fp::Manager::services(mnt / "Work");
  ASSERT_EQ(second.size(), 1u);
  auto bad = second.begin()->second->connection();
  fmtest::EventCount bad_closed;
  // Declares the same selector with an integer argument, which the service's interface does not
  // accept.
  bad->set_remote_object_interface(
      fp::xpc::Interface("loose").method("configureWithConnections:", {fp::xpc::ArgType::integer}));
  bad->set_invalidation_handler([&] { bad_closed.notify(); });
  bad->resume();
  ASSERT_TRUE(bad->call("configureWithConnections:", json::array({5})));
  EXPECT_TRUE(bad_closed.wait_for(1));
  // The bad call never reached the extension, and the first connection is unaffected.
  EXPECT_EQ(journal("configure").size(), 1u);
  EXPECT_TRUE(connection->is_valid());
  // The handlers above refer to this frame: end the connection before it goes.
  connection->invalidate();
  EXPECT_TRUE(closed.wait_for(1));

  // Another user who reaches the control socket gets no answer.
  if (geteuid() == 0 && others_can_reach(FM_PROBE)) {
    const fs::path socket = fp::control_socket_path();
    // 0711 lets other users traverse the runtime folder without listing it, and 0666 lets them
    // connect, so any refusal comes from the host itself.
    ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    auto probe = fmtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FM_PROBE, "control",
                              socket.string()});
    // The host accepted the connection but sent the probe no answer; the folder's mode is put back
    // to 0700 afterwards.
    EXPECT_EQ(probe.out, "refused\n");
    ::chmod(runtime.c_str(), 0700);
  }
}

TEST_F(MountedHost, WithoutAMountTheManagerIsStillServed) {
  extra_args = {"--no-mount"};
  // No "root_caps" key here, so the extension uses its own default.
  fmtest::write_file(dir / "tree.json", json{{"items", json::array({folder("w", "root", "Work")})}}.dump());
  spawn_host();
  auto backend = fp::manager_backend();
  ASSERT_EQ(backend->add_domain(kDomain), std::nullopt);
  EXPECT_FALSE(in_mount_table(mnt));
  auto tmp = backend->temporary_directory(kDomain.identifier);
  ASSERT_TRUE(std::holds_alternative<fs::path>(tmp));
  EXPECT_TRUE(fs::is_directory(std::get<fs::path>(tmp)));
  auto root = backend->user_visible_url(kDomain.identifier, fp::ItemIdentifier::root_container);
  ASSERT_TRUE(std::holds_alternative<fs::path>(root));
  EXPECT_EQ(std::get<fs::path>(root), mnt);
  // nullopt means the signal was accepted.
  EXPECT_EQ(backend->signal_enumerator(kDomain.identifier, fp::ItemIdentifier::working_set), std::nullopt);
  // The extension was built once, for the domain just added, even though nothing is mounted.
  EXPECT_EQ(journal("init").size(), 1u);

  // Requests about a domain that is not registered fail, and say so.
  auto unknown = backend->temporary_directory("not.registered");
  ASSERT_TRUE(std::holds_alternative<fp::Error>(unknown));
  EXPECT_EQ(std::get<fp::Error>(unknown).code, fp::fp_error::provider_domain_not_found);
  ASSERT_EQ(backend->remove_domain(kDomain.identifier), std::nullopt);
  EXPECT_TRUE(std::get<std::vector<fp::Domain>>(backend->domains()).empty());
  // A second removal of the same domain fails.
  EXPECT_TRUE(backend->remove_domain(kDomain.identifier).has_value());
  // The extension was invalidated once, when its domain was removed.
  EXPECT_EQ(journal("invalidate").size(), 1u);
}

// Folders of ours that an earlier version left open to every user, and the logs in them (the
// extension's too): after a start of the host they are the user's alone.
TEST_F(MountedHost, AStartMakesTheFoldersOfOursAndTheirLogsPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try the folders as user nobody";
  // Lays out the host's folders open to other users, through the support code, before the host
  // starts.
  fmtest::OpenHome home;
  const fs::path extension_log = fm::folders::extension_container() / "Library/Logs/Ferrymount/FileProvider.log";
  fs::create_directories(extension_log.parent_path());
  // A world-readable log in the extension's container, which the host is expected to make private.
  fmtest::write_file(extension_log, "bucket-name/secret-plans.txt\n");
  ::chmod(extension_log.c_str(), 0644);
  // Checks that the start really has something to change: the logs can be read by nobody first.
  ASSERT_TRUE(fmtest::nobody_reads(fm::folders::logs()));

  extra_args = {"--no-mount"};
  spawn_host();
  // spawn_host returned once the control socket answered, so the modes are checked after the host
  // has started up.
  for (const fs::path& folder : fmtest::OpenHome::folders()) {
    EXPECT_EQ(fmtest::mode_of(folder), 0700u) << folder;
    EXPECT_FALSE(fmtest::nobody_reads(folder)) << folder;
  }
  for (const fs::path& log : {fmtest::OpenHome::old_log(), extension_log}) {
    EXPECT_EQ(fmtest::mode_of(log), 0600u) << log;
  }
  stop_host(SIGTERM);
}

// Domain identifiers are whatever the manager's callers send: each gets a store folder of its
// own inside the host's store, and removing a domain touches no other domain's store and no state.
TEST_F(MountedHost, EveryDomainKeepsItsStoreInAFolderOfItsOwn) {
  extra_args = {"--no-mount"};
  fmtest::write_file(dir / "tree.json", json{{"items", json::array()}}.dump());
  spawn_host();
  auto backend = fp::manager_backend();
  // Identifiers that could climb out of the store folder or collide once encoded: dot names, a
  // path with "..", a space and its percent form.
  const std::vector<std::string> ids = {".", "..", "a b", "a_b", "a%20b", "../x", kDomain.identifier};
  std::map<std::string, fs::path> tmp;
  for (const auto& id : ids) {
    ASSERT_EQ(backend->add_domain({id, ""}), std::nullopt) << id;
    auto t = backend->temporary_directory(id);
    ASSERT_TRUE(std::holds_alternative<fs::path>(t)) << id;
    tmp[id] = std::get<fs::path>(t);
    // Every store, once normalised, must sit exactly two levels below dir/domains, so no
    // identifier reaches past it.
    EXPECT_EQ(tmp[id].lexically_normal().parent_path().parent_path(), dir / "domains") << tmp[id];
    // Each store gets a marker holding its domain's identifier, checked as the other domains are
    // removed.
    fmtest::write_file(tmp[id] / "mine", id);
  }
  std::set<fs::path> folders;
  for (const auto& [_, t] : tmp) folders.insert(t.lexically_normal());
  EXPECT_EQ(folders.size(), ids.size()) << "two domains share a store";
  // Domains are removed in order; after each removal the state file must still exist and every
  // later domain's marker must still be there.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(backend->remove_domain(ids[i]), std::nullopt) << ids[i];
    EXPECT_TRUE(fs::exists(dir / "state.json")) << "removing " << ids[i];
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      EXPECT_EQ(fmtest::read_file(tmp[ids[j]] / "mine"), ids[j]) << "removing " << ids[i];
    }
  }
  EXPECT_TRUE(std::get<std::vector<fp::Domain>>(backend->domains()).empty());
}

TEST_F(MountedHost, KilledHostLeavesNoStaleMountAndComesBackWithItsDomain) {
  start({folder("w", "root", "Work"), file("a", "w", "a.txt", "kept")});
  EXPECT_EQ(sh({"cat", p("Work/a.txt")}).out, "kept");

  // SIGKILL gives the host no chance to unmount.
  stop_host(SIGKILL);
  // What a dead host leaves behind: a mount whose every request fails.
  EXPECT_EQ(mount_entries(mnt), 1);
  EXPECT_TRUE(eventually([&] {
    struct stat st {};
    return ::stat(mnt.c_str(), &st) == -1 && errno == ENOTCONN;
  }));

  // The new host mounts the domain again from the state file, without a new add_domain.
  spawn_host();
  ASSERT_TRUE(eventually([&] { return mounted(mnt); })) << "the registered domain is not mounted again";
  // Still one entry: the host took the stale mount away instead of stacking a new one over it.
  EXPECT_EQ(mount_entries(mnt), 1) << "the stale mount is still underneath";
  EXPECT_EQ(sh({"cat", p("Work/a.txt")}).out, "kept");
  // The journal persists across hosts, so two inits are one per host.
  EXPECT_EQ(journal("init").size(), 2u);
  std::string status(64, '\0');
  // The buffer is sized first and then cut to the length returned.
  const auto n = ::getxattr(mnt.c_str(), "user.ferrymount.status", status.data(), status.size());
  ASSERT_GT(n, 0);
  status.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(status, "connected");

  // An orderly stop unmounts.
  stop_host(SIGTERM);
  EXPECT_FALSE(in_mount_table(mnt));
}

}  // namespace
