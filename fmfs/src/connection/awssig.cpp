/*
 * Builds the canonical texts of AWS Signature Version 4 and Version 2 from an
 * HTTPConnectionRequest and signs them with OpenSSL HMAC. For V4, canonical_request_v4 joins
 * method, URI, query, headers, signed-header list and payload hash; string_to_sign_v4 wraps its
 * SHA-256 with the timestamp and credential scope; signing_key_v4 derives the key from the secret
 * by chained HMACs. V2 signs method, Content-MD5, content type, date, x-amz headers and resource
 * with HMAC-SHA1, then Base64. The sign and presign entry points must put their date header or
 * query parameters on the request before computing, because the canonical texts read them back
 * from it.
 */
#include "connection/awssig.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "connection/HTTPConnection.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {

const std::string AWSSIG::AWS4 = "AWS4";
const std::string AWSSIG::AWS4_REQUEST = "aws4_request";

namespace {

// Digits indexed by a 4-bit value in string_to_hex, giving upper-case output.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ASCII only: bytes outside 'A'..'Z' pass unchanged, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Failure of the digest throws std::runtime_error rather than returning a partial hash.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return to_lower_hex(digest, length);
}

// With hex false the raw digest bytes come back, which is the form the V4 key chain feeds in as
// the next key.
std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data, bool hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &length)) {
    throw std::runtime_error("HMAC failed");
  }
  if (hex) return to_lower_hex(digest, length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The value of a header looked up without regard to case; the last match in the map's order.
const std::string* find_header(const HTTPConnectionRequest& request, const std::string& name) {
  const std::string wanted = lower(name);
  const std::string* found = nullptr;
  for (const auto& [key, value] : request.headers) {
    if (lower(key) == wanted) found = &value;
  }
  return found;
}

// A header value as Signature V4 signs it: trimmed, each inner run of spaces and tabs one
// space. Services compare against this form, so a value signed as it stands fails to verify.
std::string canonical_value_v4(const std::string& value) {
  // Leading blanks vanish because a space is only written once out is non-empty; trailing blanks
  // vanish because a pending gap is only written before a following character. Example: "  a \t b
  // " gives "a b".
  std::string out;
  out.reserve(value.size());
  bool gap = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Headers by lower-case name: when two names differ only in case, the later one in the
// request's own order wins.
std::map<std::string, std::string> lower_case_headers(const HTTPConnectionRequest& request) {
  std::map<std::string, std::string> out;
  // Values are canonicalised here, so canonical_headers_v4 and signed_headers_v4 both see the same
  // names in the same sorted order.
  for (const auto& [name, value] : request.headers) out[lower(name)] = canonical_value_v4(value);
  return out;
}

// Query parameters that name an S3 sub-resource (or a response header override) and so enter
// the Signature V2 resource.
bool is_v2_subresource(const std::string& name) {
  static const char* const kNames[] = {
      "accelerate", "acl", "analytics", "cors", "defaultObjectAcl", "delete", "encryption", "inventory",
      "lifecycle", "location", "logging", "metrics", "notification", "object-lock", "partNumber", "policy",
      "replication", "requestPayment", "restore", "select", "select-type", "storageClass", "tagging",
      "torrent", "uploadId", "uploads", "versionId", "versioning", "versions", "website",
      "response-cache-control", "response-content-disposition", "response-content-encoding",
      "response-content-language", "response-content-type", "response-expires"};
  // Linear scan with exact, case-sensitive comparison; "ACL" is not a sub-resource.
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// The bucket of a virtual-hosted AWS S3 host ("photos.s3.eu-west-1.<aws domain>" -> "photos"),
// else empty.
std::string virtual_host_bucket(const std::string& host_with_port) {
  // The port, if any, is cut before the domain test.
  std::string host = host_with_port.substr(0, host_with_port.find(':'));
  const std::string domain = "." + lower(settings::service("aws.domain"));
  // The host must be strictly longer than the configured domain and end with it, so the domain
  // alone yields no bucket.
  if (host.size() <= domain.size() || host.compare(host.size() - domain.size(), domain.size(), domain) != 0) {
    return {};
  }
  for (const char* marker : {".s3.", ".s3-"}) {
    size_t at = host.find(marker);
    // The first ".s3." match is tried before ".s3-", and a marker at position 0 is ignored.
    // Example: "photos.s3-eu-west-1.<domain>" has no ".s3." and gives "photos" from ".s3-".
    if (at != std::string::npos && at > 0) return host.substr(0, at);
  }
  return {};
}

}  // namespace

std::string HexToBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 2 + 1);
  for (size_t i = 0; i < text.size(); i += 2) {
    // std::stoul throws std::invalid_argument on a pair with no hex digit. Example: "4a1" gives
    // the bytes 0x4a and 0x01.
    out.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A fragment is not split off; it stays in path or query.
AWSSIG::url::url(const std::string& text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) {
    // Without "://" host, path and query stay empty.
    protocol = lower(text);
    return;
  }
  protocol = lower(text.substr(0, scheme_end));
  size_t host_start = scheme_end + 3;
  size_t path_start = text.find('/', host_start);
  if (path_start == std::string::npos) {
    // No path: a "?" may still end the host.
    size_t q = text.find('?', host_start);
    host = lower(text.substr(host_start, q == std::string::npos ? std::string::npos : q - host_start));
    if (q != std::string::npos) query = text.substr(q + 1);
    return;
  }
  host = lower(text.substr(host_start, path_start - host_start));
  size_t q = text.find('?', path_start);
  if (q == std::string::npos) {
    path = text.substr(path_start);
  } else {
    path = text.substr(path_start, q - path_start);
    query = text.substr(q + 1);
  }
}

// --- Signature V4 -------------------------------------------------------------------------

void AWSSIG::sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                      const std::string& secret_key, const std::string& service,
                                      const std::string& region) {
  // Reads the clock once, so the date header and the credential scope cannot fall on different
  // days.
  sign_complete_request_v4(request, access_key_id, secret_key, service, region, clock::now());
}

