#include "Ferrymount/RepeatingTimer.h"

#include <chrono>
#include <mutex>

#include "platform/dispatch.h"

namespace ferrymount {

// Shared by the timer and its source's events. The source never holds the timer itself, so a
// running timer is not kept alive by its own events; once the timer goes, the events find no
// handler.
struct RepeatingTimer::Events {
  mutable std::mutex mutex;
  EventHandler handler;

  void fire() {
    EventHandler current;
    {
      std::lock_guard lock(mutex);
      current = handler;
    }
    // Called without the lock: the handler may replace itself or release the timer.
    if (current) current();
  }
};

RepeatingTimer::RepeatingTimer(double timeInterval)
    : timeInterval_(timeInterval), events_(std::make_shared<Events>()) {}

RepeatingTimer::~RepeatingTimer() {
  EventHandler old;
  {
    std::lock_guard lock(events_->mutex);
    old.swap(events_->handler);
  }
  // Cancels the source in whatever state it is; an event already running keeps its own copy of
  // the handler and finishes.
  timer_.reset();
}

RepeatingTimer::EventHandler RepeatingTimer::eventHandler() const {
  std::lock_guard lock(events_->mutex);
  return events_->handler;
}

void RepeatingTimer::setEventHandler(EventHandler handler) {
  std::lock_guard lock(events_->mutex);
  events_->handler.swap(handler);
  // The previous handler is released here, after the lock.
}

void RepeatingTimer::makeSource() {
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeInterval_));
  timer_ = std::make_unique<fm::DispatchTimer>(fm::DispatchQueue::global(), interval,
                                               [events = events_] { events->fire(); });
}

void RepeatingTimer::resume() {
  if (state_ == State::resumed) return;
  state_ = State::resumed;
  if (!timer_) makeSource();
  timer_->resume();
}

void RepeatingTimer::suspend() {
  if (state_ == State::suspended) return;
  state_ = State::suspended;
  timer_->suspend();
}

}  // namespace ferrymount
