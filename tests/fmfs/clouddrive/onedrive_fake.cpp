/*
 * Serves an in-memory fake of a cloud drive's HTTP API from an embedded httplib server, so tests
 * can seed drives and items, script canned replies and then inspect every request the client made.
 * Every route runs through handle(), which records the request and checks credentials: bearer
 * tokens come from token(), and upload and download addresses carry a tempauth query instead.
 * handle() then applies the first matching scripted reply, or else dispatches to chunk(), the
 * download route, api(), items() or children(). One mutex_ guards all state: public methods lock
 * it, and the private helpers take no lock and are only reached with it held. An upload session is
 * opened by items() and filled by sequential PUTs in chunk(), which commits the file once the last
 * byte arrives.
 */
#include "fmfs/clouddrive/onedrive_fake.h"

#include <cstdio>
#include <stdexcept>

namespace fmtest {
namespace {

using json = nlohmann::json;

// Recorded requests keep bodies up to this many bytes; a larger body is logged by body_size alone.
constexpr size_t kKeptBody = 65536;
// Site key for drives reached under "/v1.0/"; api() also reports such drives with driveType
// "personal" rather than "business".
constexpr char kGraphSite[] = "graph";
// Marker that splits an address into the site before it and the API path after it; its length, 10,
// is the offset handle() skips.
constexpr char kSharePointApi[] = "/_api/v2.0";

// compare clamps to the text's length, so a shorter text just fails to match; e.g. "/up" does not
// start with "/upload/".
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size check must come first, because text.size() - suffix.size() would wrap around for a
  // shorter text.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The code doubles as the message, e.g.
// {"error":{"code":"itemNotFound","message":"itemNotFound"}}.
void error(httplib::Response& res, int status, const std::string& code) {
  res.status = status;
  res.set_content(json{{"error", {{"code", code}, {"message", code}}}}.dump(), "application/json");
}

void reply_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

OneDriveFake::OneDriveFake() {
  // handle() does all routing itself, so the ".*" patterns below only select by HTTP method.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  // Started last, so requests are only served once every handler is registered.
  server_.start();
}

// One counter feeds item ids and, in items(), upload session names, so no id repeats; e.g. a
// counter of 7 gives "ITEM00007", and values past five digits just grow longer.
std::string OneDriveFake::new_id() {
  char text[32];
  std::snprintf(text, sizeof text, "ITEM%05d", next_id_++);
  return text;
}

std::string OneDriveFake::add_drive(const std::string& site, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive d;
  // Ids follow insertion order, so the first drive is "b!drive1". Drives are never removed, so ids
  // stay unique.
  d.id = "b!drive" + std::to_string(drives_.size() + 1);
  d.name = name;
  d.site = site;
  d.root = new_id();
  // The root has an empty parent, so item_json() gives it no parentReference.
  d.items[d.root] = Item{d.root, "root", "", true, "", "2024-05-01T10:00:00Z"};
  drives_.push_back(d);
  return d.id;
}

// Returns an empty string for an unknown drive.
std::string OneDriveFake::root_of(const std::string& drive) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* d = drive_by_id(drive);
  return d ? d->root : std::string();
}

// If parent already holds a child with this name, only that child's data is replaced and its id
// and folder flag are kept, so writing a file again overwrites it in place. Otherwise a new id is
// drawn.
std::string OneDriveFake::put_item(Drive& drive, const std::string& parent, const std::string& name, bool folder,
                                   const std::string& data) {
  for (auto& [id, item] : drive.items) {
    if (item.parent == parent && item.name == name) {
      item.data = data;
      return id;
    }
  }
  const std::string id = new_id();
  drive.items[id] = Item{id, name, parent, folder, data, "2024-05-01T10:00:00Z"};
  return id;
}

// parent may be "root" or an item id; resolve() turns an unknown parent into an empty string, not
// an error. Throws runtime_error for an unknown drive.
std::string OneDriveFake::add_folder(const std::string& drive, const std::string& parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* d = drive_by_id(drive);
  if (!d) throw std::runtime_error("no drive " + drive);
  return put_item(*d, resolve(*d, parent), name, true, "");
}

std::string OneDriveFake::add_file(const std::string& drive, const std::string& parent, const std::string& name,
                                   const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* d = drive_by_id(drive);
  if (!d) throw std::runtime_error("no drive " + drive);
  return put_item(*d, resolve(*d, parent), name, false, data);
}

// Returns a copy of the first child of parent with this name, or nullopt if the drive or child is
// missing.
std::optional<OneDriveFake::Item> OneDriveFake::find(const std::string& drive, const std::string& parent,
                                                     const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* d = drive_by_id(drive);
  if (!d) return std::nullopt;
  const std::string p = resolve(*d, parent);
  for (const auto& [id, item] : d->items) {
    if (item.parent == p && item.name == name) return item;
  }
  return std::nullopt;
}

// The id "root" is accepted and mapped to the drive's root item.
std::optional<OneDriveFake::Item> OneDriveFake::item(const std::string& drive, const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Drive* d = drive_by_id(drive);
  if (!d) return std::nullopt;
  auto it = d->items.find(resolve(*d, id));
  if (it == d->items.end()) return std::nullopt;
  return it->second;
}

void OneDriveFake::set_shared(json entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  shared_ = std::move(entries);
}

void OneDriveFake::set_quota(json quota) {
  std::lock_guard<std::mutex> lock(mutex_);
  quota_ = std::move(quota);
}

void OneDriveFake::set_page_size(int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_size_ = size;
}

void OneDriveFake::set_search_rows(json rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  search_rows_ = std::move(rows);
}

// A script replies to requests whose method matches and whose query-less target contains
// path_part. Scripts are tried in the order added. With times > 0 the script is dropped after that
// many replies; with zero or less it stays.
void OneDriveFake::script(const std::string& method, const std::string& path_part, Reply reply, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(Script{method, path_part, std::move(reply), times});
}

void OneDriveFake::clear_scripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

void OneDriveFake::restore_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_ = false;
}

