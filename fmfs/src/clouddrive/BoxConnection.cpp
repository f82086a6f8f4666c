// Box: folder listings by offset, search, folders, uploads of new files and new versions as one
// streamed multipart request, moves and renames in one request, deletions, the quota and
// ranged reads through the file's content address.
#include "clouddrive/BoxConnection.h"

#include <easylogging++.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "connection/JsonNumbers.h"
#include "connection/MimeTypes.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// The file part's content type when `mime_type_for` finds nothing for the name.
constexpr char kOctetStream[] = "application/octet-stream";
// Sent as the events request's "limit" query value, so it is kept as text.
constexpr char kChangesPageSize[] = "500";
// The event types of the change feed that describe an item as it now is.
constexpr const char* kChangeEvents[] = {"ITEM_CREATE", "ITEM_UPLOAD",   "ITEM_MOVE",
                                         "ITEM_COPY",   "ITEM_TRASH",    "ITEM_RENAME",
                                         "ITEM_UNDELETE_VIA_TRASH"};

// Every message of this file goes to the "http" logger, which is looked up by name on each call.
el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

// A reply of the right status whose body is not what the service sends.
class UnexpectedReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one operation; a reply that cannot be read (bad JSON, a missing or mistyped member)
// fails the operation instead of leaving it as an exception on an engine thread.
template <typename Operation>
ConnectionResult guarded(const char* what, Operation&& operation) {
  // Only `json::exception` and `UnexpectedReply` are caught. Each logs `what` and the reason at
  // info level and then falls through to the plain error below; any other exception still leaves
  // the operation.
  try {
    return operation();
  } catch (const json::exception& e) {
    http_logger()->info("box %v: unreadable reply: %v", what, e.what());
  } catch (const UnexpectedReply& e) {
    http_logger()->info("box %v: unexpected reply: %v", what, e.what());
  }
  return ConnectionResultError();
}

