/*
 * Serves an in-memory Cloud Storage JSON API to tests over the loopback server. Each request goes
 * to handle, which records it and answers the token grant. Every other request must carry the
 * current bearer token, and handle then routes it by path to the bucket list, to list_objects, to
 * upload, or to one object's read or delete. Every method here that touches state takes mutex_,
 * and token, list_objects and upload run under handle's lock, so tests can seed objects, change
 * the page size, expire the token and read the recorded requests while the server thread answers.
 * Until the first grant the access token is empty, so every storage request gets 401.
 */
#include "fmfs/objectstore/gcs_fake.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_support.h"

namespace fmtest {
namespace {

using json = nlohmann::json;

// Bodies longer than this are recorded empty, so large uploads do not pile up in requests_. A body
// of exactly 65536 bytes is still kept.
constexpr size_t kKeptBody = 65536;
constexpr char kApi[] = "/storage/v1/b";
// The upload prefix does not begin with the plain one, so handle tests it first and then picks a
// single base.
constexpr char kUploadApi[] = "/upload/storage/v1/b";
// Reported as both creation and update time of buckets, and as the update time of objects.
constexpr char kTime[] = "2024-05-01T10:00:00.000Z";

// compare clips its length to text, so a text shorter than prefix gives false rather than an
// out-of-range read.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The parts of a multipart/related body: each part's headers (lower-case names) and content.
// Lines may end in LF or CRLF; the line break before a delimiter belongs to the delimiter.
struct Part {
  std::map<std::string, std::string> headers;
  std::string content;
};
// Returns the parts in order, or an empty vector if the body runs out before a header block's
// blank line, a part's end or the closing delimiter. upload treats any count other than two as
// malformed, so an empty result becomes a 400.
std::vector<Part> split_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  // No preamble is accepted: the delimiter must open the body. A body without any delimiter (npos)
  // also returns empty.
  if (pos != 0) return {};
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
    // Skips the rest of the delimiter line, including any CR, to reach the part's first header
    // line.
    size_t line_end = body.find('\n', pos);
    if (line_end == std::string::npos) return {};
    pos = line_end + 1;
    Part part;
    for (;;) {
      line_end = body.find('\n', pos);
      if (line_end == std::string::npos) return {};
      std::string line = body.substr(pos, line_end - pos);
      pos = line_end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The CR was stripped above, so a CRLF blank line also ends the headers.
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = line.find_first_not_of(' ', colon + 1);
      // A repeated header name keeps its last value. Spaces after the colon are dropped, and a
      // colon with nothing after it gives an empty value.
      part.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    // Only a delimiter at the start of a line ends the content, so delimiter-like bytes inside the
    // data stay in it. Example: content "ab" followed by CRLF and the delimiter: next points at
    // the LF, the CR is excluded, and the content is "ab".
    size_t next = body.find("\n" + delimiter, pos);
    if (next == std::string::npos) return {};
    // The next > pos test keeps end from falling before pos when the content is empty.
    size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
    part.content = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // pos now sits on the delimiter itself. The loop steps over it and then checks for the closing
    // "--".
    pos = next + 1;
  }
  return parts;
}

}  // namespace

// Routes are registered before start, so no request can arrive before its handler exists. Idle
// keep-alive connections are dropped after one second.
GcsFake::GcsFake() {
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  http.Get(".*", plain);
  http.Delete(".*", plain);
  http.Post(".*", plain);
  server_.start();
}

// The empty object map is what makes the bucket exist for handle. Adding the same bucket again
// only changes its project.
void GcsFake::add_bucket(const std::string& project, const std::string& bucket) {
  std::lock_guard<std::mutex> lock(mutex_);
  bucket_projects_[bucket] = project;
  objects_[bucket];
}

// Replaces any object of the same name. For an unknown bucket it creates the object map but gives
// it no project, so the bucket can be addressed but appears in no project's bucket list.
void GcsFake::put_object(const std::string& bucket, const std::string& name, const std::string& data,
                         const std::string& content_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[bucket][name] = Object{data, content_type};
}

// Returns a copy, so the caller can read it after the lock is released.
std::optional<GcsFake::Object> GcsFake::object(const std::string& bucket, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto b = objects_.find(bucket);
  if (b == objects_.end()) return std::nullopt;
  auto o = b->second.find(name);
  if (o == b->second.end()) return std::nullopt;
  return o->second;
}

void GcsFake::set_page_size(int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_size_ = size;
}

// Replaces the current token, so the token granted last gets 401 until token issues a new one.
void GcsFake::expire_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  access_token_ = "expired";
}

int GcsFake::token_grants() {
  std::lock_guard<std::mutex> lock(mutex_);
  return grants_;
}

