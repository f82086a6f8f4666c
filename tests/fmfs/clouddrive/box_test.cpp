// Box drives against the Box fake (HTTPS, test CA): set-up and the connect step, listings by
// offset, item records, search, folders, uploads of new files and new versions read back
// through `open`, moves, renames, deletions, the quota, the change feed and token renewal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "clouddrive/BoxConnection.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "fmfs/clouddrive/box_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/keychain.h"

namespace fm {
namespace {

using fmtest::BoxFake;
using json = nlohmann::json;

// Host name the drives are stored under in the keyring and that appears in the user-facing
// messages, for example "Could not reach box-test" and "The drive's folder was not found on
// box-test".
constexpr char kHost[] = "box-test";

// Installed as the clock's sleep hook so that any waiting the drive code does between attempts
// returns at once.
void no_sleep(std::chrono::milliseconds) {}

// One BoxFake serves every test in the suite, so tests tell their items apart by random name
// suffixes rather than relying on an empty service. Each test starts with a cleared request log,
// so `sent` sees only that test's traffic.
class BoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake must exist before the environment is set, because the service addresses point at
    // its base URL; the trailing 1 in each setenv overwrites any value left in the process.
    fake_ = new BoxFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_BOX_API", fake_->base().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_BOX_UPLOAD", fake_->base().c_str(), 1);
    ::setenv("FERRYMOUNT_OAUTH_BOX_CLIENT_ID", BoxFake::kClientId, 1);
    ::setenv("FERRYMOUNT_OAUTH_BOX_CLIENT_SECRET", BoxFake::kClientSecret, 1);
    // Replaces real sleeping for every test in the suite; TearDownTestSuite puts the real one
    // back.
    clock::set_sleep_for_testing(&no_sleep);
  }
  static void TearDownTestSuite() {
    // The hook is restored before the fake is deleted so no later suite in the same process keeps
    // the stub.
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Skipping from SetUp means the test body never runs, which matters because every drive stores
    // its refresh token through the keyring.
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    // Earlier tests' requests would otherwise inflate the counts that `sent` returns.
    fake_->clear_requests();
  }

  // A drive as the engine starts it: the refresh token in the keyring, set-up, the remote path,
  // authorization.
  static std::unique_ptr<BoxConnection> drive(const std::string& remote_path = "",
                                              const std::string& refresh_token = "") {
    // A fresh account name gives each drive its own keyring item. account_ is overwritten by every
    // call, so later keyring checks in a test refer to the most recently made drive.
    account_ = "me-" + random_string(6);
    // An empty argument takes the fake's current valid refresh token; a made-up one such as
    // "revoked-token" starts a drive the service refuses.
    const std::string token = refresh_token.empty() ? fake_->refresh_token() : refresh_token;
    EXPECT_EQ(keychain::store(kHost, account_, token), keychain::Status::ok);
    auto d = std::make_unique<BoxConnection>();
    // The random id keeps drives made by different tests apart; the other options mirror a drive
    // record as the engine passes it.
    d->options = {{"id", "BOXTEST-" + random_string(8)}, {"type", "box"}, {"host", kHost},
                  {"username", account_}, {"boldsync", "1"}};
    // Set-up runs first. By the time `drive` returns, a given remote path has become root_id,
    // which the remote-path test checks against the nested folder's id.
    d->finish_setup();
    if (!remote_path.empty()) d->set_root_id_path(remote_path);
    // A refused token does not throw here; authorized stays 0, which the revoked-token case relies
    // on.
    d->ensure_authorization();
    return d;
  }

  // An empty prefix matches every target, because comparing zero characters returns 0.
  static std::vector<BoxFake::Request> sent(const std::string& method, const std::string& prefix = "") {
    std::vector<BoxFake::Request> out;
    for (auto& r : fake_->requests())
      if (r.method == method && r.target.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    return out;
  }

  // The whole file as `download` (through `open`) reads it, in pieces as the engine asks.
  static std::string read_back(BoxConnection& box, const std::string& path, const std::string& id, size_t size) {
    // Sized to the expected length up front; the final resize keeps only the bytes actually read,
    // so a short read shows as a shorter string.
    std::string data(size, '\0');
    size_t at = 0;
    while (at < size) {
      // Each request asks for at most kDownloadPieceSize bytes, and the last one only for what
      // remains, so no request reaches past `size`.
      const int64_t piece = std::min<int64_t>(kDownloadPieceSize, static_cast<int64_t>(size - at));
      int got = 0;
      ConnectionResult r = box.download(path, id, data.data() + at, static_cast<int64_t>(at), piece,
                                        static_cast<int64_t>(size), got);
      // Stopping on an error or on zero bytes keeps the loop from spinning forever when the drive
      // stops delivering.
      if (!r.ok() || got <= 0) break;
      at += static_cast<size_t>(got);
    }
    // Called even after a failed read, to release whatever `download` opened for the path.
    box.close(path);
    data.resize(at);
    return data;
  }

  // The descriptor is returned with the result so tests can inspect its uploading and
  // upload_failed flags after the call.
  struct Upload {
    ConnectionResult result;
    std::shared_ptr<CacheFD> fd;
  };
  static Upload upload(BoxConnection& box, const std::string& path, const std::string& id,
                       const std::string& parent, const std::string& data, std::atomic<bool>* cancel = nullptr) {
    // The temporary directory lives only for the call; the descriptor is closed before it is
    // removed.
    fmtest::TempDir dir;
    fmtest::write_file(dir / "f", data);
    Upload u;
    u.fd = fmtest::cache_fd_for((dir / "f").string());
    // The round-trip test expects this time in both content times of the attributes part.
    u.fd->mtime = 1714582800;  // 2024-05-01T17:00:00Z
    u.fd->upload_offset = 7;   // left over from an earlier upload of this record
    // A null cancel flag means the upload is never cancelled.
    u.result = box.upload(path, id, parent, u.fd, cancel);
    // Closed whatever the result, so failure cases do not leak descriptors.
    fmtest::close_cache_fd(*u.fd);
    return u;
  }

  static BoxFake* fake_;
  static std::string account_;
};

