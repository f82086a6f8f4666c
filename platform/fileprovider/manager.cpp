/*
 * Connects the file-provider manager calls to the backend this process uses: a backend installed
 * in-process, or a client that speaks length-prefixed JSON over a Unix stream socket and passes
 * file descriptors with SCM_RIGHTS. Each ControlClient request opens a fresh connection and checks
 * that the peer runs as the same effective user. It then sends one object carrying an "op" field,
 * reads one answer, and turns an "error" member into an Error. Most Manager methods run their
 * backend call on the global dispatch queue and give the result to the completion there.
 * for_domain, services, folder_entries and temporary_directory_url call the backend on the
 * caller's thread.
 */
#include "platform/fileprovider/manager.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/dispatch.h"
#include "platform/fileprovider/control.h"
#include "platform/fileprovider/extension.h"
#include "platform/folders.h"

namespace fm::fileprovider {

namespace fs = std::filesystem;
using nlohmann::json;

namespace control {

// Frames the message as a 4-byte little-endian length followed by the JSON text. Returns false
// when the body exceeds max_message, when there are more than max_fds descriptors, or when a write
// fails. Partial writes are continued from where they stopped.
bool send_message(int fd, const json& message, const std::vector<int>& fds) {
  const std::string body = message.dump();
  if (body.size() > max_message || fds.size() > static_cast<std::size_t>(max_fds)) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame(4, '\0');
  // Low byte first: a 300-byte body gives the header bytes 0x2c, 0x01, 0, 0, which receive_message
  // reassembles the same way.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += body;
  std::size_t off = 0;
  bool first = true;
  while (off < frame.size()) {
    iovec iov{frame.data() + off, frame.size() - off};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Sized for max_fds, so any descriptor count that passed the check above fits.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * max_fds)];
    // Descriptors go only with the first chunk that is actually sent; attaching them again after a
    // partial write would deliver them twice.
    if (first && !fds.empty()) {
      msg.msg_control = cbuf;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE failure here instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    // An interrupted call sent nothing, so `first` stays true and the descriptors are attached
    // again on the retry.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    first = false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// The header is read with recvmsg so that descriptors arriving with the first bytes are collected;
// the body is read with plain recv. Returns false on a closed or failing socket, an oversized
// length, invalid JSON, or JSON that is not an object.
bool receive_message(int fd, json* message, std::vector<int>* fds) {
  char header[4];
  std::size_t got = 0;
  while (got < 4) {
    iovec iov{header + got, 4 - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int) * max_fds)];
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
    const ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // The payload length is the message length minus the bare header length; for example, two
        // descriptors give 2 * sizeof(int).
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          // With no vector to take them, received descriptors are closed so they do not stay open
          // unseen.
          if (fds) {
            fds->push_back(f);
          } else {
            ::close(f);
          }
        }
      }
    }
    got += static_cast<std::size_t>(r);
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  // Rejected before allocating, so a bad length cannot request a huge buffer.
  if (n > max_message) return false;
  std::string body(n, '\0');
  std::size_t off = 0;
  while (off < n) {
    const ssize_t r = ::recv(fd, body.data() + off, n - off, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  *message = json::parse(body, nullptr, false);
  return !message->is_discarded() && message->is_object();
}

json domain_to_json(const Domain& domain) {
  return {{"identifier", domain.identifier}, {"displayName", domain.display_name}};
}

// A missing "identifier" throws a json exception; a missing "displayName" becomes empty.
Domain domain_from_json(const json& j) {
  return Domain{j.at("identifier").get<std::string>(), j.value("displayName", std::string())};
}

}  // namespace control

json error_to_json(const Error& error) {
  return {{"domain", error.domain},
          {"code", error.code},
          {"description", error.localized_description},
          {"userInfo", error.user_info}};
}

// Missing fields default to the POSIX domain, EIO and an empty description. Only string values in
// "userInfo" are kept; any other kind is dropped.
Error error_from_json(const json& j) {
  Error e(j.value("domain", std::string(posix_error_domain)), j.value("code", EIO), j.value("description", ""));
  if (const auto it = j.find("userInfo"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) e.user_info[k] = v.get<std::string>();
    }
  }
  return e;
}

// folders::runtime() may throw; ControlClient::request catches this and reports it as an
// unreachable host.
fs::path control_socket_path() { return folders::runtime() / "fileproviderd.sock"; }

