#include "platform/fileprovider/host.h"

#include <dlfcn.h>
#include <limits.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/control.h"
#include "platform/folders.h"

namespace fm::fileprovider {

namespace fs = std::filesystem;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

void log_line(const std::string& text) {
  // One write per line, so lines of concurrent threads do not interleave.
  const std::string line = "ferrymount-fileproviderd: " + text + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

timespec to_timespec(const std::optional<Date>& d) {
  if (!d) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count();
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    --t.tv_sec;
  }
  return t;
}

Date from_timespec(const timespec& t) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                         std::chrono::nanoseconds(t.tv_nsec)));
}

// A name the mount can show: no "/", not empty, "." or "..", at most 255 bytes (cut at a UTF-8
// character boundary).
std::string mount_name(const std::string& name) {
  std::string n;
  for (char c : name) n += (c == '/' || c == '\0') ? '_' : c;
  if (n.empty() || n == "." || n == "..") n = "_" + n;
  if (n.size() > 255) {
    std::size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
    n.resize(cut);
  }
  return n;
}

// Copies a regular file without following links. False with errno set on failure.
bool copy_regular_file(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    errno = EINVAL;
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ok = false;
      break;
    }
    if (r == 0) break;
    for (ssize_t off = 0; off < r;) {
      const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  const int err = errno;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    errno = err ? err : EIO;
  }
  return ok;
}

// Takes a file the extension handed over: a regular file (never a link). One inside the domain's
// temporary folder is the host's to move into the store; any other is only copied, so a path
// that points elsewhere can never take a user's file away.
int take_file(const fs::path& from, const fs::path& to, const fs::path& temporary) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return -EIO;
  if (!S_ISREG(st.st_mode)) return -EIO;
  const fs::path rel = from.lexically_normal().lexically_relative(temporary.lexically_normal());
  const bool ours = !rel.empty() && *rel.begin() != ".." && rel != ".";
  if (ours && ::rename(from.c_str(), to.c_str()) == 0) return 0;
  if (ours && errno != EXDEV) return -errno;
  if (!copy_regular_file(from, to)) return -errno;
  if (ours) ::unlink(from.c_str());
  return 0;
}

int error_errno(const std::optional<Error>& error) { return error ? -to_errno(*error) : 0; }

// A hand-over the extension may take later (its engine or the service is away, or it did not
// answer in time), as opposed to one it refuses for good.
bool worth_retrying(int err) {
  switch (err) {
    case EPERM: case EACCES: case EEXIST: case EINVAL: case ENAMETOOLONG: case ENOTDIR: case EISDIR:
    case EROFS: case ENOTSUP: case ENOENT: case EBADF: case ENOSPC: case EDQUOT:
      return false;
    default:
      return true;
  }
}

void invalidate_enumerator(const std::shared_ptr<Enumerator>& enumerator) {
  try {
    enumerator->invalidate();
  } catch (const std::exception&) {
  }
}

constexpr std::chrono::milliseconds kFirstRetry{1000}, kLongestRetry{15000};
// How long a working-set pass waits for running downloads to end before it goes ahead beside them.
constexpr std::chrono::seconds kPassHoldBack{30};
// A new file that grows past this size, written on from its start, is told to the extension
// before its close, which may then send its first parts while the rest is written.
constexpr off_t kAnnounceAt = 4 << 20;

