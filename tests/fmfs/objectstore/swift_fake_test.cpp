// Swift, Keystone v2 and hubiC drives against the Swift fake (HTTPS, test CA): set-up of the
// drive types, listings of every page, object round trips, folders, refused folder renames and
// renewal of expired tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "connection/clock.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "fmfs/objectstore/swift_fake.h"
#include "objectstore/SwiftConnection.h"

namespace fm {
namespace {

using fmtest::SwiftFake;
using json = nlohmann::json;

// Replaces the clock's sleep, so any wait the drive code takes through the clock returns at once.
void no_sleep(std::chrono::milliseconds) {}

// One fake serves the whole suite, so containers and objects persist from test to test. Tests use
// their own container names and inspect only requests sent after clearing the log.
class SwiftFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created before the environment is set, because the hubiC API variable takes the fake's base
    // URL, which includes the port it listens on.
    fake_ = new SwiftFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_HUBIC_API", fake_->base().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
  }
  static void TearDownTestSuite() {
    // The real sleep is restored before the fake goes away, so later suites run with normal
    // timing.
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // A drive keeps its secret in the keyring reached over the session bus. Without one, every
    // fixture test is skipped.
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    fake_->clear_requests();
  }

  // A drive as the application starts it: its secret in the keyring under its host and user.
  static std::unique_ptr<SwiftConnection> drive(const std::map<std::string, std::string>& options,
                                                const std::string& secret, bool authorize = true) {
    // The log is cleared after the drive is created, so later checks on requests see none of its
    // sign-in traffic.
    auto d = fmtest::swift_drive(options, secret, authorize);
    fake_->clear_requests();
    return d;
  }
  // A Swift v1 drive, as against tempauth.
  static std::unique_ptr<SwiftConnection> v1_drive() {
    // The v1 flow: the host is the fake's /auth/v1.0 URL, and the key is the drive's secret.
    auto d = drive({{"host", fake_->base() + "/auth/v1.0"}, {"username", SwiftFake::kUser}}, SwiftFake::kKey);
    EXPECT_EQ(d->authorized.load(), 1);
    return d;
  }

