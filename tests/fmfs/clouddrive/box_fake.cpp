/*
 * Runs a fake Box service for tests: an HTTPS loopback server whose handlers read and change an
 * in-memory tree of items keyed by id, with "0" as the top folder. Two handlers take requests.
 * `handle` takes the token endpoint, download addresses and the "/2.0/..." API, and `upload`
 * streams multipart uploads. Both record each request and then check the bearer token, and both
 * consult queued injections before they do any real work. Every handler and test accessor locks
 * `mutex_`, and the private helpers expect that lock to be held already. Changes push entries onto
 * `events_`, which the events endpoint replays by index.
 */
#include "fmfs/clouddrive/box_fake.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace fmtest {
namespace {

using json = nlohmann::json;

constexpr size_t kMaxLimit = 1000;
constexpr size_t kDefaultLimit = 100;
constexpr char kUploadPrefix[] = "/api/2.0/files/";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Splits a path that starts with '/' into its segments, keeping empty ones. For example,
// "/folders/123/items" gives {"folders","123","items"}, and "/a/" gives {"a",""} because the loop
// runs once more at start == size.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes a JSON error body in the service's shape, with the HTTP status repeated inside the body.
void error(httplib::Response& res, int status, const std::string& code, const std::string& message = "") {
  res.status = status;
  res.set_content(json{{"type", "error"}, {"status", status}, {"code", code}, {"message", message}}.dump(),
                  "application/json");
}

// Names the service refuses for files and folders.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// A whole number from a query value; nullopt when it is not one.
std::optional<size_t> number(const std::string& text) {
  // Accepts digits only and at most 9 of them, so stoul never sees a value beyond 999,999,999.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return std::nullopt;
  return static_cast<size_t>(std::stoul(text));
}

}  // namespace

// The top folder "0" exists from construction on and has an empty parent. Walks up the tree stop
// at its empty parent.
BoxFake::BoxFake() {
  Item root;
  root.id = "0";
  root.type = "folder";
  root.name = "All Files";
  items_["0"] = root;
  httplib::Server& http = server_.http();
  // Idle keep-alive connections are closed after one second.
  http.set_keep_alive_timeout(1);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Uploads get a content-reader handler so the multipart body arrives part by part. The dot in
  // "2\\.0" is escaped so that the pattern matches only the literal version segment.
  http.Post("/api/2\\.0/files/.*", [this](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) { upload(req, res, reader); });
  // Every other method and path goes to `handle`, which does its own routing.
  http.Get(".*", plain);
  http.Post(".*", plain);
  http.Put(".*", plain);
  http.Delete(".*", plain);
  server_.start();
}

std::string BoxFake::refresh_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refresh_token_;
}

int BoxFake::token_grants() {
  std::lock_guard<std::mutex> lock(mutex_);
  return grants_;
}

void BoxFake::expire_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  access_token_ = "expired";
}

// Callers hold `mutex_`. Ids start at 100000 and increase by one per item created.
std::string BoxFake::new_id() { return std::to_string(next_id_++); }

std::string BoxFake::add_folder(const std::string& parent, const std::string& name, bool can_upload) {
  std::lock_guard<std::mutex> lock(mutex_);
  Item item;
  item.id = new_id();
  item.type = "folder";
  item.name = name;
  item.parent = parent;
  item.can_upload = can_upload;
  items_[item.id] = item;
  return item.id;
}

std::string BoxFake::add_file(const std::string& parent, const std::string& name, const std::string& data,
                              const std::string& modified_at) {
  std::lock_guard<std::mutex> lock(mutex_);
  Item item;
  item.id = new_id();
  item.type = "file";
  item.name = name;
  item.parent = parent;
  item.data = data;
  item.modified_at = modified_at;
  items_[item.id] = item;
  return item.id;
}

std::optional<BoxFake::Item> BoxFake::item(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Takes the first match in id order and skips the top folder. The comparison is exact, unlike
// `name_taken`.
std::optional<BoxFake::Item> BoxFake::child(const std::string& parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, item] : items_) {
    if (id != "0" && item.parent == parent && item.name == name) return item;
  }
  return std::nullopt;
}

