// The transfer queue: the cached FILES rows that hold a pending change or an offline mark, picked
// one at a time by the worker and handed to the transfer operations (FilesDBTransferOps.cpp).
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"
#include "cache/FilesDBTransfer.h"

namespace fm {

using filesdb::last_component;
using filesdb::now_seconds;

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A rename carries no bytes that a program may still be writing: it rests only long enough for
// the steps of one save (a move away, a move into place) to be recorded together.
constexpr int kRenameRestMs = 100;

bool is_rename(const RepoObject& row) {
  return row.operation == "rename" || row.operation.starts_with("rename_from");
}

int rest_ms(const RepoObject& row, int close_settle_ms) {
  return is_rename(row) ? std::min(close_settle_ms, kRenameRestMs) : close_settle_ms;
}

bool settled(const RepoObject& row, int64_t settle, int64_t now) {
  return row.dirty_time >= 1 && row.dirty_time + settle < now;
}

// A refused upload waits for the user: a new local change (a newer dirty time) makes it an
// upload again.
bool edited_after_refusal(const RepoObject& row) {
  return row.operation == "write_error" && row.dirty_time >= 1;
}

bool never_taken(const RepoObject& row) {
  const std::string& operation = row.operation;
  return operation.empty() || operation == "rename_src" ||
         (operation == "write_error" && !edited_after_refusal(row)) || operation == "write_streaming";
}

// Whether two records ask the queue for the same work.
bool same_work(const RepoObject& a, const RepoObject& b) {
  return a.dirty_time == b.dirty_time && a.operation == b.operation &&
         a.sync_state == b.sync_state && a.deleted == b.deleted;
}

// Whether a row may be work for the queue: every pick, count and report below asks only of
// such rows.
bool holds_work(const RepoObject& row) {
  return row.dirty_time != 0 || row.sync_state == 1 || !row.operation.empty();
}

}  // namespace

void FilesDB::note_queued(const std::string& path, const RepoObject& row) {
  if (holds_work(row)) queued_paths.insert(path);
}

std::vector<const std::pair<const std::string, RepoObject>*> FilesDB::queued_rows() {
  std::lock_guard files(files_lock);
  std::vector<const std::pair<const std::string, RepoObject>*> rows;
  rows.reserve(queued_paths.size());
  for (auto it = queued_paths.begin(); it != queued_paths.end();) {
    auto row = files_map.find(*it);
    if (row == files_map.end() || !holds_work(row->second)) {
      it = queued_paths.erase(it);
      continue;
    }
    rows.push_back(&*row);
    ++it;
  }
  return rows;
}

namespace transfer {

std::string label_for(const RepoObject& item) {
  std::string label = "Uploading";
  if (item.operation == "unlink") label = "Deleting";
  if (item.operation == "rename") label = "Renaming";
  if (item.operation.starts_with("rename_from")) label = "Renaming";
  if (item.sync_state == 1) label = "Downloading";
  return label;
}

bool skipped(const std::string& path, const RepoObject& item) {
  const std::string& op = item.operation;
  if (!(op.empty() || op == "write" || op == "unlink")) return false;
  if (path == "/") return true;
  const std::string name = last_component(path);
  if (name == "Thumbs.db" || name == ".DS_Store" || name == ".fseventsd" ||
      name == "fseventsd-uuid" || name.find(".laccdb") != std::string::npos) {
    return true;
  }
  return item.isdir != 0 && item.id.find(kTemporaryIdMarker) != std::string::npos &&
         (name.find(".xlsx.") != std::string::npos || name.find(".docx.") != std::string::npos ||
          name.find(".pptx.") != std::string::npos);
}

}  // namespace transfer

void FilesDB::tell_queue_ui(const std::string& message) {
  const std::string key = options.count("id") ? options.at("id") : std::string();
  if (Nativity* current = nativity.load()) {
    current->tell_ui(key, message);
  } else {
    Nativity::send_prompt(key, message);
  }
}

void FilesDB::send_shell_message(const std::string& command, const nlohmann::json& value) {
  if (Nativity* current = nativity.load()) current->nativity_send_message(command, value);
}

bool FilesDB::parked_unchanged(const std::string& path, const RepoObject& row) {
  auto it = parked.find(path);
  if (it == parked.end()) return false;
  if (same_work(it->second, row)) return true;
  parked.erase(it);  // the row changed since: it may be worked again
  return false;
}

bool FilesDB::runs_beside_others(const std::string&, const RepoObject& row) {
  return row.sync_state != 1 && (row.operation == "write" || edited_after_refusal(row));
}

