// Amazon Cloud Drive drives against the Cloud Drive fake (HTTPS, test CA): the endpoint and root
// lookups, paged listings, uploads of new files and new contents, folders, renames, the trash,
// the quota, reads and the connect step.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "clouddrive/CloudDriveConnection.h"
#include "connection/clock.h"
#include "engine/BackendFactory.h"
#include "fmfs/clouddrive/clouddrive_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::CloudDriveFake;
using json = nlohmann::json;

// The keyring host under which every drive stores its refresh token; each drive gets its own
// random account name.
constexpr char kHost[] = "clouddrive-test";
// The client modification time, in seconds, passed to uploads and mkdir; listings and stored
// properties must return it unchanged.
constexpr int64_t kMtime = 1700000000;

// Installed as the clock's sleep, so the connection's retries run without waiting.
void no_sleep(std::chrono::milliseconds) {}

class CloudDriveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One fake serves the whole suite. The environment points the TLS CA bundle and both service
    // addresses (API and login) at its base URL.
    fake_ = new CloudDriveFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_CLOUDDRIVE_API", fake_->base().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_CLOUDDRIVE_LOGIN", fake_->base().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
  }
  static void TearDownTestSuite() {
    // The real sleep is restored before the fake, and with it its server, goes away.
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  // Replies, the request log and the page size are reset for each test, but nodes persist across
  // tests. That is why tests give their nodes random names.
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    fake_->clear_replies();
    fake_->clear_requests();
    fake_->set_page_size(200);
  }

  // A drive as the engine starts it: the refresh token in the keyring, then authorization.
  static std::unique_ptr<CloudDriveConnection> drive(const std::string& remote_path = "",
                                                      const std::string& refresh = CloudDriveFake::kRefreshToken) {
    const std::string account = "me-" + random_string(6);
    EXPECT_EQ(keychain::store(kHost, account, refresh), keychain::Status::ok);
    auto d = std::make_unique<CloudDriveConnection>();
    d->options = {{"id", "ACDTEST-" + random_string(8)}, {"type", "clouddrive"}, {"host", kHost},
                  {"username", account}, {"boldsync", "1"}};
    if (!remote_path.empty()) d->options["remotePath"] = remote_path;
    // The remote path is read from the options after finish_setup, and the top is set from it
    // before authorization runs.
    d->finish_setup();
    d->set_root_id_path(d->option("remotePath"));
    try {
      d->ensure_authorization();
    } catch (const std::exception&) {
      // A refused grant: the connection stays unauthorized.
    }
    // The log is cleared after setup, so each test sees only the requests its own calls made.
    fake_->clear_requests();
    return d;
  }

  static std::vector<CloudDriveFake::Request> sent() { return fake_->requests(); }

  static CloudDriveFake* fake_;
};

CloudDriveFake* CloudDriveTest::fake_ = nullptr;