void BoxFake::set_space(uint64_t amount, uint64_t used) {
  std::lock_guard<std::mutex> lock(mutex_);
  space_amount_ = amount;
  space_used_ = used;
}

void BoxFake::answer_next(const std::string& prefix, int status, const std::string& body, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  injections_.push_back({prefix, status, body, skip});
}

std::vector<BoxFake::Request> BoxFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void BoxFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Compares names case-insensitively, so "Report" and "report" collide. `except` excludes the item
// being renamed or versioned, so that keeping its own name, or changing only its case, is not a
// conflict.
bool BoxFake::name_taken(const std::string& parent, const std::string& name, const std::string& except) const {
  for (const auto& [id, item] : items_) {
    if (id != "0" && id != except && item.parent == parent && lower(item.name) == lower(name)) return true;
  }
  return false;
}

// Walks the parent chain upward from `id`. An item counts as inside itself: `inside(x, x)` is
// true. A chain that reaches the top folder, or an empty parent, ends as "inside" only when
// `folder` is "0". A link to an id that no longer exists gives false. For example, for file 100002
// in folder 100001 under "0", `inside("100002","100001")` is true at the second step.
bool BoxFake::inside(const std::string& id, const std::string& folder) const {
  for (std::string at = id; !at.empty() && at != "0";) {
    if (at == folder) return true;
    auto it = items_.find(at);
    if (it == items_.end()) return false;
    at = it->second.parent;
  }
  return folder == "0";
}

// Builds the full item JSON. A folder's size is the sum of the data sizes of all files below it at
// any depth, and a file's size is the length of its data.
std::string BoxFake::resource(const Item& item) const {
  uint64_t size = item.data.size();
  if (item.type == "folder") {
    size = 0;
    for (const auto& [id, other] : items_) {
      if (other.type == "file" && id != item.id && inside(id, item.id)) size += other.data.size();
    }
  }
  json path = json::array();
  std::vector<std::string> chain;
  // Collects the ancestors from the parent up to "0", then reverses them so that path_collection
  // lists the top folder first. The top folder itself gets an empty collection.
  for (std::string at = item.parent; !at.empty();) {
    chain.push_back(at);
    if (at == "0") break;
    at = items_.at(at).parent;
  }
  std::reverse(chain.begin(), chain.end());
  for (const std::string& id : chain) {
    path.push_back({{"type", "folder"}, {"id", id}, {"name", items_.at(id).name}});
  }
  // The etag is versions - 1, so a fresh file has etag "0" and becomes "1" after one new version.
  // Delete's If-Match check compares against the same number.
  json r = {{"type", item.type},
            {"id", item.id},
            {"etag", std::to_string(item.versions - 1)},
            {"name", item.name},
            {"size", size},
            {"modified_at", item.modified_at},
            {"item_status", item.trashed ? "trashed" : "active"},
            {"permissions", {{"can_upload", item.can_upload}, {"can_download", true}, {"can_delete", true}}},
            {"path_collection", {{"total_count", path.size()}, {"entries", path}}}};
  if (item.id != "0") r["parent"] = {{"type", "folder"}, {"id", item.parent}, {"name", items_.at(item.parent).name}};
  if (item.type == "file") {
    // A file without its own content time reports `modified_at` instead.
    r["content_modified_at"] = item.content_modified_at.empty() ? item.modified_at : item.content_modified_at;
  }
  return r.dump();
}

// Only the first injection whose prefix matches is considered. With `skip` = 1, the first matching
// request is served normally and has its skip count lowered to 0; the next one gets the canned
// status and body. Firing an injection removes it, so it answers once.
bool BoxFake::injected(const Request& r, httplib::Response& res) {
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (!starts_with(r.target, it->prefix)) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    res.status = it->status;
    res.set_content(it->body, "application/json");
    injections_.erase(it);
    return true;
  }
  return false;
}

bool BoxFake::authorized(const Request& r, httplib::Response& res) {
  // Before any grant the access token is empty, so every API call is refused until the client
  // refreshes. The header must match "Bearer " plus the current token exactly.
  if (!access_token_.empty() && r.authorization == "Bearer " + access_token_) return true;
  res.status = 401;
  res.set_header("WWW-Authenticate", R"(Bearer realm="Service", error="invalid_token")");
  return false;
}

