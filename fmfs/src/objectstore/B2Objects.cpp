// B2 object operations: folders (".bzEmpty" markers), single-request uploads, renames
// (server-side copy, then deletion of the old name), deletions and ranged downloads.
#include "connection/JsonNumbers.h"
#include "connection/utils.h"
#include "objectstore/B2Connection.h"

namespace fm {

namespace {

// Call paths that api_url appends to a base URL from the account reply; the download path is
// joined to the "downloadUrl" entry (see open), and every other path here to "apiUrl".
constexpr char kGetUploadUrl[] = "/b2api/v1/b2_get_upload_url";
constexpr char kDeleteFileVersion[] = "/b2api/v1/b2_delete_file_version";
constexpr char kDownloadFileById[] = "/b2api/v1/b2_download_file_by_id";
constexpr char kCopyFile[] = "/b2api/v2/b2_copy_file";

// Trailing slashes are dropped before the split, so "/bucket/dir/" gives "dir" and a name with no
// slash comes back whole; "/" alone gives an empty string.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The result's time is the local clock, not the server's, and its id stays empty; callers fill the
// id from the reply when they have one.
RepoObject item_named(const std::string& path, bool is_dir, int64_t size) {
  RepoObject o;
  o.name = last_component(path);
  o.isdir = is_dir ? 1 : 0;
  o.size = size;
  o.mtime = now();
  return o;
}

// An upload URL refused by its pod (expired token, busy pod, no answer): B2 asks for a new one.
bool wants_new_upload_url(int status) { return status == 401 || status == 408 || status == 503 || status == 600; }

}  // namespace

HTTPConnectionResponse B2Connection::upload_file(const std::string& prefixed_path,
                                                 const std::map<std::string, std::string>& headers,
                                                 const std::shared_ptr<CacheFD>& fd,
                                                 std::atomic<bool>* cancel) {
  // A response with status 0 is returned when no request could be built: the bucket id or object
  // name is unknown, or no API URL is known.
  HTTPConnectionResponse response;
  response.status = 0;
  const std::string path = ReplaceString(prefixed_path, "//", "/");
  const std::string id = bucket_id(container_from_path(path));
  const std::string name = file_name_of(path);
  if (id.empty() || name.empty()) return response;

  // At most two rounds, each asking for a fresh upload URL first; the second runs only when the
  // first post failed with a status that wants_new_upload_url accepts and the upload was not
  // cancelled, e.g. a 503 leads to one retry, a second 503 is returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HTTPConnectionRequest ask(api_url(kGetUploadUrl), {});
    if (ask.url.empty()) return response;
    ask.json_body = {{"bucketId", id}};
    HTTPConnectionResponse answer = _perform(ask, 1, 0);
    if (!answer.success) return answer;
    nlohmann::json target = nlohmann::json::parse(answer.body);

    HTTPConnectionRequest request;
    request.url = target.at("uploadUrl").get<std::string>();
    request.method = "POST";
    request.content_type = kUploadContentType;
    request.headers = headers;
    // The object name goes into the header URI-quoted; the bucket is given by the upload URL, not
    // by the name.
    request.headers["X-Bz-File-Name"] = quote_uri(name);
    // The upload uses the token handed out with this upload URL, not the account's token.
    request.headers["Authorization"] = target.at("authorizationToken").get<std::string>();
    // The body handle lives on this iteration's stack and request.upload_handle points at it, so
    // the request must be performed before the iteration ends.
    HTTPUploadHandle body(path, cancel);
    if (fd) {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      // Every whole-file upload starts at the file's first byte.
      fd->upload_offset = 0;
      request.content_length = static_cast<int64_t>(fd->size);
      body.source = fd;
      request.upload_handle = &body;
    } else {
      request.content_length = 0;
    }
    response = _perform(request, 1, 0);
    // A success, a status that a new URL would not help, or a cancellation ends the loop; the last
    // response is returned in every case.
    if (response.success || !wants_new_upload_url(response.status) || cancelled(cancel)) break;
  }
  return response;
}

// --- Folders ---

