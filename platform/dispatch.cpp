#include "platform/dispatch.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace fm {
namespace {

using Clock = std::chrono::steady_clock;
using Work = DispatchQueue::Work;

// How long a pool thread waits for work before it ends.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// How long queued work may wait without any task starting before a saturated pool adds a thread.
constexpr auto kStallInterval = std::chrono::milliseconds(20);
// Threads of a pool that may run at once outside a BlockingScope (blocked ones do not count).
constexpr std::size_t kHardLimit = 64;
// Tasks a serial queue runs before it gives its thread back to the pool.
constexpr int kSerialBatch = 64;

thread_local const DispatchQueue* tl_current_queue = nullptr;

class CurrentQueue {
 public:
  explicit CurrentQueue(const DispatchQueue* queue) : saved_(tl_current_queue) { tl_current_queue = queue; }
  ~CurrentQueue() { tl_current_queue = saved_; }
  CurrentQueue(const CurrentQueue&) = delete;
  CurrentQueue& operator=(const CurrentQueue&) = delete;

 private:
  const DispatchQueue* saved_;
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

// Where a serial queue sends its drains: a worker pool or the main-queue driver.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void submit(Work work) = 0;
};

class WorkerPool;
thread_local WorkerPool* tl_pool = nullptr;
thread_local int tl_blocking_depth = 0;

// The elastic pool behind a global queue. Queued work goes straight to an idle thread; without one,
// a new thread starts while fewer than the machine's cores are running (threads inside a
// BlockingScope do not count). Beyond that a monitor adds a thread whenever queued work has waited
// kStallInterval without any task starting, so work that blocks without saying so cannot starve
// the queue either. Threads idle for kIdleTimeout end, and the monitor joins them.
// The pools live as long as the process (they are never destroyed, so their threads never outlive them).
class WorkerPool final : public Executor {
 public:
  WorkerPool(const char* thread_name, DispatchPriority priority, const DispatchQueue* queue)
      : thread_name_(thread_name),
        priority_(priority),
        queue_owner_(queue),
        soft_limit_(std::max<std::size_t>(2, std::thread::hardware_concurrency())) {}

  void submit(Work work) override {
    std::lock_guard lock(m_);
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->handed = std::move(work);
      w->has_work = true;
      w->wake.notify_one();
      return;
    }
    queue_.push_back(std::move(work));
    queued_.store(queue_.size());
    grow_locked();
  }

  // Called around every wait of a message port, so the lock is taken only when work is queued.
  void enter_blocking() {
    blocked_.fetch_add(1);
    if (queued_.load() == 0) return;
    std::lock_guard lock(m_);
    grow_locked();
  }

