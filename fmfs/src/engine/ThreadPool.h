// A fixed set of worker threads that run queued tasks in the order they were queued. The
// process-wide pool `tpool()` of 10 workers carries the listing pulls, the working copy's quota
// refresh and the HTTP layer's streamed downloads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fm {

class ThreadPool {
 public:
  explicit ThreadPool(size_t count);
  // Stops the pool: the tasks already queued still run, then the workers end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) and returns the future of its result (an exception it throws comes out of
  // the future). Throws std::runtime_error "enqueue on stopped ThreadPool" once the pool stops.
  template <typename F, typename... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using R = std::invoke_result_t<F, Args...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<R> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks_.emplace([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

  // Refuses new work, lets the queued tasks run and joins the workers. Called by the
  // destructor; a second call does nothing.
  void stop();

  size_t size() const { return workers_.size(); }

 private:
  void work();

  std::vector<std::thread> workers_;
  std::queue<std::function<void()>> tasks_;
  std::mutex mutex_;  // guards tasks_ and stop_; never held while a task runs
  std::condition_variable wake_;
  bool stop_ = false;
};

// The process-wide pool of 10 workers, created on first use and never stopped: queued work may
// outlive any one drive.
ThreadPool& tpool();

}  // namespace fm
