/*
 * Checks ThreadPool through the futures that enqueue returns. With ten workers, tasks overlap, but
 * at most ten run at once, and none runs on the calling thread. A single worker starts tasks in
 * the order they were queued. An exception thrown by a task is rethrown by the future's get, and
 * the worker goes on to take the next task. stop runs out the queue, after which enqueue throws.
 * transfer_pool returns one shared pool of ten workers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "services/ThreadPool.h"

namespace fm {
namespace {

TEST(ThreadPool, RunsEveryTaskOnItsWorkersAtMostTenAtATime) {
  ThreadPool pool(10);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::set<std::thread::id> workers;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) {
    results.push_back(pool.enqueue(
        [&](int n) {
          int now = ++running;
          int seen = most.load();
          // Raises most to now unless another task already stored a higher count. On failure
          // compare_exchange_weak reloads seen, so the loop ends once most is at least now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard<std::mutex> lock(mutex);
            workers.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          --running;
          return n * n;
        },
        i));
  }
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i].get(), i * i);
  EXPECT_LE(most.load(), 10);
  EXPECT_GT(most.load(), 1);  // tasks really ran side by side
  EXPECT_LE(workers.size(), 10u);
  // The test thread blocks in get. Had any task run inline on it, its id would be in the set.
  EXPECT_FALSE(workers.count(std::this_thread::get_id()));
}

TEST(ThreadPool, TasksStartInQueueOrderAndExceptionsReachTheFuture) {
  ThreadPool pool(1);
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) done.push_back(pool.enqueue([&order, i] { order.push_back(i); }));
  for (auto& f : done) f.get();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);

  // The task's exception travels through the future, and get rethrows it as the same type.
  auto failing = pool.enqueue([]() -> int { throw std::logic_error("task failed"); });
  EXPECT_THROW(failing.get(), std::logic_error);
  EXPECT_EQ(pool.enqueue([] { return 7; }).get(), 7);  // the worker survived
}

TEST(ThreadPool, StoppedPoolFinishesQueuedWorkAndRefusesMore) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 30; ++i) {
    queued.push_back(pool.enqueue([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    }));
  }
  pool.stop();
  // The futures are never waited on, so this holds only because stop returns after all 30 queued
  // tasks have run.
  EXPECT_EQ(ran.load(), 30);
  try {
    pool.enqueue([&] { ++ran; });
    FAIL() << "a stopped pool took work";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "enqueue on stopped ThreadPool");
  }
  EXPECT_EQ(ran.load(), 30);
}

TEST(ThreadPool, ProcessPoolHasTenWorkers) {
  EXPECT_EQ(transfer_pool().size(), 10u);
  // Each call returns the same object, so the whole process shares one pool.
  EXPECT_EQ(&transfer_pool(), &transfer_pool());
  EXPECT_EQ(transfer_pool().enqueue([] { return 1; }).get(), 1);
}

}  // namespace
}  // namespace fm
