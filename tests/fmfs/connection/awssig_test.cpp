// Request signatures: the published Signature V4 suite, agreement with botocore for S3 and KMS
// requests signed through the connection, and the Signature V2 string to sign.
#include "connection/awssig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "connection/HTTPConnection.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "support/test_support.h"
#include "null_http_connection.h"

namespace fm {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The published Signature V4 suite, kept beside this test.
fs::path vectors_dir() { return fmtest::source_dir() / "tests" / "fmfs" / "connection" / "fixtures" / "aws-sigv4"; }

// The zero-initialised tm means fields missing from the text stay zero, and timegm reads the
// parsed fields as UTC, so the machine's local time zone never shifts the result.
time_t parse_utc(const std::string& text) {  // "2015-08-30T12:36:00Z"
  struct tm tm {};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

// --- The published Signature V4 suite ------------------------------------------------------

struct VectorRequest {
  std::string method, path, raw_query, body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_continuation = false;
};

// Splits a raw HTTP request into request line, header lines up to the first empty line, and the
// body, which is everything after that empty line read verbatim, newlines included.
VectorRequest parse_request(const std::string& text) {
  VectorRequest r;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The first and last spaces bound the target, so a target with spaces survives: "GET /a b
  // HTTP/1.1" gives method "GET" and target "/a b".
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  // With no '?', q is npos and substr keeps the whole target as the path, leaving raw_query empty.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  while (std::getline(in, line) && !line.empty()) {
    // A line starting with whitespace or holding no colon is not stored; it only marks the case,
    // which not_applicable then turns away.
    if (line[0] == ' ' || line[0] == '\t' || line.find(':') == std::string::npos) {
      r.has_continuation = true;
      continue;
    }
    size_t colon = line.find(':');
    // The name ends at the first colon and the value keeps everything after it unchanged,
    // including any leading space or later colons.
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.body = rest;
  return r;
}

// Why a published case does not apply to our signer, or empty when it does.
std::string not_applicable(const json& context, const VectorRequest& r) {
  // Checks run in a fixed order and the first reason found is the one reported.
  if (r.has_continuation) return "folded header lines";
  for (size_t i = 0; i < r.headers.size(); ++i) {
    for (size_t j = i + 1; j < r.headers.size(); ++j) {
      // Names are compared without regard to case, so "Host" and "host" count as a repeat.
      if (strcasecmp(r.headers[i].first.c_str(), r.headers[j].first.c_str()) == 0) return "repeated header";
    }
  }
  // Only cases whose context asks for normalisation and whose path holds "/." or "//" are turned
  // away; other odd paths are still tested.
  if (context.value("normalize", false) &&
      (r.path.find("/.") != std::string::npos || r.path.find("//") != std::string::npos)) {
    return "paths are signed as they stand, never normalised";
  }
  for (unsigned char c : r.raw_query) {
    // Any byte at or above 0x80 anywhere in the raw query, name or value, excludes the case.
    if (c >= 0x80) return "query names are written as they stand";
  }
  return {};
}

struct Case {
  std::string name;
  json context;
  VectorRequest request;
  std::string host;
};

// Loads every fixture folder as a case, appending "name: reason" to skipped for each one
// not_applicable turns away.
std::vector<Case> load_cases(std::vector<std::string>& skipped) {
  std::vector<Case> cases;
  fs::path root = vectors_dir();
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory()) dirs.push_back(entry.path());
  }
  // directory_iterator gives no set order, so the folders are sorted to make case order and the
  // skipped report repeatable.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    Case c;
    c.name = dir.filename().string();
    c.context = json::parse(fmtest::read_file(dir / "context.json"));
    c.request = parse_request(fmtest::read_file(dir / "request.txt"));
    std::string why = not_applicable(c.context, c.request);
    if (!why.empty()) {
      skipped.push_back(c.name + ": " + why);
      continue;
    }
    for (const auto& [name, value] : c.request.headers) {
      // Repeated headers were already excluded, so at most one Host header is found; without one,
      // host stays empty and the URL built from it has no host.
      if (strcasecmp(name.c_str(), "Host") == 0) c.host = value;
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The request as the engine would hold it: the path percent-encoded (quote_uri), query names as
// they stand and values unescaped.
HTTPConnectionRequest engine_request(const Case& c, bool with_headers) {
  // The query ends up in a map keyed by name, so a repeated name keeps only its last value.
  HTTPConnectionRequest request;
  request.method = c.request.method;
  request.url = "https://" + c.host + quote_uri(c.request.path);
  std::string raw = c.request.raw_query;
  size_t start = 0;
  // Example: "a=1&b" gives a -> "1" and b -> ""; a trailing '&' leaves start at the end and adds
  // no empty item.
  while (start < raw.size()) {
    size_t end = raw.find('&', start);
    std::string item = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = item.find('=');
    // The name is kept as written while the value is unescaped, so the signer must escape values
    // itself to reproduce the published canonical query.
    request.query[item.substr(0, eq)] = eq == std::string::npos ? "" : unquote_uri(item.substr(eq + 1));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (with_headers) {
    for (const auto& [name, value] : c.request.headers) request.headers[name] = value;
  }
  request.body = c.request.body;
  return request;
}

std::string expected(const Case& c, const std::string& file) {
  return fmtest::read_file(vectors_dir() / c.name / file);
}

// Returns everything after "Authorization:" on the first line starting with it, unchanged, or
// empty when there is none.
std::string authorization_line(const std::string& signed_request) {
  std::istringstream in(signed_request);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 only matches at the start of the line, so this is a prefix test.
    if (line.rfind("Authorization:", 0) == 0) return line.substr(strlen("Authorization:"));
  }
  return {};
}

TEST(SigV4Vectors, EveryApplicableCasePasses) {
  std::vector<std::string> skipped;
  std::vector<Case> cases = load_cases(skipped);
  for (const std::string& s : skipped) std::cout << "not applicable: " << s << "\n";
  // A floor on the number of cases catches a loader that found the wrong folder and would
  // otherwise pass with nothing tested.
  ASSERT_GE(cases.size(), 25u) << "the loader found too few cases";
  int presigned_cases = 0;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& creds = c.context["credentials"];
    const std::string ak = creds["access_key_id"], sk = creds["secret_access_key"];
    const std::string token = creds.value("token", "");
    const bool omit_token = c.context.value("omit_session_token", false);
    const std::string region = c.context["region"], service = c.context["service"];
    const time_t when = parse_utc(c.context["timestamp"]);
    // The body's hash is computed once and used for the canonical request, the string to sign and
    // the pre-signed signature alike.
    const std::string payload = AWSSIG::hashed_string_payload(c.request.body);

    // Header signing.
    HTTPConnectionRequest request = engine_request(c, true);
    // The token header is set before signing so it is covered by the signature, unless the case
    // asks for it to be left out.
    if (!token.empty() && !omit_token) request.headers["X-Amz-Security-Token"] = token;
    std::string authorization;
    // Cases flagged sign_body go through the full signer, which sets its own date and signature
    // headers.
    if (c.context.value("sign_body", false)) {
      // The payload hash travels in its header, as S3 requests carry it.
      request.headers["x-amz-content-sha256"] = payload;
      AWSSIG::sign_complete_request_v4(request, ak, sk, service, region, when);
      authorization = request.headers["Authorization"];
      // The signature is taken out so that recomputing the canonical request below sees the same
      // headers that were signed.
      request.headers.erase("Authorization");
    } else {
      // Here the date header is set by hand, since calculate_authorization_header_v4 only computes
      // the header value from what the request already carries.
      request.headers["X-Amz-Date"] = AWSSIG::ISO8601_date(when);
      authorization = AWSSIG::calculate_authorization_header_v4(request, when, ak, sk, region, service, payload);
    }
    const std::string canonical = AWSSIG::canonical_request_v4(request, payload);
    EXPECT_EQ(canonical, expected(c, "header-canonical-request.txt"));
    EXPECT_EQ(AWSSIG::string_to_sign_v4(canonical, when, region, service), expected(c, "header-string-to-sign.txt"));
    EXPECT_EQ(authorization, authorization_line(expected(c, "header-signed-request.txt")));

    // Query signing (pre-signed URL). Our URLs sign the host alone.
    const std::string query_canonical = expected(c, "query-canonical-request.txt");
    // Matches when host is the only signed header, whether another parameter follows it or it ends
    // the query line.
    if (query_canonical.find("X-Amz-SignedHeaders=host&") == std::string::npos &&
        query_canonical.find("X-Amz-SignedHeaders=host\n") == std::string::npos) {
      std::cout << "not applicable to pre-signed URLs: " << c.name << ": signs more headers than host\n";
      continue;
    }
    ++presigned_cases;
    HTTPConnectionRequest presigned = engine_request(c, false);
    const std::string expires = std::to_string(c.context["expiration_in_seconds"].get<int>());
    std::string signature = AWSSIG::presign_request_v4(presigned, ak, sk, service, region, expires,
                                                       omit_token ? "" : token, when, payload);
    EXPECT_EQ(signature, expected(c, "query-signature.txt"));
    // The signature parameter is dropped so the recomputed canonical request covers only the
    // parameters that were signed.
    presigned.query.erase("X-Amz-Signature");
    EXPECT_EQ(AWSSIG::canonical_request_v4(presigned, payload), query_canonical);
  }
  // At least 20 cases must reach the pre-signed check, so a change that skips them all fails here.
  EXPECT_GE(presigned_cases, 20);
}

// --- Agreement with botocore -----------------------------------------------------------------

struct S3Case {
  std::string name;
  std::string method;
  std::string url;  // engine form: path percent-encoded
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // set by the caller before the engine signs
  std::string content_type;
  std::string region_option;
  std::string session_token;
  std::string body;
};

const time_t kFixedTime = 1709618828;  // 2024-03-05T06:07:08Z
// Passed to clock::set_now_for_testing so the connection signs at the same moment handed to
// botocore.
time_t fixed_now() { return kFixedTime; }

json botocore(const json& cases) {
  // The cases go to the script as one JSON document and its output is parsed as a JSON array;
  // json::parse throws if the script printed anything else.
  fmtest::RunResult r = fmtest::run(
      {"python3", (fmtest::source_dir() / "tests/fmfs/connection/botocore_sign.py").string()}, cases.dump());
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out);
}