// The folder of a domain's store: one name per identifier, never "." or ".." and never another
// identifier's. Identifiers of letters, digits, ".", "_" and "-" keep their name; any other byte
// (and "%" itself) is written as %XX, and so are the dots of "." and "..".
std::string store_folder_name(const DomainIdentifier& id) {
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  std::string out;
  for (unsigned char c : id) {
    const bool plain = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    if (plain && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Removes the folders between a file taken from the temporary folder and that folder, as far as
// they are empty now (an extension may fetch each file into a folder of its own).
void remove_emptied_folders(const fs::path& file, const fs::path& temporary) {
  const fs::path top = temporary.lexically_normal();
  for (fs::path dir = file.lexically_normal().parent_path();; dir = dir.parent_path()) {
    const fs::path rel = dir.lexically_relative(top);
    if (rel.empty() || rel == "." || *rel.begin() == "..") break;
    if (::rmdir(dir.c_str()) != 0) break;
  }
}

}  // namespace

fs::path default_state_file() { return folders::application_support() / "FileProviderService" / "domains.json"; }

fs::path default_mount_point(const Domain& domain) {
  const fs::path base = folders::domain_mount();
  if (domain.display_name.empty()) return base;
  return fs::path(base.string() + "-" + mount_name(domain.display_name));
}

// ---- DomainHost ------------------------------------------------------------------------------

struct DomainHost::Node {
  BasicItem item;
  std::optional<ItemIdentifier> linked_parent;  // the folder whose children list holds it
  std::string shown;                            // its name there
  SteadyClock::time_point refreshed{};
  bool pending = false;  // made on the mount, not yet created by the extension

  // What a folder holds once it has entries or was listed. Most items of a large table are files
  // that never have any: they carry a null pointer instead.
  struct Folder {
    std::map<std::string, ItemIdentifier> children;
    bool listed = false;
    // When the last listing of the folder was asked for, and when it was taken into the table.
    SteadyClock::time_point listing_asked{}, listed_at{};
  };
  // What an item holds once its contents are in the store; most items of a table never are.
  struct Local {
    std::optional<fs::path> content;
    // What a program wrote that the extension has not taken yet; also the node's content while kept.
    std::optional<fs::path> unsent;
    std::optional<std::int64_t> content_size;
    std::optional<Date> content_mtime;
  };
  std::unique_ptr<Folder> folder_part;
  std::unique_ptr<Local> local_part;

  // The parts as they stand (empty when the node has none), and made for a change.
  const Folder& folder() const {
    static const Folder none;
    return folder_part ? *folder_part : none;
  }
  const Local& local() const {
    static const Local none;
    return local_part ? *local_part : none;
  }
  Folder& folder_to_change() {
    if (!folder_part) folder_part = std::make_unique<Folder>();
    return *folder_part;
  }
  Local& local_to_change() {
    if (!local_part) local_part = std::make_unique<Local>();
    return *local_part;
  }
};

struct DomainHost::Handle {
  ItemIdentifier id;
  int fd = -1;
  bool writable = false;
  bool dirty = false;
  bool refused = false;  // a hand-over failed and the caller was told (at close)
  bool kept = false;     // the last hand-over failed for now: at release the change is kept and retried
  // Written or truncated since it was opened: the file's modification time is its local copy's.
  std::atomic<bool> changed{false};
  fs::path staging;  // the local copy a writable handle writes to
  // The staging file was handed over as it is (a second link to it): the next write or
  // truncation gives the handle a copy of its own first, so what was handed over never changes.
  bool shared = false;
  // A new file written from empty and, so far, only ever on in place; once it grew past
  // kAnnounceAt the extension was told of it under `announced`, a name for this very file.
  bool growing = false;
  fs::path announced;
  std::mutex staging_m;  // guards fd's file, staging's file and shared against a hand-over; taken after m
  // The download still running whose file a read-only handle reads: reads wait for their bytes.
  std::shared_ptr<Download> download;
  std::mutex m;      // serialises hand-overs of this handle; taken before table_m_
};

template <typename T>
struct DomainHost::Pending {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;

  // The first answer counts; later ones are ignored.
  void set(T v) {
    std::lock_guard lock(m);
    if (value) return;
    value = std::move(v);
    cv.notify_all();
  }
  bool interrupted = false;  // the last wait ended because the caller gave up

  // Waits up to `limit`, looking every so often whether the caller gave up. The answer is handed
  // over, not copied (a page of a listing is large); it still counts as the first one.
  std::optional<T> wait(std::chrono::milliseconds limit, const std::function<bool()>& gave_up = {}) {
    BlockingScope blocking;
    std::unique_lock lock(m);
    const auto end = SteadyClock::now() + limit;
    constexpr auto slice = std::chrono::milliseconds(100);
    while (!value) {
      const auto now = SteadyClock::now();
      if (now >= end) break;
      cv.wait_for(lock, std::min<SteadyClock::duration>(end - now, slice));
      if (!value && gave_up && gave_up()) {
        interrupted = true;
        break;
      }
    }
    return std::move(value);
  }
};

namespace {

struct ItemAnswer {
  std::optional<BasicItem> item;
  std::optional<Error> error;
};

// Answers hold the extension's items as it gave them: each is copied into the table when it is
// taken, one at a time, so a large page or batch is never held twice at once.
struct PageAnswer {
  std::vector<ItemPtr> items;
  std::optional<Page> next;
  std::optional<Error> error;
};

struct ChangeAnswer {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool more = false;
  std::optional<Error> error;
};

std::optional<BasicItem> snapshot(const ItemPtr& item) {
  if (!item) return std::nullopt;
  return BasicItem::snapshot(*item);
}

}  // namespace

DomainHost::DomainHost(Domain domain, fs::path mount_point, fs::path store,
                       std::shared_ptr<ReplicatedExtension> extension, const HostOptions& options)
    : domain_(std::move(domain)),
      mount_point_(std::move(mount_point)),
      store_(std::move(store)),
      extension_(std::move(extension)),
      timeout_(options.operation_timeout),
      attribute_ttl_(options.attribute_ttl),
      listing_ttl_(options.listing_ttl),
      listed_attribute_ttl_(std::max(options.listing_ttl, options.listed_attribute_ttl)),
      page_size_(std::max(1, options.page_size)),
      changes_(DispatchQueue::serial("fileprovider.changes." + domain_.description())),
      retries_(DispatchQueue::serial("fileprovider.retries." + domain_.description())) {
  auto root = std::make_unique<Node>();
  root->item.identifier = ItemIdentifier::root_container;
  root->item.parent = ItemIdentifier::root_container;
  root->item.type = content_type::folder;
  root->item.caps = capability::reading;
  nodes_[ItemIdentifier::root_container] = std::move(root);
}

DomainHost::~DomainHost() {
  std::lock_guard lock(table_m_);
  for (auto& [_, h] : handles_) {
    if (h->fd >= 0) ::close(h->fd);
  }
}

void DomainHost::start() {
  BasicItem root;
  if (call_item(ItemIdentifier::root_container, &root) == 0) {
    std::lock_guard lock(table_m_);
    root.identifier = ItemIdentifier::root_container;
    nodes_[ItemIdentifier::root_container]->item = root;
  }
  std::shared_ptr<Enumerator> enumerator;
  try {
    enumerator = extension_->enumerator(ItemIdentifier::working_set, request());
  } catch (const std::exception& e) {
    log_line("no working-set enumerator: " + std::string(e.what()));
  }
  if (!enumerator) return;
  if (auto anchor = current_anchor(*enumerator, ItemIdentifier::working_set)) {
    std::lock_guard lock(table_m_);
    anchors_[ItemIdentifier::working_set] = *anchor;
  }
  try {
    enumerator->invalidate();
  } catch (const std::exception&) {
  }
}

std::optional<SyncAnchor> DomainHost::current_anchor(Enumerator& enumerator, const ItemIdentifier& container) {
  auto answer = std::make_shared<Pending<std::optional<SyncAnchor>>>();
  try {
    enumerator.current_sync_anchor([answer](std::optional<SyncAnchor> a) { answer->set(std::move(a)); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto result = answer->wait(timeout_);
  if (!result) {
    log_line("no sync anchor for " + container.raw_value());
    return std::nullopt;
  }
  return result->value_or(SyncAnchor());
}

void DomainHost::stop() {
  if (stopped_.exchange(true)) return;
  {
    // A change pass waiting for downloads to end stops waiting.
    std::lock_guard fl(fetch_m_);
    fetch_cv_.notify_all();
  }
  wait_for_signals();
  { std::lock_guard running(retry_run_m_); }
  std::map<ItemIdentifier, std::shared_ptr<Enumerator>> kept;
  {
    std::lock_guard lock(table_m_);
    kept.swap(listing_enumerators_);
  }
  for (const auto& [_, e] : kept) invalidate_enumerator(e);
  try {
    extension_->invalidate();
  } catch (const std::exception& e) {
    log_line("the extension failed to invalidate: " + std::string(e.what()));
  }
}

DomainHost::Node* DomainHost::node_locked(const ItemIdentifier& id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second.get();
}

std::optional<BasicItem> DomainHost::item_locked(const ItemIdentifier& id) const {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second->item;
}

void DomainHost::unlink_from_parent_locked(const ItemIdentifier& id) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end() || !it->second->linked_parent) return;
  Node& n = *it->second;
  if (const auto p = nodes_.find(*n.linked_parent); p != nodes_.end() && p->second->folder_part) {
    auto& children = p->second->folder_part->children;
    const auto c = children.find(n.shown);
    if (c != children.end() && c->second == id) children.erase(c);
  }
  n.linked_parent.reset();
  n.shown.clear();
}

void DomainHost::link_locked(const ItemIdentifier& id) {
  Node& n = *nodes_.at(id);
  if (id == ItemIdentifier::root_container) return;
  const auto p = nodes_.find(n.item.parent);
  if (p == nodes_.end()) return;  // linked when its folder is listed
  auto& children = p->second->folder_to_change().children;
  const std::string base = mount_name(n.item.name);
  std::string name = base;
  for (int i = 2; children.count(name) && children.at(name) != id; ++i) {
    name = base + " (" + std::to_string(i) + ")";
  }
  children[name] = id;
  n.linked_parent = n.item.parent;
  n.shown = name;
}

void DomainHost::upsert_locked(BasicItem item) {
  auto& slot = nodes_[item.identifier];
  if (!slot) slot = std::make_unique<Node>();
  Node& n = *slot;
  // A kept change is newer than anything the extension reports until it has been taken.
  if (Node::Local* local = n.local_part.get(); local && local->content && !local->unsent &&
                                               (item.size != local->content_size || item.modified != local->content_mtime)) {
    // Changed elsewhere: the next open fetches the new contents.
    ::unlink(local->content->c_str());
    local->content.reset();
  }
  // An item shown under a name of its own making ("a (2)") takes its real name back once that is
  // free: a listing that saw a new file before its creation was answered meets the placeholder
  // still holding the name, and the file would otherwise stay under the made-up one.
  const bool moved = !n.linked_parent || *n.linked_parent != item.parent || n.item.name != item.name ||
                     n.shown != mount_name(item.name);
  n.item = std::move(item);
  n.pending = false;
  n.refreshed = SteadyClock::now();
  if (moved) {
    unlink_from_parent_locked(n.item.identifier);
    link_locked(n.item.identifier);
  }
}

void DomainHost::remove_subtree_locked(const ItemIdentifier& id) {
  if (id == ItemIdentifier::root_container) return;
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  std::vector<ItemIdentifier> children;
  for (const auto& [_, c] : it->second->folder().children) children.push_back(c);
  for (const auto& c : children) remove_subtree_locked(c);
  unlink_from_parent_locked(id);
  const Node::Local& local = it->second->local();
  if (local.content && !it->second->pending) ::unlink(local.content->c_str());
  if (local.unsent) {
    log_line("a change to " + it->second->item.name + " that was not sent yet goes with the item");
    ::unlink(local.unsent->c_str());
  }
  nodes_.erase(id);
}

Attributes DomainHost::attributes_locked(const Node& node) const {
  Attributes a;
  const BasicItem& item = node.item;
  const ItemCapabilities caps = item.caps;
  if (item.is_folder()) {
    a.mode = S_IFDIR;
    if (caps & capability::reading) a.mode |= S_IRUSR | S_IXUSR;
    if (caps & capability::writing) a.mode |= S_IWUSR;
    a.nlink = 2;
  } else {
    a.mode = S_IFREG;
    if (caps & capability::reading) a.mode |= S_IRUSR;
    if (caps & capability::writing) a.mode |= S_IWUSR;
    if (item.flags & fs_flag::user_executable) a.mode |= S_IXUSR;
    a.size = static_cast<std::uint64_t>(std::max<std::int64_t>(item.size.value_or(0), 0));
    if (const Node::Local& local = node.local(); (node.pending || local.unsent) && local.content) {
      struct stat st {};
      if (::stat(local.content->c_str(), &st) == 0) a.size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  a.mtime = to_timespec(item.modified ? item.modified : item.created);
  a.atime = item.last_used ? to_timespec(item.last_used) : a.mtime;
  a.ctime = a.mtime;
  // A file open for writing is what its writer's local copy holds, not what the extension was
  // last handed: the kernel takes these attributes as the file's size, and an appending writer
  // writes at that size. With several writers, the one that wrote last counts (a writer that has
  // written nothing holds a copy made when it opened, whose time says nothing).
  if (!item.is_folder() && writers_.count(item.identifier)) {
    std::optional<struct stat> latest;
    bool changed = false;
    for (const auto& [_, h] : handles_) {
      struct stat st {};
      if (!h->writable || h->id != item.identifier || ::fstat(h->fd, &st) != 0) continue;
      const bool wrote = h->changed;
      if (!latest || std::tie(wrote, st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >
                         std::tie(changed, latest->st_mtim.tv_sec, latest->st_mtim.tv_nsec)) {
        latest = st;
        changed = wrote;
      }
    }
    if (latest) {
      a.size = static_cast<std::uint64_t>(latest->st_size);
      if (changed) a.mtime = a.ctime = latest->st_mtim;
    }
  }
  return a;
}

void DomainHost::count_writer_locked(const ItemIdentifier& id, int delta) {
  const int n = (writers_[id] += delta);
  if (n <= 0) writers_.erase(id);
}

std::optional<ItemIdentifier> DomainHost::lookup_child(const ItemIdentifier& parent, const std::string& name) {
  std::lock_guard lock(table_m_);
  const auto p = nodes_.find(parent);
  if (p == nodes_.end()) return std::nullopt;
  const auto& children = p->second->folder().children;
  const auto c = children.find(name);
  if (c == children.end()) return std::nullopt;
  return c->second;
}

int DomainHost::resolve(const std::string& path, ItemIdentifier* out) {
  ItemIdentifier cur = ItemIdentifier::root_container;
  for (const auto& part : split_path(path)) {
    bool listed = false, folder = false;
    {
      std::lock_guard lock(table_m_);
      const auto it = nodes_.find(cur);
      if (it == nodes_.end()) return -ENOENT;
      listed = it->second->folder().listed;
      folder = it->second->item.is_folder();
    }
    if (!folder) return -ENOTDIR;
    if (!listed) {
      if (const int r = list(cur); r < 0) return r;
    }
    const auto child = lookup_child(cur, part);
    if (!child) return -ENOENT;
    cur = *child;
  }
  *out = cur;
  return 0;
}

int DomainHost::resolve_parent(const std::string& path, ItemIdentifier* parent, std::string* name) {
  auto parts = split_path(path);
  if (parts.empty()) return -EBUSY;  // the domain's top folder itself
  *name = parts.back();
  parts.pop_back();
  std::string parent_path;
  for (const auto& p : parts) parent_path += "/" + p;
  if (const int r = resolve(parent_path, parent); r < 0) return r;
  std::lock_guard lock(table_m_);
  const auto it = nodes_.find(*parent);
  if (it == nodes_.end()) return -ENOENT;
  if (!it->second->item.is_folder()) return -ENOTDIR;
  return 0;
}

std::optional<ItemIdentifier> DomainHost::identifier_at(const std::string& path) {
  ItemIdentifier cur = ItemIdentifier::root_container;
  for (const auto& part : split_path(path)) {
    const auto child = lookup_child(cur, part);
    if (!child) return std::nullopt;
    cur = *child;
  }
  return cur;
}

std::optional<std::string> DomainHost::path_of(const ItemIdentifier& item) {
  std::lock_guard lock(table_m_);
  std::string path;
  ItemIdentifier cur = item;
  for (int depth = 0; cur != ItemIdentifier::root_container; ++depth) {
    const auto it = nodes_.find(cur);
    if (it == nodes_.end() || !it->second->linked_parent || depth > 4096) return std::nullopt;
    path = "/" + it->second->shown + path;
    cur = *it->second->linked_parent;
  }
  return path.empty() ? "/" : path;
}

// ---- calls into the extension ----------------------------------------------------------------

int DomainHost::call_item(const ItemIdentifier& id, BasicItem* out) {
  auto pending = std::make_shared<Pending<ItemAnswer>>();
  ProgressPtr progress;
  try {
    progress = extension_->item(id, request(), [pending](ItemPtr item, std::optional<Error> error) {
      pending->set(ItemAnswer{snapshot(item), std::move(error)});
    });
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  const auto answer = pending->wait(timeout_, interrupt_check_);
  if (!answer) {
    if (progress) progress->cancel();
    log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for the item " + id.raw_value());
    return pending->interrupted ? -EINTR : -ETIMEDOUT;
  }
  if (answer->error) return error_errno(answer->error);
  if (!answer->item) return -EIO;
  *out = *answer->item;
  return 0;
}

int DomainHost::call_create(const BasicItem& templ, ItemFields fields, std::optional<fs::path> contents,
                            BasicItem* out) {
  auto pending = std::make_shared<Pending<ItemAnswer>>();
  ProgressPtr progress;
  try {
    progress = extension_->create_item(std::make_shared<BasicItem>(templ), fields, std::move(contents),
                                       CreateItemOptions{}, request(),
                                       [pending](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
                                         pending->set(ItemAnswer{snapshot(item), std::move(error)});
                                       });
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  const auto answer = pending->wait(timeout_, interrupt_check_);
  if (!answer) {
    if (progress) progress->cancel();
    log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for the creation of " + templ.name);
    return pending->interrupted ? -EINTR : -ETIMEDOUT;
  }
  if (answer->error) return error_errno(answer->error);
  if (!answer->item) return -EIO;
  *out = *answer->item;
  return 0;
}

int DomainHost::call_modify(const BasicItem& item, ItemFields fields, std::optional<fs::path> contents,
                            BasicItem* out) {
  auto pending = std::make_shared<Pending<ItemAnswer>>();
  ProgressPtr progress;
  try {
    progress = extension_->modify_item(std::make_shared<BasicItem>(item), item.version, fields, std::move(contents),
                                       ModifyItemOptions{}, request(),
                                       [pending](ItemPtr changed, ItemFields, bool, std::optional<Error> error) {
                                         pending->set(ItemAnswer{snapshot(changed), std::move(error)});
                                       });
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  const auto answer = pending->wait(timeout_, interrupt_check_);
  if (!answer) {
    if (progress) progress->cancel();
    log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for the change of " + item.identifier.raw_value());
    return pending->interrupted ? -EINTR : -ETIMEDOUT;
  }
  if (answer->error) return error_errno(answer->error);
  if (!answer->item) return -EIO;
  *out = *answer->item;
  return 0;
}

int DomainHost::call_delete(const BasicItem& item) {
  auto pending = std::make_shared<Pending<std::optional<Error>>>();
  ProgressPtr progress;
  try {
    progress = extension_->delete_item(item.identifier, item.version, DeleteItemOptions{}, request(),
                                       [pending](std::optional<Error> error) { pending->set(std::move(error)); });
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  const auto answer = pending->wait(timeout_, interrupt_check_);
  if (!answer) {
    if (progress) progress->cancel();
    log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for the deletion of " + item.identifier.raw_value());
    return pending->interrupted ? -EINTR : -ETIMEDOUT;
  }
  return error_errno(*answer);
}

namespace {

class PageObserver : public EnumerationObserver {
 public:
  using Answer = std::function<void(PageAnswer)>;
  PageObserver(int page_size, Answer answer) : page_size_(page_size), answer_(std::move(answer)) {}
  void did_enumerate(std::vector<ItemPtr> items) override {
    std::lock_guard lock(m_);
    for (const auto& i : items) {
      if (i) items_.push_back(i);
    }
  }
  void finish_enumerating(std::optional<Page> next) override {
    std::lock_guard lock(m_);
    answer_(PageAnswer{std::exchange(items_, {}), std::move(next), std::nullopt});
  }
  void finish_enumerating_with_error(Error error) override {
    std::lock_guard lock(m_);
    answer_(PageAnswer{{}, std::nullopt, std::move(error)});
  }
  int suggested_page_size() const override { return page_size_; }

 private:
  const int page_size_;
  std::mutex m_;
  std::vector<ItemPtr> items_;
  Answer answer_;
};

class BatchObserver : public ChangeObserver {
 public:
  using Answer = std::function<void(ChangeAnswer)>;
  BatchObserver(int batch_size, Answer answer) : batch_size_(batch_size), answer_(std::move(answer)) {}
  void did_update(std::vector<ItemPtr> items) override {
    std::lock_guard lock(m_);
    for (const auto& i : items) {
      if (i) batch_.updated.push_back(i);
    }
  }
  void did_delete_items(std::vector<ItemIdentifier> identifiers) override {
    std::lock_guard lock(m_);
    batch_.deleted.insert(batch_.deleted.end(), identifiers.begin(), identifiers.end());
  }
  void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) override {
    std::lock_guard lock(m_);
    batch_.anchor = std::move(anchor);
    batch_.more = more_coming;
    answer_(std::exchange(batch_, {}));
  }
  void finish_enumerating_with_error(Error error) override {
    std::lock_guard lock(m_);
    batch_.error = std::move(error);
    answer_(std::exchange(batch_, {}));
  }
  int suggested_batch_size() const override { return batch_size_; }

 private:
  const int batch_size_;
  std::mutex m_;
  ChangeAnswer batch_;
  Answer answer_;
};

}  // namespace

bool DomainHost::take_items(std::vector<ItemPtr> items, const std::function<bool(BasicItem)>& apply_locked) {
  // The extension's items are read outside the table's lock, a few at a time, so the copies made
  // of them before they are in the table stay few.
  constexpr std::size_t kChunk = 256;
  std::vector<BasicItem> chunk;
  for (std::size_t at = 0; at < items.size(); at += kChunk) {
    chunk.clear();
    for (std::size_t i = at; i < std::min(items.size(), at + kChunk); ++i) {
      chunk.push_back(BasicItem::snapshot(*std::exchange(items[i], nullptr)));
    }
    std::lock_guard lock(table_m_);
    for (auto& item : chunk) {
      if (!apply_locked(std::move(item))) return false;
    }
  }
  // A large page's items, and the listing they came from, were made and dropped between the
  // table's nodes: the allocator keeps such freed pages inside its arenas unless asked to give
  // them back, and a large folder lists many pages, again and again.
  constexpr std::size_t kLargePage = 4096;
  if (items.size() >= kLargePage) {
    std::vector<ItemPtr>().swap(items);
    std::vector<BasicItem>().swap(chunk);
    malloc_trim(0);
  }
  return true;
}

int DomainHost::list(const ItemIdentifier& folder) {
  std::shared_ptr<Enumerator> enumerator;
  try {
    enumerator = extension_->enumerator(folder, request());
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  if (!enumerator) return -EIO;
  // Each page goes into the table as it comes, so a large folder is held once (in the table) and
  // not also as a listing of all its pages.
  Page page = initial_page_sorted_by_name;
  int result = 0;
  // What the table learns while the pages come (a file created on the mount, say) is newer than
  // the listing: the listing cannot tell that such a child is gone.
  const auto asked = SteadyClock::now();
  for (std::size_t pages = 0;; ++pages) {
    auto pending = std::make_shared<Pending<PageAnswer>>();
    try {
      enumerator->enumerate_items(std::make_shared<PageObserver>(page_size_, [pending](PageAnswer a) { pending->set(std::move(a)); }),
                                  page);
    } catch (const Error& e) {
      result = -to_errno(e);
      break;
    } catch (const std::exception&) {
      result = -EIO;
      break;
    }
    auto answer = pending->wait(timeout_, interrupt_check_);
    if (!answer) {
      log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for a page of " + folder.raw_value());
      result = pending->interrupted ? -EINTR : -ETIMEDOUT;
      break;
    }
    if (answer->error) {
      result = error_errno(answer->error);
      break;
    }
    const bool taken = take_items(std::move(answer->items), [&](BasicItem item) {
      if (!nodes_.count(folder)) return false;
      if (item.identifier == folder || item.identifier == ItemIdentifier::root_container) return true;
      item.parent = folder;
      upsert_locked(std::move(item));
      return true;
    });
    if (!taken) {
      result = -ENOENT;
      break;
    }
    if (!answer->next) break;
    // A page that leads back to itself would never end.
    if (*answer->next == page || pages > 1000000) {
      log_line("the listing of " + folder.raw_value() + " does not advance");
      result = -EIO;
      break;
    }
    page = *answer->next;
  }
  // Kept for reading the folder's changes after the next pass (the top level's never are).
  const bool keep = result == 0 && folder != ItemIdentifier::root_container;
  if (!keep) invalidate_enumerator(enumerator);
  if (result < 0) return result;

  // What the table no longer needs is invalidated once the lock is released.
  std::shared_ptr<Enumerator> unused = keep ? enumerator : nullptr;
  {
    std::lock_guard lock(table_m_);
    const auto f = nodes_.find(folder);
    if (f == nodes_.end()) {
      result = -ENOENT;
    } else {
      // A child the listing reported was refreshed after `asked`: one older than that is gone.
      std::vector<ItemIdentifier> gone;
      for (const auto& [_, id] : f->second->folder().children) {
        const Node* child = node_locked(id);
        if (child && !child->pending && child->refreshed < asked) gone.push_back(id);
      }
      for (const auto& id : gone) remove_subtree_locked(id);
      Node::Folder& listed = f->second->folder_to_change();
      listed.listed = true;
      listed.listing_asked = asked;
      listed.listed_at = SteadyClock::now();
      if (keep) {
        listed_since_pass_.insert(folder);
        unused = std::exchange(listing_enumerators_[folder], std::move(unused));
      }
    }
  }
  if (unused) invalidate_enumerator(unused);
  return result;
}

int DomainHost::refresh(const ItemIdentifier& id, BasicItem* out) {
  {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return -ENOENT;
    const Node& n = *it->second;
    const auto now = SteadyClock::now();
    // What a recent listing of its folder said (or anything newer) is as good as asking again.
    const Node* parent = n.linked_parent ? node_locked(*n.linked_parent) : nullptr;
    const bool listed_fresh = parent && parent->folder().listed &&
                              now - parent->folder().listed_at < listed_attribute_ttl_ &&
                              n.refreshed >= parent->folder().listing_asked;
    if (id == ItemIdentifier::root_container || n.pending || now - n.refreshed < attribute_ttl_ || listed_fresh) {
      *out = n.item;
      return 0;
    }
  }
  BasicItem fresh;
  const int r = call_item(id, &fresh);
  std::lock_guard lock(table_m_);
  if (r == -ENOENT) {
    remove_subtree_locked(id);
    return r;
  }
  if (r == -EHOSTDOWN) {
    // The extension cannot say now (its engine is away): the item stays as last known, and what
    // was written to it meanwhile stays reachable.
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return -ENOENT;
    *out = it->second->item;
    return 0;
  }
  if (r < 0) return r;
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return -ENOENT;
  fresh.identifier = id;
  upsert_locked(fresh);
  *out = fresh;
  return 0;
}

struct DomainHost::Download {
  ItemIdentifier id;
  ProgressPtr progress;
  std::int64_t expected = 0;  // the item's size when the download began
  // Where the contents are being written and how many bytes from the start are there.
  fs::path partial;
  std::int64_t available = 0;
  SteadyClock::time_point news{};  // the last word from the extension
  bool done = false;
  int result = 0;   // when done: 0, or a negative errno
  fs::path content;  // when done well: the file in the store
  int users = 0;     // openers waiting and handles reading
};

int DomainHost::fetch(const ItemIdentifier& id, bool whole, fs::path* content, std::shared_ptr<Download>* download) {
  std::shared_ptr<Download> d;
  bool starting = false;
  {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return -ENOENT;
    if (const auto& stored = it->second->local().content) {
      *content = *stored;
      return 0;
    }
    std::lock_guard fl(fetch_m_);
    auto& slot = downloads_[id];
    if (!slot) {
      slot = std::make_shared<Download>();
      slot->id = id;
      slot->expected = it->second->item.size.value_or(0);
      slot->news = SteadyClock::now();
      starting = true;
    }
    d = slot;
    ++d->users;
  }
  if (starting) {
    std::optional<ItemVersion> version;
    {
      std::lock_guard lock(table_m_);
      if (const Node* n = node_locked(id)) version = n->item.version;
    }
    std::weak_ptr<DomainHost> weak = weak_from_this();
    ProgressPtr progress;
    std::optional<Error> thrown;
    try {
      progress = extension_->fetch_contents_progressively(
          id, version, request(),
          [weak, d](const fs::path& file, std::int64_t bytes) {
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard fl(self->fetch_m_);
            if (d->done) return;
            // Reports may come out of order; what was there stays there.
            if (d->partial.empty()) d->partial = file;
            if (file == d->partial && bytes > d->available) d->available = bytes;
            d->news = SteadyClock::now();
            self->fetch_cv_.notify_all();
          },
          [weak, d](std::optional<fs::path> url, ItemPtr item, std::optional<Error> error) {
            if (auto self = weak.lock()) self->finish_download(d, std::move(url), snapshot(item), std::move(error));
          });
    } catch (const Error& e) {
      thrown = e;
    } catch (const std::exception&) {
      thrown = Error::posix(EIO);
    }
    std::lock_guard fl(fetch_m_);
    d->progress = progress;
    if (thrown && !d->done) fail_download_locked(*d, -to_errno(*thrown));
  }
  // Wait for the whole file, or for its first bytes.
  BlockingScope blocking;
  std::unique_lock fl(fetch_m_);
  constexpr auto slice = std::chrono::milliseconds(100);
  for (;;) {
    if (d->done) break;
    // An item of unknown size is read only once whole: a short read would look like its end.
    if (!whole && d->expected > 0 && !d->partial.empty() && d->available > 0) break;
    if (SteadyClock::now() - d->news >= timeout_) {
      log_line("no answer from the extension for the contents of " + id.raw_value());
      fail_download_locked(*d, -ETIMEDOUT);
      break;
    }
    fetch_cv_.wait_for(fl, slice);
    if (!d->done && interrupt_check_ && interrupt_check_()) {
      log_line("the caller gave up waiting for the contents of " + id.raw_value());
      // Nobody else waits for these contents: the extension's work is cancelled.
      if (--d->users == 0) fail_download_locked(*d, -EINTR);
      return -EINTR;
    }
  }
  if (d->done) {
    --d->users;
    if (d->result < 0) return d->result;
    *content = d->content;
    return 0;
  }
  *download = d;
  *content = d->partial;
  return 0;
}

void DomainHost::fail_download_locked(Download& d, int err) {
  if (d.done) return;
  d.done = true;
  d.result = err;
  if (const auto it = downloads_.find(d.id); it != downloads_.end() && it->second.get() == &d) downloads_.erase(it);
  if (d.progress) {
    // Cancelled outside the lock: a cancellation handler may complete inside the call.
    DispatchQueue::global()->async([p = d.progress] { p->cancel(); });
  }
  fetch_cv_.notify_all();
}

void DomainHost::finish_download(const std::shared_ptr<Download>& d, std::optional<fs::path> url,
                                 std::optional<BasicItem> answer_item, std::optional<Error> error) {
  {
    std::lock_guard fl(fetch_m_);
    if (d->done) return;  // failed already: a late answer is not taken
  }
  int result = 0;
  fs::path dest;
  if (error) {
    result = error_errno(error);
  } else if (!url) {
    result = -EIO;
  } else {
    static std::atomic<std::uint64_t> counter{0};
    dest = store_ / "content" / ("c" + std::to_string(++counter));
    if (const int r = take_file(*url, dest, temporary_directory()); r < 0) {
      log_line("the contents handed over for " + d->id.raw_value() + " are not a regular file");
      result = r;
    } else {
      remove_emptied_folders(*url, temporary_directory());
    }
  }
  if (result == 0) {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(d->id);
    if (it == nodes_.end()) {
      ::unlink(dest.c_str());
      result = -ENOENT;
    } else {
      if (answer_item) {
        BasicItem item = *answer_item;
        item.identifier = d->id;
        item.parent = it->second->item.parent;
        upsert_locked(item);
      }
      Node& n = *it->second;
      Node::Local& local = n.local_to_change();
      if (local.content) ::unlink(local.content->c_str());
      local.content = dest;
      local.content_size = n.item.size;
      local.content_mtime = n.item.modified;
    }
  }
  std::lock_guard fl(fetch_m_);
  if (d->done) return;
  d->done = true;
  d->result = result;
  d->content = dest;
  if (const auto it = downloads_.find(d->id); it != downloads_.end() && it->second == d) downloads_.erase(it);
  fetch_cv_.notify_all();
}

int DomainHost::wait_for_bytes(Download& d, std::int64_t end, bool until_done) {
  BlockingScope blocking;
  std::unique_lock fl(fetch_m_);
  constexpr auto slice = std::chrono::milliseconds(100);
  const auto waiting = [&] { return !d.done && (until_done || d.available < std::min(end, d.expected)); };
  while (waiting()) {
    if (SteadyClock::now() - d.news >= timeout_) {
      log_line("the contents of " + d.id.raw_value() + " stopped arriving");
      fail_download_locked(d, -ETIMEDOUT);
      break;
    }
    fetch_cv_.wait_for(fl, slice);
    if (waiting() && interrupt_check_ && interrupt_check_()) return -EINTR;
  }
  // Bytes already there stay readable; a read past them after a failure is not.
  if (d.done && d.result < 0 && d.available < std::min(end, d.expected)) return d.result;
  return 0;
}

int DomainHost::wait_for_end(Download& d, fs::path* content) {
  if (const int r = wait_for_bytes(d, std::numeric_limits<std::int64_t>::max(), true); r < 0) return r;
  std::lock_guard fl(fetch_m_);
  if (d.result < 0) return d.result;
  *content = d.content;
  return 0;
}

void DomainHost::leave_download(const std::shared_ptr<Download>& d) {
  std::lock_guard fl(fetch_m_);
  --d->users;
}

// ---- file operations -------------------------------------------------------------------------

int DomainHost::getattr(const std::string& path, Attributes* out) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  BasicItem item;
  if (const int r = refresh(id, &item); r < 0) return r;
  std::lock_guard lock(table_m_);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return -ENOENT;
  *out = attributes_locked(*it->second);
  return 0;
}

int DomainHost::fgetattr(std::uint64_t handle, Attributes* out) {
  std::shared_ptr<Handle> h;
  std::optional<Attributes> listed;
  {
    std::lock_guard lock(table_m_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
    if (const auto node = nodes_.find(h->id); node != nodes_.end()) listed = attributes_locked(*node->second);
  }
  if (listed && !h->writable) {
    *out = *listed;
    return 0;
  }
  // A file being written has the size its local copy has; one whose item is gone (unlinked while
  // open) is described by its descriptor alone.
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return -errno;
  if (listed) {
    *out = *listed;
    out->size = static_cast<std::uint64_t>(st.st_size);
    if (h->changed) out->mtime = out->ctime = st.st_mtim;
    return 0;
  }
  out->mode = S_IFREG | (st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
  out->size = static_cast<std::uint64_t>(st.st_size);
  if (h->download) {
    std::lock_guard fl(fetch_m_);
    out->size = static_cast<std::uint64_t>(std::max<std::int64_t>(h->download->expected, 0));
  }
  out->mtime = st.st_mtim;
  out->atime = st.st_atim;
  out->ctime = st.st_ctim;
  out->nlink = 0;
  return 0;
}

int DomainHost::readdir(const std::string& path, std::vector<DirEntry>* out) {
  ItemIdentifier id;
  bool from_table = false;
  if (const int r = resolve(path, &id); r < 0) return r;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    if (!n) return -ENOENT;
    if (!n->item.is_folder()) return -ENOTDIR;
    if (!(n->item.caps & capability::reading)) return -EACCES;
    from_table = n->folder().listed && ((id == ItemIdentifier::root_container && working_set_passes_ > 0) ||
                                        SteadyClock::now() - n->folder().listed_at < listing_ttl_);
  }
  if (!from_table) {
    if (const int r = list(id); r < 0) return r;
  }
  std::lock_guard lock(table_m_);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return -ENOENT;
  for (const auto& [name, child] : it->second->folder().children) {
    if (const Node* c = node_locked(child)) out->push_back(DirEntry{name, attributes_locked(*c)});
  }
  return 0;
}

int DomainHost::open(const std::string& path, int flags, std::uint64_t* handle) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  BasicItem item;
  if (const int r = refresh(id, &item); r < 0) return r;
  if (item.is_folder()) return -EISDIR;
  const int access = flags & O_ACCMODE;
  const bool writes = access != O_RDONLY;
  if (writes && !(item.caps & capability::writing)) return -EACCES;
  if (access != O_WRONLY && !(item.caps & capability::reading)) return -EACCES;
  const bool truncating = writes && (flags & O_TRUNC);

  fs::path content;
  bool pending = false;
  {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return -ENOENT;
    pending = it->second->pending;
    if (pending && it->second->local().content) content = *it->second->local().content;
  }
  std::shared_ptr<Download> download;
  if (!pending && !truncating) {
    // A reader starts on the bytes already there; a writer copies the whole file first.
    if (const int r = fetch(id, writes, &content, &download); r < 0) return r;
  }
  auto h = std::make_shared<Handle>();
  h->id = id;
  h->writable = writes;
  if (!writes) {
    h->fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
    if (h->fd < 0 && errno == ENOENT && download) {
      // The download ended since it named its file, which has moved into the store meanwhile.
      const int r = wait_for_end(*download, &content);
      leave_download(download);
      download.reset();
      if (r < 0) return r;
      h->fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
    }
    h->download = download;
  } else {
    static std::atomic<std::uint64_t> counter{0};
    h->staging = store_ / "staging" / ("w" + std::to_string(++counter));
    if (truncating || content.empty()) {
      h->fd = ::open(h->staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else if (copy_regular_file(content, h->staging)) {
      h->fd = ::open(h->staging.c_str(), O_RDWR | O_CLOEXEC);
    }
    h->dirty = truncating;
    h->changed = truncating;
  }
  if (h->fd < 0) {
    const int err = errno ? errno : EIO;
    if (!h->staging.empty()) ::unlink(h->staging.c_str());
    if (download) leave_download(download);
    return -err;
  }
  std::lock_guard lock(table_m_);
  *handle = next_handle_++;
  if (h->writable) count_writer_locked(h->id, 1);
  handles_[*handle] = std::move(h);
  return 0;
}

int DomainHost::create(const std::string& path, mode_t mode, int flags, std::uint64_t* handle) {
  ItemIdentifier parent;
  std::string name;
  if (const int r = resolve_parent(path, &parent, &name); r < 0) return r;
  static std::atomic<std::uint64_t> counter{0};
  auto h = std::make_shared<Handle>();
  h->writable = true;
  h->dirty = true;  // even an empty new file is handed over
  h->staging = store_ / "staging" / ("n" + std::to_string(++counter));
  std::lock_guard lock(table_m_);
  const Node* p = node_locked(parent);
  if (!p) return -ENOENT;
  if (!(p->item.caps & capability::writing)) return -EACCES;
  if (p->folder().children.count(name)) return -EEXIST;
  h->fd = ::open(h->staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (h->fd < 0) return -errno;
  h->growing = true;
  BasicItem templ;
  templ.identifier = ItemIdentifier("ferrymount.pending." + std::to_string(next_pending_++));
  templ.parent = parent;
  templ.name = name;
  templ.type = content_type::content;
  templ.caps = capability::reading | capability::writing | capability::renaming | capability::reparenting |
               capability::deleting;
  templ.flags = fs_flag::user_readable | fs_flag::user_writable | ((mode & S_IXUSR) ? fs_flag::user_executable : 0);
  templ.size = 0;
  templ.created = templ.modified = std::chrono::system_clock::now();
  auto node = std::make_unique<Node>();
  node->item = templ;
  node->pending = true;
  node->local_to_change().content = h->staging;
  node->refreshed = SteadyClock::now();
  nodes_[templ.identifier] = std::move(node);
  link_locked(templ.identifier);
  h->id = templ.identifier;
  h->changed = true;
  *handle = next_handle_++;
  count_writer_locked(h->id, 1);
  handles_[*handle] = std::move(h);
  return 0;
}

long DomainHost::read(std::uint64_t handle, char* buf, std::size_t size, off_t offset) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(table_m_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
  }
  if (h->download) {
    if (const int r = wait_for_bytes(*h->download, static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size));
        r < 0)
      return r;
  }
  const ssize_t r = ::pread(h->fd, buf, size, offset);
  return r < 0 ? -errno : r;
}

long DomainHost::write(std::uint64_t handle, const char* buf, std::size_t size, off_t offset) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(table_m_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
  }
  if (!h->writable) return -EBADF;
  ssize_t r;
  bool announce = false;
  {
    std::lock_guard staged(h->staging_m);
    if (h->growing) {
      struct stat st {};
      if (::fstat(h->fd, &st) != 0) return -errno;
      if (offset < st.st_size) {
        if (const int stopped = stop_growing(*h); stopped < 0) return stopped;
      }
    }
    if (const int own = writable_staging(*h); own < 0) return own;
    r = ::pwrite(h->fd, buf, size, offset);
    announce = r > 0 && h->growing && h->announced.empty() && offset + r >= kAnnounceAt;
  }
  if (r < 0) return -errno;
  h->changed = true;
  std::lock_guard lock(h->m);
  h->dirty = true;
  h->kept = false;
  if (announce) announce_growing(*h);
  return r;
}

int DomainHost::stop_growing(Handle& h) {
  // Caller holds h.staging_m.
  h.growing = false;
  if (h.announced.empty()) return 0;
  // The copy comes first: the announced file must never change but by writing on.
  h.shared = true;
  if (const int r = writable_staging(h); r < 0) return r;
  ::unlink(h.announced.c_str());
  h.announced.clear();
  return 0;
}

void DomainHost::announce_growing(Handle& h) {
  // Caller holds h.m (a hand-over cannot come in between).
  static std::atomic<std::uint64_t> counter{0};
  const fs::path name = store_ / "staging" / ("g" + std::to_string(++counter));
  {
    std::lock_guard staged(h.staging_m);
    if (!h.growing || !h.announced.empty() || ::link(h.staging.c_str(), name.c_str()) != 0) return;
    h.announced = name;
  }
  ItemPtr item;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(h.id);
    if (!n || !n->pending) return;
    item = std::make_shared<BasicItem>(n->item);
  }
  try {
    extension_->writing_item(std::move(item), name);
  } catch (const std::exception&) {
    // Not told: the file goes whole at its close.
  }
}

int DomainHost::writable_staging(Handle& h) {
  // Caller holds h.staging_m.
  if (!h.shared) return 0;
  struct stat st {};
  if (::fstat(h.fd, &st) != 0) return -errno;
  if (st.st_nlink > 1) {
    // Others still hold what was handed over: the handle goes on in a copy under the same name.
    static std::atomic<std::uint64_t> counter{0};
    const fs::path own = store_ / "staging" / ("c" + std::to_string(++counter));
    if (!copy_regular_file(h.staging, own)) return -errno;
    const int fd = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::rename(own.c_str(), h.staging.c_str()) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      ::unlink(own.c_str());
      return -err;
    }
    // The descriptor's number stays: reads on other threads use the one file or the other.
    const bool moved = ::dup2(fd, h.fd) >= 0;
    const int err = errno;
    ::close(fd);
    if (!moved) return -err;
  }
  h.shared = false;
  return 0;
}

int DomainHost::handover(Handle& h) {
  // Caller holds h.m.
  static std::atomic<std::uint64_t> counter{0};
  BasicItem item;
  bool pending = false;
  {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(h.id);
    if (it == nodes_.end()) {
      // Deleted while open: as on a local disk, what was written goes with it.
      h.dirty = false;
      return 0;
    }
    item = it->second->item;
    pending = it->second->pending;
  }
  // The extension gets the file as it is now, under a name of its own: a second link to the
  // staging file, which the handle no longer writes in place (see `writable_staging`).
  const fs::path copy = store_ / "staging" / ("h" + std::to_string(++counter));
  struct stat st {};
  {
    std::lock_guard staged(h.staging_m);
    if (::fstat(h.fd, &st) != 0) return -errno;
    if (::link(h.staging.c_str(), copy.c_str()) == 0) {
      h.shared = true;
    } else if (!copy_regular_file(h.staging, copy)) {
      return -errno;
    }
    // What is written after a hand-over is another file's.
    h.growing = false;
  }
  item.size = st.st_size;
  item.modified = from_timespec(st.st_mtim);
  BasicItem result;
  int r;
  if (pending) {
    item.created = item.created ? item.created : item.modified;
    r = call_create(item,
                    field::contents | field::filename | field::parent_item_identifier | field::creation_date |
                        field::content_modification_date,
                    copy, &result);
  } else {
    r = call_modify(item, field::contents | field::content_modification_date, copy, &result);
  }
  if (r < 0) {
    ::unlink(copy.c_str());
    log_line("the extension refused the contents of " + item.name + ": " + std::strerror(-r));
    return r;
  }
  // What was handed over is the item's contents now: it becomes the store's copy as it is.
  const fs::path content = store_ / "content" / ("u" + std::to_string(++counter));
  const bool have_content = ::rename(copy.c_str(), content.c_str()) == 0;
  if (!have_content) ::unlink(copy.c_str());
  std::lock_guard lock(table_m_);
  // A change kept from an earlier hand-over is part of what was just taken.
  if (Node* before = node_locked(h.id); before && before->local().unsent) {
    Node::Local& kept = *before->local_part;
    if (*kept.unsent != h.staging) ::unlink(kept.unsent->c_str());
    if (kept.content == kept.unsent) kept.content.reset();
    kept.unsent.reset();
  }
  if (pending) {
    // The created item replaces the placeholder, under whatever identity the extension gave it.
    unlink_from_parent_locked(h.id);
    nodes_.erase(h.id);
    if (result.identifier.raw_value().empty()) result.identifier = item.identifier;
    if (result.parent.raw_value().empty()) result.parent = item.parent;
  } else {
    result.identifier = h.id;
  }
  upsert_locked(result);
  Node& n = *nodes_.at(result.identifier);
  if (n.local_part) {
    if (n.local_part->content && *n.local_part->content != h.staging) ::unlink(n.local_part->content->c_str());
    n.local_part->content.reset();
  }
  if (have_content) {
    Node::Local& local = n.local_to_change();
    local.content = content;
    local.content_size = n.item.size;
    local.content_mtime = n.item.modified;
  }
  for (auto& [_, other] : handles_) {
    if (other->id != h.id) continue;
    if (other->writable) {
      count_writer_locked(other->id, -1);
      count_writer_locked(result.identifier, 1);
    }
    other->id = result.identifier;
  }
  h.id = result.identifier;
  h.dirty = false;
  return 0;
}

int DomainHost::flush(std::uint64_t handle) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(table_m_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
  }
  std::lock_guard hl(h->m);
  if (!h->writable || !h->dirty) return 0;
  const int r = handover(*h);
  if (r < 0 && worth_retrying(-r)) {
    // Written and kept: the host sends it again until the extension takes it.
    h->kept = true;
    return 0;
  }
  h->refused = r < 0;
  return r;
}

int DomainHost::release(std::uint64_t handle) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(table_m_);
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
    handles_.erase(it);
    if (h->writable) count_writer_locked(h->id, -1);
  }
  std::lock_guard hl(h->m);
  // Changes that were never handed over go now; ones the extension refused at close are not
  // tried again behind the caller's back, and ones it could not take yet are kept and retried.
  if (h->writable && h->dirty && !h->refused && !h->kept) {
    const int r = handover(*h);
    if (r < 0) (worth_retrying(-r) ? h->kept : h->refused) = true;
  }
  ::close(h->fd);
  h->fd = -1;
  // The extension's name for the file written goes once it was handed over, or left.
  if (!h->announced.empty()) ::unlink(h->announced.c_str());
  if (h->download) leave_download(h->download);
  if (h->writable && h->dirty && h->kept) {
    bool kept;
    {
      std::lock_guard lock(table_m_);
      kept = keep_unsent_locked(*h);
    }
    if (kept) schedule_retry(kFirstRetry);
  }
  if (!h->staging.empty()) {
    std::lock_guard lock(table_m_);
    // A placeholder whose creation failed goes with its only local copy.
    const auto it = nodes_.find(h->id);
    if (it != nodes_.end() && it->second->pending && it->second->local().content == h->staging) {
      remove_subtree_locked(h->id);
    }
    ::unlink(h->staging.c_str());
  }
  return 0;
}

bool DomainHost::keep_unsent_locked(Handle& h) {
  static std::atomic<std::uint64_t> counter{0};
  const auto it = nodes_.find(h.id);
  if (it == nodes_.end()) return false;  // deleted meanwhile: what was written goes with it
  Node& n = *it->second;
  const fs::path kept = store_ / "staging" / ("k" + std::to_string(++counter));
  if (::rename(h.staging.c_str(), kept.c_str()) != 0) {
    log_line("a change to " + n.item.name + " cannot be kept: " + std::strerror(errno));
    return false;
  }
  Node::Local& local = n.local_to_change();
  if (local.unsent && *local.unsent != kept) ::unlink(local.unsent->c_str());
  if (local.content && local.content != local.unsent && *local.content != h.staging) ::unlink(local.content->c_str());
  local.unsent = kept;
  local.content = kept;
  h.staging.clear();
  log_line("the extension cannot take the change to " + n.item.name + " now; it is kept and sent again");
  return true;
}

void DomainHost::schedule_retry(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(table_m_);
    if (retry_scheduled_ || stopped_) return;
    retry_scheduled_ = true;
  }
  std::weak_ptr<DomainHost> weak = shared_from_this();
  retries_->after(delay, [weak, delay] {
    if (auto self = weak.lock()) self->retry_unsent(delay);
  });
}

void DomainHost::retry_unsent(std::chrono::milliseconds delay) {
  std::lock_guard running(retry_run_m_);
  std::vector<std::pair<ItemIdentifier, fs::path>> kept;
  {
    std::lock_guard lock(table_m_);
    retry_scheduled_ = false;
    if (stopped_) return;
    for (const auto& [id, n] : nodes_) {
      const auto& unsent = n->local().unsent;
      if (!unsent) continue;
      // A program writing the item now hands the change over itself when it closes.
      const bool open = std::any_of(handles_.begin(), handles_.end(),
                                    [&](const auto& h) { return h.second->writable && h.second->id == id; });
      if (!open) kept.emplace_back(id, *unsent);
    }
  }
  bool left = false;
  for (const auto& [id, file] : kept) {
    if (stopped_) return;
    Handle h;
    h.id = id;
    h.writable = h.dirty = true;
    h.staging = file;
    h.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (h.fd < 0) continue;
    int r;
    {
      std::lock_guard hl(h.m);
      r = handover(h);
    }
    ::close(h.fd);
    if (r == 0) {
      log_line("a kept change was taken by the extension");
      ::unlink(file.c_str());
    } else {
      left = true;
    }
  }
  std::lock_guard lock(table_m_);
  left = left || std::any_of(nodes_.begin(), nodes_.end(), [](const auto& n) { return n.second->local().unsent.has_value(); });
  if (!left) return;
  if (retry_scheduled_ || stopped_) return;
  retry_scheduled_ = true;
  const auto next = std::min(delay * 2, kLongestRetry);
  std::weak_ptr<DomainHost> weak = shared_from_this();
  retries_->after(next, [weak, next] {
    if (auto self = weak.lock()) self->retry_unsent(next);
  });
}

int DomainHost::truncate(const std::string& path, off_t size, std::optional<std::uint64_t> handle) {
  if (handle) {
    std::shared_ptr<Handle> h;
    {
      std::lock_guard lock(table_m_);
      const auto it = handles_.find(*handle);
      if (it == handles_.end()) return -EBADF;
      h = it->second;
    }
    if (!h->writable) return -EBADF;
    std::lock_guard hl(h->m);
    {
      std::lock_guard staged(h->staging_m);
      if (h->growing) {
        if (const int stopped = stop_growing(*h); stopped < 0) return stopped;
      }
      if (const int own = writable_staging(*h); own < 0) return own;
      if (::ftruncate(h->fd, size) != 0) return -errno;
    }
    h->changed = true;
    h->dirty = true;
    h->kept = false;
    return 0;
  }
  std::uint64_t own;
  if (const int r = open(path, size == 0 ? (O_WRONLY | O_TRUNC) : O_RDWR, &own); r < 0) return r;
  int r = truncate(path, size, own);
  if (r == 0) r = flush(own);
  release(own);
  return r;
}

int DomainHost::mkdir(const std::string& path, mode_t) {
  ItemIdentifier parent;
  std::string name;
  if (const int r = resolve_parent(path, &parent, &name); r < 0) return r;
  BasicItem templ;
  {
    std::lock_guard lock(table_m_);
    const Node* p = node_locked(parent);
    if (!p) return -ENOENT;
    if (!(p->item.caps & capability::writing)) return -EACCES;
    if (p->folder().children.count(name)) return -EEXIST;
    templ.identifier = ItemIdentifier("ferrymount.pending." + std::to_string(next_pending_++));
  }
  templ.parent = parent;
  templ.name = name;
  templ.type = content_type::folder;
  templ.caps = capability::reading | capability::writing;
  templ.created = templ.modified = std::chrono::system_clock::now();
  BasicItem result;
  if (const int r = call_create(
          templ, field::filename | field::parent_item_identifier | field::creation_date | field::content_modification_date,
          std::nullopt, &result);
      r < 0) {
    return r;
  }
  if (result.identifier.raw_value().empty()) result.identifier = templ.identifier;
  if (result.parent.raw_value().empty()) result.parent = parent;
  std::lock_guard lock(table_m_);
  upsert_locked(result);
  return 0;
}

int DomainHost::delete_path(const std::string& path, bool folder) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) return -EBUSY;
  BasicItem item;
  bool pending;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    if (!n) return -ENOENT;
    item = n->item;
    pending = n->pending;
  }
  if (folder && !item.is_folder()) return -ENOTDIR;
  if (!folder && item.is_folder()) return -EISDIR;
  if (!(item.caps & capability::deleting)) return -EPERM;
  if (folder) {
    if (const int r = list(id); r < 0) return r;
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(id);
    if (it != nodes_.end() && !it->second->folder().children.empty()) return -ENOTEMPTY;
  }
  if (!pending) {
    if (const int r = call_delete(item); r < 0) return r;
  }
  std::lock_guard lock(table_m_);
  // An open handle keeps its local copy; the placeholder or item goes from the folder.
  const auto it = nodes_.find(id);
  if (it != nodes_.end() && pending && it->second->local_part) it->second->local_part->content.reset();
  remove_subtree_locked(id);
  return 0;
}

