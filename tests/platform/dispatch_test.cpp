#include "platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using fm::DispatchPriority;
using fm::DispatchQueue;
using fm::DispatchTimer;

// A one-way gate: tasks wait until the test opens it (or a generous limit passes).
class Gate {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

using fmtest::EventCount;

// Blocking tasks that do not say they block (no BlockingScope): the pool must still get a short
// task queued after them running while they wait, also when there are more of them than cores.
struct BlockingCase {
  DispatchPriority priority;
  int blockers;
};

class GlobalQueueUnderBlocking : public testing::TestWithParam<BlockingCase> {};

TEST_P(GlobalQueueUnderBlocking, ShortTaskIsNotHeldUpByLongOnes) {
  const auto [priority, blockers] = GetParam();
  auto queue = DispatchQueue::global(priority);
  Gate release;
  EventCount finished;
  for (int i = 0; i < blockers; ++i) {
    queue->async([&] {
      release.wait();
      finished.notify();
    });
  }
  Gate short_ran;
  queue->async([&] { short_ran.open(); });
  EXPECT_TRUE(short_ran.wait()) << "the short task waited for the blocking ones";
  release.open();
  EXPECT_TRUE(finished.wait_for(blockers));
}

const int kMany = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
INSTANTIATE_TEST_SUITE_P(Pools, GlobalQueueUnderBlocking,
                         testing::Values(BlockingCase{DispatchPriority::default_priority, 1},
                                         BlockingCase{DispatchPriority::default_priority, kMany},
                                         BlockingCase{DispatchPriority::background, 1},
                                         BlockingCase{DispatchPriority::background, kMany}));

TEST(Dispatch, SerialQueueRunsTasksOneAtATimeInOrder) {
  auto queue = DispatchQueue::serial("test.serial");
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<int> next(kProducers, 0);  // touched only by the queue's tasks
  std::atomic<int> out_of_order{0};
  EventCount done;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        queue->async([&, p, i] {
          if (running.fetch_add(1) != 0) ++overlaps;
          if (!queue->is_current()) ++overlaps;
          if (next[p] != i) ++out_of_order;
          next[p] = i + 1;
          running.fetch_sub(1);
          done.notify();
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(done.wait_for(kProducers * kEach));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
}

TEST(Dispatch, MainQueueRunsInOrderOnOneThreadAndDelayedWorkAfterItsDelay) {
  auto main = DispatchQueue::main();
  std::mutex m;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  EventCount done;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration late_delay{};
  auto record = [&](std::string what) {
    std::lock_guard lock(m);
    EXPECT_TRUE(main->is_current());
    order.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
    done.notify();
  };
  for (int i = 0; i < 3; ++i) main->async([&, i] { record("async " + std::to_string(i)); });
  // Deadlines in the order of the calls, so a slow test thread cannot swap them.
  main->after(20ms, [&] { record("after 20ms"); });
  main->after(60ms, [&] {
    late_delay = std::chrono::steady_clock::now() - start;
    record("after 60ms");
  });
  ASSERT_TRUE(done.wait_for(5));
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"async 0", "async 1", "async 2", "after 20ms", "after 60ms"}));
  for (auto id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_GE(late_delay, 60ms);
}

// The application hands the main queue to its event loop, here a plain loop on a thread of the test.
TEST(Dispatch, MainQueueDriverRunsItOnTheEventLoop) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> wakes;
  bool stop = false;
  std::thread loop([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !wakes.empty(); });
      if (stop) return;
      wakes.pop_front();
      lock.unlock();
      DispatchQueue::drain_main_queue();
      lock.lock();
    }
  });
  DispatchQueue::set_main_queue_driver([&] {
    std::lock_guard lock(m);
    wakes.push_back(1);
    cv.notify_one();
  });

  auto main = DispatchQueue::main();
  std::vector<int> order;  // touched only by main-queue tasks
  std::atomic<int> off_loop{0};
  EventCount done;
  for (int i = 0; i < 100; ++i) {
    main->async([&, i] {
      if (std::this_thread::get_id() != loop.get_id()) ++off_loop;
      order.push_back(i);
      done.notify();
    });
  }
  ASSERT_TRUE(done.wait_for(100));

  // Back to a thread of ours.
  DispatchQueue::set_main_queue_driver(nullptr);
  std::atomic<bool> on_loop{true};
  main->async([&] {
    on_loop = std::this_thread::get_id() == loop.get_id();
    done.notify();
  });
  ASSERT_TRUE(done.wait_for(101));
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_one();
  }
  loop.join();
  EXPECT_EQ(off_loop.load(), 0);
  EXPECT_FALSE(on_loop);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// Timer changes are made on the timer's own serial queue, so no event can be running at that