std::pair<std::string, RepoObject> FilesDB::get_next_ready() {
  std::pair<std::string, RepoObject> result;
  std::lock_guard files(files_lock);
  if (files_map.empty()) return result;
  const int64_t now = now_seconds();
  const int64_t now_ms = steady_ms();
  const int64_t delete_settle =
      connection && connection->option("type") == "sftp" ? 1 : 2;

  // Uploads go several at once; any other change goes alone, and once one is ready no new
  // upload starts before it, so it is not held back for ever.
  bool busy = false;
  {
    std::lock_guard progress(in_progress_lock);
    for (const auto& [path, row] : in_progress) {
      if (!runs_beside_others(path, row)) return result;
      busy = true;
    }
  }
  for (auto it = closed_at.begin(); it != closed_at.end();) {
    auto row = files_map.find(it->first);
    it = row == files_map.end() || row->second.dirty_time == 0 ? closed_at.erase(it) : std::next(it);
  }

  // false: taken by another worker meanwhile, or it must wait for the work on its way.
  auto take = [&](const std::string& path, const RepoObject& row) {
    if (busy && !runs_beside_others(path, row)) return false;
    std::lock_guard progress(in_progress_lock);
    if (in_progress.count(path)) return false;
    in_progress[path] = row;
    result = {path, row};
    return true;
  };
  auto is_open = [&](const std::string& path) {
    std::lock_guard by_path(fd_map_lock);
    return fds_by_path.count(path) != 0;
  };
  // A change to an item nobody has open goes once it has rested close_settle_ms (a rename
  // kRenameRestMs) since its last close (or since the queue first found it closed); one still
  // open waits until its writes have rested.
  auto rested_closed = [&](const std::string& path, const RepoObject& row) {
    if (row.dirty_time < 1 || never_taken(row)) return false;
    if (is_open(path)) {
      closed_at.erase(path);
      return false;
    }
    auto [at, first_seen] = closed_at.try_emplace(path, now_ms);
    return at->second + rest_ms(row, close_settle_ms) <= now_ms;
  };
  // A child waits for its folder to be made: sent before, it would only be postponed.
  auto parent_unmade = [&](const std::string& path) {
    auto parent = files_map.find(transfer::parent_path_of(path));
    return parent != files_map.end() && parent->second.operation == "write" &&
           parent->second.id.find(kTemporaryIdMarker) != std::string::npos;
  };

  const auto queued = queued_rows();
  // Deletions first, deepest paths first: a folder's contents go before the folder (its marker
  // gone first, the service would list the folder again for what is left), also when they go
  // once they have rested rather than settled.
  for (auto entry = queued.rbegin(); entry != queued.rend(); ++entry) {
    const auto* it = *entry;
    const RepoObject& row = it->second;
    // The root is held under "" as well as "/": never an entry of its own.
    if (it->first.empty()) continue;
    if (row.operation != "unlink") continue;
    if (!settled(row, delete_settle, now) && !rested_closed(it->first, row)) continue;
    if (parked_unchanged(it->first, row)) continue;
    if (busy) return result;  // it goes alone, next
    if (take(it->first, row)) return result;
  }

  const int64_t max_size = connection ? connection->cache_max_size() : 0;
  std::vector<std::string> written;
  bool written_known = false;
  auto being_written = [&](const std::string& path) {
    if (!files_being_written) return false;
    if (!written_known) written = files_being_written();
    written_known = true;
    return std::find(written.begin(), written.end(), path) != written.end();
  };
  for (const auto* entry : queued) {
    const auto& [path, row] = *entry;
    if (path.empty() || row.operation == "unlink") continue;  // deletions go in the order above
    // A file marked for offline use is fetched at once; a change made to it here waits, as any
    // other, until it is complete (closed, or at rest).
    const bool offline = row.sync_state == 1 && row.operation.empty();
    const bool full_write = row.dirty_time > 0 && row.operation == "write" && max_size > 0 &&
                            row.cached_size >= max_size;
    const bool ready = ((settled(row, 2, now) && !never_taken(row)) || rested_closed(path, row)) &&
                       !(row.isdir == 0 && row.operation.starts_with("write") && being_written(path));
    if (!(offline || full_write || ready)) continue;
    if (parked_unchanged(path, row)) continue;
    if (row.operation == "write" && row.sync_state != 1 && parent_unmade(path)) continue;
    if (take(path, row)) return result;
    if (busy && !runs_beside_others(path, row)) return result;  // it goes alone, next
  }
  return result;
}

int32_t FilesDB::get_next_ready_count() {
  std::lock_guard files(files_lock);
  const int64_t now = now_seconds();
  const int64_t now_ms = steady_ms();
  int32_t count = 0;
  for (const auto* entry : queued_rows()) {
    const auto& [path, row] = *entry;
    if (path.empty()) continue;
    auto closed = closed_at.find(path);
    const bool rested = closed != closed_at.end() && row.dirty_time >= 1 &&
                        closed->second + close_settle_ms <= now_ms;
    if (row.sync_state == 1 || settled(row, 2, now) || rested) count++;
  }
  return count;
}

