/*
 * Lets a test process act both as the application and as an engine. becomeApplication installs,
 * once per process, a domain manager backend that accepts every domain change, and names the
 * shared FmMessages as the application client. FakeEngine listens on a local port named from its
 * id and records each request under one mutex. It answers plain commands through a replaceable
 * callback on the application's reply port, and sends searchBucket pages from a global queue.
 * Waiting methods wake on one condition variable. Calls records each completion with its queue and
 * whether the caller had returned, and onMainQueue blocks until its work has run on the main
 * queue.
 */
#include "bucket_fixture.h"

#include <cstdio>
#include <random>
#include <thread>
#include <utility>

#include "platform/dispatch.h"
#include "platform/fileprovider/extension.h"
#include "platform/fileprovider/manager.h"
#include "platform/message_port.h"

namespace fmtest {

namespace fp = fm::fileprovider;
using nlohmann::json;

namespace {

// The single domain, registered; every request to it succeeds.
class QuietManager : public fp::ManagerBackend {
 public:
  std::optional<fp::Error> add_domain(const fp::Domain&) override { return std::nullopt; }
  std::optional<fp::Error> remove_domain(const fp::DomainIdentifier&) override { return std::nullopt; }
  // Reports exactly one registered domain.
  fp::Result<std::vector<fp::Domain>> domains() override {
    return std::vector<fp::Domain>{fp::Domain{"com.ferrymount.Ferrymount.FileProvider", ""}};
  }
  std::optional<fp::Error> disconnect(const fp::DomainIdentifier&, const std::string&,
                                      fp::DisconnectionOptions) override {
    // Atomic because it may be called from any thread; disconnections() reads it.
    ++disconnects;
    return std::nullopt;
  }
  std::optional<fp::Error> reconnect(const fp::DomainIdentifier&) override { return std::nullopt; }
  // Path and service lookups fail with ENOSYS, while the domain calls succeed.
  fp::Result<std::filesystem::path> temporary_directory(const fp::DomainIdentifier&) override {
    return fp::Error::posix(ENOSYS);
  }
  fp::Result<std::filesystem::path> user_visible_url(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override {
    return fp::Error::posix(ENOSYS);
  }
  std::optional<fp::Error> signal_enumerator(const fp::DomainIdentifier&, const fp::ItemIdentifier&) override {
    return std::nullopt;
  }
  std::optional<fp::Error> signal_error_resolved(const fp::DomainIdentifier&, const fp::Error&) override {
    return std::nullopt;
  }
  fp::Result<std::pair<fp::ItemIdentifier, fp::DomainIdentifier>> identifier_for_user_visible_file(
      const std::filesystem::path&) override {
    return fp::Error::posix(ENOSYS);
  }
  fp::Result<std::vector<std::pair<std::string, int>>> services(const std::filesystem::path&) override {
    return fp::Error::posix(ENOSYS);
  }
  std::atomic<int> disconnects{0};
};

// Points into the backend that install_manager_backend holds. It is null until becomeApplication
// runs, and disconnections() returns 0 until then.
QuietManager* quietManager = nullptr;

// A fresh engine id: 32 hex digits.
std::string newEngineId() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  // Two %016llX fields give 16 upper-case, zero-padded hex digits each, for example 1F as
  // 000000000000001F. That makes 32 digits, plus the terminating null.
  char text[33];
  std::snprintf(text, sizeof text, "%016llX%016llX", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

}  // namespace

void becomeApplication() {
  static std::once_flag once;
  // Each test's SetUp calls this, but the backend is installed and the client named only on the
  // first call.
  std::call_once(once, [] {
    auto manager = std::make_shared<QuietManager>();
    quietManager = manager.get();
    fp::install_manager_backend(manager);
    ferrymount::FmMessages::sharedInstance().setFmMessagesName(ferrymount::kApplicationClient);
  });
}

int disconnections() { return quietManager ? quietManager->disconnects.load() : 0; }

// Held by shared_ptr so that the port handler (through a weak pointer) and queued searches
// (through shared_from_this) can still reach it.
struct FakeEngine::State : std::enable_shared_from_this<FakeEngine::State> {
  std::string id;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> requests;
  Answer answer;
  int searchPages = 3;
  std::chrono::milliseconds pagePause{0};
  int pagesSent = 0;
  std::vector<std::string> answers;
  bool searching = false;
  std::shared_ptr<fm::MessagePort> server;
  std::shared_ptr<fm::MessagePort> client;

  // The application's reply port, found again when it has gone (as the engine does per request).
  std::shared_ptr<fm::MessagePort> clientPort() {
    std::lock_guard lock(mutex);
    // Recreated under the lock when missing or invalid, so the request and search threads share
    // one port.
    if (!client || !client->is_valid()) {
      client = fm::MessagePort::create_remote(std::string(ferrymount::kPortPrefix) + "fmuiclient." + id);
    }
    return client;
  }

