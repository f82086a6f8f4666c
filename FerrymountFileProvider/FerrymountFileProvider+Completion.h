// What the content and change operations share: completions that run at most once (a reply, a
// cancellation and the client's own ending of a request may all try to finish one operation),
// and the text of the engine's replies read as JSON.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ferrymount {

// The completion, called by the first caller only; later calls do nothing.
template <typename... Args>
std::function<void(Args...)> onceOnly(std::function<void(Args...)> completion) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto call = std::make_shared<std::function<void(Args...)>>(std::move(completion));
  return [done, call](Args... args) {
    if (done->exchange(true)) return;
    (*call)(std::move(args)...);
  };
}

// The reply as a JSON object, or none when it is not one.
inline std::optional<nlohmann::json> replyObject(const std::string& reply) {
  nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The whole percentage of a progress reply, or none when it carries no number.
inline std::optional<std::int64_t> progressPercentage(const nlohmann::json& reply) {
  const auto it = reply.find("progressPercentage");
  if (it == reply.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!(value >= 0)) return 0;
  return value > 100 ? 100 : static_cast<std::int64_t>(value);
}

inline bool isProgressReply(const nlohmann::json& reply) {
  const auto it = reply.find("status");
  return it != reply.end() && it->is_string() && it->get<std::string>() == "progress";
}

}  // namespace ferrymount
