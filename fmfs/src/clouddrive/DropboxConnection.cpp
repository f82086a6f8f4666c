// Dropbox: set-up (the account's root namespace), folder listings through cursors, search, the
// change feed, folders, moves, deletions, the quota, reads of contents and the connect step.
#include "clouddrive/DropboxConnection.h"

#include <cctype>
#include <map>

#include "cache/FilesDB.h"
#include "connection/JsonNumbers.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// Routes appended to a service base URL from settings. All of them but kDownload go through rpc to
// the "dropbox.api" host; kDownload goes through content_request to the "dropbox.content" host.
constexpr char kCurrentAccount[] = "/2/users/get_current_account";
constexpr char kSpaceUsage[] = "/2/users/get_space_usage";
constexpr char kListFolder[] = "/2/files/list_folder";
constexpr char kListFolderContinue[] = "/2/files/list_folder/continue";
constexpr char kLatestCursor[] = "/2/files/list_folder/get_latest_cursor";
constexpr char kSearch[] = "/2/files/search_v2";
constexpr char kCreateFolder[] = "/2/files/create_folder";
constexpr char kMove[] = "/2/files/move";
constexpr char kDelete[] = "/2/files/delete";
constexpr char kDownload[] = "/2/files/download";

// Stored on the service in place of "~$", which opens the names of editors' lock files.
constexpr char kLockPrefix[] = "~$";
// dropbox_path swaps kLockPrefix for this before a path leaves, and engine_path and ro_from_json2
// swap it back, so the engine only ever sees "~$". For example, "/~$plan.docx" is sent as
// "/~!plan.docx".
constexpr char kStoredLockPrefix[] = "~!";

// A request without a body whose Content-Type the HTTP layer must leave out: the service refuses
// the header on calls that take no argument.
constexpr char kNoContentType[] = " ";

// A reply that is no JSON or lacks a member the operation reads.
ConnectionResult unusable_reply() { return ConnectionResultError(); }

// True only when the member exists and holds the boolean false. A missing or non-boolean
// "has_more" therefore counts as "more to come" in listdir and list_changes.
bool is_false(const json& reply, const char* key) {
  return reply.contains(key) && reply.at(key).is_boolean() && !reply.at(key).get<bool>();
}

// Throws json::exception when the member is missing (at) or not a string (get). Callers catch that
// and answer unusable_reply.
std::string text_member(const json& object, const char* key) { return object.at(key).get<std::string>(); }