  void onRequest(std::int32_t msgid, std::string_view data) {
    Answer current;
    {
      std::lock_guard lock(mutex);
      requests.emplace_back(data);
      // Copied under the lock, so setAnswer from the test thread cannot change the callback while
      // it runs unlocked.
      current = answer;
    }
    // Every request is recorded and waiters are woken before parsing, so even text that does not
    // parse counts for waitForRequests.
    changed.notify_all();
    const json request = json::parse(data, nullptr, false);
    if (!request.is_object()) return;
    if (request.value("command", "") == "searchBucket") {
      {
        std::lock_guard lock(mutex);
        searching = true;
      }
      // The search runs off the handler's queue so the handler returns at once. The captured self
      // keeps State alive for the whole search.
      fm::DispatchQueue::global()->async([self = shared_from_this(), msgid] { self->search(msgid); });
      return;
    }
    std::optional<std::string> reply = current ? current(request) : std::nullopt;
    // A nullopt answer sends nothing. An empty string is still sent as a reply.
    if (!reply) return;
    if (auto port = clientPort()) port->send(msgid, *reply, std::chrono::seconds(4), std::chrono::seconds(0));
  }

  void search(std::int32_t msgid) {
    int pages = 0;
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mutex);
      // Settings are read once, so changes made after the search starts do not affect it.
      pages = searchPages;
      pause = pagePause;
    }
    for (int page = 1; page <= pages; ++page) {
      if (page > 1) std::this_thread::sleep_for(pause);
      // With pages = 3, the bodies name item1, item2 and item3, and "more" is true, true, false.
      const json body = {{"items", json::array({{{"name", "item" + std::to_string(page)}}})},
                         {"more", page < pages},
                         {"status", "success"}};
      std::optional<std::string> got;
      auto port = clientPort();
      // Timeouts long enough for a loaded machine: a page that cannot leave in time would end the
      // search as a failure would, which is not what these tests are about.
      const auto status = port ? port->send(msgid, body.dump(), std::chrono::seconds(10), std::chrono::seconds(5), &got)
                               : fm::MessagePortStatus::invalid;
      // A receive timeout still counts as delivered; any other failed status ends the search.
      bool stop = status != fm::MessagePortStatus::success && status != fm::MessagePortStatus::receive_timeout;
      {
        std::lock_guard lock(mutex);
        ++pagesSent;
        // An empty string stands where no answer came, so answers holds one entry per page sent.
        answers.push_back(got.value_or(""));
        // Any non-empty answer, such as "canceled", stops further pages.
        if (got && !got->empty()) stop = true;
        // Cleared on a stop or after the last page; waitForSearchEnd waits for exactly this.
        if (stop || page == pages) searching = false;
      }
      changed.notify_all();
      if (stop) return;
    }
  }
};

FakeEngine::FakeEngine(std::string id)
    : id_(id.empty() ? newEngineId() : std::move(id)), state_(std::make_shared<State>()) {
  state_->id = id_;
  state_->answer = [](const json& request) -> std::optional<std::string> {
    return "reply to " + request.value("command", "");
  };
  // The handler holds only a weak pointer, because State owns the server port. It returns nullopt
  // because replies go out on the client port.
  std::weak_ptr<State> weak = state_;
  state_->server = fm::MessagePort::create_local(
      std::string(ferrymount::kServerPortPrefix) + id_,
      [weak](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
        if (auto self = weak.lock()) self->onRequest(msgid, data);
        return std::nullopt;
      });
  // If the port could not be created, no request ever arrives.
  if (state_->server) state_->server->set_dispatch_queue(fm::DispatchQueue::global(fm::DispatchPriority::background));
}

std::shared_ptr<FakeEngine> FakeEngine::make(std::string id) {
  // Engines are never released, so their ports stay open for the rest of the process even after a
  // test drops its pointer.
  static auto* kept = new std::vector<std::shared_ptr<FakeEngine>>;
  static std::mutex mutex;
  auto engine = std::make_shared<FakeEngine>(std::move(id));
  std::lock_guard lock(mutex);
  kept->push_back(engine);
  return engine;
}

void FakeEngine::setAnswer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(answer);
}

void FakeEngine::setSearchPages(int pages) {
  std::lock_guard lock(state_->mutex);
  state_->searchPages = pages;
}

void FakeEngine::setPagePause(std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mutex);
  state_->pagePause = pause;
}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeEngine::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

int FakeEngine::pagesSent() const {
  std::lock_guard lock(state_->mutex);
  return state_->pagesSent;
}

std::vector<std::string> FakeEngine::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

bool FakeEngine::waitForSearchEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Requiring pagesSent > 0 stops a wait started before the search request from returning at once.
  // The count accumulates across searches on one engine.
  return state_->changed.wait_for(lock, limit, [&] { return !state_->searching && state_->pagesSent > 0; });
}

ferrymount::FmMessages::CommandCompletion Calls::completion() {
  return [self = shared_from_this()](const std::string& text, const ferrymount::ReplyError& error) {
    {
      std::lock_guard lock(self->mutex_);
      // returned is read when the completion runs. A test sets it only after the command call
      // returns, which shows whether completion came later.
      self->calls_.push_back({text, error, fm::DispatchQueue::main()->is_current(), self->returned.load()});
    }
    self->changed_.notify_all();
  };
}

bool Calls::waitFor(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

std::vector<Calls::Call> Calls::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void onMainQueue(const std::function<void()>& work) {
  // These locals are captured by reference. They remain valid because this function does not
  // return until finished is set.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  fm::DispatchQueue::main()->async([&] {
    work();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

bool isUnreachable(const ferrymount::ReplyError& error) {
  // An empty error is false; only an error equal to the server-unreachable error counts.
  return error && *error == ferrymount::serverUnreachableError();
}

}  // namespace fmtest
