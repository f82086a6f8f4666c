// ferrymount-fileproviderd: the File Provider service host.
//
// Loads the extension plug-in, starts every registered domain and shows each at its folder as a
// FUSE mount, and answers the manager over the control socket. Runs until SIGTERM or SIGINT; a
// host killed outright leaves a stale mount that the next start clears.
//
//   --plugin PATH             the extension (else $FERRYMOUNT_FILEPROVIDER_PLUGIN, else
//                             FerrymountFileProvider.so next to this program)
//   --state-file PATH         registered domains (<application support>/FileProviderService/domains.json)
//   --store PATH              contents, staged copies and temporary folders (next to the state file)
//   --socket PATH             control socket (<runtime folder>/fileproviderd.sock)
//   --operation-timeout SECS  how long one answer of the extension may take (60)
//   --no-mount                serve the manager and the extension without showing any folder
// The domain's folder is ~/Ferrymount, or $FERRYMOUNT_DOMAIN_DIR.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cxxopts.hpp>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/daemon/fuse_mount.h"
#include "platform/fileprovider/host.h"
#include "platform/folders.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace fm::fileprovider;

namespace {

void log_line(const std::string& text) {
  const std::string line = "ferrymount-fileproviderd: " + text + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

json error_answer(const Error& e) { return {{"error", error_to_json(e)}}; }

json ok_or_error(const std::optional<Error>& e) { return e ? error_answer(*e) : json{{"ok", true}}; }

std::string text_arg(const json& req, const char* key) {
  const auto it = req.find(key);
  if (it == req.end() || !it->is_string()) throw std::invalid_argument(std::string("missing \"") + key + "\"");
  return it->get<std::string>();
}

// One control request; sockets to hand over go to *fds.
json answer(Host& host, const json& req, std::vector<int>* fds) {
  const std::string op = text_arg(req, "op");
  if (op == "add") return ok_or_error(host.add_domain(control::domain_from_json(req.at("domain"))));
  if (op == "remove") return ok_or_error(host.remove_domain(text_arg(req, "domain")));
  if (op == "domains") {
    auto r = host.domains();
    json list = json::array();
    for (const auto& d : std::get<std::vector<Domain>>(r)) list.push_back(control::domain_to_json(d));
    return {{"ok", true}, {"domains", list}};
  }
  if (op == "disconnect") {
    DisconnectionOptions options;
    options.temporary = req.value("temporary", false);
    return ok_or_error(host.disconnect(text_arg(req, "domain"), text_arg(req, "reason"), options));
  }
  if (op == "reconnect") return ok_or_error(host.reconnect(text_arg(req, "domain")));
  if (op == "temporaryDirectory" || op == "userVisibleURL") {
    auto r = op == "temporaryDirectory"
                 ? host.temporary_directory(text_arg(req, "domain"))
                 : host.user_visible_url(text_arg(req, "domain"), ItemIdentifier(text_arg(req, "item")));
    if (auto* e = std::get_if<Error>(&r)) return error_answer(*e);
    return {{"ok", true}, {"path", std::get<fs::path>(r).string()}};
  }
  if (op == "signalEnumerator") {
    return ok_or_error(host.signal_enumerator(text_arg(req, "domain"), ItemIdentifier(text_arg(req, "item"))));
  }
  if (op == "signalErrorResolved") {
    return ok_or_error(host.signal_error_resolved(text_arg(req, "domain"), error_from_json(req.at("error"))));
  }
  if (op == "identifierForUserVisibleFile") {
    auto r = host.identifier_for_user_visible_file(text_arg(req, "path"));
    if (auto* e = std::get_if<Error>(&r)) return error_answer(*e);
    const auto& [item, domain] = std::get<std::pair<ItemIdentifier, DomainIdentifier>>(r);
    return {{"ok", true}, {"item", item.raw_value()}, {"domain", domain}};
  }
  if (op == "services") {
    auto r = host.services(text_arg(req, "path"));
    if (auto* e = std::get_if<Error>(&r)) return error_answer(*e);
    json names = json::array();
    for (const auto& [name, fd] : std::get<std::vector<std::pair<std::string, int>>>(r)) {
      names.push_back(name);
      fds->push_back(fd);
    }
    return {{"ok", true}, {"services", names}};
  }
  return error_answer(Error::posix(EINVAL));
}

void serve_connection(std::shared_ptr<Host> host, int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    log_line("refused a control connection from user " + std::to_string(cred.uid));
    ::close(fd);
    return;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  json req;
  std::vector<int> fds;
  if (control::receive_message(fd, &req, nullptr)) {
    json reply;
    try {
      reply = answer(*host, req, &fds);
    } catch (const std::exception& e) {
      Error bad = Error::posix(EINVAL);
      bad.localized_description = std::string("malformed request: ") + e.what();
      reply = error_answer(bad);
      for (int f : fds) ::close(f);
      fds.clear();
    }
    control::send_message(fd, reply, fds);
  }
  for (int f : fds) ::close(f);
  ::close(fd);
}

int listen_on(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());  // we hold the lock: a socket file left here is an earlier host's
  const mode_t old = ::umask(0077);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Dozens of request threads would each keep an allocator arena of their own, holding on to what
  // a large listing once needed: a few shared arenas keep the host's memory flat.
  mallopt(M_ARENA_MAX, 2);
  // A large folder's reply and its cached listing are megabytes of text each, made and dropped
  // with every listing. Left to itself the allocator raises its threshold for mapping blocks of
  // their own to the largest block freed, and from then on places them in the arenas, which keep
  // the pages after they are freed; a fixed threshold gives them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  cxxopts::Options options("ferrymount-fileproviderd", "Shows File Provider domains as folders");
  options.add_options()("plugin", "the extension plug-in", cxxopts::value<std::string>())(
      "state-file", "where registered domains are kept", cxxopts::value<std::string>())(
      "store", "folder of contents and staged files", cxxopts::value<std::string>())(
      "socket", "control socket", cxxopts::value<std::string>())(
      "operation-timeout", "seconds to wait for one answer of the extension",
      cxxopts::value<double>()->default_value("60"))("no-mount", "serve the manager without mounting")(
      "h,help", "this text");
  cxxopts::ParseResult args;
  try {
    args = options.parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ferrymount-fileproviderd: " << e.what() << "\n";
    return 2;
  }
  if (args.count("help")) {
    std::cout << options.help() << "\n";
    return 0;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  HostOptions host_options;
  if (args.count("plugin")) {
    host_options.plugin = args["plugin"].as<std::string>();
  } else if (const char* p = fm::folders::nonempty_env("FERRYMOUNT_FILEPROVIDER_PLUGIN")) {
    host_options.plugin = p;
  } else {
    host_options.plugin = fs::read_symlink("/proc/self/exe").parent_path() / "FerrymountFileProvider.so";
  }
  if (args.count("state-file")) host_options.state_file = args["state-file"].as<std::string>();
  if (args.count("store")) host_options.store = args["store"].as<std::string>();
  const double timeout = args["operation-timeout"].as<double>();
  if (!(timeout > 0)) {
    std::cerr << "ferrymount-fileproviderd: --operation-timeout must be positive\n";
    return 2;
  }
  host_options.operation_timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  const bool mount = !args.count("no-mount");
  fm::folders::make_own_folders_private();

  fs::path socket_path;
  try {
    socket_path = args.count("socket") ? fs::path(args["socket"].as<std::string>()) : control_socket_path();
  } catch (const std::exception& e) {
    std::cerr << "ferrymount-fileproviderd: " << e.what() << "\n";
    return 1;
  }
  // One host per control socket: a second one would fight over the mounts.
  const fs::path lock_path = socket_path.string() + ".lock";
  const int lock_fd = fm::folders::take_lock(lock_path);
  if (lock_fd < 0) {
    std::cerr << "ferrymount-fileproviderd: another host serves " << socket_path << "\n";
    return 1;
  }

  std::shared_ptr<Host> host;
  try {
    host = Host::create(host_options);
  } catch (const std::exception& e) {
    std::cerr << "ferrymount-fileproviderd: " << e.what() << "\n";
    return 1;
  }
  std::mutex mounts_m;
  std::map<DomainIdentifier, std::unique_ptr<FuseMount>> mounts;
  if (mount) {
    host->on_domain_started = [&](const std::shared_ptr<DomainHost>& d) -> std::optional<std::string> {
      std::string error;
      auto m = FuseMount::mount(d, &error);
      if (!m) return error;
      log_line("domain " + d->domain().identifier + " is shown at " + d->mount_point().string());
      std::lock_guard lock(mounts_m);
      mounts[d->domain().identifier] = std::move(m);
      return std::nullopt;
    };
    host->on_domain_stopping = [&](const std::shared_ptr<DomainHost>& d) {
      std::unique_ptr<FuseMount> m;
      {
        std::lock_guard lock(mounts_m);
        const auto it = mounts.find(d->domain().identifier);
        if (it == mounts.end()) return;
        m = std::move(it->second);
        mounts.erase(it);
      }
      m->unmount();
    };
  }

  const int listen_fd = listen_on(socket_path);
  if (listen_fd < 0) {
    std::cerr << "ferrymount-fileproviderd: cannot listen on " << socket_path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  host->start();
  std::thread acceptor([host, listen_fd] {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // the listening socket was shut down
      }
      std::thread(serve_connection, host, fd).detach();
    }
  });
  log_line("ready on " + socket_path.string());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  log_line(std::string("stopping on ") + strsignal(sig));
  ::shutdown(listen_fd, SHUT_RDWR);
  acceptor.join();
  ::close(listen_fd);
  ::unlink(socket_path.c_str());
  host->stop();
  ::unlink(lock_path.c_str());
  ::close(lock_fd);
  return 0;
}
