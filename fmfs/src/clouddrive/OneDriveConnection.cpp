// OneDrive, OneDrive for Business and SharePoint: set-up per drive type, item addressing, the root
// object id with the resolution of a configured remote path, quota, name rules and downloads.
#include "clouddrive/OneDriveConnection.h"

#include "clouddrive/OneDriveConnectionInternal.h"
#include "connection/JsonNumbers.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;
using onedrive::http_logger;
using onedrive::loggable_url;
using onedrive::parse_body;

// This path is appended to the login service's address to form token_endpoint.
constexpr char kTokenPath[] = "/common/oauth2/token";
// This path is appended to a SharePoint site address to reach its v2.0 interface.
constexpr char kSharePointApi[] = "/_api/v2.0";
// Characters the service refuses in names; the working copy asks before it names an item.
constexpr char kInvalidNameChars[] = "@\\:*?\"<>%";

// Components of a remote path below its first character, empty ones skipped.
std::vector<std::string> path_components(const std::string& text) {
  // Empty components are dropped, so "a//b/" gives "a" and "b".
  std::vector<std::string> out;
  for (std::string& c : Connection::split(text, '/')) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

OneDriveConnection::OneDriveConnection() {
  // The connection starts at the drive's "root" alias. The default drive id stays kUnknownDrive
  // until a look-up finds it.
  root_id = "root";
  auth_kind = kAuthOAuth2;
  id_addressed = 1;
}

void OneDriveConnection::finish_setup() {
  // The service sets its own modification times on upload.
  preserves_mtime = 0;
  mountpoint_from_options();
  const std::string type = option("type");
  const std::string graph = settings::service("microsoft.graph");
  const std::string host = option("host");
  std::string username = option("username");
  // The resource is the username up to its first space, or the whole username when it has no
  // space.
  const std::string user_resource = username.substr(0, username.find(' '));
  token_endpoint = settings::service("microsoft.login") + kTokenPath;
  if (type == "onedrivebusiness") {
    // The server is the personal site followed by "/_api/v2.0/me".
    api_base_ = host.size() >= 3 ? host.substr(0, host.size() - 3) : host;
    client_id = settings::get("oauth.onedrive.client_id");
    scope = graph;
    resource = user_resource;
  } else if (type == "sharepoint") {
    // A host that already holds "/_api" gets only "/v2.0". Any other host gets the whole
    // "/_api/v2.0" appended.
    api_base_ = host + (host.find("/_api") != std::string::npos ? "/v2.0" : kSharePointApi);
    client_id = settings::get("oauth.sharepoint.client_id");
    scope = graph;
    resource = user_resource;
  } else {
    api_base_ = graph + "/v1.0";
    client_id = settings::get("oauth.onedrive.client_id");
    // The personal drive uses no client secret, and its resource is the Graph address itself.
    client_secret.clear();
    resource = graph;
  }
  // A username of "oauth" skips update_endpoint.
  if (username != "oauth") update_endpoint(api_base_);
}

// For example, "abc@d1" gives "abc".
std::string OneDriveConnection::extract_id(const std::string& id) { return id.substr(0, id.find('@')); }

std::string OneDriveConnection::default_drive_id() {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  return default_drive_id_;
}

void OneDriveConnection::set_default_drive_if_unknown(const std::string& drive_id) {
  std::lock_guard<std::mutex> lock(ids_mutex_);
  // Only the first known id is kept. Once the id is set, even to kFailedDrive, later calls change
  // nothing.
  if (default_drive_id_ == kUnknownDrive) default_drive_id_ = drive_id;
}

OneDriveConnection::ItemRef OneDriveConnection::split_id(const std::string& id) {
  const size_t at = id.find('@');
  // "abc@d1" gives {"abc", "d1"}. "abc" gives {"abc", default drive}, and that default may still
  // be kUnknownDrive.
  if (at == std::string::npos) return {id, default_drive_id()};
  return {id.substr(0, at), id.substr(at + 1)};
}

std::string OneDriveConnection::item_url(const ItemRef& ref) const {
  return api_base_ + "/drives/" + ref.drive + "/items/" + ref.item;
}

std::string OneDriveConnection::parent_or_root(const std::string& parent_id) {
  // The empty id, "0" and the file provider's root identifier all mean the top folder. Reaching it
  // can start root resolution.
  if (parent_id.empty() || parent_id == "0" || parent_id == "NSFileProviderRootContainerItemIdentifier") {
    return root_object_id();
  }
  return parent_id;
}

std::vector<std::string> OneDriveConnection::site_entries() const {
  std::vector<std::string> out;
  const std::string region = option("region");
  // An empty region or "/" means no site is chosen. Otherwise empty entries are dropped, so
  // "a^A||b^B" gives two entries.
  if (region.empty() || region == "/") return out;
  for (std::string& entry : split(region, '|')) {
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

// --- Root object id ------------------------------------------------------------------------------

std::string OneDriveConnection::root_object_id() {
  // Root look-ups run under the authorization lock: the first authorization resolves the root
  // while it holds that lock, and every request of a resolution takes it again, so a lock of our
  // own around the look-up could wait on it in the opposite order. Concurrent callers wait for one
  // resolution instead of repeating it.
  std::lock_guard<std::recursive_mutex> lock(auth_mutex);
  const std::string type = option("type");
  const bool has_remote_path = !mountpoint.empty() && mountpoint != "/";
  // SharePoint resolves the path only while the drive is unknown. An exception sets kFailedDrive,
  // so later calls do not retry. An early return that finds no library leaves the drive unknown,
  // and the next call tries again.
  if (type == "sharepoint" && default_drive_id() == kUnknownDrive && has_remote_path) {
    try {
      resolve_sharepoint_remote_path();
    } catch (const std::exception& e) {
      http_logger()->info("SharePoint remote path not resolved: %v", e.what());
      std::lock_guard<std::mutex> ids(ids_mutex_);
      default_drive_id_ = kFailedDrive;
    }
  }
  // Every other type asks for the user's drive id. A failed or unexpected reply leaves it unknown,
  // so the next call asks again.
  if (type != "sharepoint" && default_drive_id() == kUnknownDrive) {
    try {
      HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base_ + "/me/drive", {}), 1, 0);
      json reply = parse_body(response.body);
      if (response.success && reply.is_object() && reply.contains("id") && reply["id"].is_string()) {
        set_default_drive_if_unknown(reply["id"].get<std::string>());
      }
    } catch (const std::exception& e) {
      http_logger()->info("drive look-up failed: %v", e.what());
    }
  }
  bool at_root = false;
  {
    std::lock_guard<std::mutex> ids(ids_mutex_);
    // The OneDrive path walk runs only while root_id is still "root", so it is repeated until some
    // folder of the path is found.
    at_root = root_id == "root";
  }
  if (type == "onedrive" && default_drive_id() != kUnknownDrive && has_remote_path && at_root) {
    try {
      resolve_onedrive_remote_path();
    } catch (const std::exception& e) {
      http_logger()->info("remote path not resolved: %v", e.what());
    }
  }
  // The result is read under ids_mutex_, like every other access to root_id.
  std::lock_guard<std::mutex> ids(ids_mutex_);
  return root_id;
}

std::string OneDriveConnection::child_folder_id(const std::string& url, const std::string& name) {
  // Only the first page of children is searched.
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, {}), 1, 0);
  if (!response.success) return {};
  json reply = parse_body(response.body);
  if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array()) return {};
  for (const json& child : reply["value"]) {
    // The name must match exactly and the child must be a folder. A file with the same name is
    // passed over.
    if (child.is_object() && child.contains("name") && child["name"] == name && child.contains("folder")) {
      return child.at("id").get<std::string>();
    }
  }
  return {};
}

