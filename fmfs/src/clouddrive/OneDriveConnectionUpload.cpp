// OneDrive and SharePoint changes: folders, uploads through upload sessions in chunks, renames and
// moves, deletions.
#include <algorithm>

#include "clouddrive/OneDriveConnection.h"
#include "clouddrive/OneDriveConnectionInternal.h"
#include "connection/utils.h"

namespace fm {
namespace {

using json = nlohmann::json;
using onedrive::http_logger;
using onedrive::loggable_url;
using onedrive::parse_body;

// Text after the last '/': "/a/b.txt" gives "b.txt", a path with no '/' is returned whole, and a
// trailing '/' gives empty text.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The item in a successful answer, or a failure when the answer is not an item.
ConnectionResult item_result(const HTTPConnectionResponse& response) {
  json reply = parse_body(response.body);
  if (!reply.is_object()) {
    http_logger()->info("answer is not an item (status %v)", response.status);
    return ConnectionResultError();
  }
  try {
    // ro_from_json throws when the reply lacks "id" or has mistyped fields; that is turned into a
    // failure here.
    return ConnectionResult(OneDriveConnection::ro_from_json(reply));
  } catch (const json::exception& e) {
    http_logger()->info("item not understood: %v", e.what());
    return ConnectionResultError();
  }
}

}  // namespace

// POSTs a new folder to the parent's children with conflictBehavior "replace", so an existing item
// of that name is replaced. The third argument is ignored.
ConnectionResult OneDriveConnection::mkdir(const std::string& name, const std::string& parent_id, int) {
  const ItemRef parent = split_id(parent_or_root(parent_id));
  HTTPConnectionRequest request(item_url(parent) + "/children", {});
  request.method = "POST";
  request.json_body = {{"@name.conflictBehavior", "replace"}, {"folder", json::object()}, {"name", valid_upload_name(name)}};
  HTTPConnectionResponse response = _perform(request, 1, 0);
  // A failed request reports the service's status with an empty message.
  if (!response.success) return ConnectionResult(response.status, "");
  return item_result(response);
}

// One PATCH does both rename and move. The name (last path component) is always sent, and
// parentReference only when the parents differ. Parents are sent as extract_id gives them, not
// with the "@drive" form.
ConnectionResult OneDriveConnection::rename(const std::string&, const std::string& id,
                                            const std::string& src_parent_id, const std::string& path,
                                            const std::string& parent_id, bool) {
  const ItemRef item = split_id(id);
  // "0" and the File Provider's root identifier name the top folder here as they do for new items;
  // sent as they are, a move to the top would name an item that does not exist.
  const std::string old_parent = extract_id(parent_or_root(src_parent_id));
  const std::string new_parent = extract_id(parent_or_root(parent_id));
  json body = {{"name", last_component(path)}};
  if (old_parent != new_parent) body["parentReference"] = {{"id", new_parent}};
  HTTPConnectionRequest request(item_url(item), {});
  request.method = "PATCH";
  request.json_body = body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return ConnectionResult(response.status, "");
  return item_result(response);
}

// DELETE of the item; success returns no item.
ConnectionResult OneDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  HTTPConnectionRequest request(item_url(split_id(id)), {});
  request.method = "DELETE";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return ConnectionResult(response.status, "");
  return ConnectionResultSuccess();
}

// --- Uploads ---------------------------------------------------------------------------------------

ConnectionResult OneDriveConnection::upload(const std::string& path, const std::string& id,
                                            const std::string& parent_id, std::shared_ptr<CacheFD> cache_file,
                                            std::atomic<bool>* cancel) {
  // mtime and size are read once under the file's lock. The size here only chooses between an
  // empty and a chunked upload; each chunk rereads the current size.
  UploadSession session;
  session.path = path;
  uint64_t size = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(cache_file->mutex);
    session.mtime = cache_file->mtime;
    size = cache_file->size;
  }
  // A chunk names its range, and an empty file has none: it goes as one simple upload.
  if (size == 0) return upload_empty(path, parent_id, cache_file);

  // Returns 0 on success, -1 when the reply held no upload address, or the negated HTTP status, so
  // 409 becomes a result with status 409.
  const int started = start_chunked_upload(path, id, parent_id, session);
  if (started == -1) return ConnectionResultError();
  if (started < 0) return ConnectionResult(-started, "");

  // Reset after every chunk that went through, so kChunkAttempts limits consecutive failures of
  // one chunk, not failures over the whole upload.
  int failures = 0;
  for (;;) {
    auto [outcome, item] = upload_chunk(session, cache_file, cancel);
    if (outcome == ChunkOutcome::more) {
      failures = 0;
      continue;
    }
    if (outcome == ChunkOutcome::done) {
      // A parent id starting with "root" is handed back as the caller gave it, replacing the
      // "id@drive" parent that the service's item carries.
      if (parent_id.rfind("root", 0) == 0) item.parent_id = parent_id;
      return ConnectionResult(std::move(item));
    }
    // Cancellation is checked only after a chunk failed; an abandoned session is deleted at the
    // service.
    if (cancelled(cancel)) {
      abandon_session(session);
      ConnectionResult result;
      result.kind = result_kind::cancelled;
      return result;
    }
    if (++failures >= kChunkAttempts) {
      http_logger()->info("Retries %v returning error", failures);
      abandon_session(session);
      return ConnectionResultError();
    }
  }
}

