/*
 * Serves a fake Swift object store and its three sign-in flows from one handler, with all state
 * kept in memory. The constructor sends GET, PUT, POST and DELETE for any path to handle. handle
 * records each request, answers the v1, Keystone and OAuth token endpoints itself, and checks the
 * token before passing paths under the account to storage. Each container maps names to a sorted
 * object map, so listings are built by walking ordered map bounds. One mutex guards containers,
 * tokens, the request log, the token counter and the listing limit: handle holds it for the whole
 * request, and each test-side accessor takes it too.
 */
#include "fmfs/objectstore/swift_fake.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_support.h"

namespace fmtest {
namespace {

using json = nlohmann::json;

constexpr char kAccountPath[] = "/v1/AUTH_test";
constexpr char kTime[] = "2024-05-01T10:00:00.000000";

// Compares only the first prefix.size() characters, so an empty prefix matches any text and a
// prefix longer than the text never matches.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

SwiftFake::SwiftFake() {
  // One lambda serves every method, so routing by path and method happens inside handle rather
  // than in the server's route table.
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  // Idle connections close after one second, which keeps clients from holding server threads
  // between tests.
  http.set_keep_alive_timeout(1);
  http.Get(".*", plain);
  http.Delete(".*", plain);
  http.Put(".*", plain);
  http.Post(".*", plain);
  // Started only after every route is registered, so no request can arrive before its handler
  // exists.
  server_.start();
}

void SwiftFake::add_container(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // operator[] creates an empty container when the name is new and leaves an existing one and its
  // objects untouched.
  containers_[name];
}

void SwiftFake::put_object(const std::string& container, const std::string& name, const std::string& data,
                           const std::string& content_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the container if needed and replaces any object of the same name.
  containers_[container][name] = Object{data, content_type};
}

std::optional<SwiftFake::Object> SwiftFake::object(const std::string& container, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto c = containers_.find(container);
  if (c == containers_.end()) return std::nullopt;
  auto o = c->second.find(name);
  if (o == c->second.end()) return std::nullopt;
  return o->second;
}

std::vector<std::string> SwiftFake::object_names(const std::string& container) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  // operator[] inserts an empty container when the name is unknown, so the result is empty and
  // that container then appears in account listings.
  for (const auto& [name, o] : containers_[container]) names.push_back(name);
  return names;
}

void SwiftFake::set_listing_limit(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
}

void SwiftFake::expire_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.clear();
}

int SwiftFake::tokens_issued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return issued_;
}

std::vector<SwiftFake::Request> SwiftFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void SwiftFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::string SwiftFake::issue_token() {
  // The counter is shared by the v1, Keystone and credentials flows, so tokens_issued counts
  // sign-ins of every kind. The caller must hold mutex_; only handle calls this.
  std::string token = "AUTH_tk" + std::to_string(++issued_);
  tokens_.insert(token);
  return token;
}

void SwiftFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request r;
  r.method = req.method;
  // Example: "/v1/AUTH_test/big?marker=obj-09999" is logged as "/v1/AUTH_test/big", with the
  // marker kept in query.
  r.target = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.token = req.get_header_value("X-Auth-Token");
  r.copy_from = req.get_header_value("X-Copy-From");
  r.content_type = req.get_header_value("Content-Type");
  // Every request is logged before any check, so refused sign-ins and 401 storage calls appear in
  // requests() too.
  requests_.push_back(r);

  if (r.target == "/auth/v1.0" && req.method == "GET") {
    if (req.get_header_value("X-Auth-User") != kUser || req.get_header_value("X-Auth-Key") != kKey) {
      res.status = 401;
      return;
    }
    const std::string token = issue_token();
    res.set_header("X-Auth-Token", token);
    res.set_header("X-Storage-Token", token);
    res.set_header("X-Storage-Url", storage_url());
    res.status = 200;
    return;
  }
  if (r.target == "/v2.0/tokens" && req.method == "POST") {
    // Parsing without exceptions turns a malformed body into a non-object value, which leaves
    // creds null and ends in 401.
    json body = json::parse(req.body, nullptr, false);
    const json* creds = body.is_object() && body.contains("auth") && body["auth"].contains("passwordCredentials")
                            ? &body["auth"]["passwordCredentials"]
                            : nullptr;
    if (!creds || creds->value("username", "") != kUser || creds->value("password", "") != kKey ||
        body["auth"].value("tenantName", "") != kTenant) {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"title":"Unauthorized"}})", "application/json");
      return;
    }
    // The endpoint from another region comes first, so a client that takes the first object-store
    // endpoint gets the wrong URL instead of the one for kRegion.
    json endpoints = json::array({{{"region", "Elsewhere"}, {"publicURL", base() + "/v1/AUTH_elsewhere"}},
                                  {{"region", kRegion}, {"publicURL", storage_url()}}});
    json reply = {{"access",
                   {{"token", {{"id", issue_token()}, {"expires", "2099-01-01T00:00:00Z"}}},
                    {"serviceCatalog",
                     json::array({{{"type", "identity"}, {"name", "keystone"}, {"endpoints", json::array()}},
                                  {{"type", "object-store"}, {"name", "swift"}, {"endpoints", endpoints}}})}}}};
    res.set_content(reply.dump(), "application/json");
    return;
  }
  if (r.target == "/oauth/token/" && req.method == "POST") {
    if (req.get_param_value("grant_type") != "refresh_token" ||
        req.get_param_value("refresh_token") != kRefreshToken) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    // The access token only reflects the current counter and issues no Swift token; the
    // credentials call below checks just its "Bearer hubic-access-" prefix.
    res.set_content(json{{"access_token", "hubic-access-" + std::to_string(issued_)}, {"expires_in", 21600},
                         {"token_type", "Bearer"}}
                        .dump(),
                    "application/json");
    return;
  }
  if (r.target == "/1.0/account/credentials" && req.method == "GET") {
    if (!starts_with(req.get_header_value("Authorization"), "Bearer hubic-access-")) {
      res.status = 401;
      return;
    }
    res.set_content(json{{"token", issue_token()}, {"endpoint", storage_url()}, {"expires", "2099-01-01T00:00:00+01:00"}}
                        .dump(),
                    "application/json");
    return;
  }
  if (starts_with(r.target, kAccountPath)) {
    // A token missing from tokens_ gets 401, including every token handed out before expire_tokens
    // emptied the set.
    if (!tokens_.count(r.token)) {
      res.status = 401;
      res.set_content("<html><h1>Unauthorized</h1></html>", "text/html");
      return;
    }
    // sizeof counts the terminating NUL, so the 13 path characters are cut off. For example,
    // "/v1/AUTH_test/docs/a%20b" is passed on as "/docs/a%20b".
    return storage(r.target.substr(sizeof(kAccountPath) - 1), req, res);
  }
  res.status = 404;
}