int32_t FilesDB::queue_depth() {
  std::lock_guard files(files_lock);
  int32_t count = 0;
  for (const auto* entry : queued_rows()) {
    const auto& [path, row] = *entry;
    if (path.empty()) continue;
    if (row.sync_state == 1 || row.dirty_time != 0) count++;
  }
  return count;
}

int32_t FilesDB::changes_to_send() {
  std::lock_guard files(files_lock);
  int32_t count = 0;
  for (const auto* entry : queued_rows()) {
    const auto& [path, row] = *entry;
    if (path.empty() || path == "/" || row.dirty_time <= 0) continue;
    if (row.operation.empty() || row.operation == "rename_src") continue;
    if (row.operation == "write_error" && !edited_after_refusal(row)) continue;
    if (parked_unchanged(path, row)) continue;
    count++;
  }
  std::lock_guard progress(in_progress_lock);
  for (const auto& [path, row] : in_progress) {
    auto it = files_map.find(path);
    // Counted above unless its row has left the map or the queue while it is on its way.
    if (it == files_map.end() || it->second.dirty_time <= 0) count++;
  }
  return count;
}

std::vector<std::string> FilesDB::refused_changes() {
  std::lock_guard files(files_lock);
  std::vector<std::string> paths;
  for (const auto* entry : queued_rows()) {
    const auto& [path, row] = *entry;
    if (path.empty() || path == "/") continue;
    if (row.dirty_time == -1 || (row.operation == "write_error" && !edited_after_refusal(row)))
      paths.push_back(path);
  }
  for (const std::string& path : refused_this_run) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void FilesDB::mark_processed(const std::string& path) {
  {
    // Before it leaves in_progress: a listing merged from now on knows the row was changed.
    std::lock_guard files(files_lock);
    note_confirmed(path);
  }
  std::lock_guard progress(in_progress_lock);
  auto it = in_progress.find(path);
  if (it == in_progress.end()) return;
  if (!path.empty()) send_shell_message("progressProcessed", {{"path", path}});
  constexpr size_t kKeptEndedMoves = 4096;
  if (keep_ended_moves_ && it->second.operation.rfind("rename", 0) == 0 && ended_moves_.size() < kKeptEndedMoves)
    ended_moves_.emplace_back(path, it->second);
  in_progress.erase(it);
  transfer_ended_.notify_all();
}

void FilesDB::keep_ended_moves() {
  std::lock_guard progress(in_progress_lock);
  keep_ended_moves_ = true;
}

std::vector<std::pair<std::string, RepoObject>> FilesDB::take_ended_moves() {
  std::lock_guard progress(in_progress_lock);
  return std::exchange(ended_moves_, {});
}

void FilesDB::note_confirmed(const std::string& path) {
  constexpr size_t kKeptConfirmations = 4096;
  constexpr int64_t kListingLifeMs = 10 * 60 * 1000;  // no listing takes longer
  const int64_t now = steady_ms();
  if (confirmed_.size() >= kKeptConfirmations) {
    std::erase_if(confirmed_, [&](const auto& entry) { return entry.second.at_ms + kListingLifeMs < now; });
  }
  confirmed_[path] = {++confirmations_, now};
}

std::unique_lock<std::recursive_mutex> FilesDB::lock_when_settled(const std::vector<std::string>& paths,
                                                                  std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock files(files_lock);
  auto on_its_way = [&] {
    for (const std::string& path : paths) {
      if (in_progress.count(path)) return true;
    }
    return false;
  };
  for (;;) {
    std::unique_lock progress(in_progress_lock);
    if (!on_its_way()) return files;
    // The worker needs files_lock to finish; it is taken again in its order, before in_progress_lock.
    files.unlock();
    const bool ended = transfer_ended_.wait_until(progress, deadline, [&] { return !on_its_way(); });
    progress.unlock();
    files.lock();
    if (!ended) return files;
  }
}

std::pair<bool, std::vector<RepoObject>> FilesDB::load_dirty_map() {
  std::lock_guard files(files_lock);
  std::vector<RepoObject> rows;
  Statement select(*this, "select * from FILES where dirty > 0");
  if (!select.ok()) return {false, rows};
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    auto [path, row] = ro_from_sqlite_row(select.get());
    files_map[path] = row;
    note_queued(path, row);
    if (row.deleted != 1) rows.push_back(row);
  }
  if (rc != SQLITE_DONE) fprintf(stderr, "Failed to execute statement: %s\n", select.error());
  return {!rows.empty(), rows};
}

void FilesDB::insert_active_request(const std::string& cache_file, std::atomic<bool>* cancel) {
  std::lock_guard lock(active_requests_lock);
  active_requests[cache_file] = cancel;
}

