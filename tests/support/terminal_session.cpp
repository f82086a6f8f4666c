/*
 * Runs a program on a pseudo-terminal and gathers everything it writes there into screen_, which a
 * reader thread started in the constructor fills under mutex_. Tests type keys into the master
 * side, poll screen() or wait_for() for text, then reap the child with wait_exit(). status_ stays
 * -3 until the child is reaped. The reader ends when a poll times out after status_ has changed,
 * when the terminal reports end of output, or after the destructor kills the child and closes the
 * master.
 */
#include "support/terminal_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/test_support.h"

extern char** environ;

namespace fmtest {

TerminalSession::TerminalSession(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // Everything the child needs is made before the fork: it only calls exec.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  for (const std::string& extra : env) {
    // The key keeps its '=', so overriding PATH removes an inherited "PATH=..." entry but not
    // "PATHEXT=...".
    const std::string key = extra.substr(0, extra.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    entries.push_back(extra);
  }
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 200;
  // A program that asks for the terminal size sees 40 rows of 200 columns.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) reader_ = std::thread([this] { read_loop(); });
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && status_ == -3) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);  // ends the reader's wait
  if (reader_.joinable()) reader_.join();
}

void TerminalSession::read_loop() {
  char buffer[4096];
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & POLLNVAL)) return;
    // The 200 ms timeout lets the reader notice that wait_exit has reaped the child even while the
    // terminal stays open.
    if (ready == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_ != -3) return;
      continue;
    }
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EIO: every holder of the terminal's other side is gone
    }
    std::lock_guard<std::mutex> lock(mutex_);
    screen_.append(buffer, static_cast<size_t>(n));
  }
}

std::string TerminalSession::screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return screen_;
}

// from lets a test wait for new text only, e.g. by passing screen().size() taken before typing.
bool TerminalSession::wait_for(const std::string& text, std::chrono::seconds limit, size_t from) {
  return eventually([&] { return screen().find(text, from) != std::string::npos; }, limit);
}

void TerminalSession::type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

int TerminalSession::wait_exit(std::chrono::seconds limit) {
  if (status_ != -3) return status_;
  int st = 0;
  pid_t got = 0;
  // got keeps the last waitpid answer, which tells below whether the child ended within the limit.
  eventually([&] { return (got = ::waitpid(pid_, &st, WNOHANG)) == pid_; }, limit);
  std::lock_guard<std::mutex> lock(mutex_);
  if (got != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    status_ = -2;
  } else {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return status_;
}

}  // namespace fmtest