  void leave_blocking() { blocked_.fetch_sub(1); }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    Work handed;
    bool has_work = false;
  };

  std::size_t running_locked() const {
    const std::size_t busy = workers_.size() - idle_.size();
    const std::size_t blocked = blocked_.load();
    return busy > blocked ? busy - blocked : 0;
  }

  void grow_locked() {
    if (queue_.empty() || !idle_.empty()) return;
    if (running_locked() < soft_limit_) {
      spawn_locked();
    } else if (running_locked() < kHardLimit) {
      start_monitor_locked();
      monitor_cv_.notify_one();
    }
  }

  void start_monitor_locked() {
    if (!monitor_.joinable()) monitor_ = std::thread([this] { monitor(); });
  }

  void spawn_locked() {
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    workers_.push_back(std::move(worker));
    try {
      raw->thread = std::thread([this, raw] { run(raw); });
    } catch (const std::system_error&) {
      // Out of threads: the work stays queued for the threads there are, and the monitor retries.
      workers_.pop_back();
    }
  }

  void run(Worker* self) {
    tl_pool = this;
    name_thread(thread_name_);
    if (priority_ == DispatchPriority::background) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    std::unique_lock lock(m_);
    for (;;) {
      Work work;
      if (self->has_work) {
        work = std::move(self->handed);
        self->has_work = false;
      } else if (!queue_.empty()) {
        work = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size());
      }
      if (work) {
        ++started_;
        lock.unlock();
        {
          CurrentQueue current(queue_owner_);
          work();
        }
        work = nullptr;  // the work's captures are released outside the lock
        lock.lock();
        continue;
      }
      idle_.push_back(self);
      if (self->wake.wait_for(lock, kIdleTimeout, [self] { return self->has_work; })) continue;
      idle_.erase(std::find(idle_.begin(), idle_.end(), self));
      if (!queue_.empty()) continue;
      // Idle too long: end; the monitor joins this thread.
      auto it = std::find_if(workers_.begin(), workers_.end(), [self](const auto& w) { return w.get() == self; });
      finished_.push_back(std::move(self->thread));
      workers_.erase(it);
      start_monitor_locked();
      monitor_cv_.notify_one();
      return;
    }
  }

  // Joins the threads that ended, and adds a thread when queued work stalls.
  void monitor() {
    name_thread("fm-pool-monitor");
    std::unique_lock lock(m_);
    std::uint64_t added = 0;  // the first task of a thread just added is not progress of the others
    for (;;) {
      monitor_cv_.wait(lock, [this] { return !finished_.empty() || (!queue_.empty() && idle_.empty()); });
      if (!finished_.empty()) {
        std::vector<std::thread> ended;
        ended.swap(finished_);
        lock.unlock();
        join_all(ended);
        lock.lock();
        continue;
      }
      const std::uint64_t seen = started_ + added;
      added = 0;
      const auto deadline = Clock::now() + kStallInterval;
      while (monitor_cv_.wait_until(lock, deadline) != std::cv_status::timeout) {
      }
      if (!queue_.empty() && idle_.empty() && started_ <= seen && running_locked() < kHardLimit) {
        spawn_locked();
        added = 1;
      }
    }
  }

  const char* const thread_name_;
  const DispatchPriority priority_;
  const DispatchQueue* const queue_owner_;
  const std::size_t soft_limit_;

  // Guards the members below (but for the atomics). A leaf: no other lock is taken while it is
  // held, and no work runs.
  std::mutex m_;
  std::condition_variable monitor_cv_;
  std::deque<Work> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;          // most recently idle last, so cold threads time out
  std::vector<std::thread> finished_;  // ended threads for the monitor to join
  std::uint64_t started_ = 0;
  // Read without the lock by BlockingScope; queued_ mirrors queue_.size() and is written under it.
  std::atomic<std::size_t> blocked_{0};
  std::atomic<std::size_t> queued_{0};
  std::thread monitor_;
};

class ConcurrentQueue final : public DispatchQueue {
 public:
  ConcurrentQueue(std::string label, const char* thread_name, DispatchPriority priority)
      : DispatchQueue(std::move(label)), pool_(*new WorkerPool(thread_name, priority, this)) {}

  void async(Work work) override {
    if (work) pool_.submit(std::move(work));
  }
  bool is_concurrent() const override { return true; }
  WorkerPool& pool() { return pool_; }

 private:
  WorkerPool& pool_;  // never destroyed: see WorkerPool
};

class SerialQueue final : public DispatchQueue {
 public:
  SerialQueue(std::string label, Executor& target) : DispatchQueue(std::move(label)), target_(target) {}

  void async(Work work) override {
    if (!work) return;
    {
      std::lock_guard lock(m_);
      tasks_.push_back(std::move(work));
      if (scheduled_) return;
      scheduled_ = true;
    }
    schedule();
  }
  bool is_concurrent() const override { return false; }

 private:
  // A drain holds the queue, so work queued before the last reference went away still runs.
  void schedule() {
    target_.submit([self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
  }

  void drain() {
    {
      CurrentQueue current(this);
      for (int i = 0; i < kSerialBatch; ++i) {
        Work work;
        {
          std::lock_guard lock(m_);
          if (tasks_.empty()) {
            scheduled_ = false;
            return;
          }
          work = std::move(tasks_.front());
          tasks_.pop_front();
        }
        work();
      }
    }
    schedule();
  }

  Executor& target_;
  std::mutex m_;  // guards tasks_ and scheduled_; a leaf
  std::deque<Work> tasks_;
  bool scheduled_ = false;
};

// Runs the main queue's drains: on a thread of ours, or through the installed driver's event loop.
// Lives as long as the process.
class MainDriver final : public Executor {
 public:
  void submit(Work work) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(m_);
      pending_.push_back(std::move(work));
      if (switching_) return;
      if (driver_) {
        if (wake_pending_) return;
        wake_pending_ = true;
        wake = driver_;
      } else {
        start_thread_locked();
        cv_.notify_one();
      }
    }
    if (wake) wake();
  }

