// The drive message server's protocol: which requests are answered, on which port, and that
// the server keeps serving through bad requests, long commands and client restarts.
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "engine/ShellServer.h"
#include "platform/message_port.h"
#include "services/EngineState.h"
#include "server_fixture.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The ports from `first` to `last` on which this process listens (TCP over IPv4).
std::vector<int> ports_listened_here(int first, int last) {
  std::set<std::string> sockets;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const int port = static_cast<int>(std::stol(local.substr(local.find(':') + 1), nullptr, 16));
    if (state == "0A" && sockets.count(inode) && port >= first && port <= last) ports.push_back(port);
  }
  return ports;
}

// The message server as the application runs it: a drive record's options turn messages to
// the shell on.
class AppModeServerTest : public ServerTest {
 protected:
  void SetUp() override {
    fm::fmfs_v5 = 0;
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    fm::fmfs_v5 = 1;
  }
};

TEST_F(AppModeServerTest, TheApplicationsDriveStartsNoShellIntegrationListener) {
  EXPECT_EQ(app->call({{"command", "status"}}), "active");
  EXPECT_EQ(ports_listened_here(fm::ShellServer::kFirstPort, fm::ShellServer::kLastPort), std::vector<int>{});
}

TEST_F(ServerTest, StatusAndShutdownAnswerTheApplicationOnly) {
  EXPECT_EQ(app->call({{"command", "status"}}), "active");

  // Without the application's reply port nobody is answered, not even the sender.
  app.reset();
  const int32_t id = extension->send({{"command", "status"}});
  EXPECT_FALSE(extension->wait_final(id, 1s));

  // A client that comes back is reached from its next request on.
  app = std::make_unique<ProtocolClient>(engine_id, "fmuiclient");
  EXPECT_EQ(app->call({{"command", "status"}}), "active");
  drop_extension();
  extension = std::make_unique<ProtocolClient>(engine_id, "fmclient");
  EXPECT_EQ(extension->call({{"command", "itemForIdentifier"}, {"identifier", "0"}}).substr(0, 9),
            "{\"folder\"");

  // "shutdown" stops the drive: its quit flag is set and the serve loop ends.
  EXPECT_EQ(app->call({{"command", "shutdown"}}), "ok");
  ++invalidations_expected;
  for (int i = 0; i < 200 && quit->state.load() != fm::QuitFlag::kFinished; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(quit->state.load(), fm::QuitFlag::kRunning);
}

TEST_F(ServerTest, ReconnectAnswersTheApplicationWhetherTheServiceAnswers) {
  drive->add_file("/a", "a");
  EXPECT_EQ(app->call({{"command", "reconnect"}}), "ok");
  EXPECT_EQ(rows("FILES"), (std::vector<std::string>{"=0", "/a=/a"}));

  drive->list_kind = fm::result_kind::transport;
  EXPECT_EQ(app->call({{"command", "reconnect"}}), "error");
  drive->list_kind = fm::result_kind::success;
  EXPECT_EQ(app->call({{"command", "reconnect"}}), "ok");

  // As the other engine-control commands: the extension is not answered.
  const int32_t id = extension->send({{"command", "reconnect"}});
  EXPECT_FALSE(extension->wait_final(id, 1s));
}

TEST_F(ServerTest, MalformedRequestsGetNoAnswerAndServingGoesOn) {
  const std::vector<std::string> bad = {
      "deletedItemIDs:0 1 2",
      "",
      "{",
      "[]",
      "\"status\"",
      "{\"command\":5}",
      "{\"identifier\":\"0\"}",
      "{\"command\":\"status\" /* comment */}",
      "{\"command\":\"itemForIdentifier\"}",
      "{\"command\":\"itemForIdentifier\",\"identifier\":7}",
      "{\"command\":\"enumerateItemsJSON\",\"identifier\":null}",
      "{\"command\":\"fetchItem\",\"identifier\":\"x\"}",
      "{\"command\":\"updateItem\",\"identifier\":\"x\",\"parentID\":\"0\",\"name\":\"n\","
      "\"mtime\":\"12\"}",
      "{\"command\":\"uploadItemAtPath\",\"path\":\"/etc/passwd\",\"parentID\":\"0\"}",
      "{\"command\":\"deleteItem\"}",
      "{\"command\":\"stat\xff\xfe\"}",
      std::string("\0{\"command\":\"status\"}", 21),
  };
  for (int i = 0; i < 200; ++i) {
    const std::string& request = bad[static_cast<size_t>(i) % bad.size()];
    (i % 2 ? app : extension)->send_raw(request);
  }
  // A request is read up to its first NUL byte.
  const int32_t id = app->send_raw(std::string("{\"command\":\"status\"}\0{", 22));
  EXPECT_EQ(app->wait_final(id).value_or(""), "active");
  EXPECT_EQ(extension->call({{"command", "itemForIdentifier"}, {"identifier", "missing"}}), "{}");

  // Each connection's requests are served in order, so every bad one has been handled by now.
  EXPECT_EQ(app->reply_count(), 1u);
  EXPECT_EQ(extension->reply_count(), 1u);
  EXPECT_EQ(drive->unlinked.size(), 0u);
}

TEST_F(ServerTest, StatusIsAnsweredWhileAListingRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> listing{false};
  drive->add_file("/a", "x");
  drive->before_list = [&](const std::string&) {
    listing = true;
    released.wait();
  };
  const int32_t id = extension->send({{"command", "enumerateItemsJSON"}, {"identifier", "0"}});
  for (int i = 0; i < 500 && !listing; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listing);

  EXPECT_EQ(app->call({{"command", "status"}}, 5s), "active");
  EXPECT_FALSE(extension->wait_final(id, 10ms));
  release.set_value();
  EXPECT_NE(extension->wait_final(id).value_or("").find("\"name\":\"a\""), std::string::npos);
}

// Uploads sent back to back on one connection run side by side: two that the service holds up
// keep none of the others waiting. A rename and a deletion of their files sent behind them act
// once they have ended, on the files as uploaded.
TEST_F(ServerTest, UploadsRunSideBySideAndRequestsOnTheirItemsWaitForThem) {
  drive->add_folder("/F", "FOLDER");
  drive->add_file("/F/held.txt", "old", "HELD");
  drive->add_file("/F/gone.txt", "old", "GONE");
  extension->call({{"command", "enumerateItemsJSON"}, {"identifier", "0"}});
  extension->call({{"command", "enumerateItemsJSON"}, {"identifier", "FOLDER"}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  drive->before_upload = [&holding, released](const std::string& path) {
    if (path != "/F/held.txt" && path != "/F/gone.txt") return;
    ++holding;
    released.wait();
  };

  TempDir staging("staging");
  const auto upload = [&](const std::string& name, const std::string& data) {
    write_file(staging / name, data);
    return extension->send({{"command", "uploadItemAtPath"},
                            {"path", (staging / name).string()},
                            {"parentID", "FOLDER"},
                            {"name", name},
                            {"mtime", "0"}});
  };
  const int32_t held = upload("held.txt", "new held");
  const int32_t gone = upload("gone.txt", "new gone");
  std::vector<int32_t> others;
  for (int i = 0; i < 3 * fm::Boldsync::kUploadsAtOnce; ++i) {
    others.push_back(upload("other-" + std::to_string(i), "other " + std::to_string(i)));
  }
  for (size_t i = 0; i < others.size(); ++i) {
    const json reply = json::parse(extension->wait_final(others[i]).value_or("null"));
    EXPECT_EQ(reply.value("path", ""), "/F/other-" + std::to_string(i));
  }
  EXPECT_EQ(holding.load(), 2);
  EXPECT_FALSE(extension->wait_final(held, 10ms));

  const int32_t renamed = extension->send(
      {{"command", "updateItem"}, {"identifier", "HELD"}, {"parentID", "FOLDER"}, {"name", "renamed.txt"}, {"mtime", 0}});
  const int32_t deleted = extension->send({{"command", "deleteItem"}, {"identifier", "GONE"}, {"recursive", "true"}});
  release.set_value();
  EXPECT_EQ(json::parse(extension->wait_final(held).value_or("null")).value("path", ""), "/F/held.txt");
  EXPECT_EQ(json::parse(extension->wait_final(gone).value_or("null")).value("path", ""), "/F/gone.txt");
  EXPECT_EQ(json::parse(extension->wait_final(renamed).value_or("null")).value("path", ""), "/F/renamed.txt");
  EXPECT_EQ(extension->wait_final(deleted), "ok");
  drive->before_upload = nullptr;

  EXPECT_EQ(drive->data("/F/renamed.txt"), "new held");
  EXPECT_FALSE(drive->has("/F/held.txt"));
  EXPECT_FALSE(drive->has("/F/gone.txt"));
  EXPECT_EQ(drive->data("/F/other-0"), "other 0");
  EXPECT_EQ(query(db_file(), "select path from FILES where path like '/F/%' and path not like '/F/other-%'"),
            (std::vector<std::string>{"/F/renamed.txt"}));
  EXPECT_EQ(query(db_file(), "select count(*) from LOCAL where operation != ''"), (std::vector<std::string>{"0"}));
}

TEST_F(ServerTest, StoppingTheDriveClosesItsPort) {
  const std::string name = fm::Boldsync::port_name("fmserver", engine_id);
  ASSERT_TRUE(std::filesystem::exists(fm::MessagePort::socket_path(name)));
  stop_server();
  for (int i = 0; i < 200 && !extension->server_invalidated(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(extension->server_invalidated());
  EXPECT_FALSE(std::filesystem::exists(fm::MessagePort::socket_path(name)));
  EXPECT_EQ(fm::MessagePort::create_remote(name), nullptr);
}

TEST_F(ServerTest, ARestartedDriveIsServedOnceItsNameIsFree) {
  // The new instance starts while the old one still holds the name.
  static fm::QuitFlag second_quit;
  static fm::Boldsync* second = new fm::Boldsync(store, drive);
  std::thread second_loop([id = engine_id] {
    second->boldsync({{"id", id}, {"mountPath", ""}}, &second_quit);
  });
  std::this_thread::sleep_for(300ms);
  stop_server();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    std::this_thread::sleep_for(10ms);
    served = app->connect();
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(app->call({{"command", "status"}}), "active");
  second_quit.state = fm::QuitFlag::kStopRequested;
  second_loop.join();
  ++invalidations_expected;
}

}  // namespace
}  // namespace fmtest