// Runs under the lock taken in `handle`. The form parameters come from the request body. The
// client credentials are checked before the grant, so a wrong client gets invalid_client even when
// its refresh token is right.
void BoxFake::token(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("client_id") != kClientId || req.get_param_value("client_secret") != kClientSecret) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_client","error_description":"The client credentials are invalid"})",
                    "application/json");
    return;
  }
  if (req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != refresh_token_) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"Invalid refresh token"})", "application/json");
    return;
  }
  // The first grant produces "box-access-1" and "box-refresh-1", which makes "box-refresh-0"
  // invalid. `grants_` is the count that tests read.
  ++grants_;
  access_token_ = "box-access-" + std::to_string(grants_);
  // Refresh tokens serve once: the grant hands out the next one.
  refresh_token_ = "box-refresh-" + std::to_string(grants_);
  res.set_content(json{{"access_token", access_token_},
                       {"expires_in", 3600},
                       {"restricted_to", json::array()},
                       {"refresh_token", refresh_token_},
                       {"token_type", "bearer"}}
                      .dump(),
                  "application/json");
}

// Each request is recorded before any check, so rejected, token and download requests all show up
// in `requests()`.
void BoxFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request r;
  r.method = req.method;
  r.target = req.path;
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.if_match = req.get_header_value("If-Match");
  r.range = req.get_header_value("Range");
  r.body = req.body;
  requests_.push_back(r);

  if (req.method == "POST" && r.target == "/oauth2/token") return token(req, res);
  // The download address: a capability of its own, no bearer token needed.
  if (req.method == "GET" && starts_with(r.target, "/dl/")) {
    // The download id is whatever follows "/dl/".
    auto it = items_.find(r.target.substr(4));
    if (it == items_.end() || it->second.type != "file") return error(res, 404, "not_found");
    res.set_content(it->second.data, "application/octet-stream");  // ranges applied by the server
    return;
  }
  // Authorization comes before injections, so a 401 does not use up an injection's skip count.
  if (!authorized(r, res)) return;
  if (injected(r, res)) return;
  if (!starts_with(r.target, "/2.0/")) return error(res, 404, "not_found");
  // Dropping the 4 characters of "/2.0" leaves the leading slash that `split_path` expects.
  const std::vector<std::string> p = split_path(r.target.substr(4));  // {"folders", id, "items"}, ...

  if (req.method == "GET" && p.size() == 3 && p[0] == "folders" && p[2] == "items") return list_items(p[1], req, res);
  if (req.method == "GET" && p.size() == 1 && p[0] == "search") return search(req, res);
  if (req.method == "GET" && p.size() == 1 && p[0] == "events") return events(req, res);
  if (req.method == "GET" && p.size() == 2 && p[0] == "users" && p[1] == "me") {
    res.set_content(json{{"type", "user"},
                         {"id", "11446498"},
                         {"name", "Test User"},
                         {"login", "test@example.com"},
                         {"space_amount", space_amount_},
                         {"space_used", space_used_}}
                        .dump(),
                    "application/json");
    return;
  }
  if (req.method == "GET" && p.size() == 3 && p[0] == "files" && p[2] == "content") {
    auto it = items_.find(p[1]);
    if (it == items_.end() || it->second.type != "file") return error(res, 404, "not_found");
    res.status = 302;
    res.set_header("Location", "https://127.0.0.1:" + std::to_string(server_.port()) + "/dl/" + p[1]);
    return;
  }
  if (req.method == "POST" && p.size() == 1 && p[0] == "folders") return create_folder(req.body, res);
  if (req.method == "PUT" && p.size() == 2 && (p[0] == "files" || p[0] == "folders")) {
    return update_item(p[0] == "files" ? "file" : "folder", p[1], req.body, res);
  }
  if (req.method == "DELETE" && p.size() == 2 && (p[0] == "files" || p[0] == "folders")) {
    return delete_item(p[0] == "files" ? "file" : "folder", p[1], req, res);
  }
  error(res, 404, "not_found");
}

