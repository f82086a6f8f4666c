// Authorization of HTTP connections: obtaining and renewing the credentials of the connection's
// kind (OAuth 2 refresh and code exchange, Swift v1, Keystone v2, hubiC, B2 account
// authorization) and putting them on each request (bearer token, token header, S3 signatures,
// libcurl's HTTP authentication).
//
// Secrets (passwords, tokens, keys, form bodies, token replies) are never logged.
#include <easylogging++.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "connection/HTTPConnection.h"
#include "connection/awssig.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

constexpr char kInvalid[] = "invalid";
constexpr char kOAuthFailure[] = "FERRYMOUNT_CONNECT_OAUTHFAILURE";
// SHA-256 of "{}", the body of every KMS request the engine sends.
constexpr char kKmsPayloadHash[] = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
// A token is refreshed this many seconds before the service says it expires.
constexpr int64_t kExpiryMargin = 120;
constexpr int kAttempts = 3;

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void erase_header(std::map<std::string, std::string>& headers, const std::string& name) {
  const std::string wanted = lower(name);
  for (auto it = headers.begin(); it != headers.end();) {
    it = lower(it->first) == wanted ? headers.erase(it) : std::next(it);
  }
}

// One form value, percent-encoded so "+", "&", "=" and "%" in a secret reach the service intact.
std::string form_value(const std::string& text) { return escape_value(text); }

// POSTs a form to a token endpoint on a handle of its own (not through the request engine, so
// no authorization is attached) and returns the reply body; empty when nothing came back. The
// status is not examined: the reply's JSON says what happened.
std::string post_form(const std::string& endpoint, const std::string& form) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {};
  std::string body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteStringCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // As every transfer of the engine: give up when fewer than 30 bytes per second move for 30 s.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 30L);
  const std::string ca = settings::ca_bundle();
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  http_logger()->info("token request at:%v", endpoint.substr(0, endpoint.find('?')));
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    http_logger()->info("token endpoint request failed with code: %v", static_cast<int>(code));
  }
  return body;
}

// "expires_in" of a token reply: a number, or a text read as a decimal integer; anything else 0.
int64_t expires_in_seconds(const json& value) {
  if (value.is_number()) return value.get<int64_t>();
  if (value.is_string()) return std::strtoll(value.get_ref<const std::string&>().c_str(), nullptr, 10);
  return 0;
}

}  // namespace

// Runs the step of the current kind; an error is retried after 1 s and after 2 s, the third
// one goes to the caller. The kind is read afresh for every attempt.
static void run_authorization_step(HTTPConnection& c) {
  using enum HTTPConnection::AuthKind;
  for (int attempt = 1;; ++attempt) {
    try {
      switch (c.auth_kind.load()) {
        case kAuthOAuth2: c.ensure_authorization_oauth2(); break;
        case kAuthSwift1: c.ensure_authorization_swift1(); break;
        case kAuthKeystone2: c.ensure_authorization_swift2(); break;
        case kAuthHubic: c.ensure_authorization_hubic(); break;
        case kAuthB2: c.ensure_authorization_b2(); break;
        case kAuthS3V2:
        case kAuthS3V4: c.ensure_authorization_s3(); break;
        case kAuthHttpBasic: c.ensure_authorization_http_basic(); break;
        case kAuthFtp: c.ensure_authorization_ftp(); break;
        default:
          throw std::runtime_error("unknown authorization kind " + std::to_string(c.auth_kind.load()));
      }
      return;
    } catch (const std::exception& e) {
      http_logger()->info("authorization attempt %v failed: %v", attempt, e.what());
      if (attempt >= kAttempts) throw;
      clock::sleep(std::chrono::seconds(attempt));
    }
  }
}

void HTTPConnection::ensure_authorization() {
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  const bool was_authorized = authorized.load() != 0;
  run_authorization_step(*this);
  const int32_t kind = auth_kind.load();
  if (!was_authorized && authorized.load() && kind != kAuthS3V2 && kind != kAuthS3V4) {
    // First authorization of the connection: find the drive's root and ask for the quota.
    clock::sleep(std::chrono::seconds(2));
    do_set_root_id_path();
    root_object_id();
    usage();
  }
}

