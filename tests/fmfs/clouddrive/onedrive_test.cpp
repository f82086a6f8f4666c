// OneDrive, OneDrive for Business and SharePoint drives against the OneDrive fake (HTTPS, test
// CA): set-up and token forms per drive type, remote paths, paged listings, SharePoint sites and
// search, downloads, quota, chunked uploads with retries and cancel, folders, moves, deletions
// and the connect step.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "clouddrive/OneDriveConnection.h"
#include "connection/clock.h"
#include "engine/BackendFactory.h"
#include "services/Nativity.h"
#include "fmfs/clouddrive/onedrive_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "support/test_support.h"

namespace fm {
namespace {

using fmtest::OneDriveFake;
using json = nlohmann::json;

// Installed as the clock's sleep for the whole suite, so the waits between chunk retries in
// ChunkRetriesCancelAndSessionFailures pass at once instead of slowing the run.
void no_sleep(std::chrono::milliseconds) {}

// Guards g_prompts: the callback appends under it, and prompts(), SetUp and the first test read or
// clear the vector under the same lock.
std::mutex g_prompts_mutex;
std::vector<std::string> g_prompts;
// Given to set_prompt_callback in SetUp; it copies exactly `length` bytes, so the stored text does
// not depend on a terminating NUL.
void capture_prompt(const char* text, unsigned long length) {
  std::lock_guard<std::mutex> lock(g_prompts_mutex);
  g_prompts.emplace_back(text, static_cast<size_t>(length));
}

// Large uploads are compared by SHA-256 digest, so a mismatch prints two short hex strings instead
// of megabytes of data; EVP_MAX_MD_SIZE bounds the buffer and `n` receives the digest length.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return to_lower_hex(digest, n);
}

// Reduces a listing to its names in order, so EXPECT_EQ on the vector checks both membership and
// ordering.
std::vector<std::string> names(const std::vector<RepoObject>& items) {
  std::vector<std::string> out;
  for (const auto& o : items) out.push_back(o.name);
  return out;
}

// --- Rules without a service -----------------------------------------------------------------

TEST(OneDriveNames, IdsAndNameRules) {
  // The id is the part before the first '@': "root@a@b" keeps only "root", and a leading '@'
  // leaves an empty id.
  EXPECT_EQ(OneDriveConnection::extract_id("ITEM1@b!drive"), "ITEM1");
  EXPECT_EQ(OneDriveConnection::extract_id("ITEM1"), "ITEM1");
  EXPECT_EQ(OneDriveConnection::extract_id("@b!drive"), "");
  EXPECT_EQ(OneDriveConnection::extract_id("root@a@b"), "root");

  OneDriveConnection c;
  // A rename name must not contain any of '@', '%', '?', ':', '*', '\\', '"', '<' or '>'; these
  // are refused, never repaired, while an empty name passes this check.
  for (const char* bad : {"a@b", "50%", "why?", "a:b", "a*b", "a\\b", "say \"x\"", "<a>"}) {
    EXPECT_FALSE(c.valid_rename_name(bad)) << bad;
  }
  for (const char* good : {"Report (final) 2.txt", "", "résumé.pdf"}) EXPECT_TRUE(c.valid_rename_name(good)) << good;

  // Upload and folder names are repaired rather than refused: ':' becomes a space, '*', '?', '@',
  // '<', '>' and tabs go, the ends are trimmed, and '\\', '%' and '"' stay. For example,
  // "<x>@y:\t" loses its brackets and '@', the ':' becomes a space, and trimming then leaves "xy".
  const std::vector<std::pair<std::string, std::string>> uploads = {
      {"draft:final", "draft final"}, {"a*b?.txt", "ab.txt"},      {"  spaced  ", "spaced"},
      {"@@@", ""},                    {"back\\slash", "back\\slash"}, {"<x>@y:\t", "xy"},
      {"50% \"q\"", "50% \"q\""},
  };
  for (const auto& [in, out] : uploads) {
    EXPECT_EQ(c.valid_upload_name(in), out) << in;
    EXPECT_EQ(c.valid_mkdir_name(in), out) << in;
  }
  // Both cache limits are 10000000000 bytes, the same figure usage() reports when the quota's
  // total or remaining space is zero.
  EXPECT_EQ(c.cache_max_filesize(), 10000000000LL);
  EXPECT_EQ(c.cache_max_size(), 10000000000LL);
  // No change feed: list_changes fails and leaves the cursor exactly as passed in, so the caller's
  // old cursor stays usable.
  EXPECT_FALSE(c.is_list_changes_supported());
  std::vector<RepoObject> changes;
  std::string cursor = "c";
  EXPECT_EQ(c.list_changes(changes, cursor).kind, result_kind::failure);
  EXPECT_EQ(cursor, "c");
}

// Every one of the three type strings must produce a OneDriveConnection through the factory; the
// dynamic_cast checks the concrete type.
TEST(OneDriveFactory, TheThreeTypesMakeOneDriveConnections) {
  for (const char* type : {"onedrive", "onedrivebusiness", "sharepoint"}) {
    auto c = create_backend(type, nullptr);
    EXPECT_NE(dynamic_cast<OneDriveConnection*>(c.get()), nullptr) << type;
  }
}

// --- Against the fake ----------------------------------------------------------------------------

class OneDriveTest : public ::testing::Test {
 protected:
  // One fake serves the whole suite. The environment points TLS trust and both service addresses
  // at it before any connection is built. The five drives are made once, so their ids stay fixed
  // and items added by one test remain for later ones. The first drive of a site is its default
  // drive, which makes alpha_docs_ the default of "/sites/alpha".
  static void SetUpTestSuite() {
    fake_ = new OneDriveFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_GRAPH", fake_->base().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_LOGIN", fake_->base().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
    personal_ = fake_->add_drive("graph", "OneDrive");
    business_ = fake_->add_drive("/personal/alice", "Documents");
    root_library_ = fake_->add_drive("", "Shared Documents");
    alpha_docs_ = fake_->add_drive("/sites/alpha", "Documents");
    alpha_reports_ = fake_->add_drive("/sites/alpha", "Reports");
  }
  // The sleep hook is reset before the fake is deleted; deleting the fake stops its server.
  static void TearDownTestSuite() {
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  // Skips without a session bus because refresh tokens live in the keychain. It resets only the
  // per-test state: requests, scripts, revoked tokens and quota. Items, page size, shared entries
  // and search rows persist, so tests that change the page size restore it themselves.
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    fake_->clear_requests();
    fake_->clear_scripts();
    fake_->restore_tokens();
    fake_->set_quota(nullptr);
    {
      std::lock_guard<std::mutex> lock(g_prompts_mutex);
      g_prompts.clear();
    }
    set_prompt_callback(capture_prompt);
    // The global `nativity` points at this test's instance with the same id "ODTEST" the drives
    // use; TearDown clears the global before the member object is destroyed.
    nativity_ = std::make_unique<Nativity>("", "ODTEST", nullptr, "");
    nativity = nativity_.get();
  }
  void TearDown() override {
    nativity = nullptr;
    set_prompt_callback(nullptr);
  }

