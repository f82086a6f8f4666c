// Google Cloud Storage drives against the GCS fake (HTTPS, test CA): the project's buckets,
// listings across pages, uploads, escaped object addresses, folders, renames and token renewal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "connection/clock.h"
#include "fmfs/objectstore/gcs_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "objectstore/GCloudConnection.h"

namespace fm {
namespace {

using fmtest::GcsFake;

// The keyring host that drive stores the refresh token under, which is also the drive's host
// option.
constexpr char kHost[] = "gcloud-test";

// Passed to clock::set_sleep_for_testing; it returns at once.
void no_sleep(std::chrono::milliseconds) {}

class GcsFakeTest : public ::testing::Test {
 protected:
  // One fake serves the whole suite. The two environment variables point at the test CA file and
  // the fake's base URL. Two buckets belong to my-project and one to another project, which the
  // root listing must leave out.
  static void SetUpTestSuite() {
    fake_ = new GcsFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_GOOGLE_API", fake_->base().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
    fake_->add_bucket("my-project", "photos");
    fake_->add_bucket("my-project", "backup");
    fake_->add_bucket("other-project", "elsewhere");
  }
  // Undoes SetUpTestSuite before the fake and its server go away.
  static void TearDownTestSuite() {
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Each test then sees only the requests it causes itself.
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    fake_->clear_requests();
  }

  // A drive as the application starts it: the refresh token in the keyring, then authorization.
  static std::unique_ptr<GCloudConnection> drive() {
    // A fresh random account gives each drive its own keyring entry.
    const std::string account = "me-" + random_string(6);
    EXPECT_EQ(keychain::store(kHost, account, GcsFake::kRefreshToken), keychain::Status::ok);
    auto d = std::make_unique<GCloudConnection>();
    // The region option carries the project: the root listing test expects it as the bucket list's
    // project parameter.
    d->options = {{"id", "GCSTEST-" + random_string(8)}, {"type", "gcloud"}, {"host", kHost},
                  {"username", account}, {"boldsync", "1"}, {"region", "my-project"}};
    d->finish_setup();
    d->ensure_authorization();
    EXPECT_EQ(d->authorized.load(), 1);
    // The token grant made during setup is not part of any test's recorded requests.
    fake_->clear_requests();
    return d;
  }

  // Keeps the recorded requests of one method, in arrival order.
  static std::vector<GcsFake::Request> sent(const std::string& method) {
    std::vector<GcsFake::Request> out;
    for (auto& r : fake_->requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  static GcsFake* fake_;
};

GcsFake* GcsFakeTest::fake_ = nullptr;

TEST_F(GcsFakeTest, RootListsTheProjectsBucketsAsReadOnlyFolders) {
  auto gcs = drive();
  // Both spellings of the root must give the same single bucket-list request.
  for (const std::string root : {"/", ""}) {
    fake_->clear_requests();
    std::vector<RepoObject> out;
    ASSERT_TRUE(gcs->listdir(root, "", out).ok());
    std::vector<std::string> names = fmtest::names_of(out, 1);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"backup", "photos"}));
    // Buckets are listed as folders with permissions 0555.
    for (const auto& o : out) EXPECT_EQ(o.permissions, 0555);
    auto gets = sent("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].target, "/storage/v1/b");
    EXPECT_EQ(gets[0].query.at("project"), "my-project");
  }
}

TEST_F(GcsFakeTest, FolderListsEveryPage) {
  auto gcs = drive();
  fake_->put_object("photos", "2024/trip/", "");  // the folder's own placeholder
  // Under 2024/trip/ the fake lists 10 entries in name order: the placeholder, seven images, and
  // the prefixes raw/ and videos/.
  for (int i = 0; i < 7; ++i) fake_->put_object("photos", "2024/trip/img" + std::to_string(i) + ".jpg", "x");
  fake_->put_object("photos", "2024/trip/raw/r1.cr2", "raw");
  fake_->put_object("photos", "2024/trip/videos/v.mp4", "v");
  fake_->put_object("photos", "2024/other.jpg", "o");
  fake_->set_page_size(3);
  std::vector<RepoObject> out;
  ConnectionResult r = gcs->listdir("/photos/2024/trip", "", out);
  // Restored before any ASSERT can return early, so later tests keep the default page size.
  fake_->set_page_size(1000);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> files = fmtest::names_of(out, 0);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"img0.jpg", "img1.jpg", "img2.jpg", "img3.jpg", "img4.jpg",
                                             "img5.jpg", "img6.jpg"}));
  // The placeholder is not among the files, and each subfolder is listed once.
  EXPECT_EQ(fmtest::names_of(out, 1), (std::vector<std::string>{"raw", "videos"}));
  auto gets = sent("GET");
  ASSERT_EQ(gets.size(), 4u);  // 10 entries, 3 a page
  for (size_t i = 0; i < gets.size(); ++i) {
    EXPECT_EQ(gets[i].target, "/storage/v1/b/photos/o");
    EXPECT_EQ(gets[i].query.at("prefix"), "2024/trip/");
    EXPECT_EQ(gets[i].query.at("delimiter"), "/");
    // Only the first request goes without a page token.
    EXPECT_EQ(gets[i].query.count("pageToken"), i == 0 ? 0u : 1u);
  }
  // The bucket itself: no prefix.
  out.clear();
  fake_->clear_requests();
  ASSERT_TRUE(gcs->listdir("/photos", "", out).ok());
  // 2024/other.jpg and everything under 2024/trip sit below the single folder 2024.
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"2024"});
  EXPECT_EQ(sent("GET").at(0).query.count("prefix"), 0u);

  // A missing bucket fails with the service's status.
  out.clear();
  // No bucket named nope exists, so the fake's 404 must come back as not_found.
  EXPECT_EQ(gcs->listdir("/nope/a", "", out).kind, result_kind::not_found);
}