// The folder that holds an engine path: "/" for a top-level item, the path itself without "/".
std::string parent_of(const std::string& path) {
  // Examples: "/a/b" gives "/a", "/a" gives "/", and "a" (no slash) gives "a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Compares byte by byte after std::tolower. Texts of different byte lengths never match. The cast
// to unsigned char keeps bytes above 127 valid input for std::tolower.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// `store` may be null; list_changes then passes on no change at all. The OAuth token endpoint
// lives on the same API host as the RPC routes.
DropboxConnection::DropboxConnection(FilesDB* store) : db(store) {
  auth_kind = kAuthOAuth2;
  token_endpoint = settings::service("dropbox.api") + "/oauth2/token";
  client_id = settings::get("oauth.dropbox.client_id");
  client_secret = settings::get("oauth.dropbox.client_secret");
}

// Header value that makes paths resolve against the account's root namespace. For an id N it reads
// {".tag": "namespace_id", "namespace_id": "N"}.
std::string DropboxConnection::path_root_header(const std::string& namespace_id) {
  return "{\".tag\": \"namespace_id\", \"namespace_id\": \"" + namespace_id + "\"}";
}

std::string DropboxConnection::dropbox_path(const std::string& engine_path) const {
  // Example with mountpoint "/work": "/a//~$b" becomes "/work/a/~$b" and then "/work/a/~!b", and
  // "/" becomes "/work/" and then "/work". With an empty mountpoint, "/" ends as "".
  std::string p = mountpoint + engine_path;
  while (p.find("//") != std::string::npos) p = ReplaceString(p, "//", "/");
  if (!p.empty() && p.back() == '/') p.pop_back();  // "/" itself becomes "", the account's top
  return ReplaceString(p, kLockPrefix, kStoredLockPrefix);
}

// Inverse of dropbox_path. An empty result means the service path lies outside the remote root.
// Example with mountpoint "/Work": "/work/a" gives "/a", "/WORK" gives "/", and "/workshop/a"
// gives "".
std::string DropboxConnection::engine_path(const std::string& path) const {
  std::string rest = path;
  if (!mountpoint.empty()) {
    // The service reports paths in its own letter case; the root as the user typed it.
    if (path.size() < mountpoint.size() || !equal_ignoring_case(path.substr(0, mountpoint.size()), mountpoint)) {
      return {};
    }
    rest = path.substr(mountpoint.size());
    if (!rest.empty() && rest.front() != '/') return {};  // "/workshop" is not below "/work"
  }
  if (rest.empty()) return "/";
  return ReplaceString(rest, kStoredLockPrefix, kLockPrefix);
}

// POSTs to the API host and blocks for the reply. Null `args` sends no body and no Content-Type.
// `path_root` is false for account-level calls (current account, space usage, change feed), which
// then never carry the namespace header.
HTTPConnectionResponse DropboxConnection::rpc(const std::string& route, const json& args, bool path_root) {
  HTTPConnectionRequest request(settings::service("dropbox.api") + route, {});
  request.method = "POST";
  if (args.is_null()) {
    request.content_type = kNoContentType;
  } else {
    request.json_body = args;
  }
  if (path_root && !root_namespace_id.empty()) {
    request.headers["Dropbox-API-Path-Root"] = path_root_header(root_namespace_id);
  }
  return _perform(request, 1, 0);
}

// Builds the request without sending it; open adds kNoContentType and hands it to start_download.
// Unlike rpc, it always adds the namespace header once that is known.
HTTPConnectionRequest DropboxConnection::content_request(const std::string& route, const json& args) const {
  HTTPConnectionRequest request(settings::service("dropbox.content") + route, {});
  request.method = "POST";
  if (!args.is_null()) {
    // A header carries ASCII only: the service reads names with other characters (and DEL) as
    // JSON escapes, which also keeps line breaks of a name out of the header.
    request.headers["Dropbox-API-Arg"] = ReplaceString(args.dump(-1, ' ', true), "\x7f", "\\u007f");
  }
  if (!root_namespace_id.empty()) {
    request.headers["Dropbox-API-Path-Root"] = path_root_header(root_namespace_id);
  }
  return request;
}

// The service reports a missing path as 409 with an error_summary such as "path/not_found/..". The
// text right after the first "/" starting with "not_found" turns that into 404. Any other 409 and
// every other status pass through failure_for_status unchanged.
ConnectionResult DropboxConnection::failed_reply(const HTTPConnectionResponse& response) {
  if (response.status == 409) {
    json reply = json::parse(response.body, nullptr, false);
    if (reply.is_object() && reply.contains("error_summary") && reply["error_summary"].is_string()) {
      const std::string summary = reply["error_summary"].get<std::string>();
      const size_t slash = summary.find('/');
      if (slash != std::string::npos && summary.compare(slash + 1, 9, "not_found") == 0) {
        return failure_for_status(404);
      }
    }
  }
  return failure_for_status(response.status);
}

// Shared by mkdir and rename, whose replies carry the item's metadata. Non-JSON, or metadata
// without a text "name", becomes unusable_reply.
ConnectionResult DropboxConnection::item_reply(const std::string& body) {
  json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return unusable_reply();
  try {
    return ConnectionResult(ro_from_json2(reply));
  } catch (const json::exception&) {
    return unusable_reply();
  }
}

// A "size" member alone decides file versus folder. Deleted entries take their path_display as id,
// since the feed gives them no "id". Permissions are 0555 only when sharing_info.read_only is
// true. The mtime prefers client_modified, then server_modified, then the current time. Example:
// {"name":"~!a","size":5} gives the file "~$a" of 5 bytes.
RepoObject DropboxConnection::ro_from_json2(const json& metadata) {
  RepoObject o;
  o.name = ReplaceString(text_member(metadata, "name"), kStoredLockPrefix, kLockPrefix);
  if (metadata.contains("id")) o.id = text_member(metadata, "id");
  if (metadata.contains("size")) {
    o.size = json_int64(metadata.at("size"));
    o.isdir = 0;
  } else {
    o.isdir = 1;  // folders and deleted entries have no size
  }
  if (metadata.contains(".tag") && metadata.at(".tag") == "deleted") {
    o.deleted = 1;
    o.id = text_member(metadata, "path_display");
  }
  o.permissions = 0755;
  if (metadata.contains("sharing_info")) {
    const json& sharing = metadata.at("sharing_info");
    if (sharing.is_object() && sharing.contains("read_only") && sharing.at("read_only") == true) {
      o.permissions = 0555;
    }
  }
  if (metadata.contains("client_modified")) {
    o.mtime = parseIso8601Time(text_member(metadata, "client_modified"));
  } else if (metadata.contains("server_modified")) {
    o.mtime = parseIso8601Time(text_member(metadata, "server_modified"));
  } else {
    o.mtime = now();
  }
  o.atime = o.mtime;
  return o;
}

// Runs before requests need the root namespace. Trailing slashes are stripped, e.g. "/work//"
// becomes "/work", so dropbox_path and engine_path agree. Any failure leaves root_namespace_id
// empty, and both request builders then leave out the Path-Root header.
void DropboxConnection::finish_setup() {
  mountpoint_from_options();
  // A remote root written with a final "/" names the same folder.
  while (!mountpoint.empty() && mountpoint.back() == '/') mountpoint.pop_back();

  HTTPConnectionResponse response = rpc(kCurrentAccount, json(), false);
  if (!response.success) return;  // requests then go without the root namespace
  json reply = json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("root_info") || !reply["root_info"].is_object()) return;
  const json& root_info = reply["root_info"];
  if (root_info.contains("root_namespace_id") && root_info["root_namespace_id"].is_string()) {
    root_namespace_id = root_info["root_namespace_id"].get<std::string>();
  }
}

