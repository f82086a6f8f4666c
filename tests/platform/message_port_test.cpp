// Message ports between real processes (the helper serves in a child) and, where ThreadSanitizer
// should see both ends, between threads of this process; always over real sockets.
#include "platform/message_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "support/test_support.h"

extern char** environ;

namespace fm {
void PrintTo(MessagePortStatus status, std::ostream* os) { *os << to_string(status); }
}  // namespace fm

namespace {

using namespace std::chrono_literals;
using fm::DispatchQueue;
using fm::MessagePort;
using Status = fm::MessagePortStatus;

constexpr std::int32_t kStuckId = 99;  // the helper never answers this id

std::string unique_name(const std::string& what) {
  return "test." + std::to_string(getpid()) + "." + what;
}

using fmtest::EventCount;

// The helper program in a child process, with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> full{FM_MESSAGE_PORT_HELPER};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + full[0]);
  }
  ~Child() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line the child writes; empty when none comes within the limit or it ended.
  std::string read_line(std::chrono::seconds limit = 60s) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char c;
      if (::read(stdout_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }

  void kill9() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::shared_ptr<MessagePort> serve_here(const std::string& name, MessagePort::Callback callback,
                                        std::shared_ptr<DispatchQueue> queue = DispatchQueue::global()) {
  std::string error;
  auto port = MessagePort::create_local(name, std::move(callback), &error);
  EXPECT_TRUE(port) << error;
  if (port) port->set_dispatch_queue(std::move(queue));
  return port;
}

std::shared_ptr<MessagePort> connect_to(const std::string& name) {
  std::string error;
  auto port = MessagePort::create_remote(name, &error);
  EXPECT_TRUE(port) << error;
  return port;
}

TEST(MessagePortProcess, ChildAnswersWithinTheReceiveTimeout) {
  const auto name = unique_name("answer");
  Child child({"serve", name});
  ASSERT_EQ(child.read_line(), "ready");
  auto port = connect_to(name);
  ASSERT_TRUE(port);

  std::optional<std::string> reply;
  EXPECT_EQ(port->send(5, "hello", 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, "echo:5:hello");
  // One-way messages and answered ones share the connection without mixing up answers.
  EXPECT_EQ(port->send(6, "one way", 3s, 0s), Status::success);
  EXPECT_EQ(port->send(-7, std::string("a\0b", 3), 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, std::string("echo:-7:a\0b", 11));
}

TEST(MessagePortProcess, NameNobodyServesFailsAtOnce) {
  const auto never = unique_name("never-served");

  // A socket file left by an owner that is gone.
  const auto stale = unique_name("stale");
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = MessagePort::socket_path(stale).native();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::filesystem::remove(path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));
  }

  // A name whose owner closed it.
  const auto closed = unique_name("closed");
  serve_here(closed, [](std::int32_t, std::string_view) { return std::nullopt; })->invalidate();

  // A long name (mapped to a digest) that nobody serves.
  const auto long_name = "QX27TR51LB.com.ferrymount.fmactionclient." + unique_name("0123456789ABCDEF0123456789");

  for (const auto& name : {never, stale, closed, long_name}) {
    std::string error;
    EXPECT_FALSE(MessagePort::create_remote(name, &error)) << name;
    EXPECT_NE(error.find("no one serves"), std::string::npos) << error;
  }
}

TEST(MessagePortProcess, ServerThatNeverAnswersEndsWithTheReceiveTimeout) {
  const auto name = unique_name("silent");
  Child child({"serve", name});
  ASSERT_EQ(child.read_line(), "ready");
  auto port = connect_to(name);
  ASSERT_TRUE(port);

  std::optional<std::string> reply = "untouched";
  EXPECT_EQ(port->send(kStuckId, "x", 3s, 0.3s, &reply), Status::receive_timeout);
  EXPECT_EQ(reply, "untouched");
  EXPECT_TRUE(port->is_valid());
}

TEST(MessagePortProcess, KilledServerInvalidatesItsClientsAndFreesTheName) {
  const auto name = unique_name("killed");
  auto child = std::make_unique<Child>(std::vector<std::string>{"serve", name});
  ASSERT_EQ(child->read_line(), "ready");
  auto port = connect_to(name);
  ASSERT_TRUE(port);
  EventCount invalidated;
  port->set_invalidation_callback([&] { invalidated.notify(); });

  // A request that waits for its answer when the server dies.
  Status waiting_status = Status::success;
  std::thread waiter([&] {
    std::optional<std::string> reply;
    waiting_status = port->send(kStuckId, "x", 3s, 120s, &reply);
  });
  ASSERT_EQ(child->read_line(), "stuck");

  child->kill9();
  EXPECT_TRUE(invalidated.wait_for(1, 5s));
  waiter.join();
  EXPECT_EQ(waiting_status, Status::became_invalid);
  EXPECT_FALSE(port->is_valid());
  EXPECT_EQ(port->send(1, "x", 3s, 0s), Status::invalid);
  EXPECT_EQ(invalidated.count(), 1);

  // A new process takes the name over the dead owner's socket file, and holds it alone.
  child = std::make_unique<Child>(std::vector<std::string>{"serve", name});
  ASSERT_EQ(child->read_line(), "ready");
  std::string error;
  EXPECT_FALSE(MessagePort::create_local(name, [](std::int32_t, std::string_view) { return std::nullopt; }, &error));
  EXPECT_NE(error.find("served already"), std::string::npos) << error;
  auto again = connect_to(name);
  ASSERT_TRUE(again);
  std::optional<std::string> reply;
  EXPECT_EQ(again->send(2, "back", 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, "echo:2:back");
}

TEST(MessagePortProcess, OtherUserIsRefusedAndTheServerKeepsServing) {
  if (geteuid() != 0) GTEST_SKIP() << "not counted: needs root to run a client as user nobody";

  // A runtime folder that nobody can pass through to reach the socket, so that only the
  // credentials check stands between them.
  char dir_template[] = "/tmp/fm-peercred.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_RUNTIME_DIR", dir);

  const auto name = unique_name("peercred");
  std::atomic<int> served{0};
  auto port = serve_here(name, [&](std::int32_t, std::string_view) -> std::optional<std::string> {
    ++served;
    return "pong";
  });
  ASSERT_TRUE(port);
  const auto socket_file = MessagePort::socket_path(name).native();
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(socket_file.c_str(), 0666), 0);

  EXPECT_EQ(fmtest::run({FM_MESSAGE_PORT_HELPER, "raw-request", socket_file, "--as-nobody"}).out, "refused\n");
  // The same hand-made request from this user is answered: the refusal above is the user check.
  EXPECT_EQ(fmtest::run({FM_MESSAGE_PORT_HELPER, "raw-request", socket_file}).out, "answered\n");
  EXPECT_EQ(served.load(), 1);

  auto client = connect_to(name);
  ASSERT_TRUE(client);
  std::optional<std::string> reply;
  EXPECT_EQ(client->send(3, "ping", 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, "pong");

  client.reset();
  port.reset();
  env.restore();
  std::filesystem::remove_all(dir);
}

TEST(MessagePort, TwentyMegabytesArriveIntactBothWays) {
  std::string big(20u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto name = unique_name("big");
  std::atomic<bool> intact{false};
  auto server = serve_here(name, [&](std::int32_t, std::string_view data) -> std::optional<std::string> {
    intact = data == big;
    std::string reversed(data.rbegin(), data.rend());
    return reversed;
  });
  auto port = connect_to(name);
  ASSERT_TRUE(port);

  std::optional<std::string> reply;
  ASSERT_EQ(port->send(1, big, 10s, 30s, &reply), Status::success);
  EXPECT_TRUE(intact);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), big.size());
  EXPECT_TRUE(std::equal(reply->begin(), reply->end(), big.rbegin()));
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(MessagePort, HeadersThatAnnounceLargeFramesHoldOnlyWhatArrived) {
  const auto name = unique_name("announce");
  std::atomic<int> handled{0};
  auto server = serve_here(name, [&](std::int32_t, std::string_view) -> std::optional<std::string> {
    ++handled;
    return std::nullopt;
  });
  ASSERT_TRUE(server);
  const long before = resident_kib();
  // A connection announces a frame just under the largest allowed and sends 2 MiB of it.
  const std::string part(2u << 20, 'p');
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, MessagePort::socket_path(name).c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char header[24] = {};
  const std::uint16_t magic = MessagePort::wire_magic, kind = 1;
  const std::uint64_t length = MessagePort::max_message_size - 1;
  std::memcpy(header, &magic, 2);
  std::memcpy(header + 2, &kind, 2);
  std::memcpy(header + 16, &length, 8);
  ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof header));
  for (std::size_t sent = 0; sent < part.size();) {
    ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  // Once the port has taken every byte sent (nothing is left queued on the socket), it has read
  // the header and placed the part that came.
  EXPECT_TRUE(fmtest::eventually([&] {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
  EXPECT_LT(resident_kib() - before, 64 * 1024);
  ::close(fd);
  EXPECT_EQ(handled.load(), 0);
  // The port still serves whole messages.
  auto port = connect_to(name);
  ASSERT_TRUE(port);
  ASSERT_EQ(port->send(1, std::string(3u << 20, 'm'), 10s, 10s), Status::success);
  EXPECT_TRUE(fmtest::eventually([&] { return handled.load() == 1; }));
}

// The messages of many threads on one port all arrive, each once, in each sender's order, on the
// queue the port is scheduled on; answers reach the thread that asked.
class ConcurrentSenders : public testing::TestWithParam<bool> {};

TEST_P(ConcurrentSenders, ArriveCompleteWithTheirIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  const bool serial = GetParam();
  auto queue = serial ? DispatchQueue::serial("test.ports") : DispatchQueue::global();

  std::mutex m;
  std::vector<std::int32_t> received;
  std::atomic<int> off_queue{0};
  const auto name = unique_name(serial ? "many-serial" : "many-concurrent");
  auto server = serve_here(
      name,
      [&](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
        if (!queue->is_current()) ++off_queue;
        if (data != std::to_string(msgid)) return "corrupt";
        std::lock_guard lock(m);
        received.push_back(msgid);
        return "ack:" + std::string(data);
      },
      queue);
  auto port = connect_to(name);
  ASSERT_TRUE(port);

  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        const std::int32_t id = t * kPerThread + k;
        const std::string data = std::to_string(id);
        if (k % 4 == 0) {
          std::optional<std::string> reply;
          if (port->send(id, data, 10s, 30s, &reply) != Status::success || reply != "ack:" + data) ++failures;
        } else if (port->send(id, data, 10s, 0s) != Status::success) {
          ++failures;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // One connection is handled in order, so once this is answered everything before it arrived.
  std::optional<std::string> last;
  ASSERT_EQ(port->send(-1, "-1", 10s, 30s, &last), Status::success);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(off_queue.load(), 0);
  std::lock_guard lock(m);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  std::map<int, std::int32_t> last_of_thread;
  std::vector<bool> seen(kThreads * kPerThread, false);
  for (std::int32_t id : received) {
    if (id < 0) continue;
    EXPECT_FALSE(seen[id]) << "message " << id << " arrived twice";
    seen[id] = true;
    const int thread = id / kPerThread;
    if (last_of_thread.count(thread)) {
      EXPECT_LT(last_of_thread[thread], id) << "out of order";
    }
    last_of_thread[thread] = id;
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, ConcurrentSenders, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SerialQueue" : "ConcurrentQueue"; });

// Large and small frames back to back, one-way and answered, on either kind of queue: a payload
// read straight into its buffer, one read through the buffer after it, and one handed on to a
// serial queue or to the waiting sender each arrive whole, whatever came before them.
class MixedSizes : public testing::TestWithParam<bool> {};

std::string patterned(std::size_t size, int seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u + seed * 40503u) >> 11);
  return s;
}

TEST_P(MixedSizes, ArriveWholeInOrder) {
  const std::size_t sizes[] = {0,         100,       (1u << 20), 1,          (64u << 10) - 1, 64u << 10,
                               (64u << 10) + 1, (5u << 20), 100, (3u << 20), 24,  (1u << 20) + 7};
  const bool serial = GetParam();
  auto queue = serial ? DispatchQueue::serial("test.mixed") : DispatchQueue::global();
  std::mutex m;
  std::vector<std::string> problems;
  // The callback keeps every message it is handed: what it keeps stays whole while later frames
  // are read.
  std::vector<std::pair<std::int32_t, std::string>> kept;
  int next = 0;
  const auto name = unique_name(serial ? "mixed-serial" : "mixed-concurrent");
  auto server = serve_here(
      name,
      [&](std::int32_t msgid, std::string&& data) -> std::optional<std::string> {
        std::lock_guard lock(m);
        const int index = next++;
        if (msgid != index % 12 || data != patterned(sizes[msgid], index)) {
          problems.push_back("message " + std::to_string(index) + " (id " + std::to_string(msgid) + ", " +
                             std::to_string(data.size()) + " bytes) arrived damaged or out of order");
        }
        // A large message is held in about its own size, not in a buffer grown past it.
        if (data.size() >= (1u << 20) && data.capacity() > data.size() + data.size() / 4) {
          problems.push_back("message " + std::to_string(index) + " (" + std::to_string(data.size()) +
                             " bytes) is held in " + std::to_string(data.capacity()));
        }
        kept.emplace_back(msgid, std::move(data));
        return patterned(sizes[msgid], -index);
      },
      queue);
  auto port = connect_to(name);
  ASSERT_TRUE(port);
  // Twice through the sizes: first all one-way (so frames queue up behind each other), then each
  // waiting for its answer.
  int index = 0;
  for (int round = 0; round < 2; ++round) {
    for (int id = 0; id < 12; ++id, ++index) {
      const std::string data = patterned(sizes[id], index);
      if (round == 0) {
        ASSERT_EQ(port->send(id, data, 10s, 0s), Status::success) << index;
        continue;
      }
      std::optional<std::string> reply;
      ASSERT_EQ(port->send(id, data, 10s, 30s, &reply), Status::success) << index;
      ASSERT_TRUE(reply) << index;
      EXPECT_EQ(reply->size(), sizes[id]) << index;
      EXPECT_TRUE(*reply == patterned(sizes[id], -index)) << "answer " << index << " damaged";
    }
  }
  std::lock_guard lock(m);
  EXPECT_EQ(next, 24);
  EXPECT_EQ(problems, std::vector<std::string>{});
  ASSERT_EQ(kept.size(), 24u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(kept[i].second == patterned(sizes[kept[i].first], static_cast<int>(i))) << "kept message " << i << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Queues, MixedSizes, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SerialQueue" : "ConcurrentQueue"; });

// An answer that comes after its sender gave up is dropped, and the next sender gets its own.
TEST(MessagePort, LateAnswerReachesNobody) {
  const auto name = unique_name("late");
  auto gate = std::make_shared<EventCount>();
  auto server = serve_here(name, [gate](std::int32_t msgid, std::string_view) -> std::optional<std::string> {
    if (msgid == 1) gate->wait_for(1);
    return "answer " + std::to_string(msgid);
  });
  auto port = connect_to(name);
  ASSERT_TRUE(port);

  std::optional<std::string> reply;
  EXPECT_EQ(port->send(1, "slow", 3s, 0.1s, &reply), Status::receive_timeout);
  gate->notify();
  EXPECT_EQ(port->send(2, "next", 3s, 10s, &reply), Status::success);
  EXPECT_EQ(reply, "answer 2");
  EXPECT_TRUE(port->is_valid());
}

TEST(MessagePort, InvalidatingALocalPortEndsItsConnectionsAndFreesTheName) {
  const auto name = unique_name("invalidate");
  auto queue = DispatchQueue::serial("test.invalidate");
  auto server = serve_here(
      name, [](std::int32_t, std::string_view) -> std::optional<std::string> { return std::nullopt; }, queue);
  EventCount local_gone, remote_gone;
  std::atomic<bool> local_on_queue{false};
  server->set_invalidation_callback([&] {
    local_on_queue = queue->is_current();
    local_gone.notify();
  });
  auto port = connect_to(name);
  ASSERT_TRUE(port);
  port->set_invalidation_callback([&] { remote_gone.notify(); });

  // An answer the callback does not give arrives as none.
  std::optional<std::string> reply = "untouched";
  EXPECT_EQ(port->send(1, "x", 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(server->send(1, "x", 3s, 0s), Status::invalid) << "a local port does not send";

  server->invalidate();
  EXPECT_FALSE(server->is_valid());
  EXPECT_TRUE(local_gone.wait_for(1));
  EXPECT_TRUE(local_on_queue);
  EXPECT_TRUE(remote_gone.wait_for(1));
  EXPECT_EQ(port->send(2, "x", 3s, 0s), Status::invalid);

  // Set on a port that is invalid already, the callback runs at once.
  port->set_invalidation_callback([&] { remote_gone.notify(); });
  EXPECT_TRUE(remote_gone.wait_for(2));

  auto again = serve_here(name, [](std::int32_t, std::string_view) -> std::optional<std::string> { return "new"; });
  ASSERT_TRUE(again);
  auto fresh = connect_to(name);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->send(3, "x", 3s, 3s, &reply), Status::success);
  EXPECT_EQ(reply, "new");
  EXPECT_EQ(local_gone.count(), 1);
}

TEST(MessagePort, MessageCutOffBySendTimeoutInvalidatesThePort) {
  // A port that is never scheduled accepts nothing, so nothing reads what is sent to it.
  const auto name = unique_name("unread");
  auto server = MessagePort::create_local(name, [](std::int32_t, std::string_view) { return std::nullopt; });
  ASSERT_TRUE(server);
  auto port = connect_to(name);
  ASSERT_TRUE(port);
  EventCount gone;
  port->set_invalidation_callback([&] { gone.notify(); });

  const std::string big(8u << 20, 'x');
  EXPECT_EQ(port->send(1, big, 0.2s, 0s), Status::send_timeout);
  EXPECT_TRUE(gone.wait_for(1));
  EXPECT_EQ(port->send(2, "small", 1s, 0s), Status::invalid);
}

TEST(MessagePort, SocketFileNamesStayShortAndInsideTheRuntimeFolder) {
  const auto runtime = MessagePort::socket_path("x").parent_path();
  EXPECT_EQ(MessagePort::socket_path("fmclient.A").filename(), "n-fmclient.A");
  for (const std::string& name : std::vector<std::string>{"QX27TR51LB.com.ferrymount.fmactionclient.0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69",
                                 "../../etc/passwd", ".hidden", "a/b", std::string(300, 'z')}) {
    const auto path = MessagePort::socket_path(name);
    EXPECT_EQ(path.parent_path(), runtime) << name;
    EXPECT_EQ(path.filename().native().size(), 34u) << name;
    EXPECT_EQ(path, MessagePort::socket_path(name)) << "the same name maps to the same file";
  }
  EXPECT_NE(MessagePort::socket_path("a/b"), MessagePort::socket_path("a.b"));
}

}  // namespace
