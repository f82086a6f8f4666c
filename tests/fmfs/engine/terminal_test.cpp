// The command-line mount as a user at a terminal meets it: the secret asked in words without
// echo, lines in words in place of the engine's log, a background mount that reports how it
// went, changes a read-only account may not make, an unmount while files are still being
// written, and files of any size read from an SFTP server.
#include <sys/stat.h>

#include "engine/FuseAdapter.h"
#include "fmfs/fileprotocol/sftp_peer.h"
#include "mount_fixture.h"
#include "support/terminal_session.h"

namespace fmtest {
namespace {

constexpr char kDavUser[] = "fmuser";
constexpr char kDavSecret[] = "fm-dav-secret";

void write_drive_list(const json& list) {
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  write_file(fm::folders::application_support() / "favorites.json", list.dump());
}

json dav_record(const std::string& name, const std::string& host) {
  return {{"name", name}, {"id", name}, {"stable_id", "7E2A0C1D-0000-4000-8000-" + fm::random_string(12)},
          {"type", "webdav"}, {"host", host}, {"username", kDavUser}, {"enabled", true}};
}

// The engine's log and protocol lines never reach the terminal by default.
void expect_words_only(const std::string& screen) {
  for (const char* log_mark : {"thread=\"", "location=\"", "FERRYMOUNT_", "<?xml", "libssh2"}) {
    EXPECT_EQ(screen.find(log_mark), std::string::npos) << log_mark << " in:\n" << screen;
  }
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    if (!peer_running("apache")) GTEST_SKIP() << "Apache is not installed";
    host = peer_url("apache") + "/dav";
    fm::keychain::remove(host, kDavUser);
  }
  void TearDown() override {
    for (const std::string& point : points) {
      if (mounted(point)) fm::fusermount_unmount(point, true);
    }
  }
  std::string host;
  std::vector<std::string> points;
};

// The secret is asked once, in words, without echo, after the address answered; the user is
// offered to keep it; the terminal shows the mount and each upload in words.
TEST_F(Terminal, SecretIsAskedOnceInWordsWithoutEchoAndUploadsAreToldInWords) {
  write_drive_list(json::array({dav_record("Dav", host)}));
  const std::string point = fm::mount_path_for("Dav");
  points.push_back(point);
  TerminalSession user({fmfs(), "--mount", "Dav", "--foreground"});
  ASSERT_TRUE(user.started());
  const std::string question = std::string("Secret for ") + kDavUser + " at " + host + ": ";
  ASSERT_TRUE(user.wait_for(question)) << user.screen();
  user.type(std::string(kDavSecret) + "\n");
  ASSERT_TRUE(user.wait_for("Keep the secret in the keyring for the next mounts? [y/N] ")) << user.screen();
  user.type("n\n");
  ASSERT_TRUE(user.wait_for("Mounted Dav at " + point)) << user.screen();
  ASSERT_TRUE(eventually([&] { return served(point); }, 30s));

  write_file(fs::path(point) / "told.txt", std::string(3000, 't'));
  EXPECT_TRUE(user.wait_for("Sent /told.txt: 3.0 KB (100%)")) << user.screen();
  user.interrupt();
  EXPECT_EQ(user.wait_exit(), 0) << user.screen();
  const std::string screen = user.screen();
  EXPECT_EQ(screen.find(kDavSecret), std::string::npos) << screen;
  size_t asked = 0;
  for (size_t at = screen.find("Secret for"); at != std::string::npos; at = screen.find("Secret for", at + 1)) ++asked;
  EXPECT_EQ(asked, 1u) << screen;
  expect_words_only(screen);
  EXPECT_FALSE(fm::keychain::find(host, kDavUser).status == fm::keychain::Status::ok);
}

// An address that does not answer is said so, and no secret is asked for it.
TEST_F(Terminal, DeadAddressIsSaidBeforeAnySecretIsAsked) {
  // Nothing listens on port 1 of the loopback address.
  const std::string dead = "http://127.0.0.1:1/dav";
  write_drive_list(json::array({dav_record("Gone", dead)}));
  TerminalSession user({fmfs(), "--mount", "Gone", "--foreground"});
  ASSERT_TRUE(user.started());
  EXPECT_EQ(user.wait_exit(), 1) << user.screen();
  const std::string screen = user.screen();
  EXPECT_NE(screen.find("Cannot reach " + dead + ": Connection refused"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Cannot mount Gone"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Secret for"), std::string::npos) << screen;
  expect_words_only(screen);
}

// Without --foreground the command returns once the drive is mounted (0) or has failed (1 and
// the reason), never 0 for a mount that did not happen.
TEST_F(Terminal, BackgroundMountReturnsItsOutcome) {
  TempDir scratch("background");
  ASSERT_EQ(fm::keychain::store(host, kDavUser, "not-the-secret"), fm::keychain::Status::ok);
  write_drive_list(json::array({dav_record("Wrong", host)}));
  RunResult failed = run_both({fmfs(), "--mount", "Wrong"}, scratch.path());
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find("Cannot mount Wrong"), std::string::npos) << failed.out;
  EXPECT_FALSE(mounted(fm::mount_path_for("Wrong")));

