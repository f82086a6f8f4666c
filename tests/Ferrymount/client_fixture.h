// What the message client's tests share: a recording domain manager, the stand-in engine as a
// process of its own, and a recorder of completions.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "platform/fileprovider/manager.h"

namespace fmtest {

// A domain manager that records what it is asked; the domain is registered unless told otherwise,
// and disconnect and reconnect fail with `failure` when it is set.
class RecordingManager : public fm::fileprovider::ManagerBackend {
 public:
  using Error = fm::fileprovider::Error;
  std::optional<Error> add_domain(const fm::fileprovider::Domain&) override { return std::nullopt; }
  std::optional<Error> remove_domain(const fm::fileprovider::DomainIdentifier&) override { return std::nullopt; }
  fm::fileprovider::Result<std::vector<fm::fileprovider::Domain>> domains() override;
  std::optional<Error> disconnect(const fm::fileprovider::DomainIdentifier& domain, const std::string& reason,
                                  fm::fileprovider::DisconnectionOptions options) override;
  std::optional<Error> reconnect(const fm::fileprovider::DomainIdentifier& domain) override;
  fm::fileprovider::Result<std::filesystem::path> temporary_directory(const fm::fileprovider::DomainIdentifier&) override {
    return Error::posix(ENOSYS);
  }
  fm::fileprovider::Result<std::filesystem::path> user_visible_url(const fm::fileprovider::DomainIdentifier&,
                                                                   const fm::fileprovider::ItemIdentifier&) override {
    return Error::posix(ENOSYS);
  }
  std::optional<Error> signal_enumerator(const fm::fileprovider::DomainIdentifier&,
                                         const fm::fileprovider::ItemIdentifier&) override {
    return std::nullopt;
  }
  std::optional<Error> signal_error_resolved(const fm::fileprovider::DomainIdentifier&, const Error&) override {
    return std::nullopt;
  }
  fm::fileprovider::Result<std::pair<fm::fileprovider::ItemIdentifier, fm::fileprovider::DomainIdentifier>>
  identifier_for_user_visible_file(const std::filesystem::path&) override {
    return Error::posix(ENOSYS);
  }
  fm::fileprovider::Result<std::vector<std::pair<std::string, int>>> services(const std::filesystem::path&) override {
    return Error::posix(ENOSYS);
  }

  int disconnects();
  int reconnects();
  // Waits until the counts reach at least these values.
  bool wait_for(int disconnects, int reconnects, std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::mutex mutex;
  std::condition_variable changed;
  bool registered = true;
  std::optional<Error> failure;
  std::vector<std::string> reasons;
  std::vector<bool> temporary;
  int disconnect_count = 0;
  int reconnect_count = 0;
};

// Installs a RecordingManager as this process's manager for the life of the object.
std::shared_ptr<RecordingManager> install_recording_manager();

// The stand-in engine (ferrymount_test_engine) serving one engine id.
class TestEngine {
 public:
  TestEngine(std::string engine_id, std::filesystem::path record_file);
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  void kill_hard();  // SIGKILL, and waits for the process
  // Every request received so far: (msgid, data) and the late answers ({"answer": ...}).
  std::vector<nlohmann::json> records() const;
  // Waits until at least n lines have been recorded.
  bool wait_for_records(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  const std::string& engine_id() const { return engine_id_; }

 private:
  std::string engine_id_;
  std::filesystem::path record_;
  pid_t pid_ = -1;
};

// Whether someone serves the drive's server port.
bool serving(const std::string& engine_id);
// A fresh engine id (upper-case UUID text, as drives have).
std::string new_engine_id();

// Collects the calls of completions, from any thread. Held by shared_ptr: the completions keep it
// alive, since a request may end after its test.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  struct Call {
    std::string text;
    ferrymount::ReplyError error;
  };
  void add(std::string text, ferrymount::ReplyError error);
  // A completion that records and returns `keep_open` while the reply is a progress reply.
  ferrymount::FmMessages::TextCompletion text();
  ferrymount::FmMessages::MultiReplyCompletion multi();
  ferrymount::FmMessages::DeleteCompletion deletion();
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Call> calls();
  std::size_t count();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

bool is_unreachable(const ferrymount::ReplyError& error);

}  // namespace fmtest