  // Returns a copy taken under the lock, so callers can iterate while the callback keeps
  // appending.
  static std::vector<std::string> prompts() {
    std::lock_guard<std::mutex> lock(g_prompts_mutex);
    return g_prompts;
  }

  static std::string site(const std::string& path) { return fake_->base() + path; }

  // A drive as the engine starts it: refresh token in the keyring, set-up, the remote path,
  // authorization (which resolves the root and reads the quota).
  static std::unique_ptr<OneDriveConnection> drive(const std::string& type,
                                                   const std::map<std::string, std::string>& extra = {}) {
    // A fresh random host for each personal drive keeps its keychain entry apart from earlier
    // ones. A business drive uses the "/personal/alice" site as user and "<site>/_api/v2.0/me" as
    // host; SharePoint uses the root site for both.
    std::string host = "https://onedrive-" + random_string(6) + ".test";
    std::string user = "alice@example.com";
    if (type == "onedrivebusiness") {
      user = site("/personal/alice");
      host = user + "/_api/v2.0/me";
    } else if (type == "sharepoint") {
      host = user = site("");
    }
    EXPECT_EQ(keychain::store(host, user, OneDriveFake::kRefreshToken), keychain::Status::ok);
    auto d = std::make_unique<OneDriveConnection>();
    d->options = {{"id", "ODTEST"}, {"type", type}, {"host", host}, {"username", user}, {"boldsync", "1"}};
    for (const auto& [k, v] : extra) d->options[k] = v;
    // The order matters: set-up fixes the API base, the remote path must be set before
    // authorization resolves the root, and the requests are then cleared so each test sees only
    // its own traffic.
    d->finish_setup();
    if (!d->option("remotePath").empty()) d->set_root_id_path(d->option("remotePath"));
    d->ensure_authorization();
    EXPECT_EQ(d->authorized.load(), 1);
    fake_->clear_requests();
    return d;
  }

  // Writes `data` under a random name inside `dir` and returns the path, which cache_fd_for opens
  // as the upload source.
  static std::string file(const std::string& data, const fmtest::TempDir& dir) {
    const std::string path = (dir / ("f" + random_string(6))).string();
    fmtest::write_file(path, data);
    return path;
  }

