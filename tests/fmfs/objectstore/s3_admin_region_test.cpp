// What moto_server cannot show of the bucket commands, against the S3 fake (HTTPS, test CA):
// buckets in other regions (301 naming the region), the exact documents sent, bucket creation
// at the regional address, and the KMS request's signature scope.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "fmfs/objectstore/s3_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::S3Fake;
// Every command case compares its reply to this text exactly, so any other field or spacing in a
// success reply fails the test.
constexpr char kSuccess[] = R"({"status":"success"})";

// One fake server serves the whole suite, while each test gets a fresh drive and an empty request
// log, so tests share bucket registrations but not recorded requests.
class S3AdminRegionTest : public ::testing::Test {
 protected:
  // The environment is set once for the process, before any drive is made, so every drive in the
  // suite resolves AWS addresses to this fake; the KMS address points here too, so the KMS request
  // is recorded.
  static void SetUpTestSuite() {
    fake_ = std::make_unique<S3Fake>();
    const std::string port = ":" + std::to_string(fake_->port());
    fake_->route_aws_here({
        // Virtual-hosted names are not in the test certificate: the bucket goes in the path.
        {"FERRYMOUNT_SERVICE_AWS_S3_VIRTUAL_HOSTED", "https://{region}.s3.localhost" + port + "/{bucket}"},
        {"FERRYMOUNT_SERVICE_AWS_KMS", "https://{region}.s3.localhost" + port},
    });
  }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override {
    // Skips rather than fails where no session bus exists, because the drive's secret cannot be
    // stored without one.
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // The drive starts at the global host, which the fake maps to us-east-1, so a bucket
    // registered elsewhere answers its first request with a redirect.
    s3_ = fmtest::s3_drive("https://global.s3.localhost:" + std::to_string(fake_->port()), "AKIDFAKE", "secret");
    // The signature checks below assume auth_kind 8; any other value stops the test here.
    ASSERT_EQ(s3_->auth_kind.load(), 8);
    // Clears the log after the drive is made, so the counts below include only the test's own
    // requests.
    fake_->clear_requests();
  }

  // Static so one server outlives all tests of the suite; resetting it in TearDownTestSuite stops
  // it.
  static std::unique_ptr<S3Fake> fake_;
  std::unique_ptr<S3Connection> s3_;
};

std::unique_ptr<S3Fake> S3AdminRegionTest::fake_;

TEST_F(S3AdminRegionTest, DocumentsAreSentExactly) {
  const std::string ns = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string query;
    std::string body;
    // PUT unless a case says otherwise; only the encryption removal sends DELETE.
    std::string method = "PUT";
  };
  const std::string cors = "<CORSConfiguration/>";
  // Cases show argument handling: "/docs/a/b" still addresses bucket docs, lowercase "aes256" is
  // sent as AES256 with the key argument left out, and "NONE" becomes a DELETE with no body.
  const std::vector<Case> cases = {
      {"versioning on", [&] { return s3_->setBucketVersioning("docs", true); }, "versioning",
       "<VersioningConfiguration" + ns + "><Status>Enabled</Status></VersioningConfiguration>"},
      {"versioning off", [&] { return s3_->setBucketVersioning("/docs/a/b", false); }, "versioning",
       "<VersioningConfiguration" + ns + "><Status>Suspended</Status></VersioningConfiguration>"},
      {"acceleration", [&] { return s3_->setBucketAcceleration("docs", true); }, "accelerate",
       "<AccelerateConfiguration" + ns + "> <Status>Enabled</Status></AccelerateConfiguration>"},
      {"encryption", [&] { return s3_->setBucketEncryption("docs", "aes256", "ignored"); }, "encryption",
       "<ServerSideEncryptionConfiguration" + ns + "><Rule><ApplyServerSideEncryptionByDefault><SSEAlgorithm>"
       "AES256</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>"},
      {"encryption removed", [&] { return s3_->setBucketEncryption("docs", "NONE", ""); }, "encryption", "", "DELETE"},
      {"policy", [&] { return s3_->setBucketPolicy("docs", "{\"a\": 1}"); }, "policy", "{\"a\": 1}"},
      {"CORS", [&] { return s3_->setBucketCORS("docs", cors); }, "cors", cors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per case so the log holds exactly that case's request.
    fake_->clear_requests();
    EXPECT_EQ(c.run(), kSuccess);
    auto sent = fake_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, "/docs");
    // The subresource is the only query key and has an empty value, e.g. versioning →
    // {"versioning", ""}.
    EXPECT_EQ(sent[0].query, (std::map<std::string, std::string>{{c.query, ""}}));
    EXPECT_EQ(sent[0].body, c.body);
  }
}

