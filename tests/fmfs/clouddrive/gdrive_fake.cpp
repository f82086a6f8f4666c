/*
 * An in-process fake of the Google Drive v2/v3 HTTP API that tests point a drive at. The
 * constructor creates the root folder and sends every GET, POST and PATCH to handle(). handle()
 * logs the request, checks the bearer token issued by token(), may serve a one-shot canned reply,
 * and then dispatches to the about, shared-drive, file, revision, list, update and multipart
 * upload handlers. All of these share one mutex over the file table, insertion order, id counter,
 * clock and request log. Test-side helpers such as add, file and sent take the same mutex.
 */
#include "fmfs/clouddrive/gdrive_fake.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fmtest {
namespace {

using json = nlohmann::json;

// A logged request whose body is larger than this keeps an empty body in the log.
constexpr size_t kKeptBody = 65536;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Builds a Drive-style error body:
// {"error":{"code":status,"message":...,"errors":[{"reason":...}]}}.
void error(httplib::Response& res, int status, const std::string& reason, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", status}, {"message", message}, {"errors", {{{"reason", reason}}}}}}}.dump(),
                  "application/json");
}

// The parts of a multipart/related body: each part's headers (lower-case names) and content.
struct Part {
  std::map<std::string, std::string> headers;
  std::string content;
};
// Returns an empty list on any malformed input, including a body that does not begin with the
// delimiter. For "--B\r\nContent-Type: a\r\n\r\n{}\r\n--B\r\n\r\nxy\r\n--B--" the result is part
// one, with header content-type " a" and content "{}", and part two, with no headers and content
// "xy".
std::vector<Part> split_multipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  if (pos != 0) return {};
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // A delimiter followed by "--" is the closing one and ends the parse.
    if (body.compare(pos, 2, "--") == 0) break;
    // Skips the rest of the delimiter line, including its CR LF.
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
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value keeps the space after the colon. A line with no colon becomes a header name with
      // an empty value.
      part.headers[name] = colon == std::string::npos ? "" : line.substr(colon + 1);
    }
    // The delimiter that ends this part is the last one before the closing delimiter or the
    // next part: file bytes may hold anything, so search from the end for the closing one.
    size_t next = body.find("\n" + delimiter, pos);
    // When the second part is being read, its end is taken from the last closing delimiter, so
    // content that contains the delimiter text stays whole.
    if (parts.size() == 1) next = body.rfind("\n" + delimiter + "--");
    if (next == std::string::npos || next < pos) return {};
    // The CR of the CR LF in front of the delimiter is not part of the content.
    size_t end = next > pos && body[next - 1] == '\r' ? next - 1 : next;
    part.content = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // Leaves pos on the delimiter itself, which the top of the loop steps over.
    pos = next + 1;
  }
  return parts;
}

// The query language, as far as listings and searches use it: terms joined by "and", each
// optionally negated: 'X' in parents, name contains 'X', name = 'X', trashed = B, sharedWithMe = B.
struct Term {
  bool negated = false;
  std::string field, op, value;
};

class QueryParser {
 public:
  explicit QueryParser(const std::string& text) : s_(text) {}
  // Terms are joined only by "and", and each may start with "not". "'root' in parents and trashed
  // = false" gives {parents, in, root} and {trashed, =, false}. An empty query fails with "missing
  // value".
  std::vector<Term> parse() {
    std::vector<Term> terms;
    for (;;) {
      Term t;
      std::string word = token();
      if (word == "not") {
        t.negated = true;
        word = token();
      }
      // A leading quote marks a literal, which is only valid in the form 'X' in parents.
      if (word.size() >= 1 && word[0] == '\'') {
        t.value = word.substr(1);
        if (token() != "in" || token() != "parents") throw std::invalid_argument("expected in parents");
        t.field = "parents";
        t.op = "in";
      } else {
        t.field = word;
        t.op = token();
        std::string value = token();
        if (value.empty()) throw std::invalid_argument("missing value");
        // Quoted values lose their marker quote; bare words such as true stay as they are.
        t.value = value[0] == '\'' ? value.substr(1) : value;
      }
      terms.push_back(t);
      std::string next = token();
      if (next.empty()) return terms;
      if (next != "and") throw std::invalid_argument("unsupported operator " + next);
    }
  }

