// Dropbox drives against the Dropbox fake (HTTPS, test CA): set-up and the root namespace,
// listings across cursor pages, the change feed, search, folders, moves, deletions, lock-file
// names, the quota, reads and the connect step, with their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cache/FilesDB.h"
#include "engine/BackendFactory.h"
#include "fmfs/clouddrive/dropbox_test_drive.h"
#include "fmfs/stub_connection.h"

namespace fm {
namespace {

using fmtest::DropboxFake;
using json = nlohmann::json;

// The root namespace header the tests expect on requests that carry one: the fake's default
// account namespace "1001", as JSON.
const std::string kPathRoot = R"({".tag": "namespace_id", "namespace_id": "1001"})";

// One fake serves the whole suite and its tree is never reset between tests, so each test works in
// folders of its own; only the page size and the request log are reset per test.
class DropboxTest : public ::testing::Test {
 protected:
  // The fake is made once and the engine's addresses, OAuth client, CA bundle and sleep hook are
  // pointed at it before any drive exists.
  static void SetUpTestSuite() {
    fake_ = new DropboxFake();
    fmtest::route_dropbox_to(*fake_);
  }
  // The sleep hook installed by route_dropbox_to is taken out before the fake goes away, so later
  // suites wait for real again.
  static void TearDownTestSuite() {
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  // Skipping comes first, because every drive stores its refresh token in the keyring. The page
  // size is put back because tests lower it to force cursor pages.
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    fake_->set_page_size(1000);
    fake_->clear_requests();
  }

  // A drive that must have been authorized once. The log is cleared afterwards so a test sees only
  // the requests its own calls make, not those of set-up and authorization.
  static std::unique_ptr<DropboxConnection> drive(const std::map<std::string, std::string>& extra = {},
                                                  FilesDB* store = nullptr) {
    auto d = fmtest::dropbox_drive(extra, DropboxFake::kRefreshToken, store);
    EXPECT_EQ(d->authorized.load(), 1);
    fake_->clear_requests();
    return d;
  }

  // The recorded requests to one route, in the order they arrived.
  static std::vector<DropboxFake::Request> sent(const std::string& route) {
    std::vector<DropboxFake::Request> out;
    for (auto& r : fake_->requests())
      if (r.route == route) out.push_back(r);
    return out;
  }

  static std::vector<std::string> names(const std::vector<RepoObject>& items) {
    std::vector<std::string> out;
    for (const auto& o : items) out.push_back(o.name);
    return out;
  }

