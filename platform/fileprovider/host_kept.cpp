// Changes the extension could not take yet, kept across a restart of the host: the files stay in
// the store's "kept" folder, and a manifest there says which item each one changes. Everything
// else the host stages is a leftover at the next start; only what is named here is sent again.
#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/fileprovider/host_internal.h"
#include "platform/folders.h"

namespace fm::fileprovider {

using nlohmann::json;

namespace {

constexpr char kManifest[] = "kept.json";
// Changes kept since the manifest was written, one record a line, appended as they happen: a new
// file kept ({"kept": entry}) and a kept file the extension took or that went ({"gone": file}).
// Its name carries the number of the manifest it follows ("journal" in the manifest).
constexpr char kJournal[] = "kept.journal";
constexpr std::uint64_t kJournalFloor = 1 << 20;
constexpr std::chrono::milliseconds kCompactAfter{1000};
constexpr std::chrono::milliseconds kFirstRetryAfterStart{1000};

json date_json(const std::optional<Date>& d) {
  if (!d) return nullptr;
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d->time_since_epoch()).count());
}

std::optional<Date> date_from(const json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(j.get<std::int64_t>())));
}

// The number in a kept file's name ("k12" is 12), or 0 for any other name.
std::uint64_t kept_number(const std::string& name) {
  if (name.size() < 2 || name.size() > 20 || name[0] != 'k') return 0;
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return n;
}

// A plain name of a file in the kept folder: never a path elsewhere.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

fs::path DomainHost::new_kept_file_locked() { return kept_folder() / ("k" + std::to_string(next_kept_++)); }

namespace {

json folder_json(const BasicItem& item) {
  return {{"identifier", item.identifier.raw_value()}, {"parent", item.parent.raw_value()}, {"name", item.name},
          {"type", item.type}, {"capabilities", item.caps}, {"flags", item.flags}};
}

}  // namespace

std::string DomainHost::kept_entry_locked(const Node& n) const {
  const Node::Local& local = n.local();
  const BasicItem& item = n.item;
  // The folders above it, up to the domain's top: after a restart they lead to it on the mount
  // while the extension cannot list them.
  json above = json::array();
  for (const Node* f = node_locked(item.parent);
       f && f->item.identifier != ItemIdentifier::root_container && above.size() < 4096;
       f = node_locked(f->item.parent)) {
    above.push_back(folder_json(f->item));
  }
  return json{{"file", local.unsent ? local.unsent->filename().string() : std::string()},
              {"folders", std::move(above)},
              {"pending", n.pending},
              {"identifier", item.identifier.raw_value()},
              {"parent", item.parent.raw_value()},
              {"name", item.name},
              {"type", item.type},
              {"capabilities", item.caps},
              {"flags", item.flags},
              {"size", item.size ? json(*item.size) : json(nullptr)},
              {"created", date_json(item.created)},
              {"modified", date_json(item.modified)},
              {"content_version", item.version.content_version},
              {"metadata_version", item.version.metadata_version}}
      .dump();
}

fs::path DomainHost::kept_journal(std::uint64_t generation) const {
  return kept_folder() / (std::string(kJournal) + "." + std::to_string(generation));
}

bool DomainHost::save_kept_locked() {
  std::string entries;
  for (const auto& [id, n] : nodes_) {
    if (!n->local().unsent) continue;
    if (!entries.empty()) entries += ',';
    entries += kept_entry_locked(*n);
  }
  // The journal adds nothing to a manifest that says it all already.
  if (entries == kept_saved_ && journal_bytes_ == 0 && !journal_broken_) return true;
  // A new manifest starts a new journal: records appended before it are in it, so they are
  // never read over it again.
  const std::uint64_t generation = kept_generation_ + 1;
  const std::string text =
      "{\"journal\":" + std::to_string(generation) + ",\"kept\":[" + entries + "]}\n";
  // Written beside and moved over the old one: a host stopped at any moment leaves one whole
  // manifest, the old or the new.
  const fs::path manifest = kept_folder() / kManifest;
  const fs::path tmp = manifest.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  for (std::size_t off = 0; ok && off < text.size();) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) off += static_cast<std::size_t>(w);
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(tmp.c_str(), manifest.c_str()) != 0) {
    log_line("the list of kept changes cannot be written to " + manifest.string() + ": " +
             std::strerror(ok ? errno : err));
    ::unlink(tmp.c_str());
    return false;
  }
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = -1;
  ::unlink(kept_journal(kept_generation_).c_str());
  kept_generation_ = generation;
  journal_bytes_ = 0;
  journal_broken_ = false;
  kept_saved_ = std::move(entries);
  return true;
}