  // Returns copies from the fake's log that match the method, kept in the order they were sent.
  static std::vector<SwiftFake::Request> sent(const std::string& method) {
    std::vector<SwiftFake::Request> out;
    for (auto& r : fake_->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  static SwiftFake* fake_;
};

SwiftFake* SwiftFakeTest::fake_ = nullptr;

// The cases cover each listing entry kind: a container (full name, folder), a subdir (last path
// part, folder), an object (base name), a name ending in a slash (empty name) and an object marked
// as a directory (folder that keeps its size).
TEST(SwiftEntries, ListingEntriesBecomeItems) {
  struct Case {
    json entry;
    std::string name;
    int isdir;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {{{"name", "x/y"}, {"count", 3}, {"bytes", 42}}, "x/y", 1, 42},
      {{{"subdir", "a/b/"}}, "b", 1, 0},
      {{{"name", "a/b/c.txt"}, {"bytes", 7}, {"last_modified", "2024-05-01T10:00:00.000000"}, {"content_type", "text/plain"}},
       "c.txt", 0, 7},
      {{{"name", "a/"}, {"bytes", 0}, {"last_modified", "2024-05-01T10:00:00.000000"}, {"content_type", "text/plain"}},
       "", 0, 0},
      {{{"name", "a/dir"}, {"bytes", 5}, {"last_modified", "2024-05-01T10:00:00.000000"},
        {"content_type", "application/directory"}},
       "dir", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    // Every item, whatever its kind, gets permissions 0755 and no id.
    RepoObject o = SwiftConnection::ro_from_json(c.entry);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.isdir, c.isdir);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.permissions, 0755);
    EXPECT_TRUE(o.id.empty());
  }
  EXPECT_EQ(SwiftConnection::ro_from_json({{"name", "f"}, {"bytes", 1}, {"last_modified", "2024-05-01T10:00:00.000000"},
                                           {"content_type", "x"}})
                .mtime,
            1714557600);
  // A member missing for the entry's kind is an error, not an empty item.
  EXPECT_ANY_THROW(SwiftConnection::ro_from_json({{"name", "f"}, {"bytes", 1}}));
}

// The cases show that a "/v2.0" host gets kind 4 and a "/tokens" URL, and a "/auth/v1.0" host gets
// kind 3 with its URL as given. A hubic type or hubic.com host gets kind 5 and the "/default"
// mountpoint, whatever remotePath says.
TEST_F(SwiftFakeTest, DriveTypesChooseTheirAuthorization) {
  struct Case {
    std::map<std::string, std::string> options;
    int kind;
    std::string auth_url, mountpoint;
  };
  const std::vector<Case> cases = {
      {{{"host", "https://id.example/v2.0"}, {"username", "u"}}, 4, "https://id.example/v2.0/tokens", ""},
      {{{"host", "https://st.example/auth/v1.0"}, {"username", "u"}, {"remotePath", "data"}}, 3,
       "https://st.example/auth/v1.0", "/data"},
      {{{"host", "https://id.example/v2.0"}, {"username", "u"}, {"type", "hubic"}, {"remotePath", "/x"}}, 5,
       "https://id.example/v2.0/tokens", "/default"},
      {{{"host", "https://hubic.com/v2"}, {"username", "u"}}, 5, "https://hubic.com/v2/tokens", "/default"},
      {{{"host", "https://id.example/v2.0"}, {"username", "u"}, {"type", "cloudfiles"}, {"tenant", "t"}, {"region", "ORD"}},
       4, "https://id.example/v2.0/tokens", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.at("host"));
    // authorize is false, so only the options are read and no request goes to the example hosts.
    auto d = drive(c.options, "pw", false);
    EXPECT_EQ(d->auth_kind.load(), c.kind);
    EXPECT_EQ(d->auth_url, c.auth_url);
    EXPECT_EQ(d->mountpoint, c.mountpoint);
    EXPECT_EQ(d->preserves_mtime, 0);
    // Kind 5 keeps no password; its secret is the refresh token, as in the hubiC test below.
    EXPECT_EQ(d->swift_password, c.kind == 5 ? "" : "pw");
    EXPECT_EQ(d->swift_tenant, c.options.count("tenant") ? c.options.at("tenant") : "blank");
    EXPECT_EQ(d->swift_region, c.options.count("region") ? c.options.at("region") : "blank");
  }
}

TEST_F(SwiftFakeTest, AContainerOfTwelveThousandObjectsListsCompletely) {
  auto swift = v1_drive();
  for (int i = 0; i < 12000; ++i) {
    char name[32];
    // Zero-padding makes string order match numeric order, and the fake's listings follow string
    // order.
    std::snprintf(name, sizeof name, "obj-%05d", i);
    fake_->put_object("big", name, "");
  }
  fake_->clear_requests();
  std::vector<RepoObject> out;
  ASSERT_TRUE(swift->listdir("/big", "", out).ok());
  ASSERT_EQ(out.size(), 12000u);
  EXPECT_EQ(out.front().name, "obj-00000");
  EXPECT_EQ(out.back().name, "obj-11999");
  auto gets = sent("GET");
  // The fake's default limit is 10000. Page one has no marker; page two starts after "obj-09999"
  // and returns 2000; page three starts after "obj-11999" and gets an empty 204 answer.
  ASSERT_EQ(gets.size(), 3u);  // 10,000, 2,000, then an empty page
  EXPECT_EQ(gets[0].target, "/v1/AUTH_test/big");
  EXPECT_EQ(gets[0].query.count("marker"), 0u);
  EXPECT_EQ(gets[1].query.at("marker"), "obj-09999");
  EXPECT_EQ(gets[2].query.at("marker"), "obj-11999");
}

TEST_F(SwiftFakeTest, FoldersAndContainersListAcrossSmallPages) {
  auto swift = v1_drive();
  fake_->add_container("c1");
  fake_->add_container("c2");
  fake_->add_container("c3");
  fake_->put_object("photos", "2020/a.jpg", "a");
  fake_->put_object("photos", "2020/b.jpg", "b");
  fake_->put_object("photos", "2020/raw/1.cr2", "1");
  fake_->put_object("photos", "2020/raw/2.cr2", "2");
  fake_->put_object("photos", "2020/sub", "", "application/directory");  // a folder's marker...
  fake_->put_object("photos", "2020/sub/x.txt", "x");                    // ...and its contents
  fake_->put_object("photos", "2020/z.jpg", "z");
  fake_->put_object("photos", "2021/c.jpg", "c");
  // With two entries per page, the fake answers a.jpg and b.jpg, then the raw/ subdir and the sub
  // marker object, then the sub/ subdir and z.jpg, then an empty page once 2021/c.jpg fails the
  // prefix. The drive must fold sub and sub/ into one folder.
  fake_->set_listing_limit(2);
  std::vector<RepoObject> out;
  ConnectionResult r = swift->listdir("/photos/2020", "", out);
  std::vector<RepoObject> containers;
  ConnectionResult rc = swift->listdir("/", "", containers);
  // Restored before any ASSERT can return early, so a failure here does not leave the shared fake
  // paging by two.
  fake_->set_listing_limit(10000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fmtest::names_of(out, 0), (std::vector<std::string>{"a.jpg", "b.jpg", "z.jpg"}));
  EXPECT_EQ(fmtest::names_of(out, 1), (std::vector<std::string>{"raw", "sub"}));
  // Container listings go to other targets and are skipped; every page of the folder listing must
  // carry the same prefix, delimiter and format.
  for (const auto& get : sent("GET")) {
    if (get.target != "/v1/AUTH_test/photos") continue;
    EXPECT_EQ(get.query.at("prefix"), "2020/");
    EXPECT_EQ(get.query.at("delimiter"), "/");
    EXPECT_EQ(get.query.at("format"), "json");
  }
  ASSERT_TRUE(rc.ok());
  for (const char* c : {"c1", "c2", "c3", "photos"}) {
    // Each name appears exactly once, including "photos", which exists only because put_object
    // created it.
    EXPECT_EQ(std::count_if(containers.begin(), containers.end(), [&](const RepoObject& o) { return o.name == c && o.isdir; }), 1)
        << c;
  }
  // A refused listing carries the service's status.
  out.clear();
  // The missing container makes the fake answer 404, which the drive reports as not_found.
  EXPECT_EQ(swift->listdir("/missing/x", "", out).kind, result_kind::not_found);
}

TEST_F(SwiftFakeTest, UploadRenameReadAndDeleteReachTheService) {
  auto swift = v1_drive();
  fake_->add_container("docs");
  fmtest::TempDir dir;
  std::string data;
  // A repeating alphabet of 200000 bytes lets the ranged read below be checked against substr.
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  fmtest::write_file(dir / "f", data);
  auto fd = fmtest::cache_fd_for((dir / "f").string());
  // The upload must still send the whole file; the stored data is compared with all of it below.
  fd->upload_offset = 7;  // left over from an earlier upload of this record
  ConnectionResult up = swift->upload("/docs/my folder/report 1.pdf", "", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up.ro.name, "report 1.pdf");
  EXPECT_EQ(up.ro.size, static_cast<int64_t>(data.size()));
  auto stored = fake_->object("docs", "my folder/report 1.pdf");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data == data);
  // The fake logs the raw path, so the spaces the drive escaped show as %20.
  EXPECT_EQ(sent("PUT").at(0).target, "/v1/AUTH_test/docs/my%20folder/report%201.pdf");

