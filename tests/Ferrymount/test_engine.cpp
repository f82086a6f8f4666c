// A stand-in drive engine for the cases the real engine cannot be made to show on demand: it serves
// a drive's server port, appends every request it gets to a file (one JSON line: msgid, data) and
// answers on the drive's "fmclient" reply port as the request's "identifier" (an upload's "name")
// says:
//   "silent"      no answer (the request stays pending)
//   "progress"    two progress replies, the final reply, then a late progress reply that waits for
//                 the client's answer; that answer is appended as {"answer": ...}
//   "delayed"     the echo, 1.5 s later
//   "many"        (enumerateItemsJSON) a listing of 450 files, "many/f0" to "many/f449"
//   "last"        a progress reply and the final reply, each taken by the client, then the engine
//                 exits at once (as a drive that a "shutdown" stopped)
//   "fail"        "error" (for deleteItem)
//   "missing"     "not_found" (for deleteItem)
//   anything else "ok" for deleteItem, else the request text itself (an echo)
// Usage: ferrymount_test_engine <engine id> <record file>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "platform/message_port.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string g_engine;
std::string g_record;
std::mutex g_m;
std::shared_ptr<fm::MessagePort> g_client;

void record(const json& line) {
  std::lock_guard lock(g_m);
  std::ofstream out(g_record, std::ios::app);
  out << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::shared_ptr<fm::MessagePort> client() {
  std::lock_guard lock(g_m);
  if (!g_client || !g_client->is_valid()) {
    g_client = fm::MessagePort::create_remote("QX27TR51LB.com.ferrymount.fmclient." + g_engine);
  }
  return g_client;
}

void reply(std::int32_t msgid, const std::string& text) {
  if (auto port = client()) port->send(msgid, text, 1s, 0s);
}

void serve(std::int32_t msgid, const std::string& data) {
  record({{"msgid", msgid}, {"data", data}});
  json request = json::parse(data, nullptr, false);
  if (!request.is_object()) return;
  const std::string command = request.value("command", "");
  // Uploads carry no identifier: their name steers them.
  const char* steer = request.contains("identifier") ? "identifier" : "name";
  const std::string identifier =
      request.contains(steer) && request[steer].is_string() ? request[steer].get<std::string>() : "";
  if (identifier == "silent") return;
  if (identifier == "delayed") {
    fm::DispatchQueue::global()->after(1500ms, [msgid, data] { reply(msgid, data); });
    return;
  }
  if (identifier == "progress") {
    fm::DispatchQueue::global()->async([msgid] {
      reply(msgid, R"({"status": "progress", "progressPercentage" : 10.000000})");
      reply(msgid, R"({"status": "progress", "progressPercentage" : 60.000000})");
      reply(msgid, R"({"item": {"itemID": "progress"}, "status": "success"})");
      std::this_thread::sleep_for(300ms);
      std::optional<std::string> answer;
      auto port = client();
      const auto status = port ? port->send(msgid, R"({"status": "progress", "progressPercentage" : 90.000000})",
                                            1s, 2s, &answer)
                               : fm::MessagePortStatus::invalid;
      record({{"answer", answer ? json(*answer) : json(nullptr)}, {"status", static_cast<int>(status)}});
    });
    return;
  }
  if (identifier == "last") {
    for (const char* text : {R"({"status": "progress", "progressPercentage" : 50.000000})",
                             R"({"item": {"itemID": "last"}, "status": "success"})"}) {
      std::optional<std::string> taken;
      if (auto port = client()) port->send(msgid, text, 1s, 2s, &taken);
    }
    std::fflush(nullptr);
    _exit(0);
  }
  if (identifier == "many" && command == "enumerateItemsJSON") {
    json listing = json::array();
    for (int i = 0; i < 450; ++i) {
      const std::string name = "f" + std::to_string(i);
      listing.push_back({{"itemID", "many/" + name}, {"parentID", "many"}, {"name", name}, {"path", "many/" + name},
                         {"size", i}, {"mtime", 1659538288}, {"folder", 0}, {"glacier", 0}, {"permissions", 420}});
    }
    reply(msgid, listing.dump());
    return;
  }
  if (command == "deleteItem") {
    reply(msgid, identifier == "fail" ? "error" : identifier == "missing" ? "not_found" : "ok");
    return;
  }
  reply(msgid, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <engine id> <record file>\n", argv[0]);
    return 2;
  }
  g_engine = argv[1];
  g_record = argv[2];
  // A test that dies leaves no engine behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Blocked before any thread exists, so every thread leaves the signals to sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::string error;
  auto server = fm::MessagePort::create_local(
      "QX27TR51LB.com.ferrymount.fmserver." + g_engine,
      [](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
        serve(msgid, std::string(data));
        return std::nullopt;
      },
      &error);
  if (!server) {
    std::fprintf(stderr, "cannot serve the port: %s\n", error.c_str());
    return 1;
  }
  // One request at a time, in order, as they arrive.
  server->set_dispatch_queue(fm::DispatchQueue::serial("test-engine"));
  int sig = 0;
  sigwait(&set, &sig);
  server->invalidate();
  std::fflush(nullptr);
  _exit(0);
}
