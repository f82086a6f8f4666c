/*
 * Keeps one answer queue per engine id, all behind one mutex and one condition variable. push
 * appends an answer and wakes the waiters, and wait blocks until an answer arrives or the queue is
 * closed. close drops queued answers so that each wait returns the empty text, and open clears a
 * queue and reopens it.
 */
#include "engine/PromptAnswers.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace fm::prompt_answers {
namespace {

struct Queue {
  std::deque<std::string> answers;
  bool closed = false;
};

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, Queue> queues;

}  // namespace

void push(const std::string& engine_id, const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The first use of an engine id creates its queue, so a push that comes before any wait is
    // kept.
    Queue& queue = queues[engine_id];
    // An answer pushed after close is dropped until open is called.
    if (queue.closed) return;
    queue.answers.push_back(answer);
  }
  // notify_all is needed because waiters of every engine share this condition variable, and each
  // one rechecks only its own queue.
  changed.notify_all();
}

std::string wait(const std::string& engine_id) {
  std::unique_lock<std::mutex> lock(mutex);
  Queue& queue = queues[engine_id];
  changed.wait(lock, [&] { return queue.closed || !queue.answers.empty(); });
  if (queue.closed) return {};
  std::string answer = std::move(queue.answers.front());
  queue.answers.pop_front();
  return answer;
}

void close(const std::string& engine_id) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& queue = queues[engine_id];
    queue.answers.clear();
    queue.closed = true;
  }
  changed.notify_all();
}

void open(const std::string& engine_id) {
  std::lock_guard<std::mutex> lock(mutex);
  Queue& queue = queues[engine_id];
  queue.answers.clear();
  // open sends no notification, because a queue that is open and empty lets no waiter through.
  queue.closed = false;
}

}  // namespace fm::prompt_answers
