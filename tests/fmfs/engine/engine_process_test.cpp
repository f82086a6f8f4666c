// The fmfs program serving an S3 drive on s3rver as a process of its own ("--mount NAME
// --boldsync"), as a user starts it from a terminal: killed in the middle of an upload, started
// twice, sent to the background and stopped through its message port.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "protocol_client.h"
#include "support/sqlite_reader.h"
#include "support/test_support.h"

extern char** environ;

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kKeyId[] = "S3RVER";  // s3rver's fixed credentials
constexpr char kSecret[] = "S3RVER";

std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }

// One fmfs process, its standard output and error in a file.
class Engine {
 public:
  Engine(const std::vector<std::string>& args, const fs::path& output) {
    std::vector<std::string> argv = {fmfs()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, output);
  }
  ~Engine() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  void kill_hard() { kill(pid_, SIGKILL); }
  // The exit status, waiting for it; -1 for a process ended by a signal, -2 for one that had not
  // ended after 60 s (it is then killed).
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    const bool ended = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 60s);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    status_ = !ended ? -2 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool serving(const std::string& engine_id) {
  return fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id)) != nullptr;
}

class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "the drive's secret lives in the test keyring";
    // Its own keyring item: other tests change the secret stored for the peer's usual address.
    host = "http://localhost:" + std::to_string(peer_port("s3rver"));
    bucket = "process-" + bucket_name("");
    ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}).status, 0);
    engine_id = "5E3A0C1D-0000-4000-8000-" + fm::random_string(12);
    name = "Process " + bucket;
    fm::keychain::store(host, kKeyId, kSecret);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    write_file(fm::folders::application_support() / "favorites.json",
               json::array({{{"name", name}, {"id", name}, {"stable_id", engine_id}, {"type", "s3"},
                             {"host", host}, {"username", kKeyId}, {"remotePath", bucket}, {"enabled", true}}})
                   .dump());
    db = fm::folders::application_support() / ("s3-" + engine_id) / "fmfs_files.db";
  }

  void TearDown() override {
    // An engine in the background is no child of the test: it is asked to stop.
    if (!engine_id.empty() && serving(engine_id)) {
      ProtocolClient app(engine_id, "fmuiclient");
      app.call({{"command", "shutdown"}}, 5s);
      eventually([&] { return !serving(engine_id); }, 10s);
    }
  }

  std::unique_ptr<Engine> start(bool foreground = true) {
    std::vector<std::string> args = {"--mount", name, "--boldsync"};
    if (foreground) args.push_back("--foreground");
    return std::make_unique<Engine>(args, temp.path() / "engine.out");
  }
  static RunResult aws(const std::vector<std::string>& args) { return aws_cli("s3rver", kKeyId, args); }
  std::string get(const std::string& key) {
    TempDir staging("get");
    if (aws({"s3api", "get-object", "--bucket", bucket, "--key", key, (staging / "out").string()}).status != 0) {
      return "<missing>";
    }
    return read_file(staging / "out");
  }
  std::string output() { return read_file(temp.path() / "engine.out"); }

  TempDir temp{"engine-process"};
  std::string host, bucket, engine_id, name;
  fs::path db;
};

