// The FTP backend against real servers on loopback, with curl as a second client on the same
// server and the server's own folder as the final word:
//   ftp            pyftpdlib, plain FTP, MLSD
//   ftps_implicit  vsftpd, implicit TLS on every connection, no MLSD (LIST), test CA
//   ftpes          pyftpdlib, TLS required on the control connection, MLSD, test CA; its user
//                  logs in to a folder below the server's root
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/DataStream.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "fileprotocol/FTPConnection.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

void no_sleep(std::chrono::milliseconds) {}

struct Server {
  const char* peer;
  const char* security;  // the drive's "authMethods"
  const char* user;
  const char* password;
  const char* scheme;      // for curl
  const char* curl_tls;    // curl's TLS option, or ""
  const char* login_dir;   // the user's login folder below the served root
  const char* list_after;  // the listing command once the drive has listed
};

const Server kServers[] = {
    {"ftp", "ENC_NONE", "fmuser", "fmpass", "ftp", "", "", "MLSD"},
    {"ftps_implicit", "ENC_REQ", "anonymous", "guest", "ftps", "", "", "LIST -a"},
    {"ftpes", "ENC_WANT", "fmuser", "fmpass", "ftp", "--ftp-ssl-control", "home/fmuser", "MLSD"},
};

std::string peer_address(const Server& s) { return "127.0.0.1:" + std::to_string(fmtest::peer_port(s.peer)); }

// A drive on the server whose root is `remote` (below the login folder).
std::unique_ptr<FTPConnection> drive(const Server& s, const std::string& remote, const std::string& password,
                                     const std::string& security) {
  auto conn = std::make_unique<FTPConnection>();
  conn->options = {{"id", "FTPTEST-" + random_string(8)},
                   {"type", "ftp"},
                   {"boldsync", "1"},
                   {"host", "127.0.0.1"},
                   {"port", std::to_string(fmtest::peer_port(s.peer))},
                   {"username", s.user},
                   {"authMethods", security},
                   {"remotePath", remote}};
  EXPECT_EQ(keychain::store("127.0.0.1", s.user, password), keychain::Status::ok);
  conn->finish_setup();
  conn->ensure_authorization();
  return conn;
}

std::unique_ptr<FTPConnection> drive(const Server& s, const std::string& remote) {
  return drive(s, remote, s.password, s.security);
}

// curl, the second client: the bytes of a file (optionally a range) or a folder's names.
fmtest::RunResult curl(const Server& s, const std::string& path, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "--user", std::string(s.user) + ":" + s.password};
  if (std::string(s.scheme) == "ftps" || *s.curl_tls) {
    argv.push_back("--cacert");
    argv.push_back(fmtest::test_ca_file().string());
  }
  if (*s.curl_tls) argv.push_back(s.curl_tls);
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(std::string(s.scheme) + "://" + peer_address(s) + "/" + quote_uri(path));
  return fmtest::run(argv);
}

std::set<std::string> names(const std::vector<RepoObject>& entries) {
  std::set<std::string> out;
  for (const auto& e : entries) {
    if (e.name != "." && e.name != "..") out.insert(e.name);
  }
  return out;
}

const RepoObject* find(const std::vector<RepoObject>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

class FtpPeerTest : public ::testing::TestWithParam<Server> {
 protected:
  static void SetUpTestSuite() { clock::set_sleep_for_testing(&no_sleep); }
  static void TearDownTestSuite() { clock::set_sleep_for_testing(nullptr); }

  void SetUp() override {
    if (!fmtest::peer_running(GetParam().peer)) GTEST_SKIP() << GetParam().peer << " is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
    // A drive root of its own below the login folder, writable by the server's account.
    remote_ = "t-" + random_string(8);
    login_ = fmtest::peer_state_dir(GetParam().peer) / "root" / GetParam().login_dir;
    root_ = login_ / remote_;
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::all);
  }

  const Server& server() const { return GetParam(); }
  // The drive root as curl names it (relative to the login folder).
  std::string curl_path(const std::string& drive_path) const { return remote_ + drive_path; }

  std::string remote_;
  fs::path login_;
  fs::path root_;
};

