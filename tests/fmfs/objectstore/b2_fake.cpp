/*
 * Serves an in-memory imitation of the B2 HTTP API over HTTPS on localhost for the object-store
 * tests. The constructor registers the routes. Authorization hands out account tokens. Every JSON
 * call passes through api(), which records it, checks the token and dispatches on the call name.
 * The streamed upload routes accept only tokens issued by b2_get_upload_url or
 * b2_get_upload_part_url. Files live in files_ as bucket id, then name, then a list of versions
 * with the newest last, and large files are assembled in large_ until finished. The server's
 * threads and the test's helpers share this state under mutex_, and add_bucket must run before
 * put, find or names, which look the bucket up with at().
 */
#include "fmfs/objectstore/b2_fake.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "support/digest.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using nlohmann::json;

// Decodes the credentials of a Basic Authorization header, returning an empty string when OpenSSL
// rejects the text.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

}  // namespace

B2Fake::B2Fake(std::string key_id, std::string key)
    : key_id_(std::move(key_id)), key_(std::move(key)) {
  // Routes are matched by regex against the whole path, so each capture group below yields the
  // bucket id, large-file id or call name handed to the handler.
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  // Each successful authorization issues a new token "account-token-N", and all earlier tokens
  // stay valid until expire_tokens; apiUrl and downloadUrl both point back at this fake, so every
  // later request the client makes lands here.
  http.Get("/b2api/v2/b2_authorize_account", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string auth = req.get_header_value("Authorization");
    // Decodes the header after the "Basic " prefix and compares it with key id and key joined by a
    // colon; any mismatch, including a header of another scheme, answers 401.
    if (auth.rfind("Basic ", 0) != 0 || base64_decode(auth.substr(6)) != key_id_ + ":" + key_) {
      error(res, 401, "unauthorized", "bad key");
      return;
    }
    ++authorizations_;
    const std::string token = "account-token-" + std::to_string(authorizations_);
    valid_tokens_.insert(token);
    res.set_content(json{{"accountId", "account-1"},
                         {"authorizationToken", token},
                         {"apiUrl", base()},
                         {"downloadUrl", base()},
                         {"recommendedPartSize", 100000000},
                         {"absoluteMinimumPartSize", kMinimumPartSize}}
                        .dump(),
                    "application/json");
  });
  // The upload routes take a ContentReader so the handler streams the body itself instead of
  // receiving it buffered in req.body.
  http.Post("/b2api/v1/b2_upload_file/([^/]+)",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              upload(req.matches[1], req, res, reader);
            });
  http.Post("/b2api/v1/b2_upload_part/([^/]+)",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              upload_part(req.matches[1], req, res, reader);
            });
  http.Get("/b2api/v1/b2_download_file_by_id",
           [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
  // b2_list_buckets is also accepted as GET on either API version, with accountId then read from
  // the query string instead of the body.
  http.Get("/b2api/v[12]/(b2_list_buckets)", [this](const httplib::Request& req, httplib::Response& res) {
    api(req.matches[1], req, res);
  });
  // Catches every other lowercase call name on v1 or v2; api() answers 404 for names it does not
  // know.
  http.Post("/b2api/v[12]/([a-z_0-9]+)", [this](const httplib::Request& req, httplib::Response& res) {
    api(req.matches[1], req, res);
  });
  // Started only after all routes exist, so no request can reach a half-configured server.
  server_.start();
}

// Depends on the port chosen when the server started, so it is only meaningful after the
// constructor has run.
std::string B2Fake::base() const { return "https://localhost:" + std::to_string(server_.port()); }

// One counter serves every kind, so ids never repeat across kinds: a first bucket gets "bucket-1"
// and the next file "file-2". Callers must already hold mutex_.
std::string B2Fake::new_id(const char* kind) { return std::string(kind) + "-" + std::to_string(++ids_); }

// Calling it again with the same name returns the bucket's existing id instead of making a second
// bucket.
std::string B2Fake::add_bucket(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buckets_.find(name);
  if (it != buckets_.end()) return it->second;
  return buckets_[name] = new_id("bucket");
}

// Seeds a file directly, appending a new version with its SHA-1 hex and no content type, so
// describe reports it as application/octet-stream; the bucket must have been added, or at()
// throws.
std::string B2Fake::put(const std::string& bucket, const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Version v;
  v.id = new_id("file");
  v.bucket_id = buckets_.at(bucket);
  v.name = name;
  v.data = data;
  v.size = static_cast<int64_t>(data.size());
  Sha1 sha;
  sha.update(data.data(), data.size());
  v.sha1 = sha.hex();
  files_[v.bucket_id][name].push_back(v);
  return v.id;
}

// Only the last version counts: a name whose last entry is a hide marker is treated as absent.
// Callers must hold mutex_.
B2Fake::Version* B2Fake::newest(const std::string& bucket_id, const std::string& name) {
  auto b = files_.find(bucket_id);
  if (b == files_.end()) return nullptr;
  auto f = b->second.find(name);
  if (f == b->second.end() || f->second.empty() || f->second.back().action != "upload") return nullptr;
  return &f->second.back();
}

// Returns a copy, or a default Version with an empty id when the name is absent or hidden.
B2Fake::Version B2Fake::find(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Version* v = newest(buckets_.at(bucket), name);
  return v ? *v : Version{};
}

// Lists the visible names of a bucket in the map's sorted order, skipping hidden ones.
std::vector<std::string> B2Fake::names(const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  const std::string id = buckets_.at(bucket);
  for (const auto& [name, versions] : files_[id])
    if (newest(id, name)) out.push_back(name);
  return out;
}

// Copies every large file ever started, finished and cancelled ones included.
std::vector<B2Fake::LargeFile> B2Fake::large_files() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LargeFile> out;
  for (const auto& [id, f] : large_) out.push_back(f);
  return out;
}

