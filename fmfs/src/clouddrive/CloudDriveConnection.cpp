// Amazon Cloud Drive: endpoint and root lookups, paged folder listings, folders, multipart
// uploads (new files and new contents), renames and moves, the trash, the quota and ranged reads.
#include "clouddrive/CloudDriveConnection.h"

#include <exception>
#include <stdexcept>

#include "connection/JsonNumbers.h"
#include "connection/MimeTypes.h"
#include "connection/utils.h"
#include "platform/settings.h"

namespace fm {
namespace {

using json = nlohmann::json;

// The engine's id for the drive's top folder; `folder_id` maps it to the real node id.
constexpr char kTopFolderId[] = "0";
constexpr char kUnusableReply[] = "Unusable reply from the service";

// The failure of an operation whose reply could not be used.
ConnectionResult unusable_reply() {
  // A generic error carrying `kUnusableReply` as its message.
  ConnectionResult result = ConnectionResultError();
  result.message = kUnusableReply;
  return result;
}

// A text after the last "/" (the whole text without one).
std::string last_component(const std::string& path) {
  // For example, "a/b.txt" gives "b.txt", "b.txt" gives "b.txt", and "a/" gives "".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A JSON value that is a number or decimal text, as a signed 64-bit number.
int64_t integer_from(const json& value) {
  // Integers are returned as they are. Anything else must be a string (`get_ref` throws otherwise)
  // that `std::stoll` reads to its end. For example, "42" gives 42, while "42x" stops after 2 of 3
  // characters and throws; text without digits, or out of range, throws from `stoll`.
  if (value.is_number_integer()) return value.get<int64_t>();
  const std::string& text = value.get_ref<const std::string&>();
  size_t used = 0;
  int64_t number = std::stoll(text, &used);
  if (used != text.size()) throw std::invalid_argument("not a decimal number");
  return number;
}

}  // namespace

std::string form_data_filename(const std::string& name) {
  // Percent-encodes `"`, CR and LF, so a name cannot end the quoted filename parameter or its
  // header line. For example, `a"b` becomes `a%22b`.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

CloudDriveConnection::CloudDriveConnection() {
  auth_kind = kAuthOAuth2;
  // The token endpoint is on the login service host; the account endpoint lookup goes to the API
  // host.
  token_endpoint = settings::service("clouddrive.login") + "/auth/o2/token";
  client_id = settings::get("oauth.clouddrive.client_id");
  client_secret = settings::get("oauth.clouddrive.client_secret");
  id_addressed = 1;
}

std::string CloudDriveConnection::metadata_endpoint() {
  // The endpoints are read and written under `endpoint_mutex_`, since any thread may store them;
  // callers get a copy.
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  return metadata_endpoint_;
}

std::string CloudDriveConnection::content_endpoint() {
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  return content_endpoint_;
}

int CloudDriveConnection::ensure_metadata_endpoint() {
  // Returns 200 without a request once the endpoint is known; otherwise the lookup's status, or 0
  // when the reply lacks either URL or is not JSON.
  if (!metadata_endpoint().empty()) return 200;
  // Not held across the request: the request may authorize, which looks the root up. Two
  // threads may both ask; both store the same answer.
  HTTPConnectionResponse response = _perform(
      HTTPConnectionRequest(settings::service("clouddrive.api") + "/drive/v1/account/endpoint", {}), 1, 0);
  if (!response.success) return response.status;
  try {
    json reply = json::parse(response.body);
    std::string metadata = reply.at("metadataUrl").get<std::string>();
    std::string content = reply.at("contentUrl").get<std::string>();
    // Both URLs are stored under one lock, so a reader never sees one without the other.
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    metadata_endpoint_ = std::move(metadata);
    content_endpoint_ = std::move(content);
    return response.status;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string CloudDriveConnection::root_object_id() {
  // Its result is not used; the lock below checks whether an endpoint was stored.
  ensure_metadata_endpoint();
  {
    // Once the account's root is known, the drive's top is `root_id` (the root, or the folder
    // of the drive's remote path once that is resolved).
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    if (!root_node_id_.empty()) return root_id;
    // With no metadata endpoint the root cannot be asked for, so the current `root_id` is returned
    // as it is.
    if (metadata_endpoint_.empty()) return root_id;
  }
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(metadata_endpoint() + "nodes", {{"filters", "isRoot:true"}}), 1, 0);
  std::string id;
  if (response.success) {
    try {
      id = json::parse(response.body).at("data").at(0).at("id").get<std::string>();
    } catch (const std::exception&) {
      // An unusable reply changes nothing.
    }
  }
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  // Only the first usable answer is stored, and it also becomes `root_id`. Threads that lost the
  // race keep the stored value.
  if (!id.empty() && root_node_id_.empty()) {
    root_node_id_ = id;
    root_id = id;
  }
  return root_id;
}

std::string CloudDriveConnection::folder_id(const std::string& id) {
  // An empty id and "0" both mean the drive's top folder.
  if (id.empty() || id == kTopFolderId) return root_object_id();
  return id;
}

RepoObject CloudDriveConnection::ro_from_json(const json& node) {
  RepoObject o;
  o.name = node.at("name").get<std::string>();
  o.isdir = node.at("kind").get<std::string>() == "FOLDER" ? 1 : 0;
  // "name", "kind" and "modifiedDate" are required; a missing one throws to the caller.
  o.mtime = parseIso8601Time(node.at("modifiedDate").get<std::string>());
  // The optional parts are read independently: an unusable one keeps its default alone.
  try {
    const json& properties = node.at("properties");
    if (properties.is_object() && properties.contains(kPropertyNamespace)) {
      const json& ours = properties.at(kPropertyNamespace);
      if (ours.is_object() && ours.contains("clientModifiedDate")) {
        // A "clientModifiedDate" in this program's own property namespace overrides the service's
        // date; it is read by `integer_from` and narrowed to 32 bits.
        o.mtime = static_cast<int32_t>(integer_from(ours.at("clientModifiedDate")));
      }
    }
  } catch (const std::exception&) {
  }
  try {
    // A missing or unreadable size becomes 0, and a negative one is clipped to 0 below.
    o.size = integer_from(node.at("contentProperties").at("size"));
  } catch (const std::exception&) {
    o.size = 0;
  }
  if (o.size < 0) o.size = 0;
  o.permissions = 0755;
  o.id = node.at("id").get<std::string>();
  return o;
}

ConnectionResult CloudDriveConnection::listdir(const std::string&, const std::string& id,
                                               std::vector<RepoObject>& out) {
  const int lookup = ensure_metadata_endpoint();
  // Without a metadata endpoint, the lookup's status (0 for an unusable reply) picks the failure.
  if (metadata_endpoint().empty()) return failure_for_status(lookup);
  const std::string folder = folder_id(id);
  if (folder.empty()) return failure_for_status(404);  // the account's root is unknown
  const std::string url = metadata_endpoint() + "nodes/" + folder + "/children";
  std::string token;
  for (;;) {
    std::map<std::string, std::string> query;
    if (!token.empty()) query["startToken"] = token;
    HTTPConnectionResponse response;
    // Each page is tried up to `kPageAttempts` times; when all attempts fail, the last response's
    // status is reported.
    for (int attempt = 1; attempt <= kPageAttempts; ++attempt) {
      response = _perform(HTTPConnectionRequest(url, query), 1, 0);
      if (response.success) break;
    }
    if (!response.success) return failure_for_status(response.status);
    try {
      json reply = json::parse(response.body);
      // Anything but an object (with an array of nodes, if any) is not a listing page.
      if (!reply.is_object()) return unusable_reply();
      if (reply.contains("data")) {
        const json& data = reply.at("data");
        if (!data.is_array()) return unusable_reply();
        // Nodes are appended without a path; any node `ro_from_json` cannot read makes the whole
        // listing an unusable reply.
        for (const json& node : data) out.push_back(ro_from_json(node));
      }
      if (!reply.contains("nextToken")) return ConnectionResultSuccess();
      token = reply.at("nextToken").get<std::string>();
      if (token.empty()) return ConnectionResultSuccess();
      // The loop also stops once `out` holds as many entries as the reply's "count"; a count
      // `json_int64` cannot read makes the listing an unusable reply.
      if (static_cast<int64_t>(out.size()) == json_int64(reply.at("count"))) return ConnectionResultSuccess();
    } catch (const std::exception&) {
      return unusable_reply();
    }
  }
}

ConnectionResult CloudDriveConnection::mkdir(const std::string& name, const std::string& parent, int mtime) {
  HTTPConnectionRequest request(metadata_endpoint() + "nodes", {});
  request.method = "POST";
  try {
    // Folders also need the metadata endpoint, already found by an earlier call; no lookup is made
    // here.
    request.json_body = json{{"kind", "FOLDER"},
                             {"modifiedDate", iso8601_time_t(mtime)},
                             {"name", name},
                             {"parents", json::array({folder_id(parent)})}};
    request.json_body.dump();  // a name that is no UTF-8 cannot be sent
  } catch (const std::exception&) {
    return unusable_reply();
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  try {
    return ConnectionResult(ro_from_json(json::parse(response.body)));
  } catch (const std::exception&) {
    return unusable_reply();
  }
}

std::pair<std::string, std::string> CloudDriveConnection::upload_form(const std::string& name,
                                                                      const std::string& parent_id,
                                                                      int64_t mtime) {
  const std::string boundary = MULTIPART_BOUNDARY;
  json metadata = {{"kind", "FILE"},
                   {"name", name},
                   {"parents", json::array({parent_id})},
                   {"properties", {{kPropertyNamespace, {{"clientModifiedDate", mtime}}}}}};
  std::string preamble = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n" +
                         metadata.dump() + "\r\n--" + boundary +
                         "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"" +
                         form_data_filename(name) + "\"\r\nContent-Type: " +
                         mime_type_for(name, "application/octet-stream") + "\r\n\r\n";
  std::string trailer = "\r\n--" + boundary + "--";
  return {std::move(preamble), std::move(trailer)};
}

ConnectionResult CloudDriveConnection::upload(const std::string& path, const std::string& id,
                                              const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                              std::atomic<bool>* cancel) {
  const std::string name = last_component(path);
  // A real id replaces that node's content with PUT; an empty id, or one carrying
  // `kTemporaryIdMarker`, creates a new node with POST.
  const bool replace = !id.empty() && id.find(kTemporaryIdMarker) == std::string::npos;
  HTTPConnectionRequest request;
  if (replace) {
    request = HTTPConnectionRequest(content_endpoint() + "nodes/" + id + "/content", {{"suppress", "deduplication"}});
    request.method = "PUT";
  } else {
    // Both forms of the request send "suppress=deduplication".
    request = HTTPConnectionRequest(content_endpoint() + "nodes", {{"suppress", "deduplication"}});
    request.method = "POST";
  }
  int64_t mtime = 0;
  bool empty = false;
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    mtime = fd->mtime;
    // The file counts as empty only when its size is 0 and writing has finished; a file still
    // being written streams.
    empty = fd->size == 0 && fd->done_writing;
    // Every whole-file upload starts at the file's first byte.
    fd->upload_offset = 0;
  }
  std::pair<std::string, std::string> form;
  try {
    form = upload_form(name, folder_id(parent_id), mtime);
  } catch (const std::exception&) {
    return unusable_reply();
  }
  request.content_type = std::string("multipart/form-data; boundary=\"") + MULTIPART_BOUNDARY + "\"";
  // An empty file goes with its length; other files stream in chunks.
  if (empty) request.content_length = static_cast<int64_t>(form.first.size() + form.second.size());
  HTTPUploadHandle body(path, cancel);
  body.preamble = std::move(form.first);
  body.trailer = std::move(form.second);
  body.source = fd;
  request.upload_handle = &body;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // `uploading` is cleared whatever the outcome, before the result is built.
    fd->uploading = 0;
  }
  if (!response.success) return upload_failure(response, cancel);
  try {
    return ConnectionResult(ro_from_json(json::parse(response.body)));
  } catch (const std::exception&) {
    return unusable_reply();
  }
}

ConnectionResult CloudDriveConnection::rename(const std::string&, const std::string& id,
                                              const std::string& src_parent_id, const std::string& dst_path,
                                              const std::string& dst_parent_id, bool) {
  const std::string from = folder_id(src_parent_id);
  const std::string to = folder_id(dst_parent_id);
  HTTPConnectionRequest request(metadata_endpoint() + "nodes/" + id, {});
  request.method = "PATCH";
  try {
    request.json_body = json{{"name", last_component(dst_path)}};
    // "parents" is sent only on a move. For example, parents "0" and "0" map to the same root, so
    // only the name changes.
    if (from != to) request.json_body["parents"] = json::array({to});
    request.json_body.dump();
  } catch (const std::exception&) {
    return unusable_reply();
  }
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  try {
    return ConnectionResult(ro_from_json(json::parse(response.body)));
  } catch (const std::exception&) {
    return unusable_reply();
  }
}

ConnectionResult CloudDriveConnection::unlink(const std::string&, const std::string& id, bool) {
  // PUT on trash/<id> moves the node to the service's trash; it is not deleted outright.
  HTTPConnectionRequest request(metadata_endpoint() + "trash/" + id, {});
  request.method = "PUT";
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (!response.success) return failure_for_status(response.status);
  return ConnectionResultSuccess();
}

std::pair<uint64_t, uint64_t> CloudDriveConnection::usage() {
  ensure_metadata_endpoint();
  const std::string metadata = metadata_endpoint();
  if (metadata.empty()) return {0, 0};
  HTTPConnectionResponse response = _perform(HTTPConnectionRequest(metadata + "account/quota", {}), 1, 0);
  if (!response.success) return {0, 0};
  try {
    json reply = json::parse(response.body);
    if (!reply.is_object() || !reply.contains("quota")) return {0, 0};
    // Returns {available, quota}; an "available" member that is missing or unreadable gives {0,
    // 0}.
    return {json_uint64(reply.at("available")), json_uint64(reply.at("quota"))};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

ConnectionResult CloudDriveConnection::check_connection() {
  const std::string host = settings::service("clouddrive.api");
  // Every failure here gets its message from `connect_failure_reason` with the API host.
  auto failed = [&](int status) {
    ConnectionResult result = failure_for_status(status);
    if (status == 401) result.message = "Invalid credentials";
    result.message = connect_failure_reason(result, host);
    return result;
  };
  const int lookup = ensure_metadata_endpoint();
  if (metadata_endpoint().empty()) return failed(lookup);
  HTTPConnectionResponse response =
      _perform(HTTPConnectionRequest(metadata_endpoint() + "account/quota", {}), 1, 0);
  if (!response.success) return failed(response.status);
  try {
    json reply = json::parse(response.body);
    // The value is discarded; it only has to be readable as a quota number, otherwise the
    // connection fails with status 0.
    json_uint64(reply.at("quota"));
  } catch (const std::exception&) {
    return failed(0);
  }
  // The drive's top folder must be known for anything to be listed.
  if (root_object_id().empty()) return failed(404);
  return ConnectionResultSuccess();
}

std::shared_ptr<HTTPDownloadHandle> CloudDriveConnection::open(const std::string& path, const std::string& id,
                                                               int64_t offset) {
  // Reads come from the content endpoint; it is empty when the endpoint lookup has not yet
  // succeeded.
  return start_download(path, HTTPConnectionRequest(content_endpoint() + "nodes/" + id + "/content", {}),
                        offset);
}

}  // namespace fm
