// Authorization schemes against local fakes of the token services (HTTPS with the test CA):
// the OAuth 2 refresh grant with expiry, rotation into the keychain and the failure prompt;
// Keystone v2, hubiC and B2 account authorization; renewal after a 401, once. No secret may
// show in the engine log or on standard output.
#include <easylogging++.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "connection/HTTPConnection.h"
#include "connection/awssig.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "services/Nativity.h"
#include "platform/keychain.h"
#include "platform/settings.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "null_http_connection.h"

namespace fm {
namespace {

using json = nlohmann::json;

// --- Test clock and prompt capture -----------------------------------------------------------

std::atomic<time_t> g_now{1700000000};
// Tests move time by assigning g_now, and the clock hook reads it; the atomic keeps a read from
// another thread whole.
time_t test_now() { return g_now.load(); }
// Pauses the engine would wait out, such as between retries, return at once so the tests stay
// fast; one test swaps in a recorder instead.
void no_sleep(std::chrono::milliseconds) {}

std::mutex g_prompts_mutex;
std::vector<std::string> g_prompts;
// The callback gets a pointer and a length, so the string is built from both rather than read up
// to a terminator.
void capture_prompt(const char* text, unsigned long length) {
  std::lock_guard<std::mutex> lock(g_prompts_mutex);
  g_prompts.emplace_back(text, static_cast<size_t>(length));
}
// Returns a copy taken under the lock, so a test can search it while other threads keep recording.
std::vector<std::string> prompts() {
  std::lock_guard<std::mutex> lock(g_prompts_mutex);
  return g_prompts;
}

// --- The fake services ---------------------------------------------------------------------

// One HTTPS server standing in for a token endpoint, a Keystone identity service, the hubiC
// API, the B2 authorization endpoint and a storage API that accepts only the currently valid
// token. Handlers run on the server's threads; the test reads what they recorded.
class FakeServices {
 public:
  // Every route is registered before start(). The handlers lock the mutex because they run on
  // server threads while the test reads the same fields.
  FakeServices() {
    httplib::Server& http = server_.http();
    // Scripted replies are used up front first; once none are left, the reply has no access_token,
    // so valid_token stays as it was. A reply that carries an access_token makes it the only token
    // the storage API accepts.
    http.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      token_forms.push_back(req.params);
      json reply = token_replies.empty() ? json{{"error", "no more replies"}} : token_replies.front();
      if (!token_replies.empty()) token_replies.erase(token_replies.begin());
      if (reply.contains("access_token")) valid_token = reply["access_token"];
      res.set_content(reply.dump(), "application/json");
    });
    // Each call issues ks-token-N, where N is the number of bodies received, so the first token is
    // ks-token-1. The catalogue puts an empty compute entry first, and in object-store RegionTwo
    // comes before RegionOne, so a client that takes the first endpoint gets the wrong address.
    http.Post("/v2.0/tokens", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      keystone_bodies.push_back(json::parse(req.body));
      valid_token = "ks-token-" + std::to_string(keystone_bodies.size());
      json endpoint = {{"region", "RegionOne"}, {"publicURL", base() + "/v1/AUTH_demo"}};
      json other = {{"region", "RegionTwo"}, {"publicURL", "https://elsewhere.invalid/v1"}};
      json reply = {{"access",
                     {{"token", {{"id", valid_token}}},
                      {"serviceCatalog",
                       json::array({{{"type", "compute"}, {"endpoints", json::array()}},
                                    {{"type", "object-store"}, {"endpoints", json::array({other, endpoint})}}})}}}};
      res.set_content(reply.dump(), "application/json");
    });
    // Only this exact user and key pass. Each success mints v1-token-N and gives the storage
    // address in a header, not a body.
    http.Get("/auth/v1.0", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      if (req.get_header_value("X-Auth-User") != "tester" || req.get_header_value("X-Auth-Key") != "v1-key-7") {
        res.status = 401;
        return;
      }
      valid_token = "v1-token-" + std::to_string(++swift1_calls);
      res.set_header("X-Auth-Token", valid_token);
      res.set_header("X-Storage-Url", base() + "/v1/AUTH_test");
    });
    // Every call is counted, refused ones included, and the count becomes the token suffix. A call
    // passes only with the bearer token currently valid, which is the OAuth access token just
    // issued; the Swift token then replaces it.
    http.Get("/1.0/account/credentials", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      ++hubic_credential_calls;
      if (req.get_header_value("Authorization") != "Bearer " + valid_token) {
        res.status = 401;
        return;
      }
      valid_token = "hubic-swift-" + std::to_string(hubic_credential_calls);
      res.set_content(json{{"token", valid_token}, {"endpoint", base() + "/swift"}, {"expires", "2030-01-01"}}.dump(),
                      "application/json");
    });
    // The Authorization header is recorded but not checked, so the test compares it afterwards.
    http.Get("/b2api/v2/b2_authorize_account", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      b2_authorizations.push_back(req.get_header_value("Authorization"));
      valid_token = "b2-account-token-" + std::to_string(b2_authorizations.size());
      res.set_content(json{{"accountId", "acc"}, {"authorizationToken", valid_token}, {"apiUrl", base()},
                           {"downloadUrl", base()}}
                          .dump(),
                      "application/json");
    });
    // The storage API: any path under /api, /v1, /swift or /b2api/v2/b2_list_buckets.
    auto storage = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      ++storage_calls;
      // Takes Authorization first and falls back to X-Auth-Token. The Bearer prefix is stripped so
      // OAuth and Swift tokens compare the same way. With no header and an empty valid_token, the
      // empty strings match and the request passes.
      std::string carried = req.get_header_value("Authorization");
      if (carried.empty()) carried = req.get_header_value("X-Auth-Token");
      if (carried.rfind("Bearer ", 0) == 0) carried = carried.substr(7);
      if (revoked || carried != valid_token) {
        res.status = 401;
        res.set_content(R"({"code":"expired_auth_token","status":401})", "application/json");
        return;
      }
      res.set_content("ok", "text/plain");
    };
    // The pattern covers any path under /api/, /v1/ or /swift/.
    http.Get(R"(/(api|v1|swift)/.*)", storage);
    http.Get("/b2api/v2/b2_list_buckets", storage);
    http.set_keep_alive_max_count(1);  // no idle connection holds the server at stop
    server_.start();
  }
  // Builds on the port the loopback server picked, with https, so every client must trust the test
  // CA.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }

  std::mutex mutex;
  std::vector<json> token_replies;  // answered in order
  // One entry per token request, in arrival order, holding the decoded form fields.
  std::vector<httplib::Params> token_forms;
  std::vector<json> keystone_bodies;
  std::vector<std::string> b2_authorizations;
  int hubic_credential_calls = 0;
  int swift1_calls = 0;
  // Counts refused calls too, so a difference across one request shows whether it was sent again.
  int storage_calls = 0;
  std::string valid_token;
  bool revoked = false;  // the storage API refuses every token (a service that keeps saying 401)

  // The service revokes the current token: the next storage call is refused until a new token
  // is issued.
  void expire_token() {
    // Taken under the lock because the handlers read valid_token on server threads.
    std::lock_guard<std::mutex> lock(mutex);
    valid_token = "revoked";
  }

 private:
  fmtest::LoopbackServer server_{"the fake services"};  // last: stops before the state its handlers use goes away
};