// Moves both account and upload tokens to the expired set, so their next use answers
// expired_auth_token rather than bad_auth_token, and the client has to authorize again.
void B2Fake::expire_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  expired_tokens_.insert(valid_tokens_.begin(), valid_tokens_.end());
  expired_tokens_.insert(upload_tokens_.begin(), upload_tokens_.end());
  valid_tokens_.clear();
  upload_tokens_.clear();
}

// Sources larger than this many bytes are refused by b2_copy_file.
void B2Fake::set_copy_limit(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  copy_limit_ = bytes;
}

// Matches any uploaded version with that id, not only the newest, so a file that was hidden or
// replaced can still be read or copied by id; hide markers never match. Callers must hold mutex_.
B2Fake::Version* B2Fake::by_id(const std::string& id) {
  for (auto& [b, names] : files_)
    for (auto& [n, versions] : names)
      for (auto& v : versions)
        if (v.id == id && v.action == "upload") return &v;
  return nullptr;
}

// Every later upload_part with this part number answers 500, however often it is retried; the set
// is never cleared here.
void B2Fake::fail_part(int part) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_parts_.insert(part);
}

int B2Fake::authorizations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorizations_;
}

// Returns a copy so the test can inspect it while the server keeps appending.
std::vector<B2Fake::Call> B2Fake::calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void B2Fake::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void B2Fake::error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(json{{"status", status}, {"code", code}, {"message", message}}.dump(), "application/json");
}

// Compares the raw Authorization header with the issued tokens, with no scheme prefix, and tells
// an expired token apart from one that was never issued.
bool B2Fake::account_ok(const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.get_header_value("Authorization");
  if (valid_tokens_.count(token)) return true;
  if (expired_tokens_.count(token)) {
    error(res, 401, "expired_auth_token", "Authorization token has expired");
  } else {
    error(res, 401, "bad_auth_token", "Invalid authorization token");
  }
  return false;
}

// The upload timestamp is the same fixed value for every version.
json B2Fake::describe(const Version& v) {
  return json{{"accountId", "account-1"},
              {"action", v.action},
              {"bucketId", v.bucket_id},
              {"contentLength", v.size},
              {"contentSha1", v.sha1},
              {"contentType", v.content_type.empty() ? "application/octet-stream" : v.content_type},
              {"fileId", v.id},
              {"fileInfo", v.info},
              {"fileName", v.name},
              {"uploadTimestamp", 1700000000000}};
}

