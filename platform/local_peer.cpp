/*
 * Decides whether the other end of an accepted loopback TCP connection belongs to this effective
 * user, and runs an accept loop built on that answer. owner takes both addresses of the connection
 * and asks the kernel, through a sock_diag netlink query, for the reverse socket, whose source is
 * the peer and whose destination is us; for IPv4 it falls back to scanning /proc/net/tcp. The uid
 * and inode of that record decide the answer. Doorway holds accepted connections in a deque until
 * the server's judge takes or drops them. Each turn closes overdue idle connections, polls the
 * stop descriptor, the listener and every waiting socket together, reads and judges, then accepts
 * until the listener would block.
 */
#include "platform/local_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fm::local_peer {

namespace {

struct Entry {
  unsigned uid;
  unsigned long inode;  // 0 when no process holds the socket any more
};

struct Ends {
  sockaddr_storage peer{};
  sockaddr_storage local{};
};

// Fills both ends of the connection. It is false when either call fails, when the families differ,
// or for non-IP sockets such as Unix ones, which owner then reports as other_user.
bool ends_of(int fd, Ends& ends) {
  socklen_t length = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) return false;
  length = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return false;
  return ends.peer.ss_family == ends.local.ss_family &&
         (ends.peer.ss_family == AF_INET || ends.peer.ss_family == AF_INET6);
}

// Closes the netlink socket on every return path of ask_kernel. A negative descriptor is held but
// never closed, so a failed socket() needs only the get() < 0 check.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's record of the other end: the socket whose source is our peer and whose
// destination is us. Nothing when the kernel does not answer with it.
std::optional<Entry> ask_kernel(const Ends& ends) {
  Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  // A one-second receive limit lets recv return if the kernel never answers.
  timeval wait{1, 0};
  ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // Without NLM_F_DUMP, the kernel looks up the single socket named by the id and answers with one
  // record or an error message.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(ends.peer.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket matches in any TCP state.
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (ends.peer.ss_family == AF_INET) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
    const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
    // The tuple is reversed, with the peer as source and us as destination, so the record found is
    // the peer's socket and not ours. Ports and addresses stay in network order, as the sockaddr
    // holds them.
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dst[0] = local.sin_addr.s_addr;
  } else {
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(ends.peer);
    const auto& local = reinterpret_cast<const sockaddr_in6&>(ends.local);
    id.idiag_sport = peer.sin6_port;
    id.idiag_dport = local.sin6_port;
    std::memcpy(id.idiag_src, &peer.sin6_addr, sizeof peer.sin6_addr);
    std::memcpy(id.idiag_dst, &local.sin6_addr, sizeof local.sin6_addr);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // Aligned so that the start of the buffer can be read as an nlmsghdr.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t got = ::recv(netlink.get(), answer, sizeof answer, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  // Checks that the length the header claims fits within the bytes received.
  if (!NLMSG_OK(reply, static_cast<unsigned>(got))) return std::nullopt;
  // An error (ENOENT also when the kernel lacks the TCP table module) is left to the fallback
  // to tell apart.
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  return Entry{found->idiag_uid, found->idiag_inode};
}

// The same record from /proc/net/tcp (IPv4 only): lines of "sl local remote st tx:rx tr:when
// retransmits uid timeout inode", addresses as the hex of the address word and port.
std::optional<Entry> ask_proc(const Ends& ends, bool& readable) {
  // Cleared first, so that every early return tells owner that no table was read.
  readable = false;
  if (ends.peer.ss_family != AF_INET) return std::nullopt;
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  readable = true;
  const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
  const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
  char source[32], destination[32];
  std::snprintf(source, sizeof source, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(destination, sizeof destination, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues, timer, retransmits;
    unsigned uid = 0;
    unsigned long timeout = 0, inode = 0;
    // Lines that do not parse into all ten fields are skipped. timeout is read only to reach
    // inode.
    if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (from == source && to == destination) return Entry{uid, inode};
  }
  return std::nullopt;
}

}  // namespace

