// OneDrive and SharePoint listings: folder pages, the "Shared with Me" folder, SharePoint site and
// library folders, the items of the services' JSON, and the SharePoint search.
#include <stdexcept>

#include "clouddrive/OneDriveConnection.h"
#include "clouddrive/OneDriveConnectionInternal.h"
#include "connection/JsonNumbers.h"
#include "connection/utils.h"

namespace fm {
namespace {

using json = nlohmann::json;
using onedrive::http_logger;
using onedrive::loggable_url;
using onedrive::parse_body;

// Synthetic folder id: list_folder recognises it and fetches the drive's view.sharedWithMe instead
// of a folder's children, and the root listing adds a folder with this id.
constexpr char kSharedWithMeId[] = "sharedWithMe";
constexpr char kSharedWithMeName[] = "Shared with Me";
// Site entries get the id "site@" followed by the site's entry text ("address^name"). listdir
// sends ids with this prefix to listdir_sharepoint_site, which splits on '@' and then '^' to get
// the address back.
constexpr char kSitePrefix[] = "site@";
constexpr char kSharePointApi[] = "/_api/v2.0";
// A root object id this long is an item id (a resolved remote path), not a drive's top folder.
constexpr size_t kShortRootId = 20;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// get<std::string> throws json::type_error for a non-text value; the listing callers catch
// json::exception and fail the listing.
int32_t item_time(const json& value) { return parseIso8601Time(value.get<std::string>()) + time_offset(); }

// Entries made here rather than read from the service: they have no time of their own, so the
// current time stands in as mtime.
RepoObject folder_entry(const std::string& name, const std::string& id, int64_t permissions) {
  RepoObject o;
  o.name = name;
  o.id = id;
  o.isdir = 1;
  o.permissions = permissions;
  o.mtime = now();
  return o;
}

// A search cell's value as text; nothing for a null or other non-text value.
bool cell_text(const json& cell, std::string& out) {
  if (!cell.contains("Value") || !cell["Value"].is_string()) return false;
  out = cell["Value"].get<std::string>();
  return true;
}

}  // namespace

// Ids get "@" and the drive id appended so that split_id can address the item in its own drive
// later. For example, id "A!1" with driveId "d" gives "A!1@d". Missing "id" or "name" (read with
// at()) throws json::exception for the caller to catch.
RepoObject OneDriveConnection::ro_from_json(const json& item) {
  RepoObject o;
  // Every item read from JSON gets 0755, whatever the service reports.
  o.permissions = 0755;
  if (item.contains("remoteItem")) {
    // An item shared with the user: its own drive and id, the name the user sees.
    const json& remote = item.at("remoteItem");
    o.name = item.at("name").get<std::string>();
    o.id = remote.at("id").get<std::string>();
    // The shared item lives in another user's drive, so it is qualified with that drive rather
    // than the listing's. Shared items get no parent_id.
    if (remote.contains("parentReference")) o.id += "@" + remote["parentReference"].at("driveId").get<std::string>();
    if (remote.contains("@content.downloadUrl")) {
      o.download_url = remote["@content.downloadUrl"].get<std::string>();
      // Only the part before '?' is logged, and dump() prints it as a quoted, escaped JSON string.
      http_logger()->info("Setting download url to %v", json(loggable_url(o.download_url)).dump());
    }
    o.isdir = remote.contains("folder") ? 1 : 0;
    if (remote.contains("size")) o.size = json_int64(remote["size"]);
    // The time comes from the shared item's fileSystemInfo; without one it is now.
    o.mtime = remote.contains("fileSystemInfo") ? item_time(remote["fileSystemInfo"].at("lastModifiedDateTime")) : now();
    o.deleted = remote.contains("deleted") ? 1 : 0;
    return o;
  }
  if (item.contains("name")) o.name = item["name"].get<std::string>();
  if (item.contains("@content.downloadUrl")) o.download_url = item["@content.downloadUrl"].get<std::string>();
  o.isdir = item.contains("folder") ? 1 : 0;
  if (item.contains("size")) o.size = json_int64(item["size"]);
  o.mtime = item.contains("lastModifiedDateTime") ? item_time(item["lastModifiedDateTime"]) : now();
  o.id = item.at("id").get<std::string>();
  // A parentReference that is null or not an object is ignored, leaving the id bare.
  if (item.contains("parentReference") && item["parentReference"].is_object()) {
    const json& parent = item["parentReference"];
    if (parent.contains("driveId")) {
      const std::string drive = parent["driveId"].get<std::string>();
      // parent_id is set only when the reference has both driveId and id; with driveId alone, just
      // the item id is qualified.
      if (parent.contains("id")) o.parent_id = parent["id"].get<std::string>() + "@" + drive;
      o.id += "@" + drive;
    }
  }
  o.deleted = item.contains("deleted") ? 1 : 0;
  return o;
}

// A root id shorter than kShortRootId (such as "root") is used as the library's prefix; a longer
// one is an item id, so "root" is used instead. Either way, the id looks like "root@<driveId>",
// and the library addresses its own top folder with mode 0700.
RepoObject OneDriveConnection::ro_from_drive_json(const json& drive) {
  const std::string root = root_object_id();
  const std::string prefix = root.size() < kShortRootId ? root : "root";
  return folder_entry(drive.at("name").get<std::string>(), prefix + "@" + drive.at("id").get<std::string>(), 0700);
}

// Change listing is not offered, so list_changes always fails.
bool OneDriveConnection::is_list_changes_supported() { return false; }

ConnectionResult OneDriveConnection::list_changes(std::vector<RepoObject>&, std::string&) {
  return ConnectionResultError();
}

// On SharePoint, site ids list that site's libraries. A top-level id (no '!', and either an empty
// path with root "root" or the id equal to the root) lists the chosen sites. Everything else,
// including any id containing '!', is an ordinary folder listing.
ConnectionResult OneDriveConnection::listdir(const std::string& path, const std::string& id,
                                             std::vector<RepoObject>& entries) {
  if (option("type") == "sharepoint") {
    if (starts_with(id, kSitePrefix)) return listdir_sharepoint_site(path, id, entries);
    const std::string root = root_object_id();
    if (id.find('!') == std::string::npos && ((path.empty() && root == "root") || id == root)) {
      return listdir_sharepoint(path, entries);
    }
  }
  return list_folder(path, id, entries);
}

ConnectionResult OneDriveConnection::list_folder(const std::string& path, std::string id,
                                                 std::vector<RepoObject>& entries) {
  const std::string root = root_object_id();
  // An empty or "0" id means the top folder, which is replaced by the root object id unless that
  // is empty.
  if ((id.empty() || id == "0") && !root.empty()) id = root;
  // Entries of the top folder get parent_id "0" so that they sit under the top folder whatever the
  // service names as parent.
  const bool top = path.empty() || path == "/";
  std::string url;
  if (id == kSharedWithMeId) {
    url = api_base_ + "/drive/view.sharedWithMe";
  } else {
    url = item_url(split_id(id)) + "/children";
  }
  // Pages are fetched until a reply has no @odata.nextLink. Entries pile up in the caller's vector
  // across pages, so a failure on a later page returns an error with earlier pages' entries
  // already appended.
  for (;;) {
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, {}), 1, 1);
    if (!response.success) return ConnectionResult(response.status, response.body);
    // A reply that is not a listing is a failure: shown as an empty folder it would make the
    // cache drop the folder's entries.
    json reply = parse_body(response.body);
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array()) {
      http_logger()->info("listing of %v is not a listing", loggable_url(url));
      return ConnectionResultError();
    }
    try {
      for (const json& item : reply["value"]) {
        RepoObject o = ro_from_json(item);
        if (top) o.parent_id = "0";
        // .DS_Store items are never shown.
        if (o.name == ".DS_Store") continue;
        entries.push_back(std::move(o));
      }
      if (!reply.contains("@odata.nextLink")) break;
      std::string next = reply["@odata.nextLink"].get<std::string>();
      // The token goes only to the service it was made for: a next page elsewhere is refused.
      if (url_origin(next) != url_origin(url)) {
        http_logger()->info("listing of %v continues on another host; refused", loggable_url(url));
        return ConnectionResultError();
      }
      url = std::move(next);
    } catch (const json::exception& e) {
      http_logger()->info("listing entry not understood: %v", e.what());
      return ConnectionResultError();
    }
  }
  const std::string type = option("type");
  // The Shared with Me folder is added after all pages, only to the top of a drive whose root is
  // "root" and only for the onedrive and onedrivebusiness types.
  if (id == root && root == "root" && (type == "onedrive" || type == "onedrivebusiness")) {
    entries.push_back(folder_entry(kSharedWithMeName, kSharedWithMeId, 0550));
  }
  return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::listdir_sharepoint(const std::string& path, std::vector<RepoObject>& entries) {
  const std::vector<std::string> sites = site_entries();
  if (sites.empty()) return listdir_sharepoint_site(path, kSitePrefix + option("host") + "^Root", entries);
  for (const std::string& entry : sites) {
    std::vector<std::string> fields = split(entry, '^');
    if (fields.size() < 2) continue;
    RepoObject o = folder_entry(fields[1], kSitePrefix + entry, 0550);
    o.parent_id = "0";
    o.path = "/" + fields[1];
    entries.push_back(std::move(o));
  }
  return ConnectionResultSuccess();
}

