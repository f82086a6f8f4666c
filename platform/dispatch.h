// Dispatch queues: where every part of the system schedules its work.
//
//   DispatchQueue::main()        one task at a time, in order, on one thread: a thread of ours, or the
//                                application's event loop once it installs a main-queue driver
//   DispatchQueue::global(p)     concurrent, background or default priority; each is an elastic pool
//                                that grows while its threads are blocked and shrinks when idle
//   DispatchQueue::serial(l, p)  one task at a time, in order, on the threads of a global pool
//   queue->async(work)           from any thread
//   queue->after(delay, work)    from any thread; the work goes to the queue when the delay is over
//   DispatchTimer                a repeating timer that can be suspended, resumed and released in
//                                any state
//
// The main queue, the two global queues and the timer thread live as long as the process. A serial
// queue lives while someone holds it or it has work left, and owns no thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace fm {

enum class DispatchPriority { background, default_priority };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  using Work = std::function<void()>;

  static std::shared_ptr<DispatchQueue> main();
  static std::shared_ptr<DispatchQueue> global(DispatchPriority priority = DispatchPriority::default_priority);
  // A new serial queue whose tasks run on the global pool of the given priority.
  static std::shared_ptr<DispatchQueue> serial(std::string label,
                                               DispatchPriority priority = DispatchPriority::default_priority);

  virtual ~DispatchQueue() = default;
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  virtual void async(Work work) = 0;
  // Queues the work once the delay has passed. The queue is kept alive until then.
  void after(std::chrono::nanoseconds delay, Work work);

  // False for the main queue and serial queues: their tasks never overlap.
  virtual bool is_concurrent() const = 0;
  // True while the calling thread runs a task of this queue.
  bool is_current() const;
  const std::string& label() const { return label_; }

  // Hands the main queue to an event loop. `wake` is called from any thread whenever the main
  // queue has work and no drain is pending; the loop must then call drain_main_queue() on its own
  // thread. Until a driver is installed (and again after set_main_queue_driver(nullptr)) the main
  // queue runs on a thread of ours. Call it from outside the main queue's tasks.
  static void set_main_queue_driver(std::function<void()> wake);
  // Runs the main queue's pending tasks on the calling thread; for the installed driver only.
  static void drain_main_queue();

 protected:
  explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

 private:
  std::string label_;
};

// Marks the calling thread as waiting for the life of the object (a socket, a reply, a lock held
// elsewhere). On a thread of a global pool this lets the pool start another thread at once for
// queued work instead of noticing the stall later; elsewhere it does nothing. Nested scopes count once.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  void* pool_;
};

// A repeating timer. It is created suspended; the first event comes one interval after the first
// resume(), then one every interval on that schedule; events missed while suspended or while the
// previous handler was still queued fold into one. resume() and suspend() may be called in any
// order and any number of times. Releasing the timer, in any state, stops it: no handler starts
// afterwards, though one that is already running finishes (releasing never waits, so the handler
// may itself drop the last reference).
class DispatchTimer {
 public:
  using Handler = std::function<void()>;

  DispatchTimer(std::shared_ptr<DispatchQueue> queue, std::chrono::nanoseconds interval, Handler handler = {});
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  // Takes effect from the next event on.
  void set_handler(Handler handler);
  void resume();
  void suspend();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fm