// Clearing tokens_ voids every access token already issued, and revoked_ makes token() refuse
// refreshes. restore_tokens() only lifts the refusal; old tokens stay void.
void OneDriveFake::revoke_tokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_ = true;
  tokens_.clear();
}

// The counter restarts, so the hook receives 1 for the first upload PUT after it is installed.
void OneDriveFake::on_chunk(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunk_hook_ = std::move(hook);
  chunks_ = 0;
}

std::vector<std::map<std::string, std::string>> OneDriveFake::token_forms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_forms_;
}

std::vector<OneDriveFake::Request> OneDriveFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<OneDriveFake::Request> OneDriveFake::requests(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.method == method) out.push_back(r);
  return out;
}

// Token names are numbered from token_forms_.size(), so after this call "od-access-1" can be
// issued again; tokens_ is a set, so the repeat is simply already present.
void OneDriveFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  token_forms_.clear();
}

// Sessions leave the map on completion or on DELETE of their upload address.
int OneDriveFake::open_sessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(sessions_.size());
}

OneDriveFake::Drive* OneDriveFake::drive_by_id(const std::string& id) {
  for (auto& d : drives_)
    if (d.id == id) return &d;
  return nullptr;
}

// The first drive added for a site serves as that site's main drive.
OneDriveFake::Drive* OneDriveFake::default_drive(const std::string& site) {
  for (auto& d : drives_)
    if (d.site == site) return &d;
  return nullptr;
}

// Returns an empty string for an unknown id, which callers treat as not found.
std::string OneDriveFake::resolve(Drive& drive, const std::string& id) {
  if (id == "root") return drive.root;
  return drive.items.count(id) ? id : std::string();
}

json OneDriveFake::item_json(const Drive& drive, const Item& item) const {
  // size is the byte length of the stored data, so folders report 0.
  json j = {{"id", item.id}, {"name", item.name}, {"lastModifiedDateTime", item.mtime}, {"size", item.data.size()}};
  if (!item.parent.empty()) j["parentReference"] = {{"id", item.parent}, {"driveId", drive.id}};
  if (item.folder) {
    size_t count = 0;
    // A folder's childCount comes from a scan of the whole drive for direct children.
    for (const auto& [id, child] : drive.items) count += child.parent == item.id ? 1 : 0;
    j["folder"] = {{"childCount", count}};
  } else {
    j["file"] = {{"mimeType", "application/octet-stream"}};
  }
  return j;
}

