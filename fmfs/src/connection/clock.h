// The wall clock and the sleeps of the authorization code, in one place so tests can move time
// forward and skip the waits between attempts instead of sleeping.
#pragma once

#include <chrono>
#include <ctime>

namespace fm::clock {

// Seconds since the epoch.
time_t now();
// Blocks the calling thread for the given time.
void sleep(std::chrono::milliseconds duration);

// Test seams: replace the clock or the sleep (nullptr restores the real one). Set them before
// the threads that read them start.
using NowFunction = time_t (*)();
using SleepFunction = void (*)(std::chrono::milliseconds);
void set_now_for_testing(NowFunction now);
void set_sleep_for_testing(SleepFunction sleep);

}  // namespace fm::clock
