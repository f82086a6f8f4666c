/*
 * Keeps the answer queues of all engines in one map under one mutex, with one condition variable
 * woken on every change; each waiter re-checks only its own queue. ask registers itself in the
 * waiting list only when no answer is queued yet; reply routes to the oldest registered question,
 * while push targets a named drive. close and open reset a queue, and the map keeps every engine
 * id it has seen. PromptUser bypasses all this and calls the callback directly.
 */
#include "services/PromptAnswers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "services/Nativity.h"

namespace fm {

void PromptUser(const std::string& text) {
  if (PromptCallback callback = prompt_callback()) {
    callback(text.c_str(), static_cast<unsigned long>(text.size()));
  }
}

}  // namespace fm

namespace fm::prompt_answers {
namespace {

struct Queue {
  std::deque<std::string> answers;
  bool closed = false;
};

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, Queue> queues;

// A question waiting for its answer; served once reply() has routed an answer to it.
struct Waiter {
  std::string engine_id;
  bool served = false;
};
// Holds pointers to Waiter objects on ask's stack; each is popped by reply or removed by ask
// before ask returns.
std::list<Waiter*> waiting;  // oldest first

}  // namespace

void push(const std::string& engine_id, const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& queue = queues[engine_id];
    // operator[] creates an open queue for an unknown id, so an answer pushed before a drive's
    // first question is kept; a closed queue drops it.
    if (queue.closed) return;
    queue.answers.push_back(answer);
  }
  changed.notify_all();
}

bool reply(const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Waiter* oldest = nullptr;
    // Waiters whose queue has closed are popped and skipped, so the answer goes to the next open
    // one.
    while (!waiting.empty() && !oldest) {
      Waiter* front = waiting.front();
      waiting.pop_front();
      front->served = true;
      if (!queues[front->engine_id].closed) oldest = front;
    }
    if (!oldest) return false;
    queues[oldest->engine_id].answers.push_back(answer);
  }
  changed.notify_all();
  return true;
}

std::string ask(const std::string& engine_id, const std::function<void()>& announce) {
  Waiter self{engine_id};
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& queue = queues[engine_id];
    // A question that finds an answer already queued takes that answer and is never registered, so
    // reply cannot route a second answer to it.
    if (queue.answers.empty() && !queue.closed) waiting.push_back(&self);
  }
  // Shown outside the lock: the application may answer from the call that shows it.
  try {
    if (announce) announce();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex);
    // If reply already popped this waiter, the answer it queued stays for the drive's next
    // question.
    if (!self.served) waiting.remove(&self);
    throw;
  }
  std::unique_lock<std::mutex> lock(mutex);
  Queue& queue = queues[engine_id];
  changed.wait(lock, [&] { return queue.closed || !queue.answers.empty(); });
  // When the answer came through push, the waiter is still listed and must be removed, or reply
  // would later route an answer to a question that no longer waits.
  if (!self.served) waiting.remove(&self);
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
  // Clearing here means an answer left from before the drive stopped never reaches a new question.
  queue.answers.clear();
  queue.closed = false;
}

namespace {
std::mutex question_mutex;
SecretQuestion& installed_question() {
  static auto* question = new SecretQuestion;  // never destroyed: engine threads may outlive main
  return *question;
}
}  // namespace

void set_secret_question(SecretQuestion question) {
  std::lock_guard<std::mutex> lock(question_mutex);
  installed_question() = std::move(question);
}

SecretQuestion secret_question() {
  std::lock_guard<std::mutex> lock(question_mutex);
  // A copy is returned so the caller runs the question outside question_mutex.
  return installed_question();
}

}  // namespace fm::prompt_answers
