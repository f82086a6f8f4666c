// The file operations the mount answers, and changes kept until the extension takes them.
#include <tuple>

#include "platform/fileprovider/host_internal.h"

namespace fm::fileprovider {

namespace {

Date from_timespec(const timespec& t) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                         std::chrono::nanoseconds(t.tv_nsec)));
}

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

constexpr std::chrono::milliseconds kFirstRetry{1000}, kLongestRetry{15000};
// A new file that grows past this size, written on from its start, is told to the extension
// before its close, which may then send its first parts while the rest is written.
constexpr off_t kAnnounceAt = 4 << 20;
// New files whose creation the background sender has asked for at once, before the first answer.
constexpr std::size_t kNewFilesAsked = 4;

}  // namespace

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
  std::optional<Node::Local::Stamp> stamp;
  if (struct stat st {}; !writes && !h->download && ::fstat(h->fd, &st) == 0) {
    stamp = Node::Local::Stamp{content, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  std::lock_guard lock(table_m_);
  if (const auto it = nodes_.find(id); it != nodes_.end() && !writes) {
    Node::Local& local = it->second->local_to_change();
    h->writers_seen = local.writers_seen;
    if (stamp) {
      h->cache_valid = local.read_as == stamp && !writers_.count(id);
      local.read_as = std::move(stamp);
    }
  }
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
  h->untouched_new = true;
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

void DomainHost::note_download_read(const Handle& h) {
  // What the reader of a download was given is the contents the download left in the store: the
  // kernel's pages of it are valid for the next reader, unless a writer came or went meanwhile.
  fs::path content;
  {
    std::lock_guard fl(fetch_m_);
    if (!h.download->done || h.download->result < 0) return;
    content = h.download->content;
  }
  struct stat st {};
  if (content.empty() || ::stat(content.c_str(), &st) != 0) return;
  std::lock_guard lock(table_m_);
  const auto it = nodes_.find(h.id);
  if (it == nodes_.end() || writers_.count(h.id)) return;
  Node::Local& local = it->second->local_to_change();
  if (local.content != content || local.writers_seen != h.writers_seen) return;
  local.read_as = Node::Local::Stamp{content, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool DomainHost::cache_valid(std::uint64_t handle) {
  std::lock_guard lock(table_m_);
  const auto it = handles_.find(handle);
  return it != handles_.end() && it->second->cache_valid;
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
  h->untouched_new = false;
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

int DomainHost::handover(Handle& h) { return start_handover(h)(); }

std::function<int()> DomainHost::start_handover(Handle& h) {
  // Caller holds h.m.
  static std::atomic<std::uint64_t> counter{0};
  BasicItem item;
  bool pending = false;
  std::optional<timespec> time_set;
  {
    std::lock_guard lock(table_m_);
    const auto it = nodes_.find(h.id);
    if (it == nodes_.end()) {
      // Deleted while open: as on a local disk, what was written goes with it.
      h.dirty = false;
      return [] { return 0; };
    }
    item = it->second->item;
    pending = it->second->pending;
    if (pending) time_set = it->second->time_set;
  }
  // The extension gets the file as it is now, under a name of its own: a second link to the
  // staging file, which the handle no longer writes in place (see `writable_staging`).
  const fs::path copy = store_ / "staging" / ("h" + std::to_string(++counter));
  struct stat st {};
  {
    std::lock_guard staged(h.staging_m);
    if (::fstat(h.fd, &st) != 0) return [r = -errno] { return r; };
    if (::link(h.staging.c_str(), copy.c_str()) == 0) {
      h.shared = true;
    } else if (!copy_regular_file(h.staging, copy)) {
      return [r = -errno] { return r; };
    }
    // What is written after a hand-over is another file's.
    h.growing = false;
  }
  item.size = st.st_size;
  item.modified = from_timespec(st.st_mtim);
  // Written after the time was set: the file has the time of that write.
  if (time_set && (time_set->tv_sec != st.st_mtim.tv_sec || time_set->tv_nsec != st.st_mtim.tv_nsec)) time_set.reset();
  // A creation is asked for now and its answer taken when the caller waits for it, so that one
  // thread can have several creations asked for, in order, before the first is answered.
  std::function<int(BasicItem*)> created;
  if (pending) {
    item.created = item.created ? item.created : item.modified;
    created = start_create(item,
                           field::contents | field::filename | field::parent_item_identifier | field::creation_date |
                               field::content_modification_date,
                           copy);
  }
  return [this, &h, item, pending, copy, created, time_set] {
    return finish_handover(h, item, pending, copy, created, time_set);
  };
}

int DomainHost::finish_handover(Handle& h, BasicItem item, bool pending, const fs::path& copy,
                                const std::function<int(BasicItem*)>& created, std::optional<timespec> time_set) {
  // Caller holds h.m.
  static std::atomic<std::uint64_t> counter{0};
  BasicItem result;
  const int r = pending ? created(&result)
                        : call_modify(item, field::contents | field::content_modification_date, copy, &result);
  if (r < 0) {
    ::unlink(copy.c_str());
    log_line("the extension refused the contents of " + item.name + ": " + std::strerror(-r));
    return r;
  }
  // What was handed over is the item's contents now: it becomes the store's copy as it is.
  const fs::path content = store_ / "content" / ("u" + std::to_string(++counter));
  const bool have_content = ::rename(copy.c_str(), content.c_str()) == 0;
  if (!have_content) ::unlink(copy.c_str());
  std::unique_lock lock(table_m_);
  // A change kept from an earlier hand-over is part of what was just taken.
  if (Node* before = node_locked(h.id); before && before->local().unsent) {
    Node::Local& kept = *before->local_part;
    const fs::path file = *kept.unsent;
    if (file != h.staging) ::unlink(file.c_str());
    if (kept.content == kept.unsent) kept.content.reset();
    kept.unsent.reset();
    journal_kept_gone_locked(file);
  }
  if (pending) {
    // The extension takes new files in this folder: later ones there need not wait for it.
    creating_in_.insert(item.parent);
    // The created item replaces the placeholder, under whatever identity the extension gave it.
    unlink_from_parent_locked(h.id);
    nodes_.erase(h.id);
    if (result.identifier.raw_value().empty()) result.identifier = item.identifier;
    if (result.parent.raw_value().empty()) result.parent = item.parent;
  } else {
    result.identifier = h.id;
  }
  take_own_change_locked(result);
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
  lock.unlock();
  // The service keeps the upload's time: a time the program set on the new file goes to the
  // created item as it goes to any other item, once the creation is answered.
  if (time_set && (!result.modified || std::chrono::floor<std::chrono::seconds>(result.modified->time_since_epoch()).count() !=
                                           time_set->tv_sec)) {
    if (set_times(h.id, std::nullopt, time_set) < 0) log_line("the time set on " + item.name + " is not kept");
  }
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
  if (!h->writable || !h->dirty || h->untouched_new) return 0;
  if (queue_new_file(*h)) return 0;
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
    std::unique_lock lock(table_m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    h = it->second;
    // A new file being handed over in the background: the handle follows it to its item first.
    wait_sent_locked(lock, h->id);
    it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    handles_.erase(it);
    if (h->writable) count_writer_locked(h->id, -1);
  }
  std::lock_guard hl(h->m);
  // Changes that were never handed over go now; ones the extension refused at close are not
  // tried again behind the caller's back, and ones it could not take yet are kept and retried.
  if (h->writable && h->dirty && !h->refused && !h->kept && !queue_new_file(*h)) {
    const int r = handover(*h);
    if (r < 0) (worth_retrying(-r) ? h->kept : h->refused) = true;
  }
  ::close(h->fd);
  h->fd = -1;
  // The extension's name for the file written goes once it was handed over, or left.
  if (!h->announced.empty()) ::unlink(h->announced.c_str());
  if (h->download) {
    note_download_read(*h);
    leave_download(h->download);
  }
  if (h->writable && h->dirty && h->kept) {
    bool kept;
    {
      std::lock_guard lock(table_m_);
      kept = keep_unsent_locked(*h);
    }
    if (kept) schedule_retry(kFirstRetry);
  }
  if (h->writable) {
    // The sender left the file while it was open: once nobody writes it, it goes.
    bool start = false;
    {
      std::lock_guard lock(table_m_);
      const Node* n = node_locked(h->id);
      if (held_open_.count(h->id) && !writers_.count(h->id)) {
        held_open_.erase(h->id);
        if (n && n->pending && n->local().unsent) start = enqueue_new_file_locked(h->id);
      }
    }
    if (start) start_sender();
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
  const auto it = nodes_.find(h.id);
  if (it == nodes_.end()) return false;  // deleted meanwhile: what was written goes with it
  Node& n = *it->second;
  const fs::path kept = new_kept_file_locked();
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
  save_kept_locked();
  log_line("the extension cannot take the change to " + n.item.name + " now; it is kept and sent again");
  return true;
}

bool DomainHost::queue_new_file(Handle& h) {
  // Caller holds h.m.
  fs::path copy;
  {
    std::unique_lock lock(table_m_);
    wait_sent_locked(lock, h.id);
    const Node* n = node_locked(h.id);
    // A file told to the extension while it grew goes with the extension's name for it, at once.
    if (!n || !n->pending || stopped_ || !h.announced.empty() || !creating_in_.count(n->item.parent)) return false;
    // The file as it is now, under a name of its own, among the kept changes: once the close has
    // answered, it outlives the host as a change the extension could not take yet does.
    copy = new_kept_file_locked();
  }
  {
    std::lock_guard staged(h.staging_m);
    if (::link(h.staging.c_str(), copy.c_str()) == 0) {
      h.shared = true;
    } else if (!copy_regular_file(h.staging, copy)) {
      return false;
    }
    h.growing = false;
  }
  bool start = false;
  {
    std::unique_lock lock(table_m_);
    // Taken up by the sender meanwhile: once it is the extension's item, the change goes to it as
    // to any other item.
    const bool sent = sending_.count(h.id) > 0;
    wait_sent_locked(lock, h.id);
    Node* n = node_locked(h.id);
    if (sent || !n || !n->pending) {
      ::unlink(copy.c_str());
      return false;
    }
    // The placeholder holds what was written until the extension takes it; an earlier version
    // still waiting is replaced (the file goes once, as it is now).
    Node::Local& local = n->local_to_change();
    const std::optional<fs::path> before = local.unsent, before_content = local.content;
    local.unsent = copy;
    local.content = copy;
    if (!journal_kept_locked(*n)) {
      // Not on record: the close hands it over itself, as the folder's first new file goes.
      local.unsent = before;
      local.content = before_content;
      ::unlink(copy.c_str());
      return false;
    }
    if (before) ::unlink(before->c_str());
    held_open_.erase(h.id);
    start = enqueue_new_file_locked(h.id);
  }
  h.dirty = false;
  h.kept = false;
  if (start) start_sender();
  return true;
}

bool DomainHost::enqueue_new_file_locked(const ItemIdentifier& id) {
  new_files_.push_back(id);
  const bool start = !sender_scheduled_;
  sender_scheduled_ = true;
  return start;
}

void DomainHost::start_sender() {
  std::weak_ptr<DomainHost> weak = shared_from_this();
  retries_->async([weak] {
    if (auto self = weak.lock()) self->send_new_files();
  });
}

void DomainHost::send_new_files(bool stopping) {
  // On the queue of kept changes, and under its lock: a file is handed over by one of them at a time.
  std::lock_guard running(retry_run_m_);
  // Several creations are asked for before the first is answered; they reach the extension in the
  // order the files were closed (all are asked for on this thread), and their answers are taken in
  // that order too.
  struct Sending {
    ItemIdentifier id;
    fs::path file;
    std::unique_ptr<Handle> h;
    std::function<int()> finish;
  };
  std::deque<Sending> sending;
  int failed = 0, first_error = 0;
  if (stopping) {
    // A stop hands over the files still open as they are now.
    std::lock_guard lock(table_m_);
    new_files_.insert(new_files_.end(), held_open_.begin(), held_open_.end());
    held_open_.clear();
  }
  for (;;) {
    while (!failed && sending.size() < kNewFilesAsked) {
      Sending next;
      {
        std::lock_guard lock(table_m_);
        if (new_files_.empty() || stopped_) break;
        next.id = new_files_.front();
        new_files_.pop_front();
        const Node* n = node_locked(next.id);
        // Removed meanwhile, or taken by a pass over the kept changes.
        if (!n || !n->pending || !n->local().unsent) continue;
        // Still open for writing (a shell's ">" closes a copy of the descriptor before it writes):
        // sent now, the file would go again with what is written next. Its last close queues it.
        if (!stopping && writers_.count(next.id)) {
          held_open_.insert(next.id);
          continue;
        }
        next.file = *n->local().unsent;
        sending_.insert(next.id);
      }
      next.h = std::make_unique<Handle>();
      Handle& h = *next.h;
      h.id = next.id;
      h.writable = h.dirty = true;
      h.staging = next.file;
      h.fd = ::open(next.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (h.fd < 0) {
        next.finish = [r = -errno] { return r; };
      } else {
        std::lock_guard hl(h.m);
        next.finish = start_handover(h);
      }
      sending.push_back(std::move(next));
    }
    if (sending.empty()) {
      std::lock_guard lock(table_m_);
      // Files queued while the last answers were awaited are taken up again.
      if (!failed && !new_files_.empty() && !stopped_) continue;
      if (failed && stopping) {
        // A stop does not wait for an extension that cannot take them now.
        log_line(std::to_string(new_files_.size() + static_cast<std::size_t>(failed)) +
                 " new files were not handed over before the stop (" + std::strerror(-first_error) +
                 "); they are kept and sent after the next start");
        new_files_.clear();
      }
      sender_scheduled_ = false;
      return;
    }
    Sending done = std::move(sending.front());
    sending.pop_front();
    int r;
    {
      std::lock_guard hl(done.h->m);
      r = done.finish();
      if (done.h->fd >= 0) ::close(done.h->fd);
    }
    {
      std::lock_guard lock(table_m_);
      sending_.erase(done.id);
    }
    sending_cv_.notify_all();
    if (r == 0) {
      ::unlink(done.file.c_str());
      continue;
    }
    if (stopping) {
      // The ones asked for already are answered still; no more are asked for.
      if (!failed++) first_error = r;
      continue;
    }
    // Kept on the placeholder, as a change the extension could not take at close is.
    log_line("the new file " + done.file.filename().string() + " is kept and sent again: " + std::strerror(-r));
    schedule_retry(kFirstRetry);
  }
}

void DomainHost::wait_sent_locked(std::unique_lock<std::mutex>& lock, const ItemIdentifier& id) {
  if (!sending_.count(id)) return;
  BlockingScope blocking;
  // The hand-over ends within the extension's time for an answer.
  sending_cv_.wait(lock, [&] { return !sending_.count(id); });
}

int DomainHost::resolve_settled(const std::string& path, ItemIdentifier* out) {
  for (;;) {
    if (const int r = resolve(path, out); r < 0) return r;
    std::unique_lock lock(table_m_);
    if (!sending_.count(*out)) return 0;
    const ItemIdentifier id = *out;
    wait_sent_locked(lock, id);
  }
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
    h->untouched_new = false;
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
  // A folder made here is known whole, empty, as a listing would show it: a name looked up in it
  // is not asked of the extension while that listing is recent, and one made in it while the
  // service is away is made, as in any listed folder.
  if (Node* made = node_locked(result.identifier); made && made->item.is_folder()) {
    Node::Folder& folder = made->folder_to_change();
    if (!folder.listed) {
      folder.listed = true;
      folder.made_here = true;
      folder.listing_asked = folder.listed_at = SteadyClock::now();
    }
  }
  return 0;
}

int DomainHost::delete_path(const std::string& path, bool folder) {
  ItemIdentifier id;
  if (const int r = resolve_settled(path, &id); r < 0) return r;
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
  std::unique_lock lock(table_m_);
  if (pending) {
    // A new file handed over in the background since it was looked up is the extension's item
    // now: it is deleted as such.
    wait_sent_locked(lock, id);
    if (const Node* n = node_locked(id); !n || !n->pending) {
      lock.unlock();
      return delete_path(path, folder);
    }
  }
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
  if (const int r = resolve_settled(from, &id); r < 0) return r;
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
  // An item that cannot move to another folder in one step is copied there by `mv` and the like.
  if ((fields & field::parent_item_identifier) && !(item.caps & capability::reparenting)) return -EXDEV;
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
    std::unique_lock lock(table_m_);
    // A new file handed over in the background since it was looked up is renamed as the
    // extension's item.
    wait_sent_locked(lock, id);
    const auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second->pending) {
      lock.unlock();
      return rename(from, to, flags);
    }
    it->second->item.name = to_name;
    it->second->item.parent = to_parent;
    unlink_from_parent_locked(id);
    link_locked(id);
    if (it->second->local().unsent) save_kept_locked();
    return 0;
  }
  BasicItem result;
  if (const int r = call_modify(item, fields, std::nullopt, &result); r < 0) return r;
  std::lock_guard lock(table_m_);
  result.identifier = id;
  if (result.parent.raw_value().empty()) result.parent = to_parent;
  take_own_change_locked(result);
  return 0;
}

int DomainHost::utimens(const std::string& path, std::optional<timespec> atime, std::optional<timespec> mtime) {
  ItemIdentifier id;
  // A new file being handed over in the background takes the time as the extension's item.
  if (const int r = resolve_settled(path, &id); r < 0) return r;
  return set_times(id, atime, mtime);
}

int DomainHost::futimens(std::uint64_t handle, std::optional<timespec> atime, std::optional<timespec> mtime) {
  ItemIdentifier id;
  {
    std::unique_lock lock(table_m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    wait_sent_locked(lock, it->second->id);
    it = handles_.find(handle);
    if (it == handles_.end()) return -EBADF;
    id = it->second->id;
    // Removed while open: no item is left to carry a time.
    if (!node_locked(id)) return -ENOENT;
  }
  return set_times(id, atime, mtime);
}

int DomainHost::set_times(const ItemIdentifier& id, std::optional<timespec> atime, std::optional<timespec> mtime) {
  if (id == ItemIdentifier::root_container) return 0;
  BasicItem item;
  bool pending;
  std::vector<std::shared_ptr<Handle>> writers;
  {
    std::lock_guard lock(table_m_);
    const Node* n = node_locked(id);
    if (!n) return -ENOENT;
    item = n->item;
    pending = n->pending;
    for (const auto& [_, h] : handles_) {
      if (h->writable && h->id == id) writers.push_back(h);
    }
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
  if (!(item.caps & capability::writing) && (fields & field::content_modification_date)) return -EACCES;
  // A file being written is described by, and handed over with, its writers' local copies: they
  // take the time too (`cp -p` sets it before the close that hands the file over).
  for (const auto& h : writers) {
    const timespec times[2] = {atime.value_or(timespec{0, UTIME_OMIT}), mtime.value_or(timespec{0, UTIME_OMIT})};
    std::lock_guard staged(h->staging_m);
    if (h->fd >= 0 && ::futimens(h->fd, times) != 0) return -errno;
  }
  if (pending) {
    std::lock_guard lock(table_m_);
    if (const auto it = nodes_.find(id); it != nodes_.end()) {
      Node& n = *it->second;
      n.item = item;
      if (mtime) {
        n.time_set = *mtime;
        // Closed and waiting to be handed over: the file waiting goes with the time.
        const timespec times[2] = {timespec{0, UTIME_OMIT}, *mtime};
        if (n.local().unsent && ::utimensat(AT_FDCWD, n.local().unsent->c_str(), times, 0) != 0) return -errno;
      }
    }
    return 0;
  }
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
  take_own_change_locked(result);
  return 0;
}

// Services keep no modes: a change to the mode the mount shows is refused, never dropped; the mode
// it already shows is accepted (programs that copy modes set it).
int DomainHost::chmod(const std::string& path, mode_t mode) {
  Attributes a;
  if (const int r = getattr(path, &a); r < 0) return r;
  return (a.mode & 07777) == (mode & 07777) ? 0 : -EPERM;
}

int DomainHost::fchmod(std::uint64_t handle, mode_t mode) {
  Attributes a;
  if (const int r = fgetattr(handle, &a); r < 0) return r;
  return (a.mode & 07777) == (mode & 07777) ? 0 : -EPERM;
}

std::vector<std::uint64_t> DomainHost::open_handles(const std::string& path) {
  ItemIdentifier id;
  if (resolve(path, &id) < 0) return {};
  std::vector<std::uint64_t> out;
  std::lock_guard lock(table_m_);
  for (const auto& [number, h] : handles_) {
    if (h->id == id) out.push_back(number);
  }
  return out;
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

}  // namespace fm::fileprovider
