// The prompt channel: one line of text per event ("<engine id>:<key>[:<value>]") written to
// standard output and handed to the prompt callback that the application registered.
// Messages that carry a secret reach the callback in full but standard output only masked.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace fm {

class FilesDB;

// Receives the bytes of one prompt message (UTF-8, followed by a NUL) and its length without the
// NUL; called synchronously on the sending thread. The text is valid only during the call.
using PromptCallback = void (*)(const char* text, unsigned long length);

void set_prompt_callback(PromptCallback callback);
PromptCallback prompt_callback();

class Nativity {
 public:
  Nativity(std::string mount_path, std::string drive_id, FilesDB* store, std::string favorites_file);
  Nativity(const Nativity&) = delete;
  Nativity& operator=(const Nativity&) = delete;

  // Sends one prompt message: key + ":" goes in front unless the message already starts with
  // it. Always returns the empty text; answers come from the drive's answer queue or stdin.
  std::string tell_ui(const std::string& key, const std::string& message);
  // Whether a connect failure ("FERRYMOUNT_CONNECT_FAILURE", "FERRYMOUNT_CONNECT_OAUTHFAILURE")
  // went out under the key since the last call; the mark is cleared. Lets the engine tell the
  // application why a sign-in failed when the backend itself did not.
  static bool take_connect_failure(const std::string& key);
  // Sends a prompt message without a drive's instance (standard output and the registered
  // callback), for failures before the drive's own channel exists.
  static void send_prompt(const std::string& key, const std::string& message);

  // Asks the user: sends "FERRYMOUNT_PROMPT:" + question and returns the answer, read from the
  // drive's answer queue inside the application and from one line of standard input on the
  // command line. The empty text while `fmfs_v5` is set (nothing is sent then), at the end of
  // input, or when the question is cancelled or the drive stops.
  // The question goes out under engine_id, the asking drive's id; without it, under this
  // instance's drive id (with several drives, the one started last).
  std::string prompt_user(const std::string& question, const std::string& engine_id = {});
  // Sends "FERRYMOUNT_PROMPT_PASSWORD:" + question and returns the empty text at once (unless
  // `fmfs_v5` is set, when nothing is sent); the answer reaches nobody through this call.
  std::string prompt_password(const std::string& question, const std::string& engine_id = {});
  int nativity_stdinserver() { return 0; }

  // Messages to the shell-integration client ({"command":..,"value":..}): the drive's
  // shell-integration server installs its sender; without one a message goes nowhere.
  using ShellSender = std::function<void(const std::string& command, const nlohmann::json& value)>;
  void set_shell_sender(ShellSender sender);
  void nativity_send_message(const std::string& command, const nlohmann::json& value);

  const std::string& drive_id() const { return drive_id_; }
  const std::string& mount_path() const { return mount_path_; }
  const std::string& favorites_file() const { return favorites_file_; }
  FilesDB* store() const { return store_; }

 private:
  std::string mount_path_;
  std::string favorites_file_;
  std::string drive_id_;
  FilesDB* store_ = nullptr;
  std::mutex shell_sender_mutex_;
  ShellSender shell_sender_;
};

// The instance every sender uses; none until the first drive has started. Each drive start
// replaces it; replaced instances stay alive.
extern std::atomic<Nativity*> nativity;

// The message with the value of a secret-bearing key ("FERRYMOUNT_UPDATE_ACCESS_TOKEN", ...)
// replaced by "<hidden>", as standard output and logs show it.
std::string mask_prompt_secrets(const std::string& message);

// One line of standard input without its line end; empty at the end of input. Reads byte by
// byte so nothing beyond the line is taken from the descriptor (prompt answers arrive there).
std::string read_stdin_line();

}  // namespace fm
