/*
 * Runs the shell-integration server of one drive. start binds a loopback port, announces it with a
 * fresh token and runs serve on its own thread. serve takes connections through a Doorway, signs
 * in those whose first line is the token, and gives each a worker thread running serve_client,
 * which splits the bytes into lines for handle_line and handle_command. Answers and broadcasts go
 * through send_to under each client's write_mutex, while clients_, observed_ and prompt_reply_ are
 * shared under mutex_. stop sets stopping_, writes to the wake pipe, then joins the serving thread
 * and every worker.
 */
#include "engine/ShellServer.h"

#include <arpa/inet.h>
#include <easylogging++.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/utils.h"
#include "platform/local_peer.h"
#include "services/EngineState.h"
#include "services/Nativity.h"

namespace fm {

namespace {

// When utf8proc gives no result the text is returned unchanged; the buffer utf8proc allocates is
// freed here.
std::string normalized(const std::string& text, bool compose) {
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.c_str());
  utf8proc_uint8_t* out = compose ? utf8proc_NFC(in) : utf8proc_NFD(in);
  if (!out) return text;
  std::string result(reinterpret_cast<char*>(out));
  std::free(out);
  return result;
}

// The lengths are compared first, then the bytes with CRYPTO_memcmp, whose running time does not
// depend on where the bytes differ.
bool same_token(const std::string& line, const std::string& token) {
  return line.size() == token.size() && CRYPTO_memcmp(line.data(), token.data(), token.size()) == 0;
}

void shell_log(const std::string& text) { CLOG(INFO, "http") << text; }
void log_info(const std::string& text) { CLOG(INFO, "info") << text; }

}  // namespace

ShellServer::ShellServer(std::string mount_path, std::string drive_id, FilesDB* store)
    : mount_path_(std::move(mount_path)), drive_id_(std::move(drive_id)), store_(store) {}

ShellServer::~ShellServer() { stop(); }

// For example, a found row with sync_state 2 gives 1 and one with 1 gives 3; a missing row or any
// other state gives 2.
int ShellServer::icon_code(bool found, int sync_state) {
  if (found && sync_state == 2) return 1;
  if (found && sync_state == 1) return 3;
  return 2;
}

bool ShellServer::start(int first_port) {
  // Refuses to start while fmfs_v5 is set or while a serving thread is already running.
  if (fmfs_v5.load() || thread_.joinable()) return false;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    log_info("ERROR opening socket");
    return false;
  }
  int one = 1;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log_info("SO_REUSEADDR failed");
  }
  // The value 0 means no port was bound. The loop starts at kFirstPort or higher, so port 0 is
  // never tried; a first_port of 100, for example, starts at 34001.
  int bound = 0;
  for (int p = std::max(first_port, kFirstPort); p <= kLastPort && bound == 0; ++p) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(p));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) bound = p;
  }
  // The pipe is made only after listen succeeds; on any failure the listener is closed and nothing
  // is announced.
  if (bound == 0 || ::listen(listener, kBacklog) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    log_info("shell integration: no port from " + std::to_string(first_port) + " to " +
             std::to_string(kLastPort) + " can be served");
    ::close(listener);
    return false;
  }
  token_ = random_string(kTokenLength);
  port_ = bound;
  Nativity::send_prompt(drive_id_,
                        "FERRYMOUNT_START_FMSHELL:" + std::to_string(bound) + ":" + token_);
  shell_log("In nativity server");
  // From here the serving thread owns the listener and closes it when it ends.
  thread_ = std::thread([this, listener] { serve(listener); });
  return true;
}

