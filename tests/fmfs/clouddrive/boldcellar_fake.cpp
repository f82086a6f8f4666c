/*
 * Serves a fake cloud-drive HTTP API from an in-memory tree of items keyed by absolute path, all
 * guarded by one mutex. Every request passes through handle, which records it, answers the token
 * grant, demands the current bearer token, hands out any queued canned reply, and only then routes
 * to listing, batch folder creation, upload, read, move, deletion or the activity feed. Each
 * change made through a request appends an entry built by resource to the activity list, whose
 * index serves as the feed cursor. Tests seed and inspect the tree through put and item, which
 * take the same mutex as the handlers.
 */
#include "fmfs/clouddrive/boldcellar_fake.h"

#include <cctype>

namespace fmtest {
namespace {

using json = nlohmann::json;

// Both prefixes are matched against the request path without its query. kContents starts with
// kFiles, so handle tests it first; its uploads, reads and deletions never reach the listing and
// move branch.
constexpr char kFiles[] = "/api/v2/files";
constexpr char kContents[] = "/api/v2/files/boldcellar";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"error", message}});
}

// An absolute path from a request's escaped path: decoded, no trailing "/", "/" for the top.
std::string normal(const std::string& escaped) {
  // The false argument leaves '+' as it is, so only percent escapes are decoded. Trailing slashes
  // are then dropped so that "/a/" and "/a" name the same item. An empty path, as from a request
  // for the bare prefix, becomes the top.
  std::string path = httplib::detail::decode_url(escaped, false);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path.empty() ? "/" : path;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // Meant for paths starting with "/": "/a" gives "/" because its slash is at index 0, and "/a/b"
  // gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Text after the last slash: "/a/b.txt" gives "b.txt", and "/" gives the empty name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

BoldcellarFake::BoldcellarFake() {
  // The top exists from the start with id 1. Items added later take ids from next_id_, which
  // begins at 100, so they never collide with it.
  items_["/"] = Item{true, "", 1, 1600000000, false};
  // Every method and path goes to handle, which does its own routing and locking.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  keep_form_bodies_raw(http);
  http.Get(".*", plain);
  http.Post(".*", plain);
  http.Put(".*", plain);
  http.Delete(".*", plain);
  // Started only after the top item and every handler are in place, so no request sees a server
  // without them.
  server_.start();
}

void BoldcellarFake::put(const std::string& path, bool folder, const std::string& data, int64_t mtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Putting an existing path gives it a fresh id, unlike an upload over it. No activity entry is
  // made, so seeding never shows in the feed.
  items_[path] = Item{folder, data, next_id_++, mtime, false};
}

std::optional<BoldcellarFake::Item> BoldcellarFake::item(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(path);
  if (it == items_.end()) return std::nullopt;
  // The copy outlives the lock, so a test can read it while handlers keep running.
  return it->second;
}

void BoldcellarFake::add_activity(const std::string& operation, const json& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry is queued as given, so it need not match any item in the tree.
  activity_.push_back({{"Operation", operation}, {"File", file}});
}

void BoldcellarFake::push_reply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replies are served first in, first out, one per authorized request, before any routing.
  replies_.emplace_back(status, body);
}

void BoldcellarFake::clear_replies() {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
}

std::vector<BoldcellarFake::Request> BoldcellarFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void BoldcellarFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Callers already hold mutex_. at() requires the item and, below the top, its parent to exist. The
// etag joins id and size: id 101 holding 3 bytes gives "e101-3".
json BoldcellarFake::resource(const std::string& path) const {
  const Item& i = items_.at(path);
  json r = {{"name", path == "/" ? "" : name_of(path)},
            {"folder", i.folder},
            {"id", i.id},
            {"parent_id", path == "/" ? 0 : items_.at(parent_of(path)).id},
            {"path", path},
            {"mtime", i.mtime},
            {"etag", "e" + std::to_string(i.id) + "-" + std::to_string(i.data.size())}};
  if (!i.folder) r["size"] = i.data.size();
  if (i.symlink) r["symlink"] = true;
  return r;
}