// --- Fixture: clock, prompts, log and standard output captured and searched for secrets ------

class AuthTest : public ::testing::Test {
 protected:
  // The engine is pointed at the test CA through this environment variable so it accepts the
  // fakes' certificate.
  void SetUp() override {
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    clock::set_now_for_testing(test_now);
    clock::set_sleep_for_testing(no_sleep);
    // Reset after the hooks are installed, since an earlier test may have moved the clock.
    g_now = 1700000000;
    {
      std::lock_guard<std::mutex> lock(g_prompts_mutex);
      g_prompts.clear();
    }
    set_prompt_callback(capture_prompt);
    // The prompts the tests look for carry the prefix DRIVE-1, the id given here and in each
    // connection's options.
    nativity_ = std::make_unique<Nativity>("", "DRIVE-1", nullptr, "");
    nativity = nativity_.get();

    dir_ = std::make_unique<fmtest::TempDir>("auth");
    log_file_ = (dir_->path() / "engine.log").string();
    el::Configurations conf;
    conf.setToDefault();
    // The http logger writes both to a file in the temporary directory and to standard output, so
    // TearDown can search both.
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::Filename, log_file_);
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    el::Loggers::reconfigureLogger("http", conf);

    // Flushing first keeps earlier buffered output out of the capture file. dup keeps the real
    // standard output, and dup2 points descriptor 1 at the file. Closing the FILE afterwards
    // leaves descriptor 1 open.
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    stdout_file_ = (dir_->path() / "stdout.txt").string();
    FILE* f = std::fopen(stdout_file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }

  void TearDown() override {
    // Standard output is restored before the files are read, so the echo below reaches the real
    // output and not the capture file.
    std::fflush(stdout);
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    // Flushes pending log lines to disk before the file is read.
    el::Loggers::flushAll();
    const std::string out = fmtest::read_file(stdout_file_);
    const std::string log = fmtest::read_file(log_file_);
    std::cout << out;  // what the engine showed, for the record
    nativity = nullptr;
    set_prompt_callback(nullptr);
    clock::set_now_for_testing(nullptr);
    clock::set_sleep_for_testing(nullptr);
    ::unsetenv("FERRYMOUNT_TLS_CA_BUNDLE");
    // A skipped test logs nothing, so the non-empty check would fail with no cause.
    if (IsSkipped()) return;
    EXPECT_FALSE(log.empty()) << "the engine logged nothing: the check below would prove nothing";
    // Each secret is searched for as a plain substring of both captures.
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(out.find(secret), std::string::npos) << "a secret reached standard output";
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the engine log";
    }
  }

  HTTPConnectionResponse get(fmtest::NullHTTPConnection& c, const std::string& url) {
    return c._perform(HTTPConnectionRequest(url, {}), 1, 0);
  }

  // Each test fills this before sending requests; TearDown checks it.
  std::vector<std::string> secrets_;
  std::unique_ptr<Nativity> nativity_;
  std::unique_ptr<fmtest::TempDir> dir_;
  std::string log_file_, stdout_file_;
  int saved_stdout_ = -1;
};

// Addresses that carry credentials in their query (upload sessions, signed links) reach the log
// without it, whether the request succeeds or fails.
TEST_F(AuthTest, LoggedAddressesLeaveTheirQueryOut) {
  FakeServices fake;
  fmtest::NullHTTPConnection c;
  c.options = {{"id", "DRIVE-1"}};
  secrets_ = {"query-secret-1", "query-secret-2"};
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    // With no token and no header on the request, the fake's empty comparison lets the first
    // request pass; expire_token then makes the second fail.
    fake.valid_token.clear();  // a request without credentials is let through
  }
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake.base() + "/api/ok?sig=query-secret-1", {}), 0, 0).status, 200);
  fake.expire_token();
  EXPECT_EQ(c._perform(HTTPConnectionRequest(fake.base() + "/api/no?sig=query-secret-2", {}), 0, 0).status, 401);
}

// --- OAuth 2 -------------------------------------------------------------------------------