// A 401 becomes "Invalid credentials"; other failures get connect_failure_reason for the host
// option. A remote root that does not exist answers 409 not_found, which failed_reply turns into a
// 404 failure.
ConnectionResult DropboxConnection::check_connection() {
  const std::string host = option("host");
  auto failed = [&](ConnectionResult result, int status) {
    result.message = status == 401 ? std::string("Invalid credentials") : connect_failure_reason(result, host);
    return result;
  };
  HTTPConnectionResponse response = rpc(kCurrentAccount, json(), false);
  if (!response.success) return failed(failed_reply(response), response.status);
  json account = json::parse(response.body, nullptr, false);
  if (!account.is_object() || !account.contains("account_id")) return failed(unusable_reply(), response.status);
  // The account proves the credentials; a remote root must also exist as a folder.
  if (!mountpoint.empty()) {
    response = rpc(kListFolder, json{{"path", dropbox_path("/")}, {"recursive", false}}, true);
    if (!response.success) return failed(failed_reply(response), response.status);
    json listing = json::parse(response.body, nullptr, false);
    if (!listing.is_object() || !listing.contains("entries")) return failed(unusable_reply(), response.status);
  }
  return ConnectionResultSuccess();
}

// Every request here addresses items by path, so listdir, rename and unlink ignore their id
// arguments.
std::string DropboxConnection::root_object_id() { return {}; }

