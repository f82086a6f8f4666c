// What the real peers cannot show, against the S3 fake (HTTPS, test CA): buckets in other
// regions on AWS-style and Wasabi-style hosts, multipart uploads whose parts fail, and objects
// whose settings cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "fmfs/objectstore/s3_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::S3Fake;

class S3FakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new S3Fake();
    const std::string port = ":" + std::to_string(fake_->port());
    // The service-address table points the AWS and Wasabi hosts at the fake; libcurl resolves
    // every *.localhost name to the loopback address.
    fake_->route_aws_here({
        {"FERRYMOUNT_SERVICE_WASABI_DOMAIN", "wasabi.s3"},
        {"FERRYMOUNT_SERVICE_WASABI_S3", "https://wasabi.s3.us-east-1.localhost" + port},
        {"FERRYMOUNT_SERVICE_WASABI_S3_REGIONAL", "https://wasabi.s3.{region}.localhost" + port},
    });
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    fake_->clear_requests();
    fake_->answer_heads(0);
  }

  static std::string aws_host() { return "https://global.s3.localhost:" + std::to_string(fake_->port()); }
  static std::string wasabi_host() { return "https://wasabi.s3.us-east-1.localhost:" + std::to_string(fake_->port()); }
  static std::string plain_host() { return "https://localhost:" + std::to_string(fake_->port()); }

  static S3Fake* fake_;
};

S3Fake* S3FakeTest::fake_ = nullptr;

TEST_F(S3FakeTest, ListingMovesToTheBucketsRegionOnce) {
  struct Case {
    std::string bucket;
    S3Fake::Bucket config;
    int kind;       // result of the first listing
    size_t sent;    // requests it made
  };
  const std::vector<Case> cases = {
      {"moved-by-301", {"eu-west-1", 301, true, false}, result_kind::success, 2},
      {"moved-by-400", {"us-west-2", 400, true, false}, result_kind::success, 2},
      // Without the header there is nothing to learn: the reply is the result.
      {"plain-400", {"eu-west-1", 400, false, false}, result_kind::bad_request, 1},
      {"plain-301", {"eu-west-1", 301, false, false}, result_kind::failure, 1},
      // A service that keeps redirecting to the region just used is not asked again.
      {"always-301", {"ap-south-1", 301, true, true}, result_kind::failure, 2},
  };
  auto s3 = fmtest::s3_drive(aws_host(), "AKIDFAKE", "secret");
  ASSERT_EQ(s3->auth_kind.load(), 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    fake_->add_bucket(c.bucket, c.config);
    fake_->clear_requests();
    std::vector<RepoObject> out;
    EXPECT_EQ(s3->listdir("/" + c.bucket + "/dir", "", out).kind, c.kind);
    auto sent = fake_->requests();
    ASSERT_EQ(sent.size(), c.sent);
    EXPECT_EQ(sent[0].host, "global.s3.localhost");
    EXPECT_EQ(sent[0].bucket_region_header, "");
    EXPECT_NE(sent[0].authorization.find("/us-east-1/s3/aws4_request"), std::string::npos);
    if (c.sent < 2) continue;
    const std::string region = c.config.region;
    EXPECT_EQ(sent[1].host, region + ".s3.localhost");
    EXPECT_EQ(sent[1].bucket_region_header, region);
    EXPECT_NE(sent[1].authorization.find("/" + region + "/s3/aws4_request"), std::string::npos)
        << sent[1].authorization;
    if (c.kind != result_kind::success) continue;
    EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"sub"});

    // From now on the drive goes to the region at once.
    fake_->clear_requests();
    out.clear();
    EXPECT_TRUE(s3->listdir("/" + c.bucket, "", out).ok());
    sent = fake_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, region + ".s3.localhost");
  }
}

