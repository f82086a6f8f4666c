#include "platform/message_port.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch.h"
#include "platform/folders.h"

namespace fs = std::filesystem;

namespace fm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kForever = Clock::time_point::max();
constexpr Clock::time_point kNoWait = Clock::time_point::min();

// An answer that cannot be handed over in this time means the sender's process is stuck; the
// connection is dropped rather than holding the callback's thread.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
// Connecting to a name whose owner's backlog is full waits at most this long.
constexpr int kConnectTimeoutSeconds = 2;
// Messages of one connection waiting for a serial queue; beyond this the connection is not read,
// so the senders' send timeouts apply.
constexpr std::size_t kMaxQueuedMessages = 256;
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;

enum class FrameKind : std::uint16_t { one_way = 1, request = 2, answer = 3, answer_none = 4 };

struct FrameHeader {
  std::uint16_t magic;
  std::uint16_t kind;
  std::int32_t msgid;
  std::uint64_t seq;
  std::uint64_t length;
};
static_assert(sizeof(FrameHeader) == 24, "the wire header is 24 bytes");

// A frame as read: `data` lies in the reader's buffer and is valid until its next read.
struct Frame {
  FrameKind kind{};
  std::int32_t msgid = 0;
  std::uint64_t seq = 0;
  std::string_view data;
};

Clock::time_point deadline_after(MessagePort::Timeout timeout) {
  if (!(timeout.count() > 0)) return Clock::now();  // zero, negative or NaN: no waiting
  if (timeout.count() > 1e9) return kForever;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

// Sockets are in blocking mode: a call that must not wait passes MSG_DONTWAIT, and one that may
// wait until a deadline sets the socket's timeout first. Only one thread reads, and one writes, a
// socket at a time, so each side keeps what it last set and skips the call (a system call is a
// good part of a round trip) when that is within kTimeoutSlack of what it needs now: the wait may
// then end up to that much early (and is resumed) or late.
constexpr auto kTimeoutSlack = std::chrono::milliseconds(1);

class SocketTimeout {
 public:
  explicit SocketTimeout(int option) : option_(option) {}

  // False when the deadline has passed already.
  bool set(int fd, Clock::time_point deadline) {
    Clock::duration want{};  // zero: no limit
    if (deadline != kForever) {
      want = deadline - Clock::now();
      if (want <= Clock::duration::zero()) return false;
      if (current_ != Clock::duration::zero() && want - current_ < kTimeoutSlack && current_ - want < kTimeoutSlack) {
        return true;
      }
    } else if (current_ == Clock::duration::zero()) {
      return true;
    }
    const auto us = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(want).count(),
                                           deadline == kForever ? 0 : 1);
    const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (setsockopt(fd, SOL_SOCKET, option_, &tv, sizeof tv) == 0) current_ = want;
    return true;
  }

 private:
  const int option_;
  Clock::duration current_{};  // what the socket has now; zero: no limit
};

enum class WriteResult { ok, timeout, cut_off, peer_gone, failed };

// Writes one whole frame before the deadline. `timeout` means nothing was written; `cut_off` means
// part of the frame went out, which leaves the stream unusable.
WriteResult write_frame(int fd, SocketTimeout& send_timeout, const FrameHeader& header, std::string_view data,
                        Clock::time_point deadline) {
  iovec iov[2] = {{const_cast<FrameHeader*>(&header), sizeof header},
                  {const_cast<char*>(data.data()), data.size()}};
  iovec* next = iov;
  std::size_t count = data.empty() ? 1 : 2;
  std::size_t written = 0;
  const std::size_t total = sizeof header + data.size();
  while (written < total) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    // First without waiting: a message that fits the socket's buffer costs one call.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!send_timeout.set(fd, deadline)) {
        return written == 0 ? WriteResult::timeout : WriteResult::cut_off;
      }
      BlockingScope blocking;
      n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    }
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // the deadline decides
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return WriteResult::peer_gone;
    return WriteResult::failed;
  }
  return WriteResult::ok;
}

