// Nextcloud searches against the search fake (HTTPS, test CA), and answers that are not a
// multistatus: the fake answers every PROPFIND with a 207 whose body is cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fmfs/fileprotocol/webdav_test_drive.h"

// posix_spawn below passes this environment to the child, so the fake inherits the variables of
// the test process, among them the CA bundle set in SetUp.
extern char** environ;

namespace fm {
namespace {

// The search fake as a child process, stopped when the object goes away.
class SearchFake {
 public:
  // dir_ is declared before log_, so the temporary folder already exists when log_ is built from
  // it.
  explicit SearchFake(const std::filesystem::path& tree) : log_(dir_ / "requests.log") {
    const std::string script = (fmtest::source_dir() / "tests/fmfs/fileprotocol/nextcloud_search_fake.py").string();
    // The fake gets the folder tree to serve, the test server's certificate and key, the log file
    // it writes each request to, and the account it accepts.
    std::vector<std::string> args = {"/usr/bin/python3", script, tree.string(), fmtest::test_server_cert().string(),
                                     fmtest::test_server_key().string(), log_.string(), fmtest::kDavUser,
                                     fmtest::kDavPassword};
    std::vector<char*> argv;
    // The pointers refer into args, which must outlive the posix_spawn call; posix_spawn needs the
    // list to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps the parent's read end out of the child; the dup2 onto standard output yields
    // a descriptor without that flag, so the child keeps its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // A failed spawn leaves pid_ at -1, so the destructor kills nothing.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // An empty or non-numeric line gives port 0, which SetUp reports as a fake that did not start.
    port_ = std::atoi(line.c_str());
  }
  ~SearchFake() {
    // The child is stopped with SIGTERM and reaped so no server outlives the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The requests received so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  fmtest::TempDir dir_{"search-fake"};
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Each test gets its own folder tree and its own fake process.
class WebDAVSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's password";
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    // "rep" is meant to match the file and the folder that start with "Report"; the markup
    // characters test the escaping of names and queries.
    fmtest::write_file(tree_ / "Report a<b&c.txt", "12345");
    fmtest::write_file(tree_ / "photo 1.jpg", "jpg");
    fmtest::write_file(tree_ / "notes.txt", "n");
    std::filesystem::create_directory(tree_ / "Reports 2024");
    // Started after the tree is written and after the CA variable is set, so the child sees both.
    fake_ = std::make_unique<SearchFake>(tree_.path());
    ASSERT_GT(fake_->port(), 0) << "the search fake did not start";
  }

  std::unique_ptr<WebDAVConnection> nextcloud(const std::string& password = fmtest::kDavPassword) {
    return fmtest::webdav_drive(fake_->base(), "/remote.php/dav/files/fmuser/", password, "nextcloud");
  }

  // tree_ is declared before fake_, so fake_ is destroyed first and the process stops before its
  // folder is removed.
  fmtest::TempDir tree_{"search-tree"};
  std::unique_ptr<SearchFake> fake_;
};

TEST_F(WebDAVSearchTest, SearchReturnsIdsBelowTheDriveRoot) {
  auto d = nextcloud();
  std::string cursor;
  std::vector<RepoObject> hits;
  ConnectionResult r = d->searchBucket("/", "rep", cursor, hits);
  ASSERT_TRUE(r.ok()) << r.kind;
  EXPECT_EQ(cursor, "done");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "/Report a<b&c.txt");
  EXPECT_EQ(hits[0].name, "Report a<b&c.txt");
  EXPECT_EQ(hits[0].size, 5);
  // The path is the server path, percent-encoded: space becomes %20, "<" becomes %3C and "&"
  // becomes %26.
  EXPECT_EQ(hits[0].path, "/remote.php/dav/files/fmuser/Report%20a%3Cb%26c.txt");
  EXPECT_EQ(hits[1].id, "/Reports 2024");

  auto sent = fake_->requests();
  // Exactly one request is recorded, and it goes to the DAV root rather than to the user's files
  // folder.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "SEARCH");
  EXPECT_EQ(sent[0]["path"], "/remote.php/dav/");
  EXPECT_EQ(sent[0]["content_type"], "text/xml");
}

TEST_F(WebDAVSearchTest, SearchTextWithMarkupCharactersIsSentAsWellFormedXml) {
  auto d = nextcloud();
  std::string cursor;
  std::vector<RepoObject> hits;
  ConnectionResult r = d->searchBucket("/", "a<b&c", cursor, hits);
  // The fake answers only if it could parse the search body, so a failed search here means the
  // query was not escaped.
  ASSERT_TRUE(r.ok()) << "the server refused the search body";
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "/Report a<b&c.txt");
  // The last recorded request is the search, and its body is checked again here as a standalone
  // XML parse.
  const std::string body = fake_->requests().back()["body"];
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(body.c_str()), tinyxml2::XML_SUCCESS);
}

// Checks that a failed search leaves cursor and hits as they were, and that check_connection
// reports the same reason.
TEST_F(WebDAVSearchTest, FailuresAreReportedAsSuch) {
  {
    auto d = nextcloud("wrong");
    std::string cursor = "start";
    std::vector<RepoObject> hits;
    ConnectionResult r = d->searchBucket("/", "rep", cursor, hits);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message, "Invalid credentials");
    EXPECT_EQ(cursor, "start");
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(d->check_connection().message, "Invalid credentials");
  }
  // A 207 whose body is not a multistatus is no listing, and no connection.
  auto d = nextcloud();
  std::vector<RepoObject> items;
  ConnectionResult listed = d->listdir("/", "0", items);
  EXPECT_FALSE(listed.ok());
  EXPECT_TRUE(items.empty());
  ConnectionResult checked = d->check_connection();
  EXPECT_FALSE(checked.ok());
  EXPECT_NE(checked.message.find("Unexpected reply"), std::string::npos) << checked.message;
}

// The fake refuses a MOVE whose Destination is a full URL, and the drive then repeats it with the
// server path only.
TEST_F(WebDAVSearchTest, AMoveRefusedForItsFullUrlIsSentOnceMoreWithThePathBelowTheDrive) {
  auto d = nextcloud();
  ConnectionResult moved = d->rename("/a b/c.txt", "", "", "/a b/ü+#.txt", "", false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.name, "ü+#.txt");
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  // The new name is percent-encoded as UTF-8: "ü" becomes %C3%BC, "+" becomes %2B and "#" becomes
  // %23.
  EXPECT_EQ(sent[0]["destination"], fake_->base() + "/remote.php/dav/files/fmuser/a%20b/%C3%BC%2B%23.txt");
  EXPECT_EQ(sent[1]["destination"], "/remote.php/dav/files/fmuser/a%20b/%C3%BC%2B%23.txt");
  for (const auto& r : sent) {
    EXPECT_EQ(r["method"], "MOVE");
    EXPECT_EQ(r["path"], "/remote.php/dav/files/fmuser/a%20b/c.txt");
    // The rename was asked not to replace an existing file, so both attempts carry Overwrite: F.
    EXPECT_EQ(r["overwrite"], "F");
  }
}

}  // namespace
}  // namespace fm
