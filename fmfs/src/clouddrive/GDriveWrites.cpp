// Google Drive: search, folder creation, uploads, renames and moves, the trash, the quota,
// ranged downloads of files and revisions, and the change feed.
#include <easylogging++.h>

#include <stdexcept>

#include "clouddrive/GDriveConnection.h"
#include "connection/MimeTypes.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// Search and the full listing both ask for pages of ten. The cursor the caller keeps carries the
// service's page token from one call to the next.
constexpr char kSearchPageSize[] = "10";
// This is the field mask of search replies: only the listed file members and the paging members
// come back. kFullListFields adds capabilities for the full listing.
constexpr char kSearchFields[] =
    "files(name,size,mimeType,modifiedTime,id, parents,trashed,webViewLink),nextPageToken,incompleteSearch";
constexpr char kFullListFields[] =
    "files(name,size,mimeType,modifiedTime,id,capabilities,parents,trashed,webViewLink),nextPageToken,"
    "incompleteSearch";

// The multipart boundary of uploads: the engine's token without its form-data prefix.
std::string boundary() {
  // The result keeps everything from the first character other than '='. The same text then opens,
  // separates and closes the parts that send_upload builds.
  const std::string token = MULTIPART_BOUNDARY;
  return token.substr(token.find_first_not_of('='));
}

// The size check comes first, so the compare never starts before the beginning of text. An empty
// suffix always matches.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// For example, "/a/b.txt" gives "b.txt". A path with no '/' comes back whole, and a path ending in
// '/' gives an empty name.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A success carrying the file resource of a reply; a failure when the reply is not one.
ConnectionResult item_result(const std::string& body) {
  // A body that is not JSON, or any std::exception thrown while the object is built, is logged and
  // returned as a generic error instead of being thrown to the caller.
  try {
    return ConnectionResult(GDriveConnection::ro_from_json(json::parse(body)));
  } catch (const std::exception& e) {
    log_http(std::string("unusable file resource: ") + e.what());
    return ConnectionResultError();
  }
}

}  // namespace

std::string GDriveConnection::service_parent(const std::string& parent_id) {
  // Only the engine's id and the file provider's id for the top folder are mapped. Any other id is
  // already a service id and returns at once, without taking the lock.
  if (parent_id != kEngineTopId && parent_id != kFileProviderRootId) return parent_id;
  // The lock guards root_id and root_folder_id, which are read below.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The drive's top is My Drive's top unless the drive shows a folder of its own.
  if (root_id == kRootAlias || root_id == root_folder_id) return kRootAlias;
  // Otherwise the drive shows a folder of its own, and that folder's id becomes the parent.
  return root_id;
}

// Only the first matching suffix is removed, so the service sees the name without its local
// ending. A name with none of the three suffixes comes back unchanged.
std::string GDriveConnection::service_name(const std::string& local_name) {
  for (const char* suffix : {kDocSuffix, kSheetSuffix, kSlidesSuffix}) {
    if (ends_with(local_name, suffix)) return local_name.substr(0, local_name.size() - std::string(suffix).size());
  }
  return local_name;
}

