// Google Drive: set-up, the drive's top folder, folder listings with the virtual folders and the
// revisions view, shared drives, revisions, entries from file resources and the walk from an id
// to a path.
#include "clouddrive/GDriveConnection.h"

#include <easylogging++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "cache/FilesDB.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "services/EngineState.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// Numbers the listing records of the "json" log.
std::atomic<int32_t> log_counter{0};

// One listing request asks for up to 1000 entries, so a folder of 2500 items takes three requests,
// each sent with the page token of the one before.
constexpr char kPageSize[] = "1000";
constexpr char kTeamDrivesPageSize[] = "100";
// Revision listings ask only for the members that `listRevisions` reads, plus the paging token.
constexpr char kRevisionFields[] = "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)";
constexpr char kPathFields[] = "name,size,mimeType,modifiedTime,id,parents,trashed,webViewLink";
// `pathForID` sends at most this many requests, retries included, so no walk up the parents can go
// on for ever.
constexpr int kPathRequests = 100;
constexpr int kPathRetries = 5;

// A prefix longer than the text compares unequal, so it gives false rather than reading past the
// end.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A decimal text or number of a reply as a byte count; 0 when it is neither.
int64_t decimal(const json& value) {
  // `std::stoll` throws on a text that does not start with a number; the listing loops catch that
  // as an unusable reply.
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) return std::stoll(value.get_ref<const std::string&>());
  return 0;
}


// Virtual folders hang below the engine's top, are read-only (0550) and take the current time as
// their modification time at each listing.
RepoObject virtual_folder(const std::string& name, const std::string& id) {
  RepoObject o;
  o.name = name;
  o.id = id;
  o.parent_id = GDriveConnection::kEngineTopId;
  o.isdir = 1;
  o.permissions = 0550;
  o.mtime = now();
  o.path = "/" + name;
  return o;
}

// The next page token of a reply; empty at the last page (also when the service repeats the
// token it was sent, which would otherwise never end).
std::string next_page(const json& reply, const std::string& sent) {
  // A missing or non-text token ends paging, like a token equal to the one just sent.
  if (!reply.contains("nextPageToken") || !reply["nextPageToken"].is_string()) return {};
  std::string next = reply["nextPageToken"].get<std::string>();
  return next == sent ? std::string() : next;
}

}  // namespace

// Drive items are addressed by id; the top is the alias "root" until `root_object_id` learns its
// real id.
GDriveConnection::GDriveConnection(FilesDB* store) : db(store) {
  auth_kind = kAuthOAuth2;
  token_endpoint = settings::service("google.api") + "/oauth2/v4/token";
  client_id = settings::get("oauth.google.client_id");
  client_secret = settings::get("oauth.google.client_secret");
  id_addressed = 1;
  root_id = kRootAlias;
}

std::string GDriveConnection::api_base() { return settings::service("google.api") + "/drive/v3"; }

std::string GDriveConnection::upload_base() { return settings::service("google.api") + "/upload/drive/v3"; }

std::string GDriveConnection::file_url(const std::string& base, const std::string& id) {
  return base + "/files/" + escape_value(id);
}

// The client id and secret are read from the settings again at set-up, and the remote root is
// taken from the drive's options.
void GDriveConnection::finish_setup() {
  client_id = settings::get("oauth.google.client_id");
  client_secret = settings::get("oauth.google.client_secret");
  mountpoint_from_options();
}