TEST_F(AuthTest, OAuthTokenUsedUntilExpiryRefreshedRotatedAndFailingCleanly) {
  // keychain::store needs the session bus.
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no D-Bus session for the keyring";
  FakeServices fake;
  // A random host keeps this keychain entry apart from entries left by other runs.
  const std::string host = "oauth-" + random_string(8) + ".example";
  const std::string first_refresh = "rt-1+/=&%x";  // survives the form only if encoded
  ASSERT_EQ(keychain::store(host, "alice", first_refresh), keychain::Status::ok);

  // A backend takes its OAuth client from the settings, never from constants of its own.
  ::setenv("FERRYMOUNT_OAUTH_HUBIC_CLIENT_ID", "client-id-1", 1);
  ::setenv("FERRYMOUNT_OAUTH_HUBIC_CLIENT_SECRET", "client s3cr+t&=", 1);
  fmtest::NullHTTPConnection c;
  c.auth_kind = 0;
  // The refresh token is not set on the connection; the first form proves it is read from the
  // keychain under this host and username.
  c.options = {{"id", "DRIVE-1"}, {"host", host}, {"username", "alice"}, {"boldsync", ""}};
  c.token_endpoint = fake.base() + "/oauth/token";
  // settings::get returns the values set through the environment variables above.
  c.client_id = settings::get("oauth.hubic.client_id");
  c.client_secret = settings::get("oauth.hubic.client_secret");
  // "client+s3cr" is the start of the secret as form encoding writes it, with the space turned
  // into a plus, so neither the raw nor the encoded form may leak.
  secrets_ = {first_refresh, "client s3cr+t&=", "client+s3cr", "at-first", "at-second", "at-third", "rt-rotated"};

  // Used in order. The first reply rotates the refresh token. The second gives expires_in as text
  // and no refresh token. The third is plain. The fourth has no access token.
  fake.token_replies = {{{"access_token", "at-first"}, {"expires_in", 3600}, {"refresh_token", "rt-rotated"}},
                        {{"access_token", "at-second"}, {"expires_in", "3600"}},
                        {{"access_token", "at-third"}, {"expires_in", 3600}},
                        {{"error", "invalid_grant"}}};
  const time_t t0 = g_now;

  // There is no access token yet, so this first request sets off the refresh.
  EXPECT_EQ(get(c, fake.base() + "/api/a").status, 200);
  ASSERT_EQ(fake.token_forms.size(), 1u);
  // The fake compares decoded fields, so this matches only if the characters survived form
  // encoding.
  EXPECT_EQ(fake.token_forms[0].find("refresh_token")->second, first_refresh);
  EXPECT_EQ(fake.token_forms[0].find("client_secret")->second, "client s3cr+t&=");
  EXPECT_EQ(fake.token_forms[0].find("client_id")->second, "client-id-1");
  EXPECT_EQ(fake.token_forms[0].find("grant_type")->second, "refresh_token");
  EXPECT_EQ(keychain::find(host, "alice").password, "rt-rotated") << "a rotated refresh token goes to the keychain";

  // The first expiry is t0 + 3600 − 120 = t0 + 3480, so at t0 + 3479 the token is kept and no new
  // form arrives.
  g_now = t0 + 3479;  // still fresh: 3600 s less a 120 s margin
  EXPECT_EQ(get(c, fake.base() + "/api/b").status, 200);
  EXPECT_EQ(fake.token_forms.size(), 1u);

  g_now = t0 + 3480;  // due: refreshed with the rotated token; "expires_in" as text counts
  EXPECT_EQ(get(c, fake.base() + "/api/c").status, 200);
  ASSERT_EQ(fake.token_forms.size(), 2u);
  EXPECT_EQ(fake.token_forms[1].find("refresh_token")->second, "rt-rotated");
  // Traced: t0 + 3480 + 3600 − 120 = t0 + 6960, from the text "3600".
  EXPECT_EQ(c.token_expiry, t0 + 3480 + 3600 - 120);
  EXPECT_EQ(keychain::find(host, "alice").password, "rt-rotated") << "a reply without one keeps it";

  // The service drops the token early: one 401, one refresh, the request sent again.
  fake.expire_token();
  const int calls_before = fake.storage_calls;
  EXPECT_EQ(get(c, fake.base() + "/api/d").status, 200);
  EXPECT_EQ(fake.token_forms.size(), 3u);
  // Two storage calls: the refused one and the one sent again after the refresh.
  EXPECT_EQ(fake.storage_calls - calls_before, 2);

  // The next refresh answers without an access token: the failure prompt, and a clean 401.
  fake.expire_token();
  // The fourth scripted reply has no access_token, so the refresh fails and the refused request
  // stands.
  HTTPConnectionResponse refused = get(c, fake.base() + "/api/e");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.success, 0);
  std::vector<std::string> said = prompts();
  EXPECT_NE(std::find(said.begin(), said.end(), "DRIVE-1:FERRYMOUNT_CONNECT_OAUTHFAILURE"), said.end());
  EXPECT_EQ(c.authorized.load(), 0);
  EXPECT_EQ(c.access_token, "invalid");
  // Access tokens reach the application through the prompt callback only.
  EXPECT_NE(std::find(said.begin(), said.end(), "DRIVE-1:FERRYMOUNT_UPDATE_ACCESS_TOKEN:at-first"), said.end());

  keychain::remove(host, "alice");
  ::unsetenv("FERRYMOUNT_OAUTH_HUBIC_CLIENT_ID");
  ::unsetenv("FERRYMOUNT_OAUTH_HUBIC_CLIENT_SECRET");
}

// This connection has no refresh token, only an authorization code in its options, so the first
// call exchanges the code.
TEST_F(AuthTest, AuthorizationCodeIsExchangedOnceAndExpiryValuesAreRead) {
  FakeServices fake;
  fmtest::NullHTTPConnection c;
  c.options = {{"id", "DRIVE-1"}, {"authorizationCode", "code/1+2"}};
  c.token_endpoint = fake.base() + "/oauth/token";
  c.client_id = "cid";
  secrets_ = {"code/1+2", "at-code", "rt-code"};
  fake.token_replies = {{{"access_token", "at-code"}, {"refresh_token", "rt-code"}, {"expires_in", true}}};
  // Called directly, with no request to send.
  c.ensure_authorization();
  ASSERT_EQ(fake.token_forms.size(), 1u);
  EXPECT_EQ(fake.token_forms[0].find("grant_type")->second, "authorization_code");
  EXPECT_EQ(fake.token_forms[0].find("code")->second, "code/1+2");
  EXPECT_EQ(fake.token_forms[0].find("redirect_uri")->second, HTTPConnection::kRedirectUri);
  EXPECT_EQ(c.access_token, "at-code");
  EXPECT_EQ(c.refresh_token, "rt-code");
  EXPECT_EQ(c.token_expiry, g_now - 120) << "a boolean expires_in counts as 0";
  // The code is cleared from the options, so a later authorization cannot send it a second time.
  EXPECT_EQ(c.option("authorizationCode"), "") << "a code serves once";
  EXPECT_EQ(c.authorized.load(), 1);
}