 private:
  // The next word, operator or string literal (a literal comes back as "'" + its value).
  std::string token() {
    while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    // Returns an empty token at end of input; parse() takes that as the end of the query.
    if (i_ >= s_.size()) return {};
    if (s_[i_] == '\'') {
      std::string value = "'";
      for (++i_; i_ < s_.size(); ++i_) {
        // A backslash takes the next character literally, so 'it\'s' gives "'it's".
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
          value += s_[++i_];
        } else if (s_[i_] == '\'') {
          ++i_;
          return value;
        } else {
          value += s_[i_];
        }
      }
      throw std::invalid_argument("unterminated string");
    }
    // '=' is a token of its own, so name='a' splits into name, = and 'a.
    if (s_[i_] == '=') {
      ++i_;
      return "=";
    }
    std::string word;
    while (i_ < s_.size() && s_[i_] != ' ' && s_[i_] != '=' && s_[i_] != '\'') word += s_[i_++];
    return word;
  }
  std::string s_;
  size_t i_ = 0;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every term must hold. A term fails when its match result equals its negation flag. name contains
// ignores case, name = is exact, and trashed or sharedWithMe compare against the text "true", so
// any other value means false.
bool matches(const GDriveFake::File& f, const std::vector<Term>& terms) {
  for (const Term& t : terms) {
    bool m;
    if (t.field == "parents") {
      m = std::find(f.parents.begin(), f.parents.end(), t.value) != f.parents.end();
    } else if (t.field == "name" && t.op == "contains") {
      m = lower(f.name).find(lower(t.value)) != std::string::npos;
    } else if (t.field == "name" && t.op == "=") {
      m = f.name == t.value;
    } else if (t.field == "trashed" && t.op == "=") {
      m = f.trashed == (t.value == "true");
    } else if (t.field == "sharedWithMe" && t.op == "=") {
      m = f.shared_with_me == (t.value == "true");
    } else {
      // An unknown field or operator throws; list() turns that into a 400.
      throw std::invalid_argument("unsupported term " + t.field);
    }
    if (m == t.negated) return false;
  }
  return true;
}

// "page-N" gives N and an empty token gives 0. Any other prefix, or a non-numeric N through stoul,
// throws; callers answer 400.
size_t page_start(const std::string& token) {
  if (token.empty()) return 0;
  if (!starts_with(token, "page-")) throw std::invalid_argument("bad page token");
  return std::stoul(token.substr(5));
}

}  // namespace

GDriveFake::GDriveFake() {
  // The root goes into files_ but not order_, so listings and find() never return it.
  File root;
  root.id = kRootId;
  root.name = "My Drive";
  root.mime_type = kFolderType;
  files_[root.id] = root;
  auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& http = server_.http();
  http.set_keep_alive_timeout(1);
  http.set_payload_max_length(64 * 1024 * 1024);
  http.Get(".*", plain);
  http.Post(".*", plain);
  http.Patch(".*", plain);
  server_.start();
}

// next_id_ also numbers revisions and shared drives, so every id the fake hands out is distinct.
// Callers hold the mutex.
std::string GDriveFake::new_id() { return "id" + std::to_string(next_id_++) + "x"; }

// The time is clock_ seconds into the day: clock_ 3661 gives 01:01:01. Hours wrap at 24.
std::string GDriveFake::now_text() {
  // Strictly increasing times, one second apart, so every change is newer than the last.
  ++clock_;
  char text[40];
  std::snprintf(text, sizeof text, "2024-06-01T%02d:%02d:%02d.000Z", (clock_ / 3600) % 24, (clock_ / 60) % 60,
                clock_ % 60);
  return text;
}

std::string GDriveFake::add(File f) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (f.id.empty()) f.id = new_id();
  // A "root" parent is stored as the real root id, so parent queries and lookups by kRootId find
  // it.
  for (auto& p : f.parents)
    if (p == "root") p = kRootId;
  // Google-type documents other than folders get a web view link.
  if (f.web_view_link.empty() && f.mime_type.find("vnd.google-apps") != std::string::npos && f.mime_type != kFolderType)
    f.web_view_link = "https://docs.example.test/d/" + f.id + "/edit?usp=drivesdk&x=1";
  // Binary files start with one revision that holds their initial data; Google types and folders
  // get none.
  if (f.mime_type != kFolderType && f.revisions.empty() && f.mime_type.find("vnd.google-apps") == std::string::npos)
    f.revisions.push_back({"rev" + std::to_string(next_id_++), f.modified, f.name, f.data});
  order_.push_back(f.id);
  files_[f.id] = f;
  return f.id;
}

