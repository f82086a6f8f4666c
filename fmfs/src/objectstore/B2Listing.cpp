// B2 listings: the account's buckets, one folder of a bucket (page after page) and the search
// among a folder's direct entries.
#include <cstdlib>

#include "connection/utils.h"
#include "objectstore/B2Connection.h"

namespace fm {

namespace {

constexpr char kListBuckets[] = "/b2api/v1/b2_list_buckets";

}  // namespace

ConnectionResult B2Connection::listdir(const std::string& path, const std::string&,
                                       std::vector<RepoObject>& out) {
  const std::string full = prepend_mountpoint(path.empty() ? "/" : path);
  if (full.size() < 2) return listbuckets(full, out);
  return listfolder(full, out);
}

RepoObject B2Connection::ro_from_bucket(const nlohmann::json& entry) {
  RepoObject o;
  o.name = entry.at("bucketName").get<std::string>();
  o.id = entry.at("bucketId").get<std::string>();
  o.isdir = 1;
  o.mtime = now();
  o.permissions = 0755;
  return o;
}

ConnectionResult B2Connection::listbuckets(const std::string&, std::vector<RepoObject>& out) {
  ensure_authorization();
  std::string account;
  {
    std::lock_guard<std::recursive_mutex> lock(auth_mutex);
    if (b2_account.is_object() && b2_account.contains("accountId") && b2_account["accountId"].is_string())
      account = b2_account["accountId"].get<std::string>();
  }
  const std::string url = api_url(kListBuckets);
  if (url.empty() || account.empty()) return failure_for_status(401);
  HTTPConnectionRequest request(url, {{"accountId", account}});
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  if (!reply.is_object() || !reply.contains("buckets") || !reply["buckets"].is_array())
    return ConnectionResultError();
  std::vector<RepoObject> buckets;
  for (const auto& element : reply["buckets"]) {
    RepoObject o = ro_from_bucket(element);
    if (!o.name.empty()) buckets.push_back(o);
  }
  {
    // Entries are merged: another account's drive keeps the buckets it listed.
    std::lock_guard<std::mutex> lock(bucket_ids_mutex);
    for (const RepoObject& o : buckets) bucket_ids[o.name] = o.id;
  }
  out.insert(out.end(), buckets.begin(), buckets.end());
  return ConnectionResultSuccess();
}

RepoObject B2Connection::ro_from_json(const nlohmann::json& entry) {
  RepoObject o;
  // An entry of another shape gives no name, which listings leave out.
  if (!entry.is_object()) return o;
  const auto name = entry.find("fileName");
  if (name == entry.end() || !name->is_string()) return o;
  o.permissions = 0755;
  o.name = name->get<std::string>();
  if (entry.contains("fileId") && !entry["fileId"].is_null()) {
    if (!entry["fileId"].is_string()) return RepoObject();
    o.id = entry["fileId"].get<std::string>();
    // The size is "contentLength" in the current replies and "size" in older ones.
    const char* size_key = entry.contains("contentLength") ? "contentLength" : entry.contains("size") ? "size" : nullptr;
    if (size_key) {
      if (!entry[size_key].is_number_integer()) return RepoObject();
      o.size = entry[size_key].get<int64_t>();
    }
  } else {
    if (!o.name.empty()) o.name.pop_back();
    o.isdir = 1;
  }
  o.mtime = now();
  if (entry.is_object() && entry.contains("fileInfo") && entry["fileInfo"].is_object() &&
      entry["fileInfo"].contains("src_last_modified_millis")) {
    // Any client may write this value; one that is not a number leaves the listing's time.
    const auto& millis = entry["fileInfo"]["src_last_modified_millis"];
    if (millis.is_number_integer()) {
      o.mtime = static_cast<int32_t>(millis.get<int64_t>() / 1000);
    } else if (millis.is_string()) {
      const std::string& text = millis.get_ref<const std::string&>();
      char* end = nullptr;
      const long long value = std::strtoll(text.c_str(), &end, 10);
      if (!text.empty() && end && *end == '\0') o.mtime = static_cast<int32_t>(value / 1000);
    }
  }
  const size_t slash = o.name.rfind('/');
  if (slash != std::string::npos && slash > 0) o.name = o.name.substr(slash + 1);
  return o;
}

// The listing prefix of a folder path: the text after "/" + bucket + "/", with "/" after it;
// empty for the bucket itself.
static std::string folder_prefix(const std::string& path, const std::string& bucket) {
  const std::string root = "/" + bucket;
  if (path.size() <= root.size() + 1) return {};
  std::string prefix = path.substr(root.size() + 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix.empty() ? prefix : prefix + "/";
}

ConnectionResult B2Connection::listfolder(const std::string& path, std::vector<RepoObject>& out) {
  const std::string bucket = container_from_path(path);
  const std::string id = bucket_id(bucket);
  if (id.empty()) return ConnectionResultError();
  const std::string prefix = folder_prefix(ReplaceString(path, "//", "/"), bucket);
  std::string next;
  return each_name(id, prefix, "/", next, [&](const nlohmann::json& entry) -> ConnectionResult {
    RepoObject o = ro_from_json(entry);
    if (!o.name.empty()) out.push_back(std::move(o));
    return ConnectionResultSuccess();
  });
}

ConnectionResult B2Connection::searchBucket(const std::string& path, const std::string& query,
                                            std::string& cursor, std::vector<RepoObject>& out) {
  // The search covers the folder the user sees, so the mount point goes in front as for listings.
  const std::string full = prepend_mountpoint(path.empty() ? "/" : path);
  const std::string bucket = container_from_path(full);
  const std::string id = bucket_id(bucket);
  if (id.empty()) return ConnectionResultError();
  const std::string prefix = folder_prefix(ReplaceString(full, "//", "/"), bucket);
  std::string next = cursor == "done" ? std::string() : cursor;
  ConnectionResult walked = each_name(id, prefix, "/", next, [&](const nlohmann::json& entry) -> ConnectionResult {
    RepoObject o = ro_from_json(entry);
    if (!o.name.empty() && (query.empty() || o.name.find(query) != std::string::npos)) out.push_back(std::move(o));
    return ConnectionResultSuccess();
  });
  // A failed page leaves the cursor at the first page not yet read.
  if (!walked.ok()) {
    if (!next.empty()) cursor = next;
    return walked;
  }
  cursor = "done";
  return walked;
}

}  // namespace fm