int DomainHost::unlink(const std::string& path) { return delete_path(path, false); }
int DomainHost::rmdir(const std::string& path) { return delete_path(path, true); }

int DomainHost::rename(const std::string& from, const std::string& to, unsigned flags) {
  constexpr unsigned kNoReplace = 1, kExchange = 2;  // RENAME_NOREPLACE, RENAME_EXCHANGE
  if (flags & kExchange) return -EINVAL;
  ItemIdentifier id, to_parent;
  std::string to_name;
  if (const int r = resolve(from, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) return -EBUSY;
  if (const int r = resolve_parent(to, &to_parent, &to_name); r < 0) return r;
  BasicItem item;
  std::string shown;
  bool pending;
  std::optional<ItemIdentifier> target;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    const Node* tp = node_locked(to_parent);
    if (!n || !tp) return -ENOENT;
    item = n->item;
    shown = n->shown;
    pending = n->pending;
    if (!(tp->item.caps & capability::writing) && tp->item.identifier != item.parent) return -EACCES;
    if (const auto c = tp->folder().children.find(to_name); c != tp->folder().children.end()) target = c->second;
    // A folder cannot move into itself or below itself.
    for (ItemIdentifier cur = to_parent; cur != ItemIdentifier::root_container;) {
      if (cur == id) return -EINVAL;
      const auto it = nodes_.find(cur);
      if (it == nodes_.end() || !it->second->linked_parent) break;
      cur = *it->second->linked_parent;
    }
  }
  if (target == id) return 0;
  ItemFields fields = 0;
  if (to_name != shown) fields |= field::filename;
  if (to_parent != item.parent) fields |= field::parent_item_identifier;
  if ((fields & field::filename) && !(item.caps & capability::renaming)) return -EPERM;
  if ((fields & field::parent_item_identifier) && !(item.caps & capability::reparenting)) return -EPERM;
  if (target) {
    if (flags & kNoReplace) return -EEXIST;
    BasicItem t;
    {
      std::lock_guard lock(table_m_);
      const Node* tn = node_locked(*target);
      if (!tn) return -ENOENT;
      t = tn->item;
    }
    if (t.is_folder() && !item.is_folder()) return -EISDIR;
    if (!t.is_folder() && item.is_folder()) return -ENOTDIR;
    const auto target_path = to;
    if (const int r = delete_path(target_path, t.is_folder()); r < 0) return r;
  }
  item.name = to_name;
  item.parent = to_parent;
  if (pending) {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return -ENOENT;
    it->second->item.name = to_name;
    it->second->item.parent = to_parent;
    unlink_from_parent_locked(id);
    link_locked(id);
    return 0;
  }
  BasicItem result;
  if (const int r = call_modify(item, fields, std::nullopt, &result); r < 0) return r;
  std::lock_guard lock(table_m_);
  result.identifier = id;
  if (result.parent.raw_value().empty()) result.parent = to_parent;
  upsert_locked(result);
  return 0;
}

