#include "engine/Boldsync.h"

#include <chrono>
#include <thread>
#include <utility>

#include "engine/QuitFlag.h"

namespace fm {

int Boldsync::boldsync(std::map<std::string, std::string> options, QuitFlag* quit) {
  options_ = std::move(options);
  while (quit->state.load() == QuitFlag::kRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuitCheckMs));
  }
  return 0;
}

}  // namespace fm