void FilesDB::remove_active_request(const std::string& cache_file) {
  std::lock_guard lock(active_requests_lock);
  active_requests.erase(cache_file);
}

bool FilesDB::cancel_active_request(const std::string& cache_file) {
  std::lock_guard lock(active_requests_lock);
  auto it = active_requests.find(cache_file);
  if (it == active_requests.end()) return false;
  if (it->second) it->second->store(true);
  active_requests.erase(it);
  return true;
}

int FilesDB::is_active_request(const std::string& cache_file) {
  std::lock_guard lock(active_requests_lock);
  return active_requests.count(cache_file) ? 1 : 0;
}

bool FilesDB::work_next() {
  auto [path, item] = get_next_ready();
  if (path.empty()) {
    if (transfers_active.load() == 1) {
      std::lock_guard progress(in_progress_lock);
      if (in_progress.empty()) {
        transfers_active = 0;
        tell_queue_ui("FERRYMOUNT_INACTIVE");
        tell_queue_ui("FERRYMOUNT_STATUS:Up to date");
        send_shell_message("progressItemsRemaining", {{"itemsRemaining", 0}});
      }
    }
    return false;
  }

  const std::string label = transfer::label_for(item);
  send_shell_message("progressProcessing", {{"path", path}, {"operation", label}});

  if (transfer::skipped(path, item)) {
    RepoObject row = item;
    row.dirty_time = 0;
    row.operation.clear();
    if (item.operation == "unlink") {
      erase(path, "FILES");
    } else {
      put(path, row, true, "FILES");
      // A skipped name is never fetched either; an offline mark would hand it out again.
      if (row.sync_state == 1) {
        std::lock_guard files(files_lock);
        parked[path] = row;
      }
    }
    mark_processed(path);
    return true;
  }

  if (transfers_active.load() == 0) {
    transfers_active = 1;
    tell_queue_ui("FERRYMOUNT_ACTIVE");
  }
  // Counted once: the count walks every row of the drive, and a pick happens for every file.
  const int32_t remaining = get_next_ready_count();
  send_shell_message("progressItemsRemaining", {{"itemsRemaining", remaining}});
  tell_queue_ui("FERRYMOUNT_STATUS:" + label + " " + last_component(path) + " (" +
                std::to_string(remaining) + " items remaining)");

  const std::string& op = item.operation;
  if (item.sync_state == 1 && op.empty()) {
    send_shell_message("progressItemsRemaining", {{"itemsRemaining", remaining}});
    op_process_download_offline(item, path);
  } else if (item.deleted == 1 && op == "unlink") {
    op_process_unlink(item, path);
  } else if (item.size == 0 && item.isdir != 0 && op == "write") {
    op_process_mkdir(item, path);
  } else if (op == "rename" || op.starts_with("rename_from")) {
    op_process_rename(item, path, item, "");
  } else if (op == "write" || edited_after_refusal(item)) {
    op_process_upload(item, path);
  } else {
    // Nothing can carry this entry (an offline mark on a streamed write, a deletion mark on a
    // row that is not deleted): leave the row as it is and pass over it until it changes, so
    // it neither blocks the idle report nor is handed out without end.
    filesdb::log_info("http", "No transfer for " + path + " (" + op + ")");
    std::lock_guard files(files_lock);
    parked[path] = item;
  }
  mark_processed(path);
  return true;
}

void FilesDB::first_wait() {
  // The wait lets a starting drive settle before the changes of an earlier run go; a file
  // written and closed since the start, or a rename or deletion made since, is not held back by it.
  std::unique_lock lock(wake_mutex);
  wake.wait_for(lock, std::chrono::milliseconds(worker_first_wait_ms), [this] { return change_closed; });
}

void FilesDB::worker() {
  first_wait();
  for (;;) {
    while (!queue_enabled.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (work_next()) continue;
    // Idle: copies whose changes went out meanwhile may go now; a closed file or a recorded
    // change wakes the workers, and the settle times are checked on the next pick, or when the
    // first resting rename is due.
    keep_cache_in_limit();
    int64_t wait_ms = std::min(500, std::max(close_settle_ms, 50));
    {
      std::lock_guard files(files_lock);
      const int64_t now_ms = steady_ms();
      for (const auto& [path, at] : closed_at) {
        auto row = files_map.find(path);
        if (row != files_map.end() && is_rename(row->second))
          wait_ms = std::clamp<int64_t>(at + rest_ms(row->second, close_settle_ms) - now_ms, 1, wait_ms);
      }
    }
    std::unique_lock lock(wake_mutex);
    wake.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
}

void FilesDB::start_workers() {
  for (int i = 0; i < kTransferWorkers; ++i) std::thread([this] { worker(); }).detach();
}

}  // namespace fm