int DomainHost::utimens(const std::string& path, std::optional<timespec> atime, std::optional<timespec> mtime) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) return 0;
  BasicItem item;
  bool pending;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    if (!n) return -ENOENT;
    item = n->item;
    pending = n->pending;
  }
  ItemFields fields = 0;
  if (mtime) {
    item.modified = from_timespec(*mtime);
    fields |= field::content_modification_date;
  }
  if (atime) {
    item.last_used = from_timespec(*atime);
    fields |= field::last_used_date;
  }
  if (!fields) return 0;
  if (pending) {
    std::lock_guard lock(table_m_);
    if (const auto it = nodes_.find(id); it != nodes_.end()) it->second->item = item;
    return 0;
  }
  if (!(item.caps & capability::writing) && (fields & field::content_modification_date)) return -EACCES;
  BasicItem result;
  if (const int r = call_modify(item, fields, std::nullopt, &result); r < 0) return r;
  std::lock_guard lock(table_m_);
  result.identifier = id;
  if (result.parent.raw_value().empty()) result.parent = item.parent;
  // The contents did not change: keep the local copy matched to the new date.
  const auto it = nodes_.find(id);
  if (it != nodes_.end() && it->second->local().content) {
    it->second->local_part->content_size = result.size;
    it->second->local_part->content_mtime = result.modified;
  }
  upsert_locked(result);
  return 0;
}

