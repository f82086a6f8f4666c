/*
 * Starts count workers, each looping in work(): it takes the oldest queued task under mutex_ and
 * runs it with the lock released. stop() sets stop_, wakes every worker and joins them; each
 * worker ends only once the queue is empty.
 */
#include "engine/ThreadPool.h"

namespace fm {

ThreadPool::ThreadPool(size_t count) {
  workers_.reserve(count);
  for (size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    task();
  }
}

ThreadPool& tpool() {
  static constexpr size_t kWorkers = 10;
  // Never destroyed: joining at process exit could wait on a task blocked in the network.
  static ThreadPool* pool = new ThreadPool(kWorkers);
  return *pool;
}

}  // namespace fm
