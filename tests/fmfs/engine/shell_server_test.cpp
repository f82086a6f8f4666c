// The shell-integration server on loopback: port choice and announcement, the token check,
// commands split across writes, icon codes, and clients that come and go.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "engine/ShellServer.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::mutex prompts_mutex;
std::vector<std::string> prompts;
void record_prompt(const char* text, unsigned long length) {
  std::lock_guard lock(prompts_mutex);
  prompts.emplace_back(text, length);
}

int connect_to(int port) { return fmtest::connect_loopback(port); }

void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What the server sends: until `want` bytes have come (waiting at most `limit` for them), then
// until the connection closes or nothing comes for `quiet`; "<closed>" is appended when the
// server closed it.
std::string read_for(int fd, std::chrono::milliseconds quiet, std::size_t want = 0,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto wait = quiet;
    if (out.size() < want) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out + "<closed>";
    out.append(buffer, static_cast<size_t>(n));
  }
}

int thread_count() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

class ShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fm::fmfs_v5 = 0;
    fm::set_prompt_callback(&record_prompt);
    temp = std::make_unique<TempDir>("shell");
    store = std::make_unique<fm::FilesDB>((temp->path() / "drive").string(),
                                          (temp->path() / "drive").string() + "/", mount, nullptr,
                                          std::map<std::string, std::string>{});
    ASSERT_TRUE(store->is_open());
    server = std::make_unique<fm::ShellServer>(mount, "DRIVE-1", store.get());
  }
  void TearDown() override {
    server.reset();
    fm::set_prompt_callback(nullptr);
  }
  // A connected, authenticated client.
  int client() {
    int fd = connect_to(server->port());
    EXPECT_GE(fd, 0);
    write_all(fd, server->token() + "\n");
    return fd;
  }

  const std::string mount = "/tmp/fm-mnt/Drive";
  std::unique_ptr<TempDir> temp;
  std::unique_ptr<fm::FilesDB> store;
  std::unique_ptr<fm::ShellServer> server;
};

TEST_F(ShellServerTest, AnnouncesTheFirstFreePortAndToken) {
  // Hold the first port that is free now; the server must skip it.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  int taken = 0;
  for (int p = fm::ShellServer::kFirstPort; p <= fm::ShellServer::kLastPort && !taken; ++p) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) taken = p;
  }
  ASSERT_NE(taken, 0);
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_TRUE(server->start());
  EXPECT_GT(server->port(), taken);
  EXPECT_EQ(server->token().size(), 16u);
  EXPECT_EQ(server->token().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  {
    std::lock_guard lock(prompts_mutex);
    EXPECT_NE(std::find(prompts.begin(), prompts.end(),
                        "DRIVE-1:FERRYMOUNT_START_FMSHELL:" + std::to_string(server->port()) + ":" +
                            server->token()),
              prompts.end());
  }
  ::close(held);
  // A server started a second time does not bind again.
  EXPECT_FALSE(server->start());
}

TEST_F(ShellServerTest, WrongTokenOrTokenWithCarriageReturnCloses) {
  ASSERT_TRUE(server->start());
  for (const std::string& first : {std::string("0000000000000000\n"), server->token() + "\r\n"}) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    write_all(fd, first + R"({"command":"getFileIconId","value":")" + mount + "/a.txt\"}\n");
    EXPECT_EQ(read_for(fd, 2s), "<closed>") << first;
    ::close(fd);
  }
  // The server still takes the next client.
  int fd = client();
  write_all(fd, R"({"command":"getFileIconId","value":")" + mount + "/a.txt\"}\n");
  const std::string icons = "{\"command\":\"setFileIcons\",\"value\":{\"" + mount + "/a.txt\":2}}\r\n";
  EXPECT_EQ(read_for(fd, 100ms, icons.size()), icons);
  ::close(fd);
}

TEST_F(ShellServerTest, IconCodesAndCommandsSplitAcrossWrites) {
  ASSERT_TRUE(server->start());
  int fd = client();
  // Split in the middle of a command, after a complete one, and two in one write.
  const std::string unknown = R"({"command":"getFileIconId","value":")" + mount + "/none.txt\"}\n";
  const std::string root = R"({"command":"getFileIconId","value":")" + mount + "/\"}\n";
  const std::string accented = R"({"command":"getFileIconId","value":")" + mount + "/e\xCC\x81.txt\"}\n";
  write_all(fd, "not json\n" + root + accented + unknown.substr(0, 20));
  std::this_thread::sleep_for(100ms);
  write_all(fd, unknown.substr(20) + unknown);
  const std::string one = "{\"command\":\"setFileIcons\",\"value\":{\"" + mount + "/none.txt\":2}}\r\n";
  EXPECT_EQ(read_for(fd, 100ms, 2 * one.size()), one + one);
  ::close(fd);

  EXPECT_EQ(fm::ShellServer::icon_code(true, 2), 1);
  EXPECT_EQ(fm::ShellServer::icon_code(true, 1), 3);
  EXPECT_EQ(fm::ShellServer::icon_code(true, 0), 2);
  EXPECT_EQ(fm::ShellServer::icon_code(false, 1), 2);
}

