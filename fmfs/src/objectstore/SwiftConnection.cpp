// OpenStack Swift: set-up of the three drive types, container and folder listings, folder
// markers, uploads, renames by server-side copy, deletions and ranged downloads.
#include "objectstore/SwiftConnection.h"

#include <easylogging++.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "connection/JsonNumbers.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

constexpr char kDirectoryType[] = "application/directory";
constexpr char kHubicScope[] = "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw";
constexpr char kHubicMount[] = "/default";
constexpr char kSearchDone[] = "done";

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

RepoObject item(const std::string& path, bool is_dir, int64_t size) {
  RepoObject o;
  o.name = last_component(path);
  o.mtime = now();
  o.size = size;
  o.isdir = is_dir ? 1 : 0;
  o.permissions = 0755;
  return o;
}

}  // namespace

SwiftConnection::SwiftConnection() {
  auth_kind = kAuthKeystone2;
  swift_tenant = "blank";
  swift_region = "blank";
}

void SwiftConnection::finish_setup() {
  swift_username = options["username"];
  if (has_option("tenant")) swift_tenant = option("tenant");
  if (has_option("region")) swift_region = option("region");
  auth_url = options["host"];
  if (auth_url.find("1.0") != std::string::npos) {
    auth_kind = kAuthSwift1;
  } else {
    auth_url += "/tokens";
  }
  preserves_mtime = 0;
  mountpoint_from_options();
  if (option("type") == "hubic" || auth_url.find(settings::service("hubic.domain")) != std::string::npos) {
    auth_kind = kAuthHubic;
    token_endpoint = settings::service("hubic.api") + "/oauth/token/";
    client_id = settings::get("oauth.hubic.client_id");
    client_secret = settings::get("oauth.hubic.client_secret");
    scope = kHubicScope;
    mountpoint = kHubicMount;
    return;
  }
  swift_password = get_password();
}

std::string SwiftConnection::full_uri_from_path(const std::string& path) const {
  return storage_url + quote_uri(path);
}

RepoObject SwiftConnection::ro_from_json(const json& entry) {
  RepoObject o;
  o.permissions = 0755;
  if (entry.contains("count")) {
    o.name = entry.at("name").get<std::string>();
    o.size = json_int64(entry.at("bytes"));
    o.mtime = now();
    o.isdir = 1;
    return o;
  }
  if (entry.contains("subdir")) {
    const std::string& subdir = entry.at("subdir").get_ref<const std::string&>();
    o.name = subdir.empty() ? subdir : subdir.substr(0, subdir.size() - 1);
    o.isdir = 1;
    o.mtime = now();
  } else {
    o.name = entry.at("name").get<std::string>();
    o.size = json_int64(entry.at("bytes"));
    o.mtime = parseIso8601Time(entry.at("last_modified").get<std::string>());
    o.isdir = entry.at("content_type").get<std::string>() == kDirectoryType ? 1 : 0;
  }
  size_t slash = o.name.rfind('/');
  if (slash != std::string::npos && slash != 0) o.name = o.name.substr(slash + 1);
  return o;
}

std::optional<std::vector<RepoObject>> SwiftConnection::parse_listing_page(const std::string& body,
                                                                         std::string& last,
                                                                         std::vector<std::string>* names) {
  json page = json::parse(body, nullptr, false);
  if (page.is_discarded() || !page.is_array()) return std::nullopt;
  std::vector<RepoObject> entries;
  entries.reserve(page.size());
  try {
    for (const json& entry : page) {
      if (!entry.is_object()) return std::nullopt;
      last = entry.contains("subdir") ? entry.at("subdir").get<std::string>() : entry.at("name").get<std::string>();
      entries.push_back(ro_from_json(entry));
      if (names) names->push_back(last);
    }
  } catch (const json::exception&) {
    return std::nullopt;  // an entry without its members, or of the wrong types
  }
  return entries;
}

ConnectionResult SwiftConnection::fetch_listing_page(const std::string& url,
                                                     const std::map<std::string, std::string>& query,
                                                     std::vector<RepoObject>& page, std::string& last) {
  page.clear();
  last.clear();
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(url, query), 1, 0);
  if (!response.success) return failure_for_status(response.status);
  // The service answers 204 without a body where nothing (more) is listed.
  if (response.status == 204 || response.body.empty()) return ConnectionResultSuccess();
  std::optional<std::vector<RepoObject>> parsed = parse_listing_page(response.body, last);
  if (!parsed) {
    ConnectionResult unreadable = ConnectionResultError();
    unreadable.message = "The service sent a listing that could not be read";
    return unreadable;
  }
  page = std::move(*parsed);
  return ConnectionResultSuccess();
}

