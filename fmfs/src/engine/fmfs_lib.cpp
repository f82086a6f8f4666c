#include "engine/fmfs_lib.h"

#include <easylogging++.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "connection/RepoObject.h"
#include "objectstore/S3Connection.h"
#include "engine/FmMain.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "engine/QuitFlag.h"

namespace fm {
namespace {

constexpr int kStopChecks = 50000;
constexpr auto kStopCheckInterval = std::chrono::milliseconds(20);

// quitMap: the flag of the most recent instance per drive id. Entries are replaced, never
// removed. Guarded by quit_map_mutex.
std::mutex quit_map_mutex;
std::map<std::string, std::shared_ptr<QuitFlag>>& quit_map() {
  static auto* map = new std::map<std::string, std::shared_ptr<QuitFlag>>;
  return *map;
}

std::mutex prompt_reply_mutex;
std::string& prompt_reply_text() {
  static auto* text = new std::string;
  return *text;
}

std::atomic<fmfs_message_callback> activity_callback{nullptr};
std::atomic<int> instances_running{0};

char* owned_copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The options of a connection from a drive record: its values as text (numbers and booleans
// written out); false for a value of another kind.
bool record_options(const nlohmann::json& record, std::map<std::string, std::string>& options,
                    std::string& error) {
  for (const auto& [key, value] : record.items()) {
    if (value.is_string()) {
      options[key] = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
      options[key] = value.dump();
    } else if (!value.is_null()) {
      error = "Invalid drive record: \"" + key + "\" is not text";
      return false;
    }
  }
  return true;
}

std::string run_connection_test(const char* record_json, const char* secret_key) {
  nlohmann::json record = nlohmann::json::parse(record_json ? record_json : "", nullptr, false);
  if (record.is_discarded() || !record.is_object()) return "Invalid drive record";
  record.erase("bucketStorageClasses");
  std::map<std::string, std::string> options;
  std::string error;
  if (!record_options(record, options, error)) return error;
  options["type"] = "s3";
  options["boldsync"] = "s3";
  try {
    S3Connection connection;
    connection.options = options;
    connection.finish_setup();
    {
      std::lock_guard<std::recursive_mutex> lock(connection.auth_mutex);
      connection.secret_key = secret_key ? secret_key : "";
    }
    return connection.test_connection();
  } catch (const std::exception& e) {
    return e.what();
  }
}

void run_instance(std::vector<std::string> args, std::shared_ptr<QuitFlag> flag,
                  std::shared_ptr<QuitFlag> previous) {
  // A restarted drive's new instance waits until the old one has let go of the drive (its
  // mount point, its store): started at once, it found the drive still running and gave up.
  for (int i = 0; previous && i < kStopChecks && previous->state.load() != QuitFlag::kFinished; ++i) {
    std::this_thread::sleep_for(kStopCheckInterval);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  real_main(static_cast<int>(argv.size()), argv.data(), flag.get());
  // Also an instance that gave up (a refused sign-in, say) has ended: a restart of the drive
  // with new settings must not wait for it.
  flag->state.store(QuitFlag::kFinished);
  --instances_running;
}

}  // namespace

int engine_instances_running() { return instances_running.load(); }

std::shared_ptr<QuitFlag> quit_flag(const std::string& drive_id) {
  std::lock_guard<std::mutex> lock(quit_map_mutex);
  auto it = quit_map().find(drive_id);
  return it == quit_map().end() ? nullptr : it->second;
}

std::string prompt_reply() {
  std::lock_guard<std::mutex> lock(prompt_reply_mutex);
  return prompt_reply_text();
}

void set_prompt_reply(const std::string& answer) {
  std::lock_guard<std::mutex> lock(prompt_reply_mutex);
  prompt_reply_text() = answer;
}

void send_activity(const std::string& message) {
  if (fmfs_message_callback callback = activity_callback.load()) {
    callback(message.c_str(), static_cast<unsigned long>(message.size()));
  }
}

void updateWorkQueue(std::vector<RepoObject>) {}
void connectProgress(std::string) {}

}  // namespace fm

using fm::QuitFlag;

namespace {

// Starts an instance of the drive on a thread of its own, after `previous` (if any) has finished.
void start_instance(const std::string& id, std::shared_ptr<QuitFlag> previous) {
  std::vector<std::string> args{"fmfs", "--mount", id, "--foreground", "--boldsync"};
  auto flag = std::make_shared<QuitFlag>();
  try {
    ++fm::instances_running;  // counted before the thread runs, so a caller never misses it
    std::thread engine;
    try {
      engine = std::thread(fm::run_instance, std::move(args), flag, std::move(previous));
    } catch (...) {
      --fm::instances_running;
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(fm::quit_map_mutex);
      fm::quit_map()[id] = flag;
    }
    engine.detach();
  } catch (const std::system_error& e) {
    CLOG(INFO, "http") << "Cannot start drive " << id << ": " << e.what();
  }
}

}  // namespace

extern "C" void startup(const char* drive_id) { start_instance(drive_id ? drive_id : "", nullptr); }

extern "C" void shutdownDrive(const char* drive_id) {
  // The flag is taken now, not when the stop thread runs: a startup that follows at once
  // (restartDrive) must not have its new instance stopped instead of the old one.
  std::shared_ptr<QuitFlag> flag = fm::quit_flag(drive_id ? drive_id : "");
  if (!flag) return;
  // A finished instance keeps its 2.
  int running = QuitFlag::kRunning;
  flag->state.compare_exchange_strong(running, QuitFlag::kStopRequested);
  // A question the instance is waiting on ends with the empty answer.
  std::string engine_id = flag->engine_id();
  if (!engine_id.empty()) fm::prompt_answers::close(engine_id);
  try {
    // Waits for the instance to finish, for about 1000 s at most.
    std::thread([flag] {
      for (int i = 0; i < fm::kStopChecks; ++i) {
        if (flag->state.load() == QuitFlag::kFinished) break;
        std::this_thread::sleep_for(fm::kStopCheckInterval);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Nothing waits then; the instance stops all the same.
  }
}

void fm::restart_drive_as(const std::string& old_id, const std::string& new_id) {
  std::shared_ptr<QuitFlag> previous = fm::quit_flag(old_id);
  shutdownDrive(old_id.c_str());
  start_instance(new_id, std::move(previous));
}

extern "C" void restartDrive(const char* drive_id) {
  const std::string id = drive_id ? drive_id : "";
  fm::restart_drive_as(id, id);
}

extern "C" void promptReply(const char* answer) {
  std::string text = answer ? answer : "";
  fm::set_prompt_reply(text);
  fm::prompt_answers::reply(text);
}

extern "C" void setActivityCallback(fmfs_message_callback callback) {
  fm::activity_callback = callback;
}

extern "C" void setPromptCallback(fmfs_message_callback callback) {
  fm::set_prompt_callback(callback);
}

extern "C" char* test_connection(const char* drive_record_json, const char* secret_key) {
  return fm::owned_copy(fm::run_connection_test(drive_record_json, secret_key));
}

extern "C" void fmfs_free_string(char* text) { std::free(text); }