class SigV4Botocore : public ::testing::Test {
 protected:
  // Setting the clock in SetUp and clearing it in TearDown keeps the fixed time from leaking into
  // other tests.
  void SetUp() override { clock::set_now_for_testing(fixed_now); }
  void TearDown() override { clock::set_now_for_testing(nullptr); }
};

TEST_F(SigV4Botocore, S3AndKmsRequestsSignedByTheConnectionAgree) {
  // Row fields follow S3Case order: name, method, URL, query, headers, content type, region
  // option, session token, body.
  const std::vector<S3Case> table = {
      {"listing", "GET", "https://s3.amazonaws.com/photos",
       {{"delimiter", "/"}, {"prefix", "2024/trip to the sea/"}, {"marker", "2024/a+b=c.jpg"}}, {}, "", "", "", ""},
      {"versions listing, region by header", "GET", "https://s3.eu-west-1.amazonaws.com/photos",
       {{"versions", ""}, {"prefix", "a"}}, {{"x-amz-bucket-region", "eu-west-1"}}, "", "us-west-2", "", ""},
      {"upload with length and type", "PUT", "https://s3.amazonaws.com/photos/docs/r%C3%A9sum%C3%A9%20final.pdf", {},
       {{"Content-Length", "1048576"}}, "application/pdf", "", "", ""},
      {"copy with storage class", "PUT", "https://s3.amazonaws.com/photos/b.txt", {},
       {{"x-amz-copy-source", "/photos/a%20b.txt"}, {"x-amz-storage-class", "STANDARD_IA"}}, "", "", "", ""},
      {"temporary credentials", "GET", "https://s3.us-west-2.amazonaws.com/photos/a.txt", {}, {}, "", "us-west-2",
       "FwoGZXIvYXdzEBYaDK+token/with=chars", ""},
      {"multipart start", "POST", "https://s3.amazonaws.com/photos/big.iso", {{"uploads", ""}}, {}, "", "", "", ""},
      {"multipart part", "PUT", "https://s3.amazonaws.com/photos/big.iso",
       {{"partNumber", "3"}, {"uploadId", "VXBsb2FkIElE/+x=="}}, {{"Content-Length", "250000000"}}, "", "", "", ""},
      {"delete", "DELETE", "https://s3.ap-southeast-2.amazonaws.com/photos/old%20file", {}, {}, "", "ap-southeast-2",
       "", ""},
      {"object metadata", "HEAD", "https://s3.amazonaws.com/photos/a.txt", {}, {}, "", "", "", ""},
      {"bucket settings with digest", "PUT", "https://s3.amazonaws.com/photos", {{"cors", ""}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "application/xml", "", "", ""},
  };
  json cases = json::array();
  std::vector<std::string> ours;
  for (const S3Case& t : table) {
    // A fresh connection per row keeps one row's region option and token from carrying over to the
    // next.
    fmtest::NullHTTPConnection c;
    c.auth_kind = 8;
    c.access_key = "AKIDEXAMPLE";
    c.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    c.session_token = t.session_token;
    if (!t.region_option.empty()) c.options["region"] = t.region_option;
    HTTPConnectionRequest request(t.url, t.query);
    request.method = t.method;
    request.headers = t.headers;
    // As the request engine does before it authorizes.
    if (!t.content_type.empty()) request.headers["Content-Type"] = t.content_type;
    c.authorize_request(request);
    ours.push_back(request.headers["Authorization"]);

    // The region given to botocore: us-east-1 by default, the region option when set, and the
    // bucket-region header over both; the second row has option us-west-2 and header eu-west-1, so
    // eu-west-1.
    std::string region = t.region_option.empty() ? "us-east-1" : t.region_option;
    if (t.headers.count("x-amz-bucket-region")) region = t.headers.at("x-amz-bucket-region");
    json headers = t.headers;
    // The request signed above never had Accept set, so the two signatures can only agree if the
    // connection's signing accounts for this Accept header too.
    headers["Accept"] = "*/*";
    if (!t.content_type.empty()) headers["Content-Type"] = t.content_type;
    json query = json::array();
    for (const auto& [k, v] : t.query) query.push_back({k, v});
    AWSSIG::url parts(t.url);
    cases.push_back({{"mode", "header"}, {"method", t.method}, {"host", parts.host}, {"path", parts.path},
                     {"query", query}, {"headers", headers}, {"service", "s3"}, {"region", region},
                     {"access_key", c.access_key}, {"secret_key", c.secret_key}, {"token", t.session_token},
                     {"time", kFixedTime}});
  }

  // A KMS listing with temporary credentials: service "kms", the digest of "{}" as payload.
  {
    fmtest::NullHTTPConnection c;
    c.auth_kind = 8;
    c.access_key = "AKIDEXAMPLE";
    c.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    c.session_token = "FwoGZXIvYXdzEBYaDK+token";
    HTTPConnectionRequest request("https://kms.eu-central-1.amazonaws.com/", {});
    request.method = "POST";
    // A body of "{}" makes the payload hash that of those two bytes, which botocore also receives
    // as the content hash header.
    request.body = "{}";
    request.headers = {{"X-Amz-Target", "TrentService.ListAliases"}, {"x-amz-bucket-region", "eu-central-1"},
                       {"Content-Type", "application/x-amz-json-1.1"}};
    c.authorize_request(request);
    ours.push_back(request.headers["Authorization"]);
    // The bucket-region header is consumed by authorization and is not part of what botocore
    // signs.
    EXPECT_EQ(request.headers.count("x-amz-bucket-region"), 0u);
    cases.push_back({{"mode", "header"}, {"method", "POST"}, {"host", "kms.eu-central-1.amazonaws.com"},
                     {"path", "/"}, {"body", "{}"},
                     {"headers",
                      {{"X-Amz-Target", "TrentService.ListAliases"},
                       {"Content-Type", "application/x-amz-json-1.1"},
                       {"x-amz-content-sha256", AWSSIG::hashed_string_payload("{}")}}},
                     {"service", "kms"}, {"region", "eu-central-1"}, {"access_key", c.access_key},
                     {"secret_key", c.secret_key}, {"token", c.session_token}, {"time", kFixedTime}});
  }

  json theirs = botocore(cases);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    // Indices past the table belong to the single KMS case appended last.
    SCOPED_TRACE(i < table.size() ? table[i].name : "kms");
    EXPECT_EQ(ours[i], theirs[i]["authorization"].get<std::string>());
  }
}