// Children come out in map order, which is the order of their ids as strings. `total_count` counts
// every untrashed child, whatever the page. With 250 children, offset 200 and limit 100, entries
// 200 to 249 are returned (50 entries) and total_count is 250.
void BoxFake::list_items(const std::string& folder, const httplib::Request& req, httplib::Response& res) {
  auto it = items_.find(folder);
  if (it == items_.end() || it->second.type != "folder") return error(res, 404, "not_found", "Not Found");
  size_t limit = kDefaultLimit;
  size_t offset = 0;
  if (req.has_param("limit")) {
    auto n = number(req.get_param_value("limit"));
    // A limit from 0 to 1000 is accepted. Offset has no upper bound; an offset past the end just
    // yields no entries.
    if (!n || *n > kMaxLimit) return error(res, 400, "bad_request", "Invalid value for limit");
    limit = *n;
  }
  if (req.has_param("offset")) {
    auto n = number(req.get_param_value("offset"));
    if (!n) return error(res, 400, "bad_request", "Invalid value for offset");
    offset = *n;
  }
  std::vector<std::string> fields;
  if (req.has_param("fields")) {
    const std::string text = req.get_param_value("fields");
    // Splits on commas and keeps empty segments; "name," gives "name" and "". An empty or unknown
    // field name matches no key, so it adds nothing.
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  std::vector<const Item*> children;
  for (const auto& [id, item] : items_) {
    if (id != "0" && item.parent == folder && !item.trashed) children.push_back(&item);
  }
  json entries = json::array();
  for (size_t i = offset; i < children.size() && i < offset + limit; ++i) {
    json full = json::parse(resource(*children[i]));
    // With no fields requested, entries carry only type, id, etag and name. Every other key needs
    // a "fields" selection.
    if (fields.empty()) {
      entries.push_back({{"type", full["type"]}, {"id", full["id"]}, {"etag", full["etag"]}, {"name", full["name"]}});
      continue;
    }
    // Only what was asked for, with the item's type, id and etag always.
    json selected = {{"type", full["type"]}, {"id", full["id"]}, {"etag", full["etag"]}};
    for (const std::string& f : fields) {
      if (full.contains(f)) selected[f] = full[f];
    }
    entries.push_back(selected);
  }
  res.set_content(json{{"total_count", children.size()},
                       {"entries", entries},
                       {"offset", offset},
                       {"limit", limit},
                       {"order", json::array({{{"by", "type"}, {"direction", "ASC"}}})}}
                      .dump(),
                  "application/json");
}

// Matching is a case-insensitive substring test on the name. Every match is returned as a full
// resource, and the reported limit and offset are fixed numbers.
void BoxFake::search(const httplib::Request& req, httplib::Response& res) {
  const std::string query = lower(req.get_param_value("query"));
  if (query.empty()) return error(res, 400, "bad_request", "query is required");
  json entries = json::array();
  for (const auto& [id, item] : items_) {
    if (id == "0" || item.trashed) continue;
    if (lower(item.name).find(query) != std::string::npos) entries.push_back(json::parse(resource(item)));
  }
  res.set_content(json{{"type", "search_results_items"},
                       {"total_count", entries.size()},
                       {"limit", 30},
                       {"offset", 0},
                       {"entries", entries}}
                      .dump(),
                  "application/json");
}

// A stream position is an index into `events_`. "now" starts at the end, so it returns no entries
// but gives the position to poll from next. With 5 events and position 3, entries 3 and 4 come
// back with next_stream_position 5. A larger number is clamped to the end.
void BoxFake::events(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("stream_type") != "changes") return error(res, 400, "bad_request", "stream_type");
  const std::string position = req.get_param_value("stream_position");
  size_t from = events_.size();
  if (position != "now") {
    auto n = number(position);
    if (!n) return error(res, 400, "bad_request", "stream_position");
    from = std::min(*n, events_.size());
  }
  json entries = json::array();
  for (size_t i = from; i < events_.size(); ++i) {
    json entry = {{"type", "event"}, {"event_type", events_[i].first}};
    auto it = items_.find(events_[i].second);
    // Deleted items have been erased from `items_`, so their events carry no source.
    if (it != items_.end()) entry["source"] = json::parse(resource(it->second));
    entries.push_back(entry);
  }
  res.set_content(
      json{{"chunk_size", entries.size()}, {"next_stream_position", events_.size()}, {"entries", entries}}.dump(),
      "application/json");
}

