// What the application-command tests share: a stand-in engine that records every request and
// answers on the application's reply port (and pages a search as the engine does), a quiet domain
// manager, and a recorder of completions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"

namespace fmtest {

// Makes this process the application ("fmuiclient") and installs a domain manager that accepts
// every reconnect and disconnect. Call once, before the first request.
void becomeApplication();
// Disconnections asked of the domain manager so far.
int disconnections();

// Serves a new engine id's server port. Every request is recorded; each JSON request is answered
// once on "fmuiclient" with what `answer` returns (nothing when it returns none), except
// "searchBucket", which sends `searchPages` pages, each waiting for the client's answer, and stops
// after the last page, after an answer with data, or when a page cannot be delivered.
class FakeEngine {
 public:
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;

  // `id` names the engine's ports; a fresh one when empty.
  explicit FakeEngine(std::string id = {});
  // Kept open: the server port goes only with the process, so no test ends on an invalidation.
  static std::shared_ptr<FakeEngine> make(std::string id = {});

  const std::string& id() const { return id_; }
  void setAnswer(Answer answer);
  void setSearchPages(int pages);
  // A pause before each page after the first, as a service's round trip between pages gives.
  void setPagePause(std::chrono::milliseconds pause);

  std::vector<std::string> requests() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Pages sent so far and the client's answer to each ("" for none), in order.
  int pagesSent() const;
  std::vector<std::string> answers() const;
  bool waitForSearchEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::string id_;
  std::shared_ptr<State> state_;
};

// Records completion calls from any thread: the text, the error, whether the call ran on the
// main queue, and whether the member had returned by then (`returned`, set by the test). Held by
// shared_ptr: completions keep it alive, as a request may end after its test.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  struct Call {
    std::string text;
    ferrymount::ReplyError error;
    bool onMain = false;
    bool afterReturn = false;
  };
  ferrymount::FmMessages::CommandCompletion completion();
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Call> calls();

  std::atomic<bool> returned{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Runs work on the main queue and waits for it.
void onMainQueue(const std::function<void()>& work);
bool isUnreachable(const ferrymount::ReplyError& error);

}  // namespace fmtest
