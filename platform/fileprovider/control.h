// The service host's control socket: one request and one answer per connection, each a JSON object
// in a frame (see xpc::write_frame). An answer may carry sockets (SCM_RIGHTS) with its first byte.
//
//   request  {"op": "<name>", ...arguments}
//   answer   {"ok": true, ...results}  or  {"error": {"domain", "code", "description", "userInfo"}}
//
// Operations: add, remove, domains, disconnect, reconnect, temporaryDirectory, userVisibleURL,
// signalEnumerator, signalErrorResolved, identifierForUserVisibleFile, services.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/types.h"

namespace fm::fileprovider::control {

inline constexpr std::size_t max_message = std::size_t{4} << 20;
inline constexpr int max_fds = 16;

bool send_message(int fd, const nlohmann::json& message, const std::vector<int>& fds = {});
// The received sockets are owned by the caller. False on a transport error or a malformed message.
bool receive_message(int fd, nlohmann::json* message, std::vector<int>* fds);

nlohmann::json domain_to_json(const Domain& domain);
// Throws nlohmann::json::exception on a malformed domain.
Domain domain_from_json(const nlohmann::json& j);

}  // namespace fm::fileprovider::control
