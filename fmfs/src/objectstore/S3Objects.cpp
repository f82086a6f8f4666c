// S3 object operations: folders (marker objects), uploads in one PUT or as a multipart upload,
// renames (copy, then delete), deletions and ranged downloads.
#include <strings.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "connection/utils.h"
#include "objectstore/S3Connection.h"
#include "objectstore/S3Xml.h"

namespace fm {
namespace {

// The item of a created, uploaded or renamed object.
RepoObject item_at(const std::string& path, bool is_dir, int64_t size) {
  RepoObject o;
  size_t slash = path.rfind('/');
  o.name = slash == std::string::npos ? path : path.substr(slash + 1);
  o.id = path;
  o.path = path;
  o.parent_id = s3::parent_path(path);
  o.isdir = is_dir ? 1 : 0;
  o.size = size;
  o.mtime = now();
  return o;
}

ConnectionResult failure(const std::string& message) {
  ConnectionResult r = ConnectionResultError();
  r.message = message;
  return r;
}

// Headers of an object's HEAD that a write of the object takes as they stand, besides its
// user metadata ("x-amz-meta-" names) and its content type.
constexpr const char* kKeptHeaders[] = {
    "x-amz-storage-class",
    "x-amz-server-side-encryption",
    "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-bucket-key-enabled",
    "Cache-Control",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Expires",
};

// Whether a header's name begins with `prefix` and holds more, in any case.
bool named_below(const std::string& name, std::string_view prefix) {
  return name.size() > prefix.size() && strncasecmp(name.c_str(), prefix.data(), prefix.size()) == 0;
}

bool is_user_metadata(const std::string& name) { return named_below(name, "x-amz-meta-"); }

}  // namespace

std::optional<S3Connection::ReplacedSettings> S3Connection::replaced_settings(const std::string& path,
                                                                              int& status) {
  HTTPConnectionResponse response =
      settings_request(path, false, {}, [](HTTPConnectionRequest& r) { r.method = "HEAD"; });
  status = response.status;
  ReplacedSettings kept;
  if (!response.success) {
    // A HEAD has no body to tell a missing bucket from a missing key: either way the write
    // itself says what the service makes of it.
    if (response.status == 404) return kept;
    log_http("Not sending " + path + ": the settings of the object it replaces could not be read (" +
             std::to_string(response.status) + ")");
    return std::nullopt;
  }
  for (const char* name : kKeptHeaders) {
    const std::string* value = header_value(response.headers, name);
    if (!value || value->empty()) continue;
    // The class every object has unless it is asked for another.
    if (strcasecmp(name, "x-amz-storage-class") == 0 && *value == "STANDARD") continue;
    kept.headers[name] = *value;
  }
  for (const auto& [name, value] : response.headers) {
    if (is_user_metadata(name)) kept.headers[name] = value;
  }
  if (const std::string* type = header_value(response.headers, "Content-Type")) kept.content_type = *type;
  return kept;
}

void S3Connection::ReplacedSettings::apply_to(HTTPConnectionRequest& request) const {
  if (!content_type.empty()) request.content_type = content_type;
  for (const auto& [name, value] : headers) request.headers[name] = value;
}

void S3Connection::ReplacedSettings::apply_to_copy(HTTPConnectionRequest& request) const {
  for (const auto& [name, value] : headers) {
    if (strcasecmp(name.c_str(), "x-amz-storage-class") == 0 ||
        strcasecmp(name.c_str(), "x-amz-server-side-encryption") == 0 ||
        named_below(name, "x-amz-server-side-encryption-")) {
      request.headers[name] = value;
    }
  }
}

HTTPConnectionRequest S3Connection::object_request(const S3Request& address) const {
  HTTPConnectionRequest request;
  request.url = address.endpoint + quote_uri(address.key);
  if (address.region != s3::kDefaultRegion) request.headers["x-amz-bucket-region"] = address.region;
  return request;
}

// --- Folders ---

ConnectionResult S3Connection::mkdir(const std::string& name, const std::string& parent, int mtime) {
  return mkdir_once(name, parent, mtime, true);
}

ConnectionResult S3Connection::mkdir_once(const std::string& name, const std::string& parent,
                                          int mtime, bool may_redirect) {
  const std::string folder = (parent == "/" ? std::string() : parent) + "/" + name;
  S3Request address(endpoint, mountpoint, folder + "/");
  HTTPConnectionRequest request = object_request(address);
  request.method = "PUT";
  request.content_type = "application/directory";

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (response.success) {
    RepoObject o = item_at(folder, true, 0);
    o.parent_id = parent;
    return ConnectionResult(o);
  }
  if (response.status == 301 && may_redirect && learn_region_from(address, response))
    return mkdir_once(name, parent, mtime, false);
  get_credentials();
  return failure_for_status(response.status);
}

// --- Uploads ---

ConnectionResult S3Connection::upload(const std::string& path, const std::string&,
                                      const std::string&, std::shared_ptr<CacheFD> fd,
                                      std::atomic<bool>* cancel) {
  int64_t size;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
  }
  const S3Request address(endpoint, mountpoint, path);
  if (address.container.empty() || address.key.find_first_not_of('/') == std::string::npos) {
    return outside_bucket_failure();
  }
  if (size <= single_upload_limit) return upload_single(path, fd, cancel);
  return upload_multipart(path, fd, cancel);
}

