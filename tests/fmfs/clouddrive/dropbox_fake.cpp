/*
 * An in-process fake of the Dropbox HTTP API for tests. It runs two httplib servers: one for RPC
 * calls and the OAuth token, and one for content (uploads, upload sessions and downloads). Both
 * share one state guarded by mutex_: tree_, keyed by lowercased path, holds folders and files
 * whose bytes live in blob files under store_; changes_ is an append-only change log that feed
 * cursors index into; sessions_ holds open upload sessions. Every request is logged by arrived and
 * completed by answered, so tests can inspect what the client sent. Each request except the token
 * call must pass admitted before it touches state.
 */
#include "fmfs/clouddrive/dropbox_fake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fmtest {
namespace {

using json = nlohmann::json;

// Request bodies up to this many bytes are copied into the request log; larger ones are logged
// without a body.
constexpr size_t kKeptBody = 65536;

// tree_ keys are built with this so lookups ignore case. The unsigned char cast keeps bytes above
// 127 from reaching tolower as negative values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "/a/b" gives "/a"; "/a" gives "" (the top folder, slash at index 0); a string without any slash
// also gives "".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// With no slash, npos + 1 wraps to 0, so the whole string is returned.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// If text is shorter than prefix, compare sees the shorter text and reports a mismatch.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// An error reply as the service writes them: 409 with a summary and a tagged error object.
void error(httplib::Response& res, int status, const std::string& summary) {
  res.status = status;
  // The tag is the summary up to its first '/': "path/not_found" gives tag "path" and summary
  // "path/not_found/..".
  const std::string tag = summary.substr(0, summary.find('/'));
  res.set_content(json{{"error_summary", summary + "/.."}, {"error", {{".tag", tag}}}}.dump(), "application/json");
}

// Malformed calls are answered with 400 and plain text rather than JSON.
void bad_request(httplib::Response& res, const std::string& text) {
  res.status = 400;
  res.set_content("Error in call to API function: " + text, "text/plain; charset=utf-8");
}

// "" (the top folder) or "/a/b": no "//", no final "/". The message names what is wrong.
std::string path_problem(const std::string& path, bool top_allowed) {
  // An empty result means the path is acceptable. For example, "/a/" and "a/b" are malformed_path,
  // "/x/~$tmp" is disallowed_name, and "" passes only when top_allowed is set.
  if (path.empty()) return top_allowed ? "" : "malformed_path";
  if (path[0] != '/' || path.back() == '/' || path.find("//") != std::string::npos) return "malformed_path";
  if (path.find("/~$") != std::string::npos) return "disallowed_name";
  return "";
}

}  // namespace

// The api server sends /oauth2/token to token and every other POST to rpc. The content server uses
// the ContentReader overload, so the handler runs before the body is read and can stream it.
// Keep-alive is limited to one second.
DropboxFake::DropboxFake() {
  httplib::Server& api = api_.http();
  api.set_keep_alive_timeout(1);
  api.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/oauth2/token") return token(req, res);
    rpc(req, res);
  });
  httplib::Server& content = content_.http();
  content.set_keep_alive_timeout(1);
  content.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    this->content(req, res, reader);
  });
  // Both servers start only after their routes are registered.
  api_.start();
  content_.start();
}

DropboxFake::~DropboxFake() = default;

// --- test hooks -------------------------------------------------------------------------------

std::string DropboxFake::new_blob() { return (store_.path() / ("blob-" + std::to_string(++ids_))).string(); }

// Walks from the parent of path up to the top folder, creating each missing folder with a fresh id
// and logging it as a change. For "/a/b/c.txt" it handles "/a/b" first, then "/a". An existing
// ancestor does not stop the walk. The caller must hold mutex_.
void DropboxFake::make_parents(const std::string& path) {
  for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) {
    if (tree_.count(lower(p))) continue;
    Entry e;
    e.folder = true;
    e.path_display = p;
    e.id = "id:" + std::to_string(++ids_);
    tree_[lower(p)] = e;
    changes_.push_back(metadata(e));
  }
}