// Cuts a connection's byte stream into frames. Whoever reads a connection keeps one reader, so a
// frame may arrive over several calls (and several threads, one at a time).
//
// Small frames are read through a buffer, many in one call. A large payload is read straight into
// the payload buffer, which the frame's receiver may take over (take_payload) instead of copying
// it; after a large frame the next header is read on its own, so the following payload does not
// pass through the buffer either.
class FrameReader {
 public:
  enum class Result { frame, would_block, closed, bad };

  // Reads until one frame is whole. `wait_until` is kNoWait to take only what has arrived, a
  // deadline, or kForever; would_block means nothing more came in time.
  Result read(int fd, Frame& out, Clock::time_point wait_until) {
    for (;;) {
      if (!in_frame_ && end_ - begin_ >= sizeof(FrameHeader)) {
        std::memcpy(&header_, buffer_.get() + begin_, sizeof header_);
        begin_ += sizeof header_;
        if (header_.magic != MessagePort::wire_magic || header_.kind < 1 || header_.kind > 4 ||
            header_.length > MessagePort::max_message_size) {
          return Result::bad;
        }
        in_frame_ = true;
        large_ = header_.length >= kBufferSize;
        start_payload(header_.length);
        got_ = 0;
      }
      if (in_frame_) {
        const std::size_t take = std::min<std::size_t>(end_ - begin_, header_.length - got_);
        make_room(got_ + take);
        if (take > 0) std::memcpy(payload_.data() + got_, buffer_.get() + begin_, take);
        begin_ += take;
        got_ += take;
        if (got_ == header_.length) {
          out.kind = static_cast<FrameKind>(header_.kind);
          out.msgid = header_.msgid;
          out.seq = header_.seq;
          out.data = std::string_view(payload_.data(), header_.length);
          in_frame_ = false;
          return Result::frame;
        }
      }
      // Only part of a header can be left over here: move it to the front.
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Large payloads go straight to their place; small ones through the buffer, which may then
      // hold the next frames too. Once a large frame has come, only the next header is read, as
      // the next payload is likely large as well.
      const bool direct = in_frame_ && header_.length - got_ >= kBufferSize;
      if (direct) make_room(got_ + kBufferSize);
      char* into = direct ? payload_.data() + got_ : buffer_.get() + end_;
      const std::size_t room = direct              ? std::min<std::size_t>(payload_.size(), header_.length) - got_
                               : in_frame_ || !large_ ? kBufferSize - end_
                                                    : sizeof(FrameHeader) - end_;
      ssize_t n;
      if (wait_until == kNoWait) {
        n = recv(fd, into, room, MSG_DONTWAIT);
      } else {
        if (!receive_timeout_.set(fd, wait_until)) return Result::would_block;
        BlockingScope blocking;
        n = recv(fd, into, room, direct ? MSG_WAITALL : 0);
      }
      if (n > 0) {
        (direct ? got_ : end_) += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Result::closed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::would_block;
      return Result::closed;
    }
  }

  // The payload of the frame read last as a string of its own. A large one is handed over whole
  // (`data` of that frame is no longer valid afterwards, and the next frame gets a payload buffer
  // of its own); a small one, or one that fills only part of a larger kept buffer, is copied.
  std::string take_payload(const Frame& frame) {
    if (frame.data.size() < kBufferSize || frame.data.size() < payload_.size() / 2) {
      return std::string(frame.data);
    }
    std::string taken;
    taken.swap(payload_);
    taken.resize(frame.data.size());  // only ever shorter: nothing is filled or copied
    return taken;
  }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool in_frame_ = false;
  bool large_ = false;  // the last header announced a large payload
  FrameHeader header_{};
  // The payload buffer is kept from frame to frame (fresh memory for every large message costs
  // more than the copy), but not beyond kKeptPayload once smaller frames follow. Its size is what
  // it can hold; a frame uses the front of it.
  //
  // Memory follows the bytes that arrive, not the length a header announces: a new buffer starts
  // small and doubles as the payload comes in, up to the announced length (a peer that announces
  // a large frame and sends little holds little).
  static constexpr std::size_t kKeptPayload = std::size_t{4} << 20;
  void start_payload(std::size_t announced) {
    if (announced <= payload_.size() && (payload_.size() <= kKeptPayload || announced > kKeptPayload)) return;
    std::string().swap(payload_);  // the old bytes are not carried over
    payload_.resize(std::min(announced, kBufferSize));
  }
  // Room for the frame's first `needed` bytes (never beyond its length); what has come is kept.
  // The room doubles as the bytes come, but is made at its exact size: a string's own growth
  // would double its capacity past the frame's length (a 9.4 MB message held in 16 MB).
  void make_room(std::size_t needed) {
    needed = std::min<std::size_t>(needed, header_.length);
    if (needed <= payload_.size()) return;
    const std::size_t size = std::min<std::size_t>(header_.length, std::max(needed, payload_.size() * 2));
    std::string grown;
    grown.reserve(size);
    grown.append(payload_.data(), got_);
    grown.resize(size);
    payload_.swap(grown);
  }
  std::string payload_;
  std::size_t got_ = 0;
  SocketTimeout receive_timeout_{SO_RCVTIMEO};
};

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

std::string errno_text(int err) { return std::strerror(err); }

// One thread for the process that waits on every listening socket (to accept) and on every
// remote port's connection (to notice its owner hanging up). Handlers run on this thread and
// never block.
class Reactor {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void on_ready(std::uint32_t events) = 0;
  };

