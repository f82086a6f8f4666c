// Boldcellar: folder listings, the activity feed, folders, multipart uploads, moves, deletions
// and ranged reads, all at the drive's own server.
#include "clouddrive/BoldcellarConnection.h"

#include <easylogging++.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "clouddrive/CloudDriveConnection.h"
#include "connection/MimeTypes.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// Listings and moves address items under the files endpoint with the item's path appended, while
// uploads, deletions and reads use the contents endpoint below it.
constexpr char kFilesApi[] = "/api/v2/files";
constexpr char kContentsApi[] = "/api/v2/files/boldcellar";
// Two characters long: the lock-file handling in list_folder strips exactly this many with
// substr(2).
constexpr char kLockFilePrefix[] = "~$";

// The error for any reply that cannot be parsed or does not have the expected shape, so callers
// can tell it from a failure reported through the status code.
ConnectionResult unusable_reply() {
  ConnectionResult result = ConnectionResultError();
  result.message = "Unusable reply from the server";
  return result;
}

// Text after the last slash: "/docs/a.txt" gives "a.txt", a path with no slash comes back whole,
// and one ending in a slash gives an empty name.
std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// When `text` is shorter than `prefix`, compare() weighs all of `text` against the whole prefix,
// which cannot be equal, so the result is false.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A member that is a whole number of zero or more.
bool is_count(const json& value) {
  // A negative value such as -1 fails this test, so the later get<uint64_t>() calls only ever read
  // non-negative numbers.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

}  // namespace

// Credentials for the OAuth2 exchange come from the settings, and the drive's root item has the id
// "0".
BoldcellarConnection::BoldcellarConnection() {
  auth_kind = kAuthOAuth2;
  client_id = settings::get("oauth.boldcellar.client_id");
  client_secret = settings::get("oauth.boldcellar.client_secret");
  id_addressed = 0;
  root_id = "0";
}