// Static members of the fixture need these out-of-class definitions.
BoxFake* BoxTest::fake_ = nullptr;
std::string BoxTest::account_;

TEST_F(BoxTest, SetUpTakesATokenWithTheSettingsClientAndKeepsTheNewRefreshToken) {
  // Counted before the drive exists, so exactly one new grant can be attributed to set-up.
  const int grants = fake_->token_grants();
  auto box = drive();
  // Box items are addressed by id, and the top folder's id is "0".
  EXPECT_EQ(box->id_addressed, 1);
  EXPECT_EQ(box->root_id, "0");
  ASSERT_EQ(box->authorized.load(), 1);
  EXPECT_EQ(fake_->token_grants(), grants + 1);
  // Set-up obtains its access token with exactly one token request.
  auto tokens = sent("POST", "/oauth2/token");
  ASSERT_EQ(tokens.size(), 1u);
  // Box refresh tokens serve once: the one handed back replaces the stored one.
  keychain::Lookup stored = keychain::find(kHost, account_);
  ASSERT_EQ(stored.status, keychain::Status::ok);
  EXPECT_EQ(stored.password, fake_->refresh_token());

  // Cleared so that only the connect step's requests are counted below.
  fake_->clear_requests();
  ConnectionResult checked = box->check_connection();
  EXPECT_TRUE(checked.ok()) << checked.message;
  auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].target, "/2.0/users/me");
  // The fake names access tokens after its grant count, so the bearer must come from the latest
  // grant.
  EXPECT_EQ(gets[0].authorization, "Bearer box-access-" + std::to_string(fake_->token_grants()));

  // The top folder is "0" when the engine passes no id.
  fake_->add_file("0", "top-" + random_string(4) + ".txt", "t");
  fake_->clear_requests();
  std::vector<RepoObject> out;
  // An empty id stands for the top, which is folder "0" for a drive without a remote path.
  ASSERT_TRUE(box->listdir("", "", out).ok());
  EXPECT_EQ(sent("GET").at(0).target, "/2.0/folders/0/items");
}

TEST_F(BoxTest, TheConnectStepSaysWhyItFailed) {
  {
    SCOPED_TRACE("a refresh token the service refuses");
    // The fake refuses this token, so the drive ends set-up without authorization.
    auto box = drive("", "revoked-token");
    EXPECT_EQ(box->authorized.load(), 0);
    fake_->clear_requests();
    ConnectionResult r = box->check_connection();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.message, "Invalid credentials");
    EXPECT_TRUE(sent("GET").empty());  // nothing is sent without a token
  }
  {
    SCOPED_TRACE("a remote folder that does not exist");
    // Authorization succeeds on its own; only the connect step finds that the path does not
    // resolve, and reports not_found.
    auto box = drive("/No Such Folder");
    ASSERT_EQ(box->authorized.load(), 1);
    ConnectionResult r = box->check_connection();
    EXPECT_EQ(r.kind, result_kind::not_found);
    EXPECT_EQ(r.message, std::string("The drive's folder was not found on ") + kHost);
  }
  // Each case scripts the fake's answer to the account request and gives the result kind and
  // message the connect step must report.
  struct Case {
    const char* what;
    int status;
    std::string body;
    int kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a token the service no longer takes", 401, "", result_kind::failure, "Invalid credentials"},
      {"a server error", 503, "", result_kind::server_error, std::string(kHost) + " answered with a server error"},
      {"a reply that is not the service's", 200, "<html>portal</html>", result_kind::failure,
       std::string("Unexpected reply from ") + kHost},
  };
  // One drive serves all three cases; each case scripts only the next answer.
  auto box = drive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A 401 is answered to the renewed token as well.
    fake_->answer_next("/2.0/users/me", c.status, c.body);
    // The drive renews its token after a 401 and tries once more, so a single scripted 401 would
    // be used up and the retry would succeed.
    if (c.status == 401) fake_->answer_next("/2.0/users/me", c.status, c.body);
    ConnectionResult r = box->check_connection();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
  }
}

