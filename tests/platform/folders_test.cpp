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
  void TearDown() override { env_.restore(); }
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  fs::path home_dir() const { return tmp_.path() / "home"; }
  fs::path root() const { return tmp_.path(); }

  fmtest::TempDir tmp_{"folders"};

 private:
  fmtest::ScopedEnv env_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(folders::map_macos_path(c.in), fs::path(c.out)) << c.in;
  }
}

TEST_F(Folders, RuntimeFolderIsCreatedPrivate) {
  set("XDG_RUNTIME_DIR", (root() / "run").string());
  fs::create_directory(root() / "run");
  const fs::path dir = folders::runtime();
  EXPECT_EQ(dir, root() / "run/ferrymount");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  // The override wins and its missing parents are created too.
  set("FERRYMOUNT_RUNTIME_DIR", (root() / "a/b/sockets").string());
  EXPECT_EQ(folders::runtime(), root() / "a/b/sockets");
  EXPECT_EQ(mode_of(root() / "a/b/sockets"), 0700u);
}

TEST_F(Folders, RuntimeFolderOpenToOthersIsMadePrivate) {
  const fs::path dir = root() / "open";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  set("FERRYMOUNT_RUNTIME_DIR", dir.string());
  EXPECT_EQ(folders::runtime(), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(Folders, RuntimeFolderThatIsNotOursIsRefused) {
  // A link planted in place of the folder would send our sockets elsewhere.
  const fs::path target = root() / "elsewhere";
  fs::create_directory(target);
  fs::create_directory_symlink(target, root() / "link");
  set("FERRYMOUNT_RUNTIME_DIR", (root() / "link").string());
  EXPECT_THROW(folders::runtime(), std::runtime_error);

  // A file where the folder should be.
  fmtest::write_file(root() / "file", "x");
  set("FERRYMOUNT_RUNTIME_DIR", (root() / "file").string());
  EXPECT_THROW(folders::runtime(), std::runtime_error);

  if (geteuid() != 0) GTEST_SKIP() << "not counted: giving a folder to another user needs root";
  const fs::path foreign = root() / "foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  set("FERRYMOUNT_RUNTIME_DIR", foreign.string());
  EXPECT_THROW(folders::runtime(), std::runtime_error);
  EXPECT_EQ(mode_of(foreign), 0700u);
}

TEST_F(Folders, EnsureDirCreatesParentsAndReportsFailures) {
  const fs::path deep = root() / "x/y/z";
  EXPECT_TRUE(folders::ensure_dir(deep, 0750));
  EXPECT_EQ(mode_of(deep) & 0777 & ~0750u, 0u);  // the umask may take more away, never add
  EXPECT_TRUE(folders::ensure_dir(deep));         // an existing folder is fine

  fmtest::write_file(root() / "plain", "x");
  errno = 0;
  EXPECT_FALSE(folders::ensure_dir(root() / "plain"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(folders::ensure_dir(root() / "plain/sub"));
  EXPECT_FALSE(folders::ensure_dir(fs::path()));
  EXPECT_EQ(errno, EINVAL);
}

// Every file found below a folder, relative to it.
std::vector<std::string> contents(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) found.push_back(fs::relative(e.path(), dir).string());
  return found;
}

TEST_F(Folders, NothingIsWrittenOutsideTheGivenRoots) {
  // HOME is a sentinel: with every folder overridden, nothing may appear in it.
  const fs::path sentinel = home_dir();
  fs::create_directories(sentinel);
  const fs::path given = root() / "given";
  set("XDG_DATA_HOME", (given / "xdg-data").string());
  set("XDG_STATE_HOME", (given / "xdg-state").string());
  set("XDG_CACHE_HOME", (given / "xdg-cache").string());
  set("XDG_CONFIG_HOME", (given / "xdg-config").string());
  set("XDG_RUNTIME_DIR", (given / "xdg-run").string());
  set("FERRYMOUNT_DOMAIN_DIR", (given / "domain").string());
  set("FERRYMOUNT_VOLUMES_DIR", (given / "volumes").string());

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
    EXPECT_EQ(p.string().rfind(given.string() + "/", 0), 0u) << p << " is outside " << given;
  }
  EXPECT_TRUE(contents(sentinel).empty()) << "written under HOME: " << contents(sentinel).front();
  // And nothing beside the given folder in the test's own folder.
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_TRUE(e.path() == given || e.path() == sentinel) << "unexpected " << e.path();
  }
}

TEST_F(Folders, WithoutHomeTheUserDatabaseAnswers) {
  unsetenv("HOME");
  EXPECT_TRUE(folders::home().is_absolute());
}

}  // namespace
