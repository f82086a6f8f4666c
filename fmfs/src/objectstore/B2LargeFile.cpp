// B2 large files: files above the single-upload limit go up as B2 large files (start, one
// upload URL for the parts, parts with their SHA-1s, finish); an upload that gives up cancels
// the large file so that B2 drops the parts it holds.

#include <algorithm>
#include <chrono>
#include <thread>

#include "connection/JsonNumbers.h"
#include "connection/utils.h"
#include "objectstore/B2Connection.h"

namespace fm {

namespace {

// Call paths appended to the account's "apiUrl" by api_url or call_api; the copy and listing calls
// use the v2 API.
constexpr char kStartLargeFile[] = "/b2api/v1/b2_start_large_file";
constexpr char kGetUploadPartUrl[] = "/b2api/v1/b2_get_upload_part_url";
constexpr char kFinishLargeFile[] = "/b2api/v1/b2_finish_large_file";
constexpr char kCancelLargeFile[] = "/b2api/v1/b2_cancel_large_file";
constexpr char kGetFileInfo[] = "/b2api/v1/b2_get_file_info";
constexpr char kCopyPart[] = "/b2api/v2/b2_copy_part";
constexpr char kListUnfinished[] = "/b2api/v2/b2_list_unfinished_large_files";
// Used as maxFileCount for each page of unfinished large files.
constexpr int kMostUnfinishedPerPage = 100;

}  // namespace

// Sends parts through upload_chunk until it reports the last one, then finishes the large file.
// fd->uploading stays 1 for the whole run, and every exit resets it under fd->mutex. On success it
// returns an item whose id is the large file's fileId and whose size is fd->size.
ConnectionResult B2Connection::upload_large(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                            std::atomic<bool>* cancel) {
  B2UploadHandle handle;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->uploading = 1;
    fd->upload_offset = 0;
  }
  auto give_up = [&] {
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->uploading = 0;
    }
    // One the service did not cancel stays on record, for the next start.
    if (!handle.upload_id.empty() && cancel_chunked_upload(handle) == 0) upload_ended(path, handle.upload_id);
    return ConnectionResultError();
  };
  for (;;) {
    if (cancelled(cancel)) return give_up();
    // upload_chunk returns -1 on failure, 1 when more parts remain, and 0 after the last part.
    const int sent = upload_chunk(path, handle, fd, cancel);
    if (sent == -1) return give_up();
    if (sent == 1) continue;
    if (commit_chunked_upload(path, handle) != 0) return give_up();
    upload_ended(path, handle.upload_id);
    int64_t size;
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      fd->uploading = 0;
      size = static_cast<int64_t>(fd->size);
    }
    const size_t slash = path.rfind('/');
    RepoObject o;
    o.name = slash == std::string::npos ? path : path.substr(slash + 1);
    o.id = handle.upload_id;
    o.size = size;
    o.mtime = now();
    return ConnectionResult(o);
  }
}

// Returns 0 with upload_id, part_url and part_token set. Otherwise returns -1.
int B2Connection::initiate_chunked_upload(const std::string& path, B2UploadHandle& handle) {
  const std::string prefixed = full_path(path);
  const std::string bucket = bucket_id(container_from_path(prefixed));
  const std::string name = file_name_of(prefixed);
  // An unknown bucket, or a path naming only a bucket (no file name), cannot start a large file.
  if (bucket.empty() || name.empty()) return -1;

  // Noted before it is asked for: a process killed before the id is on record leaves the note,
  // by which the next start finds the large file.
  const std::optional<int64_t> start = upload_starting(path);
  if (!start) return -1;
  int status = 0;
  nlohmann::json reply =
      call_api(kStartLargeFile, {{"bucketId", bucket}, {"fileName", name}, {"contentType", kUploadContentType}}, &status);
  if (reply.is_null() || !reply.contains("fileId") || !reply["fileId"].is_string()) {
    // Without an answer, or with one that names no file, B2 may have started it all the same.
    upload_not_begun(path, *start, status < 300 || status >= kTransportFailureStatus);
    return -1;
  }
  handle.upload_id = reply["fileId"].get<std::string>();
  if (!upload_begun(path, handle.upload_id, *start)) {
    // Not on record, it would outlive a killed process unseen.
    cancel_chunked_upload(handle);
    handle.upload_id.clear();
    return -1;
  }

  // Failing here returns -1 with upload_id still set, so upload_large's give_up cancels the large
  // file and takes it off the record.
  nlohmann::json target = call_api(kGetUploadPartUrl, {{"fileId", handle.upload_id}}, &status);
  if (target.is_null() || !target.contains("uploadUrl") || !target.contains("authorizationToken")) return -1;
  handle.part_url = target["uploadUrl"].get<std::string>();
  handle.part_token = target["authorizationToken"].get<std::string>();
  return 0;
}

