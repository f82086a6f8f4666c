#include "engine/Boldsync.h"

#include <easylogging++.h>
#include <malloc.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/BoldsyncInternal.h"
#include "engine/QuitFlag.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"

namespace fm {

namespace boldsync {

void system_log(const std::string& text) {
  syslog(LOG_USER | LOG_NOTICE, "[com.ferrymount.quvra:FerrymountFileProvider] %s", text.c_str());
}

void system_log_debug(const std::string& text) {
  syslog(LOG_USER | LOG_DEBUG, "[com.ferrymount.quvra:FerrymountFileProvider] %s", text.c_str());
}

void http_log(const std::string& text) { el::Loggers::getLogger("http")->info(text); }

bool type_is(const std::string& type, std::initializer_list<const char*> types) {
  for (const char* t : types) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace boldsync

using namespace boldsync;

namespace {

constexpr char kServerReplyData[] = "reply from QX27TR51LB.com.ferrymount.fmserver";
constexpr char kUnlistedReplyData[] = "no obvious command";
constexpr double kShortTimeout = 1;
constexpr double kMediumTimeout = 4;
constexpr int kInvalidationWaitS = 5;

// The request's text arguments, in the order asked; false when one is missing or not text.
bool text_args(const nlohmann::json& request, std::initializer_list<const char*> keys,
               std::vector<std::string>& out) {
  for (const char* key : keys) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return false;
    out.push_back(it->get<std::string>());
  }
  return true;
}

}  // namespace

std::string Boldsync::port_name(const std::string& role, const std::string& engine_id) {
  return std::string(kPortPrefix) + role + "." + engine_id;
}

int Boldsync::boldsync(std::map<std::string, std::string> options, QuitFlag* quit) {
  mountPath = options["mountPath"];
  engineId = options["id"];
  quit_.store(quit);

  auto [found, root] = filesDb->get_single_entry("", "REMOTE");
  if (found) setxattr_at_path(mountPath, "com.boldcellar.attrs", root.id);
  // Transfers go through this server's commands while it runs.
  filesDb->queue_enabled = false;

  // The application's drives have no shell-integration server: only a mount through the
  // file-system adapters starts one.
  bool serving = create_port(engineId);
  // Uploads that an earlier run left pending go out while the server answers requests.
  DispatchQueue::global(DispatchPriority::default_priority)->async([this] { resume_uploads(); });
  http_log("Boldsync waiting to join");
  while (quit->state.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuitCheckMs));
    // A drive restarted at once finds the name still held by its previous instance, which
    // lets go of it within one check interval: the port is made as soon as the name is free.
    if (!serving && quit->state.load() == 0) serving = create_port(engineId, false);
  }
  Port closing;
  {
    std::lock_guard lock(ports_mutex_);
    closing = std::move(serverPort);
  }
  if (closing) {
    // The port's invalidation callback runs on a queue and writes to the log: the drive ends only
    // once it has run, so it never runs while the process that returns from here is ending.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> finished = ran->get_future();
    closing->set_invalidation_callback([ran] {
      server_port_invalidated();
      ran->set_value();
    });
    closing->invalidate();
    finished.wait_for(std::chrono::seconds(kInvalidationWaitS));
  }
  quit_.store(nullptr);
  return 0;
}

bool Boldsync::create_port(const std::string& engine_id, bool log) {
  const std::string name = port_name("fmserver", engine_id);
  if (log) http_log("port created: " + name);
  std::string error;
  Port port = MessagePort::create_local(
      name,
      [this](int32_t msgid, std::string_view data) { return message_callback2(msgid, data); },
      &error);
  if (!port) {
    if (log) http_log("cannot serve " + name + ": " + error);
    return false;
  }
  port->set_invalidation_callback(&Boldsync::server_port_invalidated);
  port->set_dispatch_queue(DispatchQueue::global(DispatchPriority::background));
  std::lock_guard lock(ports_mutex_);
  serverPort = std::move(port);
  return true;
}

std::atomic<int> Boldsync::ports_invalidated{0};

void Boldsync::server_port_invalidated() {
  http_log("server port invalidated");
  ports_invalidated.fetch_add(1, std::memory_order_release);
}