ConnectionResult S3Connection::upload_single(const std::string& path,
                                             const std::shared_ptr<CacheFD>& fd,
                                             std::atomic<bool>* cancel) {
  int64_t size;
  {
    // Every whole-file upload starts at the file's first byte, also when this record served
    // an earlier upload.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = static_cast<int64_t>(fd->size);
    fd->upload_offset = 0;
  }
  int head_status = 0;
  const std::optional<ReplacedSettings> kept = replaced_settings(path, head_status);
  if (!kept) {
    get_credentials();
    if (cancelled(cancel)) return ConnectionResultError();
    return failure_for_status(head_status);
  }
  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request = object_request(address);
  request.method = "PUT";
  request.content_type = s3::upload_content_type(path);
  kept->apply_to(request);
  request.content_length = size;
  HTTPUploadHandle body(path, cancel);
  body.connection = this;
  body.source = fd;
  request.upload_handle = &body;

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (response.success) return ConnectionResult(item_at(path, false, size));
  get_credentials();
  if (cancelled(cancel)) return ConnectionResultError();
  return failure_for_status(response.status);
}

ConnectionResult S3Connection::upload_multipart(const std::string& path,
                                                const std::shared_ptr<CacheFD>& fd,
                                                std::atomic<bool>* cancel) {
  S3UploadHandle handle;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->uploading = 1;
    fd->upload_offset = 0;
  }
  auto finish = [&](bool ok) {
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->uploading = 0;
    }
    if (handle.upload_id.empty()) return;
    // An upload that gives up leaves no incomplete upload (and its stored parts) behind; one the
    // service did not drop stays on record, for the next start.
    if (ok || abort_chunked_upload(path, handle) == 0) upload_ended(path, handle.upload_id);
  };

  int failures = 0;
  for (;;) {
    if (cancelled(cancel)) {
      finish(false);
      return ConnectionResultError();
    }
    int sent = upload_chunk(path, handle, fd, cancel);
    if (sent == -1) {
      if (failures >= kPartAttempts - 1) {
        finish(false);
        return ConnectionResultError();
      }
      ++failures;
      continue;
    }
    if (sent == 0) {
      if (commit_chunked_upload(path, handle) != 0) {
        finish(false);
        return ConnectionResultError();
      }
      finish(true);
      int64_t size;
      {
        std::lock_guard<std::recursive_mutex> lock(fd->mutex);
        size = static_cast<int64_t>(fd->size);
      }
      return ConnectionResult(item_at(path, false, size));
    }
    failures = 0;
  }
}