// Seeds a file the same way an upload commits one and returns its id. Commit errors are written
// into a discarded response; a refused path throws after commit has removed the blob.
std::string DropboxFake::put_file(const std::string& path, const std::string& data, const std::string& client_modified) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string blob = new_blob();
  write_file(blob, data);
  Sha1 sha;
  sha.update(data.data(), data.size());
  httplib::Response ignored;
  const json m = commit(path, blob, data.size(), sha.hex(), client_modified, ignored);
  if (!m.is_object()) throw std::invalid_argument("the Dropbox fake refuses the path " + path);
  return m.value("id", "");
}

void DropboxFake::add_folder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The appended "/x" makes path itself the deepest parent, so the folder and its missing
  // ancestors are created without any "/x" entry.
  make_parents(path + "/x");
}

void DropboxFake::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_subtree(path);
}

void DropboxFake::set_read_only(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // tree_.at throws std::out_of_range for an unknown path.
  tree_.at(lower(path)).read_only = true;
}

std::optional<DropboxFake::File> DropboxFake::file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tree_.find(lower(path));
  // Folders and absent paths both give nullopt.
  if (it == tree_.end() || it->second.folder) return std::nullopt;
  const Entry& e = it->second;
  return File{e.path_display, e.id, e.size, e.sha1, e.client_modified};
}

std::string DropboxFake::contents(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Throws std::out_of_range for an unknown path.
  return read_file(tree_.at(lower(path)).blob);
}

std::vector<std::string> DropboxFake::paths() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, e] : tree_) out.push_back(e.path_display);
  return out;
}

void DropboxFake::set_page_size(int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_size_ = size;
}

void DropboxFake::set_namespace(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  namespace_ = id;
}

void DropboxFake::set_space(uint64_t used, uint64_t allocated) {
  std::lock_guard<std::mutex> lock(mutex_);
  used_ = used;
  allocated_ = allocated;
}

void DropboxFake::fail_append(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Makes the n-th counted append from now answer 500. Example: appends_ = 4 and n = 2 set
  // failing_append_ = 6, so the next append passes and the one after it fails. Only appends that
  // pass the session and offset checks are counted.
  failing_append_ = appends_ + n;
}

void DropboxFake::override_reply(const std::string& route, int status, const std::string& body, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier override for the route. admitted serves this reply once per authorized
  // call on either server until times runs out. A times of 1 or less is served once.
  overrides_[route] = Override{status, body, times};
}

// content calls the hook with the route outside the lock and before the body is read, so a hook
// may call the locking test hooks.
void DropboxFake::on_content_request(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_hook_ = std::move(hook);
}

void DropboxFake::expire_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens granted earlier no longer match in admitted, so the client must refresh.
  access_token_ = "expired";
}

int DropboxFake::token_grants() {
  std::lock_guard<std::mutex> lock(mutex_);
  return grants_;
}

int DropboxFake::open_sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(sessions_.size());
}

std::vector<DropboxFake::Request> DropboxFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy so the caller can read it after the lock is released.
  return requests_;
}

// No lock here, because requests() takes it.
std::vector<std::string> DropboxFake::routes() {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.route);
  return out;
}

void DropboxFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// --- tree -------------------------------------------------------------------------------------

json DropboxFake::metadata(const Entry& e) const {
  // Files also get size, client_modified, a fixed server_modified, and a rev made from the
  // counter: rev 3 gives "01503". Read-only entries add sharing_info.
  json m = {{".tag", e.folder ? "folder" : "file"},
            {"name", name_of(e.path_display)},
            {"id", e.id},
            {"path_display", e.path_display},
            {"path_lower", lower(e.path_display)}};
  if (!e.folder) {
    m["size"] = e.size;
    m["client_modified"] = e.client_modified;
    m["server_modified"] = kTime;
    m["rev"] = "0150" + std::to_string(e.rev);
  }
  if (e.read_only) m["sharing_info"] = {{"read_only", true}, {"parent_shared_folder_id", "84528192421"}};
  return m;
}

