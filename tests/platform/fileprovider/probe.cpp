// Runs as another user in the tests (started through setpriv):
//   probe control <socket>   asks the service host's control socket for its domains and prints
//                            "answered" or "refused"
//   probe serve <socket>     listens at <socket> (open to everyone), accepts one connection,
//                            sends it one well-formed call and waits for the other side to close
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/xpc.h"

namespace {

sockaddr_un address(const char* path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  sockaddr_un a = address(argv[2]);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (mode == "control") {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::printf("unreachable %s\n", std::strerror(errno));
      return 0;
    }
    nlohmann::json answer;
    const bool ok = fm::fileprovider::control::send_message(fd, {{"op", "domains"}}) &&
                    fm::fileprovider::control::receive_message(fd, &answer, nullptr);
    std::printf("%s\n", ok ? "answered" : "refused");
    return 0;
  }
  if (mode == "serve") {
    ::unlink(argv[2]);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return 1;
    ::chmod(argv[2], 0666);
    std::printf("listening\n");
    std::fflush(stdout);
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    fm::fileprovider::xpc::write_frame(c, R"({"selector":"hello","args":[]})");
    char b;
    while (::read(c, &b, 1) > 0) {
    }
    return 0;
  }
  return 2;
}
