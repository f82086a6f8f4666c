// The metadata store of one drive: its SQLite database "fmfs_files.db" with the committed
// (FILES), local (LOCAL) and remote (REMOTE) states of every item, the change views, the quota
// settings, the in-memory item maps that cache the three tables, and the registry of open
// cache files.
//
// Threads. One store serves the message server's callbacks, the worker pool, the transfer
// worker and the file-system callbacks at once, over one SQLite connection:
//   - `files_lock`, `local_lock`, `remote_lock` (recursive) each guard their table's item map
//     and keep a row and its map entry changing together; `files_lock` also guards SETTINGS,
//     `cache_used` and its memo.
//   - `db_lock` (recursive) guards the connection itself: every statement from prepare to
//     finalize, the error text and change count read after it, and a whole transaction from
//     BEGIN to END, so one table's transaction never takes in another thread's writes.
// Lock order (outermost first; take only the ones needed, never backwards):
//   files_lock -> local_lock -> remote_lock -> in_progress_lock
//              -> fd_map_lock -> fd_handle_lock | cache_data_lock -> CacheFD::mutex -> db_lock
// `db_lock` is the innermost lock: nothing is locked while it is held, except by a thread that
// already holds that lock (a transaction is opened only after its table locks are taken).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/PartUploads.h"
#include "connection/CacheFD.h"
#include "connection/Connection.h"
#include "connection/RepoObject.h"
#include "services/Nativity.h"

namespace fm {

// Sets an extended attribute (system name, e.g. "com.boldcellar.attrs") on a local file without
// following a symbolic link; a read-only file is made owner-writable for the moment of the
// write. 0 on success, else minus errno.
int setxattr_at_path(const std::string& path, const std::string& name, const std::string& value);

// One line that describes an item, for diagnostics.
std::string description(const RepoObject& item);

class FilesDB {
 public:
  // Opens (creating when missing) "<folder>/fmfs_files.db", brings an older layout up to date,
  // rewrites the root row and loads FILES into `files_map`. When the database cannot be opened
  // the store stays closed (`is_open()` false) and every operation fails as a failed statement
  // does; the caller fails the drive.
  FilesDB(const std::string& folder, const std::string& cache_root, const std::string& mount_path,
          Connection* connection, const std::map<std::string, std::string>& options);
  ~FilesDB();
  FilesDB(const FilesDB&) = delete;
  FilesDB& operator=(const FilesDB&) = delete;

  bool is_open() const { return db != nullptr; }

  // Enables the transfer queue unless the drive works synchronously (option "syncMkdir" is
  // "true"); called once at drive start.
  void start();

  // --- whole tables ---
  void load_map();
  static std::pair<std::string, RepoObject> ro_from_sqlite_row(sqlite3_stmt* stmt);
  static std::string hashstring_from_sqlite_row(sqlite3_stmt* stmt);
  std::string database_contents_hash(const std::string& table);
  std::vector<RepoObject> get_full();
  bool empty();
  int32_t length();