ConnectionResult GDriveConnection::searchBucket(const std::string&, const std::string& text, std::string& cursor,
                                                std::vector<RepoObject>& out) {
  // The whole search runs under the connection's recursive mutex, so concurrent searches and full
  // listings take turns.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The text is passed through query_literal before it goes into the q expression, and trashed
  // files are left out.
  std::map<std::string, std::string> query = {
      {"pageSize", kSearchPageSize},
      {"q", "name contains " + query_literal(text) + " and trashed = false"},
      {"fields", kSearchFields}};
  // An empty cursor asks for the first page. A non-empty cursor resumes where the previous page
  // stopped.
  if (!cursor.empty()) query["pageToken"] = cursor;
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/files", query), 1, 0);
  // A failed request maps its HTTP status through failure_for_status and leaves both cursor and
  // out untouched.
  if (!response.success) return failure_for_status(response.status);
  std::map<std::string, RepoObject> by_name;
  std::string next;
  try {
    const json reply = json::parse(response.body);
    // merge_files fills by_name. If it returns false, the whole page is an error and out is left
    // unchanged.
    if (!merge_files(reply, by_name, nullptr)) return ConnectionResultError();
    // A missing or non-string nextPageToken leaves next empty, which ends the search below.
    if (reply.contains("nextPageToken") && reply["nextPageToken"].is_string()) {
      next = reply["nextPageToken"].get<std::string>();
    }
  } catch (const std::exception& e) {
    log_http(std::string("unusable search reply: ") + e.what());
    return ConnectionResultError();
  }
  // Entries are appended in the map's key order, after any entries the caller already placed in
  // out.
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  // A service that hands back the token it was sent would page for ever.
  cursor = next.empty() || next == cursor ? std::string("done") : next;
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::mkdir(const std::string& name, const std::string& parent, int mtime) {
  // fields "*" asks for the whole resource, so item_result has every member it needs to build the
  // object.
  HTTPConnectionRequest request(api_base() + "/files", {{"supportsTeamDrives", "true"}, {"fields", "*"}});
  request.method = "POST";
  // The parent goes through service_parent, so the engine's top-folder id becomes the service's
  // own. mtime is sent as an ISO 8601 time.
  request.json_body = {{"mimeType", kFolderType},
                       {"parents", json::array({service_parent(parent)})},
                       {"name", name},
                       {"modifiedTime", iso8601_time_t(mtime)}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return item_result(response.body);
}

ConnectionResult GDriveConnection::send_upload(const std::string& url, const std::string& method,
                                               const std::string& path, const std::string& metadata,
                                               const std::shared_ptr<CacheFD>& fd, std::atomic<bool>* cancel,
                                               HTTPConnectionResponse& response) {
  const std::string b = boundary();
  HTTPConnectionRequest request(url, {{"uploadType", "multipart"}, {"supportsTeamDrives", "true"}, {"fields", "*"}});
  request.method = method;
  request.content_type = "multipart/related;boundary=" + b;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_offset = 0;  // every request sends the whole file
  }
  // The handle lives until the request returns; progress replies hold only the cache file.
  HTTPUploadHandle body(path, cancel);
  // The body is the JSON metadata part, then the file part streamed from fd between preamble and
  // trailer. The closing line adds "--" after the boundary.
  body.preamble = "--" + b + "\nContent-Type: application/json; charset=UTF-8\n\n" + metadata + "\n\n--" + b + "\n\n";
  body.trailer = "\n--" + b + "--";
  body.source = fd;
  body.connection = this;
  request.upload_handle = &body;
  // body is a local object whose address goes into the request. It stays valid because _perform
  // finishes before send_upload returns.
  response = _perform(request, 1, 0);
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::upload(const std::string& path, const std::string& id,
                                          const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                          std::atomic<bool>* cancel) {
  // An empty id, or one holding kTemporaryIdMarker, means the item is not on the service yet, so
  // it is created with POST on the files collection. Any other id has its content replaced with
  // PATCH at its own address.
  const bool existing = !id.empty() && id.find(kTemporaryIdMarker) == std::string::npos;
  const std::string url = existing ? file_url(upload_base(), id) : upload_base() + "/files";
  const std::string method = existing ? "PATCH" : "POST";
  const std::string name = last_component(path);
  json metadata = json::object();
  // Parents are sent only when creating the item, so a PATCH never moves it.
  if (!existing) metadata["parents"] = json::array({service_parent(parent_id)});
  metadata["name"] = name;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // modifiedTime comes from the cache file and is read under that file's own mutex.
    metadata["modifiedTime"] = iso8601_time_t(static_cast<time_t>(fd->mtime));
  }
  // If mime_type_for returns an empty type, mimeType is left out of the metadata.
  const std::string type = mime_type_for(name, std::string());
  if (!type.empty()) metadata["mimeType"] = type;

  HTTPConnectionResponse response;
  send_upload(url, method, path, metadata.dump(), fd, cancel, response);
  // The request layer renews an expired token on 401 but cannot send a streamed body twice:
  // the file is sent once more with the new token.
  if (response.status == 401 && authorized.load() && !cancelled(cancel)) {
    send_upload(url, method, path, metadata.dump(), fd, cancel, response);
  }
  if (response.success) {
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      // uploading is cleared on success. A reply that cannot be turned into an object still marks
      // the upload as failed.
      fd->uploading = 0;
    }
    ConnectionResult result = item_result(response.body);
    if (!result.ok()) {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->upload_failed = 1;
    }
    return result;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_failed = 1;
    fd->uploading = 0;
  }
  // A cancelled upload reports through upload_failure. Otherwise every non-404 body is logged, cut
  // to size, and the status chooses the result.
  if (cancelled(cancel)) return upload_failure(response, cancel);
  if (response.status != 404) log_http("Upload error: " + cut_for_log(response.body));
  return failure_for_status(response.status);
}

