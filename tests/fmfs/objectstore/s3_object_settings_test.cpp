// Object administration: storage class and encryption changed and read back through the
// object's metadata, restores, KMS lists (moto_server), and shareable URLs fetched with curl
// (s3rver checks Signature V2 query signatures; moto_server serves the V4 ones).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

using fmtest::aws_cli;
using fmtest::bucket_name;

// The body curl fetches from a URL, or its failure.
fmtest::RunResult curl(const std::string& url) { return fmtest::run({"curl", "-sS", "-f", "-g", url}); }

class S3ObjectSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // The AWS service addresses lead to moto_server as "localhost" (V4 signatures, KMS).
    const std::string aws_url = "http://localhost:" + std::to_string(fmtest::peer_port("moto"));
    fmtest::route_aws_to(aws_url);
    aws_url_ = aws_url;
    bucket_ = bucket_name("objects-");
    ASSERT_EQ(aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", bucket_}).status, 0);
    fmtest::TempDir dir("s3-object-settings");
    fmtest::write_file(dir / "body", "object settings body");
    for (const char* key : {"dir/a b#1.txt", "plain.txt"})
      ASSERT_EQ(aws_cli("moto", "testing", {"s3api", "put-object", "--bucket", bucket_, "--key", key, "--body",
                                            (dir / "body").string()}).status, 0);
    s3_ = fmtest::s3_drive(aws_url + "/", "testing", "testing");
  }

  nlohmann::json metadata(const std::string& path) {
    const std::string reply = s3_->getObjectMetadata(path);
    EXPECT_NE(reply, "error") << path;
    return reply == "error" ? nlohmann::json::object() : nlohmann::json::parse(reply);
  }

  std::string aws_url_;
  std::string bucket_;
  std::unique_ptr<S3Connection> s3_;
};

TEST_F(S3ObjectSettingsTest, StorageClassAndEncryptionChangeAndReadBack) {
  const std::string path = "/" + bucket_ + "/dir/a b#1.txt";
  const nlohmann::json before = metadata(path);
  EXPECT_EQ(before.value("Content-Length", ""), "20");
  EXPECT_FALSE(before.contains("x-amz-server-side-encryption") &&
               before["x-amz-server-side-encryption"] == "aws:kms");

  EXPECT_NE(s3_->setObjectStorageClass(path, "STANDARD_IA").find("CopyObjectResult"), std::string::npos);
  EXPECT_EQ(metadata(path).value("x-amz-storage-class", ""), "STANDARD_IA");

  EXPECT_NE(s3_->setObjectEncryption(path, "AES256", "").find("CopyObjectResult"), std::string::npos);
  EXPECT_EQ(metadata(path).value("x-amz-server-side-encryption", ""), "AES256");

  auto key = aws_cli("moto", "testing", {"kms", "create-key", "--output", "json"});
  ASSERT_EQ(key.status, 0) << key.out;
  const std::string key_id = nlohmann::json::parse(key.out).at("KeyMetadata").at("KeyId");
  EXPECT_NE(s3_->setObjectEncryption(path, "aws:kms", key_id).find("CopyObjectResult"), std::string::npos);
  const nlohmann::json after = metadata(path);
  EXPECT_EQ(after.value("x-amz-server-side-encryption", ""), "aws:kms");
  EXPECT_NE(after.value("x-amz-server-side-encryption-aws-kms-key-id", "").find(key_id), std::string::npos) << after;
  // "None" copies the object asking for no encryption, the key id given or not: the KMS key goes,
  // and only the bucket's default encryption (S3's own keys) may remain.
  EXPECT_NE(s3_->setObjectEncryption(path, "None", key_id).find("CopyObjectResult"), std::string::npos);
  const nlohmann::json plain = metadata(path);
  EXPECT_NE(plain.value("x-amz-server-side-encryption", ""), "aws:kms") << plain;
  EXPECT_FALSE(plain.contains("x-amz-server-side-encryption-aws-kms-key-id")) << plain;
  // The object is unchanged by the copies onto itself.
  EXPECT_EQ(curl(s3_->signURL(path, "600")).out, "object settings body");

  // A drive rooted in the bucket addresses the same object and names it as its copy source.
  auto rooted = fmtest::s3_drive(aws_url_ + "/", "testing", "testing", {{"remotePath", "/" + bucket_}});
  EXPECT_NE(rooted->setObjectStorageClass("/dir/a b#1.txt", "STANDARD").find("CopyObjectResult"), std::string::npos);
  EXPECT_EQ(metadata(path).value("x-amz-storage-class", "STANDARD"), "STANDARD");

  // Missing objects and buckets are errors.
  EXPECT_EQ(s3_->getObjectMetadata("/" + bucket_ + "/no such.txt"), "error");
  EXPECT_EQ(s3_->setObjectStorageClass("/" + bucket_ + "/no such.txt", "STANDARD_IA"), "error");
  EXPECT_EQ(s3_->setObjectEncryption("/" + bucket_name("gone-") + "/x", "AES256", ""), "error");
  // The bucket's own metadata and ACL.
  EXPECT_NE(s3_->getObjectMetadata("/" + bucket_), "error");
  EXPECT_NE(s3_->getACL("/" + bucket_ + "/plain.txt").find("AccessControlPolicy"), std::string::npos);
  EXPECT_EQ(s3_->getACL("/" + bucket_ + "/no such.txt"), "error");
}