// Every form is logged before any check, so rejected refresh attempts show up too. A revoked
// state, a wrong grant type, an unknown refresh token or an empty client_id all get 400
// invalid_grant.
void OneDriveFake::token(const httplib::Request& req, httplib::Response& res) {
  std::map<std::string, std::string> form;
  for (const auto& [k, v] : req.params) form[k] = v;
  token_forms_.push_back(form);
  if (revoked_ || req.get_param_value("grant_type") != "refresh_token" ||
      req.get_param_value("refresh_token") != kRefreshToken || req.get_param_value("client_id").empty()) {
    reply_json(res, {{"error", "invalid_grant"}}, 400);
    return;
  }
  // Named after how many forms have been seen, e.g. the third form yields "od-access-3".
  const std::string token = "od-access-" + std::to_string(token_forms_.size());
  tokens_.insert(token);
  reply_json(res, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3599}});
}

void OneDriveFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request r;
  r.method = req.method;
  r.url = req.target;
  // Scripts match against this query-less target, while url keeps the full one.
  r.target = req.target.substr(0, req.target.find('?'));
  r.authorization = req.get_header_value("Authorization");
  r.content_range = req.get_header_value("Content-Range");
  r.user_agent = req.get_header_value("User-Agent");
  r.content_type = req.get_header_value("Content-Type");
  r.accept = req.get_header_value("Accept");
  r.body_size = req.body.size();
  if (req.body.size() <= kKeptBody) r.body = req.body;
  requests_.push_back(r);

  const std::string& path = req.path;  // decoded
  // The token endpoint comes before any credential check, because refreshing needs no bearer
  // token.
  if (req.method == "POST" && path == "/common/oauth2/token") return token(req, res);

  // Upload-session and download addresses are pre-authenticated: the query is the credential.
  const bool pre_authenticated = starts_with(path, "/upload/") || starts_with(path, "/download/");
  // Any tempauth value starting with "sig-" passes, e.g. "sig-s12" for uploads or "sig-dl" for
  // downloads.
  if (pre_authenticated && !starts_with(req.get_param_value("tempauth"), "sig-")) return error(res, 401, "unauthenticated");
  // As the service does, an upload session's address refuses a bearer token sent along with it.
  if (starts_with(path, "/upload/") && req.has_header("Authorization")) return error(res, 401, "unauthenticated");
  if (!pre_authenticated) {
    const std::string auth = r.authorization;
    // substr(7) drops the "Bearer " prefix; only tokens issued since the last revoke pass.
    if (!starts_with(auth, "Bearer ") || !tokens_.count(auth.substr(7))) {
      return error(res, 401, "InvalidAuthenticationToken");
    }
  }
  // Scripts run only after authentication, so a scripted reply never hides a 401.
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->method != req.method || r.target.find(it->path_part) == std::string::npos) continue;
    res.status = it->reply.status;
    res.set_content(it->reply.body, "application/json");
    // The erase is followed by an immediate return, so the invalidated iterator is never used
    // again.
    if (it->times > 0 && --it->times == 0) scripts_.erase(it);
    return;
  }

  // substr(8) strips "/upload/" and leaves the session name.
  if (starts_with(path, "/upload/")) return chunk(path.substr(8), req, res);
  if (starts_with(path, "/download/")) {
    // Strips the 10-character "/download/", leaving "<drive id>/<item id>".
    const std::string rest = path.substr(10);
    const size_t slash = rest.find('/');
    Drive* d = slash == std::string::npos ? nullptr : drive_by_id(rest.substr(0, slash));
    if (!d || !d->items.count(rest.substr(slash + 1))) return error(res, 404, "itemNotFound");
    res.set_content(d->items[rest.substr(slash + 1)].data, "application/octet-stream");  // ranges applied by the server
    return;
  }
  // substr(5) keeps the slash: "/v1.0/me/drive" becomes "/me/drive".
  if (starts_with(path, "/v1.0/")) return api(kGraphSite, path.substr(5), req, res);
  const size_t api_at = path.find(kSharePointApi);
  // E.g. "/sites/x/_api/v2.0/drive" gives site "/sites/x" and rest "/drive".
  if (api_at != std::string::npos) return api(path.substr(0, api_at), path.substr(api_at + 10), req, res);
  if (req.method == "POST" && ends_with(path, "/_api/search/postquery")) {
    // With exceptions off, bad JSON gives a discarded value, which the is_object check turns into
    // 400.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("request")) return error(res, 400, "invalidRequest");
    // The configured rows come back whatever the query says.
    reply_json(res, {{"PrimaryQueryResult", {{"RelevantResults", {{"Table", {{"Rows", search_rows_}}}}}}}});
    return;
  }
  error(res, 404, "notFound");
}