// The caller must hold mutex_. commit takes ownership of blob. On a bad path or a folder at the
// path, it removes the blob, writes a 409 into res and returns null JSON. Otherwise it replaces
// any earlier blob, keeps the existing id across overwrites, bumps rev and logs the change.
json DropboxFake::commit(const std::string& path, const std::string& blob, uint64_t size, const std::string& sha1,
                         const std::string& client_modified, httplib::Response& res) {
  const std::string problem = path_problem(path, false);
  if (!problem.empty()) {
    std::filesystem::remove(blob);
    error(res, 409, "path/" + problem);
    return json();
  }
  auto it = tree_.find(lower(path));
  if (it != tree_.end() && it->second.folder) {
    std::filesystem::remove(blob);
    error(res, 409, "path/conflict/folder");
    return json();
  }
  make_parents(path);
  // operator[] creates a default Entry for a new path. An empty id marks a new entry, which gets a
  // fresh id below.
  Entry& e = tree_[lower(path)];
  if (!e.blob.empty()) std::filesystem::remove(e.blob);
  if (e.id.empty()) e.id = "id:" + std::to_string(++ids_);
  // Overwriting "/a.txt" with "/A.txt" keeps the entry and its id but takes the new spelling.
  e.path_display = path;
  e.blob = blob;
  e.size = size;
  e.sha1 = sha1;
  e.client_modified = client_modified;
  ++e.rev;
  json m = metadata(e);
  changes_.push_back(m);
  return m;
}

// Removes the entry and every key under key + "/", so deleting "/a" leaves "/ab" in place. Each
// removed entry's blob is deleted and a "deleted" change is logged. An unknown path removes
// nothing.
void DropboxFake::erase_subtree(const std::string& path) {
  const std::string key = lower(path);
  for (auto it = tree_.begin(); it != tree_.end();) {
    if (it->first == key || starts_with(it->first, key + "/")) {
      if (!it->second.blob.empty()) std::filesystem::remove(it->second.blob);
      changes_.push_back({{".tag", "deleted"},
                          {"name", name_of(it->second.path_display)},
                          {"path_display", it->second.path_display},
                          {"path_lower", it->first}});
      it = tree_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- requests ---------------------------------------------------------------------------------

uint64_t DropboxFake::arrived(const std::string& host, const httplib::Request& req) {
  // The caller must hold mutex_. The returned serial lets answered find this record later and fill
  // in the outcome.
  Request r;
  r.serial = ++serial_;
  r.host = host;
  r.route = req.path;
  r.authorization = req.get_header_value("Authorization");
  r.has_content_type = req.has_header("Content-Type");
  r.content_type = req.get_header_value("Content-Type");
  r.arg = req.get_header_value("Dropbox-API-Arg");
  r.has_path_root = req.has_header("Dropbox-API-Path-Root");
  r.path_root = req.get_header_value("Dropbox-API-Path-Root");
  r.content_length = req.get_header_value("Content-Length");
  r.transfer_encoding = req.get_header_value("Transfer-Encoding");
  r.range = req.get_header_value("Range");
  if (req.body.size() <= kKeptBody) r.body = req.body;
  requests_.push_back(r);
  return r.serial;
}

// Searches from the newest record, because the one being answered was logged moments earlier. A
// status of -1 means the handler never set one, and httplib then sends 200.
void DropboxFake::answered(uint64_t serial, const httplib::Response& res, uint64_t received, const std::string& sha1) {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->serial != serial) continue;
    it->received = received;
    it->sha1 = sha1;
    it->status = res.status == -1 ? 200 : res.status;  // the server's default
    return;
  }
}

void DropboxFake::token(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  // All four form fields must match the fake's constants.
  if (req.get_param_value("grant_type") != "refresh_token" || req.get_param_value("refresh_token") != kRefreshToken ||
      req.get_param_value("client_id") != kClientId || req.get_param_value("client_secret") != kClientSecret) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"refresh token is invalid or revoked"})",
                    "application/json");
  } else {
    // Each grant mints a new token "dbx-access-N", and the previous token stops working.
    ++grants_;
    access_token_ = "dbx-access-" + std::to_string(grants_);
    res.set_content(json{{"access_token", access_token_}, {"expires_in", 14400}, {"token_type", "bearer"}}.dump(),
                    "application/json");
  }
  // Token calls bypass arrived, so the record has no serial and only host, route and status.
  Request r;
  r.host = "api";
  r.route = req.path;
  r.status = res.status;
  requests_.push_back(r);
}

