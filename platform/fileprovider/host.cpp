/*
 * Loads the extension library, keeps the registered domains in a JSON state file, and runs one
 * DomainHost per started domain, answering manager requests by finding the right DomainHost.
 * Host::create opens the library and finds its entry point. start reads the state file and starts
 * each domain. add_domain and remove_domain change registered_ and rewrite the file under m_, then
 * start or stop the domain after releasing it. Path-based requests find their domain by the mount
 * point that lexically contains the path. The extension, DomainHost methods and the mount
 * callbacks are called without m_ held.
 */
#include "platform/fileprovider/host.h"

#include <dlfcn.h>
#include <limits.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/control.h"
#include "platform/fileprovider/host_internal.h"
#include "platform/folders.h"

namespace fm::fileprovider {

using nlohmann::json;

namespace {

// The folder of a domain's store: one name per identifier, never "." or ".." and never another
// identifier's. Identifiers of letters, digits, ".", "_" and "-" keep their name; any other byte
// (and "%" itself) is written as %XX, and so are the dots of "." and "..".
std::string store_folder_name(const DomainIdentifier& id) {
  // A store named "." or ".." would be the store folder itself or its parent. Their escaped names
  // cannot collide with another identifier's: the identifier "%2E" is written as "%252E", because
  // "%" is always escaped.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : id) {
    const bool plain = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    // isalnum may accept bytes of 0x80 and up in some locales; the c < 0x80 test keeps those
    // escaped. For example, "a/b" becomes "a%2Fb" and "é" in UTF-8 becomes "%C3%A9".
    if (plain && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // "%XX" and its terminator fill the four bytes exactly.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

void log_line(const std::string& text) {
  // One write per line, so lines of concurrent threads do not interleave.
  const std::string line = "ferrymount-fileproviderd: " + text + "\n";
  // A short or failed write to stderr is neither retried nor reported.
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

fs::path default_state_file() { return folders::application_support() / "FileProviderService" / "domains.json"; }

fs::path default_mount_point(const Domain& domain) {
  const fs::path base = folders::domain_mount();
  if (domain.display_name.empty()) return base;
  // The suffix is added to the base's string, so the result is a sibling of the base folder, not a
  // folder inside it.
  return fs::path(base.string() + "-" + mount_name(domain.display_name));
}

// The state file's default is set first because the store's default is taken from its parent
// folder, for example <state dir>/domains.
Host::Host(HostOptions options) : options_(std::move(options)) {
  if (options_.state_file.empty()) options_.state_file = default_state_file();
  if (options_.store.empty()) options_.store = options_.state_file.parent_path() / "domains";
  if (!options_.mount_point) options_.mount_point = default_mount_point;
}

std::shared_ptr<Host> Host::create(HostOptions options) {
  // The constructor is private, so make_shared cannot reach it. The Host must be owned by a
  // shared_ptr before start_domain calls shared_from_this.
  auto host = std::shared_ptr<Host>(new Host(std::move(options)));
  // RTLD_NOW resolves every symbol at load time, so an unresolvable library fails here rather than
  // on a later call.
  void* lib = ::dlopen(host->options_.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error("cannot load the extension " + host->options_.plugin.string() + ": " + dlerror());
  // The library stays loaded for the life of the process: its threads may outlive an instance.
  host->entry_ = reinterpret_cast<PluginEntry>(::dlsym(lib, plugin_entry_point));
  if (!host->entry_) {
    throw std::runtime_error("the extension " + host->options_.plugin.string() + " has no entry point " +
                             plugin_entry_point);
  }
  // This runs only after the entry point has been found, so a failed load throws before the host
  // is installed.
  install_manager_backend(host);
  return host;
}

Host::~Host() = default;

// registered_ is rebuilt from the file alone. A missing file leaves it empty. A domain that fails
// to start is logged and stays registered.
void Host::start() {
  std::vector<Domain> domains;
  {
    std::lock_guard lock(m_);
    registered_.clear();
    std::ifstream in(options_.state_file);
    if (in) {
      // With exceptions turned off, a parse error returns a discarded value instead of throwing.
      const json state = json::parse(in, nullptr, false);
      if (state.is_discarded() || !state.is_object()) {
        // Never lose the registrations silently: keep the unreadable file aside.
        const auto aside = options_.state_file.string() + ".unreadable";
        std::error_code ec;
        fs::rename(options_.state_file, aside, ec);
        log_line("the state file " + options_.state_file.string() + " cannot be read; kept as " + aside);
      } else {
        // A state without a "domains" key reads as an empty list.
        for (const auto& d : state.value("domains", json::array())) {
          try {
            registered_.push_back(control::domain_from_json(d));
          } catch (const json::exception&) {
            log_line("a malformed domain in the state file is skipped");
          }
        }
      }
    }
    // The list is copied out so that start_domain, which takes m_ itself and calls the extension,
    // runs without the lock.
    domains = registered_;
  }
  for (const auto& d : domains) {
    if (auto e = start_domain(d)) log_line("domain " + d.identifier + " does not start: " + e->text());
  }
}

// registered_ is left as it is, so the next start brings the same domains back. For each domain,
// on_domain_stopping (the unmount) runs before the DomainHost stops.
void Host::stop() {
  std::vector<std::shared_ptr<DomainHost>> running;
  {
    std::lock_guard lock(m_);
    for (auto& [_, d] : running_) running.push_back(d);
    running_.clear();
  }
  for (auto& d : running) {
    if (on_domain_stopping) on_domain_stopping(d);
    d->stop();
  }
}

std::shared_ptr<DomainHost> Host::domain(const DomainIdentifier& id) {
  std::lock_guard lock(m_);
  const auto it = running_.find(id);
  return it == running_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<DomainHost>> Host::running_domains() {
  std::lock_guard lock(m_);
  std::vector<std::shared_ptr<DomainHost>> out;
  for (auto& [_, d] : running_) out.push_back(d);
  return out;
}

// Caller holds m_. A failure is only logged: registered_ in memory keeps the change even when the
// file does not.
void Host::save_locked() {
  json state = {{"domains", json::array()}};
  for (const auto& d : registered_) state["domains"].push_back(control::domain_to_json(d));
  const fs::path dir = options_.state_file.parent_path();
  if (!folders::ensure_dir(dir, 0700)) {
    log_line("cannot create " + dir.string() + ": " + std::strerror(errno));
    return;
  }
  // The JSON goes to a .tmp file, is flushed with fsync, and is renamed over the state file, so
  // the state file holds either the old list or the new one in full.
  const fs::path tmp = options_.state_file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line("cannot write " + tmp.string() + ": " + std::strerror(errno));
    return;
  }
  const std::string text = state.dump(2) + "\n";
  // A short write counts as a failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), options_.state_file.c_str()) != 0) {
    log_line("cannot write " + options_.state_file.string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

std::optional<Error> Host::start_domain(const Domain& domain) {
  // The same encoded folder name is used by remove_domain and temporary_directory, so all three
  // agree on where a domain's files live.
  const fs::path store = options_.store / store_folder_name(domain.identifier);
  std::error_code ec;
  // Contents and staged files of an earlier run belong to items the table no longer knows; the
  // changes it kept for the extension stay (the domain takes them back as it starts).
  fs::remove_all(store / "content", ec);
  fs::remove_all(store / "staging", ec);
  for (const char* sub : {"content", "staging", "tmp", "kept"}) {
    if (!folders::ensure_dir(store / sub, 0700)) return Error::posix(errno);
  }
  const std::shared_ptr<ManagerBackend> backend = shared_from_this();
  // Outside m_: the extension's constructor may ask the manager about its domain.
  ReplicatedExtension* raw = entry_(plugin_abi_version, &domain, &backend);
  // When the extension refuses, the store folders already made are left in place.
  if (!raw) return Error::file_provider(fp_error::provider_not_found, "the extension refused the domain");
  std::shared_ptr<ReplicatedExtension> extension(raw);
  auto dh = std::make_shared<DomainHost>(domain, options_.mount_point(domain), store, extension, options_);
  {
    std::lock_guard lock(m_);
    // The domain is put in running_ before dh->start(), so manager requests made while it starts
    // find it.
    running_[domain.identifier] = dh;
  }
  dh->start();
  if (on_domain_started) {
    if (auto failure = on_domain_started(dh)) log_line("domain " + domain.identifier + " is not shown: " + *failure);
  }
  return std::nullopt;
}

std::optional<Error> Host::add_domain(const Domain& domain) {
  // An identifier whose encoded name is longer than NAME_MAX is refused; for example, 100 "/"
  // bytes encode to 300 characters.
  if (domain.identifier.empty()) return Error::posix(EINVAL);
  if (store_folder_name(domain.identifier).size() > NAME_MAX) return Error::posix(ENAMETOOLONG);
  {
    std::lock_guard lock(m_);
    for (const auto& d : registered_) {
      // A second add with a known identifier succeeds without change, even when its other fields
      // differ.
      if (d.identifier == domain.identifier) return std::nullopt;  // already registered
    }
    registered_.push_back(domain);
    save_locked();
  }
  // The domain is saved before it starts. If it fails to start, it is erased by Domain equality
  // and the file is saved again.
  if (auto e = start_domain(domain)) {
    std::lock_guard lock(m_);
    std::erase(registered_, domain);
    save_locked();
    return e;
  }
  return std::nullopt;
}

// The registration is removed and saved first. The DomainHost is then stopped outside m_, and
// finally its whole store is deleted, kept changes included; errors from the deletion are ignored.
std::optional<Error> Host::remove_domain(const DomainIdentifier& id) {
  std::shared_ptr<DomainHost> dh;
  {
    std::lock_guard lock(m_);
    const auto before = registered_.size();
    std::erase_if(registered_, [&](const Domain& d) { return d.identifier == id; });
    if (registered_.size() == before) {
      return Error::file_provider(fp_error::provider_domain_not_found, "no domain " + id + " is registered");
    }
    save_locked();
    if (const auto it = running_.find(id); it != running_.end()) {
      dh = it->second;
      running_.erase(it);
    }
  }
  if (dh) {
    if (on_domain_stopping) on_domain_stopping(dh);
    dh->stop();
  }
  std::error_code ec;
  fs::remove_all(options_.store / store_folder_name(id), ec);
  return std::nullopt;
}

Result<std::vector<Domain>> Host::domains() {
  std::lock_guard lock(m_);
  return registered_;
}

namespace {
Error not_registered(const DomainIdentifier& id) {
  return Error::file_provider(fp_error::provider_domain_not_found, "no domain " + id + " is registered");
}
}  // namespace

// Only a running domain can be disconnected; one that is registered but not running is reported as
// not registered.
std::optional<Error> Host::disconnect(const DomainIdentifier& id, const std::string& reason,
                                      DisconnectionOptions options) {
  auto dh = domain(id);
  if (!dh) return not_registered(id);
  dh->disconnect(reason, options);
  return std::nullopt;
}

// A domain that is registered but not yet running counts as reconnected, because the extension may
// call this from inside start_domain's entry_ call.
std::optional<Error> Host::reconnect(const DomainIdentifier& id) {
  auto dh = domain(id);
  if (dh) {
    dh->reconnect();
    return std::nullopt;
  }
  // The extension reconnects while it is being built, before its domain runs.
  std::lock_guard lock(m_);
  for (const auto& d : registered_) {
    if (d.identifier == id) return std::nullopt;
  }
  return not_registered(id);
}

// The tmp folder is created on demand and works for registered domains that are not running.
Result<fs::path> Host::temporary_directory(const DomainIdentifier& id) {
  std::lock_guard lock(m_);
  for (const auto& d : registered_) {
    if (d.identifier == id) {
      const fs::path tmp = options_.store / store_folder_name(d.identifier) / "tmp";
      if (!folders::ensure_dir(tmp, 0700)) return Error::posix(errno);
      return tmp;
    }
  }
  return not_registered(id);
}

Result<fs::path> Host::user_visible_url(const DomainIdentifier& id, const ItemIdentifier& item) {
  std::optional<Domain> registered;
  {
    std::lock_guard lock(m_);
    for (const auto& d : registered_) {
      // There is no break here, but add_domain never stores two domains with the same identifier.
      if (d.identifier == id) registered = d;
    }
  }
  if (!registered) return not_registered(id);
  const fs::path mount = options_.mount_point(*registered);
  if (item == ItemIdentifier::root_container) return mount;
  auto dh = domain(id);
  const auto path = dh ? dh->path_of(item) : std::nullopt;
  if (!path) return Error::non_existent_item(item);
  // path_of gives a path that starts with "/". Appending an absolute path would replace the mount,
  // so the slash is cut: mount /m and "/Work/a.txt" give /m/Work/a.txt.
  return mount / path->substr(1);
}

std::optional<Error> Host::signal_enumerator(const DomainIdentifier& id, const ItemIdentifier& container) {
  auto dh = domain(id);
  if (!dh) return not_registered(id);
  dh->signal(container);
  return std::nullopt;
}

std::optional<Error> Host::signal_error_resolved(const DomainIdentifier& id, const Error& error) {
  auto dh = domain(id);
  if (!dh) return not_registered(id);
  log_line("domain " + id + ": resolved " + error.text());
  // What failed may work now: look at everything again.
  dh->signal(ItemIdentifier::working_set);
  return std::nullopt;
}

std::shared_ptr<DomainHost> Host::domain_for_path(const fs::path& path, std::string* relative) {
  const fs::path p = path.lexically_normal();
  for (auto& dh : running_domains()) {
    const fs::path mount = dh->mount_point().lexically_normal();
    const auto rel = p.lexically_relative(mount);
    if (rel.empty() || *rel.begin() == "..") continue;
    *relative = rel == "." ? "/" : "/" + rel.string();
    return dh;
  }
  return nullptr;
}

Result<std::pair<ItemIdentifier, DomainIdentifier>> Host::identifier_for_user_visible_file(const fs::path& path) {
  std::string rel;
  auto dh = domain_for_path(path, &rel);
  if (!dh) return Error::posix(ENOENT);
  // The identifier is read from the table alone, so a name the table has never seen is
  // no_such_item even if the extension knows it.
  const auto id = dh->identifier_at(rel);
  if (!id) return Error::file_provider(fp_error::no_such_item, "nothing is known at " + path.string());
  return std::pair{*id, dh->domain().identifier};
}

Result<std::vector<fs::path>> Host::folder_entries(const fs::path& folder) {
  std::string rel;
  auto dh = domain_for_path(folder, &rel);
  // Paths outside every mount fall back to the base class.
  if (!dh) return ManagerBackend::folder_entries(folder);
  std::vector<std::string> names;
  if (const int r = dh->names_in_table(rel, &names); r < 0) return Error::posix(-r);
  std::vector<fs::path> entries;
  for (const auto& name : names) entries.push_back(folder / name);
  return entries;
}

Result<std::vector<std::pair<std::string, int>>> Host::services(const fs::path& path) {
  std::string rel;
  auto dh = domain_for_path(path, &rel);
  if (!dh) return Error::posix(ENOENT);
  Attributes attrs;
  // Only the error of getattr is used: a negative errno is returned before the identifier is read
  // from the table.
  if (const int r = dh->getattr(rel, &attrs); r < 0) return Error::posix(-r);
  const auto id = dh->identifier_at(rel);
  if (!id) return Error::posix(ENOENT);
  ServicingExtension* servicing = dh->extension()->servicing();
  std::vector<std::pair<std::string, int>> out;
  if (!servicing) return out;
  struct Answer {
    std::vector<std::shared_ptr<ServiceSource>> sources;
    std::optional<Error> error;
  };
  // The wait state is shared through shared_ptrs because the completion may run after a timeout
  // has returned; the lambda keeps the state alive. Only the first answer is kept.
  auto mutex = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto answer = std::make_shared<std::optional<Answer>>();
  ProgressPtr progress;
  try {
    progress = servicing->supported_service_sources(
        *id, [mutex, cv, answer](std::vector<std::shared_ptr<ServiceSource>> sources, std::optional<Error> error) {
          std::lock_guard lock(*mutex);
          if (!*answer) *answer = Answer{std::move(sources), std::move(error)};
          cv->notify_all();
        });
  } catch (const Error& e) {
    // An Error thrown by the request becomes the result.
    return e;
  }
  {
    std::unique_lock lock(*mutex);
    if (!cv->wait_for(lock, options_.operation_timeout, [&] { return answer->has_value(); })) {
      lock.unlock();
      // The progress is cancelled after the lock is released.
      if (progress) progress->cancel();
      return Error::posix(ETIMEDOUT);
    }
  }
  if ((*answer)->error) return *(*answer)->error;
  for (const auto& source : (*answer)->sources) {
    if (!source) continue;
    try {
      const int fd = source->make_listener_endpoint().connect();
      // A negative descriptor is dropped without a log. Each descriptor returned is left open for
      // the caller.
      if (fd >= 0) out.emplace_back(source->service_name(), fd);
    } catch (const Error& e) {
      log_line("service " + source->service_name() + " has no endpoint: " + e.text());
    }
  }
  return out;
}

}  // namespace fm::fileprovider
