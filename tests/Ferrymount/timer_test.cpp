// The repeating timer: its schedule, suspension, a handler set late, and release in every state,
// including from inside its own handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Ferrymount/RepeatingTimer.h"
#include "platform/dispatch.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using ferrymount::RepeatingTimer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Times of the events, shared with the handler (which may outlive a test's timer).
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> times;
  std::vector<bool> onMain;

  std::function<void()> handler() {
    return [this] {
      std::lock_guard lock(mutex);
      times.push_back(Clock::now());
      onMain.push_back(fm::DispatchQueue::main()->is_current());
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return times.size();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return times.size() >= n; });
  }
};

TEST(RepeatingTimerTest, FiresEveryIntervalFirstAfterOneInterval) {
  auto events = std::make_shared<Events>();
  RepeatingTimer timer(0.2);
  timer.setEventHandler(events->handler());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->count(), 0u);  // nothing before resume()

  const auto start = Clock::now();
  timer.resume();
  timer.resume();  // a second resume changes nothing
  ASSERT_TRUE(events->waitFor(4));
  std::lock_guard lock(events->mutex);
  // Never early; late only by what a loaded machine (or a sanitizer) adds.
  EXPECT_GE(events->times[0] - start, 190ms);
  EXPECT_LT(events->times[0] - start, 2s);
  // On the schedule set at the first resume: event n comes about n intervals after it.
  EXPECT_GE(events->times[3] - start, 790ms);
  EXPECT_LT(events->times[3] - start, 4s);
  for (bool main : events->onMain) EXPECT_FALSE(main);
}

TEST(RepeatingTimerTest, SuspendStopsEventsAndResumeGoesOn) {
  auto events = std::make_shared<Events>();
  RepeatingTimer timer(0.05);
  timer.suspend();  // on a new timer: nothing
  timer.setEventHandler(events->handler());
  timer.resume();
  ASSERT_TRUE(events->waitFor(2));
  timer.suspend();
  timer.suspend();
  std::this_thread::sleep_for(60ms);  // an event already queued may still land
  const std::size_t held = events->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events->count(), held);
  timer.resume();
  ASSERT_TRUE(events->waitFor(held + 2));
}

TEST(RepeatingTimerTest, EventsWithoutAHandlerDoNothingUntilOneIsSet) {
  auto events = std::make_shared<Events>();
  RepeatingTimer timer(0.03);
  timer.resume();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(timer.eventHandler());
  timer.setEventHandler(events->handler());
  EXPECT_TRUE(events->waitFor(2));
  timer.setEventHandler(nullptr);
  std::this_thread::sleep_for(60ms);
  const std::size_t held = events->count();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(events->count(), held);
}

// Released in each state, the timer calls its handler no more; nothing it left behind runs into
// freed memory (the sanitizers watch this).
TEST(RepeatingTimerTest, ReleasedInAnyStateItFiresNoMore) {
  struct Case {
    const char* name;
    std::function<void(RepeatingTimer&, Events&)> before;
  };
  const std::vector<Case> cases = {
      {"never resumed", [](RepeatingTimer&, Events&) {}},
      {"resumed", [](RepeatingTimer& t, Events&) { t.resume(); }},
      {"running", [](RepeatingTimer& t, Events& e) {
         t.resume();
         ASSERT_TRUE(e.waitFor(2));
       }},
      {"suspended after running", [](RepeatingTimer& t, Events& e) {
         t.resume();
         ASSERT_TRUE(e.waitFor(1));
         t.suspend();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<Events>();
    auto timer = std::make_unique<RepeatingTimer>(0.02);
    timer->setEventHandler(events->handler());
    c.before(*timer, *events);
    timer.reset();
    std::this_thread::sleep_for(30ms);  // an event that had started before finishes
    const std::size_t held = events->count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(events->count(), held);
  }
}

// The handler may drop the last reference to its own timer; while a slow handler runs, the owner
// may drop it too.
TEST(RepeatingTimerTest, ReleasedFromItsOwnHandlerOrWhileItRuns) {
  {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    auto* holder = new std::shared_ptr<RepeatingTimer>(std::make_shared<RepeatingTimer>(0.02));
    (*holder)->setEventHandler([&, holder] {
      ++calls;
      std::shared_ptr<RepeatingTimer> last = std::move(*holder);
      last.reset();  // the timer goes inside its own event
      delete holder;
      std::lock_guard lock(mutex);
      done = true;
      released.notify_all();
    });
    (*holder)->resume();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(released.wait_for(lock, 5s, [&] { return done; }));
    lock.unlock();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
  }
  {
    auto started = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto timer = std::make_unique<RepeatingTimer>(0.02);
    timer->setEventHandler([started, finished] {
      ++*started;
      std::this_thread::sleep_for(150ms);
      ++*finished;
    });
    timer->resume();
    while (started->load() == 0) std::this_thread::sleep_for(1ms);
    timer.reset();  // does not wait for the running event, which still finishes
    EXPECT_EQ(finished->load(), 0);
    EXPECT_TRUE(eventually([&] { return finished->load() == 1; }, 5s));
    std::this_thread::sleep_for(100ms);  // and no further event starts
    EXPECT_EQ(started->load(), 1);
  }
}

}  // namespace
}  // namespace fmtest
