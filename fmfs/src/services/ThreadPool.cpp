/*
 * Workers take tasks from a shared deque under one mutex and run them without it; running_ counts
 * tasks in progress so idle() sees running work as well as queued work. transfer_pool makes the
 * global pool once, with a second check under a lock.
 */
#include "services/ThreadPool.h"

namespace fm {

std::atomic<ThreadPool*> tpool{nullptr};

ThreadPool::ThreadPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // The wait also ends on stop_, so an empty queue here means the pool is stopping; tasks
      // still queued after stop are drained first.
      if (tasks_.empty()) return;  // stopping and nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
    }
    task();
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
}

bool ThreadPool::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.empty() && running_ == 0;
}

ThreadPool& transfer_pool() {
  static std::mutex make_mutex;
  ThreadPool* pool = tpool.load();
  if (pool) return *pool;
  std::lock_guard<std::mutex> lock(make_mutex);
  // Loaded again under the lock so that two first callers never both create a pool.
  pool = tpool.load();
  if (!pool) {
    // Lives as long as the process, as its workers do.
    pool = new ThreadPool(kTransferPoolThreads);
    tpool.store(pool);
  }
  return *pool;
}

}  // namespace fm
