/*
 * A loopback HTTPS fake of the drive service. Every GET, POST, PUT and PATCH reaches handle(),
 * which records the request, answers the token grant, demands the current bearer token and serves
 * any queued canned reply. It then routes by path prefix to metadata() (quota, root lookup,
 * folders, renames, moves, trash, and paged listings through children()) or to content()
 * (multipart uploads, new contents and reads). All drive state lives in nodes_, a map from id to
 * Node, and each handler holds mutex_ for its whole run, so the private helpers run already
 * locked. Multipart bodies arrive unparsed because keep_form_bodies_raw renames their type before
 * the server reads them, and record_request parses them with parse_form_data.
 */
#include "fmfs/clouddrive/clouddrive_fake.h"

#include <cctype>

namespace fmtest {
namespace {

using json = nlohmann::json;

// Non-form bodies longer than this many bytes are not copied into a RecordedRequest, so its body
// field stays empty for them.
constexpr size_t kKeptBody = 65536;
// Both prefixes end in a slash, and handle() strips them with sizeof minus one, so
// "/drive/v1/nodes/X/children" leaves "nodes/X/children" for metadata().
constexpr char kMetadataPath[] = "/drive/v1/";
constexpr char kContentPath[] = "/cdproxy/";
// A fixed time is used for every node's modifiedDate and for the quota's lastCalculated, so
// replies never depend on the clock.
constexpr char kTime[] = "2024-05-01T10:00:00.000Z";

bool starts_with(const std::string& text, const std::string& prefix) {
  // compare with position 0 never throws, and a text shorter than the prefix compares unequal, so
  // it simply returns false.
  return text.compare(0, prefix.size(), prefix) == 0;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"message", message}});
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of `key="..."` in a header's parameters, or empty.
std::string parameter(const std::string& header, const std::string& key) {
  // The marker requires "; " directly before the key, so the key "name" does not match inside ";
  // filename=". For example, `form-data; name="content"; filename="a.pdf"` gives "content" for
  // name and "a.pdf" for filename; an unquoted value gives empty.
  const std::string marker = "; " + key + "=\"";
  size_t at = header.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  size_t end = header.find('"', at);
  return end == std::string::npos ? std::string() : header.substr(at, end - at);
}

}  // namespace

// Requires the body to open with --boundary and CRLF, with no preamble. For each part it reads
// header lines up to the blank line, then takes the content up to the next CRLF --boundary. After
// a delimiter it expects either -- (the end) or CRLF (another part). Any other layout, or a part
// without a name, returns an empty map; a repeated name keeps the last part.
std::map<std::string, FormField> parse_form_data(const std::string& body, const std::string& content_type,
                                                 bool* ok) {
  // ok is cleared first, so every early return reports failure; only the end of the function sets
  // it true.
  if (ok) *ok = false;
  // boundary= is looked up in the original text so the boundary keeps its case, while the type
  // test runs on a lower-cased copy. For example, `multipart/form-data; boundary="Ab"` gives
  // `"Ab"`, and the next step unquotes it to Ab.
  size_t b = content_type.find("boundary=");
  if (lower(content_type).rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return {};
  std::string boundary = content_type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::map<std::string, FormField> fields;
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) return {};
  size_t pos = delimiter.size() + 2;
  for (;;) {
    // headers_end points at the CRLF ending the last header line, so the header loop stops once
    // line moves past headers_end + 2, the start of the blank line.
    size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string::npos) return {};
    std::string name;
    FormField field;
    size_t line = pos;
    while (line < headers_end + 2) {
      size_t eol = body.find("\r\n", line);
      const std::string text = body.substr(line, eol - line);
      const std::string key = lower(text.substr(0, text.find(':')));
      // The value is the text after the colon and the one space that follows it.
      const std::string value = text.substr(std::min(text.size(), text.find(':') + 2));
      if (key == "content-disposition") {
        name = parameter(value, "name");
        field.filename = parameter(value, "filename");
      } else if (key == "content-type") {
        field.content_type = value;
      }
      line = eol + 2;
    }
    const size_t start = headers_end + 4;
    // The CRLF before the next delimiter belongs to the delimiter, not to the content, so a part's
    // content may end in any bytes.
    const size_t next = body.find("\r\n" + delimiter, start);
    if (next == std::string::npos || name.empty()) return {};
    field.content = body.substr(start, next - start);
    fields[name] = std::move(field);
    pos = next + 2 + delimiter.size();
    if (body.compare(pos, 2, "--") == 0) {
      pos += 2;
      // After the closing -- only the end of the body or a CRLF is accepted; anything after that
      // CRLF is not examined.
      if (pos != body.size() && body.compare(pos, 2, "\r\n") != 0) return {};
      break;
    }
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
  }
  if (ok) *ok = true;
  return fields;
}