int DomainHost::chmod(const std::string& path, mode_t mode) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) return -EPERM;
  BasicItem item;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    if (!n) return -ENOENT;
    item = n->item;
  }
  FileSystemFlags flags = item.flags & fs_flag::hidden;
  if (mode & S_IRUSR) flags |= fs_flag::user_readable;
  if (mode & S_IWUSR) flags |= fs_flag::user_writable;
  if (mode & S_IXUSR) flags |= fs_flag::user_executable;
  if (flags == item.flags) return 0;
  item.flags = flags;
  BasicItem result;
  if (const int r = call_modify(item, field::file_system_flags, std::nullopt, &result); r < 0) return r;
  std::lock_guard lock(table_m_);
  result.identifier = id;
  if (result.parent.raw_value().empty()) result.parent = item.parent;
  upsert_locked(result);
  return 0;
}

int DomainHost::getxattr(const std::string& path, const std::string& name, std::string* value) {
  // The status is the only attribute this file system has. Saying so for any other name, rather
  // than that one item lacks it, lets a caller stop asking: `ls -l` asks every entry for its
  // security label and access lists until a file system says it has none.
  if (name != status_xattr) return -EOPNOTSUPP;
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) {
    *value = status();
    return 0;
  }
  return -ENODATA;
}

int DomainHost::listxattr(const std::string& path, std::vector<std::string>* names) {
  ItemIdentifier id;
  if (const int r = resolve(path, &id); r < 0) return r;
  if (id == ItemIdentifier::root_container) names->push_back(status_xattr);
  return 0;
}

