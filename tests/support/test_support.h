// Helpers shared by the tests: where the running peers are, the per-run test CA,
// temporary folders and child processes.
#pragma once

#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace fmtest {

// Polls `f` every 20 ms until it holds or `limit` has passed; the last answer of `f`.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Port of a running peer started by a CTest fixture (tests/peers/peerctl). Fails the test if absent.
int peer_port(const std::string& name);
// "http://127.0.0.1:<port>" of a running peer.
std::string peer_url(const std::string& name, const std::string& scheme = "http");
// The folder in which a running peer keeps its state ($FM_PEER_DIR/NAME).
std::filesystem::path peer_state_dir(const std::string& name);
// True when the peer's fixture is running (for tests that skip when a peer cannot be installed).
bool peer_running(const std::string& name);

// The per-run certificate authority and the server certificate it signed
// (for 127.0.0.1, localhost and *.localhost).
std::filesystem::path test_ca_file();
std::filesystem::path test_server_cert();
std::filesystem::path test_server_key();

// Folder of the published test vectors and other shared fixtures.
std::filesystem::path shared_dir();
std::filesystem::path source_dir();

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_port();

// True when a private D-Bus session (with the test keyring) is available.
bool have_session_bus();

// Standard input reads the given text (then its end) until the object goes away.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text);
  ~StdinFrom();
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_ = -1;
};

// Environment variables changed through it get their earlier values back (or go again) when
// restore() runs or the object goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() { restore(); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Remembers the variable's value now (only the first time it is named).
  void save(const std::string& name);
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  void restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Counts events from any thread; tests wait for a count with a generous limit.
class EventCount {
 public:
  void notify() {
    std::lock_guard lock(m_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A fresh folder under the test's HOME, removed when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program (argument vector, no shell), returns its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const std::string& input = {});

// Runs the swift command line against the Swift peer (its tempauth address) as `user` with `key`.
RunResult swift_cli(const std::string& user, const std::string& key, const std::vector<std::string>& args);
// The object names of a container as the swift command line lists them; a listing that fails
// fails the test.
std::set<std::string> swift_object_names(const std::string& user, const std::string& key,
                                         const std::string& container);

// Starts a program (argument vector, no shell) in the background, standard output and error
// appended to `output`, standard input from /dev/null (with no `output`, it shares the test's
// standard streams); its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output = {});

// n bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::string random_bytes(size_t n, uint32_t seed);

// Descriptors this process has open, leaving out those of SQLite databases and their journals
// (write-ahead log, shared memory): SQLite keeps them open, and may keep a closed connection's
// until the last connection to the same file lets go of its locks. With `under`, only those of
// files below that folder: what the process's other threads open and close meanwhile (the
// runtime's, the logger's) does not count.
size_t open_descriptors(const std::filesystem::path& under = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

// A copy of a program in `folder`, readable and runnable by every account: a test that runs a
// program as another user works even when the checkout lies in a folder closed to others.
inline std::string copy_for_other_users(const std::string& program, const std::filesystem::path& folder) {
  const std::filesystem::path copy = folder / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy.string();
}

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made (or, with a limit, when the
// server has not taken it within that time).
int connect_loopback(int port, std::chrono::milliseconds limit = {});

// A child process that has become the account nobody (the test must run as root) and runs
// `body`, whose result is its exit status: a local client of another user. wait() gives the
// status once it ends (-1 when it has not within `limit`; it is then killed).
class ChildAsNobody {
 public:
  explicit ChildAsNobody(const std::function<int()>& body);
  ~ChildAsNobody();
  ChildAsNobody(const ChildAsNobody&) = delete;
  ChildAsNobody& operator=(const ChildAsNobody&) = delete;
  bool started() const { return pid_ > 0; }
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
};

// The test's side of another user's client (a ChildAsNobody) that first asks once and then
// floods the service with connections until the `stop` pipe closes, reporting through the
// `report` pipe one byte: 'R' when its request was closed without an answer ('A' when it was
// answered), then 'F' once the flood is up. Closes the pipe ends the test does not use
// (stop[0], report[1]) and checks that the request was refused (`what` names it in a failure)
// and that the flood is up.
void expect_refused_then_flooding(const int stop[2], const int report[2], const std::string& what);

// The flooding side of it, run in the child: keeps `count` connections to 127.0.0.1:port open,
// each made again once it is dropped, until `stop_fd` can be read; writes 'F' to `report_fd`
// once the first round is open. `opened` is called on each new connection; every `every`,
// `keep` is called on each open one (`readable`: the server sent something or closed it) and
// the connection is dropped when it answers false. A connection the server does not take at once
// is given up and made again later, so a full backlog cannot keep the flood from its end.
// Returns the child's exit status.
int flood_until_stopped(int port, size_t count, int stop_fd, int report_fd, std::chrono::milliseconds every,
                        const std::function<void(int fd)>& opened, const std::function<bool(int fd, bool readable)>& keep);

}  // namespace fmtest
