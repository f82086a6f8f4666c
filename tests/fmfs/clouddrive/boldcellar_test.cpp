// Boldcellar drives against the Boldcellar fake (HTTPS, test CA): everything at the drive's own
// server, the remote root on every path, listings with lock files, uploads, folders, moves,
// deletions, reads, the activity feed and the connect step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "clouddrive/BoldcellarConnection.h"
#include "connection/clock.h"
#include "engine/BackendFactory.h"
#include "fmfs/clouddrive/boldcellar_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::BoldcellarFake;
using json = nlohmann::json;

// Every file and link the tests upload carries this time, which is why the expected attributes
// read "1700000000".
constexpr int64_t kMtime = 1700000000;

// Installed as the clock's sleep for the whole suite, so waits in the code under test return at
// once.
void no_sleep(std::chrono::milliseconds) {}

// All tests share one fake, so its tree and activity feed outlive each test. Tests therefore use
// their own paths, and the feed test starts from the feed's current end.
class BoldcellarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The CA bundle variable is set along with the fake, before any drive exists, so the drives'
    // HTTPS client accepts the fake's test certificate.
    fake_ = new BoldcellarFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
  }
  static void TearDownTestSuite() {
    // The normal sleep is restored, then deleting the fake stops its server.
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Without a session bus there is no keyring to hold the refresh token the drive reads, so the
    // test is skipped.
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    // Clearing per test keeps a queued reply from leaking into the next test and lets sent() start
    // empty.
    fake_->clear_replies();
    fake_->clear_requests();
  }

  // A drive as the engine starts it: options, set-up, the refresh token in the keyring under
  // the drive's host, then authorization.
  static std::unique_ptr<BoldcellarConnection> drive(const std::map<std::string, std::string>& extra = {},
                                                     const std::string& refresh = BoldcellarFake::kRefreshToken) {
    // A random account and drive id give each drive its own keyring entry, so a wrong token stored
    // for one drive never reaches another.
    const std::string account = "me-" + random_string(6);
    auto d = std::make_unique<BoldcellarConnection>();
    d->options = {{"id", "BCTEST-" + random_string(8)}, {"type", "boldcellar"}, {"host", fake_->base()},
                  {"username", account}, {"boldsync", "1"}};
    for (const auto& [k, v] : extra) d->options[k] = v;
    // Stored under the host the drive will use, including a host overridden through extra.
    EXPECT_EQ(keychain::store(d->option("host"), account, refresh), keychain::Status::ok);
    d->finish_setup();
    d->set_root_id_path(d->option("remotePath"));
    // Authorization errors are swallowed so tests can inspect an unauthorized drive, as the
    // refused and plain-host cases do.
    try {
      d->ensure_authorization();
    } catch (const std::exception&) {
      // A refused grant or a dead server: the connection stays unauthorized.
    }
    return d;
  }

  static std::vector<BoldcellarFake::Request> sent() { return fake_->requests(); }

  static std::shared_ptr<CacheFD> file(fmtest::TempDir& dir, const std::string& name, const std::string& data) {
    fmtest::write_file(dir / name, data);
    auto fd = fmtest::cache_fd_for((dir / name).string());
    // The fixed mtime makes the upload's attributes predictable.
    fd->mtime = kMtime;
    return fd;
  }

  static BoldcellarFake* fake_;
};

BoldcellarFake* BoldcellarTest::fake_ = nullptr;