// ---- domain state and changes ----------------------------------------------------------------

void DomainHost::disconnect(const std::string& reason, DisconnectionOptions options) {
  {
    std::lock_guard lock(table_m_);
    connected_ = false;
    disconnect_reason_ = reason;
  }
  log_line("domain " + domain_.identifier + " disconnected" + (options.temporary ? " (temporarily)" : "") + ": " +
           reason);
}

void DomainHost::reconnect() {
  bool was;
  {
    std::lock_guard lock(table_m_);
    was = connected_;
    connected_ = true;
    disconnect_reason_.clear();
  }
  if (!was) log_line("domain " + domain_.identifier + " reconnected");
}

bool DomainHost::connected() const {
  std::lock_guard lock(table_m_);
  return connected_;
}

std::string DomainHost::status() const {
  std::lock_guard lock(table_m_);
  return connected_ ? "connected" : "disconnected: " + disconnect_reason_;
}

void DomainHost::signal(const ItemIdentifier& container) {
  {
    std::lock_guard lock(signal_m_);
    ++signals_queued_;
  }
  auto self = shared_from_this();
  changes_->async([self, container] {
    if (!self->stopped_) self->run_changes(container);
    std::lock_guard lock(self->signal_m_);
    ++self->signals_done_;
    self->signal_cv_.notify_all();
  });
}