// --- Keystone v2, hubiC, B2 ----------------------------------------------------------------

TEST_F(AuthTest, KeystoneTokenAndStorageUrlFromTheCatalogueRenewedOnceAfter401) {
  FakeServices fake;
  fmtest::NullHTTPConnection c;
  c.auth_kind = 4;
  c.options = {{"id", "DRIVE-1"}};
  c.auth_url = fake.base() + "/v2.0/tokens";
  c.swift_username = "demo";
  c.swift_password = "keystone-pass-9";
  c.swift_tenant = "demo-tenant";
  c.swift_region = "RegionOne";
  secrets_ = {"keystone-pass-9", "ks-token-1", "ks-token-2", "ks-token-3"};

  // Keystone is authorized up front here, and the storage address comes from the catalogue reply.
  c.ensure_authorization();
  ASSERT_EQ(fake.keystone_bodies.size(), 1u);
  EXPECT_EQ(fake.keystone_bodies[0]["auth"]["passwordCredentials"]["password"], "keystone-pass-9");
  EXPECT_EQ(fake.keystone_bodies[0]["auth"]["tenantName"], "demo-tenant");
  EXPECT_EQ(c.swift_token, "ks-token-1");
  EXPECT_EQ(c.storage_url, fake.base() + "/v1/AUTH_demo") << "the endpoint of our region, not the first";
  EXPECT_EQ(get(c, c.storage_url + "/photos").status, 200);
  EXPECT_EQ(fake.keystone_bodies.size(), 1u) << "the token is kept";

  fake.expire_token();
  // The 401 brings one new Keystone request and ks-token-2, and the same address then succeeds.
  EXPECT_EQ(get(c, c.storage_url + "/photos").status, 200);
  EXPECT_EQ(fake.keystone_bodies.size(), 2u);
  EXPECT_EQ(c.swift_token, "ks-token-2");

  // A service that refuses every token: one renewal, one more try, then the 401 stands.
  fake.revoked = true;
  const int calls_before = fake.storage_calls;
  // The second Keystone request's 401 is not followed by a further renewal: three bodies and two
  // storage calls in all.
  EXPECT_EQ(get(c, c.storage_url + "/photos").status, 401);
  EXPECT_EQ(fake.keystone_bodies.size(), 3u);
  EXPECT_EQ(fake.storage_calls - calls_before, 2);
}

TEST_F(AuthTest, SwiftV1TokenAndStorageUrlFromTheReplyHeadersRenewedAfter401) {
  FakeServices fake;
  fmtest::NullHTTPConnection c;
  c.auth_kind = 3;
  c.options = {{"id", "DRIVE-1"}};
  c.auth_url = fake.base() + "/auth/v1.0";
  c.swift_username = "tester";
  c.swift_password = "v1-key-7";
  secrets_ = {"v1-key-7", "v1-token-1", "v1-token-2"};
  // No explicit authorization call: the first request authorizes itself and learns the storage
  // address from the reply headers.
  EXPECT_EQ(get(c, fake.base() + "/v1/AUTH_test/photos").status, 200);
  EXPECT_EQ(c.storage_url, fake.base() + "/v1/AUTH_test");
  fake.expire_token();
  EXPECT_EQ(get(c, c.storage_url + "/photos").status, 200);
  // One call per token: the first request, then the renewal after the 401.
  EXPECT_EQ(fake.swift1_calls, 2);
  EXPECT_EQ(c.swift_token, "v1-token-2");
}