TEST_F(BoldcellarTest, TokenAndListingGoToTheDrivesOwnServer) {
  // The factory's "boldcellar" type builds this connection class.
  EXPECT_NE(dynamic_cast<BoldcellarConnection*>(create_backend("boldcellar", nullptr).get()), nullptr);
  auto bc = drive();
  ASSERT_EQ(bc->authorized.load(), 1);
  EXPECT_EQ(bc->token_endpoint, fake_->base() + "/oauth/token");
  EXPECT_EQ(bc->root_id, "0");
  EXPECT_EQ(bc->id_addressed, 0);
  EXPECT_TRUE(bc->is_listdirfull_supported());
  // The token grant precedes any API call, because authorization runs inside drive().
  auto first = sent().at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/oauth/token");

  fake_->put("/My Docs", true);
  fake_->put("/My Docs/a.txt", false, "aaa", 1650000000);
  fake_->put("/My Docs/sub", true);
  // Cleared after seeding so the listing's request is the only one counted.
  fake_->clear_requests();
  std::vector<RepoObject> out;
  ASSERT_TRUE(bc->listdir("/My Docs", "", out).ok());
  ASSERT_EQ(sent().size(), 1u);
  // The space is percent-encoded in the path, and verb=ls travels in the query.
  EXPECT_EQ(sent()[0].target, "/api/v2/files/My%20Docs");
  EXPECT_EQ(sent()[0].query.at("verb"), "ls");
  ASSERT_EQ(out.size(), 2u);
  // The fake lists in path order, so a.txt comes before sub, and both share the listed folder's id
  // as parent.
  EXPECT_EQ(out[0].name, "a.txt");
  EXPECT_EQ(out[0].isdir, 0);
  EXPECT_EQ(out[0].size, 3);
  EXPECT_EQ(out[0].mtime, 1650000000);
  EXPECT_EQ(out[0].path, "/My Docs/a.txt");
  EXPECT_EQ(out[1].isdir, 1);
  EXPECT_EQ(out[0].parent_id, out[1].parent_id);

  // The top, a missing folder, and a reply that is no listing.
  fake_->clear_requests();
  out.clear();
  // Listing the top by id "0" asks for the bare prefix with a trailing slash.
  ASSERT_TRUE(bc->listdir("/", "0", out).ok());
  EXPECT_EQ(sent().at(0).target, "/api/v2/files/");
  EXPECT_EQ(bc->listdir("/nope", "", out).kind, result_kind::not_found);
  // Each canned body must be refused as a whole: text that is not JSON, an array, contents that
  // are no array, and an item this parser rejects. None may leave partial results.
  for (const char* body : {"<html>maintenance</html>", "[]", R"({"contents":{"name":"x"}})",
                           R"({"contents":[{"name":"x","id":1,"parent_id":"0"}]})"}) {
    fake_->push_reply(200, body);
    out.clear();
    ConnectionResult r = bc->listdir("/My Docs", "", out);
    EXPECT_EQ(r.kind, result_kind::failure) << body;
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(BoldcellarTest, LockFilesMarkTheirDocumentReadOnly) {
  auto bc = drive();
  const json doc = {{"name", "report.docx"}, {"folder", false}, {"id", 1}, {"parent_id", 0}};
  const json lock = {{"name", "~$report.docx"}, {"folder", false}, {"id", 2}, {"parent_id", 0}};
  // Document first: both read-only; lock file first: only the lock file.
  fake_->push_reply(200, json{{"contents", {doc, lock}}}.dump());
  std::vector<RepoObject> out;
  // Canned replies stand in for the fake's tree, so the listing holds exactly these two entries in
  // the order given.
  ASSERT_TRUE(bc->listdir("/", "", out).ok());
  ASSERT_EQ(out.size(), 2u);
  // 0555 means read-only; 0755 is the usual mode.
  EXPECT_EQ(out[0].permissions, 0555);
  EXPECT_EQ(out[1].permissions, 0555);
  fake_->push_reply(200, json{{"contents", {lock, doc}}}.dump());
  out.clear();
  ASSERT_TRUE(bc->listdir("/", "", out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].permissions, 0555);
  EXPECT_EQ(out[1].permissions, 0755);
}

TEST_F(BoldcellarTest, UploadSendsNameTypeTimesAndBytes) {
  auto bc = drive();
  fake_->put("/a", true);
  fake_->clear_requests();
  fmtest::TempDir dir;
  const std::string data = fmtest::random_bytes(200000, 11);
  auto fd = file(dir, "f", data);
  fd->upload_offset = 3;  // left over from an earlier upload of this record
  ConnectionResult r = bc->upload("/a/report.pdf", "XYZ__fytemp__", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fd->uploading, 0);
  EXPECT_EQ(r.ro.name, "report.pdf");
  EXPECT_EQ(r.ro.size, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(fake_->item("/a/report.pdf").has_value());
  // The stored bytes equal the whole file, so the stale upload_offset of 3 did not become a
  // starting point.
  EXPECT_TRUE(fake_->item("/a/report.pdf")->data == data);
  auto req = sent().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/files/boldcellar/a/report.pdf");
  // The body is sent chunked rather than with a length.
  EXPECT_EQ(req.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(req.form["file"].filename, "report.pdf");
  EXPECT_EQ(req.form["file"].content_type, "application/pdf");
  // The attributes are a JSON object with string times; the fake refuses a modified_at of any
  // other type.
  EXPECT_EQ(req.form["attributes"].content, R"({"created_at":"1700000000","modified_at":"1700000000"})");

  // A symbolic link says so; a name with a quote and spaces keeps its form intact.
  fake_->clear_requests();
  auto link = std::make_shared<CacheFD>();
  // A link record needs no local file; its target is held in path.
  link->is_symlink = 1;
  link->done_writing = 1;
  link->path = "target.txt";
  link->mtime = kMtime;
  ASSERT_TRUE(bc->upload("/a/my \"link\"", "", "", link, nullptr).ok());
  req = sent().at(0);
  // The quote and spaces are percent-encoded both in the path and in the form's file name, which
  // the fake decodes and compares with the path's last name.
  EXPECT_EQ(req.target, "/api/v2/files/boldcellar/a/my%20%22link%22");
  EXPECT_EQ(req.form["file"].filename, "my %22link%22");
  EXPECT_EQ(req.form["file"].content_type, "application/octet-stream");
  EXPECT_EQ(req.form["attributes"].content,
            R"({"created_at":"1700000000","modified_at":"1700000000","symlink":"true"})");

  // Refused and cancelled uploads say so.
  fd = file(dir, "g", "g");
  // The fake answers 404 for a missing parent folder, which becomes not_found.
  EXPECT_EQ(bc->upload("/missing/x.txt", "", "", fd, nullptr).kind, result_kind::not_found);
  std::atomic<bool> cancel{true};
  // A cancel flag that is already set gives cancelled.
  EXPECT_EQ(bc->upload("/a/y.txt", "", "", fd, &cancel).kind, result_kind::cancelled);
  fmtest::close_cache_fd(*fd);
}

TEST_F(BoldcellarTest, FoldersMovesDeletionsAndReads) {
  auto bc = drive();
  fake_->put("/docs", true);
  fake_->clear_requests();
  ASSERT_TRUE(bc->mkdir("new", "/docs", static_cast<int>(kMtime)).ok());
  auto req = sent().at(0);
  EXPECT_EQ(req.target, "/api/v2/mkdir_batch");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  // The batch body names the parent by path and gives the time as a string.
  EXPECT_EQ(req.body, R"([{"modified_at":"1700000000","name":"new","parent_id":"/docs"}])");
  EXPECT_TRUE(fake_->item("/docs/new").has_value());
  // A second folder of the same name gets 409, which becomes conflict.
  EXPECT_EQ(bc->mkdir("new", "/docs", 0).kind, result_kind::conflict);

  fake_->put("/a.txt", false, "0123456789abcdef");
  fake_->clear_requests();
  // One PUT both moves the file into another folder and gives it a new name.
  ConnectionResult r = bc->rename("/a.txt", "", "", "/docs/b.txt", "", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "b.txt");
  req = sent().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/api/v2/files/docs/b.txt");
  EXPECT_EQ(req.query.at("op"), "move");
  EXPECT_EQ(req.query.at("srcpath"), "/a.txt");
  EXPECT_FALSE(fake_->item("/a.txt").has_value());
  // The source is already gone, so the fake's 404 becomes not_found.
  EXPECT_EQ(bc->rename("/a.txt", "", "", "/c.txt", "", false).kind, result_kind::not_found);

  char buffer[16] = {};
  int got = 0;
  // Six bytes from offset 4 of "0123456789abcdef" are "456789".
  bc->download("/docs/b.txt", "", buffer, 4, 6, 16, got);
  bc->close("/docs/b.txt");
  // got is clamped at zero, so a negative count from a failed read builds an empty string instead
  // of wrapping to a huge size.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))), "456789");

  fake_->clear_requests();
  // Deletion uses the contents prefix with DELETE, unlike moves and listings.
  EXPECT_TRUE(bc->unlink("/docs/b.txt", "", false).ok());
  EXPECT_EQ(sent().at(0).method, "DELETE");
  EXPECT_EQ(sent().at(0).target, "/api/v2/files/boldcellar/docs/b.txt");
  EXPECT_FALSE(fake_->item("/docs/b.txt").has_value());
  // Deleting again finds nothing and gives not_found.
  EXPECT_EQ(bc->unlink("/docs/b.txt", "", false).kind, result_kind::not_found);
}

TEST_F(BoldcellarTest, TheRemoteRootIsInFrontOfEveryPath) {
  fake_->put("/sub", true);
  fake_->put("/sub/in", true);
  fake_->put("/sub/in/x.txt", false, "inside");
  fake_->put("/in", true);  // the same names outside the remote root must stay untouched
  fake_->put("/in/x.txt", false, "outside");
  // remotePath "sub" becomes mountpoint "/sub", which is put in front of every drive path.
  auto bc = drive({{"remotePath", "sub"}});
  EXPECT_EQ(bc->mountpoint, "/sub");
  fake_->clear_requests();

  std::vector<RepoObject> out;
  ASSERT_TRUE(bc->listdir("/in", "", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size, 6);
  out.clear();
  // The empty path with id "0" lists the remote root itself.
  ASSERT_TRUE(bc->listdir("", "0", out).ok());
  char buffer[8] = {};
  int got = 0;
  bc->download("/in/x.txt", "", buffer, 0, 6, 6, got);
  bc->close("/in/x.txt");
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))), "inside");
  ASSERT_TRUE(bc->mkdir("made", "/in", 0).ok());
  fmtest::TempDir dir;
  auto fd = file(dir, "f", "up");
  ASSERT_TRUE(bc->upload("/in/up.txt", "", "", fd, nullptr).ok());
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(bc->rename("/in/up.txt", "", "", "/in/moved.txt", "", false).ok());
  ASSERT_TRUE(bc->unlink("/in/x.txt", "", false).ok());

  auto r = sent();
  // Seven requests arrive in call order: two listings, a read, a folder creation, an upload, a
  // move and a deletion, each under "/sub".
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].target, "/api/v2/files/sub/in");
  EXPECT_EQ(r[1].target, "/api/v2/files/sub/");
  EXPECT_EQ(r[2].target, "/api/v2/files/boldcellar/sub/in/x.txt");
  EXPECT_EQ(json::parse(r[3].body)[0]["parent_id"], "/sub/in");
  EXPECT_EQ(r[4].target, "/api/v2/files/boldcellar/sub/in/up.txt");
  EXPECT_EQ(r[5].target, "/api/v2/files/sub/in/moved.txt");
  EXPECT_EQ(r[5].query.at("srcpath"), "/sub/in/up.txt");
  EXPECT_EQ(r[6].target, "/api/v2/files/boldcellar/sub/in/x.txt");
  EXPECT_TRUE(fake_->item("/sub/in/made").has_value());
  EXPECT_TRUE(fake_->item("/sub/in/moved.txt").has_value());
  EXPECT_FALSE(fake_->item("/sub/in/x.txt").has_value());
  // The look-alike tree outside the remote root keeps its file and gains no folder.
  EXPECT_TRUE(fake_->item("/in/x.txt").has_value());
  EXPECT_FALSE(fake_->item("/in/made").has_value());
}

