// A small B2 service of our own (the native API as B2 documents it), over HTTPS with the test
// CA: account authorization with basic authentication, bucket list, file names with prefix,
// delimiter and paging, upload URLs and uploads checked against their SHA-1, downloads by id
// with ranges, hiding and deleting file versions, large files (start, part URL, parts, finish,
// cancel, the list of unfinished ones) and server-side copies. Account tokens can be expired on demand; large-file parts are
// checked (size, SHA-1) and then discarded, so sparse files of any size can go through.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace fmtest {

class B2Fake {
 public:
  struct Version {
    std::string id, bucket_id, name, action = "upload", content_type, sha1;
    std::string data;  // kept for single uploads and copies; large files keep none
    int64_t size = 0;
    nlohmann::json info = nlohmann::json::object();
  };
  struct LargeFile {
    std::string id, bucket_id, name;
    std::map<int, int64_t> part_sizes;
    std::map<int, std::string> part_sha1s;
    std::map<int, std::string> part_data;  // parts copied from stored files
    std::string content_type;
    bool finished = false, cancelled = false;
    int64_t started_ms = 0;  // "uploadTimestamp": when it was started, milliseconds since 1970
  };
  struct Call {
    std::string path;
    std::string authorization;
    nlohmann::json body;  // JSON bodies of API calls
    std::map<std::string, std::string> headers;  // upload and part requests: X-Bz-* headers
    std::string range;
  };

  B2Fake(std::string key_id, std::string key);
  B2Fake(const B2Fake&) = delete;
  B2Fake& operator=(const B2Fake&) = delete;

  std::string base() const;  // https://localhost:PORT
  // Adds a bucket; returns its id.
  std::string add_bucket(const std::string& name);
  // Stores a file directly; returns the version id.
  std::string put(const std::string& bucket, const std::string& name, const std::string& data);
  // The newest visible version of a name, or an empty version.
  Version find(const std::string& bucket, const std::string& name);
  std::vector<std::string> names(const std::string& bucket);
  std::vector<LargeFile> large_files();
  // Every account token handed out so far answers "expired_auth_token" from now on.
  void expire_tokens();
  // b2_copy_file refuses sources larger than this (B2's limit is 5 GB).
  void set_copy_limit(int64_t bytes);
  // Part `part` of every large file fails with a 500.
  void fail_part(int part);
  int authorizations();
  std::vector<Call> calls();
  void clear_calls();

  static constexpr int64_t kMinimumPartSize = 5000000;  // "absoluteMinimumPartSize"

 private:
  bool account_ok(const httplib::Request& req, httplib::Response& res);
  void api(const std::string& call, const httplib::Request& req, httplib::Response& res);
  void upload(const std::string& bucket_id, const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void upload_part(const std::string& file_id, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void download(const httplib::Request& req, httplib::Response& res);
  nlohmann::json list_names(const nlohmann::json& body);
  static nlohmann::json describe(const Version& v);
  static void error(httplib::Response& res, int status, const std::string& code, const std::string& message);
  std::string new_id(const char* kind);
  Version* by_id(const std::string& id);
  Version* newest(const std::string& bucket_id, const std::string& name);

  std::string key_id_, key_;
  std::mutex mutex_;
  std::map<std::string, std::string> buckets_;  // name -> id
  // bucket id -> file name -> versions, oldest first
  std::map<std::string, std::map<std::string, std::vector<Version>>> files_;
  std::map<std::string, LargeFile> large_;
  std::set<std::string> valid_tokens_, expired_tokens_, upload_tokens_;
  std::set<int> failing_parts_;
  int64_t copy_limit_ = 5000000000;
  std::vector<Call> calls_;
  int authorizations_ = 0;
  int ids_ = 0;
  LoopbackServer server_{"the B2 fake"};  // last: stops before the state its handlers use goes away
};

}  // namespace fmtest
