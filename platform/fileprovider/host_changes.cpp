// The domain's state (connected or not) and the change passes that bring the service's changes in.
#include "platform/fileprovider/host_internal.h"

namespace fm::fileprovider {

namespace {

// One batch of changes as BatchObserver hands it over: the anchor and `more` are set on a finish,
// `error` on a failed one.
struct ChangeAnswer {
  std::vector<ItemPtr> updated;
  std::vector<ItemIdentifier> deleted;
  SyncAnchor anchor;
  bool more = false;
  std::optional<Error> error;
};

// Gathers updates and deletions under its mutex and hands the whole batch to `answer_` once a
// finish call arrives. `std::exchange` leaves `batch_` empty, so a later finish starts a new
// batch. `answer_` runs while `m_` is held.
class BatchObserver : public ChangeObserver {
 public:
  using Answer = std::function<void(ChangeAnswer)>;
  BatchObserver(int batch_size, Answer answer) : batch_size_(batch_size), answer_(std::move(answer)) {}
  void did_update(std::vector<ItemPtr> items) override {
    std::lock_guard lock(m_);
    for (const auto& i : items) {
      // Null items from the extension are dropped here, so no one who reads the batch sees them.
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

// How long a working-set pass waits for running downloads to end before it goes ahead beside them.
constexpr std::chrono::seconds kPassHoldBack{30};

}  // namespace

// The flag and reason change under the table's lock, so `status()` never sees one without the
// other. The log line is written outside the lock.
void DomainHost::disconnect(const std::string& reason, DisconnectionOptions options) {
  {
    std::lock_guard lock(table_m_);
    connected_ = false;
    disconnect_reason_ = reason;
  }
  log_line("domain " + domain_.identifier + " disconnected" + (options.temporary ? " (temporarily)" : "") + ": " +
           reason);
}

// A reconnect of a domain that was already connected is not logged.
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
  // Changes to the top level mark it unlisted as of now. `list` only sets `listed` when its
  // listing was asked for at or after `outdated_at`.
  if (container == ItemIdentifier::root_container) {
    // The drives changed (a new drive list): the top level is listed again before a name missing
    // from it is answered, so a drive added since its last listing is found by its name.
    std::lock_guard lock(table_m_);
    Node::Folder& top = nodes_.at(ItemIdentifier::root_container)->folder_to_change();
    top.listed = false;
    top.outdated_at = SteadyClock::now();
  }
  {
    std::lock_guard lock(signal_m_);
    // Counted before the work is queued, so a `wait_for_signals` that starts after this call
    // returns also waits for it.
    ++signals_queued_;
  }
  auto self = shared_from_this();
  changes_->async([self, container] {
    if (!self->stopped_) self->run_changes(container);
    // `signals_done_` is counted even when the host has stopped and nothing ran; otherwise a
    // waiter would wait for it forever.
    std::lock_guard lock(self->signal_m_);
    ++self->signals_done_;
    self->signal_cv_.notify_all();
  });
}

void DomainHost::wait_for_signals() {
  std::unique_lock lock(signal_m_);
  // Only the signals queued up to now are waited for. Later ones do not keep the caller waiting.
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
  // Undoes the increment of `working_set_passes_` on every return below. It is null for a pass
  // over any other container.
  struct PassScope {
    std::atomic<int>* passes;
    ~PassScope() {
      if (passes) --*passes;
    }
  } pass{working_set ? &working_set_passes_ : nullptr};
  if (working_set) ++working_set_passes_;
  if (container == ItemIdentifier::working_set || container == ItemIdentifier::root_container) refresh_root();
  std::shared_ptr<Enumerator> enumerator;
  {
    std::lock_guard lock(table_m_);
    // An enumerator that `list` kept for this folder is reused, and it is taken out of the map so
    // that no other pass uses it.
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
  // Without a stored anchor, the enumerator is asked for its current one. If none comes, there is
  // nothing to read changes from.
  if (!stored) stored = current_anchor(*enumerator, container);
  if (!stored) {
    enumerator->invalidate();
    return;
  }
  SyncAnchor anchor = *stored;
  bool complete = false;
  // The batch loop is bounded at 100000 batches even if the extension keeps answering `more`.
  for (int batches = 0; batches < 100000; ++batches) {
    auto pending = std::make_shared<Pending<ChangeAnswer>>();
    const auto asked = SteadyClock::now();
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
    // The callback runs under `table_m_`. The top level and nodes marked `pending` are left as the
    // table has them. `asked` goes with each item so `upsert_answer_locked` can weigh the answer
    // against newer knowledge.
    take_items(std::move(answer->updated), [&](BasicItem item) {
      if (item.identifier == ItemIdentifier::root_container) return true;
      const auto it = nodes_.find(item.identifier);
      if (it != nodes_.end() && it->second->pending) return true;
      upsert_answer_locked(std::move(item), asked);
      return true;
    });
    {
      std::lock_guard lock(table_m_);
      for (const auto& id : answer->deleted) remove_subtree_locked(id);
    }
    if (answer->error) {
      log_line("changes of " + container.raw_value() + " failed: " + answer->error->text());
      // With an expired anchor the stored anchor is dropped, so the next pass starts from
      // `current_anchor` again.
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
    // The anchor advances with each batch but is stored only when a pass completes. A pass that
    // breaks off is read again from the last stored anchor.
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
  // After a complete working-set pass, each folder listed since the previous pass gets a change
  // pass of its own, using the enumerator its listing kept. These passes are not working-set
  // passes, so they go no deeper.
  if (!working_set || !complete) return;
  std::set<ItemIdentifier> folders;
  std::vector<std::shared_ptr<Enumerator>> unused;
  {
    std::lock_guard lock(table_m_);
    // The swap empties `listed_since_pass_`, so folders listed during the passes below are counted
    // toward the next pass.
    folders.swap(listed_since_pass_);
    std::erase_if(folders, [this](const ItemIdentifier& id) { return node_locked(id) == nullptr; });
    // Enumerators of folders gone since their listing are not asked again.
    std::erase_if(listing_enumerators_, [&](auto& entry) {
      if (folders.count(entry.first)) return false;
      // Enumerators of folders not visited are collected and invalidated after the lock is
      // released.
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

}  // namespace fm::fileprovider