TEST_P(FtpPeerTest, FileOperationsMatchWhatTheServerAndCurlSee) {
  const Server& s = server();
  auto conn = drive(s, "/" + remote_);
  std::vector<RepoObject> entries;
  ASSERT_TRUE(conn->listdir("", "0", entries).ok());
  EXPECT_TRUE(names(entries).empty());
  EXPECT_EQ(conn->list_command(), s.list_after);

  // A folder, then a 5 MB file in it with ";" and blanks in its name.
  ASSERT_TRUE(conn->mkdir("Docs", "/", 0).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "Docs"));
  fmtest::TempDir tmp;
  const std::string content = fmtest::random_bytes(5 * 1024 * 1024 + 17, 30);
  fmtest::write_file(tmp / "big", content);
  auto fd = std::make_shared<CacheFD>();
  fd->fd = ::open((tmp / "big").c_str(), O_RDONLY | O_CLOEXEC);
  fd->size = content.size();
  fd->done_writing = 1;
  fd->path = (tmp / "big").string();
  fd->open_count = 1;
  const std::string file = "/Docs/a;b  c.bin";
  auto uploaded = conn->upload(file, "", "", fd, nullptr);
  ::close(static_cast<int>(fd->fd));
  ASSERT_TRUE(uploaded.ok());
  EXPECT_EQ(uploaded.ro.name, "a;b  c.bin");
  EXPECT_EQ(uploaded.ro.size, static_cast<int64_t>(content.size()));
  EXPECT_TRUE(fmtest::read_file(root_ / "Docs" / "a;b  c.bin") == content);
  auto seen = curl(s, curl_path(file));
  ASSERT_EQ(seen.status, 0);
  EXPECT_TRUE(seen.out == content);

  // The listing names the file as itself, with its size and a time close to now.
  entries.clear();
  ASSERT_TRUE(conn->listdir("/Docs", "", entries).ok());
  EXPECT_EQ(names(entries), std::set<std::string>{"a;b  c.bin"});
  const RepoObject* listed = find(entries, "a;b  c.bin");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(listed->isdir, 0);
  EXPECT_NEAR(listed->mtime, static_cast<double>(::time(nullptr)), 120);
  entries.clear();
  ASSERT_TRUE(conn->listdir("/", "0", entries).ok());
  ASSERT_NE(find(entries, "Docs"), nullptr);
  EXPECT_EQ(find(entries, "Docs")->isdir, 1);

  // Ranged reads: from the start, across a block border, and the file's last bytes.
  struct Range {
    int64_t offset;
    int64_t length;
  } ranges[] = {{0, 4096}, {3 * 1048576 - 100, 300000}, {static_cast<int64_t>(content.size()) - 1000, 1000}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.offset);
    std::string buffer(static_cast<size_t>(r.length), '\0');
    int got = 0;
    auto read = conn->download(file, "", buffer.data(), r.offset, r.length, static_cast<int64_t>(content.size()), got);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(got, r.length);
    EXPECT_TRUE(buffer == content.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.length)));
    auto ranged = curl(s, curl_path(file),
                       {"-r", std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1)});
    EXPECT_TRUE(ranged.out == buffer);
  }
  conn->close(file);

  // Rename, then delete the file and the folder.
  auto moved = conn->rename(file, "", "", "/Docs/moved.bin", "", false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.name, "moved.bin");
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "a;b  c.bin"));
  EXPECT_TRUE(fmtest::read_file(root_ / "Docs" / "moved.bin") == content);
  auto folder = conn->rename("/Docs", "", "", "/Papers", "", true);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.ro.name, "Papers");
  EXPECT_EQ(folder.ro.isdir, 1);
  EXPECT_FALSE(conn->unlink("/Papers", "", true).ok());  // not empty yet
  ASSERT_TRUE(conn->unlink("/Papers/moved.bin", "", false).ok());
  ASSERT_TRUE(conn->unlink("/Papers", "", true).ok());
  EXPECT_TRUE(fs::is_empty(root_));

  // What is not there is reported as such.
  entries.clear();
  EXPECT_EQ(conn->listdir("/missing", "", entries).kind, result_kind::not_found);
  EXPECT_FALSE(conn->unlink("/missing.txt", "", false).ok());
  EXPECT_FALSE(conn->rename("/missing.txt", "", "", "/x", "", false).ok());
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(conn->list_command(), s.list_after);
}