// The global host reads as us-east-1, so the first request to far gets a 301 naming eu-west-1, and
// the retry must go to that region's host, carry the region header and be signed for it.
TEST_F(S3AdminRegionTest, ARedirectTeachesTheRegionOnce) {
  fake_->add_bucket("far", {"eu-west-1", 301, true, false});
  EXPECT_EQ(s3_->setBucketVersioning("far", true), kSuccess);
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, "global.s3.localhost");
  EXPECT_EQ(sent[1].host, "eu-west-1.s3.localhost");
  EXPECT_EQ(sent[1].bucket_region_header, "eu-west-1");
  EXPECT_NE(sent[1].authorization.find("/eu-west-1/s3/aws4_request"), std::string::npos);

  // The region is now known: no request.
  fake_->clear_requests();
  EXPECT_EQ(s3_->getBucketLocation("/far/x"), "eu-west-1");
  EXPECT_TRUE(fake_->requests().empty());

  // A service that keeps redirecting is asked twice, and the failure is reported.
  fake_->add_bucket("loop", {"ap-south-1", 301, true, true});
  fake_->clear_requests();
  // This bucket redirects even at its own region; one retry is made, then the 301's code is
  // reported, with an empty message since the fake's error has none.
  const std::string reply = s3_->setBucketVersioning("loop", true);
  EXPECT_EQ(reply, R"({"code":"PermanentRedirect","message":"","status":"error"})");
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// createBucket goes straight to the regional host, so no redirect round is recorded: two calls,
// two requests.
TEST_F(S3AdminRegionTest, BucketsAreCreatedAtTheirRegionalAddress) {
  EXPECT_EQ(s3_->createBucket("made-far", "eu-west-1"), kSuccess);
  EXPECT_EQ(s3_->createBucket("made-home", "us-east-1"), kSuccess);
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].host, "eu-west-1.s3.localhost");
  EXPECT_EQ(sent[0].path, "/made-far");
  EXPECT_EQ(sent[0].body, R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
                          "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(sent[0].bucket_region_header, "eu-west-1");
  // us-east-1 is the default location and is not named.
  EXPECT_EQ(sent[1].host, "us-east-1.s3.localhost");
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].bucket_region_header, "");
}

// learn_region seeds the known region, so the KMS request goes directly to eu-central-1 without a
// redirect.
TEST_F(S3AdminRegionTest, KmsListsAreSignedForKmsInTheBucketsRegion) {
  S3Request::learn_region("keys", "eu-central-1");
  fake_->add_bucket("keys", {"eu-central-1", 301, true, false});
  // The fake answers POST / with 404, since it has neither uploads nor uploadId, hence the error
  // reply.
  EXPECT_EQ(s3_->listKMSKeys("/keys/a.txt"), R"({"status": "error"})");  // the fake knows no KMS
  auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].host, "eu-central-1.s3.localhost");
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].content_type, "application/x-amz-json-1.1");
  EXPECT_NE(sent[0].authorization.find("/eu-central-1/kms/aws4_request"), std::string::npos) << sent[0].authorization;
}

}  // namespace
}  // namespace fm
