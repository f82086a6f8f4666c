// A small OneDrive / SharePoint service of our own over HTTPS with the test CA, written from the
// public Graph v1.0 and SharePoint REST v2.0 documentation, holding a tree of drives, folders and
// files:
//   POST /common/oauth2/token                       the refresh-token grant (forms recorded)
//   /v1.0/...                                        Graph: the user's drive (site key "graph")
//   <site>/_api/v2.0/...                             SharePoint v2.0 of a site ("" = root site,
//                                                    "/sites/x", "/personal/y")
//     GET  /me/drive, /drive                          the site's default drive (with "quota")
//     GET  /drives                                    the site's document libraries
//     GET  /drive/view.sharedWithMe                   items shared with the user
//     GET  /drive/items/<i>/children                  children in the default drive
//     GET  /drives/<d>/items/<i>/children             children, paged with "@odata.nextLink"
//     POST /drives/<d>/items/<p>/children             a new folder
//     GET  /drives/<d>/items/<i>/content              302 to a pre-authenticated download address
//     POST /drives/<d>/items/<p>:/<name>:/createUploadSession
//     PUT  /drives/<d>/items/<p>:/<name>:/content     a simple upload
//     PATCH, DELETE /drives/<d>/items/<i>             rename or move; delete
//     DELETE /drive/root:/<path>                      delete by path
//   POST <site>/_api/search/postquery               rows set by the test
//   PUT, DELETE /upload/<session>?tempauth=...        chunks (Content-Range checked) and cancel
// Every API request must carry a bearer token the fake handed out, else 401. Tests can script
// replies (status and body) for requests by method and a part of their path, and read the log
// of every request.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

class OneDriveFake {
 public:
  static constexpr char kRefreshToken[] = "od-refresh-1";

  struct Item {
    std::string id, name, parent;  // parent: the parent's item id; empty for a drive's root
    bool folder = false;
    std::string data;
    std::string mtime = "2024-05-01T10:00:00Z";
  };
  struct Request {
    std::string method;
    std::string target;  // raw path, escapes kept, without the query
    std::string url;     // the whole raw target, query included
    std::string authorization, content_range, user_agent, content_type, accept;
    std::string body;  // bodies up to 64 KiB, else empty
    size_t body_size = 0;
  };
  struct Reply {
    int status = 200;
    std::string body;
  };

  OneDriveFake();
  OneDriveFake(const OneDriveFake&) = delete;
  OneDriveFake& operator=(const OneDriveFake&) = delete;

  std::string base() const { return "https://localhost:" + std::to_string(server_.port()); }

  // A document library (or the user's drive) of a site; the first one of a site is its default
  // drive. Returns the drive id.
  std::string add_drive(const std::string& site, const std::string& name);
  // The item id of a drive's root folder.
  std::string root_of(const std::string& drive);
  std::string add_folder(const std::string& drive, const std::string& parent, const std::string& name);
  std::string add_file(const std::string& drive, const std::string& parent, const std::string& name,
                       const std::string& data);
  std::optional<Item> find(const std::string& drive, const std::string& parent, const std::string& name);
  std::optional<Item> item(const std::string& drive, const std::string& id);
  // Entries of "/drive/view.sharedWithMe".
  void set_shared(nlohmann::json entries);
  // The "quota" of every "/drive" answer; null leaves it out.
  void set_quota(nlohmann::json quota);
  void set_page_size(int size);
  void set_search_rows(nlohmann::json rows);

  // The next `times` requests (-1: every one) whose method is `method` and whose raw path holds
  // `path_part` get `reply` instead of the service's answer.
  void script(const std::string& method, const std::string& path_part, Reply reply, int times = 1);
  void clear_scripts();
  // Grants fail and handed-out tokens are refused from now on (until restore_tokens).
  void revoke_tokens();
  void restore_tokens();
  // Called with the number of each chunk PUT (1, 2, ...) before the fake looks at it.
  void on_chunk(std::function<void(int)> hook);

  std::vector<std::map<std::string, std::string>> token_forms();
  std::vector<Request> requests();
  std::vector<Request> requests(const std::string& method);
  void clear_requests();
  int open_sessions();

 private:
  struct Drive {
    std::string id, name, site, root;
    std::map<std::string, Item> items;  // by id; ids grow, so id order is creation order
  };
  struct Session {
    std::string drive, parent, name;
    std::string data;
    int64_t total = -1;
  };
  struct Script {
    std::string method, path_part;
    Reply reply;
    int times;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void api(const std::string& site, const std::string& rest, const httplib::Request& req, httplib::Response& res);
  void items(Drive& drive, const std::string& rest, const httplib::Request& req, httplib::Response& res);
  void children(Drive& drive, const std::string& parent, const httplib::Request& req, httplib::Response& res);
  void chunk(const std::string& session, const httplib::Request& req, httplib::Response& res);
  Drive* drive_by_id(const std::string& id);
  Drive* default_drive(const std::string& site);
  std::string resolve(Drive& drive, const std::string& id);  // "root" alias; empty when unknown
  std::string new_id();
  std::string put_item(Drive& drive, const std::string& parent, const std::string& name, bool folder,
                       const std::string& data);
  nlohmann::json item_json(const Drive& drive, const Item& item) const;

  std::mutex mutex_;
  std::vector<Drive> drives_;
  std::map<std::string, Session> sessions_;
  std::vector<Script> scripts_;
  std::vector<Request> requests_;
  std::vector<std::map<std::string, std::string>> token_forms_;
  std::set<std::string> tokens_;
  bool revoked_ = false;
  nlohmann::json shared_ = nlohmann::json::array();
  nlohmann::json quota_;
  nlohmann::json search_rows_ = nlohmann::json::array();
  std::function<void(int)> chunk_hook_;
  int chunks_ = 0;
  int next_id_ = 1;
  int page_size_ = 200;
  LoopbackServer server_{"the OneDrive fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