// For an id of "site@address^name", the text after the first '@' is split on '^' and the first
// field is the site address that the drives request goes to. An id with no address fails before
// any request.
ConnectionResult OneDriveConnection::listdir_sharepoint_site(const std::string&, const std::string& id,
                                                             std::vector<RepoObject>& entries) {
  const std::vector<std::string> parts = split(id, '@');
  const std::vector<std::string> fields = parts.size() >= 2 ? split(parts[1], '^') : std::vector<std::string>{};
  if (fields.empty() || fields[0].empty()) return ConnectionResultError();
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(fields[0] + kSharePointApi + "/drives", {}), 1, 1);
  if (!response.success) {
    // A site the user may not read (or that is gone) shows as an empty folder; any other failure
    // is one, so the cache keeps what it knows of the site's libraries.
    if (response.status == 403 || response.status == 404) return ConnectionResultSuccess();
    return failure_for_status(response.status);
  }
  json reply = parse_body(response.body);
  if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array()) return ConnectionResultError();
  try {
    // Libraries are collected apart and appended only when every one was understood, so a bad
    // drive entry leaves the caller's vector untouched.
    std::vector<RepoObject> libraries;
    for (const json& drive : reply["value"]) libraries.push_back(ro_from_drive_json(drive));
    entries.insert(entries.end(), libraries.begin(), libraries.end());
  } catch (const json::exception& e) {
    http_logger()->info("document library not understood: %v", e.what());
    return ConnectionResultError();
  }
  return ConnectionResultSuccess();
}