TEST_F(S3FakeTest, ObjectOperationsAndSearchMoveToTheBucketsRegion) {
  auto s3 = fmtest::s3_drive(aws_host(), "AKIDFAKE", "secret");
  struct Case {
    std::string bucket;
    std::function<ConnectionResult(const std::string&)> run;
  };
  const std::vector<Case> cases = {
      {"mkdir-eu", [&](const std::string& b) { return s3->mkdir("new", "/" + b + "/a", 0); }},
      {"unlink-eu", [&](const std::string& b) { return s3->unlink("/" + b + "/a/x", "", true); }},
      {"rename-eu", [&](const std::string& b) { return s3->rename("/" + b + "/x", "", "/" + b, "/" + b + "/y", "/" + b, false); }},
      {"search-eu", [&](const std::string& b) {
         std::string cursor;
         std::vector<RepoObject> out;
         ConnectionResult r = s3->searchBucket("/" + b + "/a", "", cursor, out);
         EXPECT_EQ(cursor, "done");
         EXPECT_EQ(out.size(), 1u);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    fake_->add_bucket(c.bucket, {"eu-west-1", 301, true, false});
    fake_->clear_requests();
    EXPECT_EQ(c.run(c.bucket).kind, result_kind::success);
    auto sent = fake_->requests();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].host, "global.s3.localhost");
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].host, "eu-west-1.s3.localhost");
      EXPECT_EQ(sent[i].bucket_region_header, "eu-west-1");
    }
    // The repeated request is the same request: a folder's marker keeps its trailing "/".
    EXPECT_EQ(sent[1].method, sent[0].method);
    EXPECT_EQ(sent[1].path, sent[0].path);
  }
}

TEST_F(S3FakeTest, WasabiBucketsMoveToTheirRegionalHost) {
  auto s3 = fmtest::s3_drive(wasabi_host(), "WASABIKEY", "secret");
  EXPECT_EQ(s3->auth_kind.load(), 7);
  fake_->add_bucket("wasabi-eu", {"eu-west-1", 301, true, false});
  std::vector<RepoObject> out;
  ASSERT_TRUE(s3->listdir("/wasabi-eu", "", out).ok());
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, "wasabi.s3.us-east-1.localhost");
  EXPECT_EQ(sent[1].host, "wasabi.s3.eu-west-1.localhost");
  EXPECT_EQ(sent[1].authorization.rfind("AWS WASABIKEY:", 0), 0u) << sent[1].authorization;
}

// A sparse file of `size` bytes with random data at its end.
std::string sparse_file(const fmtest::TempDir& dir, int64_t size) {
  const std::string file = (dir / "large.bin").string();
  int f = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(f, 0);
  EXPECT_EQ(::ftruncate(f, size), 0);
  std::string tail(4096, '\0');
  std::mt19937 gen(3);
  for (auto& ch : tail) ch = static_cast<char>(gen());
  EXPECT_EQ(::pwrite(f, tail.data(), tail.size(), size - 4096), 4096);
  ::close(f);
  return file;
}

// The requests of an upload after its first, the HEAD that reads the settings of the object it
// replaces (the fake holds none).
std::vector<S3Fake::Request> without_settings_head(std::vector<S3Fake::Request> sent, const std::string& path) {
  EXPECT_FALSE(sent.empty());
  if (sent.empty()) return sent;
  EXPECT_EQ(sent[0].method, "HEAD");
  EXPECT_EQ(sent[0].path, path);
  sent.erase(sent.begin());
  return sent;
}

TEST_F(S3FakeTest, PartsOfAnUploadAndAPartThatFailsTwice) {
  fmtest::TempDir dir("s3-parts");
  auto fd = fmtest::cache_fd_for(sparse_file(dir, 600000000));
  auto s3 = fmtest::s3_drive(plain_host(), "PARTKEY", "secret");
  fake_->fail_part(3, 2);

  ConnectionResult r = s3->upload("/parts/large.bin", "", "", fd, nullptr);
  fake_->fail_part(3, 0);
  fmtest::close_cache_fd(*fd);
  ASSERT_EQ(r.kind, result_kind::success);
  EXPECT_EQ(r.ro.size, 600000000);
  EXPECT_EQ(fd->uploading, 0);

  auto sent = without_settings_head(fake_->requests(), "/parts/large.bin");
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].query.count("uploads"), 1u);
  const std::vector<std::pair<std::string, uint64_t>> parts = {
      {"1", 250000000}, {"2", 250000000}, {"3", 100000000}, {"3", 100000000}, {"3", 100000000}};
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& put = sent[1 + i];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.path, "/parts/large.bin");
    EXPECT_EQ(put.query.at("partNumber"), parts[i].first);
    EXPECT_EQ(put.query.at("uploadId"), sent[1].query.at("uploadId"));
    EXPECT_EQ(put.body_size, parts[i].second) << "attempt " << i;
  }
  const auto& commit = sent[6];
  EXPECT_EQ(commit.method, "POST");
  EXPECT_EQ(commit.query.at("uploadId"), sent[1].query.at("uploadId"));
  EXPECT_EQ(commit.body,
            "<CompleteMultipartUpload>\n"
            "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"etag-1\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"etag-2\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>3</PartNumber>\n<ETag>\"etag-3\"</ETag>\n</Part>\n"
            "</CompleteMultipartUpload>\n");
}

