/*
 * Writes prompt lines to standard output and to the registered callback, masking any secret on
 * standard output only, and marks per key the connect failures that take_connect_failure later
 * reads and clears. prompt_user checks fmfs_v5 first, then takes its answer from the drive's
 * answer queue under boldsync or else from one line of standard input. Shell messages go through a
 * sender that is replaced under its own mutex and copied out before each call.
 */
#include "services/Nativity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "services/EngineState.h"
#include "services/PromptAnswers.h"

namespace fm {
namespace {

std::atomic<PromptCallback> registered_callback{nullptr};

// Keys whose value is a secret, and how much of the value stays visible ("port:token" keeps
// its port).
struct SecretKey {
  const char* key;
  bool keep_first_field;
};
// Each key includes its trailing colon, so its value starts right after it; mask_prompt_secrets
// masks only the first key in this order that the message contains.
constexpr SecretKey kSecretKeys[] = {
    {"FERRYMOUNT_UPDATE_ACCESS_TOKEN:", false},
    {"FERRYMOUNT_START_FMSHELL:", true},
};
constexpr char kHidden[] = "<hidden>";

}  // namespace

std::atomic<Nativity*> nativity{nullptr};

void set_prompt_callback(PromptCallback callback) { registered_callback = callback; }

PromptCallback prompt_callback() { return registered_callback.load(); }

// For "id:FERRYMOUNT_START_FMSHELL:4000:abc" the value starts after the key, and keep_first_field
// moves it past the next colon, giving "id:FERRYMOUNT_START_FMSHELL:4000:<hidden>"; everything
// after that point is replaced, not just one field.
std::string mask_prompt_secrets(const std::string& message) {
  for (const SecretKey& secret : kSecretKeys) {
    size_t at = message.find(secret.key);
    if (at == std::string::npos) continue;
    size_t value = at + std::char_traits<char>::length(secret.key);
    if (secret.keep_first_field) {
      size_t colon = message.find(':', value);
      // With no colon after the kept field, the whole value is hidden.
      if (colon == std::string::npos) return message.substr(0, value) + kHidden;
      value = colon + 1;
    }
    return message.substr(0, value) + kHidden;
  }
  return message;
}

Nativity::Nativity(std::string mount_path, std::string drive_id, FilesDB* store,
                   std::string favorites_file)
    : mount_path_(std::move(mount_path)),
      favorites_file_(std::move(favorites_file)),
      drive_id_(std::move(drive_id)),
      store_(store) {}

namespace {
std::mutex failures_mutex;
std::set<std::string>& connect_failures() {
  static auto* keys = new std::set<std::string>;  // never destroyed: engine threads may outlive main
  return *keys;
}
}  // namespace

bool Nativity::take_connect_failure(const std::string& key) {
  std::lock_guard<std::mutex> lock(failures_mutex);
  // erase returns how many keys it removed, so reading the mark and clearing it happen in one
  // locked step, and two callers never both see the same failure.
  return connect_failures().erase(key) != 0;
}

std::string Nativity::tell_ui(const std::string& key, const std::string& message) {
  send_prompt(key, message);
  return {};
}

void Nativity::send_prompt(const std::string& key, const std::string& message) {
  if (message.find("FERRYMOUNT_CONNECT_FAILURE") != std::string::npos ||
      message.find("FERRYMOUNT_CONNECT_OAUTHFAILURE") != std::string::npos) {
    std::lock_guard<std::mutex> lock(failures_mutex);
    connect_failures().insert(key);
  }
  // One sender at a time for the whole process: the callback runs under this lock.
  static std::mutex send_mutex;
  std::lock_guard<std::mutex> lock(send_mutex);
  std::string prefix = key + ":";
  // rfind at position 0 tests whether the message starts with the prefix, so a message that
  // already carries its key is not prefixed twice.
  std::string line = message.rfind(prefix, 0) == 0 ? message : prefix + message;
  std::string shown = mask_prompt_secrets(line);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (PromptCallback callback = registered_callback.load()) {
    callback(line.c_str(), static_cast<unsigned long>(line.size()));
  }
}

void Nativity::set_shell_sender(ShellSender sender) {
  std::lock_guard<std::mutex> lock(shell_sender_mutex_);
  shell_sender_ = std::move(sender);
}

void Nativity::nativity_send_message(const std::string& command, const nlohmann::json& value) {
  ShellSender sender;
  {
    std::lock_guard<std::mutex> lock(shell_sender_mutex_);
    // The sender is copied under the lock and called outside it, so a sender that calls
    // set_shell_sender does not deadlock on this non-recursive mutex.
    sender = shell_sender_;
  }
  if (sender) sender(command, value);
}

std::string Nativity::prompt_user(const std::string& question, const std::string& engine_id) {
  if (fmfs_v5.load()) return {};
  const std::string& id = engine_id.empty() ? drive_id_ : engine_id;
  // announce captures by reference; that is valid because it runs only before this call returns,
  // either here or inside ask.
  const auto announce = [&] { tell_ui(id, "FERRYMOUNT_PROMPT:" + question); };
  // ask registers the drive as waiting before announce runs, so an answer given at once is not
  // lost.
  if (fmfs_boldsync.load()) return prompt_answers::ask(id, announce);
  announce();
  return read_stdin_line();
}

std::string Nativity::prompt_password(const std::string& question, const std::string& engine_id) {
  if (fmfs_v5.load()) return {};
  // The question goes out, but nothing reads an answer here.
  tell_ui(engine_id.empty() ? drive_id_ : engine_id, "FERRYMOUNT_PROMPT_PASSWORD:" + question);
  return {};
}

std::string read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A read cut short by a signal is retried; any other error or the end of input ends the line
    // with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace fm