// Must run before any request: it sets host and token_endpoint, and records a bad address in
// host_problem_ for check_connection to report.
void BoldcellarConnection::finish_setup() {
  host = option("host");
  host_problem_.clear();
  // The server receives the refresh token and the client secret: only over TLS.
  if (!starts_with(host, "https://")) {
    host_problem_ = host.empty() ? "The drive has no server address"
                                 : "The server address must begin with https://";
    el::Loggers::getLogger("http")->info("Boldcellar drive: %v", host_problem_);
    // With the host cleared, every request URL is left without a server.
    host.clear();
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  token_endpoint = host + "/oauth/token";
  mountpoint_from_options();
}

bool BoldcellarConnection::is_listdirfull_supported() { return true; }

// Prefixes the mountpoint, collapses runs of slashes and forces a leading slash: mountpoint "/m/"
// and "/a" give "/m/a"; an empty mountpoint and an empty path give "/".
std::string BoldcellarConnection::item_path(const std::string& path) const {
  const std::string joined = mountpoint + (path.empty() ? std::string("/") : path);
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// Throws on a missing name, id or parent_id, or on ids of mixed kinds; every caller catches this
// and returns unusable_reply().
RepoObject BoldcellarConnection::ro_from_json(const json& item) {
  el::Loggers::getLogger("http")->info("%v", item.dump(2));
  RepoObject o;
  o.name = item.at("name").get<std::string>();
  // An item with no boolean "folder" member counts as a folder.
  o.isdir = item.contains("folder") && item["folder"].is_boolean() ? (item["folder"].get<bool>() ? 1 : 0) : 1;
  const json& id = item.at("id");
  const json& parent = item.at("parent_id");
  // Numeric ids are turned into decimal strings, so both kinds of reply give the same string ids.
  if (id.is_number_integer() && parent.is_number_integer()) {
    o.id = std::to_string(id.get<int64_t>());
    o.parent_id = std::to_string(parent.get<int64_t>());
  } else if (id.is_string() && parent.is_string()) {
    o.id = id.get<std::string>();
    o.parent_id = parent.get<std::string>();
  } else {
    throw std::invalid_argument("unusable item ids");
  }
  if (item.contains("size") && is_count(item["size"])) o.size = static_cast<int64_t>(item["size"].get<uint64_t>());
  if (item.contains("symlink") && item["symlink"].is_boolean()) o.symlink = item["symlink"].get<bool>() ? 1 : 0;
  if (item.contains("deleted") && item["deleted"].is_boolean()) o.deleted = item["deleted"].get<bool>() ? 1 : 0;
  if (item.contains("path") && item["path"].is_string()) o.path = item["path"].get<std::string>();
  if (item.contains("etag") && item["etag"].is_string()) o.etag = item["etag"].get<std::string>();
  if (item.contains("operation") && item["operation"].is_string()) o.operation = item["operation"].get<std::string>();
  // A missing mtime gives folders the current time and files 0; an mtime that is present but not a
  // non-negative whole number leaves the default.
  if (!item.contains("mtime")) {
    o.mtime = o.isdir ? now() : 0;
  } else if (is_count(item["mtime"])) {
    o.mtime = static_cast<int32_t>(item["mtime"].get<uint64_t>());
  }
  o.permissions = 0755;
  return o;
}

// Walks the activity feed. An empty cursor starts it from "0", and on that first pass operations
// are blanked so the entries read as a plain listing.
ConnectionResult BoldcellarConnection::listdirfull(std::vector<RepoObject>& out, std::string& cursor) {
  const bool from_start = cursor.empty();
  const std::string sent = from_start ? std::string("0") : cursor;
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(host + "/api/v2/activity", {{"activityCursor", sent}}), 1, 0);
  if (!response.success) return failure_for_status(response.status);
  std::vector<RepoObject> items;
  std::string next;
  try {
    json reply = json::parse(response.body);
    next = reply.at("activityCursor").get<std::string>();
    if (reply.contains("contents")) {
      for (const json& entry : reply.at("contents")) {
        RepoObject o = ro_from_json(entry.at("File"));
        std::string operation = entry.at("Operation").get<std::string>();
        o.operation = from_start ? std::string() : operation;
        // Items whose names contain ':' are left out.
        if (o.name.find(':') == std::string::npos) items.push_back(std::move(o));
      }
    }
  } catch (const std::exception&) {
    return unusable_reply();  // the cursor stays where it was
  }
  // The cursor and `out` change only after the whole reply parsed, so a failure repeats the same
  // cursor on the next call.
  cursor = next;
  out.insert(out.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  // Reverses the whole of `out`, so the newly added entries end up in the opposite order to the
  // feed.
  std::reverse(out.begin(), out.end());
  return ConnectionResultSuccess();
}

ConnectionResult BoldcellarConnection::listdir(const std::string& path, const std::string&,
                                               std::vector<RepoObject>& out) {
  int status = 0;
  return list_folder(path, out, status);
}

// `status` carries the HTTP status out even on failure, which lets check_connection recognise 401.
ConnectionResult BoldcellarConnection::list_folder(const std::string& path, std::vector<RepoObject>& out,
                                                   int& status) {
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(host + kFilesApi + quote_uri(item_path(path)), {{"verb", "ls"}}), 1, 0);
  status = response.status;
  if (!response.success) return failure_for_status(response.status);
  std::vector<RepoObject> items;
  try {
    json reply = json::parse(response.body);
    // Anything but an object (with an array of items, if any) is not a listing.
    if (!reply.is_object()) return unusable_reply();
    if (reply.contains("contents")) {
      const json& contents = reply.at("contents");
      if (!contents.is_array()) return unusable_reply();
      for (const json& entry : contents) items.push_back(ro_from_json(entry));
    }
  } catch (const std::exception&) {
    return unusable_reply();
  }
  // Only entries already in `out` are marked read-only, so a file listed after its lock file keeps
  // its permissions.
  for (RepoObject& o : items) {
    // An office lock file "~$x" marks "x" read-only while it is open elsewhere.
    if (starts_with(o.name, kLockFilePrefix)) {
      o.permissions = 0555;
      const std::string locked = o.name.substr(2);
      for (RepoObject& earlier : out) {
        if (earlier.name == locked) earlier.permissions = 0555;
      }
    }
    out.push_back(std::move(o));
  }
  return ConnectionResultSuccess();
}

// Creates one folder through the batch endpoint. Its parent is named by path, not by id.
ConnectionResult BoldcellarConnection::mkdir(const std::string& name, const std::string& parent, int mtime) {
  HTTPConnectionRequest request(host + "/api/v2/mkdir_batch", {});
  request.method = "POST";
  try {
    request.json_body = json::array(
        {json{{"modified_at", std::to_string(mtime)}, {"name", name}, {"parent_id", item_path(parent)}}});
    // Serialising here makes invalid UTF-8 throw inside the try, before anything is sent.
    request.json_body.dump();  // a name that is no UTF-8 cannot be sent
  } catch (const std::exception&) {
    return unusable_reply();
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  // The reply is only checked to be JSON; its content is not read.
  if (!json::accept(response.body)) return unusable_reply();
  return ConnectionResultSuccess();
}

// Streams the cache file as the "file" part of a multipart form. The preamble opens that part,
// `fd` supplies the bytes, and the trailer adds an "attributes" part and closes the form.
ConnectionResult BoldcellarConnection::upload(const std::string& path, const std::string&, const std::string&,
                                              std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  const std::string target = item_path(path);
  const std::string name = last_component(target);
  int64_t mtime = 0;
  bool link = false;
  {
    // The modification time and link flag are read under the descriptor's lock, the same lock that
    // guards upload_offset.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    mtime = fd->mtime;
    link = fd->is_symlink != 0;
    fd->upload_offset = 0;  // every whole-file upload starts at the file's first byte
  }
  // Both timestamps are the cached mtime in seconds, sent as strings.
  json attributes = {{"created_at", std::to_string(mtime)}, {"modified_at", std::to_string(mtime)}};
  if (link) attributes["symlink"] = "true";
  const std::string boundary = MULTIPART_BOUNDARY;
  HTTPConnectionRequest request(host + kContentsApi + quote_uri(target), {});
  request.method = "POST";
  request.content_type = "multipart/form-data; boundary=\"" + boundary + "\"";
  HTTPUploadHandle body(target, cancel);
  body.preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                  form_data_filename(name) + "\"\r\nContent-Type: " +
                  mime_type_for(name, "application/octet-stream") + "\r\n\r\n";
  body.trailer = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                 attributes.dump() + "\r\n--" + boundary + "--";
  body.source = fd;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // The uploading flag is cleared whether the request succeeded or not.
    fd->uploading = 0;
  }
  // upload_failure receives `cancel` along with the response.
  if (!response.success) return upload_failure(response, cancel);
  try {
    return ConnectionResult(ro_from_json(json::parse(response.body)));
  } catch (const std::exception&) {
    return unusable_reply();
  }
}

// Moves by a PUT to the destination path, with the source path in the query; the reply describes
// the moved item.
ConnectionResult BoldcellarConnection::rename(const std::string& src_path, const std::string&, const std::string&,
                                              const std::string& dst_path, const std::string&, bool) {
  HTTPConnectionRequest request(host + kFilesApi + quote_uri(item_path(dst_path)),
                                {{"op", "move"}, {"srcpath", item_path(src_path)}});
  request.method = "PUT";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  try {
    return ConnectionResult(ro_from_json(json::parse(response.body)));
  } catch (const std::exception&) {
    return unusable_reply();
  }
}

// Deletes by path; any reply body is ignored.
ConnectionResult BoldcellarConnection::unlink(const std::string& path, const std::string&, bool) {
  HTTPConnectionRequest request(host + kContentsApi + quote_uri(item_path(path)), {});
  request.method = "DELETE";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

ConnectionResult BoldcellarConnection::check_connection() {
  // An address rejected by finish_setup is reported without contacting the server.
  if (!host_problem_.empty()) {
    ConnectionResult result = ConnectionResultError();
    result.message = host_problem_;
    return result;
  }
  std::vector<RepoObject> entries;
  int status = 0;
  // A listing of the root serves as the connection test.
  ConnectionResult result = list_folder("/", entries, status);
  if (result.ok()) return result;
  if (status == 401) result.message = "Invalid credentials";
  // The "Invalid credentials" message set for a 401 is handed, inside `result`, to
  // connect_failure_reason, which supplies the final message.
  result.message = connect_failure_reason(result, host);
  return result;
}

// A read from `offset` is left to start_download; "alt=media" is added to the query.
std::shared_ptr<HTTPDownloadHandle> BoldcellarConnection::open(const std::string& path, const std::string&,
                                                               int64_t offset) {
  return start_download(path, HTTPConnectionRequest(host + kContentsApi + quote_uri(item_path(path)),
                                                    {{"alt", "media"}}),
                        offset);
}

}  // namespace fm