ConnectionResult SwiftConnection::list_pages(const std::string& url,
                                             std::map<std::string, std::string> query,
                                             std::vector<RepoObject>& out) {
  query["format"] = "json";
  // A folder can come twice: as its marker object and as the prefix its objects share.
  std::set<std::string> folders;
  for (;;) {
    std::vector<RepoObject> page;
    std::string last;
    ConnectionResult fetched = fetch_listing_page(url, query, page, last);
    if (!fetched.ok()) return fetched;
    if (page.empty()) return ConnectionResultSuccess();
    for (RepoObject& o : page) {
      if (o.name.empty()) continue;
      if (o.isdir && !folders.insert(o.name).second) continue;
      out.push_back(std::move(o));
    }
    if (last.empty() || (query.count("marker") && query["marker"] == last)) return ConnectionResultSuccess();
    query["marker"] = last;
  }
}

ConnectionResult SwiftConnection::listdir(const std::string& path, const std::string&,
                                          std::vector<RepoObject>& out) {
  std::string full = mountpoint + path;
  if (full.empty()) full = "/";
  if (full.size() < 2) return listbuckets(full, out);
  return listfolder(full, out);
}

ConnectionResult SwiftConnection::listbuckets(const std::string& path, std::vector<RepoObject>& out) {
  return list_pages(full_uri_from_path(path), {}, out);
}

ConnectionResult SwiftConnection::listfolder(const std::string& path, std::vector<RepoObject>& out) {
  const std::string container = container_from_path(path);
  const std::string rest = path.substr(1 + container.size());
  std::map<std::string, std::string> query = {{"delimiter", "/"}};
  if (rest.size() > 1) {
    std::string prefix = rest.substr(1);
    if (prefix.back() != '/') prefix += "/";
    query["prefix"] = prefix;
  }
  return list_pages(storage_url + "/" + quote_uri(container), query, out);
}

