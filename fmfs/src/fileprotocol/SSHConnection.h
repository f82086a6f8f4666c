// The backend of SFTP drives: one TCP connection per drive with an SSH session and its SFTP
// channel (libssh2). Items are addressed by their path below the drive's remote folder. A
// large file read in turn also comes over a few extra connections for the time of its read
// (SSHParallelRead), since libssh2 decrypts on one core per connection.
//
// Sign-in tries, in this order, the methods that the drive allows and the server offers: the
// SSH agent, a private key file (inside the application only), keyboard-interactive and
// password. The server's host key is checked against the known-hosts file in the data folder:
// an unknown host is recorded on first use, a changed key is refused.
//
// Locks, always taken in this order: `session_mutex` (every use of the session), then
// `auth_mutex` (the whole of ensure_authorization), then `handle_mutex` (the open read handles);
// `socket_mutex_` (closing the socket against interrupt()) comes last, with nothing taken inside it.
// A keep-alive thread pings the server while a session exists and rebuilds a lost one; it ends
// with shutdown() or the destructor.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/Connection.h"

namespace fm {

class SSHParallelRead;

// Kind of a listing whose folder cannot be opened.
inline constexpr int kFolderUnavailableKind = 7;

// One remote file opened for reading. libssh2 keeps up to four times the size of a read call
// in flight, so reads that follow one another ask it for ever larger blocks (up to
// SSHConnection::kReadBlockMax); what the reader did not want yet waits in `staged`.
struct SFTPHandle {
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  // Where libssh2's next read begins; -1 when unknown (after a failed read), which asks for a seek.
  int64_t stream_at = 0;
  // Size of the next read call; 0 after a jump, when the reader's own length is asked.
  size_t read_size = 0;
  // Bytes from staged_at on, as the server sent them.
  std::vector<char> staged;
  int64_t staged_at = 0;
  size_t staged_length = 0;
  // Where the reads in turn that led up to stream_at began.
  int64_t run_from = 0;
  // The rest of a large file read in turn, coming over extra connections (see SSHParallelRead).
  std::unique_ptr<SSHParallelRead> parallel;
  // No extra connection could be opened for this file: it is not tried again.
  bool parallel_refused = false;

  SFTPHandle();
  ~SFTPHandle();
};

class SSHConnection : public Connection {
 public:
  // Bytes per write call of an upload.
  static constexpr size_t kUploadBlockSize = 30000;
  // Blocks handed to the server in one write call (up to 960,000 bytes in flight).
  static constexpr size_t kUploadBatchBlocks = 32;
  // Largest read call of a download: libssh2 keeps at most four of its channel windows
  // (LIBSSH2_CHANNEL_WINDOW_DEFAULT) of read requests in flight, which a read of one window fills.
  static constexpr size_t kReadBlockMax = LIBSSH2_CHANNEL_WINDOW_DEFAULT;
  static constexpr int64_t kCacheMaxFilesize = 500000000;
  static constexpr int64_t kCacheMaxSize = 900000000;
  static constexpr uint64_t kReportedSpace = 10000000000000ULL;
  static constexpr int kPassphraseQuestions = 3;
  static constexpr int kPasswordPasses = 3;
  // A file read in turn with at least kParallelMinSize bytes still to come, once kParallelAfter
  // bytes of it were read in turn, comes over kParallelConnections extra connections at once in
  // ranges of kParallelRangeSize bytes, at most kParallelWindow ranges ahead of the reader.
  static constexpr int64_t kParallelMinSize = 64LL << 20;
  static constexpr int64_t kParallelAfter = 1LL << 20;
  static constexpr int kParallelConnections = 4;
  static constexpr int64_t kParallelRangeSize = 4LL << 20;
  static constexpr size_t kParallelWindow = 8;

  SSHConnection();
  ~SSHConnection() override;

  void ensure_authorization() override;
  ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                std::string& cursor, std::vector<RepoObject>& out) override;
  ConnectionResult listdir(const std::string& path, const std::string& id,
                           std::vector<RepoObject>& out) override;
  // One name with one stat request: a link shows as what it leads to, as in a listing.
  bool can_lookup_item() override;
  ConnectionResult lookup_item(const std::string& folder, const std::string& folder_id,
                               const std::string& name, RepoObject& out, bool& found) override;
  ConnectionResult download(const std::string& path, const std::string& id, char* buffer,
                            int64_t offset, int64_t length, int64_t file_size,
                            int& bytes_read) override;
  void close(const std::string& path) override;
  ConnectionResult mkdir(const std::string& name, const std::string& parent, int mtime) override;
  ConnectionResult upload(const std::string& path, const std::string& id,
                          const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                          std::atomic<bool>* cancel) override;
  ConnectionResult rename(const std::string& src_path, const std::string& id,
                          const std::string& src_parent_id, const std::string& dst_path,
                          const std::string& dst_parent_id, bool is_dir) override;
  ConnectionResult unlink(const std::string& path, const std::string& id, bool is_dir) override;
  std::pair<uint64_t, uint64_t> usage() override;
  std::string root_object_id() override;
  void finish_setup() override;
  int64_t cache_max_filesize() override;
  int64_t cache_max_size() override;
  // The login and a stat of the drive's remote folder, which must be a folder.
  ConnectionResult check_connection() override;
  // Ends the keep-alive thread and closes the connection; later operations fail.
  void shutdown() override;

