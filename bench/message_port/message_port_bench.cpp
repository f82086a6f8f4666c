// Round trips and throughput of message ports between two processes, measured next to a plain
// Unix-socket echo of the same sizes, which is as fast as a socket between two processes gets.
//
//   round trip   the client sends a message and waits for the same bytes back
//                (port: send with a reply that the callback returns; echo: write, then read)
//   throughput   the client sends one message after the other, then waits for one short
//                acknowledgement once the server has them all
//                (port: one-way sends and a last send with reply; echo: write, server reads, 1-byte ack)
//
// Each figure is the median of fifteen short runs, the two sides taking turns (so that load from
// elsewhere on the machine falls on both alike).
//   message_port_bench                    run and print the table
//   message_port_bench serve-port NAME    the port server (started by the bench itself)
//   message_port_bench serve-echo PATH    the echo server (started by the bench itself)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/message_port.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 1 << 20;
constexpr int kRuns = 15;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "message_port_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) die("read");
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// ---- the two servers

int serve_port(const std::string& name) {
  std::atomic<std::uint64_t> bytes{0};
  std::string error;
  auto port = fm::MessagePort::create_local(
      name,
      [&](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
        if (msgid == 1) return std::string(data);  // round trip
        bytes += data.size();                        // throughput; the last one is answered
        return "ok";
      },
      &error);
  if (!port) {
    std::fprintf(stderr, "serve-port: %s\n", error.c_str());
    return 1;
  }
  port->set_dispatch_queue(fm::DispatchQueue::global());
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// Each connection starts with {mode, size}: mode 0 echoes messages of `size` bytes, mode 1 reads
// `size` bytes at a time and acknowledges each with one byte.
int serve_echo(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  unlink(path.c_str());
  const auto addr = address(path);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
    die("bind " + path);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buffer(kLarge);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) die("accept");
    std::uint64_t hello[2];
    if (read(fd, hello, sizeof hello) != sizeof hello) {
      close(fd);
      continue;
    }
    const std::size_t size = hello[1];
    for (;;) {
      if (hello[0] == 0) {
        // Read one message whole, then send it back.
        std::size_t got = 0;
        while (got < size) {
          const ssize_t r = read(fd, buffer.data() + got, size - got);
          if (r <= 0) break;
          got += static_cast<std::size_t>(r);
        }
        if (got < size) break;
        write_all(fd, buffer.data(), size);
      } else {
        std::size_t left = size;
        bool open = true;
        while (left > 0) {
          const ssize_t r = read(fd, buffer.data(), std::min(left, buffer.size()));
          if (r <= 0) {
            open = false;
            break;
          }
          left -= static_cast<std::size_t>(r);
        }
        if (!open) break;
        write_all(fd, "k", 1);
      }
    }
    close(fd);
  }
}

// ---- the client side

struct Child {
  pid_t pid = -1;
  int in = -1;
};