ConnectionResult SwiftConnection::mkdir(const std::string& name, const std::string& parent, int) {
  const std::string object_path = mountpoint + (parent == "/" ? std::string() : parent) + "/" + name;
  HTTPConnectionRequest request(full_uri_from_path(object_path), {});
  request.method = "PUT";
  request.headers["Accept"] = "application/json";
  // A folder at the account's root is a container; deeper ones are marker objects.
  if (object_path.find('/', 1) != std::string::npos) {
    request.content_type = kDirectoryType;
  } else {
    request.headers["Content-Type"] = "";
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResult(item(object_path, true, 0));
}

ConnectionResult SwiftConnection::upload(const std::string& path, const std::string&, const std::string&,
                                         std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  el::Loggers::getLogger("info")->info("Uploading");
  const std::string full = mountpoint + path;
  if (container_from_path(full).empty() || object_name(full).empty()) return outside_bucket_failure();
  int64_t size;
  {
    // Every whole-file upload starts at the file's first byte, also when this record served
    // an earlier upload.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
    fd->upload_offset = 0;
  }
  if (size >= cache_max_filesize()) return ConnectionResultError();
  HTTPConnectionRequest request(full_uri_from_path(full), {});
  request.method = "PUT";
  request.content_length = size;
  // No type of our own: the service derives it from the name. (An empty header keeps libcurl
  // from sending its form type, which the service would store with the object.)
  request.headers["Content-Type"] = "";
  HTTPUploadHandle body(full, cancel);
  body.source = fd;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return upload_failure(response, cancel);
  return ConnectionResult(item(full, false, size));
}

bool SwiftConnection::can_rename_dir() { return false; }

HTTPConnectionResponse SwiftConnection::copy_object(const std::string& from, const std::string& to) {
  HTTPConnectionRequest request(full_uri_from_path(to), {});
  request.method = "PUT";
  request.headers["Accept"] = "application/json";
  request.headers["X-Copy-From"] = quote_uri(from);
  request.headers["Content-Type"] = "";  // the copy keeps the source's type
  return _perform(request, 1, 0);
}

ConnectionResult SwiftConnection::rename(const std::string& src_path, const std::string& id,
                                         const std::string&, const std::string& dst_path,
                                         const std::string&, bool is_dir) {
  if (is_dir) return rename_folder(src_path, dst_path);
  HTTPConnectionResponse response = copy_object(mountpoint + src_path, mountpoint + dst_path);
  if (!response.success) return failure_for_status(response.status);
  unlink(src_path, id, is_dir);
  return ConnectionResult(item(dst_path, is_dir, 0));
}

ConnectionResult SwiftConnection::rename_folder(const std::string& src, const std::string& dst) {
  const std::string from = mountpoint + src;
  const std::string to = mountpoint + dst;
  const std::string container = container_from_path(from);
  // A container, or a move between containers, is no marker copy.
  if (object_name(from).empty() || object_name(to).empty() || container != container_from_path(to)) {
    ConnectionResult refused = ConnectionResultError();
    refused.kind = result_kind::bad_request;
    refused.message = "This drive cannot rename a container or move a folder to another container";
    return refused;
  }
  // Copying the marker alone would leave the folder's objects behind under the old name: a
  // folder that holds anything is refused, and asking again would not change that.
  std::map<std::string, std::string> query = {{"format", "json"}, {"prefix", object_name(from) + "/"}, {"limit", "2"}};
  HTTPConnectionResponse below = _perform(HTTPConnectionRequest(storage_url + "/" + quote_uri(container), query), 1, 0);
  if (!below.success) return failure_for_status(below.status);
  std::string last;
  std::optional<std::vector<RepoObject>> held =
      below.status == 204 || below.body.empty() ? std::vector<RepoObject>{} : parse_listing_page(below.body, last);
  if (!held) {
    ConnectionResult unreadable = ConnectionResultError();
    unreadable.message = "The service sent a listing that could not be read";
    return unreadable;
  }
  // A marker "name/" lists under the prefix too, with an empty name: it is the folder itself.
  const bool holds_items = std::any_of(held->begin(), held->end(), [](const RepoObject& o) { return !o.name.empty(); });
  if (holds_items) {
    ConnectionResult refused = ConnectionResultError();
    refused.kind = result_kind::conflict;
    refused.message = "The folder " + src + " holds items and cannot be renamed on this drive";
    return refused;
  }
  // The marker is the object of the folder's name; other clients make it with a final "/".
  HTTPConnectionResponse copied = copy_object(from, to);
  std::string moved = from;
  if (!copied.success && copied.status == 404) {
    copied = copy_object(from + "/", to + "/");
    moved = from + "/";
  }
  if (!copied.success) return failure_for_status(copied.status);
  HTTPConnectionRequest remove(full_uri_from_path(moved), {});
  remove.method = "DELETE";
  _perform(remove, 1, 0);  // a marker left under the old name only shows an empty folder
  return ConnectionResult(item(dst, true, 0));
}

bool SwiftConnection::can_lookup_item() { return true; }

ConnectionResult SwiftConnection::lookup_item(const std::string& folder, const std::string& folder_id,
                                              const std::string& name, RepoObject& out, bool& found) {
  found = false;
  const std::string full = mountpoint + folder;
  // Above the containers, the account's listing answers.
  if (full.size() < 2 || name.empty() || name.find('/') != std::string::npos)
    return Connection::lookup_item(folder, folder_id, name, out, found);
  const std::string container = container_from_path(full);
  std::string key = object_name(full);
  if (!key.empty() && key.back() != '/') key += '/';
  key += name;
  // The names that start with the name: the object of that name comes first, the folder of that
  // name is the subdir "name/"; other names that merely start with it are passed over.
  std::map<std::string, std::string> query = {{"format", "json"}, {"delimiter", "/"}, {"prefix", key}};
  const std::string url = storage_url + "/" + quote_uri(container);
  for (;;) {
    std::vector<RepoObject> page;
    std::string last;
    ConnectionResult fetched = fetch_listing_page(url, query, page, last);
    if (!fetched.ok()) return fetched;
    for (RepoObject& entry : page) {
      if (entry.name != name) continue;
      out = std::move(entry);
      found = true;
      return ConnectionResultSuccess();
    }
    // Names come in order: once past "name/", nothing further can be the name.
    const auto marker = query.find("marker");
    if (page.empty() || last.empty() || last >= key + "/" || (marker != query.end() && marker->second == last))
      return ConnectionResultSuccess();
    query["marker"] = last;
  }
}

ConnectionResult SwiftConnection::searchBucket(const std::string& path, const std::string& query,
                                               std::string& cursor, std::vector<RepoObject>& out) {
  if (cursor == kSearchDone) return ConnectionResultSuccess();
  const std::string full = mountpoint + path;
  const std::string container = container_from_path(full);
  // Above the containers there is nothing to search.
  if (container.empty()) {
    cursor = kSearchDone;
    return ConnectionResultSuccess();
  }
  std::string prefix = object_name(full);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';

  // No delimiter: every object below the folder, at any depth, in name order.
  std::map<std::string, std::string> request_query = {{"format", "json"}};
  if (!prefix.empty()) request_query["prefix"] = prefix;
  if (!cursor.empty()) request_query["marker"] = cursor;
  if (search_page_limit > 0) request_query["limit"] = std::to_string(search_page_limit);
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(storage_url + "/" + quote_uri(container), request_query), 1, 0);
  // A search ends at its first failure: a caller that pages until "done" must not ask again for
  // ever, and a failure is never taken for an empty folder.
  if (!response.success) {
    cursor = kSearchDone;
    ConnectionResult failed = failure_for_status(response.status);
    if (failed.message.empty()) failed.message = "The search of " + path + " was refused or not answered";
    return failed;
  }
  // The service answers 204 without a body where nothing (more) is listed.
  if (response.status == 204 || response.body.empty()) {
    cursor = kSearchDone;
    return ConnectionResultSuccess();
  }
  std::string last;
  std::vector<std::string> names;
  std::optional<std::vector<RepoObject>> page = parse_listing_page(response.body, last, &names);
  if (!page) {
    cursor = kSearchDone;
    ConnectionResult unreadable = ConnectionResultError();
    unreadable.message = "The service sent a search reply of " + path + " that could not be read";
    return unreadable;
  }
  if (page->empty()) {
    cursor = kSearchDone;
    return ConnectionResultSuccess();
  }
  // Each match carries its path below the drive, so callers reach objects at any depth. A
  // folder marker, whether named "sub" with the folder type or "sub/", comes back as a folder
  // whose path ends in "/"; the folder's own "name/" marker comes back too, as its path with a
  // final "/", so that a deletion of the folder takes it along.
  const std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  for (size_t i = 0; i < page->size(); ++i) {
    const std::string& name = names[i];
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!query.empty() && name.find(query) == std::string::npos) continue;
    RepoObject entry = std::move((*page)[i]);
    std::string below = name.substr(prefix.size());
    if (entry.isdir != 0 || below.empty() || below.back() == '/') {
      while (!below.empty() && below.back() == '/') below.pop_back();
      entry.isdir = 1;
      entry.name = last_component(below.empty() ? base : below);
      if (!below.empty()) below += '/';
    }
    entry.path = (base == "/" ? std::string() : base) + "/" + below;
    out.push_back(std::move(entry));
  }
  // A page that does not move the listing on would be asked for again and again.
  if (last.empty() || last == cursor) {
    cursor = kSearchDone;
    ConnectionResult stuck = ConnectionResultError();
    stuck.message = "The search of " + path + " did not advance past " + last;
    return stuck;
  }
  cursor = last;
  // A page shorter than the limit asked for is the last one.
  if (search_page_limit > 0 && page->size() < static_cast<size_t>(search_page_limit)) cursor = kSearchDone;
  return ConnectionResultSuccess();
}