// A moved object keeps what the user set on it: storage class, encryption, metadata, type.
TEST_F(S3ObjectSettingsTest, AMovedObjectKeepsItsSettings) {
  fmtest::TempDir dir("s3-move");
  fmtest::write_file(dir / "body", "moved body");
  ASSERT_EQ(aws_cli("moto", "testing",
                    {"s3api", "put-object", "--bucket", bucket_, "--key", "from.txt", "--body", (dir / "body").string(),
                     "--storage-class", "STANDARD_IA", "--server-side-encryption", "AES256", "--metadata",
                     "owner=me", "--content-type", "text/x-kept"})
                .status,
            0);
  const std::string root = "/" + bucket_;
  ASSERT_TRUE(s3_->rename(root + "/from.txt", root + "/from.txt", root, root + "/to.txt", root, false).ok());
  const fmtest::RunResult head =
      aws_cli("moto", "testing", {"s3api", "head-object", "--bucket", bucket_, "--key", "to.txt"});
  ASSERT_EQ(head.status, 0) << head.out;
  const nlohmann::json moved = nlohmann::json::parse(head.out);
  EXPECT_EQ(moved.value("StorageClass", ""), "STANDARD_IA") << head.out;
  EXPECT_EQ(moved.value("ServerSideEncryption", ""), "AES256") << head.out;
  EXPECT_EQ(moved.value("ContentType", ""), "text/x-kept") << head.out;
  EXPECT_EQ(moved["Metadata"].value("owner", ""), "me") << head.out;
  EXPECT_NE(aws_cli("moto", "testing", {"s3api", "head-object", "--bucket", bucket_, "--key", "from.txt"}).status, 0);
}

TEST_F(S3ObjectSettingsTest, ArchivedObjectsAreRestored) {
  const std::string path = "/" + bucket_ + "/plain.txt";
  ASSERT_NE(s3_->setObjectStorageClass(path, "GLACIER"), "error");
  EXPECT_EQ(s3_->initiate_glacier_restore(path, "standard", "5"), "initiated");
  EXPECT_NE(metadata(path).value("x-amz-restore", "").find("ongoing-request"), std::string::npos);
  // An object that is not archived cannot be restored: the service's error comes back.
  const std::string reply = s3_->initiate_glacier_restore("/" + bucket_ + "/dir/a b#1.txt", "bulk", "5");
  EXPECT_NE(reply, "initiated");
  EXPECT_NE(reply.find("<Error>"), std::string::npos) << reply;
}

