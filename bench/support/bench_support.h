// Pieces every bench program uses: timing, the direct clients run as programs (never through a
// shell), files of random bytes, the engine's memory, and the test peers of tests/peers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connection/CacheFD.h"
#include "connection/Connection.h"

namespace fm {
class MessagePort;
}

namespace fmbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Turns off the engine's logs, for loggers made now and later: a log line per request would
// measure the terminal, not the transfers.
void quiet_logs();

// Whether the comma-separated list in the environment variable (FM_BENCH_ONLY) names the
// workload; an unset or empty list runs everything.
bool wanted(const std::string& workload, const char* variable = "FM_BENCH_ONLY");

// Whether a program of that name is on PATH.
bool installed(const std::string& program);

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);

// Runs a program with its arguments and `env` added to this process's environment; its standard
// output goes to `out_file`. The exit status, or -1 when it did not end normally.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& out_file = "/dev/null");

std::string read_text(const fs::path& p);
// `size` bytes that do not compress, the same in every run.
void make_file(const fs::path& p, int64_t size);

// Resident memory of this process now, in bytes.
int64_t rss_bytes();
// Resident memory while `work` runs: the level before it and the highest seen, in bytes.
struct MemoryPeak {
  int64_t start = 0;
  int64_t peak = 0;
};
MemoryPeak peak_rss_during(const std::function<void()>& work);

// A cache-file record for a complete local file, ready to upload; the caller closes `fd`.
std::shared_ptr<fm::CacheFD> cache_fd(const fs::path& p);

// `count` small objects "object-100000.txt" and on in `folder`, put by `drive` from eight threads.
void put_small_objects(fm::Connection& drive, const std::string& folder, int count, const fs::path& work);

// One line of a comparison: the backend, the service's own command-line client and curl.
struct Row {
  std::string what;
  double backend = 0, client = 0, curl = 0;  // seconds
  double bytes = 0;                          // for transfers, else 0
};
// The table of rows with the ratios (above 1: the backend is faster) and, for transfers, MB/s.
void print_rows(const std::vector<Row>& rows, const std::string& client);

// The bench's work folder: the first argument when one is given (kept afterwards), else a new
// folder under the system's temporary folder, removed with everything in it when this goes.
class WorkFolder {
 public:
  WorkFolder(int argc, char** argv, const std::string& bench);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

// A test peer (tests/peers/NAME.peer) started in `folder` for the life of this object.
class Peer {
 public:
  Peer(std::string name, const fs::path& folder);  // throws when it does not start
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path state() const { return folder_ / name_; }

 private:
  std::string name_;
  fs::path folder_;
  int port_ = 0;
};

// Starts peer `name` in `folder`; when it does not start, says why as `bench` and returns null.
std::unique_ptr<Peer> start_peer(const std::string& bench, const std::string& name, const fs::path& folder);

// The S3 service a bench runs against, named by FM_BENCH_PEER: "s3rver" (the default) or
// "swift_s3" (the Swift cluster's S3 layer, which joins a multipart upload without copying it).
struct S3Peer {
  std::unique_ptr<Peer> peer;
  std::string name, key, secret;
  fs::path netrc;  // curl's credentials: an access key may hold a ":", which --user cannot carry

  std::string url() const { return peer->url(); }
  // curl's S3 request for `url`, signed with AWS Signature V4, quiet and failing on an error status.
  std::vector<std::string> curl(const std::string& url, const std::vector<std::string>& extra = {}) const;
  // The environment that gives awscli the peer's credentials and region.
  std::vector<std::string> aws_env() const;
};
// Null (with the reason on standard error) when the peer is unknown or does not start.
std::unique_ptr<S3Peer> start_s3_peer(const std::string& bench, const fs::path& folder);

// One drive's message server in this process: an S3 drive of the service at `url` signed in with
// `key` as access key id and secret, its metadata store in `folder`, and the server loop. Its port
// is there once this is made (after 5 s at the most); the loop ends when this goes.
class DriveServer {
 public:
  DriveServer(const std::string& engine_id, const std::string& url, const fs::path& folder, const std::string& key);
  ~DriveServer();
  DriveServer(const DriveServer&) = delete;
  DriveServer& operator=(const DriveServer&) = delete;
  fm::Connection& drive();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A client of a drive's message server as the File Provider extension is one: the drive's
// "fmclient" reply port (a process holds it once) and one message per request, the answers
// collected by request id. A send waits `send_limit` at the most for the server to take it; an
// answer is awaited `answer_limit` at the most (zero: as long as it takes). Throws on a send
// that fails and an answer that does not come.
class MessageClient {
 public:
  MessageClient(const std::string& engine_id, std::chrono::seconds send_limit, std::chrono::seconds answer_limit);
  MessageClient(const MessageClient&) = delete;
  MessageClient& operator=(const MessageClient&) = delete;
  // Sends the request without waiting for its answer; the request's id.
  std::int32_t send(const nlohmann::json& request);
  // The answer to the request of that id.
  std::string wait(std::int32_t msgid);
  std::string call(const nlohmann::json& request) { return wait(send(request)); }

 private:
  std::chrono::seconds send_limit_, answer_limit_;
  std::shared_ptr<fm::MessagePort> reply_, server_;
  std::int32_t next_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::int32_t, std::string> replies_;
};

// The id of the item named `name` in a listing answer ("enumerateItemsJSON"); throws when there is
// none.
std::string child_id(const std::string& listing, const std::string& name);

}  // namespace fmbench