void OneDriveConnection::resolve_onedrive_remote_path() {
  std::string current = "root";
  // For example, "/a/b" looks for folder a under root, then folder b inside a. A missing component
  // stops the walk at the deepest folder found.
  for (const std::string& component : path_components(mountpoint.substr(1))) {
    std::string found = child_folder_id(api_base_ + "/drive/items/" + current + "/children", component);
    if (found.empty()) break;
    current = found;
  }
  // If not even the first component is found, root_id stays "root" and root_id_set is left
  // untouched.
  if (current != "root") {
    std::lock_guard<std::mutex> ids(ids_mutex_);
    root_id = current;
    root_id_set = true;
  }
}

void OneDriveConnection::resolve_sharepoint_remote_path() {
  // The site is the host, or the address part (before '^') of the first chosen site entry.
  std::string site = option("host");
  const std::vector<std::string> sites = site_entries();
  if (!sites.empty()) {
    std::vector<std::string> fields = split(sites.front(), '^');
    if (!fields.empty()) site = fields.front();
  }
  // For example, "/Docs/x/y" gives library "Docs" and sub_path "/x/y". "/Docs" gives an empty
  // sub_path, meaning the library's top folder.
  const std::string rest = mountpoint.substr(1);
  const size_t slash = rest.find('/');
  const std::string library = rest.substr(0, slash);
  const std::string sub_path = slash == std::string::npos ? std::string() : rest.substr(slash);

  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(site + kSharePointApi + "/drives", {}), 1, 0);
  if (!response.success) return;
  json reply = json::parse(response.body);  // not JSON: the look-up fails for good
  if (!reply.is_object() || !reply.contains("value")) return;
  std::string drive_id;
  // The first drive whose name equals the library is taken. With no match the function returns and
  // the drive stays unknown.
  for (const json& drive : reply.at("value")) {
    if (drive.is_object() && drive.contains("name") && drive["name"] == library) {
      drive_id = drive.at("id").get<std::string>();
      break;
    }
  }
  if (drive_id.empty()) return;
  {
    std::lock_guard<std::mutex> ids(ids_mutex_);
    // The drive id is stored before the walk, so the root lands in that library even when a
    // sub-folder is missing.
    default_drive_id_ = drive_id;
  }
  std::string current = "root";
  for (const std::string& component : path_components(sub_path)) {
    std::string found = child_folder_id(
        site + kSharePointApi + "/drives/" + drive_id + "/items/" + current + "/children", component);
    if (found.empty()) break;
    current = found;
  }
  std::lock_guard<std::mutex> ids(ids_mutex_);
  // For example, if no sub-folder is found the root becomes "root@" followed by the library's
  // drive id.
  root_id = current + "@" + drive_id;
  root_id_set = true;
}