void ShellServer::stop() {
  if (!thread_.joinable()) return;
  // stopping_ is set before the byte is written so that each loop ends once it is woken.
  // serve_client's poll on wake_[0] sees the byte and breaks out without reading it.
  stopping_ = true;
  const char byte = 0;
  [[maybe_unused]] ssize_t w = ::write(wake_[1], &byte, 1);
  thread_.join();
  // Once the serving thread has ended no new workers can appear, so the remaining ones are all
  // joined before the pipe is closed.
  reap_workers(true);
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

// One connection. The socket is closed with the last reference, so a sender that still holds
// the client never writes to a number the system has given to another connection.
struct ShellServer::Client {
  explicit Client(int socket) : fd(socket) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const int fd;
  // Set only for clients whose token line matched; send_message writes only to these.
  std::atomic<bool> authenticated{false};
  std::mutex write_mutex;  // one message is written whole before the next
};

// Joins the finished workers, or every worker when all is set; in that case the join waits until
// each worker's client loop has ended.
void ShellServer::reap_workers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ShellServer::serve(int listener) {
  // Connections that have not sent their token line yet hold no thread.
  local_peer::Doorway doorway(listener, wake_[0], std::chrono::milliseconds(kTokenWaitMs), kMaxNewcomers);
  // Signed-in clients waiting for a thread, with the bytes that came after their token.
  std::deque<std::pair<std::shared_ptr<Client>, std::string>> signed_in;
  // A client that sends the token is signed in, any other is let go.
  const auto judge = [&](local_peer::Doorway::Waiting& w, local_peer::Doorway::Clock::time_point) {
    using Verdict = local_peer::Doorway::Verdict;
    // Without a newline the bytes are kept only while they could still be the token: with a
    // 16-character token, 17 bytes and no newline are dropped.
    const size_t nl = w.bytes.find('\n');
    if (nl == std::string::npos) return w.bytes.size() <= token_.size() ? Verdict::keep : Verdict::drop;
    if (!same_token(w.bytes.substr(0, nl), token_)) return Verdict::drop;
    // Verdict::taken hands the socket over to the Client, whose destructor closes it.
    auto client = std::make_shared<Client>(w.fd);
    client->authenticated = true;
    signed_in.emplace_back(std::move(client), w.bytes.substr(nl + 1));
    return Verdict::taken;
  };
  const auto prepare = [](int socket) {
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  };
  while (!stopping_) {
    // Finished workers are reaped first, so workers_.size() counts only busy threads when deciding
    // whether another client fits under kMaxClients.
    reap_workers(false);
    while (!signed_in.empty() && workers_.size() < kMaxClients) {
      std::shared_ptr<Client> client = std::move(signed_in.front().first);
      std::string rest = std::move(signed_in.front().second);
      signed_in.pop_front();
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The worker holds its own shared_ptr to the client, so the socket stays open until the
      // thread ends; done is set under mutex_.
      workers_.push_back({std::thread([this, client, rest = std::move(rest), done] {
                            serve_client(client, rest);
                            std::lock_guard lock(mutex_);
                            *done = true;
                            worker_done_.notify_all();
                          }),
                          done});
    }
    // While clients are waiting for a thread, the turn times out after kFileIdPollMs so that the
    // loop rechecks for freed slots; otherwise it waits for events without a limit.
    const local_peer::Doorway::Turn turn = doorway.turn(signed_in.empty() ? -1 : kFileIdPollMs, judge, prepare);
    if (turn == local_peer::Doorway::Turn::stopped) break;
    if (turn == local_peer::Doorway::Turn::failed) {
      shell_log("ERROR on accept");
      break;
    }
  }
  // Signed-in clients that never got a thread go with the server (their sockets close with them).
  signed_in.clear();
  ::close(listener);
}

void ShellServer::serve_client(const std::shared_ptr<Client>& client, std::string buffer) {
  {
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
  }
  bool keep = true;
  // The first pass reads nothing and handles only the bytes that came after the token.
  for (bool first = true; keep && !stopping_; first = false) {
    if (!first) {
      pollfd fds[2] = {{client->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The loop stops when poll fails or when the wake pipe becomes readable.
      if (ready <= 0 || fds[1].revents) break;
      char chunk[4096];
      ssize_t got = ::recv(client->fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the client went, the connection failed, or it was dropped
      buffer.append(chunk, static_cast<size_t>(got));
    }
    // Complete lines are handled; an incomplete one waits for the rest of its bytes.
    size_t start = 0;
    for (size_t nl; keep && (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      keep = handle_line(client, buffer.substr(start, nl - start));
    }
    buffer.erase(0, start);
    // If more than kMaxLine bytes remain with no newline, the client is let go.
    if (buffer.size() > kMaxLine) break;
  }
  ::shutdown(client->fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  clients_.remove(client);
}

bool ShellServer::handle_line(const std::shared_ptr<Client>& client, const std::string& line) {
  // Parsing does not throw. Malformed JSON, values that are not objects, and lines without a
  // string command or a value are all ignored, and the client stays connected.
  nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return true;
  auto command = message.find("command");
  auto value = message.find("value");
  if (command == message.end() || !command->is_string() || value == message.end()) return true;
  // Exceptions from a value of the wrong type, raised by get or at, are logged and the line is
  // ignored.
  try {
    handle_command(client, command->get<std::string>(), *value);
  } catch (const std::exception& e) {
    shell_log(std::string("shell integration: line ignored: ") + e.what());
  }
  return true;
}

bool ShellServer::relative_path(const std::string& full, std::string& relative) const {
  std::string path = full;
  // Backslashes are treated as separators, the same as slashes.
  std::replace(path.begin(), path.end(), '\\', '/');
  // Inside means the mount path itself or below it: "/mnt/Drive2" is not inside "/mnt/Drive".
  if (path.compare(0, mount_path_.size(), mount_path_) != 0) return false;
  if (path.size() > mount_path_.size() && path[mount_path_.size()] != '/') return false;
  std::string rest = path.substr(mount_path_.size());
  // With mount path /mnt/Drive, "/mnt/Drive/a/b" gives "/a/b" and "/mnt/Drive" gives "", while
  // "/mnt/Drive/a/../b" is refused at its ".." component.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    if (rest.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  relative = std::move(rest);
  return true;
}

void ShellServer::handle_command(const std::shared_ptr<Client>& client, const std::string& command,
                                 const nlohmann::json& value) {
  // Answers go to the client that asked.
  auto answer = [&](const std::string& name, const nlohmann::json& content) {
    // No answer is written while fmfs_v5 is set.
    if (!fmfs_v5.load()) send_to(*client, message_text(name, content));
  };
  std::string relative;
  if (command == "getFileIconId") {
    const std::string full = value.get<std::string>();
    // The drive folder itself gets no icon.
    if (!relative_path(full, relative) || relative.empty() || relative == "/") return;
    // Only paths that both normal forms leave unchanged are looked up.
    if (normalized(full, false) != normalized(full, true)) return;
    auto [found, row] = store_->get(relative, "FILES");
    answer("setFileIcons", {{full, icon_code(found, row.sync_state)}});
  } else if (command == "getFileId") {
    const std::string full = value.get<std::string>();
    if (!relative_path(full, relative)) return;
    // An item created here has a temporary id until its upload is confirmed. The wait ends
    // as soon as the client goes: nobody is left to answer.
    for (int waited = 0; waited <= kFileIdWaitMs && !stopping_; waited += kFileIdPollMs) {
      auto [found, row] = store_->get(relative, "FILES");
      if (found && row.id.find("__fytemp__") == std::string::npos) {
        answer("setFileId", {{full, row.id}, {"isdir", row.isdir ? 1 : 0}});
        return;
      }
      pollfd fds[2] = {{client->fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
      // POLLRDHUP on the client reports its hang-up and the wake pipe reports a stop; either one
      // ends the wait without an answer.
      if (::poll(fds, 2, kFileIdPollMs) > 0 && (fds[0].revents || fds[1].revents)) return;
    }
  } else if (command == "promptReply") {
    std::lock_guard lock(mutex_);
    prompt_reply_ = value.get<std::string>();
  } else if (command == "setOnlineStatus") {
    const std::string status = value.get<std::string>();
    shell_log("Setting online mode: " + status);
    // Any other status is logged and changes nothing.
    if (status == "online") fmfs_offline_chosen = 0, fmfs_online = 1;
    if (status == "offline") fmfs_offline_chosen = 1, fmfs_online = 0;
  } else if (command == "setSyncStateOffline" || command == "setSyncStateOnline") {
    const auto& files = value.at("files");
    if (!files.is_array() || files.empty()) return;
    // Only the first path in files is used.
    if (!relative_path(files.at(0).get<std::string>(), relative)) return;
    // One form for marking and clearing, so a mark can always be cleared.
    relative = normalized(relative, true);
    const bool offline = command == "setSyncStateOffline";
    shell_log((offline ? "Marking for offline: " : "Marking for on: ") + relative);
    store_->setSyncState(relative, offline);
  } else if (command == "startObservingFolder") {
    std::lock_guard lock(mutex_);
    observed_.insert(value.get<std::string>());
  } else if (command == "endObservingFolder") {
    std::lock_guard lock(mutex_);
    observed_.erase(value.get<std::string>());
  }
}

std::string ShellServer::message_text(const std::string& command, const nlohmann::json& value) {
  nlohmann::json message = nlohmann::json::object();
  message["command"] = command;
  message["value"] = value;
  // The output is compact, and invalid UTF-8 in strings is replaced rather than thrown on.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\r\n";
}

bool ShellServer::send_to(Client& client, const std::string& text) {
  // write_mutex is held for the whole message, so sends from other threads never interleave with
  // it.
  std::lock_guard lock(client.write_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT lets the deadline
    // bound the wait through the poll below.
    ssize_t n = ::send(client.fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{client.fd, POLLOUT, 0};
      // A poll that times out still loops back, and the next send then finds no time left, which
      // disconnects the client. A send that returns 0 bytes, or fails with any other error, goes
      // straight to shutdown.
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) >= 0) continue;
      shell_log("shell integration: a client that takes no messages is disconnected");
    }
    // Its serving thread sees the connection end and lets it go.
    ::shutdown(client.fd, SHUT_RDWR);
    return false;
  }
  return true;
}

int ShellServer::send_message(const std::string& command, const nlohmann::json& value) {
  if (fmfs_v5.load()) return 0;
  const std::string text = message_text(command, value);
  // The targets are copied under mutex_ and written to after it is released, so a slow client
  // never holds the lock that serve_client needs to add or remove clients.
  std::list<std::shared_ptr<Client>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& client : clients_) {
      if (client->authenticated) targets.push_back(client);
    }
  }
  bool any = false;
  // send_to comes first in the expression, so every client is sent to even after one send has
  // succeeded.
  for (const auto& client : targets) any = send_to(*client, text) || any;
  return any ? 0 : -1;
}

void ShellServer::refresh_path(std::string& path, int flag) {
  path = mount_path_ + "/" + path;
  // For example, path "a.txt" with flag 1 becomes mount path + "/a.txt" mapped to 1; a flag of 0
  // maps it to 2.
  send_message("setFileIcons", {{path, flag != 0 ? 1 : 2}});
}

std::set<std::string> ShellServer::observed_folders() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller reads it without holding mutex_.
  return observed_;
}

std::string ShellServer::prompt_reply() {
  std::lock_guard lock(mutex_);
  return prompt_reply_;
}

}  // namespace fm