  static OneDriveFake* fake_;
  static std::string personal_, business_, root_library_, alpha_docs_, alpha_reports_;
  std::unique_ptr<Nativity> nativity_;
};

// Static fixture state lives for the whole suite and is set in SetUpTestSuite.
OneDriveFake* OneDriveTest::fake_ = nullptr;
std::string OneDriveTest::personal_, OneDriveTest::business_, OneDriveTest::root_library_,
    OneDriveTest::alpha_docs_, OneDriveTest::alpha_reports_;

// For each type, set-up alone announces the API base, and a single token grant then posts exactly
// the expected form fields.
TEST_F(OneDriveTest, EachTypePostsItsTokenFormAndAnnouncesItsEndpoint) {
  const std::string graph = fake_->base();
  struct Case {
    std::string type, base, client_id, scope, resource;
    bool isv_agent;
  };
  // Per type: the API base, the client id, the scope (empty means the field is absent), the
  // resource, and whether API requests must carry the ISV user-agent prefix. A personal drive uses
  // the service root as its resource; the others use their site.
  const std::vector<Case> cases = {
      {"onedrive", graph + "/v1.0", "4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7", "", graph, false},
      {"onedrivebusiness", site("/personal/alice/_api/v2.0"), "4e17a2d0-6b3c-4f85-a2e9-d05b81c6f3a7", graph,
       site("/personal/alice"), true},
      {"sharepoint", site("/_api/v2.0"), "c3f05e82-97ab-4d16-8e0c-2a64fb7d19e5", graph, site(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    {
      std::lock_guard<std::mutex> lock(g_prompts_mutex);
      g_prompts.clear();
    }
    auto d = std::make_unique<OneDriveConnection>();
    // A business host ends in "/_api/v2.0/me", and the others use the root site; only a personal
    // drive has a mail address as its user.
    std::string host = c.type == "onedrivebusiness" ? site("/personal/alice/_api/v2.0/me") : site("");
    std::string user = c.type == "onedrive" ? "bob@example.com" : c.resource;
    ASSERT_EQ(keychain::store(host, user, OneDriveFake::kRefreshToken), keychain::Status::ok);
    d->options = {{"id", "ODTEST"}, {"type", c.type}, {"host", host}, {"username", user}, {"boldsync", "1"}};
    fake_->clear_requests();
    d->finish_setup();
    EXPECT_EQ(d->api_base(), c.base);
    EXPECT_EQ(d->token_endpoint, graph + "/common/oauth2/token");
    // finish_setup alone sends exactly one prompt, "<id>:FERRYMOUNT_UPDATE_API_ENDPOINT:<base>",
    // before any network request.
    EXPECT_EQ(prompts(), std::vector<std::string>{"ODTEST:FERRYMOUNT_UPDATE_API_ENDPOINT:" + c.base});

    d->ensure_authorization();
    ASSERT_EQ(d->authorized.load(), 1);
    auto forms = fake_->token_forms();
    ASSERT_EQ(forms.size(), 1u);
    // The form must match exactly, so any extra field such as a client secret fails the
    // comparison.
    std::map<std::string, std::string> expected = {{"client_id", c.client_id},
                                                   {"grant_type", "refresh_token"},
                                                   {"refresh_token", OneDriveFake::kRefreshToken},
                                                   {"resource", c.resource}};
    if (!c.scope.empty()) expected["scope"] = c.scope;
    EXPECT_EQ(forms[0], expected);  // no client secret for any type
    bool api_request = false;
    for (const auto& r : fake_->requests()) {
      // Token requests are skipped; rfind(prefix, 0) == 0 is a prefix test, so API requests of
      // business and SharePoint drives must start with the ISV agent, and a personal drive's
      // requests must not.
      if (r.target == "/common/oauth2/token") continue;
      api_request = true;
      EXPECT_EQ(r.user_agent.rfind("ISV|Ferrymount|Ferrymount/6.2.0", 0) == 0, c.isv_agent) << r.target;
    }
    EXPECT_TRUE(api_request);
    EXPECT_TRUE(d->check_connection().ok());
  }

  // Set-up alone: "/_api" already in the host, a user name with a space, the "oauth" placeholder.
  OneDriveConnection sp;
  // Set-up without a service: a host already ending in "/_api" is not doubled and gives
  // "/_api/v2.0", the resource drops "/_api", and "Lib/F" gains a leading slash as the mountpoint.
  sp.options = {{"id", "ODTEST"}, {"type", "sharepoint"}, {"host", "https://t.example/_api"},
                {"username", "https://t.example extra"}, {"remotePath", "Lib/F"}};
  sp.finish_setup();
  EXPECT_EQ(sp.api_base(), "https://t.example/_api/v2.0");
  EXPECT_EQ(sp.resource, "https://t.example");
  EXPECT_EQ(sp.mountpoint, "/Lib/F");
  {
    std::lock_guard<std::mutex> lock(g_prompts_mutex);
    g_prompts.clear();
  }
  // With the "oauth" user name and no host, set-up announces no endpoint but still applies the
  // remote path.
  OneDriveConnection placeholder;
  placeholder.options = {{"id", "ODTEST"}, {"type", "onedrive"}, {"username", "oauth"}, {"remotePath", "/A"}};
  placeholder.finish_setup();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(placeholder.mountpoint, "/A");
}

// A remote path resolves as deep as existing folders go and stops at the first missing component.
TEST_F(OneDriveTest, RemotePathsResolveToTheDeepestExistingFolder) {
  const std::string a = fake_->add_folder(personal_, "root", "Projects");
  fake_->add_file(personal_, a, "plan.txt", "plan");
  {
    // "Missing" does not exist, so the root stays at "Projects", and listing "0" shows Projects'
    // children without the "Shared with Me" entry.
    auto d = drive("onedrive", {{"remotePath", "/Projects/Missing"}});
    EXPECT_EQ(d->root_object_id(), a);
    std::vector<RepoObject> out;
    ASSERT_TRUE(d->listdir("", "0", out).ok());
    EXPECT_EQ(names(out), std::vector<std::string>{"plan.txt"});  // no "Shared with Me" below a remote path
  }
  // When the first component is already unknown, the root falls back to "root".
  EXPECT_EQ(drive("onedrive", {{"remotePath", "Nowhere/Projects"}})->root_object_id(), "root");

  // SharePoint: the first component is a library of the first chosen site, the rest a folder in it.
  const std::string f = fake_->add_folder(alpha_reports_, "root", "2024");
  // The region lists sites separated by '|', each as "<site url>^<title>".
  const std::string sites = site("/sites/alpha") + "^Alpha|" + site("/sites/beta") + "^Beta";
  // SharePoint roots take the form "<item>@<drive>"; "Reports" is looked up among the libraries of
  // alpha, the first site, and not beta's.
  EXPECT_EQ(drive("sharepoint", {{"remotePath", "Reports"}, {"region", sites}})->root_object_id(),
            "root@" + alpha_reports_);
  auto in_folder = drive("sharepoint", {{"remotePath", "/Reports/2024"}, {"region", sites}});
  EXPECT_EQ(in_folder->root_object_id(), f + "@" + alpha_reports_);
  EXPECT_EQ(in_folder->default_drive_id(), alpha_reports_);

  // A library list that is not JSON fails the look-up for good: no more requests for it.
  fake_->script("GET", "/sites/alpha/_api/v2.0/drives", {200, "<html>busy</html>"}, -1);
  auto failed = drive("sharepoint", {{"remotePath", "Reports"}, {"region", sites}});
  fake_->clear_requests();
  EXPECT_EQ(failed->root_object_id(), "root");
  // The failed look-up is remembered as kFailedDrive: the root falls back to "root", and later
  // calls send nothing, as the empty request log shows.
  EXPECT_EQ(failed->default_drive_id(), OneDriveConnection::kFailedDrive);
  EXPECT_TRUE(fake_->requests().empty());
}

// Listings follow "@odata.nextLink" across pages, keep the service's order, drop ".DS_Store", and
// append "Shared with Me" only to the top folder.
TEST_F(OneDriveTest, PagedListingKeepsOrderDropsDsStoreAndEndsWithSharedWithMe) {
  auto d = drive("onedrive");
  const std::string folder = fake_->add_folder(personal_, "root", "Paged");
  for (const char* n : {"a.txt", ".DS_Store", "b.txt", "c.txt", "sub"}) {
    if (std::string(n) == "sub") {
      fake_->add_folder(personal_, folder, n);
    } else {
      fake_->add_file(personal_, folder, n, n);
    }
  }
  // With pages of 3 and five children, the first page holds a.txt, .DS_Store and b.txt and the
  // second c.txt and sub, so exactly two GETs are made and the client filters out .DS_Store.
  fake_->set_page_size(3);
  std::vector<RepoObject> out;
  ConnectionResult r = d->listdir("/Paged", folder + "@" + personal_, out);
  fake_->set_page_size(200);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(names(out), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "sub"}));
  for (const auto& o : out) {
    // Each entry gets the parent id that was passed in, and its own id ends in "@<drive>".
    EXPECT_EQ(o.parent_id, folder + "@" + personal_);
    EXPECT_EQ(o.id.substr(o.id.find('@')), "@" + personal_);
    EXPECT_EQ(o.permissions, 0755);
  }
  EXPECT_EQ(out.back().isdir, 1);
  auto gets = fake_->requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  const std::string first = "/v1.0/drives/" + personal_ + "/items/" + folder + "/children";
  EXPECT_EQ(gets[0].url, first);
  // The second URL is the link exactly as the fake built it, with "$skiptoken=3", the number of
  // entries already given.
  EXPECT_EQ(gets[1].url, first + "?$skiptoken=3");  // the link as the service gave it

  // The top folder, over pages too: entries with parent "0", then "Shared with Me".
  fake_->add_file(personal_, "root", ".DS_Store", "");
  out.clear();
  fake_->clear_requests();
  fake_->set_page_size(2);
  r = d->listdir("", "0", out);
  fake_->set_page_size(200);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(fake_->requests("GET").size(), 2u);
  ASSERT_GE(out.size(), 2u);
  for (const auto& o : out) {
    EXPECT_NE(o.name, ".DS_Store");
    // Top entries carry the engine's top folder id "0", not the root's item id.
    if (o.id != "sharedWithMe") {
      EXPECT_EQ(o.parent_id, "0");
    }
  }
  // "Shared with Me" comes after every page, read-only (0550), with an empty parent and the fixed
  // id "sharedWithMe".
  const RepoObject& shared = out.back();
  EXPECT_EQ(shared.name, "Shared with Me");
  EXPECT_EQ(shared.id, "sharedWithMe");
  EXPECT_EQ(shared.parent_id, "");
  EXPECT_EQ(shared.permissions, 0550);
  EXPECT_EQ(shared.isdir, 1);

  // Shared items carry the remote item's id and drive, the outer name and the remote time.
  fake_->set_shared(json::array({{{"name", "Team plan.docx"},
                                  {"remoteItem",
                                   {{"id", "R1"}, {"size", 42}, {"file", json::object()},
                                    {"parentReference", {{"driveId", "b!other"}, {"id", "P"}}},
                                    {"fileSystemInfo", {{"lastModifiedDateTime", "2023-11-14T22:13:20Z"}}}}}}}));
  out.clear();
  fake_->clear_requests();
  ASSERT_TRUE(d->listdir("/Shared with Me", "sharedWithMe", out).ok());
  EXPECT_EQ(fake_->requests("GET").at(0).target, "/v1.0/drive/view.sharedWithMe");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "Team plan.docx");
  // The id joins the remote item's id with parentReference.driveId, and the mtime 1700000000 is
  // the remote lastModifiedDateTime in seconds.
  EXPECT_EQ(out[0].id, "R1@b!other");
  EXPECT_EQ(out[0].parent_id, "");
  EXPECT_EQ(out[0].size, 42);
  EXPECT_EQ(out[0].mtime, 1700000000);