// Pages through the visible names of a bucket in sorted order. With prefix "a/" and delimiter "/",
// the names "a/b/1", "a/b/2" and "a/c" come out as one folder entry "a/b/" followed by the file
// "a/c".
json B2Fake::list_names(const json& body) {
  const std::string bucket_id = body.at("bucketId");
  const std::string prefix = body.value("prefix", "");
  const std::string delimiter = body.value("delimiter", "");
  const std::string start = body.value("startFileName", "");
  const int count = body.value("maxFileCount", 100);
  json files = json::array();
  json next = nullptr;
  std::string last_folder;
  auto& names = files_[bucket_id];
  // Starting at the larger of startFileName and prefix skips names that sort before either; since
  // the map is sorted, the first name lacking the prefix ends the run.
  for (auto it = names.lower_bound(std::max(start, prefix)); it != names.end(); ++it) {
    const std::string& name = it->first;
    if (name.compare(0, prefix.size(), prefix) != 0) break;
    if (!newest(bucket_id, name)) continue;
    std::string folder;
    if (!delimiter.empty()) {
      const size_t cut = name.find(delimiter, prefix.size());
      // The folder runs through the first delimiter found after the prefix, delimiter included.
      if (cut != std::string::npos) folder = name.substr(0, cut + delimiter.size());
    }
    // Names in one folder are adjacent in sort order, so comparing with the last folder emitted is
    // enough to report each folder once.
    if (!folder.empty() && folder == last_folder) continue;
    if (static_cast<int>(files.size()) == count) {
      // When the page already holds maxFileCount entries, the entry that did not fit becomes
      // nextFileName, which the client sends back as startFileName.
      next = folder.empty() ? name : folder;
      break;
    }
    if (!folder.empty()) {
      last_folder = folder;
      files.push_back(json{{"action", "folder"}, {"fileId", nullptr}, {"fileName", folder},
                           {"contentLength", 0}, {"fileInfo", json::object()}, {"uploadTimestamp", 0}});
    } else {
      files.push_back(describe(*newest(bucket_id, name)));
    }
  }
  return json{{"files", files}, {"nextFileName", next}};
}