void BoldcellarFake::record(const std::string& operation, const std::string& path) {
  // Builds the entry from the tree as it is now. A deletion must therefore be recorded before the
  // item goes, and a move after the item arrives.
  activity_.push_back({{"Operation", operation}, {"File", resource(path)}});
}

void BoldcellarFake::token(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != kRefreshToken || req.get_param_value("client_id").empty() ||
      req.get_param_value("client_secret").empty()) {
    reply_json(res, 400, {{"error", "invalid_grant"}});
    return;
  }
  // Each grant replaces the token, so only the newest is accepted: after the second grant
  // "bc-access-2" works and "bc-access-1" gets 401.
  ++grants_;
  access_token_ = "bc-access-" + std::to_string(grants_);
  reply_json(res, 200, {{"access_token", access_token_}, {"expires_in", 3600}, {"token_type", "bearer"}});
}

void BoldcellarFake::handle(const httplib::Request& req, httplib::Response& res) {
  // The lock is held for the whole request, so handlers run one at a time and each request changes
  // the tree and feed as one step.
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests are recorded before any check, so tests also see token requests and refused ones.
  Request r = record_request(req);
  requests_.push_back(r);

  if (req.method == "POST" && r.target == "/oauth/token") return token(req, res);
  if (access_token_.empty() || req.get_header_value("Authorization") != "Bearer " + access_token_) {
    error(res, 401, "invalid_token");
    return;
  }
  // Canned replies come only after the token check, so a request without the current token gets
  // 401 and leaves the queue untouched.
  if (!replies_.empty()) {
    auto [status, body] = replies_.front();
    replies_.pop_front();
    res.status = status;
    res.set_content(body, "application/json");
    return;
  }
  if (r.target == "/api/v2/activity" && req.method == "GET") {
    // The cursor is the index of the first unseen entry. With five entries, cursor "2" returns
    // entries 2 to 4 and the new cursor "5". A cursor past the end returns nothing, along with the
    // current length.
    const std::string cursor = req.get_param_value("activityCursor");
    if (cursor.empty() || cursor.find_first_not_of("0123456789") != std::string::npos)
      return error(res, 400, "bad cursor");
    json contents = json::array();
    for (size_t i = std::stoul(cursor); i < activity_.size(); ++i) contents.push_back(activity_[i]);
    reply_json(res, 200, {{"activityCursor", std::to_string(activity_.size())}, {"contents", contents}});
    return;
  }
  if (r.target == "/api/v2/mkdir_batch" && req.method == "POST") {
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails the array
    // check.
    json batch = json::parse(req.body, nullptr, false);
    if (!batch.is_array()) return error(res, 400, "bad batch");
    json made = json::array();
    for (const json& f : batch) {
      if (!f.is_object() || !f.contains("name") || !f.contains("parent_id") || !f.contains("modified_at") ||
          !f["modified_at"].is_string())
        return error(res, 400, "bad folder");
      // parent_id carries the parent's path, not a numeric id.
      const std::string parent = normal(f["parent_id"].get<std::string>());
      if (!items_.count(parent) || !items_[parent].folder) return error(res, 404, "no such folder");
      const std::string path = (parent == "/" ? "" : parent) + "/" + f["name"].get<std::string>();
      // Folders are made one by one, so a later bad or existing entry answers an error while the
      // earlier folders stay made and recorded.
      if (items_.count(path)) return error(res, 409, "exists");
      items_[path] = Item{true, "", next_id_++, std::stoll(f["modified_at"].get<std::string>()), false};
      record("mkdir", path);
      made.push_back(resource(path));
    }
    reply_json(res, 200, {{"contents", made}});
    return;
  }
  // The boundary check keeps a target such as the prefix followed by more letters out of this
  // branch. A GET with verb goes on to the listing branch instead.
  if (starts_with(r.target, kContents) &&
      (r.target.size() == sizeof kContents - 1 || r.target[sizeof kContents - 1] == '/') &&
      !(req.method == "GET" && req.has_param("verb"))) {
    const std::string path = normal(r.target.substr(sizeof kContents - 1));
    if (req.method == "POST") {
      if (!r.form_ok) return error(res, 400, "not a multipart form");
      return upload(path, r, res);
    }
    auto it = items_.find(path);
    // The top can be neither read nor deleted here.
    if (it == items_.end() || path == "/") return error(res, 404, "not found");
    if (req.method == "GET" && req.get_param_value("alt") == "media" && !it->second.folder) {
      res.set_content(it->second.data, "application/octet-stream");  // ranges applied by the server
      return;
    }
    if (req.method == "DELETE") {
      // Recorded first, since resource needs the item and its parent still present.
      record("delete", path);
      for (auto i = items_.begin(); i != items_.end();) {
        // The added slash keeps "/ab" when "/a" is deleted, while removing everything below "/a".
        if (i->first == path || starts_with(i->first, path + "/")) {
          i = items_.erase(i);
        } else {
          ++i;
        }
      }
      reply_json(res, 200, json::object());
      return;
    }
    // Reads of folders, and GETs without alt=media, end here.
    return error(res, 405, "method not allowed");
  }
  if (starts_with(r.target, kFiles)) {
    const std::string path = normal(r.target.substr(sizeof kFiles - 1));
    // Children are found by scanning every item for a matching parent, so the listing comes in map
    // order, sorted by path.
    if (req.method == "GET" && req.get_param_value("verb") == "ls") {
      auto it = items_.find(path);
      if (it == items_.end() || !it->second.folder) return error(res, 404, "not found");
      json contents = json::array();
      for (const auto& [p, i] : items_)
        if (p != "/" && parent_of(p) == path) contents.push_back(resource(p));
      reply_json(res, 200, {{"contents", contents}});
      return;
    }
    if (req.method == "PUT" && req.get_param_value("op") == "move") {
      // The request path is the destination; the source comes from srcpath.
      const std::string from = normal(req.get_param_value("srcpath"));
      if (!items_.count(from) || from == "/") return error(res, 404, "not found");
      if (!items_.count(parent_of(path))) return error(res, 404, "no such folder");
      // Moved items are gathered apart and inserted only after the scan, so their new keys are not
      // met again while erasing. Ids are kept: moving "/a" to "/d/b" turns "/a/x" into "/d/b/x".
      std::map<std::string, Item> moved;
      for (auto i = items_.begin(); i != items_.end();) {
        if (i->first == from || starts_with(i->first, from + "/")) {
          moved[path + i->first.substr(from.size())] = i->second;
          i = items_.erase(i);
        } else {
          ++i;
        }
      }
      // Items already at a destination key are replaced.
      for (auto& [p, i] : moved) items_[p] = i;
      record("move", path);
      reply_json(res, 200, resource(path));
      return;
    }
    return error(res, 400, "unknown verb");
  }
  error(res, 404, "no such route");
}