bool DomainHost::append_kept_locked(const std::string& record) {
  if (journal_broken_) return false;
  const std::string line = record + "\n";
  if (journal_fd_ < 0) {
    const fs::path journal = kept_journal(kept_generation_);
    journal_fd_ = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal_fd_ < 0) {
      log_line("the journal of kept changes cannot be opened at " + journal.string() + ": " + std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstat(journal_fd_, &st) == 0) journal_bytes_ = static_cast<std::uint64_t>(st.st_size);
  }
  // One write per record: a host killed at any moment leaves every record whole but the last
  // one at most, which the restore skips.
  ssize_t w;
  do {
    w = ::write(journal_fd_, line.data(), line.size());
  } while (w < 0 && errno == EINTR);
  if (w == static_cast<ssize_t>(line.size())) {
    journal_bytes_ += line.size();
    schedule_compaction_locked();
    return true;
  }
  const int err = w < 0 ? errno : ENOSPC;
  log_line("a record of kept changes cannot be written: " + std::string(std::strerror(err)));
  // What was written of it goes, so the next record starts on a line of its own.
  if (w > 0 && ::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0) journal_broken_ = true;
  return false;
}

void DomainHost::compact_kept_locked() {
  // The journal is folded into the manifest once it is larger than the manifest twice over (and
  // than a small floor): rewriting the manifest then costs no more than the records it replaces.
  if (journal_bytes_ > std::max<std::uint64_t>(kJournalFloor, 2 * kept_saved_.size())) save_kept_locked();
}

void DomainHost::schedule_compaction_locked() {
  if (compaction_scheduled_ || stopped_) return;
  compaction_scheduled_ = true;
  // In the background, a while after the first record: the files closed meanwhile share one
  // rewrite of the manifest (and its sync to the disk).
  std::weak_ptr<DomainHost> weak = shared_from_this();
  retries_->after(kCompactAfter, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->table_m_);
    self->compaction_scheduled_ = false;
    if (self->journal_bytes_ > 0 && !self->stopped_) self->save_kept_locked();
  });
}

bool DomainHost::journal_kept_locked(const Node& n) {
  // Not on record in the journal: the manifest says it all instead.
  if (!append_kept_locked("{\"kept\":" + kept_entry_locked(n) + "}")) return save_kept_locked();
  compact_kept_locked();
  return true;
}

void DomainHost::journal_kept_gone_locked(const fs::path& file) {
  if (!append_kept_locked(json{{"gone", file.filename().string()}}.dump())) {
    // Not on record as gone: the manifest says it all instead.
    save_kept_locked();
    return;
  }
  compact_kept_locked();
}