std::string GDriveFake::add_shared_drive(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string id = "0ASharedDrive" + std::to_string(next_id_++);
  shared_drives_[id] = name;
  return id;
}

std::optional<GDriveFake::File> GDriveFake::file(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<GDriveFake::File> GDriveFake::find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<File> out;
  for (const auto& id : order_)
    if (files_[id].name == name && !files_[id].trashed) out.push_back(files_[id]);
  return out;
}

void GDriveFake::set_quota(std::optional<uint64_t> limit, uint64_t usage) {
  std::lock_guard<std::mutex> lock(mutex_);
  quota_limit_ = limit;
  quota_usage_ = usage;
}

// Only one canned reply exists at a time, and a new call replaces the old one. With skip 1 the
// first matching request is served normally and the second gets status and body.
void GDriveFake::answer_next(const std::string& path_prefix, int status, const std::string& body, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  canned_ = Canned{path_prefix, body, status, skip};
}

void GDriveFake::expire_token() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Issued tokens are "gdrive-access-N", so this makes every API request 401 until the next grant.
  access_token_ = "expired";
}

void GDriveFake::fail_token_requests(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_token_requests_ = n;
}

int GDriveFake::token_grants() {
  std::lock_guard<std::mutex> lock(mutex_);
  return grants_;
}

std::vector<GDriveFake::Request> GDriveFake::requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Works on the copy that requests() returns, so it takes no lock of its own.
std::vector<GDriveFake::Request> GDriveFake::sent(const std::string& method, const std::string& path_prefix) {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.method == method && starts_with(r.path, path_prefix)) out.push_back(r);
  return out;
}

void GDriveFake::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Size is given only for non-Google types, as a decimal string. Capabilities appear only when at
// least one is set, and a shared-drive item carries both driveId and teamDriveId.
json GDriveFake::resource(const File& f) const {
  json r = {{"kind", "drive#file"}, {"id", f.id},           {"name", f.name},
            {"mimeType", f.mime_type}, {"trashed", f.trashed}, {"modifiedTime", f.modified}};
  if (!f.parents.empty()) r["parents"] = f.parents;
  if (f.mime_type.find("vnd.google-apps") == std::string::npos) r["size"] = std::to_string(f.data.size());
  if (!f.web_view_link.empty()) r["webViewLink"] = f.web_view_link;
  json caps = json::object();
  if (f.can_add_children) caps["canAddChildren"] = *f.can_add_children;
  if (f.can_modify_content) caps["canModifyContent"] = *f.can_modify_content;
  if (!caps.empty()) r["capabilities"] = caps;
  if (!f.drive_id.empty()) {
    r["driveId"] = f.drive_id;
    r["teamDriveId"] = f.drive_id;
  }
  return r;
}

// Items of shared drives are hidden from requests that do not say they support them.
bool GDriveFake::visible(const File& f, const httplib::Request& req) const {
  if (f.drive_id.empty()) return true;
  return req.get_param_value("supportsTeamDrives") == "true" || req.get_param_value("supportsAllDrives") == "true";
}