TEST_P(FtpPeerTest, ACutUploadLeavesTheOldFileAsItWas) {
  auto conn = drive(server(), "/" + remote_);
  const std::string old = "the file as it was\n";
  fmtest::write_file(root_ / "f.txt", old);
  fs::permissions(root_ / "f.txt", fs::perms::all);
  fmtest::TempDir tmp;
  fmtest::write_file(tmp / "empty", "");
  // A file still being written: its bytes come from its stream, and the upload waits for more.
  auto fd = std::make_shared<CacheFD>();
  fd->fd = ::open((tmp / "empty").c_str(), O_RDONLY | O_CLOEXEC);
  fd->path = (tmp / "empty").string();
  fd->open_count = 1;
  fd->stream = std::make_unique<DataStream>();
  const std::string head = fmtest::random_bytes(300000, 31);
  fd->stream->sputn(head.data(), static_cast<int64_t>(head.size()));
  std::atomic<bool> cancel{false};
  ConnectionResult cut;
  std::thread upload([&] { cut = conn->upload("/f.txt", "", "", fd, &cancel); });
  EXPECT_TRUE(fmtest::eventually([&] { return fd->stream->avail() == 0; }));
  cancel = true;
  upload.join();
  EXPECT_EQ(cut.kind, result_kind::cancelled);
  EXPECT_EQ(fmtest::read_file(root_ / "f.txt"), old);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"f.txt"});

  // The same upload, finished, replaces the file. A transfer the server broke off (pyftpdlib
  // answers 426 now and then on a loaded machine with TLS data connections) is a transport failure,
  // which the engine's queue sends again; so does this test, a few times at most.
  fd->size = head.size();
  fd->done_writing = 1;
  cancel = false;
  ConnectionResult replaced;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd->stream->clear();
    fd->stream->sputn(head.data(), static_cast<int64_t>(head.size()));
    replaced = conn->upload("/f.txt", "", "", fd, &cancel);
    if (replaced.kind != result_kind::transport) break;
  }
  EXPECT_TRUE(replaced.ok()) << replaced.message;
  ::close(static_cast<int>(fd->fd));
  EXPECT_TRUE(fmtest::read_file(root_ / "f.txt") == head);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_P(FtpPeerTest, NamesWithBlanksInFrontAndLargeFolders) {
  const Server& s = server();
  fs::create_directories(root_ / "many");
  fs::permissions(root_ / "many", fs::perms::all);
  for (int i = 0; i < 2000; ++i) fmtest::write_file(root_ / "many" / ("f" + std::to_string(i)), "x");
  fmtest::write_file(root_ / "  lead.txt", "abc");
  auto conn = drive(s, "/" + remote_);

  std::vector<RepoObject> entries;
  ASSERT_TRUE(conn->listdir("/many", "", entries).ok());
  EXPECT_EQ(names(entries).size(), 2000u);
  entries.clear();
  ASSERT_TRUE(conn->listdir("/", "0", entries).ok());
  EXPECT_EQ(names(entries), (std::set<std::string>{"  lead.txt", "many"}));

  ASSERT_TRUE(conn->rename("/  lead.txt", "", "", "/  still lead.txt", "", false).ok());
  EXPECT_EQ(fmtest::read_file(root_ / "  still lead.txt"), "abc");
  ASSERT_TRUE(conn->unlink("/  still lead.txt", "", false).ok());
  EXPECT_FALSE(fs::exists(root_ / "  still lead.txt"));
}

// The commands name the same items as the listings: inside the drive's remote path (below the
// login folder, which on "ftpes" is not the server's root), never at the same path from the
// server's root or from the login folder.
TEST_P(FtpPeerTest, CommandsStayInsideTheRemotePath) {
  const Server& s = server();
  const fs::path served = fmtest::peer_state_dir(s.peer) / "root";
  // Look-alikes where absolute command paths (from the server's root) or paths without the
  // remote path (from the login folder) would land.
  const fs::path decoys[] = {served / "victim", login_ / "victim"};
  for (const auto& decoy : decoys) {
    fs::create_directories(decoy);
    fmtest::write_file(decoy / "keep.txt", "keep");
    fs::permissions(decoy, fs::perms::all);
  }
  fs::create_directories(root_ / "victim");
  fmtest::write_file(root_ / "victim" / "keep.txt", "drive");
  fs::permissions(root_ / "victim", fs::perms::all);
  fs::permissions(root_ / "victim" / "keep.txt", fs::perms::all);

  auto conn = drive(s, "/" + remote_);
  ASSERT_TRUE(conn->unlink("/victim/keep.txt", "", false).ok());
  ASSERT_TRUE(conn->mkdir("made", "/victim", 0).ok());
  ASSERT_TRUE(conn->rename("/victim/made", "", "", "/victim/renamed", "", true).ok());
  EXPECT_FALSE(fs::exists(root_ / "victim" / "keep.txt"));
  EXPECT_TRUE(fs::is_directory(root_ / "victim" / "renamed"));
  for (const auto& decoy : decoys) {
    EXPECT_EQ(fmtest::read_file(decoy / "keep.txt"), "keep") << decoy;
    EXPECT_FALSE(fs::exists(decoy / "made")) << decoy;
    EXPECT_FALSE(fs::exists(decoy / "renamed")) << decoy;
  }
}