TEST_F(S3ObjectSettingsTest, KmsKeysAndAliasesAreListed) {
  auto key = aws_cli("moto", "testing", {"kms", "create-key", "--output", "json"});
  ASSERT_EQ(key.status, 0) << key.out;
  const std::string key_id = nlohmann::json::parse(key.out).at("KeyMetadata").at("KeyId");
  const std::string alias = "alias/" + bucket_;
  ASSERT_EQ(aws_cli("moto", "testing", {"kms", "create-alias", "--alias-name", alias, "--target-key-id", key_id}).status,
            0);

  const nlohmann::json keys = nlohmann::json::parse(s3_->listKMSKeys("/" + bucket_ + "/plain.txt"));
  bool found = false;
  for (const auto& k : keys.at("Keys")) found = found || k.at("KeyId") == key_id;
  EXPECT_TRUE(found) << keys;

  const nlohmann::json aliases = nlohmann::json::parse(s3_->listKMS("/" + bucket_));
  found = false;
  for (const auto& a : aliases.at("Aliases")) found = found || (a.at("AliasName") == alias && a.value("TargetKeyId", "") == key_id);
  EXPECT_TRUE(found) << aliases;

  // No region, no request to KMS.
  EXPECT_EQ(s3_->listKMS("/" + bucket_name("gone-")), R"({"error": "couldn't get bucket location"})");
}

TEST_F(S3ObjectSettingsTest, SignedUrlsDownloadWithCurl) {
  const std::string path = "/" + bucket_ + "/dir/a b#1.txt";
  // Signature V4 on the AWS-style drive.
  const std::string url = s3_->signURL(path, "3600");
  const std::string base = aws_url_ + "/" + bucket_ + "/dir/a%20b%231.txt";
  ASSERT_EQ(url.rfind(base + "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=testing%2F", 0), 0u) << url;
  std::vector<std::string> names;
  for (size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1))
    names.push_back(url.substr(at + 1, url.find('=', at) - at - 1));
  EXPECT_EQ(names, (std::vector<std::string>{"X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
                                             "X-Amz-Signature", "X-Amz-SignedHeaders"}));
  EXPECT_NE(url.find("X-Amz-Expires=3600&"), std::string::npos);
  auto got = curl(url);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, "object settings body");
  // Expiry 0: the object's plain address.
  EXPECT_EQ(s3_->signURL(path, "0"), base);
}

TEST(S3SignedUrlV2, S3rverChecksTheSignature) {
  if (!fmtest::peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = bucket_name("signed-");
  ASSERT_EQ(aws_cli("s3rver", "S3RVER", {"s3", "mb", "s3://" + bucket}).status, 0);
  fmtest::TempDir dir("s3-signed");
  fmtest::write_file(dir / "body", "shared with a link");
  ASSERT_EQ(aws_cli("s3rver", "S3RVER", {"s3api", "put-object", "--bucket", bucket, "--key", "docs/a b&c.txt",
                                          "--body", (dir / "body").string()}).status, 0);
  auto s3 = fmtest::s3_drive(fmtest::peer_url("s3rver") + "/", "S3RVER", "S3RVER");
  const std::string path = "/" + bucket + "/docs/a b&c.txt";

  const std::string url = s3->signURL(path, "3600");
  auto got = curl(url);
  EXPECT_EQ(got.status, 0) << url << "\n" << got.out;
  EXPECT_EQ(got.out, "shared with a link");

  // A changed signature or an expired link is refused.
  std::string forged = url;
  const size_t sig = forged.find("Signature=") + 10;
  forged[sig] = forged[sig] == 'A' ? 'B' : 'A';
  EXPECT_NE(curl(forged).status, 0);
  EXPECT_NE(curl(s3->signURL(path, "-100")).status, 0);

  EXPECT_EQ(s3->signURL(path, "0"), fmtest::peer_url("s3rver") + "/" + bucket + "/docs/a%20b%26c.txt");
  // The CORS document round-trips on this server too (its V2 check covers Content-MD5).
  const std::string cors = R"(<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin>)"
                           R"(<AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>)";
  EXPECT_EQ(s3->setBucketCORS(bucket, cors), R"({"status":"success"})");
  EXPECT_NE(s3->getBucketCORS("/" + bucket).find("<AllowedMethod>GET</AllowedMethod>"), std::string::npos);
}

}  // namespace
}  // namespace fm
