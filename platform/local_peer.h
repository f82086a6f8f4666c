// Who is at the other end of a TCP connection on the loopback address. The local servers on
// 127.0.0.1 (the web API, the shell-integration server) serve the user who started them and
// nobody else: a connection from another account is closed before anything of it is read, so
// other users' connections never take the threads or the time of the owner's.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace fm::local_peer {

enum class Owner {
  this_user,   // the other end is a socket of a process of this (effective) user
  other_user,  // another account's, or no process holds the other end any more
  unknown,     // the system would not say (no socket table to look in)
};

// The owner of the other end of an accepted TCP connection on a loopback address, as the
// kernel's socket table says (sock_diag, else /proc/net/tcp).
Owner owner(int connection);

// True unless the other end is known to be another user's (or gone).
inline bool may_serve(int connection) { return owner(connection) != Owner::other_user; }

// Whether bytes the other end sent wait unread: a connection past its time limit whose bytes came
// in time (a busy server had not read them yet) is read before it is judged.
inline bool has_bytes_waiting(int connection) {
  char c;
  return ::recv(connection, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The connections a local server has accepted and holds no thread for until what it waits for
// (a token line, a request's head) has come whole. One thread turns it: each turn lets go the
// connections past their time, waits for bytes, new connections or the stop, hands each read to
// the server to judge, and takes new connections (another account's are closed unread).
class Doorway {
 public:
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    int fd;
    Clock::time_point taken;  // when it was accepted
    Clock::time_point due;    // let go then, unless bytes it sent in time still wait unread
    std::string bytes;        // what it has sent so far
  };
  enum class Verdict {
    keep,   // it waits on
    taken,  // the server has it now (and closes it)
    drop,   // it is let go
  };
  enum class Turn { go_on, stopped, failed };

  // `first_wait`: how long a new connection may take to send what the server waits for;
  // `most_waiting`: beyond that many, the one that has waited longest makes room.
  Doorway(int listener, int stop_fd, std::chrono::milliseconds first_wait, std::size_t most_waiting);
  ~Doorway();  // lets go of every connection still waiting
  Doorway(const Doorway&) = delete;
  Doorway& operator=(const Doorway&) = delete;

  // One turn, waiting at most `wait_ms` (-1: until something happens). `judge` sees a connection
  // after each read that brought bytes; one that ends or fails is let go. `prepare` sets the
  // options of a new connection of this user's.
  Turn turn(int wait_ms, const std::function<Verdict(Waiting&, Clock::time_point now)>& judge,
            const std::function<void(int fd)>& prepare = {});

  static void close_connection(int fd);

 private:
  int listener_;
  int stop_fd_;
  std::chrono::milliseconds first_wait_;
  std::size_t most_waiting_;
  std::deque<Waiting> waiting_;
};

}  // namespace fm::local_peer