// The call is recorded before the token is checked, so refused calls show up in calls() too; a bad
// token therefore answers 401 even when the body is not JSON.
void B2Fake::api(const std::string& call, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Call record{req.path, req.get_header_value("Authorization"), json(), {}, {}};
  // An empty body counts as an empty object; an unparsable one becomes a discarded value instead
  // of throwing, and is refused just below.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  record.body = body;
  calls_.push_back(record);
  if (!account_ok(req, res)) return;
  if (body.is_discarded() || !body.is_object()) return error(res, 400, "bad_request", "body is not JSON");
  try {
    if (call == "b2_list_buckets") {
      // The account id may come from the query string of a GET or from the JSON body of a POST.
      if (req.get_param_value("accountId") != "account-1" && body.value("accountId", "") != "account-1")
        return error(res, 400, "bad_request", "accountId");
      json buckets = json::array();
      for (const auto& [name, id] : buckets_)
        buckets.push_back(json{{"accountId", "account-1"}, {"bucketId", id}, {"bucketName", name},
                               {"bucketType", "allPrivate"}});
      res.set_content(json{{"buckets", buckets}}.dump(), "application/json");
    } else if (call == "b2_list_file_names") {
      res.set_content(list_names(body).dump(), "application/json");
    } else if (call == "b2_get_upload_url") {
      // Each call issues a fresh upload token, which stays valid for any number of uploads until
      // expire_tokens.
      const std::string id = body.at("bucketId");
      const std::string token = new_id("upload-token");
      upload_tokens_.insert(token);
      res.set_content(json{{"bucketId", id}, {"uploadUrl", base() + "/b2api/v1/b2_upload_file/" + id},
                           {"authorizationToken", token}}.dump(), "application/json");
    } else if (call == "b2_delete_file_version" || call == "b2_hide_file") {
      const std::string bucket_id = call == "b2_hide_file" ? body.at("bucketId").get<std::string>() : "";
      const std::string name = body.at("fileName");
      // Hiding appends a marker version, so newest() then treats the name as absent in listings,
      // names() and find(), while earlier versions stay readable by id.
      if (call == "b2_hide_file") {
        Version hide;
        hide.id = new_id("file");
        hide.bucket_id = bucket_id;
        hide.name = name;
        hide.action = "hide";
        files_[bucket_id][name].push_back(hide);
        return res.set_content(describe(hide).dump(), "application/json");
      }
      const std::string id = body.at("fileId");
      // Deleting searches every bucket for the name and removes just the version with that id;
      // removing the last version removes the name. Returning right after the erase keeps the
      // invalidated iterators from being used again.
      for (auto& [b, names] : files_) {
        auto f = names.find(name);
        if (f == names.end()) continue;
        for (auto v = f->second.begin(); v != f->second.end(); ++v) {
          if (v->id != id) continue;
          f->second.erase(v);
          if (f->second.empty()) names.erase(f);
          return res.set_content(json{{"fileId", id}, {"fileName", name}}.dump(), "application/json");
        }
      }
      error(res, 400, "bad_request", "File not present: " + name + " " + id);
    } else if (call == "b2_copy_file") {
      const Version* found = by_id(body.at("sourceFileId"));
      if (!found) return error(res, 400, "bad_request", "source not found");
      // Refused above set_copy_limit's threshold, so the client's fallback for big copies can be
      // exercised.
      if (found->size > copy_limit_) return error(res, 400, "bad_request", "copy source too big");
      // The copy keeps the source's data, SHA-1, info and content type under a new id, in the
      // destination bucket when one is given or in the source's bucket otherwise.
      Version copy = *found;
      copy.id = new_id("file");
      copy.name = body.at("fileName");
      if (body.contains("destinationBucketId")) copy.bucket_id = body["destinationBucketId"];
      files_[copy.bucket_id][copy.name].push_back(copy);
      res.set_content(describe(copy).dump(), "application/json");
    } else if (call == "b2_get_file_info") {
      const Version* found = by_id(body.at("fileId"));
      if (!found) return error(res, 404, "not_found", "file not present");
      res.set_content(describe(*found).dump(), "application/json");
    } else if (call == "b2_copy_part") {
      const Version* found = by_id(body.at("sourceFileId"));
      auto it = large_.find(body.at("largeFileId").get<std::string>());
      if (!found || it == large_.end() || it->second.finished || it->second.cancelled)
        return error(res, 400, "bad_request", "no such source or large file");
      const std::string range = body.at("range");
      int64_t first = 0, last = 0;
      // The range is inclusive: "bytes=0-99" copies 100 bytes; the last byte must lie inside the
      // source.
      if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2 || first > last || last >= found->size)
        return error(res, 400, "bad_request", "bad range " + range);
      const int part = body.at("partNumber");
      const std::string data = found->data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      Sha1 sha;
      sha.update(data.data(), data.size());
      // Unlike upload_part, a copied part keeps its bytes, so a finished large file has content
      // only from its copied parts; sending a part number again replaces it.
      it->second.part_sizes[part] = last - first + 1;
      it->second.part_sha1s[part] = sha.hex();
      it->second.part_data[part] = data;
      res.set_content(json{{"fileId", it->first}, {"partNumber", part}, {"contentLength", last - first + 1},
                           {"contentSha1", it->second.part_sha1s[part]}}.dump(), "application/json");
    } else if (call == "b2_start_large_file") {
      LargeFile f;
      f.id = new_id("large");
      f.bucket_id = body.at("bucketId");
      f.name = body.at("fileName");
      // The id and start time are taken before the content type is checked, so a refused start
      // still uses up one id.
      f.started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
      if (body.at("contentType").get<std::string>().empty()) return error(res, 400, "bad_request", "contentType");
      large_[f.id] = f;
      res.set_content(json{{"fileId", f.id}, {"fileName", f.name}, {"bucketId", f.bucket_id}}.dump(),
                      "application/json");
    } else if (call == "b2_get_upload_part_url") {
      const std::string id = body.at("fileId");
      // Only checks that the large file exists; upload_part refuses finished or cancelled ones.
      if (!large_.count(id)) return error(res, 400, "bad_request", "no such large file");
      const std::string token = new_id("upload-token");
      upload_tokens_.insert(token);
      res.set_content(json{{"fileId", id}, {"uploadUrl", base() + "/b2api/v1/b2_upload_part/" + id},
                           {"authorizationToken", token}}.dump(), "application/json");
    } else if (call == "b2_finish_large_file") {
      auto it = large_.find(body.at("fileId").get<std::string>());
      if (it == large_.end() || it->second.finished || it->second.cancelled)
        return error(res, 400, "bad_request", "no such unfinished large file");
      LargeFile& f = it->second;
      const json sha1s = body.at("partSha1Array");
      // Parts are kept in maps keyed by part number, so a part sent twice counts once; the array
      // must list exactly as many SHA-1s as distinct parts received, and at least two.
      if (sha1s.size() < 2 || sha1s.size() != f.part_sha1s.size())
        return error(res, 400, "bad_request", "a large file has at least two parts, all of them sent");
      Version v;
      v.id = f.id;
      v.bucket_id = f.bucket_id;
      v.name = f.name;
      v.sha1 = "none";
      for (size_t i = 0; i < sha1s.size(); ++i) {
        const int part = static_cast<int>(i) + 1;
        // The i-th SHA-1 must belong to part i+1, so parts have to be numbered from 1 without
        // gaps.
        if (!f.part_sha1s.count(part) || f.part_sha1s[part] != sha1s[i].get<std::string>())
          return error(res, 400, "bad_request", "part " + std::to_string(part) + " SHA-1 mismatch");
        // Every part but the last must reach kMinimumPartSize: with parts 1, 2 and 3, only part 3
        // may be smaller.
        if (i + 1 < sha1s.size() && f.part_sizes[part] < kMinimumPartSize)
          return error(res, 400, "bad_request", "part " + std::to_string(part) + " too small");
        v.size += f.part_sizes[part];
        if (f.part_data.count(part)) v.data += f.part_data[part];
      }
      f.finished = true;
      // The finished file keeps the large file's id as its file id and reports "none" as its
      // SHA-1.
      files_[v.bucket_id][v.name].push_back(v);
      res.set_content(describe(v).dump(), "application/json");
    } else if (call == "b2_list_unfinished_large_files") {
      // One file a page, so that paging is gone through.
      const std::string bucket_id = body.at("bucketId");
      const std::string prefix = body.value("namePrefix", "");
      const std::string start = body.value("startFileId", "");
      json files = json::array();
      json next = nullptr;
      // Large-file ids are compared as strings, in the same order the map iterates, so "large-12"
      // comes before "large-7"; a startFileId is inclusive.
      for (const auto& [id, f] : large_) {
        if (f.bucket_id != bucket_id || f.finished || f.cancelled || f.name.compare(0, prefix.size(), prefix) != 0 ||
            (!start.empty() && id < start)) {
          continue;
        }
        // A second match is not listed but becomes nextFileId, so each page holds one file.
        if (!files.empty()) {
          next = id;
          break;
        }
        files.push_back(json{{"fileId", id}, {"fileName", f.name}, {"bucketId", f.bucket_id},
                             {"uploadTimestamp", f.started_ms}, {"action", "start"}});
      }
      res.set_content(json{{"files", files}, {"nextFileId", next}}.dump(), "application/json");
    } else if (call == "b2_cancel_large_file") {
      // Only a finished large file is refused; one already cancelled can be cancelled again.
      auto it = large_.find(body.at("fileId").get<std::string>());
      if (it == large_.end() || it->second.finished) return error(res, 400, "bad_request", "no such large file");
      it->second.cancelled = true;
      res.set_content(json{{"fileId", it->first}, {"fileName", it->second.name}}.dump(), "application/json");
    } else {
      error(res, 404, "not_found", "no such call");
    }
  } catch (const json::exception& e) {
    error(res, 400, "bad_request", e.what());
  }
}