ConnectionResult GDriveConnection::rename(const std::string&, const std::string& id, const std::string& src_parent_id,
                                          const std::string& dst_path, const std::string& dst_parent_id, bool) {
  HTTPConnectionRequest request(file_url(api_base(), id), {{"supportsTeamDrives", "true"}, {"fields", "*"}});
  request.method = "PATCH";
  // service_name strips a local document suffix from the new name.
  request.json_body = {{"name", service_name(last_component(dst_path))}};
  // A move also changes parents: the destination is added and the source removed in the same
  // PATCH. When both parents are equal, only the name changes.
  if (dst_parent_id != src_parent_id) {
    request.query["addParents"] = service_parent(dst_parent_id);
    request.query["removeParents"] = service_parent(src_parent_id);
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return item_result(response.body);
}

ConnectionResult GDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  HTTPConnectionRequest request(file_url(api_base(), id), {{"supportsTeamDrives", "true"}});
  request.method = "PATCH";
  // Unlinking sets trashed to true, so the item goes to the trash rather than being deleted for
  // good.
  request.json_body = {{"trashed", true}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

std::pair<uint64_t, uint64_t> GDriveConnection::usage() {
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/about", {{"fields", "*"}}), 1, 0);
  // The pair is (free, total). Every failure returns (0, 0).
  if (!response.success) return {0, 0};
  try {
    const json reply = json::parse(response.body);
    if (!reply.is_object() || !reply.contains("storageQuota")) return {0, 0};
    const json& quota = reply["storageQuota"];
    const uint64_t total =
        quota.contains("limit") ? std::stoull(quota["limit"].get<std::string>()) : kUnlimitedQuota;
    // A missing usage throws from at() and ends in the catch. For example, limit "100" with usage
    // "30" gives (70, 100), and usage "120" gives (0, 100).
    const uint64_t used = std::stoull(quota.at("usage").get<std::string>());
    // A full account has nothing left, and one over its limit no less than nothing.
    return {total > used ? total - used : 0, total};
  } catch (const std::exception& e) {
    log_http(std::string("unusable quota reply: ") + e.what());
    return {0, 0};
  }
}

std::shared_ptr<HTTPDownloadHandle> GDriveConnection::open(const std::string& path, const std::string& id,
                                                           int64_t offset) {
  std::string url = file_url(api_base(), id);
  // An id holding '|' names a revision. For example, "abc|7" reads revision 7 of file abc, with
  // the revision part escaped.
  const size_t bar = id.find('|');
  if (bar != std::string::npos) {
    url = file_url(api_base(), id.substr(0, bar)) + "/revisions/" + escape_value(id.substr(bar + 1));
  }
  // Files of shared drives are found only when the request says it supports them.
  HTTPConnectionRequest request(url, {{"supportsTeamDrives", "true"}, {"alt", "media"}});
  // start_download begins the transfer offset bytes into the content.
  return start_download(path, request, offset);
}

bool GDriveConnection::is_list_changes_supported() { return false; }

ConnectionResult GDriveConnection::listdirfull(std::vector<RepoObject>& out, std::string& cursor) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::map<std::string, std::string> query = {{"pageSize", kSearchPageSize}, {"q", "trashed=false"},
                                              {"fields", kFullListFields}};
  if (!cursor.empty()) query["pageToken"] = cursor;
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/files", query), 1, 0);
  // The cursor is logged before the result is checked.
  log_http("made request: " + cursor);
  if (!response.success) return failure_for_status(response.status);
  std::map<std::string, RepoObject> by_name;
  try {
    // A parse error or a merge failure both give a generic error with out unchanged.
    if (!merge_files(json::parse(response.body), by_name, nullptr)) return ConnectionResultError();
  } catch (const std::exception&) {
    return ConnectionResultError();
  }
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  return ConnectionResultSuccess();
}

std::string GDriveConnection::getStartPageToken() {
  HTTPConnectionResponse response = _perform(
      HTTPConnectionRequest(settings::service("google.api") + "/drive/v2/changes/startPageToken", {{"fields", "*"}}),
      1, 0);
  // Every failure returns an empty string. The parse runs with exceptions off, so invalid JSON
  // becomes a discarded value that fails is_object.
  if (!response.success) return {};
  const json reply = json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("startPageToken") || !reply["startPageToken"].is_string()) return {};
  return reply["startPageToken"].get<std::string>();
}

ConnectionResult GDriveConnection::list_changes(std::vector<RepoObject>& out, std::string& token) {
  // "latest" is replaced by a fresh start token before the request. If that look-up fails, token
  // becomes empty.
  if (token == "latest") token = getStartPageToken();
  HTTPConnectionRequest request(api_base() + "/changes", {{"fields", "*"}, {"pageToken", token}});
  HTTPConnectionResponse response = _perform(request, 1, 1);
  // Failure and success both return a default ConnectionResult. Callers see progress only through
  // out and token.
  if (!response.success) return ConnectionResult();
  try {
    const json reply = json::parse(response.body);
    // value() with an empty array as the default makes a reply without changes add nothing.
    for (const json& change : reply.value("changes", json::array())) {
      if (change.contains("drive")) continue;  // a shared drive's own change
      // A removed file becomes a bare object carrying only its id and the deleted flag. A change
      // without a file adds a default RepoObject.
      if (change.value("removed", false)) {
        RepoObject gone;
        gone.id = change.value("fileId", std::string());
        gone.deleted = 1;
        out.push_back(std::move(gone));
      } else {
        out.push_back(change.contains("file") ? ro_from_json(change["file"]) : RepoObject());
      }
    }
    // nextPageToken is taken first. newStartPageToken, present once the feed is caught up, then
    // overrides it, so the next call resumes from there.
    if (reply.contains("nextPageToken")) token = reply["nextPageToken"].get<std::string>();
    if (reply.contains("newStartPageToken")) token = reply["newStartPageToken"].get<std::string>();
  } catch (const std::exception& e) {
    // Entries appended before the error stay in out, and token keeps whatever was set before it.
    log_http(std::string("unusable change feed reply: ") + e.what());
  }
  return ConnectionResult();
}

}  // namespace fm
