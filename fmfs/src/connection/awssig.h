// Request signatures of S3-style services: AWS Signature Version 4 (Authorization header and
// pre-signed URL) and Version 2 (Authorization header). Static operations only; the signers
// read a request's URL, query parameters, headers, content type and method, and write only
// headers (and the presigner query parameters).
//
// Signature V4 follows the published procedure with these rules of ours, which the callers
// prepare their requests for:
//   - the canonical URI is the URL's path as it stands (callers percent-encode object keys with
//     quote_uri), never normalised: the S3 way;
//   - query parameter names are written as they stand, values escaped;
//   - every header on the request is signed, values trimmed of leading and trailing spaces
//     (inner runs of spaces are kept);
//   - the payload hash is the request's "x-amz-content-sha256" header.
// Signature V2 follows the published S3 procedure ("AWS key:signature" over method,
// Content-MD5, content type, date, x-amz headers and the resource with its sub-resources).
#pragma once

#include <ctime>
#include <string>

namespace fm {

class HTTPConnectionRequest;

// Hexadecimal text to bytes, two characters per byte; a last single character is read alone.
std::string HexToBytes(const std::string& text);

class AWSSIG {
 public:
  static const std::string AWS4;          // "AWS4", prefix of the V4 signing key
  static const std::string AWS4_REQUEST;  // "aws4_request", end of the credential scope
  static constexpr const char* kAlgorithmV4 = "AWS4-HMAC-SHA256";
  static constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

  // A URL in four pieces: lower-cased protocol and host (a port stays in the host), the path
  // up to "?" in its own case, the query after "?". Without "://" only the protocol is set.
  struct url {
    explicit url(const std::string& text);
    std::string protocol;
    std::string host;
    std::string path;
    std::string query;
  };

  // --- Signature V4 -----------------------------------------------------------------------

  // Sets "x-amz-date" from one clock reading, then "Authorization". Note the argument order:
  // service before region.
  static void sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                       const std::string& secret_key, const std::string& service,
                                       const std::string& region);
  // The same at a given time.
  static void sign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                       const std::string& secret_key, const std::string& service,
                                       const std::string& region, time_t now);

  // The "Authorization" value; the payload hash is the request's "x-amz-content-sha256" header
  // (empty when it has none).
  static std::string calculate_authorization_header_v4(const HTTPConnectionRequest& request, time_t time,
                                                       const std::string& access_key_id,
                                                       const std::string& secret_key,
                                                       const std::string& region, const std::string& service);
  // The same with an explicit payload hash.
  static std::string calculate_authorization_header_v4(const HTTPConnectionRequest& request, time_t time,
                                                       const std::string& access_key_id,
                                                       const std::string& secret_key,
                                                       const std::string& region, const std::string& service,
                                                       const std::string& payload_hash);

  // Adds the pre-signing query parameters ("X-Amz-Algorithm", "X-Amz-Credential",
  // "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders", with temporary credentials also
  // "X-Amz-Security-Token", and last "X-Amz-Signature") and the header "host"; returns the
  // signature. The request must carry no other header: every header is signed while the URL
  // names only "host".
  static std::string presign_complete_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                                 const std::string& secret_key, const std::string& service,
                                                 const std::string& region, const std::string& expires,
                                                 const std::string& session_token = {});
  // The same at a given time and with a given payload hash.
  static std::string presign_request_v4(HTTPConnectionRequest& request, const std::string& access_key_id,
                                        const std::string& secret_key, const std::string& service,
                                        const std::string& region, const std::string& expires,
                                        const std::string& session_token, time_t now,
                                        const std::string& payload_hash = kUnsignedPayload);

  // Hexadecimal V4 signature of the request (the presigner's; the access key id is not used).
  static std::string calculate_authorization_signature(const HTTPConnectionRequest& request, time_t time,
                                                       const std::string& access_key_id,
                                                       const std::string& secret_key, const std::string& region,
                                                       const std::string& service,
                                                       const std::string& payload_hash = kUnsignedPayload);

  static std::string canonical_request_v4(const HTTPConnectionRequest& request, const std::string& payload_hash);
  static std::string canonical_uri_v4(const HTTPConnectionRequest& request);
  static std::string canonical_query_string_v4(const HTTPConnectionRequest& request);
  static std::string canonical_headers_v4(const HTTPConnectionRequest& request);
  static std::string signed_headers_v4(const HTTPConnectionRequest& request);
  static std::string credential_scope_v4(time_t time, const std::string& region, const std::string& service);
  static std::string string_to_sign_v4(const std::string& canonical_request, time_t time,
                                       const std::string& region, const std::string& service);
  // Raw 32-byte signing key.
  static std::string signing_key_v4(const std::string& secret_key, time_t time, const std::string& region,
                                    const std::string& service);

  // --- Signature V2 -----------------------------------------------------------------------

  // Sets "x-amz-date" (RFC 1123 form; it stands for the Date header in the string to sign)
  // and "Authorization".
  static void sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key_id,
                                       const std::string& secret_key);
  static void sign_complete_request_v2(HTTPConnectionRequest& request, const std::string& access_key_id,
                                       const std::string& secret_key, time_t now);
  // "AWS " access key id ":" Base64 HMAC-SHA1 of the string to sign. The dates come from the
  // request's headers.
  static std::string calculate_authorization_header_v2(const HTTPConnectionRequest& request,
                                                       const std::string& access_key_id,
                                                       const std::string& secret_key);
  static std::string string_to_sign_v2(const HTTPConnectionRequest& request);
  static std::string canonical_amz_headers_v2(const HTTPConnectionRequest& request);
  static std::string canonical_resource_v2(const HTTPConnectionRequest& request);

  // --- Supporting operations ----------------------------------------------------------------

  static std::string ISO8601_date(time_t time);  // "%Y%m%dT%H%M%SZ", UTC
  static std::string utc_yyyymmdd(time_t time);  // "%Y%m%d", UTC
  static std::string RFC1123_date(time_t time);  // "%a, %d %b %Y %H:%M:%S GMT", English names
  static std::string EncodeHMACSHA256(const std::string& key, const std::string& data, bool hex);
  static std::string EncodeHMACSHA1(const std::string& key, const std::string& data, bool hex);
  static std::string Base64(const std::string& bytes);
  // Without leading and trailing space characters (spaces only).
  static std::string trim(const std::string& text);
  // First component of a path: "/" -> "", "/bucket/a/b" -> "bucket".
  static std::string container_from_path(const std::string& path);
  static std::string hashed_empty_payload();
  static std::string hashed_string_payload(const std::string& text);
  static std::string string_to_hex(const std::string& bytes);  // upper-case digits
};

}  // namespace fm