  static Reactor& instance() {
    static Reactor* reactor = new Reactor;
    return *reactor;
  }
  ~Reactor() = delete;  // lives as long as the process

  // Returns the registration id, 0 on failure.
  std::uint64_t add(int fd, std::uint32_t events, std::weak_ptr<Handler> handler) {
    std::uint64_t id;
    {
      std::lock_guard lock(m_);
      id = next_id_++;
      handlers_.emplace(id, std::move(handler));
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(m_);
      handlers_.erase(id);
      return 0;
    }
    return id;
  }

  // Before the descriptor is closed. An event already taken for it finds no handler (ids are never reused).
  void remove(int fd, std::uint64_t id) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(m_);
    handlers_.erase(id);
  }

 private:
  Reactor() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1 for message ports");
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    pthread_setname_np(pthread_self(), "fm-port-io");
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(epoll_fd_, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Handler> handler;
        {
          std::lock_guard lock(m_);
          auto it = handlers_.find(events[i].data.u64);
          if (it != handlers_.end()) handler = it->second.lock();
        }
        if (handler) handler->on_ready(events[i].events);
      }
    }
  }

  const int epoll_fd_;
  std::mutex m_;  // guards handlers_ and next_id_; a leaf (handlers run without it)
  std::unordered_map<std::uint64_t, std::weak_ptr<Handler>> handlers_;
  std::uint64_t next_id_ = 1;
  std::thread thread_;
};

class Listener;
class ServerConnection;
class ClientConnection;

}  // namespace

// The state of a port, shared by the MessagePort, its listener and connections, and work queued for it.
struct MessagePort::Core {
  Core(std::string n, bool r, Callback cb) : name(std::move(n)), remote(r), callback(std::move(cb)) {}

  const std::string name;
  const bool remote;
  const Callback callback;  // local ports; fixed at creation

  // Guards the members below. Lock order: Listener::m_ before Core::m; no other lock is taken
  // while it is held, and no callback runs under it.
  mutable std::mutex m;
  bool valid = true;
  std::shared_ptr<DispatchQueue> queue;
  InvalidationCallback on_invalid;
  std::shared_ptr<Listener> listener;                         // local ports
  std::vector<std::weak_ptr<ServerConnection>> connections;  // local ports
  std::shared_ptr<ClientConnection> client;                  // remote ports

  void invalidate(bool notify);

  // Runs the callback unless the port has been invalidated.
  bool deliver(std::int32_t msgid, std::string data, std::optional<std::string>& answer) {
    {
      std::lock_guard lock(m);
      if (!valid) return false;
    }
    answer = callback(msgid, std::move(data));
    return true;
  }
};

namespace {

// One sender's connection to a local port. Its messages are read and handled by one loop in turn:
// on the port's concurrent queue, the loop runs there and calls the callback itself; for a serial
// queue, the loop runs on the global default queue and hands each message to the serial queue.
class ServerConnection {
 public:
  explicit ServerConnection(int fd) : fd_(fd) {}
  ~ServerConnection() { ::close(fd_); }
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(flow_m_);
    closed_ = true;
    flow_cv_.notify_all();
  }