Child start(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> full{"/proc/self/exe"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  char line[16] = {};
  std::size_t n = 0;
  while (n < sizeof line - 1 && read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
  close(out[0]);
  if (std::string(line, n) != "ready") die("the server did not start");
  return child;
}

void stop(Child& child) {
  close(child.in);
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int echo_connect(const std::string& path, std::uint64_t mode, std::uint64_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const auto addr = address(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) die("connect " + path);
  const std::uint64_t hello[2] = {mode, size};
  write_all(fd, reinterpret_cast<const char*>(hello), sizeof hello);
  return fd;
}

// Seconds per round trip.
double echo_round_trip(const std::string& path, std::size_t size, int count) {
  const int fd = echo_connect(path, 0, size);
  std::string out(size, 'e'), in(size, '\0');
  for (int i = 0; i < count / 10; ++i) {  // warm up
    write_all(fd, out.data(), size);
    read_all(fd, in.data(), size);
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    write_all(fd, out.data(), size);
    read_all(fd, in.data(), size);
  }
  const double t = seconds_since(start) / count;
  close(fd);
  return t;
}

// Seconds per message.
double echo_throughput(const std::string& path, std::size_t size, int count) {
  const int fd = echo_connect(path, 1, size * static_cast<std::size_t>(count));
  std::string out(size, 't');
  char ack;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) write_all(fd, out.data(), size);
  read_all(fd, &ack, 1);
  const double t = seconds_since(start) / count;
  close(fd);
  return t;
}

std::shared_ptr<fm::MessagePort> port_connect(const std::string& name) {
  std::string error;
  auto port = fm::MessagePort::create_remote(name, &error);
  if (!port) {
    std::fprintf(stderr, "message_port_bench: %s\n", error.c_str());
    std::exit(1);
  }
  return port;
}

double port_round_trip(const std::string& name, std::size_t size, int count) {
  auto port = port_connect(name);
  const std::string out(size, 'e');
  std::optional<std::string> reply;
  auto once = [&] {
    if (port->send(1, out, 10s, 10s, &reply) != fm::MessagePortStatus::success || !reply || reply->size() != size) {
      std::fprintf(stderr, "message_port_bench: a round trip failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < count / 10; ++i) once();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) once();
  return seconds_since(start) / count;
}

double port_throughput(const std::string& name, std::size_t size, int count) {
  auto port = port_connect(name);
  const std::string out(size, 't');
  std::optional<std::string> reply;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (port->send(2, out, 10s, 0s) != fm::MessagePortStatus::success) {
      std::fprintf(stderr, "message_port_bench: a send failed\n");
      std::exit(1);
    }
  }
  if (port->send(3, "last", 10s, 30s, &reply) != fm::MessagePortStatus::success) {
    std::fprintf(stderr, "message_port_bench: the last send failed\n");
    std::exit(1);
  }
  return seconds_since(start) / count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  const char* what;
  double echo;  // seconds per message
  double port;
};

int run() {
  const std::string name = "bench." + std::to_string(getpid());
  char dir[] = "/tmp/fm-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp");
  const std::string echo_path = std::string(dir) + "/echo";
  Child port_server = start({"serve-port", name});
  Child echo_server = start({"serve-echo", echo_path});

  struct Case {
    const char* what;
    std::size_t size;
    int count;
    bool round_trip;
  };
  const Case cases[] = {
      {"round trip, 100 B", kSmall, 3000, true},
      {"round trip, 1 MB", kLarge, 150, true},
      {"throughput, 100 B", kSmall, 30000, false},
      {"throughput, 1 MB", kLarge, 3000, false},  // about 0.3 s a run: shorter runs measured the machine
  };
  std::vector<Row> rows;
  for (const auto& c : cases) {
    std::vector<double> echo, port;
    for (int run = 0; run < kRuns; ++run) {
      auto measure_echo = [&] {
        echo.push_back(c.round_trip ? echo_round_trip(echo_path, c.size, c.count)
                                    : echo_throughput(echo_path, c.size, c.count));
      };
      auto measure_port = [&] {
        port.push_back(c.round_trip ? port_round_trip(name, c.size, c.count)
                                    : port_throughput(name, c.size, c.count));
      };
      if (run % 2 == 0) {
        measure_echo();
        measure_port();
      } else {
        measure_port();
        measure_echo();
      }
    }
    rows.push_back({c.what, median(echo), median(port)});
  }
  stop(port_server);
  stop(echo_server);
  unlink(echo_path.c_str());
  rmdir(dir);

  std::printf("Message ports between two processes, against a plain Unix-socket echo (median of %d runs)\n\n", kRuns);
  std::printf("%-20s %16s %16s %8s\n", "", "Unix echo", "message port", "ratio");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Case& c = cases[i];
    if (c.round_trip) {
      std::printf("%-20s %13.1f us %13.1f us %7.2fx\n", r.what, r.echo * 1e6, r.port * 1e6, r.port / r.echo);
    } else if (c.size == kSmall) {
      std::printf("%-20s %11.0f msg/s %11.0f msg/s %7.2fx\n", r.what, 1 / r.echo, 1 / r.port, r.echo / r.port);
    } else {
      std::printf("%-20s %12.0f MB/s %12.0f MB/s %7.2fx\n", r.what, c.size / r.echo / 1e6, c.size / r.port / 1e6,
                  r.echo / r.port);
    }
  }
  std::printf("\nRatios: round trips are port time / echo time (aim for 100 B: at most 1.25x);\n"
              "throughput is port rate / echo rate (aim for 1 MB: at least 0.80x).\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve-port" && argc == 3) return serve_port(argv[2]);
  if (mode == "serve-echo" && argc == 3) return serve_echo(argv[2]);
  if (argc == 1) return run();
  std::fprintf(stderr, "usage: %s [serve-port NAME | serve-echo PATH]\n", argv[0]);
  return 2;
}