void DomainHost::link_waiting_locked(const ItemIdentifier& folder) {
  for (auto it = kept_waiting_.begin(); it != kept_waiting_.end();) {
    Node* n = node_locked(*it);
    if (!n || n->linked_parent) {
      it = kept_waiting_.erase(it);
    } else if (n->item.parent == folder) {
      link_locked(*it);
      it = kept_waiting_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// Applies the journal's whole records to the manifest's entries (a JSON array), in order.
void replay_kept_journal(const fs::path& path, json* entries) {
  std::string text;
  if (std::ifstream in(path, std::ios::binary); in) {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Entries by the item they change and by their file: a later record replaces an earlier one of
  // the same item (a new file rewritten), and a file gone takes its entry with it.
  std::vector<json> kept;
  std::map<std::string, std::size_t> by_item, by_file;
  const auto text_of = [](const json& e, const char* key) {
    return e.is_object() && e.contains(key) && e[key].is_string() ? e[key].get<std::string>() : std::string();
  };
  const auto add = [&](json e) {
    by_item[text_of(e, "identifier")] = kept.size();
    by_file[text_of(e, "file")] = kept.size();
    kept.push_back(std::move(e));
  };
  const auto drop = [&](std::map<std::string, std::size_t>& index, const std::string& key) {
    const auto it = index.find(key);
    if (it == index.end()) return;
    json& e = kept[it->second];
    index.erase(it);
    by_item.erase(text_of(e, "identifier"));
    by_file.erase(text_of(e, "file"));
    e = nullptr;
  };
  for (auto& e : *entries) {
    drop(by_item, text_of(e, "identifier"));
    add(std::move(e));
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      // A record cut short when the host stopped: its change had not answered yet.
      if (begin < text.size()) log_line("an incomplete record at the end of " + path.string() + " is skipped");
      break;
    }
    const json record = json::parse(text.begin() + static_cast<std::ptrdiff_t>(begin),
                                    text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    begin = end + 1;
    if (record.is_object() && record.contains("kept") && record["kept"].is_object() &&
        record["kept"].value("identifier", json()).is_string()) {
      drop(by_item, record["kept"]["identifier"].get<std::string>());
      add(record["kept"]);
    } else if (record.is_object() && record.value("gone", json()).is_string()) {
      drop(by_file, record["gone"].get<std::string>());
    } else {
      log_line("a malformed record in " + path.string() + " is skipped");
    }
  }
  *entries = json::array();
  for (auto& e : kept) {
    if (!e.is_null()) entries->push_back(std::move(e));
  }
}

}  // namespace

void DomainHost::restore_kept() {
  const fs::path folder = kept_folder();
  const fs::path manifest_path = folder / kManifest;
  json manifest;
  bool readable = true;
  if (std::ifstream in(manifest_path); in) {
    manifest = json::parse(in, nullptr, false);
    readable = !manifest.is_discarded() && manifest.is_object();
  }
  std::error_code ec;
  if (!readable) {
    // Never dropped unread: the folder goes aside as it is, and the host starts with none kept.
    const fs::path aside = store_ / ("kept.unreadable." + std::to_string(std::time(nullptr)));
    fs::rename(folder, aside, ec);
    log_line("the list of kept changes " + manifest_path.string() + " cannot be read; the folder is kept as " +
             aside.string());
    if (!folders::ensure_dir(folder, 0700)) log_line("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  std::set<std::string> taken;
  std::size_t restored = 0;
  std::unique_lock lock(table_m_);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    next_kept_ = std::max(next_kept_, kept_number(it->path().filename().string()) + 1);
  }
  json entries = readable && manifest.is_object() ? manifest.value("kept", json::array()) : json::array();
  if (!entries.is_array()) entries = json::array();
  if (readable && manifest.is_object() && manifest.value("journal", json()).is_number_unsigned()) {
    kept_generation_ = manifest["journal"].get<std::uint64_t>();
    replay_kept_journal(kept_journal(kept_generation_), &entries);
  }
  for (const auto& e : entries) {
    try {
      const std::string file = e.at("file").get<std::string>();
      if (!plain_name(file) || file == kManifest || taken.count(file)) continue;
      const fs::path path = folder / file;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const bool pending = e.at("pending").get<bool>();
      BasicItem item;
      item.identifier = pending ? ItemIdentifier("ferrymount.pending." + std::to_string(next_pending_++))
                                : ItemIdentifier(e.at("identifier").get<std::string>());
      item.parent = ItemIdentifier(e.at("parent").get<std::string>());
      item.name = e.at("name").get<std::string>();
      item.type = e.at("type").get<std::string>();
      item.caps = e.at("capabilities").get<ItemCapabilities>();
      item.flags = e.at("flags").get<FileSystemFlags>();
      if (e.at("size").is_number_integer()) item.size = e.at("size").get<std::int64_t>();
      item.created = date_from(e.at("created"));
      item.modified = date_from(e.at("modified"));
      item.version.content_version = e.value("content_version", "");
      item.version.metadata_version = e.value("metadata_version", "");
      if (item.identifier.raw_value().empty() || item.parent.raw_value().empty() || item.is_folder() ||
          item.identifier == ItemIdentifier::root_container || nodes_.count(item.identifier)) {
        continue;
      }
      // Its folders first, from the top down, where the table has none of them yet.
      const json above = e.value("folders", json::array());
      for (auto f = above.rbegin(); above.is_array() && f != above.rend(); ++f) {
        BasicItem folder_item;
        folder_item.identifier = ItemIdentifier(f->at("identifier").get<std::string>());
        folder_item.parent = ItemIdentifier(f->at("parent").get<std::string>());
        folder_item.name = f->at("name").get<std::string>();
        folder_item.type = f->at("type").get<std::string>();
        folder_item.caps = f->at("capabilities").get<ItemCapabilities>();
        folder_item.flags = f->at("flags").get<FileSystemFlags>();
        if (folder_item.identifier.raw_value().empty() || folder_item.parent.raw_value().empty() ||
            !folder_item.is_folder() || nodes_.count(folder_item.identifier)) {
          continue;
        }
        auto folder_node = std::make_unique<Node>();
        folder_node->item = folder_item;
        folder_node->refreshed = SteadyClock::now();
        nodes_[folder_item.identifier] = std::move(folder_node);
        if (nodes_.count(folder_item.parent)) {
          link_locked(folder_item.identifier);
        } else {
          kept_waiting_.insert(folder_item.identifier);
        }
      }
      auto node = std::make_unique<Node>();
      node->item = item;
      node->pending = pending;
      node->refreshed = SteadyClock::now();
      Node::Local& local = node->local_to_change();
      local.unsent = path;
      local.content = path;
      nodes_[item.identifier] = std::move(node);
      // Shown in its folder once the table holds that folder.
      if (nodes_.count(item.parent)) {
        link_locked(item.identifier);
      } else {
        kept_waiting_.insert(item.identifier);
      }
      taken.insert(file);
      ++restored;
      log_line("a change to " + item.name + " kept before the host stopped is sent again");
    } catch (const json::exception&) {
      log_line("a malformed entry of the kept changes is skipped");
    }
  }
  // Anything else there was taken by the extension, or never made it into the manifest.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The journal read goes once the manifest written below holds what it said.
    if (name != kManifest && !taken.count(name) && it->path() != kept_journal(kept_generation_)) {
      leftovers.push_back(it->path());
    }
  }
  for (const auto& p : leftovers) {
    std::error_code ignored;
    fs::remove_all(p, ignored);
  }
  // Never what the entries read: the manifest is written anew, naming only what was restored.
  kept_saved_ = "-";
  save_kept_locked();
  if (!restored || retry_scheduled_ || stopped_) return;
  retry_scheduled_ = true;
  lock.unlock();
  std::weak_ptr<DomainHost> weak = shared_from_this();
  retries_->after(kFirstRetryAfterStart, [weak] {
    if (auto self = weak.lock()) self->retry_unsent(kFirstRetryAfterStart);
  });
}

}  // namespace fm::fileprovider