int S3Connection::initiate_chunked_upload(const std::string& path, S3UploadHandle& handle) {
  // The settings the object takes are those it has before the upload completes.
  int head_status = 0;
  const std::optional<ReplacedSettings> kept = replaced_settings(path, head_status);
  if (!kept) {
    get_credentials();
    return -1;
  }
  // Noted before it is asked for: a process killed before the id is on record leaves the note,
  // by which the next start finds the upload.
  const std::optional<int64_t> start = upload_starting(path);
  if (!start) return -1;
  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request = object_request(address);
  request.query["uploads"] = "";
  request.method = "POST";
  request.content_type = s3::upload_content_type(path);
  kept->apply_to(request);

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    get_credentials();
    // Without an answer the service may have begun it all the same.
    upload_not_begun(path, *start, response.status == 0 || response.status >= kTransportFailureStatus);
    return -1;
  }
  const std::string upload_id = s3::parse_upload_id(response.body);
  if (upload_id.empty()) {
    upload_not_begun(path, *start, true);  // a reply that names no upload may still stand for one
    return -1;
  }
  if (!upload_begun(path, upload_id, *start)) {
    // Not on record, it would outlive a killed process unseen.
    S3UploadHandle begun;
    begun.upload_id = upload_id;
    abort_chunked_upload(path, begun);
    return -1;
  }
  handle.upload_id = upload_id;
  return 0;
}

int S3Connection::upload_chunk(const std::string& path, S3UploadHandle& handle,
                               std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  // One upload id for the whole file: a part that failed is sent again under the same id
  // rather than starting (and abandoning) another upload.
  if (handle.upload_id.empty()) {
    // On record once started.
    if (initiate_chunked_upload(path, handle) != 0) return -1;
  }

  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request = object_request(address);
  request.method = "PUT";
  const std::string prefixed = prepend_mountpoint(path);

  const int64_t length = wait_for_part(*fd, handle.offset, multipart_part_size, kPartWaitMs, cancel);
  if (length < 0) return -1;

  HTTPUploadHandle body(prefixed, cancel);
  body.connection = this;
  body.source = fd;
  body.limit = static_cast<uint64_t>(length);
  uint64_t part_start;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    part_start = fd->upload_offset;
  }
  request.content_type = s3::upload_content_type(prefixed);
  request.query["partNumber"] = std::to_string(handle.part_number);
  request.query["uploadId"] = handle.upload_id;
  request.content_length = length;
  request.upload_handle = &body;

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    get_credentials();
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_offset = part_start;
    return -1;
  }
  handle.offset += static_cast<int64_t>(body.sent);
  body.sent = 0;
  handle.part_number += 1;
  const std::string* etag = header_value(response.headers, "ETag");
  handle.etags.push_back(etag ? *etag : std::string());

  std::lock_guard<std::recursive_mutex> lock(fd->mutex);
  // The last part is the one that reaches the end of a file that no longer grows.
  const bool complete = fd->done_writing || !fd->stream;
  return handle.offset == static_cast<int64_t>(fd->size) && complete ? 0 : 1;
}

int S3Connection::commit_chunked_upload(const std::string& path, S3UploadHandle& handle) {
  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request = object_request(address);
  request.method = "POST";
  request.query["uploadId"] = handle.upload_id;
  request.content_type = s3::upload_content_type(path);
  request.body = s3::complete_multipart_body(handle.etags);

  HTTPConnectionResponse response = _perform(request, 1, 0);
  // The service may report a failed completion inside a 200 reply.
  if (!response.success || s3::is_error_document(response.body)) {
    get_credentials();
    return -1;
  }
  return 0;
}

int S3Connection::abort_chunked_upload(const std::string& path, const S3UploadHandle& handle) {
  S3Request address(endpoint, mountpoint, path);
  HTTPConnectionRequest request = object_request(address);
  request.method = "DELETE";
  request.query["uploadId"] = handle.upload_id;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // An upload the service no longer knows (finished, or dropped by an earlier request whose
  // reply was lost) holds no parts either.
  if (!response.success && response.status != 404) {
    log_http("Could not abort the incomplete upload of " + path + " (" +
             std::to_string(response.status) + ")");
    return -1;
  }
  return 0;
}