void DomainHost::wait_for_signals() {
  std::unique_lock lock(signal_m_);
  const auto target = signals_queued_;
  signal_cv_.wait(lock, [&] { return signals_done_ >= target; });
}

void DomainHost::run_changes(const ItemIdentifier& container) {
  const bool working_set = container == ItemIdentifier::working_set;
  if (working_set) {
    // The pass lists the folders looked at lately again, large ones too: beside a download it would
    // take the engine's and the service's time from the transfer a reader waits for. A download
    // that runs long holds the pass back only so long.
    std::unique_lock fl(fetch_m_);
    fetch_cv_.wait_for(fl, kPassHoldBack, [this] { return downloads_.empty() || stopped_; });
  }
  if (stopped_) return;
  struct PassScope {
    std::atomic<int>* passes;
    ~PassScope() {
      if (passes) --*passes;
    }
  } pass{working_set ? &working_set_passes_ : nullptr};
  if (working_set) ++working_set_passes_;
  if (container == ItemIdentifier::working_set || container == ItemIdentifier::root_container) {
    BasicItem root;
    if (call_item(ItemIdentifier::root_container, &root) == 0) {
      std::lock_guard lock(table_m_);
      root.identifier = ItemIdentifier::root_container;
      nodes_[ItemIdentifier::root_container]->item = root;
    }
  }
  std::shared_ptr<Enumerator> enumerator;
  {
    std::lock_guard lock(table_m_);
    if (const auto it = listing_enumerators_.find(container); it != listing_enumerators_.end()) {
      enumerator = std::move(it->second);
      listing_enumerators_.erase(it);
    }
  }
  try {
    if (!enumerator) enumerator = extension_->enumerator(container, request());
  } catch (const std::exception& e) {
    log_line("no change enumerator for " + container.raw_value() + ": " + e.what());
    return;
  }
  if (!enumerator) return;
  std::optional<SyncAnchor> stored;
  {
    std::lock_guard lock(table_m_);
    if (const auto it = anchors_.find(container); it != anchors_.end()) stored = it->second;
  }
  if (!stored) stored = current_anchor(*enumerator, container);
  if (!stored) {
    enumerator->invalidate();
    return;
  }
  SyncAnchor anchor = *stored;
  bool complete = false;
  for (int batches = 0; batches < 100000; ++batches) {
    auto pending = std::make_shared<Pending<ChangeAnswer>>();
    try {
      enumerator->enumerate_changes(
          std::make_shared<BatchObserver>(page_size_, [pending](ChangeAnswer a) { pending->set(std::move(a)); }), anchor);
    } catch (const std::exception& e) {
      log_line("changes of " + container.raw_value() + " failed: " + e.what());
      break;
    }
    auto answer = pending->wait(timeout_, interrupt_check_);
    if (!answer) {
      log_line(std::string(pending->interrupted ? "the caller gave up waiting" : "no answer from the extension") + " for the changes of " + container.raw_value());
      break;
    }
    take_items(std::move(answer->updated), [&](BasicItem item) {
      if (item.identifier == ItemIdentifier::root_container) return true;
      const auto it = nodes_.find(item.identifier);
      if (it != nodes_.end() && it->second->pending) return true;
      upsert_locked(std::move(item));
      return true;
    });
    {
      std::lock_guard lock(table_m_);
      for (const auto& id : answer->deleted) remove_subtree_locked(id);
    }
    if (answer->error) {
      log_line("changes of " + container.raw_value() + " failed: " + answer->error->text());
      if (answer->error->domain == file_provider_error_domain && answer->error->code == fp_error::sync_anchor_expired) {
        // The history is gone: every folder is listed again when next used.
        std::lock_guard lock(table_m_);
        for (auto& [_, n] : nodes_) {
          if (n->folder_part) n->folder_part->listed = false;
        }
        anchors_.erase(container);
      }
      break;
    }
    anchor = answer->anchor;
    if (!answer->more) {
      complete = true;
      break;
    }
  }
  if (complete) {
    std::lock_guard lock(table_m_);
    anchors_[container] = anchor;
  }
  try {
    enumerator->invalidate();
  } catch (const std::exception&) {
  }
  if (!working_set || !complete) return;
  std::set<ItemIdentifier> folders;
  std::vector<std::shared_ptr<Enumerator>> unused;
  {
    std::lock_guard lock(table_m_);
    folders.swap(listed_since_pass_);
    std::erase_if(folders, [this](const ItemIdentifier& id) { return node_locked(id) == nullptr; });
    // Enumerators of folders gone since their listing are not asked again.
    std::erase_if(listing_enumerators_, [&](auto& entry) {
      if (folders.count(entry.first)) return false;
      unused.push_back(std::move(entry.second));
      return true;
    });
  }
  for (const auto& e : unused) invalidate_enumerator(e);
  for (const auto& folder : folders) {
    if (stopped_) break;
    run_changes(folder);
  }
}

