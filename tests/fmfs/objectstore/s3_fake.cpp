#include "fmfs/objectstore/s3_fake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "support/test_support.h"

namespace fmtest {
namespace {

// Bodies up to 64 KiB are kept for comparison; larger ones are only counted.
constexpr size_t kKeptBody = 65536;
constexpr char kGlobalAwsHost[] = "global.s3.localhost";
constexpr char kAwsSuffix[] = ".s3.localhost";
constexpr char kWasabiPrefix[] = "wasabi.s3.";
constexpr char kLocalhostSuffix[] = ".localhost";

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// HEAD requests reach the GET handler in httplib, which is why handle checks for HEAD.
S3Fake::S3Fake() {
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
  // PUT and POST take a ContentReader so the body can be streamed and capped, not held in full.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { handle(req, res, &reader); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  http.Get(".*", plain);
  http.Delete(".*", plain);
  http.Put(".*", with_body);
  http.Post(".*", with_body);
  server_.start();
}

// setenv overwrites existing values and is process-wide, so this affects every drive created
// afterward.
void S3Fake::route_aws_here(const std::map<std::string, std::string>& extra) const {
  const std::string port = ":" + std::to_string(server_.port());
  std::map<std::string, std::string> env = {
      {"FERRYMOUNT_TLS_CA_BUNDLE", test_ca_file().string()},
      {"FERRYMOUNT_SERVICE_AWS_DOMAIN", "s3.localhost"},
      {"FERRYMOUNT_SERVICE_AWS_S3", "https://global.s3.localhost" + port},
      {"FERRYMOUNT_SERVICE_AWS_S3_REGIONAL", "https://{region}.s3.localhost" + port},
  };
  // Entries in extra replace defaults of the same name before anything is set.
  for (const auto& [k, v] : extra) env[k] = v;
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

void S3Fake::add_bucket(const std::string& name, Bucket bucket) {
  std::lock_guard<std::mutex> lock(mutex_);
  buckets_[name] = bucket;
}

// A positive times fails that part that many times; a negative value never counts down, so the
// part always fails; 0 lets it succeed.
void S3Fake::fail_part(int part, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  part_failures_[part] = times;
}

// With 0, HEAD requests fall through to 404.
void S3Fake::answer_heads(int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_status_ = status;
}

// Returns a copy, so the caller can inspect it while the server keeps recording.
std::vector<S3Fake::Request> S3Fake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void S3Fake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// E.g. "wasabi.s3.eu-central-2.localhost" → "eu-central-2", "eu-west-1.s3.localhost" →
// "eu-west-1", and the global host or any other name → "us-east-1"; the size check keeps the
// wasabi region nonempty.
std::string S3Fake::region_of_host(const std::string& host) {
  const std::string wasabi = kWasabiPrefix;
  const std::string localhost = kLocalhostSuffix;
  if (host.rfind(wasabi, 0) == 0 && ends_with(host, localhost) && host.size() > wasabi.size() + localhost.size())
    return host.substr(wasabi.size(), host.size() - wasabi.size() - localhost.size());
  if (host != kGlobalAwsHost && ends_with(host, kAwsSuffix))
    return host.substr(0, host.size() - std::string(kAwsSuffix).size());
  return "us-east-1";
}

void S3Fake::handle(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) {
  Request r;
  r.method = req.method;
  r.host = req.get_header_value("Host");
  // Drops the port, e.g. "global.s3.localhost:8443" → "global.s3.localhost"; a host without a
  // colon is kept whole.
  r.host = r.host.substr(0, r.host.rfind(':'));
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.authorization = req.get_header_value("Authorization");
  r.bucket_region_header = req.get_header_value("x-amz-bucket-region");
  r.content_type = req.get_header_value("Content-Type");
  if (reader) {
    (*reader)([&](const char* data, size_t n) {
      r.body_size += n;
      if (r.body.size() + n <= kKeptBody) r.body.append(data, n);
      return true;
    });
    // An oversized body is cleared entirely, so tests see an empty body but the full body_size.
    if (r.body_size > kKeptBody) r.body.clear();
  }

  // The bucket is the first path component: "/docs/a.txt" → "docs", "/docs" → "docs", "/" → "".
  std::string bucket = r.path.substr(1, r.path.find('/', 1) == std::string::npos ? std::string::npos
                                                                                : r.path.find('/', 1) - 1);
  // The +2 skips the leading and separating slashes, so "/docs/a.txt" gives key "a.txt" and
  // "/docs" gives "".
  std::string key = r.path.size() > bucket.size() + 2 ? r.path.substr(bucket.size() + 2) : "";
  const std::string region = region_of_host(r.host);

  // Locked only after the body is read, so a slow upload does not block other handlers.
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(r);
  auto b = buckets_.find(bucket);
  // A mismatch answers only for registered buckets; redirects_always answers even at the right
  // region, which tests use for endless redirects.
  if (b != buckets_.end() && (b->second.region != region || b->second.redirects_always)) {
    res.status = b->second.wrong_region_status;
    if (b->second.names_region) res.set_header("x-amz-bucket-region", b->second.region);
    res.set_content(res.status == 301 ? "<Error><Code>PermanentRedirect</Code></Error>"
                                      : "<Error><Code>AuthorizationHeaderMalformed</Code></Error>",
                    "application/xml");
    return;
  }

  // The listing always holds one 3-byte "file.txt" under the requested prefix, plus a "sub/"
  // common prefix only when a delimiter is given.
  if (r.method == "GET" && key.empty()) {
    const std::string prefix = r.query.count("prefix") ? r.query["prefix"] : "";
    std::string xml = "<ListBucketResult><Name>" + bucket + "</Name><Prefix>" + prefix +
                      "</Prefix><IsTruncated>false</IsTruncated>"
                      "<Contents><Key>" + prefix + "file.txt</Key><LastModified>2024-01-01T00:00:00.000Z"
                      "</LastModified><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>";
    if (r.query.count("delimiter")) xml += "<CommonPrefixes><Prefix>" + prefix + "sub/</Prefix></CommonPrefixes>";
    xml += "</ListBucketResult>";
    res.set_content(xml, "application/xml");
  } else if (r.method == "POST" && r.query.count("uploads")) {
    // Upload ids count up from upload-1 for the life of this fake.
    res.set_content("<InitiateMultipartUploadResult><Bucket>" + bucket + "</Bucket><Key>" + key +
                        "</Key><UploadId>upload-" + std::to_string(++uploads_) +
                        "</UploadId></InitiateMultipartUploadResult>",
                    "application/xml");
  } else if (r.method == "POST" && r.query.count("uploadId")) {
    res.set_content("<CompleteMultipartUploadResult><Key>" + key + "</Key></CompleteMultipartUploadResult>",
                    "application/xml");
  } else if (r.method == "PUT" && r.query.count("partNumber")) {
    const int part = std::stoi(r.query["partNumber"]);
    auto f = part_failures_.find(part);
    if (f != part_failures_.end() && f->second != 0) {
      if (f->second > 0) --f->second;
      res.status = 500;
      res.set_content("<Error><Code>InternalError</Code></Error>", "application/xml");
      return;
    }
    // Each part's ETag names its number, e.g. part 3 → "etag-3", so the completion body can be
    // checked.
    res.set_header("ETag", "\"etag-" + std::to_string(part) + "\"");
  } else if (r.method == "PUT") {
    res.set_header("ETag", "\"object\"");
  } else if (r.method == "DELETE") {
    res.status = 204;
  } else if (r.method == "HEAD" && !key.empty() && head_status_ != 0) {
    res.status = head_status_;
  } else {
    // Any other request, including POST without uploads or uploadId, gets 404.
    res.status = 404;
  }
}

}  // namespace fmtest
