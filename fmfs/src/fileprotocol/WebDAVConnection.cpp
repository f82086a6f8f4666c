// WebDAV and Nextcloud: set-up, listings and searches (PROPFIND, SEARCH), folders (MKCOL),
// uploads (PUT), moves (MOVE), deletions (DELETE) and ranged downloads (GET).
#include "fileprotocol/WebDAVConnection.h"

#include <mutex>

#include "connection/utils.h"
#include "fileprotocol/WebDAVMultistatus.h"

namespace fm {
namespace {

constexpr char kNextcloudDav[] = "/remote.php/dav";
constexpr char kInvalidCredentials[] = "Invalid credentials";

std::string last_segment(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string without_final_slash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The record of an item this backend has just made or moved.
RepoObject made_item(const std::string& path, bool is_dir, int64_t size) {
  RepoObject o;
  o.name = last_segment(path);
  o.isdir = is_dir ? 1 : 0;
  o.size = size;
  o.mtime = now();
  return o;
}

// A request that did not succeed: the kind follows the status; a refused login says so.
ConnectionResult request_failure(const HTTPConnectionResponse& response) {
  ConnectionResult result = failure_for_status(response.status);
  if (response.status == 401) result.message = kInvalidCredentials;
  return result;
}

// A change the server refuses with 401 comes from an account that has just signed in and
// listed: the server lets it read but not write (a read-only account), which asking again
// never mends.
ConnectionResult change_failure(ConnectionResult result, int status) {
  if (status == 401) result.kind = result_kind::forbidden;
  return result;
}

// A path with "." or ".." segments is refused before any request: once the URL is normalised
// it could name something outside the drive.
ConnectionResult outside_drive(const std::string& path) {
  log_http("refused: the path " + path + " leaves the drive");
  ConnectionResult result = ConnectionResultError();
  result.message = "The path leaves the drive";
  return result;
}

}  // namespace

WebDAVConnection::WebDAVConnection() { auth_kind = kAuthHttpBasic; }

void WebDAVConnection::finish_setup() {
  http_username = option("username");
  server_url = webdav::base_url(option("host"), option("remotePath"));
  http_password = get_password();
}

std::string WebDAVConnection::full_uri_from_path(const std::string& path) const {
  return webdav::url_of(server_url, prepend_mountpoint(path));
}

std::string WebDAVConnection::collection_url(const std::string& path) const {
  return without_final_slash(full_uri_from_path(path)) + "/";
}

std::string WebDAVConnection::root_object_id() { return "0"; }

int64_t WebDAVConnection::cache_max_filesize() { return kCacheLimit; }

int64_t WebDAVConnection::cache_max_size() { return kCacheLimit; }

HTTPConnectionRequest WebDAVConnection::bare_request(const std::string& method, const std::string& url) {
  HTTPConnectionRequest request(url, {});
  request.method = method;
  // An empty value keeps libcurl from sending its form type with a request that has no body.
  request.headers["Content-Type"] = "";
  return request;
}

ConnectionResult WebDAVConnection::propfind(const std::string& url, const char* depth, std::string& body) {
  HTTPConnectionRequest request = bare_request("PROPFIND", url);
  request.headers["depth"] = depth;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return request_failure(response);
  body = std::move(response.body);
  return ConnectionResultSuccess();
}

ConnectionResult WebDAVConnection::check_connection() {
  std::string body;
  ConnectionResult result = propfind(collection_url("/"), "0", body);
  std::vector<webdav::DavResponse> entries;
  std::string error;
  if (result.ok() && !webdav::parse_multistatus(body, entries, error)) {
    log_http("connection check of " + server_url + ": " + error);
    result = ConnectionResultError();
  }
  if (!result.ok()) result.message = connect_failure_reason(result, option("host"));
  return result;
}

ConnectionResult WebDAVConnection::listdir(const std::string& path, const std::string&, std::vector<RepoObject>& out) {
  if (!webdav::path_stays_inside(path)) return outside_drive(path);
  const std::string url = collection_url(path);
  log_http("listdir for " + url + " with path: " + path);
  std::string body;
  ConnectionResult result = propfind(url, "1", body);
  if (!result.ok()) return result;
  log_http_body("listing of " + url, body);

  std::vector<webdav::DavResponse> entries;
  std::string error;
  if (!webdav::parse_multistatus(body, entries, error)) {
    log_http("listdir for " + url + ": " + error);
    return ConnectionResultError();
  }
  // Only the folder's direct members: not the folder itself, nor anything the server names
  // elsewhere.
  std::vector<RepoObject> items = webdav::folder_members(url, entries, now());
  out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return ConnectionResultSuccess();
}

bool WebDAVConnection::can_lookup_item() { return true; }

ConnectionResult WebDAVConnection::lookup_item(const std::string& folder, const std::string& folder_id,
                                               const std::string& name, RepoObject& out, bool& found) {
  found = false;
  if (name.empty() || name.find('/') != std::string::npos) return Connection::lookup_item(folder, folder_id, name, out, found);
  const std::string path = without_final_slash(folder.empty() ? "/" : folder) + (folder.empty() || folder == "/" ? "" : "/") + name;
  if (!webdav::path_stays_inside(folder) || !webdav::path_stays_inside(path)) return outside_drive(path);
  HTTPConnectionRequest request = bare_request("PROPFIND", full_uri_from_path(path));
  request.headers["depth"] = "0";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  const int status = response.status;
  if (!response.success && (status == 301 || status == 302 || status == 307 || status == 308)) {
    // A server that answers a collection only in its "/" form sends the name there.
    request.url = collection_url(path);
    response = _perform(request, 1, 0);
  }
  if (!response.success && response.status == 404) return ConnectionResultSuccess();
  if (!response.success) return request_failure(response);
  log_http_body("lookup of " + path, response.body);

  std::vector<webdav::DavResponse> entries;
  std::string error;
  if (!webdav::parse_multistatus(response.body, entries, error)) {
    log_http("lookup of " + path + ": " + error);
    return ConnectionResultError();
  }
  // The one entry is the item itself, a member of its folder as a listing would give it.
  for (RepoObject& item : webdav::folder_members(collection_url(folder.empty() ? "/" : folder), entries, now())) {
    if (item.name != name) continue;
    out = std::move(item);
    found = true;
    return ConnectionResultSuccess();
  }
  // An answer about something else says nothing of the name.
  ConnectionResult unreadable = ConnectionResultError();
  unreadable.message = "The server's answer for " + path + " does not name it";
  return unreadable;
}

ConnectionResult WebDAVConnection::searchBucket(const std::string& path, const std::string& query,
                                                std::string& cursor, std::vector<RepoObject>& out) {
  // A Nextcloud server answers searches at "/remote.php/dav/" for the scope below it, here the
  // drive's own folder ("files/<user>"); elsewhere the request goes to the base URL.
  std::string url = full_uri_from_path("");
  std::string scope = "/";
  const size_t dav = url.find(kNextcloudDav);
  if (dav != std::string::npos) {
    const size_t k = dav + sizeof(kNextcloudDav);  // just after "/remote.php/dav/"
    if (k < url.size()) scope = url.substr(k);
    url = url.substr(0, std::min(k, url.size()));
  }
  log_http("listdir for " + url + " with path: " + path);
  HTTPConnectionRequest request(url, {});
  request.method = "SEARCH";
  request.content_type = "text/xml";
  request.body = webdav::search_body(scope, query);
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return request_failure(response);
  log_http_body("search at " + url, response.body);

  std::vector<webdav::DavResponse> entries;
  std::string error;
  if (!webdav::parse_multistatus(response.body, entries, error)) {
    log_http("search at " + url + ": " + error);
    return ConnectionResultError();
  }
  // Hits carry their path below the drive root as id; hits outside the drive are left out.
  std::vector<RepoObject> hits = webdav::search_hits(server_url, entries, now());
  out.insert(out.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  cursor = "done";
  return ConnectionResultSuccess();
}

ConnectionResult WebDAVConnection::mkdir(const std::string& name, const std::string& parent, int) {
  const std::string path = parent + "/" + name;
  if (name.empty() || name.find('/') != std::string::npos || !webdav::path_stays_inside(path)) {
    return outside_drive(path);
  }
  HTTPConnectionResponse response = _perform(bare_request("MKCOL", collection_url(path)), 1, 0);
  if (!response.success) return change_failure(request_failure(response), response.status);
  return ConnectionResult(made_item(path, true, 0));
}

ConnectionResult WebDAVConnection::upload(const std::string& path, const std::string&, const std::string&,
                                          std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  if (!webdav::path_stays_inside(path)) return outside_drive(path);
  int64_t size;
  {
    // A whole-file upload starts at the file's first byte, also when this record served an
    // earlier upload.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
    fd->upload_offset = 0;
  }
  HTTPConnectionRequest request = bare_request("PUT", full_uri_from_path(path));
  request.content_length = size;  // streamed from the cache file with a known length
  HTTPUploadHandle body(path, cancel);
  body.source = fd;
  body.connection = this;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    ConnectionResult failed = upload_failure(response, cancel);
    if (response.status == 401) failed.message = kInvalidCredentials;
    return failed.kind == result_kind::cancelled ? failed : change_failure(failed, response.status);
  }
  return ConnectionResult(made_item(path, false, size));
}

ConnectionResult WebDAVConnection::rename(const std::string& src_path, const std::string&, const std::string&,
                                          const std::string& dst_path, const std::string&, bool is_dir) {
  if (!webdav::path_stays_inside(src_path)) return outside_drive(src_path);
  if (!webdav::path_stays_inside(dst_path)) return outside_drive(dst_path);
  const std::string from = is_dir ? collection_url(src_path) : full_uri_from_path(src_path);
  const std::string to = is_dir ? collection_url(dst_path) : full_uri_from_path(dst_path);
  log_http("requesting " + from + " rename to " + to);
  HTTPConnectionRequest request = bare_request("MOVE", from);
  request.headers["Destination"] = to;
  request.headers["Overwrite"] = "F";  // an existing item of that name is never replaced
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success && (response.status == 400 || response.status == 502)) {
    // Some servers take only an absolute path as destination: the same target, in that form.
    log_http(cut_for_log(response.body));
    log_http("tring once again");
    const std::string target_path = to.substr(std::min(to.size(), to.find('/', to.find("://") + 3)));
    log_http("requesting " + from + " rename to " + target_path);
    request.headers["Destination"] = target_path;
    response = _perform(request, 1, 0);
    if (!response.success) {
      log_http(cut_for_log(response.body));
      log_http("failed once again");
    }
  }
  if (!response.success) return change_failure(request_failure(response), response.status);
  return ConnectionResult(made_item(dst_path, is_dir, 0));
}

ConnectionResult WebDAVConnection::unlink(const std::string& path, const std::string&, bool is_dir) {
  // A folder goes with its contents: the server deletes the whole collection.
  if (!webdav::path_stays_inside(path)) return outside_drive(path);
  const std::string url = is_dir ? collection_url(path) : full_uri_from_path(path);
  HTTPConnectionResponse response = _perform(bare_request("DELETE", url), 1, 0);
  if (!response.success) return change_failure(request_failure(response), response.status);
  return ConnectionResultSuccess();
}

std::shared_ptr<HTTPDownloadHandle> WebDAVConnection::open(const std::string& path, const std::string&,
                                                           int64_t offset) {
  if (!webdav::path_stays_inside(path)) {
    outside_drive(path);
    // Answered like a transfer that was refused before it started.
    auto refused = std::make_shared<HTTPDownloadHandle>(offset, nullptr);
    refused->state = 2;
    refused->status = 400;
    refused->finished = 1;
    return refused;
  }
  return start_download(path, HTTPConnectionRequest(full_uri_from_path(path), {}), offset);
}

}  // namespace fm