ConnectionResult SwiftConnection::unlink(const std::string& path, const std::string&, bool is_dir) {
  const auto remove = [this](const std::string& name) {
    HTTPConnectionRequest request(full_uri_from_path(mountpoint + name), {});
    request.method = "DELETE";
    return _perform(request, 1, 0);
  };
  // A folder's marker is named either way: "name" with the folder type (this drive's) or
  // "name/" (other clients'). A folder, or a path with a final "/" (as searches give markers),
  // takes both along; left behind, either would bring the folder back.
  std::string bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const bool folder = (is_dir || bare != path) && !object_name(mountpoint + bare).empty();
  if (!folder) {
    HTTPConnectionResponse response = remove(path);
    if (!response.success) return failure_for_status(response.status);
    return ConnectionResultSuccess();
  }
  HTTPConnectionResponse typed = remove(bare);
  if (!typed.success && typed.status != 404) return failure_for_status(typed.status);
  HTTPConnectionResponse slashed = remove(bare + "/");
  if (!slashed.success && slashed.status != 404) return failure_for_status(slashed.status);
  if (!typed.success && !slashed.success) return failure_for_status(404);
  return ConnectionResultSuccess();
}

std::string SwiftConnection::root_object_id() { return {}; }

std::shared_ptr<HTTPDownloadHandle> SwiftConnection::open(const std::string& path, const std::string&,
                                                          int64_t offset) {
  // Registered under the drive path, which is what `close` is given.
  return start_download(path, HTTPConnectionRequest(full_uri_from_path(mountpoint + path), {}), offset);
}

}  // namespace fm