  fake_->clear_requests();
  // The rename is a server-side copy: one PUT with X-Copy-From, after which the source object is
  // gone.
  ConnectionResult mv = swift->rename("/docs/my folder/report 1.pdf", "", "/docs/my folder",
                                      "/docs/my folder/final.pdf", "/docs/my folder", false);
  ASSERT_TRUE(mv.ok());
  EXPECT_EQ(mv.ro.name, "final.pdf");
  EXPECT_FALSE(fake_->object("docs", "my folder/report 1.pdf").has_value());
  stored = fake_->object("docs", "my folder/final.pdf");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data == data);
  // (The fake's HTTP library hands header values over unescaped.)
  EXPECT_EQ(sent("PUT").at(0).copy_from, "/docs/my folder/report 1.pdf");

  // A rename whose source is gone leaves everything as it was.
  EXPECT_EQ(swift->rename("/docs/none", "", "/docs", "/docs/other", "/docs", false).kind, result_kind::not_found);
  // The copy's 404 leaves no target behind.
  EXPECT_FALSE(fake_->object("docs", "other").has_value());

  char buffer[64] = {};
  int got = 0;
  // Reads 20 bytes from offset 30. got is clamped at zero below, in case it is negative.
  swift->download("/docs/my folder/final.pdf", "", buffer, 30, 20, static_cast<int64_t>(data.size()), got);
  swift->close("/docs/my folder/final.pdf");
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))), data.substr(30, 20));

  EXPECT_TRUE(swift->unlink("/docs/my folder/final.pdf", "", false).ok());
  EXPECT_FALSE(fake_->object("docs", "my folder/final.pdf").has_value());
  // The second unlink of the same path gets the fake's 404 and reports not_found.
  EXPECT_EQ(swift->unlink("/docs/my folder/final.pdf", "", false).kind, result_kind::not_found);
}