// The text after the last "/" (the whole text without one).
std::string last_component(const std::string& path) {
  // For example, "a/b/c.txt" gives "c.txt", "c.txt" gives "c.txt", and "a/" gives "".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A child's path below a folder path; the top folder may come as "" or "/".
std::string child_path(const std::string& folder, const std::string& name) {
  // For example, "/" with "x" gives "/x", "" with "x" gives "/x", and "/Docs" with "x" gives
  // "/Docs/x".
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A JSON number as an unsigned count; anything else (absent, text, negative) is 0.
uint64_t count_of(const json& value) {
  // Unsigned JSON numbers are taken as they are; everything else goes through `whole_number`, so
  // -5, 2.5-like text or an absent value yields 0.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  const auto n = whole_number(value);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

// The body of a successful reply as a JSON object.
json object_reply(const HTTPConnectionResponse& response) {
  // `json::parse` throws `json::exception` on text that is not JSON, and `guarded` turns that into
  // a failed operation.
  json reply = json::parse(response.body);
  if (!reply.is_object()) throw UnexpectedReply("not a JSON object");
  return reply;
}

}  // namespace

BoxConnection::BoxConnection() {
  auth_kind = kAuthOAuth2;
  token_endpoint = settings::service("box.api") + "/oauth2/token";
  client_secret = settings::get("oauth.box.client_secret");
  client_id = settings::get("oauth.box.client_id");
  // Items are addressed by their ids, and "0" stands for the account's top folder until a remote
  // path resolves to a folder below it.
  id_addressed = 1;
  root_id = "0";
}

// API host from the settings; the upload host is separate.
std::string BoxConnection::api_base() { return settings::service("box.api") + "/2.0"; }

std::string BoxConnection::upload_base() { return settings::service("box.upload") + "/api/2.0"; }

// Nothing is left to prepare here: the hosts and the OAuth client come from the settings in the
// constructor.
void BoxConnection::finish_setup() {}

std::string BoxConnection::service_parent(const std::string& parent_id) {
  // Goes through `root_object_id()` rather than passing "0", so a drive whose remote path sits
  // below the account's top targets that folder.
  if (parent_id == "0" || parent_id == kProviderRootId) return root_object_id();
  return parent_id;
}

RepoObject BoxConnection::ro_from_json(const json& item) {
  RepoObject o;
  // `at` and `get` throw when "name" is missing or not a string; callers run inside `guarded`, so
  // this fails the operation.
  o.name = item.at("name").get<std::string>();
  o.isdir = item.at("type").get<std::string>() == "folder" ? 1 : 0;
  // "size" is optional (the listing asks for it, other replies may lack it); when it is absent,
  // the default stays.
  if (item.contains("size")) o.size = static_cast<int64_t>(count_of(item.at("size")));
  o.permissions = 0755;
  auto permissions = item.find("permissions");
  if (permissions != item.end() && permissions->is_object()) {
    auto can_upload = permissions->find("can_upload");
    // Only an explicit `false` for "can_upload" makes the item read-only. Folders keep their
    // execute bits (0555) so they can still be entered; files become 0444.
    if (can_upload != permissions->end() && can_upload->is_boolean() && !can_upload->get<bool>()) {
      o.permissions = o.isdir ? 0555 : 0444;
    }
  }
  auto status = item.find("item_status");
  o.deleted = status != item.end() && status->is_string() && status->get_ref<const std::string&>() == "trashed";
  o.id = item.at("id").get<std::string>();
  // "modified_at" is required. A string "content_modified_at" then overrides it, so mtime follows
  // the content rather than a metadata change.
  o.mtime = parseIso8601Time(item.at("modified_at").get<std::string>());
  auto content_modified = item.find("content_modified_at");
  if (content_modified != item.end() && content_modified->is_string()) {
    o.mtime = parseIso8601Time(content_modified->get_ref<const std::string&>());
  }
  return o;
}

ConnectionResult BoxConnection::listdir(const std::string& path, const std::string& id,
                                        std::vector<RepoObject>& out) {
  return guarded("listing", [&]() -> ConnectionResult {
    // An empty id lists the drive's top folder.
    const std::string folder = id.empty() ? root_object_id() : service_parent(id);
    const std::string url = api_base() + "/folders/" + folder + "/items";
    uint64_t count = 0;
    uint64_t total = 0;
    uint64_t offset = 0;
    for (;;) {
      // Each page asks for exactly the fields `ro_from_json` reads, up to `kPageSize` entries,
      // starting at `offset`.
      HTTPConnectionRequest request(
          url, {{"fields", kListingFields}, {"limit", std::to_string(kPageSize)}, {"offset", std::to_string(offset)}});
      HTTPConnectionResponse response = _perform(request, 1, 0);
      if (!response.success) return failure_for_status(response.status);
      const json page = object_reply(response);
      const json& entries = page.at("entries");
      if (!entries.is_array()) throw UnexpectedReply("\"entries\" is not a list");
      // Without "total_count", `total` stays 0, so `count >= total` ends the loop after the first
      // page.
      if (page.contains("total_count")) total = count_of(page.at("total_count"));
      count += entries.size();
      for (const json& entry : entries) {
        RepoObject o = ro_from_json(entry);
        o.path = child_path(path, o.name);
        out.push_back(std::move(o));
      }
      // For example, with total 2500 and pages of 1000, counts run 1000, 2000, 2500; the third
      // page reaches the total and the loop stops. An empty page also stops it.
      if (entries.empty() || count >= total) break;
      // The next offset comes from the reply's own offset and limit, not from `count`, so a
      // smaller limit chosen by the service is followed.
      const uint64_t next = count_of(page.at("offset")) + count_of(page.at("limit"));
      // A page that does not move on would be asked for again and again.
      if (next <= offset) throw UnexpectedReply("the listing's offset does not advance");
      offset = next;
    }
    return ConnectionResultSuccess();
  });
}

ConnectionResult BoxConnection::searchBucket(const std::string&, const std::string& query, std::string& cursor,
                                             std::vector<RepoObject>& out) {
  return guarded("search", [&]() -> ConnectionResult {
    // A single request with no offset or limit: whatever the first page of results holds is the
    // whole answer.
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/search", {{"query", query}}), 1, 0);
    if (!response.success) return failure_for_status(response.status);
    const json reply = object_reply(response);
    // An error answered with a success status ends the search: the caller asks again only
    // after a success whose cursor is not "done".
    if (reply.contains("error") || reply.value("type", std::string()) == "error") {
      http_logger()->info("box search: the service answered with an error (%v)", response.status);
      return ConnectionResultError();
    }
    const json& entries = reply.at("entries");
    if (!entries.is_array()) throw UnexpectedReply("\"entries\" is not a list");
    std::map<std::string, RepoObject> hits;  // by name; the newer of two hits stays
    for (const json& entry : entries) {
      RepoObject o = ro_from_json(entry);
      std::string path;
      auto collection = entry.find("path_collection");
      if (collection != entry.end() && collection->is_object() && collection->contains("entries")) {
        for (const json& folder : collection->at("entries")) {
          // The account's top (id "0") adds no name. For example, path_collection [top "0",
          // "Docs"] with name "a.txt" gives "/Docs/a.txt".
          if (folder.at("id").get<std::string>() == "0") continue;
          path += "/" + folder.at("name").get<std::string>();
        }
      }
      path += "/" + o.name;
      // The built path serves as both id and path of a hit.
      o.id = path;
      o.path = path;
      // Keyed by name, so hits with the same name in different folders collapse into one. A later
      // hit replaces the kept one only when its mtime is strictly newer; on ties the first stays.
      auto [it, inserted] = hits.emplace(o.name, o);
      if (!inserted && o.mtime > it->second.mtime) it->second = std::move(o);
    }
    // "done" tells the caller there is no further page to ask for.
    cursor = "done";
    // The hits come out in the map's order, sorted by name.
    for (auto& [name, o] : hits) out.push_back(std::move(o));
    return ConnectionResultSuccess();
  });
}

bool BoxConnection::is_list_changes_supported() { return false; }

ConnectionResult BoxConnection::list_changes(std::vector<RepoObject>& out, std::string& token) {
  // The feed's answer is in the entries and the position; the result never reports success.
  guarded("change feed", [&]() -> ConnectionResult {
    // "latest" becomes "now", the position at the current end of the feed.
    const std::string position = token == "latest" ? std::string("now") : token;
    HTTPConnectionRequest request(api_base() + "/events", {{"stream_type", "changes"},
                                                           {"limit", kChangesPageSize},
                                                           {"stream_position", position}});
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return ConnectionResultError();
    const json reply = object_reply(response);
    if (reply.contains("entries")) {
      for (const json& entry : reply.at("entries")) {
        const std::string type = entry.at("event_type").get<std::string>();
        bool wanted = false;
        // The event type is matched linearly against `kChangeEvents`.
        for (const char* event : kChangeEvents) wanted = wanted || type == event;
        // Events of unlisted types, and events whose entry has a "drive" member, are skipped.
        if (!wanted || entry.contains("drive")) continue;
        // An event without "source" still adds an entry, a default-constructed `RepoObject`.
        out.push_back(entry.contains("source") ? ro_from_json(entry.at("source")) : RepoObject());
      }
    }
    if (reply.contains("next_stream_position")) {
      const json& next = reply.at("next_stream_position");
      // The next position may come as a string or a number; a number is turned into text through
      // `count_of`, so an unusable one becomes "0".
      token = next.is_string() ? next.get<std::string>() : std::to_string(count_of(next));
    }
    return ConnectionResultError();
  });
  return ConnectionResultError();
}

ConnectionResult BoxConnection::mkdir(const std::string& name, const std::string& parent, int) {
  return guarded("new folder", [&]() -> ConnectionResult {
    HTTPConnectionRequest request(api_base() + "/folders", {});
    request.method = "POST";
    // The parent is mapped by `service_parent`, so "0" and the File Provider's root land in the
    // drive's top folder.
    request.json_body = {{"name", name}, {"parent", {{"id", service_parent(parent)}}}};
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return failure_for_status(response.status);
    // The created folder's object in the reply becomes the result; a reply `ro_from_json` cannot
    // read fails through `guarded`.
    return ConnectionResult(ro_from_json(object_reply(response)));
  });
}

std::string BoxConnection::upload_attributes(const std::string& name, const std::string& parent_id, int64_t mtime) {
  // One timestamp, without milliseconds, serves as both creation and modification time.
  const std::string when = iso8601_time_t_no_milliseconds(static_cast<time_t>(mtime));
  const json attributes = {{"content_created_at", when},
                           {"content_modified_at", when},
                           {"name", name},
                           {"parent", {{"id", parent_id}}}};
  return attributes.dump();  // compact, keys in byte order
}

std::string BoxConnection::multipart_filename(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  // For example, `a"b` becomes `a%22b`; every other byte, including non-ASCII ones, passes
  // unchanged.
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

ConnectionResult BoxConnection::upload(const std::string& path, const std::string& id, const std::string& parent_id,
                                       std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
  const std::string name = last_component(path);
  std::string url = upload_base() + "/files";
  // An id carrying `kTemporaryIdMarker` is not yet on the service, so it goes to /files/content as
  // a new file; a real id gets /files/<id>/content, a new version.
  if (!id.empty() && id.find(kTemporaryIdMarker) == std::string::npos) url += "/" + id;  // a new version
  url += "/content";
  int64_t mtime = 0;
  bool streamed = false;
  {
    // The mtime and whether the source is a stream are read once, under the fd's mutex, before any
    // attempt.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    mtime = fd->mtime;
    streamed = fd->stream != nullptr;
  }
  const std::string boundary = MULTIPART_BOUNDARY;
  // The service reads the attributes before the file's bytes: they come first.
  const std::string preamble = "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                               upload_attributes(name, service_parent(parent_id), mtime) + "\r\n" +
                               "--" + boundary + "\r\n" +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                               multipart_filename(name) + "\"\r\n" +
                               "Content-Type: " + mime_type_for(name, kOctetStream) + "\r\n\r\n";
  // Closes the body with the final boundary, after the file's bytes.
  const std::string trailer = "\r\n--" + boundary + "--";

  HTTPConnectionResponse response;
  // A token that expired meanwhile is renewed by the first 401; the body is sent once more then,
  // unless it came from a stream whose bytes are gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      // A file-backed body restarts at byte 0 on each attempt; a stream's offset is left alone
      // because its bytes cannot be read again.
      if (!streamed) fd->upload_offset = 0;
    }
    HTTPUploadHandle body(path, cancel);
    body.preamble = preamble;
    body.trailer = trailer;
    body.source = fd;
    body.connection = this;
    HTTPConnectionRequest request(url, {});
    request.method = "POST";
    // `if-match: *` is sent with the upload.
    request.headers["if-match"] = "*";
    request.content_type = "multipart/form-data; boundary=\"" + boundary + "\"";
    request.upload_handle = &body;
    response = _perform(request, 1, 0);
    // Stops after any status other than 401. After a 401 it also stops when the body was a stream,
    // the upload was cancelled, or the connection is no longer authorized; otherwise it tries once
    // more.
    if (response.status != 401 || streamed || cancelled(cancel) || !authorized.load()) break;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // `uploading` is cleared whatever the outcome, and a failure is marked on the fd, before the
    // result is built.
    fd->uploading = 0;
    if (!response.success) fd->upload_failed = 1;
  }
  if (!response.success) return upload_failure(response, cancel);
  return guarded("upload", [&]() -> ConnectionResult {
    const json reply = object_reply(response);
    auto entries = reply.find("entries");
    // The service lists the uploaded file under "entries"; only the first one is read.
    if (entries == reply.end() || !entries->is_array() || entries->empty()) {
      http_logger()->info("box upload: the answer names no file");
      return ConnectionResultError();
    }
    return ConnectionResult(ro_from_json(entries->front()));
  });
}

ConnectionResult BoxConnection::rename(const std::string&, const std::string& id, const std::string&,
                                       const std::string& dst_path, const std::string& dst_parent_id, bool is_dir) {
  // Without an id there is nothing to address, so the request is not sent.
  if (id.empty()) return ConnectionResultError();
  return guarded("move", [&]() -> ConnectionResult {
    HTTPConnectionRequest request(api_base() + (is_dir ? "/folders/" : "/files/") + id, {});
    request.method = "PUT";
    // A single PUT both renames and moves: the new name is the last component of `dst_path`, and
    // the parent is mapped by `service_parent`.
    request.json_body = {{"name", last_component(dst_path)}, {"parent", {{"id", service_parent(dst_parent_id)}}}};
    HTTPConnectionResponse response = _perform(request, 1, 0);
    if (!response.success) return failure_for_status(response.status);
    return ConnectionResult(ro_from_json(object_reply(response)));
  });
}

ConnectionResult BoxConnection::unlink(const std::string&, const std::string& id, bool is_dir) {
  if (id.empty()) return ConnectionResultError();
  // The id alone picks the item; `is_dir` only chooses the folders or files collection.
  HTTPConnectionRequest request(api_base() + (is_dir ? "/folders/" : "/files/") + id, {});
  request.method = "DELETE";
  request.headers["if-match"] = "*";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

std::pair<uint64_t, uint64_t> BoxConnection::usage() {
  // Guarded like `guarded`, but any failure here gives {0, 0} instead of a `ConnectionResult`.
  try {
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/users/me", {}), 1, 0);
    if (!response.success) return {0, 0};
    const json reply = object_reply(response);
    if (!reply.contains("space_amount")) return {0, 0};
    const uint64_t total = count_of(reply.at("space_amount"));
    const uint64_t used = reply.contains("space_used") ? count_of(reply.at("space_used")) : 0;
    // Returns {free, total}. For example, space_amount 100 with space_used 30 gives {70, 100};
    // used at or above the total gives 0 free.
    return {total > used ? total - used : 0, total};
  } catch (const json::exception& e) {
    http_logger()->info("box quota: unreadable reply: %v", e.what());
  } catch (const UnexpectedReply& e) {
    http_logger()->info("box quota: unexpected reply: %v", e.what());
  }
  return {0, 0};
}

ConnectionResult BoxConnection::check_connection() {
  // The host option is used only to word a failure message.
  const std::string host = option("host");
  ConnectionResult result = guarded("connect", [&]() -> ConnectionResult {
    HTTPConnectionResponse response = _perform(HTTPConnectionRequest(api_base() + "/users/me", {}), 1, 0);
    if (!response.success) {
      ConnectionResult failed = failure_for_status(response.status);
      if (response.status == 401) failed.message = "Invalid credentials";
      return failed;
    }
    const json reply = object_reply(response);
    // A successful reply without "id" is not an account and fails the connect step.
    if (!reply.contains("id")) throw UnexpectedReply("the account reply has no id");
    return ConnectionResultSuccess();
  });
  if (result.ok() && !root_path.empty() && !root_id_set) {
    // The drive's folder was not found when the first authorization looked for it.
    result = ConnectionResult(404, std::string());
  }
  // A failure without a message of its own gets one from `connect_failure_reason`; a 401 keeps
  // "Invalid credentials".
  if (!result.ok() && result.message.empty()) result.message = connect_failure_reason(result, host);
  return result;
}

std::shared_ptr<HTTPDownloadHandle> BoxConnection::open(const std::string& path, const std::string& id,
                                                        int64_t offset) {
  // The content address is built from the id alone; `path` is passed on to the download handle.
  HTTPConnectionRequest request(api_base() + "/files/" + id + "/content", {});
  return start_download(path, request, offset);
}

}  // namespace fm