// moment and any event after a suspension or release is a fault.
TEST(Dispatch, TimerRepeatsAndStaysQuietWhileSuspendedAndAfterRelease) {
  auto queue = DispatchQueue::serial("test.timer");
  auto timer = std::make_unique<DispatchTimer>(queue, 5ms);
  EventCount events;
  bool quiet = false;  // touched only on the queue
  int events_while_quiet = 0;
  timer->set_handler([&] {
    if (quiet) ++events_while_quiet;
    events.notify();
  });

  timer->suspend();  // never resumed: nothing happens
  timer->resume();
  timer->resume();  // twice in a row changes nothing
  ASSERT_TRUE(events.wait_for(3));

  Gate suspended;
  queue->async([&] {
    timer->suspend();
    timer->suspend();
    quiet = true;
    suspended.open();
  });
  ASSERT_TRUE(suspended.wait());
  std::this_thread::sleep_for(50ms);  // ten periods in which nothing may fire
  const int before_resume = events.count();
  queue->async([&] {
    quiet = false;
    timer->resume();
  });
  ASSERT_TRUE(events.wait_for(before_resume + 3));

  Gate released;
  queue->async([&] {
    timer.reset();
    quiet = true;
    released.open();
  });
  ASSERT_TRUE(released.wait());
  std::this_thread::sleep_for(50ms);
  Gate drained;
  queue->async([&] { drained.open(); });
  ASSERT_TRUE(drained.wait());
  EXPECT_EQ(events_while_quiet, 0);
}

// A handler that is running when its timer is released finishes, so everything it touches is
// shared with it rather than borrowed from the test's frame.
TEST(Dispatch, TimerCanBeReleasedInAnyState) {
  auto queue = DispatchQueue::global();
  auto events = std::make_shared<EventCount>();
  auto count = [events] { events->notify(); };

  { DispatchTimer never_resumed(queue, 1ms, count); }

  auto suspended = std::make_unique<DispatchTimer>(queue, 1ms, count);
  suspended->resume();
  ASSERT_TRUE(events->wait_for(1));
  suspended->suspend();
  suspended.reset();

  auto running = std::make_unique<DispatchTimer>(queue, 1ms, count);
  running->resume();
  ASSERT_TRUE(events->wait_for(3));
  running.reset();

  // The handler drops the last reference to its own timer.
  struct SelfEnding {
    std::mutex m;
    std::shared_ptr<DispatchTimer> timer;
    Gate ended;
  };
  auto self_ending = std::make_shared<SelfEnding>();
  self_ending->timer = std::make_shared<DispatchTimer>(queue, 1ms);
  self_ending->timer->set_handler([s = self_ending] {
    std::shared_ptr<DispatchTimer> last;
    {
      std::lock_guard lock(s->m);
      last.swap(s->timer);
    }
    if (!last) return;
    last.reset();
    s->ended.open();
  });
  self_ending->timer->resume();
  EXPECT_TRUE(self_ending->ended.wait());
}

TEST(Dispatch, AfterRunsOnTheGivenQueueFromAnyThread) {
  auto queue = DispatchQueue::serial("test.after");
  EventCount done;
  std::atomic<int> off_queue{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        queue->after(std::chrono::milliseconds(i % 5), [&, q = queue.get()] {
          if (!q->is_current()) ++off_queue;
          done.notify();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // The queue is released here; the pending work keeps it alive until it ran.
  queue.reset();
  EXPECT_TRUE(done.wait_for(100));
  EXPECT_EQ(off_queue.load(), 0);
}

}  // namespace
