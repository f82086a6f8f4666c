// Bucket administration against moto_server: every setting written and read back, refusals
// reported as errors, bucket creation in two regions and the region lookup's memory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

constexpr char kSuccess[] = R"({"status":"success"})";

fmtest::RunResult aws(const std::vector<std::string>& args) { return fmtest::aws_cli("moto", "testing", args); }

using fmtest::bucket_name;

class S3AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // A drive on the loopback address is an S3-compatible store (Signature V2). The AWS drive
    // reaches the same server as "localhost": the service table makes that the AWS domain,
    // so it signs with V4, uses regional addresses and asks KMS there.
    const std::string aws_url = "http://localhost:" + std::to_string(fmtest::peer_port("moto"));
    fmtest::route_aws_to(aws_url);
    plain_ = fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing");
    aws_ = fmtest::s3_drive(aws_url + "/", "testing", "testing");
  }

  std::unique_ptr<S3Connection> plain_;
  std::unique_ptr<S3Connection> aws_;
};

TEST_F(S3AdminTest, EverySettingRoundTrips) {
  for (S3Connection* s3 : {plain_.get(), aws_.get()}) {
    SCOPED_TRACE(s3 == aws_.get() ? "Signature V4" : "Signature V2");
    const std::string bucket = bucket_name("settings-");
    const std::string logs = bucket_name("logs-");
    const std::string target = bucket_name("replica-");
    for (const auto& name : {bucket, logs, target}) ASSERT_EQ(s3->createBucket(name, "us-east-1"), kSuccess);
    const std::string id = "/" + bucket;

    const std::string policy =
        R"({"Version":"2012-10-17","Statement":[{"Sid":"read","Effect":"Allow","Principal":"*",)"
        R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket + R"(/*"}]})";
    const std::string cors =
        R"(<CORSConfiguration><CORSRule><AllowedOrigin>https://example.org</AllowedOrigin>)"
        R"(<AllowedMethod>GET</AllowedMethod><MaxAgeSeconds>300</MaxAgeSeconds></CORSRule></CORSConfiguration>)";
    const std::string lifecycle =
        R"(<LifecycleConfiguration><Rule><ID>old-logs</ID><Filter><Prefix>logs/</Prefix></Filter>)"
        R"(<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>)";
    const std::string replication =
        R"(<ReplicationConfiguration><Role>arn:aws:iam::123456789012:role/replication</Role>)"
        R"(<Rule><ID>copy-all</ID><Priority>1</Priority><Status>Enabled</Status><Filter><Prefix></Prefix></Filter>)"
        R"(<DeleteMarkerReplication><Status>Disabled</Status></DeleteMarkerReplication>)"
        R"(<Destination><Bucket>arn:aws:s3:::)" + target + R"(</Bucket></Destination></Rule></ReplicationConfiguration>)";

    struct Case {
      const char* what;
      std::function<std::string()> set;
      std::function<std::string()> get;
      std::vector<std::string> expected;  // texts the read-back shows
    };
    const std::vector<Case> cases = {
        {"versioning on", [&] { return s3->setBucketVersioning(bucket, true); },
         [&] { return s3->getBucketVersioning(id); }, {"<Status>Enabled</Status>"}},
        {"versioning suspended", [&] { return s3->setBucketVersioning(bucket, false); },
         [&] { return s3->getBucketVersioning(id); }, {"<Status>Suspended</Status>"}},
        {"acceleration on", [&] { return s3->setBucketAcceleration(bucket, true); },
         [&] { return s3->getBucketAcceleration(id); }, {"<Status>Enabled</Status>"}},
        {"acceleration off", [&] { return s3->setBucketAcceleration(bucket, false); },
         [&] { return s3->getBucketAcceleration(id); }, {"<Status>Suspended</Status>"}},
        {"encryption SSE-S3", [&] { return s3->setBucketEncryption(bucket, "AES256", ""); },
         [&] { return s3->getBucketEncryption(id); }, {"<SSEAlgorithm>AES256</SSEAlgorithm>"}},
        {"encryption SSE-KMS", [&] { return s3->setBucketEncryption(bucket, "aws:kms", "key-1&<2>"); },
         [&] { return s3->getBucketEncryption(id); },
         {"<SSEAlgorithm>aws:kms</SSEAlgorithm>", "<KMSMasterKeyID>key-1&amp;&lt;2&gt;</KMSMasterKeyID>"}},
        // The panes send "None"; it removes the default encryption as "NONE" does.
        {"encryption removed", [&] { return s3->setBucketEncryption(bucket, "None", ""); },
         [&] { return s3->getBucketEncryption(id); }, {"ServerSideEncryptionConfigurationNotFoundError"}},
        {"policy", [&] { return s3->setBucketPolicy(bucket, policy); },
         [&] { return s3->getBucketPolicy(id); }, {"arn:aws:s3:::" + bucket + "/*", "s3:GetObject"}},
        {"CORS", [&] { return s3->setBucketCORS(bucket, cors); },
         [&] { return s3->getBucketCORS(id); }, {"<AllowedOrigin>https://example.org</AllowedOrigin>"}},
        {"lifecycle", [&] { return s3->setBucketLifecycle(bucket, lifecycle); },
         [&] { return s3->getBucketLifecycle(id); }, {"<ID>old-logs</ID>", "<Days>30</Days>"}},
        {"replication (needs versioning)",
         [&] {
           EXPECT_EQ(s3->setBucketVersioning(bucket, true), kSuccess);
           return s3->setBucketReplication(bucket, replication);
         },
         [&] { return s3->getBucketReplication(id); }, {"<ID>copy-all</ID>", "arn:aws:s3:::" + target}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.set(), kSuccess);
      const std::string read = c.get();
      for (const auto& text : c.expected) EXPECT_NE(read.find(text), std::string::npos) << read;
    }

    // Logging is read only here; the second client switches it on.
    EXPECT_EQ(s3->getBucketLogging(id).find("<TargetBucket>"), std::string::npos);
    ASSERT_EQ(aws({"s3api", "put-bucket-acl", "--bucket", logs, "--grant-write",
                   "URI=http://acs.amazonaws.com/groups/s3/LogDelivery", "--grant-read-acp",
                   "URI=http://acs.amazonaws.com/groups/s3/LogDelivery"}).status, 0);
    auto put = aws({"s3api", "put-bucket-logging", "--bucket", bucket, "--bucket-logging-status",
                    R"({"LoggingEnabled":{"TargetBucket":")" + logs + R"(","TargetPrefix":"access/"}})"});
    ASSERT_EQ(put.status, 0) << put.out;
    const std::string logging = s3->getBucketLogging(id + "/any/object");
    EXPECT_NE(logging.find("<TargetBucket>" + logs + "</TargetBucket>"), std::string::npos) << logging;
  }
}

