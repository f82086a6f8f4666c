// B2 drives: set-up, fixed answers, bucket ids and the helpers that the B2 calls share.
#include <easylogging++.h>

#include "cache/FilesDB.h"
#include "connection/utils.h"
#include "objectstore/B2Connection.h"

namespace fm {

namespace {
// Listing call used both for folder pages and for finding one name's file id.
constexpr char kListFileNames[] = "/b2api/v1/b2_list_file_names";
}  // namespace

// Static, so every B2 drive in the process shares one map from bucket name to bucket id;
// listbuckets only adds or overwrites entries under this mutex.
std::mutex B2Connection::bucket_ids_mutex;
std::map<std::string, std::string> B2Connection::bucket_ids;

B2Connection::B2Connection(FilesDB* db) : files_db(db) { auth_kind = kAuthB2; }

// Reads the credentials and mount point from the drive's options.
void B2Connection::finish_setup() {
  http_username = option("username");
  http_password = get_password();
  mountpoint_from_options();
}

std::string B2Connection::root_object_id() { return "0"; }
bool B2Connection::can_rename() { return false; }
int64_t B2Connection::cache_max_filesize() { return kCacheMaxFilesize; }
int64_t B2Connection::cache_max_size() { return kCacheMaxSize; }

std::string B2Connection::full_path(const std::string& path) const {
  return ReplaceString(prepend_mountpoint(path), "//", "/");
}

std::string B2Connection::file_name_of(const std::string& prefixed_path) {
  return object_name(ReplaceString(prefixed_path, "//", "/"));
}

// Authorization is ensured first; the URL comes from the account reply's base entry, else its
// "apiUrl", and is empty when neither is a string, which callers turn into 401.
std::string B2Connection::api_url(const std::string& call, const char* base) {
  ensure_authorization();
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  if (!b2_account.is_object()) return {};
  auto it = b2_account.find(base);
  if (it == b2_account.end() || !it->is_string()) it = b2_account.find("apiUrl");
  if (it == b2_account.end() || !it->is_string()) return {};
  return it->get<std::string>() + call;
}

// Lookup order: the stored row (whole-account drives only), the shared map, one bucket listing to
// refresh the map, the map again; an unknown bucket gives an empty id.
std::string B2Connection::bucket_id(const std::string& bucket) {
  if (bucket.empty()) return {};
  // The stored row of "/bucket" is the bucket only on a drive that shows the whole account.
  if (files_db && mountpoint.empty()) {
    auto [found, row] = files_db->get_repo_object("/" + bucket);
    if (found && row.isdir && !row.id.empty()) return row.id;
  }
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard<std::mutex> lock(bucket_ids_mutex);
      auto it = bucket_ids.find(bucket);
      if (it != bucket_ids.end()) return it->second;
    }
    if (pass == 0) {
      std::vector<RepoObject> scratch;
      listbuckets("", scratch);
    }
  }
  return {};
}

// On failure the result is null and status holds the HTTP status, or 401 when no URL is known; a
// successful call whose body is not an object also gives null, with a success status.
nlohmann::json B2Connection::call_api(const char* call, const nlohmann::json& body, int* status) {
  HTTPConnectionRequest request(api_url(call), {});
  if (request.url.empty()) {
    *status = 401;
    return nullptr;
  }
  request.method = "POST";
  request.json_body = body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  *status = response.status;
  if (!response.success) return nullptr;
  nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  return reply.is_object() ? reply : nlohmann::json();
}

nlohmann::json B2Connection::list_names(const std::string& bucket_id, const std::string& prefix,
                                        const std::string& delimiter, const std::string& start,
                                        int count, int* status) {
  nlohmann::json body = {{"bucketId", bucket_id}, {"maxFileCount", count}};
  if (!delimiter.empty()) body["delimiter"] = delimiter;
  if (!prefix.empty()) body["prefix"] = prefix;
  if (!start.empty()) body["startFileName"] = start;
  nlohmann::json reply = call_api(kListFileNames, body, status);
  // A null reply with a status below 300 came from a success whose body was not an object, which
  // falls through to the 502 below.
  if (reply.is_null() && *status >= 300) return nullptr;  // the call itself failed
  // A successful call whose reply is not a page of names.
  if (!is_names_page(reply)) {
    *status = 502;
    return nullptr;
  }
  return reply;
}

bool B2Connection::is_names_page(const nlohmann::json& reply) {
  return reply.is_object() && reply.contains("files") && reply["files"].is_array();
}

// next is in and out: on entry it is the first name to read, and after a failure it still holds
// the start of the page that failed, which searchBucket keeps as its cursor.
ConnectionResult B2Connection::each_name(const std::string& bucket_id, const std::string& prefix,
                                         const std::string& delimiter, std::string& next,
                                         const std::function<ConnectionResult(const nlohmann::json&)>& visit) {
  for (;;) {
    int status = 0;
    nlohmann::json page = list_names(bucket_id, prefix, delimiter, next, kMaxFileCount, &status);
    if (page.is_null()) return failure_for_status(status);
    for (const auto& entry : page["files"]) {
      ConnectionResult visited = visit(entry);
      if (!visited.ok()) return visited;
    }
    if (!page.contains("nextFileName") || !page["nextFileName"].is_string()) break;
    const std::string following = page["nextFileName"].get<std::string>();
    if (following.empty() || following == next) break;  // a service that does not move on
    next = following;
  }
  return ConnectionResultSuccess();
}

// The listing starts at the name itself with the name as prefix and returns one entry; only an
// exact match counts, so "a.txt" does not take the id of "a.txt.bak".
std::string B2Connection::file_id_of(const std::string& bucket_id, const std::string& name) {
  if (bucket_id.empty() || name.empty()) return {};
  int status = 0;
  nlohmann::json reply = list_names(bucket_id, name, "", name, 1, &status);
  if (reply.is_null()) return {};
  for (const auto& entry : reply["files"]) {
    if (entry.value("fileName", "") == name && entry.contains("fileId") && entry["fileId"].is_string())
      return entry["fileId"].get<std::string>();
  }
  return {};
}

}  // namespace fm
