// A small Box service of our own, over HTTPS with the test CA, written from the public API 2.0
// reference: the OAuth token endpoint (refresh grant with single-use refresh tokens), folder
// listings by offset and limit with the "fields" selection, search with path collections,
// folder creation, moves and renames (PUT), deletions, the account's quota, the events stream,
// uploads of new files and new versions (multipart form-data, attributes before the file, as
// the reference demands) and file contents through a redirect to a download address.
//
// One server serves the API host ("/2.0/..."), the upload host ("/api/2.0/...") and the token
// endpoint at https://localhost:<port>. Download addresses point at https://127.0.0.1:<port>,
// another origin, so a test sees whether the bearer token followed the redirect there.
//
// Every API and upload request must carry the current access token, else 401. Every request is
// recorded (multipart bodies as their parts, in the order they arrived).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

class BoxFake {
 public:
  // The OAuth client the fake accepts (tests put it into the drive's settings); the secret has
  // characters that must be form-encoded.
  static constexpr char kClientId[] = "box-test-client";
  static constexpr char kClientSecret[] = "box+test&secret=1";
  static constexpr char kTime[] = "2024-05-01T10:00:00-07:00";

  struct Item {
    std::string id, type, name, parent, data;
    std::string modified_at = kTime;
    std::string content_modified_at;  // files only
    bool trashed = false;
    bool can_upload = true;
    int versions = 1;
  };
  struct Part {
    std::string name, filename, content_type, content;
  };
  struct Request {
    std::string method;
    std::string target;  // the path, without the query
    std::map<std::string, std::string> query;
    std::string authorization, content_type, if_match, range, transfer_encoding;
    std::string body;          // non-multipart bodies
    std::vector<Part> parts;   // multipart bodies, in order
  };

  BoxFake();
  BoxFake(const BoxFake&) = delete;
  BoxFake& operator=(const BoxFake&) = delete;

  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  // The refresh token the token endpoint takes now; each grant replaces it.
  std::string refresh_token();
  int token_grants();
  // The access token handed out last stops being accepted.
  void expire_token();

  std::string add_folder(const std::string& parent, const std::string& name, bool can_upload = true);
  std::string add_file(const std::string& parent, const std::string& name, const std::string& data,
                       const std::string& modified_at = kTime);
  std::optional<Item> item(const std::string& id);
  std::optional<Item> child(const std::string& parent, const std::string& name);
  void set_space(uint64_t amount, uint64_t used);
  // A request whose path starts with `prefix` is answered with this status and body, once,
  // after `skip` such requests have been served as usual.
  void answer_next(const std::string& prefix, int status, const std::string& body, int skip = 0);

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void token(const httplib::Request& req, httplib::Response& res);
  bool authorized(const Request& r, httplib::Response& res);
  void list_items(const std::string& folder, const httplib::Request& req, httplib::Response& res);
  void search(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  void create_folder(const std::string& body, httplib::Response& res);
  void update_item(const std::string& type, const std::string& id, const std::string& body, httplib::Response& res);
  void delete_item(const std::string& type, const std::string& id, const httplib::Request& req,
                   httplib::Response& res);
  bool injected(const Request& r, httplib::Response& res);

  // Callers hold mutex_.
  std::string new_id();
  std::string resource(const Item& item) const;  // the full item object
  bool name_taken(const std::string& parent, const std::string& name, const std::string& except) const;
  bool inside(const std::string& id, const std::string& folder) const;

  std::mutex mutex_;
  std::map<std::string, Item> items_;  // by id; "0" is the account's top folder
  std::vector<std::pair<std::string, std::string>> events_;  // event type, item id
  std::vector<Request> requests_;
  struct Injection {
    std::string prefix;
    int status;
    std::string body;
    int skip;
  };
  std::vector<Injection> injections_;
  std::string access_token_;
  std::string refresh_token_ = "box-refresh-0";
  int grants_ = 0;
  int next_id_ = 100000;  // ids of one length: the map keeps them in creation order
  uint64_t space_amount_ = 10737418240ULL;
  uint64_t space_used_ = 0;
  LoopbackServer server_{"the Box fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
