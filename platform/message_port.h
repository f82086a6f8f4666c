// Named message ports between the engine, the application and the File Provider extension.
//
// A local port serves a name: it receives messages (a 32-bit id and bytes) and hands each to its
// callback on the dispatch queue it is scheduled on; what the callback returns goes back to a sender
// that waits for an answer. A remote port is a connection to the local port of that name, made only
// while someone serves the name. One process may hold several remote ports to one name; each is a
// connection of its own, and the messages of one connection reach the callback in the order they
// were sent (those of different connections may be handled at the same time on a concurrent queue).
//
// Transport: Unix stream sockets in the private runtime folder (fm::folders::runtime(), mode 0700),
// one socket file per name (socket_path() is the only place that maps names to files). The owner
// of a name holds an exclusive lock on "<socket file>.lock", so a second live owner is refused and
// the socket file of a dead owner is replaced by the next one. Both ends check the peer with
// SO_PEERCRED: a peer of another user is disconnected at once.
//
// Wire format (both ends on one machine, so integers are in the host's byte order): frames of a
// 24-byte header, then `length` bytes of data.
//   uint16 magic 0xF17E | uint16 kind | int32 message id | uint64 sequence | uint64 length
// kind 1 is a one-way message, 2 a message that waits for an answer, 3 the answer with data, 4 the
// answer without data. An answer carries the sequence number of its message; the sender numbers its
// messages on each connection. A frame that breaks these rules ends the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fm {

class DispatchQueue;

// The result of MessagePort::send; the numbers are those every caller compares against.
enum class MessagePortStatus : std::int32_t {
  success = 0,
  send_timeout = -1,     // the message did not leave within the send timeout
  receive_timeout = -2,  // no answer within the receive timeout
  invalid = -3,          // the port was not valid (or is not a remote port)
  transport_error = -4,  // the message is too large, or the connection failed in another way
  became_invalid = -5,   // the port became invalid during the call (its owner went away)
};
const char* to_string(MessagePortStatus status);

class MessagePort {
 public:
  // Called with each message's id and data. The data is the callback's own: it may keep it (a
  // large message is handed over as it was read, never copied) or look at it during the call only.
  // What it returns is the answer to a sender that waits for one (ignored for one-way messages).
  using Callback = std::function<std::optional<std::string>(std::int32_t msgid, std::string&& data)>;
  using InvalidationCallback = std::function<void()>;
  using Timeout = std::chrono::duration<double>;  // seconds

  static constexpr std::size_t max_message_size = std::size_t{256} << 20;
  static constexpr std::uint16_t wire_magic = 0xF17E;

  // Serves `name`. Fails (nullptr, with the reason in *error) when the name is served by a live
  // port already, in this process or another, or when the socket cannot be made. Messages are
  // accepted once the port is scheduled on a queue (set_dispatch_queue).
  static std::shared_ptr<MessagePort> create_local(const std::string& name, Callback callback,
                                                   std::string* error = nullptr);
  // Connects to the port serving `name`. Fails at once (nullptr) when nobody serves it.
  static std::shared_ptr<MessagePort> create_remote(const std::string& name, std::string* error = nullptr);

  // The socket file of a port name: names of up to 40 characters from [A-Za-z0-9._-] keep their
  // text ("n-<name>"); any other name becomes "h-" and 32 hex digits of its SHA-256, so the path
  // stays far below the 108 bytes a socket address holds and no name can point outside the folder.
  static std::filesystem::path socket_path(const std::string& name);

  // Releasing a port invalidates it, without calling its invalidation callback.
  ~MessagePort();
  MessagePort(const MessagePort&) = delete;
  MessagePort& operator=(const MessagePort&) = delete;

  const std::string& name() const;
  bool is_remote() const;
  bool is_valid() const;

  // Local port: the queue its callbacks run on. The first queue set schedules the port; later calls
  // change nothing. On a concurrent queue each connection's messages are handled on one of its
  // threads in turn; on a serial queue (the main queue) all of them go through that queue.
  // Both kinds: the queue the invalidation callback runs on (else the global default queue).
  void set_dispatch_queue(std::shared_ptr<DispatchQueue> queue);

  // Called once when the port becomes invalid: for a remote port when the owner closes the port or
  // its process ends; for either kind when invalidate() is called. Set on a port that is already
  // invalid, it is called at once.
  void set_invalidation_callback(InvalidationCallback callback);

  // Closes the port: a local port gives up its name and disconnects its senders; callbacks not yet
  // started are dropped. Callbacks already running finish (this never waits for them).
  void invalidate();

  // Remote port only. Sends one message; with `reply` the call then waits up to receive_timeout for
  // the receiver's answer and stores it there (nullopt when the callback returned none). Without
  // `reply` the message is one-way. The send timeout bounds the time to hand the whole message to
  // the connection; a message cut off by it leaves the connection unusable, so the port is then
  // invalidated. Many threads may send on one port at once.
  MessagePortStatus send(std::int32_t msgid, std::string_view data, Timeout send_timeout, Timeout receive_timeout,
                         std::optional<std::string>* reply = nullptr);

  struct Core;

 private:
  explicit MessagePort(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace fm
