// The domain's item table: its nodes, how they are linked into folders, and paths resolved through it.
#include <tuple>

#include "platform/fileprovider/host_internal.h"

namespace fm::fileprovider {

namespace {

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

}  // namespace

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
  if (journal_fd_ >= 0) ::close(journal_fd_);
  for (auto& [_, h] : handles_) {
    if (h->fd >= 0) ::close(h->fd);
  }
}

void DomainHost::start() {
  restore_kept();
  refresh_root();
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

void DomainHost::refresh_root() {
  BasicItem root;
  if (call_item(ItemIdentifier::root_container, &root) != 0) return;
  std::lock_guard lock(table_m_);
  root.identifier = ItemIdentifier::root_container;
  nodes_[ItemIdentifier::root_container]->item = std::move(root);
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
  // New files closed before the stop are handed over first.
  if (!stopped_) send_new_files(true);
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
    // The journal of kept changes goes into their manifest once more: a stopped host leaves it whole.
    if (journal_bytes_ > 0) save_kept_locked();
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
  // Changes kept from before a restart wait for their folder to be in the table.
  if (!kept_waiting_.empty() && n.item.is_folder()) link_waiting_locked(n.item.identifier);
}

bool DomainHost::upsert_answer_locked(BasicItem item, SteadyClock::time_point asked) {
  // A change the host made, answered between the request and its answer, is newer than the
  // answer: a listing taken before a file was written over would otherwise give the file back its
  // old size and drop the contents just written, and one taken before a rename its old name.
  if (const Node* n = node_locked(item.identifier); n && n->changed_here > asked) return false;
  upsert_locked(std::move(item));
  return true;
}

void DomainHost::take_own_change_locked(BasicItem item) {
  const ItemIdentifier id = item.identifier;
  upsert_locked(std::move(item));
  nodes_.at(id)->changed_here = SteadyClock::now();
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
  const bool unsent = local.unsent.has_value();
  if (unsent) {
    log_line("a change to " + it->second->item.name + " that was not sent yet goes with the item");
    ::unlink(local.unsent->c_str());
  }
  nodes_.erase(id);
  if (unsent) save_kept_locked();
}

Attributes DomainHost::attributes_locked(const Node& node) const {
  Attributes a;
  const BasicItem& item = node.item;
  const ItemCapabilities caps = item.caps;
  // Group and others are shown what the owner may read and run (the usual 0644 and 0755):
  // services keep no modes, and a program that copies a file's mode (`cp -p`) then finds the one
  // it asks for in the common case. Only the owner reaches the mount in any case.
  if (item.is_folder()) {
    a.mode = S_IFDIR;
    if (caps & capability::reading) a.mode |= S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    if (caps & capability::writing) a.mode |= S_IWUSR;
    a.nlink = 2;
  } else {
    a.mode = S_IFREG;
    if (caps & capability::reading) a.mode |= S_IRUSR | S_IRGRP | S_IROTH;
    if (caps & capability::writing) a.mode |= S_IWUSR;
    if (item.flags & fs_flag::user_executable) a.mode |= S_IXUSR | S_IXGRP | S_IXOTH;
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
  // What a writer did reached the kernel's pages of the file, whatever became of it.
  if (const auto it = nodes_.find(id); it != nodes_.end()) {
    Node::Local& local = it->second->local_to_change();
    local.read_as.reset();
    ++local.writers_seen;
  }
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
    if (part.size() > kNameMax) return -ENAMETOOLONG;
    bool listed = false, fresh = false, folder = false;
    {
      std::lock_guard lock(table_m_);
      const auto it = nodes_.find(cur);
      if (it == nodes_.end()) return -ENOENT;
      const Node::Folder& f = it->second->folder();
      listed = f.listed;
      // A name that a recent listing did not show is not there, as its children's attributes are
      // what that listing said; nor is one that the mount did not make in a folder it made itself.
      fresh = listed && (f.made_here || SteadyClock::now() - f.listed_at < listed_attribute_ttl_);
      folder = it->second->item.is_folder();
    }
    if (!folder) return -ENOTDIR;
    auto child = lookup_child(cur, part);
    if (!child && !fresh) {
      if (const int r = find_child(cur, part, listed); r < 0) return r;
      child = lookup_child(cur, part);
    }
    if (!child) return -ENOENT;
    cur = *child;
  }
  *out = cur;
  return 0;
}

int DomainHost::find_child(const ItemIdentifier& parent, const std::string& name, bool listed) {
  // The top level's children are the drives, which the extension knows without a service.
  if (parent != ItemIdentifier::root_container) {
    BasicItem item;
    const auto asked = SteadyClock::now();
    const int r = call_item_named(parent, name, &item);
    if (r == 0) {
      std::lock_guard lock(table_m_);
      if (!nodes_.count(parent)) return -ENOENT;
      if (item.identifier.raw_value().empty() || item.identifier == parent ||
          item.identifier == ItemIdentifier::root_container) {
        log_line("the extension answered the lookup of " + name + " in " + parent.raw_value() + " with no item of its own");
        return -EIO;
      }
      // Taken as a listing takes a child; the folder stays as listed (or not) as it was.
      item.parent = parent;
      upsert_answer_locked(std::move(item), asked);
      return 0;
    }
    if (r == -ENOENT) return 0;
    if (r == -EINTR) return r;
    // The extension cannot look one name up (now, or at all): a listing answers instead.
    if (!listed && r == -ETIMEDOUT) return r;
  }
  if (listed) return 0;
  return list(parent);
}

int DomainHost::resolve_parent(const std::string& path, ItemIdentifier* parent, std::string* name) {
  auto parts = split_path(path);
  if (parts.empty()) return -EBUSY;  // the domain's top folder itself
  *name = parts.back();
  // No item is made under a name the mount could only show cut short.
  if (name->size() > kNameMax) return -ENAMETOOLONG;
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

int DomainHost::names_in_table(const std::string& path, std::vector<std::string>* names) {
  const auto id = identifier_at(path);
  if (!id) return -ENOENT;
  std::lock_guard lock(table_m_);
  const Node* n = node_locked(*id);
  if (!n) return -ENOENT;
  if (!n->item.is_folder()) return -ENOTDIR;
  for (const auto& [name, _] : n->folder().children) names->push_back(name);
  return 0;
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

}  // namespace fm::fileprovider
