// The outcome of one backend operation: the item concerned, a message (as a rule the
// service's reply body), the result kind and an optional JSON value.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "connection/RepoObject.h"

namespace fm {

// Result kinds. The numbers are stored and compared by every consumer; 7 is produced only by
// the SFTP listing of a folder that cannot be opened (fileprotocol/SSHConnection.h).
namespace result_kind {
inline constexpr int failure = 0;        // generic failure
inline constexpr int transport = 1;      // no answer from the service (status 600)
inline constexpr int conflict = 2;       // 409, 412
inline constexpr int cancelled = 3;      // upload cancelled by the caller
inline constexpr int not_found = 4;      // 404
inline constexpr int locked = 5;         // 423
inline constexpr int rate_limited = 6;   // 429
inline constexpr int forbidden = 8;      // 403
inline constexpr int server_error = 9;   // 500 to 599
inline constexpr int bad_request = 10;   // 400
inline constexpr int success = 11;       // below 299
}  // namespace result_kind

// The status a transfer reports when no HTTP answer arrived.
inline constexpr int kTransportFailureStatus = 600;

// Result kind for an HTTP (or FTP) status.
int result_kind_for_status(int status);

class ConnectionResult {
 public:
  ConnectionResult() = default;  // empty, kind 0
  ConnectionResult(int status, std::string message);
  explicit ConnectionResult(RepoObject item);
  ConnectionResult(const ConnectionResult&) = default;
  ConnectionResult(ConnectionResult&&) = default;
  ConnectionResult& operator=(const ConnectionResult&) = default;
  ConnectionResult& operator=(ConnectionResult&&) = default;
  virtual ~ConnectionResult() = default;

  // Replaces the item and marks the result a success; message and json stay.
  void set_ro(RepoObject item);
  bool ok() const { return kind == result_kind::success; }

  RepoObject ro;
  std::string message;
  int32_t kind = result_kind::failure;
  nlohmann::json json;
};

class ConnectionResultSuccess : public ConnectionResult {
 public:
  ConnectionResultSuccess();
};

class ConnectionResultError : public ConnectionResult {
 public:
  ConnectionResultError();
};

// The result of a failed request, without a message: the kind follows the status, so a request
// that never reached the service (600) can be tried again by the cache store, which ends the
// operation for other kinds. A status below 300 (a reply that could not be used) is a plain
// failure.
ConnectionResult failure_for_status(int status);

// The refusal of a file upload that names no object inside a bucket (or container): at the top
// of an object store a name is a bucket, and a file cannot become one.
ConnectionResult outside_bucket_failure();

// The reason a failed connect step gives the user, from the failed request's result: the
// result's own message when a backend set a short reason, else one by kind (unreachable,
// refused credentials, missing folder, unreadable reply). host names the server in it.
std::string connect_failure_reason(const ConnectionResult& result, const std::string& host);

}  // namespace fm