  // OneDrive for Business has the folder too.
  out.clear();
  // The business drive has no items of its own, so its top folder holds only the shared folder.
  ASSERT_TRUE(drive("onedrivebusiness")->listdir("", "0", out).ok());
  EXPECT_EQ(names(out), std::vector<std::string>{"Shared with Me"});
}

// Each broken reply must surface as an error with an empty output, never as an empty folder.
TEST_F(OneDriveTest, ListingFailuresAreErrorsNeverEmptyFolders) {
  auto d = drive("onedrive");
  struct Case {
    OneDriveFake::Reply reply;
    int kind;
  };
  // 404 gives not_found and 500 gives server_error; non-JSON, JSON without "value", and an entry
  // without "id" each give failure.
  const std::vector<Case> cases = {
      {{404, R"({"error":{"code":"itemNotFound"}})"}, result_kind::not_found},
      {{500, "oops"}, result_kind::server_error},
      {{200, "<html>maintenance</html>"}, result_kind::failure},
      {{200, R"({"items":[]})"}, result_kind::failure},
      {{200, R"({"value":[{"name":"no id"}]})"}, result_kind::failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    // A script applies once by default, so only this listing's children request gets the reply.
    fake_->script("GET", "/children", c.reply);
    std::vector<RepoObject> out;
    EXPECT_EQ(d->listdir("/X", "ITEMX@" + personal_, out).kind, c.kind);
    EXPECT_TRUE(out.empty());
  }

  // A next page on another host is not followed: the token goes to the service's host only.
  std::string elsewhere = fake_->base();
  elsewhere.replace(elsewhere.find("localhost"), 9, "127.0.0.1");
  fake_->clear_requests();
  fake_->script("GET", "/children",
                {200, json{{"value", json::array()},
                           {"@odata.nextLink", elsewhere + "/v1.0/drives/" + personal_ + "/items/ITEMX/children?$skiptoken=9"}}
                          .dump()});
  std::vector<RepoObject> out;
  // The listing must fail; any request that did reach the foreign link must carry no bearer token.
  EXPECT_FALSE(d->listdir("/X", "ITEMX@" + personal_, out).ok());
  for (const auto& request : fake_->requests("GET")) {
    if (request.url.find("skiptoken=9") != std::string::npos) {
      EXPECT_EQ(request.authorization, "");
    }
  }
}

// SharePoint's top folder shows the chosen sites, each site lists its libraries, and each library
// lists through its drive id.
TEST_F(OneDriveTest, SharePointShowsChosenSitesAndTheirLibraries) {
  const std::string a = site("/sites/alpha") + "^Alpha";
  const std::string b = site("/sites/beta") + "^Beta";
  // A leading '|' gives an empty entry, and gamma has no "^title"; only the titled sites Alpha and
  // Beta become folders.
  auto d = drive("sharepoint", {{"region", "|" + a + "|" + b + "|" + site("/sites/gamma")}});
  std::vector<RepoObject> top;
  ASSERT_TRUE(d->listdir("", "0", top).ok());
  // The site folders come from the region option alone, so listing them costs no request.
  EXPECT_TRUE(fake_->requests().empty());  // the site folders cost no request
  ASSERT_EQ(names(top), (std::vector<std::string>{"Alpha", "Beta"}));
  // A site folder's id is "site@" followed by its whole region entry, which includes the url and
  // the title.
  EXPECT_EQ(top[0].id, "site@" + a);
  EXPECT_EQ(top[1].id, "site@" + b);
  EXPECT_EQ(top[1].path, "/Beta");
  EXPECT_EQ(top[0].parent_id, "0");
  EXPECT_EQ(top[0].permissions, 0550);

  std::vector<RepoObject> libraries;
  // Listing a site folder requests that site's "/drives"; libraries come in creation order with
  // ids "root@<drive>" and mode 0700.
  ASSERT_TRUE(d->listdir("/Alpha", top[0].id, libraries).ok());
  EXPECT_EQ(names(libraries), (std::vector<std::string>{"Documents", "Reports"}));
  EXPECT_EQ(libraries[1].id, "root@" + alpha_reports_);
  EXPECT_EQ(libraries[1].permissions, 0700);
  EXPECT_EQ(fake_->requests("GET").back().target, "/sites/alpha/_api/v2.0/drives");

  // A site the user may not read is empty; a site that fails is an error.
  fake_->script("GET", "/sites/beta/_api/v2.0/drives", {403, R"({"error":{"code":"accessDenied"}})"});
  std::vector<RepoObject> beta;
  EXPECT_TRUE(d->listdir("/Beta", top[1].id, beta).ok());
  EXPECT_TRUE(beta.empty());
  fake_->script("GET", "/sites/beta/_api/v2.0/drives", {500, "oops"});
  EXPECT_EQ(d->listdir("/Beta", top[1].id, beta).kind, result_kind::server_error);

  // A library lists through its drive id.
  fake_->add_file(alpha_docs_, "root", "q1.xlsx", "q1");
  std::vector<RepoObject> documents;
  ASSERT_TRUE(d->listdir("/Alpha/Documents", libraries[0].id, documents).ok());
  EXPECT_EQ(names(documents), std::vector<std::string>{"q1.xlsx"});
  // The library is listed by drive id through the root site's "/_api/v2.0", not through alpha's
  // path.
  EXPECT_EQ(fake_->requests("GET").back().target,
            "/_api/v2.0/drives/" + alpha_docs_ + "/items/root/children");

  // No site chosen: the libraries of the host's root site are the top folder.
  std::vector<RepoObject> root_site;
  // Without a region, the top folder holds the root site's libraries, here only "Shared
  // Documents".
  ASSERT_TRUE(drive("sharepoint")->listdir("", "0", root_site).ok());
  EXPECT_EQ(names(root_site), std::vector<std::string>{"Shared Documents"});
}

// Search posts one query limited to the chosen sites and turns each row's cells into an entry.
TEST_F(OneDriveTest, SearchPostsTheScopedQueryAndReadsTheRows) {
  const std::string a = site("/sites/alpha"), b = site("/sites/beta");
  auto d = drive("sharepoint", {{"region", a + "^Alpha|" + b + "^Beta"}});
  // Builds a search-result cell in the Key/Value/ValueType shape that rows are read from.
  auto cell = [](const std::string& k, json v) { return json{{"Key", k}, {"Value", v}, {"ValueType", "Edm.String"}}; };
  // The second row has FileExtension before Title, a null Size and no Path.
  fake_->set_search_rows(json::array(
      {{{"Cells", {cell("Title", "Budget"), cell("FileExtension", "xlsx"), cell("Path", a + "/Reports/Budget.xlsx"),
                   cell("Size", "2048"), cell("LastModifiedTime", "2023-11-14T22:13:20Z"), cell("Rank", "1")}}},
       {{"Cells", {cell("FileExtension", "xlsx"), cell("Title", "Budget"), cell("Size", nullptr)}}}}));
  std::string cursor;
  std::vector<RepoObject> hits;
  // The path argument is not used; the query text becomes "report AND (Path:<a> OR Path:<b>)" with
  // RowLimit 20, and the cursor turns "done", so there is no second page.
  ASSERT_TRUE(d->searchBucket("/ignored", "report", cursor, hits).ok());
  EXPECT_EQ(cursor, "done");
  auto posts = fake_->requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/_api/search/postquery");
  EXPECT_EQ(posts[0].accept, "application/json;odata=nometadata");
  EXPECT_EQ(posts[0].body, R"x({"request":{"Querytext":"report AND (Path:)x" + a + " OR Path:" + b +
                                 R"x()","RowLimit":20}})x");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].name, "Budget.xlsx");
  EXPECT_EQ(hits[0].path, a + "/Reports/Budget.xlsx");
  EXPECT_EQ(hits[0].size, 2048);
  EXPECT_EQ(hits[0].mtime, 1700000000);
  // Search hits carry no item id; a hit is named "Title.FileExtension" only when the title comes
  // first, which is why the second row stays "Budget".
  EXPECT_EQ(hits[0].id, "");
  EXPECT_EQ(hits[1].name, "Budget");  // the extension came before the title

  // A 500 gives server_error with an empty message, and the cursor still ends as "done".
  fake_->script("POST", "/_api/search/postquery", {500, "oops"});
  hits.clear();
  ConnectionResult failed = d->searchBucket("/", "report", cursor, hits);
  EXPECT_EQ(failed.kind, result_kind::server_error);
  EXPECT_EQ(failed.message, "");
  EXPECT_EQ(cursor, "done");

  // A OneDrive has no site to search: a clear failure, no request.
  auto personal = drive("onedrive");
  fake_->clear_requests();
  cursor.clear();
  // A personal drive has no site to scope to: it fails at once without a request and still marks
  // the cursor "done".
  EXPECT_EQ(personal->searchBucket("/", "report", cursor, hits).kind, result_kind::failure);
  EXPECT_EQ(cursor, "done");
  EXPECT_TRUE(fake_->requests().empty());
}