void SwiftFake::storage(const std::string& account_path, const httplib::Request& req, httplib::Response& res) {
  // account_path: "", "/", "/<container>" or "/<container>/<object>", escaped.
  std::string rest = account_path.empty() ? "" : account_path.substr(1);
  size_t slash = rest.find('/');
  // The path is split at the first slash before decoding, so for
  // "/docs/my%20folder/report%201.pdf" the container is "docs" and the name is "my folder/report
  // 1.pdf", inner slashes included.
  const std::string container = httplib::detail::decode_url(rest.substr(0, slash), false);
  const std::string name = slash == std::string::npos ? "" : httplib::detail::decode_url(rest.substr(slash + 1), false);
  const std::string marker = req.get_param_value("marker");
  int limit = limit_;
  // A limit sent with the request can lower the configured limit but never raise it.
  if (req.has_param("limit")) limit = std::min(limit, std::stoi(req.get_param_value("limit")));

  if (container.empty()) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    json list = json::array();
    // upper_bound starts strictly after the marker, so each page resumes past the last container
    // of the one before. An empty marker starts from the first container.
    for (auto it = containers_.upper_bound(marker); it != containers_.end() && static_cast<int>(list.size()) < limit; ++it) {
      int64_t bytes = 0;
      for (const auto& [n, o] : it->second) bytes += static_cast<int64_t>(o.data.size());
      list.push_back({{"name", it->first}, {"count", it->second.size()}, {"bytes", bytes}});
    }
    if (list.empty()) {
      // An empty page gets 204 with no body, which is what a paging client sees once it has passed
      // the last entry.
      res.status = 204;
      return;
    }
    res.set_content(list.dump(), "application/json; charset=utf-8");
    return;
  }
  if (name.empty()) {
    if (req.method == "PUT") {
      // The status is chosen before operator[] inserts the name: 201 for a new container, 202 for
      // one that already exists.
      res.status = containers_.count(container) ? 202 : 201;
      containers_[container];
      return;
    }
    auto c = containers_.find(container);
    if (c == containers_.end()) {
      res.status = 404;
      return;
    }
    if (req.method == "DELETE") {
      if (!c->second.empty()) {
        res.status = 409;
        return;
      }
      containers_.erase(c);
      res.status = 204;
      return;
    }
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    const std::string prefix = req.get_param_value("prefix");
    const std::string delimiter = req.get_param_value("delimiter");
    json list = json::array();
    auto& objects = c->second;
    // With marker "2020/raw/" and prefix "2020/", this resumes after the marker. With no marker,
    // or one sorting before the prefix, it starts at the first name at or after the prefix.
    auto it = !marker.empty() && marker >= prefix ? objects.upper_bound(marker) : objects.lower_bound(prefix);
    while (it != objects.end() && static_cast<int>(list.size()) < limit) {
      const std::string& n = it->first;
      // Names sharing a prefix are contiguous in the sorted map, so the first name without the
      // prefix ends the listing.
      if (!starts_with(n, prefix)) break;
      // The search starts after the prefix, so delimiters inside the prefix itself do not cut
      // names into folders.
      size_t cut = delimiter.empty() ? std::string::npos : n.find(delimiter, prefix.size());
      if (cut != std::string::npos) {
        std::string dir = n.substr(0, cut + delimiter.size());
        // A page that resumes at a subdir marker would otherwise list that subdir a second time.
        if (dir != marker) list.push_back({{"subdir", dir}});
        // Past every object under this folder.
        std::string after = n.substr(0, cut) + static_cast<char>(delimiter[0] + 1);
        // Example with delimiter "/": "2020/raw/1.cr2" gives after = "2020/raw0", and '0' follows
        // '/', so every "2020/raw/..." name is skipped.
        it = objects.lower_bound(after);
        continue;
      }
      // Every object reports the same fixed hash and modification time, whatever its data.
      list.push_back({{"name", n}, {"bytes", it->second.data.size()}, {"hash", "d41d8cd98f00b204e9800998ecf8427e"},
                      {"last_modified", kTime}, {"content_type", it->second.content_type}});
      ++it;
    }
    if (list.empty()) {
      res.status = 204;
      return;
    }
    res.set_content(list.dump(), "application/json; charset=utf-8");
    return;
  }
  auto c = containers_.find(container);
  if (c == containers_.end()) {
    res.status = 404;
    return;
  }
  if (req.method == "PUT") {
    Object o;
    const std::string copy_from = req.get_header_value("X-Copy-From");
    if (!copy_from.empty()) {
      std::string source = httplib::detail::decode_url(copy_from, false);
      // X-Copy-From is "/container/object". The leading slash is dropped, and the text is split at
      // the first remaining slash.
      if (!source.empty() && source[0] == '/') source = source.substr(1);
      size_t s = source.find('/');
      auto sc = s == std::string::npos ? containers_.end() : containers_.find(source.substr(0, s));
      if (sc == containers_.end() || !sc->second.count(source.substr(s + 1))) {
        res.status = 404;
        return;
      }
      o = sc->second[source.substr(s + 1)];
      // A copy keeps the source's data and content type unless the PUT carries its own
      // Content-Type.
      if (req.has_header("Content-Type")) o.content_type = req.get_header_value("Content-Type");
    } else {
      o.data = req.body;
      o.content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
    }
    // Replaces any object already stored under the name; the target container must exist, or the
    // PUT got 404 above.
    c->second[name] = o;
    res.status = 201;
    return;
  }
  auto it = c->second.find(name);
  if (it == c->second.end()) {
    res.status = 404;
    return;
  }
  if (req.method == "DELETE") {
    c->second.erase(it);
    res.status = 204;
    return;
  }
  if (req.method == "GET") {
    res.set_content(it->second.data, it->second.content_type.c_str());  // ranges applied by the server
    return;
  }
  // Methods other than PUT, DELETE and GET on an existing object end here.
  res.status = 405;
}

}  // namespace fmtest