bool HTTPConnection::renew_authorization(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  if (!authorized.load()) return false;  // refused before sending: nothing to renew
  if (credential_generation.load() != generation) return true;  // renewed meanwhile
  switch (auth_kind.load()) {
    case kAuthOAuth2:
      if (token_endpoint.empty()) return false;  // a static token cannot be renewed
      token_expiry = 0;  // the step refreshes an expired token
      break;
    case kAuthSwift1:
    case kAuthKeystone2:
      swift_token.clear();
      break;
    case kAuthHubic:
      swift_token.clear();
      token_expiry = 0;
      break;
    case kAuthB2:
      b2_account = json();
      break;
    default:
      return false;  // signatures, basic authentication and FTP carry no token to renew
  }
  http_logger()->info("renewing authorization after 401");
  authorized = 0;
  run_authorization_step(*this);
  return authorized.load() != 0;
}

// --- OAuth 2 ---------------------------------------------------------------------------------

void HTTPConnection::ensure_authorization_oauth2() {
  // Tells the application that the OAuth sign-in must be done again and leaves the connection
  // unauthorized, so requests fail with 401 without reaching the service.
  auto failure = [this] {
    http_logger()->info("OAuth authorization failed");
    tell_ui(kOAuthFailure);
    options["authorizationCode"] = "";  // the prompt's answer, always empty
    authorized = 0;
  };
  // A token endpoint's reply (refresh grant or code exchange).
  auto take_reply = [&](const std::string& reply) {
    if (reply.empty()) return;  // nothing came back: nothing changes
    json parsed = json::parse(reply);
    if (parsed.is_object() && parsed.contains("access_token")) {
      access_token = parsed["access_token"].get<std::string>();
      ++credential_generation;
      authorized = 1;
      update_access_token(access_token);
    } else {
      failure();
      access_token = kInvalid;
      refresh_token = kInvalid;
    }
    if (parsed.is_object() && parsed.contains("expires_in")) {
      token_expiry =
          static_cast<int32_t>(clock::now() + expires_in_seconds(parsed["expires_in"]) - kExpiryMargin);
    }
    if (parsed.is_object() && parsed.contains("refresh_token")) {
      refresh_token = parsed["refresh_token"].get<std::string>();
      update_refresh_token(refresh_token);
    }
  };

  // 1, 2: a static token, or a token that is still fresh.
  if (!access_token.empty() && token_endpoint.empty() && access_token != kInvalid) return;
  if (!access_token.empty() && access_token != kInvalid && clock::now() < token_expiry) return;

  // 3: a sign-in just handed over an authorization code: exchange it (a code serves once).
  if (!option("authorizationCode").empty() && !token_endpoint.empty()) {
    std::string reply = get_refresh_token("");
    options["authorizationCode"] = "";
    take_reply(reply);
    return;
  }

  // 4: no token endpoint: the stored secret is the token.
  if (token_endpoint.empty()) {
    access_token = get_password();
    if (access_token.empty() || access_token == kInvalid) {
      access_token = kInvalid;
      update_access_token(kInvalid);
      failure();
      return;
    }
    update_access_token(access_token);
    authorized = 1;
    return;
  }

  // 5: a usable refresh token.
  if (refresh_token.empty()) {
    refresh_token = get_password();
    if (access_token == kInvalid || refresh_token == kInvalid) {
      failure();
      return;
    }
  } else if (access_token == kInvalid || refresh_token == kInvalid) {
    refresh_token = get_password();
    if (access_token == kInvalid && refresh_token == kInvalid) {
      failure();
      return;
    }
  }

  // 6, 7: the refresh grant, every value form-encoded.
  std::string form = "client_id=" + form_value(client_id);
  if (!client_secret.empty()) form += "&client_secret=" + form_value(client_secret);
  form += "&refresh_token=" + form_value(refresh_token);
  if (!scope.empty()) form += "&scope=" + form_value(scope);
  if (!resource.empty()) {
    if (resource == "oauth") resource = option("username");
    form += "&resource=" + form_value(resource);
  }
  form += "&grant_type=refresh_token";
  // 8 to 11.
  take_reply(post_form(token_endpoint, form));
}

std::string HTTPConnection::get_refresh_token(const std::string& form) {
  std::string body = form;
  if (body.empty()) {
    body = "client_id=" + form_value(client_id);
    if (!client_secret.empty()) body += "&client_secret=" + form_value(client_secret);
    body += "&redirect_uri=" + form_value(redirect_uri);
    body += "&grant_type=authorization_code&code=" + form_value(options["authorizationCode"]);
  }
  return post_form(token_endpoint, body);
}

