// Upload and item update: "uploadItemAtPath" stores a new or changed file (or a new folder) on
// the service, "updateItem" renames or moves an item; "writingItemAtPath" tells of a new file
// still being written, whose parts may go up before it is handed over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <easylogging++.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "cache/FilesDB.h"
#include "cache/FilesDBInternal.h"
#include "connection/Connection.h"
#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/BoldsyncInternal.h"
#include "engine/fmfs_lib.h"
#include "platform/xattr.h"

namespace fm {

using namespace boldsync;

namespace {

constexpr char kPendingUpload[] = "upload";
constexpr char kCompletionIdAttribute[] = "com.boldcellar.completionid";
constexpr char kIdAttribute[] = "com.boldcellar.attrs";
constexpr int kTemporaryIdLength = 10;
constexpr int kGeneratedIdLength = 32;

// The top folder as an upload's or update's parent ("root" is not one of them here).
bool is_top_folder(const std::string& id) {
  return id == "0" || id == "NSFileProviderRootContainerItemIdentifier";
}

bool is_temporary(const std::string& id) { return id.find(kTemporaryIdMarker) != std::string::npos; }

// The decimal of a message id given as text, as activity messages carry it.
std::string message_id_text(const std::string& text) {
  return std::to_string(std::strtoll(text.c_str(), nullptr, 10));
}

// The folder part of a path: up to its last "/", or "/" when that "/" is the first character.
std::string parent_folder_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool Boldsync::is_pending_upload(const RepoObject& local) {
  // The operation alone marks it: the store clears the dirty times of LOCAL when it opens.
  return local.operation == kPendingUpload;
}

void Boldsync::resume_uploads() {
  const std::vector<RepoObject> pending = filesDb->get_dirty_operations(
      "select * from LOCAL where operation = 'upload' and dirty > ? order by path", -1);
  for (RepoObject row : pending) {
    struct stat st {};
    if (row.isdir == 0 && lstat(row.cache_file.c_str(), &st) != 0) {
      // Nothing left to send: the service may hold a part of the file, which is not adopted as
      // the file; the change is dropped and the failure logged.
      el::Loggers::getLogger("http")->error("upload of %v failed: its source %v is gone", row.path,
                                            row.cache_file);
      if (is_temporary(row.id)) {
        filesDb->erase(row.path, "LOCAL");
      } else {
        row.dirty_time = 0;
        row.operation.clear();
        filesDb->put(row.path, row, true, "LOCAL");
      }
      continue;
    }
    if (row.isdir == 0) row.size = st.st_size;
    http_log("upload of " + row.path + " was cut off: sending it again");
    bool stored = false;
    process_local_add(row, "", &stored);
    if (!stored) http_log("upload of " + row.path + " failed again; it stays pending");
  }
}

bool Boldsync::valid_item_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<std::string> Boldsync::remote_path_of(const std::string& parent_id, const std::string& name,
                                                    bool quiet) {
  if (!valid_item_name(name)) {
    // Such a name would address another item, or cut the stored row short.
    if (!quiet) http_log("upload refused: the name is not a single path component");
    return std::nullopt;
  }
  auto [parent_path, parent] = filesDb->get_by_id(parent_id, false, "FILES");
  const bool top = is_top_folder(parent_id);
  if (parent_path == "_" && !top) {
    if (!quiet) http_log("upload of " + name + " refused: no folder has the id " + parent_id);
    return std::nullopt;
  }
  return top ? "/" + name : parent.path + "/" + name;
}

bool Boldsync::writingItemAtPath(const std::string& path, const std::string& parent_id, const std::string& name) {
  const std::optional<std::string> remote = remote_path_of(parent_id, name);
  if (!remote || !filesDb->parts) return false;
  // The writer's own name for the file, which it never gives to another file: opened now, the
  // descriptor stays on this file whatever the writer does later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    http_log("cannot follow " + *remote + " while it is written: " + path + " cannot be opened");
    return false;
  }
  filesDb->parts->follow(*remote, fd);
  return true;
}

std::string Boldsync::uploadItemAtPath(const std::string& path, const std::string& parent_id,
                                       const std::string& name, const std::string& mtime,
                                       const std::string& msgid) {
  const std::optional<std::string> remote_path = remote_path_of(parent_id, name);
  if (!remote_path) return "{}";
  const std::string& remote = *remote_path;
  auto [exists, existing] = filesDb->get(remote, "FILES");

  setxattr_at_path(path, kCompletionIdAttribute, msgid);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Nothing to send: the item as the service had it is no answer to a failed upload.
    http_log("upload of " + remote + ": cannot read " + path);
    return "{}";
  }