// The first page comes from list_folder and later pages from list_folder/continue with the last
// cursor, until has_more is false. A page without "cursor" while more is expected throws and gives
// unusable_reply.
ConnectionResult DropboxConnection::listdir(const std::string& path, const std::string&, std::vector<RepoObject>& out) {
  const std::string folder = dropbox_path(path);
  // Entries reach `out` only once every page has arrived: a listing that fails on its way is a
  // failure, never part of a folder.
  std::vector<RepoObject> entries;
  std::string cursor;
  for (;;) {
    HTTPConnectionResponse response =
        cursor.empty() ? rpc(kListFolder, json{{"path", folder}, {"recursive", false}}, true)
                       : rpc(kListFolderContinue, json{{"cursor", cursor}}, true);
    if (!response.success) return failed_reply(response);
    json reply = json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) return unusable_reply();
    try {
      // A successful status whose body still holds "error" goes through failure_for_status with
      // that status.
      if (reply.is_object() && reply.contains("error")) return failure_for_status(response.status);
      if (reply.is_object() && reply.contains("entries")) {
        for (const json& entry : reply.at("entries")) entries.push_back(ro_from_json2(entry));
      }
      if (reply.is_object() && is_false(reply, "has_more")) break;
      cursor = text_member(reply, "cursor");
    } catch (const json::exception&) {
      return unusable_reply();
    }
  }
  out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return ConnectionResultSuccess();
}

// One request with no paging. `cursor` becomes "done" and the first argument is unused.
// ro_from_json2 runs before the path_display check, so a match without a text name fails the whole
// search. Items are keyed by path_display, not by "id".
ConnectionResult DropboxConnection::searchBucket(const std::string&, const std::string& query, std::string& cursor,
                                                 std::vector<RepoObject>& out) {
  HTTPConnectionResponse response = rpc(kSearch, json{{"query", query}}, true);
  if (!response.success) return failed_reply(response);
  json reply = json::parse(response.body, nullptr, false);
  if (reply.is_discarded()) return unusable_reply();
  // One item per name: the most recently modified wins, the first of equal times stays.
  std::map<std::string, RepoObject> found;
  try {
    if (reply.is_object() && reply.contains("error")) return failure_for_status(response.status);
    for (const json& match : reply.at("matches")) {
      const json& metadata = match.at("metadata").at("metadata");
      RepoObject o = ro_from_json2(metadata);
      if (!metadata.contains("path_display")) continue;
      o.id = text_member(metadata, "path_display");
      // Example: two matches named "a.txt" with mtimes 10 and 20 keep the one at 20. With equal
      // times the first stays, because the test is strict. Output follows std::map name order.
      auto it = found.find(o.name);
      if (it == found.end()) {
        found.emplace(o.name, std::move(o));
      } else if (o.mtime > it->second.mtime) {
        it->second = std::move(o);
      }
    }
  } catch (const json::exception&) {
    return unusable_reply();
  }
  cursor = "done";
  for (auto& [name, o] : found) out.push_back(std::move(o));
  return ConnectionResultSuccess();
}

bool DropboxConnection::is_list_changes_supported() { return false; }

// A recursive cursor over the whole account ("" path) without the namespace header. Any failure
// answers an empty string.
std::string DropboxConnection::getStartPageToken() {
  HTTPConnectionResponse response = rpc(kLatestCursor, json{{"path", ""}, {"recursive", true}}, false);
  if (!response.success) return {};
  json reply = json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("cursor") || !reply["cursor"].is_string()) return {};
  return reply["cursor"].get<std::string>();
}

