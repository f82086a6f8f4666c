// S3 listings: the account's buckets, the folders of a bucket page after page, the hidden
// revisions mode (object versions shown as folders), and the bucket search one page per call.
#include <iterator>
#include <map>
#include <optional>

#include "connection/utils.h"
#include "services/EngineState.h"
#include "objectstore/S3Connection.h"
#include "objectstore/S3Xml.h"

namespace fm {
namespace {

constexpr char kRevisionsFolder[] = "/.versions";
constexpr char kRevisionIdMarker[] = "!!!";
constexpr char kSearchDone[] = "done";

ConnectionResult failure(const std::string& message = {}) {
  ConnectionResult r;
  r.message = message;
  return r;
}

// The listing prefix of a key: "/dir/sub" lists "dir/sub/"; the bucket's top level none.
std::string prefix_of(const S3Request& address) {
  return address.key.size() > 1 ? address.key.substr(1) + "/" : std::string();
}

}  // namespace

ConnectionResult S3Connection::listdir(const std::string& path, const std::string& id,
                                       std::vector<RepoObject>& out) {
  std::string full = prepend_mountpoint(path);
  if (full.empty()) full.assign(1, '/');
  if (full.size() < 2) return listbuckets(path, id, out);
  return listfolder(path, id, out);
}

ConnectionResult S3Connection::listbuckets(const std::string&, const std::string&,
                                           std::vector<RepoObject>& out) {
  return list_service_root(out, false);
}

ConnectionResult S3Connection::list_service_root(std::vector<RepoObject>& out, bool as_folder) {
  HTTPConnectionRequest request;
  request.url = endpoint;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    get_credentials();
    // As a folder listing the service's reply is the message (the connection test shows it).
    // Either way the kind follows the status, so a refusal is told from an unreachable store.
    return as_folder ? ConnectionResult(response.status, response.body) : failure_for_status(response.status);
  }
  auto buckets = s3::parse_bucket_list(response.body);
  if (!buckets) return failure("The bucket list reply could not be read");
  out.insert(out.end(), buckets->begin(), buckets->end());
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::listfolder(const std::string& path, const std::string& id,
                                          std::vector<RepoObject>& out) {
  if (id.rfind(kRevisionIdMarker, 0) == 0 && fmfs_v5 == 0)
    return listRevisions(id.substr(std::string(kRevisionIdMarker).size()), out);
  return listfolder_once(path, id, out, true);
}

ConnectionResult S3Connection::listfolder_once(const std::string& path, const std::string& id,
                                               std::vector<RepoObject>& out, bool may_redirect) {
  std::string list_path = path;
  s3::PageOptions options;
  options.folder_mtime = static_cast<int32_t>(creation_time);
  if (path.size() > 1 && fmfs_v5 == 0) {
    const std::string versions = "/" + container_from_path(path) + kRevisionsFolder;
    if (path.rfind(versions, 0) == 0 && (path.size() == versions.size() || path[versions.size()] == '/')) {
      list_path = path.substr(0, versions.size() - std::string(kRevisionsFolder).size()) +
                  path.substr(versions.size());
      log_http("Revisions mode is 1");
      options.revisions = true;
      options.revisions_path = list_path;
    }
  }

  S3Request address(endpoint, mountpoint, list_path);
  // A path without a bucket names the service itself: its folders are the buckets.
  if (address.container.empty()) return list_service_root(out, true);
  options.prefix = prefix_of(address);

  const size_t first_entry = out.size();
  std::string marker;
  for (;;) {
    std::map<std::string, std::string> query = {{"delimiter", "/"}};
    if (!marker.empty()) query["marker"] = marker;
    if (!options.prefix.empty()) query["prefix"] = options.prefix;
    HTTPConnectionResponse response = list_keys(address, std::move(query));
    if (!response.success) {
      if ((response.status == 400 || response.status == 301) && may_redirect &&
          learn_region_from(address, response)) {
        out.resize(first_entry);
        return listfolder_once(path, id, out, false);
      }
      return ConnectionResult(response.status, response.body);
    }

    s3::Page page = s3::parse_list_page(response.body, options);
    if (!page.parsed) return failure("The listing reply of " + path + " could not be read");
    out.insert(out.end(), std::make_move_iterator(page.entries.begin()), std::make_move_iterator(page.entries.end()));
    if (!page.truncated) return ConnectionResultSuccess();
    // A truncated page must move the listing on; one that does not would be asked for again
    // and again.
    if (page.next_marker.empty() || page.next_marker == marker)
      return failure("The listing of " + path + " did not advance past " + marker);
    marker = page.next_marker;
  }
}

HTTPConnectionResponse S3Connection::list_keys(const S3Request& address, std::map<std::string, std::string> query) {
  HTTPConnectionRequest request(address.endpoint, std::move(query));
  if (address.region != s3::kDefaultRegion) request.headers["x-amz-bucket-region"] = address.region;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) get_credentials();
  return response;
}

