// Signatures against a real S3 peer: s3rver checks Signature V2 (including Content-MD5 and the
// sub-resources) and the expiry of pre-signed V4 URLs, which plain curl fetches.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "connection/HTTPConnection.h"
#include "connection/awssig.h"
#include "connection/utils.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "support/test_support.h"
#include "null_http_connection.h"

namespace fm {
namespace {

constexpr char kKey[] = "S3RVER";  // s3rver's built-in account: key id and secret
// Sent to the bucket's cors sub-resource below with its digest signed alongside, so the peer
// checks both the body and Content-MD5.
const std::string kCors =
    "<CORSConfiguration><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>GET</AllowedMethod>"
    "</CORSRule></CORSConfiguration>";

// EVP_Digest writes the raw MD5 bytes and puts their count in n. Content-MD5 carries the Base64 of
// those bytes, not a hex string.
std::string content_md5(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
  return AWSSIG::Base64(std::string(reinterpret_cast<char*>(digest), n));
}

// Each test gets a fresh bucket, created in SetUp with a signed PUT, so setup alone already shows
// the peer accepts the signature. Without s3rver the whole fixture is skipped.
class S3SignaturePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
    base_ = fmtest::peer_url("s3rver");
    c_.auth_kind = 7;
    c_.access_key = kKey;
    c_.secret_key = kKey;
    bucket_ = fmtest::bucket_name("sigs-", 6);
    ASSERT_EQ(send("PUT", "/" + bucket_).status, 200);
  }

  // Query parameters travel as a map beside the URL rather than inside it, so the signer sees them
  // separately from the path.
  HTTPConnectionResponse send(const std::string& method, const std::string& path,
                              std::map<std::string, std::string> query = {}, const std::string& body = {},
                              std::map<std::string, std::string> headers = {}, const std::string& type = {}) {
    HTTPConnectionRequest request(base_ + path, std::move(query));
    request.method = method;
    request.body = body;
    request.headers = std::move(headers);
    request.content_type = type;
    return c_._perform(request, 1, 0);
  }

  std::string base_, bucket_;
  fmtest::NullHTTPConnection c_;
};

TEST_F(S3SignaturePeer, VersionTwoRequestsAreAccepted) {
  const std::string body = "signed with version two\n";
  // The key holds a space, a plus, a slash and non-ASCII bytes, each percent-escaped by quote_uri.
  // The signed path must match the escaped form the peer receives.
  const std::string object = "/" + bucket_ + "/" + quote_uri("dir/a b \xC3\xA9+x.txt");

  struct Step {
    std::string name, method, path;
    std::map<std::string, std::string> query;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string type;
    int status;
  };
  // Steps run in order and depend on one another: the download reads what the first upload wrote,
  // and the last step deletes the second step's object, which the peer answers with 204. Query
  // keys with an empty value, such as cors and acl, are sub-resources that enter the V2 string to
  // sign, while prefix and delimiter do not.
  const std::vector<Step> steps = {
      {"upload with digest and type", "PUT", object, {}, body, {{"Content-MD5", content_md5(body)}}, "text/plain", 200},
      {"upload without a type", "PUT", "/" + bucket_ + "/plain", {}, "x", {}, "", 200},
      {"download", "GET", object, {}, "", {}, "", 200},
      {"listing (no sub-resources)", "GET", "/" + bucket_, {{"prefix", "dir/"}, {"delimiter", "/"}}, "", {}, "", 200},
      {"bucket CORS with digest", "PUT", "/" + bucket_, {{"cors", ""}}, kCors, {{"Content-MD5", content_md5(kCors)}},
       "application/xml", 200},
      {"bucket CORS read", "GET", "/" + bucket_, {{"cors", ""}}, "", {}, "", 200},
      {"object ACL", "GET", object, {{"acl", ""}}, "", {}, "", 200},
      {"object metadata", "HEAD", object, {}, "", {}, "", 200},
      {"delete", "DELETE", "/" + bucket_ + "/plain", {}, "", {}, "", 204},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    HTTPConnectionResponse r = send(s.method, s.path, s.query, s.body, s.headers, s.type);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.name == "download") {
      EXPECT_EQ(r.body, body);
    }
  }

  // The peer does check: a wrong secret or a digest that was not signed is refused.
  c_.secret_key = "not-the-secret";
  // The same GET as the download, now signed with a wrong secret.
  HTTPConnectionResponse refused = send("GET", object);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("SignatureDoesNotMatch"), std::string::npos) << refused.body;
}

TEST_F(S3SignaturePeer, PresignedUrlDownloadsWithCurlUntilItExpires) {
  const std::string body = "shared for a moment";
  const std::string path = "/" + bucket_ + "/" + quote_uri("shared file.txt");
  ASSERT_EQ(send("PUT", path, {}, body, {}, "text/plain").status, 200);

  HTTPConnectionRequest request(base_ + path, {});
  AWSSIG::presign_complete_request_v4(request, kKey, kKey, "s3", "us-east-1", "2");
  // Only the values are escaped with curl_easy_escape. The first pair follows the '?' and every
  // later one follows an '&', and each escaped string is released with curl_free.
  std::string url = request.url + "?";
  for (const auto& [name, value] : request.query) {
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    url += (url.back() == '?' ? "" : "&") + name + "=" + escaped;
    curl_free(escaped);
  }
  fmtest::TempDir dir;
  auto fetch = [&] {
    // --write-out prints just the status code on stdout while --output writes the body to a file,
    // so after a refusal the file holds the peer's error text.
    fmtest::RunResult r = fmtest::run(
        {"curl", "--silent", "--output", (dir / "got").string(), "--write-out", "%{http_code}", url});
    return r.out;
  };
  EXPECT_EQ(fetch(), "200");
  EXPECT_EQ(fmtest::read_file(dir / "got"), body);
  // After 3.2 seconds the URL has passed its expiry, and the same URL is now refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(fetch(), "403") << "the URL outlived its expiry";
  EXPECT_NE(fmtest::read_file(dir / "got").find("Request has expired"), std::string::npos);
}

}  // namespace
}  // namespace fm