std::string GDriveConnection::placeholder_text(const std::string& web_view_link) {
  // The address goes into XML: an "&" in its query must not make the file unreadable.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>URL</key>\n"
         "\t<string>" +
         xml_escape(web_view_link) +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// Throws when "name", "mimeType" or "id" is missing or not text, and when the first parent is not
// text.
RepoObject GDriveConnection::ro_from_json(const json& file) {
  RepoObject o;
  o.name = file.at("name").get<std::string>();
  const std::string& type = file.at("mimeType").get_ref<const std::string&>();
  o.isdir = type == kFolderType ? 1 : 0;
  // Any non-folder type containing "vnd.google-apps" becomes a link file: its text is the property
  // list and its size is that text's length.
  if (!o.isdir && type.find("vnd.google-apps") != std::string::npos) {
    const json link = file.value("webViewLink", json(""));
    o.cache_file = placeholder_text(link.is_string() ? link.get<std::string>() : std::string());
    o.size = static_cast<int64_t>(o.cache_file.size());
    if (type == "application/vnd.google-apps.spreadsheet") {
      o.name += kSheetSuffix;
    } else if (type == "application/vnd.google-apps.presentation") {
      o.name += kSlidesSuffix;
    } else {
      o.name += kDocSuffix;
    }
  }
  if (file.contains("modifiedTime") && file["modifiedTime"].is_string()) {
    o.mtime = parseIso8601Time(file["modifiedTime"].get<std::string>());
  }
  // The reply's size is used only while the size is still 0, so a link file keeps the length of
  // its own text.
  if (file.contains("size") && o.size == 0) o.size = decimal(file["size"]);
  if (file.contains("parents") && file["parents"].is_array() && !file["parents"].empty()) {
    // Only the first parent is kept.
    o.parent_id = file["parents"][0].get<std::string>();
  }
  o.permissions = 0755;
  // Items are 0755 unless the capabilities forbid writing: a folder without canAddChildren becomes
  // 0555. A file becomes 0444 when canModifyContent is false, which is checked only when
  // canAddChildren is also present as a boolean.
  if (file.contains("capabilities") && file["capabilities"].is_object()) {
    const json& caps = file["capabilities"];
    if (caps.contains("canAddChildren") && caps["canAddChildren"].is_boolean()) {
      if (o.isdir && !caps["canAddChildren"].get<bool>()) {
        o.permissions = 0555;
      } else if (!o.isdir && caps.contains("canModifyContent") && caps["canModifyContent"].is_boolean() &&
                 !caps["canModifyContent"].get<bool>()) {
        o.permissions = 0444;
      }
    }
  }
  if (file.contains("trashed") && file["trashed"].is_boolean() && file["trashed"].get<bool>()) o.deleted = 1;
  o.id = file.at("id").get<std::string>();
  return o;
}

std::string GDriveConnection::teamDriveFromPath(const std::string& path) {
  // "/A/B" leaves "A/B" and cuts at the '/' to give "A"; "/A" has no '/', so substr up to npos
  // gives "A".
  if (path.size() <= 1) return {};
  std::string rest = path.substr(1);
  return rest.substr(0, rest.find('/'));
}

std::string GDriveConnection::query_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Example: it's gives 'it\'s'; a backslash is doubled the same way.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string GDriveConnection::revision_name(const std::string& original, const std::string& modified) {
  // The date goes before the last dot: "a.tar.gz" keeps "a.tar" as its stem and ends in ".gz"; a
  // name without a dot gets the date at its end.
  const size_t dot = original.rfind('.');
  std::string name = dot == std::string::npos
                         ? original + " - " + modified
                         : original.substr(0, dot) + " - " + modified + "." + original.substr(dot + 1);
  // Every ':' of the whole name is replaced, the original file name's own colons included.
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

std::string GDriveConnection::root_object_id() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Once the real id is known it is returned without a request; the lock is held across the
  // request, so concurrent callers wait for one lookup.
  if (root_id != kRootAlias) return root_id;
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/files/root", {}), 1, 0);
  // On any failure the alias "root" comes back unchanged, which the service still accepts as an
  // id.
  if (!response.success) return root_id;
  const json reply = json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string()) return root_id;
  root_id = reply["id"].get<std::string>();
  root_folder_id = root_id;
  // The stored row for the top ("" in FILES) takes the real id, so later lookups by id find it.
  if (db) {
    auto [found, row] = db->get("", "FILES");
    if (found) {
      row.id = root_id;
      db->put("", row, true, "FILES");
    }
  }
  return root_id;
}