  const std::string M = message_id_text(msgid);
  send_activity("upload:" + remote + ":" + M);
  RepoObject row;
  row.parent_id = parent_id;
  row.name = name;
  row.size = st.st_size;
  row.mtime = static_cast<int32_t>(mtime == "0" ? st.st_mtime : std::strtoll(mtime.c_str(), nullptr, 10));
  row.cache_file = path;
  row.isdir = S_ISDIR(st.st_mode) ? 1 : 0;
  row.symlink = S_ISLNK(st.st_mode) ? 1 : 0;
  row.path = remote;
  row.id = exists ? existing.id : random_string(kTemporaryIdLength) + kTemporaryIdMarker;
  // Marked pending until the service confirms it: a listing leaves such a row alone, and a
  // restarted engine sends it again.
  row.operation = kPendingUpload;
  row.dirty_time = static_cast<int64_t>(std::time(nullptr));
  filesDb->put(remote, row, true, "LOCAL");
  send_activity("upload_progress:1:" + M);

  bool stored = false;
  std::string reply = process_local_add(row, msgid, &stored);
  // Stored, but answered without an item (no message id was known): the service's item, for
  // backends whose ids are paths. A failed upload is never answered with an item.
  if (reply == "{}" && stored) {
    auto [found, item] = filesDb->get(remote, "REMOTE");
    if (found) reply = dump(jsonFromRO(item));
  }
  // A refused or failed upload is not done: its entry stays among those not yet sent.
  if (stored) {
    send_activity("upload_progress:100:" + M);
    send_activity("upload_complete:" + remote + ":" + M);
  }
  return reply;
}

std::string Boldsync::process_local_add(RepoObject row, const std::string& msgid, bool* stored) {
  const std::string type = connection->option("type");
  if (row.isdir != 0) {
    ConnectionResult result;
    if (connection->id_addressed) {
      result = connection->mkdir(row.name, row.parent_id, row.mtime);
    } else {
      result = connection->mkdir(row.name, parent_folder_path(row.path), row.mtime);
      if (type_is(type, {"dropbox", "sftp", "webdav", "nextcloud", "s3"})) {
        result.ro.parent_id = row.parent_id;
      }
    }
    return handleResult(std::move(result), row, "", stored);
  }

  const int fh = filesDb->open_fd(row.cache_file, false, true, true);
  std::shared_ptr<CacheFD> handle;
  if (fh == 0) {
    handle = filesDb->cache_fd_from_path(row.cache_file);
  } else if (fh > 0) {
    handle = filesDb->cache_fd_from_fh(static_cast<uint64_t>(fh));
  }
  if (!handle) {
    if (fh >= 0) filesDb->release_data(row.cache_file);
    return "{}";
  }
  handle->valid_size = static_cast<uint64_t>(row.size);
  {
    std::lock_guard lock(handle->mutex);
    handle->mtime = row.mtime;
  }
  std::atomic<bool> cancel{false};
  ConnectionResult result = filesDb->upload_whole(row.path, row.id, row.parent_id, handle, row.size, &cancel);
  if (type == "dropbox") result.ro.parent_id = row.parent_id;
  std::string reply = handleResult(std::move(result), row, msgid, stored);
  filesDb->release_data(row.cache_file);
  return reply;
}

