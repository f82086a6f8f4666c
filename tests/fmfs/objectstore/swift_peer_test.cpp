// The Swift backend against a real Swift cluster (tempauth, Swift v1 authorization), with the
// command line client (swift) as a second client on the same cluster.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "fmfs/objectstore/s3_test_drive.h"
#include "support/lookup_cases.h"

namespace fm {
namespace {

constexpr char kUser[] = "test:tester";
constexpr char kKey[] = "testing";

class SwiftPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("swift")) GTEST_SKIP() << "Swift is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  }

  static std::string auth_url() { return fmtest::peer_url("swift") + "/auth/v1.0"; }

  static std::unique_ptr<SwiftConnection> drive(const std::string& key = kKey) {
    return fmtest::swift_drive({{"host", auth_url()}, {"username", kUser}}, key);
  }

  // A container of its own for each test.
  static std::string fresh_container() {
    std::string name = "fm-" + random_string(10);
    EXPECT_EQ(swift({"post", name}).status, 0);
    return name;
  }

  static fmtest::RunResult swift(const std::vector<std::string>& args) { return fmtest::swift_cli(kUser, kKey, args); }

  // The object names of a container as the second client lists them.
  static std::set<std::string> names_seen_by_swift(const std::string& container) {
    return fmtest::swift_object_names(kUser, kKey, container);
  }

  // Empties memcached, where tempauth keeps its tokens: every token handed out is unknown now.
  static void forget_all_tokens() {
    const std::filesystem::path port_file = fmtest::peer_state_dir("swift") / "memcache.port";
    ASSERT_TRUE(std::filesystem::exists(port_file)) << port_file;
    const int port = std::stoi(fmtest::read_file(port_file));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string command = "flush_all\r\n";
    ASSERT_EQ(::write(s, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    char reply[16] = {};
    ASSERT_GT(::read(s, reply, sizeof reply - 1), 0);
    ::close(s);
    EXPECT_EQ(std::string(reply), "OK\r\n");
  }
};

TEST_F(SwiftPeerTest, AContainerOfTwelveThousandObjectsListsCompletely) {
  auto d = drive();
  ASSERT_EQ(d->authorized.load(), 1);
  const std::string container = fresh_container();
  // Made by eight clients at once: the cluster takes a few milliseconds for each object.
  constexpr int kObjects = 12000;
  constexpr int kClients = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kObjects; i += kClients) {
        char name[32];
        std::snprintf(name, sizeof name, "/obj-%05d", i);
        HTTPConnectionRequest put(d->full_uri_from_path("/" + container + name), {});
        put.method = "PUT";
        if (!d->_perform(put).success) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  std::vector<RepoObject> out;
  ASSERT_TRUE(d->listdir("/" + container, "", out).ok());
  ASSERT_EQ(out.size(), static_cast<size_t>(kObjects));
  for (int i = 0; i < kObjects; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "obj-%05d", i);
    ASSERT_EQ(out[static_cast<size_t>(i)].name, name);
    ASSERT_EQ(out[static_cast<size_t>(i)].isdir, 0);
  }
}

TEST_F(SwiftPeerTest, UploadRenameAndDeleteAreSeenByTheSwiftClient) {
  auto d = drive();
  const std::string container = fresh_container();
  fmtest::TempDir dir;
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i * 7 % 26));
  fmtest::write_file(dir / "f", data);
  auto fd = fmtest::cache_fd_for((dir / "f").string());
  const std::string folder = "/" + container + "/my folder";
  ConnectionResult up = d->upload(folder + "/report 1.pdf", "", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up.ro.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(names_seen_by_swift(container), std::set<std::string>{"my folder/report 1.pdf"});
  fmtest::RunResult stat = swift({"stat", container, "my folder/report 1.pdf"});
  EXPECT_NE(stat.out.find("application/pdf"), std::string::npos) << stat.out;  // the type from the name
  fmtest::RunResult got = swift({"download", container, "my folder/report 1.pdf", "-o", "-"});
  EXPECT_TRUE(got.out == data);

  ConnectionResult mv = d->rename(folder + "/report 1.pdf", "", folder, folder + "/final+1 é.pdf", folder, false);
  ASSERT_TRUE(mv.ok());
  EXPECT_EQ(mv.ro.name, "final+1 é.pdf");
  EXPECT_EQ(names_seen_by_swift(container), std::set<std::string>{"my folder/final+1 é.pdf"});
  // A source that is gone: refused, nothing made.
  EXPECT_EQ(d->rename(folder + "/none", "", folder, folder + "/other", folder, false).kind, result_kind::not_found);

  char buffer[64] = {};
  int n = 0;
  d->download(folder + "/final+1 é.pdf", "", buffer, 1000, 40, static_cast<int64_t>(data.size()), n);
  d->close(folder + "/final+1 é.pdf");
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(n, 0))), data.substr(1000, 40));

  EXPECT_TRUE(d->unlink(folder + "/final+1 é.pdf", "", false).ok());
  EXPECT_TRUE(names_seen_by_swift(container).empty());
  EXPECT_EQ(d->unlink(folder + "/final+1 é.pdf", "", false).kind, result_kind::not_found);
}