int B2Connection::upload_chunk(const std::string& path, B2UploadHandle& handle,
                               std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  // The first call starts the large file; later calls reuse its part URL and token.
  if (handle.upload_id.empty() || handle.part_url.empty()) {
    const int started = initiate_chunked_upload(path, handle);
    if (started != 0) return -1;
  }
  const std::string prefixed = prepend_mountpoint(path);

  // The byte count of the next part from handle.offset, at most part_size; a negative value ends
  // the upload. With part_size 5000000000, a 12000000000-byte file goes as 5000000000, 5000000000
  // and 2000000000.
  const int64_t length = wait_for_part(*fd, handle.offset, part_size, kPartWaitMs, cancel);
  if (length < 0) return -1;

  int descriptor;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    descriptor = static_cast<int>(fd->fd);
  }
  uint64_t digested = 0;
  // The SHA-1 covers exactly the part's byte range and is sent in X-Bz-Content-Sha1 so that B2 can
  // check the part.
  const std::string sha1 = sha1_of_file(descriptor, static_cast<uint64_t>(handle.offset), static_cast<uint64_t>(length), &digested);
  if (sha1.empty() || digested != static_cast<uint64_t>(length)) return -1;  // the part must be whole

  HTTPUploadHandle body(prefixed, cancel);
  body.source = fd;
  body.limit = static_cast<uint64_t>(length);
  {
    // Each part starts where the parts sent so far end.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->upload_offset = static_cast<uint64_t>(handle.offset);
  }
  HTTPConnectionRequest request;
  request.url = handle.part_url;
  request.method = "POST";
  request.headers["Authorization"] = handle.part_token;
  request.headers["X-Bz-Part-Number"] = std::to_string(handle.part_number);
  request.headers["X-Bz-Content-Sha1"] = sha1;
  request.content_length = length;
  request.upload_handle = &body;

  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    log_http("Part " + std::to_string(handle.part_number) + " of a large file failed with status " +
             std::to_string(response.status) + ": " + response.body);
    return -1;
  }
  // The offset advances by the bytes actually sent, so the next part starts after them.
  handle.offset += static_cast<int64_t>(body.sent);
  body.sent = 0;
  handle.part_number += 1;
  handle.etags.push_back(sha1);

  std::lock_guard<std::recursive_mutex> lock(fd->mutex);
  // The last part is reached only when every byte of fd->size is sent and the file will not grow:
  // writing is done, or fd is not a stream.
  const bool complete = fd->done_writing || !fd->stream;
  return handle.offset == static_cast<int64_t>(fd->size) && complete ? 0 : 1;
}

