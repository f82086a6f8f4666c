// Connections between the application and the extension: each side exports an object with a
// declared interface and calls the other side's object through a proxy.
//
// A connection is one end of a Unix stream socket (in practice a socket pair made by an endpoint;
// the service host hands the application its end over the control socket). Messages are one-way
// calls, framed as a 4-byte little-endian length and a JSON object
//   {"selector": "configureWithConnections:", "args": [["Work|A1", "Home|B2"]]}
// Every received message is checked against the exported interface: an unknown selector, a wrong
// number of arguments, an argument of another type or an oversized frame closes the connection.
// A connection whose peer is another user is closed when it is resumed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fm::fileprovider::xpc {

enum class ArgType { string, integer, boolean, string_array };

// The methods an exported object offers, with the types of their arguments.
class Interface {
 public:
  Interface() = default;
  explicit Interface(std::string name) : name_(std::move(name)) {}

  Interface& method(const std::string& selector, std::vector<ArgType> args);
  // Longest string (and string-array element) accepted; arrays are bounded by max_array_items.
  Interface& limits(std::size_t max_string_bytes, std::size_t max_array_items);

  // Why a message {"selector", "args"} does not fit, or nullopt when it does.
  std::optional<std::string> check(const nlohmann::json& message) const;
  const std::string& name() const { return name_; }
  bool empty() const { return methods_.empty(); }

 private:
  std::string name_;
  std::map<std::string, std::vector<ArgType>> methods_;
  std::size_t max_string_ = 64 * 1024;
  std::size_t max_items_ = 10000;
};

// Receives the peer's calls on the exported interface, already checked, on the connection's thread.
using ExportedObject = std::function<void(const std::string& selector, const nlohmann::json& args)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::size_t max_frame = std::size_t{16} << 20;

  // Takes ownership of a connected Unix stream socket.
  static std::shared_ptr<Connection> adopt(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void set_exported_interface(Interface interface);
  void set_exported_object(ExportedObject object);
  void set_remote_object_interface(Interface interface);
  // Runs once when the connection ends: invalidate(), the peer closed it, or a message broke the rules.
  void set_invalidation_handler(std::function<void()> handler);
  // Runs before the invalidation handler when the connection broke on a transport error
  // rather than being closed by either side.
  void set_interruption_handler(std::function<void()> handler);

  // Checks the peer and starts receiving. A peer of another user ends the connection at once.
  // A resumed connection stays open, even when no reference to it is left, until either side
  // ends it; one never resumed is closed with its last reference.
  void resume();
  void invalidate();
  bool is_valid() const;
  // The peer's user id, as the socket reports it (-1 when unknown).
  uid_t peer_uid() const;

  // A one-way call on the peer's exported object. False when the call does not fit the remote
  // interface (nothing is sent) or the connection is closed.
  bool call(const std::string& selector, nlohmann::json args = nlohmann::json::array());

  struct State;

 private:
  explicit Connection(int fd);
  std::shared_ptr<State> state_;
};

class Listener;

// How to reach a listener. Each connect() makes a new connection to it and gives back the
// caller's end (a socket the caller owns), or -1 when the listener is gone.
class Endpoint {
 public:
  Endpoint() = default;
  int connect() const;
  bool valid() const { return !listener_.expired(); }

 private:
  friend class Listener;
  std::weak_ptr<Listener> listener_;
};

// An anonymous listener: reachable only through its endpoint. New connections are offered to the
// delegate (on a background queue) once the listener is resumed; a refused one is closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Delegate = std::function<bool(const std::shared_ptr<Connection>&)>;

  static std::shared_ptr<Listener> anonymous();
  void set_delegate(Delegate delegate);
  void resume();
  void invalidate();
  Endpoint endpoint();

 private:
  Listener() = default;
  friend class Endpoint;
  int accept_new();
  void offer(std::shared_ptr<Connection> connection);

  std::mutex m_;
  Delegate delegate_;
  bool resumed_ = false;
  bool invalid_ = false;
  std::vector<std::shared_ptr<Connection>> pending_;
};

// Frames for the stand-in's sockets: a 4-byte little-endian length and that many bytes.
// False on a transport error or a frame over `limit` bytes.
bool write_frame(int fd, const std::string& data);
bool read_frame(int fd, std::string* data, std::size_t limit);

}  // namespace fm::fileprovider::xpc
