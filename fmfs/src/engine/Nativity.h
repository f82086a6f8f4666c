// The prompt channel: one line of text per event ("<engine id>:<key>[:<value>]") written to
// standard output and handed to the prompt callback that the application registered.
// Messages that carry a secret reach the callback in full but standard output only masked.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace fm {

class FilesDB;

// Receives the bytes of one prompt message and its length; called on the sending thread.
using PromptCallback = void (*)(const char* text, int length);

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

  const std::string& drive_id() const { return drive_id_; }

 private:
  std::mutex mutex_;  // serialises sends; the callback runs under it
  std::string mount_path_;
  std::string favorites_file_;
  std::string drive_id_;
  FilesDB* store_ = nullptr;
};

// The instance every sender uses; none until the first drive has started. Each drive start
// replaces it; replaced instances stay alive.
extern std::atomic<Nativity*> nativity;

// The message with the value of a secret-bearing key ("FERRYMOUNT_UPDATE_ACCESS_TOKEN", ...)
// replaced by "<hidden>", as standard output and logs show it.
std::string mask_prompt_secrets(const std::string& message);

}  // namespace fm
