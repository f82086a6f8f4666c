// S3 drive set-up and request addressing: endpoints, signature versions, mount points, bucket
// URLs by learned region, and credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "connection/utils.h"
#include "services/PromptAnswers.h"
#include "objectstore/S3Connection.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

// The tests compare auth_kind only against these two values: the AWS, Oracle compat and Backblaze
// endpoints expect kV4, and the other endpoints expect kV2.
constexpr int kV2 = 7;
constexpr int kV4 = 8;

// A drive whose credentials come from the drive's answer queue, so set-up asks nobody.
std::unique_ptr<S3Connection> drive(const std::map<std::string, std::string>& options) {
  auto c = std::make_unique<S3Connection>();
  c->options = options;
  // A random suffix gives each drive its own id, so the answer queue opened below belongs to this
  // drive alone and no two tests share answers.
  c->options["id"] = "S3-SETUP-" + random_string(8);
  c->options["boldsync"] = "1";
  // With requireMFA exactly "true", finish_setup takes the credentials from the answer queue. That
  // is why the answer must be pushed before finish_setup is called; otherwise set-up would find no
  // answer.
  c->options["requireMFA"] = "true";
  prompt_answers::open(c->options["id"]);
  // The answer is split on "|" into access key, secret and session token, as the credentials test
  // below checks.
  prompt_answers::push(c->options["id"], "AKID|SECRET|TOKEN");
  c->finish_setup();
  return c;
}

TEST(S3Setup, EndpointSignatureVersionAndMountPoint) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string endpoint;
    int auth_kind;
    std::string mountpoint;
  };
  const std::vector<Case> cases = {
      {{}, "https://s3.amazonaws.com/", kV4, ""},
      {{{"host", "s3.wasabisys.com"}}, "https://s3.wasabisys.com/", kV2, ""},
      {{{"host", "ignored.example"}, {"server", "http://127.0.0.1:9000"}}, "http://127.0.0.1:9000/", kV2, ""},
      {{{"server", "https://x8z1.or.idrivee2-12.com/"}}, "https://x8z1.or.idrivee2-12.com/", kV2, ""},
      {{{"server", "ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com"}},
       "https://ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com/", kV4, ""},
      {{{"server", "s3.us-west-004.backblazeb2.com"}}, "https://s3.us-west-004.backblazeb2.com/", kV4, ""},
      {{{"server", "s3.eu-west-1.amazonaws.com"}, {"remotePath", "bucket/dir"}},
       "https://s3.eu-west-1.amazonaws.com/", kV4, "/bucket/dir"},
      {{{"remotePath", "/b"}}, "https://s3.amazonaws.com/", kV4, "/b"},
      {{{"remotePath", ""}}, "https://s3.amazonaws.com/", kV4, ""},
  };
  for (const Case& c : cases) {
    auto s3 = drive(c.options);
    EXPECT_EQ(s3->endpoint, c.endpoint);
    EXPECT_EQ(s3->auth_kind.load(), c.auth_kind) << c.endpoint;
    EXPECT_EQ(s3->mountpoint, c.mountpoint) << c.endpoint;
    // Set-up clears preserves_mtime in every case of the table.
    EXPECT_EQ(s3->preserves_mtime, 0);
  }
}

// A connection that was never set up already gives these answers; 5000000000 and 9000000000 are
// the cache limits per file and in total.
TEST(S3Setup, FixedAnswers) {
  S3Connection s3;
  EXPECT_EQ(s3.root_object_id(), "");
  EXPECT_FALSE(s3.can_rename_dir());
  EXPECT_EQ(s3.cache_max_filesize(), 5000000000LL);
  EXPECT_EQ(s3.cache_max_size(), 9000000000LL);
}

TEST(S3Setup, TemporaryCredentialsComeFromThePrompt) {
  auto s3 = drive({});
  EXPECT_EQ(s3->access_key, "AKID");
  EXPECT_EQ(s3->secret_key, "SECRET");
  EXPECT_EQ(s3->session_token, "TOKEN");

  // A short answer leaves the missing parts empty.
  prompt_answers::push(s3->options["id"], "ONLYKEY");
  s3->get_credentials();
  EXPECT_EQ(s3->access_key, "ONLYKEY");
  EXPECT_EQ(s3->secret_key, "");
  EXPECT_EQ(s3->session_token, "");
}

