// The shell-integration server of one drive: a TCP server on 127.0.0.1 that lets the file
// manager's extension ask for the state of files inside the mounted drive (badge icons, engine
// ids, keep-offline marks) and receive icon updates.
//
// Protocol: lines of UTF-8 ended by "\n". The first line a client sends is the access token,
// exactly; a client that sends anything else (or nothing within kTokenWaitMs) is disconnected.
// Paths name items inside the mount path; any other path, and one with a ".." component, is
// ignored.
// Every later line is one JSON object {"command":..,"value":..}. The server writes compact
// {"command":..,"value":..} objects, each followed by "\r\n".
//
// The port is the first that binds from kFirstPort to kLastPort; it and the token (16 hex
// characters from the system's random source) are announced to the application as the prompt
// message "FERRYMOUNT_START_FMSHELL:<port>:<token>" under the drive's id.
//
// Threads: one thread accepts clients and reads their token lines; each signed-in client is
// served on a thread of its own (at most kMaxClients at once; a further one waits until a thread
// is free), so a client that never sends its token takes no thread, and a silent signed-in
// client never holds up another. A connection from another account is closed as it is accepted, so other
// users never hold a thread or delay the owner's clients; a "getFileId" wait ends when its
// client goes. Messages go to every authenticated client and may be sent from any thread; one
// message is written whole before the next. A client that does not take a message within
// kSendWaitMs is disconnected, so a client that stops reading never holds up the sender.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace fm {

class FilesDB;

class ShellServer {
 public:
  static constexpr int kFirstPort = 34001;
  static constexpr int kLastPort = 35000;
  static constexpr int kTokenLength = 16;
  // Connections waiting to be taken (the system's own limit, when lower, applies): a burst
  // from another account is closed as fast as it comes, with room left for the owner's.
  static constexpr int kBacklog = 4096;
  // Time a new client has to send its token, and how many new clients may wait for theirs at
  // once (beyond, the one that has waited longest is let go). They hold no thread meanwhile.
  static constexpr int kTokenWaitMs = 1000;
  static constexpr size_t kMaxNewcomers = 1024;
  // Clients served at once.
  static constexpr size_t kMaxClients = 32;
  // Time a client has to take one message before it is disconnected.
  static constexpr int kSendWaitMs = 2000;
  // Longest line taken from a client; a longer one disconnects it.
  static constexpr size_t kMaxLine = 1 << 20;
  // How long "getFileId" waits for an item to get its final id, and how often it looks.
  static constexpr int kFileIdWaitMs = 30000;
  static constexpr int kFileIdPollMs = 500;

  ShellServer(std::string mount_path, std::string drive_id, FilesDB* store);
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // Binds the first free port from first_port to kLastPort, announces it and starts serving.
  // False (nothing announced) when no port can be bound or the server already started.
  bool start(int first_port = kFirstPort);
  // Disconnects the client and ends the server thread.
  void stop();
  int port() const { return port_.load(); }
  const std::string& token() const { return token_; }

  // Sends one message to every authenticated client: 0 when sent to at least one (or when
  // messages are off), -1 when there is no such client or every send failed.
  int send_message(const std::string& command, const nlohmann::json& value);
  // Sends "setFileIcons" with {mount path + "/" + path: 1 when flag, else 2}; path becomes the
  // full path.
  void refresh_path(std::string& path, int flag);

  std::set<std::string> observed_folders();
  std::string prompt_reply();

  // The badge code of a FILES row's sync state: 1 kept offline and present, 3 being fetched,
  // 2 otherwise.
  static int icon_code(bool found, int sync_state);

 private:
  struct Client;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve(int listener);
  // Serves one signed-in client until it goes or the server stops; `buffer` holds the bytes
  // that came after its token.
  void serve_client(const std::shared_ptr<Client>& client, std::string buffer);
  // Handles one complete line; false when the client must be disconnected.
  bool handle_line(const std::shared_ptr<Client>& client, const std::string& line);
  void handle_command(const std::shared_ptr<Client>& client, const std::string& command,
                      const nlohmann::json& value);
  // Writes the text whole to the client within kSendWaitMs; false (the client is disconnected)
  // when it cannot.
  bool send_to(Client& client, const std::string& text);
  static std::string message_text(const std::string& command, const nlohmann::json& value);
  // The path inside the drive ("/a/b", "" for the drive itself) of a full path, or false when
  // the path is not inside the mount path or has a ".." component.
  bool relative_path(const std::string& full, std::string& relative) const;
  void reap_workers(bool all);

  const std::string mount_path_;
  const std::string drive_id_;
  FilesDB* store_;
  std::string token_;
  std::atomic<int> port_{0};
  std::thread thread_;
  int wake_[2] = {-1, -1};  // a pipe that wakes the server thread to stop
  std::atomic<bool> stopping_{false};

  std::list<Worker> workers_;  // used by the accepting thread only, and by stop() after it ended

  std::mutex mutex_;  // guards the fields below; never held while a client is written to
  std::list<std::shared_ptr<Client>> clients_;
  std::condition_variable worker_done_;  // a client's thread has finished
  std::set<std::string> observed_;
  std::string prompt_reply_;
};

}  // namespace fm