TEST_F(BoldcellarTest, ActivityFeedStartsAtZeroAndContinuesFromTheReturnedCursor) {
  auto bc = drive();
  // Start from the feed's current end, so that only this test's entries come.
  std::string cursor;
  std::vector<RepoObject> out;
  // An empty cursor asks from "0", returns entries without an operation, and sets the cursor to
  // the feed's end.
  ASSERT_TRUE(bc->listdirfull(out, cursor).ok());
  EXPECT_EQ(sent().back().query.at("activityCursor"), "0");
  for (const RepoObject& o : out) EXPECT_EQ(o.operation, "");
  const std::string start = cursor;
  ASSERT_FALSE(start.empty());

  auto entry = [](const std::string& name, int id) {
    return json{{"name", name}, {"folder", false}, {"id", id}, {"parent_id", 0}};
  };
  fake_->add_activity("create", entry("A", 1));
  fake_->add_activity("update", entry("B", 2));
  // This entry's name has a colon and is dropped from the result, but it still counts toward the
  // cursor.
  fake_->add_activity("create", entry("a:b", 3));
  fake_->add_activity("delete", entry("C", 4));
  fake_->clear_requests();
  out.clear();
  ASSERT_TRUE(bc->listdirfull(out, cursor).ok());
  EXPECT_EQ(sent().at(0).query.at("activityCursor"), start);
  // Three of the four entries come back, newest first, while the cursor still advances by all
  // four: start plus 4.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "C");
  EXPECT_EQ(out[0].operation, "delete");
  EXPECT_EQ(out[1].name, "B");
  EXPECT_EQ(out[1].operation, "update");
  EXPECT_EQ(out[2].name, "A");
  EXPECT_EQ(std::stoul(cursor), std::stoul(start) + 4);

  // From the start again: every entry, none with an operation.
  std::string fresh;
  out.clear();
  ASSERT_TRUE(bc->listdirfull(out, fresh).ok());
  // No entries were added since the last pass, so this fresh pass ends at the same cursor.
  EXPECT_EQ(fresh, cursor);
  EXPECT_EQ(out.front().name, "C");
  for (const RepoObject& o : out) {
    EXPECT_EQ(o.operation, "");
    EXPECT_EQ(o.name.find(':'), std::string::npos);
  }

  // A failed or unusable reply leaves the cursor where it was.
  const std::string kept = cursor;
  // A 500 gives server_error, and contents without a cursor give failure; neither moves the
  // cursor.
  fake_->push_reply(500, "{}");
  EXPECT_EQ(bc->listdirfull(out, cursor).kind, result_kind::server_error);
  fake_->push_reply(200, R"({"contents":[]})");
  EXPECT_EQ(bc->listdirfull(out, cursor).kind, result_kind::failure);
  EXPECT_EQ(cursor, kept);
}