  // `serial` is null when the loop runs on the port's own (concurrent) queue.
  static void serve(const std::shared_ptr<ServerConnection>& self, const std::shared_ptr<MessagePort::Core>& core,
                    const std::shared_ptr<DispatchQueue>& serial) {
    for (;;) {
      Frame frame;
      if (self->reader_.read(self->fd_, frame, kForever) != FrameReader::Result::frame) break;
      if (frame.kind != FrameKind::one_way && frame.kind != FrameKind::request) break;  // answers go the other way
      // The message takes its bytes along from the reader, to the callback, which may keep them.
      if (!serial) {
        if (!self->handle(*core, frame, self->reader_.take_payload(frame))) break;
        continue;
      }
      const std::size_t size = frame.data.size();
      if (!self->reserve(size)) break;
      auto data = std::make_shared<std::string>(self->reader_.take_payload(frame));
      frame.data = {};  // the reader's buffer: not the message's any more
      serial->async([self, core, frame, data, size] {
        const bool ok = self->handle(*core, frame, std::move(*data));
        self->release(size);
        if (!ok) self->shutdown();
      });
    }
    self->shutdown();
  }

 private:
  // `frame` says what the message is; `data` holds its bytes.
  bool handle(MessagePort::Core& core, const Frame& frame, std::string data) {
    std::optional<std::string> answer;
    if (!core.deliver(frame.msgid, std::move(data), answer)) return false;
    if (frame.kind != FrameKind::request) return true;
    const FrameHeader header{MessagePort::wire_magic,
                             static_cast<std::uint16_t>(answer ? FrameKind::answer : FrameKind::answer_none),
                             frame.msgid, frame.seq, answer ? answer->size() : 0};
    std::lock_guard lock(write_m_);
    return write_frame(fd_, send_timeout_, header, answer ? std::string_view(*answer) : std::string_view(),
                       Clock::now() + kAnswerTimeout) == WriteResult::ok;
  }

  bool reserve(std::size_t size) {
    std::unique_lock lock(flow_m_);
    if (queued_ >= kMaxQueuedMessages || queued_bytes_ >= kMaxQueuedBytes) {
      BlockingScope blocking;
      flow_cv_.wait(lock, [this] {
        return closed_ || (queued_ < kMaxQueuedMessages && queued_bytes_ < kMaxQueuedBytes);
      });
    }
    if (closed_) return false;
    ++queued_;
    queued_bytes_ += size;
    return true;
  }

  void release(std::size_t size) {
    std::lock_guard lock(flow_m_);
    --queued_;
    queued_bytes_ -= size;
    flow_cv_.notify_all();
  }

  const int fd_;
  FrameReader reader_;  // used by the serve loop only
  std::mutex write_m_;  // one answer at a time on the socket; guards send_timeout_; a leaf
  SocketTimeout send_timeout_{SO_SNDTIMEO};
  std::mutex flow_m_;   // guards the members below; a leaf
  std::condition_variable flow_cv_;
  std::size_t queued_ = 0;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
};

// The socket files of the ports this process serves: those still served when the process exits
// are removed then (their locks are still ours), so that no file outlives its owner.
struct ServedFiles {
  std::mutex m;
  std::set<std::string> paths;  // guarded by m
  static ServedFiles& get() {
    static ServedFiles* served = [] {
      auto* made = new ServedFiles;  // never destroyed: read by the exit handler
      std::atexit([] {
        ServedFiles& all = ServedFiles::get();
        std::lock_guard lock(all.m);
        for (const std::string& path : all.paths) {
          ::unlink(path.c_str());
          ::unlink((path + ".lock").c_str());
        }
        all.paths.clear();
      });
      return made;
    }();
    return *served;
  }
  void add(const std::string& path) {
    std::lock_guard lock(m);
    paths.insert(path);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(m);
    paths.erase(path);
  }
};