TEST_P(FtpPeerTest, RefusalsAreReportedAsSuch) {
  const Server& s = server();
  fmtest::ScopedEnv env;
  // A wrong password (anonymous logins take any password, so only named users).
  if (std::string(s.user) != "anonymous") {
    auto wrong = drive(s, "/" + remote_, "not-the-password", s.security);
    auto checked = wrong->check_connection();
    EXPECT_EQ(checked.kind, result_kind::forbidden);
    EXPECT_EQ(checked.message, "Invalid credentials");
  }
  // A certificate from another authority.
  if (std::string(s.security) != "ENC_NONE") {
    fmtest::TempDir other;
    ASSERT_EQ(fmtest::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           (other / "key.pem").string(), "-out", (other / "ca.pem").string(), "-days", "1",
                           "-subj", "/CN=Some other CA"})
                  .status,
              0);
    env.set("FERRYMOUNT_TLS_CA_BUNDLE", (other / "ca.pem").string());
    auto untrusted = drive(s, "/" + remote_);
    // By another name of the same server (its certificate holds both), so that no connection
    // that an earlier test verified with the test CA is taken up again.
    untrusted->server_url = ReplaceString(untrusted->server_url, "127.0.0.1", "localhost");
    auto checked = untrusted->check_connection();
    EXPECT_FALSE(checked.ok());
    EXPECT_EQ(checked.message, "The server's certificate is not trusted");
    EXPECT_FALSE(untrusted->mkdir("never", "/", 0).ok());
    EXPECT_FALSE(fs::exists(root_ / "never"));
    env.restore();
  }
  // No server at the address.
  auto dead = drive(s, "/" + remote_);
  dead->server_url = "ftp://127.0.0.1:1";
  auto checked = dead->check_connection();
  EXPECT_EQ(checked.kind, result_kind::transport);
  EXPECT_EQ(checked.message, "Could not reach 127.0.0.1");

  // The drive that works.
  auto good = drive(s, "/" + remote_);
  EXPECT_TRUE(good->check_connection().ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeerTest, ::testing::ValuesIn(kServers),
                         [](const auto& info) { return std::string(info.param.peer); });

// A drive that asks for TLS never logs in without it, and the password never shows.
class FtpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { clock::set_sleep_for_testing(&no_sleep); }
  static void TearDownTestSuite() { clock::set_sleep_for_testing(nullptr); }
  void SetUp() override {
    for (const char* peer : {"ftp", "ftpes"}) {
      if (!fmtest::peer_running(peer)) GTEST_SKIP() << peer << " is not installed";
    }
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
  }
};

TEST_F(FtpTlsTest, NoLoginInTheClear) {
  const Server plain = kServers[0];
  const Server explicit_tls = kServers[2];
  const fs::path plain_root = fmtest::peer_state_dir("ftp") / "root";
  const std::string remote = "tls-" + random_string(6);
  fs::create_directories(plain_root / remote);

  // TLS asked of a server without it: every request is refused before the login.
  for (const char* security : {"ENC_WANT", "ENC_REQ"}) {
    SCOPED_TRACE(security);
    auto conn = drive(plain, "/" + remote, plain.password, security);
    EXPECT_FALSE(conn->check_connection().ok());
    EXPECT_FALSE(conn->mkdir("clear", "/", 0).ok());
    EXPECT_FALSE(fs::exists(plain_root / remote / "clear"));
    std::string buffer(10, '\0');
    int got = 0;
    fmtest::write_file(plain_root / remote / "f.txt", "0123456789");
    EXPECT_FALSE(conn->download("/f.txt", "", buffer.data(), 0, 10, 10, got).ok());
  }
  // A drive without TLS is refused by a server that requires it.
  auto clear = drive(explicit_tls, "", explicit_tls.password, "ENC_NONE");
  EXPECT_FALSE(clear->check_connection().ok());
}

TEST_F(FtpTlsTest, ThePasswordNeverReachesTheOutput) {
  const Server s = kServers[2];
  const std::string secret = "S3cret-" + random_string(10);
  fmtest::TempDir dir;
  const fs::path captured = dir / "out.txt";
  {
    // Standard output and standard error go to a file while the drive connects and fails.
    fflush(stdout);
    fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::dup2(file, 2);
    auto conn = drive(s, "", secret, s.security);
    auto checked = conn->check_connection();
    std::vector<RepoObject> entries;
    conn->listdir("/", "0", entries);
    fflush(stdout);
    fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(file);
    EXPECT_EQ(checked.message, "Invalid credentials");
  }
  EXPECT_EQ(fmtest::read_file(captured).find(secret), std::string::npos);
  // Nor any file the test's engine wrote (logs included).
  const char* home = std::getenv("FM_TEST_HOME");
  ASSERT_NE(home, nullptr);
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(fmtest::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace fm
