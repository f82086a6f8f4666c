// A drive engine over a backend connection, run in the test's process as the application runs
// it, serving the drive message protocol under its engine id until the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixture.h"
#include "cache/FilesDB.h"
#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "platform/message_port.h"
#include "support/test_support.h"

namespace fmtest {

// Keeps an object for the rest of the process: the engine's parts may still be reached by its
// threads after a test.
inline void keepForever(const void* object) {
  static auto* kept = new std::vector<const void*>;
  kept->push_back(object);
}

class EngineDrive {
 public:
  // `engineId` names the engine's ports; a random one when empty.
  explicit EngineDrive(fm::Connection* backend, std::string engineId = {}) : connection_(backend) {
    using namespace std::chrono_literals;
    becomeApplication();
    invalidations_ = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
    disconnections_ = disconnections();
    temp_ = std::make_unique<TempDir>("object-engine");
    id = engineId.empty() ? fm::random_string(16) : std::move(engineId);
    connection_->options["id"] = id;
    const std::string folder = (temp_->path() / "drive").string();
    store_ = new fm::FilesDB(folder, folder + "/", "", connection_, connection_->options);
    server_ = new fm::Boldsync(store_, connection_);
    quit_ = new fm::QuitFlag;
    keepForever(store_);
    keepForever(server_);
    keepForever(quit_);
    loop_ = std::thread([this] {
      server_->boldsync({{"id", id}, {"mountPath", (temp_->path() / "mnt").string()}}, quit_);
    });
    for (int i = 0; i < 500 && !fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", id)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~EngineDrive() {
    using namespace std::chrono_literals;
    quit_->state = fm::QuitFlag::kStopRequested;
    loop_.join();
    // The engine's port and the client's view of it have both gone before the test ends, so
    // nothing of theirs still runs while the process ends.
    for (int i = 0; i < 500; ++i) {
      if (fm::Boldsync::ports_invalidated.load(std::memory_order_acquire) > invalidations_ &&
          disconnections() > disconnections_) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  EngineDrive(const EngineDrive&) = delete;
  EngineDrive& operator=(const EngineDrive&) = delete;

  std::string id;

 private:
  fm::Connection* connection_;
  int invalidations_ = 0;
  int disconnections_ = 0;
  std::unique_ptr<TempDir> temp_;
  fm::FilesDB* store_ = nullptr;
  fm::Boldsync* server_ = nullptr;
  fm::QuitFlag* quit_ = nullptr;
  std::thread loop_;
};

}  // namespace fmtest