TEST_F(SwiftPeerTest, FoldersMadeByEitherClientListOnce) {
  auto d = drive();
  const std::string container = "fm-" + random_string(10);
  ASSERT_TRUE(d->mkdir(container, "/", 0).ok());  // a folder at the root is a container
  ASSERT_TRUE(d->mkdir("notes", "/" + container, 0).ok());
  fmtest::TempDir dir;
  fmtest::write_file(dir / "n.txt", "n");
  ASSERT_EQ(swift({"upload", container, (dir / "n.txt").string(), "--object-name", "notes/n.txt"}).status, 0);
  ASSERT_EQ(swift({"upload", container, (dir / "n.txt").string(), "--object-name", "later/deep/n.txt"}).status, 0);
  ASSERT_EQ(swift({"upload", container, (dir / "n.txt").string(), "--object-name", "top.txt"}).status, 0);

  std::vector<RepoObject> out;
  ASSERT_TRUE(d->listdir("/" + container, "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 1), (std::vector<std::string>{"later", "notes"}));  // marker and prefix: once
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"top.txt"});
  out.clear();
  ASSERT_TRUE(d->listdir("/" + container + "/later", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"deep"});
  out.clear();
  ASSERT_TRUE(d->listdir("/", "", out).ok());
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](const RepoObject& o) { return o.name == container && o.isdir; }), 1);
  out.clear();
  EXPECT_EQ(d->listdir("/fm-none-" + random_string(6), "", out).kind, result_kind::not_found);
}

TEST_F(SwiftPeerTest, AFolderRenameIsRefusedAndEveryObjectStays) {
  auto d = drive();
  const std::string container = fresh_container();
  fmtest::TempDir dir;
  fmtest::write_file(dir / "x", "x");
  for (const char* name : {"old/a.txt", "old/deep/b.txt"})
    ASSERT_EQ(swift({"upload", container, (dir / "x").string(), "--object-name", name}).status, 0);
  ASSERT_TRUE(d->mkdir("old", "/" + container, 0).ok());
  const std::set<std::string> before = names_seen_by_swift(container);
  ASSERT_EQ(before, (std::set<std::string>{"old", "old/a.txt", "old/deep/b.txt"}));
  EXPECT_FALSE(d->can_rename_dir());
  // Refused for good (a conflict, which the queue does not send again), nothing moved.
  EXPECT_EQ(d->rename("/" + container + "/old", "", "/" + container, "/" + container + "/new", "/" + container, true).kind,
            result_kind::conflict);
  EXPECT_EQ(names_seen_by_swift(container), before);
}