// Two opens of one path return the same handle, and the file is fetched from the service only
// once.
TEST_F(OneDriveTest, TwoOpensOfOnePathShareOneDownload) {
  auto d = drive("onedrive");
  // 300000 random bytes with seed 3; the content GET is answered with a redirect to the download
  // address.
  const std::string content = fmtest::random_bytes(300000, 3);
  const std::string id = fake_->add_file(personal_, "root", "photo.jpg", content) + "@" + personal_;
  auto first = d->open("/photo.jpg", id, 0);
  auto second = d->open("/photo.jpg", id, 0);
  EXPECT_EQ(first, second);
  std::string got(content.size(), '\0');
  int read = 0;
  ASSERT_TRUE(d->download("/photo.jpg", id, got.data(), 0, static_cast<int64_t>(content.size()),
                          static_cast<int64_t>(content.size()), read)
                  .ok());
  EXPECT_EQ(read, static_cast<int>(content.size()));
  EXPECT_TRUE(got == content);
  d->close("/photo.jpg");
  int content_requests = 0;
  for (const auto& r : fake_->requests("GET")) {
    // Only GETs to the item's "/content" path are counted; the redirected download address is a
    // different target.
    if (r.target == "/v1.0/drives/" + personal_ + "/items/" + OneDriveConnection::extract_id(id) + "/content") ++content_requests;
  }
  EXPECT_EQ(content_requests, 1);
}