TEST_F(S3AdminTest, RefusalsAreErrorsNotSuccess) {
  const std::string bucket = bucket_name("refused-");
  ASSERT_EQ(plain_->createBucket(bucket, "us-east-1"), kSuccess);
  const std::string id = "/" + bucket;

  // Malformed documents: the service refuses them and the reply names its code and message.
  for (const std::string& reply : {plain_->setBucketCORS(bucket, "<CORSConfiguration><CORSRule>"),
                                   plain_->setBucketLifecycle(bucket, "<LifecycleConfiguration><Rule><Status>"),
                                   plain_->setBucketReplication(bucket, "<ReplicationConfiguration>")}) {
    auto json = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply;
    EXPECT_EQ(json.value("status", ""), "error") << reply;
    EXPECT_FALSE(json.value("code", "").empty()) << reply;
    EXPECT_FALSE(json.value("message", "").empty()) << reply;
  }

  // A bucket that does not exist: the set commands with a structured error reply name the
  // service's code; the get commands pass its document on or answer "error".
  const std::string missing = bucket_name("missing-");
  for (const std::string& reply : {plain_->setBucketVersioning(missing, true),
                                   plain_->setBucketEncryption(missing, "AES256", ""),
                                   plain_->setBucketPolicy(missing, R"({"Version":"2012-10-17","Statement":[]})")}) {
    auto json = nlohmann::json::parse(reply);
    EXPECT_EQ(json.at("status"), "error") << reply;
    EXPECT_EQ(json.at("code"), "NoSuchBucket") << reply;
    EXPECT_EQ(reply.rfind(R"({"code":"NoSuchBucket","message":")", 0), 0u) << reply;
  }
  EXPECT_NE(plain_->getBucketVersioning("/" + missing).find("NoSuchBucket"), std::string::npos);
  EXPECT_EQ(plain_->setBucketAcceleration(missing, true), "error");
  EXPECT_EQ(plain_->getBucketAcceleration("/" + missing), "error");
  EXPECT_EQ(plain_->getBucketLogging("/" + missing), "error");

  // A path without a bucket addresses nothing.
  EXPECT_EQ(nlohmann::json::parse(plain_->setBucketPolicy("", "{}")).at("code"), "InvalidBucketName");
  EXPECT_EQ(nlohmann::json::parse(plain_->setBucketVersioning("/", true)).at("status"), "error");
  // Nothing was switched on by the refused requests.
  EXPECT_EQ(plain_->getBucketCORS(id).find("<CORSRule>"), std::string::npos);
}

TEST_F(S3AdminTest, BucketsAreCreatedInTheirRegionAndTheRegionIsRemembered) {
  const std::string home = bucket_name("home-");
  const std::string away = bucket_name("away-");
  EXPECT_EQ(aws_->createBucket(home, "us-east-1"), kSuccess);
  EXPECT_EQ(aws_->createBucket(away, "eu-west-1"), kSuccess);
  EXPECT_EQ(plain_->createBucket(bucket_name("plain-"), "eu-central-1"), kSuccess);
  // An existing bucket cannot be created again.
  EXPECT_EQ(aws_->createBucket(away, "eu-west-1"), R"({"status":"error"})");

  EXPECT_EQ(aws_->getBucketLocation("/" + home), "us-east-1");
  EXPECT_EQ(aws_->getBucketLocation("/" + away + "/some/object.txt"), "eu-west-1");
  // Later requests to that bucket are signed for its region.
  EXPECT_EQ(aws_->setBucketVersioning(away, true), kSuccess);
  EXPECT_NE(aws_->getBucketVersioning("/" + away).find("Enabled"), std::string::npos);
  EXPECT_EQ(aws_->getBucketLocation("/" + bucket_name("none-")), "error");

  // Once known, the region is answered without asking: the bucket is gone from the service.
  ASSERT_EQ(aws({"s3api", "delete-bucket", "--bucket", away}).status, 0);
  EXPECT_EQ(aws_->getBucketLocation("/" + away), "eu-west-1");

  // A drive rooted inside a bucket asks for that bucket, whatever the path.
  auto rooted = fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing", {{"remotePath", "/" + home + "/dir"}});
  EXPECT_EQ(rooted->getBucketLocation("/elsewhere"), "us-east-1");
}

TEST(S3Base64, EncodesWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="},
      {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(encode_base64(reinterpret_cast<const unsigned char*>(in.data()), in.size()), out) << in;
}

}  // namespace
}  // namespace fm