// --- Uploads in parts sent while the file is written ---

int64_t S3Connection::part_upload_size() { return kEarlyPartSize; }

int32_t S3Connection::part_upload_limit() { return kMostParts; }

int64_t S3Connection::whole_upload_limit() { return single_upload_limit; }

std::string S3Connection::begin_part_upload(const std::string& path) {
  const S3Request address(endpoint, mountpoint, path);
  if (address.container.empty() || address.key.find_first_not_of('/') == std::string::npos) return {};
  S3UploadHandle handle;
  if (initiate_chunked_upload(path, handle) != 0) return {};
  return handle.upload_id;
}

ConnectionResult S3Connection::send_part(const std::string& path, const std::string& upload_id,
                                         int32_t number, const std::shared_ptr<CacheFD>& source,
                                         int64_t offset, int64_t length, std::string& tag,
                                         std::atomic<bool>* cancel) {
  // Parts go side by side, each reading its own range: the body takes its position from a
  // record of its own over the same descriptor.
  auto part = std::make_shared<CacheFD>();
  {
    std::lock_guard<std::recursive_mutex> lock(source->mutex);
    part->fd = source->fd;
    part->path = source->path;
  }
  part->size = static_cast<uint64_t>(offset + length);
  const std::string prefixed = prepend_mountpoint(path);
  HTTPConnectionResponse response;
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    if (cancelled(cancel)) return ConnectionResultError();
    part->upload_offset = static_cast<uint64_t>(offset);
    HTTPConnectionRequest request = object_request(S3Request(endpoint, mountpoint, path));
    request.method = "PUT";
    request.content_type = s3::upload_content_type(prefixed);
    request.query["partNumber"] = std::to_string(number);
    request.query["uploadId"] = upload_id;
    request.content_length = length;
    HTTPUploadHandle body(prefixed, cancel);
    body.source = part;
    body.limit = static_cast<uint64_t>(length);
    request.upload_handle = &body;
    response = _perform(request, 1, 0);
    if (response.success && body.sent == static_cast<uint64_t>(length)) {
      const std::string* etag = header_value(response.headers, "ETag");
      tag = etag ? *etag : std::string();
      return ConnectionResultSuccess();
    }
    get_credentials();
  }
  return failure_for_status(response.status);
}

ConnectionResult S3Connection::finish_part_upload(const std::string& path,
                                                  const std::string& upload_id,
                                                  const std::vector<std::string>& tags,
                                                  int64_t size) {
  S3UploadHandle handle;
  handle.upload_id = upload_id;
  handle.etags = tags;
  if (commit_chunked_upload(path, handle) != 0) return ConnectionResultError();
  return ConnectionResult(item_at(path, false, size));
}

bool S3Connection::abort_part_upload(const std::string& path, const std::string& upload_id) {
  S3UploadHandle handle;
  handle.upload_id = upload_id;
  return abort_chunked_upload(path, handle) == 0;
}

ConnectionResult S3Connection::list_part_uploads(const std::string& path, std::vector<UnfinishedUpload>& out) {
  const S3Request address(endpoint, mountpoint, path);
  if (address.container.empty() || address.key.find_first_not_of('/') == std::string::npos) {
    return outside_bucket_failure();
  }
  const std::string key = address.key.substr(1);
  std::string key_marker, id_marker;
  for (;;) {
    HTTPConnectionRequest request;
    request.url = address.endpoint;
    if (address.region != s3::kDefaultRegion) request.headers["x-amz-bucket-region"] = address.region;
    request.query["uploads"] = "";
    request.query["prefix"] = key;
    if (!key_marker.empty()) request.query["key-marker"] = key_marker;
    if (!id_marker.empty()) request.query["upload-id-marker"] = id_marker;
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) {
      get_credentials();
      return ConnectionResult(response.status, response.body);
    }
    const std::optional<s3::UploadsPage> page = s3::parse_uploads_page(response.body);
    if (!page) return failure("The unfinished uploads of " + path + " could not be read");
    for (const s3::Upload& upload : page->uploads) {
      // Keys that merely begin with this one belong to other items.
      if (upload.key == key) out.push_back({upload.upload_id, upload.initiated_ms});
    }
    if (!page->truncated) return ConnectionResultSuccess();
    if ((page->next_key_marker.empty() && page->next_upload_id_marker.empty()) ||
        (page->next_key_marker == key_marker && page->next_upload_id_marker == id_marker)) {
      return failure("The listing of the unfinished uploads of " + path + " did not advance");
    }
    key_marker = page->next_key_marker;
    id_marker = page->next_upload_id_marker;
  }
}

