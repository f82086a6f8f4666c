/*
 * The base class's shared behaviour for every storage backend. It keeps the two reply ports behind
 * a mutex and paces requests through sleep_ms and sleep_baseline_ms, which the cache store adjusts
 * around each request. It answers optional operations with failures or neutral limits until a
 * backend overrides them. It resolves a configured root path to an id by listing folder after
 * folder, and holds the connect check's top listing for one quick reuse. It forwards upload
 * bookkeeping to an optional UploadRecord. Credential prompts are answered from the application's
 * answer queue or from standard input.
 */
#include "connection/Connection.h"

#include <limits>
#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include "connection/utils.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"

namespace fm {
namespace {

// Ceiling of any sleep back_off sets; the baseline has its own ceiling, kMaxBaselineMs.
constexpr int32_t kMaxBackOffMs = 4000;
constexpr int32_t kBaselineStepMs = 50;
constexpr int32_t kMaxBaselineMs = 2000;
constexpr char kSharedDrivesPath[] = "/Shared Drives";
constexpr char kSharedDrivesRootId[] = "teamDrives";

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

// Only ASCII A–Z are folded, so other bytes (including UTF-8 sequences) must match exactly; "Docs"
// equals "docs", and a length difference fails at once.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The shared_ptr is copied under the lock, so the caller keeps a usable port even if setClientPort
// replaces it at the same time.
MessagePortRef Connection::get_clientPort() {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  return client_port_;
}

MessagePortRef Connection::get_clientUIPort() {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  return client_ui_port_;
}

// A sleep above the baseline can only come from back_off, so only those waits are logged; 0 skips
// sleeping.
void Connection::sleep_for_rate() {
  int32_t ms = sleep_ms.load();
  if (ms > sleep_baseline_ms.load()) {
    http_logger()->info("Sleeping for  %v", ms);
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Connection::back_off(int retry) {
  // 1000 * 2^retry grows past the cap from retry 2 on; the shift stays small for any input.
  int64_t base = 1000LL << std::clamp(retry, 0, 20);
  // A negative retry counts as 0. Retry 0 gives 1000 ms plus up to random_int(1000) of jitter,
  // retry 1 gives 2000 plus jitter, and every later retry sits at 4000. The value lasts until
  // reset_sleep.
  sleep_ms = static_cast<int32_t>(std::min<int64_t>(base + random_int(1000), kMaxBackOffMs));
}

// After a successful request the wait falls back to the baseline, not to 0.
void Connection::reset_sleep() { sleep_ms = sleep_baseline_ms.load(); }

void Connection::bump_sleep_baseline() {
  int32_t old = sleep_baseline_ms.load();
  // The test keeps old + 50 within 2000: 0 becomes 50, 1950 becomes 2000, and 1960 is pinned to
  // 2000.
  int32_t next = old < kMaxBaselineMs - kBaselineStepMs + 1 ? old + kBaselineStepMs : kMaxBaselineMs;
  sleep_baseline_ms = next;
  http_logger()->info("Sleep baseline now %v", next);
}

ConnectionResult Connection::searchBucket(const std::string&, const std::string&, std::string&,
                                          std::vector<RepoObject>&) {
  // A backend without a search says so, rather than as a search that failed.
  ConnectionResult result = ConnectionResultError();
  result.message = "This drive cannot be searched";
  return result;
}

// Callers check this first; the default listdirfull below only fails.
bool Connection::is_listdirfull_supported() { return false; }

ConnectionResult Connection::listdirfull(std::vector<RepoObject>&, std::string&) {
  return ConnectionResultError();
}

bool Connection::is_list_changes_supported() { return false; }

ConnectionResult Connection::list_changes(std::vector<RepoObject>&, std::string&) {
  return ConnectionResultError();
}

void Connection::finish_setup() { std::cerr << "finishing setup" << std::endl; }

void Connection::setClientPort(MessagePortRef port) {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  client_port_ = std::move(port);
}

void Connection::setClientUIPort(MessagePortRef port) {
  std::lock_guard<std::mutex> lock(ports_mutex_);
  client_ui_port_ = std::move(port);
}

std::string Connection::pathForID(const std::string&) { return {}; }

// "/Shared Drives" sets the fixed root id at once. Any other path is kept only by id-addressed
// backends, for do_set_root_id_path to resolve; path-addressed backends ignore it here.
void Connection::set_root_id_path(const std::string& path) {
  if (path == kSharedDrivesPath) {
    root_id = kSharedDrivesRootId;
    root_id_set = true;
  } else if (id_addressed) {
    root_path = path;
  }
}

// Walks root_path from root_object_id(). For "/Work/Docs" it lists the top folder (listing path
// empty) for "Work", then "/Work" for "Docs", taking each child's id. root_id changes only if
// every component is found. An empty root_path has no components, so root_id becomes
// root_object_id().
void Connection::do_set_root_id_path() {
  std::string rest = root_path;
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  std::vector<std::string> components = split(rest, '/');
  std::string current_id = root_object_id();
  std::string listing_path;
  for (const std::string& component : components) {
    std::vector<RepoObject> items;
    listdir(listing_path, current_id, items);  // a failed listing simply finds nothing
    // When names differ only in case, the first one listed wins.
    auto it = std::find_if(items.begin(), items.end(), [&](const RepoObject& item) {
      return equal_ignoring_ascii_case(item.name, component);
    });
    if (it == items.end()) return;  // keep the root the backend started with
    current_id = it->id;
    // The path of the folder just found, so a deeper level lists the right folder.
    listing_path += "/" + it->name;
  }
  root_id = current_id;
  root_id_set = true;
}

bool Connection::can_rename_dir() { return true; }
bool Connection::can_rename() { return true; }
int64_t Connection::cache_max_filesize() { return kDefaultCacheMaxFilesize; }
int64_t Connection::cache_max_size() { return kDefaultCacheMaxSize; }
bool Connection::valid_rename_name(const std::string&) { return true; }
std::string Connection::valid_upload_name(const std::string& name) { return name; }
std::string Connection::valid_mkdir_name(const std::string& name) { return name; }

ConnectionResult Connection::check_connection() {
  std::vector<RepoObject> entries;
  const std::string top = root_path.empty() ? std::string("/") : root_path;
  // An empty root_path means the top folder "/".
  ConnectionResult result = listdir(top, root_id, entries);
  if (!result.ok()) {
    // The raw message (often a reply body) is replaced by the reason the user is shown.
    result.message = connect_failure_reason(result, option("host"));
    return result;
  }
  // Only a top-folder listing is kept, since take_checked_listing serves the first pull of "/".
  if (top == "/") {
    std::lock_guard lock(checked_mutex_);
    checked_listing_ = std::move(entries);
    checked_at_ = std::chrono::steady_clock::now();
  }
  return result;
}

bool Connection::take_checked_listing(std::vector<RepoObject>& out) {
  // Long enough for a start to reach its first pull, short enough that the listing is the
  // service's as it is now.
  constexpr auto kFresh = std::chrono::seconds(10);
  std::lock_guard lock(checked_mutex_);
  if (!checked_listing_) return false;
  const bool fresh = std::chrono::steady_clock::now() - checked_at_ <= kFresh;
  if (fresh) out = std::move(*checked_listing_);
  // The listing is dropped even when stale, so every later call answers false until the next
  // check.
  checked_listing_.reset();
  return fresh;
}

void Connection::shutdown() {}

int64_t Connection::part_upload_size() { return 0; }

// No limit by default: every closed file goes up in one upload() request.
int64_t Connection::whole_upload_limit() { return std::numeric_limits<int64_t>::max(); }

bool Connection::can_lookup_item() { return false; }

ConnectionResult Connection::lookup_item(const std::string& folder, const std::string& folder_id,
                                         const std::string& name, RepoObject& out, bool& found) {
  found = false;
  std::vector<RepoObject> entries;
  ConnectionResult listed = listdir(folder, folder_id, entries);
  // A failed listing is returned as it is, with found still false.
  if (listed.kind != result_kind::success) return listed;
  for (RepoObject& entry : entries) {
    // Exact, case-sensitive name; entries whose deleted is not 0 are skipped, and the first match
    // wins.
    if (entry.name == name && entry.deleted == 0) {
      out = std::move(entry);
      found = true;
      break;
    }
  }
  return listed;
}

int32_t Connection::part_upload_limit() { return 0; }

std::string Connection::begin_part_upload(const std::string&) { return {}; }

ConnectionResult Connection::send_part(const std::string&, const std::string&, int32_t,
                                       const std::shared_ptr<CacheFD>&, int64_t, int64_t,
                                       std::string&, std::atomic<bool>*) {
  return ConnectionResultError();
}

ConnectionResult Connection::finish_part_upload(const std::string&, const std::string&,
                                                const std::vector<std::string>&, int64_t) {
  return ConnectionResultError();
}

bool Connection::abort_part_upload(const std::string&, const std::string&) { return false; }

ConnectionResult Connection::list_part_uploads(const std::string&, std::vector<UnfinishedUpload>&) {
  ConnectionResult result = ConnectionResultError();
  result.message = "This drive has no uploads in parts to list";
  return result;
}

void Connection::keep_upload_record(std::shared_ptr<UploadRecord> record) {
  std::lock_guard lock(upload_record_mutex_);
  upload_record_ = std::move(record);
}

std::shared_ptr<UploadRecord> Connection::upload_record() {
  std::lock_guard lock(upload_record_mutex_);
  // Callers get their own reference, so the record's methods run outside the lock and survive a
  // concurrent keep_upload_record.
  return upload_record_;
}

std::optional<int64_t> Connection::upload_starting(const std::string& path) {
  const std::shared_ptr<UploadRecord> record = upload_record();
  // Without a record every start is 0, so uploads go ahead unnoted.
  return record ? record->starting(path) : std::optional<int64_t>(0);
}

bool Connection::upload_begun(const std::string& path, const std::string& upload_id, int64_t start) {
  const std::shared_ptr<UploadRecord> record = upload_record();
  // Without a record the upload counts as recorded, so the backend keeps it.
  return !record || record->begun(path, upload_id, start);
}

void Connection::upload_not_begun(const std::string& path, int64_t start, bool may_have_begun) {
  if (const std::shared_ptr<UploadRecord> record = upload_record()) record->not_begun(path, start, may_have_begun);
}

void Connection::upload_ended(const std::string& path, const std::string& upload_id) {
  if (const std::shared_ptr<UploadRecord> record = upload_record()) record->ended(path, upload_id);
}

std::string Connection::option(const std::string& key) const {
  auto it = options.find(key);
  // find rather than operator[], so a missing key is not inserted.
  return it == options.end() ? std::string() : it->second;
}

bool Connection::has_option(const std::string& key) const { return options.count(key) != 0; }

void Connection::tell_ui(const std::string& message) {
  // Messages are dropped while no prompt channel is set.
  if (Nativity* n = nativity.load()) n->tell_ui(option("id"), message);
}

std::string Connection::ask(const std::string& message) {
  return ask_after([&] { tell_ui(message); });
}

std::string Connection::ask_after(const std::function<void()>& announce) {
  // Inside the application prompt_answers::ask receives the announce step and decides when to run
  // it; otherwise it runs first and one line is read.
  if (has_option("boldsync")) return prompt_answers::ask(option("id"), announce);
  announce();
  return read_stdin_line();
}

std::string Connection::get_password() {
  if (option("username") == "oauth") {
    std::string username = ask("FERRYMOUNT_GET_USERNAME");
    // An empty username stops before any password is sought or stored.
    if (username.empty()) return {};
    options["username"] = username;
    options["host"] = ask("FERRYMOUNT_GET_SERVER");
    std::string type = option("type");
    // These two types finish their setup only once the new host answer is known.
    if (type == "onedrivebusiness" || type == "sharepoint") finish_setup();
  }
  std::string password;
  if (has_option("boldsync")) {
    GetPassword(option("host"), option("username"), password);
  } else if (prompt_answers::SecretQuestion question = prompt_answers::secret_question()) {
    std::string where = option("host");
    if (!option("port").empty() && where.find("://") == std::string::npos) where += ":" + option("port");
    password = question(option("username"), where);
  } else {
    password = ask("FERRYMOUNT_AUTH_PASSWORD:" + option("username"));
  }
  // Stored even when empty, so a failed lookup leaves an empty password rather than an older one.
  options["password"] = password;
  return password;
}

std::string Connection::do_oauth() {
  std::string answer = ask("FERRYMOUNT_OAUTH");
  options["host"] = answer;
  return answer;
}

std::string Connection::get_proxy_credentials() {
  std::string answer = ask("FERRYMOUNT_PROXY_CREDENTIALS");
  options["proxycredentials"] = answer;
  return answer;
}

void Connection::update_refresh_token(const std::string& token) {
  // On the command line there is no keychain, so the token is not kept.
  if (!has_option("boldsync")) return;
  UpdatePassword(option("host"), option("username"), token);
}

void Connection::update_access_token(const std::string& token) {
  tell_ui("FERRYMOUNT_UPDATE_ACCESS_TOKEN:" + token);
}

void Connection::update_endpoint(const std::string& url) {
  tell_ui("FERRYMOUNT_UPDATE_API_ENDPOINT:" + url);
}

// "/a//b/" gives "", "a", "", "b": start passes the text's end after the trailing "/", so no last
// piece is added.
std::vector<std::string> Connection::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace fm
