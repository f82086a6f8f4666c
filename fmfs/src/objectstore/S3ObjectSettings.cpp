// S3 object administration: an object's ACL and metadata, changes of its encryption or storage
// class (a copy onto itself), restores of archived objects, shareable (pre-signed) URLs, and the
// KMS key and alias lists of a bucket's region.
#include <charconv>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "connection/awssig.h"
#include "connection/utils.h"
#include "objectstore/S3Connection.h"
#include "objectstore/S3Xml.h"
#include "platform/settings.h"

namespace fm {
namespace {

constexpr char kError[] = "error";
constexpr char kKmsFailure[] = R"({"status": "error"})";
constexpr char kKmsNoLocation[] = R"({"error": "couldn't get bucket location"})";

// A copy onto itself answers 200 and may still fail inside its body.
bool copied(const HTTPConnectionResponse& response) {
  return response.success && !s3::is_error_document(response.body);
}

std::optional<int64_t> whole_number(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string S3Connection::getACL(const std::string& path) {
  auto response = settings_request(path, false, "acl", [](HTTPConnectionRequest&) {});
  if (response.success) return response.body;
  if (sent(response)) get_credentials();
  return kError;
}

std::string S3Connection::getObjectMetadata(const std::string& path) {
  auto response = settings_request(path, false, {}, [](HTTPConnectionRequest& r) { r.method = "HEAD"; });
  if (!response.success) {
    if (sent(response)) get_credentials();
    return kError;
  }
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  return headers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string S3Connection::initiate_glacier_restore(const std::string& path, const std::string& tier,
                                                   const std::string& days) {
  std::string tier_name;
  if (tier == "expedited") tier_name = "Expedited";
  else if (tier == "bulk") tier_name = "Bulk";
  else if (tier == "standard") tier_name = "Standard";
  // The restored copy stays for the days asked for; 5 when the value is not a positive number.
  std::optional<int64_t> day_count = whole_number(days);
  const std::string kept = day_count && *day_count > 0 ? std::to_string(*day_count) : "5";

  auto response = settings_request(path, false, "restore", [&](HTTPConnectionRequest& r) {
    r.method = "POST";
    r.content_type = "application/xml";
    if (!tier_name.empty()) {
      r.body = "<RestoreRequest><Days>" + kept + "</Days><GlacierJobParameters><Tier>" + tier_name +
               "</Tier></GlacierJobParameters></RestoreRequest>";
    }
  });
  if (response.success) return "initiated";
  if (sent(response)) get_credentials();
  return response.body;
}

// A copy onto itself takes the source's metadata and content type, but its storage class and
// encryption only from the request's own headers: what the request does not change is read from
// the object first and asked for again, so that one change does not undo the other.
std::optional<S3Connection::KeptSettings> S3Connection::kept_settings(const std::string& path) {
  auto response = settings_request(path, false, {}, [](HTTPConnectionRequest& r) { r.method = "HEAD"; });
  if (!response.success) {
    if (sent(response)) get_credentials();
    return std::nullopt;
  }
  KeptSettings kept;
  if (const std::string* value = header_value(response.headers, "x-amz-storage-class")) kept.storage_class = *value;
  if (const std::string* value = header_value(response.headers, "x-amz-server-side-encryption"))
    kept.encryption = *value;
  if (const std::string* value = header_value(response.headers, "x-amz-server-side-encryption-aws-kms-key-id"))
    kept.key_id = *value;
  return kept;
}

std::string S3Connection::setObjectEncryption(const std::string& path, const std::string& encryption_type,
                                              const std::string& key_id) {
  std::optional<KeptSettings> kept = kept_settings(path);
  if (!kept) return kError;
  const std::string source = quote_uri(prepend_mountpoint(path));
  auto response = settings_request(path, false, {}, [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    // "None" (the settings' word) and "NONE" ask for a copy without encryption: the service knows
    // no algorithm of that name, so no header is sent for it.
    const bool plain = encryption_type == "None" || encryption_type == "NONE";
    if (!plain) r.headers["x-amz-server-side-encryption"] = encryption_type;
    r.headers["x-amz-copy-source"] = source;
    if (!plain && !key_id.empty()) r.headers["x-amz-server-side-encryption-aws-kms-key-id"] = key_id;
    if (!kept->storage_class.empty()) r.headers["x-amz-storage-class"] = kept->storage_class;
  });
  if (copied(response)) return response.body;
  if (sent(response)) get_credentials();
  return kError;
}

std::string S3Connection::setObjectStorageClass(const std::string& path, const std::string& storage_class) {
  std::optional<KeptSettings> kept = kept_settings(path);
  if (!kept) return kError;
  const std::string source = quote_uri(prepend_mountpoint(path));
  auto response = settings_request(path, false, {}, [&](HTTPConnectionRequest& r) {
    r.method = "PUT";
    r.headers["x-amz-storage-class"] = storage_class;
    r.headers["x-amz-copy-source"] = source;
    if (!kept->encryption.empty()) r.headers["x-amz-server-side-encryption"] = kept->encryption;
    if (kept->encryption == "aws:kms" && !kept->key_id.empty())
      r.headers["x-amz-server-side-encryption-aws-kms-key-id"] = kept->key_id;
  });
  if (copied(response)) return response.body;
  if (sent(response)) get_credentials();
  return kError;
}

std::string S3Connection::signURL(const std::string& path, const std::string& expiration) {
  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request;
  request.url = address.endpoint + quote_uri(address.key);
  if (expiration == "0") return request.url;

  std::string key_id, secret, token;
  {
    std::lock_guard<std::recursive_mutex> lock(auth_mutex);
    key_id = access_key;
    secret = secret_key;
    token = session_token;
  }

  if (auth_kind.load() == kAuthS3V4) {
    std::string region = getBucketLocation("/" + S3Request::container_from_path(path));
    // Without a known region the URL is signed for the default one rather than for "error".
    if (region == kError) region = s3::kDefaultRegion;
    AWSSIG::presign_complete_request_v4(request, key_id, secret, "s3", region, expiration, token);
  } else {
    // Stores that take Signature V2 take its query form: the expiry time stands for the date.
    std::optional<int64_t> seconds = whole_number(expiration);
    if (!seconds) return kError;
    const std::string expires = std::to_string(static_cast<int64_t>(std::time(nullptr)) + *seconds);
    std::string to_sign = "GET\n\n\n" + expires + "\n";
    if (!token.empty()) to_sign += "x-amz-security-token:" + token + "\n";
    to_sign += AWSSIG::canonical_resource_v2(request);
    request.query["AWSAccessKeyId"] = key_id;
    request.query["Expires"] = expires;
    request.query["Signature"] = AWSSIG::Base64(AWSSIG::EncodeHMACSHA1(secret, to_sign, false));
    if (!token.empty()) request.query["x-amz-security-token"] = token;
  }

  std::string url = request.url;
  char separator = '?';
  for (const auto& [name, value] : request.query) {
    url += separator;
    separator = '&';
    url += name;
    std::string escaped = escape_value(value);
    if (!escaped.empty()) url += "=" + escaped;
  }
  return url;
}

std::string S3Connection::kms_list(const std::string& path, const std::string& target) {
  const std::string region = getBucketLocation(path);
  if (region == kError) return kKmsNoLocation;
  HTTPConnectionRequest request;
  request.url = settings::service("aws.kms", {{"region", region}}) + "/";
  request.method = "POST";
  request.headers["x-amz-bucket-region"] = region;
  request.headers["X-Amz-Target"] = target;
  request.content_type = "application/x-amz-json-1.1";
  request.body = "{}";  // the signer's payload hash is that of exactly these two bytes
  HTTPConnectionResponse response = _perform(request, 1, 0);
  return response.success ? response.body : kKmsFailure;
}

std::string S3Connection::listKMS(const std::string& path) { return kms_list(path, "TrentService.ListAliases"); }

std::string S3Connection::listKMSKeys(const std::string& path) { return kms_list(path, "TrentService.ListKeys"); }

}  // namespace fm