void OneDriveFake::api(const std::string& site, const std::string& rest, const httplib::Request& req,
                       httplib::Response& res) {
  // With no drive for this site, main is null, and the main-drive routes below fall through to
  // 404.
  Drive* main = default_drive(site);
  if (req.method == "GET" && (rest == "/me/drive" || rest == "/drive")) {
    if (!main) return error(res, 404, "itemNotFound");
    json j = {{"id", main->id}, {"name", main->name}, {"driveType", site == kGraphSite ? "personal" : "business"}};
    // Quota appears only after set_quota() was given a non-null value.
    if (!quota_.is_null()) j["quota"] = quota_;
    return reply_json(res, j);
  }
  if (req.method == "GET" && rest == "/drives") {
    json value = json::array();
    for (const auto& d : drives_)
      if (d.site == site) value.push_back({{"id", d.id}, {"name", d.name}, {"driveType", "documentLibrary"}});
    return reply_json(res, {{"value", value}});
  }
  if (req.method == "GET" && rest == "/drive/view.sharedWithMe") return reply_json(res, {{"value", shared_}});
  // 13 is the length of "/drive/items/".
  if (starts_with(rest, "/drive/items/") && main) return items(*main, rest.substr(13), req, res);
  // Deletes only the first direct child of the root with that name.
  if (req.method == "DELETE" && starts_with(rest, "/drive/root:/") && main) {
    const std::string name = rest.substr(13);
    for (auto it = main->items.begin(); it != main->items.end(); ++it) {
      if (it->second.parent == main->root && it->second.name == name) {
        main->items.erase(it);
        res.status = 204;
        return;
      }
    }
    return error(res, 404, "itemNotFound");
  }
  if (starts_with(rest, "/drives/")) {
    const std::string tail = rest.substr(8);
    const size_t slash = tail.find('/');
    Drive* d = drive_by_id(tail.substr(0, slash));
    if (!d || slash == std::string::npos || !starts_with(tail.substr(slash), "/items/")) {
      return error(res, 404, "itemNotFound");
    }
    // Skips "/items/", e.g. "b!drive2/items/ITEM00003/children" becomes "ITEM00003/children".
    return items(*d, tail.substr(slash + 7), req, res);
  }
  error(res, 404, "notFound");
}

void OneDriveFake::items(Drive& drive, const std::string& rest, const httplib::Request& req,
                         httplib::Response& res) {
  // "<id>:/<name>:/createUploadSession" and "<id>:/<name>:/content" address a child by name.
  const size_t colon = rest.find(":/");
  if (colon != std::string::npos) {
    const std::string parent = resolve(drive, rest.substr(0, colon));
    const std::string tail = rest.substr(colon + 2);
    // The first ":/" ends the parent and the last ":/" starts the action, e.g.
    // "root:/a.txt:/content" gives parent root, name "a.txt" and action "content".
    const size_t end = tail.rfind(":/");
    if (parent.empty() || end == std::string::npos) return error(res, 404, "itemNotFound");
    const std::string name = tail.substr(0, end);
    const std::string action = tail.substr(end + 2);
    if (req.method == "POST" && action == "createUploadSession") {
      // An empty body is allowed; a non-empty one must be an object holding "item".
      if (!req.body.empty()) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("item")) return error(res, 400, "invalidRequest");
      }
      // Session total is -1 until the first chunk fixes it. The upload URL carries
      // "sig-<session>", which passes handle()'s prefix check.
      const std::string session = "s" + std::to_string(next_id_++);
      sessions_[session] = Session{drive.id, parent, name, "", -1};
      return reply_json(res, {{"uploadUrl", base() + "/upload/" + session + "?tempauth=sig-" + session},
                              {"expirationDateTime", "2030-01-01T00:00:00Z"}});
    }
    if (req.method == "PUT" && action == "content") {
      // A same-name file is overwritten through put_item(); the reply is 201 either way.
      const std::string id = put_item(drive, parent, name, false, req.body);
      return reply_json(res, item_json(drive, drive.items[id]), 201);
    }
    return error(res, 400, "invalidRequest");
  }
  const size_t slash = rest.find('/');
  const std::string id = resolve(drive, rest.substr(0, slash));
  const std::string action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (id.empty()) return error(res, 404, "itemNotFound");
  // operator[] inserts nothing here, because resolve() already confirmed the id exists.
  Item& item = drive.items[id];
  if (action == "children" && req.method == "GET") return children(drive, id, req, res);
  if (action == "children" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body.contains("folder")) return error(res, 400, "invalidRequest");
    // The folder field's value is not read; an existing child with this name is reused through
    // put_item().
    const std::string made = put_item(drive, id, body["name"].get<std::string>(), true, "");
    return reply_json(res, item_json(drive, drive.items[made]), 201);
  }
  if (action == "content" && req.method == "GET") {
    // Redirects to the pre-authenticated download route; "sig-dl" satisfies the tempauth check
    // there.
    res.set_redirect(base() + "/download/" + drive.id + "/" + id + "?tempauth=sig-dl", 302);
    return;
  }
  if (action.empty() && req.method == "PATCH") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return error(res, 400, "invalidRequest");
    if (body.contains("parentReference")) {
      // A parentReference without an id resolves to "" and is rejected.
      const std::string parent = resolve(drive, body["parentReference"].value("id", std::string()));
      if (parent.empty()) return error(res, 400, "invalidRequest");
      item.parent = parent;
    }
    if (body.contains("name")) item.name = body["name"].get<std::string>();
    return reply_json(res, item_json(drive, item));
  }
  if (action.empty() && req.method == "DELETE") {
    // Only this entry is erased; items under it keep their parent id.
    drive.items.erase(id);
    res.status = 204;
    return;
  }
  error(res, 400, "invalidRequest");
}