std::vector<GcsFake::Request> GcsFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void GcsFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// The object resource as JSON text. size is a decimal string, and the creation time is the same
// for every object.
std::string GcsFake::resource(const std::string& bucket, const std::string& name, const Object& o) const {
  return json{{"kind", "storage#object"}, {"bucket", bucket}, {"name", name},
              {"size", std::to_string(o.data.size())}, {"contentType", o.content_type},
              {"timeCreated", "2024-04-01T10:00:00.000Z"}, {"updated", kTime}}
      .dump();
}

// Only an accepted grant counts up grants_. Each grant issues a numbered token, so every refresh
// yields a new token and the previous one stops matching.
void GcsFake::token(const httplib::Request& req, httplib::Response& res) {
  // The refresh grant of an installed application.
  if (req.get_param_value("grant_type") != "refresh_token" || req.get_param_value("refresh_token") != kRefreshToken ||
      req.get_param_value("client_id").empty()) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant"})", "application/json");
    return;
  }
  ++grants_;
  access_token_ = "gcs-access-" + std::to_string(grants_);
  res.set_content(json{{"access_token", access_token_}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

void GcsFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request r;
  r.method = req.method;
  // Escapes are kept and the query is dropped, so tests can compare the exact escaped path.
  r.target = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.range = req.get_header_value("Range");
  if (req.body.size() <= kKeptBody) r.body = req.body;
  requests_.push_back(r);

  // The token endpoint is the only route reachable without a bearer token, and it is recorded like
  // any other request.
  if (req.method == "POST" && r.target == "/oauth2/v4/token") return token(req, res);
  // The emptiness check stops a bare "Bearer " header from matching before any grant.
  if (access_token_.empty() || r.authorization != "Bearer " + access_token_) {
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid Credentials"}})", "application/json");
    return;
  }
  const bool upload = starts_with(r.target, kUploadApi);
  const std::string base = upload ? kUploadApi : kApi;
  if (!starts_with(r.target, base)) {
    res.status = 404;
    return;
  }
  // Example: a read of object "a/b" in bucket photos leaves rest as "/photos/o/a%2Fb".
  std::string rest = r.target.substr(base.size());
  // Lists only the buckets owned by the named project, in name order as the map keeps them.
  if (rest.empty() && req.method == "GET") {
    const std::string project = req.get_param_value("project");
    if (project.empty()) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"Required parameter: project"}})", "application/json");
      return;
    }
    json items = json::array();
    for (const auto& [bucket, owner] : bucket_projects_) {
      if (owner == project)
        items.push_back({{"kind", "storage#bucket"}, {"name", bucket}, {"timeCreated", kTime}, {"updated", kTime}});
    }
    res.set_content(json{{"kind", "storage#buckets"}, {"items", items}}.dump(), "application/json");
    return;
  }
  // "/<bucket>/o" or "/<bucket>/o/<escaped object name>"
  size_t o = rest.find("/o", 1);
  // The search starts at index 1 so the bucket's own leading slash cannot match. Example: rest
  // "/photos/o" gives o = 7, bucket "photos" and an empty tail.
  if (rest.empty() || rest[0] != '/' || o == std::string::npos) {
    res.status = 404;
    return;
  }
  // Path decoding leaves "+" as a plus sign, so an escaped %2B and a literal + both decode to "+".
  const std::string bucket = httplib::detail::decode_url(rest.substr(1, o - 1), false);
  if (!objects_.count(bucket)) {
    res.status = 404;
    return;
  }
  const std::string tail = rest.substr(o + 2);
  // With no object segment the path names the collection: POST on the upload base uploads, GET on
  // the plain base lists, and anything else gets 405.
  if (tail.empty()) {
    if (upload && req.method == "POST") return this->upload(bucket, req, res);
    if (!upload && req.method == "GET") return list_objects(bucket, req, res);
    res.status = 405;
    return;
  }
  // An object name is one path segment: its own "/" must arrive escaped.
  if (tail[0] != '/' || tail.find('/', 1) != std::string::npos) {
    res.status = 404;
    return;
  }
  const std::string name = httplib::detail::decode_url(tail.substr(1), false);
  // The bucket was found above, so this lookup creates nothing.
  auto& bucket_objects = objects_[bucket];
  auto it = bucket_objects.find(name);
  if (it == bucket_objects.end()) {
    res.status = 404;
    res.set_content(R"({"error":{"code":404,"message":"No such object"}})", "application/json");
    return;
  }
  // The reply is 204 with no body. A second delete no longer finds the name and gets the 404
  // above.
  if (req.method == "DELETE") {
    bucket_objects.erase(it);
    res.status = 204;
    return;
  }
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  // alt=media returns the stored bytes with their stored type; without it the reply is the
  // metadata resource.
  if (req.get_param_value("alt") == "media") {
    res.set_content(it->second.data, it->second.content_type.c_str());  // ranges applied by the server
    return;
  }
  res.set_content(resource(bucket, name, it->second), "application/json");
}