  // --- single rows ---
  // 1 inserted, 0 updated (or map only, or skipped), -1 failed.
  int put(const std::string& path, RepoObject& item, bool write, const std::string& table);
  int update(const std::string& path, RepoObject& item, const std::string& table);
  int insert(const std::string& path, RepoObject& item, const std::string& table);
  std::pair<bool, RepoObject> get(const std::string& path, const std::string& table);
  // Keeps an item the service answered for one name (`key`, in the folder `folder_id`) as a
  // listing keeps its entries, under the same locks in the same order, without marking the folder
  // listed. A known item keeps its id (`new_id` names an unknown one); `last_poll` is stored with
  // it (0 keeps a folder one never listed). `ticket` is listing_ticket() taken before the service
  // was asked: a name the queue is sending, or changed on the service's answer since, stays as the
  // queue left it (the answer may show it as it was), and nothing is kept. Otherwise the service's
  // row goes to REMOTE, and FILES and LOCAL take it unless `local_wins` (asked under the locks)
  // says a change made here comes first.
  enum class LookedUp { kept, local_first, changed_here };
  LookedUp keep_looked_up(const std::string& key, const std::string& folder_id, RepoObject& entry,
                          int64_t last_poll, const std::string& new_id, uint64_t ticket,
                          const std::function<bool()>& local_wins);
  // (any live child, [".", "..", children...])
  std::pair<bool, std::vector<RepoObject>> get_dir(const std::string& folder,
                                                   const std::string& table);
  // The folder's live children as get_dir lists them (without "." and ".."), handed to `visit` one
  // at a time instead of as one list: a large folder's rows are not all copied at once. `visit`
  // runs with the table's lock held and must not call the store. Whether any child is live.
  bool visit_dir(const std::string& folder, const std::string& table,
                 const std::function<void(const RepoObject&)>& visit);
  // get_dir of FILES, shared: a folder listed again while nothing has been written to the
  // database since is not read again. `found`: any live child.
  std::shared_ptr<const std::vector<RepoObject>> listing(const std::string& folder, bool* found);
  // (path, item); path "_" when no row matched.
  std::pair<std::string, RepoObject> get_by_id(const std::string& id, bool include_deleted,
                                               const std::string& table);
  std::pair<bool, RepoObject> get_single_entry(const std::string& path, const std::string& table);
  void erase(const std::string& path, const std::string& table);
  void put_setting(const std::string& key, const std::string& value);
  std::string get_setting(const std::string& key);
  // Uploads in parts begun on the service and not yet finished or dropped (PartUploads keeps
  // them). False when the record could not be written. A `start` (above 0) noted for the upload
  // leaves the record in the same transaction.
  bool record_part_upload(const std::string& path, const std::string& upload_id, int64_t start = 0);
  void forget_part_upload(const std::string& path, const std::string& upload_id);
  // (path, upload id) of every recorded upload.
  std::vector<std::pair<std::string, std::string>> part_uploads();
  // Starts of uploads in parts asked of the service, whose id is not on record yet
  // (PartUploadStart).
  // The start's number, or 0 when it could not be noted.
  int64_t note_part_upload_start(const std::string& path, int64_t started_ms);
  void forget_part_upload_start(int64_t start);
  std::vector<PartUploadStart> part_upload_starts();
  // (available bytes, total bytes)
  void update_usage(std::pair<uint64_t, uint64_t> usage);
  std::pair<uint64_t, uint64_t> usage();
  uint64_t cache_used();

  // --- folders and changes ---
  // Merges a folder's listing. `ticket`: listing_ticket() taken before the listing was asked
  // for; rows the queue changed after that (the listing may predate the change) stay as they
  // are, and so do rows whose change is on its way.
  static constexpr uint64_t kNoTicket = UINT64_MAX;
  void update_dir(const std::string& folder, std::vector<RepoObject> listing, uint64_t ticket = kNoTicket);
  uint64_t listing_ticket() const { return confirmations_.load(); }
  std::vector<std::string> process_changes(const std::vector<RepoObject>& changes);
  void load_entries(const std::string& folder, const std::string& folder_id,
                    std::vector<RepoObject>& listing);
  void erase_dir_contents(const std::string& folder, const std::string& table, int64_t poll_limit);
  void rename_dir(const std::string& old_path, const std::string& new_path,
                  const std::string& table);
  void update_temp_id(const std::string& old_id, const std::string& new_id,
                      const std::string& table);
  // name: a table or change view; order: "asc" or "desc".
  std::vector<RepoObject> get_operations(const std::string& name, int limit,
                                         const std::string& order);
  std::vector<RepoObject> get_dirty_operations(const std::string& statement, int64_t value);
  std::pair<std::string, RepoObject> get_rename(const std::string& id);
  std::pair<std::string, RepoObject> get_rename_src(const std::string& id);
  std::set<std::string> get_dir_names(const std::string& folder, const std::string& table);
  void setSyncState(const std::string& path, bool pinned);
  void setDirUnlinkState(const std::string& path);
  int unlink(const std::string& path, RepoObject& item);
  void update_last_poll(const std::string& folder);

