// A small Amazon Cloud Drive service of our own, over HTTPS with the test CA, written from the
// service's public API documentation: the Login with Amazon refresh grant, the account's
// endpoints and quota, the node tree (root lookup, paged children, folders, renames and moves,
// the trash) and file contents (multipart uploads of new files and new contents, ranged reads).
//
// The metadata and content URLs both point back at the fake ("/drive/v1/" and "/cdproxy/").
// Every request but the token grant must carry the current access token, else 401. Tests can
// queue canned replies that the next requests get in place of the real answer.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

// One field of a multipart/form-data body.
struct FormField {
  std::string content, filename, content_type;
};
// The fields of a multipart/form-data body by name, read as RFC 7578 describes it (CRLF line
// ends, the closing delimiter with or without a line end after it). Empty when the body is not
// such a form; `ok` says whether it parsed.
std::map<std::string, FormField> parse_form_data(const std::string& body, const std::string& content_type,
                                                 bool* ok = nullptr);
// Has the server hand multipart/form-data bodies to the handlers unparsed (its own parser
// insists on a line end after the closing delimiter, which the standard leaves optional). The
// original type is kept in the header "X-Form-Content-Type".
void keep_form_bodies_raw(httplib::Server& server);

// One request as a fake recorded it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the raw path, escapes kept, without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;    // bodies up to 64 KiB that are not multipart forms
  std::map<std::string, FormField> form;  // the fields of a multipart/form-data body
  bool form_ok = false;                   // a form body that parsed
};
// The record of a request that reached a server set up with keep_form_bodies_raw.
RecordedRequest record_request(const httplib::Request& req);

class CloudDriveFake {
 public:
  static constexpr char kRefreshToken[] = "acd-refresh-1";
  static constexpr char kRootId[] = "ROOTNODE01";

  struct Node {
    std::string name;
    bool folder = false;
    std::string parent;
    std::string data;
    nlohmann::json properties;  // as the client sent them; null when none
    bool trashed = false;
  };
  using Request = RecordedRequest;

  CloudDriveFake();
  CloudDriveFake(const CloudDriveFake&) = delete;
  CloudDriveFake& operator=(const CloudDriveFake&) = delete;

  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  // A new node under `parent` (the root when empty); returns its id.
  std::string add(const std::string& parent, const std::string& name, bool folder, const std::string& data = "");
  std::optional<Node> node(const std::string& id);
  // The id of the live child `name` of `parent`, or empty.
  std::string child(const std::string& parent, const std::string& name);
  // Children per page of a listing.
  void set_page_size(int size);
  void set_quota(uint64_t quota, uint64_t available);
  // The next request after the token grant gets this status and body instead (queued in order).
  void push_reply(int status, const std::string& body);
  void clear_replies();

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void metadata(const std::string& rest, const httplib::Request& req, httplib::Response& res);
  void content(const std::string& rest, const std::map<std::string, FormField>& form,
               const httplib::Request& req, httplib::Response& res);
  void children(const std::string& id, const httplib::Request& req, httplib::Response& res);
  nlohmann::json resource(const std::string& id) const;
  bool live(const std::string& id) const;

  std::mutex mutex_;
  std::map<std::string, Node> nodes_;
  std::vector<Request> requests_;
  std::deque<std::pair<int, std::string>> replies_;
  std::string access_token_;
  int grants_ = 0;
  int next_id_ = 1;
  int page_size_ = 200;
  uint64_t quota_ = 1000000, available_ = 400000;
  LoopbackServer server_{"the Cloud Drive fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
