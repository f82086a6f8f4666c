// Where the system keeps its files, and that nothing lands outside the folders it was given.
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace folders = fm::folders;

namespace {

const char* const kVariables[] = {
    "HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_RUNTIME_DIR",
    "FERRYMOUNT_DATA_DIR",
    "FERRYMOUNT_LOG_DIR",
    "FERRYMOUNT_CACHE_DIR",
    "FERRYMOUNT_CONFIG_DIR",
    "FERRYMOUNT_EXTENSION_DIR",
    "FERRYMOUNT_DOMAIN_DIR",
    "FERRYMOUNT_VOLUMES_DIR",
    "FERRYMOUNT_RUNTIME_DIR",
};

// Every test starts from a HOME of its own and no other variable, and gets the
// environment back afterwards.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) env_.unset(name);
    set("HOME", home_dir().string());
  }
  void TearDown() override {
    env_.restore();
    // short_ lies outside tmp_, so it must be removed separately. A test that never called
    // short_root() leaves it empty, and nothing is removed.
    if (!short_.empty()) fs::remove_all(short_);
  }
  // A folder whose sockets' paths fit a socket address (the test home can lie deep).
  fs::path short_root() {
    // The folder is made lazily, once per test, so every call in a test returns the same path.
    // mkdtemp replaces the six X's and creates the folder with mode 0700. If it fails, short_
    // stays empty and the next call tries again.
    if (short_.empty()) {
      char made[] = "/tmp/fmfolders.XXXXXX";
      if (mkdtemp(made)) short_ = made;
    }
    return short_;
  }
  fs::path short_;
  // set() writes straight to the environment and bypasses env_. It is only used for names listed
  // in kVariables, which SetUp has already handed to env_, so TearDown's restore covers them.
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  // SetUp only points HOME here and does not create the folder. A test that needs it on disk must
  // create it, as NothingIsWrittenOutsideTheGivenRoots does.
  fs::path home_dir() const { return tmp_.path() / "home"; }
  fs::path root() const { return tmp_.path(); }

  fmtest::TempDir tmp_{"folders"};

 private:
  fmtest::ScopedEnv env_;
};

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the type bits, so a folder made private reads 0700 rather than
// 040700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// With only HOME set, each folder falls back to its default below HOME, and volume() appends its
// name to volumes().
TEST_F(Folders, DefaultsLieUnderHome) {
  const fs::path h = home_dir();
  EXPECT_EQ(folders::home(), h);
  EXPECT_EQ(folders::application_support(), h / ".local/share/Ferrymount");
  EXPECT_EQ(folders::logs(), h / ".local/state/Ferrymount/Logs");
  EXPECT_EQ(folders::caches(), h / ".cache");
  EXPECT_EQ(folders::application_caches(), h / ".cache/Ferrymount");
  EXPECT_EQ(folders::config(), h / ".config/Ferrymount");
  EXPECT_EQ(folders::extension_container(), h / ".local/share/Ferrymount/FileProvider");
  EXPECT_EQ(folders::domain_mount(), h / "Ferrymount");
  EXPECT_EQ(folders::volumes(), h / "Ferrymount Volumes");
  EXPECT_EQ(folders::volume("My Drive"), h / "Ferrymount Volumes/My Drive");
}

// caches() is the XDG cache root itself, and application_caches() adds Ferrymount below it. The
// other XDG folders get Ferrymount appended by the folder functions themselves.
TEST_F(Folders, XdgVariablesMoveTheirFolders) {
  set("XDG_DATA_HOME", "/xdg/data");
  set("XDG_STATE_HOME", "/xdg/state");
  set("XDG_CACHE_HOME", "/xdg/cache");
  set("XDG_CONFIG_HOME", "/xdg/config");
  EXPECT_EQ(folders::application_support(), fs::path("/xdg/data/Ferrymount"));
  EXPECT_EQ(folders::logs(), fs::path("/xdg/state/Ferrymount/Logs"));
  EXPECT_EQ(folders::caches(), fs::path("/xdg/cache"));
  EXPECT_EQ(folders::application_caches(), fs::path("/xdg/cache/Ferrymount"));
  EXPECT_EQ(folders::config(), fs::path("/xdg/config/Ferrymount"));
  EXPECT_EQ(folders::extension_container(), fs::path("/xdg/data/Ferrymount/FileProvider"));
  // The mount folders are not XDG folders.
  EXPECT_EQ(folders::domain_mount(), home_dir() / "Ferrymount");
}