void BoldcellarFake::upload(const std::string& path, const Request& r, httplib::Response& res) {
  if (!r.form.count("file") || !r.form.count("attributes")) return error(res, 400, "missing part");
  const FormField& file = r.form.at("file");
  // The form's file name arrives percent-encoded and must decode to the path's last name: "my
  // %22link%22" matches the path ending in my "link".
  if (httplib::detail::decode_url(file.filename, false) != name_of(path)) return error(res, 400, "file name differs from the path");
  json attributes = json::parse(r.form.at("attributes").content, nullptr, false);
  if (!attributes.is_object() || !attributes.contains("modified_at") || !attributes["modified_at"].is_string())
    return error(res, 400, "bad attributes");
  const std::string parent = parent_of(path);
  if (!items_.count(parent) || !items_[parent].folder) return error(res, 404, "no such folder");
  const bool existed = items_.count(path) != 0;
  // operator[] creates the item when it is new. An existing item keeps its id, so a rewrite stays
  // the same file in listings and etags.
  Item& i = items_[path];
  if (!existed) i.id = next_id_++;
  i.folder = false;
  i.data = file.content;
  i.mtime = std::stoll(attributes["modified_at"].get<std::string>());
  // Only the string "true" marks a link; an absent member counts as not a link.
  i.symlink = attributes.value("symlink", "") == "true";
  record(existed ? "update" : "create", path);
  reply_json(res, 200, resource(path));
}

}  // namespace fmtest