TEST_F(S3FakeTest, AnUploadThatGivesUpIsAborted) {
  fmtest::TempDir dir("s3-abort");
  // The failing second part holds the last 4,096 bytes: each attempt sends exactly those.
  auto fd = fmtest::cache_fd_for(sparse_file(dir, 250004096));
  std::string tail(4096, '\0');
  ASSERT_EQ(::pread(static_cast<int>(fd->fd), tail.data(), 4096, 250000000), 4096);
  auto s3 = fmtest::s3_drive(plain_host(), "PARTKEY", "secret");
  fake_->fail_part(2, -1);

  ConnectionResult r = s3->upload("/parts/gives-up.bin", "", "", fd, nullptr);
  fake_->fail_part(2, 0);
  fmtest::close_cache_fd(*fd);
  EXPECT_EQ(r.kind, result_kind::failure);
  EXPECT_EQ(fd->uploading, 0);

  auto sent = without_settings_head(fake_->requests(), "/parts/gives-up.bin");
  ASSERT_EQ(sent.size(), 1u + 1u + 6u + 1u);
  const std::string upload_id = sent[1].query.at("uploadId");
  for (size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(sent[i].query.at("partNumber"), "2");
    EXPECT_EQ(sent[i].query.at("uploadId"), upload_id);  // one upload, not one per attempt
    EXPECT_EQ(sent[i].body, tail) << "attempt " << i - 1 << " re-sends the same bytes";
  }
  EXPECT_EQ(sent[8].method, "DELETE");
  EXPECT_EQ(sent[8].path, "/parts/gives-up.bin");
  EXPECT_EQ(sent[8].query.at("uploadId"), upload_id);
}

// An upload over an object whose settings cannot be read sends no bytes, in one request or in
// parts: it would store them without the object's storage class, encryption and metadata. It
// fails, for the queue to send it again.
TEST_F(S3FakeTest, AnObjectWhoseSettingsCannotBeReadIsNotOverwritten) {
  fmtest::TempDir dir("s3-settings");
  fmtest::write_file(dir / "small.bin", "small");
  const std::string large = sparse_file(dir, 250004096);
  const struct {
    std::string file;
    int status;
  } cases[] = {{(dir / "small.bin").string(), 500}, {(dir / "small.bin").string(), 403}, {large, 503}};
  auto s3 = fmtest::s3_drive(plain_host(), "HEADKEY", "secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.status));
    fake_->answer_heads(c.status);
    fake_->clear_requests();
    auto fd = fmtest::cache_fd_for(c.file);
    const ConnectionResult r = s3->upload("/parts/kept.bin", "", "", fd, nullptr);
    fmtest::close_cache_fd(*fd);
    EXPECT_NE(r.kind, result_kind::success);
    const auto sent = fake_->requests();
    ASSERT_FALSE(sent.empty());
    for (const auto& request : sent) EXPECT_EQ(request.method, "HEAD") << request.path;
  }
  // A move whose source's settings cannot be read is not made: nothing is copied or deleted.
  fake_->answer_heads(403);
  fake_->clear_requests();
  EXPECT_NE(s3->rename("/parts/kept.bin", "", "/parts", "/parts/moved.bin", "/parts", false).kind,
            result_kind::success);
  const auto asked = fake_->requests();
  ASSERT_FALSE(asked.empty());
  for (const auto& request : asked) EXPECT_EQ(request.method, "HEAD") << request.path;
}

}  // namespace
}  // namespace fm
