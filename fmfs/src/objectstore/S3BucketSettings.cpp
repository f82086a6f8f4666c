// S3 bucket administration: bucket creation, the bucket settings (policy, CORS, replication,
// lifecycle, versioning, transfer acceleration, default encryption, logging) and the region
// lookup. Each command is one request on the caller's thread and answers a reply text.
#include <openssl/evp.h>
#include <strings.h>
#include <tinyxml2.h>

#include <nlohmann/json.hpp>

#include "connection/awssig.h"
#include "connection/utils.h"
#include "objectstore/S3Connection.h"
#include "platform/settings.h"

namespace fm {
namespace {

// The reply texts of set commands and createBucket: compact JSON naming the outcome.
constexpr char kSuccess[] = R"({"status":"success"})";
constexpr char kFailure[] = R"({"status":"error"})";
// The bare reply of get commands and getBucketLocation when no document can be returned.
constexpr char kError[] = "error";
// Documents name their type: without one libcurl labels a body as a form, which servers may
// read as form fields instead of the document.
constexpr char kXml[] = "application/xml";
// The content type of bucket policies, which are JSON documents.
constexpr char kJson[] = "application/json";
// The S3 document namespace, inserted into the root element of every XML body built here.
constexpr char kXmlns[] = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";

// The value of the Content-MD5 header: the raw MD5 digest in Base64, not in hex. It is computed
// over the exact body that is sent.
std::string md5_base64(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
  return encode_base64(digest, length);
}

// The text of <Error><name> in a failed reply, or empty.
std::string error_field(const tinyxml2::XMLDocument& doc, const char* name) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  // Only an <Error> root counts; another root, a missing child or an element with no text all give
  // "".
  if (!root || std::string(root->Name()) != "Error") return {};
  const tinyxml2::XMLElement* child = root->FirstChildElement(name);
  return child && child->GetText() ? child->GetText() : std::string();
}

// {"code":...,"message":...,"status":"error"} from the service's error document. A reply
// without one (a transport failure, a proxy's page) names the status instead.
std::string bucket_error(const HTTPConnectionResponse& response) {
  tinyxml2::XMLDocument doc;
  std::string code, message;
  // A body that is not XML leaves both code and message empty, which leads to the fallback below.
  if (doc.Parse(response.body.data(), response.body.size()) == tinyxml2::XML_SUCCESS) {
    code = error_field(doc, "Code");
    message = error_field(doc, "Message");
  }
  if (code.empty() && message.empty()) {
    // Example: a 403 with a proxy's HTML page gives code "403" and the message "The service
    // refused the request with status 403". Status 600 gets the message that the service could not
    // be reached.
    code = std::to_string(response.status);
    message = response.status == 600 ? "The service could not be reached"
                                     : "The service refused the request with status " + code;
  }
  nlohmann::json reply = {{"code", code}, {"message", message}, {"status", "error"}};
  // With the replace handler, invalid UTF-8 in the service's text becomes U+FFFD instead of
  // throwing from dump. Keys come out in sorted order: code, message, status.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Matches "NONE" in any case, such as "none" or "None".
bool is_none(const std::string& type) { return strcasecmp(type.c_str(), "NONE") == 0; }

// Example: ("VersioningConfiguration", true, "") gives <VersioningConfiguration
// xmlns="..."><Status>Enabled</Status></VersioningConfiguration>, and false gives "Suspended".
// `gap` is inserted between the root's opening tag and <Status>.
std::string toggle_body(const char* root, bool enable, const char* gap) {
  return std::string("<") + root + kXmlns + ">" + gap + "<Status>" + (enable ? "Enabled" : "Suspended") +
         "</Status></" + root + ">";
}

}  // namespace

namespace s3 {


}  // namespace s3

std::string encode_base64(const unsigned char* bytes, size_t length) {
  // The bytes are wrapped in a std::string because that is what AWSSIG::Base64 takes.
  return AWSSIG::Base64(std::string(reinterpret_cast<const char*>(bytes), length));
}

HTTPConnectionResponse S3Connection::settings_request(
    const std::string& path, bool bucket_only, const std::string& subresource,
    const std::function<void(HTTPConnectionRequest&)>& fill) {
  // With bucket_only, the path is cut down to "/bucket", so the sub-resource addresses the bucket
  // and not an object below it.
  const std::string target = bucket_only ? "/" + S3Request::container_from_path(path) : path;
  // At most two runs: the first, and one rerun after a 301 that names a new region.
  for (int run = 0;; ++run) {
    // The address is rebuilt on each run, so the rerun is addressed with the region that
    // learn_region_from has just recorded.
    S3Request address(endpoint, mountpoint, target);
    if (address.container.empty()) {
      HTTPConnectionResponse refused;
      // This made-up refusal has no headers, which is how sent() tells it apart from a real reply.
      refused.status = 400;
      refused.body = "<Error><Code>InvalidBucketName</Code><Message>No bucket is named in " +
                     xml_escape(path) + "</Message></Error>";
      return refused;
    }
    HTTPConnectionRequest request = object_request(address);
    // The sub-resource is a query parameter with an empty value, such as "?policy".
    if (!subresource.empty()) request.query[subresource] = "";
    // fill runs after the common shape is built, so it may override the method, body and headers.
    fill(request);
    HTTPConnectionResponse response = _perform(request, 1, 0);
    // The rerun happens only on the first run, only on a 301, and only when the reply names a
    // region not known before.
    if (!response.success && response.status == 301 && run == 0 && learn_region_from(address, response))
      continue;
    return response;
  }
}

bool S3Connection::sent(const HTTPConnectionResponse& response) {
  // Every other reply counts as sent, including a 400 that carries headers.
  return !(response.status == 400 && response.headers.empty());
}

// --- Bucket creation and region ---

std::string S3Connection::createBucket(const std::string& name, const std::string& region) {
  S3Request address(endpoint, mountpoint, "/" + name);
  address.region = region;
  // The name must be non-empty and contain no "/"; anything else fails with no request.
  if (name.empty() || name.find('/') != std::string::npos) return kFailure;
  std::string url = address.endpoint;
  const std::string global_host = AWSSIG::url(s3::aws_global_endpoint()).host;
  // On the global AWS endpoint, the request goes to the virtual-hosted URL of the new bucket,
  // filled in from the settings template with the bucket name and region.
  if (!global_host.empty() && url.find(global_host) != std::string::npos) {
    url = settings::service("aws.s3_virtual_hosted", {{"bucket", name}, {"region", region}});
  }
  HTTPConnectionRequest request;
  request.url = url;
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  // us-east-1 is the default location: the service refuses it named as a constraint.
  if (region != s3::kDefaultRegion && !region.empty()) {
    request.body = std::string("<CreateBucketConfiguration") + kXmlns + "><LocationConstraint>" +
                   xml_escape(region) + "</LocationConstraint></CreateBucketConfiguration>";
    // The region is named both in the body and in a header.
    request.headers["x-amz-bucket-region"] = region;
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // Only success or failure is reported; the service's error text is not passed on.
  return response.success ? kSuccess : kFailure;
}

std::string S3Connection::getBucketLocation(const std::string& path) {
  // On a drive rooted inside a bucket, the mount point decides the bucket rather than `path`.
  const std::string bucket = S3Request::container_from_path(mountpoint.empty() ? path : mountpoint);
  if (bucket.empty()) return kError;
  // A region already in the process's region map answers without a request; an empty cached value
  // does not count as known.
  if (std::optional<std::string> known = S3Request::known_region(bucket); known && !known->empty())
    return *known;

  // Always the bucket itself: "?location" on an object would read the object.
  S3Request address(endpoint, {}, "/" + bucket);
  HTTPConnectionRequest request;
  request.url = address.endpoint;
  request.query["location"] = "";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return kError;

  tinyxml2::XMLDocument doc;
  if (doc.Parse(response.body.data(), response.body.size()) != tinyxml2::XML_SUCCESS) return kError;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::string(root->Name()) != "LocationConstraint") return kError;
  std::string region = root->GetText() ? root->GetText() : "";
  trim(region);
  // An empty <LocationConstraint/> means the default region. The answer is then cached, so later
  // calls make no request.
  if (region.empty()) region = s3::kDefaultRegion;
  S3Request::learn_region(bucket, region);
  return region;
}

// --- Policy, CORS, replication, lifecycle: the caller's documents ---

std::string S3Connection::getBucketPolicy(const std::string& path) {
  // A failed get still returns the body, which is usually the service's error document.
  auto response = settings_request(path, false, "policy", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  // After a refusal that reached the service, the credentials are reloaded for the next attempt;
  // the caller still gets this reply.
  if (sent(response)) get_credentials();
  return response.body;
}

std::string S3Connection::setBucketPolicy(const std::string& path, const std::string& policy) {
  // Set commands always address the bucket itself.
  auto response = settings_request(path, true, "policy", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kJson;
    r.body = policy;
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  return bucket_error(response);
}

std::string S3Connection::getBucketCORS(const std::string& path) {
  auto response = settings_request(path, false, "cors", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  return response.body;
}

std::string S3Connection::setBucketCORS(const std::string& path, const std::string& cors) {
  auto response = settings_request(path, true, "cors", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kXml;
    r.body = cors;
    r.headers["Content-MD5"] = md5_base64(cors);
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  return bucket_error(response);
}

std::string S3Connection::getBucketReplication(const std::string& path) {
  auto response = settings_request(path, false, "replication", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  return response.body;
}

std::string S3Connection::setBucketReplication(const std::string& path, const std::string& replication) {
  auto response = settings_request(path, true, "replication", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kXml;
    r.body = replication;
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  return bucket_error(response);
}

std::string S3Connection::getBucketLifecycle(const std::string& path) {
  auto response = settings_request(path, false, "lifecycle", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  return response.body;
}

std::string S3Connection::setBucketLifecycle(const std::string& path, const std::string& lifecycle) {
  auto response = settings_request(path, true, "lifecycle", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kXml;
    r.body = lifecycle;
    r.headers["Content-MD5"] = md5_base64(lifecycle);
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  return bucket_error(response);
}

// --- Versioning, acceleration ---

std::string S3Connection::getBucketVersioning(const std::string& path) {
  // Versioning returns the body whatever the outcome, and never reloads credentials.
  return settings_request(path, false, "versioning", [](HTTPConnectionRequest&) {}).body;
}

std::string S3Connection::setBucketVersioning(const std::string& path, bool enable) {
  auto response = settings_request(path, true, "versioning", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kXml;
    // No gap is used here, while acceleration puts a space before <Status>.
    r.body = toggle_body("VersioningConfiguration", enable, "");
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  return bucket_error(response);
}

std::string S3Connection::getBucketAcceleration(const std::string& path) {
  auto response = settings_request(path, false, "accelerate", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  // Unlike policy, CORS and the others, a failed acceleration get returns "error" and not the
  // service's document.
  return kError;
}

std::string S3Connection::setBucketAcceleration(const std::string& path, bool enable) {
  auto response = settings_request(path, true, "accelerate", [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.content_type = kXml;
    r.body = toggle_body("AccelerateConfiguration", enable, " ");
  });
  if (response.success) return kSuccess;
  if (sent(response)) get_credentials();
  // A failed acceleration set returns "error" and not bucket_error's detailed text.
  return kError;
}

// --- Default encryption, logging ---

std::string S3Connection::getBucketEncryption(const std::string& path) {
  auto response = settings_request(path, false, "encryption", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  // 404: the bucket has no default encryption; the service's document says so.
  if (response.status == 404) return response.body;
  if (sent(response)) get_credentials();
  return kError;
}

std::string S3Connection::setBucketEncryption(const std::string& path, const std::string& encryption_type,
                                              const std::string& key_id) {
  auto response = settings_request(path, true, "encryption", [&](HTTPConnectionRequest& r) {
    if (is_none(encryption_type)) {
      // "NONE" turns the request into a DELETE of ?encryption with no body, which removes the
      // bucket's default encryption.
      r.method = "DELETE";
      return;
    }
    r.method = "PUT";
    r.content_type = kXml;
    std::string algorithm;
    // The match ignores case, but the body always uses the service's spelling. Example: "aes256"
    // becomes "AES256".
    if (strcasecmp(encryption_type.c_str(), "AES256") == 0) algorithm = "AES256";
    else if (strcasecmp(encryption_type.c_str(), "aws:kms") == 0) algorithm = "aws:kms";
    // Any other type goes unchanged, for the service to judge.
    else algorithm = encryption_type;
    std::string rule = "<SSEAlgorithm>" + xml_escape(algorithm) + "</SSEAlgorithm>";
    // A key id is sent only with aws:kms; with AES256, key_id is ignored.
    if (algorithm == "aws:kms" && !key_id.empty())
      rule += "<KMSMasterKeyID>" + xml_escape(key_id) + "</KMSMasterKeyID>";
    r.body = std::string("<ServerSideEncryptionConfiguration") + kXmlns +
             "><Rule><ApplyServerSideEncryptionByDefault>" + rule +
             "</ApplyServerSideEncryptionByDefault></Rule></ServerSideEncryptionConfiguration>";
  });
  if (response.success) return kSuccess;
  // Unlike the other set commands, an encryption failure does not reload the credentials.
  return bucket_error(response);
}

std::string S3Connection::getBucketLogging(const std::string& path) {
  // Logging is read from the bucket itself (bucket_only) even though this is a get command.
  auto response = settings_request(path, true, "logging", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  return kError;
}

}  // namespace fm