ConnectionResult DropboxConnection::list_changes(std::vector<RepoObject>& out, std::string& token) {
  // If fetching the fresh cursor fails, the loop sends an empty cursor and reports that request's
  // failure.
  if (token == "latest") token = getStartPageToken();
  for (;;) {
    HTTPConnectionResponse response = rpc(kListFolderContinue, json{{"cursor", token}}, false);
    if (!response.success) return failed_reply(response);
    json reply = json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) return unusable_reply();
    // A page counts whole or not at all, so `token` always follows the changes handed out.
    std::vector<RepoObject> page;
    std::string next;
    bool more = true;
    try {
      if (reply.is_object() && reply.contains("error")) return failure_for_status(response.status);
      if (reply.is_object() && reply.contains("entries")) {
        for (const json& entry : reply.at("entries")) {
          RepoObject o = ro_from_json2(entry);
          // The feed names items by their Dropbox paths; the store keys folders by engine paths.
          const std::string path = engine_path(text_member(entry, "path_display"));
          if (path.empty() || path == "/" || !db) continue;
          // Example with mountpoint "/work": path_display "/Work/docs/a.txt" gives "/docs/a.txt",
          // and the parent "/docs" is looked up to give parent_id.
          auto [found, parent] = db->get(parent_of(path), "FILES");
          if (!found) continue;
          o.parent_id = parent.id;
          page.push_back(std::move(o));
        }
      }
      next = text_member(reply, "cursor");
      more = !is_false(reply, "has_more");
    } catch (const json::exception&) {
      return unusable_reply();
    }
    // Changes reach `out` and `token` moves only after the whole page parsed. A failure on a later
    // page keeps the earlier pages and their cursor.
    out.insert(out.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    token = next;
    if (!more) return ConnectionResultSuccess();
  }
}

// `parent` is an engine path; for "/" the joined "//x" is collapsed by dropbox_path. The mtime
// argument is ignored.
ConnectionResult DropboxConnection::mkdir(const std::string& name, const std::string& parent, int) {
  HTTPConnectionResponse response = rpc(kCreateFolder, json{{"path", dropbox_path(parent + "/" + name)}}, true);
  if (!response.success) return failed_reply(response);
  return item_reply(response.body);
}

// Only the two paths are used; ids and is_dir are ignored. The reply is the moved item's metadata.
ConnectionResult DropboxConnection::rename(const std::string& src_path, const std::string&, const std::string&,
                                           const std::string& dst_path, const std::string&, bool) {
  HTTPConnectionResponse response =
      rpc(kMove, json{{"from_path", dropbox_path(src_path)}, {"to_path", dropbox_path(dst_path)}}, true);
  if (!response.success) return failed_reply(response);
  return item_reply(response.body);
}

// The same route serves files and folders, so is_dir is ignored. The success carries no item.
ConnectionResult DropboxConnection::unlink(const std::string& path, const std::string&, bool) {
  HTTPConnectionResponse response = rpc(kDelete, json{{"path", dropbox_path(path)}}, true);
  if (!response.success) return failed_reply(response);
  return ConnectionResultSuccess();
}

// Answers {available, total} in bytes, and {0, 0} on any failure, including a reply without
// allocation.allocated. Example: used 7 and allocated 5 gives {0, 5}.
std::pair<uint64_t, uint64_t> DropboxConnection::usage() {
  HTTPConnectionResponse response = rpc(kSpaceUsage, json(), false);
  if (!response.success) return {0, 0};
  json reply = json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("used")) return {0, 0};
  try {
    const uint64_t used = json_uint64(reply.at("used"));
    const uint64_t total = json_uint64(reply.at("allocation").at("allocated"));
    // A full (or overfull) account has nothing available.
    return {total > used ? total - used : 0, total};
  } catch (const json::exception&) {
    return {0, 0};
  }
}

// The item's id goes as the "path" argument; `path` only reaches start_download. The request has
// no body, hence kNoContentType, and `offset` is handed to start_download.
std::shared_ptr<HTTPDownloadHandle> DropboxConnection::open(const std::string& path, const std::string& id,
                                                            int64_t offset) {
  HTTPConnectionRequest request = content_request(kDownload, json{{"path", id}});
  request.content_type = kNoContentType;
  return start_download(path, request, offset);
}

}  // namespace fm