void keep_form_bodies_raw(httplib::Server& server) {
  // The handler runs before the body is read. It swaps the multipart type for one the server
  // stores as a plain body, and it returns Unhandled so normal routing still reaches handle().
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Before the body is read: a type the server does not parse, the real one kept aside.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Content-Type");
    if (it != headers.end() && lower(it->second).rfind("multipart/form-data", 0) == 0) {
      const std::string type = it->second;
      headers.erase(it);
      headers.emplace("Content-Type", "application/octet-stream");
      headers.emplace("X-Form-Content-Type", type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// The root has an empty parent, so resource() gives it an empty parents array. server_ starts only
// after every route is installed.
CloudDriveFake::CloudDriveFake() {
  nodes_[kRootId] = Node{"", true, "", "", json(), false};
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  keep_form_bodies_raw(http);
  http.Get(".*", plain);
  http.Post(".*", plain);
  http.Put(".*", plain);
  http.Patch(".*", plain);
  server_.start();
}

std::string CloudDriveFake::add(const std::string& parent, const std::string& name, bool folder,
                                const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_id_ is shared with folder creation and uploads, so ids from tests and from requests never
  // collide (N1, N2, ...).
  std::string id = "N" + std::to_string(next_id_++);
  nodes_[id] = Node{name, folder, parent.empty() ? kRootId : parent, data, json(), false};
  return id;
}

// Returns a copy made under the lock: a snapshot that later requests do not change.
std::optional<CloudDriveFake::Node> CloudDriveFake::node(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::string CloudDriveFake::child(const std::string& parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Scans in id order and skips trashed nodes, so after a trash the same name can be found on its
  // new node.
  for (const auto& [id, n] : nodes_)
    if (!n.trashed && n.parent == parent && n.name == name) return id;
  return {};
}

void CloudDriveFake::set_page_size(int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_size_ = size;
}

void CloudDriveFake::set_quota(uint64_t quota, uint64_t available) {
  std::lock_guard<std::mutex> lock(mutex_);
  quota_ = quota;
  available_ = available;
}

void CloudDriveFake::push_reply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.emplace_back(status, body);
}

void CloudDriveFake::clear_replies() {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
}

std::vector<CloudDriveFake::Request> CloudDriveFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void CloudDriveFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Runs only inside handlers that already hold mutex_, so it takes no lock; trashed nodes count as
// absent.
bool CloudDriveFake::live(const std::string& id) const {
  auto it = nodes_.find(id);
  return it != nodes_.end() && !it->second.trashed;
}

json CloudDriveFake::resource(const std::string& id) const {
  // at() throws for an unknown id, so callers check live() or create the node first. A file's size
  // is the length of its data, and its version is always 1.
  const Node& n = nodes_.at(id);
  json r = {{"id", id},
            {"name", n.name},
            {"kind", n.folder ? "FOLDER" : "FILE"},
            {"modifiedDate", kTime},
            {"status", n.trashed ? "TRASH" : "AVAILABLE"},
            {"parents", n.parent.empty() ? json::array() : json::array({n.parent})}};
  if (id == kRootId) r["isRoot"] = true;
  if (!n.folder) r["contentProperties"] = {{"size", n.data.size()}, {"version", 1}};
  if (!n.properties.is_null()) r["properties"] = n.properties;
  return r;
}

// The grant fails with 400 unless the refresh token matches and both client fields are present.
// Each success makes a new token "acd-access-N", and handle() then refuses the previous token with
// 401.
void CloudDriveFake::token(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != kRefreshToken || req.get_param_value("client_id").empty() ||
      req.get_param_value("client_secret").empty()) {
    reply_json(res, 400, {{"error", "invalid_grant"}});
    return;
  }
  ++grants_;
  access_token_ = "acd-access-" + std::to_string(grants_);
  reply_json(res, 200, {{"access_token", access_token_}, {"expires_in", 3600}, {"token_type", "bearer"},
                        {"refresh_token", kRefreshToken}});
}

RecordedRequest record_request(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // Only the path is kept; the query arrives parsed in params.
  r.target = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.params) r.query[k] = v;
  // Header names are lower-cased; if a name repeats, the last entry wins.
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = v;
  }
  // A form request gets its real type back under content-type, and its parsed fields go in form
  // instead of body.
  const std::string form_type = req.get_header_value("X-Form-Content-Type");
  if (!form_type.empty()) {
    r.headers["content-type"] = form_type;
    r.headers.erase("x-form-content-type");
    r.form = parse_form_data(req.body, form_type, &r.form_ok);
  } else if (req.body.size() <= kKeptBody) {
    r.body = req.body;
  }
  return r;
}

void CloudDriveFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The request is recorded before any check, so refused and canned-reply requests also show up in
  // the log.
  Request r = record_request(req);
  requests_.push_back(r);

  // The grant route comes before the token check, since it is how a client gets a token in the
  // first place.
  if (req.method == "POST" && r.target == "/auth/o2/token") return token(req, res);
  if (access_token_.empty() || req.get_header_value("Authorization") != "Bearer " + access_token_) {
    error(res, 401, "Token has expired");
    return;
  }
  // Canned replies apply to any route after authentication, in push order, and leave the nodes
  // untouched; a request without a valid token never uses one up.
  if (!replies_.empty()) {
    auto [status, body] = replies_.front();
    replies_.pop_front();
    res.status = status;
    res.set_content(body, "application/json");
    return;
  }
  if (r.target == "/drive/v1/account/endpoint" && req.method == "GET") {
    reply_json(res, 200, {{"customerExists", true}, {"metadataUrl", base() + kMetadataPath},
                          {"contentUrl", base() + kContentPath}});
    return;
  }
  if (starts_with(r.target, kMetadataPath)) return metadata(r.target.substr(sizeof kMetadataPath - 1), req, res);
  if (starts_with(r.target, kContentPath)) {
    // Only content reads may come without a form that parsed.
    if (req.method != "GET" && !r.form_ok) return error(res, 400, "not a multipart form");
    return content(r.target.substr(sizeof kContentPath - 1), r.form, req, res);
  }
  error(res, 404, "no such route");
}

void CloudDriveFake::metadata(const std::string& rest, const httplib::Request& req, httplib::Response& res) {
  if (rest == "account/quota" && req.method == "GET") {
    // quota_ and available_ come from set_quota, or the field defaults.
    reply_json(res, 200, {{"quota", quota_}, {"available", available_}, {"lastCalculated", kTime}});
    return;
  }
  if (rest == "nodes" && req.method == "GET") {
    // Only the root lookup is supported; any other filter is refused.
    if (req.get_param_value("filters") != "isRoot:true") return error(res, 400, "unsupported filter");
    reply_json(res, 200, {{"count", 1}, {"data", json::array({resource(kRootId)})}});
    return;
  }
  if (rest == "nodes" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    // A folder needs kind FOLDER, a name and exactly one parent, which must be a live folder. A
    // live sibling with the same name gives 409.
    if (!body.is_object() || body.value("kind", "") != "FOLDER" || !body.contains("name") ||
        !body.contains("parents") || body["parents"].size() != 1)
      return error(res, 400, "bad folder");
    const std::string parent = body["parents"][0].get<std::string>();
    if (!live(parent) || !nodes_[parent].folder) return error(res, 404, "no such parent");
    for (const auto& [id, n] : nodes_)
      if (!n.trashed && n.parent == parent && n.name == body["name"]) return error(res, 409, "name exists");
    std::string id = "N" + std::to_string(next_id_++);
    nodes_[id] = Node{body["name"].get<std::string>(), true, parent, "", json(), false};
    reply_json(res, 201, resource(id));
    return;
  }
  if (starts_with(rest, "nodes/")) {
    std::string tail = rest.substr(6);
    size_t slash = tail.find('/');
    // For "X/children", slash finds the separator and id is X; with no slash the whole tail is the
    // id.
    const std::string id = tail.substr(0, slash);
    if (!live(id)) return error(res, 404, "no such node");
    if (slash != std::string::npos && tail.substr(slash) == "/children" && req.method == "GET")
      return children(id, req, res);
    // PATCH may change the name, the parent, or both. No name-clash check is made here, and
    // properties stay as they were.
    if (slash == std::string::npos && req.method == "PATCH") {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return error(res, 400, "bad body");
      Node& n = nodes_[id];
      if (body.contains("name")) n.name = body["name"].get<std::string>();
      if (body.contains("parents")) {
        const std::string parent = body["parents"].at(0).get<std::string>();
        if (!live(parent)) return error(res, 404, "no such parent");
        n.parent = parent;
      }
      reply_json(res, 200, resource(id));
      return;
    }
    return error(res, 405, "method not allowed");
  }
  if (starts_with(rest, "trash/") && req.method == "PUT") {
    const std::string id = rest.substr(6);
    // The root cannot be trashed. A node already in the trash is not live, so trashing it again
    // gives 404.
    if (!live(id) || id == kRootId) return error(res, 404, "no such node");
    nodes_[id].trashed = true;
    reply_json(res, 200, resource(id));
    return;
  }
  error(res, 404, "no such route");
}