TEST_F(SigV4Botocore, PresignedUrlsAgreeAndCarryTheSessionToken) {
  struct P {
    std::string url;
    std::map<std::string, std::string> query;
    std::string region, expires, token;
  };
  const std::vector<P> table = {
      {"https://s3.amazonaws.com/photos/a%20b.jpg", {}, "us-east-1", "3600", ""},
      {"https://s3.eu-west-1.amazonaws.com/photos/2024/%C3%A9t%C3%A9.png", {{"versionId", "3/L4kqtJl+cs"}},
       "eu-west-1", "604800", ""},
      {"https://s3.us-west-2.amazonaws.com/photos/x", {}, "us-west-2", "60", "FwoGZXIvYXdzEBYaDK+token/x="},
  };
  json cases = json::array();
  std::vector<std::string> ours;
  for (const P& p : table) {
    HTTPConnectionRequest request(p.url, p.query);
    // Signs with the clock fixed in SetUp, so botocore is handed the same time.
    ours.push_back(AWSSIG::presign_complete_request_v4(request, "AKIDEXAMPLE", "secret/key+", "s3", p.region,
                                                       p.expires, p.token));
    // Pre-signing adds six query parameters, or seven when a session token is given, to those the
    // caller set.
    EXPECT_EQ(request.query.size(), p.query.size() + (p.token.empty() ? 6 : 7));
    EXPECT_EQ(request.headers.count("host"), 1u);
    if (!p.token.empty()) {
      // The token travels unchanged in the URL, slashes, plus and equals signs included.
      EXPECT_EQ(request.query["X-Amz-Security-Token"], p.token);
    }
    json query = json::array();
    for (const auto& [k, v] : p.query) query.push_back({k, v});
    AWSSIG::url parts(p.url);
    cases.push_back({{"mode", "presign"}, {"method", "GET"}, {"host", parts.host}, {"path", parts.path},
                     {"query", query}, {"service", "s3"}, {"region", p.region}, {"access_key", "AKIDEXAMPLE"},
                     {"secret_key", "secret/key+"}, {"token", p.token}, {"time", kFixedTime},
                     {"expires", p.expires}});
  }
  json theirs = botocore(cases);
  ASSERT_EQ(theirs.size(), ours.size());
  // The index is printed on failure because these rows have no names.
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]["signature"].get<std::string>()) << i;
}

