// Calls into the extension: items, creations, changes and deletions, listings and downloads.
#include <malloc.h>

#include <limits>

#include "platform/fileprovider/host_internal.h"

namespace fm::fileprovider {

namespace {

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

std::optional<BasicItem> snapshot(const ItemPtr& item) {
  if (!item) return std::nullopt;
  return BasicItem::snapshot(*item);
}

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

}  // namespace

void invalidate_enumerator(const std::shared_ptr<Enumerator>& enumerator) {
  try {
    enumerator->invalidate();
  } catch (const std::exception&) {
  }
}

template <typename T>
std::optional<T> DomainHost::await_answer(Pending<T>& pending, const ProgressPtr& progress, const std::string& what,
                                          int* err) {
  auto answer = pending.wait(timeout_, interrupt_check_);
  if (answer) return answer;
  if (progress) progress->cancel();
  log_line(std::string(pending.interrupted ? "the caller gave up waiting" : "no answer from the extension") +
           " for " + what);
  *err = pending.interrupted ? -EINTR : -ETIMEDOUT;
  return std::nullopt;
}

namespace {

// The item an extension's call answered with, or a negative errno: `waited` when no answer came.
int item_answer(const std::optional<ItemAnswer>& answer, int waited, BasicItem* out) {
  if (!answer) return waited;
  if (answer->error) return error_errno(answer->error);
  if (!answer->item) return -EIO;
  *out = *answer->item;
  return 0;
}

}  // namespace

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
  int waited = 0;
  const auto answer = await_answer(*pending, progress, "the item " + id.raw_value(), &waited);
  return item_answer(answer, waited, out);
}

int DomainHost::call_item_named(const ItemIdentifier& parent, const std::string& name, BasicItem* out) {
  auto pending = std::make_shared<Pending<ItemAnswer>>();
  ProgressPtr progress;
  try {
    progress = extension_->item_named(parent, name, request(), [pending](ItemPtr item, std::optional<Error> error) {
      pending->set(ItemAnswer{snapshot(item), std::move(error)});
    });
  } catch (const Error& e) {
    return -to_errno(e);
  } catch (const std::exception&) {
    return -EIO;
  }
  int waited = 0;
  const auto answer = await_answer(*pending, progress, "the lookup of " + name + " in " + parent.raw_value(), &waited);
  return item_answer(answer, waited, out);
}

int DomainHost::call_create(const BasicItem& templ, ItemFields fields, std::optional<fs::path> contents,
                            BasicItem* out) {
  return start_create(templ, fields, std::move(contents))(out);
}

std::function<int(BasicItem*)> DomainHost::start_create(const BasicItem& templ, ItemFields fields,
                                                        std::optional<fs::path> contents) {
  auto pending = std::make_shared<Pending<ItemAnswer>>();
  ProgressPtr progress;
  try {
    progress = extension_->create_item(std::make_shared<BasicItem>(templ), fields, std::move(contents),
                                       CreateItemOptions{}, request(),
                                       [pending](ItemPtr item, ItemFields, bool, std::optional<Error> error) {
                                         pending->set(ItemAnswer{snapshot(item), std::move(error)});
                                       });
  } catch (const Error& e) {
    return [r = -to_errno(e)](BasicItem*) { return r; };
  } catch (const std::exception&) {
    return [](BasicItem*) { return -EIO; };
  }
  return [this, pending, progress, name = templ.name](BasicItem* out) {
    int waited = 0;
    const auto answer = await_answer(*pending, progress, "the creation of " + name, &waited);
    return item_answer(answer, waited, out);
  };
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
  int waited = 0;
  const auto answer = await_answer(*pending, progress, "the change of " + item.identifier.raw_value(), &waited);
  return item_answer(answer, waited, out);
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
  int waited = 0;
  const auto answer = await_answer(*pending, progress, "the deletion of " + item.identifier.raw_value(), &waited);
  return answer ? error_errno(*answer) : waited;
}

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
    auto answer = await_answer(*pending, nullptr, "a page of " + folder.raw_value(), &result);
    if (!answer) break;
    if (answer->error) {
      result = error_errno(answer->error);
      break;
    }
    const bool taken = take_items(std::move(answer->items), [&](BasicItem item) {
      if (!nodes_.count(folder)) return false;
      if (item.identifier == folder || item.identifier == ItemIdentifier::root_container) return true;
      item.parent = folder;
      upsert_answer_locked(std::move(item), asked);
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
      // A listing asked for before the extension said the folder changed may lack what changed:
      // the folder is listed again when next used.
      listed.listed = asked >= listed.outdated_at;
      listed.made_here = false;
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
  const auto asked = SteadyClock::now();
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
  *out = upsert_answer_locked(fresh, asked) ? fresh : it->second->item;
  return 0;
}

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

}  // namespace fm::fileprovider
