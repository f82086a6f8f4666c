#include "engine/PromptAnswers.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace fm::prompt_answers {
namespace {

struct Queue {
  std::deque<std::string> answers;
  uint64_t cancellations = 0;  // a wait ends when this moves past the value it started with
};

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, Queue> queues;

}  // namespace

void push(const std::string& engine_id, const std::string& answer) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    queues[engine_id].answers.push_back(answer);
  }
  changed.notify_all();
}

std::string wait(const std::string& engine_id) {
  std::unique_lock<std::mutex> lock(mutex);
  Queue& queue = queues[engine_id];
  uint64_t started = queue.cancellations;
  changed.wait(lock, [&] { return !queue.answers.empty() || queue.cancellations != started; });
  if (queue.cancellations != started) return {};
  std::string answer = std::move(queue.answers.front());
  queue.answers.pop_front();
  return answer;
}

void cancel(const std::string& engine_id) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Queue& queue = queues[engine_id];
    queue.answers.clear();
    ++queue.cancellations;
  }
  changed.notify_all();
}

}  // namespace fm::prompt_answers