// usage() returns (remaining, total) read from the drive's "quota".
TEST_F(OneDriveTest, UsageReadsTheQuota) {
  auto d = drive("onedrive");
  // Casting -1 sets every bit; both halves of the pair hold this value when the quota is unknown.
  constexpr uint64_t kUnknown = static_cast<uint64_t>(-1);
  struct Case {
    json quota;
    std::pair<uint64_t, uint64_t> expected;
  };
  // A 5 GiB total with 1 GiB remaining gives (1073741824, 5368709120), and "used" is ignored; a
  // zero total or zero remaining gives 10000000000 twice; an absent quota or a non-numeric total
  // gives unknown.
  const std::vector<Case> cases = {
      {{{"total", 5368709120LL}, {"remaining", 1073741824LL}, {"used", 4294967296LL}}, {1073741824ULL, 5368709120ULL}},
      {{{"total", 0}, {"remaining", 0}}, {10000000000ULL, 10000000000ULL}},
      {{{"total", 5368709120LL}, {"remaining", 0}}, {10000000000ULL, 10000000000ULL}},
      {nullptr, {kUnknown, kUnknown}},
      {{{"total", "lots"}, {"remaining", 1}}, {kUnknown, kUnknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota.dump());
    fake_->set_quota(c.quota);
    EXPECT_EQ(d->usage(), c.expected);
  }
  // The path part "/v1.0/drive" matches the quota request, so the 500 makes usage unknown.
  fake_->script("GET", "/v1.0/drive", {500, "oops"});
  EXPECT_EQ(d->usage(), std::make_pair(kUnknown, kUnknown));
}

TEST_F(OneDriveTest, UploadSendsExactChunksAndTheServiceHoldsTheSameBytes) {
  auto d = drive("onedrive");
  fmtest::TempDir dir;
  const std::string root = fake_->root_of(personal_);
  struct Case {
    size_t size;
    std::vector<std::string> ranges;
  };
  // The ranges show chunks of 7864320 bytes with inclusive ends: 7864321 bytes gives one full
  // chunk and a one-byte chunk at 7864320; 20000000 gives two full chunks and a last one of
  // 20000000 - 15728640 = 4271360 bytes.
  const std::vector<Case> cases = {
      {7864321, {"bytes 0-7864319/7864321", "bytes 7864320-7864320/7864321"}},
      {20000000,
       {"bytes 0-7864319/20000000", "bytes 7864320-15728639/20000000", "bytes 15728640-19999999/20000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fake_->clear_requests();
    // Seeding with the size makes the two cases' contents differ.
    const std::string data = fmtest::random_bytes(c.size, static_cast<uint32_t>(c.size));
    auto fd = fmtest::cache_fd_for(file(data, dir));
    // This mtime of 1700000000 must reach the session body as lastModifiedDateTime with a
    // two-digit fraction.
    fd->mtime = 1700000000;
    std::atomic<bool> cancel{false};
    const std::string name = "big " + std::to_string(c.size) + ".bin";
    // A "__fytemp__" id with parent "0" creates a new file in the top folder; the session body
    // then asks for "replace" on a name conflict.
    ConnectionResult r = d->upload("/" + name, "0123456789__fytemp__", "0", fd, &cancel);
    fmtest::close_cache_fd(*fd);
    ASSERT_TRUE(r.ok());
    auto stored = fake_->find(personal_, "root", name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(sha256_hex(stored->data), sha256_hex(data));
    EXPECT_EQ(r.ro.name, name);
    EXPECT_EQ(r.ro.size, static_cast<int64_t>(c.size));
    EXPECT_EQ(r.ro.id, stored->id + "@" + personal_);
    // The parent "0" is replaced by the root's real item id, unlike the SharePoint case below,
    // where "root@D" is kept as given.
    EXPECT_EQ(r.ro.parent_id, root + "@" + personal_);  // the parent "0" keeps the service's parent
    EXPECT_EQ(fd->uploading, 0);
    // The upload address carries its own authorization; the bearer token never goes there.
    for (const auto& put : fake_->requests("PUT")) EXPECT_EQ(put.authorization, "") << put.target;

    auto posts = fake_->requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    // The name is percent-encoded in the path (space becomes %20) between "root:/" and
    // ":/createUploadSession".
    EXPECT_EQ(posts[0].target, "/v1.0/drives/" + personal_ + "/items/root:/big%20" + std::to_string(c.size) +
                                   ".bin:/createUploadSession");
    EXPECT_EQ(json::parse(posts[0].body),
              json::parse(R"({"item":{"@name.conflictBehavior":"replace",)"
                          R"("fileSystemInfo":{"lastModifiedDateTime":"2023-11-14T22:13:20.00Z"}}})"));
    std::vector<std::string> ranges;
    for (const auto& put : fake_->requests("PUT")) ranges.push_back(put.content_range);
    EXPECT_EQ(ranges, c.ranges);
  }

  // An existing file opens its session without a body; a name the service refuses is changed.
  fake_->clear_requests();
  auto fd = fmtest::cache_fd_for(file("version 2", dir));
  const std::string folder = fake_->add_folder(personal_, "root", "Docs");
  // A real item id ("ITEM99@…") makes the session POST carry no body, and "a:b*?.txt" is repaired
  // to "a b.txt" before it is sent.
  ConnectionResult r = d->upload("/Docs/a:b*?.txt", "ITEM99@" + personal_, folder + "@" + personal_, fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake_->find(personal_, folder, "a b.txt")->data, "version 2");
  EXPECT_EQ(fake_->requests("POST").at(0).body, "");
  EXPECT_EQ(fake_->requests("POST").at(0).target,
            "/v1.0/drives/" + personal_ + "/items/" + folder + ":/a%20b.txt:/createUploadSession");

  // Into a library's top folder "root@D": that library's root, and the parent id as given.
  auto sp = drive("sharepoint");
  fd = fmtest::cache_fd_for(file("minutes", dir));
  r = sp->upload("/Shared Documents/minutes.txt", "AAAAAAAAAA__fytemp__", "root@" + root_library_, fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.parent_id, "root@" + root_library_);
  EXPECT_EQ(fake_->find(root_library_, "root", "minutes.txt")->data, "minutes");
}

// A zero-byte file goes up in one simple PUT to ".../content" with no upload session.
TEST_F(OneDriveTest, EmptyFilesUpload) {
  auto d = drive("onedrive");
  fmtest::TempDir dir;
  auto fd = fmtest::cache_fd_for(file("", dir));
  ConnectionResult r = d->upload("/empty.txt", "0123456789__fytemp__", "0", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  auto stored = fake_->find(personal_, "root", "empty.txt");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, "");
  EXPECT_EQ(r.ro.size, 0);
  EXPECT_EQ(r.ro.name, "empty.txt");
  auto puts = fake_->requests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/v1.0/drives/" + personal_ + "/items/root:/empty.txt:/content");
  EXPECT_EQ(puts[0].body_size, 0u);
}

// Each chunk gets up to five attempts; a cancel, a refused session or a session without an address
// ends the upload and leaves no stored file.
TEST_F(OneDriveTest, ChunkRetriesCancelAndSessionFailures) {
  auto d = drive("onedrive");
  fmtest::TempDir dir;
  const std::string data = fmtest::random_bytes(5000, 9);
  // 5000 bytes fit into one chunk, so each plain upload sends a single PUT unless it is retried.
  auto upload = [&](const std::string& name, std::atomic<bool>* cancel = nullptr) {
    auto fd = fmtest::cache_fd_for(file(data, dir));
    ConnectionResult r = d->upload("/" + name, "0123456789__fytemp__", "0", fd, cancel);
    fmtest::close_cache_fd(*fd);
    return r;
  };

  // Four failures in a row, then the chunk goes through.
  fake_->script("PUT", "/upload/", {500, "busy"}, 4);
  EXPECT_TRUE(upload("retried.bin").ok());
  EXPECT_EQ(fake_->requests("PUT").size(), 5u);
  EXPECT_EQ(fake_->find(personal_, "root", "retried.bin")->data, data);

  // Five fail the upload, and the session is given up on the service.
  fake_->clear_requests();
  // Five failures exhaust the attempts: the upload fails, one DELETE cancels the session, and no
  // item or session remains.
  fake_->script("PUT", "/upload/", {503, "busy"}, 5);
  EXPECT_EQ(upload("failed.bin").kind, result_kind::failure);
  EXPECT_EQ(fake_->requests("PUT").size(), 5u);
  EXPECT_EQ(fake_->requests("DELETE").size(), 1u);
  EXPECT_EQ(fake_->open_sessions(), 0);
  EXPECT_FALSE(fake_->find(personal_, "root", "failed.bin").has_value());

  // A cancel during the upload stops it before the next chunk reaches the service.
  fake_->clear_requests();
  std::atomic<bool> cancel{false};
  // The hook runs inside the fake as chunk 1 arrives, so the cancel flag flips during the first
  // PUT of a two-chunk file; chunk 2 is never sent and the session is deleted.
  fake_->on_chunk([&](int n) {
    if (n == 1) cancel = true;
  });
  const std::string two_chunks = fmtest::random_bytes(OneDriveConnection::kChunkSize + 10, 4);
  auto fd = fmtest::cache_fd_for(file(two_chunks, dir));
  ConnectionResult cancelled = d->upload("/cancelled.bin", "0123456789__fytemp__", "0", fd, &cancel);
  fmtest::close_cache_fd(*fd);
  fake_->on_chunk(nullptr);
  EXPECT_EQ(cancelled.kind, result_kind::cancelled);
  EXPECT_EQ(fake_->requests("PUT").size(), 1u);
  EXPECT_EQ(fake_->open_sessions(), 0);
  EXPECT_FALSE(fake_->find(personal_, "root", "cancelled.bin").has_value());

  // A refused session ends the upload before any chunk.
  fake_->clear_requests();
  // A 409 on session creation maps to conflict before any chunk is sent.
  fake_->script("POST", "createUploadSession", {409, R"({"error":{"code":"nameAlreadyExists"}})"});
  EXPECT_EQ(upload("conflict.bin").kind, result_kind::conflict);
  EXPECT_TRUE(fake_->requests("PUT").empty());

  // A session answer without an upload address: the temporary item goes, the upload fails.
  fake_->clear_requests();
  // A session answer without "uploadUrl" fails the upload, and the client deletes "~temp_<name>"
  // by path under the drive root.
  fake_->script("POST", "createUploadSession", {200, R"({"expirationDateTime":"2030-01-01T00:00:00Z"})"});
  EXPECT_EQ(upload("odd name.bin").kind, result_kind::failure);
  auto deletes = fake_->requests("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/v1.0/drive/root:/~temp_odd%20name.bin");
  EXPECT_TRUE(fake_->requests("PUT").empty());
}

// Folder creation, renames, moves and deletions, with each request body checked exactly.
TEST_F(OneDriveTest, FoldersMovesAndDeletions) {
  auto d = drive("onedrive");
  // "New*Folder" is repaired to "NewFolder" and posted to the root's children with "replace" on
  // conflict.
  ConnectionResult made = d->mkdir("New*Folder", "0", 0);
  ASSERT_TRUE(made.ok());
  auto posts = fake_->requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v1.0/drives/" + personal_ + "/items/root/children");
  EXPECT_EQ(posts[0].body, R"({"@name.conflictBehavior":"replace","folder":{},"name":"NewFolder"})");
  EXPECT_EQ(made.ro.name, "NewFolder");
  EXPECT_EQ(made.ro.isdir, 1);
  const std::string folder = made.ro.id;
  // The new folder's id is "<item>@<drive>", like every item id in this drive.
  EXPECT_EQ(folder, OneDriveConnection::extract_id(folder) + "@" + personal_);

  const std::string item = fake_->add_file(personal_, "root", "a.txt", "a") + "@" + personal_;
  // Within one folder only the name changes.
  fake_->clear_requests();
  // Old and new parents are both "0", so the PATCH body carries only the new name.
  ConnectionResult renamed = d->rename("/a.txt", item, "0", "/b.txt", "0", false);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed.ro.name, "b.txt");
  auto patches = fake_->requests("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].target, "/v1.0/drives/" + personal_ + "/items/" + OneDriveConnection::extract_id(item));
  EXPECT_EQ(patches[0].body, R"({"name":"b.txt"})");

  // Into a folder, then back to the top folder (named "0" by the engine).
  fake_->clear_requests();
  // A move sends the target folder's bare item id in parentReference; moving back to "0" sends
  // "root".
  ASSERT_TRUE(d->rename("/b.txt", item, "", "/NewFolder/b.txt", folder, false).ok());
  EXPECT_EQ(fake_->requests("PATCH").at(0).body,
            R"({"name":"b.txt","parentReference":{"id":")" + OneDriveConnection::extract_id(folder) + R"("}})");
  EXPECT_TRUE(fake_->find(personal_, OneDriveConnection::extract_id(folder), "b.txt").has_value());
  fake_->clear_requests();
  ASSERT_TRUE(d->rename("/NewFolder/b.txt", item, folder, "/b.txt", "0", false).ok());
  EXPECT_EQ(fake_->requests("PATCH").at(0).body, R"({"name":"b.txt","parentReference":{"id":"root"}})");
  EXPECT_TRUE(fake_->find(personal_, "root", "b.txt").has_value());

  // A reply that is not an item is a failure, not a success without one.
  fake_->script("PATCH", "/items/", {200, "not json"});
  EXPECT_EQ(d->rename("/b.txt", item, "0", "/c.txt", "0", false).kind, result_kind::failure);
  fake_->script("POST", "/children", {200, "<html/>"});
  EXPECT_EQ(d->mkdir("x", "0", 0).kind, result_kind::failure);
  fake_->script("PATCH", "/items/", {409, "{}"});
  EXPECT_EQ(d->rename("/b.txt", item, "0", "/c.txt", "0", false).kind, result_kind::conflict);

  fake_->clear_requests();
  // The delete addresses the bare item id; the item is then gone, so a second unlink reports
  // not_found.
  EXPECT_TRUE(d->unlink("/b.txt", item, false).ok());
  EXPECT_EQ(fake_->requests("DELETE").at(0).target,
            "/v1.0/drives/" + personal_ + "/items/" + OneDriveConnection::extract_id(item));
  EXPECT_FALSE(fake_->find(personal_, "root", "b.txt").has_value());
  EXPECT_EQ(d->unlink("/b.txt", item, false).kind, result_kind::not_found);
}

// check_connection distinguishes a non-JSON answer, a refused grant and an unreachable host.
TEST_F(OneDriveTest, ConnectStepTellsRefusedCredentialsAndDeadAddressesApart) {
  auto d = drive("onedrive");
  EXPECT_TRUE(d->check_connection().ok());
  // A 200 with an HTML body is not a drive answer, so the check fails.
  fake_->script("GET", "/me/drive", {200, "<html>sign in</html>"});
  EXPECT_FALSE(d->check_connection().ok());

  // A site the user may not read still proves a SharePoint sign-in.
  auto sp = drive("sharepoint");
  // For SharePoint, a 403 on the libraries still counts as a successful sign-in.
  fake_->script("GET", "/_api/v2.0/drives", {403, "{}"});
  EXPECT_TRUE(sp->check_connection().ok());

  // With grants failing and tokens refused, the check reports "Invalid credentials" and resets
  // authorized to 0.
  fake_->revoke_tokens();
  ConnectionResult refused = d->check_connection();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message, "Invalid credentials");
  EXPECT_EQ(d->authorized.load(), 0);

  // Nothing listens at the drive's address.
  int dead_port = 0;
  {
    fmtest::LoopbackServer closed("a closed port");
    closed.http().Get(".*", [](const httplib::Request&, httplib::Response&) {});
    closed.start();
    dead_port = closed.port();
  }
  OneDriveConnection dead;
  dead.options = {{"id", "ODTEST"}, {"type", "sharepoint"}, {"host", "https://localhost:" + std::to_string(dead_port)},
                  {"username", "https://localhost:" + std::to_string(dead_port)}};
  dead.finish_setup();
  // A static token, an empty token endpoint and authorized = 1 make the check go straight to its
  // request without a grant, yielding transport and "Could not reach <host>".
  dead.access_token = "static";
  dead.token_endpoint.clear();
  dead.authorized = 1;
  ConnectionResult unreachable = dead.check_connection();
  EXPECT_EQ(unreachable.kind, result_kind::transport);
  EXPECT_EQ(unreachable.message, "Could not reach https://localhost:" + std::to_string(dead_port));
}

}  // namespace
}  // namespace fm