// A folder that still holds objects is refused as a conflict (the queue then gives the move up
// instead of retrying it): only its contents are looked at, nothing is written.
TEST_F(SwiftFakeTest, FolderRenamesOfFoldersWithContentsAreRefusedAndMoveNothing) {
  auto swift = v1_drive();
  fake_->put_object("work", "old", "", "application/directory");
  fake_->put_object("work", "old/a.txt", "a");
  fake_->put_object("work", "old/deep/b.txt", "b");
  fake_->clear_requests();
  EXPECT_FALSE(swift->can_rename_dir());
  EXPECT_TRUE(swift->can_rename());
  // The drive refuses a folder move up front, with conflict as the result kind.
  EXPECT_EQ(swift->rename("/work/old", "", "/work", "/work/new", "/work", true).kind, result_kind::conflict);
  // Only listings of the folder's contents reach the fake: no PUT, copy or DELETE.
  for (const auto& request : fake_->requests()) EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(fake_->object_names("work"), (std::vector<std::string>{"old", "old/a.txt", "old/deep/b.txt"}));
}

TEST_F(SwiftFakeTest, FoldersAreMarkersAndTopLevelFoldersContainers) {
  auto swift = v1_drive();
  fake_->add_container("proj");
  // Inside a container, mkdir writes a marker object whose name is the full folder path.
  ConnectionResult r = swift->mkdir("notes", "/proj/2024", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "notes");
  EXPECT_EQ(r.ro.isdir, 1);
  auto marker = fake_->object("proj", "2024/notes");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->content_type, "application/directory");
  fake_->put_object("proj", "2024/notes/n.txt", "n");
  std::vector<RepoObject> out;
  ASSERT_TRUE(swift->listdir("/proj/2024", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"notes"});  // marker and prefix: once

  // At the root, mkdir creates a container instead of a marker object.
  r = swift->mkdir("fresh", "/", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "fresh");
  EXPECT_TRUE(fake_->object_names("fresh").empty());
  out.clear();
  ASSERT_TRUE(swift->listdir("/", "", out).ok());
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const RepoObject& o) { return o.name == "fresh"; }), 1);
}