Owner owner(int connection) {
  Ends ends;
  if (!ends_of(connection, ends)) return Owner::other_user;  // no longer connected
  std::optional<Entry> entry = ask_kernel(ends);
  if (!entry) {
    bool readable = false;
    entry = ask_proc(ends, readable);
    // A table that was read and has no such socket: the other end is gone.
    if (!entry) return readable ? Owner::other_user : Owner::unknown;
  }
  // An inode of 0 means that no process holds the peer's socket, whatever its uid.
  if (entry->inode == 0) return Owner::other_user;
  return entry->uid == ::geteuid() ? Owner::this_user : Owner::other_user;
}

}  // namespace fm::local_peer

namespace fm::local_peer {

// The listener is made non-blocking, which is what ends the accept loop of each turn with EAGAIN.
Doorway::Doorway(int listener, int stop_fd, std::chrono::milliseconds first_wait, std::size_t most_waiting)
    : listener_(listener), stop_fd_(stop_fd), first_wait_(first_wait), most_waiting_(most_waiting) {
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

Doorway::~Doorway() {
  // Only waiting connections are closed here; the listener and the stop descriptor are left open.
  for (const Waiting& w : waiting_) close_connection(w.fd);
}

void Doorway::close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Doorway::Turn Doorway::turn(int wait_ms, const std::function<Verdict(Waiting&, Clock::time_point)>& judge,
                            const std::function<void(int)>& prepare) {
  Clock::time_point now = Clock::now();
  std::deque<Waiting> kept;
  for (Waiting& w : waiting_) {
    // An overdue connection whose bytes still wait unread stays for this turn, so it is read and
    // judged first.
    if (now >= w.due && !has_bytes_waiting(w.fd)) {
      close_connection(w.fd);
      continue;
    }
    // The +1 rounds up after truncation. For example, a connection due in 0.4 ms gives 0 + 1 = 1
    // ms, so poll does not wake just before the due time and spin. An overdue connection gives 0,
    // so poll returns at once.
    const auto left =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(w.due - now).count() + 1);
    // A wait_ms of -1 takes the first connection's time; afterwards it only shrinks toward the
    // nearest due time.
    if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    kept.push_back(std::move(w));
  }
  waiting_.swap(kept);

  // The order is fixed: index 0 is stop, 1 is the listener, and waiting connections start at 2.
  // The read loop relies on i + 2.
  std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listener_, POLLIN, 0}};
  for (const Waiting& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
  if (::poll(fds.data(), fds.size(), wait_ms) < 0) return errno == EINTR ? Turn::go_on : Turn::failed;
  // Any event on the stop descriptor, even an error, ends the turn before anything is read.
  if (fds[0].revents) return Turn::stopped;
  now = Clock::now();

  kept.clear();
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    Waiting& w = waiting_[i];
    // waiting_ has not changed since fds was built, so fds[i + 2] belongs to w.
    if (fds[i + 2].revents == 0) {
      kept.push_back(std::move(w));
      continue;
    }
    char chunk[4096];
    const ssize_t got = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      kept.push_back(std::move(w));
      continue;
    }
    // A return of 0 means the peer closed. Any other error also lets the connection go.
    if (got <= 0) {
      close_connection(w.fd);
      continue;
    }
    w.bytes.append(chunk, static_cast<std::size_t>(got));
    switch (judge(w, now)) {
      case Verdict::keep:
        kept.push_back(std::move(w));
        break;
      // The connection is neither closed nor kept here; whoever took it in judge now owns the
      // descriptor.
      case Verdict::taken:
        break;
      case Verdict::drop:
        close_connection(w.fd);
        break;
    }
  }
  waiting_.swap(kept);

  if (fds[1].revents == 0) return Turn::go_on;
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the connection that has waited longest makes room.
        if (!waiting_.empty()) {
          close_connection(waiting_.front().fd);
          waiting_.pop_front();
        } else {
          // Nothing can be closed to make room, so a short pause keeps the caller's next turn from
          // spinning on the same error.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EPROTO) {
        return Turn::failed;
      }
      return Turn::go_on;
    }
    // Another account's connection is let go before it takes a moment of ours.
    if (!may_serve(fd)) {
      close_connection(fd);
      continue;
    }
    if (prepare) prepare(fd);
    // The connection that has waited longest is closed to make room for the new one.
    if (waiting_.size() >= most_waiting_) {
      close_connection(waiting_.front().fd);
      waiting_.pop_front();
    }
    // Both taken and due are counted from the time poll woke, not from the accept call itself.
    waiting_.push_back({fd, now, now + first_wait_, {}});
  }
}

}  // namespace fm::local_peer
