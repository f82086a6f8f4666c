/*
 * Keeps the user's terminal apart from the process's own output: say() writes through user_fd
 * under say_mutex, and keep_for_user moves standard output and error to a log file while user_fd
 * keeps a duplicate of the terminal. watch_drive installs tell_in_words, which turns this engine's
 * prefixed drive messages into sentences, and ask_secret, which asks for the secret once with echo
 * off and only after the address accepts a TCP connection. detach_until_mounted forks twice and
 * leaves the starter blocked on a pipe until mounted() writes a zero byte, which becomes the
 * starter's exit status. From then on, output goes to the log.
 */
#include "engine/Terminal.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "platform/keychain.h"

namespace fm::terminal {

namespace {

// Serializes every write to user_fd and every change of user_fd or log_path, so lines from several
// threads never interleave and a redirect never lands in the middle of a line.
std::mutex say_mutex;
// Starts as standard output; keep_for_user swaps in a duplicate of the terminal, taken before
// standard output is redirected.
int user_fd = STDOUT_FILENO;  // guarded by say_mutex
std::string log_path;         // guarded by say_mutex
// Write end of the starter's pipe, held only by the detached process; it is reset to -1 once
// mounted() has reported.
int report_fd = -1;           // the waiting starter's pipe (detach_until_mounted)

// Loops because write may take fewer bytes than asked and retries on EINTR. Any other error, or a
// write of zero bytes, silently drops the rest of the text.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// --- the drive's secret ---

struct Typed {
  // Set on the first question even when the address check fails, so every later question gets the
  // empty secret.
  bool asked = false;
  // Whether standard input was a terminal when the secret was asked; offer_to_keep_secret offers
  // to keep it only in that case.
  bool on_terminal = false;
  std::string user, where, secret;
};
std::mutex secret_mutex;
Typed typed;  // guarded by secret_mutex

// Shared with the SIGINT handler; read_line_without_echo fills it before it installs the handler.
termios saved_mode {};
// On Ctrl-C during the question, restores the saved terminal mode, ends the line and exits with
// 130 (128 plus SIGINT's 2), using only calls that are allowed in a signal handler.
void restore_echo_and_end(int) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  static constexpr char kNewLine[] = "\n";
  ssize_t ignored = ::write(STDERR_FILENO, kNewLine, 1);
  (void)ignored;
  ::_exit(130);
}

// Host and port of a drive's address: "https://host:port/path", "host:port", "host", "[v6]:port".
void split_address(const std::string& where, std::string& host, std::string& port) {
  std::string rest = where;
  port.clear();
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string name = rest.substr(0, scheme);
    // Any other scheme falls back to 443.
    port = name == "http" ? "80" : name == "ftp" ? "21" : name == "sftp" ? "22" : "443";
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  // Uses rfind, so user info that itself contains '@' is dropped in full.
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // "[::1]:8080" gives host "::1" and port "8080"; without a closing bracket, the host is
  // everything after '['.
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    host = rest;
  }
  if (port.empty()) port = "443";
}

// Whether something accepts a connection at the address; why not in `why`.
bool address_answers(const std::string& where, std::string& why) {
  std::string host, port;
  split_address(where, host, port);
  addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    why = ::gai_strerror(rc);
    return false;
  }
  // Stays as the reason only when no resolved address yields a socket.
  why = "no address";
  bool answered = false;
  // Tries each resolved address until one connects; `why` keeps the most recent failure.
  for (addrinfo* a = found; a && !answered; a = a->ai_next) {
    // Non-blocking, so the connect can be bounded by the poll timeout below.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Allows 15 s per address; a poll timeout or a poll error both count as ETIMEDOUT.
      if (::poll(&p, 1, 15000) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        rc = error == 0 ? 0 : -1;
        // Setting errno lets strerror below report the real cause of the failed connect.
        errno = error;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      answered = true;
    } else {
      why = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return answered;
}

// The echo goes off before the question shows: what the user types once it is on screen is
// neither echoed nor dropped by the mode change.
std::string read_line_without_echo(const std::string& question) {
  // Outside a terminal, the question is not shown and the line is read as it comes.
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_mode) == 0;
  struct sigaction previous {};
  // The switch uses TCSAFLUSH, so input typed before the question appears is discarded rather than
  // taken as part of the secret.
  if (terminal) {
    termios quiet = saved_mode;
    // With ECHO off the secret stays hidden, while ECHONL still echoes the Enter, so the next
    // output starts on a fresh line.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_end;
    ::sigaction(SIGINT, &restore, &previous);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The question goes out under say_mutex so it cannot interleave with lines from other threads.
    std::lock_guard<std::mutex> out(say_mutex);
    write_all(user_fd, question);
  }
  // No lock is held while waiting for the user; a Ctrl-C here ends the process through the
  // handler.
  std::string line = read_stdin_line();
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    ::sigaction(SIGINT, &previous, nullptr);
  }
  return line;
}