// Called from handle() with the mutex held. Forced 503s come first. Then a grant requires
// grant_type refresh_token, the fake's refresh token and any client_id, or the reply is 400
// invalid_grant. Each grant replaces the access token, so the previous one stops working.
void GDriveFake::token(const httplib::Request& req, httplib::Response& res) {
  if (failing_token_requests_ > 0) {
    --failing_token_requests_;
    return error(res, 503, "backendError", "Backend Error");
  }
  if (req.get_param_value("grant_type") != "refresh_token" || req.get_param_value("refresh_token") != kRefreshToken ||
      req.get_param_value("client_id").empty()) {
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
    return;
  }
  ++grants_;
  access_token_ = "gdrive-access-" + std::to_string(grants_);
  res.set_content(json{{"access_token", access_token_}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump(),
                  "application/json");
}

void GDriveFake::handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  Request r;
  r.method = req.method;
  // Requests are logged before any check, so refused and failed requests also show up in
  // requests() and sent().
  r.path = req.path;
  r.target = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.params) r.query[k] = v;
  r.authorization = req.get_header_value("Authorization");
  r.content_type = req.get_header_value("Content-Type");
  r.range = req.get_header_value("Range");
  if (req.body.size() <= kKeptBody) r.body = req.body;
  requests_.push_back(r);
  // upload() stores the parsed metadata through this reference. Nothing is appended to requests_
  // before then, because the mutex is held.
  Request& logged = requests_.back();

  if (req.method == "POST" && req.path == "/oauth2/v4/token") return token(req, res);
  // Before the first grant, access_token_ is empty, so every request except the token request is
  // 401.
  if (access_token_.empty() || r.authorization != "Bearer " + access_token_) {
    return error(res, 401, "authError", "Invalid Credentials");
  }
  // The canned reply is checked after authentication, so unauthorized requests neither consume it
  // nor count against skip.
  if (canned_ && starts_with(req.path, canned_->prefix)) {
    if (canned_->skip > 0) {
      --canned_->skip;
    } else {
      res.status = canned_->status;
      res.set_content(canned_->body, "application/json");
      canned_.reset();
      return;
    }
  }
  const std::string api = "/drive/v3";
  const std::string upload_api = "/upload/drive/v3/files";
  if (starts_with(req.path, upload_api)) {
    std::string id = req.path.substr(upload_api.size());
    if (!id.empty()) id = id.substr(1);
    return upload(id, req, res, logged);
  }
  if (req.path == "/drive/v2/changes/startPageToken") {
    res.set_content(R"({"startPageToken":"100"})", "application/json");
    return;
  }
  if (!starts_with(req.path, api)) return error(res, 404, "notFound", "Not Found");
  const std::string rest = req.path.substr(api.size());

  if (rest == "/about" && req.method == "GET") {
    json quota = {{"usage", std::to_string(quota_usage_)}};
    if (quota_limit_) quota["limit"] = std::to_string(*quota_limit_);
    res.set_content(json{{"kind", "drive#about"},
                         {"user", {{"displayName", "Test User"}, {"emailAddress", "user@example.test"}}},
                         {"storageQuota", quota}}
                        .dump(),
                    "application/json");
    return;
  }
  if (rest == "/teamdrives" && req.method == "GET") {
    // Default page size is 10. With 3 drives and pageSize 2, the first page has drives 0 and 1 and
    // nextPageToken page-2; the second has drive 2 and no token.
    const size_t page = std::stoul(req.has_param("pageSize") ? req.get_param_value("pageSize") : "10");
    size_t start = 0;
    try {
      start = page_start(req.get_param_value("pageToken"));
    } catch (const std::exception&) {
      return error(res, 400, "invalid", "Invalid Value");
    }
    json drives = json::array();
    size_t i = 0;
    for (const auto& [id, name] : shared_drives_) {
      if (i >= start && i < start + page) drives.push_back({{"kind", "drive#teamDrive"}, {"id", id}, {"name", name}});
      ++i;
    }
    json reply = {{"kind", "drive#teamDriveList"}, {"teamDrives", drives}};
    if (start + page < shared_drives_.size()) reply["nextPageToken"] = "page-" + std::to_string(start + page);
    res.set_content(reply.dump(), "application/json");
    return;
  }
  if (rest == "/files") {
    if (req.method == "GET") return list(req, res);
    if (req.method == "POST") {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("name")) return error(res, 400, "required", "Required");
      File f;
      f.id = new_id();
      f.name = body["name"].get<std::string>();
      f.mime_type = body.value("mimeType", std::string("application/octet-stream"));
      // The default argument is built before value() runs, so clock_ advances even when
      // modifiedTime is given.
      f.modified = body.value("modifiedTime", now_text());
      std::vector<std::string> parents = body.value("parents", std::vector<std::string>{"root"});
      for (auto& p : parents) {
        if (p == "root") p = kRootId;
        auto parent = files_.find(p);
        if (parent == files_.end() || !visible(parent->second, req)) return error(res, 404, "notFound", "File not found: " + p);
        // A new file belongs to the shared drive of its last listed parent.
        f.drive_id = parent->second.drive_id;
      }
      f.parents = parents;
      order_.push_back(f.id);
      files_[f.id] = f;
      res.set_content(resource(f).dump(), "application/json");
      return;
    }
    return error(res, 405, "methodNotAllowed", "Method Not Allowed");
  }
  if (!starts_with(rest, "/files/")) return error(res, 404, "notFound", "Not Found");
  std::vector<std::string> segments;
  {
    // "/files/ID/revisions/REV" splits into ID, revisions and REV.
    std::string tail = rest.substr(7);
    size_t start = 0;
    for (;;) {
      size_t slash = tail.find('/', start);
      segments.push_back(tail.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  std::string id = segments[0] == "root" ? kRootId : segments[0];
  auto it = files_.find(id);
  if (it == files_.end() || !visible(it->second, req)) return error(res, 404, "notFound", "File not found: " + id);
  File& f = it->second;
  if (segments.size() == 1) {
    if (req.method == "PATCH") return update(f, req, res);
    if (req.method != "GET") return error(res, 405, "methodNotAllowed", "Method Not Allowed");
    if (req.get_param_value("alt") == "media") {
      // Google-type documents have no binary content, so alt=media is refused with 403.
      if (f.mime_type.find("vnd.google-apps") != std::string::npos)
        return error(res, 403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
      res.set_content(f.data, "application/octet-stream");
      return;
    }
    res.set_content(resource(f).dump(), "application/json");
    return;
  }
  if (segments[1] != "revisions" || req.method != "GET") return error(res, 404, "notFound", "Not Found");
  if (segments.size() == 2) {
    json revisions = json::array();
    for (const Revision& rev : f.revisions) {
      revisions.push_back({{"kind", "drive#revision"}, {"id", rev.id}, {"modifiedTime", rev.modified},
                           {"originalFilename", rev.original_filename}, {"size", std::to_string(rev.data.size())}});
    }
    res.set_content(json{{"kind", "drive#revisionList"}, {"revisions", revisions}}.dump(), "application/json");
    return;
  }
  for (const Revision& rev : f.revisions) {
    if (rev.id != segments[2]) continue;
    if (req.get_param_value("alt") == "media") {
      res.set_content(rev.data, "application/octet-stream");
    } else {
      res.set_content(json{{"id", rev.id}, {"modifiedTime", rev.modified}}.dump(), "application/json");
    }
    return;
  }
  error(res, 404, "notFound", "Revision not found: " + segments[2]);
}

void GDriveFake::list(const httplib::Request& req, httplib::Response& res) {
  std::vector<Term> terms;
  try {
    terms = QueryParser(req.get_param_value("q")).parse();
  } catch (const std::exception& e) {
    return error(res, 400, "invalid", std::string("Invalid Value: ") + e.what());
  }
  // Shared-drive items are included only when supportsTeamDrives and includeTeamDriveItems are
  // both true.
  const bool all_drives = req.get_param_value("supportsTeamDrives") == "true" &&
                          req.get_param_value("includeTeamDriveItems") == "true";
  std::string drive;
  if (req.get_param_value("corpora") == "teamDrive") {
    drive = req.get_param_value("teamDriveId");
    if (!all_drives || !shared_drives_.count(drive)) return error(res, 404, "notFound", "Shared drive not found: " + drive);
  }
  for (Term& t : terms)
    if (t.field == "parents" && t.value == "root") t.value = kRootId;
  std::vector<const File*> hits;
  try {
    for (const auto& id : order_) {
      const File& f = files_[id];
      // An item with a drive id is listed only under the teamDrive corpus of that drive. Items
      // without a drive id always go on to the query check.
      if (!f.drive_id.empty() && (!all_drives || f.drive_id != drive)) continue;
      if (matches(f, terms)) hits.push_back(&f);
    }
  } catch (const std::exception& e) {
    return error(res, 400, "invalid", std::string("Invalid Value: ") + e.what());
  }
  // Hits keep insertion order, and the default page size is 100.
  const size_t page = std::stoul(req.has_param("pageSize") ? req.get_param_value("pageSize") : "100");
  size_t start = 0;
  try {
    start = page_start(req.get_param_value("pageToken"));
  } catch (const std::exception&) {
    return error(res, 400, "invalid", "Invalid Value");
  }
  json files = json::array();
  for (size_t i = start; i < hits.size() && i < start + page; ++i) files.push_back(resource(*hits[i]));
  json reply = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
  if (start + page < hits.size()) reply["nextPageToken"] = "page-" + std::to_string(start + page);
  res.set_content(reply.dump(), "application/json");
}

void GDriveFake::update(File& f, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return error(res, 400, "parseError", "Parse Error");
  // Parents can only change through addParents and removeParents, which put the added parent in
  // the removed one's place.
  if (body.contains("parents"))
    return error(res, 403, "fieldNotWritable", "The parents field is not directly writable in update requests.");
  if (req.has_param("addParents") || req.has_param("removeParents")) {
    std::string add = req.get_param_value("addParents"), remove = req.get_param_value("removeParents");
    if (add == "root") add = kRootId;
    if (remove == "root") remove = kRootId;
    // When only removeParents is given, add is empty and the request fails with 404.
    if (!files_.count(add)) return error(res, 404, "notFound", "File not found: " + add);
    auto gone = std::find(f.parents.begin(), f.parents.end(), remove);
    if (gone == f.parents.end()) return error(res, 400, "invalidParent", "Not a parent: " + remove);
    *gone = add;
  }
  if (body.contains("name")) f.name = body["name"].get<std::string>();
  if (body.contains("trashed")) f.trashed = body["trashed"].get<bool>();
  // Updating metadata adds no revision and leaves modifiedTime as it is unless the body sets it.
  if (body.contains("modifiedTime")) f.modified = body["modifiedTime"].get<std::string>();
  res.set_content(resource(f).dump(), "application/json");
}

void GDriveFake::upload(const std::string& id, const httplib::Request& req, httplib::Response& res, Request& logged) {
  if (req.get_param_value("uploadType") != "multipart") return error(res, 400, "invalid", "Invalid uploadType");
  const std::string content_type = req.get_header_value("Content-Type");
  const size_t b = content_type.find("boundary=");
  if (!starts_with(content_type, "multipart/related") || b == std::string::npos)
    return error(res, 400, "badContent", "Bad content type");
  // Surrounding quotes on the boundary are removed.
  std::string boundary = content_type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  std::vector<Part> parts = split_multipart(req.body, boundary);
  // The first part must be JSON metadata and the second the content; the headers of both parts are
  // ignored.
  if (parts.size() != 2) return error(res, 400, "badContent", "Malformed multipart body.");
  json metadata = json::parse(parts[0].content, nullptr, false);
  if (!metadata.is_object()) return error(res, 400, "parseError", "Parse Error");
  logged.metadata = metadata;

  File* f = nullptr;
  // POST without an id creates a file, and PATCH with an id replaces an existing file's content;
  // any other combination is 405.
  if (req.method == "POST" && id.empty()) {
    File made;
    made.id = new_id();
    made.mime_type = metadata.value("mimeType", std::string("application/octet-stream"));
    std::vector<std::string> parents = metadata.value("parents", std::vector<std::string>{"root"});
    for (auto& p : parents) {
      if (p == "root") p = kRootId;
      auto parent = files_.find(p);
      if (parent == files_.end() || !visible(parent->second, req)) return error(res, 404, "notFound", "File not found: " + p);
      made.drive_id = parent->second.drive_id;
    }
    made.parents = parents;
    order_.push_back(made.id);
    f = &(files_[made.id] = made);
  } else if (req.method == "PATCH" && !id.empty()) {
    auto it = files_.find(id);
    if (it == files_.end() || !visible(it->second, req)) return error(res, 404, "notFound", "File not found: " + id);
    if (metadata.contains("parents"))
      return error(res, 403, "fieldNotWritable", "The parents field is not directly writable in update requests.");
    f = &it->second;
    if (metadata.contains("mimeType")) f->mime_type = metadata["mimeType"].get<std::string>();
  } else {
    return error(res, 405, "methodNotAllowed", "Method Not Allowed");
  }
  if (metadata.contains("name")) f->name = metadata["name"].get<std::string>();
  f->data = parts[1].content;
  // Without modifiedTime, two now_text calls run: the file gets time T and its new revision gets T
  // plus one second.
  f->modified = metadata.value("modifiedTime", now_text());
  f->revisions.push_back({"rev" + std::to_string(next_id_++), now_text(), f->name, f->data});
  res.set_content(resource(*f).dump(), "application/json");
}

}  // namespace fmtest