  static DropboxFake* fake_;
};

DropboxFake* DropboxTest::fake_ = nullptr;

// This test builds its drive with dropbox_drive directly instead of drive(), so the set-up and
// authorization requests stay in the log for the checks below.
TEST_F(DropboxTest, SetUpReadsTheRootNamespaceWithCallsThatCarryNoContentType) {
  auto d = fmtest::dropbox_drive();
  EXPECT_EQ(d->root_namespace_id, "1001");
  EXPECT_EQ(d->root_object_id(), "");
  // The account call (set-up) and the quota call (first authorization) take no argument: no
  // body, no Content-Type (the fake refuses one), no root namespace header.
  for (const std::string route : {"/2/users/get_current_account", "/2/users/get_space_usage"}) {
    auto calls = sent(route);
    ASSERT_FALSE(calls.empty()) << route;
    for (const auto& c : calls) {
      EXPECT_EQ(c.status, 200) << route;
      EXPECT_FALSE(c.has_content_type) << route;
      EXPECT_TRUE(c.body.empty()) << route;
      EXPECT_FALSE(c.has_path_root) << route;
      // Each call carries the newest access token; the expectation names it after the fake's count
      // of grants, so a stale token would show here.
      EXPECT_EQ(c.authorization, "Bearer dbx-access-" + std::to_string(fake_->token_grants()));
    }
  }
  // An account without a root namespace: requests then go without the header.
  fake_->set_namespace("");
  auto plain = drive();
  fake_->set_namespace("1001");
  EXPECT_EQ(plain->root_namespace_id, "");
  std::vector<RepoObject> out;
  ASSERT_TRUE(plain->listdir("/", "", out).ok());
  EXPECT_FALSE(sent("/2/files/list_folder").at(0).has_path_root);
}

// Four one-line files plus a folder, at two entries per page, take one list_folder and two
// continue calls; the cursors carry the start of the next page, "list:2:/pages" then
// "list:4:/pages".
TEST_F(DropboxTest, ListingFollowsTheCursorAcrossPagesWithThePathRoot) {
  auto d = drive();
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"}) fake_->put_file(std::string("/pages/") + n, n);
  fake_->add_folder("/pages/sub");
  fake_->put_file("/pages/sub/deeper.txt", "x");
  fake_->set_page_size(2);
  // The listing appends: the empty item already in the vector stays first, so names() starts with
  // "".
  std::vector<RepoObject> out = {RepoObject{}};  // what the caller had stays
  // The id argument plays no part; the folder is listed by path.
  ConnectionResult r = d->listdir("/pages", "ignored-id", out);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(out), (std::vector<std::string>{"", "a.txt", "b.txt", "c.txt", "d.txt", "sub"}));
  EXPECT_EQ(out[5].isdir, 1);
  EXPECT_EQ(out[1].isdir, 0);
  // Each file's contents are its own name, so "a.txt" holds 5 bytes.
  EXPECT_EQ(out[1].size, 5);

  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].route, "/2/files/list_folder");
  EXPECT_EQ(json::parse(requests[0].body), (json{{"path", "/pages"}, {"recursive", false}}));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].route, "/2/files/list_folder/continue");
    EXPECT_EQ(json::parse(requests[i].body), (json{{"cursor", "list:" + std::to_string(2 * i) + ":/pages"}}));
  }
  for (const auto& req : requests) {
    EXPECT_EQ(req.path_root, kPathRoot);
    EXPECT_EQ(req.content_type, "application/json");
  }

  // The account's top is the empty path; a remote root goes in front of every path.
  fake_->clear_requests();
  out.clear();
  // The drive's "/" is sent as the empty path, which is the account's top.
  ASSERT_TRUE(d->listdir("/", "", out).ok());
  EXPECT_EQ(json::parse(sent("/2/files/list_folder").at(0).body)["path"], "");
  // The remote root "pages/" becomes "/pages" in front of every path, so the drive's "/sub" is
  // sent as "/pages/sub" and its "/" lists the five entries of /pages.
  auto rooted = drive({{"remotePath", "pages/"}});
  out.clear();
  fake_->clear_requests();
  ASSERT_TRUE(rooted->listdir("/sub", "", out).ok());
  EXPECT_EQ(json::parse(sent("/2/files/list_folder").at(0).body)["path"], "/pages/sub");
  EXPECT_EQ(names(out), std::vector<std::string>{"deeper.txt"});
  out.clear();
  ASSERT_TRUE(rooted->listdir("/", "", out).ok());
  EXPECT_EQ(out.size(), 5u);
}