void Boldsync::client_port_invalidated() {
  http_log("client port invalidated");
  ports_invalidated.fetch_add(1, std::memory_order_release);
}

void Boldsync::refresh_client_ports(std::string_view request_text) {
  const std::string text(request_text);
  std::lock_guard lock(ports_mutex_);
  if (!clientPort || !clientPort->is_valid()) {
    const std::string name = port_name("fmclient", engineId);
    system_log("creating port! -  " + text + ", " + name);
    clientPort = MessagePort::create_remote(name);
    if (clientPort) {
      system_log("creatinged -  " + text + ", " + name);
      clientPort->set_invalidation_callback(&Boldsync::client_port_invalidated);
      connection->setClientPort(clientPort);
    } else {
      system_log("failed creating port! -  " + text + ", " + name);
    }
  }
  if (!clientUIPort || !clientUIPort->is_valid()) {
    clientUIPort = MessagePort::create_remote(port_name("fmuiclient", engineId));
    connection->setClientUIPort(clientUIPort);
  }
  if (!clientActionPort || !clientActionPort->is_valid()) {
    clientActionPort = MessagePort::create_remote(port_name("fmactionclient", engineId));
  }
}

Boldsync::Port& Boldsync::slot(Client client) {
  switch (client) {
    case kItemClient: return clientPort;
    case kUIClient: return clientUIPort;
    case kActionClient: break;
  }
  return clientActionPort;
}

Boldsync::Port Boldsync::client_port(Client client) {
  std::lock_guard lock(ports_mutex_);
  return slot(client);
}

bool Boldsync::send_reply(Client client, int32_t msgid, const std::string& text,
                          double timeout_s, bool forget_on_failure, double wait_taken_s) {
  Port port = client_port(client);
  if (!port) return false;
  std::optional<std::string> taken;
  const MessagePortStatus status = port->send(msgid, text, MessagePort::Timeout(timeout_s),
                                              MessagePort::Timeout(wait_taken_s), wait_taken_s > 0 ? &taken : nullptr);
  if (status == MessagePortStatus::success) return true;
  if (forget_on_failure) {
    std::lock_guard lock(ports_mutex_);
    if (Port& held = slot(client); held == port) held.reset();
  }
  return false;
}

std::optional<std::string> Boldsync::message_callback2(int32_t msgid, std::string_view data) {
  refresh_client_ports(data);

  // The request ends at its first NUL byte.
  const std::string_view text = data.substr(0, std::min(data.find('\0'), data.size()));
  nlohmann::json request = nlohmann::json::parse(text, nullptr, false, false);
  if (request.is_discarded() || !request.is_object()) return kUnlistedReplyData;
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) return kUnlistedReplyData;
  const std::string& name = command->get_ref<const std::string&>();

  for (const Command& row : command_table()) {
    if (name != row.name) continue;
    if (row.required != 0) {
      bool present = false;
      for (Client c : {kItemClient, kUIClient, kActionClient}) {
        if ((row.required & c) && client_port(c)) present = true;
      }
      if (!present) continue;
    }
    try {
      if (std::optional<std::string> answer = (this->*row.run)(request, msgid)) return answer;
    } catch (const std::exception& e) {
      // A request of the wrong shape that a handler read past its checks: not taken.
      http_log(std::string("request not served: ") + e.what());
    }
    return kUnlistedReplyData;
  }
  return kUnlistedReplyData;
}