// The body is read before mutex_ is taken, so a slow upload does not block other requests; the
// SHA-1 is computed as the bytes arrive.
void B2Fake::upload(const std::string& bucket_id, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
  Version v;
  Sha1 sha;
  reader([&](const char* data, size_t n) {
    v.data.append(data, n);
    sha.update(data, n);
    return true;
  });
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the X-Bz-*, Content-Type and Content-Length headers are recorded, and the Authorization
  // field is left empty.
  Call record{req.path, "", json(), {}, {}};
  for (const auto& [k, value] : req.headers)
    if (k.rfind("X-Bz-", 0) == 0 || k == "Content-Type" || k == "Content-Length") record.headers[k] = value;
  calls_.push_back(record);
  const std::string token = req.get_header_value("Authorization");
  // A token that expire_tokens moved aside answers expired_auth_token; any other unknown token
  // answers bad_auth_token.
  if (!upload_tokens_.count(token))
    return error(res, 401, expired_tokens_.count(token) ? "expired_auth_token" : "bad_auth_token", "upload token");
  v.sha1 = sha.hex();
  // The header must equal the lowercase hex that Sha1::hex returns for the received bytes.
  if (req.get_header_value("X-Bz-Content-Sha1") != v.sha1)
    return error(res, 400, "bad_request", "Sha1 did not match data received");
  if (req.get_header_value("Content-Type").empty()) return error(res, 400, "bad_request", "no content type");
  v.id = new_id("file");
  v.bucket_id = bucket_id;
  // The file name arrives URL-encoded in X-Bz-File-Name and is stored decoded.
  v.name = httplib::detail::decode_url(req.get_header_value("X-Bz-File-Name"), false);
  v.size = static_cast<int64_t>(v.data.size());
  v.content_type = req.get_header_value("Content-Type");
  for (const auto& [k, value] : req.headers)
    if (k.rfind("X-Bz-Info-", 0) == 0) v.info[k.substr(10)] = value;
  files_[bucket_id][v.name].push_back(v);
  res.set_content(describe(v).dump(), "application/json");
}