TEST(S3Setup, StoredSecretAndKeyPairs) {
  // The keyring is reached over the session bus, so without one the test is skipped instead of
  // failing.
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no D-Bus session for the keyring";
  // The secret is stored with the host as service and the user as account, so a random host keeps
  // this entry apart from other runs.
  const std::string host = "s3-setup-" + random_string(8) + ".example";
  S3Connection s3;
  s3.options = {{"id", "S3-KEYS"}, {"boldsync", "1"}, {"host", host}, {"username", "AKUSER"},
                {"requireMFA", "TRUE"}};  // only "true" asks for temporary credentials
  // requireMFA is not exactly "true", so set-up reads the keyring and leaves a preset session
  // token as it is.
  s3.session_token = "kept";

  ASSERT_EQ(keychain::store(host, "AKUSER", "plain-secret"), keychain::Status::ok);
  s3.finish_setup();
  EXPECT_EQ(s3.access_key, "AKUSER");
  EXPECT_EQ(s3.secret_key, "plain-secret");
  EXPECT_EQ(s3.session_token, "kept");

  // A stored value containing "|" is split into a new access key and secret, which replace the
  // "username" as key id. A value without "|" is the secret alone, as above.
  ASSERT_EQ(keychain::store(host, "AKUSER", "OTHERKEY|other-secret"), keychain::Status::ok);
  s3.get_credentials();
  EXPECT_EQ(s3.access_key, "OTHERKEY");
  EXPECT_EQ(s3.secret_key, "other-secret");
  keychain::remove(host, "AKUSER");
}

// The bucket is the first part of mount plus path, and the key is the rest with its leading "/".
// For example, mount "/bucket/dir" with path "/x/y" gives bucket "bucket" and key "/dir/x/y". The
// mount is trimmed of spaces, but the path is not.
TEST(S3Request, SplitsPathsIntoBucketAndKey) {
  struct Case {
    std::string mount, path, container, key;
  };
  for (const Case& c : std::vector<Case>{
           {"", "/bucket/a/b", "bucket", "/a/b"},
           {"", "/bucket", "bucket", ""},
           {"", "/bucket/", "bucket", "/"},
           {"", "/", "", ""},
           {"", "/bucket/a \n", "bucket", "/a \n"},  // white space is part of a key
           {"/bucket/dir", "/", "bucket", "/dir"},
           {"/bucket/dir", "/bucket/dir", "bucket", "/dir"},   // the mount point itself is "/"
           {"/bucket/dir/", "/bucket/dir", "bucket", "/dir/"},
           {"/bucket/dir", "/x/y", "bucket", "/dir/x/y"},
           {" /bucket ", "/x", "bucket", "/x"},
       }) {
    S3Request r("http://127.0.0.1:9000/", c.mount, c.path);
    EXPECT_EQ(r.container, c.container) << c.mount << " " << c.path;
    EXPECT_EQ(r.key, c.key) << c.mount << " " << c.path;
    // The request endpoint is the configured endpoint with the bucket appended. A non-AWS endpoint
    // keeps region us-east-1.
    EXPECT_EQ(r.endpoint, "http://127.0.0.1:9000/" + c.container);
    EXPECT_EQ(r.region, "us-east-1");
    EXPECT_FALSE(r.is_aws);
  }
  // The free container_from_path skips the first character whatever it is, so "abc" gives "bc".
  // S3Request::container_from_path only strips a leading "/", so it keeps "abc".
  EXPECT_EQ(container_from_path("/"), "");
  EXPECT_EQ(container_from_path("/b/c"), "b");
  EXPECT_EQ(container_from_path("/b"), "b");
  EXPECT_EQ(container_from_path("abc"), "bc");
  EXPECT_EQ(S3Request::container_from_path("abc"), "abc");
  EXPECT_EQ(S3Request::container_from_path("/b/c"), "b");
  EXPECT_EQ(container_from_path(""), "");
}

// learn_region records a region by bucket name alone, and every later S3Request sees it. Buckets
// not recorded fall back to us-east-1.
TEST(S3Request, BucketUrlsFollowTheLearnedRegion) {
  S3Request::learn_region("addr-eu", "eu-west-1");

  S3Request global("https://s3.amazonaws.com/", "", "/addr-unknown/k");
  EXPECT_TRUE(global.is_aws);
  EXPECT_EQ(global.region, "us-east-1");
  // A bucket with no learned region leaves the global AWS endpoint unchanged.
  EXPECT_EQ(global.endpoint, "https://s3.amazonaws.com/addr-unknown");

  // The configured AWS host is not used: the bucket's region decides.
  S3Request regional("https://s3.us-west-2.amazonaws.com/", "", "/addr-eu/k");
  EXPECT_EQ(regional.region, "eu-west-1");
  EXPECT_EQ(regional.endpoint, "https://s3.eu-west-1.amazonaws.com/addr-eu");

  // Regions are shared by bucket name across services.
  S3Request wasabi("https://s3.wasabisys.com/", "", "/addr-eu/k");
  EXPECT_FALSE(wasabi.is_aws);
  EXPECT_EQ(wasabi.region, "eu-west-1");
  // With a learned region, the Wasabi host gets the region after "s3.". For example,
  // "s3.wasabisys.com" with eu-west-1 becomes "s3.eu-west-1.wasabisys.com".
  EXPECT_EQ(wasabi.endpoint, "https://s3.eu-west-1.wasabisys.com/addr-eu");
  S3Request wasabi_default("https://s3.wasabisys.com/", "", "/addr-unknown");
  EXPECT_EQ(wasabi_default.endpoint, "https://s3.wasabisys.com/addr-unknown");

  // Other stores keep their endpoint and region.
  S3Request other("http://127.0.0.1:9000/", "", "/addr-eu/k");
  EXPECT_EQ(other.region, "us-east-1");
  EXPECT_EQ(other.endpoint, "http://127.0.0.1:9000/addr-eu");
}