const std::vector<Boldsync::Command>& Boldsync::command_table() {
  static const std::vector<Command>* table = [] {
    auto* rows = new std::vector<Command>{
        {"itemForIdentifier", kItemClient, &Boldsync::cmd_itemForIdentifier},
        {"itemNamed", kItemClient, &Boldsync::cmd_itemNamed},
        {"pathForIdentifier", kUIClient, &Boldsync::cmd_pathForIdentifier},
        {"deletedItemIDs", kItemClient, &Boldsync::cmd_deletedItemIDs},
        {"deleteItem", 0, &Boldsync::cmd_deleteItem},
        {"fetchItem", kItemClient, &Boldsync::cmd_fetchItem},
        {"uploadItemAtPath", kItemClient, &Boldsync::cmd_uploadItemAtPath},
        {"writingItemAtPath", kItemClient, &Boldsync::cmd_writingItemAtPath},
        {"updateItem", 0, &Boldsync::cmd_updateItem},
        {"enumerateDeletedJSON", kItemClient, &Boldsync::cmd_enumerateDeletedJSON},
        {"enumerateItemsJSON", kItemClient, &Boldsync::cmd_enumerateItemsJSON},
        {"enumeratorForContainerItemIdentifier", 0, &Boldsync::cmd_enumeratorForContainer},
        {"currentSyncAnchorWithCompletionHandler", 0, &Boldsync::cmd_currentSyncAnchor},
    };
    for (const Command& row : bucket_commands()) rows->push_back(row);
    rows->push_back({"reconnect", kUIClient, &Boldsync::cmd_reconnect});
    rows->push_back({"shutdown", kUIClient, &Boldsync::cmd_shutdown});
    rows->push_back({"status", kUIClient, &Boldsync::cmd_status});
    return rows;
  }();
  return *table;
}