TEST_F(GcsFakeTest, UploadSendsTheBytesAndTheContentType) {
  auto gcs = drive();
  fmtest::TempDir dir;
  // Bytes that look like the body's own framing must arrive untouched.
  std::string data = "--" + std::string(MULTIPART_BOUNDARY) + "\r\n\n--\n";
  std::mt19937 rng(7);
  // The fixed seed keeps the data the same from run to run. At over 300000 bytes this body exceeds
  // the fake's kept-body limit, so the body checks below run only for the small cases.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(rng()));
  struct Case {
    std::string path, bucket, object, data, type;
  };
  const std::vector<Case> cases = {
      {"/photos/2024/a.jpg", "photos", "2024/a.jpg", data, "image/jpeg"},
      {"/photos/README", "photos", "README", "read me\n", "application/octet-stream"},
      {"/backup/empty.txt", "backup", "empty.txt", "", "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fake_->clear_requests();
    fmtest::write_file(dir / "f", c.data);
    auto fd = fmtest::cache_fd_for((dir / "f").string());
    fd->upload_offset = 5;  // left over from an earlier upload of this record
    ConnectionResult r = gcs->upload(c.path, "", "", fd, nullptr);
    fmtest::close_cache_fd(*fd);
    ASSERT_TRUE(r.ok());
    auto stored = fake_->object(c.bucket, c.object);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->data == c.data) << stored->data.size() << " bytes stored";
    EXPECT_EQ(stored->content_type, c.type);
    auto posts = sent("POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/upload/storage/v1/b/" + c.bucket + "/o");
    EXPECT_EQ(posts[0].query.at("uploadType"), "multipart");
    // The boundary is sent quoted, and the fake removes the quotes before splitting.
    EXPECT_EQ(posts[0].content_type, "multipart/related;boundary=\"" + std::string(MULTIPART_BOUNDARY) + "\"");
    if (c.data.size() < 1000) {
      // The expected metadata leaves out contentType when it is octet-stream; otherwise
      // contentType comes before name.
      std::string meta = c.type == "application/octet-stream"
                             ? R"({"name":")" + c.object + R"("})"
                             : R"({"contentType":")" + c.type + R"(","name":")" + c.object + R"("})";
      // The metadata must sit between blank lines, and the whole body uses LF line breaks only.
      EXPECT_NE(posts[0].body.find("\n\n" + meta + "\n\n"), std::string::npos) << posts[0].body;
      EXPECT_EQ(posts[0].body.find('\r'), std::string::npos);
    }
    // The returned entry is named by the last path segment only.
    EXPECT_EQ(r.ro.name, c.object.substr(c.object.rfind('/') + 1));
    EXPECT_EQ(r.ro.size, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(r.ro.isdir, 0);
  }
}

TEST_F(GcsFakeTest, NamesWithSpacesAndSlashesAreReadAndDeletedAtTheirEscapedAddress) {
  auto gcs = drive();
  const std::string content = "0123456789abcdefghij";
  fake_->put_object("photos", "my dir/a b+c.txt", content, "text/plain");
  const std::string path = "/photos/my dir/a b+c.txt";
  // The space, slash and plus are escaped as %20, %2F and %2B, so the name is one path segment, as
  // the fake requires.
  const std::string target = "/storage/v1/b/photos/o/my%20dir%2Fa%20b%2Bc.txt";

  char buffer[32] = {};
  int got = 0;
  // Reads 10 bytes from offset 4. The fake records the GET, and the HTTP server applies the byte
  // range.
  ConnectionResult r = gcs->download(path, "", buffer, 4, 10, static_cast<int64_t>(content.size()), got);
  gcs->close(path);
  // max guards against a negative count when building the string.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max(got, 0))), content.substr(4, 10));
  auto gets = sent("GET");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].target, target);
  EXPECT_EQ(gets[0].query.at("alt"), "media");

  fake_->clear_requests();
  EXPECT_TRUE(gcs->unlink(path, "", false).ok());
  EXPECT_FALSE(fake_->object("photos", "my dir/a b+c.txt").has_value());
  auto deletes = sent("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, target);
  // Gone: a second delete is refused as not found.
  EXPECT_EQ(gcs->unlink(path, "", false).kind, result_kind::not_found);
}