void AWSSIG::sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                      const std::string& secret_key, const std::string& service,
                                      const std::string& region, time_t now) {
  // Set before the Authorization value is computed because every header on the request is signed,
  // so "x-amz-date" must appear in the canonical headers; Authorization itself is added
  // afterwards.
  request.headers["x-amz-date"] = ISO8601_date(now);
  request.headers["Authorization"] =
      calculate_authorization_header_v4(request, now, access_key_id, secret_key, region, service);
}

std::string AWSSIG::calculate_authorization_header_v4(const HTTPConnectionRequest& request, time_t time,
                                                      const std::string& access_key_id,
                                                      const std::string& secret_key, const std::string& region,
                                                      const std::string& service) {
  // A missing header makes the last line of the canonical request empty.
  const std::string* payload = find_header(request, "x-amz-content-sha256");
  return calculate_authorization_header_v4(request, time, access_key_id, secret_key, region, service,
                                           payload ? *payload : std::string());
}

std::string AWSSIG::calculate_authorization_header_v4(const HTTPConnectionRequest& request, time_t time,
                                                      const std::string& access_key_id,
                                                      const std::string& secret_key, const std::string& region,
                                                      const std::string& service,
                                                      const std::string& payload_hash) {
  const std::string canonical = canonical_request_v4(request, payload_hash);
  const std::string to_sign = string_to_sign_v4(canonical, time, region, service);
  // The same time value feeds the string to sign and the key, so both use one date.
  const std::string signature = EncodeHMACSHA256(signing_key_v4(secret_key, time, region, service), to_sign, true);
  // Gives "AWS4-HMAC-SHA256 Credential=<key id>/<yyyymmdd>/<region>/<service>/aws4_request,
  // SignedHeaders=<names>, Signature=<hex>".
  return std::string(kAlgorithmV4) + " Credential=" + access_key_id + "/" + credential_scope_v4(time, region, service) +
         ", SignedHeaders=" + signed_headers_v4(request) + ", Signature=" + signature;
}