std::optional<std::string> Boldsync::cmd_itemForIdentifier(const nlohmann::json& request,
                                                           int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  system_log("starting itemForIdentifier -  " + a[0]);
  const std::string reply = itemForIdentifier(a[0]);
  system_log("got itemForIdentifier -  " + reply);
  if (reply.size() < 10) http_log("break");
  send_reply(kItemClient, msgid, reply, kShortTimeout, true);
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_itemNamed(const nlohmann::json& request, int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"parent", "name"}, a)) return std::nullopt;
  // The service is asked: meanwhile the other requests are answered.
  DispatchQueue::global(DispatchPriority::default_priority)->async([this, parent = a[0], name = a[1], msgid] {
    system_log("starting itemNamed -  " + parent + " " + name);
    const std::string reply = itemNamed(parent, name);
    system_log("got itemNamed -  " + reply);
    if (!send_reply(kItemClient, msgid, reply, kShortTimeout, true)) http_log("Break");
  });
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_pathForIdentifier(const nlohmann::json& request,
                                                           int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  system_log("starting pathForIdentifier -  " + a[0]);
  // The store knows every item it has listed or stored; a backend that addresses items by id
  // may know more.
  auto [known, row] = filesDb->get_by_id(a[0], false, "FILES");
  const std::string reply = known != "_" ? row.path : connection->pathForID(a[0]);
  system_log("got pathForIdentifier -  " + reply);
  send_reply(kUIClient, msgid, reply, kShortTimeout, true);
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_deletedItemIDs(const nlohmann::json& request,
                                                        int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  const std::string reply = deletedItemIDs(a[0]);
  send_reply(kItemClient, msgid, reply, kShortTimeout);
  return reply;
}

std::optional<std::string> Boldsync::cmd_deleteItem(const nlohmann::json& request,
                                                    int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  // "recursive" true (the text or the boolean) deletes a folder with its contents, false only
  // an empty one; anything else is refused rather than read as either.
  auto recursive = request.find("recursive");
  const auto is = [&](bool flag) {
    return recursive != request.end() && ((recursive->is_string() && *recursive == (flag ? "true" : "false")) ||
                                          (recursive->is_boolean() && recursive->get<bool>() == flag));
  };
  if (!is(true) && !is(false)) {
    const std::string reply = "error: \"recursive\" must be true or false";
    http_log("deleteItem of " + a[0] + " refused: " + reply.substr(7));
    send_reply(kItemClient, msgid, reply, kShortTimeout);
    return reply;
  }
  const bool deep = is(true);
  // An upload of the item, or of one inside it, on its way ends first.
  wait_for_uploads(item_path(a[0]));
  const int outcome = deleteItem(a[0], deep);
  const std::string reply = outcome == 0 ? "ok" : outcome == kDeleteNotFound ? "not_found" : "error";
  send_reply(kItemClient, msgid, reply, kShortTimeout);
  return reply;
}

std::optional<std::string> Boldsync::cmd_fetchItem(const nlohmann::json& request, int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier", "toFolder"}, a)) return std::nullopt;
  DispatchQueue::global(DispatchPriority::default_priority)
      ->async([this, identifier = a[0], folder = a[1], msgid] {
        const std::string reply = fetchItem(identifier, folder, msgid);
        if (!send_reply(kItemClient, msgid, reply, kShortTimeout)) http_log("Break");
      });
  return kServerReplyData;
}

bool Boldsync::touches(const std::optional<std::string>& path, const std::string& running) {
  if (!path || path->empty() || *path == "/" || running.empty()) return true;
  const std::string& a = *path;
  return a == running || (running.starts_with(a) && running[a.size()] == '/') ||
         (a.starts_with(running) && a[running.size()] == '/');
}

uint64_t Boldsync::upload_started(const std::string& path) {
  std::unique_lock lock(uploads_mutex_);
  auto free = [&] {
    if (uploads_.size() >= static_cast<size_t>(kUploadsAtOnce)) return false;
    for (const auto& [ticket, running] : uploads_) {
      if (touches(path, running)) return false;
    }
    return true;
  };
  if (!free()) {
    BlockingScope blocking;
    uploads_changed_.wait(lock, free);
  }
  const uint64_t ticket = ++next_upload_;
  uploads_.emplace(ticket, path);
  return ticket;
}

void Boldsync::upload_ended(uint64_t ticket) {
  {
    std::lock_guard lock(uploads_mutex_);
    uploads_.erase(ticket);
  }
  uploads_changed_.notify_all();
}

void Boldsync::wait_for_uploads(const std::optional<std::string>& path) {
  std::unique_lock lock(uploads_mutex_);
  auto clear = [&] {
    for (const auto& [ticket, running] : uploads_) {
      if (touches(path, running)) return false;
    }
    return true;
  };
  if (clear()) return;
  BlockingScope blocking;
  uploads_changed_.wait(lock, clear);
}

std::optional<std::string> Boldsync::item_path(const std::string& identifier) {
  auto [key, row] = filesDb->get_by_id(identifier, false, "FILES");
  if (key == "_") return std::nullopt;
  return key;
}

std::optional<std::string> Boldsync::cmd_uploadItemAtPath(const nlohmann::json& request,
                                                          int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"path", "parentID", "name", "mtime"}, a)) return std::nullopt;
  const std::optional<std::string> remote = remote_path_of(a[1], a[2], true);
  if (!remote) {
    // Refused at once (and logged) by the upload itself.
    const std::string reply = uploadItemAtPath(a[0], a[1], a[2], a[3], std::to_string(msgid));
    if (!send_reply(kItemClient, msgid, reply, kShortTimeout)) http_log("Break");
    return reply;
  }
  // The upload runs beside the requests that follow it on the connection; one of them that
  // touches the same item waits for it to end (see upload_started and wait_for_uploads).
  const uint64_t ticket = upload_started(*remote);
  DispatchQueue::global(DispatchPriority::default_priority)->async([this, a = std::move(a), msgid, ticket] {
    std::string reply = "{}";
    try {
      reply = uploadItemAtPath(a[0], a[1], a[2], a[3], std::to_string(msgid));
    } catch (const std::exception& e) {
      http_log(std::string("upload not finished: ") + e.what());
    }
    upload_ended(ticket);
    if (!send_reply(kItemClient, msgid, reply, kShortTimeout)) http_log("Break");
  });
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_writingItemAtPath(const nlohmann::json& request, int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"path", "parentID", "name"}, a)) return std::nullopt;
  wait_for_uploads(remote_path_of(a[1], a[2], true));
  const std::string reply = writingItemAtPath(a[0], a[1], a[2]) ? "ok" : "error";
  send_reply(kItemClient, msgid, reply, kShortTimeout);
  return reply;
}

