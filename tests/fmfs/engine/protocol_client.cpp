/*
 * Serves a reply port named from a common prefix, the role and the engine id, and sends requests
 * to the drive's "fmserver" port under the same prefix. The port callbacks hold the shared State
 * rather than the client, so replies arriving after destruction still land in live memory. Each
 * reply is appended under its message id and wakes waiters on the condition variable. wait_final
 * scans those lists for the first non-progress reply, and call chains send with it.
 */
#include "protocol_client.h"

#include <stdexcept>

#include "platform/dispatch.h"
#include "platform/message_port.h"

namespace fmtest {

namespace {
constexpr char kPrefix[] = "QX27TR51LB.com.ferrymount.";
}

ProtocolClient::ProtocolClient(const std::string& engine_id, const std::string& role,
                               bool connect_now)
    : engine_id_(engine_id) {
  std::string error;
  reply_port_ = fm::MessagePort::create_local(
      kPrefix + role + "." + engine_id,
      [state = state_](int32_t msgid, std::string_view data) -> std::optional<std::string> {
        std::lock_guard lock(state->mutex);
        auto& under_id = state->replies[msgid];
        // The count is taken before the append, so with answer_after set to 2 the first two
        // messages under an id get no answer and the third gets the text.
        const bool answer = state->answer_after >= 0 &&
                            under_id.size() >= static_cast<size_t>(state->answer_after);
        under_id.emplace_back(data);
        ++state->count;
        state->arrived.notify_all();
        if (answer) return state->answer;
        return std::nullopt;
      },
      &error);
  if (!reply_port_) throw std::runtime_error("cannot serve the reply port: " + error);
  reply_port_->set_dispatch_queue(fm::DispatchQueue::global());
  // Throws instead of returning a half-built client, so a caller either gets both ports or an
  // exception.
  if (connect_now && !connect()) throw std::runtime_error("the drive serves no port");
}

ProtocolClient::~ProtocolClient() {
  if (reply_port_) reply_port_->invalidate();
  if (server_) server_->invalidate();
}

bool ProtocolClient::connect() {
  server_ = fm::MessagePort::create_remote(kPrefix + std::string("fmserver.") + engine_id_);
  if (!server_) return false;
  // Cleared on each reconnect so server_invalidated reports only on the newest server port.
  state_->invalidated = false;
  server_->set_invalidation_callback([state = state_] { state->invalidated = true; });
  return true;
}

int32_t ProtocolClient::send(const nlohmann::json& request) { return send_raw(request.dump()); }

int32_t ProtocolClient::send_raw(const std::string& bytes) {
  const int32_t msgid = next_id_++;
  if (!server_) throw std::runtime_error("not connected");
  auto status = server_->send(msgid, bytes, std::chrono::seconds(5), std::chrono::seconds(0));
  if (status != fm::MessagePortStatus::success) {
    throw std::runtime_error(std::string("send failed: ") + fm::to_string(status));
  }
  return msgid;
}

void ProtocolClient::answer_after(int messages, const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->answer_after = messages;
  state_->answer = text;
}

bool ProtocolClient::is_progress(const std::string& reply) {
  // Matches the exact text with one space after the colon; a reply serialized without that space
  // counts as final.
  return reply.find("\"status\": \"progress\"") != std::string::npos;
}

std::optional<std::string> ProtocolClient::wait_final(int32_t msgid,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<std::string> found;
  // Each wake-up rescans the whole list under the id; on timeout found stays empty. operator[]
  // leaves an empty entry for an unknown id.
  state_->arrived.wait_for(lock, timeout, [&] {
    for (const std::string& reply : state_->replies[msgid]) {
      if (!is_progress(reply)) {
        found = reply;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string ProtocolClient::call(const nlohmann::json& request, std::chrono::milliseconds timeout) {
  return wait_final(send(request), timeout).value_or("<no answer>");
}

std::vector<std::string> ProtocolClient::replies(int32_t msgid) {
  std::lock_guard lock(state_->mutex);
  return state_->replies[msgid];
}

size_t ProtocolClient::reply_count() {
  std::lock_guard lock(state_->mutex);
  return state_->count;
}

}  // namespace fmtest