// --- OpenStack Swift ---------------------------------------------------------------------------

void HTTPConnection::ensure_authorization_swift1() {
  // The v1 exchange: user and key in headers, token and storage URL back in headers.
  if (!swift_token.empty()) return;
  HTTPConnectionRequest request(auth_url, {});
  request.headers["X-Auth-User"] = swift_username;
  request.headers["X-Auth-Key"] = swift_password;
  HTTPConnectionResponse response = _perform(request, 0, 0);
  if (!response.success) return;
  const std::string* token = header_value(response.headers, "X-Auth-Token");
  const std::string* storage = header_value(response.headers, "X-Storage-Url");
  if (!token || !storage || token->empty() || storage->empty()) return;
  swift_token = *token;
  storage_url = *storage;
  ++credential_generation;
  authorized = 1;
}

void HTTPConnection::ensure_authorization_swift2() {
  if (!swift_token.empty()) return;
  json body;
  if (auth_url.find(settings::service("rackspace.identity_domain")) != std::string::npos) {
    body = {{"auth", {{"RAX-KSKEY:apiKeyCredentials", {{"username", swift_username}, {"apiKey", swift_password}}}}}};
  } else {
    body = {{"auth",
             {{"passwordCredentials", {{"username", swift_username}, {"password", swift_password}}},
              {"tenantName", swift_tenant}}}};
  }
  HTTPConnectionRequest request(auth_url, {});
  request.method = "POST";
  request.json_body = body;
  HTTPConnectionResponse response = _perform(request, 0, 0);
  json reply = json::parse(response.body);
  if (!response.success) return;
  if (!reply.is_object() || !reply.contains("access")) return;
  const json& access = reply.at("access");
  std::string token = access.at("token").at("id").get<std::string>();
  std::string endpoint;
  if (access.contains("serviceCatalog")) {
    const json& catalog = access.at("serviceCatalog");
    if (!catalog.is_array()) throw std::runtime_error("Keystone service catalogue is not a list");
    for (const json& entry : catalog) {
      if (!entry.is_object() || !entry.contains("type") || entry["type"] != "object-store" ||
          !entry.contains("endpoints")) {
        continue;
      }
      for (const json& ep : entry.at("endpoints")) {
        if (ep.at("region").get<std::string>() == swift_region) endpoint = ep.at("publicURL").get<std::string>();
      }
    }
  }
  swift_token = token;
  ++credential_generation;
  if (!endpoint.empty()) {
    storage_url = endpoint;
    authorized = 1;
  }
}

void HTTPConnection::ensure_authorization_hubic() {
  if (!swift_token.empty()) return;
  // The OAuth step runs with the connection's kind left at hubiC: requests of other threads
  // keep their own credentials meanwhile, and the credentials call carries the bearer token
  // in its own header.
  ensure_authorization_oauth2();
  if (access_token.empty() || access_token == kInvalid) return;
  HTTPConnectionRequest request(settings::service("hubic.api") + "/1.0/account/credentials", {});
  request.headers["Authorization"] = "Bearer " + access_token;
  HTTPConnectionResponse response = _perform(request, 0, 0);
  // Without Swift credentials the connection is not usable, whatever the OAuth step said;
  // the next request tries again.
  authorized = 0;
  if (!response.success) return;
  json reply = json::parse(response.body);
  if (reply.is_object() && reply.contains("token")) {
    swift_token = reply["token"].get<std::string>();
    storage_url = reply.at("endpoint").get<std::string>();
    ++credential_generation;
    authorized = 1;
  }
}

// --- Backblaze B2 --------------------------------------------------------------------------------

void HTTPConnection::ensure_authorization_b2() {
  if (b2_account.size() > 1) return;
  // The key id and application key as basic authentication, in the request's own header, so
  // the connection's kind never changes while other threads send requests.
  HTTPConnectionRequest request(settings::service("b2.api") + "/b2api/v2/b2_authorize_account", {});
  request.headers["Authorization"] = "Basic " + AWSSIG::Base64(http_username + ":" + http_password);
  HTTPConnectionResponse response = _perform(request, 0, 0);
  if (!response.success) return;
  b2_account = json::parse(response.body);
  ++credential_generation;
  authorized = 1;
}