TEST_F(Folders, RelativeOrEmptyXdgVariablesAreIgnored) {
  // The XDG base directory rules: a relative or empty value is invalid and the default applies.
  set("XDG_DATA_HOME", "relative/data");
  set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(folders::application_support(), home_dir() / ".local/share/Ferrymount");
  EXPECT_EQ(folders::config(), home_dir() / ".config/Ferrymount");
}

// An override is used exactly as given, with nothing appended, except application_caches(), which
// still adds Ferrymount below the cache override.
TEST_F(Folders, FerrymountVariablesOverrideOutright) {
  set("XDG_DATA_HOME", "/xdg/data");
  set("XDG_STATE_HOME", "/xdg/state");
  set("XDG_CACHE_HOME", "/xdg/cache");
  set("XDG_CONFIG_HOME", "/xdg/config");
  set("FERRYMOUNT_DATA_DIR", "/o/data");
  set("FERRYMOUNT_LOG_DIR", "/o/logs");
  set("FERRYMOUNT_CACHE_DIR", "/o/cache");
  set("FERRYMOUNT_CONFIG_DIR", "/o/config");
  set("FERRYMOUNT_DOMAIN_DIR", "/o/domain");
  set("FERRYMOUNT_VOLUMES_DIR", "/o/volumes");
  EXPECT_EQ(folders::application_support(), fs::path("/o/data"));
  EXPECT_EQ(folders::logs(), fs::path("/o/logs"));
  EXPECT_EQ(folders::caches(), fs::path("/o/cache"));
  EXPECT_EQ(folders::application_caches(), fs::path("/o/cache/Ferrymount"));
  EXPECT_EQ(folders::config(), fs::path("/o/config"));
  // The extension's container follows the data folder until it is overridden itself.
  EXPECT_EQ(folders::extension_container(), fs::path("/o/data/FileProvider"));
  set("FERRYMOUNT_EXTENSION_DIR", "/o/extension");
  EXPECT_EQ(folders::extension_container(), fs::path("/o/extension"));
  EXPECT_EQ(folders::domain_mount(), fs::path("/o/domain"));
  EXPECT_EQ(folders::volumes(), fs::path("/o/volumes"));
  EXPECT_EQ(folders::volume("x"), fs::path("/o/volumes/x"));
}

TEST_F(Folders, MapsMacosPaths) {
  set("FERRYMOUNT_DATA_DIR", "/o/data");
  set("FERRYMOUNT_LOG_DIR", "/o/logs");
  set("FERRYMOUNT_CACHE_DIR", "/o/cache");
  set("FERRYMOUNT_EXTENSION_DIR", "/o/extension");
  set("FERRYMOUNT_DOMAIN_DIR", "/o/domain");
  set("FERRYMOUNT_VOLUMES_DIR", "/o/volumes");
  const std::string h = home_dir().string();
  struct Case {
    std::string in;
    std::string out;
  };
  // Each case pairs an input with its expected output. A leading "~" and the expanded HOME are
  // both accepted, and a trailing slash is dropped. Library/Caches maps to the cache root, so
  // Caches/Ferrymount/x becomes /o/cache/Ferrymount/x. The Containers path maps to the extension
  // folder, with the rest appended after Data.
  const Case cases[] = {
      {"~/Library/Application Support/Ferrymount/favorites.json", "/o/data/favorites.json"},
      {"~/Library/Application Support/Ferrymount", "/o/data"},
      {"~/Library/Application Support/Ferrymount/", "/o/data"},
      {h + "/Library/Application Support/Ferrymount/s3-ABC/fmfs_files.db", "/o/data/s3-ABC/fmfs_files.db"},
      {"~/Library/Logs/Ferrymount/fmfs-2024-01-31.log", "/o/logs/fmfs-2024-01-31.log"},
      {h + "/Library/Logs/Ferrymount/", "/o/logs"},
      {"~/Library/Caches/Ferrymount/x", "/o/cache/Ferrymount/x"},
      {h + "/Library/Caches", "/o/cache"},
      {"~/Library/CloudStorage/Ferrymount/My S3/a/b.txt", "/o/domain/My S3/a/b.txt"},
      {"~/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data/Library/Logs/Ferrymount",
       "/o/extension/Library/Logs/Ferrymount"},
      {"/Volumes/My Drive", "/o/volumes/My Drive"},
      {"/Volumes", "/o/volumes"},
      // Only whole path components match.
      {"/VolumesX/a", "/VolumesX/a"},
      {"~/Library/Application Support/FerrymountOld/x", "~/Library/Application Support/FerrymountOld/x"},
      {"~/Library/Logs/Other/x", "~/Library/Logs/Other/x"},
      // Paths with no macOS counterpart come back unchanged.
      {"/tmp/file", "/tmp/file"},
      {"relative/Library/Caches", "relative/Library/Caches"},
      {"", ""},
  };
  // The input is streamed so a failure names the case it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(folders::map_macos_path(c.in), fs::path(c.out)) << c.in;
  }
}