// Every operation must report a transport failure and leave its outputs untouched, not a partial
// result.
TEST_F(BoxTest, AnUnreachableServiceFailsEveryOperation) {
  auto box = drive();
  const std::string folder = fake_->add_folder("0", "dead-" + random_string(6));
  const std::string file = fake_->add_file(folder, "f.txt", "f");
  // ScopedEnv puts the variables back at the end of the test, so later tests reach the fake again.
  fmtest::ScopedEnv env;
  // Nothing listens on port 1 of the loopback address. The drive was set up before this change, so
  // these expectations rely on it reading the addresses when it sends each request.
  env.set("FERRYMOUNT_SERVICE_BOX_API", "https://127.0.0.1:1");
  env.set("FERRYMOUNT_SERVICE_BOX_UPLOAD", "https://127.0.0.1:1");
  std::vector<RepoObject> out;
  std::string cursor;
  EXPECT_EQ(box->listdir("/d", folder, out).kind, result_kind::transport);
  EXPECT_EQ(box->searchBucket("/", "f", cursor, out).kind, result_kind::transport);
  EXPECT_EQ(box->mkdir("n", folder, 0).kind, result_kind::transport);
  // An id ending in "__fytemp__" is uploaded as a new file into the given parent.
  EXPECT_EQ(upload(*box, "/d/g.txt", "FFFFFFFFFF__fytemp__", folder, "g").result.kind, result_kind::transport);
  EXPECT_EQ(box->rename("/d/f.txt", file, folder, "/d/h.txt", folder, false).kind, result_kind::transport);
  EXPECT_EQ(box->unlink("/d/f.txt", file, false).kind, result_kind::transport);
  // A failed quota request gives zero free and zero total rather than an error.
  EXPECT_EQ(box->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cursor, "");
  ConnectionResult checked = box->check_connection();
  EXPECT_FALSE(checked.ok());
  EXPECT_EQ(checked.message, std::string("Could not reach ") + kHost);
  char buffer[8];
  int got = 0;
  // A one-byte read of a one-byte file must still fail when the service cannot be reached.
  EXPECT_FALSE(box->download("/d/f.txt", file, buffer, 0, 1, 1, got).ok());
  box->close("/d/f.txt");
  // The service's copy is unchanged, since no request reached it.
  EXPECT_EQ(fake_->item(file)->name, "f.txt");
}

TEST_F(BoxTest, RemotePathBecomesTheTopAndTopLevelParentsAreSentAsIt) {
  // Two nested folders so the remote path has two components to resolve.
  const std::string work = fake_->add_folder("0", "Work-" + random_string(4));
  const std::string docs = fake_->add_folder(work, "Docs");
  fake_->add_file(docs, "inside.txt", "i");
  const std::string name = fake_->item(work)->name;
  std::string lowered = name;
  // The path is lowered so it only matches if components are compared without regard to case.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto box = drive("/" + lowered + "/docs");  // components match without regard to case
  EXPECT_EQ(box->root_id, docs);
  EXPECT_TRUE(box->check_connection().ok());

  std::vector<RepoObject> out;
  // "0" passed as the folder id means the drive's top, which is now the Docs folder.
  ASSERT_TRUE(box->listdir("", "0", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"inside.txt"});

  // Both top-level identifiers must be sent to the service as the Docs folder's id, not as "0".
  for (const std::string parent : {"0", "NSFileProviderRootContainerItemIdentifier"}) {
    SCOPED_TRACE(parent);
    const std::string folder = "new-" + random_string(4);
    ConnectionResult made = box->mkdir(folder, parent, 0);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(fake_->item(made.ro.id)->parent, docs);
    // A new file placed at the top also lands in Docs.
    ConnectionResult up = upload(*box, "/" + folder + ".bin", "abc__fytemp__", parent, "x").result;
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(fake_->item(up.ro.id)->parent, docs);
    // The new parent is given as the top identifier, so the folder must end up in Docs again.
    ConnectionResult moved = box->rename("/" + folder + "/x", made.ro.id, made.ro.id, "/" + folder + "-moved",
                                         parent, true);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(fake_->item(made.ro.id)->parent, docs);
  }
}