  // The read handle of the path, opened on first use and shared until close(); null when the
  // file cannot be opened. Call with `session_mutex` held and the session authorized.
  SFTPHandle* open(const std::string& path, const std::string& id, int64_t offset);

  // Reads [at, at + length) of the file on this connection's own read handle, without asking the
  // server for bytes past the range. The bytes read (fewer only where the file ends), or -1.
  int64_t read_range(const std::string& path, char* out, int64_t at, size_t length);
  // Stops the connection from another thread: a sign-in or a read under way fails at once (a
  // silent server cannot hold it) and no new session is made. shutdown() still closes it.
  void interrupt();
  // Extra connections read large files in turn; 0 reads them on this connection alone.
  int parallel_connections = kParallelConnections;
  int64_t parallel_min_size = kParallelMinSize;
  int64_t parallel_range_size = kParallelRangeSize;
  size_t parallel_window = kParallelWindow;
  // Extra connections signed in for the open read of the path (0 when none), once every one
  // has tried; for tests.
  int parallel_connected(const std::string& path);

  // The remote path of an engine path: the remote root followed by the path, without "//".
  std::string remote_path(const std::string& path) const;

  // Answers the server's keyboard-interactive prompts (libssh2 callback; abstract points to the
  // session's user pointer, this connection).
  static void kbd_callback(const char* name, int name_len, const char* instruction,
                           int instruction_len, int num_prompts,
                           const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                           LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract);

  // The known-hosts file shared by every SFTP drive (in the data folder).
  static std::string known_hosts_path();

  std::string remote_root;
  std::vector<std::string> auth_methods;
  std::string port = "22";
  // Time between two keep-alive messages; shorter in tests.
  std::atomic<std::chrono::milliseconds> keep_alive_interval{std::chrono::seconds(30)};

  std::recursive_mutex session_mutex;
  std::mutex auth_mutex;

  // True while the keep-alive thread runs (for tests of shutdown).
  bool keep_alive_running() const { return keep_alive_running_.load(); }

 private:
  enum class Auth { success, failed, restart };

  // A new connection to the same server as this one, to sign in with the secrets this one
  // signed in with: it never asks the user nor tells the user anything, and has no keep-alive.
  std::unique_ptr<SSHConnection> extra_connection();
  // Starts reading the rest of the file over extra connections when the read at `at` goes on
  // reading in turn a file large enough; call with `session_mutex` held.
  void maybe_read_in_parallel(SFTPHandle& file, const std::string& path, int64_t at, int64_t file_size);
  // Tells the user, except on an extra connection, whose failures the download hides.
  void report(const std::string& message);

  bool connect_socket();
  bool check_host_key();
  bool authenticate(const std::string& user);
  Auth try_agent(const std::string& user, const std::string& first_list);
  Auth try_public_key(const std::string& user, const std::string& first_list);
  Auth try_keyboard_interactive(const std::string& user, const std::string& first_list);
  Auth try_password(const std::string& user, const std::string& first_list);
  bool list_changed(const std::string& user, const std::string& first_list);
  // The methods the server offers the user now, comma-separated; null when it sends no list.
  const char* server_auth_list(const std::string& user);
  std::string ask_key_passphrase(const std::string& key_path);
  void fail_session(const std::string& reason);
  // Frees the SFTP channel, the read handles, the session and the socket.
  void drop_session();
  // True when the session's last error means the connection itself is gone.
  bool session_lost() const;
  // Runs op (which returns a result) with the session authorized; when it fails because the
  // connection was lost, reconnects and runs it once more. Holds `session_mutex`.
  template <typename Op>
  ConnectionResult with_session(Op op);
  void keepAliveThread();
  unsigned long sftp_status() const;
  // The failure of a change the server just turned down: refused for good when the account may
  // not make it (asking again is refused again), a plain failure otherwise.
  ConnectionResult change_failure() const;
  // Moves a file over another: a plain rename, or where the server refuses to replace an
  // existing file, the old file set aside, the new one moved in and the old one removed (put
  // back when the move fails). Call with `session_mutex` held.
  bool replace_file(const std::string& from, const std::string& to);

  int socket_fd = -1;  // changed under socket_mutex_ only
  std::mutex socket_mutex_;
  const unsigned char* host_fingerprint = nullptr;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  // Counts the sessions made: a write handle opened under one session is never used in another.
  uint64_t session_generation = 0;
  char* last_auth_list = nullptr;  // the session's latest answer to the list question

  // The secrets of the latest sign-in, kept in memory only so that extra connections sign in
  // without asking again; guarded by `auth_mutex`. On an extra connection, the only secrets.
  struct Secrets {
    std::string password;    // answered to a password (or keyboard-interactive password) question
    std::string passphrase;  // of the private key file
  };
  Secrets secrets_;
  std::string kbd_password_;  // the password given in the running keyboard-interactive exchange
  bool extra_ = false;

  std::mutex handle_mutex;  // guards handles; taken inside session_mutex
  std::map<std::string, std::unique_ptr<SFTPHandle>> handles;

  std::thread keep_alive_thread;
  std::mutex keep_alive_mutex;  // guards the wait of the keep-alive thread only
  std::condition_variable keep_alive_wake;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> has_session_{false};
  std::atomic<bool> keep_alive_running_{false};
};

}  // namespace fm