std::string Boldsync::handleResult(ConnectionResult result, RepoObject local, std::string msgid,
                                   bool* stored) {
  RepoObject item = result.ro;
  item.path = local.path;
  if (result.kind == result_kind::conflict) {
    std::lock_guard lock(filesDb->local_lock);
    local.etag = "CONFLICT";
    filesDb->put(local.path, local, true, "LOCAL");
    return "{}";
  }
  if (result.kind != result_kind::success) return "{}";
  if (local.isdir == 0 && local.symlink == 0 && result.ro.size > 0 && result.ro.size != local.size) {
    // The service holds another length than was sent: not stored, so the row stays pending.
    http_log("upload of " + local.path + ": the service reports " + std::to_string(result.ro.size) +
             " bytes of " + std::to_string(local.size));
    return "{}";
  }

  std::lock_guard lock(filesDb->files_lock);
  if (msgid.empty()) msgid = xattr::get(local.cache_file, kCompletionIdAttribute).value_or("");
  setxattr_at_path(local.cache_file, kIdAttribute, result.ro.id);
  if (!is_temporary(local.id)) {
    item.id = local.id;
  } else if (connection->option("type") == "nextcloud") {
    item.id = random_string(kGeneratedIdLength);
  } else if (!connection->id_addressed && (item.id.empty() || item.id == local.path)) {
    // A path is no id for life: it goes stale at the first rename, and listings know the item
    // under another id. The id a listing already gave the path is kept, else one is made. Its
    // one row is read: a lookup by path would read every item of the folder for a new name.
    auto [known, listed] = filesDb->get_single_entry(local.path, "REMOTE");
    item.id = known && !listed.id.empty() && !is_temporary(listed.id) ? listed.id
                                                                       : random_string(kGeneratedIdLength);
  }
  // The item is in the folder it was stored in, under that folder's id: a backend that answers
  // with the folder's path would leave the item with a parent no client can find.
  // A service may answer an upload without a length: the item holds what was sent (checked above).
  if (local.isdir == 0 && local.symlink == 0) item.size = local.size;
  if (is_top_folder(local.parent_id)) {
    item.parent_id = "0";
  } else if (!local.parent_id.empty()) {
    item.parent_id = local.parent_id;
  }
  {
    // The three tables change together, in one transaction (the store's lock order puts every
    // table lock before the database's own lock, which the transaction holds to its end).
    std::lock_guard local_rows(filesDb->local_lock);
    std::lock_guard remote_rows(filesDb->remote_lock);
    FilesDB::Transaction transaction(*filesDb);
    // Items made inside a new folder under its temporary id follow it to the service's id. A
    // file has no such items, and its own row is written below with the new id.
    if (local.isdir != 0 && local.id != item.id) filesDb->update_temp_id(local.id, item.id, "LOCAL");
    filesDb->put(item.path, item, true, "REMOTE");
    filesDb->put(item.path, item, true, "FILES");
    // The local change is now what the service holds: no longer pending.
    RepoObject committed = item;
    committed.dirty_time = 0;
    committed.operation.clear();
    filesDb->put(item.path, committed, true, "LOCAL");
  }
  if (stored) *stored = true;
  if (msgid.empty()) return "{}";
  std::string reply = itemForIdentifier(item.id);
  system_log("result: " + reply);
  setxattr_at_path(local.cache_file, kCompletionIdAttribute, "");
  return reply;
}

std::string Boldsync::updateItem(const std::string& identifier, const std::string& parent_id,
                                 const std::string& name, const std::string& mtime,
                                 const std::string&) {
  auto [path, row] = filesDb->get_by_id(identifier, false, "FILES");
  if (path == "_") return itemForIdentifier(identifier);
  if (!valid_item_name(name)) {
    http_log("rename of " + row.path + " refused: the new name is not a single path component");
    return itemForIdentifier(identifier);
  }
  const std::string parent =
      parent_id == "NSFileProviderRootContainerItemIdentifier" ? "0" : parent_id;
  const std::string old_path = row.path;

  std::string folder;
  if (parent == row.parent_id) {
    const size_t slash = old_path.rfind('/');
    folder = slash == std::string::npos ? "" : old_path.substr(0, slash);
  } else if (parent == "0") {
    row.parent_id = parent;
  } else {
    auto [parent_path, parent_row] = filesDb->get_by_id(parent, false, "FILES");
    if (parent_path == "_") return itemForIdentifier(identifier);
    folder = parent_row.path;
    row.parent_id = parent;
  }
  if (folder == "/") folder.clear();
  row.name = name;
  row.path = folder + "/" + name;
  if (row.path != old_path) {
    row.src_path = old_path;
    // A move the service refused or never got is said as such: answering with the item where it
    // still is would look like a move made, and undo it in silence.
    if (const ConnectionResult moved = process_local_rename(row); moved.kind != result_kind::success) {
      http_log("rename of " + old_path + " to " + row.path + " failed: " + moved.message);
      return listing_failure(moved);
    }
    return itemForIdentifier(identifier);
  }
  // A new date for an item that stays where it is: services keep no date but the upload's, so it
  // is kept in the drive's tables (as the command-line mount keeps one), until a listing of the
  // service describes the item again.
  char* end = nullptr;
  const long long seconds = std::strtoll(mtime.c_str(), &end, 10);
  if (!mtime.empty() && end && *end == '\0' && seconds > 0 && seconds <= INT32_MAX) {
    for (const char* table : {"REMOTE", "FILES"}) {
      auto [at, kept] = filesDb->get_by_id(identifier, false, table);
      if (at == "_" || kept.mtime == static_cast<int32_t>(seconds)) continue;
      kept.mtime = static_cast<int32_t>(seconds);
      filesDb->put(at, kept, true, table);
    }
  }
  return itemForIdentifier(identifier);
}