// The caller must hold mutex_. The checks run in order: bearer token, path-root header, then any
// override. An override is therefore consumed only by authorized requests. On false, res already
// holds the reply.
bool DropboxFake::admitted(const httplib::Request& req, httplib::Response& res) {
  if (access_token_.empty() || req.get_header_value("Authorization") != "Bearer " + access_token_) {
    res.status = 401;
    res.set_content(R"({"error_summary":"invalid_access_token/..","error":{".tag":"invalid_access_token"}})",
                    "application/json");
    return false;
  }
  if (req.has_header("Dropbox-API-Path-Root")) {
    // The non-throwing parse gives a discarded value on bad JSON, and that fails the is_object
    // check.
    json root = json::parse(req.get_header_value("Dropbox-API-Path-Root"), nullptr, false);
    if (!root.is_object() || root.value(".tag", "") != "namespace_id" || !root.contains("namespace_id")) {
      bad_request(res, "Invalid value in HTTP header \"Dropbox-API-Path-Root\"");
      return false;
    }
    // With no namespace set, any namespace_id other than an empty string is refused with 422.
    if (root["namespace_id"] != namespace_) {
      res.status = 422;
      res.set_content(R"({"error_summary":"no_permission/..","error":{".tag":"no_permission"}})", "application/json");
      return false;
    }
  }
  auto o = overrides_.find(req.path);
  if (o != overrides_.end()) {
    res.status = o->second.status;
    res.set_content(o->second.body, "application/json");
    if (--o->second.times <= 0) overrides_.erase(o);
    return false;
  }
  return true;
}

