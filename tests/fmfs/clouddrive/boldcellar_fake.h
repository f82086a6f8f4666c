// A Boldcellar server of our own, over HTTPS with the test CA. The service publishes no
// documentation, so this fake serves exactly the requests and replies the backend's design
// names: the refresh grant at "/oauth/token", folder listings ("verb=ls"), batch folder
// creation, multipart uploads, moves, deletions, ranged reads and the activity feed.
//
// Items carry numeric ids. Every change is appended to the activity feed, whose cursor is the
// number of entries already seen. Every request but the token grant must carry the current
// access token, else 401. Tests can queue canned replies for the next requests.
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

#include "fmfs/clouddrive/clouddrive_fake.h"
#include "support/loopback_server.h"

namespace fmtest {

class BoldcellarFake {
 public:
  static constexpr char kRefreshToken[] = "bc-refresh-1";

  struct Item {
    bool folder = false;
    std::string data;
    int64_t id = 0;
    int64_t mtime = 0;
    bool symlink = false;
  };
  using Request = RecordedRequest;

  BoldcellarFake();
  BoldcellarFake(const BoldcellarFake&) = delete;
  BoldcellarFake& operator=(const BoldcellarFake&) = delete;

  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  // Stores an item at an absolute path ("/a/b"); its folders must exist.
  void put(const std::string& path, bool folder, const std::string& data = "", int64_t mtime = 1600000000);
  std::optional<Item> item(const std::string& path);
  // Appends an entry to the activity feed without changing the tree.
  void add_activity(const std::string& operation, const nlohmann::json& file);
  void push_reply(int status, const std::string& body);
  void clear_replies();

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void upload(const std::string& path, const Request& r, httplib::Response& res);
  nlohmann::json resource(const std::string& path) const;
  void record(const std::string& operation, const std::string& path);

  std::mutex mutex_;
  std::map<std::string, Item> items_;  // by absolute path; "/" is the top
  std::vector<nlohmann::json> activity_;
  std::vector<Request> requests_;
  std::deque<std::pair<int, std::string>> replies_;
  std::string access_token_;
  int grants_ = 0;
  int64_t next_id_ = 100;
  LoopbackServer server_{"the Boldcellar fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