void BoxFake::create_folder(const std::string& body, httplib::Response& res) {
  // Parsing without exceptions turns malformed JSON into a discarded value, which fails
  // `is_object` and gives a 400.
  json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("name") || !request["name"].is_string() ||
      !request.contains("parent") || !request["parent"].is_object() || !request["parent"].contains("id")) {
    return error(res, 400, "bad_request");
  }
  const std::string name = request["name"];
  const std::string parent = request["parent"]["id"];
  auto p = items_.find(parent);
  // The checks run in this order: a missing parent gives 404, then a bad name gives 400, then a
  // name clash gives 409.
  if (p == items_.end() || p->second.type != "folder") return error(res, 404, "not_found", "parent");
  if (!valid_name(name)) return error(res, 400, "item_name_invalid");
  if (name_taken(parent, name, "")) return error(res, 409, "item_name_in_use");
  Item item;
  item.id = new_id();
  item.type = "folder";
  item.name = name;
  item.parent = parent;
  items_[item.id] = item;
  events_.push_back({"ITEM_CREATE", item.id});
  res.status = 201;
  res.set_content(resource(item), "application/json");
}

void BoxFake::update_item(const std::string& type, const std::string& id, const std::string& body,
                          httplib::Response& res) {
  auto it = items_.find(id);
  // The top folder cannot be renamed or moved, and the path's kind has to match the item's type.
  if (id == "0" || it == items_.end() || it->second.type != type) return error(res, 404, "not_found");
  json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return error(res, 400, "bad_request");
  // Fields left out of the body keep their current values, so a body with only "name" is a rename
  // in place.
  std::string name = it->second.name;
  std::string parent = it->second.parent;
  if (request.contains("name")) name = request["name"].get<std::string>();
  if (request.contains("parent")) parent = request["parent"].at("id").get<std::string>();
  auto p = items_.find(parent);
  if (p == items_.end() || p->second.type != "folder") return error(res, 404, "not_found", "parent");
  if (!valid_name(name)) return error(res, 400, "item_name_invalid");
  // `inside(parent, id)` is true when the target is the folder itself or any folder below it,
  // which rules out moves that would create a cycle.
  if (type == "folder" && inside(parent, id)) return error(res, 400, "bad_request", "into itself");
  if (name_taken(parent, name, id)) return error(res, 409, "item_name_in_use");
  // The event is pushed before `parent` is assigned, because choosing MOVE or RENAME needs the old
  // parent. A PUT that changes nothing still records ITEM_RENAME.
  events_.push_back({parent != it->second.parent ? "ITEM_MOVE" : "ITEM_RENAME", id});
  it->second.name = name;
  it->second.parent = parent;
  res.set_content(resource(it->second), "application/json");
}

void BoxFake::delete_item(const std::string& type, const std::string& id, const httplib::Request& req,
                          httplib::Response& res) {
  auto it = items_.find(id);
  if (id == "0" || it == items_.end() || it->second.type != type) return error(res, 404, "not_found");
  const std::string if_match = req.get_header_value("If-Match");
  // An absent If-Match or "*" skips the check. Any other value has to equal the current etag.
  if (!if_match.empty() && if_match != "*" && if_match != std::to_string(it->second.versions - 1)) {
    return error(res, 412, "precondition_failed");
  }
  // Because `inside(id, id)` is true, `doomed` holds the item itself plus everything below it. A
  // folder holding two files gives 3 entries, so it needs recursive=true.
  std::vector<std::string> doomed;
  for (const auto& [other, item] : items_) {
    if (other != "0" && inside(other, id)) doomed.push_back(other);
  }
  if (type == "folder" && doomed.size() > 1 && req.get_param_value("recursive") != "true") {
    return error(res, 400, "folder_not_empty");
  }
  // Items are erased outright instead of being flagged as trashed, so they vanish from lookups,
  // listings and search.
  for (const std::string& gone : doomed) items_.erase(gone);
  events_.push_back({"ITEM_TRASH", id});
  res.status = 204;
}

