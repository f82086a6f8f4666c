#include "webgui/WebGUI.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "connection/HTTPConnection.h"
#include "connection/utils.h"
#include "drivelist/DriveList.h"
#include "engine/DriveOptions.h"
#include "engine/Mount.h"
#include "oauth/CodeExchange.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/local_peer.h"
#include "platform/settings.h"

extern char** environ;

namespace fm {

namespace {

using json = nlohmann::json;

constexpr int kDefaultPort = 28080;
constexpr char kTokenHeader[] = "X-Ferrymount-Token";
constexpr char kVersion[] = "2026.06.01";
// Sign-ins started and not yet come back; the oldest is forgotten beyond this many.
constexpr size_t kMaxOpenSignIns = 16;

std::mutex g_oauthMutex;
std::string g_pendingOAuthCode;      // guarded by g_oauthMutex
std::deque<std::string> g_openStates;  // guarded by g_oauthMutex

// Longest request body taken, with a declared length or in chunks; a longer one is refused
// before it is read, or as soon as its chunks pass the limit.
constexpr size_t kMaxBody = 1 << 20;
// The most bytes read from one connection (its one request's head and body, with the chunks'
// framing): what lies beyond is not read.
constexpr size_t kMaxRequestBytes = 4 * kMaxBody;
// Requests are served by this many threads; each waits this long for a client's next bytes.
constexpr int kWorkers = 32;
constexpr time_t kReadTimeoutSeconds = 2;
constexpr time_t kIdleTimeoutSeconds = 1;
// A request's head must have come whole this long after its connection was taken, and the whole
// request this long after; a client that sends it slower is closed.
constexpr std::chrono::seconds kHeadTime{10};
constexpr std::chrono::seconds kRequestTime{30};
// The longest request head, and the most connections that wait for theirs at once (beyond, the
// one that has waited longest is closed).
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxWaitingHeads = 1024;

// The kinds of value each key of a drive record may hold. The keys the engine reads as text
// also take a number (it writes numbers out).
enum class FieldKind { text, text_or_number, boolean, class_map, byte_count };
const std::map<std::string, FieldKind> kRecordKeys = {
    {"authMethods", FieldKind::text_or_number}, {"bucketStorageClasses", FieldKind::class_map},
    {"cacheSize", FieldKind::byte_count},
    {"enabled", FieldKind::boolean},            {"host", FieldKind::text_or_number},
    {"id", FieldKind::text_or_number},          {"name", FieldKind::text_or_number},
    {"password", FieldKind::text},              {"port", FieldKind::text_or_number},
    {"private_key_file", FieldKind::text_or_number}, {"protocol", FieldKind::text_or_number},
    {"region", FieldKind::text_or_number},      {"remotePath", FieldKind::text_or_number},
    {"root", FieldKind::text_or_number},        {"server", FieldKind::text_or_number},
    {"serviceStatus", FieldKind::text},         {"stable_id", FieldKind::text_or_number},
    {"type", FieldKind::text_or_number},        {"username", FieldKind::text_or_number}};

bool fits(const nlohmann::json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::text: return value.is_string();
    case FieldKind::text_or_number: return value.is_string() || value.is_number();
    case FieldKind::boolean: return value.is_boolean();
    // A whole number of bytes above 0, as the engine reads it.
    case FieldKind::byte_count: return value.is_number_integer() && value.get<long long>() > 0;
    case FieldKind::class_map:
      // Bucket name to storage class.
      if (!value.is_object()) return false;
      for (const auto& [bucket, storage_class] : value.items()) {
        if (!storage_class.is_string()) return false;
      }
      return true;
  }
  return false;
}

// A byte count written as text (earlier versions stored "cacheSize" so): the number it spells
// when it is a whole number of bytes above 0, digits only, as the engine reads it; else null.
json byte_count_of_text(const json& value) {
  if (!value.is_string()) return nullptr;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return nullptr;
  const long long bytes = std::stoll(text);
  return bytes > 0 ? json(bytes) : json(nullptr);
}

std::string data_path(const std::string& name) { return WebGUI::expand_path(name); }

int server_port() {
  const char* text = folders::nonempty_env("FERRYMOUNT_WEBGUI_PORT");
  if (!text) return kDefaultPort;
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return -1;
  return static_cast<int>(port);
}

// --- Replies -------------------------------------------------------------------------------------

void reply_json(httplib::Response& res, const json& value, int status = 200, int indent = 1) {
  res.status = status;
  res.set_content(value.dump(indent, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", message}}.dump(), "application/json");
}

// A route that takes a body gets it read as it arrives, up to kMaxBody bytes whatever its
// framing; a longer one is answered 413 and not read further.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
httplib::Server::HandlerWithContentReader with_body(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& read) {
    std::string body;
    bool too_long = false;
    const bool whole = read([&](const char* data, size_t length) {
      too_long = body.size() + length > kMaxBody;
      if (!too_long) body.append(data, length);
      return !too_long;
    });
    // The library refuses a declared length beyond the limit itself, with 413.
    if (too_long || (!whole && res.status == 413)) {
      return reply_error(res, 413, "The request body is longer than " + std::to_string(kMaxBody) + " bytes");
    }
    if (!whole) return reply_error(res, 400, "The request body could not be read");
    httplib::Request with_content = req;
    with_content.body = std::move(body);
    handler(with_content, res);
  };
}

using Clock = std::chrono::steady_clock;

// One connection's bytes as the library reads them: first the bytes already taken (its head),
// then through a small buffer, each read waiting at most the read timeout, none after the
// request's deadline, and no more than kMaxRequestBytes in all.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, time_t read_timeout_s, time_t write_timeout_s, std::string taken, Clock::time_point deadline)
      : fd_(fd), read_wait_ms_(static_cast<int>(read_timeout_s * 1000)),
        write_wait_ms_(static_cast<int>(write_timeout_s * 1000)), deadline_(deadline), head_(std::move(taken)),
        taken_(head_.size()) {}

  bool is_readable() const override {
    return head_at_ < head_.size() || start_ < end_ || wait_for(POLLIN, read_wait());
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_wait_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (head_at_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - head_at_);
      std::memcpy(ptr, head_.data() + head_at_, n);
      head_at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (start_ == end_) {
      const int wait = read_wait();
      if (taken_ >= kMaxRequestBytes || wait <= 0 || !wait_for(POLLIN, wait)) return -1;
      ssize_t got;
      do {
        got = ::recv(fd_, buffer_, std::min(sizeof buffer_, kMaxRequestBytes - taken_), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      taken_ += static_cast<size_t>(got);
      start_ = 0;
      end_ = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // The read timeout, or what is left of the request's time when that is less.
  int read_wait() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, read_wait_ms_));
  }
  bool wait_for(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage where{};
    socklen_t length = sizeof where;
    auto* any = reinterpret_cast<sockaddr*>(&where);
    if ((remote ? ::getpeername(fd_, any, &length) : ::getsockname(fd_, any, &length)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (where.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&where);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (where.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&where);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const int read_wait_ms_;
  const int write_wait_ms_;
  const Clock::time_point deadline_;
  const std::string head_;
  size_t head_at_ = 0;
  char buffer_[4096];
  size_t start_ = 0, end_ = 0;
  size_t taken_ = 0;
};

// Whether the bytes hold a whole request head (up to its empty line).
bool head_complete(const std::string& bytes) {
  return bytes.find("\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

// The interface's server. The thread that runs serve() takes the connections and reads each
// one's request head itself: a connection from another account is closed before anything of it
// is read, and one whose head has not come whole within kHeadTime, or that stays silent for the
// read timeout, is closed there. So neither other users nor silent or slow clients ever hold a
// worker while the owner waits. A whole head goes with its connection to one of kWorkers
// workers, which reads the rest of the request through a BoundedStream and answers it.
class LocalServer : public httplib::Server {
 public:
  // The library listens with room for 5 waiting connections; with more, a burst of other
  // users' connections (closed as fast as they come) leaves room for the owner's.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Serves until stop_fd (a descriptor that becomes readable; -1 for none) is readable. False
  // when connections can no longer be taken.
  bool serve(int stop_fd);

 private:
  void answer(int fd, const std::string& head, Clock::time_point taken) {
    BoundedStream stream(fd, read_timeout_sec_, write_timeout_sec_, head, taken + kRequestTime);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    local_peer::Doorway::close_connection(fd);
  }
};

bool LocalServer::serve(int stop_fd) {
  const timeval write_wait{static_cast<time_t>(write_timeout_sec_), static_cast<suseconds_t>(write_timeout_usec_)};
  const std::chrono::seconds silence{read_timeout_sec_};
  httplib::ThreadPool workers(kWorkers);
  bool failed = false;
  {
    local_peer::Doorway doorway(svr_sock_, stop_fd, std::min<std::chrono::seconds>(kHeadTime, silence),
                                kMaxWaitingHeads);
    // Bytes of the heads being waited for; a whole head goes to a worker.
    const auto judge = [&](local_peer::Doorway::Waiting& w, local_peer::Doorway::Clock::time_point now) {
      using Verdict = local_peer::Doorway::Verdict;
      if (head_complete(w.bytes)) {
        workers.enqueue([this, fd = w.fd, head = std::move(w.bytes), taken = w.taken] { answer(fd, head, taken); });
        return Verdict::taken;
      }
      if (w.bytes.size() > kMaxHead) return Verdict::drop;
      w.due = std::min(w.taken + kHeadTime, now + silence);
      return Verdict::keep;
    };
    const auto prepare = [&](int fd) { ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_wait, sizeof write_wait); };
    local_peer::Doorway::Turn turn;
    while ((turn = doorway.turn(-1, judge, prepare)) == local_peer::Doorway::Turn::go_on) {
    }
    failed = turn == local_peer::Doorway::Turn::failed;
  }
  workers.shutdown();
  return !failed;
}

// --- Keyring -------------------------------------------------------------------------------------

// Where a drive's secret lives in the keyring: its host (or "server") and its user name.
struct SecretPlace {
  std::string service;
  std::string account;
};

std::string string_member(const json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

SecretPlace secret_place(const json& record) {
  std::string host = string_member(record, "host");
  if (host.empty()) host = string_member(record, "server");
  return {host, string_member(record, "username")};
}

bool keyring_has(const json& record) {
  SecretPlace place = secret_place(record);
  if (place.account.empty()) return false;
  return keychain::find(place.service, place.account).status == keychain::Status::ok;
}

bool store_secret(const json& record, const std::string& secret, std::string& error) {
  SecretPlace place = secret_place(record);
  if (place.account.empty()) {
    error = "A drive needs a \"username\" before a password or sign-in can be stored for it";
    return false;
  }
  if (keychain::store(place.service, place.account, secret, "Ferrymount: " + place.account) !=
      keychain::Status::ok) {
    error = "The keyring is not available; nothing was stored";
    return false;
  }
  return true;
}

// The record as a reply shows it: secrets masked, and a password kept in the keyring shown as
// present.
json public_record(json record) {
  record = mask_drive_secrets(std::move(record));
  if (record.is_object() && !record.contains("password") && keyring_has(record)) {
    record["password"] = MASKED_SECRET;
  }
  return record;
}

// --- Request bodies ------------------------------------------------------------------------------

// The body as a drive record: an object whose keys are known (or in `also`) and whose "name",
// when present, is a non-empty string. A value the stored record `also` holds under the same key
// is taken as it is, so that a record is always saved back as it was shown; a byte count in
// text is taken as its number. False with the reason in error.
bool parse_record(const std::string& body, const json* also, json& record, std::string& error) {
  record = json::parse(body, nullptr, false);
  if (record.is_discarded()) {
    error = "The request body is not valid JSON";
    return false;
  }
  if (!record.is_object()) {
    error = "The request body must be a JSON object (a drive record)";
    return false;
  }
  const auto stored = [&](const std::string& key) {
    if (!also || !also->is_object()) return false;
    auto it = also->find(key);
    return it != also->end() && *it == record[key];
  };
  for (auto& [key, value] : record.items()) {
    auto known = kRecordKeys.find(key);
    if (known != kRecordKeys.end() && known->second == FieldKind::byte_count) {
      if (json bytes = byte_count_of_text(value); !bytes.is_null()) value = std::move(bytes);
    }
    if (stored(key)) continue;
    if (known == kRecordKeys.end()) {
      if (!(also && also->is_object() && also->contains(key))) {
        error = "Unknown field \"" + key + "\" in the drive record";
        return false;
      }
      // A key the application wrote is kept, but only as a plain value: nested arrays or
      // objects would let a small request grow the drive list without bound.
      if (value.is_structured()) {
        error = "\"" + key + "\" must be a text, a number or a boolean";
        return false;
      }
      continue;
    }
    // A byte count has no empty form: null would keep the drive from starting.
    if (value.is_null() ? known->second == FieldKind::byte_count : !fits(value, known->second)) {
      error = "\"" + key + "\" has the wrong kind of value";
      return false;
    }
  }
  if (record.contains("name") && !stored("name") &&
      (!record["name"].is_string() || record["name"].get<std::string>().empty())) {
    error = "\"name\" must be a non-empty text";
    return false;
  }
  for (const char* key : {"password", "host", "server", "username"}) {
    if (record.contains(key) && !stored(key) && !record[key].is_string()) {
      error = std::string("\"") + key + "\" must be a text";
      return false;
    }
  }
  // A type no backend serves would only fail when the drive is mounted.
  if ((record.contains("type") && !stored("type")) || (record.contains("protocol") && !stored("protocol"))) {
    error = drive_type_problem(record);
    if (!error.empty()) return false;
  }
  return true;
}

std::string new_drive_id() {
  // An upper-case UUID (version 4), as the application expects of "stable_id".
  std::string hex = random_string(32);
  hex[12] = '4';
  hex[16] = "89AB"[hex[16] % 4];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

// The position of the first record whose "id" is the text; -1 when none.
long find_by_id(const json& list, const std::string& id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_object() && list[i].contains("id") && list[i]["id"].is_string() && list[i]["id"] == id) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// --- Request checks ------------------------------------------------------------------------------

struct Gate {
  int port;
  std::string token;

  bool host_ok(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
  }
  bool origin_ok(const std::string& origin) const {
    const std::string suffix = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
  }
  bool token_ok(const httplib::Request& req) const { return token_ok(req.get_header_value(kTokenHeader)); }
  bool token_ok(const std::string& given) const {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
  }
  static bool needs_token(const httplib::Request& req) {
    if (req.method == "OPTIONS") return false;
    return req.path.rfind("/api/", 0) == 0 || req.path.rfind("/oauth/authorize/", 0) == 0;
  }

  // The CORS header, for the interface's own origin only.
  void cors(const httplib::Request& req, httplib::Response& res) const {
    const std::string origin = req.get_header_value("Origin");
    if (origin_ok(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
  }
  void preflight(const httplib::Request& req, httplib::Response& res) const {
    cors(req, res);
    res.set_header("Access-Control-Allow-Methods", "GET,POST,PATCH,DELETE,PUT");
    res.set_header("Access-Control-Allow-Headers", std::string("Content-Type, ") + kTokenHeader);
  }
};

// --- Drive routes --------------------------------------------------------------------------------

// Runs `change` on the drive list under the list's lock; it answers the request itself and
// returns true when the list must be written back.
template <typename Change>
void with_drive_list(httplib::Response& res, Change change) {
  DriveListLock lock(data_path(favorites_path));
  if (!lock.ok()) {
    reply_error(res, 500, "The drive list cannot be locked: " + lock.error());
    return;
  }
  json list;
  std::string error;
  if (!load_favorites(favorites_path, list, error)) {
    reply_error(res, 500, error);
    return;
  }
  httplib::Response answer;
  // The headers already set (the interface's CORS grant) stay with the answer.
  auto answer_with_headers = [&] {
    answer.headers.merge(res.headers);
    res = std::move(answer);
  };
  if (!change(list, answer)) {
    answer_with_headers();
    return;
  }
  if (!write_favorites(favorites_path, list, error)) {
    reply_error(res, 500, "The drive list could not be saved: " + error);
    return;
  }
  answer_with_headers();
}

void add_drive_routes(httplib::Server& server, const Gate& gate) {
  server.Options("/api/drives(.*)", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.preflight(req, res);
  });
  server.Options("/api/settings", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.preflight(req, res);
  });
  server.Get("/api/settings", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    char host[257] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    reply_json(res, json{{"hostname", std::string(host)}, {"version", kVersion}}, 200, 2);
  });

  server.Get("/api/drives", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    with_drive_list(res, [](json& list, httplib::Response& out) {
      json shown = json::array();
      for (json record : list) {
        if (record.is_object()) record["serviceStatus"] = "";
        shown.push_back(public_record(std::move(record)));
      }
      reply_json(out, shown);
      return false;
    });
  });

  server.Post("/api/drives", with_body([&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    json record;
    std::string error;
    if (!parse_record(req.body, nullptr, record, error)) return reply_error(res, 400, error);
    if (!record.contains("name")) return reply_error(res, 400, "A new drive needs a \"name\"");
    with_drive_list(res, [&](json& list, httplib::Response& out) {
      const std::string id = new_drive_id();
      record["id"] = id;
      record["stable_id"] = id;
      record.erase("serviceStatus");
      const std::string base = record["name"].get<std::string>();
      std::string candidate = base;
      for (int n = 1;; ++n) {
        bool taken = false;
        for (const json& stored : list) taken = taken || (string_member(stored, "name") == candidate);
        if (!taken) break;
        candidate = base + " (" + std::to_string(n) + ")";
      }
      record["name"] = candidate;
      if (record.contains("password")) {
        std::string password = record["password"].get<std::string>();
        record.erase("password");
        std::string why;
        if (!password.empty() && password != MASKED_SECRET && !store_secret(record, password, why)) {
          reply_error(out, 400, why);
          return false;
        }
      }
      list.push_back(record);
      reply_json(out, public_record(record));
      return true;
    });
  }));

  server.Patch("/api/drives/(.+)", with_body([&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    const std::string id = req.matches[1];
    with_drive_list(res, [&](json& list, httplib::Response& out) {
      long at = find_by_id(list, id);
      if (at < 0) {
        reply_error(out, 404, "No drive has the id " + id);
        return false;
      }
      json& stored = list[static_cast<size_t>(at)];
      json record;
      std::string error;
      if (!parse_record(req.body, &stored, record, error)) {
        reply_error(out, 400, error);
        return false;
      }
      // The identity of a drive is the server's: its message ports and cache hang on it.
      for (const char* key : {"id", "stable_id"}) {
        if (stored.contains(key)) {
          record[key] = stored[key];
        } else {
          record.erase(key);
        }
      }
      if (!record.contains("name") && stored.contains("name")) record["name"] = stored["name"];
      const bool keep = !record.contains("password") || record["password"] == MASKED_SECRET;
      if (keep) {
        record.erase("password");
        if (stored.contains("password")) {
          record["password"] = stored["password"];  // a password from before the keyring
        } else {
          SecretPlace from = secret_place(stored), to = secret_place(record);
          if ((from.service != to.service || from.account != to.account) && !from.account.empty()) {
            keychain::Lookup old = keychain::find(from.service, from.account);
            if (old.status == keychain::Status::ok && !store_secret(record, old.password, error)) {
              reply_error(out, 400, error);
              return false;
            }
          }
        }
      } else {
        std::string password = record["password"].get<std::string>();
        record.erase("password");
        if (!store_secret(record, password, error)) {
          reply_error(out, 400, error);
          return false;
        }
      }
      stored = record;
      reply_json(out, public_record(stored));
      return true;
    });
  }));

  server.Delete("/api/drives/(.+)", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    const std::string id = req.matches[1];
    with_drive_list(res, [&](json& list, httplib::Response& out) {
      json remaining = json::array();
      for (const json& record : list) {
        if (!(record.is_object() && record.contains("id") && record["id"] == id)) remaining.push_back(record);
      }
      if (remaining.size() == list.size()) {
        reply_error(out, 404, "No drive has the id " + id);
        return false;
      }
      list = std::move(remaining);
      out.set_content("", "application/json");
      return true;
    });
  });

  server.Put("/api/drives/(.+)", with_body([&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return reply_error(res, 400, "The request body must be a JSON object");
    auto action = body.find("action");
    if (action == body.end() || !action->is_string() || (*action != "mount" && *action != "unmount")) {
      return reply_error(res, 400, "\"action\" must be \"mount\" or \"unmount\"");
    }
    const std::string id = req.matches[1];
    with_drive_list(res, [&](json& list, httplib::Response& out) {
      if (find_by_id(list, id) < 0) {
        reply_error(out, 404, "No drive has the id " + id);
      } else {
        reply_error(out, 501, "Drives cannot be " + action->get<std::string>() +
                                  "ed from this interface; use the fmfs command line");
      }
      return false;
    });
  }));

  server.Get("/api/drives/(.+)", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    const std::string id = req.matches[1];
    with_drive_list(res, [&](json& list, httplib::Response& out) {
      long at = find_by_id(list, id);
      if (at < 0) {
        reply_error(out, 404, "No drive has the id " + id);
        return false;
      }
      json record = list[static_cast<size_t>(at)];
      record["serviceStatus"] = "";
      reply_json(out, public_record(std::move(record)));
      return false;
    });
  });
}

// --- OAuth ---------------------------------------------------------------------------------------

void add_oauth_routes(httplib::Server& server, const Gate& gate) {
  server.Get("/oauth", [](const httplib::Request& req, httplib::Response& res) {
    const std::string state = req.get_param_value("state");
    {
      std::lock_guard<std::mutex> lock(g_oauthMutex);
      auto open = std::find(g_openStates.begin(), g_openStates.end(), state);
      if (state.empty() || open == g_openStates.end()) {
        res.status = 400;
        res.set_content("This sign-in was not started by Ferrymount; nothing was kept.", "text/plain");
        return;
      }
      g_openStates.erase(open);
      if (req.has_param("code")) g_pendingOAuthCode = req.get_param_value("code");
    }
    res.set_content("All set, please return to Ferrymount.", "text/plain");
  });

  server.Get("/api/oauth/state", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    std::string state = random_string(32);
    {
      std::lock_guard<std::mutex> lock(g_oauthMutex);
      g_openStates.push_back(state);
      while (g_openStates.size() > kMaxOpenSignIns) g_openStates.pop_front();
    }
    res.set_content(json{{"state", state}}.dump(), "application/json");
  });

  server.Get("/api/oauth/pending", [&gate](const httplib::Request& req, httplib::Response& res) {
    gate.cors(req, res);
    std::lock_guard<std::mutex> lock(g_oauthMutex);
    if (!g_pendingOAuthCode.empty()) {
      json reply{{"code", g_pendingOAuthCode}};
      g_pendingOAuthCode.clear();
      res.set_content(reply.dump(), "application/json");
    } else {
      res.set_content("{}", "application/json");
    }
  });

  for (const char* service : {"onedrivebusiness", "sharepoint", "onedrive", "box", "boldcellar",
                              "gdrive", "gcloud", "dropbox"}) {
    const std::string path = std::string("/oauth/authorize/") + service;
    const std::string word = service;
    server.Options(path, [&gate](const httplib::Request& req, httplib::Response& res) {
      gate.preflight(req, res);
    });
    server.Post(path, with_body([&gate, word](const httplib::Request& req, httplib::Response& res) {
      gate.cors(req, res);
      std::string code, drive;
      std::vector<std::string> items;
      ssplit(req.body, '&', std::back_inserter(items));
      for (const std::string& item : items) {
        // Values arrive form-encoded; the connection encodes them again when it posts them.
        if (item.rfind("code=", 0) == 0) code = httplib::detail::decode_url(item.substr(5), true);
        if (item.rfind("drive=", 0) == 0) drive = httplib::detail::decode_url(item.substr(6), true);
      }
      if (code.empty()) return reply_error(res, 400, "The request carries no \"code\"");
      if (drive.empty()) return reply_error(res, 400, "The request names no \"drive\" to sign in");

      json record;
      {
        DriveListLock lock(data_path(favorites_path));
        json list;
        std::string error;
        if (!lock.ok()) return reply_error(res, 500, "The drive list cannot be locked: " + lock.error());
        if (!load_favorites(favorites_path, list, error)) return reply_error(res, 500, error);
        long at = find_by_id(list, drive);
        if (at < 0) return reply_error(res, 404, "No drive has the id " + drive);
        record = list[static_cast<size_t>(at)];
      }
      if (secret_place(record).account.empty()) {
        return reply_error(res, 400, "The drive has no \"username\" to keep its sign-in under");
      }

      const std::string redirect = "http://127.0.0.1:" + std::to_string(gate.port) + "/oauth";
      const oauth::Reply answer = oauth::send(oauth::token_request(word, code, redirect));
      if (!answer.answered || answer.body.empty()) {
        return reply_error(res, 502, "The sign-in service could not be reached");
      }

      json tokens = json::parse(answer.body, nullptr, false);
      if (tokens.is_discarded() || !tokens.is_object()) {
        return reply_error(res, 502, "The sign-in service answered with something other than JSON");
      }
      std::string secret = string_member(tokens, "refresh_token");
      if (secret.empty()) secret = string_member(tokens, "access_token");
      if (secret.empty()) {
        // The service refused the code: its own answer says why (it carries no secret).
        return reply_json(res, tokens, 502);
      }
      std::string error;
      if (!store_secret(record, secret, error)) return reply_error(res, 500, error);
      for (const char* key : {"access_token", "refresh_token", "id_token"}) {
        if (tokens.contains(key)) tokens[key] = MASKED_SECRET;
      }
      reply_json(res, tokens);
    }));
  }
}

// The page that leads the browser to the interface: a file of the user's private runtime
// folder, since the interface's address carries this run's token and a command line is
// readable by every local user. It is removed once the interface has been opened with the
// token, or after kLeadPageSeconds.
constexpr int kLeadPageSeconds = 120;
std::mutex g_leadPageMutex;
std::string g_leadPage;  // guarded by g_leadPageMutex; empty once removed

void remove_lead_page() {
  std::lock_guard<std::mutex> lock(g_leadPageMutex);
  if (!g_leadPage.empty()) ::unlink(g_leadPage.c_str());
  g_leadPage.clear();
}

// Writes the lead page (mode 0600, never over an existing file); its path, or "" with the
// reason on standard error.
std::string write_lead_page(const std::string& url) {
  std::string path;
  try {
    path = (folders::runtime() / ("configuration-" + random_string(16) + ".html")).string();
  } catch (const std::exception& e) {
    std::cerr << "Cannot open the browser: " << e.what() << std::endl;
    return {};
  }
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Ferrymount</title>"
                           "<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\"></head>\n"
                           "<body><a href=\"" + url + "\">Open the Ferrymount configuration</a></body></html>\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  if (fd >= 0) written = ::close(fd) == 0 && written;
  if (!written) {
    std::cerr << "Cannot open the browser: " << path << " cannot be written: " << std::strerror(errno) << std::endl;
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

// Opens the interface in the user's browser through the lead page (no shell; the outcome is not
// waited for).
void open_browser(const std::string& url) {
  if (folders::nonempty_env("FERRYMOUNT_WEBGUI_NO_BROWSER")) return;
  const std::string page = write_lead_page(url);
  if (page.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_leadPageMutex);
    g_leadPage = page;
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kLeadPageSeconds));
    remove_lead_page();
  }).detach();
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(page.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// --- Mounts --------------------------------------------------------------------------------------

// fusermount3 by exec (never a shell). The system refuses to unmount while programs hold files
// of the drive open: a file still being written would be cut off. Until they let go this waits,
// saying which files hold it (an interrupt ends the wait, the drive stays mounted); says so when
// the unmount fails for another reason.
int run_unmount(const std::string& point) {
  // The drive itself holds its mount for moments (a file just closed until its release is
  // answered, the touch of a folder that shows file managers a change): tries for a while with
  // nothing seen holding it before the unmount counts as failed.
  constexpr int kTriesWithNothingSeen = 25;
  std::vector<std::string> told;
  for (int unseen = 0;;) {
    if (fusermount_unmount(point, false, true) == 0 || !mounted_points().count(point)) return 0;
    const std::vector<std::string> in_use = files_in_use_under(point);
    unseen = in_use.empty() ? unseen + 1 : 0;
    if (unseen == kTriesWithNothingSeen) {
      // Let fusermount3 say why.
      if (fusermount_unmount(point, false) == 0) return 0;
      std::cerr << "Unmounting " << point << " failed." << std::endl;
      return 1;
    }
    if (!in_use.empty() && in_use != told) {
      std::cerr << "Waiting for these files of the drive to be closed before unmounting (interrupt to stop "
                   "waiting; the drive stays mounted):"
                << std::endl;
      for (const std::string& line : in_use) std::cerr << "  " << line << std::endl;
      told = in_use;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(in_use.empty() ? 200 : 500));
  }
}

}  // namespace

// --- Drive list file -----------------------------------------------------------------------------

bool load_favorites(const std::string& name, json& list, std::string& error) {
  const std::string path = data_path(name);
  folders::ensure_dir(folders::application_support(), 0700);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) {
      list = json::array();
      return true;
    }
    error = "The drive list " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  json parsed;
  try {
    in >> parsed;  // text after the first value is not looked at
  } catch (const json::exception&) {
    parsed = json();
  }
  if (!parsed.is_array()) {
    std::string kept, why;
    in.close();
    if (set_aside_drive_list(path, kept, why)) {
      error = "The drive list " + path + " was damaged; it has been kept as " + kept +
              " and a new list is started";
    } else {
      error = "The drive list " + path + " is damaged and could not be set aside: " + why;
    }
    return false;
  }
  list = std::move(parsed);
  return true;
}

bool write_favorites(const std::string& name, const json& list, std::string& error) {
  return write_drive_list(data_path(name), list, error);
}

json mask_drive_secrets(json record) {
  if (!record.is_object()) return record;
  for (const std::string& key : SECRET_FIELDS) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) *it = MASKED_SECRET;
  }
  return record;
}

