/*
 * Carries JSON messages between the two ends of a Unix socket pair, each sent as a four-byte
 * length followed by its text. A Listener makes one socket pair per Endpoint::connect(), gives one
 * end to the caller and wraps the other in a Connection, which it offers to its delegate on the
 * global dispatch queue once resumed. A resumed Connection reads frames on a detached thread,
 * checks them against its exported Interface and hands selector and arguments to its exported
 * object; call() checks against the remote Interface, then sends. Connection and reader thread
 * share one State, which ends once.
 */
#include "platform/fileprovider/xpc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/dispatch.h"

namespace fm::fileprovider::xpc {

namespace {

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
// interrupted calls retry, and a partial send continues where it stopped.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A return of 0 means the peer closed the stream, so a frame cut short reports failure instead of
// looping forever.
bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool fits(const nlohmann::json& v, ArgType type, std::size_t max_string, std::size_t max_items) {
  switch (type) {
    // Strings and array items are bounded by the Interface's limits; an integer argument rejects
    // floating-point numbers, and an ArgType outside these cases never fits.
    case ArgType::string: return v.is_string() && v.get_ref<const std::string&>().size() <= max_string;
    case ArgType::integer: return v.is_number_integer();
    case ArgType::boolean: return v.is_boolean();
    case ArgType::string_array:
      if (!v.is_array() || v.size() > max_items) return false;
      for (const auto& e : v) {
        if (!e.is_string() || e.get_ref<const std::string&>().size() > max_string) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool write_frame(int fd, const std::string& data) {
  // The header holds 32 bits, so a longer message cannot be framed.
  if (data.size() > UINT32_MAX) return false;
  const auto n = static_cast<std::uint32_t>(data.size());
  // Little-endian length: a 300-byte message starts with 0x2C 0x01 0x00 0x00.
  const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return write_all(fd, reinterpret_cast<const char*>(header), 4) && write_all(fd, data.data(), data.size());
}

bool read_frame(int fd, std::string* data, std::size_t limit) {
  unsigned char header[4];
  if (!read_all(fd, reinterpret_cast<char*>(header), 4)) return false;
  const std::size_t n = std::size_t{header[0]} | (std::size_t{header[1]} << 8) | (std::size_t{header[2]} << 16) |
                        (std::size_t{header[3]} << 24);
  // The bound is checked before resize, so a header announcing more than `limit` allocates
  // nothing; after any failure `data` may hold part of a frame.
  if (n > limit) return false;
  data->resize(n);
  return read_all(fd, data->data(), n);
}

Interface& Interface::method(const std::string& selector, std::vector<ArgType> args) {
  methods_[selector] = std::move(args);
  return *this;
}

Interface& Interface::limits(std::size_t max_string_bytes, std::size_t max_array_items) {
  max_string_ = max_string_bytes;
  max_items_ = max_array_items;
  return *this;
}

std::optional<std::string> Interface::check(const nlohmann::json& message) const {
  if (!message.is_object()) return "the message is not an object";
  const auto sel = message.find("selector");
  const auto args = message.find("args");
  if (sel == message.end() || !sel->is_string()) return "the message names no selector";
  if (args == message.end() || !args->is_array()) return "the message carries no argument list";
  // Both keys were found, so any other size means extra keys; the shape is settled before the
  // method is looked up.
  if (message.size() != 2) return "the message has unknown keys";
  const auto m = methods_.find(sel->get<std::string>());
  if (m == methods_.end()) return "\"" + sel->get<std::string>() + "\" is not a method of " + name_;
  if (args->size() != m->second.size()) return "wrong number of arguments for \"" + m->first + "\"";
  for (std::size_t i = 0; i < m->second.size(); ++i) {
    if (!fits((*args)[i], m->second[i], max_string_, max_items_)) {
      return "argument " + std::to_string(i) + " of \"" + m->first + "\" has the wrong type";
    }
  }
  return std::nullopt;
}

struct Connection::State {
  std::mutex m;  // guards everything below; never held while a handler or the exported object runs
  int fd = -1;
  bool resumed = false;
  bool invalid = false;
  Interface exported;
  Interface remote;
  ExportedObject object;
  std::function<void()> on_invalidate;
  std::function<void()> on_interrupt;
  std::mutex send_m;  // serialises frames; taken after `m` is released

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Ends the connection once; runs the handlers outside the lock.
  void end(bool interrupted) {
    std::function<void()> inv, intr;
    {
      std::lock_guard lock(m);
      // Setting `invalid` first makes every later end() return at once, so the handlers run only
      // for the first caller.
      if (invalid) return;
      invalid = true;
      // Shut down only: the descriptor is closed with the state, once no thread can use it.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      inv = std::move(on_invalidate);
      intr = std::move(on_interrupt);
      on_invalidate = nullptr;
      on_interrupt = nullptr;
      // Clearing the object releases whatever it captured and leaves the reader thread nothing to
      // call.
      object = nullptr;
    }
    if (interrupted && intr) intr();
    if (inv) inv();
  }
};

// The constructor is private, so the shared pointer is built from new instead of make_shared.
std::shared_ptr<Connection> Connection::adopt(int fd) { return std::shared_ptr<Connection>(new Connection(fd)); }

Connection::Connection(int fd) : state_(std::make_shared<State>()) { state_->fd = fd; }

Connection::~Connection() {
  // A resumed connection lives on (its thread holds the state) until either side ends it; one
  // that was never resumed ends with its last reference.
  bool resumed;
  {
    std::lock_guard lock(state_->m);
    resumed = state_->resumed;
  }
  if (!resumed) state_->end(false);
}

void Connection::set_exported_interface(Interface interface) {
  std::lock_guard lock(state_->m);
  state_->exported = std::move(interface);
}
void Connection::set_exported_object(ExportedObject object) {
  std::lock_guard lock(state_->m);
  // After the end, the object is ignored, so an ended connection never holds one.
  if (!state_->invalid) state_->object = std::move(object);
}
void Connection::set_remote_object_interface(Interface interface) {
  std::lock_guard lock(state_->m);
  state_->remote = std::move(interface);
}
void Connection::set_invalidation_handler(std::function<void()> handler) {
  std::unique_lock lock(state_->m);
  // An ended connection runs the handler at once, on the caller's thread; an interruption handler
  // set then is dropped instead.
  if (state_->invalid) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  state_->on_invalidate = std::move(handler);
}
void Connection::set_interruption_handler(std::function<void()> handler) {
  std::lock_guard lock(state_->m);
  if (!state_->invalid) state_->on_interrupt = std::move(handler);
}

uid_t Connection::peer_uid() const {
  std::lock_guard lock(state_->m);
  ucred cred{};
  socklen_t len = sizeof cred;
  // A closed descriptor or a failed lookup yields (uid_t)-1.
  if (state_->fd < 0 || getsockopt(state_->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uid_t>(-1);
  return cred.uid;
}

bool Connection::is_valid() const {
  std::lock_guard lock(state_->m);
  return !state_->invalid;
}

void Connection::resume() {
  // A peer of another user ends the connection before any thread starts; the invalidation handler
  // still runs.
  if (peer_uid() != geteuid()) {
    state_->end(false);
    return;
  }
  int fd;
  {
    std::lock_guard lock(state_->m);
    // A second resume() does nothing, so at most one reader thread exists.
    if (state_->invalid || state_->resumed) return;
    state_->resumed = true;
    fd = state_->fd;
  }
  // The thread holds the state, not the Connection, which keeps the state and its descriptor alive
  // after the Connection object is gone.
  std::thread([state = state_, fd] {
    const bool interrupted = false;  // end of stream, a broken frame or a bad message: the peer ended it
    for (;;) {
      std::string frame;
      if (!read_frame(fd, &frame, max_frame)) break;
      // Parsing without exceptions marks malformed JSON as discarded instead of throwing on this
      // thread.
      nlohmann::json msg = nlohmann::json::parse(frame, nullptr, false);
      ExportedObject object;
      {
        std::lock_guard lock(state->m);
        if (state->invalid) break;
        if (msg.is_discarded() || state->exported.check(msg)) msg = nullptr;
        // The object is copied under the lock and called outside it, so it may call back into the
        // connection; messages are handled one at a time, in arrival order.
        object = state->object;
      }
      if (msg.is_null()) break;  // a message that does not fit ends the connection
      if (object) object(msg["selector"].get<std::string>(), msg["args"]);
    }
    state->end(interrupted);
  }).detach();
}

void Connection::invalidate() { state_->end(false); }

bool Connection::call(const std::string& selector, nlohmann::json args) {
  nlohmann::json msg = {{"selector", selector}, {"args", std::move(args)}};
  int fd;
  {
    std::lock_guard lock(state_->m);
    if (state_->invalid || state_->fd < 0) return false;
    // A message the remote interface rejects makes call() return false without ending the
    // connection.
    if (state_->remote.check(msg)) return false;
    fd = state_->fd;
  }
  // Frames from concurrent callers go out whole, one after another.
  std::lock_guard send_lock(state_->send_m);
  // The descriptor stays open while the connection is valid; a concurrent end() only shuts it down.
  if (!write_frame(fd, msg.dump())) {
    // A failed send counts as an interruption, so the interruption handler runs before the
    // invalidation handler.
    state_->end(true);
    return false;
  }
  return true;
}

std::shared_ptr<Listener> Listener::anonymous() { return std::shared_ptr<Listener>(new Listener()); }

void Listener::set_delegate(Delegate delegate) {
  std::lock_guard lock(m_);
  delegate_ = std::move(delegate);
}

Endpoint Listener::endpoint() {
  Endpoint e;
  // A weak reference only: an endpoint does not keep the listener alive, and connect() after the
  // listener is gone returns -1.
  e.listener_ = weak_from_this();
  return e;
}

void Listener::resume() {
  std::vector<std::shared_ptr<Connection>> pending;
  {
    std::lock_guard lock(m_);
    if (invalid_ || resumed_) return;
    resumed_ = true;
    // Connections made before resume() are offered now, in the order they arrived.
    pending.swap(pending_);
  }
  for (auto& c : pending) offer(std::move(c));
}

void Listener::invalidate() {
  std::vector<std::shared_ptr<Connection>> pending;
  {
    std::lock_guard lock(m_);
    invalid_ = true;
    // With the delegate cleared, any offer still queued invalidates its connection.
    delegate_ = nullptr;
    pending.swap(pending_);
  }
  for (auto& c : pending) c->invalidate();
}

void Listener::offer(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  // Capturing `self` keeps the listener alive until the queued task runs; the delegate is copied
  // under the lock and called outside it.
  DispatchQueue::global()->async([self, connection] {
    Delegate delegate;
    {
      std::lock_guard lock(self->m_);
      delegate = self->delegate_;
    }
    if (!delegate || !delegate(connection)) connection->invalidate();
  });
}

int Listener::accept_new() {
  int sv[2];
  // CLOEXEC keeps both ends out of child processes; the first end stays here as the connection,
  // and the second goes to the caller, who owns it.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  auto connection = Connection::adopt(sv[0]);
  bool now = false;
  {
    std::lock_guard lock(m_);
    if (invalid_) {
      ::close(sv[1]);
      // The local end needs no close: its connection was never resumed, so dropping it at return
      // ends it, and its state closes the descriptor.
      return -1;
    }
    if (resumed_) {
      now = true;
    } else {
      pending_.push_back(connection);
    }
  }
  if (now) offer(std::move(connection));
  return sv[1];
}

int Endpoint::connect() const {
  auto l = listener_.lock();
  return l ? l->accept_new() : -1;
}

}  // namespace fm::fileprovider::xpc
