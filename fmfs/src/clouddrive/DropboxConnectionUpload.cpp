// Dropbox uploads: one request for files up to the single-upload limit, an upload session
// (start, appends, finish) for larger ones. Every request streams its bytes from the cache file.
#include <mutex>

#include "clouddrive/DropboxConnection.h"
#include "connection/utils.h"

namespace fm {
namespace {

using json = nlohmann::json;

constexpr char kUpload[] = "/2/files/upload";
constexpr char kSessionStart[] = "/2/files/upload_session/start";
constexpr char kSessionAppend[] = "/2/files/upload_session/append";
constexpr char kSessionFinish[] = "/2/files/upload_session/finish";
constexpr char kOctetStream[] = "application/octet-stream";
constexpr char kWriteMode[] = "overwrite";

ConnectionResult cancelled_result() {
  ConnectionResult result;
  result.kind = result_kind::cancelled;
  return result;
}

json commit_info(const std::string& path, int64_t mtime) {
  return json{{"client_modified", iso8601_time_t_no_milliseconds(static_cast<time_t>(mtime))},
              {"mode", kWriteMode},
              {"path", path}};
}

}  // namespace

ConnectionResult DropboxConnection::upload(const std::string& path, const std::string&, const std::string&,
                                           std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  uint64_t size;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = fd->size;
  }
  if (size > kSingleUploadLimit) return upload_session(path, fd, cancel);
  return upload_single(path, fd, size, cancel);
}

ConnectionResult DropboxConnection::upload_single(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                                  uint64_t size, std::atomic<bool>* cancel) {
  const std::string target = dropbox_path(path);
  int64_t mtime;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    mtime = fd->mtime;
    fd->upload_offset = 0;  // the whole file, also when this record served an earlier upload
  }
  HTTPConnectionRequest request = content_request(kUpload, commit_info(target, mtime));
  request.content_type = kOctetStream;
  request.content_length = static_cast<int64_t>(size);
  HTTPUploadHandle body(target, cancel);
  body.source = fd;
  body.limit = size;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) {
    if (cancelled(cancel)) return cancelled_result();
    return ConnectionResultError();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->uploading = 0;
  }
  return item_reply(response.body);
}

ConnectionResult DropboxConnection::upload_session(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                                   std::atomic<bool>* cancel) {
  DropboxUploadHandle handle;
  handle.path = dropbox_path(path);
  {
    // The read position carries the session from one request to the next.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->uploading = 1;
    fd->upload_offset = 0;
  }
  auto done = [&](ConnectionResult result) {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->uploading = 0;
    return result;
  };
  for (;;) {
    const int sent = upload_chunk(handle, fd, cancel);
    if (cancelled(cancel)) return done(cancelled_result());  // the session is abandoned
    if (sent == 1) continue;
    // Finishing after a failed request would commit only the bytes accepted so far over the
    // file's previous version: the upload fails and the service keeps that version.
    if (sent == -1) return done(ConnectionResultError());
    break;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    handle.mtime = static_cast<int32_t>(fd->mtime);
  }
  return done(commit_chunked_upload(handle.path, handle));
}

int DropboxConnection::upload_chunk(DropboxUploadHandle& handle, const std::shared_ptr<CacheFD>& fd,
                                    std::atomic<bool>* cancel) {
  const bool start = handle.session_id.empty();
  const json arg = start ? json() : json{{"offset", handle.offset}, {"session_id", handle.session_id}};
  HTTPConnectionRequest request = content_request(start ? kSessionStart : kSessionAppend, arg);
  request.content_type = kOctetStream;
  HTTPUploadHandle body(std::string(), cancel);
  body.source = fd;
  body.limit = kSessionChunk;
  body.path = handle.path;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  const json reply = json::parse(response.body, nullptr, false);
  if (reply.is_discarded() || !response.success) return -1;
  const uint64_t sent = body.sent;
  handle.offset += sent;
  body.sent = 0;
  if (reply.is_object() && reply.contains("session_id")) {
    if (!reply["session_id"].is_string()) return -1;
    handle.session_id = reply["session_id"].get<std::string>();
  }
  if (handle.session_id.empty()) return -1;
  uint64_t size;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    size = fd->size;
  }
  if (handle.offset == size) return 0;
  // A request that moved no byte would be followed by the same one for ever: the file holds
  // fewer bytes than its size says.
  if (sent == 0) return -1;
  return 1;
}

ConnectionResult DropboxConnection::commit_chunked_upload(const std::string& path, DropboxUploadHandle& handle) {
  const json arg = {{"commit", commit_info(ReplaceString(path, "//", "/"), handle.mtime)},
                    {"cursor", {{"offset", handle.offset}, {"session_id", handle.session_id}}}};
  HTTPConnectionRequest request = content_request(kSessionFinish, arg);
  request.content_type = kOctetStream;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return ConnectionResultError();
  return item_reply(response.body);
}

}  // namespace fm