TEST_F(ShellServerTest, StateCommandsChangeOnlyWhatTheyName) {
  ASSERT_TRUE(server->start());
  int fd = client();
  fm::fmfs_online = 1;
  write_all(fd, R"({"command":"setOnlineStatus","value":"OFFLINE"})" "\n"
                R"({"command":"startObservingFolder","value":"/a"})" "\n"
                R"({"command":"startObservingFolder","value":"/a"})" "\n"
                R"({"command":"endObservingFolder","value":"/never"})" "\n"
                R"({"command":"promptReply","value":"secret words"})" "\n");
  // The prompt reply comes last: once it is there, the commands before it have been handled.
  EXPECT_TRUE(eventually([&] { return server->prompt_reply() == "secret words"; }, 5s));
  EXPECT_EQ(fm::fmfs_online.load(), 1);
  EXPECT_EQ(server->observed_folders(), std::set<std::string>{"/a"});
  write_all(fd, R"({"command":"setOnlineStatus","value":"offline"})" "\n");
  EXPECT_TRUE(eventually([] { return fm::fmfs_online.load() == 0; }, 5s));
  fm::fmfs_online = 1;
  ::close(fd);
}

TEST_F(ShellServerTest, ClientsThatComeAndGoLeaveNoThread) {
  ASSERT_TRUE(server->start());
  std::this_thread::sleep_for(100ms);
  const int threads = thread_count();
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 0) write_all(fd, server->token() + "\n");
    ::close(fd);
  }
  // The server still answers, and no thread was left behind.
  int fd = client();
  write_all(fd, R"({"command":"getFileIconId","value":")" + mount + "/x\"}\n");
  EXPECT_NE(read_for(fd, 3s).find("setFileIcons"), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 10s)) << thread_count();
  server->stop();
  EXPECT_EQ(thread_count(), threads - 1);
}

TEST_F(ShellServerTest, AClientThatStaysConnectedDoesNotHoldUpAnother) {
  ASSERT_TRUE(server->start());
  // A signed-in client that goes quiet (a file manager window left open), and two that never
  // send their token.
  int idle = client();
  int silent[2] = {connect_to(server->port()), connect_to(server->port())};
  int fd = client();
  write_all(fd, R"({"command":"getFileIconId","value":")" + mount + "/x\"}\n");
  const std::string icons = "{\"command\":\"setFileIcons\",\"value\":{\"" + mount + "/x\":2}}\r\n";
  EXPECT_EQ(read_for(fd, 100ms, icons.size()), icons);
  // The answer went to the client that asked, not to the quiet one.
  EXPECT_EQ(read_for(idle, 100ms), "");
  for (int s : silent) ::close(s);
  ::close(idle);
  ::close(fd);
}

TEST_F(ShellServerTest, SilentClientsOfTheSameUserNeverKeepTheOwnerWaiting) {
  ASSERT_TRUE(server->start());
  // More connections that never send their token than there are threads to serve clients.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(connect_to(server->port()));
    ASSERT_GE(silent.back(), 0);
  }
  int fd = client();
  write_all(fd, R"({"command":"getFileIconId","value":")" + mount + "/x\"}\n");
  const std::string icons = "{\"command\":\"setFileIcons\",\"value\":{\"" + mount + "/x\":2}}\r\n";
  EXPECT_EQ(read_for(fd, 0ms, icons.size(), 30s), icons);
  // The owner was answered while every silent connection that came first was still open.
  int let_go = 0;
  for (int s : silent) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++let_go;
  }
  EXPECT_EQ(let_go, 0);
  // They are let go all the same.
  for (int s : silent) EXPECT_EQ(read_for(s, 0ms, 1, 30s), "<closed>");
  for (int s : silent) ::close(s);
  ::close(fd);
}

TEST_F(ShellServerTest, PathsOutsideTheDriveOrWithParentStepsAreIgnored) {
  fm::RepoObject row;
  row.name = "a.txt";
  row.id = "ITEM-A";
  ASSERT_EQ(store->insert("/a.txt", row, "FILES"), 1);
  ASSERT_TRUE(server->start());
  int fd = client();
  const std::string outside = "/tmp/fm-mnt/Other";  // as long as the mount path
  ASSERT_EQ(outside.size(), mount.size());
  const std::string asked = mount + "/a.txt";
  const std::string answer = "{\"command\":\"setFileId\",\"value\":{\"" + asked + "\":\"ITEM-A\",\"isdir\":0}}\r\n";
  for (const std::string& path : {outside + "/a.txt", mount + "x/a.txt", mount + "/../Drive/a.txt",
                                  mount + "/sub/../a.txt", mount + "\\..\\Drive\\a.txt"}) {
    // Commands are handled in order: when the answer to the inside path comes first, the path
    // before it had none.
    write_all(fd, R"({"command":"getFileId","value":")" + path + "\"}\n" +
                      R"({"command":"getFileIconId","value":")" + path + "\"}\n" +
                      R"({"command":"setSyncStateOffline","value":{"files":[")" + path + "\"]}}\n" +
                      R"({"command":"getFileId","value":")" + asked + "\"}\n");
    EXPECT_EQ(read_for(fd, 100ms, answer.size()), answer) << path;
  }
  EXPECT_EQ(store->get("/a.txt", "FILES").second.sync_state, 0);
  ::close(fd);
}