TEST_F(SwiftPeerTest, AnEmptyFolderRenamesByItsMarker) {
  auto d = drive();
  const std::string container = fresh_container();
  const std::string top = "/" + container;
  ASSERT_TRUE(d->mkdir("made", top, 0).ok());  // marker "made"
  fmtest::TempDir dir;
  fmtest::write_file(dir / "x", "");
  // Another client's marker form, with a final "/".
  ASSERT_EQ(swift({"upload", container, (dir / "x").string(), "--object-name", "slashed/"}).status, 0);
  ConnectionResult moved = d->rename(top + "/made", "", top, top + "/moved", top, true);
  ASSERT_TRUE(moved.ok()) << moved.message;
  EXPECT_EQ(moved.ro.name, "moved");
  EXPECT_EQ(moved.ro.isdir, 1);
  ASSERT_TRUE(d->rename(top + "/slashed", "", top, top + "/slashed2", top, true).ok());
  EXPECT_EQ(names_seen_by_swift(container), (std::set<std::string>{"moved", "slashed2/"}));
  std::vector<RepoObject> out;
  ASSERT_TRUE(d->listdir(top, "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 1), (std::vector<std::string>{"moved", "slashed2"}));
  // A folder that is not there, and a folder at the top (a container), are not moved.
  EXPECT_EQ(d->rename(top + "/none", "", top, top + "/other", top, true).kind, result_kind::not_found);
  EXPECT_FALSE(d->rename(top, "", "/", "/fm-other-" + random_string(6), "/", true).ok());
  EXPECT_EQ(names_seen_by_swift(container), (std::set<std::string>{"moved", "slashed2/"}));
}

// One name looked up on its own, as the File Provider host asks for a name it has not listed.
TEST_F(SwiftPeerTest, OneNameIsLookedUpWithoutItsFolder) {
  auto d = drive();
  ASSERT_TRUE(d->can_lookup_item());
  const std::string container = fresh_container();
  fmtest::TempDir dir;
  fmtest::write_file(dir / "x", "12345");
  for (const char* name : {"file.txt", "marked/in.txt", "bare/in.txt", "abc", "ab-c", "deep/ab.txt", "deep/abc"})
    ASSERT_EQ(swift({"upload", container, (dir / "x").string(), "--object-name", name}).status, 0);
  ASSERT_TRUE(d->mkdir("marked", "/" + container, 0).ok());
  ASSERT_TRUE(d->mkdir("empty", "/" + container, 0).ok());
  const std::string top = "/" + container;
  const std::vector<fmtest::LookupCase> cases = {
      {top, "file.txt", true, 0},        // a file
      {top, "marked", true, 1},          // a folder with marker and contents
      {top, "empty", true, 1},           // a folder that is only its marker
      {top, "bare", true, 1},            // a folder without marker
      {top, "ab", false, 0},             // only a prefix of "abc", "ab-c"
      {top, "missing", false, 0},        // nothing of that name
      {top + "/deep", "ab", false, 0},   // a prefix, below the top
      {top + "/deep", "abc", true, 0},   // a file below the top
      {top + "/bare", "in.txt", true, 0},
  };
  ASSERT_NO_FATAL_FAILURE(fmtest::expect_lookups(*d, cases, 5));

  // Errors are errors, never "not there": a container that does not exist, a wrong key, a
  // service that does not answer.
  RepoObject entry;
  bool found = true;
  EXPECT_EQ(d->lookup_item("/fm-none-" + random_string(6), "", "file.txt", entry, found).kind, result_kind::not_found);
  auto wrong = drive("wrong");
  EXPECT_FALSE(wrong->lookup_item(top, "", "file.txt", entry, found).ok());
  auto dead = fmtest::swift_drive({{"host", "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/auth/v1.0"},
                                   {"username", kUser}},
                                  kKey);
  EXPECT_FALSE(dead->lookup_item(top, "", "file.txt", entry, found).ok());
}

// Pages a search to its end as the engine does; the paths found (folders end in "/") and the
// number of calls.
struct SearchRun {
  ConnectionResult result;
  std::string cursor;
  std::set<std::string> paths;
  std::vector<RepoObject> entries;
  int calls = 0;
};

SearchRun search_all(SwiftConnection& d, const std::string& path, const std::string& query = "") {
  SearchRun run;
  for (; run.calls < 1000; ) {
    ++run.calls;
    run.result = d.searchBucket(path, query, run.cursor, run.entries);
    if (!run.result.ok() || run.cursor == "done") break;
  }
  for (const RepoObject& e : run.entries) run.paths.insert(e.path);
  return run;
}

// A search lists everything below a folder at any depth, page by page, as moves and deletions of
// folders need it.
TEST_F(SwiftPeerTest, ASearchFindsEveryObjectBelowAFolder) {
  auto d = drive();
  const std::string container = fresh_container();
  const std::string top = "/" + container;
  fmtest::TempDir dir;
  fmtest::write_file(dir / "x", "12345");
  fmtest::write_file(dir / "empty", "");
  for (const char* name : {"abc/f1.txt", "abc/deep/f2.txt", "abc/deep/deeper/f3.txt", "ab/in.txt", "abd.txt", "top.txt"})
    ASSERT_EQ(swift({"upload", container, (dir / "x").string(), "--object-name", name}).status, 0);
  // Markers of both forms: this drive's (the folder type) and another client's ("name/").
  ASSERT_TRUE(d->mkdir("abc", top, 0).ok());
  ASSERT_TRUE(d->mkdir("mk", top + "/abc", 0).ok());
  for (const char* name : {"abc/sl/", "ab/"})
    ASSERT_EQ(swift({"upload", container, (dir / "empty").string(), "--object-name", name}).status, 0);

  const std::set<std::string> all_of_abc = {top + "/abc/f1.txt", top + "/abc/deep/f2.txt",
                                            top + "/abc/deep/deeper/f3.txt", top + "/abc/mk/", top + "/abc/sl/"};
  struct Case {
    std::string path, query;
    int limit;
    std::set<std::string> paths;
    int min_calls;
  };
  const Case cases[] = {
      {top + "/abc", "", 0, all_of_abc, 1},
      {top + "/abc/", "", 0, all_of_abc, 1},
      {top + "/abc", "", 2, all_of_abc, 3},  // pages of two
      {top + "/abc", "", 1, all_of_abc, 5},
      {top + "/abc/deep", "", 0, {top + "/abc/deep/f2.txt", top + "/abc/deep/deeper/f3.txt"}, 1},
      // Only "ab/..." for "ab": not "abc/..." nor "abd.txt"; the folder's own "ab/" marker comes
      // back as the folder, so that deleting the folder takes it along.
      {top + "/ab", "", 0, {top + "/ab/", top + "/ab/in.txt"}, 1},
      {top + "/abc", "f2", 0, {top + "/abc/deep/f2.txt"}, 1},
      {top + "/abc", "f2", 1, {top + "/abc/deep/f2.txt"}, 5},
      {top + "/none", "", 0, {}, 1},
      {top + "/abc/f1.txt", "", 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " query '" + c.query + "' limit " + std::to_string(c.limit));
    d->search_page_limit = c.limit;
    SearchRun run = search_all(*d, c.path, c.query);
    ASSERT_TRUE(run.result.ok()) << run.result.message;
    EXPECT_EQ(run.cursor, "done");
    EXPECT_EQ(run.paths, c.paths);
    EXPECT_EQ(run.entries.size(), c.paths.size());  // nothing twice across pages
    EXPECT_GE(run.calls, c.min_calls);
    for (const RepoObject& e : run.entries) {
      SCOPED_TRACE(e.path);
      const bool folder = e.path.back() == '/';
      EXPECT_EQ(e.isdir, folder ? 1 : 0);
      const std::string bare = folder ? e.path.substr(0, e.path.size() - 1) : e.path;
      EXPECT_EQ(e.name, bare.substr(bare.rfind('/') + 1));
      if (!folder) {
        EXPECT_EQ(e.size, 5);
      }
    }
  }
}

TEST_F(SwiftPeerTest, ASearchThatCannotBeAnsweredFails) {
  auto d = drive();
  const std::string container = fresh_container();
  fmtest::TempDir dir;
  fmtest::write_file(dir / "x", "x");
  ASSERT_EQ(swift({"upload", container, (dir / "x").string(), "--object-name", "f/a.txt"}).status, 0);
  const std::string folder = "/" + container + "/f";
  ASSERT_EQ(search_all(*d, folder).paths, std::set<std::string>{folder + "/a.txt"});

  auto wrong = drive("wrong");
  auto dead = fmtest::swift_drive({{"host", "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/auth/v1.0"},
                                   {"username", kUser}},
                                  kKey);
  struct Case {
    const char* what;
    SwiftConnection* drive;
    std::string path;
  };
  const Case cases[] = {
      {"a wrong key", wrong.get(), folder},
      {"a service that does not answer", dead.get(), folder},
      {"a container that does not exist", d.get(), "/fm-none-" + random_string(6) + "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SearchRun run = search_all(*c.drive, c.path);
    EXPECT_FALSE(run.result.ok());
    EXPECT_EQ(run.calls, 1);
    EXPECT_EQ(run.cursor, "done");  // a caller paging to the end stops here
    EXPECT_TRUE(run.entries.empty());
  }
}

// Deleting a folder's search results one by one, or a folder itself, takes markers of both forms
// along: one left behind would bring the folder back.
TEST_F(SwiftPeerTest, FolderMarkersOfEitherFormAreDeleted) {
  auto d = drive();
  const std::string container = fresh_container();
  const std::string top = "/" + container;
  fmtest::TempDir dir;
  fmtest::write_file(dir / "empty", "");
  ASSERT_TRUE(d->mkdir("gone", top, 0).ok());
  ASSERT_TRUE(d->mkdir("typed", top + "/gone", 0).ok());
  ASSERT_EQ(swift({"upload", container, (dir / "empty").string(), "--object-name", "gone/slashed/"}).status, 0);
  ASSERT_EQ(swift({"upload", container, (dir / "empty").string(), "--object-name", "gone/"}).status, 0);
  SearchRun run = search_all(*d, top + "/gone");
  ASSERT_TRUE(run.result.ok());
  EXPECT_EQ(run.paths, (std::set<std::string>{top + "/gone/", top + "/gone/slashed/", top + "/gone/typed/"}));
  for (const std::string& path : run.paths) EXPECT_TRUE(d->unlink(path, "", false).ok()) << path;
  EXPECT_TRUE(names_seen_by_swift(container).empty());
  EXPECT_EQ(d->unlink(top + "/gone/typed/", "", false).kind, result_kind::not_found);

  ASSERT_TRUE(d->mkdir("typed", top, 0).ok());
  ASSERT_EQ(swift({"upload", container, (dir / "empty").string(), "--object-name", "slashed/"}).status, 0);
  for (const char* folder : {"typed", "slashed"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(d->unlink(top + "/" + folder, "", true).ok());
    EXPECT_EQ(d->unlink(top + "/" + folder, "", true).kind, result_kind::not_found);
  }
  EXPECT_TRUE(names_seen_by_swift(container).empty());
  // A file is deleted by its own name alone.
  fmtest::write_file(dir / "x", "x");
  for (const char* name : {"f", "f/"})
    ASSERT_EQ(swift({"upload", container, (dir / (name[1] ? "empty" : "x")).string(), "--object-name", name}).status, 0);
  EXPECT_TRUE(d->unlink(top + "/f", "", false).ok());
  EXPECT_EQ(names_seen_by_swift(container), std::set<std::string>{"f/"});
}

TEST_F(SwiftPeerTest, AForgottenTokenIsRenewedAndAWrongKeyGetsNone) {
  auto d = drive();
  const std::string container = fresh_container();
  const std::string first = d->swift_token;
  ASSERT_FALSE(first.empty());
  forget_all_tokens();
  std::vector<RepoObject> out;
  ASSERT_TRUE(d->listdir("/", "", out).ok());
  EXPECT_NE(d->swift_token, first);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [&](const RepoObject& o) { return o.name == container; }), 1);

  auto wrong = drive("wrong");
  EXPECT_EQ(wrong->authorized.load(), 0);
  out.clear();
  EXPECT_FALSE(wrong->listdir("/", "", out).ok());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fm