void BoxFake::upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  Request r;
  r.method = req.method;
  r.target = req.path;
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.if_match = req.get_header_value("If-Match");
  r.transfer_encoding = req.get_header_value("Transfer-Encoding");
  // For multipart bodies each header callback starts a new Part, and the content callback appends
  // to the newest one. Any other body is collected whole into `body`.
  if (req.is_multipart_form_data()) {
    reader(
        [&](const httplib::MultipartFormData& header) {
          r.parts.push_back(Part{header.name, header.filename, header.content_type, {}});
          return true;
        },
        [&](const char* data, size_t n) {
          r.parts.back().content.append(data, n);
          return true;
        });
  } else {
    reader([&](const char* data, size_t n) {
      r.body.append(data, n);
      return true;
    });
  }
  // The body is read before the lock is taken, so a slow upload does not block other requests.
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(r);
  if (!authorized(r, res)) return;
  if (injected(r, res)) return;
  // "/api/2.0/files/content" (a new file) or "/api/2.0/files/<id>/content" (a new version)
  const std::string rest = r.target.substr(std::string(kUploadPrefix).size());
  std::string version_of;
  if (rest != "content") {
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/content") return error(res, 404, "not_found");
    version_of = rest.substr(0, slash);
  }
  // A body that is not multipart has no parts and is refused here.
  if (r.parts.empty()) return error(res, 400, "bad_request", "multipart form-data expected");
  // The reference: the attributes part must come before the file part.
  if (r.parts.size() != 2 || r.parts[0].name != "attributes" || r.parts[1].name != "file") {
    // Exactly two parts named in order are accepted. The same two parts in reverse order get their
    // own error code; any other shape is a plain bad_request.
    const bool late = r.parts.size() == 2 && r.parts[0].name == "file" && r.parts[1].name == "attributes";
    return error(res, 400, late ? "metadata_after_file_contents" : "bad_request");
  }
  json attributes = json::parse(r.parts[0].content, nullptr, false);
  if (!attributes.is_object()) return error(res, 400, "bad_request", "attributes");
  // A missing content_modified_at becomes empty, and the item then reports `modified_at` as its
  // content time.
  const std::string modified = attributes.value("content_modified_at", std::string());

  // A new version may rename the file too, checked against its siblings without counting itself.
  // It replaces the data and raises `versions`, which moves the etag.
  if (!version_of.empty()) {
    auto it = items_.find(version_of);
    if (it == items_.end() || it->second.type != "file") return error(res, 404, "not_found");
    if (attributes.contains("name")) {
      const std::string name = attributes["name"];
      if (!valid_name(name)) return error(res, 400, "item_name_invalid");
      if (name_taken(it->second.parent, name, it->first)) return error(res, 409, "item_name_in_use");
      it->second.name = name;
    }
    it->second.data = r.parts[1].content;
    it->second.content_modified_at = modified;
    ++it->second.versions;
    events_.push_back({"ITEM_UPLOAD", it->first});
    res.status = 201;
    res.set_content(json{{"total_count", 1}, {"entries", json::array({json::parse(resource(it->second))})}}.dump(),
                    "application/json");
    return;
  }
  // A new file needs both a name and a parent id in its attributes, unlike a new version.
  if (!attributes.contains("name") || !attributes.contains("parent") || !attributes["parent"].contains("id")) {
    return error(res, 400, "bad_request", "attributes need a name and a parent");
  }
  const std::string name = attributes["name"];
  const std::string parent = attributes["parent"]["id"];
  auto p = items_.find(parent);
  if (p == items_.end() || p->second.type != "folder") return error(res, 404, "not_found", "parent");
  if (!valid_name(name)) return error(res, 400, "item_name_invalid");
  if (name_taken(parent, name, "")) return error(res, 409, "item_name_in_use");
  Item item;
  item.id = new_id();
  item.type = "file";
  item.name = name;
  item.parent = parent;
  item.data = r.parts[1].content;
  item.content_modified_at = modified;
  items_[item.id] = item;
  events_.push_back({"ITEM_UPLOAD", item.id});
  // Uploads answer 201 with the new item inside a one-entry list, not as a bare object.
  res.status = 201;
  res.set_content(json{{"total_count", 1}, {"entries", json::array({json::parse(resource(item))})}}.dump(),
                  "application/json");
}

}  // namespace fmtest