TEST_F(BoxTest, ListingsFollowOffsetsUntilTheTotal) {
  auto box = drive();
  struct Case {
    int children;
    std::vector<std::string> offsets;
  };
  // Pages hold 1000 entries: 0 children still takes one request, 1000 fill one page with nothing
  // left, and 2500 need offsets 0, 1000 and 2000.
  const std::vector<Case> cases = {{0, {"0"}}, {1000, {"0"}}, {2500, {"0", "1000", "2000"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.children);
    const std::string folder = fake_->add_folder("0", "big-" + random_string(6));
    for (int i = 0; i < c.children; ++i) fake_->add_file(folder, "f" + std::to_string(i), "");
    fake_->clear_requests();
    std::vector<RepoObject> out;
    ASSERT_TRUE(box->listdir("/Big", folder, out).ok());
    ASSERT_EQ(out.size(), static_cast<size_t>(c.children));
    if (c.children) {
      // Each entry's path is the listed path joined with its name.
      EXPECT_EQ(out.back().path, "/Big/f" + std::to_string(c.children - 1));
      EXPECT_EQ(out.back().id, fake_->child(folder, out.back().name)->id);
    }
    auto gets = sent("GET");
    ASSERT_EQ(gets.size(), c.offsets.size());
    for (size_t i = 0; i < gets.size(); ++i) {
      EXPECT_EQ(gets[i].target, "/2.0/folders/" + folder + "/items");
      EXPECT_EQ(gets[i].query.at("offset"), c.offsets[i]);
      EXPECT_EQ(gets[i].query.at("limit"), "1000");
      // Every page request asks for the same field list the record converter reads.
      EXPECT_EQ(gets[i].query.at("fields"), "size,modified_at,name,permissions,id,type,content_modified_at");
    }
  }

  // An empty page ends the listing although the total says more; the top gives "/name" paths.
  const std::string folder = fake_->add_folder("0", "odd-" + random_string(6));
  // The scripted page claims five items but carries none; the listing must stop after it instead
  // of asking again.
  fake_->answer_next("/2.0/folders/" + folder + "/items", 200,
                     R"({"total_count":5,"entries":[],"offset":0,"limit":1000})");
  std::vector<RepoObject> out;
  fake_->clear_requests();
  EXPECT_TRUE(box->listdir("", folder, out).ok());
  EXPECT_EQ(sent("GET").size(), 1u);
  const std::string top_file = "top-" + random_string(5);
  fake_->add_file("0", top_file, "");
  // Both "" and "/" as the listing path give "/name", never "//name".
  for (const std::string top : {"", "/"}) {
    out.clear();
    ASSERT_TRUE(box->listdir(top, "0", out).ok());
    auto it = std::find_if(out.begin(), out.end(), [&](const RepoObject& o) { return o.name == top_file; });
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->path, "/" + top_file);
  }

  // Failures are failures, never a shorter or empty folder.
  const std::string two_pages = fake_->add_folder("0", "two-" + random_string(6));
  // 1001 files make a second page, so the first failure case can let one page through before
  // failing.
  for (int i = 0; i < 1001; ++i) fake_->add_file(two_pages, "g" + std::to_string(i), "");
  struct Failure {
    const char* what;
    std::string folder;
    int skip;  // pages served before the failing one
    int status;
    std::string body;
    int kind;
  };
  // A well-formed page whose only entry lacks its id.
  const std::string entry_without_id =
      R"({"total_count":1,"entries":[{"type":"file","name":"a","modified_at":"2024-05-01T10:00:00Z"}]})";
  // Limit 0 with offset 0 would leave the next offset where it was while the total still promises
  // more; the listing must fail instead of asking for the same page forever.
  const std::string stuck_page =
      json{{"total_count", 9}, {"offset", 0}, {"limit", 0},
           {"entries", {{{"type", "file"}, {"id", "1"}, {"name", "a"}, {"modified_at", BoxFake::kTime}}}}}
          .dump();
  const std::vector<Failure> failures = {
      {"second page fails", two_pages, 1, 500, "{}", result_kind::server_error},
      {"not JSON", two_pages, 0, 200, "<html>", result_kind::failure},
      {"no entries", two_pages, 0, 200, R"({"total_count":3})", result_kind::failure},
      {"an entry without its id", two_pages, 0, 200, entry_without_id, result_kind::failure},
      {"a page that does not move on", two_pages, 0, 200, stuck_page, result_kind::failure},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    // The fourth argument tells the fake how many pages to serve normally before the scripted
    // answer.
    fake_->answer_next("/2.0/folders/" + f.folder + "/items", f.status, f.body, f.skip);
    out.clear();
    EXPECT_EQ(box->listdir("/x", f.folder, out).kind, f.kind);
  }
  out.clear();
  // A folder id the fake does not know gives not_found, not an empty listing.
  EXPECT_EQ(box->listdir("/x", "424242", out).kind, result_kind::not_found);
}