std::string AWSSIG::presign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                                const std::string& secret_key, const std::string& service,
                                                const std::string& region, const std::string& expires,
                                                const std::string& session_token) {
  return presign_request_v4(request, access_key_id, secret_key, service, region, expires, session_token,
                            clock::now());
}

std::string AWSSIG::presign_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                       const std::string& secret_key, const std::string& service,
                                       const std::string& region, const std::string& expires,
                                       const std::string& session_token, time_t now,
                                       const std::string& payload_hash) {
  // These parameters are written before signing so they enter the canonical query string;
  // X-Amz-Signature is added only after, so it is not part of what it signs.
  request.query["X-Amz-Algorithm"] = kAlgorithmV4;
  request.query["X-Amz-Credential"] = access_key_id + "/" + credential_scope_v4(now, region, service);
  request.query["X-Amz-Date"] = ISO8601_date(now);
  request.query["X-Amz-Expires"] = expires;
  // Fixed to "host", so any other header on the request would be signed by the code but not named
  // in the URL.
  request.query["X-Amz-SignedHeaders"] = "host";
  // Temporary credentials are useless without their token: it travels in the URL, signed.
  if (!session_token.empty()) request.query["X-Amz-Security-Token"] = session_token;
  // The host is the lower-cased URL host with any port, and it is the header the signature covers.
  request.headers["host"] = url(request.url).host;
  std::string signature =
      calculate_authorization_signature(request, now, access_key_id, secret_key, region, service, payload_hash);
  // The map may reorder it among the other parameters; it is added last only in time.
  request.query["X-Amz-Signature"] = signature;
  return signature;
}

std::string AWSSIG::calculate_authorization_signature(const HTTPConnectionRequest& request, time_t time,
                                                      const std::string& /*access_key_id*/,
                                                      const std::string& secret_key, const std::string& region,
                                                      const std::string& service,
                                                      const std::string& payload_hash) {
  // The payload hash defaults to UNSIGNED-PAYLOAD for presigning, since the body is not known when
  // the URL is made.
  const std::string canonical = canonical_request_v4(request, payload_hash);
  return EncodeHMACSHA256(signing_key_v4(secret_key, time, region, service),
                          string_to_sign_v4(canonical, time, region, service), true);
}

std::string AWSSIG::canonical_request_v4(const HTTPConnectionRequest& request, const std::string& payload_hash) {
  // canonical_headers_v4 ends with its own newline, so a blank line separates the header block
  // from the signed-header list.
  return request.method + "\n" + canonical_uri_v4(request) + "\n" + canonical_query_string_v4(request) + "\n" +
         canonical_headers_v4(request) + "\n" + signed_headers_v4(request) + "\n" + payload_hash;
}

std::string AWSSIG::canonical_uri_v4(const HTTPConnectionRequest& request) {
  std::string path = url(request.url).path;
  return path.empty() ? "/" : path;
}

std::string AWSSIG::canonical_query_string_v4(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& [name, value] : request.query) {  // the map keeps byte order of names
    if (!out.empty()) out += "&";
    // Names are written unescaped and only values go through escape_value; an empty query gives an
    // empty line.
    out += name + "=" + escape_value(value);
  }
  return out;
}

std::string AWSSIG::canonical_headers_v4(const HTTPConnectionRequest& request) {
  std::string out;
  for (const auto& [name, value] : lower_case_headers(request)) out += name + ":" + value + "\n";
  return out;
}