// Every failure must come back as a failure kind with nothing added to the output, so the engine
// never mistakes a failed listing for an empty folder.
TEST_F(DropboxTest, ListingFailuresAreNeverAnEmptyFolder) {
  auto d = drive();
  fake_->add_folder("/fails");
  fake_->put_file("/fails/one.txt", "1");
  struct Case {
    const char* what;
    std::string path;
    int status;  // 0: no override
    std::string body;
    int kind;
  };
  const std::vector<Case> cases = {
      {"missing folder (409 path/not_found)", "/nowhere", 0, "", result_kind::not_found},
      {"server error", "/fails", 503, "", result_kind::server_error},
      {"body that is no JSON", "/fails", 200, "<html>busy</html>", result_kind::failure},
      {"entry without a name", "/fails", 200, R"({"entries":[{"id":"id:1"}],"has_more":false})", result_kind::failure},
      {"size of another type", "/fails", 200, R"({"entries":[{"name":"a","size":"12"}],"has_more":false})",
       result_kind::failure},
      {"page without a cursor", "/fails", 200, R"({"entries":[],"has_more":true})", result_kind::failure},
      {"error object in a 200 reply", "/fails", 200, R"({"error":{".tag":"other"}})", result_kind::failure},
  };
  for (const Case& c : cases) {
    // Overrides are used up by the one request they answer; the missing-folder case needs none,
    // because the fake itself answers 409 path/not_found.
    if (c.status) fake_->override_reply("/2/files/list_folder", c.status, c.body);
    std::vector<RepoObject> out;
    ConnectionResult r = d->listdir(c.path, "", out);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
  // A page that fails after a good one: nothing of the first page is handed out.
  fake_->put_file("/fails/two.txt", "2");
  fake_->set_page_size(1);
  fake_->override_reply("/2/files/list_folder/continue", 500, "");
  std::vector<RepoObject> out;
  EXPECT_EQ(d->listdir("/fails", "", out).kind, result_kind::server_error);
  EXPECT_TRUE(out.empty());

  // Refused credentials and a dead address.
  auto refused = fmtest::dropbox_drive({}, "revoked-token");
  EXPECT_EQ(refused->authorized.load(), 0);
  EXPECT_FALSE(refused->listdir("/fails", "", out).ok());
  EXPECT_TRUE(out.empty());
  // Port 9 on loopback is expected to refuse the connection; the already-built drive picks up the
  // new address on its next request and reports a transport failure.
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_SERVICE_DROPBOX_API", "https://127.0.0.1:9");
  EXPECT_EQ(d->listdir("/fails", "", out).kind, result_kind::transport);
}

// ro_from_json2 is tested on its own, without the fake: items without a time must carry a time no
// earlier than the start of the test.
TEST_F(DropboxTest, MetadataBecomesItems) {
  const int32_t before = now();
  struct Case {
    const char* what;
    json metadata;
    std::string name, id;
    int64_t size;
    int isdir, deleted, permissions;
    int32_t mtime;  // -1: the current time
  };
  // 1714557600 is 2024-05-01T10:00:00Z in seconds since the epoch: the client time wins over the
  // server time. In this table the entries that have no "size" come out as folders, and a deleted
  // entry takes its path as its id.
  const std::vector<Case> cases = {
      {"lock-file name, client time",
       {{".tag", "file"}, {"name", "~!report.docx"}, {"id", "id:a1"}, {"size", 10},
        {"client_modified", "2024-05-01T10:00:00Z"}, {"server_modified", "2024-06-01T10:00:00Z"}},
       "~$report.docx", "id:a1", 10, 0, 0, 0755, 1714557600},
      {"folder", {{".tag", "folder"}, {"name", "docs"}, {"id", "id:f"}}, "docs", "id:f", 0, 1, 0, 0755, -1},
      {"read-only share",
       {{"name", "ro"}, {"size", 0}, {"server_modified", "2024-05-01T10:00:00Z"}, {"sharing_info", {{"read_only", true}}}},
       "ro", "", 0, 0, 0, 0555, 1714557600},
      {"writable share", {{"name", "rw"}, {"sharing_info", {{"read_only", false}}}}, "rw", "", 0, 1, 0, 0755, -1},
      {"deleted entry", {{".tag", "deleted"}, {"name", "a.txt"}, {"path_display", "/x/a.txt"}}, "a.txt", "/x/a.txt", 0, 1,
       1, 0755, -1},
  };
  for (const Case& c : cases) {
    RepoObject o = DropboxConnection::ro_from_json2(c.metadata);
    EXPECT_EQ(o.name, c.name) << c.what;
    EXPECT_EQ(o.id, c.id) << c.what;
    EXPECT_EQ(o.size, c.size) << c.what;
    EXPECT_EQ(o.isdir, c.isdir) << c.what;
    EXPECT_EQ(o.deleted, c.deleted) << c.what;
    EXPECT_EQ(o.permissions, c.permissions) << c.what;
    if (c.mtime == -1) {
      EXPECT_GE(o.mtime, before) << c.what;
    } else {
      EXPECT_EQ(o.mtime, c.mtime) << c.what;
    }
    // Parent id, etag and path are never filled in here; callers set them.
    EXPECT_TRUE(o.parent_id.empty() && o.etag.empty() && o.path.empty()) << c.what;
  }
  // A missing or non-string name, a deleted entry without a path and an array all throw instead of
  // giving an item.
  for (const json& bad : {json{{"id", "id:1"}}, json{{"name", 5}}, json{{".tag", "deleted"}, {"name", "gone"}},
                          json::array()}) {
    EXPECT_THROW(DropboxConnection::ro_from_json2(bad), json::exception) << bad.dump();
  }
}

// Three files named report.pdf become one item: the newest client time wins, and between s2 and
// s3, equally new, the one found first stays. The item's id is the file's path.
TEST_F(DropboxTest, SearchIsOneRequestWithOneItemPerNameNamedByPath) {
  auto d = drive();
  fake_->put_file("/s1/report.pdf", "1", "2024-01-01T00:00:00Z");
  fake_->put_file("/s2/report.pdf", "2", "2024-03-01T00:00:00Z");
  fake_->put_file("/s3/report.pdf", "3", "2024-03-01T00:00:00Z");  // as new as s2: the first stays
  fake_->put_file("/s3/annual-report.pdf", "4");
  std::string cursor = "x";
  std::vector<RepoObject> out;
  // The path argument is not sent; one search request is made and the cursor is set to "done".
  ASSERT_TRUE(d->searchBucket("/ignored", "report", cursor, out).ok());
  EXPECT_EQ(cursor, "done");
  EXPECT_EQ(names(out), (std::vector<std::string>{"annual-report.pdf", "report.pdf"}));
  EXPECT_EQ(out[1].id, "/s2/report.pdf");
  auto calls = sent("/2/files/search_v2");
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(json::parse(calls.at(0).body), (json{{"query", "report"}}));
  EXPECT_EQ(calls[0].path_root, kPathRoot);

  // Failures leave the cursor alone.
  fake_->override_reply("/2/files/search_v2", 200, R"({"matches":[{"match_type":{}}]})");
  cursor = "x";
  EXPECT_FALSE(d->searchBucket("/", "report", cursor, out).ok());
  fake_->override_reply("/2/files/search_v2", 400, "bad");
  EXPECT_EQ(d->searchBucket("/", "report", cursor, out).kind, result_kind::bad_request);
  EXPECT_EQ(cursor, "x");
}

// The store gives the feed its parent ids: /feed has the row "id:feed-row", and the top has the
// row root_row.
TEST_F(DropboxTest, ChangeFeedReportsFilesAddedAndRemovedOnTheService) {
  fmtest::TempDir dir("dropbox-store");
  fmtest::StubConnection stub;
  FilesDB store((dir.path() / "drive").string(), (dir.path() / "drive").string() + "/", "/mnt/drive", &stub, {});
  ASSERT_TRUE(store.is_open());
  RepoObject folder;
  folder.name = "feed";
  folder.id = "id:feed-row";
  folder.isdir = 1;
  ASSERT_GE(store.put("/feed", folder, true, "FILES"), 0);
  const std::string root_row = store.get("/", "FILES").second.id;

  // Drives of type "dropbox" get this backend, with the drive's store.
  std::unique_ptr<Connection> made = create_backend("dropbox", &store);
  auto* made_dropbox = dynamic_cast<DropboxConnection*>(made.get());
  ASSERT_NE(made_dropbox, nullptr);
  EXPECT_EQ(made_dropbox->db, &store);

  fake_->put_file("/feed/old.txt", "old");
  auto d = drive({}, &store);
  EXPECT_FALSE(d->is_list_changes_supported());
  // The token "latest" asks for the current position: get_latest_cursor over the whole account,
  // recursively from the top, then one continue call that reports nothing.
  std::string token = "latest";
  std::vector<RepoObject> out;
  ASSERT_TRUE(d->list_changes(out, token).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(fake_->routes(),
            (std::vector<std::string>{"/2/files/list_folder/get_latest_cursor", "/2/files/list_folder/continue"}));
  EXPECT_EQ(json::parse(fake_->requests()[0].body), (json{{"path", ""}, {"recursive", true}}));
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, "latest");

  fake_->put_file("/feed/new.txt", "new");
  fake_->remove("/feed/old.txt");
  fake_->put_file("/top.txt", "top");
  fake_->put_file("/unknown/lost.txt", "no row for its folder");
  // Four changes arrive in pages of two. The change for lost.txt is not among them, because its
  // folder has no row in the store.
  fake_->set_page_size(2);
  fake_->clear_requests();
  const std::string before = token;
  ASSERT_TRUE(d->list_changes(out, token).ok());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "new.txt");
  EXPECT_EQ(out[0].deleted, 0);
  EXPECT_EQ(out[0].parent_id, "id:feed-row");
  EXPECT_EQ(out[1].name, "old.txt");
  EXPECT_EQ(out[1].deleted, 1);
  // A deleted item carries its path as its id, since the service gives no id for it.
  EXPECT_EQ(out[1].id, "/feed/old.txt");
  EXPECT_EQ(out[1].parent_id, "id:feed-row");
  EXPECT_EQ(out[2].name, "top.txt");
  EXPECT_EQ(out[2].parent_id, root_row);
  EXPECT_EQ(out[3].name, "unknown");  // a new folder at the top; what it holds has no parent row yet
  EXPECT_EQ(out[3].isdir, 1);
  auto requests = fake_->requests();
  ASSERT_GE(requests.size(), 2u);  // pages of two
  EXPECT_EQ(json::parse(requests[0].body), (json{{"cursor", before}}));
  for (const auto& r : requests) {
    EXPECT_EQ(r.route, "/2/files/list_folder/continue");
    // Feed calls go without the root namespace header, unlike listings and searches.
    EXPECT_FALSE(r.has_path_root);
  }
  // Nothing new: nothing reported, the token stays where the service left it.
  out.clear();
  const std::string latest = token;
  ASSERT_TRUE(d->list_changes(out, token).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(token, latest);

  // Below a remote root the feed's paths are mapped to the drive's own; others are not its own.
  fake_->add_folder("/work/feed");
  auto rooted = drive({{"remotePath", "/work"}}, &store);
  token = "latest";
  ASSERT_TRUE(rooted->list_changes(out, token).ok());
  fake_->put_file("/work/feed/in.txt", "in");
  fake_->put_file("/feed/outside.txt", "out");
  ASSERT_TRUE(rooted->list_changes(out, token).ok());
  EXPECT_EQ(names(out), std::vector<std::string>{"in.txt"});
  EXPECT_EQ(out[0].parent_id, "id:feed-row");

  // A failed page keeps the token.
  fake_->override_reply("/2/files/list_folder/continue", 500, "");
  const std::string kept = token;
  out.clear();
  EXPECT_EQ(rooted->list_changes(out, token).kind, result_kind::server_error);
  EXPECT_EQ(token, kept);
}

// mkdir returns the new item; making it a second time gives conflict, not success.
TEST_F(DropboxTest, FoldersMovesDeletionsAndLockFileNamesRoundTrip) {
  auto d = drive();
  ConnectionResult made = d->mkdir("new", "/", 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.name, "new");
  EXPECT_EQ(made.ro.isdir, 1);
  EXPECT_EQ(json::parse(sent("/2/files/create_folder").at(0).body), (json{{"path", "/new"}}));
  EXPECT_EQ(d->mkdir("new", "/", 0).kind, result_kind::conflict);

  // A lock file: stored as "~!", read back, moved and deleted under its own name.
  fake_->add_folder("/locks");
  fake_->put_file("/locks/~!Book1.xlsx", "lock");
  std::vector<RepoObject> out;
  ASSERT_TRUE(d->listdir("/locks", "", out).ok());
  EXPECT_EQ(names(out), std::vector<std::string>{"~$Book1.xlsx"});
  // The move body holds only the two paths; the id and parent arguments do not appear in it.
  ConnectionResult moved = d->rename("/locks/~$Book1.xlsx", "id", "p", "/new/~$Book2.xlsx", "p2", false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.name, "~$Book2.xlsx");
  EXPECT_TRUE(fake_->file("/new/~!Book2.xlsx").has_value());
  EXPECT_EQ(json::parse(sent("/2/files/move").at(0).body),
            (json{{"from_path", "/locks/~!Book1.xlsx"}, {"to_path", "/new/~!Book2.xlsx"}}));
  ASSERT_TRUE(d->unlink("/new/~$Book2.xlsx", "", false).ok());
  EXPECT_EQ(json::parse(sent("/2/files/delete").at(0).body), (json{{"path", "/new/~!Book2.xlsx"}}));
  EXPECT_FALSE(fake_->file("/new/~!Book2.xlsx").has_value());

  // Gone already: not found, which the engine takes as deleted; a move from nowhere likewise.
  EXPECT_EQ(d->unlink("/new/~$Book2.xlsx", "", false).kind, result_kind::not_found);
  EXPECT_EQ(d->rename("/nothing", "", "", "/else", "", false).kind, result_kind::not_found);
  for (const auto& r : fake_->requests()) EXPECT_EQ(r.path_root, kPathRoot) << r.route;

  // Under a remote root.
  fake_->add_folder("/work/docs");
  auto rooted = drive({{"remotePath", "/work"}});
  ASSERT_TRUE(rooted->mkdir("inner", "/docs", 0).ok());
  auto has = [](const std::string& path) {
    const auto all = fake_->paths();
    return std::find(all.begin(), all.end(), path) != all.end();
  };
  EXPECT_TRUE(has("/work/docs/inner"));
  fake_->put_file("/work/docs/a.txt", "a");
  ASSERT_TRUE(rooted->rename("/docs/a.txt", "", "", "/b.txt", "", false).ok());
  EXPECT_TRUE(fake_->file("/work/b.txt").has_value());
  // A recursive unlink of the rooted "/docs" removes /work/docs with what it holds but leaves
  // /work itself.
  ASSERT_TRUE(rooted->unlink("/docs", "", true).ok());
  EXPECT_FALSE(has("/work/docs/inner"));
  EXPECT_TRUE(has("/work"));
}

TEST_F(DropboxTest, QuotaReportsAvailableAndTotal) {
  auto d = drive();
  struct Case {
    uint64_t used, allocated, available;
  };
  // Available is allocated minus used, held at zero: 40 of 100 leaves 60, while 150 of 100 and 0
  // of 0 both leave 0.
  for (const Case& c : std::vector<Case>{{40, 100, 60}, {100, 100, 0}, {150, 100, 0}, {0, 0, 0}}) {
    fake_->set_space(c.used, c.allocated);
    EXPECT_EQ(d->usage(), (std::pair<uint64_t, uint64_t>{c.available, c.allocated})) << c.used << "/" << c.allocated;
  }
  fake_->set_space(0, 2000000000);
  EXPECT_FALSE(sent("/2/users/get_space_usage").at(0).has_content_type);
  // A body that is no JSON, lacks the allocation or has an empty one gives {0, 0}, as does a
  // server error.
  for (const std::string& body : {std::string("nope"), std::string(R"({"used":5})"), std::string(R"({"allocation":{}})")}) {
    fake_->override_reply("/2/users/get_space_usage", 200, body);
    EXPECT_EQ(d->usage(), (std::pair<uint64_t, uint64_t>{0, 0})) << body;
  }
  fake_->override_reply("/2/users/get_space_usage", 500, "");
  EXPECT_EQ(d->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(DropboxTest, ContentsAreReadByIdFromAnyOffset) {
  auto d = drive();
  // 3 MiB and 17 bytes of random data; the read starts 5 bytes past 2 MiB, so it falls inside the
  // third MiB.
  const std::string data = fmtest::random_bytes(3 * 1048576 + 17, 5);
  const std::string id = fake_->put_file("/read/data.bin", data);
  std::vector<char> buffer(data.size());
  int got = 0;
  const int64_t offset = 2 * 1048576 + 5;
  ConnectionResult r = d->download("/read/data.bin", id, buffer.data(), offset, 4096, data.size(), got);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(got, 4096);
  EXPECT_EQ(std::string(buffer.data(), 4096), data.substr(offset, 4096));
  d->close("/read/data.bin");
  auto reads = sent("/2/files/download");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].host, "content");
  EXPECT_EQ(reads[0].arg, R"({"path":")" + id + R"("})");
  EXPECT_FALSE(reads[0].has_content_type);
  EXPECT_EQ(reads[0].path_root, kPathRoot);
  // The request names the file by id, not path, on the content host, and asks from the offset
  // rounded down to a whole download block through to the end.
  EXPECT_EQ(reads[0].range, "bytes=" + std::to_string(offset / kDownloadBlockSize * kDownloadBlockSize) + "-");

  // An open transfer serves the path again without a request.
  fake_->clear_requests();
  ASSERT_TRUE(d->download("/read/data.bin", id, buffer.data(), 0, 100, data.size(), got).ok());
  ASSERT_TRUE(d->download("/read/data.bin", id, buffer.data(), 100, 100, data.size(), got).ok());
  EXPECT_EQ(std::string(buffer.data(), 100), data.substr(100, 100));
  EXPECT_EQ(d->open("/read/data.bin", id, 5), d->open("/read/data.bin", "other", 0));
  d->close("/read/data.bin");
  EXPECT_EQ(sent("/2/files/download").size(), 1u);

  // An id the service does not know fails the read.
  r = d->download("/read/gone.bin", "id:999999", buffer.data(), 0, 10, 10, got);
  EXPECT_FALSE(r.ok());
  d->close("/read/gone.bin");
}

// Without a remote root the connect step makes one account call and nothing else.
TEST_F(DropboxTest, ConnectStepProvesCredentialsAddressAndRemoteRoot) {
  auto d = drive();
  EXPECT_TRUE(d->check_connection().ok());
  EXPECT_EQ(fake_->routes(), std::vector<std::string>{"/2/users/get_current_account"});

  fake_->add_folder("/exists");
  EXPECT_TRUE(drive({{"remotePath", "/exists"}})->check_connection().ok());
  // A remote root that does not exist fails the connect step and names the drive's host in its
  // message.
  ConnectionResult missing = drive({{"remotePath", "/missing"}})->check_connection();
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.message, std::string("The drive's folder was not found on ") + fmtest::kDropboxHost);

  auto refused = fmtest::dropbox_drive({}, "revoked-token");
  ConnectionResult denied = refused->check_connection();
  EXPECT_FALSE(denied.ok());
  EXPECT_EQ(denied.message, "Invalid credentials");

  // A 200 reply that is no JSON is reported as an unexpected reply, not as success.
  fake_->override_reply("/2/users/get_current_account", 200, "<html>captive portal</html>");
  ConnectionResult odd = d->check_connection();
  EXPECT_FALSE(odd.ok());
  EXPECT_EQ(odd.message, std::string("Unexpected reply from ") + fmtest::kDropboxHost);

  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_SERVICE_DROPBOX_API", "https://127.0.0.1:9");
  ConnectionResult dead = d->check_connection();
  EXPECT_FALSE(dead.ok());
  EXPECT_EQ(dead.message, std::string("Could not reach ") + fmtest::kDropboxHost);
}

}  // namespace
}  // namespace fm