// Part bytes are hashed and counted but not kept; only the size and SHA-1 of each part are stored
// for b2_finish_large_file.
void B2Fake::upload_part(const std::string& file_id, const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
  Sha1 sha;
  int64_t received = 0;
  reader([&](const char* data, size_t n) {
    sha.update(data, n);
    received += static_cast<int64_t>(n);
    return true;
  });
  std::lock_guard<std::mutex> lock(mutex_);
  Call record{req.path, "", json(), {}, {}};
  for (const auto& [k, value] : req.headers)
    if (k.rfind("X-Bz-", 0) == 0 || k == "Content-Length") record.headers[k] = value;
  calls_.push_back(record);
  if (!upload_tokens_.count(req.get_header_value("Authorization")))
    return error(res, 401, "bad_auth_token", "upload token");
  auto it = large_.find(file_id);
  if (it == large_.end() || it->second.finished || it->second.cancelled)
    return error(res, 400, "bad_request", "no such unfinished large file");
  const int part = std::stoi(req.get_header_value("X-Bz-Part-Number"));
  // The injected failure comes after the token and large-file checks but before the SHA-1 and
  // length checks.
  if (failing_parts_.count(part)) return error(res, 500, "internal_error", "part failed on purpose");
  const std::string sha1 = sha.hex();
  if (req.get_header_value("X-Bz-Content-Sha1") != sha1)
    return error(res, 400, "bad_request", "Sha1 did not match data received");
  // The count of bytes actually read must equal the Content-Length header as a decimal string.
  if (std::to_string(received) != req.get_header_value("Content-Length"))
    return error(res, 400, "bad_request", "length mismatch");
  it->second.part_sizes[part] = received;
  it->second.part_sha1s[part] = sha1;
  res.set_content(json{{"fileId", file_id}, {"partNumber", part}, {"contentLength", received},
                       {"contentSha1", sha1}}.dump(), "application/json");
}

void B2Fake::download(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The Range header is recorded so tests can see which byte ranges the client asked for.
  calls_.push_back(Call{req.path, req.get_header_value("Authorization"), json(), {}, req.get_header_value("Range")});
  if (!account_ok(req, res)) return;
  // Any uploaded version with the id is served, not only the newest of its name.
  const std::string id = req.get_param_value("fileId");
  for (auto& [b, names] : files_)
    for (auto& [n, versions] : names)
      for (auto& v : versions)
        if (v.id == id && v.action == "upload") {
          res.set_header("x-bz-file-id", v.id);
          res.set_header("x-bz-content-sha1", v.sha1);
          res.set_content(v.data, "application/octet-stream");  // the server answers ranges itself
          return;
        }
  error(res, 404, "not_found", "file not present");
}

}  // namespace fmtest
