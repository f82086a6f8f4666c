/*
 * Maps service statuses to result kinds and builds results from them. The status constructor sets
 * the kind from the table, while the item constructor and set_ro force success. Failure helpers
 * and the user-facing connect reason are derived from those kinds.
 */
#include "connection/ConnectionResult.h"

#include <utility>

namespace fm {

int result_kind_for_status(int status) {
  // 299 is not a success here although the HTTP layer counts it as one: stored results and
  // callers depend on the exact table.
  if (status < 299) return result_kind::success;
  switch (status) {
    case 400: return result_kind::bad_request;
    case 403: return result_kind::forbidden;
    case 404: return result_kind::not_found;
    case 409:
    case 412: return result_kind::conflict;
    case 423: return result_kind::locked;
    case 429: return result_kind::rate_limited;
    // Status 600 stands for a request that got no answer.
    case kTransportFailureStatus: return result_kind::transport;
    default: break;
  }
  // Any other 5xx is a server error. Other unlisted codes, such as 301 or 401, fall to plain
  // failure.
  if (status >= 500 && status <= 599) return result_kind::server_error;
  return result_kind::failure;
}

ConnectionResult::ConnectionResult(int status, std::string message)
    : message(std::move(message)), kind(result_kind_for_status(status)) {}

ConnectionResult::ConnectionResult(RepoObject item) : ro(std::move(item)), kind(result_kind::success) {}

void ConnectionResult::set_ro(RepoObject item) {
  ro = std::move(item);
  kind = result_kind::success;
}

ConnectionResultSuccess::ConnectionResultSuccess() { kind = result_kind::success; }

ConnectionResultError::ConnectionResultError() { kind = result_kind::failure; }

ConnectionResult failure_for_status(int status) {
  // A usable-looking status still failed, so it gets the generic failure kind.
  if (status < 300) return ConnectionResultError();
  return ConnectionResult(status, std::string());
}

ConnectionResult outside_bucket_failure() {
  return ConnectionResult(400, "Files can only be stored inside a bucket");
}

std::string connect_failure_reason(const ConnectionResult& result, const std::string& host) {
  // A backend's own reason is one short line; a service's reply body is not shown as one.
  const std::string& own = result.message;
  // A message with markup or JSON, more than one line or over 200 characters is taken to be a
  // reply body. For example, a 401 with an HTML body gives "Unexpected reply from" the host.
  if (!own.empty() && own.size() <= 200 && own.find('\n') == std::string::npos &&
      own.find('<') == std::string::npos && own.find('{') == std::string::npos) {
    return own;
  }
  // Without a host the reasons name "the server".
  const std::string where = host.empty() ? std::string("the server") : host;
  switch (result.kind) {
    case result_kind::transport: return "Could not reach " + where;
    case result_kind::forbidden: return "Invalid credentials";
    case result_kind::not_found: return "The drive's folder was not found on " + where;
    case result_kind::rate_limited: return where + " is busy, try again later";
    case result_kind::server_error: return where + " answered with a server error";
    default: return "Unexpected reply from " + where;
  }
}

}  // namespace fm