// The lock is held for the whole call. The destructor of Record runs after every return path, once
// res is final, so the log gets the status actually sent.
void DropboxFake::rpc(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct Record {
    DropboxFake* fake;
    uint64_t serial;
    httplib::Response& res;
    ~Record() { fake->answered(serial, res, 0, ""); }
  } recorded{this, arrived("api", req), res};
  if (!admitted(req, res)) return;

  const std::string& route = req.path;
  // These two routes take no argument, so they must carry no Content-Type and an empty body.
  const bool no_argument = route == "/2/users/get_current_account" || route == "/2/users/get_space_usage";
  if (no_argument) {
    if (req.has_header("Content-Type")) {
      return bad_request(res, "Bad HTTP \"Content-Type\" header: \"" + req.get_header_value("Content-Type") +
                                  "\".  Expecting no Content-Type for a call that takes no argument.");
    }
    if (!req.body.empty()) return bad_request(res, "unexpected request body");
    if (route == "/2/users/get_current_account") {
      json account = {{"account_id", "dbid:AAH4f99T0taONIb-OurWxbNQ6ywGRopQngc"},
                      {"email", "franz@example.com"},
                      {"name", {{"display_name", "Franz Ferdinand"}}}};
      // root_info is reported only once a test has set a namespace.
      if (!namespace_.empty()) {
        account["root_info"] = {{".tag", "user"}, {"root_namespace_id", namespace_}, {"home_namespace_id", namespace_}};
      }
      res.set_content(account.dump(), "application/json");
    } else {
      res.set_content(json{{"used", used_}, {"allocation", {{".tag", "individual"}, {"allocated", allocated_}}}}.dump(),
                      "application/json");
    }
    return;
  }
  // Every other route needs a JSON object body.
  if (!starts_with(req.get_header_value("Content-Type"), "application/json")) {
    return bad_request(res, "Bad HTTP \"Content-Type\" header: expecting \"application/json\"");
  }
  const json arg = json::parse(req.body, nullptr, false);
  if (!arg.is_object()) return bad_request(res, "request body: could not decode input as JSON");

  // at() and get<>() throw json::exception for missing or mistyped fields, which becomes 400.
  // std::stoul on a garbled cursor throws a std::logic_error subclass, which becomes a reset.
  try {
    if (route == "/2/files/list_folder") {
      const std::string path = arg.at("path").get<std::string>();
      // Only single-level listings are served.
      if (arg.value("recursive", false)) return bad_request(res, "recursive listings are not served here");
      const std::string problem = path_problem(path, true);
      if (!problem.empty()) return error(res, 409, "path/" + problem);
      if (!path.empty()) {
        auto it = tree_.find(lower(path));
        if (it == tree_.end()) return error(res, 409, "path/not_found");
        if (!it->second.folder) return error(res, 409, "path/not_folder");
      }
      // A listing starts at child 0 of the lowercased folder key; "" is the top folder.
      return list_page(lower(path), 0, res);
    }
    if (route == "/2/files/list_folder/continue") {
      const std::string cursor = arg.at("cursor").get<std::string>();
      // "feed:N" is an index into changes_. For example, "feed:12" resumes at changes_[12].
      if (starts_with(cursor, "feed:")) return feed_page(std::stoul(cursor.substr(5)), res);
      if (starts_with(cursor, "list:")) {
        const size_t colon = cursor.find(':', 5);
        // A list cursor is "list:<next index>:<folder key>", so "list:2:/docs" resumes at the
        // third child of /docs. The colon search starts after "list:", so a folder key may itself
        // contain colons.
        return list_page(cursor.substr(colon + 1), std::stoul(cursor.substr(5, colon - 5)), res);
      }
      return error(res, 409, "reset");
    }
    if (route == "/2/files/list_folder/get_latest_cursor") {
      if (arg.at("path") != "" || arg.value("recursive", false) != true) {
        return bad_request(res, "only the whole account's cursor is served here");
      }
      // The cursor points at the current end of the log, so continuing from it returns only later
      // changes.
      return res.set_content(json{{"cursor", "feed:" + std::to_string(changes_.size())}}.dump(), "application/json");
    }
    if (route == "/2/files/search_v2") {
      // The match is a case-insensitive substring of the entry's name only. Folders match too, and
      // everything comes back in one page.
      const std::string query = lower(arg.at("query").get<std::string>());
      json matches = json::array();
      for (const auto& [key, e] : tree_) {
        if (lower(name_of(e.path_display)).find(query) == std::string::npos) continue;
        matches.push_back({{"match_type", {{".tag", "filename"}}},
                           {"metadata", {{".tag", "metadata"}, {"metadata", metadata(e)}}}});
      }
      return res.set_content(json{{"matches", matches}, {"has_more", false}}.dump(), "application/json");
    }
    if (route == "/2/files/create_folder") {
      const std::string path = arg.at("path").get<std::string>();
      const std::string problem = path_problem(path, false);
      if (!problem.empty()) return error(res, 409, "path/" + problem);
      // An existing file or folder at the path is reported as a folder conflict.
      if (tree_.count(lower(path))) return error(res, 409, "path/conflict/folder");
      // As in add_folder, the "/x" suffix creates path itself with its display spelling.
      make_parents(path + "/x");
      Entry& e = tree_.at(lower(path));
      e.path_display = path;
      json m = metadata(e);
      m.erase(".tag");  // the folder's metadata itself, as create_folder answers it
      return res.set_content(m.dump(), "application/json");
    }
    if (route == "/2/files/move") {
      const std::string from = arg.at("from_path").get<std::string>();
      const std::string to = arg.at("to_path").get<std::string>();
      for (const auto& p : {from, to}) {
        const std::string problem = path_problem(p, false);
        // The error prefix names the argument at fault: from_lookup for the source, to for the
        // target.
        if (!problem.empty()) return error(res, 409, (p == from ? "from_lookup/" : "to/") + problem);
      }
      auto it = tree_.find(lower(from));
      if (it == tree_.end()) return error(res, 409, "from_lookup/not_found");
      // A target equal to the source apart from case is allowed, so a case-only rename works.
      if (tree_.count(lower(to)) && lower(to) != lower(from)) return error(res, 409, "to/conflict/file");
      // Every entry of the subtree moves under the new path; the feed reports the old paths as
      // deleted and the new ones as added.
      std::vector<Entry> moved;
      const std::string key = lower(from);
      for (auto i = tree_.begin(); i != tree_.end();) {
        if (i->first == key || starts_with(i->first, key + "/")) {
          Entry e = i->second;
          changes_.push_back({{".tag", "deleted"},
                              {"name", name_of(e.path_display)},
                              {"path_display", e.path_display},
                              {"path_lower", i->first}});
          // Lowercasing keeps the length, so from.size() cuts off exactly the moved prefix. With
          // from "/a" and to "/B/c", "/a/x.txt" becomes "/B/c/x.txt".
          e.path_display = to + e.path_display.substr(from.size());
          moved.push_back(e);
          i = tree_.erase(i);
        } else {
          ++i;
        }
      }
      // Every old key is gone before reinsertion, so a case-only rename does not collide with
      // itself.
      make_parents(to);
      json reply;
      for (const Entry& e : moved) {
        tree_[lower(e.path_display)] = e;
        changes_.push_back(metadata(e));
        // The reply is the metadata of the moved root itself.
        if (lower(e.path_display) == lower(to)) reply = metadata(e);
      }
      return res.set_content(reply.dump(), "application/json");
    }
    if (route == "/2/files/delete") {
      const std::string path = arg.at("path").get<std::string>();
      const std::string problem = path_problem(path, false);
      if (!problem.empty()) return error(res, 409, "path_lookup/" + problem);
      auto it = tree_.find(lower(path));
      if (it == tree_.end()) return error(res, 409, "path_lookup/not_found");
      // Metadata is taken before erase_subtree removes the entry it points to.
      json m = metadata(it->second);
      erase_subtree(path);
      return res.set_content(m.dump(), "application/json");
    }
  } catch (const json::exception& e) {
    return bad_request(res, std::string("request body: ") + e.what());
  } catch (const std::logic_error&) {
    return error(res, 409, "reset");  // a cursor that is not one of ours
  }
  // Only routes matched above reach here; anything else gets 404.
  res.status = 404;
  res.set_content("Unknown API function: \"" + route + "\"", "text/plain");
}