TEST_F(CloudDriveTest, AuthorizationLooksUpEndpointsAndRootAndTheTopFolderIsTheRoot) {
  const std::string account = "me-" + random_string(6);
  ASSERT_EQ(keychain::store(kHost, account, CloudDriveFake::kRefreshToken), keychain::Status::ok);
  // Built by hand rather than through drive(), so the log still holds the authorization traffic.
  CloudDriveConnection acd;
  acd.options = {{"id", "ACDTEST-" + random_string(8)}, {"type", "clouddrive"}, {"host", kHost},
                 {"username", account}, {"boldsync", "1"}};
  EXPECT_EQ(acd.id_addressed, 1);
  EXPECT_TRUE(acd.root_id.empty());
  acd.ensure_authorization();
  ASSERT_EQ(acd.authorized.load(), 1);
  // Token grant, then the endpoint lookup, the root lookup and the quota.
  auto r = sent();
  // At least four requests are expected (grant, endpoint, root, quota); only the first three are
  // checked by position.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0].target, "/auth/o2/token");
  EXPECT_EQ(r[1].target, "/drive/v1/account/endpoint");
  EXPECT_EQ(r[2].target, "/drive/v1/nodes");
  EXPECT_EQ(r[2].query.at("filters"), "isRoot:true");
  EXPECT_EQ(acd.root_id, CloudDriveFake::kRootId);
  EXPECT_EQ(acd.metadata_endpoint(), fake_->base() + "/drive/v1/");
  EXPECT_EQ(acd.content_endpoint(), fake_->base() + "/cdproxy/");

  // Both of the engine's names for the top list the root node, without further lookups.
  fake_->add("", "top.txt", false, "t");
  for (const std::string top : {"0", ""}) {
    fake_->clear_requests();
    std::vector<RepoObject> out;
    ASSERT_TRUE(acd.listdir("", top, out).ok());
    // A single request for each name shows that no further lookup happens.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].target, std::string("/drive/v1/nodes/") + CloudDriveFake::kRootId + "/children");
    EXPECT_NE(std::find_if(out.begin(), out.end(), [](const RepoObject& o) { return o.name == "top.txt"; }),
              out.end());
  }
}