  // --- cache files and open handles ---
  int open_fd(const std::string& path, bool create, bool read_only, bool direct);
  int create_fd(const std::string& path, int isdir);
  // While true, a path holding ':' names an attribute of an item ("item:attribute") and
  // create_fd refuses it; a mount that keeps names byte for byte clears it.
  bool attribute_paths = true;
  std::shared_ptr<CacheFD> cache_fd_from_fh(uint64_t fh);
  std::shared_ptr<CacheFD> cache_fd_from_path(const std::string& path);
  int release_data(const std::string& path);
  std::pair<bool, RepoObject> get_repo_object(const std::string& path);
  std::string cachefile_for_path(const std::string& path);
  int open_data(const std::string& path, bool create, bool read_only);
  int unlink_data(const std::string& path);
  // The most bytes the cached contents may hold: the drive option "cacheSize" (bytes) when it
  // is a positive number, else the backend's limit.
  int64_t cache_limit();
  // Drops cached copies, least recently used first, until the cache holds at most `target`
  // bytes; never a copy with changes not yet sent, an open item's or a pinned item's. Returns
  // the bytes the cache holds then.
  int64_t free_cache(int64_t target);
  // Makes room when the cache holds more than its limit (as `cache_used` last counted).
  void keep_cache_in_limit();
  std::vector<std::pair<std::string, RepoObject>> clean_cache_entries();
  void scan_cache();