// --- Renames and deletions ---

ConnectionResult S3Connection::rename(const std::string& src_path, const std::string& id,
                                      const std::string& src_parent_id, const std::string& dst_path,
                                      const std::string& dst_parent_id, bool is_dir) {
  return rename_once(src_path, id, src_parent_id, dst_path, dst_parent_id, is_dir, true);
}

ConnectionResult S3Connection::rename_once(const std::string& src_path, const std::string& id,
                                           const std::string& src_parent_id,
                                           const std::string& dst_path,
                                           const std::string& dst_parent_id, bool is_dir,
                                           bool may_redirect) {
  // The moved object keeps its storage class and encryption, or it is not moved. Read first, so
  // that a region the read learns is the copy's too.
  std::optional<ReplacedSettings> kept;
  if (!is_dir) {
    int head_status = 0;
    kept = replaced_settings(src_path, head_status);
    if (!kept) {
      get_credentials();
      return failure_for_status(head_status);
    }
  }
  std::string copy_source = prepend_mountpoint(src_path);
  std::string target = dst_path;
  if (is_dir) {
    copy_source += "/";
    target += "/";
  }
  S3Request address(endpoint, mountpoint, target);
  HTTPConnectionRequest request = object_request(address);
  request.headers["x-amz-copy-source"] = quote_uri(copy_source);
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  if (kept) kept->apply_to_copy(request);

  HTTPConnectionResponse response = _perform(request, 1, 0);
  // A copy can fail inside a 200 reply; deleting the source then would lose the object.
  if (!response.success || s3::is_error_document(response.body)) {
    get_credentials();
    if (response.status == 301 && may_redirect && learn_region_from(address, response))
      return rename_once(src_path, id, src_parent_id, dst_path, dst_parent_id, is_dir, false);
    if (response.success) return ConnectionResultError();
    return failure_for_status(response.status);
  }
  // The copy exists: a failed delete of the source leaves the object at both paths.
  unlink(src_path, id, is_dir);
  return ConnectionResult(item_at(dst_path, is_dir, 0));
}

ConnectionResult S3Connection::unlink(const std::string& path, const std::string& id, bool is_dir) {
  return unlink_once(path, id, is_dir, true);
}

ConnectionResult S3Connection::unlink_once(const std::string& path, const std::string& id,
                                           bool is_dir, bool may_redirect) {
  S3Request address(endpoint, mountpoint, is_dir ? path + "/" : path);
  HTTPConnectionRequest request = object_request(address);
  request.method = "DELETE";
  request.content_type = "application/octet-stream";

  HTTPConnectionResponse response = _perform(request, 1, 0);
  // Services answer a deletion with 204, some with 200: both mean the object is gone.
  if (response.success) return ConnectionResultSuccess();
  if (response.status == 301 && may_redirect && learn_region_from(address, response))
    return unlink_once(path, id, is_dir, false);
  get_credentials();
  return failure_for_status(response.status);
}

// --- Downloads ---

std::shared_ptr<HTTPDownloadHandle> S3Connection::open(const std::string& path, const std::string&,
                                                       int64_t offset) {
  return start_download(path, object_request(S3Request(endpoint, mountpoint, path)), offset);
}

}  // namespace fm
