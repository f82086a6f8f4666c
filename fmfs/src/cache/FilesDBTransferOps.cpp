// The transfer operations that carry one pending item between the store and the service. Each
// takes a copy of the item's FILES record, calls the drive's connection with pacing and
// retries, and records the outcome in FILES. A change leaves the queue only once the service
// has confirmed it; failures the service may get over (no answer, 429, 5xx) are tried again
// with back-off and leave the row queued.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"
#include "cache/FilesDBTransfer.h"
#include "connection/DataStream.h"
#include "connection/utils.h"

namespace fm {

using filesdb::last_component;
using filesdb::log_info;
using filesdb::now_seconds;
namespace kind = result_kind;

namespace transfer {

std::string parent_path_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace transfer

namespace {

bool is_temporary(const std::string& id) { return id.find(kTemporaryIdMarker) != std::string::npos; }

// Failures that a later attempt may get past: the service did not answer, asked us to slow
// down, or failed on its side.
bool transient(int result) {
  return result == kind::transport || result == kind::rate_limited || result == kind::server_error;
}

// What the service answered a move it did not make, in words: the backend's own reason when it
// gave a short one, else the answer's kind. Never holds " - ", which ends a move's message.
std::string move_refusal_reason(const ConnectionResult& result) {
  std::string reason;
  const std::string& own = result.message;
  if (!own.empty() && own.size() <= 200 && own.find('\n') == std::string::npos &&
      own.find('<') == std::string::npos && own.find('{') == std::string::npos) {
    reason = own;
  } else {
    switch (result.kind) {
      case kind::forbidden: reason = "permission denied"; break;
      case kind::not_found: reason = "not found"; break;
      case kind::conflict: reason = "conflict"; break;
      case kind::bad_request: reason = "bad request"; break;
      default: reason = "refused"; break;
    }
  }
  for (size_t at = reason.find(" - "); at != std::string::npos; at = reason.find(" - ", at)) reason.replace(at, 3, ", ");
  return reason;
}

std::string name_of(const RepoObject& item, const std::string& path) {
  return item.name.empty() ? last_component(path) : item.name;
}

// The id of an item the service has just confirmed: the one it answered with; a service that
// names items by their paths and answers with none leaves the path, never the temporary id
// (under which the item's contents would wait for ever and its deletion would not be sent).
std::string confirmed_id(const std::string& answered, const std::string& old_id,
                         const std::string& path, const Connection& connection) {
  if (!answered.empty()) return answered;
  if (is_temporary(old_id) && connection.id_addressed == 0) return path;
  return old_id;
}

}  // namespace

std::string FilesDB::parent_id_for(const std::string& parent_path) {
  const std::string root = connection->root_object_id();
  // The root row's id is the store's own marker, not the service's.
  if (parent_path.empty() || parent_path == "/") return root;
  auto [found, parent] = get(parent_path, "FILES");
  return found && !parent.id.empty() ? parent.id : root;
}

bool FilesDB::postpone_under_temporary_parent(const std::string& path,
                                              const std::string& parent_id) {
  if (!is_temporary(parent_id)) return false;
  std::lock_guard files(files_lock);
  auto [found, row] = get(path, "FILES");
  if (found && row.operation == "write") {
    row.dirty_time = now_seconds() + 1;
    put(path, row, true, "FILES");
  }
  closed_at.erase(path);  // it rests again before the next try
  return true;
}

void FilesDB::recreate_parent(const std::string& parent_path) {
  if (parent_path == "/" || parent_path.empty()) return;  // the drive's top folder is not ours to make
  std::lock_guard files(files_lock);
  auto [found, parent] = get(parent_path, "FILES");
  if (found) {
    parent.id = std::string(kTemporaryIdMarker) + random_string(10);
    parent.operation = "write";
    parent.dirty_time = now_seconds();
    put(parent_path, parent, true, "FILES");
  } else if (create_fd(parent_path, 1) >= 0) {
    release_data(parent_path);
  }
}

void FilesDB::set_item_attr(const std::string& cache_file, const std::string& id) {
  if (cache_file.empty()) return;
  setxattr_at_path(cache_path_of(cache_file), "com.boldcellar.attrs", id);
}

void FilesDB::park_refused(const std::string& path, const std::string& suffix,
                           bool any_operation) {
  {
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    if (found && (any_operation || row.operation == "write" || row.operation == "write_error")) {
      row.dirty_time = -1;
      if (row.operation == "write" || row.operation == "write_streaming") row.operation = "write_error";
      put(path, row, true, "FILES");
    }
  }
  tell_queue_ui("FERRYMOUNT_BACKGROUND_MESSAGE:" + path + suffix);
}

void FilesDB::restore_refused_delete(const std::string& path) {
  {
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    if (found && row.operation == "unlink") {
      row.deleted = 0;
      row.operation.clear();
      row.dirty_time = 0;
      // What was cached may have gone with the local deletion: read it from the service again.
      row.cached_size = 0;
      put(path, row, true, "FILES");
    }
    refused_this_run.insert(path);
  }
  tell_queue_ui("FERRYMOUNT_BACKGROUND_MESSAGE:" + path + " - not deleted");
}

void FilesDB::give_up_move(const RepoObject& item, const std::string& path, const std::string& source_path,
                           const std::string& reason, bool refused) {
  {
    std::lock_guard files(files_lock);
    auto [moved_found, moved] = get(path, "FILES");
    // Moved on or removed meanwhile: the rows already say what the user wants of the item.
    if (moved_found && moved.operation == item.operation) {
      auto [source_found, source] = get(source_path, "FILES");
      if (source_found && source.operation != "rename_src") {
        // A new item took the old name meanwhile: it goes there on its own, and a listing shows
        // what the service holds under the name the move wanted.
        moved.operation.clear();
        moved.dirty_time = 0;
        put(path, moved, true, "FILES");
      } else {
        RepoObject back = moved;
        back.name = last_component(source_path);
        back.deleted = 0;
        if (source_found) back.id = source.id;
        // New bytes written after the move was taken go to the service under the name it holds.
        const bool edited = moved.dirty_time != item.dirty_time && moved.isdir == 0;
        back.operation = edited ? "write" : "";
        if (!edited) back.dirty_time = 0;
        erase(path, "FILES");
        put(source_path, back, true, "FILES");
        if (back.isdir != 0) rename_dir(path, source_path, "FILES");
      }
      // A listing asked for before this shows neither name as it now is.
      note_confirmed(path);
      note_confirmed(source_path);
    }
    if (refused) refused_this_run.insert(path);
  }
  log_info("http", "The service did not move " + source_path + " to " + path + " (" + reason + "); it stays " +
                       source_path);
  tell_queue_ui("FERRYMOUNT_BACKGROUND_MESSAGE:" + source_path + " - not moved to " + path + " - " + reason);
}

bool FilesDB::set_aside_refused(const std::string& path, const RepoObject& item) {
  namespace fs = std::filesystem;
  const fs::path drive_folder = fs::path(db_path).parent_path();
  fs::path aside = drive_folder / "Refused" / fs::path(path).relative_path();
  std::error_code error;
  fs::create_directories(aside.parent_path(), error);
  // An earlier refusal of the same name keeps its bytes too.
  const fs::path wanted = aside;
  for (int n = 2; fs::exists(aside, error); ++n) aside = wanted.string() + " (" + std::to_string(n) + ")";
  if (!fs::copy_file(cache_path_of(item.cache_file), aside, error)) {
    log_info("http", "Cannot keep the refused bytes of " + path + " in " + aside.string() + ": " + error.message());
    return false;
  }
  {
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    // A change made while the upload was on its way is sent (and, if refused, set aside) anew.
    if (found && row.dirty_time == item.dirty_time && row.id == item.id) {
      erase(path, "FILES");
      if (!item.cache_file.empty()) fs::remove(cache_path_of(item.cache_file), error);
    }
    refused_this_run.insert(path);
  }
  tell_queue_ui("FERRYMOUNT_BACKGROUND_MESSAGE:" + path + " - set aside: " + aside.string());
  return true;
}

void FilesDB::accepted(const std::string& path) {
  std::lock_guard files(files_lock);
  refused_this_run.erase(path);
}

void FilesDB::send_icon(const std::string& path, int code) {
  send_shell_message("setFileIcons", {{mount_path + path, code}});
}

ConnectionResult FilesDB::upload_whole(const std::string& path, const std::string& id,
                                       const std::string& parent_id, const std::shared_ptr<CacheFD>& fd,
                                       int64_t size, std::atomic<bool>* cancel) {
  if (parts) {
    // A file followed while it was written needs only its rest and the finish.
    if (std::optional<ConnectionResult> joined = parts->finish_followed(path, fd, size, cancel)) return std::move(*joined);
    if (std::optional<ConnectionResult> sent = parts->send_whole(path, fd, size, cancel)) return std::move(*sent);
  }
  return connection->upload(path, id, parent_id, fd, cancel);
}

int FilesDB::op_process_upload(RepoObject item, const std::string& path) {
  const std::string parent_path = transfer::parent_path_of(path);
  const std::string parent_id = parent_id_for(parent_path);
  if (postpone_under_temporary_parent(path, parent_id)) return 0;
  send_icon(path, 3);

  std::atomic<bool> cancel{false};
  for (int attempt = 0; attempt < 10; attempt++) {
    connection->sleep_for_rate();
    cancel = false;
    insert_active_request(item.cache_file, &cancel);

    const int fh = open_fd(path, false, false, false);
    std::shared_ptr<CacheFD> fd;
    if (fh > 0) {
      fd = cache_fd_from_fh(static_cast<uint64_t>(fh));
    } else if (fh == 0) {
      fd = cache_fd_from_path(path);
    }
    if (!fd) {
      if (fh >= 0) release_data(path);
      log_info("http", "file doesn't exist for upload");
      remove_active_request(item.cache_file);
      return -1;
    }

    if (item.cached_size > connection->cache_max_filesize()) {
      {
        std::lock_guard lock(fd->mutex);
        fd->stream = std::make_unique<DataStream>();
        fd->streaming = 1;
      }
      item.operation = "write_streaming";
      put(path, item, true, "FILES");
    }
    {
      std::lock_guard lock(fd->mutex);
      fd->valid_size = static_cast<uint64_t>(item.cached_size);
      fd->mtime = item.mtime;
      fd->streaming = 0;
      fd->upload_offset = 0;
    }
    // Writes of the same second leave the row's changed time as it was: the file's own count of
    // changes tells whether these bytes are still the file's when the upload ends.
    const uint64_t changes_before = fd->change_count();

    // A file that went up in parts while it was written needs only its rest and the finish.
    std::optional<ConnectionResult> joined;
    if (parts && item.operation == "write") joined = parts->finish(path, item.cached_size, &cancel);
    ConnectionResult result = joined ? *joined
                                     : item.operation == "write"
                                           ? upload_whole(path, item.id, parent_id, fd, item.cached_size, &cancel)
                                           : connection->upload(path, item.id, parent_id, fd, &cancel);
    // A backend may report a cancelled transfer as a plain failure; the flag tells.
    if (result.kind != kind::success && cancel.load()) result.kind = kind::cancelled;
    const auto [after_found, after] = get_repo_object(path);
    release_data(path);
    remove_active_request(item.cache_file);

    if (result.kind == kind::success) {
      const std::string old_id = item.id;
      const std::string new_id = confirmed_id(result.ro.id, old_id, path, *connection);
      if (new_id != old_id) {
        update_temp_id(old_id, new_id, "FILES");
        item.id = new_id;
      }
      set_item_attr(item.cache_file, item.id);
      {
        std::lock_guard files(files_lock);
        auto [found, row] = get(path, "FILES");
        if (found && (row.operation == "write" || row.operation == "write_streaming" ||
                      row.operation == "write_error")) {
          // A change that arrived while the bytes were on their way stays queued.
          if (after_found && after.dirty_time == item.dirty_time && after.size == item.size &&
              fd->unchanged_since(changes_before)) {
            row.dirty_time = 0;
            row.operation.clear();
          }
          row.id = item.id;
          put(path, row, true, "FILES");
        }
      }
      accepted(path);
      send_icon(path, 1);
      // The copy is clean now: a cache over its limit may drop it, or older ones. The size
      // the cache uses is summed over every row, so it is not summed again for each upload.
      keep_cache_in_limit();
      return 0;
    }

    if (item.operation == "write_streaming") {
      // The streamed bytes are gone with the attempt and cannot be sent again: keep the row and
      // tell the user rather than dropping the item.
      auto [found, row] = get(path, "FILES");
      if (found && row.operation == "write_streaming") park_refused(path, "", true);
      return result.kind == kind::cancelled ? 0 : -1;
    }

    switch (result.kind) {
      case kind::conflict: {
        std::vector<RepoObject> listing;
        ConnectionResult listed = connection->listdir(parent_path, parent_id, listing);
        if (listed.kind == kind::success) {
          const std::string name = name_of(item, path);
          for (const RepoObject& entry : listing) {
            if (entry.name != name) continue;
            update_temp_id(item.id, entry.id, "FILES");
            item.id = entry.id;
            set_item_attr(item.cache_file, item.id);
            break;
          }
        }
        break;
      }
      case kind::cancelled:
        return 0;
      case kind::not_found:
        recreate_parent(parent_path);
        break;
      case kind::forbidden:
        // A new file the account may not write: the folder shows what the service holds.
        if (is_temporary(item.id) && set_aside_refused(path, item)) return 0;
        [[fallthrough]];
      case kind::locked:
      case kind::bad_request:
        // The same request would be refused again: the bytes stay in the store for the user.
        park_refused(path, result.kind == kind::locked ? " - locked" : "", false);
        return 0;
      default:
        connection->back_off(attempt);
        if (attempt == 2) connection->bump_sleep_baseline();
        break;
    }
    log_info("http", "Uploading error " + path);
  }
  return -1;
}

int FilesDB::op_process_mkdir(RepoObject item, const std::string& path) {
  const std::string parent_path = transfer::parent_path_of(path);
  const std::string parent_id = parent_id_for(parent_path);
  if (postpone_under_temporary_parent(path, parent_id)) return 0;
  const std::string name = name_of(item, path);

  // Settles the row under the service's id once the folder exists there.
  auto created = [&](const std::string& answered_id) {
    const std::string old_id = item.id;
    const std::string id = confirmed_id(answered_id, old_id, path, *connection);
    if (id != old_id) update_temp_id(old_id, id, "FILES");
    set_item_attr(item.cache_file, id);
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    if (found && (row.operation == "write" || row.operation == "write_error")) {
      if (row.id == old_id) row.id = id;
      row.dirty_time = 0;
      row.operation.clear();
      put(path, row, true, "FILES");
    }
  };

  for (int attempt = 0; attempt < 10; attempt++) {
    connection->sleep_for_rate();
    std::atomic<bool> cancel{false};
    insert_active_request(item.cache_file, &cancel);
    ConnectionResult result = connection->mkdir(
        name, connection->id_addressed ? parent_id : parent_path, item.mtime);
    remove_active_request(item.cache_file);

    if (result.kind == kind::success) {
      connection->reset_sleep();
      created(result.ro.id);
      return 0;
    }
    if (result.kind == kind::conflict) {
      std::vector<RepoObject> listing;
      ConnectionResult listed = connection->listdir(parent_path, parent_id, listing);
      if (listed.kind == kind::success) {
        for (const RepoObject& entry : listing) {
          if (entry.name != name) continue;
          connection->reset_sleep();
          created(entry.id);
          return 0;
        }
      }
      std::lock_guard files(files_lock);
      auto [found, row] = get(path, "FILES");
      if (found && row.operation == "write") {
        row.dirty_time = -1;
        row.operation = "write_error";
        put(path, row, true, "FILES");
      }
    } else if (result.kind == kind::forbidden) {
      // Asking again is refused again: parked until the user changes it, and told once.
      park_refused(path, " - forbidden", false);
      return -13;
    } else if (result.kind == kind::not_found) {
      recreate_parent(parent_path);
    } else {
      connection->back_off(attempt);
      if (attempt == 2) connection->bump_sleep_baseline();
    }
    log_info("http", "mkdir erro error " + path);
  }
  // The folder does not exist on the service: a caller that waits for it must not go on.
  return -EIO;
}

int FilesDB::op_process_unlink(RepoObject item, const std::string& path) {
  if (item.id.empty() && connection->id_addressed) {
    // Nothing names the item on the service; pass over the row until something changes it.
    log_info("http", "No id to delete " + path);
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    if (found) parked[path] = row;
    return -1;
  }
  if (is_temporary(item.id)) {
    connection->reset_sleep();
    erase(path, "FILES");
    return 0;
  }
  for (int attempt = 0; attempt < 10; attempt++) {
    connection->sleep_for_rate();
    ConnectionResult result = connection->unlink(path, item.id, item.isdir != 0);
    if (result.kind == kind::success || result.kind == kind::not_found) {
      connection->reset_sleep();
      erase(path, "FILES");
      accepted(path);
      return 0;
    }
    if (result.kind == kind::forbidden) {
      restore_refused_delete(path);
      return -1;
    }
    if (transient(result.kind) || result.kind == kind::locked) {
      connection->back_off(attempt);
      if (attempt == 2) connection->bump_sleep_baseline();
      continue;
    }
    // Refused for good (no permission, a bad request, an answer we cannot read): the item is
    // still on the service, so the row stays, parked, and the user is told.
    park_refused(path, result.kind == kind::forbidden ? " - forbidden" : "", true);
    return -1;
  }
  return -1;
}

int FilesDB::op_process_rename(RepoObject item, const std::string& path, RepoObject source,
                               const std::string& source_path_arg) {
  const std::string dst_parent = transfer::parent_path_of(path);
  std::string dst_parent_id;
  if (dst_parent == "/") {
    dst_parent_id = connection->root_object_id();
  } else if (auto [found, parent] = get(dst_parent, "FILES"); found) {
    dst_parent_id = parent.id.empty() ? connection->root_object_id() : parent.id;
  }

  std::string source_path = source_path_arg;
  if (item.operation.starts_with("rename_from")) source_path = item.operation.substr(12);
  if (source_path.empty()) source_path = get_rename_src(item.id).first;
  if (source_path.empty()) {
    item.dirty_time = 0;
    item.operation.clear();
    put(path, item, true, "FILES");
    return 0;
  }
  const std::string src_parent_id = parent_id_for(transfer::parent_path_of(source_path));
  const std::string type = connection->option("type");
  const bool paced_by_queue = type == "s3" || type == "sftp";

  const auto sync_option = options.find("syncRename");
  const bool sync_rename = sync_option != options.end() && sync_option->second == "true";
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    connection->sleep_for_rate();
    ConnectionResult result = connection->rename(source_path, source.id, src_parent_id, path,
                                                 dst_parent_id, item.isdir != 0);
    if (result.kind == kind::success) {
      accepted(path);
      std::lock_guard files(files_lock);
      if (!sync_rename) {
        const std::string src = get_rename_src(source.id).first;
        auto [found, row] = get(path, "FILES");
        // A change made while the move was on its way (new bytes) stays queued, for the new name.
        if (!found || (row.operation == item.operation && row.dirty_time == item.dirty_time)) {
          item.dirty_time = 0;
          item.operation.clear();
          put(path, item, true, "FILES");
        }
        if (!src.empty() && src != path) {
          note_confirmed(src);
          erase(src, "FILES");
        }
      } else {
        item.dirty_time = 0;
        item.operation.clear();
        note_confirmed(source_path);
        erase(source_path, "FILES");
      }
      return 0;
    }
    // The service answered for the source (it has none, or another one): asking again would
    // get the same answer. A refusal is asked again a few times (a key may be read anew) first.
    const bool about_source = result.kind == kind::conflict || result.kind == kind::not_found;
    const bool refused = result.kind == kind::forbidden || result.kind == kind::bad_request;
    if (!sync_rename && (about_source || (refused && attempt == kAttempts - 1))) {
      give_up_move(item, path, source_path, move_refusal_reason(result), refused);
      return 0;
    }
    if (!paced_by_queue) {
      connection->back_off(attempt);
      if (attempt == 2) connection->bump_sleep_baseline();
    } else if (attempt == 2) {
      item.dirty_time += 30;
      put(path, item, true, "FILES");
    }
  }
  return -1;
}

namespace {

// Whether the row still describes the item as a fetch that began with `start` found it: no other
// version listed, no local change recorded since.
bool same_version(const RepoObject& row, const RepoObject& start) {
  return row.id == start.id && row.etag == start.etag && row.size == start.size && row.mtime == start.mtime &&
         row.cache_file == start.cache_file && row.operation == start.operation &&
         row.dirty_time == start.dirty_time && row.deleted == start.deleted;
}

// Whether a keep-offline fetch that began with `start` may go on: the item is still marked and
// unchanged.
bool same_fetch(FilesDB& db, const std::string& path, const RepoObject& start) {
  std::lock_guard files(db.files_lock);
  auto [found, row] = db.get(path, "FILES");
  return found && row.sync_state == 1 && same_version(row, start);
}

// Records what a fetch that began with `start` brought: the first `fetched` bytes of the item are
// in its cache file. Nothing is recorded once the row or the bytes (`fd`, when given: its change
// count was `changes` as the fetch began) tell of a change since, which wins. Whether the item is
// now kept offline whole.
bool keep_fetched(FilesDB& db, const std::string& path, const RepoObject& start, int64_t fetched,
                  CacheFD* fd, uint64_t changes) {
  std::lock_guard files(db.files_lock);
  auto [found, row] = db.get(path, "FILES");
  if (!found || !same_version(row, start)) return false;
  if (fd) {
    std::lock_guard data(db.cache_data_lock);
    if (!fd->unchanged_since(changes)) return false;
  }
  // The bytes before `fetched` are the item's as the service holds it; bytes past them that were
  // cached before stay valid.
  row.cached_size = std::max(row.cached_size, std::min(fetched, row.size));
  // Kept only while the user still wants it kept; a cleared mark stays cleared.
  const bool kept = fetched >= row.size && row.sync_state == 1;
  if (kept) row.sync_state = 2;
  db.put(path, row, true, "FILES");
  return kept;
}

}  // namespace

int FilesDB::op_process_download_offline(RepoObject item, const std::string& path) {
  if (item.isdir != 0) {
    for (int pass = 0; pass < 8; pass++) {
      connection->sleep_for_rate();
      send_icon(path, 3);
      std::vector<RepoObject> listing;
      const uint64_t ticket = listing_ticket();
      ConnectionResult result = connection->listdir(path, item.id, listing);
      if (result.kind == kind::success) {
        connection->reset_sleep();
        std::lock_guard files(files_lock);
        auto [found, row] = get(path, "FILES");
        // A mark cleared while the folder was listed stays cleared, for its contents too.
        const bool marked = found && row.sync_state == 1;
        if (marked) {
          for (RepoObject& entry : listing) entry.sync_state = 1;
        }
        update_dir(path, listing, ticket);
        if (marked) {
          row.sync_state = 2;
          put(path, row, true, "FILES");
          send_icon(path, 1);
        }
        return 0;
      }
      connection->back_off(pass);
      if (pass == 2) connection->bump_sleep_baseline();
    }
    return 0;
  }

  connection->sleep_for_rate();
  if (auto [found, row] = get(path, "FILES"); found) {
    item = row;
  } else {
    return 0;
  }
  // An empty file, or a placeholder document that keeps its whole text in the row: nothing to
  // fetch.
  if (item.size == 0 || item.cache_file.size() > 20) {
    if (keep_fetched(*this, path, item, item.size, nullptr, 0)) send_icon(path, 1);
    return 0;
  }
  const int fh = open_fd(path, true, false, false);
  std::shared_ptr<CacheFD> fd = fh > 0 ? cache_fd_from_fh(static_cast<uint64_t>(fh)) : nullptr;
  if (!fd) {
    // No cache file to fill: leave the mark in place for a later round.
    if (fh >= 0) release_data(path);
    log_info("http", "Cannot open the cache file to fetch " + path);
    return 0;
  }
  // The row as the fetch begins (open_fd may have named the file), read together with the count
  // of local changes of the bytes: a write whose bytes are in the file already has its row
  // updated before either is read, or is still on its way and the fetch waits for a later round.
  uint64_t changes = 0;
  bool clean = false;
  {
    std::lock_guard files(files_lock);
    auto [found, row] = get(path, "FILES");
    {
      std::lock_guard data(cache_data_lock);
      changes = fd->change_count();
      clean = fd->unchanged_since(changes);
    }
    // A change made here since the item was picked goes first; the mark stays for after it.
    clean = clean && found && row.sync_state == 1 && row.operation.empty();
    if (clean) item = row;
  }
  if (!clean) {
    release_data(path);
    return 0;
  }
  send_icon(path, 3);

  std::vector<char> buffer(static_cast<size_t>(transfer::kOfflineChunk), 0);
  int64_t offset = 0;
  int failures = 0;
  for (;;) {
    // The user's later choice and local changes win: the fetch stops once the mark is cleared, the
    // row tells of another change, or the bytes were written or cut here.
    if (!same_fetch(*this, path, item)) break;
    const int64_t length = std::min<int64_t>(transfer::kOfflineChunk, item.size - offset);
    int bytes = 0;
    ConnectionResult result = connection->download(path, item.id, buffer.data(), offset,
                                                   length, item.size, bytes);
    if (result.kind == kind::not_found) {
      std::lock_guard files(files_lock);
      if (auto [found, row] = get(path, "FILES"); found && row.sync_state == 1) {
        row.sync_state = 0;
        put(path, row, true, "FILES");
      }
      break;
    }
    if (result.kind == kind::success && bytes > 0) {
      connection->reset_sleep();
      failures = 0;
      {
        std::lock_guard data(cache_data_lock);
        if (!fd->unchanged_since(changes)) break;  // these bytes would land over local ones
        if (fd->write_data(buffer.data(), static_cast<size_t>(bytes), offset) != bytes) {
          log_info("http", "Cannot write the cache file of " + path);
          break;
        }
      }
      offset += bytes;
      if (offset >= item.size) break;
      continue;
    }
    if (result.kind == kind::success && bytes < 0) break;  // the mark stays for a later round
    // A failure, or an answer without bytes: the same chunk again, paced, a bounded number of
    // times; the mark stays and the queue comes back to the item later.
    connection->back_off(failures);
    if (++failures >= transfer::kOfflineChunkTries) break;
    connection->sleep_for_rate();
  }
  if (offset > 0 && keep_fetched(*this, path, item, offset, fd.get(), changes)) send_icon(path, 1);
  release_data(path);
  return 0;
}

}  // namespace fm
