// A repeating timer: calls its event handler every interval on a background queue, can be
// suspended and resumed any number of times, and stops when released, in either state.
//
// It is created suspended; the first event comes one interval after the first resume(), then one
// every interval on that schedule (suspending and resuming never reschedule it). The owner calls
// resume() and suspend() from one thread at a time; the handler may be replaced at any time and
// may itself release the timer. No event calls the handler once the destructor has begun, though
// one that has already started finishes.
#pragma once

#include <functional>
#include <memory>

namespace fm {
class DispatchTimer;
}

namespace ferrymount {

class RepeatingTimer {
 public:
  enum class State { suspended, resumed };
  using EventHandler = std::function<void()>;

  explicit RepeatingTimer(double timeInterval);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  double timeInterval() const { return timeInterval_; }
  // None: events do nothing. A change takes effect at the next event.
  EventHandler eventHandler() const;
  void setEventHandler(EventHandler handler);

  void resume();
  void suspend();

 private:
  struct Events;  // what the source's events reach: the handler, guarded

  void makeSource();

  const double timeInterval_;
  std::shared_ptr<Events> events_;
  std::unique_ptr<fm::DispatchTimer> timer_;  // made on the first resume()
  State state_ = State::suspended;
};

}  // namespace ferrymount