  // When this returns, the old driver (or our thread) runs no more main-queue tasks.
  void set_driver(std::function<void()> wake) {
    std::thread old;
    {
      std::unique_lock lock(m_);
      const auto self = std::this_thread::get_id();
      if ((thread_.joinable() && thread_.get_id() == self) || (draining_ && drain_thread_ == self)) {
        throw std::logic_error("set_main_queue_driver called from a main-queue task");
      }
      switching_ = true;
      stop_thread_ = true;
      cv_.notify_all();
      old = std::move(thread_);
      // A drain running on the old driver's thread finishes first, so two tasks never overlap.
      cv_.wait(lock, [this] { return !draining_; });
    }
    if (old.joinable()) old.join();  // our thread finishes its current task first
    std::function<void()> call;
    {
      std::lock_guard lock(m_);
      switching_ = false;
      stop_thread_ = false;
      driver_ = std::move(wake);
      wake_pending_ = false;
      if (!pending_.empty()) {
        if (driver_) {
          wake_pending_ = true;
          call = driver_;
        } else {
          start_thread_locked();
          cv_.notify_one();
        }
      }
    }
    if (call) call();
  }

  void drain() {
    std::deque<Work> batch;
    {
      std::lock_guard lock(m_);
      if (!driver_ || switching_) return;  // a wake that was already on its way when the driver changed
      wake_pending_ = false;
      batch.swap(pending_);
      draining_ = true;
      drain_thread_ = std::this_thread::get_id();
    }
    for (auto& work : batch) {
      work();
      work = nullptr;
    }
    std::lock_guard lock(m_);
    draining_ = false;
    cv_.notify_all();
  }

 private:
  void start_thread_locked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { thread_main(); });
  }

  void thread_main() {
    name_thread("fm-main");
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_thread_ || !pending_.empty(); });
      if (stop_thread_) return;
      Work work = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;  // guards every member below; a leaf (work and the driver run without it)
  std::condition_variable cv_;
  std::deque<Work> pending_;
  std::function<void()> driver_;
  bool wake_pending_ = false;
  bool switching_ = false;
  bool stop_thread_ = false;
  bool draining_ = false;
  std::thread::id drain_thread_;
  std::thread thread_;
};

MainDriver& main_driver() {
  static MainDriver* driver = new MainDriver;
  return *driver;
}

// One thread for every delay and timer of the process: at each deadline it runs a short hand-off
// (queue the work, or tick a timer), never the work itself.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread* timers = new TimerThread;
    return *timers;
  }
  ~TimerThread() = delete;  // lives as long as the process

  void add(Clock::time_point when, std::function<void()> fire) {
    std::lock_guard lock(m_);
    const bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, std::move(fire));
    if (earliest) cv_.notify_one();
  }

 private:
  TimerThread() : thread_([this] { loop(); }) {}

  void loop() {
    name_thread("fm-timer");
    std::unique_lock lock(m_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fire = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;  // guards entries_; a leaf (hand-offs run without it)
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> entries_;  // equal deadlines keep their order
  std::thread thread_;
};

std::shared_ptr<ConcurrentQueue> make_global(const char* label, const char* thread_name, DispatchPriority p) {
  return std::make_shared<ConcurrentQueue>(label, thread_name, p);
}

}  // namespace

std::shared_ptr<DispatchQueue> DispatchQueue::main() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<SerialQueue>("main", main_driver()));
  return *queue;
}