TEST(SigV4, ConnectionSignsForTheRightRegionAndDropsAnOldSignature) {
  fmtest::NullHTTPConnection c;
  c.auth_kind = 8;
  c.access_key = "AK";
  c.secret_key = "SK";
  // Takes the request by value, so each call signs a fresh copy and plain can be reused across
  // calls.
  auto scope_of = [&](HTTPConnectionRequest request) {
    c.authorize_request(request);
    const std::string& a = request.headers["Authorization"];
    EXPECT_EQ(request.headers.count("host") + request.headers.count("Accept"), 0u) << "helper headers stay off";
    EXPECT_EQ(a.find("authorization"), std::string::npos) << "an old signature is not signed";
    // From "Credential=AK/<8-digit date>/us-east-1/s3/...", the first slash plus ten skips the
    // slash, the date and its slash, leaving the text up to "/s3/", here "us-east-1".
    return a.substr(a.find('/') + 10, a.find("/s3/") - a.find('/') - 10);
  };
  HTTPConnectionRequest plain("https://s3.amazonaws.com/b", {});
  // With no region option and no bucket-region header the scope falls back to us-east-1.
  EXPECT_EQ(scope_of(plain), "us-east-1");
  c.options["region"] = "eu-west-3";
  EXPECT_EQ(scope_of(plain), "eu-west-3");
  HTTPConnectionRequest redirected = plain;
  redirected.headers["x-amz-bucket-region"] = "ap-south-1";
  redirected.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=stale";  // a request sent again
  // The bucket-region header wins over the region option, and the stale Authorization header
  // already on the request is not folded into the new signature.
  EXPECT_EQ(scope_of(redirected), "ap-south-1");
}