// Asked once for the mount: a second question (another connection, a retry) gets the same answer.
std::string ask_secret(const std::string& user, const std::string& where) {
  // Held across the network probe and the typing, so concurrent callers wait here and then receive
  // the same answer.
  std::lock_guard<std::mutex> lock(secret_mutex);
  if (typed.asked) return typed.secret;
  typed.asked = true;
  typed.user = user;
  typed.where = where;
  std::string why;
  // On an unreachable address, nobody is asked and the empty secret becomes the answer for the
  // whole mount.
  if (!address_answers(where, why)) {
    say("Cannot reach " + where + ": " + why);
    return {};
  }
  // Recorded before reading, for offer_to_keep_secret.
  typed.on_terminal = ::isatty(STDIN_FILENO) != 0;
  typed.secret = read_line_without_echo("Secret for " + user + " at " + where + ": ");
  return typed.secret;
}

// --- the drive's messages ---

std::string engine_prefix;  // "<engine id>:", set before the drive starts

// The prompt callback. It handles only lines that start with this engine's prefix and ignores
// other engines' lines and unknown keys.
void tell_in_words(const char* text, unsigned long length) {
  std::string line(text, length);
  // rfind(x, 0) == 0 is a starts-with test.
  if (line.rfind(engine_prefix, 0) != 0) return;
  line = line.substr(engine_prefix.size());
  auto value_of = [&](const std::string& key, std::string& value) {
    if (line.rfind(key, 0) != 0) return false;
    value = line.substr(key.size());
    return true;
  };
  std::string value;
  if (value_of("FERRYMOUNT_CONNECT_FAILURE:", value)) {
    say("Cannot connect: " + value);
  } else if (value_of("FERRYMOUNT_BACKGROUND_MESSAGE:", value)) {
    std::string path = value;
    auto cut = [&](const std::string& suffix) {
      // Removes the suffix only when the text is longer than it, so a bare " - lost" is left
      // untouched.
      if (path.size() <= suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
      path.resize(path.size() - suffix.size());
      return true;
    };
    // The checks run in a fixed order: lost, set aside, not moved, not deleted, then the generic
    // refusal.
    if (cut(" - lost")) {
      say("Lost: " + path + " was being sent as it was written when the drive last stopped; the "
          "service does not have it. Write it again to send it.");
      return;
    }
    const std::string aside_mark = " - set aside: ";
    // Example: "a/b.txt - set aside: /store/x" is told as a refusal of a/b.txt whose bytes are
    // kept in /store/x.
    if (const size_t at = path.find(aside_mark); at != std::string::npos) {
      say("Refused by the service: " + path.substr(0, at) + " (permission denied). It is not on the "
          "service; your bytes are kept in " + path.substr(at + aside_mark.size()));
      return;
    }
    // "<old name> - not moved to <new name> - <reason>"
    const std::string not_moved = " - not moved to ";
    if (const size_t at = path.find(not_moved); at != std::string::npos) {
      const std::string from = path.substr(0, at);
      std::string to = path.substr(at + not_moved.size());
      std::string reason = "refused";
      // The reason follows the last " - " of the target: "new.txt - exists" gives target "new.txt"
      // and reason "exists"; without it, the reason stays "refused".
      if (const size_t why = to.rfind(" - "); why != std::string::npos) {
        reason = to.substr(why + 3);
        to.resize(why);
      }
      say("Refused by the service: moving " + from + " to " + to + " (" + reason + "). It shows again as " + from +
          ", where the service has it.");
      return;
    }
    if (cut(" - not deleted")) {
      say("Refused by the service: deleting " + path + " (permission denied). It shows again as the "
          "service has it.");
      return;
    }
    // Any message that matched none of the forms above is told with "permission denied". " -
    // locked" changes the reason, while " - forbidden" is only trimmed off.
    std::string reason = "permission denied";
    if (cut(" - locked")) reason = "the item is locked";
    cut(" - forbidden");
    say("Refused by the service: " + path + " (" + reason + "). Your bytes stay in the drive's "
        "store; a new change sends it again.");
  }
}

}  // namespace

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(say_mutex);
  // The line break is appended first, so each line goes out in one locked write.
  write_all(user_fd, line + "\n");
}

void keep_for_user(const std::string& log_file) {
  // Flushes stdio buffers so output meant for the terminal is not written into the log later.
  std::fflush(nullptr);
  // A new log file is readable by its owner only. If opening fails, nothing is redirected.
  const int log = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return;  // without a log file the terminal keeps everything
  std::lock_guard<std::mutex> lock(say_mutex);
  // The duplicate gets a number of 3 or more, so it stays clear of descriptors 0 to 2, and is
  // close-on-exec, so child programs do not inherit the terminal.
  const int user = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (user < 0) {
    ::close(log);
    return;
  }
  // Set before the dup2 calls replace standard output, so say() keeps reaching the terminal.
  user_fd = user;
  log_path = log_file;
  ::dup2(log, STDOUT_FILENO);
  ::dup2(log, STDERR_FILENO);
  ::close(log);
}

