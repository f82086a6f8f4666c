/*
 * Finds the peers started by the CTest fixtures and the per-run CA through environment variables
 * with fallbacks, and gives the tests process, descriptor, environment and socket helpers. run and
 * spawn start children with posix_spawn; ChildAsNobody forks a child that drops to another account
 * before running its body. flood_until_stopped runs inside such a child while
 * expect_refused_then_flooding runs in the test, the two joined by a stop pipe and a report pipe.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

extern char** environ;

namespace fmtest {
namespace {

// An empty value counts as unset, so FM_PEER_DIR= still gives "peers".
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

fs::path peer_dir() { return env_or("FM_PEER_DIR", "peers"); }
fs::path ca_dir() { return env_or("FM_TEST_CA_DIR", "test-ca"); }

}  // namespace

fs::path peer_state_dir(const std::string& name) {
  // Run as root, a peer's state is a link to a folder that other accounts may enter: its real
  // path is the one such a peer's own users can reach.
  std::error_code ec;
  // canonical fails when the folder is missing; the plain joined path is returned then.
  fs::path real = fs::canonical(peer_dir() / name, ec);
  return ec ? peer_dir() / name : real;
}

// Only the port file is checked, not whether anything listens on that port.
bool peer_running(const std::string& name) { return fs::exists(peer_dir() / (name + ".port")); }

int peer_port(const std::string& name) {
  fs::path f = peer_dir() / (name + ".port");
  std::ifstream in(f);
  int port = 0;
  // A missing file, text that is no number, or a port of 0 or below is a non-fatal failure: the
  // test goes on with port 0.
  if (!(in >> port) || port <= 0) {
    ADD_FAILURE() << "peer '" << name << "' is not running (no " << f << "); run the test through ctest";
    return 0;
  }
  return port;
}

std::string peer_url(const std::string& name, const std::string& scheme) {
  return scheme + "://127.0.0.1:" + std::to_string(peer_port(name));
}

fs::path test_ca_file() { return ca_dir() / "ca.pem"; }
fs::path test_server_cert() { return ca_dir() / "server.pem"; }
fs::path test_server_key() { return ca_dir() / "server.key"; }

fs::path shared_dir() { return env_or("FM_SHARED_DIR", "../shared"); }
fs::path source_dir() { return env_or("FM_SOURCE_DIR", "."); }

// Binding port 0 lets the kernel choose a free port, which getsockname reads back; the socket is
// closed at once, so another process may take the port before the caller binds it.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(s);
  return bound ? ntohs(addr.sin_port) : -1;
}

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// The text goes into the pipe and its write end is closed before stdin is swapped, so a reader
// gets the text and then end of file.
StdinFrom::StdinFrom(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("standard input text larger than a pipe");
  }
  ::close(fds[1]);
  saved_ = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
}

StdinFrom::~StdinFrom() {
  ::dup2(saved_, STDIN_FILENO);
  ::close(saved_);
}

// Only the first save of a name counts, so set, then unset, then restore brings back the value
// from before the first change.
void ScopedEnv::save(const std::string& name) {
  for (const auto& [saved, value] : saved_)
    if (saved == name) return;
  const char* v = std::getenv(name.c_str());
  saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::restore() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Clearing makes the destructor's later restore do nothing after an explicit one.
  saved_.clear();
}

TempDir::TempDir(const std::string& prefix) {
  fs::path base = env_or("FM_TEST_HOME", fs::temp_directory_path().string());
  fs::create_directories(base);
  std::random_device rd;
  // Up to 100 random names are tried; create_directory returns false for one that already exists,
  // so two objects never get the same folder.
  for (int i = 0; i < 100; ++i) {
    fs::path p = base / (prefix + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  RunResult r;
  int in_pipe[2], out_pipe[2];
  // The pipes are close-on-exec so the child keeps only its dup2 copies on 0 and 1; otherwise it
  // would hold the write end of its own input and never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  // posix_spawn, not fork: the tests are threaded, and a forked child that allocates before
  // exec can wait for ever on a lock another thread held at the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = -1;
  // posix_spawnp looks the program up in PATH; a spawn that fails is reported as status 127.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    r.status = 127;
    return r;
  }
  // The parent drops the child's ends so that the read loop below ends once the child has exited.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!input.empty()) {
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(input.size())) {
      ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += n;
    }
  }
  close(in_pipe[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(out_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

RunResult swift_cli(const std::string& user, const std::string& key, const std::vector<std::string>& args) {
  // Authentication options come first, then args: {"list", "c"} runs swift -A <url>/auth/v1.0 -U
  // user -K key list c.
  std::vector<std::string> argv = {"swift", "-A", peer_url("swift") + "/auth/v1.0", "-U", user, "-K", key};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

std::set<std::string> swift_object_names(const std::string& user, const std::string& key,
                                         const std::string& container) {
  RunResult r = swift_cli(user, key, {"list", container});
  EXPECT_EQ(r.status, 0) << r.out;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

size_t open_descriptors(const std::filesystem::path& under) {
  size_t count = 0;
  // The trailing separator makes the prefix "/a/b/", so with under = "/a/b" a file in "/a/bc" does
  // not count.
  const std::string prefix = under.empty() ? std::string() : (std::filesystem::weakly_canonical(under) / "").string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A link that cannot be read gives an empty target, left out when a prefix is given and
    // counted otherwise.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!prefix.empty() && !target.starts_with(prefix)) continue;
    const bool database = target.ends_with(".db") || target.ends_with(".db-wal") ||
                          target.ends_with(".db-shm") || target.ends_with(".db-journal");
    if (!database) ++count;
  }
  return count;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string data(n, '\0');
  // Each byte is the low 8 bits of one 32-bit mt19937 output, so n bytes take n draws.
  for (auto& c : data) c = static_cast<char>(gen());
  return data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
  std::vector<std::string> argv = args;
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // With an output file, standard output opens it for appending and standard error becomes a
    // copy of it, so both streams land in one file in write order.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int connect_loopback(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (limit.count() > 0) {
    // On Linux the send time limit bounds connect() too.
    const timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ChildAsNobody::ChildAsNobody(const std::function<int()>& body) {
  pid_ = ::fork();
  if (pid_ == 0) {
    const uid_t nobody = 65534;
    // Groups go first, then the group, then the user: once setuid has dropped root the other two
    // calls would be refused. Any failure ends the child with status 99 before body runs.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
    ::_exit(body());
  }
}

ChildAsNobody::~ChildAsNobody() {
  // A zero limit checks once and kills a child that is still running.
  if (pid_ > 0) wait(std::chrono::milliseconds(0));
}

int ChildAsNobody::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // A failed waitpid is handled like an expired limit: kill, reap and return -1.
    if (done < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int flood_until_stopped(int port, size_t count, int stop_fd, int report_fd, std::chrono::milliseconds every,
                        const std::function<void(int fd)>& opened, const std::function<bool(int fd, bool readable)>& keep) {
  std::vector<int> open(count, -1);
  // poll with a zero timeout answers at once; the stop pipe becomes readable when its write end
  // closes, and a poll error also counts as stopped.
  auto stopped = [&] {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  };
  bool told = false;
  while (!stopped()) {
    for (int& c : open) {
      if (c >= 0) continue;
      if (stopped()) break;
      c = connect_loopback(port, std::chrono::milliseconds(250));
      if (c >= 0) opened(c);
    }
    // 'F' is reported once, after the first round, and only when the byte was really written.
    if (!told) told = ::write(report_fd, "F", 1) == 1;
    std::vector<pollfd> fds{{stop_fd, POLLIN, 0}};
    for (int c : open) fds.push_back({c, POLLIN, 0});  // poll skips the -1 of a dropped one
    if (::poll(fds.data(), fds.size(), static_cast<int>(every.count())) < 0) return 1;
    if (fds[0].revents) break;
    // fds[i] belongs to open[i - 1] because fds[0] is the stop pipe.
    for (size_t i = 1; i < fds.size(); ++i) {
      int& c = open[i - 1];
      if (c >= 0 && !keep(c, fds[i].revents != 0)) {
        ::close(c);
        c = -1;
      }
    }
  }
  for (int c : open) {
    if (c >= 0) ::close(c);
  }
  return 0;
}

void expect_refused_then_flooding(const int stop[2], const int report[2], const std::string& what) {
  ::close(stop[0]);
  ::close(report[1]);
  // With report[1] closed here, a child that dies before writing makes read return 0 instead of
  // blocking; stop[1] stays open, so the child floods until the test closes it.
  char verdict = 0, flood = 0;
  EXPECT_EQ(::read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'R') << what << " was answered";
  EXPECT_EQ(::read(report[0], &flood, 1), 1);
  EXPECT_EQ(flood, 'F');
}

}  // namespace fmtest