void GcsFake::list_objects(const std::string& bucket, const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = req.get_param_value("prefix");
  const std::string delimiter = req.get_param_value("delimiter");
  int page = page_size_;
  // maxResults overrides set_page_size for this request only.
  if (req.has_param("maxResults")) page = std::stoi(req.get_param_value("maxResults"));
  // Items and prefixes in one sorted sequence; a page takes the next `page` of them.
  std::vector<std::pair<std::string, bool>> entries;  // name, is prefix
  std::string last_prefix;
  for (const auto& [name, object] : objects_[bucket]) {
    if (!starts_with(name, prefix)) continue;
    // The delimiter is searched for only after the prefix. With prefix "2024/trip/" and delimiter
    // "/", "2024/trip/raw/r1.cr2" becomes the prefix "2024/trip/raw/", while "2024/trip/img0.jpg"
    // and the placeholder "2024/trip/" itself stay items.
    size_t cut = delimiter.empty() ? std::string::npos : name.find(delimiter, prefix.size());
    if (cut == std::string::npos) {
      entries.emplace_back(name, false);
    } else {
      std::string p = name.substr(0, cut + delimiter.size());
      // Names sharing a prefix sit next to each other in the sorted map, so comparing with the
      // last prefix is enough to list each prefix once.
      if (p != last_prefix) entries.emplace_back(p, true);
      last_prefix = p;
    }
  }
  size_t start = 0;
  const std::string token = req.get_param_value("pageToken");
  if (!token.empty()) {
    if (!starts_with(token, "after-")) {
      res.status = 400;
      return;
    }
    // The token holds the index of the next page's first entry. Example: 10 entries at 3 a page
    // give after-3, after-6 and after-9, so a full listing takes four requests.
    start = std::stoul(token.substr(6));
  }
  json items = json::array(), prefixes = json::array();
  // A start past the end makes end smaller than start, so the page is empty and carries no
  // nextPageToken.
  size_t end = std::min(entries.size(), start + static_cast<size_t>(page));
  for (size_t i = start; i < end; ++i) {
    if (entries[i].second) {
      prefixes.push_back(entries[i].first);
    } else {
      items.push_back(json::parse(resource(bucket, entries[i].first, objects_[bucket][entries[i].first])));
    }
  }
  json reply = {{"kind", "storage#objects"}};
  // Empty arrays are left out of the reply.
  if (!items.empty()) reply["items"] = items;
  if (!prefixes.empty()) reply["prefixes"] = prefixes;
  if (end < entries.size()) reply["nextPageToken"] = "after-" + std::to_string(end);
  res.set_content(reply.dump(), "application/json");
}

// With uploadType=media, the name comes from the query and the type is always octet-stream. With
// uploadType=multipart, the first part holds the JSON metadata and the second holds the bytes.
void GcsFake::upload(const std::string& bucket, const httplib::Request& req, httplib::Response& res) {
  const std::string type = req.get_param_value("uploadType");
  std::string name;
  Object object;
  if (type == "media") {
    name = req.get_param_value("name");
    object.data = req.body;
    object.content_type = "application/octet-stream";
  } else if (type == "multipart") {
    const std::string content_type = req.get_header_value("Content-Type");
    size_t b = content_type.find("boundary=");
    if (!starts_with(content_type, "multipart/related") || b == std::string::npos) {
      res.status = 400;
      return;
    }
    // Everything after "boundary=" (9 characters) is taken as the boundary, with one pair of
    // surrounding quotes removed.
    std::string boundary = content_type.substr(b + 9);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
      boundary = boundary.substr(1, boundary.size() - 2);
    std::vector<Part> parts = split_multipart(req.body, boundary);
    if (parts.size() != 2) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"Malformed multipart body."}})", "application/json");
      return;
    }
    // Parsing does not throw. Text that fails to parse gives a discarded value, which is not an
    // object, so it is answered with 400.
    json metadata = json::parse(parts[0].content, nullptr, false);
    if (!metadata.is_object() || !metadata.contains("name")) {
      res.status = 400;
      return;
    }
    name = metadata["name"].get<std::string>();
    object.data = parts[1].content;
    // A missing contentType in the metadata falls back to octet-stream.
    object.content_type = metadata.value("contentType", std::string("application/octet-stream"));
  } else {
    res.status = 400;
    return;
  }
  // Applies to both modes, for example a media upload with no name parameter.
  if (name.empty()) {
    res.status = 400;
    return;
  }
  // Replaces any existing object of that name.
  objects_[bucket][name] = object;
  res.set_content(resource(bucket, name, object), "application/json");
}

}  // namespace fmtest
