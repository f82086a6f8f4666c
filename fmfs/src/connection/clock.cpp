/*
 * Routes the wall clock and the sleeps through atomic overrides, so each call first checks for a
 * test replacement before using time() or sleep_for.
 */
#include "connection/clock.h"

#include <atomic>
#include <thread>

namespace fm::clock {
namespace {
// Null means the real clock is used.
std::atomic<NowFunction> now_override{nullptr};
std::atomic<SleepFunction> sleep_override{nullptr};
}  // namespace

time_t now() {
  if (NowFunction f = now_override.load()) return f();
  return ::time(nullptr);
}

void sleep(std::chrono::milliseconds duration) {
  if (SleepFunction f = sleep_override.load()) return f(duration);
  std::this_thread::sleep_for(duration);
}

void set_now_for_testing(NowFunction f) { now_override = f; }
void set_sleep_for_testing(SleepFunction f) { sleep_override = f; }

}  // namespace fm::clock