// Only an id carrying kTemporaryIdMarker sends a body asking to replace an existing item and
// setting the service's modification time from the cached mtime; otherwise the request body is
// left empty.
int OneDriveConnection::start_chunked_upload(const std::string& path, const std::string& id,
                                             const std::string& parent_id, UploadSession& session) {
  const std::string name = valid_upload_name(last_component(path));
  const ItemRef parent = split_id(parent_or_root(parent_id));
  HTTPConnectionRequest request(item_url(parent) + ":/" + quote_uri(name) + ":/createUploadSession", {});
  request.method = "POST";
  if (id.find(kTemporaryIdMarker) != std::string::npos) {
    request.json_body = {{"item",
                          {{"@name.conflictBehavior", "replace"},
                           {"fileSystemInfo", {{"lastModifiedDateTime", iso8601_time_t(static_cast<time_t>(session.mtime))}}}}}};
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return -response.status;
  json reply = parse_body(response.body);
  if (reply.is_object() && reply.contains("uploadUrl") && reply["uploadUrl"].is_string()) {
    session.upload_url = reply["uploadUrl"].get<std::string>();
    http_logger()->info("upload session at %v", loggable_url(session.upload_url));
    return 0;
  }
  // With no uploadUrl, a "~temp_<name>" item at the drive root is deleted; that request's outcome
  // is not checked, and -1 is returned either way.
  http_logger()->info("Starting chunked session over, deleting temp");
  HTTPConnectionRequest cleanup(api_base_ + "/drive/root:/~temp_" + quote_uri(name), {});
  cleanup.method = "DELETE";
  _perform(cleanup, 1, 0);
  return -1;
}

// One PUT of up to kChunkSize bytes starting at session.offset. For example, offset 0, length 10
// and total 25 give Content-Range "bytes 0-9/25". The offset advances by the bytes the handle
// actually sent, not by the planned length.
std::pair<OneDriveConnection::ChunkOutcome, RepoObject> OneDriveConnection::upload_chunk(
    UploadSession& session, const std::shared_ptr<CacheFD>& cache_file, std::atomic<bool>* cancel) {
  int64_t total = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(cache_file->mutex);
    total = static_cast<int64_t>(cache_file->size);
    // Every attempt of a chunk reads its bytes from the chunk's first one.
    cache_file->upload_offset = static_cast<uint64_t>(session.offset);
  }
  const int64_t start = session.offset;
  const int64_t length = std::min<int64_t>(total - start, kChunkSize);
  // Reached when the offset is at or past the current size (the file shrank), which counts as a
  // failed chunk.
  if (length <= 0) return {ChunkOutcome::failed, {}};

  HTTPConnectionRequest request(session.upload_url, {});
  request.method = "PUT";
  request.with_credentials = false;  // the session's address is its own authorization
  request.headers["Content-Range"] =
      "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(total);
  request.content_type = "application/octet-stream";
  request.content_length = length;
  // The handle reads from the cache file, at most limit bytes, and counts what it sent in
  // body.sent.
  HTTPUploadHandle body(session.path, cancel);
  body.connection = this;
  body.source = cache_file;
  body.limit = static_cast<uint64_t>(length);
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return {ChunkOutcome::failed, {}};

  json reply = parse_body(response.body);
  if (!reply.is_object()) return {ChunkOutcome::failed, {}};
  // expirationDateTime marks a session still waiting for bytes; the next call sends the next
  // chunk.
  if (reply.contains("expirationDateTime")) {
    session.offset += static_cast<int64_t>(body.sent);
    return {ChunkOutcome::more, {}};
  }
  // A reply with a name is the finished item; the file is no longer being uploaded.
  if (reply.contains("name")) {
    session.offset += static_cast<int64_t>(body.sent);
    {
      std::lock_guard<std::recursive_mutex> lock(cache_file->mutex);
      cache_file->uploading = 0;
    }
    reply["type"] = "file";
    try {
      return {ChunkOutcome::done, ro_from_json(reply)};
    } catch (const json::exception& e) {
      http_logger()->info("uploaded item not understood: %v", e.what());
    }
  }
  // A reply with neither key, or a finished item that could not be read, is a failure that upload
  // retries.
  return {ChunkOutcome::failed, {}};
}

// PUT with no body to the parent's "name:/content" path. Empty files use this because a chunk's
// Content-Range cannot describe zero bytes.
ConnectionResult OneDriveConnection::upload_empty(const std::string& path, const std::string& parent_id,
                                                  const std::shared_ptr<CacheFD>& cache_file) {
  const std::string name = valid_upload_name(last_component(path));
  const ItemRef parent = split_id(parent_or_root(parent_id));
  HTTPConnectionRequest request(item_url(parent) + ":/" + quote_uri(name) + ":/content", {});
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return ConnectionResult(response.status, "");
  ConnectionResult result = item_result(response);
  // On failure the upload flag stays set and the parent id is left as the service gave it.
  if (!result.ok()) return result;
  {
    std::lock_guard<std::recursive_mutex> lock(cache_file->mutex);
    cache_file->uploading = 0;
  }
  if (parent_id.rfind("root", 0) == 0) result.ro.parent_id = parent_id;
  return result;
}

// The session address carries its own authorization, so no credentials are sent. The DELETE's
// outcome is only logged.
void OneDriveConnection::abandon_session(const UploadSession& session) {
  HTTPConnectionRequest request(session.upload_url, {});
  request.method = "DELETE";
  request.with_credentials = false;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  http_logger()->info("upload session abandoned (status %v)", response.status);
}

}  // namespace fm