TEST_F(Folders, RuntimeFolderIsCreatedPrivate) {
  set("XDG_RUNTIME_DIR", (short_root() / "run").string());
  // The XDG runtime folder exists before runtime() is called, as a session's would. runtime() adds
  // ferrymount below it and creates that folder with mode 0700.
  fs::create_directory(short_root() / "run");
  const fs::path dir = folders::runtime();
  EXPECT_EQ(dir, short_root() / "run/ferrymount");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  // The override wins and its missing parents are created too.
  set("FERRYMOUNT_RUNTIME_DIR", (short_root() / "a/b/sockets").string());
  EXPECT_EQ(folders::runtime(), short_root() / "a/b/sockets");
  EXPECT_EQ(mode_of(short_root() / "a/b/sockets"), 0700u);
}

// root() plus 90 characters already leaves no room for a socket name. runtime() then picks a short
// folder and reuses the XDG folder when that is short enough. Otherwise it uses
// /tmp/ferrymount-<uid>.
TEST_F(Folders, DeepRuntimeFolderMovesToAShortOneOfItsOwn) {
  // Sockets in these folders would pass the 107 bytes a socket address holds.
  const std::string deep(90, 'd');
  const fs::path short_xdg = short_root() / "x";
  const fs::path deep_xdg = root() / deep / "run";
  // xdg is the XDG_RUNTIME_DIR to set, chosen is the override, and an empty chosen means no
  // override. base is the folder the result must sit directly inside.
  struct Case {
    std::string what;
    fs::path xdg, chosen, base;
  };
  const fs::path tmp_base = "/tmp/ferrymount-" + std::to_string(getuid());
  const std::vector<Case> cases = {
      {"deep override, short runtime folder", short_xdg, root() / deep / "a", short_xdg / "ferrymount"},
      {"deep override, deep runtime folder", deep_xdg, root() / deep / "b", tmp_base},
      {"deep runtime folder alone", deep_xdg, fs::path(), tmp_base},
  };
  for (const auto& c : cases) {
    set("XDG_RUNTIME_DIR", c.xdg.string());
    if (c.chosen.empty()) {
      unsetenv("FERRYMOUNT_RUNTIME_DIR");
    } else {
      set("FERRYMOUNT_RUNTIME_DIR", c.chosen.string());
    }
    const fs::path dir = folders::runtime();
    // Only the parent is checked, because the name runtime() gives the short folder is its own
    // choice.
    EXPECT_EQ(dir.parent_path(), c.base) << c.what;
    // The "+ 1" counts the slash between folder and socket name. The whole path must stay below
    // socket_path_room.
    EXPECT_LT(dir.native().size() + 1 + folders::longest_socket_name, folders::socket_path_room) << c.what;
    EXPECT_EQ(mode_of(dir), 0700u) << c.what;
    // A second call must give the same path. Otherwise a server and a client resolving the folder
    // separately would miss each other's sockets.
    EXPECT_EQ(folders::runtime(), dir) << c.what << ": every process finds the same folder";
    // Folders under tmp_base lie outside both tmp_ and short_; only the folder itself is removed
    // here.
    if (c.base == tmp_base) fs::remove(dir);
  }
  // Two deep folders do not share their sockets.
  set("XDG_RUNTIME_DIR", short_xdg.string());
  set("FERRYMOUNT_RUNTIME_DIR", (root() / deep / "a").string());
  const fs::path a = folders::runtime();
  set("FERRYMOUNT_RUNTIME_DIR", (root() / deep / "c").string());
  // Two different deep overrides with the same XDG folder must map to different short folders.
  EXPECT_NE(folders::runtime(), a);
}