TEST_F(BoldcellarTest, ServerItemsBecomeItems) {
  // Taken before parsing, so an item without a folder member, whose mtime becomes the current
  // time, can be checked against it.
  const int32_t before = now();
  struct Case {
    const char* what;
    json item;
    std::string id, parent;
    int32_t isdir;
    bool mtime_now;
    int32_t mtime;
  };
  // Ids of either type become text, a missing folder member reads as a folder, and an mtime of
  // another type reads as 0.
  const std::vector<Case> cases = {
      {"numeric ids", {{"name", "x"}, {"id", 12}, {"parent_id", 3}, {"folder", false}}, "12", "3", 0, false, 0},
      {"text ids", {{"name", "x"}, {"id", "a1"}, {"parent_id", "p1"}, {"folder", false}, {"mtime", 5}},
       "a1", "p1", 0, false, 5},
      {"no folder member", {{"name", "x"}, {"id", 1}, {"parent_id", 0}}, "1", "0", 1, true, 0},
      {"mtime of another type", {{"name", "x"}, {"id", 1}, {"parent_id", 0}, {"mtime", "soon"}}, "1", "0", 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoObject o = BoldcellarConnection::ro_from_json(c.item);
    EXPECT_EQ(o.id, c.id);
    EXPECT_EQ(o.parent_id, c.parent);
    EXPECT_EQ(o.isdir, c.isdir);
    if (c.mtime_now) {
      EXPECT_GE(o.mtime, before);
    } else {
      EXPECT_EQ(o.mtime, c.mtime);
    }
    EXPECT_EQ(o.permissions, 0755);
  }
  // These must throw: an item with no name, the one shown with a text parent "0" and no folder
  // member, and one with no parent.
  for (const json& bad : {json{{"id", 1}, {"parent_id", 0}}, json{{"name", "x"}, {"id", 1}, {"parent_id", "0"}},
                          json{{"name", "x"}, {"id", 1}}}) {
    EXPECT_ANY_THROW(BoldcellarConnection::ro_from_json(bad)) << bad.dump();
  }
}

TEST_F(BoldcellarTest, TheConnectStepProvesTokenAndAddress) {
  auto bc = drive();
  fake_->clear_requests();
  // The connect check lists the top, which needs both a valid token and a reachable address.
  EXPECT_TRUE(bc->check_connection().ok());
  EXPECT_EQ(sent().at(0).target, "/api/v2/files/");

  // A refresh token the fake refuses leaves the drive unauthorized, and the check reports bad
  // credentials.
  auto refused = drive({}, "wrong-token");
  EXPECT_EQ(refused->authorized.load(), 0);
  ConnectionResult r = refused->check_connection();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message, "Invalid credentials");

  // A server that stops answering.
  auto lost = drive();
  // The address is changed after authorization, so the failure comes from the check itself.
  lost->host = "https://127.0.0.1:1";
  r = lost->check_connection();
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.message.find("Could not reach"), std::string::npos) << r.message;

  // The refresh token and client secret go only to an https server: a plain address is
  // refused without a request.
  for (const std::string& host : {std::string("http://127.0.0.1:") + fake_->base().substr(fake_->base().rfind(':') + 1),
                                  std::string()}) {
    // The plain host reuses the fake's port, taken after the last colon of its base, so only the
    // scheme and host name differ; the empty host is the other case. No request may reach the fake
    // in either case.
    fake_->clear_requests();
    auto plain = drive({{"host", host}});
    r = plain->check_connection();
    EXPECT_FALSE(r.ok()) << host;
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(sent().empty()) << host;
  }
}

}  // namespace
}  // namespace fm
