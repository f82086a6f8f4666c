// Engines report from many threads at once: connect failures of several drives and activity
// messages, sent through the C callbacks while the main thread handles what came before. Every
// drive ends with its own status and every transfer is in the activity list (also run under
// ThreadSanitizer).
#include <QCoreApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>

#include "Ferrymount/App/EngineControl.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "support/test_support.h"

using namespace ferrymount;

TEST(EngineCallbacks, ConnectFailuresFromManyThreadsReachEachDrivesStatus) {
  fmtest::TempDir data{"data"};
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
  env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
  constexpr int kDrives = 8;
  constexpr int kMessages = 200;
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::string> ids;
  for (int i = 0; i < kDrives; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "5E6F7A8B-0000-4C1D-9E2F-%012d", i);
    ids.push_back(id);
    list.push_back({{"name", "D" + std::to_string(i)}, {"id", "d" + std::to_string(i)}, {"stable_id", id},
                    {"type", "s3"}, {"host", "https://s3.example.test"}, {"username", "u" + std::to_string(i)}});
  }
  std::filesystem::create_directories(AppFolders::favoritesFile().parent_path());
  std::ofstream(AppFolders::favoritesFile()) << list.dump();

  Store store;
  app::EngineEntryPoints engine;
  engine.setCallbacks = [](app::EngineEntryPoints::Callback, app::EngineEntryPoints::Callback) {};
  app::EngineControl control(engine);
  control.attach(store);
  control.registerCallbacks();

  std::vector<std::thread> threads;
  for (int t = 0; t < kDrives; ++t) {
    threads.emplace_back([t, &ids] {
      for (int n = 0; n < kMessages; ++n) {
        const std::string failure = ids[t] + ":FERRYMOUNT_CONNECT_FAILURE:Invalid credentials " + std::to_string(n);
        app::EngineControl::promptCallback(failure.data(), failure.size());
        const std::string activity = "download:/t" + std::to_string(t) + "/f" + std::to_string(n) + ":" + std::to_string(n);
        app::EngineControl::activityCallback(activity.data(), activity.size());
      }
    });
  }
  // The main thread keeps handling messages while they arrive.
  const bool done = fmtest::eventually([&] {
    QCoreApplication::processEvents();
    if (store.activity().size() != kDrives * kMessages) return false;
    for (int t = 0; t < kDrives; ++t) {
      if (store.findDrive(QString::fromStdString(ids[t]))->statusMessage() !=
          "Invalid credentials " + QString::number(kMessages - 1)) {
        return false;
      }
    }
    return true;
  }, std::chrono::seconds(60));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(done);
  // Each thread's downloads keep the order it sent them in.
  for (int t = 0; t < kDrives; ++t) {
    int last = -1;
    for (const auto& e : store.activity()) {
      const std::string prefix = "/t" + std::to_string(t) + "/f";
      if (e->path.rfind(prefix, 0) != 0) continue;
      const int n = std::stoi(e->path.substr(prefix.size()));
      EXPECT_GT(n, last);
      last = n;
    }
  }
}

// At the end of the application the engines may still report while the receiver goes: a message
// then finds no receiver, or one that is whole until the message is queued for it.
TEST(EngineCallbacks, MessagesWhileTheReceiverGoesAwayReachNoDestroyedReceiver) {
  fmtest::TempDir data{"data"};
  fmtest::ScopedEnv env;
  env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
  env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
  Store store;
  app::EngineEntryPoints engine;
  engine.setCallbacks = [](app::EngineEntryPoints::Callback, app::EngineEntryPoints::Callback) {};
  constexpr int kThreads = 4;
  constexpr int kMessages = 400;
  std::atomic<int> running{kThreads};
  // The engines start reporting once the first receiver is there: messages sent before any
  // receiver exists are dropped, and a quick thread could otherwise send them all before it.
  std::atomic<bool> receiving{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&running, &receiving, t] {
      while (!receiving.load()) std::this_thread::yield();
      for (int n = 0; n < kMessages; ++n) {
        const std::string activity = "upload:/late/" + std::to_string(t) + "/" + std::to_string(n) + ":50";
        app::EngineControl::activityCallback(activity.data(), activity.size());
      }
      --running;
    });
  }
  // Receivers come and go for as long as the engines report.
  int rounds = 0;
  while (running.load() > 0 || rounds < 50) {
    auto control = std::make_unique<app::EngineControl>(engine);
    control->attach(store);
    control->registerCallbacks();
    receiving = true;
    QCoreApplication::processEvents();
    ++rounds;
  }
  for (auto& t : threads) t.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(store.activity().empty());
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("Ferrymount");
  QCoreApplication::setOrganizationName("Ferrymount");
  return RUN_ALL_TESTS();
}