void OneDriveFake::children(Drive& drive, const std::string& parent, const httplib::Request& req,
                            httplib::Response& res) {
  std::vector<const Item*> all;
  for (const auto& [id, item] : drive.items)
    if (item.parent == parent) all.push_back(&item);
  // The skiptoken is the index of a page's first entry, so paging relies on the listing order
  // staying the same between requests. stoul throws on a non-numeric value.
  size_t start = req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
  const size_t end = std::min(all.size(), start + static_cast<size_t>(page_size_));
  json value = json::array();
  for (size_t i = start; i < end; ++i) value.push_back(item_json(drive, *all[i]));
  json reply = {{"value", value}};
  // E.g. 5 children with page size 2 give pages starting at 0, 2 and 4, with nextLinks carrying 2
  // and then 4, and none on the last page.
  if (end < all.size()) reply["@odata.nextLink"] = base() + req.path + "?$skiptoken=" + std::to_string(end);
  reply_json(res, reply);
}

void OneDriveFake::chunk(const std::string& id, const httplib::Request& req, httplib::Response& res) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return error(res, 404, "itemNotFound");
  if (req.method == "DELETE") {
    sessions_.erase(it);
    res.status = 204;
    return;
  }
  if (req.method != "PUT") return error(res, 400, "invalidRequest");
  // The hook fires before the range checks, so rejected chunks are counted too.
  if (chunk_hook_) chunk_hook_(++chunks_);
  Session& s = it->second;
  long long first = -1, last = -1, total = -1;
  const std::string range = req.get_header_value("Content-Range");
  int n = 0;
  // Rejected with 416 unless the header parses fully with nothing trailing (%n must equal its
  // length). The chunk must also start exactly at the bytes held so far, its length must match the
  // body, it must end before total, and total must agree with earlier chunks. E.g. with total 10,
  // "bytes 0-3/10" carries 4 bytes and the next chunk must start at 4.
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld%n", &first, &last, &total, &n) != 3 ||
      static_cast<size_t>(n) != range.size() || first != static_cast<long long>(s.data.size()) || last < first ||
      static_cast<size_t>(last - first + 1) != req.body.size() || last >= total ||
      (s.total >= 0 && s.total != total)) {
    return error(res, 416, "invalidRange");
  }
  s.total = total;
  s.data += req.body;
  // E.g. after 4 of 10 bytes the reply is 202 with next range "4-".
  if (static_cast<long long>(s.data.size()) < total) {
    return reply_json(res, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                            {"nextExpectedRanges", {std::to_string(s.data.size()) + "-"}}},
                      202);
  }
  Drive* d = drive_by_id(s.drive);
  // The finished file goes through put_item(), so it replaces a same-name file. The session is
  // then erased, so further PUTs to it get 404.
  const std::string made = put_item(*d, s.parent, s.name, false, s.data);
  json item = item_json(*d, d->items[made]);
  sessions_.erase(it);
  reply_json(res, item, 201);
}

}  // namespace fmtest