// A local port's listening socket and its hold on the name.
class Listener final : public Reactor::Handler, public std::enable_shared_from_this<Listener> {
 public:
  Listener(int listen_fd, int lock_fd, fs::path socket_file, std::weak_ptr<MessagePort::Core> core)
      : listen_fd_(listen_fd), lock_fd_(lock_fd), socket_file_(std::move(socket_file)), core_(std::move(core)) {
    ServedFiles::get().add(socket_file_.native());
  }
  ~Listener() override { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool start() {
    std::lock_guard lock(m_);
    if (listen_fd_ < 0) return false;
    id_ = Reactor::instance().add(listen_fd_, EPOLLIN, weak_from_this());
    return id_ != 0;
  }

  // Gives up the name: the socket file and the lock file go before the lock is let go, so a new
  // owner's files are never removed.
  void close() {
    std::lock_guard lock(m_);
    if (listen_fd_ < 0) return;
    if (id_ != 0) Reactor::instance().remove(listen_fd_, id_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    ServedFiles::get().remove(socket_file_.native());
    ::unlink(socket_file_.c_str());
    ::unlink((socket_file_.native() + ".lock").c_str());
    ::close(lock_fd_);
    lock_fd_ = -1;
  }

  void on_ready(std::uint32_t) override {
    std::lock_guard lock(m_);
    if (listen_fd_ < 0) return;
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Only the port owner's user may talk to it.
      if (!same_user(fd)) {
        ::close(fd);
        continue;
      }
      start_connection(fd);
    }
  }

 private:
  void start_connection(int fd) {
    auto connection = std::make_shared<ServerConnection>(fd);
    auto core = core_.lock();
    if (!core) return;
    std::shared_ptr<DispatchQueue> queue;
    {
      std::lock_guard lock(core->m);
      if (!core->valid) return;
      std::erase_if(core->connections, [](const auto& c) { return c.expired(); });
      core->connections.push_back(connection);
      queue = core->queue;
    }
    if (queue->is_concurrent()) {
      queue->async([connection, core] { ServerConnection::serve(connection, core, nullptr); });
    } else {
      DispatchQueue::global()->async([connection, core, queue] { ServerConnection::serve(connection, core, queue); });
    }
  }

  // Guards the descriptors and is held while accepting. Lock order: before Core::m and the
  // reactor's lock (and a queue's, in start_connection).
  std::mutex m_;
  int listen_fd_;
  int lock_fd_;
  std::uint64_t id_ = 0;
  const fs::path socket_file_;
  const std::weak_ptr<MessagePort::Core> core_;
};

// A remote port's connection. A sender that waits for an answer reads the socket itself (one at a
// time; the others wait for the reader to hand them their answers or the reading over), so an
// answer wakes its sender directly. The reactor only watches for the owner hanging up; answers
// that come after their sender stopped waiting stay in the socket until the next reader drops them.
class ClientConnection final : public Reactor::Handler, public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(int fd, std::weak_ptr<MessagePort::Core> core) : fd_(fd), core_(std::move(core)) {}
  ~ClientConnection() override {
    if (id_ != 0) Reactor::instance().remove(fd_, id_);
    ::close(fd_);
  }

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // Before the connection is shared; on_ready does not read id_.
  bool start() {
    id_ = Reactor::instance().add(fd_, EPOLLRDHUP | EPOLLONESHOT, weak_from_this());
    return id_ != 0;
  }

