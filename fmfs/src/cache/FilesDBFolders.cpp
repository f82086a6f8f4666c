// Operations on a whole folder, a subtree or a set of rows: listing merges, change feeds,
// subtree deletion and renaming, local deletions, temporary ids, pins and pending operations.
//
// Folder matching is by exact bytes: a folder's rows are the range [prefix, prefix_end(prefix))
// of the binary-collated path key, never a LIKE pattern, so "_" and "%" in a name are plain
// characters and "/Docs" never reaches the rows of "/docs".
#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"

namespace fm {

using namespace filesdb;

namespace {

constexpr int64_t kLockedByListing = 0555;  // a document that a lock file of the listing holds
constexpr int64_t kLocalLockFile = 0444;    // a lock file created on this machine
constexpr int32_t kMtimeSlackSeconds = 30;  // listed times this close to ours are ours

bool is_lock_file(const RepoObject& entry) { return entry.name.starts_with("~$"); }

// The lock file "~$port.docx" holds "report.docx" (its name without two leading characters
// is the lock's base name), "port.docx" (the base name itself) and itself.
bool held_by(const RepoObject& entry, const RepoObject& lock) {
  const std::string base = lock.name.substr(2);
  return entry.name == base || (entry.name.size() >= 3 && entry.name.substr(2) == base);
}

// The folder's prefix for subtree statements: "/a" -> "/a/"; "" stays "" (every row).
std::string subtree_prefix(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

// The rows below a prefix bound as ?1, with its end (when it has one) bound as ?<end_index>;
// every row for the empty prefix.
std::string subtree_condition(const std::optional<std::string>& end, int end_index = 2) {
  return end ? "path >= ?1 and path < ?" + std::to_string(end_index) : "path >= ?1";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listing merge

void FilesDB::update_dir(const std::string& folder, std::vector<RepoObject> listing, uint64_t ticket) {
  const std::string prefix = folder + "/";

  // A lock file in the listing marks the documents it holds read-only, unless it is a lock
  // taken on this machine (stored as 0444).
  for (const RepoObject& lock : listing) {
    if (!is_lock_file(lock)) continue;
    auto [found, row] = get(prefix + lock.name, "FILES");
    if (found && row.permissions == kLocalLockFile) continue;
    for (RepoObject& entry : listing) {
      if (held_by(entry, lock)) {
        entry.permissions = kLockedByListing;
      } else if (entry.isdir == 0 && entry.permissions == 0) {
        entry.permissions = kDefaultPermissions;
      }
    }
  }

  std::lock_guard files(files_lock);
  update_dir_locked(folder, listing, ticket);
}

void FilesDB::update_dir_locked(const std::string& folder, std::vector<RepoObject>& listing, uint64_t ticket) {
  const std::string prefix = folder + "/";
  // Rows the queue is sending, or changed on the service's answer after the listing was asked
  // for: the listing may show them as they were before (a file not yet uploaded, a deleted or
  // moved one still there), so they stay as the queue left them. Both are known under
  // files_lock: a transfer is noted before it leaves in_progress.
  std::set<std::string> on_its_way;
  {
    std::lock_guard progress(in_progress_lock);
    for (const auto& [path, row] : in_progress) on_its_way.insert(path);
  }
  auto changed_since_listing = [&](std::string_view path) {
    if (on_its_way.count(std::string(path))) return true;
    auto it = confirmed_.find(std::string(path));
    return it != confirmed_.end() && it->second.number > ticket;
  };
  // A folder removed here whose own deletion has reached the service while deletions of rows
  // below it are still queued: the service lists it for the objects left, the user removed it.
  auto removal_under_way = [&](const std::string& path) {
    const std::string below = path + "/";
    for (auto it = queued_paths.lower_bound(below); it != queued_paths.end() && it->starts_with(below); ++it) {
      auto row = files_map.find(*it);
      if (row != files_map.end() && row->second.deleted == 1 && row->second.operation == "unlink") return true;
    }
    return false;
  };
  const bool preserves_mtime = connection == nullptr || connection->preserves_mtime != 0;
  auto held_by_listing = [&listing](const RepoObject& entry) {
    for (const RepoObject& lock : listing) {
      if (is_lock_file(lock) && held_by(entry, lock)) return true;
    }
    return false;
  };

  // An entry missing from files_map is looked up by reading the folder, once: after that
  // read every stored child is in the map, so a miss means there is no row.
  bool folder_read = false;
  bool folder_was_empty = false;  // known to have held no row at all before this merge
  bool first_lookup = true;
  RepoObject fetched;  // a row found outside the folder's listing
  auto lookup = [&](const std::string& path) -> const RepoObject* {
    const bool first = std::exchange(first_lookup, false);
    if (path.empty() || path.find('/', prefix.size()) != std::string::npos) {
      bool found = false;
      std::tie(found, fetched) = get(path, "FILES");
      return found ? &fetched : nullptr;
    }
    auto it = files_map.find(path);
    if (it == files_map.end() && !folder_read) {
      Table files = table_for("FILES");
      read_dir(files, prefix, nullptr);
      folder_read = true;
      if (first) {
        auto below = files_map.lower_bound(prefix);
        folder_was_empty = below == files_map.end() || !below->first.starts_with(prefix);
      }
      it = files_map.find(path);
    }
    return it == files_map.end() ? nullptr : &it->second;
  };

  // The names the service listed (views into `listing`, which stays as it is in size and names),
  // to tell which stored children it no longer lists.
  std::vector<std::string_view> listed;
  listed.reserve(listing.size());
  Transaction transaction(*this);
  for (RepoObject& entry : listing) {
    const std::string path = entry.name.empty() && folder.empty() ? "" : prefix + entry.name;
    // Points into files_map until the entry is stored below.
    const RepoObject* stored = lookup(path);
    const bool found = stored != nullptr;
    const RepoObject& row = found ? *stored : fetched;
    if (found) entry.last_poll = row.last_poll;
    listed.push_back(entry.name);
    // Local changes not yet sent win over the listing.
    if (found && row.dirty_time != 0) continue;
    if (changed_since_listing(path)) continue;
    if (!found && entry.isdir != 0 && removal_under_way(path)) continue;
    if (found) {
      if (row.permissions == kLockedByListing || entry.permissions == kLockedByListing) {
        if (!held_by_listing(entry) && entry.isdir == 0) entry.permissions = kDefaultPermissions;
      } else {
        entry.permissions = row.permissions;
      }
      // Services that set their own modification time on upload report a slightly later one.
      if (!preserves_mtime &&
          static_cast<int64_t>(entry.mtime) <= static_cast<int64_t>(row.mtime) + kMtimeSlackSeconds) {
        entry.mtime = row.mtime;
      }
      if (row.size == entry.size && row.mtime == entry.mtime) {
        entry.download_url = row.download_url;
        entry.sync_state = row.sync_state;  // the user's pin; the storage class is the listing's
        entry.cache_file = row.cache_file;
        entry.cached_size = row.cached_size;
      } else {
        entry.cache_file.clear();
        entry.cached_size = 0;
      }
    }
    put_row(path, entry, "FILES", found);
  }

  // Children the service no longer lists go, unless they carry local changes or are marked
  // deleted. Only the child's own row: rows below a vanished folder stay. Inside the same
  // transaction, so a large folder still costs one commit.
  std::vector<std::string> stale;
  if (!folder_was_empty) {
    std::sort(listed.begin(), listed.end());
    const std::string end = *prefix_end(prefix);
    Statement s(*this,
                "select path, dirty, deleted from FILES where " FM_FILESDB_CHILDREN_OF_PREFIX);
    if (s.ok()) {
      s.bind(1, prefix);
      s.bind(2, end);
      while (s.step() == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        const std::string_view path(text ? text : "",
                                    text ? static_cast<size_t>(sqlite3_column_bytes(s.get(), 0)) : 0);
        if (sqlite3_column_int(s.get(), 1) == 0 && sqlite3_column_int(s.get(), 2) != 1 &&
            path != "/" && !std::binary_search(listed.begin(), listed.end(), path.substr(prefix.size())) &&
            !changed_since_listing(path)) {
          stale.emplace_back(path);
        }
      }
    }
  }
  for (const std::string& path : stale) erase(path, "FILES");
}

// ---------------------------------------------------------------------------------------------
// Change feeds and whole-tree listings

std::vector<std::string> FilesDB::process_changes(const std::vector<RepoObject>& changes) {
  std::vector<std::string> changed_folders;
  // An id that begins with "/" is a path (path-addressed services); any other is looked up.
  auto find = [this](const std::string& reference) -> std::pair<bool, std::pair<std::string, RepoObject>> {
    if (reference.starts_with("/")) {
      auto [found, row] = get(reference, "FILES");
      return {found, {reference, row}};
    }
    auto [path, row] = get_by_id(reference, false, "FILES");
    return {path != "_", {path, row}};
  };

  for (RepoObject change : changes) {
    auto [found, stored] = find(change.id);
    std::string parent_reference = change.parent_id;
    if (parent_reference.empty() && found) parent_reference = stored.second.parent_id;
    auto [parent_found, parent] = find(parent_reference);
    if (!parent_found) {
      log_info("http", "Got a change with a parent that doesn't exist (" + change.parent_id + ")");
      continue;
    }
    std::string parent_path = parent.first == "/" ? "" : parent.first;

    if (change.deleted == 1 && found) {
      erase(stored.first, "FILES");
      if (stored.second.isdir != 0) erase_dir_contents(stored.first, "FILES", 0);
      changed_folders.push_back(parent_path);
      continue;
    }
    const std::string new_path = parent_path + "/" + change.name;
    if (new_path == "/") continue;
    if (found && stored.first != new_path) {
      if (stored.second.isdir != 0) rename_dir(stored.first, new_path, "FILES");
      erase(stored.first, "FILES");
    }
    put(new_path, change, true, "FILES");
    changed_folders.push_back(parent_path);
  }
  return changed_folders;
}

void FilesDB::load_entries(const std::string& folder, const std::string& folder_id,
                           std::vector<RepoObject>& listing) {
  std::lock_guard files(files_lock);
  Transaction transaction(*this);
  // One transaction for the whole tree; each folder is entered once, so a listing whose ids
  // form a cycle cannot recurse without end.
  std::set<std::string> visited{folder_id};
  load_entries_level(folder, folder_id, listing, visited);
}

void FilesDB::load_entries_level(const std::string& folder, const std::string& folder_id,
                                 std::vector<RepoObject>& listing, std::set<std::string>& visited) {
  for (size_t i = 0; i < listing.size(); ++i) {
    if (listing[i].parent_id != folder_id) continue;
    const std::string path = folder + "/" + listing[i].name;
    put(path, listing[i], true, "FILES");
    if (listing[i].isdir != 0 && visited.insert(listing[i].id).second) {
      const std::string id = listing[i].id;
      load_entries_level(path, id, listing, visited);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Subtrees

void FilesDB::erase_dir_contents(const std::string& folder, const std::string& table,
                                 int64_t poll_limit) {
  Table t = table_for(table);
  std::lock_guard files(files_lock);
  std::lock_guard lock(t.lock);
  const std::string prefix = subtree_prefix(folder);
  const auto end = prefix_end(prefix);
  std::string sql = "delete from FILES where " + subtree_condition(end);
  if (poll_limit > 0) sql += " and last_poll < ?3 and last_poll > 0";
  {
    Statement s(*this, t.sql(sql));
    if (!s.ok()) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    } else {
      s.bind(1, prefix);
      if (end) s.bind(2, *end);
      if (poll_limit > 0) s.bind(3, poll_limit);
      int rc = s.step();
      if (rc != SQLITE_DONE) fprintf(stderr, "Step-error #%i for: %s", rc, s.error());
    }
  }
  erase_prefixed(t.map, prefix, [poll_limit](const RepoObject& item) {
    return poll_limit <= 0 || (item.last_poll > 0 && item.last_poll < poll_limit);
  });
}

void FilesDB::rename_dir(const std::string& old_path, const std::string& new_path,
                         const std::string& table) {
  const std::string old_prefix = old_path + "/";
  const std::string new_prefix = new_path + "/";
  // Clearing the destination first would erase the folder's own rows when it is renamed onto
  // itself or into its own subtree; neither is a rename any file system carries out.
  if (old_path == new_path || new_prefix.starts_with(old_prefix)) {
    fprintf(stderr, "Refusing to rename folder %s to %s\n", old_path.c_str(), new_path.c_str());
    return;
  }
  erase_dir_contents(new_prefix, "FILES", 0);

  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  log_info("http", "Doing rename dir from: " + old_path + " to: " + new_path + " which: " + table);
  const auto end = prefix_end(old_prefix);
  {
    Statement s(*this, t.sql("update FILES set path = ?2 || substr(path, length(?1) + 1) where " +
                             subtree_condition(end, 3)));
    if (!s.ok()) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
      return;
    }
    s.bind(1, old_prefix);
    s.bind(2, new_prefix);
    if (end) s.bind(3, *end);
    if (s.step() != SQLITE_DONE) return;
  }
  erase_prefixed(t.map, old_prefix, [](const RepoObject&) { return true; });
}

void FilesDB::update_below(const std::string& path, const char* set_clause, int32_t value,
                           const std::function<void(RepoObject&)>& patch) {
  const std::string prefix = subtree_prefix(path);
  const auto end = prefix_end(prefix);
  Statement s(*this, std::string("update FILES set ") + set_clause + " where " +
                         subtree_condition(end));
  if (!s.ok()) return;
  s.bind(1, prefix);
  if (end) s.bind(2, *end);
  s.bind(3, value);
  if (s.step() != SQLITE_DONE) return;
  for (auto it = files_map.lower_bound(prefix);
       it != files_map.end() && it->first.starts_with(prefix); ++it) {
    patch(it->second);
    note_queued(it->first, it->second);
  }
}

void FilesDB::setSyncState(const std::string& path, bool pinned) {
  std::lock_guard files(files_lock);
  auto [found, item] = get(path, "FILES");
  if (!found) return;
  const int32_t value = pinned ? 1 : 0;
  if (item.isdir != 0) {
    // The storage class in the column's upper bits stays.
    update_below(path, "SYNC_STATE = SYNC_STATE - SYNC_STATE % 16 + ?3", value,
                 [value](RepoObject& entry) { entry.sync_state = value; });
  }
  item.sync_state = value;
  put(path, item, true, "FILES");
}

void FilesDB::setDirUnlinkState(const std::string& path) {
  std::lock_guard files(files_lock);
  const int64_t now = now_seconds();
  auto [found, item] = get(path, "FILES");
  if (!found) return;
  if (item.isdir != 0) {
    update_below(path, "dirty = ?3, deleted = 1, OPERATION = 'unlink', SYNC_STATE = SYNC_STATE - SYNC_STATE % 16",
                 static_cast<int32_t>(now), [now](RepoObject& entry) {
                   entry.dirty_time = now;
                   entry.deleted = 1;
                   entry.operation = "unlink";
                   entry.sync_state = 0;
                 });
  }
  item.dirty_time = now;
  item.deleted = 1;
  item.operation = "unlink";
  put(path, item, true, "FILES");
}

// ---------------------------------------------------------------------------------------------
// Single-item changes

void FilesDB::update_time_at(const char* sql, const std::string& path, int64_t time) {
  Statement s(*this, sql);
  if (!s.ok()) {
    fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    return;
  }
  s.bind(1, static_cast<int32_t>(time));
  s.bind(2, path);
  s.step();
}

int FilesDB::unlink(const std::string& path, RepoObject& item) {
  if (auto it = options.find("syncUnlink"); it != options.end() && it->second == "true") {
    log_info("http", "sync unlink");
    return op_process_unlink(item, path);
  }
  std::lock_guard files(files_lock);
  // ". " is the name the working copy always shows as an empty folder; it is never stored.
  if (item.name == ". ") return 0;
  const int64_t now = now_seconds();
  update_time_at("UPDATE FILES set dirty = ?, deleted = 1, operation = 'unlink' where path = ?",
                 path, now);
  if (get(path, "FILES").first) {
    RepoObject& entry = files_map[path];
    entry.dirty_time = now;
    entry.last_poll = now;
    entry.deleted = 1;
    entry.operation = "unlink";
    note_queued(path, entry);
  }
  return 0;
}

void FilesDB::update_temp_id(const std::string& old_id, const std::string& new_id,
                             const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  int children = 0;
  {
    Statement s(*this, t, "update FILES set id = ? where id = ?; ");
    if (s.ok()) {
      s.bind(1, new_id);
      s.bind(2, old_id);
    }
    if (!s.ok() || s.step() != SQLITE_DONE) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
      return;
    }
  }
  {
    Statement s(*this, t, "update FILES set parent_id = ? where parent_id = ?; ");
    if (s.ok()) {
      s.bind(1, new_id);
      s.bind(2, old_id);
    }
    if (!s.ok() || s.step() != SQLITE_DONE) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
      return;
    }
    children = s.changes();
  }
  log_info("http", "Update " + old_id + " to " + new_id + " rows changed: " + std::to_string(children));
  for (auto& [path, item] : t.map) {
    if (item.id == old_id) item.id = new_id;
    if (item.parent_id == old_id) item.parent_id = new_id;
  }
}

void FilesDB::update_last_poll(const std::string& folder) {
  std::lock_guard files(files_lock);
  const int64_t now = now_seconds();
  update_time_at("UPDATE FILES set last_poll = ? where path = ?", folder, now);
  if (get(folder, "FILES").first) files_map[folder].last_poll = static_cast<int32_t>(now);
}

// ---------------------------------------------------------------------------------------------
// Pending operations

namespace {

// The tables and change views that may be read as a list of operations.
const std::set<std::string>& operation_sources() {
  static const std::set<std::string> names = {
      "FILES",         "LOCAL",         "REMOTE",          "local_delete",
      "local_update",  "local_rename",  "files_uncommitted", "files_uncommitted_delete",
      "files_uncommitted_rename", "remote_add", "remote_delete", "remote_rename",
      "remote_update", "remote_write",  "local_add",       "local_write",
      "local_update2", "local_write2"};
  return names;
}

std::vector<RepoObject> read_rows(FilesDB::Statement& s) {
  std::vector<RepoObject> rows;
  while (s.step() == SQLITE_ROW) rows.push_back(FilesDB::ro_from_sqlite_row(s.get()).second);
  return rows;
}

}  // namespace

std::vector<RepoObject> FilesDB::get_operations(const std::string& name, int limit,
                                                const std::string& order) {
  // The name and the order word become part of the statement, so only known ones are taken.
  if (operation_sources().count(name) == 0 || (order != "asc" && order != "desc")) {
    fprintf(stderr, "Failed to execute statement: no table or view %s in order %s\n",
            name.c_str(), order.c_str());
    return {};
  }
  Statement s(*this, "select * from " + name +
                         " where parent_id not like '%__fytemp%' order by path " + order +
                         " limit ?");
  if (!s.ok()) return {};
  s.bind(1, static_cast<int64_t>(limit));
  return read_rows(s);
}

std::vector<RepoObject> FilesDB::get_dirty_operations(const std::string& statement,
                                                      int64_t value) {
  Statement s(*this, statement);
  if (!s.ok()) {
    fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    return {};
  }
  s.bind(1, value);
  std::vector<RepoObject> rows;
  int rc = s.step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    return {};
  }
  while (rc == SQLITE_ROW) {
    rows.push_back(ro_from_sqlite_row(s.get()).second);
    rc = s.step();
  }
  return rows;
}

static std::pair<std::string, RepoObject> find_operation(std::map<std::string, RepoObject>& map,
                                                         const std::string& id,
                                                         const char* operation) {
  for (const auto& [path, item] : map) {
    if (item.id == id && item.operation == operation) return {path, item};
  }
  return {"", RepoObject{}};
}

std::pair<std::string, RepoObject> FilesDB::get_rename(const std::string& id) {
  std::lock_guard files(files_lock);
  return find_operation(files_map, id, "rename");
}

std::pair<std::string, RepoObject> FilesDB::get_rename_src(const std::string& id) {
  std::lock_guard files(files_lock);
  return find_operation(files_map, id, "rename_src");
}

std::set<std::string> FilesDB::get_dir_names(const std::string& folder, const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  const std::string prefix = folder + "/";
  std::set<std::string> names;
  Statement s(*this, t, "select path from FILES where " FM_FILESDB_CHILDREN_OF_PREFIX);
  if (!s.ok()) return names;
  const std::string end = *prefix_end(prefix);
  s.bind(1, prefix);
  s.bind(2, end);
  while (s.step() == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s.get(), 0);
    if (text) names.insert(last_component(reinterpret_cast<const char*>(text)));
  }
  return names;
}

}  // namespace fm