std::string AWSSIG::signed_headers_v4(const HTTPConnectionRequest& request) {
  std::string out;
  // Uses the same lower-cased, sorted map as canonical_headers_v4, so the list matches the header
  // block name for name.
  for (const auto& entry : lower_case_headers(request)) {
    if (!out.empty()) out += ";";
    out += entry.first;
  }
  return out;
}

std::string AWSSIG::credential_scope_v4(time_t time, const std::string& region, const std::string& service) {
  // Example: "<yyyymmdd>/eu-west-1/s3/aws4_request"; the date is the UTC day of the request time.
  return utc_yyyymmdd(time) + "/" + region + "/" + service + "/" + AWS4_REQUEST;
}

std::string AWSSIG::string_to_sign_v4(const std::string& canonical_request, time_t time, const std::string& region,
                                      const std::string& service) {
  // Four lines: algorithm, full timestamp, scope, and the lower-case hex SHA-256 of the canonical
  // request.
  return std::string(kAlgorithmV4) + "\n" + ISO8601_date(time) + "\n" + credential_scope_v4(time, region, service) +
         "\n" + sha256_hex(canonical_request);
}

std::string AWSSIG::signing_key_v4(const std::string& secret_key, time_t time, const std::string& region,
                                   const std::string& service) {
  // Each step uses the previous raw digest as key: date, then region, then service, then
  // "aws4_request".
  std::string key = EncodeHMACSHA256(AWS4 + secret_key, utc_yyyymmdd(time), false);
  key = EncodeHMACSHA256(key, region, false);
  key = EncodeHMACSHA256(key, service, false);
  return EncodeHMACSHA256(key, AWS4_REQUEST, false);
}

// --- Signature V2 -------------------------------------------------------------------------

void AWSSIG::sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key_id,
                                      const std::string& secret_key) {
  // One clock reading is used for both the date header and the signature.
  sign_complete_request_v2(request, access_key_id, secret_key, clock::now());
}

void AWSSIG::sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key_id,
                                      const std::string& secret_key, time_t now) {
  // The request time goes out as "x-amz-date" rather than "Date": services then leave the date
  // line of the string to sign empty and sign the header among the x-amz headers, and no proxy
  // or library can rewrite it.
  request.headers["x-amz-date"] = RFC1123_date(now);
  // Computed after the date is set, since string_to_sign_v2 reads the dates back from the headers.
  request.headers["Authorization"] = calculate_authorization_header_v2(request, access_key_id, secret_key);
}

std::string AWSSIG::calculate_authorization_header_v2(const HTTPConnectionRequest& request,
                                                      const std::string& access_key_id,
                                                      const std::string& secret_key) {
  // The 20-byte HMAC-SHA1 digest encodes as 28 Base64 characters.
  return "AWS " + access_key_id + ":" + Base64(EncodeHMACSHA1(secret_key, string_to_sign_v2(request), false));
}

std::string AWSSIG::string_to_sign_v2(const HTTPConnectionRequest& request) {
  std::string out = request.method + "\n";
  const std::string* md5 = find_header(request, "Content-MD5");
  // A missing Content-MD5 still leaves its empty line, keeping the line positions fixed.
  out += (md5 ? trim(*md5) : std::string()) + "\n";
  // The request's own content type wins; the header is used only when that is empty.
  std::string content_type = request.content_type;
  if (content_type.empty()) {
    if (const std::string* header = find_header(request, "Content-Type")) content_type = trim(*header);
  }
  out += content_type + "\n";
  const std::string* date = find_header(request, "Date");
  // The date line is empty when "x-amz-date" is present (it is signed among the x-amz headers) or
  // when there is no Date header.
  out += (find_header(request, "x-amz-date") || !date ? std::string() : trim(*date)) + "\n";
  out += canonical_amz_headers_v2(request);
  // The resource ends the string with no newline after it.
  out += canonical_resource_v2(request);
  return out;
}