ConnectionResult B2Connection::mkdir(const std::string& name, const std::string& parent, int) {
  // The marker sits inside the new folder, e.g. parent "/docs" and name "new" give "/docs/new"
  // followed by kFolderMarker, below the mount point; doubled slashes are collapsed in
  // upload_file.
  const std::string marker = prepend_mountpoint(parent + "/" + name + kFolderMarker);
  HTTPConnectionResponse response =
      upload_file(marker, {{"X-Bz-Content-Sha1", kEmptySha1}}, nullptr, nullptr);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResult(item_named(name, true, 0));
}

// --- Uploads ---

ConnectionResult B2Connection::upload(const std::string& path, const std::string&,
                                      const std::string&, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) {
  // The size is read under the cache file's lock; a size equal to large_file_threshold still goes
  // to the single-request upload.
  int64_t size;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
  }
  const std::string full = full_path(path);
  // A path that names only a bucket or lies outside any bucket cannot hold an object.
  if (container_from_path(full).empty() || object_name(full).empty()) return outside_bucket_failure();
  if (size > large_file_threshold) return upload_large(path, fd, cancel);
  return upload_single(path, fd, cancel);
}

ConnectionResult B2Connection::upload_single(const std::string& path,
                                             const std::shared_ptr<CacheFD>& fd,
                                             std::atomic<bool>* cancel) {
  const std::string prefixed = full_path(path);
  int64_t size, mtime;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
    mtime = fd->mtime;
  }
  // The checksum is taken outside the lock; an empty result means the cache file could not be
  // read.
  const std::string sha1 = fd->sha1();
  if (sha1.empty()) return ConnectionResultError();  // the cache file cannot be read
  // The modification time is sent in milliseconds, e.g. mtime 12 becomes "12000", the form
  // ro_from_json divides by 1000 when listing.
  HTTPConnectionResponse response = upload_file(
      prefixed, {{"X-Bz-Content-Sha1", sha1}, {"X-Bz-Info-src_last_modified_millis", std::to_string(mtime * 1000)}},
      fd, cancel);
  if (!response.success) {
    // A cancelled upload is reported as a plain error rather than mapped from whatever status the
    // aborted request left.
    if (cancelled(cancel)) return ConnectionResultError();
    return failure_for_status(response.status);
  }
  // The size comes from the cache file, not from the reply.
  RepoObject o = item_named(prefixed, false, size);
  // The new version's id: later reads and deletions of the file need it.
  nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
  if (reply.is_object() && reply.contains("fileId") && reply["fileId"].is_string())
    o.id = reply["fileId"].get<std::string>();
  return ConnectionResult(o);
}

// --- Deletions ---

