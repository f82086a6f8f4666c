/*
 * Gives the SFTP tests their view of the sshd test peer: the login, keys and folders read from the
 * peer's state folder, drive options and connections built from them, the command-line `sftp` as a
 * second client, a record of prompt messages, and the peer's processes found through /proc. Prompt
 * messages arrive on engine threads through record_prompt, which appends under prompt_mutex and
 * wakes wait_for_prompt; prompts and clear_prompts take the same lock. Process lookups read /proc
 * afresh on every call and match parent ids against the pid in sshd.pid.
 */
#include "sftp_peer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "services/EngineState.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fmtest::sftp {
namespace fs = std::filesystem;

namespace {

// A missing or empty file gives an empty string, because a failed getline leaves the fresh string
// as it was.
std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

std::mutex prompt_mutex;
std::condition_variable prompt_arrived;
// The list is allocated once and never freed, so it stays valid even for a prompt callback made
// while static objects are being destroyed at exit.
std::vector<std::string>& recorded() {
  static auto* list = new std::vector<std::string>;
  return *list;
}

// The length is passed in, so the text need not end in a NUL; the waiters are woken after the lock
// is released, so they do not wake only to block on it again.
void record_prompt(const char* text, unsigned long length) {
  {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    recorded().emplace_back(text, length);
  }
  prompt_arrived.notify_all();
}

}  // namespace

fs::path state() { return fmtest::peer_state_dir("sshd"); }
std::string user() { return first_line(state() / "user"); }
std::string password() {
  return fs::exists(state() / "password") ? first_line(state() / "password") : std::string();
}
fs::path key(const std::string& name) { return state() / "keys" / name; }
fs::path files() { return state() / "home" / "files"; }

std::map<std::string, std::string> drive_options(const std::string& methods,
                                                 const std::string& key_name) {
  // The password goes into the keychain only when the peer has one and a session bus is there to
  // reach the keyring; otherwise the drive has no stored password.
  if (!password().empty() && fmtest::have_session_bus()) {
    fm::keychain::store("127.0.0.1", user(), password());
  }
  std::map<std::string, std::string> options{{"type", "sftp"},
                                             {"host", "127.0.0.1"},
                                             {"port", std::to_string(fmtest::peer_port("sshd"))},
                                             {"username", user()},
                                             {"remotePath", files().string()},
                                             {"authMethods", methods},
                                             {"boldsync", "true"},
                                             {"id", kEngineId}};
  if (!key_name.empty()) options["private_key_file"] = key(key_name).string();
  return options;
}

void chown_to_user(const fs::path& p) {
  // `-h` changes a symbolic link itself, not what it points to. A failed ASSERT here returns only
  // from this helper, and the calling test goes on.
  const RunResult r = fmtest::run({"chown", "-h", user(), p.string()});
  ASSERT_EQ(r.status, 0) << r.out;
}

std::unique_ptr<fm::SSHConnection> make_connection(const std::map<std::string, std::string>& options) {
  auto connection = std::make_unique<fm::SSHConnection>();
  connection->options = options;
  // Only set up, not signed in: callers call ensure_authorization themselves.
  connection->finish_setup();
  return connection;
}

ClientResult second_client(const std::string& batch) {
  // `-b -` reads the commands from standard input, which is fed from batch, and BatchMode=yes
  // makes ssh fail rather than ask for a passphrase or password.
  RunResult r = fmtest::run({"sftp", "-q", "-b", "-", "-i", key("id_plain").string(), "-o",
                             "UserKnownHostsFile=" + (state() / "known_hosts").string(), "-o",
                             "BatchMode=yes", "-P", std::to_string(fmtest::peer_port("sshd")),
                             user() + "@127.0.0.1"},
                            batch);
  return {r.status, r.out};
}

void install_prompts() {
  // The lambda runs once per process, so the channel and the callback are installed only once and
  // kept until exit.
  static fm::Nativity* channel = [] {
    auto* n = new fm::Nativity("", kEngineId, nullptr, "");
    fm::nativity.store(n);
    fm::set_prompt_callback(&record_prompt);
    return n;
  }();
  (void)channel;
  // Inside the application: questions are asked and answers come from the drive's queue.
  fm::fmfs_v5 = 0;
  fm::fmfs_boldsync = 1;
  fm::prompt_answers::open(kEngineId);
}

// Returns a copy, so callers can loop over it without holding the lock while record_prompt
// appends.
std::vector<std::string> prompts() {
  std::lock_guard<std::mutex> lock(prompt_mutex);
  return recorded();
}

void clear_prompts() {
  std::lock_guard<std::mutex> lock(prompt_mutex);
  recorded().clear();
}

bool has_prompt(const std::string& text) {
  for (const std::string& p : prompts()) {
    if (p == text) return true;
  }
  return false;
}

// The predicate is checked before any wait, so a message recorded earlier returns true at once;
// false comes only when the time runs out without a match.
bool wait_for_prompt(const std::string& text, int seconds) {
  std::unique_lock<std::mutex> lock(prompt_mutex);
  return prompt_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] {
    for (const std::string& p : recorded()) {
      if (p == text) return true;
    }
    return false;
  });
}

namespace {

// Parent of every process, by process id.
std::map<int, int> parents() {
  std::map<int, int> result;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string process_state;
    int ppid = 0;
    rest >> process_state >> ppid;
    // Zombies are left out, so a session process that has exited but not been reaped no longer
    // counts as a connection.
    if (process_state != "Z") result[std::stoi(name)] = ppid;
  }
  return result;
}

// Read again on each call; std::stoi throws when the pid file is missing or empty.
int listener() { return std::stoi(first_line(state() / "sshd.pid")); }

}  // namespace

std::vector<int> session_processes() {
  std::vector<int> children;
  for (const auto& [pid, ppid] : parents()) {
    if (ppid == listener()) children.push_back(pid);
  }
  return children;
}

std::string describe_sessions() {
  std::string text;
  for (int pid : session_processes()) {
    // The arguments in cmdline are separated by NUL bytes, which are turned into spaces here.
    std::string command = fmtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    text += std::to_string(pid) + ": " + command + "\n";
  }
  return text;
}

void kill_sessions() {
  // The per-connection process and the processes it started, which hold the connection too.
  const std::map<int, int> all = parents();
  std::set<int> doomed{listener()};
  // Passes repeat until one adds no pid, because the map runs in pid order and a grandchild can be
  // visited before its parent has joined the set.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : all) {
      if (doomed.count(ppid) && doomed.insert(pid).second) grew = true;
    }
  }
  // The listener is spared so that it keeps taking new connections; SIGKILL gives the killed
  // processes no chance to close anything cleanly.
  doomed.erase(listener());
  for (int pid : doomed) ::kill(pid, SIGKILL);
}

}  // namespace fmtest::sftp