// After expiry the listing gets one 401, signs in again and retries. Exactly one new token proves
// the renewal happens only once.
TEST_F(SwiftFakeTest, ExpiredTokensAreRenewedOnce) {
  auto swift = v1_drive();
  fake_->add_container("renew");
  const int issued = fake_->tokens_issued();
  fake_->expire_tokens();
  std::vector<RepoObject> out;
  EXPECT_TRUE(swift->listdir("/", "", out).ok());
  EXPECT_EQ(fake_->tokens_issued(), issued + 1);
  // A wrong key gets no token, and the drive's requests fail.
  auto bad = drive({{"host", fake_->base() + "/auth/v1.0"}, {"username", SwiftFake::kUser}}, "wrong");
  // The fake answered the wrong key with 401, so the drive stays unauthorized.
  EXPECT_EQ(bad->authorized.load(), 0);
  out.clear();
  EXPECT_FALSE(bad->listdir("/", "", out).ok());
}

// The fake lists the endpoint of another region first, so a match on the region is needed to get
// this storage URL.
TEST_F(SwiftFakeTest, KeystoneTakesTheEndpointOfTheDrivesRegion) {
  fake_->add_container("ks");
  auto ks = drive({{"host", fake_->base() + "/v2.0"}, {"username", SwiftFake::kUser}, {"tenant", SwiftFake::kTenant},
                   {"region", SwiftFake::kRegion}},
                  SwiftFake::kKey);
  EXPECT_EQ(ks->authorized.load(), 1);
  EXPECT_EQ(ks->storage_url, fake_->storage_url());
  std::vector<RepoObject> out;
  EXPECT_TRUE(ks->listdir("/", "", out).ok());
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const RepoObject& o) { return o.name == "ks"; }), 1);

  // No endpoint in the drive's region: not authorized, nothing listed.
  auto other = drive({{"host", fake_->base() + "/v2.0"}, {"username", SwiftFake::kUser}, {"tenant", SwiftFake::kTenant},
                      {"region", "Nowhere"}},
                     SwiftFake::kKey);
  // The catalogue has no endpoint in "Nowhere", so the drive gets no storage URL and its listing
  // fails with nothing added.
  EXPECT_EQ(other->authorized.load(), 0);
  out.clear();
  EXPECT_FALSE(other->listdir("/", "", out).ok());
  EXPECT_TRUE(out.empty());
}

TEST_F(SwiftFakeTest, HubicDrivesShowTheDefaultContainer) {
  fake_->put_object("default", "Documents/cv.txt", "cv");
  fake_->put_object("default", "top.txt", "t");
  fake_->add_container("other");
  // The host is not a URL; requests go to the hubiC API base taken from the environment, which
  // points at the fake.
  auto hubic = drive({{"type", "hubic"}, {"host", "hubic-test"}, {"username", "me@example.org"}},
                     SwiftFake::kRefreshToken);
  EXPECT_EQ(hubic->authorized.load(), 1);
  EXPECT_EQ(hubic->storage_url, fake_->storage_url());
  fake_->clear_requests();
  std::vector<RepoObject> out;
  ASSERT_TRUE(hubic->listdir("/", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"Documents"});
  auto gets = sent("GET");
  ASSERT_FALSE(gets.empty());
  // The drive's root maps onto the default container, so the first listing asks for it with no
  // prefix.
  EXPECT_EQ(gets[0].target, "/v1/AUTH_test/default");
  EXPECT_EQ(gets[0].query.count("prefix"), 0u);

  // Reads are registered under the drive's path, so closing it ends the transfer.
  char buffer[8] = {};
  int got = 0;
  hubic->download("/Documents/cv.txt", "", buffer, 0, 2, 2, got);
  EXPECT_EQ(std::string(buffer, 2), "cv");
  hubic->close("/Documents/cv.txt");
  // The handle map is read under its own mutex, the same lock the drive takes when it adds or
  // removes handles.
  std::lock_guard<std::mutex> lock(hubic->download_handles_mutex);
  EXPECT_TRUE(hubic->download_handles.empty());
}

}  // namespace
}  // namespace fm
