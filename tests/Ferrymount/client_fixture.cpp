#include "client_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/fileprovider/extension.h"
#include "platform/message_port.h"
#include "support/test_support.h"

namespace fmtest {

namespace fp = fm::fileprovider;
using namespace std::chrono_literals;

fp::Result<std::vector<fp::Domain>> RecordingManager::domains() {
  std::lock_guard lock(mutex);
  // With registered false no domain is listed, which is how a test makes domain operations find no
  // domain at all.
  if (!registered) return std::vector<fp::Domain>{};
  return std::vector<fp::Domain>{{"com.ferrymount.Ferrymount.FileProvider", ""}};
}

// Counts and records the reason and temporary flag before answering, so a disconnect is recorded
// even when `failure` makes it fail; an empty `failure` means success.
std::optional<fp::Error> RecordingManager::disconnect(const fp::DomainIdentifier&, const std::string& reason,
                                                      fp::DisconnectionOptions options) {
  std::lock_guard lock(mutex);
  ++disconnect_count;
  reasons.push_back(reason);
  temporary.push_back(options.temporary);
  changed.notify_all();
  return failure;
}

std::optional<fp::Error> RecordingManager::reconnect(const fp::DomainIdentifier&) {
  std::lock_guard lock(mutex);
  ++reconnect_count;
  changed.notify_all();
  return failure;
}

int RecordingManager::disconnects() {
  std::lock_guard lock(mutex);
  return disconnect_count;
}

int RecordingManager::reconnects() {
  std::lock_guard lock(mutex);
  return reconnect_count;
}

bool RecordingManager::wait_for(int d, int r, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate form returns true at once when the counts are already reached and ignores
  // spurious wakeups; false means the limit passed first.
  return changed.wait_for(lock, limit, [&] { return disconnect_count >= d && reconnect_count >= r; });
}

std::shared_ptr<RecordingManager> install_recording_manager() {
  auto manager = std::make_shared<RecordingManager>();
  fp::install_manager_backend(manager);
  return manager;
}

TestEngine::TestEngine(std::string engine_id, std::filesystem::path record_file)
    : engine_id_(std::move(engine_id)), record_(std::move(record_file)) {
  std::string program = std::string(std::getenv("FM_BINARY_DIR")) + "/tests/Ferrymount/ferrymount_test_engine";
  pid_ = spawn({program, engine_id_, record_.string()});
  EXPECT_GT(pid_, 0) << "cannot start " << program;
  // EXPECT rather than ASSERT: a failed start is reported, the object is still built, and the
  // destructor skips signalling when pid_ is not positive.
  EXPECT_TRUE(eventually([&] { return serving(engine_id_); }, 10s)) << "the test engine serves no port";
}

TestEngine::~TestEngine() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void TestEngine::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Marks the process gone so the destructor neither signals nor waits again.
  pid_ = -1;
}

std::vector<nlohmann::json> TestEngine::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions drops any line that is not complete JSON, such as one still being
    // written, instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool TestEngine::wait_for_records(std::size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return records().size() >= n; }, limit);
}

bool serving(const std::string& engine_id) {
  // True when a remote port of that name can be created, that is, when some process currently
  // serves it.
  return fm::MessagePort::create_remote(ferrymount::kServerPortPrefix + engine_id) != nullptr;
}

std::string new_engine_id() {
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(m);
  char text[40];
  const auto a = random(), b = random();
  // Fills the 8-4-4-4-12 hex groups from two 64-bit draws, with the first digit of the third and
  // fourth groups fixed by the format; the static generator is shared by every caller, hence the
  // lock.
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>((b >> 48) & 0xFFF), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

void Calls::add(std::string text, ferrymount::ReplyError error) {
  std::lock_guard lock(mutex_);
  calls_.push_back({std::move(text), std::move(error)});
  changed_.notify_all();
}

ferrymount::FmMessages::TextCompletion Calls::text() {
  return [self = shared_from_this()](const std::string& reply, const ferrymount::ReplyError& error) {
    // Capturing shared_from_this keeps the recorder alive for late replies, and needs the Calls
    // object to be owned by a shared_ptr.
    self->add(reply, error);
  };
}

ferrymount::FmMessages::MultiReplyCompletion Calls::multi() {
  return [self = shared_from_this()](const std::string& reply, const ferrymount::ReplyError& error) {
    self->add(reply, error);
    // Returns 1 while the reply text contains the progress status, spelled with exactly this
    // spacing, and 0 otherwise.
    return reply.find("\"status\": \"progress\"") != std::string::npos ? 1 : 0;
  };
}

ferrymount::FmMessages::DeleteCompletion Calls::deletion() {
  return [self = shared_from_this()](const ferrymount::ReplyError& error) {
    self->add("", error);
    return 0;
  };
}

bool Calls::wait_for(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

std::vector<Calls::Call> Calls::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t Calls::count() {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

bool is_unreachable(const ferrymount::ReplyError& error) {
  return error && error->domain == fp::file_provider_error_domain && error->code == fp::fp_error::server_unreachable;
}

}  // namespace fmtest