bool GDriveConnection::merge_files(const json& reply, std::map<std::string, RepoObject>& by_name,
                                   const std::function<void(RepoObject&)>& adjust) {
  if (!reply.is_object()) return false;
  // A reply without "files" is an empty page, not an error.
  if (!reply.contains("files")) return true;
  if (!reply["files"].is_array()) return false;
  for (const json& file : reply["files"]) {
    RepoObject e = ro_from_json(file);
    if (adjust) adjust(e);
    auto it = by_name.find(e.name);
    // Names are unique in a local folder: of two items with one name the newer one shows.
    if (it == by_name.end()) {
      by_name.emplace(e.name, std::move(e));
    } else if (e.mtime > it->second.mtime) {
      it->second = std::move(e);
    }
  }
  return true;
}

ConnectionResult GDriveConnection::listdir(const std::string& path, const std::string& id_in,
                                           std::vector<RepoObject>& out) {
  const bool v5 = fmfs_v5.load() != 0;
  std::string id = id_in;
  // A folder id with the revision prefix is a file shown as a folder: its listing is the file's
  // revisions.
  if (!v5 && starts_with(id, kRevisionFolderPrefix)) {
    return listRevisions(id.substr(std::string(kRevisionFolderPrefix).size()), out);
  }
  std::string working = path;
  bool revisions_view = false;
  // Below the revisions view the rest of the path is listed as usual, but files turn into revision
  // folders in `adjust`.
  if (!v5 && starts_with(working, kRevisionsViewPath)) {
    working.erase(0, std::string(kRevisionsViewPath).size());
    revisions_view = true;
  }

  // Inside a shared drive, listings must name the drive.
  const std::string P = kSharedDrivesPath;
  const std::string& M = mountpoint;
  std::string team_drive;
  // With the remote root inside a shared drive, the resolved top id is that drive's id.
  if (starts_with(M, P) && M.size() > 16 && root_id_set.load()) {
    team_drive = root_object_id();
  } else if ((starts_with(M, P) && working.size() > 1 && working != P) ||
             (starts_with(working, P) && working.size() > P.size())) {
    const std::string base = starts_with(M, P) ? std::string() : P;
    working.erase(0, base.size());
    const std::string name = teamDriveFromPath(working);
    std::pair<bool, RepoObject> row{false, {}};
    if (db) row = db->get_repo_object(base + "/" + name);
    // A drive the store does not know gives a default result with no entries.
    if (!row.first || row.second.id.empty()) return ConnectionResult();
    team_drive = row.second.id;
    working.erase(0, std::min(working.size(), name.size() + 1));
  }
  // "" and "/" both name the folder the listing starts from.
  const bool at_top = working.empty() || working == "/";
  // At the top of My Drive the folder to list is its real id, so the "in parents" query below can
  // match it.
  if (at_top && team_drive.empty()) id = root_object_id();

  std::string q;
  if (at_top && !team_drive.empty()) {
    q = query_literal(team_drive) + " in parents and trashed = false";
  } else if (id == kSharedWithMeId) {
    // Items shared with the account that are already filed below My Drive's top folder are left
    // out.
    q = "sharedWithMe = true and trashed = false and not " + query_literal(root_folder_id) + " in parents";
  } else if (id == kSharedDrivesId) {
    return listTeamDrives(out);
  } else {
    q = query_literal(id) + " in parents and trashed = false";
  }

  // Each record of the "json" log gets the next number of the shared counter.
  el::Loggers::getLogger("json")->info("{ \"id\" : \"%v\", \"operation\" : \"listdir\", \"path\" : %v}",
                                       ++log_counter, json(working.empty() ? std::string("/") : working).dump());

  std::map<std::string, RepoObject> by_name;
  auto adjust = [&](RepoObject& e) {
    // A listing of "/" builds "/name" rather than "//name".
    e.path = (path == "/" ? std::string() : path) + "/" + e.name;
    // Entries at the top point at the engine's top id rather than the service's folder id.
    if (at_top) e.parent_id = kEngineTopId;
    if (revisions_view && !e.isdir) {
      e.id = kRevisionFolderPrefix + e.id;
      e.isdir = 1;
    }
  };
  std::string token;
  for (;;) {
    std::map<std::string, std::string> query = {
        {"q", q}, {"pageSize", kPageSize}, {"supportsTeamDrives", "true"}, {"fields", "*"}};
    if (!team_drive.empty()) {
      query["teamDriveId"] = team_drive;
      query["includeTeamDriveItems"] = "true";
      query["corpora"] = "teamDrive";
    }
    if (!token.empty()) query["pageToken"] = token;
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/files", query), 1, 0);
    // A failed page fails the whole listing; entries gathered so far are dropped, since `out` is
    // filled only after the last page.
    if (!response.success) return failure_for_status(response.status);
    try {
      // The throwing parse lets invalid JSON reach the same catch as missing members.
      const json reply = json::parse(response.body);
      if (!merge_files(reply, by_name, adjust)) return ConnectionResultError();
      token = next_page(reply, token);
    } catch (const std::exception& e) {
      log_http(std::string("unusable listing reply: ") + e.what());
      return ConnectionResultError();
    }
    if (token.empty()) break;
  }
  std::vector<RepoObject> virtual_folders;
  // The virtual folders show only at the top of My Drive itself; the "Shared Drives" folder is
  // left out in v5 mode.
  if (at_top && team_drive.empty() && root_object_id() == root_folder_id) {
    virtual_folders.push_back(virtual_folder(kSharedWithMeName, kSharedWithMeId));
    if (!v5) virtual_folders.push_back(virtual_folder(kSharedDrivesName, kSharedDrivesId));
  }
  // One entry per name: the drive's own paths "/Shared with Me" and "/Shared Drives" stay the
  // virtual folders, so an item of My Drive with such a name is left out (and stays where it is).
  for (const RepoObject& v : virtual_folders) {
    if (by_name.erase(v.name)) log_http("listdir: an item named \"" + v.name + "\" is shown as the virtual folder");
  }
  // The map yields entries sorted by name; the virtual folders come last.
  for (auto& [name, entry] : by_name) out.push_back(std::move(entry));
  out.insert(out.end(), virtual_folders.begin(), virtual_folders.end());
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::listTeamDrives(std::vector<RepoObject>& out) {
  std::vector<RepoObject> found;
  std::string token;
  for (;;) {
    std::map<std::string, std::string> query = {{"pageSize", kTeamDrivesPageSize}, {"fields", "*"}};
    if (!token.empty()) query["pageToken"] = token;
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/teamdrives", query), 1, 0);
    // As in `listdir`, `out` gets nothing unless every page succeeded.
    if (!response.success) return failure_for_status(response.status);
    try {
      const json reply = json::parse(response.body);
      if (!reply.is_object()) return ConnectionResultError();
      if (reply.contains("teamDrives")) {
        for (const json& drive : reply.at("teamDrives")) {
          RepoObject o;
          o.name = drive.at("name").get<std::string>();
          o.id = drive.at("id").get<std::string>();
          o.isdir = 1;
          // Shared drives list as folders (0775) whose ids are the drives' ids; the service gives
          // no time, so the current one is used.
          o.permissions = 0775;
          o.mtime = now();
          found.push_back(std::move(o));
        }
      }
      token = next_page(reply, token);
    } catch (const std::exception& e) {
      log_http(std::string("unusable shared drive list: ") + e.what());
      return ConnectionResultError();
    }
    if (token.empty()) break;
  }
  out.insert(out.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::listRevisions(const std::string& file_id, std::vector<RepoObject>& out) {
  std::vector<RepoObject> found;
  std::string token;
  for (;;) {
    std::map<std::string, std::string> query = {{"fields", kRevisionFields}};
    if (!token.empty()) query["pageToken"] = token;
    HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(file_url(api_base(), file_id) + "/revisions", query), 1, 0);
    if (!response.success) return failure_for_status(response.status);
    try {
      const json reply = json::parse(response.body);
      if (!reply.is_object()) return ConnectionResultError();
      if (reply.contains("revisions")) {
        for (const json& revision : reply.at("revisions")) {
          const std::string modified = revision.at("modifiedTime").get<std::string>();
          RepoObject o;
          o.mtime = parseIso8601Time(modified);
          o.name = revision_name(revision.at("originalFilename").get<std::string>(), modified);
          // Without a "size" member the revision keeps the size a default entry holds.
          if (revision.contains("size")) o.size = decimal(revision["size"]);
          o.isdir = 0;
          o.permissions = 0550;
          // The id joins the file id and the revision id with '|', so one entry names one revision
          // of one file.
          o.id = file_id + "|" + revision.at("id").get<std::string>();
          found.push_back(std::move(o));
        }
      }
      token = next_page(reply, token);
    } catch (const std::exception& e) {
      log_http(std::string("unusable revision list: ") + e.what());
      return ConnectionResultError();
    }
    if (token.empty()) break;
  }
  out.insert(out.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

// Walks up one parent per request, putting each name in front. Example: file "c" in folder "b"
// below My Drive's top gives "/c", then "/b/c", and stops because b's parent is `root_folder_id`.
std::string GDriveConnection::pathForID(const std::string& start_id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::string result;
  std::string id = start_id;
  int failures = 0;
  for (int request = 0; request < kPathRequests; ++request) {
    HTTPConnectionResponse response =
        _perform(HTTPConnectionRequest(file_url(api_base(), id), {{"fields", kPathFields}}), 1, 0);
    RepoObject e;
    bool usable = false;
    if (response.success) {
      try {
        e = ro_from_json(json::parse(response.body));
        usable = true;
      } catch (const std::exception&) {
      }
    }
    if (!usable) {
      log_http("invalid");
      // Only a failure that may pass is worth asking again, a few times and not at once: the
      // caller waits, and searches wait for the lock.
      const int s = response.status;
      // Retried are transport failures, 429 and 5xx; any other failure ends the walk and the path
      // built so far is returned, possibly empty.
      if (s != kTransportFailureStatus && s != 429 && s < 500) break;
      if (++failures > kPathRetries) break;
      // The waits are 2 s, then 4 s (1000 << 2), then capped at 4 s; a sixth failure ends the
      // walk. Each retry also uses up one of the `kPathRequests` requests.
      clock::sleep(std::chrono::milliseconds(std::min(1000 << failures, 4000)));
      continue;
    }
    result = "/" + e.name + result;
    if (e.parent_id == root_folder_id) break;
    if (e.parent_id.empty()) {
      // An item without a parent lies outside My Drive, so its path is put below the "Shared with
      // Me" virtual folder.
      result = "/" + std::string(kSharedWithMeName) + result;
      break;
    }
    id = e.parent_id;
  }
  return result;
}

ConnectionResult GDriveConnection::check_connection() {
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/about", {{"fields", "user"}}), 1, 0);
  ConnectionResult result;
  if (response.success) {
    const json reply = json::parse(response.body, nullptr, false);
    // A successful reply counts only when it is an object holding "user".
    if (reply.is_object() && reply.contains("user")) return ConnectionResultSuccess();
    result = ConnectionResultError();
  } else if (response.status == 401) {
    // A 401 returns "Invalid credentials" as it is, without the service-specific reason built
    // below.
    result.kind = result_kind::failure;
    result.message = "Invalid credentials";
    return result;
  } else {
    result = failure_for_status(response.status);
  }
  result.message = connect_failure_reason(result, "Google Drive");
  return result;
}

}  // namespace fm
