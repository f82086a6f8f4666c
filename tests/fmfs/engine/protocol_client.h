// A small client of the drive message protocol on the platform's message ports: it serves one
// reply port ("fmclient" or "fmuiclient" of a drive), sends requests to the drive's server port
// and collects every reply by message id.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fm {
class MessagePort;
}

namespace fmtest {

class ProtocolClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the reply port of the role ("fmclient", "fmuiclient", "fmactionclient") for the
  // drive's engine id; with connect, also opens the server port.
  ProtocolClient(const std::string& engine_id, const std::string& role, bool connect = true);
  ~ProtocolClient();

  // Opens the drive's server port (again); false when nobody serves it.
  bool connect();
  bool server_invalidated() const { return state_->invalidated.load(); }

  // Sends a request (one-way, as the extension and the application do); returns its id.
  int32_t send(const nlohmann::json& request);
  int32_t send_raw(const std::string& bytes);
  // The first reply under the id that is not a progress reply, waiting up to the timeout.
  std::optional<std::string> wait_final(int32_t msgid,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends and waits for the final reply; "<no answer>" when none came.
  std::string call(const nlohmann::json& request,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every reply received under the id so far, in arrival order.
  std::vector<std::string> replies(int32_t msgid);
  // The number of replies received under any id.
  size_t reply_count();

  static bool is_progress(const std::string& reply);
  // Messages that wait for an answer (search pages) are answered with empty data, or with the
  // text once that many messages have arrived under their id before them (-1: never).
  void answer_after(int messages, const std::string& text);

 private:
  std::string engine_id_;
  std::shared_ptr<fm::MessagePort> reply_port_;
  std::shared_ptr<fm::MessagePort> server_;
  std::atomic<int32_t> next_id_{1000};
  // Shared with the port callbacks, which may still run after the client has gone.
  struct State {
    std::atomic<bool> invalidated{false};
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<int32_t, std::vector<std::string>> replies;
    size_t count = 0;
    int answer_after = -1;
    std::string answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fmtest