  ASSERT_EQ(fm::keychain::store(host, kDavUser, kDavSecret), fm::keychain::Status::ok);
  const std::string point = fm::mount_path_for("Wrong");
  points.push_back(point);
  RunResult ok = run_both({fmfs(), "--mount", "Wrong"}, scratch.path());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("Mounted Wrong at " + point), std::string::npos) << ok.out;
  EXPECT_TRUE(mounted(point));
  EXPECT_EQ(run({fmfs(), "--unmount", "Wrong"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !mounted(point); }, 30s));
  fm::keychain::remove(host, kDavUser);
}

size_t times_in(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A read-only account (the server answers 401 to its writes): each refused change is told once
// with its reason and never sent again; a refused deletion shows the file again and a refused
// new file leaves the folder (its bytes kept where the user is told), as the service has them;
// both are listed as the mount ends with status 1. Once the service lets the account write, an
// edit of a file whose upload was refused reaches it.
TEST_F(Terminal, RefusedChangesAreToldOnceAndTheFolderShowsTheServicesView) {
  const fs::path peer = peer_state_dir("apache");
  const std::string folder = "readonly-" + fm::random_string(6);
  const fs::path remote = peer / "dav" / folder;
  fs::create_directories(remote);
  write_file(remote / "keep.txt", "kept by the service");
  write_file(remote / "edit.txt", "first");
  // The server's workers may run as another account: they write here once allowed.
  fs::permissions(remote, fs::perms::all);
  for (const char* name : {"keep.txt", "edit.txt"}) {
    fs::permissions(remote / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  }
  const fs::path reader_writes = peer / "reader-writes";
  fs::remove(reader_writes);

  const std::string drive_host = host + "/" + folder;
  json record = dav_record("Reader", drive_host);
  record["username"] = "fmreader";
  write_drive_list(json::array({record}));
  ASSERT_EQ(fm::keychain::store(drive_host, "fmreader", "fm-dav-reader"), fm::keychain::Status::ok);
  const std::string point = fm::mount_path_for("Reader");
  points.push_back(point);
  TerminalSession user({fmfs(), "--mount", "Reader", "--foreground"});
  ASSERT_TRUE(user.started());
  ASSERT_TRUE(user.wait_for("Mounted Reader at " + point)) << user.screen();
  ASSERT_TRUE(eventually([&] { return served(point); }, 30s));
  const fs::path at = point;

  write_file(at / "new.txt", "bytes of my own");
  fs::remove(at / "keep.txt");
  write_file(at / "edit.txt", "second");
  const std::string kept_mark = "Refused by the service: /new.txt (permission denied). It is not on the service; "
                                "your bytes are kept in ";
  ASSERT_TRUE(user.wait_for(kept_mark)) << user.screen();
  EXPECT_TRUE(user.wait_for("Refused by the service: deleting /keep.txt (permission denied)")) << user.screen();
  EXPECT_TRUE(user.wait_for("Refused by the service: /edit.txt (permission denied)")) << user.screen();

  EXPECT_TRUE(eventually([&] { return fs::exists(at / "keep.txt"); }, 30s));
  EXPECT_EQ(read_file(at / "keep.txt"), "kept by the service");
  EXPECT_TRUE(eventually([&] { return !fs::exists(at / "new.txt"); }, 30s));
  std::string screen = user.screen();
  const size_t kept_at = screen.find(kept_mark) + std::string(kept_mark).size();
  const fs::path kept = screen.substr(kept_at, screen.find_first_of("\r\n", kept_at) - kept_at);
  EXPECT_EQ(read_file(kept), "bytes of my own") << kept;
  EXPECT_EQ(read_file(remote / "edit.txt"), "first");

  // The service now takes the account's writes: the next edit of the refused file is sent.
  write_file(reader_writes, "");
  write_file(at / "edit.txt", "third edit");
  EXPECT_TRUE(eventually([&] { return read_file(remote / "edit.txt") == "third edit"; }, 60s)) << user.screen();
  EXPECT_TRUE(user.wait_for("Sent /edit.txt")) << user.screen();

  user.interrupt();
  EXPECT_EQ(user.wait_exit(), 1) << user.screen();
  fs::remove(reader_writes);
  screen = user.screen();
  EXPECT_NE(screen.find("2 changes were refused by the service and are not on it:"), std::string::npos) << screen;
  for (const char* listed : {"  /keep.txt", "  /new.txt"}) EXPECT_EQ(times_in(screen, listed), 1u) << listed << screen;
  EXPECT_EQ(times_in(screen, "  /edit.txt"), 0u) << screen;
  for (const char* told : {"Refused by the service: /new.txt", "Refused by the service: deleting /keep.txt",
                           "Refused by the service: /edit.txt"}) {
    EXPECT_EQ(times_in(screen, told), 1u) << told << "\n" << screen;
  }
  expect_words_only(screen);
  // Each refused request was made once, never again.
  const std::string log = read_file(peer / "access.log");
  EXPECT_EQ(times_in(log, "\"PUT /dav/" + folder + "/new.txt "), 1u) << log;
  EXPECT_EQ(times_in(log, "\"DELETE /dav/" + folder + "/keep.txt "), 1u) << log;
  EXPECT_TRUE(fs::exists(remote / "keep.txt"));
  EXPECT_FALSE(fs::exists(remote / "new.txt"));
  fm::keychain::remove(drive_host, "fmreader");
}

// A file whose writer has not closed it is never sent as if complete. An interrupt waits for the
// writer, naming the file, while the mount goes on serving and the queue sends everything else; the
// file goes whole once closed. A second interrupt ends the mount at once: the file is not sent
// (now or at the next mount), its bytes are kept, and the status says something was left.
// "fmfs --unmount" waits the same way, naming the file and the program that holds it.
TEST_F(Terminal, FilesStillBeingWrittenAreNeverSentCutOff) {
  const fs::path peer = peer_state_dir("apache");
  const std::string folder = "writing-" + fm::random_string(6);
  const fs::path remote = peer / "dav" / folder;
  fs::create_directories(remote);
  write_file(remote / "report.txt", "the service's copy");
  fs::permissions(remote, fs::perms::all);
  fs::permissions(remote / "report.txt", fs::perms(0666));
  const std::string drive_host = host + "/" + folder;
  write_drive_list(json::array({dav_record("Writing", drive_host)}));
  ASSERT_EQ(fm::keychain::store(drive_host, kDavUser, kDavSecret), fm::keychain::Status::ok);
  const std::string point = fm::mount_path_for("Writing");
  points.push_back(point);
  const fs::path report = fs::path(point) / "report.txt";
  const fs::path log = peer / "access.log";
  const std::string report_put = "\"PUT /dav/" + folder + "/report.txt ";
  auto start = [&](TerminalSession& user) {
    ASSERT_TRUE(user.wait_for("Mounted Writing at " + point)) << user.screen();
    ASSERT_TRUE(eventually([&] { return served(point); }, 30s));
  };
  // Starts rewriting report.txt through fd and interrupts the mount, which waits for it.
  auto interrupt_while_writing = [&](TerminalSession& user, const std::string& bytes, int& fd) {
    start(user);
    fd = ::open(report.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    user.interrupt();
    ASSERT_TRUE(user.wait_for("Waiting for these files to be closed before unmounting")) << user.screen();
    ASSERT_TRUE(user.wait_for("  /report.txt")) << user.screen();
  };

  {
    TerminalSession user({fmfs(), "--mount", "Writing", "--foreground"});
    int fd = -1;
    interrupt_while_writing(user, "first half, ", fd);
    if (HasFatalFailure()) return;
    // The queue takes ready files in name order: once a later name is sent, it passed over the
    // open one.
    write_file(fs::path(point) / "zz-after.txt", "sent while waiting");
    ASSERT_TRUE(user.wait_for("Sent /zz-after.txt")) << user.screen();
    EXPECT_EQ(times_in(read_file(log), report_put), 0u);
    EXPECT_EQ(read_file(remote / "report.txt"), "the service's copy");
    ASSERT_EQ(::write(fd, "second half", 11), 11);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(user.wait_exit(), 0) << user.screen();
    EXPECT_NE(user.screen().find("All changes are on the service."), std::string::npos) << user.screen();
    EXPECT_EQ(read_file(remote / "report.txt"), "first half, second half");
    EXPECT_EQ(times_in(read_file(log), report_put), 1u);
  }

  {
    TerminalSession user({fmfs(), "--mount", "Writing", "--foreground"});
    int fd = -1;
    interrupt_while_writing(user, "cut off", fd);
    if (HasFatalFailure()) return;
    user.interrupt();
    EXPECT_EQ(user.wait_exit(), 1) << user.screen();
    const std::string screen = user.screen();
    const size_t told = screen.find("Not sent, still being written as the mount ended");
    ASSERT_NE(told, std::string::npos) << screen;
    EXPECT_NE(screen.find("  /report.txt", told), std::string::npos) << screen;
    EXPECT_EQ(::write(fd, "more", 4), -1);
    ::close(fd);
    EXPECT_EQ(read_file(remote / "report.txt"), "first half, second half");
    expect_words_only(user.screen());
  }

  {
    TerminalSession user({fmfs(), "--mount", "Writing", "--foreground"});
    start(user);
    EXPECT_EQ(read_file(report), "cut off");
    const fs::path late = fs::path(point) / "late.txt";
    const int fd = ::open(late.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "early ", 6), 6);
    TerminalSession unmount({fmfs(), "--unmount", "Writing"});
    const std::string holder = late.string() + " (" + fm::process_name(::getpid()) + ", process " +
                               std::to_string(::getpid()) + ")";
    EXPECT_TRUE(unmount.wait_for(holder)) << unmount.screen();
    EXPECT_TRUE(mounted(point));
    ASSERT_EQ(::write(fd, "and late", 8), 8);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(unmount.wait_exit(), 0) << unmount.screen();
    // The cut-off file is still not on the service: the mount lists it and says so.
    EXPECT_EQ(user.wait_exit(), 1) << user.screen();
    EXPECT_NE(user.screen().find("  /report.txt"), std::string::npos) << user.screen();
    EXPECT_EQ(read_file(remote / "late.txt"), "early and late");
    EXPECT_EQ(read_file(remote / "report.txt"), "first half, second half");
  }
  EXPECT_EQ(times_in(read_file(log), report_put), 1u);
  fm::keychain::remove(drive_host, kDavUser);
  fs::remove_all(remote);
}

// The drive list holds the drive "Sftp" on the sshd peer's folder.
void write_sftp_drive(const fs::path& folder) {
  write_drive_list(json::array({json{{"name", "Sftp"}, {"id", "Sftp"},
                                     {"stable_id", "7E2A0C1D-0000-4000-8000-" + fm::random_string(12)},
                                     {"type", "sftp"}, {"host", "127.0.0.1"},
                                     {"port", std::to_string(peer_port("sshd"))},
                                     {"username", sftp::user()}, {"authMethods", "publickey"},
                                     {"private_key_file", sftp::key("id_plain").string()},
                                     {"remotePath", folder.string()}, {"enabled", true}}}));
}

// Key files are read once the drive signs in as the application does: with a keyring item.
#define FM_SFTP_PASSWORD_IN_KEYRING()                                                                      \
  if (sftp::password().empty() || !have_session_bus()) GTEST_SKIP() << "the peer's password is in the keyring"; \
  ASSERT_EQ(fm::keychain::store("127.0.0.1", sftp::user(), sftp::password()), fm::keychain::Status::ok)

// A folder the account may not write (the server answers "permission denied"): a new file and a
// deletion are each refused once with the reason, the folder shows what the server holds, and
// both are listed as the mount ends with status 1.
TEST(SftpMount, RefusedChangesAreToldOnceAndListed) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  if (!peer_running("sshd")) GTEST_SKIP() << "sshd is not installed";
  const fs::path folder = sftp::files() / ("readonly-" + fm::random_string(6));
  fs::create_directories(folder);
  write_file(folder / "keep.txt", "kept by the server");
  ::chmod((folder / "keep.txt").c_str(), 0644);
  ::chmod(folder.c_str(), 0555);
  write_sftp_drive(folder);
  FM_SFTP_PASSWORD_IN_KEYRING();
  const std::string point = fm::mount_path_for("Sftp");
  const fs::path at = point;
  {
    TerminalSession user({fmfs(), "--mount", "Sftp", "--foreground"});
    ASSERT_TRUE(user.wait_for("Mounted Sftp at " + point)) << user.screen();
    ASSERT_TRUE(eventually([&] { return served(point); }, 30s));
    write_file(at / "new.txt", "bytes of my own");
    fs::remove(at / "keep.txt");
    EXPECT_TRUE(user.wait_for("Refused by the service: /new.txt (permission denied)")) << user.screen();
    EXPECT_TRUE(user.wait_for("Refused by the service: deleting /keep.txt (permission denied)")) << user.screen();
    EXPECT_TRUE(eventually([&] { return fs::exists(at / "keep.txt") && !fs::exists(at / "new.txt"); }, 30s));
    EXPECT_EQ(read_file(at / "keep.txt"), "kept by the server");
    user.interrupt();
    EXPECT_EQ(user.wait_exit(), 1) << user.screen();
    const std::string screen = user.screen();
    EXPECT_NE(screen.find("2 changes were refused by the service and are not on it:"), std::string::npos) << screen;
    for (const char* listed : {"  /keep.txt", "  /new.txt"}) EXPECT_EQ(times_in(screen, listed), 1u) << listed << screen;
    for (const char* told : {"Refused by the service: /new.txt", "Refused by the service: deleting /keep.txt"}) {
      EXPECT_EQ(times_in(screen, told), 1u) << told << "\n" << screen;
    }
    if (mounted(point)) fm::fusermount_unmount(point, true);
  }
  EXPECT_EQ(read_file(folder / "keep.txt"), "kept by the server");
  EXPECT_FALSE(fs::exists(folder / "new.txt"));
  ::chmod(folder.c_str(), 0755);
  fs::remove_all(folder);
}

// Files whose size is not a whole number of the reader's pages read whole through the mount.
TEST(SftpMount, FilesOfAnySizeReadWhole) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  if (!peer_running("sshd")) GTEST_SKIP() << "sshd is not installed";
  const fs::path folder = sftp::files() / ("sizes-" + fm::random_string(6));
  fs::create_directories(folder);
  std::map<std::string, std::string> made;
  for (size_t size : {1u, 4095u, 4097u, 131073u, 1000001u}) {
    const std::string name = "f" + std::to_string(size);
    made[name] = random_bytes(size, static_cast<uint32_t>(size));
    write_file(folder / name, made[name]);
    ::chmod((folder / name).c_str(), 0644);
  }
  write_sftp_drive(folder);
  FM_SFTP_PASSWORD_IN_KEYRING();
  TempDir scratch("sftp");
  const std::string point = fm::mount_path_for("Sftp");
  const pid_t pid = spawn({fmfs(), "--mount", "Sftp", "--foreground"}, scratch.path() / "out");
  ASSERT_TRUE(eventually([&] { return served(point); }, 60s)) << read_file(scratch.path() / "out");
  for (const auto& [name, bytes] : made) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read_file(fs::path(point) / name) == bytes);
  }
  EXPECT_EQ(run({fmfs(), "--unmount", "Sftp"}).status, 0);
  EXPECT_EQ(wait_status(pid), 0) << read_file(scratch.path() / "out");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace fmtest