namespace WebGUI {

std::string expand_path(const std::string& name) {
  return (folders::application_support() / "").string() + name;
}

int start() {
  const int port = server_port();
  if (port < 0) {
    std::cerr << "FERRYMOUNT_WEBGUI_PORT is not a port number." << std::endl;
    return 1;
  }
  Gate gate{port, random_string(64)};

  LocalServer server;
  // A client that stalls is let go soon.
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kIdleTimeoutSeconds);
  // One request per connection: a request refused before its body was read (no token) never
  // has that body taken as the connection's next request.
  server.set_keep_alive_max_count(1);
  // A longer body is answered 413 and skipped without being kept.
  server.set_payload_max_length(kMaxBody);
  // The library's default also sets SO_REUSEPORT, which would let a second interface (or
  // another user's program) share the port: only SO_REUSEADDR here.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply_error(res, 500, "The request could not be served");
  });
  server.set_pre_routing_handler([&gate](const httplib::Request& req, httplib::Response& res) {
    if (!gate.host_ok(req)) {
      reply_error(res, 403, "Requests must be addressed to 127.0.0.1 or localhost");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !gate.origin_ok(req.get_header_value("Origin"))) {
      reply_error(res, 403, "Requests from other web pages are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (Gate::needs_token(req) && !gate.token_ok(req)) {
      reply_error(res, 401, std::string("The request needs the ") + kTokenHeader +
                                " header with this run's token");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  add_oauth_routes(server, gate);
  for (const char* page : {"/", "/drives"}) {
    server.Get(page, [&gate](const httplib::Request& req, httplib::Response& res) {
      // The browser has come with the token: the page that led it here has served.
      if (req.has_param("token") && gate.token_ok(req.get_param_value("token"))) remove_lead_page();
      res.set_content("", "text/html");
    });
  }
  add_drive_routes(server, gate);

  if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "Cannot serve the configuration interface: 127.0.0.1 port " << port
              << " is not available." << std::endl;
    return 1;
  }
  server.widen_backlog();
  // An interrupt, a stop or the end of the terminal stops serving: the signals are taken here
  // (every thread started from now on leaves them to this one), so that the lead page, which
  // holds this run's token, goes with the server. Then the signal takes its usual course.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  const int stop_fd = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (stop_fd < 0) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + gate.token;
  std::cout << "Ferrymount configuration: " << url << std::endl;
  open_browser(url);
  const bool served = server.serve(stop_fd);
  remove_lead_page();
  if (stop_fd >= 0) {
    ::close(stop_fd);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (!served) {
    std::cerr << "The configuration interface stopped serving." << std::endl;
    return 1;
  }
  return 0;
}

int unmount(const std::string& name_or_id) {
  json list;
  std::string error;
  if (!read_drive_list(drive_list_path(), list, error)) {
    std::cerr << "Cannot read the drive list " << error << std::endl;
    return 1;
  }
  const json* record = find_drive_record(list, name_or_id);
  if (!record) {
    std::cerr << describe_missing_drive(list, name_or_id) << std::endl;
    return 1;
  }
  const std::string point = mount_path_for(string_member(*record, "name"));
  if (!mounted_points().count(point)) {
    std::cerr << "The drive " << name_or_id << " is not mounted (nothing at " << point << ")." << std::endl;
    return 1;
  }
  return run_unmount(point);
}

int unmount_all() {
  json list;
  std::string error;
  if (!read_drive_list(drive_list_path(), list, error)) {
    std::cerr << "Cannot read the drive list " << error << std::endl;
    return 1;
  }
  const std::set<std::string> points = mounted_points();
  int mounted = 0, failed = 0;
  for (const json& record : list) {
    if (!record.is_object() || !record.contains("name") || !record["name"].is_string()) continue;
    const std::string point = mount_path_for(record["name"].get<std::string>());
    if (!points.count(point)) continue;
    ++mounted;
    if (run_unmount(point) != 0) ++failed;
  }
  if (mounted == 0) {
    std::cerr << "No drive is mounted." << std::endl;
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace WebGUI
}  // namespace fm