void watch_drive(const std::string& engine_id) {
  // The prefix is set before the callback is installed, because tell_in_words reads it without a
  // lock.
  engine_prefix = engine_id + ":";
  set_prompt_callback(tell_in_words);
  prompt_answers::set_secret_question(ask_secret);
}

void offer_to_keep_secret() {
  // Works on a copy, so secret_mutex is not held while waiting for the user's answer.
  Typed now;
  {
    std::lock_guard<std::mutex> lock(secret_mutex);
    now = typed;
  }
  if (!now.on_terminal || now.secret.empty()) return;
  {
    std::lock_guard<std::mutex> lock(say_mutex);
    // No line break is added, so the answer is typed on the same line as the question.
    write_all(user_fd, "Keep the secret in the keyring for the next mounts? [y/N] ");
  }
  const std::string answer = read_stdin_line();
  // Only "y", "Y" and "yes" count as consent; an empty line means no.
  if (answer != "y" && answer != "Y" && answer != "yes") return;
  if (keychain::store(now.where, now.user, now.secret) == keychain::Status::ok) {
    say("The secret is in the keyring.");
  } else {
    say("The keyring cannot be reached; the secret was not kept.");
  }
}

void detach_until_mounted() {
  // Flushes so that buffered output is not written twice, once by each process after the fork.
  std::fflush(nullptr);
  // Descriptors the caller handed down stay with the caller: a detached mount holding its pipe
  // would keep the caller waiting. The log file and the pipe to the starter stay open.
  std::vector<int> inherited;
  // Descriptors open on files in the log file's folder are kept.
  const std::string logs = log_path.empty() ? std::string() : std::filesystem::path(log_path).parent_path().string();
  std::error_code ec;
  // If /proc/self/fd cannot be read, ec ends the loop and nothing is closed.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    // Standard input, output and error are always kept.
    if (fd <= 2) continue;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Skips unreadable links and links into /proc/, such as the descriptor of the folder being
    // read.
    if (ec || target.rfind("/proc/", 0) == 0) continue;
    if (fd == user_fd || (!logs.empty() && target.rfind(logs, 0) == 0)) continue;
    if (target.find("fmfs-") != std::string::npos && target.size() > 4 &&
        target.compare(target.size() - 4, 4, ".log") == 0) {
      continue;
    }
    // Collected here but closed only in the child, after the fork.
    inherited.push_back(fd);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::_Exit(1);
  pid_t pid = ::fork();
  if (pid < 0) std::_Exit(1);
  // The starter blocks on the pipe. If the detached process ends without writing, read returns 0
  // and the starter exits with 1.
  if (pid > 0) {
    ::close(pipe_fds[1]);
    char status = 1;
    ssize_t n;
    while ((n = ::read(pipe_fds[0], &status, 1)) < 0 && errno == EINTR) {
    }
    // _Exit skips static destructors and atexit handlers in the starter.
    std::_Exit(n == 1 ? status : 1);
  }
  ::close(pipe_fds[0]);
  for (int fd : inherited) ::close(fd);
  // Leaves the terminal's session; SIGHUP is ignored so the end of the session leader in the next
  // step does not stop the mount.
  if (::setsid() < 0) std::_Exit(1);
  std::signal(SIGHUP, SIG_IGN);
  // The second fork leaves a process that is not a session leader, so it cannot get a controlling
  // terminal by opening one.
  pid = ::fork();
  if (pid < 0) std::_Exit(1);
  if (pid > 0) std::_Exit(0);
  // Frees the caller's working directory, so the mount does not hold it in use.
  if (::chdir("/") != 0) std::_Exit(1);
  report_fd = pipe_fds[1];
}

void mounted() {
  // Does nothing unless detached and not yet reported.
  if (report_fd < 0) return;
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  {
    std::lock_guard<std::mutex> lock(say_mutex);
    // What the detached mount says later goes to its log.
    const int log = log_path.empty() ? -1 : ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // user_fd is pointed at the target as well, so later say() lines also reach the log.
    const int target = log >= 0 ? log : null_fd;
    if (target >= 0) {
      ::dup2(target, user_fd == STDOUT_FILENO ? STDOUT_FILENO : user_fd);
      ::dup2(target, STDOUT_FILENO);
      ::dup2(target, STDERR_FILENO);
    }
    if (log >= 0) ::close(log);
  }
  // Standard input becomes /dev/null, so no read can wait on the terminal.
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  // The zero byte becomes the starter's exit status.
  const char ok = 0;
  ssize_t ignored = ::write(report_fd, &ok, 1);
  (void)ignored;
  ::close(report_fd);
  report_fd = -1;
}

// Divides by 1000 up to TB: 1536000 gives "1.5 MB", and 999 gives "999 B" with no decimals.
// Anything beyond stays in TB, so 5e15 gives "5000.0 TB".
std::string bytes_text(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

}  // namespace fm::terminal
