// A small Drive service of our own, over HTTPS with the test CA, written from the public
// documentation of the Drive REST API v3: the OAuth token endpoint (refresh grant), file
// listings and searches in the query language (paged), file metadata and contents (byte ranges),
// revisions, folder creation, multipart uploads and updates, renames, moves and the trash,
// shared drives, and the account's quota.
//
// As the service does, it keeps items of shared drives out of answers that do not say they
// support them, refuses "parents" in the metadata of an update, and answers a query it cannot
// parse with 400. Every request must carry the current access token as a bearer token, else
// 401. Every request is recorded.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_server.h"

namespace fmtest {

class GDriveFake {
 public:
  static constexpr char kRefreshToken[] = "gdrive-refresh-1";
  static constexpr char kRootId[] = "0AMyDriveRootFolder";
  static constexpr char kFolderType[] = "application/vnd.google-apps.folder";

  struct Revision {
    std::string id, modified, original_filename, data;
  };
  struct File {
    std::string id, name, mime_type;
    std::vector<std::string> parents;
    bool trashed = false;
    std::string modified = "2024-05-01T10:00:00.000Z";
    std::string data;
    std::string web_view_link;
    std::optional<bool> can_add_children, can_modify_content;
    bool shared_with_me = false;
    std::string drive_id;  // the shared drive that holds the item
    std::vector<Revision> revisions;
  };
  struct Request {
    std::string method;
    std::string path;    // without the query, escapes decoded
    std::string target;  // as sent: escapes kept, without the query
    std::map<std::string, std::string> query;
    std::string authorization, content_type, range;
    std::string body;  // bodies up to 64 KiB, else empty
    nlohmann::json metadata;  // of an upload: its JSON part
  };

  GDriveFake();
  GDriveFake(const GDriveFake&) = delete;
  GDriveFake& operator=(const GDriveFake&) = delete;

  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  // Adds an item and returns its id (made up when `f.id` is empty). Files get a first revision.
  std::string add(File f);
  std::string add_shared_drive(const std::string& name);
  std::optional<File> file(const std::string& id);
  // The live (not trashed) items named `name`.
  std::vector<File> find(const std::string& name);
  void set_quota(std::optional<uint64_t> limit, uint64_t usage);

  // The access token handed out last stops being accepted.
  void expire_token();
  // The next n token requests fail with a server error.
  void fail_token_requests(int n);
  int token_grants();
  // A request whose path starts with `path_prefix`, after `skip` such requests went through, is
  // answered with this status and body instead (once).
  void answer_next(const std::string& path_prefix, int status, const std::string& body, int skip = 0);

  std::vector<Request> requests();
  // Recorded requests other than the token endpoint's, with this method and path prefix.
  std::vector<Request> sent(const std::string& method, const std::string& path_prefix = "/drive/");
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void list(const httplib::Request& req, httplib::Response& res);
  void upload(const std::string& id, const httplib::Request& req, httplib::Response& res, Request& logged);
  void update(File& f, const httplib::Request& req, httplib::Response& res);
  nlohmann::json resource(const File& f) const;
  bool visible(const File& f, const httplib::Request& req) const;
  std::string new_id();
  std::string now_text();

  std::mutex mutex_;
  std::vector<std::string> order_;  // ids in the order they were made
  std::map<std::string, File> files_;
  std::map<std::string, std::string> shared_drives_;  // id -> name, in id order
  std::vector<Request> requests_;
  struct Canned {
    std::string prefix, body;
    int status = 0, skip = 0;
  };
  std::optional<Canned> canned_;
  std::string access_token_;
  int grants_ = 0;
  int failing_token_requests_ = 0;
  int next_id_ = 1;
  int clock_ = 0;
  std::optional<uint64_t> quota_limit_ = 15000000000ULL;
  uint64_t quota_usage_ = 1000;
  LoopbackServer server_{"the Drive fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