// Runs without the fixture, so record conversion is checked even where no keyring is available.
TEST(BoxRecords, ItemObjectsBecomeEntries) {
  struct Case {
    const char* what;
    json item;
    int isdir;
    int64_t permissions;
    int deleted;
    int32_t mtime;
    int64_t size;
  };
  // The offset in modified_at must be applied: the expected mtime t is this instant in UTC.
  const json base = {{"type", "file"}, {"id", "7"}, {"name", "a.txt"}, {"modified_at", "2024-05-01T10:00:00-07:00"}};
  // json::update replaces matching keys of the base with the changes.
  auto with = [&](json changes) {
    json j = base;
    j.update(changes);
    return j;
  };
  const int32_t t = 1714582800;  // 2024-05-01T17:00:00Z
  // Files default to 0755; can_upload false gives 0444 for a file and 0555 for a folder;
  // permissions without can_upload keep 0755; trashed sets deleted; content_modified_at wins over
  // modified_at; a size given as text yields 0.
  const std::vector<Case> cases = {
      {"plain file", with({{"size", 12}}), 0, 0755, 0, t, 12},
      {"read-only file", with({{"permissions", {{"can_upload", false}}}}), 0, 0444, 0, t, 0},
      {"read-only folder", with({{"type", "folder"}, {"permissions", {{"can_upload", false}}}}), 1, 0555, 0, t, 0},
      {"writable folder", with({{"type", "folder"}, {"permissions", {{"can_upload", true}}}}), 1, 0755, 0, t, 0},
      {"permissions without can_upload", with({{"permissions", {{"can_download", true}}}}), 0, 0755, 0, t, 0},
      {"trashed", with({{"item_status", "trashed"}}), 0, 0755, 1, t, 0},
      {"content time wins", with({{"content_modified_at", "2024-05-02T00:00:00Z"}}), 0, 0755, 0, 1714608000, 0},
      {"size as text", with({{"size", "12"}}), 0, 0755, 0, t, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepoObject o = BoxConnection::ro_from_json(c.item);
    EXPECT_EQ(o.name, "a.txt");
    EXPECT_EQ(o.id, "7");
    EXPECT_EQ(o.isdir, c.isdir);
    EXPECT_EQ(o.permissions, c.permissions);
    EXPECT_EQ(o.deleted, c.deleted);
    EXPECT_EQ(o.mtime, c.mtime);
    EXPECT_EQ(o.size, c.size);
  }
  // A required field that is missing, or that has the wrong type such as the number 5, makes the
  // converter throw json::exception.
  for (const char* required : {"name", "type", "id", "modified_at"}) {
    SCOPED_TRACE(required);
    json item = base;
    item.erase(required);
    EXPECT_THROW(BoxConnection::ro_from_json(item), json::exception);
    item[required] = 5;
    EXPECT_THROW(BoxConnection::ro_from_json(item), json::exception);
  }
}

TEST_F(BoxTest, NewFilesAndNewVersionsRoundTripThroughOpen) {
  auto box = drive();
  const std::string folder = fake_->add_folder("0", "up-" + random_string(6));
  // Bytes that look like the body's own framing must arrive untouched.
  std::string data = "--" + std::string(MULTIPART_BOUNDARY) + "\r\n\r\n--\r\n";
  // The fixed seed makes the random content the same on every run.
  std::mt19937 rng(11);
  for (int i = 0; i < 2500000; ++i) data.push_back(static_cast<char>(rng()));

  // The temporary id makes this a new file, sent to the general content address rather than to an
  // item's own.
  Upload created = upload(*box, "/up/report.txt", "Q1W2E3R4T5__fytemp__", folder, data);
  ASSERT_TRUE(created.result.ok());
  const std::string id = created.result.ro.id;
  auto stored = fake_->item(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "report.txt");
  EXPECT_EQ(stored->parent, folder);
  EXPECT_TRUE(stored->data == data) << stored->data.size() << " bytes stored";
  EXPECT_EQ(created.result.ro.size, static_cast<int64_t>(data.size()));
  // The descriptor must not be left marked as uploading once the upload is done.
  EXPECT_EQ(created.fd->uploading, 0);

  auto posts = sent("POST", "/api/2.0/files");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/api/2.0/files/content");
  // If-Match "*" is sent even for a new file.
  EXPECT_EQ(posts[0].if_match, "*");
  // The body is streamed in chunks, so the request gives no total length.
  EXPECT_EQ(posts[0].transfer_encoding, "chunked");
  // The boundary is quoted in the Content-Type header.
  EXPECT_EQ(posts[0].content_type, "multipart/form-data; boundary=\"" + std::string(MULTIPART_BOUNDARY) + "\"");
  ASSERT_EQ(posts[0].parts.size(), 2u);
  EXPECT_EQ(posts[0].parts[0].name, "attributes");
  EXPECT_EQ(posts[0].parts[0].content,
            R"({"content_created_at":"2024-05-01T17:00:00Z","content_modified_at":"2024-05-01T17:00:00Z",)"
            R"("name":"report.txt","parent":{"id":")" + folder + R"("}})");
  EXPECT_EQ(posts[0].parts[1].name, "file");
  EXPECT_EQ(posts[0].parts[1].filename, "report.txt");
  EXPECT_EQ(posts[0].parts[1].content_type, "text/plain");

  fake_->clear_requests();
  // The read goes through `download` in pieces, as the engine reads it.
  EXPECT_TRUE(read_back(*box, "/up/report.txt", id, data.size()) == data);
  // The content address is asked with the token; the download address it leads to never sees it.
  auto content = sent("GET", "/2.0/files/" + id + "/content");
  ASSERT_FALSE(content.empty());
  EXPECT_FALSE(content[0].authorization.empty());
  auto downloads = sent("GET", "/dl/");
  ASSERT_FALSE(downloads.empty());
  // Download addresses must not receive the Authorization header, though the content address does.
  for (const auto& d : downloads) EXPECT_EQ(d.authorization, "");

  // A new version of the same file, under its id.
  std::string second(700000, '\0');
  for (char& c : second) c = static_cast<char>(rng());
  fake_->clear_requests();
  // An id without the temporary suffix makes the upload a new version, sent to that item's own
  // content address.
  Upload version = upload(*box, "/up/report.txt", id, folder, second);
  ASSERT_TRUE(version.result.ok());
  EXPECT_EQ(version.result.ro.id, id);
  EXPECT_EQ(sent("POST").at(0).target, "/api/2.0/files/" + id + "/content");
  EXPECT_EQ(sent("POST").at(0).if_match, "*");
  // The fake keeps a version count per item: the first upload plus this one.
  EXPECT_EQ(fake_->item(id)->versions, 2);
  EXPECT_TRUE(read_back(*box, "/up/report.txt", id, second.size()) == second);

  // A name without an extension goes as octet-stream; quotes and line breaks cannot leave the
  // filename parameter, and the attributes carry the real name.
  struct Name {
    std::string name, filename, type;
  };
  // Quotes, CR and LF in the name are percent-encoded in the filename parameter as %22, %0D and
  // %0A, while the stored name stays raw.
  for (const Name& n : std::vector<Name>{{"README", "README", "application/octet-stream"},
                                         {"say \"hi\"\r\nX: y.txt", "say %22hi%22%0D%0AX: y.txt", "text/plain"},
                                         {"empty.json", "empty.json", "application/json"}}) {
    SCOPED_TRACE(n.name);
    fake_->clear_requests();
    // empty.json uploads zero bytes, so an empty body must still produce a file.
    const std::string bytes = n.name == "empty.json" ? "" : "some bytes";
    Upload u = upload(*box, "/up/" + n.name, "abcdefghij__fytemp__", folder, bytes);
    ASSERT_TRUE(u.result.ok());
    EXPECT_EQ(fake_->item(u.result.ro.id)->name, n.name);
    EXPECT_EQ(fake_->item(u.result.ro.id)->data, bytes);
    auto post = sent("POST").at(0);
    ASSERT_EQ(post.parts.size(), 2u);
    EXPECT_EQ(post.parts[1].filename, n.filename);
    EXPECT_EQ(post.parts[1].content_type, n.type);
  }
}

TEST_F(BoxTest, FailedUploadsSaySoAndReleaseTheFile) {
  auto box = drive();
  const std::string folder = fake_->add_folder("0", "fail-" + random_string(6));
  fake_->add_file(folder, "taken.txt", "old");

  // The name is already taken in the folder, so the service answers with a conflict.
  Upload conflict = upload(*box, "/f/taken.txt", "AAAAAAAAAA__fytemp__", folder, "new");
  EXPECT_EQ(conflict.result.kind, result_kind::conflict);
  EXPECT_EQ(conflict.fd->uploading, 0);
  // The descriptor is released and marked as failed, and the existing file keeps its old content.
  EXPECT_EQ(conflict.fd->upload_failed, 1);
  EXPECT_EQ(fake_->child(folder, "taken.txt")->data, "old");

  // Accepted, but the answer names no file: not a success. (Before the cancelled upload below,
  // whose request may reach the service late and would take a scripted answer.)
  fake_->answer_next("/api/2.0/files/content", 201, R"({"total_count":0})");
  EXPECT_EQ(upload(*box, "/f/d.txt", "CCCCCCCCCC__fytemp__", folder, "d").result.kind, result_kind::failure);
  fake_->answer_next("/api/2.0/files/content", 201, "not json");
  EXPECT_EQ(upload(*box, "/f/e.txt", "DDDDDDDDDD__fytemp__", folder, "e").result.kind, result_kind::failure);

  // The flag is already set, so the upload is cancelled and no file must appear.
  std::atomic<bool> cancel{true};
  Upload cancelled = upload(*box, "/f/c.txt", "BBBBBBBBBB__fytemp__", folder, std::string(100000, 'c'), &cancel);
  EXPECT_EQ(cancelled.result.kind, result_kind::cancelled);
  EXPECT_FALSE(fake_->child(folder, "c.txt").has_value());

  // A version of a file that is gone.
  EXPECT_EQ(upload(*box, "/f/g.txt", "99999999", folder, "g").result.kind, result_kind::not_found);
}

TEST_F(BoxTest, FoldersMovesRenamesAndDeletionsShowInTheService) {
  auto box = drive();
  const std::string a = fake_->add_folder("0", "A-" + random_string(6));
  const std::string b = fake_->add_folder("0", "B-" + random_string(6));
  const std::string file = fake_->add_file(a, "one.txt", "1");

  ConnectionResult made = box->mkdir("Sub", a, 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.isdir, 1);
  // A new folder is sent as its name and its parent's id.
  EXPECT_EQ(sent("POST", "/2.0/folders").at(0).body, R"({"name":"Sub","parent":{"id":")" + a + R"("}})");
  EXPECT_EQ(fake_->item(made.ro.id)->parent, a);
  // A second folder of the same name in the same parent is a conflict.
  EXPECT_EQ(box->mkdir("Sub", a, 0).kind, result_kind::conflict);

  // A move and a rename in one request.
  fake_->clear_requests();
  // The name and the parent both change, and one PUT carries both.
  ConnectionResult moved = box->rename("/A/one.txt", file, a, "/B/two.txt", b, false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.name, "two.txt");
  auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/2.0/files/" + file);
  EXPECT_EQ(puts[0].body, R"({"name":"two.txt","parent":{"id":")" + b + R"("}})");
  EXPECT_EQ(fake_->item(file)->parent, b);
  EXPECT_EQ(fake_->item(file)->name, "two.txt");

  // A folder renamed in place.
  fake_->clear_requests();
  // isdir true sends the change to the folders address instead of the files address.
  ASSERT_TRUE(box->rename("/A/Sub", made.ro.id, a, "/A/Renamed", a, true).ok());
  EXPECT_EQ(sent("PUT").at(0).target, "/2.0/folders/" + made.ro.id);
  EXPECT_EQ(fake_->item(made.ro.id)->name, "Renamed");
  fake_->add_file(b, "busy.txt", "");
  // Renaming onto a name already used in the folder is a conflict.
  EXPECT_EQ(box->rename("/B/two.txt", file, b, "/B/busy.txt", b, false).kind, result_kind::conflict);

  // Deletions: the file, then the emptied folder.
  fake_->clear_requests();
  ASSERT_TRUE(box->unlink("/B/two.txt", file, false).ok());
  ASSERT_TRUE(box->unlink("/A/Renamed", made.ro.id, true).ok());
  auto deletes = sent("DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].target, "/2.0/files/" + file);
  EXPECT_EQ(deletes[1].target, "/2.0/folders/" + made.ro.id);
  // Deletions send If-Match "*" and no query parameters.
  for (const auto& d : deletes) {
    EXPECT_EQ(d.if_match, "*");
    EXPECT_TRUE(d.query.empty());
  }
  EXPECT_FALSE(fake_->item(file).has_value());
  EXPECT_FALSE(fake_->item(made.ro.id).has_value());
  // Deleting an item that is already gone gives not_found.
  EXPECT_EQ(box->unlink("/B/two.txt", file, false).kind, result_kind::not_found);
}

TEST_F(BoxTest, SearchGivesPathsAndEndsOnAnErrorInASuccessfulAnswer) {
  auto box = drive();
  // The random tag keeps the search from matching items left by other tests in the shared fake.
  const std::string tag = "srch" + random_string(6);
  const std::string a = fake_->add_folder("0", "A-" + tag);
  fake_->add_file("0", tag + "-top.txt", "t");
  fake_->add_file(a, tag + "-deep.txt", "d");
  // Same name twice: the newer stays; with equal times the first one stays.
  fake_->add_file("0", tag + "-dup.txt", "old", "2024-01-01T00:00:00Z");
  fake_->add_file(a, tag + "-dup.txt", "new", "2024-02-01T00:00:00Z");
  const std::string b = fake_->add_folder("0", "B-" + tag);
  // Equal times: the file added first, the one in B, must stay.
  fake_->add_file(b, tag + "-same.txt", "1", "2024-03-01T00:00:00Z");
  fake_->add_file(a, tag + "-same.txt", "2", "2024-03-01T00:00:00Z");

  std::string cursor;
  std::vector<RepoObject> out;
  // The path argument is ignored; every result's path starts at the top.
  ConnectionResult r = box->searchBucket("/ignored", tag, cursor, out);
  ASSERT_TRUE(r.ok());
  // One search answer completes the search, leaving the cursor at "done".
  EXPECT_EQ(cursor, "done");
  EXPECT_EQ(sent("GET", "/2.0/search").at(0).query.at("query"), tag);
  std::map<std::string, std::string> paths;
  std::vector<std::string> order;
  for (const auto& o : out) {
    // Search results use their path as their id.
    EXPECT_EQ(o.id, o.path);
    paths[o.name] = o.path;
    order.push_back(o.name);
  }
  // Results come back ordered by name.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(paths[tag + "-top.txt"], "/" + tag + "-top.txt");
  EXPECT_EQ(paths[tag + "-deep.txt"], "/A-" + tag + "/" + tag + "-deep.txt");
  EXPECT_EQ(paths[tag + "-dup.txt"], "/A-" + tag + "/" + tag + "-dup.txt");
  EXPECT_EQ(paths[tag + "-same.txt"], "/B-" + tag + "/" + tag + "-same.txt");  // B's file came first
  EXPECT_EQ(paths["A-" + tag], "/A-" + tag);

  // Answers with status 200 whose body is an error or not JSON must fail and leave the cursor and
  // output untouched.
  for (const std::string& body : {std::string(R"({"error":"search backend unavailable"})"),
                                  std::string(R"({"type":"error","status":503,"code":"unavailable"})"),
                                  std::string("<html>")}) {
    SCOPED_TRACE(body);
    fake_->answer_next("/2.0/search", 200, body);
    cursor = "";
    out.clear();
    r = box->searchBucket("/", tag, cursor, out);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(cursor, "");
    EXPECT_TRUE(out.empty());
  }
  // A 429 answer maps to rate_limited.
  fake_->answer_next("/2.0/search", 429, "");
  EXPECT_EQ(box->searchBucket("/", tag, cursor, out).kind, result_kind::rate_limited);
}

TEST_F(BoxTest, QuotaAndChangeFeed) {
  auto box = drive();
  // The arguments are the total and the used space; 10 total with 4 used gives 6 free of 10.
  fake_->set_space(10, 4);
  EXPECT_EQ(box->usage(), (std::pair<uint64_t, uint64_t>{6, 10}));
  fake_->set_space(10, 12);  // over quota: nothing free, not an underflow
  EXPECT_EQ(box->usage(), (std::pair<uint64_t, uint64_t>{0, 10}));
  // A restored quota, followed by a failing account request, still yields zero free and zero
  // total.
  fake_->set_space(10737418240ULL, 0);
  fake_->answer_next("/2.0/users/me", 500, "");
  EXPECT_EQ(box->usage(), (std::pair<uint64_t, uint64_t>{0, 0}));

  EXPECT_FALSE(box->is_list_changes_supported());
  std::string position = "latest";
  std::vector<RepoObject> out;
  fake_->clear_requests();
  // A position of "latest" is sent as stream_position "now", and the position is replaced with the
  // one the service returns.
  box->list_changes(out, position);
  EXPECT_EQ(sent("GET", "/2.0/events").at(0).query.at("stream_position"), "now");
  EXPECT_NE(position, "latest");
  const std::string name = "changed-" + random_string(5);
  // Created directly in the fake, so the feed gets no event for it; only the folder made through
  // the drive shows up.
  fake_->add_folder("0", "x");  // no event of its own: made behind the service's back
  ASSERT_TRUE(box->mkdir(name, "0", 0).ok());
  ConnectionResult r = box->list_changes(out, position);
  EXPECT_EQ(r.kind, result_kind::failure);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, name);
  EXPECT_EQ(out[0].isdir, 1);
}

TEST_F(BoxTest, AnExpiredTokenIsRefreshedOnceAndTheRequestSentAgain) {
  auto box = drive();
  const std::string folder = fake_->add_folder("0", "exp-" + random_string(6));
  fake_->add_file(folder, "a", "a");

  const int grants = fake_->token_grants();
  // The fake now refuses the current access token until it is renewed.
  fake_->expire_token();
  fake_->clear_requests();
  std::vector<RepoObject> out;
  ASSERT_TRUE(box->listdir("/e", folder, out).ok());
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(fake_->token_grants(), grants + 1);
  // Two GETs: the refused one and the one sent again with the renewed token.
  EXPECT_EQ(sent("GET").size(), 2u);  // refused once, then served
  EXPECT_EQ(sent("POST", "/oauth2/token").size(), 1u);
  // The keyring holds the refresh token handed back with the renewal.
  EXPECT_EQ(keychain::find(kHost, account_).password, fake_->refresh_token());

  // An upload streams its body once per request: it is sent again after the renewal.
  fake_->expire_token();
  fake_->clear_requests();
  Upload u = upload(*box, "/e/b.txt", "EEEEEEEEEE__fytemp__", folder, "bee");
  ASSERT_TRUE(u.result.ok());
  EXPECT_EQ(fake_->child(folder, "b.txt")->data, "bee");
  // One renewal for the listing and one for the upload.
  EXPECT_EQ(fake_->token_grants(), grants + 2);
  // The refused upload and the one sent again after renewal.
  EXPECT_EQ(sent("POST", "/api/2.0/files").size(), 2u);
}

}  // namespace
}  // namespace fm
