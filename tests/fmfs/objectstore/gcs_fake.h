// A small Cloud Storage service of our own, over HTTPS with the test CA, written from the JSON
// API's public documentation: the OAuth token endpoint (refresh grant), the bucket list of a
// project, object listings with prefix, delimiter and page tokens, media and multipart/related
// uploads, object reads (metadata or "alt=media" with byte ranges) and deletions.
//
// Every storage request must carry the current access token as a bearer token, else 401.
// Every request is recorded with its raw target, so tests see how names were escaped.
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

class GcsFake {
 public:
  static constexpr char kRefreshToken[] = "gcs-refresh-1";

  struct Object {
    std::string data;
    std::string content_type;
  };
  struct Request {
    std::string method;
    std::string target;  // the raw path, escapes kept, without the query
    std::map<std::string, std::string> query;
    std::string authorization, content_type, range;
    std::string body;  // bodies up to 64 KiB, else empty
  };

  GcsFake();
  GcsFake(const GcsFake&) = delete;
  GcsFake& operator=(const GcsFake&) = delete;

  int port() const { return server_.port(); }
  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  void add_bucket(const std::string& project, const std::string& bucket);
  void put_object(const std::string& bucket, const std::string& name, const std::string& data,
                  const std::string& content_type = "application/octet-stream");
  std::optional<Object> object(const std::string& bucket, const std::string& name);
  // Entries (items and prefixes together) per listing page when the request names no maxResults.
  void set_page_size(int size);
  // The access token handed out last stops being accepted.
  void expire_token();
  int token_grants();

  std::vector<Request> requests();
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void list_objects(const std::string& bucket, const httplib::Request& req, httplib::Response& res);
  void upload(const std::string& bucket, const httplib::Request& req, httplib::Response& res);
  std::string resource(const std::string& bucket, const std::string& name, const Object& o) const;

  std::mutex mutex_;
  std::map<std::string, std::string> bucket_projects_;  // bucket -> project
  std::map<std::string, std::map<std::string, Object>> objects_;
  std::vector<Request> requests_;
  std::string access_token_;
  int grants_ = 0;
  int page_size_ = 1000;
  LoopbackServer server_{"the GCS fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