bool S3Connection::can_lookup_item() { return true; }

ConnectionResult S3Connection::lookup_item(const std::string& folder, const std::string& folder_id,
                                           const std::string& name, RepoObject& out, bool& found) {
  found = false;
  // Above the buckets and in the revisions folders, the folder's listing answers.
  const std::string full = prepend_mountpoint(folder);
  const bool revisions = folder_id.rfind(kRevisionIdMarker, 0) == 0 ||
                         (fmfs_v5 == 0 && (folder + "/" + name).find(kRevisionsFolder) != std::string::npos);
  if (full.size() < 2 || revisions || name.empty() || name.find('/') != std::string::npos)
    return Connection::lookup_item(folder, folder_id, name, out, found);
  // An object answers a HEAD request of its own, and a folder the first key below it, which
  // cost the service far less than a listing of the keys that start with the name (all of a
  // large folder's keys, for the folder). A HEAD answered otherwise (a refusal, another region)
  // is left to that listing, which tells why.
  switch (head_item(folder, name, out)) {
    case HeadAnswer::object:
      found = true;
      return ConnectionResultSuccess();
    case HeadAnswer::none:
      return lookup_folder(folder, name, out, found);
    case HeadAnswer::other:
      break;
  }
  return lookup_once(folder, folder_id, name, out, found, true);
}

S3Connection::HeadAnswer S3Connection::head_item(const std::string& folder, const std::string& name,
                                                 RepoObject& out) {
  HTTPConnectionResponse response =
      settings_request(folder + "/" + name, false, {}, [](HTTPConnectionRequest& r) { r.method = "HEAD"; });
  if (response.status == 404) return HeadAnswer::none;
  if (!response.success || response.status != 200) return HeadAnswer::other;
  std::optional<RepoObject> object = s3::object_from_head(name, response.headers);
  if (!object) return HeadAnswer::other;
  out = std::move(*object);
  return HeadAnswer::object;
}

