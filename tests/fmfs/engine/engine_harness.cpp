/*
 * Runs engine instances inside the test process against a drive list written to the
 * application-support folder, with a "testfake" backend and a recorder of prompt messages. The
 * prompt callback appends each message to one shared vector under one mutex and then wakes every
 * waiter on a condition variable; prompts, prompts_of, clear_prompts and wait_for_prompt all read
 * or change that same vector under the same mutex. start_drive writes the list and stores the
 * secret before calling install and startup, then waits for the drive's connected prompt and for
 * its message server's port. The remaining helpers poll a condition every 10 ms until it holds or
 * a deadline passes.
 */
#include "engine_harness.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/BackendFactory.h"
#include "engine/Boldsync.h"
#include "engine/fmfs_lib.h"
#include "fmfs/stub_connection.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "support/test_support.h"

namespace fmtest::engine {
namespace {

// The mutex guards received; arrived is notified after each append so that wait_for_prompt
// rechecks its predicate.
std::mutex mutex;
std::condition_variable arrived;
std::vector<std::string> received;

// The message is copied with its explicit length, so it does not depend on a terminating zero; the
// lock is dropped before notify_all, so woken waiters can take it at once.
void on_prompt(const char* text, unsigned long length) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    received.emplace_back(text, length);
  }
  arrived.notify_all();
}

// Activity messages are accepted and ignored; only prompts are recorded.
void on_activity(const char*, unsigned long) {}

// Its operations fail, but listings succeed empty.
class FakeBackend : public fmtest::StubConnection {
 public:
  // With this base result every stub operation the class does not override fails.
  FakeBackend() : StubConnection("0", fm::ConnectionResultError()) {}
  // The drive's "username" option selects the outcome: "throw" raises, "refuse" leaves authorized
  // at 0, and any other name sets it to 1.
  void ensure_authorization() override {
    std::string user = option("username");
    if (user == "throw") throw std::runtime_error("token service unreachable");
    authorized = user == "refuse" ? 0 : 1;
  }
  // The entries vector is left untouched, so a listing succeeds with no items.
  fm::ConnectionResult listdir(const std::string&, const std::string&,
                               std::vector<fm::RepoObject>&) override {
    return fm::ConnectionResultSuccess();
  }
};

}  // namespace

void write_drive_list(const nlohmann::json& records) {
  // The folder is made with mode 0700 before the file is written, so the list lands in a folder
  // only the user can open.
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  write_file(fm::folders::application_support() / "favorites.json", records.dump(2));
}

void install() {
  // call_once lets every test call install, while the callbacks and the backend are registered
  // only on the first call.
  static std::once_flag once;
  std::call_once(once, [] {
    setPromptCallback(&on_prompt);
    setActivityCallback(&on_activity);
    fm::register_backend("testfake", [](fm::FilesDB*) -> std::unique_ptr<fm::Connection> {
      return std::make_unique<FakeBackend>();
    });
  });
}

// A copy is returned, so callers can iterate it while the callback keeps appending under the lock.
std::vector<std::string> prompts() {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

std::vector<std::string> prompts_of(const std::string& engine_id) {
  std::vector<std::string> mine;
  for (const std::string& p : prompts()) {
    // rfind at position 0 is a prefix test; the colon is part of the prefix, so for id "S" a
    // message "S:x" matches but "SX:x" does not.
    if (p.rfind(engine_id + ":", 0) == 0) mine.push_back(p);
  }
  return mine;
}

void clear_prompts() {
  std::lock_guard<std::mutex> lock(mutex);
  received.clear();
}

// The predicate is checked under the lock before any wait, so a message that arrived earlier
// returns true at once; call clear_prompts first to avoid matching an old one.
bool wait_for_prompt(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return arrived.wait_for(lock, timeout, [&] {
    return std::find(received.begin(), received.end(), text) != received.end();
  });
}

bool wait_for_state(const fm::QuitFlag& flag, int state, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (flag.state.load() != state) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool start_drive(nlohmann::json record, const std::string& secret) {
  // With a session bus the record must hold "host" and "username" as strings, because
  // get<std::string> throws otherwise; without one, the secret goes into the record's "password".
  if (have_session_bus()) {
    fm::keychain::store(record["host"].get<std::string>(), record["username"].get<std::string>(), secret);
  } else {
    record["password"] = secret;
  }
  const std::string name = record["name"].get<std::string>();
  const std::string engine_id = record["stable_id"].get<std::string>();
  // The one record replaces the whole drive list.
  write_drive_list(nlohmann::json::array({record}));
  install();
  startup(name.c_str());
  // Uses the default 20 s wait for this drive's connected prompt.
  if (!wait_for_prompt(engine_id + ":FERRYMOUNT_CONNECT_PROGRESS:drive_connected")) return false;
  const std::string port = fm::Boldsync::port_name("fmserver", engine_id);
  // Polls up to 500 times, 10 ms apart, which is about 5 s; true is returned after the loop
  // whether or not the port appeared.
  for (int i = 0; i < 500 && !fm::MessagePort::create_remote(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

// base is an earlier reading of the counter; the loop ends once the difference reaches expected or
// after about 5 s, and the caller gets no result either way.
void wait_for_invalidations(int base, int expected) {
  for (int i = 0; i < 500; ++i) {
    if (fm::Boldsync::ports_invalidated.load(std::memory_order_acquire) - base >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Entries without a "name" compare as the empty string; when nothing matches, a null json is
// returned.
nlohmann::json listing_entry(const nlohmann::json& listing, const std::string& name) {
  for (const nlohmann::json& e : listing) {
    if (e.value("name", "") == name) return e;
  }
  return nlohmann::json();
}

// The vector is allocated once and never freed, so every stored pointer stays reachable until the
// process exits.
void keep(const void* object) {
  static auto* kept = new std::vector<const void*>;
  kept->push_back(object);
}

// Polls every 10 ms and needs an exact count, so a count above n also keeps it waiting.
bool wait_for_instances(int n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (fm::engine_instances_running() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace fmtest::engine
