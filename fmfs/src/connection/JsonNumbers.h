// Whole numbers out of a service's JSON. A number there may be a float of any size, and turning
// one that does not fit into an integer type is undefined behaviour: these check it first.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace fm {

// An integer, or a float that is finite, whole and within range, as a signed 64-bit number.
inline std::optional<int64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    constexpr double kTwoTo63 = 9223372036854775808.0;  // exact as a double
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// whole_number(), or the reply is at fault: a value that is no number throws the library's
// type_error, a number that is not a whole one in range its out_of_range.
inline int64_t json_int64(const nlohmann::json& value) {
  if (!value.is_number()) return value.get<int64_t>();  // throws type_error
  if (const auto n = whole_number(value)) return *n;
  throw nlohmann::json::out_of_range::create(406, "number is not a whole 64-bit value: " + value.dump(), nullptr);
}

// json_int64() of a count: a negative one is out of range as well.
inline uint64_t json_uint64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  const int64_t n = json_int64(value);
  if (n < 0) throw nlohmann::json::out_of_range::create(406, "count is negative: " + value.dump(), nullptr);
  return static_cast<uint64_t>(n);
}

}  // namespace fm