void CloudDriveFake::children(const std::string& id, const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string> ids;
  // Children come in id order, and the order is the same on every call, so page offsets stay
  // consistent between requests.
  for (const auto& [child, n] : nodes_)
    if (!n.trashed && n.parent == id) ids.push_back(child);
  size_t start = 0;
  if (req.has_param("startToken")) {
    const std::string token = req.get_param_value("startToken");
    if (!starts_with(token, "page-")) return error(res, 400, "bad startToken");
    // The token holds the index of the first item on the page. With 7 children and page size 3,
    // the first reply carries items 0-2 and page-3, the next 3-5 and page-6, and the last item 6
    // with no nextToken.
    start = std::stoul(token.substr(5));
  }
  json data = json::array();
  size_t end = std::min(ids.size(), start + static_cast<size_t>(page_size_));
  for (size_t i = start; i < end; ++i) data.push_back(resource(ids[i]));
  // count is the total number of children, not the size of the page.
  json reply = {{"count", ids.size()}, {"data", data}};
  if (end < ids.size()) reply["nextToken"] = "page-" + std::to_string(end);
  reply_json(res, 200, reply);
}

void CloudDriveFake::content(const std::string& rest, const std::map<std::string, FormField>& form,
                             const httplib::Request& req, httplib::Response& res) {
  const bool upload = (rest == "nodes" && req.method == "POST");
  std::string id;
  if (!upload) {
    if (!starts_with(rest, "nodes/")) return error(res, 404, "no such route");
    std::string tail = rest.substr(6);
    size_t slash = tail.find('/');
    if (slash == std::string::npos || tail.substr(slash) != "/content") return error(res, 404, "no such route");
    id = tail.substr(0, slash);
    // Folders and trashed or unknown ids have no content.
    if (!live(id) || nodes_[id].folder) return error(res, 404, "no such file");
    if (req.method == "GET") {
      res.set_content(nodes_[id].data, "application/octet-stream");  // ranges applied by the server
      return;
    }
    if (req.method != "PUT") return error(res, 405, "method not allowed");
  }
  // Only uploads need the metadata part; a PUT of new contents needs just the content part.
  if (!form.count("metadata") && upload) return error(res, 400, "no metadata part");
  if (!form.count("content")) return error(res, 400, "no content part");
  const std::string data = form.at("content").content;
  if (upload) {
    json meta = json::parse(form.at("metadata").content, nullptr, false);
    if (!meta.is_object() || meta.value("kind", "") != "FILE" || !meta.contains("name") ||
        !meta.contains("parents") || meta["parents"].size() != 1)
      return error(res, 400, "bad metadata");
    const std::string parent = meta["parents"][0].get<std::string>();
    // Unlike folder creation, a bad parent here gives 400, not 404.
    if (!live(parent) || !nodes_[parent].folder) return error(res, 400, "no such parent");
    for (const auto& [other, n] : nodes_)
      if (!n.trashed && n.parent == parent && n.name == meta["name"]) return error(res, 409, "name exists");
    id = "N" + std::to_string(next_id_++);
    nodes_[id] = Node{meta["name"].get<std::string>(), false, parent, data,
                      meta.contains("properties") ? meta["properties"] : json(), false};
    reply_json(res, 201, resource(id));
    return;
  }
  // New contents replace only the data; name, parent and properties stay as they were.
  nodes_[id].data = data;
  reply_json(res, 200, resource(id));
}

}  // namespace fmtest
