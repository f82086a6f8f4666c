// Who is at the other end of a TCP connection on the loopback address. The local servers on
// 127.0.0.1 (the web API, the shell-integration server) serve the user who started them and
// nobody else: a connection from another account is closed before anything of it is read, so
// other users' connections never take the threads or the time of the owner's.
#pragma once

#include <sys/socket.h>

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

}  // namespace fm::local_peer