TEST_F(ShellServerTest, AClientThatStopsReadingIsDroppedAndOthersStillGetMessages) {
  ASSERT_TRUE(server->start());
  int stuck = client();  // never reads
  int reader = client();
  // Both count as signed in once a message reaches each of them.
  ASSERT_TRUE(eventually([&] { return server->send_message("ping", 1) == 0; }, 5s));
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::thread sender([&] {
    const std::string big(256 * 1024, 'p');
    // Far more than the socket buffers hold: the stuck client must be let go, not waited for.
    for (int i = 0; i < 200 && result == 0; ++i) result = server->send_message("setFileIcons", big);
    done = true;
  });
  std::string seen;
  std::thread drain([&] { seen = read_for(reader, 3s, 1); });
  EXPECT_TRUE(eventually([&] { return done.load(); }, 60s));
  // The server closed the stuck client: what it had taken, then the end.
  const std::string rest = read_for(stuck, 1s, SIZE_MAX, 10s);
  EXPECT_EQ(rest.substr(rest.size() - std::min<size_t>(rest.size(), 8)), "<closed>");
  ::close(stuck);  // frees a sender that is still blocked, so the test ends either way
  sender.join();
  drain.join();
  EXPECT_FALSE(seen.empty());
  // The reader still gets messages after the stuck client was dropped.
  const std::string later = "{\"command\":\"later\",\"value\":2}\r\n";
  read_for(reader, 200ms);
  EXPECT_EQ(server->send_message("later", 2), 0);
  EXPECT_NE(read_for(reader, 200ms, later.size()).find(later), std::string::npos);
  ::close(reader);
}

TEST_F(ShellServerTest, AFileIdWaitEndsWhenItsClientGoes) {
  ASSERT_TRUE(server->start());
  std::this_thread::sleep_for(100ms);
  const int threads = thread_count();
  // As many clients as there are threads for them, each asking for an item that never comes,
  // then gone.
  for (size_t i = 0; i < fm::ShellServer::kMaxClients; ++i) {
    int fd = client();
    write_all(fd, R"({"command":"getFileId","value":")" + mount + "/never-" + std::to_string(i) + "\"}\n");
    ::close(fd);
  }
  // Their threads end at once, not when the wait for the item gives up (30 s), and the next
  // client is answered.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads; }, 15s)) << thread_count();
  int fd = client();
  write_all(fd, R"({"command":"getFileIconId","value":")" + mount + "/x\"}\n");
  EXPECT_NE(read_for(fd, 100ms, 1, 15s).find("setFileIcons"), std::string::npos);
  ::close(fd);
}

TEST_F(ShellServerTest, AnotherUsersConnectionsAreClosedUnreadAndNeverDelayTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other user's client as nobody";
  ASSERT_TRUE(server->start());
  const int port = server->port();
  const std::string ask = R"({"command":"getFileIconId","value":")" + mount + "/x\"}\n";
  const std::string first = server->token() + "\n" + ask;
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  ChildAsNobody other([&] {
    ::close(stop[1]);
    ::close(report[0]);
    // Even with the token, the other user's client is closed without an answer.
    int fd = connect_loopback(port);
    if (fd < 0 || ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) return 1;
    const char verdict = read_for(fd, 3s) == "<closed>" ? 'R' : 'A';
    ::close(fd);
    if (::write(report[1], &verdict, 1) != 1) return 1;
    // Then a flood of silent connections, each opened again as soon as it is dropped, until
    // the test closes its end of the pipe.
    return flood_until_stopped(port, 200, stop[0], report[1], 50ms, [](int) {},
                               [](int, bool readable) { return !readable; });
  });
  ASSERT_TRUE(other.started());
  expect_refused_then_flooding(stop, report, "the other user's client");
  // The owner's clients are answered while the flood goes on.
  const std::string icons = "{\"command\":\"setFileIcons\",\"value\":{\"" + mount + "/x\":2}}\r\n";
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    int fd = client();
    write_all(fd, ask);
    EXPECT_EQ(read_for(fd, 0ms, icons.size(), 20s), icons) << i;
    ::close(fd);
    // Shown, not judged: how long the owner waited under the flood.
    std::cout << "owner answered in " << (std::chrono::steady_clock::now() - asked) / 1ms << " ms" << std::endl;
  }
  ::close(stop[1]);
  ::close(report[0]);
  EXPECT_EQ(other.wait(), 0);
}

}  // namespace
}  // namespace fmtest
