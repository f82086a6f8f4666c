// The engine's worker pool: a fixed set of worker threads taking tasks first in, first out.
// One pool (`tpool`, 10 workers) serves every drive of the process: the ranged downloads of the
// request engine, the listing refreshes of the cache and the working copy's quota refresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fm {

class ThreadPool {
 public:
  explicit ThreadPool(size_t threads);
  // Stops the pool: queued tasks still run, then the workers are joined.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) at the back and returns the future of its result. Throws
  // std::runtime_error("enqueue on stopped ThreadPool") once the pool is stopping. The future
  // may be dropped at once; an error the task throws stays in it.
  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using R = std::invoke_result_t<F, Args...>;
    auto job = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = job->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks_.emplace_back([job] { (*job)(); });
    }
    wake_.notify_one();
    return result;
  }

  // Refuses new work, lets the queued tasks run and joins the workers. The destructor calls
  // it; a second call does nothing.
  void stop();

  size_t size() const { return workers_.size(); }
  // True when no task is queued or running.
  bool idle();

 private:
  void work();

  std::mutex mutex_;  // guards tasks_ and stop_; never held while a task runs
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  size_t running_ = 0;
  std::vector<std::thread> workers_;
};

inline constexpr size_t kTransferPoolThreads = 10;

// The process-wide pool; none until the first drive start (or the first download) makes it.
// It is never stopped or destroyed: queued work may outlive any one drive.
extern std::atomic<ThreadPool*> tpool;
// The pool, made with kTransferPoolThreads workers when there is none yet.
ThreadPool& transfer_pool();

}  // namespace fm