TEST_F(CloudDriveTest, TheDrivesTopIsTheFolderOfItsRemotePath) {
  EXPECT_NE(dynamic_cast<CloudDriveConnection*>(create_backend("clouddrive", nullptr).get()), nullptr);
  const std::string tag = random_string(6);
  const std::string photos = fake_->add("", "Photos-" + tag, true);
  const std::string year = fake_->add(photos, "2024", true);
  fake_->add(year, "beach.jpg", false, "b");
  // The path is written in lower case while the folder is "Photos-...", yet the top is found, so
  // this lookup does not depend on case.
  auto acd = drive("photos-" + tag + "/2024");
  EXPECT_EQ(acd->root_id, year);
  EXPECT_EQ(acd->root_object_id(), year);
  std::vector<RepoObject> out;
  ASSERT_TRUE(acd->listdir("", "0", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "beach.jpg");
  // A remote path that does not exist leaves the account's root as the top.
  EXPECT_EQ(drive("/nowhere-" + tag)->root_id, CloudDriveFake::kRootId);
}

TEST_F(CloudDriveTest, ListingFollowsTokensUntilTheCountOrAnEmptyToken) {
  auto acd = drive();
  const std::string folder = fake_->add("", "paged-" + random_string(4), true);
  for (int i = 0; i < 7; ++i) fake_->add(folder, "f" + std::to_string(i), false, std::string(i, 'x'));
  fake_->set_page_size(3);
  std::vector<RepoObject> out;
  // 7 files at 3 per page need exactly three requests, with tokens page-3 and page-6 taken from
  // the fake's replies.
  ASSERT_TRUE(acd->listdir("/paged", folder, out).ok());
  EXPECT_EQ(out.size(), 7u);
  auto r = sent();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].query.count("startToken"), 0u);
  EXPECT_EQ(r[1].query.at("startToken"), "page-3");
  EXPECT_EQ(r[2].query.at("startToken"), "page-6");

  const json a = {{"id", "A"}, {"name", "a"}, {"kind", "FILE"}, {"modifiedDate", "2024-05-01T10:00:00Z"}};
  const json b = {{"id", "B"}, {"name", "b"}, {"kind", "FILE"}, {"modifiedDate", "2024-05-01T10:00:00Z"}};
  struct Case {
    const char* what;
    std::vector<json> pages;
    size_t requests;
    size_t items;
  };
  // Canned pages answer any route, so "SOMEFOLDER" need not exist. Listing stops once the item
  // count reaches count, even if a token is left, and also stops on an empty or missing token.
  const std::vector<Case> cases = {
      {"count reached with a token left", {{{"data", {a, b}}, {"count", 2}, {"nextToken", "more"}}}, 1, 2},
      {"count not reached",
       {{{"data", {a, b}}, {"count", 3}, {"nextToken", "more"}}, {{"data", {a}}, {"count", 3}}},
       2, 3},
      {"empty token", {{{"data", {a}}, {"count", 99}, {"nextToken", ""}}}, 1, 1},
      {"no token", {{{"data", json::array()}, {"count", 99}}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clear_requests();
    for (const json& page : c.pages) fake_->push_reply(200, page.dump());
    out.clear();
    ASSERT_TRUE(acd->listdir("/x", "SOMEFOLDER", out).ok());
    EXPECT_EQ(out.size(), c.items);
    ASSERT_EQ(sent().size(), c.requests);
    if (c.requests > 1) {
      EXPECT_EQ(sent()[1].query.at("startToken"), "more");
    }
  }
}

TEST_F(CloudDriveTest, AFailingPageIsTriedABoundedNumberOfTimes) {
  auto acd = drive();
  const std::string folder = fake_->add("", "retry-" + random_string(4), true);
  fake_->add(folder, "only.txt", false, "o");

  // Two failures, then the page comes.
  fake_->push_reply(503, "{}");
  fake_->push_reply(500, "{}");
  std::vector<RepoObject> out;
  ASSERT_TRUE(acd->listdir("/retry", folder, out).ok());
  EXPECT_EQ(out.size(), 1u);
  // Two failures and one success make exactly three requests.
  EXPECT_EQ(sent().size(), 3u);

  // A page that keeps failing ends the listing with its status.
  fake_->clear_requests();
  // One failure for each allowed attempt makes the listing give up with the server error, after
  // exactly kPageAttempts requests.
  for (int i = 0; i < CloudDriveConnection::kPageAttempts; ++i) fake_->push_reply(503, "{}");
  out.clear();
  EXPECT_EQ(acd->listdir("/retry", folder, out).kind, result_kind::server_error);
  EXPECT_EQ(sent().size(), static_cast<size_t>(CloudDriveConnection::kPageAttempts));

  // A folder that does not exist is not found, not empty.
  out.clear();
  EXPECT_EQ(acd->listdir("/gone", "NOSUCHNODE", out).kind, result_kind::not_found);

  // A reply that is no listing is a failure, not an empty folder.
  for (const char* body : {"<html>busy</html>", "[]", R"({"data":{"id":"X"}})",
                           R"({"data":[{"id":"X","kind":"FILE"}]})"}) {
    fake_->push_reply(200, body);
    out.clear();
    ConnectionResult r = acd->listdir("/retry", folder, out);
    EXPECT_EQ(r.kind, result_kind::failure) << body;
    EXPECT_FALSE(r.message.empty());
  }
}

TEST_F(CloudDriveTest, UploadsRoundTripAndListWithTheirTrueSizeAndTime) {
  auto acd = drive();
  const std::string folder = fake_->add("", "up-" + random_string(4), true);
  fmtest::TempDir dir;
  const std::string data = fmtest::random_bytes(300000, 5);
  fmtest::write_file(dir / "f", data);
  auto fd = fmtest::cache_fd_for((dir / "f").string());
  fd->mtime = kMtime;
  // Even with a leftover offset, the whole file must arrive, as the data comparison below shows.
  fd->upload_offset = 7;  // left over from an earlier upload of this record
  // A temporary id makes this a new node: a POST of a multipart form to the content URL. The test
  // expects chunked transfer, a quoted boundary and metadata carrying the client time as a
  // property.
  ConnectionResult r = acd->upload("/up/report.pdf", "ABCDEFGHIJ__fytemp__", folder, fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fd->uploading, 0);
  const std::string id = r.ro.id;
  EXPECT_EQ(r.ro.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(r.ro.mtime, kMtime);
  ASSERT_TRUE(fake_->node(id).has_value());
  EXPECT_TRUE(fake_->node(id)->data == data);
  auto req = sent().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/cdproxy/nodes");
  EXPECT_EQ(req.query.at("suppress"), "deduplication");
  EXPECT_EQ(req.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(req.headers["content-type"],
            "multipart/form-data; boundary=\"" + std::string(MULTIPART_BOUNDARY) + "\"");
  EXPECT_EQ(req.form["metadata"].content,
            R"({"kind":"FILE","name":"report.pdf","parents":[")" + folder +
                R"("],"properties":{"Ferrymount-QM7RK2VNX9PLD":{"clientModifiedDate":1700000000}}})");
  EXPECT_EQ(req.form["content"].filename, "report.pdf");
  EXPECT_EQ(req.form["content"].content_type, "application/pdf");

  // New contents for the node: PUT to its content, same node afterwards.
  fake_->clear_requests();
  const std::string second = fmtest::random_bytes(70000, 9);
  fmtest::write_file(dir / "g", second);
  fd = fmtest::cache_fd_for((dir / "g").string());
  fd->mtime = kMtime + 60;
  // A real id sends new contents to the same node with a PUT.
  r = acd->upload("/up/report.pdf", id, folder, fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.id, id);
  EXPECT_TRUE(fake_->node(id)->data == second);
  EXPECT_EQ(sent().at(0).method, "PUT");
  EXPECT_EQ(sent().at(0).target, "/cdproxy/nodes/" + id + "/content");
  EXPECT_EQ(sent().at(0).query.at("suppress"), "deduplication");

  // An empty file goes with its length; a name the table lacks (upper-case extension) is
  // octet-stream, and a quote cannot end the filename parameter.
  fake_->clear_requests();
  fmtest::write_file(dir / "e", "");
  fd = fmtest::cache_fd_for((dir / "e").string());
  fd->mtime = kMtime;
  const std::string name = "say \"hi\".PDF";
  r = acd->upload("/up/" + name, "", "0", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  req = sent().at(0);
  auto form = CloudDriveConnection::upload_form(name, CloudDriveFake::kRootId, kMtime);
  // For an empty file the body is just the two pieces from upload_form, so it is sent with a
  // Content-Length of their summed sizes instead of chunked.
  EXPECT_EQ(req.headers["content-length"], std::to_string(form.first.size() + form.second.size()));
  EXPECT_EQ(req.headers.count("transfer-encoding"), 0u);
  // Quotes in the file name are escaped as %22 in the filename parameter, while the node keeps the
  // name as given.
  EXPECT_EQ(req.form["content"].filename, "say %22hi%22.PDF");
  EXPECT_EQ(req.form["content"].content_type, "application/octet-stream");
  EXPECT_EQ(fake_->node(r.ro.id)->name, name);
  EXPECT_EQ(fake_->node(r.ro.id)->parent, CloudDriveFake::kRootId);

  // Listed afterwards with its true size and the time this drive gave it when it made it (new
  // contents alone do not change the service's properties).
  std::vector<RepoObject> out;
  ASSERT_TRUE(acd->listdir("/up", folder, out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size, static_cast<int64_t>(second.size()));
  // The size follows the second contents, but the time still comes from the property stored at
  // creation, because a PUT leaves properties unchanged.
  EXPECT_EQ(out[0].mtime, kMtime);

  // A name that is taken is a conflict; a cancelled upload says so.
  fmtest::write_file(dir / "c", "c");
  fd = fmtest::cache_fd_for((dir / "c").string());
  // The fake answers 409 for a live sibling with the same name, which the drive reports as a
  // conflict.
  EXPECT_EQ(acd->upload("/up/report.pdf", "", folder, fd, nullptr).kind, result_kind::conflict);
  // The cancel flag is already set when the upload starts.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(acd->upload("/up/other.pdf", "", folder, fd, &cancel).kind, result_kind::cancelled);
  fmtest::close_cache_fd(*fd);
}

TEST_F(CloudDriveTest, FoldersRenamesMovesTrashAndQuota) {
  auto acd = drive();
  ConnectionResult r = acd->mkdir("docs-" + random_string(4), "0", static_cast<int>(kMtime));
  ASSERT_TRUE(r.ok());
  const std::string docs = r.ro.id;
  EXPECT_EQ(r.ro.isdir, 1);
  auto body = json::parse(sent().at(0).body);
  EXPECT_EQ(body["kind"], "FOLDER");
  EXPECT_EQ(body["modifiedDate"], iso8601_time_t(kMtime));
  EXPECT_EQ(body["parents"], json::array({CloudDriveFake::kRootId}));
  // A second mkdir with the same name under the same parent gets the fake's 409.
  EXPECT_EQ(acd->mkdir(r.ro.name, "0", 0).kind, result_kind::conflict);

  const std::string file = fake_->add(docs, "a.txt", false, "aaa");
  // Within one folder only the name changes.
  fake_->clear_requests();
  r = acd->rename("/d/a.txt", file, docs, "/d/b.txt", docs, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "b.txt");
  EXPECT_EQ(sent().at(0).method, "PATCH");
  EXPECT_EQ(sent().at(0).target, "/drive/v1/nodes/" + file);
  // When the parent does not change, only the name is sent.
  EXPECT_EQ(json::parse(sent().at(0).body), (json{{"name", "b.txt"}}));
  // A move to the top names the root as the one new parent.
  fake_->clear_requests();
  ASSERT_TRUE(acd->rename("/d/b.txt", file, docs, "/c.txt", "0", false).ok());
  // The engine's top "0" becomes the root id as the single new parent.
  EXPECT_EQ(json::parse(sent().at(0).body), (json{{"name", "c.txt"}, {"parents", {CloudDriveFake::kRootId}}}));
  EXPECT_EQ(fake_->node(file)->parent, CloudDriveFake::kRootId);
  EXPECT_EQ(acd->rename("/x", "NOSUCHNODE", "0", "/y", "0", false).kind, result_kind::not_found);

  fake_->clear_requests();
  EXPECT_TRUE(acd->unlink("/c.txt", file, false).ok());
  EXPECT_EQ(sent().at(0).method, "PUT");
  EXPECT_EQ(sent().at(0).target, "/drive/v1/trash/" + file);
  EXPECT_TRUE(fake_->node(file)->trashed);
  // The node is already in the trash, so the fake answers 404.
  EXPECT_EQ(acd->unlink("/c.txt", file, false).kind, result_kind::not_found);
  fake_->push_reply(204, "");
  // A canned 204 with an empty body still counts as a successful unlink, for any id.
  EXPECT_TRUE(acd->unlink("/z", "ANY", false).ok());

  fake_->set_quota(1000, 400);
  // usage returns available first, then quota.
  EXPECT_EQ(acd->usage(), (std::pair<uint64_t, uint64_t>(400, 1000)));
  fake_->push_reply(200, R"({"available":5})");
  // A reply without quota, or a failing reply, gives zero for both values.
  EXPECT_EQ(acd->usage(), (std::pair<uint64_t, uint64_t>(0, 0)));
  fake_->push_reply(500, "{}");
  EXPECT_EQ(acd->usage(), (std::pair<uint64_t, uint64_t>(0, 0)));
}

TEST_F(CloudDriveTest, ReadsComeFromTheNodesContent) {
  auto acd = drive();
  const std::string content = fmtest::random_bytes(5000, 3);
  const std::string id = fake_->add("", "read-" + random_string(4), false, content);
  char buffer[64] = {};
  int got = 0;
  // This reads 40 bytes at offset 100. got may be negative, so the check below clamps it to zero
  // before building the string.
  acd->download("/r", id, buffer, 100, 40, static_cast<int64_t>(content.size()), got);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))), content.substr(100, 40));
  auto handle = acd->open("/r", id, 0);
  // A second open of the same path returns the same handle, whatever offset it asks for.
  EXPECT_EQ(acd->open("/r", id, 999), handle);  // the open read is shared, whatever the offset
  acd->close("/r");
  EXPECT_EQ(sent().at(0).target, "/cdproxy/nodes/" + id + "/content");
}