std::optional<std::string> Boldsync::cmd_updateItem(const nlohmann::json& request,
                                                    int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier", "parentID", "name"}, a)) return std::nullopt;
  auto mtime = request.find("mtime");
  if (mtime == request.end() || !mtime->is_number_integer()) return std::nullopt;
  // The item and the place it goes to, once no upload there is on its way.
  wait_for_uploads(item_path(a[0]));
  wait_for_uploads(remote_path_of(a[1], a[2], true));
  const std::string reply = updateItem(a[0], a[1], a[2], std::to_string(mtime->get<int64_t>()),
                                       std::to_string(msgid));
  if (!send_reply(kItemClient, msgid, reply, kShortTimeout)) http_log("Break");
  return reply;
}

std::optional<std::string> Boldsync::cmd_enumerateDeletedJSON(const nlohmann::json& request,
                                                              int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  const std::string reply = enumerateDeletedItems(a[0]);
  if (reply.size() >= 6) http_log("break");
  if (!send_reply(kItemClient, msgid, reply, kShortTimeout, true)) http_log("Break");
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_enumerateItemsJSON(const nlohmann::json& request,
                                                            int32_t msgid) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  // A large folder takes the service a while to list: meanwhile the extension's lookups and
  // fetches (a reader waiting for its first bytes) are answered.
  DispatchQueue::global(DispatchPriority::default_priority)->async([this, identifier = a[0], msgid] {
    // Listings run one at a time, as before, only no longer in the way of the other requests.
    static std::mutex listings;
    std::string reply;
    {
      std::lock_guard listing(listings);
      system_log("starting enumerateItemsJSON -  id: " + identifier);
      reply = enumerateItems(identifier, msgid);
    }
    system_log("sending enumerateItemsJSON -  " + identifier);
    if (send_reply(kItemClient, msgid, reply, kShortTimeout, true)) {
      system_log("replied enumerateItemsJSON -  " + identifier);
    } else {
      system_log("break enumerateItemsJSON -  " + identifier);
      http_log("Break");
    }
    // A large folder's rows, listing and reply were made and dropped between rows the store
    // keeps: the allocator keeps such freed pages inside its arenas unless asked to give them back.
    constexpr size_t kLargeReply = size_t{1} << 20;
    if (reply.size() >= kLargeReply) {
      reply = std::string();
      malloc_trim(0);
    }
  });
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_enumeratorForContainer(const nlohmann::json& request,
                                                                int32_t) {
  std::vector<std::string> a;
  if (!text_args(request, {"identifier"}, a)) return std::nullopt;
  return enumerateChangesForObserverFromSyncAnchor("abc", a[0]);
}

std::optional<std::string> Boldsync::cmd_currentSyncAnchor(const nlohmann::json&, int32_t) {
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_reconnect(const nlohmann::json&, int32_t msgid) {
  // Signs in again and reads the drive's top folder: "ok" only once the service has answered.
  // That may take as long as a listing, so it runs off the port's thread.
  DispatchQueue::global(DispatchPriority::default_priority)->async([this, msgid] {
    connection->ensure_authorization();
    ConnectionResult failed = ConnectionResultSuccess();
    hydrate_path("", &failed);
    if (failed.kind != result_kind::success) http_log("reconnect failed: " + failed.message);
    send_reply(kUIClient, msgid, failed.kind == result_kind::success ? "ok" : "error", kMediumTimeout);
  });
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_shutdown(const nlohmann::json&, int32_t msgid) {
  // The drive stops through its quit flag: the serve loop sees it within one check interval.
  QuitFlag* quit = quit_.load();
  const int state = quit != nullptr ? quit->state.load() : QuitFlag::kFinished;
  const bool stopping = state == QuitFlag::kRunning || state == QuitFlag::kStopRequested;
  if (stopping) http_log("shutdown requested by a client");
  // The answer is taken by the client before the drive begins to stop: a client that then sees
  // the drive's port go has heard "ok" first.
  send_reply(kUIClient, msgid, stopping ? "ok" : "error", kMediumTimeout, false, kMediumTimeout);
  if (stopping) {
    int running = QuitFlag::kRunning;
    quit->state.compare_exchange_strong(running, QuitFlag::kStopRequested);
  }
  return kServerReplyData;
}

std::optional<std::string> Boldsync::cmd_status(const nlohmann::json&, int32_t msgid) {
  send_reply(kUIClient, msgid, "active", kMediumTimeout);
  return kServerReplyData;
}

}  // namespace fm