TEST_F(AuthTest, HubicRefreshesOAuthThenFetchesSwiftCredentialsRenewedAfter401) {
  FakeServices fake;
  ::setenv("FERRYMOUNT_SERVICE_HUBIC_API", fake.base().c_str(), 1);
  fmtest::NullHTTPConnection c;
  c.auth_kind = 5;
  c.options = {{"id", "DRIVE-1"}};
  c.token_endpoint = fake.base() + "/oauth/token";
  c.client_id = "hubic-client";
  c.refresh_token = "hubic-refresh-1";
  secrets_ = {"hubic-refresh-1", "hubic-at-1", "hubic-at-2", "hubic-swift-1", "hubic-swift-2"};
  fake.token_replies = {{{"access_token", "hubic-at-1"}, {"expires_in", 3600}},
                        {{"access_token", "hubic-at-2"}, {"expires_in", 3600}}};

  // The refresh yields hubic-at-1, then the credentials call with that bearer yields
  // hubic-swift-1, which the storage route accepts.
  EXPECT_EQ(get(c, fake.base() + "/swift/default").status, 200);
  EXPECT_EQ(c.auth_kind.load(), 5);
  EXPECT_EQ(c.swift_token, "hubic-swift-1");
  EXPECT_EQ(c.storage_url, fake.base() + "/swift");
  EXPECT_EQ(fake.token_forms.size(), 1u);

  fake.expire_token();
  // expire_token makes the old access token fail as well, so the renewal must refresh OAuth before
  // the credentials call. Two credential calls in all mean none was refused on the way.
  EXPECT_EQ(get(c, fake.base() + "/swift/default").status, 200);
  EXPECT_EQ(c.swift_token, "hubic-swift-2");
  EXPECT_EQ(fake.hubic_credential_calls, 2);
  EXPECT_EQ(fake.token_forms.size(), 2u);
  ::unsetenv("FERRYMOUNT_SERVICE_HUBIC_API");
}

TEST_F(AuthTest, B2AccountAuthorizedOnceWithBasicAuthAndRenewedAfter401) {
  FakeServices fake;
  ::setenv("FERRYMOUNT_SERVICE_B2_API", fake.base().c_str(), 1);
  fmtest::NullHTTPConnection c;
  c.auth_kind = 6;
  c.options = {{"id", "DRIVE-1"}};
  c.http_username = "key-id";
  c.http_password = "b2-application-key";
  // The encoded Basic header is a credential too, so it is searched for as well.
  secrets_ = {"b2-application-key", "b2-account-token-1", "b2-account-token-2",
              AWSSIG::Base64("key-id:b2-application-key")};

  c.ensure_authorization();
  // The second call finds the kept account reply and sends nothing.
  c.ensure_authorization();
  ASSERT_EQ(fake.b2_authorizations.size(), 1u) << "authorized once, the reply kept";
  EXPECT_EQ(fake.b2_authorizations[0], "Basic " + AWSSIG::Base64("key-id:b2-application-key"));
  EXPECT_EQ(c.auth_kind.load(), 6);
  // The API address comes from the account reply, which here is the fake itself.
  const std::string api = c.b2_account["apiUrl"];
  EXPECT_EQ(get(c, api + "/b2api/v2/b2_list_buckets").status, 200);

  // A request with its own Authorization keeps it.
  HTTPConnectionRequest own(api + "/b2api/v2/b2_list_buckets", {});
  own.headers["Authorization"] = "upload-url-token";
  // A request that already carries Authorization, such as one to an upload address, keeps its own
  // value.
  c.authorize_request(own);
  EXPECT_EQ(own.headers["Authorization"], "upload-url-token");

  fake.expire_token();
  EXPECT_EQ(get(c, api + "/b2api/v2/b2_list_buckets").status, 200);
  EXPECT_EQ(fake.b2_authorizations.size(), 2u);
  EXPECT_EQ(c.b2_account["authorizationToken"], "b2-account-token-2");
  ::unsetenv("FERRYMOUNT_SERVICE_B2_API");
}

TEST_F(AuthTest, AnUnknownKindFailsThreeTimesWithGrowingPausesThenRaises) {
  // Static so the capture-free lambda below can reach it.
  static std::vector<long> pauses;
  pauses.clear();
  clock::set_sleep_for_testing([](std::chrono::milliseconds d) { pauses.push_back(static_cast<long>(d.count())); });
  fmtest::NullHTTPConnection c;
  c.auth_kind = 2;
  EXPECT_THROW(c.ensure_authorization(), std::exception);
  // Three attempts with two pauses between them, the second double the first.
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000}));
  HTTPConnectionRequest request("https://example.invalid/", {});
  // After the failure, authorizing a request throws as well.
  EXPECT_THROW(c.authorize_request(request), std::exception);
}

}  // namespace
}  // namespace fm