int B2Connection::commit_chunked_upload(const std::string&, B2UploadHandle& handle) {
  HTTPConnectionRequest request(api_url(kFinishLargeFile), {});
  if (request.url.empty()) return -1;
  request.method = "POST";
  // partSha1Array lists one SHA-1 per part in part order, as upload_chunk collected them.
  request.json_body = {{"fileId", handle.upload_id}, {"partSha1Array", handle.etags}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  return response.success ? 0 : -1;
}

int B2Connection::cancel_chunked_upload(const B2UploadHandle& handle) {
  HTTPConnectionRequest request(api_url(kCancelLargeFile), {});
  if (request.url.empty()) return -1;
  request.method = "POST";
  request.json_body = {{"fileId", handle.upload_id}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    log_http("Could not cancel the unfinished large file (status " + std::to_string(response.status) + ")");
    return -1;
  }
  return 0;
}

// Only the file id is needed to cancel, so the path is ignored.
bool B2Connection::abort_part_upload(const std::string&, const std::string& upload_id) {
  B2UploadHandle handle;
  handle.upload_id = upload_id;
  return cancel_chunked_upload(handle) == 0;
}

// Collects the file id and uploadTimestamp of each unfinished large file with exactly this name,
// following pages through startFileId until a page has no nextFileId.
ConnectionResult B2Connection::list_part_uploads(const std::string& path, std::vector<UnfinishedUpload>& out) {
  const std::string prefixed = full_path(path);
  const std::string bucket = bucket_id(container_from_path(prefixed));
  const std::string name = file_name_of(prefixed);
  if (bucket.empty() || name.empty()) return failure_for_status(404);
  std::string next;
  for (;;) {
    nlohmann::json body = {{"bucketId", bucket}, {"namePrefix", name}, {"maxFileCount", kMostUnfinishedPerPage}};
    if (!next.empty()) body["startFileId"] = next;
    int status = 0;
    const nlohmann::json page = call_api(kListUnfinished, body, &status);
    if (page.is_null()) return failure_for_status(status);
    if (!page.contains("files") || !page["files"].is_array()) return failure_for_status(502);
    for (const auto& file : page["files"]) {
      // Names that merely begin with this one belong to other files.
      if (!file.is_object() || file.value("fileName", "") != name || !file.contains("fileId") ||
          !file["fileId"].is_string()) {
        continue;
      }
      const std::optional<int64_t> started = file.contains("uploadTimestamp") ? whole_number(file["uploadTimestamp"]) : std::nullopt;
      // An entry without a whole-number start time is skipped.
      if (!started) continue;
      out.push_back({file["fileId"].get<std::string>(), *started});
    }
    if (!page.contains("nextFileId") || !page["nextFileId"].is_string()) return ConnectionResultSuccess();
    const std::string following = page["nextFileId"].get<std::string>();
    // An empty or repeated nextFileId would loop forever, so it counts as a failure.
    if (following.empty() || following == next) return failure_for_status(502);  // a service that does not move on
    next = following;
  }
}

nlohmann::json B2Connection::copy_large_file(const std::string& source_id,
                                             const std::string& target_bucket_id,
                                             const std::string& target_name, int* status) {
  // When the copy falls back (no file info, or a small file), *status is restored, so the caller's
  // failed single copy keeps its own status.
  const int original = *status;
  nlohmann::json info = call_api(kGetFileInfo, {{"fileId", source_id}}, status);
  if (info.is_null() || !info.contains("contentLength") || !info["contentLength"].is_number()) {
    *status = original;
    return nullptr;
  }
  const int64_t size = whole_number(info["contentLength"]).value_or(0);
  if (size <= part_size) {  // small enough for one copy: the copy's own failure stands
    *status = original;
    return nullptr;
  }
  nlohmann::json start = {{"bucketId", target_bucket_id},
                          {"fileName", target_name},
                          {"contentType", info.value("contentType", std::string("application/octet-stream"))}};
  if (info.contains("fileInfo") && info["fileInfo"].is_object()) start["fileInfo"] = info["fileInfo"];
  nlohmann::json started = call_api(kStartLargeFile, start, status);
  if (started.is_null() || !started.contains("fileId") || !started["fileId"].is_string()) return nullptr;
  B2UploadHandle handle;
  handle.upload_id = started["fileId"].get<std::string>();
  // Each part copies an inclusive byte range. With size 12000000000 and part_size 5000000000, the
  // ranges are bytes=0-4999999999, 5000000000-9999999999 and 10000000000-11999999999, as parts 1
  // to 3.
  for (int64_t offset = 0; offset < size; offset += part_size) {
    const int64_t last = std::min(size, offset + part_size) - 1;
    nlohmann::json part = call_api(kCopyPart,
                                   {{"sourceFileId", source_id},
                                    {"largeFileId", handle.upload_id},
                                    {"partNumber", handle.part_number},
                                    {"range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last)}},
                                   status);
    if (part.is_null() || !part.contains("contentSha1") || !part["contentSha1"].is_string()) {
      const int failure = *status;
      // Cancelling drops the parts already copied; *status keeps the failed part's status.
      cancel_chunked_upload(handle);
      *status = failure;
      return nullptr;
    }
    handle.etags.push_back(part["contentSha1"].get<std::string>());
    handle.part_number += 1;
  }
  nlohmann::json finished =
      call_api(kFinishLargeFile, {{"fileId", handle.upload_id}, {"partSha1Array", handle.etags}}, status);
  // A failed finish cancels the large file, and the null reply is returned.
  if (finished.is_null()) {
    const int failure = *status;
    cancel_chunked_upload(handle);
    *status = failure;
  }
  return finished;
}

}  // namespace fm