TEST_F(CloudDriveTest, NodesBecomeItems) {
  const json base = {{"id", "N1"}, {"name", "n"}, {"kind", "FILE"}, {"modifiedDate", "2024-05-01T10:00:00Z"}};
  const int32_t modified = parseIso8601Time("2024-05-01T10:00:00Z");
  struct Case {
    const char* what;
    json extra;
    int32_t isdir, mtime;
    int64_t size;
  };
  // The client time in properties overrides modifiedDate whether it is text or a number.
  // Unreadable text, or a different property namespace, falls back to modifiedDate. Files without
  // contentProperties get size 0.
  const std::vector<Case> cases = {
      {"folder", {{"kind", "FOLDER"}}, 1, modified, 0},
      {"file with size", {{"contentProperties", {{"size", 1024}}}}, 0, modified, 1024},
      {"own time as text",
       {{"contentProperties", {{"size", 9}}},
        {"properties", {{"Ferrymount-QM7RK2VNX9PLD", {{"clientModifiedDate", "1700000000"}}}}}},
       0, 1700000000, 9},
      {"own time as number keeps the size",
       {{"contentProperties", {{"size", 9}}},
        {"properties", {{"Ferrymount-QM7RK2VNX9PLD", {{"clientModifiedDate", 1700000000}}}}}},
       0, 1700000000, 9},
      {"unreadable own time",
       {{"contentProperties", {{"size", 9}}},
        {"properties", {{"Ferrymount-QM7RK2VNX9PLD", {{"clientModifiedDate", "soon"}}}}}},
       0, modified, 9},
      {"other namespaces", {{"properties", {{"other", {{"clientModifiedDate", "5"}}}}}}, 0, modified, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json node = base;
    node.update(c.extra);
    RepoObject o = CloudDriveConnection::ro_from_json(node);
    EXPECT_EQ(o.name, "n");
    EXPECT_EQ(o.id, "N1");
    EXPECT_EQ(o.isdir, c.isdir);
    EXPECT_EQ(o.mtime, c.mtime);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.permissions, 0755);
  }
  // Removing any one of the four required fields makes the conversion throw.
  for (const char* required : {"id", "name", "kind", "modifiedDate"}) {
    json node = base;
    node.erase(required);
    EXPECT_ANY_THROW(CloudDriveConnection::ro_from_json(node)) << required;
  }
}

TEST_F(CloudDriveTest, TheConnectStepProvesTokenAndAddress) {
  auto acd = drive();
  EXPECT_TRUE(acd->check_connection().ok());
  // The connect step checks the token and address with a quota request.
  EXPECT_EQ(sent().at(0).target, "/drive/v1/account/quota");

  // A refresh token the service refuses: never authorized, and the connect step says so.
  auto refused = drive("", "wrong-token");
  EXPECT_EQ(refused->authorized.load(), 0);
  ConnectionResult r = refused->check_connection();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message, "Invalid credentials");

  // A service that cannot be reached.
  fmtest::ScopedEnv env;
  // Only the API address moves, to port 1 on loopback. The login address still reaches the fake,
  // so the grant succeeds and the drive is authorized, but the connect step gets a transport
  // error.
  env.set("FERRYMOUNT_SERVICE_CLOUDDRIVE_API", "https://127.0.0.1:1");
  auto lost = drive();
  EXPECT_EQ(lost->authorized.load(), 1);
  r = lost->check_connection();
  EXPECT_EQ(r.kind, result_kind::transport);
  EXPECT_NE(r.message.find("Could not reach"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace fm
