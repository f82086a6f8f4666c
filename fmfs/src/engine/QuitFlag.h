// The stop protocol between `shutdownDrive` and one engine instance.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace fm {

struct QuitFlag {
  static constexpr int kRunning = 0;
  static constexpr int kStopRequested = 1;
  static constexpr int kFinished = 2;

  std::atomic<int> state{kRunning};

  // The engine id of the instance, once its drive record has been read; "" before.
  void set_engine_id(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_id_ = id;
  }
  std::string engine_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return engine_id_;
  }

 private:
  mutable std::mutex mutex_;
  std::string engine_id_;
};

}  // namespace fm