// --- Signature V2 ----------------------------------------------------------------------------

TEST(SigV2, StringToSignCoversDigestTypeDateAmzHeadersAndSubresources) {
  struct T {
    std::string name, method, url;
    std::map<std::string, std::string> query, headers;
    std::string content_type, expected;
  };
  // Every row signs at kFixedTime, whose RFC 1123 form is this string, so it appears as the
  // x-amz-date line of each expected string.
  const std::string date = "Tue, 05 Mar 2024 06:07:08 GMT";
  // Each expected string is method, Content-MD5, Content-Type, an empty date line (x-amz-date is
  // present), the sorted x-amz headers, then the resource with only sub-resources kept.
  const std::vector<T> table = {
      {"empty content type", "GET", "http://127.0.0.1:4568/photos/a.jpg", {}, {}, "",
       "GET\n\n\n\nx-amz-date:" + date + "\n/photos/a.jpg"},
      {"digest and type", "PUT", "http://127.0.0.1:4568/photos", {{"cors", ""}},
       {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "application/xml",
       "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\napplication/xml\n\nx-amz-date:" + date + "\n/photos?cors"},
      {"own query uploads", "POST", "http://127.0.0.1:4568/photos/big?uploads", {}, {}, "",
       "POST\n\n\n\nx-amz-date:" + date + "\n/photos/big?uploads"},
      {"part upload", "PUT", "http://127.0.0.1:4568/photos/big", {{"partNumber", "3"}, {"uploadId", "U/1"}}, {}, "",
       "PUT\n\n\n\nx-amz-date:" + date + "\n/photos/big?partNumber=3&uploadId=U/1"},
      {"listing parameters are not sub-resources", "GET", "http://127.0.0.1:4568/photos",
       {{"prefix", "a"}, {"delimiter", "/"}, {"versions", ""}, {"acl", ""}}, {}, "",
       "GET\n\n\n\nx-amz-date:" + date + "\n/photos?acl&versions"},
      {"default encryption", "PUT", "http://127.0.0.1:4568/photos", {{"encryption", ""}}, {}, "application/xml",
       "PUT\n\napplication/xml\n\nx-amz-date:" + date + "\n/photos?encryption"},
      {"amz headers lower-cased and sorted", "PUT", "http://127.0.0.1:4568/photos/b",
       {}, {{"X-Amz-Meta-Zeta", " z "}, {"x-amz-copy-source", "/photos/a"}, {"Content-Type", "text/plain"}}, "",
       "PUT\n\ntext/plain\n\nx-amz-copy-source:/photos/a\nx-amz-date:" + date + "\nx-amz-meta-zeta:z\n/photos/b"},
      {"virtual-hosted bucket", "GET", "https://photos.s3.eu-west-1.amazonaws.com/a.jpg", {}, {}, "",
       "GET\n\n\n\nx-amz-date:" + date + "\n/photos/a.jpg"},
  };
  for (const T& t : table) {
    SCOPED_TRACE(t.name);
    HTTPConnectionRequest request(t.url, t.query);
    request.method = t.method;
    request.headers = t.headers;
    request.content_type = t.content_type;
    AWSSIG::sign_complete_request_v2(request, "AK", "SK", kFixedTime);
    EXPECT_EQ(AWSSIG::string_to_sign_v2(request), t.expected);
    // The header is "AWS ", the access key, a colon, then the base64 of the HMAC-SHA1 of the
    // expected string keyed with the secret.
    EXPECT_EQ(request.headers["Authorization"],
              "AWS AK:" + AWSSIG::Base64(AWSSIG::EncodeHMACSHA1("SK", t.expected, false)));
  }
  // A Date header counts only when no x-amz-date is there.
  HTTPConnectionRequest dated("http://h/b", {});
  // This request is never signed, so it has no x-amz-date and the Date header fills the date line,
  // with empty digest and type lines before it.
  dated.headers["Date"] = date;
  EXPECT_EQ(AWSSIG::string_to_sign_v2(dated), "GET\n\n\n" + date + "\n/b");
}

TEST(SigV2, ConnectionSignsSessionTokenAndSuppressesTheFormContentType) {
  fmtest::NullHTTPConnection c;
  c.auth_kind = 7;
  c.access_key = "AK";
  c.secret_key = "SK";
  // The token goes into an x-amz-security-token header, and as an x-amz header it is also in the
  // string to sign.
  c.session_token = "TOKEN";
  HTTPConnectionRequest request("http://127.0.0.1:4568/photos/a", {});
  request.method = "DELETE";
  c.authorize_request(request);
  EXPECT_EQ(request.headers["x-amz-security-token"], "TOKEN");
  EXPECT_EQ(request.headers["Content-Type"], "") << "libcurl must not add a form type the signature lacks";
  EXPECT_NE(AWSSIG::string_to_sign_v2(request).find("x-amz-security-token:TOKEN\n"), std::string::npos);
  // Like Signature V4 signing, V2 leaves no host or Accept header on the request.
  EXPECT_EQ(request.headers.count("host") + request.headers.count("Accept"), 0u);
}

// --- Pieces -----------------------------------------------------------------------------------

TEST(AwsSigPieces, UrlsHexDatesAndContainers) {
  // Scheme and host are lower-cased and the port kept, while the path keeps its case and its
  // percent-encoding.
  AWSSIG::url u("HTTPS://S3.Example.COM:8443/Bucket/Key%20A?uploads&x=1");
  EXPECT_EQ(u.protocol, "https");
  EXPECT_EQ(u.host, "s3.example.com:8443");
  EXPECT_EQ(u.path, "/Bucket/Key%20A");
  EXPECT_EQ(u.query, "uploads&x=1");
  AWSSIG::url bare("no scheme here");
  // Without "://" the whole text lands in protocol and the other parts stay empty.
  EXPECT_EQ(bare.protocol, "no scheme here");
  EXPECT_TRUE(bare.host.empty() && bare.path.empty() && bare.query.empty());

  HTTPConnectionRequest root("https://s3.amazonaws.com", {});
  // An empty path is signed as "/".
  EXPECT_EQ(AWSSIG::canonical_uri_v4(root), "/");
  HTTPConnectionRequest q("https://h/b", {{"prefix", "a b/c"}, {"versions", ""}});
  // Values are percent-encoded with '/' as %2F and a space as %20, and an empty value still gets
  // its '='.
  EXPECT_EQ(AWSSIG::canonical_query_string_v4(q), "prefix=a%20b%2Fc&versions=");

  EXPECT_EQ(HexToBytes(""), "");
  EXPECT_EQ(HexToBytes("0aff"), std::string("\x0a\xff", 2));
  EXPECT_EQ(AWSSIG::ISO8601_date(0), "19700101T000000Z");
  EXPECT_EQ(AWSSIG::RFC1123_date(kFixedTime), "Tue, 05 Mar 2024 06:07:08 GMT");
  EXPECT_EQ(AWSSIG::container_from_path("/"), "");
  EXPECT_EQ(AWSSIG::container_from_path("/photos/2020/a.jpg"), "photos");
  EXPECT_EQ(AWSSIG::container_from_path("/photos"), "photos");
  // Only outer spaces go; the spaces inside stay.
  EXPECT_EQ(AWSSIG::trim("  a  b  "), "a  b");
  EXPECT_EQ(AWSSIG::trim("   "), "");
  // Hex is written in upper case, two digits per byte.
  EXPECT_EQ(AWSSIG::string_to_hex("\x01\xab"), "01AB");
  EXPECT_EQ(AWSSIG::hashed_empty_payload(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace fm