ConnectionResult B2Connection::delete_version(const std::string& id, const std::string& name) {
  HTTPConnectionRequest request(api_url(kDeleteFileVersion), {});
  // With no API URL known the deletion reports an authorization failure.
  if (request.url.empty()) return failure_for_status(401);
  request.method = "POST";
  request.json_body = {{"fileId", id}, {"fileName", name}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

ConnectionResult B2Connection::unlink(const std::string& path, const std::string& id, bool is_dir) {
  const std::string prefixed = full_path(path);
  std::string name = file_name_of(prefixed);
  // file_name_of is empty when the path holds only a bucket.
  if (name.empty()) return ConnectionResultError();  // a bucket is not deleted here
  const std::string bucket = bucket_id(container_from_path(prefixed));
  std::string file_id = id;
  // For a folder only its marker is deleted, e.g. "dir/" becomes "dir" plus kFolderMarker; a
  // folder without a marker counts as already deleted, and names under it are left alone.
  if (is_dir) {
    // A folder is gone once no name lies under it; what keeps an empty folder is its marker.
    while (!name.empty() && name.back() == '/') name.pop_back();
    name += kFolderMarker;
    file_id = file_id_of(bucket, name);
    if (file_id.empty()) return ConnectionResultSuccess();
  } else if (file_id.empty()) {
    file_id = file_id_of(bucket, name);
    if (file_id.empty()) return ConnectionResult(404, std::string());
  }
  return delete_version(file_id, name);
}

// --- Renames ---

nlohmann::json B2Connection::copy_file(const std::string& source_id, const std::string& target_bucket_id,
                                       const std::string& target_name, int* status) {
  // "COPY" keeps the source's content type and file info on the new name.
  nlohmann::json copy = call_api(kCopyFile,
                                 {{"sourceFileId", source_id},
                                  {"fileName", target_name},
                                  {"destinationBucketId", target_bucket_id},
                                  {"metadataDirective", "COPY"}},
                                 status);
  // One copy call takes files up to B2's largest part; larger ones are copied in parts.
  if (copy.is_null() && *status == 400) copy = copy_large_file(source_id, target_bucket_id, target_name, status);
  return copy;
}

ConnectionResult B2Connection::rename(const std::string& src_path, const std::string& id,
                                      const std::string&, const std::string& dst_path,
                                      const std::string&, bool is_dir) {
  const std::string source = full_path(src_path);
  const std::string target = full_path(dst_path);
  const std::string source_bucket = bucket_id(container_from_path(source));
  const std::string target_bucket = bucket_id(container_from_path(target));
  std::string source_name = file_name_of(source);
  std::string target_name = file_name_of(target);
  if (source_bucket.empty() || target_bucket.empty() || source_name.empty() || target_name.empty())
    return ConnectionResultError();

  if (!is_dir) {
    // A given id is used as it is; otherwise the current version is found by exact name.
    std::string file_id = id.empty() ? file_id_of(source_bucket, source_name) : id;
    if (file_id.empty()) return ConnectionResult(404, std::string());
    int status = 0;
    nlohmann::json copy = copy_file(file_id, target_bucket, target_name, &status);
    if (copy.is_null()) return failure_for_status(status);
    // The copy exists: a failed deletion of the old name leaves the file under both names.
    delete_version(file_id, source_name);
    // A copy reply without "contentLength" gives a size of 0.
    RepoObject o = item_named(target, false, copy.contains("contentLength") ? json_int64(copy["contentLength"]) : 0);
    if (copy.contains("fileId") && copy["fileId"].is_string()) o.id = copy["fileId"].get<std::string>();
    return ConnectionResult(o);
  }

  // A folder is every name under its prefix: copy them all, then delete the old ones.
  source_name += "/";
  target_name += "/";
  std::vector<std::pair<std::string, std::string>> moved;  // (id, name) of the old versions
  std::string next;
  // An empty delimiter lists every name under the prefix at all depths, so nested folders are
  // moved in the same walk.
  ConnectionResult copied = each_name(source_bucket, source_name, "", next, [&](const nlohmann::json& entry) -> ConnectionResult {
    // Entries without a string file id are skipped.
    if (!entry.contains("fileId") || !entry["fileId"].is_string()) return ConnectionResultSuccess();
    const std::string name = entry.value("fileName", "");
    const std::string file_id = entry["fileId"].get<std::string>();
    // The source prefix is swapped for the target one, e.g. with "a/" and "b/" the name
    // "a/x/y.txt" becomes "b/x/y.txt".
    const std::string moved_name = target_name + name.substr(source_name.size());
    int status = 0;
    nlohmann::json copy = copy_file(file_id, target_bucket, moved_name, &status);
    if (copy.is_null()) return failure_for_status(status);  // the names copied so far stay under both folders
    // A name is recorded only after its copy exists, so it is never deleted without its copy.
    moved.emplace_back(file_id, name);
    return ConnectionResultSuccess();
  });
  if (!copied.ok()) return copied;
  // Old names are deleted only after every copy succeeded; failed deletions are ignored and leave
  // both names in place.
  for (const auto& [file_id, name] : moved) delete_version(file_id, name);
  return ConnectionResult(item_named(target, true, 0));
}

// --- Downloads ---

std::shared_ptr<HTTPDownloadHandle> B2Connection::open(const std::string& path, const std::string& id,
                                                       int64_t offset) {
  std::string file_id = id;
  if (file_id.empty()) {
    const std::string prefixed = full_path(path);
    // Without an id the file is looked up by its exact name below the mount point.
    file_id = file_id_of(bucket_id(container_from_path(prefixed)), file_name_of(prefixed));
  }
  HTTPConnectionRequest request(api_url(kDownloadFileById, "downloadUrl"), {{"fileId", file_id}});
  // The offset is handed on, so a read can start in the middle of the file.
  return start_download(path, request, offset);
}

}  // namespace fm