// Children are entries whose parent key equals folder. At most page_size_ of them are returned
// from start onward. Example: 5 children, page size 2, start 2 gives children 2 and 3, cursor
// "list:4:<folder>" and has_more true.
void DropboxFake::list_page(const std::string& folder, size_t start, httplib::Response& res) {
  std::vector<const Entry*> children;
  for (const auto& [key, e] : tree_) {
    if (parent_of(key) == folder && key != folder) children.push_back(&e);
  }
  const size_t end = std::min(children.size(), start + static_cast<size_t>(page_size_));
  json entries = json::array();
  for (size_t i = start; i < end; ++i) entries.push_back(metadata(*children[i]));
  res.set_content(json{{"entries", entries},
                       {"cursor", "list:" + std::to_string(end) + ":" + folder},
                       {"has_more", end < children.size()}}
                      .dump(),
                  "application/json");
}

void DropboxFake::feed_page(size_t start, httplib::Response& res) {
  // A cursor past the end of the log gets a reset. A cursor exactly at the end gets an empty page
  // with has_more false.
  if (start > changes_.size()) return error(res, 409, "reset");
  const size_t end = std::min(changes_.size(), start + static_cast<size_t>(page_size_));
  json entries = json::array();
  for (size_t i = start; i < end; ++i) entries.push_back(changes_[i]);
  res.set_content(
      json{{"entries", entries}, {"cursor", "feed:" + std::to_string(end)}, {"has_more", end < changes_.size()}}.dump(),
      "application/json");
}

// Streams the body through reader, writing it to blob (appending or truncating) and hashing it. If
// running is given, the hash carries on across session parts and body.sha1 stays empty. With an
// empty blob name, the body is still read and hashed but not stored, which drains refused
// requests.
DropboxFake::Body DropboxFake::receive(const httplib::ContentReader& reader, const std::string& blob, bool append,
                                       Sha1* running) {
  Body body;
  Sha1 own;
  Sha1& sha = running ? *running : own;
  FILE* out = blob.empty() ? nullptr : std::fopen(blob.c_str(), append ? "ab" : "wb");
  if (!blob.empty() && !out) throw std::runtime_error("the Dropbox fake cannot write " + blob);
  body.complete = reader([&](const char* data, size_t n) {
    // Returning false stops the reader, so a failed write also leaves complete false.
    if (out && std::fwrite(data, 1, n, out) != n) return false;
    sha.update(data, n);
    body.size += n;
    return true;
  });
  if (out) std::fclose(out);
  if (!running) body.sha1 = own.hex();
  return body;
}