// --- Quota, limits, names -----------------------------------------------------------------------

std::pair<uint64_t, uint64_t> OneDriveConnection::usage() {
  constexpr uint64_t kUnknown = static_cast<uint64_t>(-1);
  constexpr int64_t kNoQuota = 10000000000LL;
  try {
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base_ + "/drive", {}), 1, 0);
    json reply = parse_body(response.body);
    // Each call also teaches the connection its drive id, when that id is still unknown.
    if (!reply.is_object()) return {kUnknown, kUnknown};
    if (reply.contains("id") && reply["id"].is_string()) set_default_drive_if_unknown(reply["id"].get<std::string>());
    if (!reply.contains("quota")) return {kUnknown, kUnknown};
    // A missing total or remaining throws, and the catch reports both values as unknown.
    int64_t total = json_int64(reply["quota"].at("total"));
    int64_t free = json_int64(reply["quota"].at("remaining"));
    // For example, a total of 0 reports 10000000000 for both free and total bytes.
    if (total == 0 || free == 0) total = free = kNoQuota;
    return {static_cast<uint64_t>(free), static_cast<uint64_t>(total)};
  } catch (const std::exception& e) {
    http_logger()->info("quota not read: %v", e.what());
    return {kUnknown, kUnknown};
  }
}

// Both cache limits are the same kCacheLimit bytes.
int64_t OneDriveConnection::cache_max_filesize() { return kCacheLimit; }
int64_t OneDriveConnection::cache_max_size() { return kCacheLimit; }

bool OneDriveConnection::valid_rename_name(const std::string& name) {
  return name.find_first_of(kInvalidNameChars) == std::string::npos;
}

std::string OneDriveConnection::valid_upload_name(const std::string& name) {
  std::string out = name;
  // For example, "a:b?" becomes "a b". The characters '@', '*', '<', '>' and '?' are removed, ':'
  // becomes a space, and both ends are trimmed.
  for (const char* removed : {"@", "*", "<", ">", "?"}) out = ReplaceString(out, removed, "");
  out = ReplaceString(out, ":", " ");
  trim(out);
  return out;
}

// Folder names follow the same rules as upload names.
std::string OneDriveConnection::valid_mkdir_name(const std::string& name) { return valid_upload_name(name); }

// --- Connect step and downloads -------------------------------------------------------------------

ConnectionResult OneDriveConnection::check_connection() {
  const bool sharepoint = option("type") == "sharepoint";
  const std::string url = api_base_ + (sharepoint ? "/drives" : "/me/drive");
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, {}), 1, 1);
  ConnectionResult result;
  // A site the user may not read still proves the credentials; its folder shows empty.
  if (sharepoint && response.status == 403) return ConnectionResultSuccess();
  if (response.success) {
    json reply = parse_body(response.body);
    // The personal and business replies must hold "id"; a SharePoint reply must hold "value".
    const char* expected = sharepoint ? "value" : "id";
    if (reply.is_object() && reply.contains(expected)) return ConnectionResultSuccess();
    result = ConnectionResultError();
  } else {
    result = failure_for_status(response.status);
    // The 401 message is not final: connect_failure_reason rewrites every failure's message
    // together with the host.
    if (response.status == 401) result.message = "Invalid credentials";
  }
  result.message = connect_failure_reason(result, option("host"));
  return result;
}

std::string OneDriveConnection::get_content_url(const std::string& id, int64_t, const std::string&) {
  return item_url(split_id(id)) + "/content";
}

std::shared_ptr<HTTPDownloadHandle> OneDriveConnection::open(const std::string& path, const std::string& id,
                                                             int64_t offset) {
  // One open at a time, so two readers of a path that open it together share one transfer.
  std::lock_guard<std::mutex> opening(open_mutex_);
  {
    // A path already in download_handles gets that handle back, whatever offset is asked for.
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    auto it = download_handles.find(path);
    if (it != download_handles.end()) {
      http_logger()->info("Found an open handles for %v", path);
      return it->second;
    }
  }
  const std::string url = id.rfind("https://", 0) == 0 ? id : get_content_url(id, offset, path);
  http_logger()->info("downloading from %v", loggable_url(url));
  return start_download(path, HTTPConnectionRequest(url, {}), offset);
}

}  // namespace fm