TEST_F(GcsFakeTest, FoldersArePlaceholderObjects) {
  auto gcs = drive();
  // Creates notes inside /photos/2024.
  ConnectionResult r = gcs->mkdir("notes", "/photos/2024", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "notes");
  EXPECT_EQ(r.ro.isdir, 1);
  auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/upload/storage/v1/b/photos/o");
  EXPECT_EQ(posts[0].query.at("uploadType"), "media");
  // The folder is an empty media upload whose name ends in "/".
  EXPECT_EQ(posts[0].query.at("name"), "2024/notes/");
  EXPECT_TRUE(fake_->object("photos", "2024/notes/").has_value());

  // Listed once in its parent, and its placeholder is not an entry of its own listing.
  std::vector<RepoObject> out;
  ASSERT_TRUE(gcs->listdir("/photos/2024", "", out).ok());
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const RepoObject& o) { return o.name == "notes"; }), 1);
  out.clear();
  ASSERT_TRUE(gcs->listdir("/photos/2024/notes", "", out).ok());
  // The fake returns "2024/notes/" as an item of this listing, so an empty result shows the drive
  // leaves the placeholder out.
  EXPECT_TRUE(out.empty());

  // Deleting the folder deletes its placeholder.
  fake_->clear_requests();
  EXPECT_TRUE(gcs->unlink("/photos/2024/notes", "", true).ok());
  // The slashes of the placeholder's name are sent escaped.
  EXPECT_EQ(sent("DELETE").at(0).target, "/storage/v1/b/photos/o/2024%2Fnotes%2F");
  EXPECT_FALSE(fake_->object("photos", "2024/notes/").has_value());

  // A folder at the top would be a bucket: refused without a request.
  fake_->clear_requests();
  EXPECT_FALSE(gcs->mkdir("newbucket", "/", 0).ok());
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(GcsFakeTest, RenamesAreRefusedUpFront) {
  auto gcs = drive();
  fake_->put_object("photos", "r.txt", "r");
  EXPECT_FALSE(gcs->can_rename());
  EXPECT_FALSE(gcs->can_rename_dir());
  // The failure comes before any request, and the object stays where it was.
  EXPECT_EQ(gcs->rename("/photos/r.txt", "", "/photos", "/photos/s.txt", "/photos", false).kind,
            result_kind::failure);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(fake_->object("photos", "r.txt").has_value());
}

TEST_F(GcsFakeTest, AnExpiredTokenIsRefreshedAndTheRequestSentAgain) {
  auto gcs = drive();
  const int grants = fake_->token_grants();
  // The next listing gets 401, fetches exactly one new grant, and the retried request returns both
  // buckets of my-project.
  fake_->expire_token();
  std::vector<RepoObject> out;
  EXPECT_TRUE(gcs->listdir("/", "", out).ok());
  EXPECT_EQ(fake_->token_grants(), grants + 1);
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace fm