  // --- transfer queue and worker (FilesDBQueue.cpp) ---
  // Workers of one drive: uploads of files go several at once; every other change goes alone.
  static constexpr int kTransferWorkers = 4;
  // The queue's endless loop; each worker runs it on a thread of its own.
  void worker();
  // Starts the drive's kTransferWorkers workers, detached: they run for the life of the process.
  void start_workers();
  // Wait after the last close of a written file before it is sent: a program that opens it
  // again for writing at once (a save in steps) has its change sent once, with the last bytes.
  // A file still open waits for its writes to rest instead (2 s).
  int close_settle_ms = 400;
  // The next entry ready to be sent ((empty path, empty record) when none).
  std::pair<std::string, RepoObject> get_next_ready();
  int32_t get_next_ready_count();
  int32_t queue_depth();
  // Changes the worker will still carry to the service (settled or not, in progress included;
  // refused and parked ones are not), and the paths of the refused ones kept for the user.
  int32_t changes_to_send();
  std::vector<std::string> refused_changes();
  void mark_processed(const std::string& path);
  // The moves the queue has ended since the last call, as they were taken (a move rests too
  // briefly for a look at the queue every so often to see it waiting). Kept only once asked for
  // by keep_ended_moves(), and then at most a few thousand between two calls.
  void keep_ended_moves();
  std::vector<std::pair<std::string, RepoObject>> take_ended_moves();
  // files_lock, held by the returned lock once no transfer of any of `paths` is on its way, so
  // that a change decided under it finds their rows as the service's answer left them (a move
  // or upload still being sent is not taken for an unsent one). Waits at most `bound`; a
  // caller that already holds files_lock may find a transfer still on its way after it.
  std::unique_lock<std::recursive_mutex> lock_when_settled(
      const std::vector<std::string>& paths, std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::pair<bool, std::vector<RepoObject>> load_dirty_map();
  void insert_active_request(const std::string& cache_file, std::atomic<bool>* cancel);
  void remove_active_request(const std::string& cache_file);
  // Cancels the transfer running for the cache file; whether one was registered.
  bool cancel_active_request(const std::string& cache_file);
  int is_active_request(const std::string& cache_file);
  // One cycle of the worker: picks the next ready entry and works it, or reports the queue
  // idle; false when nothing was ready.
  bool work_next();
  // The worker's wait before its first pick, for changes left by an earlier run; a change
  // closed or recorded in this run ends it.
  int worker_first_wait_ms = 5000;
  void first_wait();
  // The paths of the files programs still hold open for writing, when the store's owner knows
  // them (set before the worker starts). Such a file is not complete yet and is not sent until
  // it is closed, unless the cache is too full to hold it and it must go as it is written.
  std::function<std::vector<std::string>()> files_being_written;

  // --- transfer operations (FilesDBTransferOps.cpp) ---
  int op_process_upload(RepoObject item, const std::string& path);
  int op_process_mkdir(RepoObject item, const std::string& path);
  int op_process_unlink(RepoObject item, const std::string& path);
  // item: the destination row; source: the record whose id names the item on the service.
  int op_process_rename(RepoObject item, const std::string& path, RepoObject source,
                        const std::string& source_path);
  int op_process_download_offline(RepoObject item, const std::string& path);

  // Members in their documented order.
  std::map<std::string, std::string> options;
  std::mutex active_requests_lock;
  std::map<std::string, std::atomic<bool>*> active_requests;
  std::map<std::string, RepoObject> files_map;
  // The rows of files_map that may hold work for the queue (a change to send, an offline
  // mark, a refusal), walked in the map's order in place of every row of the drive. Every
  // store of a row into files_map adds its path when the row holds work; a walk drops the
  // paths whose rows no longer do. Guarded by files_lock.
  std::set<std::string> queued_paths;
  void note_queued(const std::string& path, const RepoObject& row);
  // The entries of files_map that hold work, in path order; valid while files_lock stays held
  // and no entry is erased.
  std::vector<const std::pair<const std::string, RepoObject>*> queued_rows();
  std::map<std::string, RepoObject> local_map;
  std::map<std::string, RepoObject> remote_map;
  std::map<std::string, RepoObject> in_progress;
  std::mutex in_progress_lock;
  sqlite3* db = nullptr;
  std::string db_path;
  std::string cache_root;
  std::string mount_path;
  std::mutex fd_map_lock;
  std::map<std::string, std::shared_ptr<CacheFD>> fds_by_path;
  std::mutex fd_handle_lock;
  std::map<uint64_t, std::shared_ptr<CacheFD>> fds_by_handle;
  std::thread scan_thread;
  int64_t cache_used_checked_ms = 0;
  int64_t cache_used_bytes = 0;
  // When each item's cache file was last opened or released (a counter, not a time), by path;
  // guarded by files_lock. Items not seen since the drive started count as the oldest.
  std::map<std::string, uint64_t> cache_last_use;
  uint64_t cache_use_clock = 0;
  Connection* connection = nullptr;
  // Files sent in parts while they are written; none without a connection.
  std::unique_ptr<PartUploads> parts;
  // Sends the closed file `path` of `size` bytes through `fd` as a whole: in parts several at once
  // when it is too large for one request (its upload on record until it ends), else as the
  // backend sends a file.
  ConnectionResult upload_whole(const std::string& path, const std::string& id, const std::string& parent_id,
                                const std::shared_ptr<CacheFD>& fd, int64_t size, std::atomic<bool>* cancel);
  std::recursive_mutex files_lock;
  std::recursive_mutex local_lock;
  std::recursive_mutex remote_lock;
  std::mutex cache_data_lock;
  std::atomic<bool> queue_enabled{false};
  std::atomic<int32_t> transfers_active{0};
  // Innermost lock: the SQLite connection (see the top of this file).
  std::recursive_mutex db_lock;

  // The store's own SQL helpers (cache/FilesDBInternal.h).
  struct Table;
  class Statement;
  class Transaction;

 private:
  Table table_for(const std::string& table);
  // The row form into `item`, every field set, its strings' memory reused.
  static void read_row(sqlite3_stmt* stmt, RepoObject& item);
  // Reads the folder's child rows into the table's item map; with `list`, also fills it as
  // get_dir returns it, and with `visit`, hands it each live row. Whether any child is live (not
  // marked deleted).
  bool read_dir(Table& t, const std::string& folder, std::vector<RepoObject>* list,
                const std::function<void(const RepoObject&)>* visit = nullptr);
  std::string cache_path_of(const std::string& cache_file) const;
  // release_data without the cache's upkeep; `closed` tells whether the last opener let go.
  int release_handle(const std::string& path, bool& closed);
  void update_dir_locked(const std::string& folder, std::vector<RepoObject>& listing, uint64_t ticket);
  // put() for a caller that knows whether the row exists (exists: UPDATE first, else INSERT
  // first); either way the other statement follows when the first one finds it wrong.
  int put_row(const std::string& path, RepoObject& item, const std::string& table, bool exists);
  void load_entries_level(const std::string& folder, const std::string& folder_id,
                          std::vector<RepoObject>& listing, std::set<std::string>& visited);
  void exec_reporting(const char* sql, const char* failure_format, const char* success_text);
  // "update FILES set <set_clause> where" the rows below path, with value bound as ?3; once
  // that is done, patch() applies the same change to each cached entry below path.
  void update_below(const std::string& path, const char* set_clause, int32_t value,
                    const std::function<void(RepoObject&)>& patch);
  // One FILES row by path: sql binds the time (seconds) as ?1 and the path as ?2.
  void update_time_at(const char* sql, const std::string& path, int64_t time);
  void exec_silent(const char* sql);

  // Transfer queue: prompt messages under the drive's id, and messages to the
  // shell-integration client.
  void tell_queue_ui(const std::string& message);
  void send_shell_message(const std::string& command, const nlohmann::json& value);
  // Entries the queue passed over (no transfer can carry them, or a skipped name kept for
  // offline use), by path, with the record as it was then; guarded by files_lock. An entry
  // is handed out again once its row asks for other work.
  std::map<std::string, RepoObject> parked;
  // Changes the service refused during this run whose rows went back to what the service holds
  // (a refused deletion or move, a refused creation whose bytes were set aside), by path, so the user
  // still hears of them when the drive stops; guarded by files_lock. A later change of the path
  // that the service takes ends the entry.
  std::set<std::string> refused_this_run;
  bool parked_unchanged(const std::string& path, const RepoObject& row);
  // When the last open of each written file was closed (steady clock, ms), by path; guarded by
  // files_lock. Not kept across runs: after a restart the pending rows have long settled.
  std::map<std::string, int64_t> closed_at;
  // Whether the row is a change of one item that may go beside others (a file's contents, a
  // new folder) rather than one that must go alone (deletions, renames). files_lock held.
  bool runs_beside_others(const std::string& path, const RepoObject& row);
  // Wakes the workers when a written file is closed or another change is recorded.
  std::mutex wake_mutex;
  std::condition_variable wake;
  // Whether a change was closed or recorded in this run; guarded by wake_mutex.
  bool change_closed = false;
  // Transfer operations (FilesDBTransferOps.cpp).
  std::string parent_id_for(const std::string& parent_path);
  bool postpone_under_temporary_parent(const std::string& path, const std::string& parent_id);
  void recreate_parent(const std::string& parent_path);
  void set_item_attr(const std::string& cache_file, const std::string& id);
  void park_refused(const std::string& path, const std::string& suffix, bool any_operation);
  // A deletion the service refuses: the item shows again as the service has it.
  void restore_refused_delete(const std::string& path);
  // A move of `source_path` to `path` (the queued row `item`) that asking again would not make:
  // the service refused it, or answered for the source that it has no such item or another one.
  // The move leaves the queue, the item (a folder with its rows below) shows again under the
  // name the service holds, and the user is told `reason` in the drive's messages and the log.
  // `refused`: the account may not make it; such a move is kept for the user as a refused change.
  void give_up_move(const RepoObject& item, const std::string& path, const std::string& source_path,
                    const std::string& reason, bool refused);
  // A new file the service refuses: its bytes go to the drive's "Refused" folder and the item
  // leaves the store, as it is not on the service. False when the bytes could not be copied.
  bool set_aside_refused(const std::string& path, const RepoObject& item);
  void accepted(const std::string& path);
  void send_icon(const std::string& path, int code);
  // Records that the queue changed the path's row on the service's answer; files_lock held.
  void note_confirmed(const std::string& path);
  // Wakes the callers of lock_when_settled when a transfer ends; with in_progress_lock.
  std::condition_variable transfer_ended_;
  // Moves ended since the last take_ended_moves(); with in_progress_lock.
  bool keep_ended_moves_ = false;
  std::vector<std::pair<std::string, RepoObject>> ended_moves_;
  // Paths whose rows the queue changed on the service's answer, with the count of such changes
  // then and when (steady clock, ms); guarded by files_lock. A listing ticket is that count.
  struct Confirmation {
    uint64_t number = 0;
    int64_t at_ms = 0;
  };
  std::map<std::string, Confirmation> confirmed_;
  std::atomic<uint64_t> confirmations_{0};

  // Prepared statements kept for reuse, guarded by db_lock: by (nullptr, SQL text), or by
  // (statement template, table) for the per-table texts.
  struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  std::map<std::pair<const char*, std::string>, CachedStatement> statements_;
  // Statements run that may have changed the database; a kept listing is good while it stays.
  std::atomic<uint64_t> writes_{0};
  struct KeptListing {
    uint64_t writes = 0;
    bool found = false;
    std::shared_ptr<const std::vector<RepoObject>> rows;
  };
  std::mutex listings_lock_;
  std::map<std::string, KeptListing> listings_;  // by folder, a few at most
};

}  // namespace fm