// An upload cut off by the engine's death is neither adopted from the partial object the service
// kept nor forgotten: the next start shows the local file and sends it again, whole.
TEST_F(EngineProcess, UploadCutOffByAKillIsSentAgainAfterTheRestart) {
  TempDir staging("staging");
  const std::string data = random_bytes(50 * 1000 * 1000, 7);
  write_file(staging / "big.bin", data);

  bool cut_off = false;
  for (int attempt = 0; attempt < 3 && !cut_off; ++attempt) {
    auto engine = start();
    ASSERT_TRUE(eventually([&] { return serving(engine_id); }, 30s)) << output();
    {
      ProtocolClient extension(engine_id, "fmclient");
      const int32_t id = extension.send({{"command", "uploadItemAtPath"},
                                         {"path", (staging / "big.bin").string()},
                                         {"parentID", "0"},
                                         {"name", "big.bin"},
                                         {"mtime", "0"}});
      // The first progress reply comes from the transfer itself: the upload is under way.
      eventually([&] { return !extension.replies(id).empty(); }, 30s);
      engine->kill_hard();
      engine->wait();
    }
    cut_off = query(db, "select operation from LOCAL where path = '/big.bin'") ==
              std::vector<std::string>{"upload"};
  }
  ASSERT_TRUE(cut_off) << "every upload finished before the kill";
  // What the service may keep of a body that broke off.
  TempDir partial("partial");
  write_file(partial / "part", data.substr(0, 1234567));
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", "big.bin", "--body",
                 (partial / "part").string()})
                .status,
            0);

  auto engine = start();
  ASSERT_TRUE(eventually([&] { return serving(engine_id); }, 30s)) << output();
  ProtocolClient extension(engine_id, "fmclient");
  const json root = json::parse(extension.call({{"command", "enumerateItemsJSON"}, {"identifier", "0"}}, 60s));
  ASSERT_TRUE(root.is_array()) << root;
  ASSERT_EQ(root.size(), 1u) << root;
  EXPECT_EQ(root[0]["size"], static_cast<int64_t>(data.size()));
  EXPECT_TRUE(eventually([&] { return get("big.bin") == data; }, 120s));
  EXPECT_TRUE(eventually([&] { return query(db, "select operation from LOCAL where path = '/big.bin'") ==
                                          std::vector<std::string>{""}; },
                         30s));
  EXPECT_EQ(query(db, "pragma integrity_check"), std::vector<std::string>{"ok"});
}

// One engine per drive; in the background the log goes on; "shutdown" ends the process.
TEST_F(EngineProcess, OneEnginePerDriveLogsInTheBackgroundAndStopsOnShutdown) {
  auto first = start(/*foreground=*/false);
  EXPECT_EQ(first->wait(), 0);  // the parent returns once the engine runs on its own
  ASSERT_TRUE(eventually([&] { return serving(engine_id); }, 30s)) << output();

  auto second = start();
  EXPECT_EQ(second->wait(), 1);
  EXPECT_NE(output().find("FERRYMOUNT_CONNECT_FAILURE:The drive \"" + name + "\" is already running"),
            std::string::npos)
      << output();
  EXPECT_TRUE(serving(engine_id));

  // Lines written after the engine went to the background reach the log file.
  const auto logged = [&](const std::string& text) {
    for (const auto& f : fs::directory_iterator(fm::folders::logs())) {
      if (read_file(f.path()).find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return logged("port created: " + fm::Boldsync::port_name("fmserver", engine_id)); },
                         10s));

  ProtocolClient app(engine_id, "fmuiclient");
  EXPECT_EQ(app.call({{"command", "status"}}), "active");
  EXPECT_EQ(app.call({{"command", "shutdown"}}), "ok");
  EXPECT_TRUE(eventually([&] { return !serving(engine_id); }, 10s));
  EXPECT_TRUE(eventually([&] { return logged("shutdown requested by a client"); }, 10s));
}

// The application's port goes away while the engine waits for it to take the answer to
// "shutdown": the drive stops all the same.
TEST_F(EngineProcess, ShutdownStopsTheDriveWhenTheAskerGoesBeforeTakingTheAnswer) {
  auto engine = start();
  ASSERT_TRUE(eventually([&] { return serving(engine_id); }, 30s)) << output();
  // The application's port: it holds the answer instead of taking it.
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto app = fm::MessagePort::create_local(fm::Boldsync::port_name("fmuiclient", engine_id),
                                           [answered](std::int32_t, std::string_view) -> std::optional<std::string> {
                                             ++*answered;
                                             std::this_thread::sleep_for(2s);
                                             return std::nullopt;
                                           });
  ASSERT_TRUE(app);
  app->set_dispatch_queue(fm::DispatchQueue::global());
  ProtocolClient asker(engine_id, "fmclient");
  asker.send({{"command", "shutdown"}});
  ASSERT_TRUE(eventually([&] { return answered->load() > 0; }, 10s)) << output();
  app->invalidate();  // gone mid-way, as a killed process
  EXPECT_TRUE(eventually([&] { return !serving(engine_id); }, 15s)) << output();
  EXPECT_EQ(engine->wait(), 0) << output();
}

}  // namespace
}  // namespace fmtest