void HTTPConnection::ensure_authorization_s3() { authorized = 1; }
void HTTPConnection::ensure_authorization_http_basic() { authorized = 1; }
void HTTPConnection::ensure_authorization_http_digest() { authorized = 1; }
void HTTPConnection::ensure_authorization_ftp() { authorized = 1; }

// --- Credentials on a request ------------------------------------------------------------------

void HTTPConnection::authorize_request(HTTPConnectionRequest& request) {
  // The credentials are replaced under this lock when they are renewed; reading them under it
  // keeps a request from signing with half-replaced ones. A thread that is renewing holds it
  // and may come back here for its own token request (the lock is recursive).
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  switch (auth_kind.load()) {
    case kAuthOAuth2:
      if (!access_token.empty()) request.headers["Authorization"] = "Bearer " + access_token;
      break;
    case kAuthSwift1:
    case kAuthKeystone2:
    case kAuthHubic:
      request.headers["X-Auth-Token"] = swift_token;
      break;
    case kAuthB2:
      if (!header_value(request.headers, "Authorization")) {
        request.headers["Authorization"] = b2_account.at("authorizationToken").get<std::string>();
      }
      break;
    case kAuthS3V2: {
      // A request sent again (a followed redirect) must not carry its old signature.
      erase_header(request.headers, "Authorization");
      if (!session_token.empty()) request.headers["x-amz-security-token"] = session_token;
      // libcurl sends a form content type with bodies that have none; the signature covers the
      // content type, so say "none" explicitly (an empty header line is not sent).
      if (request.content_type.empty() && !header_value(request.headers, "Content-Type") &&
          request.method != "GET" && request.method != "HEAD") {
        request.headers["Content-Type"] = "";
      }
      request.headers["host"] = AWSSIG::url(request.url).host;
      request.headers["Accept"] = "*/*";
      AWSSIG::sign_complete_request_v2(request, access_key, secret_key);
      request.headers.erase("host");
      request.headers.erase("Accept");
      break;
    }
    case kAuthS3V4: {
      std::string region = option("region").empty() ? "us-east-1" : option("region");
      erase_header(request.headers, "Authorization");
      erase_header(request.headers, "x-amz-date");
      const std::string* target = header_value(request.headers, "X-Amz-Target");
      const bool kms = request.url.rfind("https://kms.", 0) == 0 ||
                       (target && target->rfind("TrentService.", 0) == 0);
      if (kms) {
        request.headers["host"] = AWSSIG::url(request.url).host;
        erase_header(request.headers, "Accept");
        erase_header(request.headers, "Expect");
        auto it = request.headers.find("x-amz-bucket-region");
        if (it != request.headers.end()) {
          region = it->second;
          request.headers.erase(it);
        }
        request.headers["x-amz-content-sha256"] = kKmsPayloadHash;
        if (!session_token.empty()) request.headers["x-amz-security-token"] = session_token;
        AWSSIG::sign_complete_request_v4(request, access_key, secret_key, "kms", region);
        request.headers.erase("host");
        request.headers["Accept"] = "";
      } else {
        auto it = request.headers.find("x-amz-bucket-region");
        if (it != request.headers.end()) region = it->second;
        request.headers["host"] = AWSSIG::url(request.url).host;
        request.headers["Accept"] = "*/*";
        request.headers["x-amz-content-sha256"] = AWSSIG::kUnsignedPayload;
        if (!session_token.empty()) request.headers["x-amz-security-token"] = session_token;
        AWSSIG::sign_complete_request_v4(request, access_key, secret_key, "s3", region);
        request.headers.erase("host");
        request.headers.erase("Accept");
      }
      break;
    }
    case kAuthHttpBasic:
      curl_easy_setopt(request.curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(request.curl, CURLOPT_USERNAME, http_username.c_str());
      curl_easy_setopt(request.curl, CURLOPT_PASSWORD, http_password.c_str());
      break;
    case kAuthFtp:
      // No verbose output: libcurl would print the USER and PASS exchange.
      curl_easy_setopt(request.curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
      curl_easy_setopt(request.curl, CURLOPT_USERNAME, http_username.c_str());
      curl_easy_setopt(request.curl, CURLOPT_PASSWORD, http_password.c_str());
      break;
    default:
      throw std::runtime_error("unknown authorization kind " + std::to_string(auth_kind.load()));
  }
}

}  // namespace fm