bool Boldsync::rename_contents(const std::string& from, const std::string& to) {
  std::vector<RepoObject> found;
  std::string cursor;
  for (int page = 0; page < kDeletePageLimit; ++page) {
    ConnectionResult listed = connection->searchBucket(from, "", cursor, found);
    if (listed.kind != result_kind::success) {
      http_log("rename: the contents of " + from + " cannot be searched: " + listed.message);
      return false;
    }
    if (cursor == "done") break;
  }
  // Files first, then folders deepest first (a folder's path is longer than its parent's): a
  // service that moves a folder by its marker alone refuses while anything is still below it,
  // and a search lists a folder before its contents.
  const auto folder_at = std::stable_partition(found.begin(), found.end(),
                                               [](const RepoObject& r) { return !r.path.ends_with("/"); });
  std::stable_sort(folder_at, found.end(),
                   [](const RepoObject& a, const RepoObject& b) { return a.path.size() > b.path.size(); });
  for (const RepoObject& record : found) {
    std::string child = record.path.starts_with("/") ? record.path : "/" + record.path;
    const bool is_folder = child.ends_with("/");
    if (is_folder) child.pop_back();
    if (!child.starts_with(from + "/")) continue;
    ConnectionResult moved = connection->rename(child, record.id, "", to + child.substr(from.size()),
                                                "", is_folder);
    if (moved.kind != result_kind::success) {
      http_log("rename: " + child + " cannot be moved: " + moved.message);
      return false;
    }
  }
  return true;
}

ConnectionResult Boldsync::process_local_rename(RepoObject row) {
  ConnectionResult failed;
  failed.kind = result_kind::failure;
  // A service that cannot rename a folder at once (an object store, whose folders are name
  // prefixes) has every item below it moved first; otherwise the folder's contents would stay
  // behind under the old name while the store shows them under the new one.
  const bool by_contents = row.isdir != 0 && !connection->can_rename_dir();
  if (by_contents && !rename_contents(row.src_path, row.path)) return failed;
  ConnectionResult result = connection->rename(row.src_path, row.id, row.src_parent_id, row.path,
                                               row.parent_id, row.isdir != 0);
  // A folder that exists only through its contents has no object of its own to move.
  const bool implied_folder = by_contents && result.kind == result_kind::not_found;
  if (result.kind != result_kind::success && !implied_folder) return result;
  RepoObject item = implied_folder ? row : result.ro;
  // A rename leaves the item's mode as it was.
  if (item.permissions == 0) item.permissions = row.permissions;
  item.path = row.path;
  item.name = row.path.substr(row.path.rfind('/') + 1);
  item.size = row.size;
  item.mtime = row.mtime;
  item.id = row.id;
  item.parent_id = row.parent_id;
  item.isdir = row.isdir;
  item.src_path.clear();
  for (const char* table : {"REMOTE", "LOCAL", "FILES"}) {
    filesDb->put(item.path, item, true, table);
    filesDb->erase(row.src_path, table);
  }
  if (row.isdir != 0) {
    for (const char* table : {"REMOTE", "LOCAL", "FILES"}) {
      filesDb->rename_dir(row.src_path, row.path, table);
    }
  }
  ConnectionResult done;
  done.set_ro(item);
  return done;
}

}  // namespace fm