// These variables replace the built-in AWS and Wasabi addresses, and "{region}" in a regional
// address is filled with the learned region. They must be set before the connection is
// constructed, because the default endpoint is read at construction.
TEST(S3Request, ServiceHostsComeFromTheAddressTable) {
  ::setenv("FERRYMOUNT_SERVICE_AWS_DOMAIN", "aws.localhost", 1);
  ::setenv("FERRYMOUNT_SERVICE_AWS_S3", "https://s3.aws.localhost:4443", 1);
  ::setenv("FERRYMOUNT_SERVICE_AWS_S3_REGIONAL", "https://{region}.aws.localhost:4443", 1);
  ::setenv("FERRYMOUNT_SERVICE_WASABI_DOMAIN", "wasabi.localhost", 1);
  ::setenv("FERRYMOUNT_SERVICE_WASABI_S3", "https://s3.wasabi.localhost:4443", 1);
  ::setenv("FERRYMOUNT_SERVICE_WASABI_S3_REGIONAL", "https://s3.{region}.wasabi.localhost:4443", 1);
  S3Request::learn_region("table-eu", "eu-west-1");

  S3Connection aws;
  EXPECT_EQ(aws.endpoint, "https://s3.aws.localhost:4443/");
  EXPECT_EQ(S3Request(aws.endpoint, "", "/table-eu/k").endpoint, "https://eu-west-1.aws.localhost:4443/table-eu");
  EXPECT_EQ(S3Request(aws.endpoint, "", "/table-x/k").endpoint, "https://s3.aws.localhost:4443/table-x");
  EXPECT_EQ(S3Request("http://s3.wasabi.localhost:1/", "", "/table-eu").endpoint,
            "https://s3.eu-west-1.wasabi.localhost:4443/table-eu");
  // signs_with_v4 checks the host against the AWS domain in the table; the Wasabi address never
  // matches.
  EXPECT_TRUE(s3::signs_with_v4("https://s3.aws.localhost:4443/"));
  EXPECT_FALSE(s3::signs_with_v4("https://s3.amazonaws.com/"));  // no longer the AWS domain
  EXPECT_FALSE(s3::signs_with_v4("http://s3.wasabi.localhost:1/"));

  // Environment variables are process-wide, so they are cleared for the tests that follow. EXPECT
  // failures do not stop the test, so these lines always run.
  for (const char* name : {"FERRYMOUNT_SERVICE_AWS_DOMAIN", "FERRYMOUNT_SERVICE_AWS_S3",
                           "FERRYMOUNT_SERVICE_AWS_S3_REGIONAL", "FERRYMOUNT_SERVICE_WASABI_DOMAIN",
                           "FERRYMOUNT_SERVICE_WASABI_S3", "FERRYMOUNT_SERVICE_WASABI_S3_REGIONAL"})
    ::unsetenv(name);
}

TEST(S3Objects, ParentPathsAndContentTypes) {
  // parent_path drops the last "/" part. A bucket's parent is "/", and a path without any "/"
  // comes back unchanged.
  EXPECT_EQ(s3::parent_path("/bucket/a/b"), "/bucket/a");
  EXPECT_EQ(s3::parent_path("/bucket"), "/");
  EXPECT_EQ(s3::parent_path("bucket"), "bucket");
  // The content type follows the extension. "jpg" gives image/jpeg, and a name without one gives
  // application/octet-stream.
  EXPECT_EQ(s3::upload_content_type("/b/photo.jpg"), "image/jpeg");
  EXPECT_EQ(s3::upload_content_type("/b/README"), "application/octet-stream");
  // The "." of a folder name counts when the file name has none.
  EXPECT_EQ(s3::upload_content_type("/b/docs.old/archive"), "application/octet-stream");
  // The text after the last "." is "pdf/archive", which matches no type, so the folder name does
  // not make the file a PDF.
  EXPECT_EQ(s3::upload_content_type("/b/docs.pdf/archive"), "application/octet-stream");
}

}  // namespace
}  // namespace fm