  void shutdown() {
    {
      std::lock_guard lock(read_m_);
      closed_ = true;
      read_cv_.notify_all();
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  MessagePortStatus send(std::int32_t msgid, std::string_view data, MessagePort::Timeout send_timeout,
                         MessagePort::Timeout receive_timeout, std::optional<std::string>* reply) {
    if (data.size() > MessagePort::max_message_size) return MessagePortStatus::transport_error;
    const auto send_deadline = deadline_after(send_timeout);
    const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    Pending mine;
    if (reply != nullptr) {
      std::lock_guard lock(read_m_);
      if (closed_) return MessagePortStatus::became_invalid;
      // Registered before the message leaves, so its answer always finds it.
      pending_.emplace(seq, &mine);
      ++waiting_;
    }
    const FrameHeader header{MessagePort::wire_magic,
                             static_cast<std::uint16_t>(reply ? FrameKind::request : FrameKind::one_way), msgid, seq,
                             data.size()};
    WriteResult written = WriteResult::timeout;
    if (acquire_writing(send_deadline)) {
      written = write_frame(fd_, send_timeout_, header, data, send_deadline);
      release_writing();
    }
    if (written != WriteResult::ok) {
      if (reply != nullptr) stop_waiting(seq);
      if (written == WriteResult::timeout) return MessagePortStatus::send_timeout;
      fail();
      if (written == WriteResult::cut_off) return MessagePortStatus::send_timeout;
      if (written == WriteResult::peer_gone) return MessagePortStatus::became_invalid;
      return MessagePortStatus::transport_error;
    }
    if (reply == nullptr) return MessagePortStatus::success;
    const auto status = await(mine, deadline_after(receive_timeout));
    stop_waiting(seq);
    if (status == MessagePortStatus::success) *reply = std::move(mine.answer);
    return status;
  }

  // The owner hung up (the watch fires once). Whoever holds or waits for the reader role reads
  // into the end of the stream by itself; otherwise it is read here.
  void on_ready(std::uint32_t) override {
    {
      std::lock_guard lock(read_m_);
      hung_up_ = true;
      if (closed_ || reader_active_ || waiting_ > 0) return;
      reader_active_ = true;
    }
    read_to_end();
  }

 private:
  struct Pending {
    bool done = false;
    std::optional<std::string> answer;
  };
  enum class Pumped { mine, timed_out, closed };

  bool acquire_writing(Clock::time_point deadline) {
    std::unique_lock lock(write_m_);
    if (!writing_) {
      writing_ = true;
      return true;
    }
    BlockingScope blocking;
    const auto free = [this] { return !writing_; };
    if (deadline == kForever) {
      write_cv_.wait(lock, free);
    } else if (!write_cv_.wait_until(lock, deadline, free)) {
      return false;
    }
    writing_ = true;
    return true;
  }

  void release_writing() {
    std::lock_guard lock(write_m_);
    writing_ = false;
    write_cv_.notify_one();
  }

  MessagePortStatus await(Pending& mine, Clock::time_point deadline) {
    std::unique_lock lock(read_m_);
    bool broke = false;
    MessagePortStatus status;
    for (;;) {
      if (mine.done) {
        status = MessagePortStatus::success;
        break;
      }
      if (closed_) {
        status = MessagePortStatus::became_invalid;
        break;
      }
      if (Clock::now() >= deadline) {
        status = MessagePortStatus::receive_timeout;
        break;
      }
      if (!reader_active_) {
        reader_active_ = true;
        lock.unlock();
        const auto result = pump(deadline, &mine);
        lock.lock();
        reader_active_ = false;
        read_cv_.notify_all();
        if (result == Pumped::closed) closed_ = broke = true;
        continue;
      }
      BlockingScope blocking;
      if (deadline == kForever) {
        read_cv_.wait(lock);
      } else {
        read_cv_.wait_until(lock, deadline);
      }
    }
    lock.unlock();
    if (broke) fail();
    return status;
  }

  // The last waiter to leave after a hang-up reads into the end, which nobody else would.
  void stop_waiting(std::uint64_t seq) {
    {
      std::lock_guard lock(read_m_);
      pending_.erase(seq);
      if (--waiting_ > 0 || !hung_up_ || closed_ || reader_active_) return;
      reader_active_ = true;
    }
    read_to_end();
  }

  // Holding the reader role: reads what is left (answers nobody waits for) up to the end.
  void read_to_end() {
    const auto result = pump(kNoWait, nullptr);
    {
      std::lock_guard lock(read_m_);
      reader_active_ = false;
      read_cv_.notify_all();
      if (result != Pumped::closed) return;  // after a hang-up the stream always ends
      closed_ = true;
    }
    fail();
  }

  // Reads answers until the caller's own has come (mine), the deadline passes, or the connection
  // ends. The caller holds the reader role and not read_m_.
  Pumped pump(Clock::time_point deadline, const Pending* mine) {
    for (;;) {
      Frame frame;
      const auto r = reader_.read(fd_, frame, deadline);
      if (r == FrameReader::Result::frame) {
        if (frame.kind != FrameKind::answer && frame.kind != FrameKind::answer_none) return Pumped::closed;
        std::lock_guard lock(read_m_);
        auto it = pending_.find(frame.seq);
        if (it == pending_.end()) continue;  // its sender stopped waiting
        Pending* p = it->second;
        if (frame.kind == FrameKind::answer) p->answer = reader_.take_payload(frame);
        p->done = true;
        if (p == mine) return Pumped::mine;
        read_cv_.notify_all();
        continue;
      }
      if (r == FrameReader::Result::would_block) {
        if (deadline == kNoWait || Clock::now() >= deadline) return Pumped::timed_out;
        continue;
      }
      return Pumped::closed;
    }
  }

  // The connection broke (owner gone, or a frame cut off): the port is invalid from now on.
  void fail() {
    shutdown();
    if (auto core = core_.lock()) core->invalidate(true);
  }

  const int fd_;
  std::uint64_t id_ = 0;
  const std::weak_ptr<MessagePort::Core> core_;
  std::atomic<std::uint64_t> next_seq_{1};

  // The write gate: one frame at a time, waited for within the send timeout. write_m_ and read_m_
  // are never held together; only BlockingScope's pool lock, a leaf, may follow write_m_.
  std::mutex write_m_;
  std::condition_variable write_cv_;
  bool writing_ = false;
  SocketTimeout send_timeout_{SO_SNDTIMEO};  // used by the holder of the write gate

  // Guards the members below. Taken alone; only BlockingScope's pool lock, a leaf, may follow it.
  std::mutex read_m_;
  std::condition_variable read_cv_;
  bool reader_active_ = false;  // a sender or the reactor reads the socket
  bool hung_up_ = false;        // the owner closed its end
  bool closed_ = false;
  int waiting_ = 0;  // senders waiting for an answer
  std::unordered_map<std::uint64_t, Pending*> pending_;
  FrameReader reader_;  // used only by the holder of the reader role
};

bool readable_name(const std::string& name) {
  if (name.empty() || name.size() > 40 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string name_digest(const std::string& name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 of a port name failed");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool make_address(const fs::path& path, sockaddr_un& addr, std::string* error) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    if (error) *error = "socket path " + p + " is too long for a socket address";
    return false;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// The socket file of a port's name and its address; false with `error` set when the runtime
// folder cannot be had or the path does not fit a socket address.
bool port_address(const std::string& name, fs::path& path, sockaddr_un& addr, std::string* error) {
  try {
    path = MessagePort::socket_path(name);
  } catch (const std::exception& e) {
    set_error(error, e.what());
    return false;
  }
  return make_address(path, addr, error);
}

}  // namespace

void MessagePort::Core::invalidate(bool notify) {
  std::shared_ptr<Listener> old_listener;
  std::vector<std::weak_ptr<ServerConnection>> old_connections;
  std::shared_ptr<ClientConnection> old_client;
  InvalidationCallback callback_to_run;
  std::shared_ptr<DispatchQueue> callback_queue;
  {
    std::lock_guard lock(m);
    if (!valid) return;
    valid = false;
    old_listener = std::move(listener);
    old_connections.swap(connections);
    old_client = std::move(client);
    callback_to_run.swap(on_invalid);
    callback_queue = queue;
  }
  if (old_listener) old_listener->close();
  for (auto& c : old_connections) {
    if (auto connection = c.lock()) connection->shutdown();
  }
  if (old_client) old_client->shutdown();
  if (notify && callback_to_run) {
    (callback_queue ? callback_queue : DispatchQueue::global())->async(std::move(callback_to_run));
  }
}

const char* to_string(MessagePortStatus status) {
  switch (status) {
    case MessagePortStatus::success: return "success";
    case MessagePortStatus::send_timeout: return "send timeout";
    case MessagePortStatus::receive_timeout: return "receive timeout";
    case MessagePortStatus::invalid: return "invalid port";
    case MessagePortStatus::transport_error: return "transport error";
    case MessagePortStatus::became_invalid: return "port became invalid";
  }
  return "unknown status";
}

fs::path MessagePort::socket_path(const std::string& name) {
  return folders::runtime() / (readable_name(name) ? "n-" + name : "h-" + name_digest(name));
}

MessagePort::MessagePort(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MessagePort::~MessagePort() { core_->invalidate(false); }

std::shared_ptr<MessagePort> MessagePort::create_local(const std::string& name, Callback callback, std::string* error) {
  if (name.empty() || !callback) {
    set_error(error, "a local port needs a name and a callback");
    return nullptr;
  }
  fs::path path;
  sockaddr_un addr;
  if (!port_address(name, path, addr, error)) return nullptr;

  const fs::path lock_path = path.native() + ".lock";
  const int lock_fd = folders::take_lock(lock_path);
  if (lock_fd < 0) {
    const int err = errno;
    set_error(error, err == EWOULDBLOCK ? "port " + name + " is served already"
                                        : "cannot lock " + lock_path.native() + " for port " + name + ": " +
                                              errno_text(err));
    return nullptr;
  }
  // Holding the lock, any socket file left here belongs to an owner that is gone.
  ::unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
    set_error(error, "cannot serve port " + name + " at " + path.native() + ": " + errno_text(err));
    return nullptr;
  }
  auto core = std::make_shared<Core>(name, false, std::move(callback));
  core->listener = std::make_shared<Listener>(fd, lock_fd, path, core);
  return std::shared_ptr<MessagePort>(new MessagePort(std::move(core)));
}

std::shared_ptr<MessagePort> MessagePort::create_remote(const std::string& name, std::string* error) {
  if (name.empty()) {
    set_error(error, "a remote port needs a name");
    return nullptr;
  }
  fs::path path;
  sockaddr_un addr;
  if (!port_address(name, path, addr, error)) return nullptr;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(error, "cannot make a socket for port " + name + ": " + errno_text(errno));
    return nullptr;
  }
  const timeval connect_timeout{kConnectTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    set_error(error, err == ENOENT || err == ECONNREFUSED
                         ? "no one serves port " + name
                         : "cannot connect to port " + name + " at " + path.native() + ": " + errno_text(err));
    return nullptr;
  }
  if (!same_user(fd)) {
    ::close(fd);
    set_error(error, "port " + name + " is served by another user");
    return nullptr;
  }
  const timeval no_limit{0, 0};  // sends set their own limits from here on
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &no_limit, sizeof no_limit);
  auto core = std::make_shared<Core>(name, true, nullptr);
  auto client = std::make_shared<ClientConnection>(fd, core);
  if (!client->start()) {
    set_error(error, "cannot watch the connection to port " + name + ": " + errno_text(errno));
    return nullptr;
  }
  core->client = std::move(client);
  return std::shared_ptr<MessagePort>(new MessagePort(std::move(core)));
}

const std::string& MessagePort::name() const { return core_->name; }

bool MessagePort::is_remote() const { return core_->remote; }

bool MessagePort::is_valid() const {
  std::lock_guard lock(core_->m);
  return core_->valid;
}

void MessagePort::set_dispatch_queue(std::shared_ptr<DispatchQueue> queue) {
  if (!queue) return;
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(core_->m);
    if (!core_->valid) return;
    if (core_->remote) {
      core_->queue = std::move(queue);
      return;
    }
    if (core_->queue) return;
    core_->queue = std::move(queue);
    listener = core_->listener;
  }
  // A listener that cannot be watched can never accept: the port is no good.
  if (listener && !listener->start()) core_->invalidate(true);
}

void MessagePort::set_invalidation_callback(InvalidationCallback callback) {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(core_->m);
    if (core_->valid) {
      core_->on_invalid.swap(callback);
      return;
    }
    queue = core_->queue;
  }
  if (callback) (queue ? queue : DispatchQueue::global())->async(std::move(callback));
}

void MessagePort::invalidate() { core_->invalidate(true); }

MessagePortStatus MessagePort::send(std::int32_t msgid, std::string_view data, Timeout send_timeout,
                                    Timeout receive_timeout, std::optional<std::string>* reply) {
  std::shared_ptr<ClientConnection> client;
  {
    std::lock_guard lock(core_->m);
    if (!core_->valid || !core_->remote) return MessagePortStatus::invalid;
    client = core_->client;
  }
  return client->send(msgid, data, send_timeout, receive_timeout, reply);
}

}  // namespace fm
