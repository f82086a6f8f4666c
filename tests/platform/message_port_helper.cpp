// The other process of the message-port tests.
//
//   message_port_helper serve NAME
//       Serves NAME on the global default queue and answers each message "echo:<id>:<data>".
//       Message id 99 is never answered: its callback writes "stuck" and blocks until the process
//       ends. Writes "ready" once serving and ends when its standard input closes.
//   message_port_helper raw-request SOCKET-PATH [--as-nobody]
//       Connects to the socket (first becoming user nobody with --as-nobody) and sends one
//       message that waits for an answer, framed by hand after the wire format in message_port.h.
//       Prints "answered" when an answer comes back, "refused" when the connection is closed
//       first, "unreachable" when it cannot connect.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dispatch.h"
#include "platform/message_port.h"

namespace {

constexpr std::int32_t kStuckId = 99;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int serve(const std::string& name) {
  std::string error;
  auto port = fm::MessagePort::create_local(
      name,
      [](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
        if (msgid == kStuckId) {
          say("stuck");
          for (;;) pause();
        }
        return "echo:" + std::to_string(msgid) + ":" + std::string(data);
      },
      &error);
  if (!port) {
    std::fprintf(stderr, "serve: %s\n", error.c_str());
    return 1;
  }
  port->set_dispatch_queue(fm::DispatchQueue::global());
  say("ready");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  std::fflush(stdout);
  _exit(0);  // a stuck callback may still hold its thread
}

bool become_nobody() {
  const passwd* pw = getpwnam("nobody");
  return pw != nullptr && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0 &&
         getuid() == pw->pw_uid;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int raw_request(const std::string& path, bool as_nobody) {
  if (as_nobody && !become_nobody()) {
    std::fprintf(stderr, "raw-request: cannot become user nobody\n");
    return 2;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "raw-request: connect %s: %s\n", path.c_str(), std::strerror(errno));
    say("unreachable");
    return 0;
  }
  struct {
    std::uint16_t magic;
    std::uint16_t kind;
    std::int32_t msgid;
    std::uint64_t seq;
    std::uint64_t length;
  } header{fm::MessagePort::wire_magic, 2, 7, 1, 4};
  static_assert(sizeof header == 24);
  if (!write_all(fd, &header, sizeof header) || !write_all(fd, "ping", 4)) {
    say("refused");
    return 0;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) <= 0) {
    say("no answer");
    return 0;
  }
  decltype(header) answer{};
  const ssize_t n = recv(fd, &answer, sizeof answer, MSG_WAITALL);
  if (n == static_cast<ssize_t>(sizeof answer) && answer.magic == fm::MessagePort::wire_magic &&
      (answer.kind == 3 || answer.kind == 4) && answer.seq == 1) {
    say("answered");
  } else {
    say("refused");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "raw-request" && (argc == 3 || argc == 4)) {
    return raw_request(argv[2], argc == 4 && std::string(argv[3]) == "--as-nobody");
  }
  std::fprintf(stderr, "usage: %s serve NAME | raw-request SOCKET-PATH [--as-nobody]\n", argv[0]);
  return 2;
}