ConnectionResult S3Connection::lookup_folder(const std::string& folder, const std::string& name, RepoObject& out,
                                             bool& found) {
  found = false;
  S3Request address(endpoint, mountpoint, folder);
  HTTPConnectionResponse response = list_keys(address, {{"prefix", prefix_of(address) + name + "/"}, {"max-keys", "1"}});
  if (!response.success) return ConnectionResult(response.status, response.body);
  s3::PageOptions options;
  options.prefix = prefix_of(address);
  const s3::Page page = s3::parse_list_page(response.body, options);
  if (!page.parsed) return failure("The listing reply below " + name + " could not be read");
  // Any key below "name/" (its own marker too) makes the folder.
  if (page.entries.empty()) return ConnectionResultSuccess();
  out = s3::folder_entry(name, static_cast<int32_t>(creation_time));
  found = true;
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::lookup_once(const std::string& folder, const std::string& folder_id,
                                           const std::string& name, RepoObject& out, bool& found,
                                           bool may_redirect) {
  S3Request address(endpoint, mountpoint, folder);
  if (address.container.empty()) return Connection::lookup_item(folder, folder_id, name, out, found);
  s3::PageOptions options;
  options.folder_mtime = static_cast<int32_t>(creation_time);
  options.prefix = prefix_of(address);
  // The keys that start with the name: the object of that name comes first, the folder of that
  // name is the common prefix "name/"; other names that merely start with it are passed over.
  const std::string key = options.prefix + name;
  std::string marker;
  for (;;) {
    std::map<std::string, std::string> query = {{"delimiter", "/"}, {"prefix", key}};
    if (!marker.empty()) query["marker"] = marker;
    HTTPConnectionResponse response = list_keys(address, std::move(query));
    if (!response.success) {
      if ((response.status == 400 || response.status == 301) && may_redirect &&
          learn_region_from(address, response)) {
        return lookup_once(folder, folder_id, name, out, found, false);
      }
      return ConnectionResult(response.status, response.body);
    }
    s3::Page page = s3::parse_list_page(response.body, options);
    if (!page.parsed) return failure("The listing reply of " + key + " could not be read");
    for (RepoObject& entry : page.entries) {
      if (entry.name != name) continue;
      out = std::move(entry);
      found = true;
      return ConnectionResultSuccess();
    }
    if (!page.truncated) return ConnectionResultSuccess();
    if (page.next_marker.empty() || page.next_marker == marker)
      return failure("The listing of " + key + " did not advance past " + marker);
    // Keys come in order: once past "name/", nothing further can be the name.
    if (page.next_marker > key + "/") return ConnectionResultSuccess();
    marker = page.next_marker;
  }
}

ConnectionResult S3Connection::listRevisions(const std::string& path, std::vector<RepoObject>& out) {
  log_http("in list revisions");
  const std::string bucket = container_from_path(path);
  S3Request address(endpoint, mountpoint, "/" + bucket);
  const std::string bucket_path = "/" + bucket + "/";
  const std::string key = path.size() > bucket_path.size() ? path.substr(bucket_path.size()) : "";

  HTTPConnectionRequest request = object_request(address);
  request.query["versions"] = "";
  request.query["prefix"] = key;

  HTTPConnectionResponse response = _perform(request, 1, 0);
  // A refused request is a failure, not an object without versions.
  if (!response.success) return ConnectionResult(response.status, response.body);
  auto versions = s3::parse_versions(response.body, key);
  if (!versions) return failure("The versions reply of " + path + " could not be read");
  out.insert(out.end(), versions->begin(), versions->end());
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::searchBucket(const std::string& path, const std::string& query,
                                            std::string& cursor, std::vector<RepoObject>& out) {
  return search_once(path, query, cursor, out, true);
}

ConnectionResult S3Connection::search_once(const std::string& path, const std::string& query,
                                           std::string& cursor, std::vector<RepoObject>& out,
                                           bool may_redirect) {
  if (cursor == kSearchDone) return ConnectionResultSuccess();
  S3Request address(endpoint, mountpoint, path);
  // Above the buckets there is nothing to search.
  if (address.container.empty()) {
    cursor = kSearchDone;
    return ConnectionResultSuccess();
  }
  s3::PageOptions options;
  options.prefix = prefix_of(address);
  options.search = true;

  HTTPConnectionRequest request;
  request.url = address.endpoint;
  if (!cursor.empty()) request.query["marker"] = cursor;
  if (!options.prefix.empty()) request.query["prefix"] = options.prefix;
  if (address.region != s3::kDefaultRegion) request.headers["x-amz-bucket-region"] = address.region;

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    get_credentials();
    if (response.status == 301 && may_redirect && learn_region_from(address, response))
      return search_once(path, query, cursor, out, false);
    // The search ends here: a caller that pages until "done" must not ask again for ever.
    cursor = kSearchDone;
    return failure();
  }

  s3::Page page = s3::parse_list_page(response.body, options);
  if (!page.parsed) {
    cursor = kSearchDone;
    return failure("The search reply of " + path + " could not be read");
  }
  // Each match carries its path, so callers can reach objects deeper than one level.
  const std::string base = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  for (size_t i = 0; i < page.keys.size(); ++i) {
    if (!query.empty() && page.keys[i].find(query) == std::string::npos) continue;
    RepoObject entry = page.entries[i];
    entry.path = (base == "/" ? "" : base) + "/" + page.keys[i].substr(options.prefix.size());
    out.push_back(std::move(entry));
  }
  if (!page.truncated) {
    cursor = kSearchDone;
  } else if (page.next_marker.empty() || page.next_marker == cursor) {
    cursor = kSearchDone;
    return failure("The search of " + path + " did not advance past " + page.next_marker);
  } else {
    cursor = page.next_marker;
  }
  return ConnectionResultSuccess();
}

std::string S3Connection::test_connection() {
  std::vector<RepoObject> scratch;
  ConnectionResult result = listfolder("/", "0", scratch);
  return result.kind == result_kind::success ? "success" : result.message;
}

bool S3Connection::learn_region_from(const S3Request& address, const HTTPConnectionResponse& response) {
  std::string region;
  if (const std::string* value = header_value(response.headers, "x-amz-bucket-region")) {
    region = *value;
    trim(region);
  }
  if (region.empty() || region == address.region) return false;
  S3Request::learn_region(address.container, region);
  return true;
}

}  // namespace fm