// --- Search ----------------------------------------------------------------------------------------

ConnectionResult OneDriveConnection::searchBucket(const std::string&, const std::string& query, std::string& cursor,
                                                  std::vector<RepoObject>& results) {
  // No lock of the connection: the search reads only the drive's options, and holding the root
  // look-ups' lock across its request would hold up every other request of the drive.
  cursor = "done";
  // Returned before any request; cursor is already "done", so no further page is asked for.
  if (option("type") != "sharepoint") {
    // The search service belongs to SharePoint sites; a OneDrive has none to scope it to.
    ConnectionResult unsupported = ConnectionResultError();
    unsupported.message = "Search is available on SharePoint drives only";
    return unsupported;
  }
  // Only the first field (the address) of each site entry scopes the search.
  std::vector<std::string> addresses;
  for (const std::string& entry : site_entries()) {
    std::vector<std::string> fields = split(entry, '^');
    if (!fields.empty()) addresses.push_back(fields[0]);
  }
  // With no site chosen the drive shows the host's root site, so the search covers that site.
  if (addresses.empty()) addresses.push_back(option("host"));
  // The query goes in as given. For example, query "report" with addresses A and B gives "report
  // AND (Path:A OR Path:B)".
  std::string text = query + " AND (";
  for (size_t i = 0; i < addresses.size(); ++i) text += (i ? " OR Path:" : "Path:") + addresses[i];
  text += ")";
  // One request of at most kSearchRowLimit rows; the cursor set to "done" means no further pages.
  const json body = {{"request", {{"Querytext", text}, {"RowLimit", kSearchRowLimit}}}};
  log_http_body("search", body.dump(1));

  // The search is posted to the host option's address even when the paths name other sites.
  HTTPConnectionRequest request(option("host") + "/_api/search/postquery", {});
  request.method = "POST";
  request.body = body.dump();
  request.content_type = "application/json";
  // Without metadata, PrimaryQueryResult sits at the top of the reply, where the code below looks
  // for it.
  request.headers["Accept"] = "application/json;odata=nometadata";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return ConnectionResult(response.status, "");

  json reply = parse_body(response.body);
  // A non-JSON reply fails, but JSON without the row table is a successful search with no results.
  if (reply.is_discarded()) return ConnectionResultError();
  const json* rows = nullptr;
  if (reply.is_object() && reply.contains("PrimaryQueryResult") && reply["PrimaryQueryResult"].is_object()) {
    const json& primary = reply["PrimaryQueryResult"];
    if (primary.contains("RelevantResults") && primary["RelevantResults"].is_object() &&
        primary["RelevantResults"].contains("Table") && primary["RelevantResults"]["Table"].is_object()) {
      const json& table = primary["RelevantResults"]["Table"];
      if (table.contains("Rows") && table["Rows"].is_array()) rows = &table["Rows"];
    }
  }
  if (!rows) return ConnectionResultSuccess();
  // Rows that are not objects with a Cells array are skipped; any other row becomes a hit, even
  // with no usable cell. Hits carry no id.
  for (const json& row : *rows) {
    if (!row.is_object() || !row.contains("Cells") || !row["Cells"].is_array()) continue;
    RepoObject hit;
    for (const json& cell : row["Cells"]) {
      if (!cell.is_object() || !cell.contains("Key") || !cell["Key"].is_string()) continue;
      const std::string key = cell["Key"].get<std::string>();
      std::string value;
      if (!cell_text(cell, value)) continue;
      if (key == "Title") {
        hit.name = value;
      } else if (key == "FileExtension") {
        // The extension is appended to whatever name is set so far: Title "a" then FileExtension
        // "txt" gives "a.txt".
        hit.name += "." + value;
      } else if (key == "Path") {
        hit.path = value;
      } else if (key == "Size") {
        // strtoll yields 0 for text that is not a number.
        hit.size = std::strtoll(value.c_str(), nullptr, 10);
      } else if (key == "LastModifiedTime") {
        hit.mtime = parseIso8601Time(value) + time_offset();
      }
    }
    results.push_back(std::move(hit));
  }
  return ConnectionResultSuccess();
}

}  // namespace fm