namespace {

// Every transport or format failure on the client side is reported as provider_not_found, with the
// cause in the description.
Error host_unreachable(const std::string& why) {
  return Error::file_provider(fp_error::provider_not_found, "The File Provider service cannot be reached: " + why);
}

// Holds no connection between calls; every request connects, exchanges one message each way, and
// closes. socket_, when set, replaces the default socket path.
class ControlClient : public ManagerBackend {
 public:
  explicit ControlClient(std::optional<fs::path> socket) : socket_(std::move(socket)) {}

  // One request; the answer's "error" becomes the returned Error.
  Result<json> request(json req, std::vector<int>* fds = nullptr) {
    fs::path path;
    try {
      path = socket_ ? *socket_ : control_socket_path();
    } catch (const std::exception& e) {
      return host_unreachable(e.what());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return host_unreachable(std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, hence >= rather than >.
    if (path.string().size() >= sizeof addr.sun_path) {
      ::close(fd);
      return host_unreachable("socket path too long");
    }
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      return host_unreachable(std::strerror(err));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's credentials must show our own effective uid; a socket served by any other user is
    // refused before anything is sent.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      ::close(fd);
      return host_unreachable("the socket belongs to another user");
    }
    // A 60-second limit in each direction makes a silent host fail the send or receive instead of
    // blocking the caller indefinitely; the setsockopt results are not checked.
    timeval tv{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    json answer;
    std::vector<int> received;
    const bool ok = control::send_message(fd, req) && control::receive_message(fd, &answer, &received);
    ::close(fd);
    if (!ok) {
      // Descriptors that arrived before a later read failed are closed here.
      for (int f : received) ::close(f);
      return host_unreachable("no answer");
    }
    if (fds) {
      *fds = std::move(received);
    } else {
      for (int f : received) ::close(f);
    }
    // An "error" member decides the result even when the answer also carries data.
    if (const auto it = answer.find("error"); it != answer.end()) return error_from_json(*it);
    return answer;
  }

  // For requests whose answer carries nothing but a possible error.
  std::optional<Error> simple(json req) {
    auto r = request(std::move(req));
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
  }

  std::optional<Error> add_domain(const Domain& domain) override {
    return simple({{"op", "add"}, {"domain", control::domain_to_json(domain)}});
  }
  std::optional<Error> remove_domain(const DomainIdentifier& domain) override {
    return simple({{"op", "remove"}, {"domain", domain}});
  }
  Result<std::vector<Domain>> domains() override {
    auto r = request({{"op", "domains"}});
    if (auto* e = std::get_if<Error>(&r)) return *e;
    std::vector<Domain> out;
    try {
      // A missing "domains" member, or an entry without "identifier", throws a json exception,
      // which the catch below reports as a malformed answer.
      for (const auto& d : std::get<json>(r).at("domains")) out.push_back(control::domain_from_json(d));
    } catch (const json::exception& e) {
      return host_unreachable(std::string("malformed answer: ") + e.what());
    }
    return out;
  }
  std::optional<Error> disconnect(const DomainIdentifier& domain, const std::string& reason,
                                  DisconnectionOptions options) override {
    return simple({{"op", "disconnect"}, {"domain", domain}, {"reason", reason}, {"temporary", options.temporary}});
  }
  std::optional<Error> reconnect(const DomainIdentifier& domain) override {
    return simple({{"op", "reconnect"}, {"domain", domain}});
  }
  Result<fs::path> path_answer(json req) {
    auto r = request(std::move(req));
    if (auto* e = std::get_if<Error>(&r)) return *e;
    const auto& j = std::get<json>(r);
    // Both a missing "path" and a non-string one count as malformed.
    if (!j.contains("path") || !j["path"].is_string()) return host_unreachable("malformed answer");
    return fs::path(j["path"].get<std::string>());
  }
  Result<fs::path> temporary_directory(const DomainIdentifier& domain) override {
    return path_answer({{"op", "temporaryDirectory"}, {"domain", domain}});
  }
  Result<fs::path> user_visible_url(const DomainIdentifier& domain, const ItemIdentifier& item) override {
    return path_answer({{"op", "userVisibleURL"}, {"domain", domain}, {"item", item.raw_value()}});
  }
  std::optional<Error> signal_enumerator(const DomainIdentifier& domain, const ItemIdentifier& container) override {
    return simple({{"op", "signalEnumerator"}, {"domain", domain}, {"item", container.raw_value()}});
  }
  std::optional<Error> signal_error_resolved(const DomainIdentifier& domain, const Error& error) override {
    return simple({{"op", "signalErrorResolved"}, {"domain", domain}, {"error", error_to_json(error)}});
  }
  Result<std::pair<ItemIdentifier, DomainIdentifier>> identifier_for_user_visible_file(const fs::path& path) override {
    auto r = request({{"op", "identifierForUserVisibleFile"}, {"path", path.string()}});
    if (auto* e = std::get_if<Error>(&r)) return *e;
    const auto& j = std::get<json>(r);
    if (!j.contains("item") || !j["item"].is_string() || !j.contains("domain") || !j["domain"].is_string()) {
      return host_unreachable("malformed answer");
    }
    return std::pair{ItemIdentifier(j["item"].get<std::string>()), j["domain"].get<std::string>()};
  }
  Result<std::vector<std::pair<std::string, int>>> services(const fs::path& path) override {
    std::vector<int> fds;
    auto r = request({{"op", "services"}, {"path", path.string()}}, &fds);
    if (auto* e = std::get_if<Error>(&r)) return *e;
    const auto& j = std::get<json>(r);
    std::vector<std::pair<std::string, int>> out;
    const auto names = j.find("services");
    // Names and descriptors pair by position, so the counts must match; on a mismatch every
    // received descriptor is closed. For example, ["a","b"] with descriptors 7 and 8 gives ("a",7)
    // and ("b",8).
    if (names == j.end() || !names->is_array() || names->size() != fds.size()) {
      for (int f : fds) ::close(f);
      return host_unreachable("malformed answer");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A non-string name is kept as an empty name, so its descriptor is still handed out.
      out.emplace_back((*names)[i].is_string() ? (*names)[i].get<std::string>() : std::string(), fds[i]);
    }
    return out;
  }

 private:
  std::optional<fs::path> socket_;
};

// Installed by the host; else each call makes a client. Never destroyed: a worker thread still
// running at exit may ask for it after static destruction has begun.
std::mutex& g_backend_m = *new std::mutex;
std::shared_ptr<ManagerBackend>& g_backend = *new std::shared_ptr<ManagerBackend>;

// Completions therefore never run inside the call that started them.
void run_async(std::function<void()> work) { DispatchQueue::global()->async(std::move(work)); }

}  // namespace

// Managers already created keep the backend they captured; only later manager_backend() calls see
// the new one.
void install_manager_backend(std::shared_ptr<ManagerBackend> backend) {
  std::lock_guard lock(g_backend_m);
  g_backend = std::move(backend);
}

// The lock is released before a client is built, and without an installed backend each call builds
// a new ControlClient.
std::shared_ptr<ManagerBackend> manager_backend() {
  {
    std::lock_guard lock(g_backend_m);
    if (g_backend) return g_backend;
  }
  return control_socket_client();
}

std::shared_ptr<ManagerBackend> control_socket_client(std::optional<fs::path> socket) {
  return std::make_shared<ControlClient>(std::move(socket));
}

Service::Service(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}

// Once connection() has handed the descriptor to a connection, closing it is left to that
// connection; until then the Service owns it.
Service::~Service() {
  if (!connection_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<xpc::Connection> Service::connection() {
  // Made on the first call only; with a negative descriptor the result stays null.
  if (!connection_ && fd_ >= 0) connection_ = xpc::Connection::adopt(fd_);
  return connection_;
}

// Fetches the full domain list and matches by identifier alone. The returned manager holds the
// host's record of the domain, not the argument. A failure to list gives null, the same as an
// unregistered domain.
std::shared_ptr<Manager> Manager::for_domain(const Domain& domain) {
  auto backend = manager_backend();
  auto domains = backend->domains();
  if (std::holds_alternative<Error>(domains)) return nullptr;
  for (const auto& d : std::get<std::vector<Domain>>(domains)) {
    if (d.identifier == domain.identifier) return std::shared_ptr<Manager>(new Manager(d, backend));
  }
  return nullptr;
}

std::shared_ptr<Manager> Manager::of(const Domain& domain) {
  // Contacts no host; the backend is chosen now and kept for the manager's lifetime.
  return std::shared_ptr<Manager>(new Manager(domain, manager_backend()));
}

void Manager::add(const Domain& domain, Completion completion) {
  // The backend is looked up when the work runs on the queue, not when add is called.
  run_async([domain, completion = std::move(completion)] {
    auto e = manager_backend()->add_domain(domain);
    if (completion) completion(std::move(e));
  });
}

void Manager::remove(const Domain& domain, Completion completion) {
  run_async([domain, completion = std::move(completion)] {
    auto e = manager_backend()->remove_domain(domain.identifier);
    if (completion) completion(std::move(e));
  });
}

void Manager::get_domains(std::function<void(std::vector<Domain>, std::optional<Error>)> completion) {
  run_async([completion = std::move(completion)] {
    auto r = manager_backend()->domains();
    if (auto* e = std::get_if<Error>(&r)) {
      // On an error the completion gets an empty list together with the error.
      completion({}, *e);
    } else {
      completion(std::move(std::get<std::vector<Domain>>(r)), std::nullopt);
    }
  });
}

void Manager::get_identifier_for_user_visible_file(
    const fs::path& url,
    std::function<void(std::optional<ItemIdentifier>, std::optional<DomainIdentifier>, std::optional<Error>)>
        completion) {
  run_async([url, completion = std::move(completion)] {
    auto r = manager_backend()->identifier_for_user_visible_file(url);
    if (auto* e = std::get_if<Error>(&r)) {
      completion(std::nullopt, std::nullopt, *e);
    } else {
      auto& [item, domain] = std::get<std::pair<ItemIdentifier, DomainIdentifier>>(r);
      completion(item, domain, std::nullopt);
    }
  });
}

// Lists the folder without recursion and stops at the first iteration error. In that case the
// entries gathered so far are discarded and the error code is returned; a missing folder, for
// instance, gives ENOENT.
Result<std::vector<fs::path>> ManagerBackend::folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Error::posix(ec.value());
  return entries;
}

Result<std::vector<fs::path>> Manager::folder_entries(const fs::path& url) {
  return manager_backend()->folder_entries(url);
}

std::map<std::string, std::shared_ptr<Service>> Manager::services(const fs::path& url, Error* error) {
  std::map<std::string, std::shared_ptr<Service>> out;
  auto r = manager_backend()->services(url);
  if (auto* e = std::get_if<Error>(&r)) {
    if (error) *error = *e;
    return out;
  }
  for (auto& [name, fd] : std::get<std::vector<std::pair<std::string, int>>>(r)) {
    // Each Service takes ownership of its descriptor and closes it unless a connection is made
    // from it.
    auto service = std::make_shared<Service>(name, fd);
    out[name] = std::move(service);  // a repeated name keeps the last one; the earlier socket closes
  }
  return out;
}

void Manager::disconnect(const std::string& reason, DisconnectionOptions options, Completion completion) {
  // Uses the backend this manager captured, which the lambda keeps alive until the call finishes.
  run_async([backend = backend_, id = domain_.identifier, reason, options, completion = std::move(completion)] {
    auto e = backend->disconnect(id, reason, options);
    if (completion) completion(std::move(e));
  });
}

void Manager::reconnect(Completion completion) {
  run_async([backend = backend_, id = domain_.identifier, completion = std::move(completion)] {
    auto e = backend->reconnect(id);
    if (completion) completion(std::move(e));
  });
}

// Blocks on the backend call and throws the backend's Error instead of returning it.
fs::path Manager::temporary_directory_url() {
  auto r = backend_->temporary_directory(domain_.identifier);
  if (auto* e = std::get_if<Error>(&r)) throw *e;
  return std::get<fs::path>(r);
}

void Manager::get_user_visible_url(const ItemIdentifier& item,
                                   std::function<void(std::optional<fs::path>, std::optional<Error>)> completion) {
  run_async([backend = backend_, id = domain_.identifier, item, completion = std::move(completion)] {
    auto r = backend->user_visible_url(id, item);
    if (auto* e = std::get_if<Error>(&r)) {
      completion(std::nullopt, *e);
    } else {
      completion(std::get<fs::path>(r), std::nullopt);
    }
  });
}

void Manager::signal_enumerator(const ItemIdentifier& container, Completion completion) {
  run_async([backend = backend_, id = domain_.identifier, container, completion = std::move(completion)] {
    auto e = backend->signal_enumerator(id, container);
    if (completion) completion(std::move(e));
  });
}

void Manager::signal_error_resolved(const Error& error, Completion completion) {
  run_async([backend = backend_, id = domain_.identifier, error, completion = std::move(completion)] {
    auto e = backend->signal_error_resolved(id, error);
    if (completion) completion(std::move(e));
  });
}

}  // namespace fm::fileprovider