std::shared_ptr<DispatchQueue> DispatchQueue::global(DispatchPriority priority) {
  static auto* background =
      new std::shared_ptr<ConcurrentQueue>(make_global("global.background", "fm-background", DispatchPriority::background));
  static auto* standard =
      new std::shared_ptr<ConcurrentQueue>(make_global("global.default", "fm-default", DispatchPriority::default_priority));
  return priority == DispatchPriority::background ? *background : *standard;
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label, DispatchPriority priority) {
  auto target = std::static_pointer_cast<ConcurrentQueue>(global(priority));
  return std::make_shared<SerialQueue>(std::move(label), target->pool());
}

void DispatchQueue::after(std::chrono::nanoseconds delay, Work work) {
  if (!work) return;
  const auto when = Clock::now() + std::max(delay, std::chrono::nanoseconds::zero());
  TimerThread::instance().add(when, [self = shared_from_this(), work = std::move(work)] { self->async(work); });
}

bool DispatchQueue::is_current() const { return tl_current_queue == this; }

void DispatchQueue::set_main_queue_driver(std::function<void()> wake) { main_driver().set_driver(std::move(wake)); }

void DispatchQueue::drain_main_queue() { main_driver().drain(); }

BlockingScope::BlockingScope() : pool_(tl_pool) {
  if (pool_ == nullptr) return;
  if (tl_blocking_depth++ == 0) tl_pool->enter_blocking();
}

BlockingScope::~BlockingScope() {
  if (pool_ == nullptr) return;
  if (--tl_blocking_depth == 0) static_cast<WorkerPool*>(pool_)->leave_blocking();
}

// ---- DispatchTimer

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
  State(std::shared_ptr<DispatchQueue> q, Clock::duration i, Handler h)
      : queue(std::move(q)), interval(i), handler(std::move(h)) {}

  // Lock order: State::m before TimerThread's lock (arm_locked). The queue's locks are taken
  // without it.
  std::mutex m;
  const std::shared_ptr<DispatchQueue> queue;
  const Clock::duration interval;
  Handler handler;
  bool resumed = false;
  bool started = false;
  bool cancelled = false;
  bool fire_queued = false;
  Clock::time_point next;
  std::uint64_t generation = 0;  // a tick armed under another generation is stale

  void arm_locked() {
    TimerThread::instance().add(next, [weak = weak_from_this(), gen = generation] {
      if (auto self = weak.lock()) self->tick(gen);
    });
  }

  void tick(std::uint64_t gen) {
    bool queue_fire = false;
    {
      std::lock_guard lock(m);
      if (gen != generation || cancelled || !resumed) return;
      if (!fire_queued) fire_queued = queue_fire = true;
      const auto now = Clock::now();
      next += interval;
      if (next <= now) next += ((now - next) / interval + 1) * interval;
      arm_locked();
    }
    if (queue_fire) queue->async([self = shared_from_this()] { self->fire(); });
  }

  void fire() {
    Handler h;
    {
      std::lock_guard lock(m);
      fire_queued = false;
      if (cancelled || !resumed || !handler) return;
      h = handler;
    }
    h();
  }
};

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds interval, Handler handler) {
  if (!queue) throw std::invalid_argument("DispatchTimer needs a queue");
  const auto period = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(interval),
                                                 std::chrono::milliseconds(1));
  state_ = std::make_shared<State>(std::move(queue), period, std::move(handler));
}

DispatchTimer::~DispatchTimer() {
  Handler old;
  std::lock_guard lock(state_->m);
  state_->cancelled = true;
  ++state_->generation;
  old.swap(state_->handler);
}

void DispatchTimer::set_handler(Handler handler) {
  std::lock_guard lock(state_->m);
  state_->handler.swap(handler);
}

void DispatchTimer::resume() {
  std::lock_guard lock(state_->m);
  if (state_->cancelled || state_->resumed) return;
  state_->resumed = true;
  ++state_->generation;
  if (!state_->started) {
    state_->started = true;
    state_->next = Clock::now() + state_->interval;
  }
  // After a long suspension `next` lies in the past: the missed events fold into one, at once.
  state_->arm_locked();
}

void DispatchTimer::suspend() {
  std::lock_guard lock(state_->m);
  if (!state_->resumed) return;
  state_->resumed = false;
  ++state_->generation;
}

}  // namespace fm