// Works in three phases: validate and reserve a blob or session under the lock, stream the body
// without the lock, then relock to act. Other requests can proceed while a large body arrives.
void DropboxFake::content(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  const std::string& route = req.path;
  std::function<void(const std::string&)> hook;
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = content_hook_;
    serial = arrived("content", req);
  }
  if (hook) hook(route);
  const bool upload = starts_with(route, "/2/files/upload");
  json arg;
  // Without the header, arg stays null; with malformed JSON it is discarded.
  if (req.has_header("Dropbox-API-Arg")) arg = json::parse(req.get_header_value("Dropbox-API-Arg"), nullptr, false);

  // The body streams in before the state is looked at: a large body is never held.
  std::string blob;
  std::string session_id;
  Session* session = nullptr;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!admitted(req, res)) {
      refused = true;
    } else if (arg.is_discarded() || (route != "/2/files/upload_session/start" && !arg.is_object())) {
      bad_request(res, "Bad HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
      refused = true;
    } else if (upload && req.get_header_value("Content-Type") != "application/octet-stream") {
      bad_request(res, "Bad HTTP \"Content-Type\" header: expecting \"application/octet-stream\"");
      refused = true;
    } else if (!upload && req.has_header("Content-Type")) {
      bad_request(res, "Bad HTTP \"Content-Type\" header: \"" + req.get_header_value("Content-Type") +
                           "\".  Expecting no Content-Type on a download.");
      refused = true;
    } else if (route == "/2/files/upload" || route == "/2/files/upload_session/start") {
      blob = new_blob();
    } else if (route == "/2/files/upload_session/append" || route == "/2/files/upload_session/finish") {
      // finish carries the session cursor under "cursor", while append carries it at the top
      // level.
      const json& cursor = route == "/2/files/upload_session/finish" ? arg.value("cursor", json()) : arg;
      session_id = cursor.is_object() ? cursor.value("session_id", "") : "";
      auto it = sessions_.find(session_id);
      const uint64_t offset = cursor.is_object() ? cursor.value("offset", uint64_t{0}) : 0;
      if (it == sessions_.end()) {
        error(res, 409, "lookup_failed/not_found");
        refused = true;
      } else if (offset != it->second.size) {
        res.status = 409;
        res.set_content(json{{"error_summary", "lookup_failed/incorrect_offset/.."},
                             {"error", {{".tag", "lookup_failed"},
                                        {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", it->second.size}}}}}}
                            .dump(),
                        "application/json");
        refused = true;
      } else if (route == "/2/files/upload_session/append" && ++appends_ == failing_append_) {
        error(res, 500, "internal_error");
        refused = true;
      } else {
        session = &it->second;
        blob = session->blob;
      }
    }
  }
  // Sessions are only ever added or removed under the lock by this thread's own request, so
  // the session stays while its body streams in.
  std::unique_ptr<Sha1> session_sha;
  // The start hash is created before streaming and moved into the new session afterwards.
  if (!refused && route == "/2/files/upload_session/start") session_sha = std::make_unique<Sha1>();
  Sha1* running = session ? session->sha.get() : session_sha.get();
  // A session's part is appended to its blob. A refused request streams into nothing, so its body
  // is read and dropped.
  Body body = receive(reader, refused ? std::string() : blob, session != nullptr, running);

  std::lock_guard<std::mutex> lock(mutex_);
  // Logs the outcome with the received size and hash, after every return below.
  struct Record {
    DropboxFake* fake;
    uint64_t serial;
    httplib::Response& res;
    const Body& body;
    ~Record() { fake->answered(serial, res, body.size, body.sha1); }
  } recorded{this, serial, res, body};
  if (refused) {
    if (!blob.empty() && !session) std::filesystem::remove(blob);
    return;
  }
  if (!body.complete) {
    // The client broke off: nothing of the body counts, and a session it was part of is spoilt.
    if (session) {
      // The session blob already holds the partial part, so the whole session is dropped along
      // with it.
      sessions_.erase(session_id);
    }
    std::filesystem::remove(blob);
    return bad_request(res, "incomplete request body");
  }
  try {
    if (route == "/2/files/download") return download(arg, res);
    if (route == "/2/files/upload") {
      // A single upload is limited to 150 MiB; larger bodies are refused and their blob deleted.
      if (body.size > 150 * 1024 * 1024) {
        std::filesystem::remove(blob);
        return bad_request(res, "an upload of more than 150 MiB takes an upload session");
      }
      // commit owns the blob. If it refuses, it has already written a 409 into res and returned
      // null.
      const json m = commit(arg.at("path").get<std::string>(), blob, body.size, body.sha1,
                            arg.value("client_modified", std::string(kTime)), res);
      if (!m.is_null()) res.set_content(m.dump(), "application/json");
      return;
    }
    if (route == "/2/files/upload_session/start") {
      // Session ids share the ids_ counter with blobs and entries.
      const std::string id = "session-" + std::to_string(++ids_);
      Session& s = sessions_[id];
      s.blob = blob;
      s.size = body.size;
      s.sha = std::move(session_sha);  // goes on over the appends
      return res.set_content(json{{"session_id", id}}.dump(), "application/json");
    }
    if (route == "/2/files/upload_session/append") {
      // The session size grows by each part, and the next offset check expects the new total.
      session->size += body.size;
      return res.set_content("null", "application/json");
    }
    if (route == "/2/files/upload_session/finish") {
      session->size += body.size;
      const json& c = arg.at("commit");
      // Hash and size are read before the erase destroys the Session and its hash.
      const std::string sha1 = session->sha->hex();
      const uint64_t size = session->size;
      sessions_.erase(session_id);
      const json m = commit(c.at("path").get<std::string>(), blob, size, sha1,
                            c.value("client_modified", std::string(kTime)), res);
      if (!m.is_null()) res.set_content(m.dump(), "application/json");
      return;
    }
  } catch (const json::exception& e) {
    return bad_request(res, std::string("Dropbox-API-Arg: ") + e.what());
  }
  res.status = 404;
  res.set_content("Unknown API function: \"" + route + "\"", "text/plain");
}

// A path beginning with "id:" is found by scanning entry ids; otherwise by lowercased path. The
// metadata goes in the Dropbox-API-Result header, dumped with ensure_ascii so the header holds
// only ASCII.
void DropboxFake::download(const json& arg, httplib::Response& res) {
  const std::string path = arg.at("path").get<std::string>();
  const Entry* found = nullptr;
  if (starts_with(path, "id:")) {
    for (const auto& [key, e] : tree_) {
      if (e.id == path) found = &e;
    }
  } else {
    auto it = tree_.find(lower(path));
    if (it != tree_.end()) found = &it->second;
  }
  if (!found) return error(res, 409, "path/not_found");
  if (found->folder) return error(res, 409, "path/not_file");
  json m = metadata(*found);
  res.set_header("Dropbox-API-Result", m.dump(-1, ' ', true));
  // An empty file is sent as plain empty content, with no provider.
  if (found->size == 0) return res.set_content("", "application/octet-stream");
  const std::string blob = found->blob;
  // The blob path is captured by value because the provider runs after the lock is released. Each
  // call reopens the file and pread()s at most 1 MiB at the requested offset. Returning false
  // aborts the response.
  res.set_content_provider(found->size, "application/octet-stream",
                           [blob](size_t offset, size_t length, httplib::DataSink& sink) {
                             const int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
                             if (fd < 0) return false;
                             std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                             const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
                             ::close(fd);
                             if (n <= 0) return false;
                             sink.write(buffer.data(), static_cast<size_t>(n));
                             return true;
                           });
}

}  // namespace fmtest