std::string AWSSIG::canonical_amz_headers_v2(const HTTPConnectionRequest& request) {
  std::map<std::string, std::string> amz;
  for (const auto& [name, value] : request.headers) {
    std::string key = lower(name);
    // rfind at position 0 is a prefix test on the lower-cased name.
    if (key.rfind("x-amz-", 0) != 0) continue;
    auto [it, fresh] = amz.emplace(key, trim(value));
    // Names equal after lower-casing merge into one comma-joined value in the order the request's
    // headers iterate. Example: "X-Amz-Meta-A: 1" and "x-amz-meta-a: 2" give "x-amz-meta-a:1,2".
    if (!fresh) it->second += "," + trim(value);
  }
  std::string out;
  for (const auto& [name, value] : amz) out += name + ":" + value + "\n";
  return out;
}

std::string AWSSIG::canonical_resource_v2(const HTTPConnectionRequest& request) {
  url parts(request.url);
  std::string out;
  std::string bucket = virtual_host_bucket(parts.host);
  // For a virtual-hosted host the bucket comes back into the resource, since it is absent from the
  // path.
  if (!bucket.empty()) out = "/" + bucket;
  out += parts.path.empty() ? "/" : parts.path;

  // Sub-resources from the URL's own query text and from the query parameters, by name.
  std::map<std::string, std::string> subresources;
  size_t start = 0;
  // Items are split at "&"; an item without "=" is a name with an empty value.
  while (start < parts.query.size()) {
    size_t end = parts.query.find('&', start);
    std::string item = parts.query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    if (is_v2_subresource(name)) subresources[name] = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    // Stops after the last item, including a query with no "&".
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& [name, value] : request.query) {
    // Parameters from the request's query map override same-named items from the URL text.
    if (is_v2_subresource(name)) subresources[name] = value;
  }
  char separator = '?';
  for (const auto& [name, value] : subresources) {
    out += separator;
    out += name;
    // An empty value signs as a bare name. Example: URL query "uploadId=5&x=1" plus parameter
    // partNumber "2" gives "/obj?partNumber=2&uploadId=5".
    if (!value.empty()) out += "=" + value;
    separator = '&';
  }
  return out;
}

// --- Supporting operations ----------------------------------------------------------------

std::string AWSSIG::ISO8601_date(time_t time) { return format_utc(time, "%Y%m%dT%H%M%SZ"); }

std::string AWSSIG::utc_yyyymmdd(time_t time) { return format_utc(time, "%Y%m%d"); }

std::string AWSSIG::RFC1123_date(time_t time) {
  // Fixed English names keep the header independent of the process locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  // A time gmtime_r cannot convert yields an empty date string.
  if (!::gmtime_r(&time, &tm)) return {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string AWSSIG::EncodeHMACSHA256(const std::string& key, const std::string& data, bool hex) {
  return hmac(EVP_sha256(), key, data, hex);
}

std::string AWSSIG::EncodeHMACSHA1(const std::string& key, const std::string& data, bool hex) {
  return hmac(EVP_sha1(), key, data, hex);
}

std::string AWSSIG::Base64(const std::string& bytes) {
  // Each 3 input bytes give 4 characters, rounded up, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Example: 20 bytes need 28 characters and a 29-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Drops the NUL slot, leaving only the encoded characters.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string AWSSIG::trim(const std::string& text) {
  // Only the space character is trimmed; tabs stay.
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};  // a value of spaces only signs as empty
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string AWSSIG::container_from_path(const std::string& path) { return fm::container_from_path(path); }

// The hash that goes in "x-amz-content-sha256" for a request with no body.
std::string AWSSIG::hashed_empty_payload() { return sha256_hex(""); }

std::string AWSSIG::hashed_string_payload(const std::string& text) { return sha256_hex(text); }

std::string AWSSIG::string_to_hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xAF becomes "AF".
    out.push_back(kUpperHex[c >> 4]);
    out.push_back(kUpperHex[c & 0x0f]);
  }
  return out;
}

}  // namespace fm
