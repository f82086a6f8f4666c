// A small Dropbox service of our own, over HTTPS with the test CA, written from the public API v2
// documentation: an RPC host (the OAuth token endpoint with the refresh grant, the account, the
// space usage, folder listings with cursors, the change feed, search, create folder, move,
// delete) and a content host (download with byte ranges, upload, upload sessions).
//
// As the service does, it refuses a Content-Type header on the RPC calls that take no argument
// and on downloads, wants JSON bodies on the other RPC calls and application/octet-stream on
// uploads, checks session offsets ("incorrect_offset"), refuses malformed paths
// ("malformed_path": no "//", no final "/") and names beginning "~$" ("disallowed_name"),
// answers a missing item with 409 "<argument>/not_found", and checks "Dropbox-API-Path-Root"
// when a request carries it. Paths are matched without regard to letter case.
//
// Contents live in files of the fake's own folder: upload bodies are written and hashed as they
// stream in, downloads stream out of those files, so no file is ever held in memory whole.
// Every request is recorded (host, route, the headers that matter, small bodies, bytes received).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/digest.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace fmtest {

class DropboxFake {
 public:
  static constexpr char kRefreshToken[] = "dbx-refresh-1";
  static constexpr char kClientId[] = "test-app-key";
  static constexpr char kClientSecret[] = "test-app-secret";
  static constexpr char kTime[] = "2024-05-01T10:00:00Z";

  struct Request {
    std::string host;   // "api" or "content"
    std::string route;  // the request path
    std::string authorization;
    bool has_content_type = false;
    std::string content_type;
    std::string arg;  // "Dropbox-API-Arg"
    bool has_path_root = false;
    std::string path_root;  // "Dropbox-API-Path-Root"
    std::string content_length, transfer_encoding, range;
    std::string body;        // RPC bodies
    uint64_t received = 0;   // body bytes of a content request
    std::string sha1;        // of the body of a content request
    int status = 0;          // the status answered; 0 while the request runs
    uint64_t serial = 0;
  };
  struct File {
    std::string path_display;
    std::string id;
    uint64_t size = 0;
    std::string sha1;
    std::string client_modified;
  };

  DropboxFake();
  ~DropboxFake();
  DropboxFake(const DropboxFake&) = delete;
  DropboxFake& operator=(const DropboxFake&) = delete;

  std::string api_base() const { return "https://localhost:" + std::to_string(api_.port()); }
  std::string content_base() const { return "https://localhost:" + std::to_string(content_.port()); }

  // A file or folder made on the service by someone else (parents made as needed); reported by
  // the change feed like any change.
  std::string put_file(const std::string& path, const std::string& data, const std::string& client_modified = kTime);
  void add_folder(const std::string& path);
  void remove(const std::string& path);
  void set_read_only(const std::string& path);
  std::optional<File> file(const std::string& path);
  // Contents of a small stored file (tests of reads).
  std::string contents(const std::string& path);
  std::vector<std::string> paths();

  // Entries per listing or feed page.
  void set_page_size(int size);
  // The account's root namespace ("" gives an account without "root_info").
  void set_namespace(const std::string& id);
  void set_space(uint64_t used, uint64_t allocated);
  // The n-th upload session append from now on (1 the next) fails with 500.
  void fail_append(int n);
  // The next `times` requests to `route` are answered with `status` and `body` as given.
  void override_reply(const std::string& route, int status, const std::string& body, int times = 1);
  // Called with the route of every content request as it arrives, before its body is read.
  void on_content_request(std::function<void(const std::string&)> hook);
  // The access token handed out last stops being accepted.
  void expire_token();
  int token_grants();
  int open_sessions();

  std::vector<Request> requests();
  // Routes of the recorded requests, in order.
  std::vector<std::string> routes();
  void clear_requests();

 private:
  struct Entry {
    bool folder = false;
    std::string path_display;
    std::string id;
    std::string blob;  // file of the contents
    uint64_t size = 0;
    std::string sha1;
    std::string client_modified;
    int rev = 0;
    bool read_only = false;
  };
  struct Session {
    std::string blob;
    uint64_t size = 0;
    std::unique_ptr<Sha1> sha;
  };
  struct Override {
    int status;
    std::string body;
    int times;
  };
  struct Body {
    uint64_t size = 0;
    std::string sha1;
    bool complete = false;  // the whole body arrived (the client did not break off)
  };

  void rpc(const httplib::Request& req, httplib::Response& res);
  void content(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void token(const httplib::Request& req, httplib::Response& res);
  // Checks the token and the root namespace header; false (with the answer set) when refused.
  bool admitted(const httplib::Request& req, httplib::Response& res);
  void list_page(const std::string& folder, size_t start, httplib::Response& res);
  void feed_page(size_t start, httplib::Response& res);
  void download(const nlohmann::json& arg, httplib::Response& res);
  // Streams a request body into `blob` (appending when asked), hashing it on the way.
  static Body receive(const httplib::ContentReader& reader, const std::string& blob, bool append, Sha1* running);
  nlohmann::json metadata(const Entry& e) const;
  nlohmann::json commit(const std::string& path, const std::string& blob, uint64_t size, const std::string& sha1,
                        const std::string& client_modified, httplib::Response& res);
  void make_parents(const std::string& path);
  void erase_subtree(const std::string& path);
  std::string new_blob();
  // The request log: an entry as a request arrives, completed once it is answered.
  uint64_t arrived(const std::string& host, const httplib::Request& req);
  void answered(uint64_t serial, const httplib::Response& res, uint64_t received, const std::string& sha1);

  std::mutex mutex_;
  TempDir store_{"dropbox-fake"};
  std::map<std::string, Entry> tree_;  // by lower-case path
  std::vector<nlohmann::json> changes_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Override> overrides_;
  std::vector<Request> requests_;
  std::function<void(const std::string&)> content_hook_;
  std::string access_token_;
  std::string namespace_ = "1001";
  uint64_t used_ = 0, allocated_ = 2000000000;
  int grants_ = 0;
  uint64_t serial_ = 0;
  int ids_ = 0;
  int page_size_ = 1000;
  int appends_ = 0;
  int failing_append_ = 0;
  // Last: they stop before the state their handlers use goes away.
  LoopbackServer api_{"the Dropbox fake (RPC)"};
  LoopbackServer content_{"the Dropbox fake (content)"};
};

}  // namespace fmtest