TEST_F(Folders, RuntimeFolderOpenToOthersIsMadePrivate) {
  const fs::path dir = short_root() / "open";
  // mkdir's mode is reduced by the umask, so chmod afterwards sets 0777 exactly. runtime() then
  // tightens the existing folder instead of refusing it.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  set("FERRYMOUNT_RUNTIME_DIR", dir.string());
  EXPECT_EQ(folders::runtime(), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(Folders, RuntimeFolderThatIsNotOursIsRefused) {
  // A link planted in place of the folder would send our sockets elsewhere.
  const fs::path target = short_root() / "elsewhere";
  fs::create_directory(target);
  fs::create_directory_symlink(target, short_root() / "link");
  set("FERRYMOUNT_RUNTIME_DIR", (short_root() / "link").string());
  // The link's target is a private folder that this user owns, yet the call is still refused. So
  // runtime() must look at the path itself rather than follow the link.
  EXPECT_THROW(folders::runtime(), std::runtime_error);

  // A file where the folder should be.
  fmtest::write_file(short_root() / "file", "x");
  set("FERRYMOUNT_RUNTIME_DIR", (short_root() / "file").string());
  EXPECT_THROW(folders::runtime(), std::runtime_error);

  // chown to another user needs root, so the rest runs only as root.
  if (geteuid() != 0) GTEST_SKIP() << "not counted: giving a folder to another user needs root";
  const fs::path foreign = short_root() / "foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  set("FERRYMOUNT_RUNTIME_DIR", foreign.string());
  EXPECT_THROW(folders::runtime(), std::runtime_error);
  // A refused folder keeps its mode, because runtime() throws without changing it.
  EXPECT_EQ(mode_of(foreign), 0700u);
}

TEST_F(Folders, EnsureDirCreatesParentsAndReportsFailures) {
  const fs::path deep = root() / "x/y/z";
  EXPECT_TRUE(folders::ensure_dir(deep, 0750));
  // Only bits beyond those asked for are checked. With a umask of 022, 0750 stays 0750, and 0750 &
  // ~0750 is 0. A stricter umask would clear more bits and still pass.
  EXPECT_EQ(mode_of(deep) & 0777 & ~0750u, 0u);  // the umask may take more away, never add
  EXPECT_TRUE(folders::ensure_dir(deep));         // an existing folder is fine

  fmtest::write_file(root() / "plain", "x");
  // errno is cleared first, so the ENOTDIR checked next must come from this call.
  errno = 0;
  EXPECT_FALSE(folders::ensure_dir(root() / "plain"));
  EXPECT_EQ(errno, ENOTDIR);
  // A path below a regular file cannot be created either.
  EXPECT_FALSE(folders::ensure_dir(root() / "plain/sub"));
  // An empty path fails and sets EINVAL.
  EXPECT_FALSE(folders::ensure_dir(fs::path()));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Folders, FilesAndFoldersOfOursAreMadeTheUsersAlone) {
  // New ones, and ones that an earlier version or another program left open to others.
  const fs::path open_dir = root() / "settings", open_file = open_dir / "app.conf";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  fmtest::write_file(open_file, "[General]\nkept=1\n");
  ASSERT_EQ(chmod(open_file.c_str(), 0644), 0);
  // Both calls tighten modes that already exist, to 0700 and 0600, and keep the file's contents.
  EXPECT_TRUE(folders::ensure_private_dir(open_dir));
  EXPECT_TRUE(folders::ensure_private_file(open_file));
  EXPECT_EQ(mode_of(open_dir), 0700u);
  EXPECT_EQ(mode_of(open_file), 0600u);
  EXPECT_EQ(fmtest::read_file(open_file), "[General]\nkept=1\n");

  const fs::path fresh_dir = root() / "new/volumes", fresh_file = fresh_dir / "new.conf";
  // Missing folders are created with their parents, and a missing file is created empty.
  EXPECT_TRUE(folders::ensure_private_dir(fresh_dir));
  EXPECT_TRUE(folders::ensure_private_file(fresh_file));
  EXPECT_EQ(mode_of(fresh_dir), 0700u);
  EXPECT_EQ(mode_of(fresh_file), 0600u);
  EXPECT_EQ(fmtest::read_file(fresh_file), "");

  // A link in place of the file is not followed.
  fs::create_symlink(open_file, root() / "link.conf");
  // A link to a file that has already been made private is still refused.
  EXPECT_FALSE(folders::ensure_private_file(root() / "link.conf"));
  // ensure_private_dir refuses a path that holds a regular file.
  EXPECT_FALSE(folders::ensure_private_dir(open_file));
}

// Every file found below a folder, relative to it.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> found;
  // Folders are listed as well as files. By default the iterator does not descend through linked
  // folders.
  for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(fs::relative(e.path(), dir).string());
  return found;
}

TEST_F(Folders, NothingIsWrittenOutsideTheGivenRoots) {
  // HOME is a sentinel: with every folder overridden, nothing may appear in it.
  const fs::path sentinel = home_dir();
  fs::create_directories(sentinel);
  // Short enough for the runtime folder to stay there (a deeper one moves to a short folder).
  const fs::path given = short_root() / "given";
  set("XDG_DATA_HOME", (given / "xdg-data").string());
  set("XDG_STATE_HOME", (given / "xdg-state").string());
  set("XDG_CACHE_HOME", (given / "xdg-cache").string());
  set("XDG_CONFIG_HOME", (given / "xdg-config").string());
  set("XDG_RUNTIME_DIR", (given / "xdg-run").string());
  set("FERRYMOUNT_DOMAIN_DIR", (given / "domain").string());
  set("FERRYMOUNT_VOLUMES_DIR", (given / "volumes").string());

  // Every function that yields a path, including mapped macOS paths, so each one's result is
  // checked against the given root.
  const std::vector<std::function<fs::path()>> all = {
      folders::application_support,
      folders::logs,
      folders::caches,
      folders::application_caches,
      folders::config,
      folders::extension_container,
      folders::domain_mount,
      folders::volumes,
      [] { return folders::volume("v"); },
      folders::runtime,
      [] { return folders::map_macos_path("~/Library/Application Support/Ferrymount/x"); },
      [] { return folders::map_macos_path("~/Library/Logs/Ferrymount/x"); },
      [] { return folders::map_macos_path("~/Library/CloudStorage/Ferrymount/x"); },
      [] { return folders::map_macos_path("/Volumes/x"); },
  };
  for (const auto& f : all) {
    const fs::path p = f();
    // Create what a caller would create there.
    ASSERT_TRUE(folders::ensure_dir(p)) << p;
    // rfind(x, 0) == 0 is a prefix test. The trailing "/" keeps a sibling such as given2 from
    // passing.
    EXPECT_EQ(p.string().rfind(given.string() + "/", 0), 0u) << p << " is outside " << given;
  }
  // gtest only evaluates the streamed message on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(contents(sentinel).empty()) << "written under HOME: " << contents(sentinel).front();
  // And nothing beside HOME in the test's own folder.
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_TRUE(e.path() == sentinel) << "unexpected " << e.path();
  }
}

TEST_F(Folders, WithoutHomeTheUserDatabaseAnswers) {
  unsetenv("HOME");
  // With HOME unset, home() must still return an absolute path.
  EXPECT_TRUE(folders::home().is_absolute());
}

}  // namespace
