// A small OpenStack Swift service of our own, over HTTPS with the test CA, written from the
// Swift, Keystone v2 and hubiC API documentation:
//   - "GET /auth/v1.0": v1 authentication (X-Auth-User and X-Auth-Key in, X-Auth-Token and
//     X-Storage-Url out), as tempauth answers it;
//   - "POST /v2.0/tokens": Keystone v2 (password credentials and tenant name in, a token and a
//     service catalogue with object-store endpoints in two regions out);
//   - "POST /oauth/token/" and "GET /1.0/account/credentials": hubiC's OAuth refresh grant and
//     the Swift token and endpoint of the account;
//   - "/v1/AUTH_test[/container[/object]]": account and container listings (JSON, with prefix,
//     delimiter, marker and a listing limit), container creation, object PUT (also server-side
//     copy with X-Copy-From), GET with byte ranges and DELETE.
// Storage requests need a token the fake handed out and has not expired, else 401.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

class SwiftFake {
 public:
  static constexpr char kUser[] = "test:tester";
  static constexpr char kKey[] = "testing";
  static constexpr char kTenant[] = "demo";
  static constexpr char kRegion[] = "RegionOne";
  static constexpr char kRefreshToken[] = "hubic-refresh-1";

  struct Object {
    std::string data;
    std::string content_type;
  };
  struct Request {
    std::string method;
    std::string target;  // raw path, escapes kept, without the query
    std::map<std::string, std::string> query;
    std::string token, copy_from, content_type;
  };

  SwiftFake();
  SwiftFake(const SwiftFake&) = delete;
  SwiftFake& operator=(const SwiftFake&) = delete;

  int port() const { return server_.port(); }
  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }
  std::string storage_url() const { return base() + "/v1/AUTH_test"; }

  void add_container(const std::string& name);
  void put_object(const std::string& container, const std::string& name, const std::string& data,
                  const std::string& content_type = "application/octet-stream");
  std::optional<Object> object(const std::string& container, const std::string& name);
  std::vector<std::string> object_names(const std::string& container);
  // Most entries a listing answers (the service's container_listing_limit).
  void set_listing_limit(int limit);
  // Every token handed out so far stops being accepted.
  void expire_tokens();
  int tokens_issued();

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void storage(const std::string& account_path, const httplib::Request& req, httplib::Response& res);
  std::string issue_token();

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, Object>> containers_;
  std::set<std::string> tokens_;
  std::vector<Request> requests_;
  int issued_ = 0;
  int limit_ = 10000;
  LoopbackServer server_{"the Swift fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
