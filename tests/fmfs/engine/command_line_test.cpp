// The fmfs program's command line, run as a separate process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "support/open_folders.h"
#include "support/test_support.h"

namespace {

std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }

TEST(CommandLine, ListPrintsTheDrivesOfTheDriveList) {
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  fmtest::write_file(fm::folders::application_support() / "favorites.json", R"([
    {"name": "Work", "id": "W", "type": "s3", "stable_id": "A", "username": "u", "password": "pw-secret-1"},
    {"name": "Home server", "id": "H", "type": "sftp", "stable_id": "B", "username": "u"},
    {"id": "no name"}
  ])");
  fmtest::RunResult r = fmtest::run({fmfs(), "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Name                           Drive Type     \n"
                       "Work                           s3             \n"
                       "Home server                    sftp           \n"
                       "                                              \n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("pw-secret-1"), std::string::npos);

  r = fmtest::run({fmfs(), "--unmount", "Nope"});
  EXPECT_EQ(r.status, 1);
  // A drive that the list holds but that is not mounted cannot be unmounted.
  r = fmtest::run({fmfs(), "--unmount", "H"});
  EXPECT_EQ(r.status, 1);
  r = fmtest::run({fmfs(), "--mount", "Nope", "--foreground"});
  EXPECT_EQ(r.status, 1);

  fmtest::write_file(fm::folders::application_support() / "favorites.json", "[{");
  r = fmtest::run({fmfs(), "--list"});
  EXPECT_EQ(r.status, 1);
  std::filesystem::remove(fm::folders::application_support() / "favorites.json");
}

// Standard error of a run, kept in a file beside the test's folder.
struct Errors {
  int status;
  std::string err;
};
Errors run_for_errors(const std::vector<std::string>& args) {
  fmtest::TempDir dir("stderr");
  pid_t pid = fmtest::spawn(args, dir / "out");
  int status = -1;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, fmtest::read_file(dir / "out")};
}

TEST(CommandLine, UnknownTypesAndNamesSayWhatThereIs) {
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  const auto favorites = fm::folders::application_support() / "favorites.json";
  fmtest::write_file(favorites, R"([
    {"name": "Demo", "id": "D", "type": "WebDAV", "stable_id": "A", "username": "u"},
    {"name": "Work", "id": "W", "type": "s3", "stable_id": "B", "username": "u"}
  ])");
  Errors r = run_for_errors({fmfs(), "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\"Demo\" cannot be mounted: The drive type \"WebDAV\" is not known. "
                       "Did you mean \"webdav\"? The types are: b2, boldcellar, box,"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("\"Work\" cannot"), std::string::npos) << r.err;

  r = run_for_errors({fmfs(), "--mount", "Demo", "--foreground"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot start the drive Demo: The drive type \"WebDAV\" is not known."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("webdav"), std::string::npos) << r.err;

  for (const char* option : {"--mount", "--unmount"}) {
    r = run_for_errors({fmfs(), option, "work", "--foreground"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No drive is named \"work\". Did you mean \"Work\"?"), std::string::npos)
        << option << ": " << r.err;
    EXPECT_NE(r.err.find("The drives are: \"Demo\", \"Work\"."), std::string::npos) << r.err;
  }
  std::filesystem::remove(favorites);
}

TEST(CommandLine, HelpPrintsTheOptionTable) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{fmfs(), "--help"}, std::vector<std::string>{fmfs()}}) {
    fmtest::RunResult r = fmtest::run(args);
    EXPECT_EQ(r.status, 0);
    for (const char* row : {"Usage:\n  Ferrymount [OPTION...]", "--help                Print help",
                            "--config              Launch web-based user-interface",
                            "--list                List all configured connections",
                            "--foreground          Keep fmfs in the foreground",
                            "--sync                Enable sync write operations",
                            "--mount drive_name    Mount a drive",
                            "--unmount drive_name  Unmount a drive",
                            "--unmount-all         Unmount all drives",
                            "--boldsync            With --mount: serve the drive's message port"}) {
      EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    }
  }
  // An option that needs a value and has none is a command-line error.
  EXPECT_EQ(fmtest::run({fmfs(), "--mount"}).status, 255);
}

TEST(CommandLine, MistakesAndMissingPiecesAreNoSuccess) {
  // Unknown options fail with the reason.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{fmfs(), "--lst"}, std::vector<std::string>{fmfs(), "--list", "-x"}}) {
    fmtest::RunResult r = fmtest::run(args);
    EXPECT_EQ(r.status, 2) << args.back();
  }

  // With no drive yet, the list says where drives are added.
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  const auto favorites = fm::folders::application_support() / "favorites.json";
  fmtest::write_file(favorites, "[]");
  fmtest::RunResult r = fmtest::run({fmfs(), "--list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No drives are configured yet. Add one to " + favorites.string()), std::string::npos)
      << r.out;
  std::filesystem::remove(favorites);
}

// Folders of ours that an earlier version left open to every user, and the logs in them: after
// a start of the engine they are the user's alone, and the log it writes is too.
TEST(CommandLine, AStartMakesTheFoldersOfOursAndTheirLogsPrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to try the folders as user nobody";
  fmtest::OpenHome home;
  fmtest::write_file(fm::folders::application_support() / "favorites.json", "[]");
  // As they were left, another user lists them and reads the log.
  ASSERT_TRUE(fmtest::nobody_reads(fm::folders::application_support()));
  ASSERT_TRUE(fmtest::nobody_reads(fmtest::OpenHome::old_log()));

  EXPECT_EQ(fmtest::run({fmfs(), "--list"}).status, 0);
  for (const std::filesystem::path& dir : fmtest::OpenHome::folders()) {
    EXPECT_EQ(fmtest::mode_of(dir), 0700u) << dir;
    EXPECT_FALSE(fmtest::nobody_reads(dir)) << dir;
  }
  std::vector<std::filesystem::path> logs;
  for (const auto& entry : std::filesystem::directory_iterator(fm::folders::logs())) logs.push_back(entry.path());
  EXPECT_EQ(logs.size(), 2u);  // the old one and the one this start wrote
  for (const std::filesystem::path& log : logs) EXPECT_EQ(fmtest::mode_of(log), 0600u) << log;
  // Even with the folder open again, the log's own mode keeps it from other users.
  ::chmod(fm::folders::logs().c_str(), 0755);
  ::chmod(fm::folders::logs().parent_path().c_str(), 0755);
  for (const std::filesystem::path& log : logs) EXPECT_FALSE(fmtest::nobody_reads(log)) << log;
  // The user's own base folders keep their modes.
  EXPECT_EQ(fmtest::mode_of(fm::folders::caches()), 0755u);
}

}  // namespace
