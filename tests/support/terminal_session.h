// A program run on a pseudo-terminal of its own, as a user at a terminal runs it: what it shows
// is read from the terminal, typing and Ctrl-C reach it as keys.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fmtest {

class TerminalSession {
 public:
  // Starts args (the program is looked up in PATH) with extra "NAME=value" environment entries.
  TerminalSession(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  bool started() const { return pid_ > 0; }
  // Everything shown so far.
  std::string screen();
  // Waits until text has been shown after position `from` of the screen.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60),
                size_t from = 0);
  void type(const std::string& keys);
  void interrupt() { type("\x03"); }
  // The program's exit status once it has ended (-1: killed by a signal, -2: still running
  // after the limit, then killed).
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }

 private:
  void read_loop();
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -3;
  std::mutex mutex_;
  std::string screen_;
  std::thread reader_;
};

}  // namespace fmtest