// ---- Host ------------------------------------------------------------------------------------

Host::Host(HostOptions options) : options_(std::move(options)) {
  if (options_.state_file.empty()) options_.state_file = default_state_file();
  if (options_.store.empty()) options_.store = options_.state_file.parent_path() / "domains";
  if (!options_.mount_point) options_.mount_point = default_mount_point;
}

std::shared_ptr<Host> Host::create(HostOptions options) {
  auto host = std::shared_ptr<Host>(new Host(std::move(options)));
  void* lib = ::dlopen(host->options_.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) throw std::runtime_error("cannot load the extension " + host->options_.plugin.string() + ": " + dlerror());
  // The library stays loaded for the life of the process: its threads may outlive an instance.
  host->entry_ = reinterpret_cast<PluginEntry>(::dlsym(lib, plugin_entry_point));
  if (!host->entry_) {
    throw std::runtime_error("the extension " + host->options_.plugin.string() + " has no entry point " +
                             plugin_entry_point);
  }
  install_manager_backend(host);
  return host;
}

Host::~Host() = default;

void Host::start() {
  std::vector<Domain> domains;
  {
    std::lock_guard lock(m_);
    registered_.clear();
    std::ifstream in(options_.state_file);
    if (in) {
      const json state = json::parse(in, nullptr, false);
      if (state.is_discarded() || !state.is_object()) {
        // Never lose the registrations silently: keep the unreadable file aside.
        const auto aside = options_.state_file.string() + ".unreadable";
        std::error_code ec;
        fs::rename(options_.state_file, aside, ec);
        log_line("the state file " + options_.state_file.string() + " cannot be read; kept as " + aside);
      } else {
        for (const auto& d : state.value("domains", json::array())) {
          try {
            registered_.push_back(control::domain_from_json(d));
          } catch (const json::exception&) {
            log_line("a malformed domain in the state file is skipped");
          }
        }
      }
    }
    domains = registered_;
  }
  for (const auto& d : domains) {
    if (auto e = start_domain(d)) log_line("domain " + d.identifier + " does not start: " + e->text());
  }
}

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

void Host::save_locked() {
  json state = {{"domains", json::array()}};
  for (const auto& d : registered_) state["domains"].push_back(control::domain_to_json(d));
  const fs::path dir = options_.state_file.parent_path();
  if (!folders::ensure_dir(dir, 0700)) {
    log_line("cannot create " + dir.string() + ": " + std::strerror(errno));
    return;
  }
  const fs::path tmp = options_.state_file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_line("cannot write " + tmp.string() + ": " + std::strerror(errno));
    return;
  }
  const std::string text = state.dump(2) + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), options_.state_file.c_str()) != 0) {
    log_line("cannot write " + options_.state_file.string() + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

std::optional<Error> Host::start_domain(const Domain& domain) {
  const fs::path store = options_.store / store_folder_name(domain.identifier);
  std::error_code ec;
  // Contents and staged files of an earlier run belong to items the table no longer knows.
  fs::remove_all(store / "content", ec);
  fs::remove_all(store / "staging", ec);
  for (const char* sub : {"content", "staging", "tmp"}) {
    if (!folders::ensure_dir(store / sub, 0700)) return Error::posix(errno);
  }
  const std::shared_ptr<ManagerBackend> backend = shared_from_this();
  // Outside m_: the extension's constructor may ask the manager about its domain.
  ReplicatedExtension* raw = entry_(plugin_abi_version, &domain, &backend);
  if (!raw) return Error::file_provider(fp_error::provider_not_found, "the extension refused the domain");
  std::shared_ptr<ReplicatedExtension> extension(raw);
  auto dh = std::make_shared<DomainHost>(domain, options_.mount_point(domain), store, extension, options_);
  {
    std::lock_guard lock(m_);
    running_[domain.identifier] = dh;
  }
  dh->start();
  if (on_domain_started) {
    if (auto failure = on_domain_started(dh)) log_line("domain " + domain.identifier + " is not shown: " + *failure);
  }
  return std::nullopt;
}

std::optional<Error> Host::add_domain(const Domain& domain) {
  if (domain.identifier.empty()) return Error::posix(EINVAL);
  if (store_folder_name(domain.identifier).size() > NAME_MAX) return Error::posix(ENAMETOOLONG);
  {
    std::lock_guard lock(m_);
    for (const auto& d : registered_) {
      if (d.identifier == domain.identifier) return std::nullopt;  // already registered
    }
    registered_.push_back(domain);
    save_locked();
  }
  if (auto e = start_domain(domain)) {
    std::lock_guard lock(m_);
    std::erase(registered_, domain);
    save_locked();
    return e;
  }
  return std::nullopt;
}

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

std::optional<Error> Host::disconnect(const DomainIdentifier& id, const std::string& reason,
                                      DisconnectionOptions options) {
  auto dh = domain(id);
  if (!dh) return not_registered(id);
  dh->disconnect(reason, options);
  return std::nullopt;
}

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
      if (d.identifier == id) registered = d;
    }
  }
  if (!registered) return not_registered(id);
  const fs::path mount = options_.mount_point(*registered);
  if (item == ItemIdentifier::root_container) return mount;
  auto dh = domain(id);
  const auto path = dh ? dh->path_of(item) : std::nullopt;
  if (!path) return Error::non_existent_item(item);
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
  const auto id = dh->identifier_at(rel);
  if (!id) return Error::file_provider(fp_error::no_such_item, "nothing is known at " + path.string());
  return std::pair{*id, dh->domain().identifier};
}

Result<std::vector<std::pair<std::string, int>>> Host::services(const fs::path& path) {
  std::string rel;
  auto dh = domain_for_path(path, &rel);
  if (!dh) return Error::posix(ENOENT);
  Attributes attrs;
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
    return e;
  }
  {
    std::unique_lock lock(*mutex);
    if (!cv->wait_for(lock, options_.operation_timeout, [&] { return answer->has_value(); })) {
      lock.unlock();
      if (progress) progress->cancel();
      return Error::posix(ETIMEDOUT);
    }
  }
  if ((*answer)->error) return *(*answer)->error;
  for (const auto& source : (*answer)->sources) {
    if (!source) continue;
    try {
      const int fd = source->make_listener_endpoint().connect();
      if (fd >= 0) out.emplace_back(source->service_name(), fd);
    } catch (const Error& e) {
      log_line("service " + source->service_name() + " has no endpoint: " + e.text());
    }
  }
  return out;
}

}  // namespace fm::fileprovider
