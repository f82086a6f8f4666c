// Opening and closing the database, the row form, whole-table reads, single-row operations,
// settings and the cache-use sum.
#include "cache/FilesDB.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <easylogging++.h>

#include "cache/FilesDBInternal.h"
#include "cache/FilesDBSchema.h"
#include "connection/utils.h"
#include "platform/folders.h"

namespace fm {

using namespace filesdb;

namespace filesdb {

// The text after the last "/", or the whole string when there is none: "/a/b.txt" gives "b.txt",
// "/a/" gives "", "top" gives "top".
std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The smallest string above every string that begins with `prefix`. The last byte is raised by
// one, and a trailing 0xFF byte is dropped before the one in front is raised: "/a/" becomes "/a0",
// since '/' is followed by '0'. An empty prefix, or one made only of 0xFF bytes, has no such bound
// and gives nullopt. read_dir uses the result as the exclusive upper end of a path range.
std::optional<std::string> prefix_end(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last != 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::nullopt;
}

// Wall-clock time from system_clock, so it follows any change to the system clock; it is not a
// monotonic count.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds on the same clock; cache_used compares it against its 500 ms window.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void log_info(const char* logger, const std::string& text) {
  el::Loggers::getLogger(logger)->info(text);
}

}  // namespace filesdb

// ---------------------------------------------------------------------------------------------
// Tables, statements and transactions

namespace {

// A letter or underscore first, then only letters, digits and underscores: "FILES" and "_t1" pass;
// "", "1x" and "my-table" fail.
bool is_plain_identifier(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Templates name their table FILES; ReplaceString puts sql_name in that place, so one template
// text serves every table.
std::string FilesDB::Table::sql(const std::string& text) const {
  return ReplaceString(text, "FILES", sql_name);
}

// REMOTE and LOCAL each have their own map and lock. FILES and every other name share files_map
// and files_lock, and differ only in the SQL name.
FilesDB::Table FilesDB::table_for(const std::string& table) {
  if (table == "REMOTE") return Table{remote_map, remote_lock, "REMOTE"};
  if (table == "LOCAL") return Table{local_map, local_lock, "LOCAL"};
  // Any other name is FILES' map and lock over the named table. A name that is not a plain
  // identifier goes in quoted, so it can only ever name a table.
  std::string sql_name = table;
  // The name goes inside double quotes with each inner quote doubled: my"t becomes "my""t", and
  // "my-table" becomes "my-table" in quotes.
  if (!is_plain_identifier(table)) {
    sql_name = "\"" + ReplaceString(table, "\"", "\"\"") + "\"";
  }
  return Table{files_map, files_lock, sql_name};
}

// Ad-hoc SQL is cached under the key (nullptr, full text), so a repeated text reuses one prepared
// statement. db_lock is held from construction until the Statement is destroyed.
FilesDB::Statement::Statement(FilesDB& store, const std::string& sql)
    : lock_(store.db_lock), store_(store) {
  acquire({nullptr, sql}, sql);
}

// The cache key is the template's address plus the table's SQL name. Two arrays holding the same
// text are therefore two entries, and one template gets a separate statement for each table. The
// fast path takes a kept statement that no one on this thread is using.
FilesDB::Statement::Statement(FilesDB& store, const Table& table, const char* sql_template)
    : lock_(store.db_lock), store_(store) {
  auto key = std::make_pair(sql_template, table.sql_name);
  auto it = store.statements_.find(key);
  if (it != store.statements_.end() && !it->second.busy) {
    stmt_ = it->second.stmt;
    cached_ = &it->second;
    cached_->busy = true;
    return;
  }
  acquire(std::move(key), table.sql(sql_template));
}

// On a closed database stmt_ stays null and ok() callers skip their work. A failed prepare also
// leaves stmt_ null and caches nothing, so the next use tries again. A kept statement that is
// already busy, for example during nested reads of the same template, gets a private copy from
// prepare_v2. That copy has no cached_ entry, so the destructor finalizes it.
void FilesDB::Statement::acquire(std::pair<const char*, std::string> key, const std::string& sql) {
  if (store_.db == nullptr) return;
  auto it = store_.statements_.find(key);
  if (it == store_.statements_.end()) {
    if (sqlite3_prepare_v3(store_.db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK &&
        stmt_ != nullptr) {
      it = store_.statements_.emplace(std::move(key), CachedStatement{stmt_, false}).first;
    }
  }
  if (it != store_.statements_.end() && !it->second.busy) {
    stmt_ = it->second.stmt;
    cached_ = &it->second;
    cached_->busy = true;
    return;
  }
  // The kept one is in use further up this thread's stack: use a statement of our own.
  if (it != store_.statements_.end()) {
    sqlite3_prepare_v2(store_.db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
}

// lock_ is a member and is released only after this body has run, so the reset happens while
// db_lock is still held. A kept statement is reset and its bindings cleared, so the next user
// starts from a clean state with no stale values; then it is marked free again.
FilesDB::Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->busy = false;
}

// SQLITE_STATIC makes SQLite read `text` in place, without copying it. The string must stay alive
// and unchanged until the statement has stepped. Every caller here binds locals or fields that
// outlive the step.
void FilesDB::Statement::bind(int index, const std::string& text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void FilesDB::Statement::bind(int index, int32_t value) { sqlite3_bind_int(stmt_, index, value); }

void FilesDB::Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

// Every step of a statement that writes raises writes_, including a failed step. listing()
// compares this count to decide whether a kept listing is stale.
int FilesDB::Statement::step() {
  if (!stmt_) return SQLITE_MISUSE;
  if (!sqlite3_stmt_readonly(stmt_)) ++store_.writes_;
  return sqlite3_step(stmt_);
}

// This is the connection's count for its most recent INSERT, UPDATE or DELETE, not this
// statement's own. It is meaningful only right after step(), while db_lock is still held.
int FilesDB::Statement::changes() const { return store_.db ? sqlite3_changes(store_.db) : 0; }

const char* FilesDB::Statement::error() const {
  return store_.db ? sqlite3_errmsg(store_.db) : "database is not open";
}

// db_lock stays held for the whole transaction. Each Statement made inside it takes db_lock again
// on the same thread. The result of BEGIN is not checked.
FilesDB::Transaction::Transaction(FilesDB& store) : lock_(store.db_lock), store_(store) {
  if (store.db) sqlite3_exec(store.db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
}

// When END fails, the rollback undoes rows whose writes were already counted. The extra writes_
// step makes every kept listing stale, so none can still show those rows.
FilesDB::Transaction::~Transaction() {
  if (!store_.db) return;
  sqlite3_exec(store_.db, "END TRANSACTION", nullptr, nullptr, nullptr);
  // A commit that could not finish (another process holding the file) would leave every later
  // write of the drive inside a transaction that is never committed.
  if (!sqlite3_get_autocommit(store_.db)) {
    fprintf(stderr, "Failed to execute statement: %s\n", sqlite3_errmsg(store_.db));
    ++store_.writes_;
    sqlite3_exec(store_.db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void FilesDB::start() {
  // Only the exact text "true" keeps the queue off: "1", "TRUE" or a missing option all enable it.
  auto it = options.find("syncMkdir");
  if (it == options.end() || it->second != "true") queue_enabled = true;
}

FilesDB::FilesDB(const std::string& folder, const std::string& cache_root_,
                 const std::string& mount_path_, Connection* connection_,
                 const std::map<std::string, std::string>& options_)
    : options(options_),
      db_path(folder),
      cache_root(cache_root_),
      mount_path(mount_path_),
      cache_used_checked_ms(now_ms()),
      cache_used_bytes(0),
      connection(connection_) {
  // files_lock is held for the whole constructor, including the root put and load_map, which take
  // it again.
  std::lock_guard files(files_lock);
  folders::ensure_dir(folder, 0700);  // with its parents; a failure shows when the database opens
  // For example, folder "/x/drive" gives "/x/drive/fmfs_files.db".
  db_path += "/fmfs_files.db";
  {
    std::lock_guard sql(db_lock);
    sqlite3* handle = nullptr;
    // db_lock already keeps every use of the connection to one thread at a time: SQLite's own
    // lock around each call (a dozen per row read) would only repeat it.
    int rc = sqlite3_open_v2(db_path.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The open itself is lazy: a file that is not a database shows only at the first read.
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(handle, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    }
    // On failure db is never set to this handle. The schema, root row, map load, scan thread and
    // part-upload helper are all skipped. sqlite3_close accepts a null handle.
    if (rc != SQLITE_OK) {
      fprintf(stderr, "Can't open database: %s\n",
              handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
      sqlite3_close(handle);
      return;
    }
    db = handle;
    // A change is one append to the write-ahead log, written out by the system when it likes:
    // a killed process loses nothing committed (only a crash of the machine could), and small
    // files no longer wait for two flushes to the disk each.
    exec_silent("PRAGMA journal_mode=WAL");
    exec_silent("PRAGMA synchronous=NORMAL");

    exec_silent(schema::kCreateFiles);
    exec_silent(schema::kCreateLocal);
    exec_silent(schema::kCreateRemote);
    // Every step below runs on each open, in this order. A failure is printed, except for a
    // duplicate column, and the next step still runs.
    exec_reporting(schema::kAddPermissions, "Permissions column already added: %s\n",
                   "Permissions column added successfully\n");
    exec_reporting(schema::kAddSyncState, "sync_state column already added: %s\n",
                   "sync_state column added successfully\n");
    exec_reporting(schema::kFixTempIds, "couldn't update outstanding ops: %s\n",
                   "outstanding ops updated successfully\n");
    exec_reporting(schema::kAddSymlink, "Symlink column already added: %s\n",
                   "Symlink column added successfully\n");
    exec_reporting(schema::kAddDeleted, "Deleted column already added: %s\n",
                   "Deleted column added successfully\n");
    exec_reporting(schema::kFixDeleted, "couldn't update outstanding ops: %s\n",
                   "outstanding ops updated successfully\n");
    exec_reporting(schema::kAddParentId, "Parent column already added: %s\n",
                   "Parent column added successfully\n");
    exec_reporting(schema::kAddEtag, "ETag column already added: %s\n",
                   "ETag column added successfully\n");
    exec_silent(schema::kCreateSettings);
    exec_silent(schema::kCreatePartUploads);
    exec_silent(schema::kCreatePartUploadStarts);
    exec_silent(schema::kViewsAndIndexes);
    // Every LOCAL row begins each process with dirty set to 0.
    exec_silent("update local set dirty = 0;");
  }

  // The root row is stored under the empty path with itself as parent, and its mtime is refreshed
  // on every open. Because load_map turns the empty path into the key "/", files_map then holds
  // both "" and "/".
  RepoObject root;
  root.id = kRootId;
  root.parent_id = kRootId;
  root.isdir = 1;
  root.permissions = kDefaultPermissions;
  root.mtime = static_cast<int32_t>(now_seconds());
  put("", root, true, "FILES");
  // This runs after the root put, so the root row is among those loaded.
  load_map();

  // The thread is detached, so neither the constructor nor the destructor waits for scan_cache.
  scan_thread = std::thread(&FilesDB::scan_cache, this);
  scan_thread.detach();
  // Without a connection there is no PartUploads, and parts stays empty.
  if (connection) parts = std::make_unique<PartUploads>(connection, this);
}

// Locks are taken in the constructor's order, files_lock before db_lock.
FilesDB::~FilesDB() {
  // Uploads still under way write their end into the database, which closes below.
  parts.reset();
  std::lock_guard files(files_lock);
  std::lock_guard sql(db_lock);
  // sqlite3_close refuses a connection that still has statements that are not finalized, so every
  // kept statement is finalized first.
  for (auto& [text, cached] : statements_) sqlite3_finalize(cached.stmt);
  statements_.clear();
  if (db) sqlite3_close(db);
  db = nullptr;
}

// The write is counted even when db is null, and the SQL result is ignored.
void FilesDB::exec_silent(const char* sql) {
  std::lock_guard lock(db_lock);
  ++writes_;
  if (db) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

void FilesDB::exec_reporting(const char* sql, const char* failure_format,
                             const char* success_text) {
  std::lock_guard lock(db_lock);
  ++writes_;
  char* error = nullptr;
  // The 21 compared bytes are exactly the length of "duplicate column name". Success text goes to
  // standard output and failures to standard error.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // A column that the table already has is the normal case for every database made by this
    // version, not a failure worth a line.
    const bool already_there = error != nullptr && std::strncmp(error, "duplicate column name", 21) == 0;
    if (!already_there) fprintf(stderr, failure_format, error ? error : "");
  } else {
    fputs(success_text, stdout);
  }
  sqlite3_free(error);
}

// The order matters. The cut paths are collected before the update rewrites their operation, and
// the map is loaded after it, so the map already holds write_error and dirty -1. The user messages
// go out last, once the whole map is in place.
void FilesDB::load_map() {
  std::lock_guard files(files_lock);
  // A streamed write cut by the end of the process cannot be resumed (its bytes lived only in
  // memory) and is not on the service: its row stays, parked as refused, and the user hears
  // which file was lost.
  std::vector<std::string> lost;
  {
    Statement cut(*this, "select path from FILES where operation = 'write_streaming'");
    // A NULL path is kept as "".
    while (cut.ok() && cut.step() == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(cut.get(), 0);
      lost.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  exec_silent("update FILES set operation = 'write_error', dirty = -1 where operation = 'write_streaming';");
  // Every row of FILES, deleted ones included, goes into files_map and passes through note_queued.
  Statement s(*this, "select * from FILES");
  while (s.ok() && s.step() == SQLITE_ROW) {
    auto [key, item] = ro_from_sqlite_row(s.get());
    note_queued(key, item);
    files_map[key] = std::move(item);
  }
  // Each message carries the path followed by " - lost".
  for (const std::string& path : lost) {
    tell_queue_ui("FERRYMOUNT_BACKGROUND_MESSAGE:" + path + " - lost");
  }
}

// ---------------------------------------------------------------------------------------------
// Row form

namespace {

// sqlite3_column_text is called before sqlite3_column_bytes, so the byte count matches the
// converted text and embedded NUL bytes are kept. An index past the row's columns gives "".
std::string column_text(sqlite3_stmt* stmt, int index, int count) {
  if (index >= count) return {};
  const unsigned char* text = sqlite3_column_text(stmt, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

// A column the select does not return reads as 0. This lets read_row accept views and older tables
// that have fewer columns.
int32_t column_int(sqlite3_stmt* stmt, int index, int count) {
  return index < count ? sqlite3_column_int(stmt, index) : 0;
}

int64_t column_int64(sqlite3_stmt* stmt, int index, int count) {
  return index < count ? sqlite3_column_int64(stmt, index) : 0;
}

bool column_present(sqlite3_stmt* stmt, int index, int count) {
  return index < count && sqlite3_column_type(stmt, index) != SQLITE_NULL;
}

// Column `index` as text into `out`, reusing its memory; empty for NULL or a missing column.
void assign_text(std::string& out, sqlite3_stmt* stmt, int index, int count) {
  const unsigned char* text = index < count ? sqlite3_column_text(stmt, index) : nullptr;
  if (text == nullptr) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(text),
             static_cast<size_t>(sqlite3_column_bytes(stmt, index)));
}

}  // namespace

// Column positions follow the table's layout, from 0 (path) to 15 (etag). A row with fewer columns
// leaves the remaining fields at 0 or "". Fields that no column sets, such as atime and
// download_url, are cleared because `item` may be a reused map entry.
void FilesDB::read_row(sqlite3_stmt* stmt, RepoObject& item) {
  const int n = sqlite3_column_count(stmt);
  assign_text(item.path, stmt, 0, n);
  const auto slash = item.path.rfind('/');
  // "/a/b.txt" gives the name "b.txt", and the root's empty path gives an empty name.
  item.name.assign(item.path, slash == std::string::npos ? 0 : slash + 1);
  item.size = column_int64(stmt, 1, n);
  item.mtime = column_int(stmt, 2, n);
  item.atime = 0;
  item.isdir = column_int(stmt, 3, n);
  item.dirty_time = column_int(stmt, 4, n);
  assign_text(item.id, stmt, 5, n);
  item.last_poll = column_int(stmt, 6, n);
  assign_text(item.operation, stmt, 7, n);
  item.cached_size = column_int64(stmt, 8, n);
  assign_text(item.cache_file, stmt, 9, n);
  item.permissions = column_int64(stmt, 10, n);
  read_stored_sync_state(column_int64(stmt, 11, n), item);
  item.symlink = column_int(stmt, 12, n);
  item.deleted = column_int(stmt, 13, n);
  assign_text(item.parent_id, stmt, 14, n);
  assign_text(item.etag, stmt, 15, n);
  item.download_url.clear();
  // The rename views append the source's path and parent id.
  if (column_present(stmt, 16, n)) {
    assign_text(item.src_path, stmt, 16, n);
    // A row of exactly 17 columns, with a source path but no source parent id, also takes the
    // source path's text as its etag.
    if (n == 17) item.etag = item.src_path;
  } else {
    item.src_path.clear();
  }
  if (column_present(stmt, 17, n)) {
    assign_text(item.src_parent_id, stmt, 17, n);
  } else {
    item.src_parent_id.clear();
  }
}

// The map key for the root's empty path is "/"; the item's own path stays "".
std::pair<std::string, RepoObject> FilesDB::ro_from_sqlite_row(sqlite3_stmt* stmt) {
  RepoObject item;
  read_row(stmt, item);
  std::string key = item.path.empty() ? "/" : item.path;
  return {std::move(key), std::move(item)};
}

// The text joins path, size, mtime, isdir, symlink and deleted with no separator between them. A
// row "/a" of 12 bytes, mtime 5 and zeros elsewhere gives "/a12500". The id, operation and etag do
// not affect the hash.
std::string FilesDB::hashstring_from_sqlite_row(sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  return column_text(stmt, 0, n) + std::to_string(column_int64(stmt, 1, n)) +
         std::to_string(column_int(stmt, 2, n)) + std::to_string(column_int(stmt, 3, n)) +
         std::to_string(column_int(stmt, 12, n)) + std::to_string(column_int(stmt, 13, n));
}

// Text for log lines only.
std::string description(const RepoObject& item) {
  return item.name + "(op: " + item.operation + ", isdir: " + std::to_string(item.isdir) +
         " size: " + std::to_string(item.size) + ", mtime: " + std::to_string(item.mtime) +
         ", last_poll:" + std::to_string(item.last_poll) + ", id:" + item.id +
         ", parent_id:" + item.parent_id + ", dirty_time" + std::to_string(item.dirty_time) +
         ", cached_size " + std::to_string(item.cached_size) + ", " + ", cache_file" +
         item.cache_file + ")";
}

// ---------------------------------------------------------------------------------------------
// Whole tables

std::string FilesDB::database_contents_hash(const std::string& table) {
  // Only files_lock is taken here, whichever table is named.
  std::lock_guard files(files_lock);
  Table t = table_for(table);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  {
    // The root's empty-path row is left out. Rows are fed in descending path order, so equal
    // contents in those six columns give the same 64-character lowercase hex digest.
    Statement s(*this, t, "select * from FILES where path != '' order by path desc");
    while (s.ok() && s.step() == SQLITE_ROW) {
      std::string row = hashstring_from_sqlite_row(s.get());
      EVP_DigestUpdate(ctx, row.data(), row.size());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return to_lower_hex(digest, length);
}

std::vector<RepoObject> FilesDB::get_full() {
  std::lock_guard files(files_lock);
  std::vector<RepoObject> items;
  // This reads the database, not the map. It returns every row whose path begins with "/", which
  // leaves out only the root's empty-path row.
  Statement s(*this, "select * from FILES where PATH LIKE '/' || '%'");
  while (s.ok() && s.step() == SQLITE_ROW) items.push_back(ro_from_sqlite_row(s.get()).second);
  return items;
}

// The map, not the database, is counted. After a successful open it holds both the "" and the "/"
// root keys.
bool FilesDB::empty() {
  std::lock_guard files(files_lock);
  return files_map.empty();
}

int32_t FilesDB::length() {
  std::lock_guard files(files_lock);
  return static_cast<int32_t>(files_map.size());
}

// ---------------------------------------------------------------------------------------------
// Single rows

namespace {

// This differs from kUpdate only in also writing ETAG, so put() replaces the stored etag while
// update() keeps it.
constexpr char kPutUpdate[] =
    "update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, "
    "OPERATION = ?, CACHED_SIZE = ?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = "
    "?, DELETED = ?, PARENT_ID = ?, ETAG = ? where path = ?;";
constexpr char kUpdate[] =
    "update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, "
    "OPERATION = ?, CACHED_SIZE = ?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = "
    "?, DELETED = ?, PARENT_ID = ? where path = ?;";
// PATH comes first here. The other columns follow from parameter 2, and ETAG is parameter 16.
constexpr char kInsert[] =
    "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, "
    "CACHE_FILE, PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ? "
    ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Parameters 1 to 14 of both UPDATE statements (size .. parent_id), from parameter `first`.
void bind_columns(FilesDB::Statement& s, int first, const RepoObject& item) {
  s.bind(first + 0, item.size);
  s.bind(first + 1, item.mtime);
  s.bind(first + 2, item.isdir);
  s.bind(first + 3, static_cast<int32_t>(item.dirty_time));
  s.bind(first + 4, item.id);
  s.bind(first + 5, static_cast<int32_t>(item.last_poll));
  s.bind(first + 6, item.operation);
  s.bind(first + 7, item.cached_size);
  s.bind(first + 8, item.cache_file);
  s.bind(first + 9, item.permissions);
  s.bind(first + 10, stored_sync_state(item));
  s.bind(first + 11, item.symlink);
  s.bind(first + 12, item.deleted);
  s.bind(first + 13, item.parent_id);
}

// A ".DS_Store" entry at any depth is never stored: every write entry point returns 0 for it
// before touching the table or the map.
bool is_finder_metadata(const std::string& path) { return last_component(path) == ".DS_Store"; }

// "/a/b" -> "/a"; "/a" -> "/"; a path without "/" (the root's) -> "/".
std::string parent_for_lookup(const std::string& path) {
  auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? path : path.substr(0, slash);
  return parent.empty() ? "/" : parent;
}

}  // namespace

// The UPDATE of put(): rows changed (0 or 1), or -1 with the message written.
static int run_put_update(FilesDB::Statement& s, const std::string& path, const RepoObject& item) {
  if (s.ok()) {
    bind_columns(s, 1, item);
    s.bind(15, item.etag);
    s.bind(16, path);
  }
  if (!s.ok() || s.step() != SQLITE_DONE) {
    fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    return -1;
  }
  return s.changes();
}

// The INSERT: SQLITE_DONE, or the failing step's code (the message is the caller's to write).
static int run_insert(FilesDB::Statement& s, const std::string& path, const RepoObject& item) {
  if (!s.ok()) return SQLITE_ERROR;
  s.bind(1, path);
  bind_columns(s, 2, item);
  s.bind(16, item.etag);
  return s.step();
}

// With write false only the map changes and the database is left as it was. With write true the
// row is updated first and inserted when missing, and the result is 1 for a new row, 0 for an
// updated one or -1 on failure.
int FilesDB::put(const std::string& path, RepoObject& item, bool write, const std::string& table) {
  if (is_finder_metadata(path)) return 0;
  if (!write) {
    Table t = table_for(table);
    std::lock_guard lock(t.lock);
    t.map[path] = item;
    if (&t.map == &files_map) note_queued(path, item);
    return 0;
  }
  return put_row(path, item, table, true);
}

// With `exists` true, the row is updated and inserted only if no row changed. With `exists` false,
// the row is inserted and updated only on a primary-key or unique conflict. Either way 1 means a
// new row, 0 an existing one, and -1 a failure that leaves the map untouched.
int FilesDB::put_row(const std::string& path, RepoObject& item, const std::string& table,
                     bool exists) {
  if (is_finder_metadata(path)) return 0;
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  int result = 0;
  if (exists) {
    int changed = 0;
    {
      Statement s(*this, t, kPutUpdate);
      changed = run_put_update(s, path, item);
    }
    if (changed < 0) return -1;
    if (changed == 0) {
      Statement s(*this, t, kInsert);
      if (run_insert(s, path, item) != SQLITE_DONE) {
        fprintf(stderr, "Failed to execute statement: %s\n", s.error());
        return -1;
      }
      result = 1;
    }
  } else {
    bool taken = false;
    {
      Statement s(*this, t, kInsert);
      const int rc = run_insert(s, path, item);
      // The extended code is read while `s` still holds db_lock, so no other statement's result
      // can replace it.
      taken = rc != SQLITE_DONE && db != nullptr &&
              (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_PRIMARYKEY ||
               sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE);
      if (rc != SQLITE_DONE && !taken) {
        fprintf(stderr, "Failed to execute statement: %s\n", s.error());
        return -1;
      }
      result = rc == SQLITE_DONE ? 1 : 0;
    }
    if (taken) {
      Statement s(*this, t, kPutUpdate);
      if (run_put_update(s, path, item) < 0) return -1;
    }
  }
  // The map is updated only after the database has accepted the row.
  RepoObject& kept = t.map[path];
  kept = item;
  if (kept.path.empty()) kept.path = path;
  if (&t.map == &files_map) {
    note_queued(path, kept);
    // A file's new contents wake the workers when the file is closed; any other change recorded
    // now (a rename, a deletion, a new folder) wakes them at once, and ends their first wait.
    const bool contents = kept.isdir == 0 && kept.operation.starts_with("write");
    // Examples: a file with dirty_time 5 and operation "rename" wakes the workers; the same file
    // with "write" does not; a folder with "write" does, because the test on contents applies to
    // files only. "rename_src", an empty operation and dirty_time 0 never wake them.
    if (kept.dirty_time >= 1 && !contents && !kept.operation.empty() && kept.operation != "rename_src") {
      {
        // change_closed is set under wake_mutex before notify_all, so a worker that checks the
        // flag under that mutex cannot miss this change.
        std::lock_guard waking(wake_mutex);
        change_closed = true;
      }
      wake.notify_all();
    }
  }
  return result;
}

// Only the database changes: the map is left as it was and the stored etag is kept. The result is
// 0 when no row has the path and -1 on failure.
int FilesDB::update(const std::string& path, RepoObject& item, const std::string& table) {
  if (is_finder_metadata(path)) return 0;
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  Statement s(*this, t, kUpdate);
  if (s.ok()) {
    bind_columns(s, 1, item);
    s.bind(15, path);
  }
  if (!s.ok() || s.step() != SQLITE_DONE) {
    fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    return -1;
  }
  return s.changes();
}

// Unlike put_row, a failure here returns 0, not -1, and the map is left as it was.
int FilesDB::insert(const std::string& path, RepoObject& item, const std::string& table) {
  if (is_finder_metadata(path)) return 0;
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  int inserted = 0;
  {
    Statement s(*this, t, kInsert);
    if (run_insert(s, path, item) != SQLITE_DONE) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
      return 0;
    }
    inserted = s.changes();
  }
  t.map[path] = item;
  if (&t.map == &files_map) note_queued(path, item);
  return inserted;
}

// A map hit returns a copy.
std::pair<bool, RepoObject> FilesDB::get(const std::string& path, const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  auto it = t.map.find(path);
  if (it != t.map.end()) return {true, it->second};
  // For REMOTE and LOCAL, a miss reads the parent folder into the map and looks again: get("/a/b",
  // "REMOTE") loads every child of "/a".
  if (&t.map != &files_map) {
    // These maps fill by folder: the parent's listing brings in the siblings as well.
    read_dir(t, parent_for_lookup(path), nullptr);
    it = t.map.find(path);
    if (it != t.map.end()) return {true, it->second};
    return {false, RepoObject{}};
  }
  // FILES is in its map from the start: only a row written around the map can be missing, so
  // the one row is read, not its whole folder (a name looked up before it is made, as every new
  // file is, would otherwise read all its siblings each time). The top folder's row is kept
  // under "" as well.
  Statement s(*this, t, "select * from FILES where path = ? or path = ? limit 1");
  if (s.ok()) {
    // The second parameter catches the root. For "/" it is "", which matches the row stored under
    // the empty path; for "/x" both parameters are "/x". `also` outlives the step, as
    // SQLITE_STATIC binding requires.
    const std::string also = path == "/" ? std::string() : path;
    s.bind(1, path);
    s.bind(2, also);
    if (s.step() == SQLITE_ROW) {
      RepoObject& item = t.map[path];
      read_row(s.get(), item);
      note_queued(path, item);
      return {true, item};
    }
  }
  return {false, RepoObject{}};
}

// Locks are taken in the order files, local, remote, and the three puts share one transaction. A
// key that is in progress here, or that was confirmed with a ticket number higher than `ticket`,
// is left alone and reported as changed_here.
FilesDB::LookedUp FilesDB::keep_looked_up(const std::string& key, const std::string& folder_id,
                                         RepoObject& entry, int64_t last_poll, const std::string& new_id,
                                         uint64_t ticket, const std::function<bool()>& local_wins) {
  std::lock_guard files(files_lock);
  std::lock_guard local_rows(local_lock);
  std::lock_guard remote(remote_lock);
  {
    std::lock_guard progress(in_progress_lock);
    if (in_progress.count(key)) return LookedUp::changed_here;
  }
  if (auto it = confirmed_.find(key); it != confirmed_.end() && it->second.number > ticket) {
    return LookedUp::changed_here;
  }
  Transaction transaction(*this);
  // For example, "/a/b" gives "b". A key with no slash is used whole, because npos + 1 wraps to 0.
  entry.name = key.substr(key.rfind('/') + 1);
  entry.last_poll = last_poll;
  // This lookup can itself load the parent folder into the REMOTE map.
  if (auto [known, stored] = get(key, "REMOTE"); known) {
    entry.id = stored.id;
    // A known remote id is kept. A stored parent id that is empty or "0" gives way to `folder_id`.
    entry.parent_id = stored.parent_id.empty() || stored.parent_id == "0" ? folder_id : stored.parent_id;
  } else {
    if (entry.id.empty()) entry.id = new_id;
    entry.parent_id = folder_id;
  }
  put(key, entry, true, "REMOTE");
  // When the local side wins, only REMOTE has been written, and the transaction still commits that
  // write.
  if (local_wins && local_wins()) return LookedUp::local_first;
  put(key, entry, true, "FILES");
  put(key, entry, true, "LOCAL");
  return LookedUp::kept;
}

// The list always starts with "." and "..". The flag is true only when there is at least one live
// child, so an empty folder gives {false, [".", ".."]}.
std::pair<bool, std::vector<RepoObject>> FilesDB::get_dir(const std::string& folder,
                                                          const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  std::vector<RepoObject> list;
  const bool any = read_dir(t, folder, &list);
  return {any, std::move(list)};
}

// visit is called only for live rows. Deleted rows still refresh the map.
bool FilesDB::visit_dir(const std::string& folder, const std::string& table,
                        const std::function<void(const RepoObject&)>& visit) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  return read_dir(t, folder, nullptr, &visit);
}

// A kept listing stays valid while writes_ is unchanged. Callers share it as a const snapshot,
// which stays valid even after a later read replaces it. When a ninth folder arrives, all kept
// listings are dropped, not only the oldest: with eight kept, the next new folder leaves just
// itself.
std::shared_ptr<const std::vector<RepoObject>> FilesDB::listing(const std::string& folder, bool* found) {
  constexpr size_t kKeptListings = 8;
  Table t = table_for("FILES");
  std::lock_guard lock(t.lock);
  // Taken before the read: a write while it runs makes the kept listing stale at once.
  const uint64_t writes = writes_.load();
  {
    std::lock_guard kept(listings_lock_);
    auto it = listings_.find(folder);
    // A kept listing with a matching count is returned as is, together with the `found` flag
    // stored when it was read.
    if (it != listings_.end() && it->second.writes == writes) {
      if (found) *found = it->second.found;
      return it->second.rows;
    }
  }
  auto rows = std::make_shared<std::vector<RepoObject>>();
  const bool any = read_dir(t, folder, rows.get());
  if (found) *found = any;
  std::lock_guard kept(listings_lock_);
  // Clearing the whole map is the only eviction.
  if (listings_.size() >= kKeptListings) listings_.clear();
  listings_[folder] = KeptListing{writes, any, rows};
  return rows;
}

namespace {

// The macro's condition takes the prefix as ?1 and its prefix_end bound as ?2.
constexpr char kChildren[] = "select * from FILES where " FM_FILESDB_CHILDREN_OF_PREFIX " order by path";
constexpr char kChildrenCount[] = "select count(*) from FILES where " FM_FILESDB_CHILDREN_OF_PREFIX;
// This is used when prefix_end gives no bound, that is for folder "" or a prefix made only of 0xFF
// bytes. It returns the rows whose path has no "/", the empty-path root row among them.
constexpr char kRootChildren[] = "select * from FILES where instr(path, '/') = 0 order by path";
constexpr char kRootChildrenCount[] = "select count(*) from FILES where instr(path, '/') = 0";

}  // namespace

// There are three modes. With `list`, children are copied into it and into the map. With `visit`,
// each live child is passed on. With neither, as get() calls it, only the map is refreshed. The
// result says whether any live child was seen.
bool FilesDB::read_dir(Table& t, const std::string& folder, std::vector<RepoObject>* list,
                       const std::function<void(const RepoObject&)>* visit) {
  std::lock_guard lock(t.lock);
  std::string prefix = folder;
  // "/a" becomes "/a/", "/a/" stays as it is, and "" stays empty so that the root query is used.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';

  // The children are the rows that begin with exactly these bytes and hold no further "/".
  const auto end = prefix_end(prefix);
  // The bounds are bound only when there is an upper end; the root queries take no parameters.
  auto bind_range = [&](Statement& s) {
    if (s.ok() && end) {
      s.bind(1, prefix);
      s.bind(2, *end);
    }
  };

  if (list != nullptr) {
    // The list is sized once: counting reads only the path index, while growing a list of
    // thousands of items moves every one of them several times over.
    int64_t rows = 0;
    {
      Statement count(*this, t, end ? kChildrenCount : kRootChildrenCount);
      bind_range(count);
      if (count.ok() && count.step() == SQLITE_ROW) rows = sqlite3_column_int64(count.get(), 0);
    }
    list->clear();
    // Two extra places hold "." and "..", and a failed count (0) still reserves those two.
    list->reserve(static_cast<size_t>(std::max<int64_t>(rows, 0)) + 2);
    const auto now = static_cast<int32_t>(now_seconds());
    // Both dot entries are directories with size 1, the default permissions and mtime set to now.
    for (const char* name : {".", ".."}) {
      RepoObject& dot = list->emplace_back();
      dot.name = name;
      dot.mtime = now;
      dot.size = 1;
      dot.isdir = 1;
      dot.permissions = kDefaultPermissions;
    }
  }

  Statement s(*this, t, end ? kChildren : kRootChildren);
  bind_range(s);
  bool any = false;
  // The rows come in path order, the order of the map: each one's entry is found by walking
  // on from the previous one instead of searching the whole map again. (The root row's key
  // "/" may come out of that order; try_emplace still finds or places it.)
  auto hint = t.map.lower_bound(prefix);
  // A failed prepare (ok() false) ends the loop at once, returning false with the map untouched.
  while (s.ok() && s.step() == SQLITE_ROW) {
    sqlite3_stmt* row = s.get();
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    std::string_view key(text ? text : "", text ? static_cast<size_t>(sqlite3_column_bytes(row, 0)) : 0);
    // The root's empty path is keyed "/", as in ro_from_sqlite_row.
    if (key.empty()) key = "/";
    while (hint != t.map.end() && hint->first < key) ++hint;
    // A missing key gets a default entry at the hint, and read_row below fills it in.
    if (hint == t.map.end() || hint->first != key) hint = t.map.try_emplace(hint, std::string(key));
    // A select of 13 columns or fewer has no deleted column, so every row counts as live;
    // otherwise only deleted == 1 marks a row as gone.
    const bool live = sqlite3_column_count(row) <= 13 || sqlite3_column_int(row, 13) != 1;
    // In list mode the row is read once into the list and copied into the map. Otherwise it is
    // read straight into the map entry.
    if (live && list != nullptr) {
      RepoObject& item = list->emplace_back();
      read_row(row, item);
      // Assigning over the kept entry reuses its strings' memory.
      hint->second = item;
    } else {
      read_row(row, hint->second);
      if (live && visit != nullptr) (*visit)(hint->second);
    }
    if (&t.map == &files_map) note_queued(hint->first, hint->second);
    // Deleted rows refresh the map but never make the folder count as non-empty.
    any = any || live;
  }
  return any;
}

// This reads the database only; the map is not changed. The key "_" with an empty item means
// either no row has the id, or the first row found is deleted and `include_deleted` is false.
std::pair<std::string, RepoObject> FilesDB::get_by_id(const std::string& id, bool include_deleted,
                                                      const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  std::pair<std::string, RepoObject> result{"_", RepoObject{}};
  Statement s(*this, t, "select * from FILES where id = ? limit 1");
  if (!s.ok()) return result;
  s.bind(1, id);
  if (s.step() == SQLITE_ROW) {
    auto [key, item] = ro_from_sqlite_row(s.get());
    if (item.deleted != 1 || include_deleted) result = {key, std::move(item)};
  }
  return result;
}

// The map is bypassed in both directions: nothing is read from it and nothing is stored in it.
std::pair<bool, RepoObject> FilesDB::get_single_entry(const std::string& path,
                                                      const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  Statement s(*this, t, "select * from FILES where PATH = ?");
  if (!s.ok()) return {false, RepoObject{}};
  s.bind(1, path);
  if (s.step() == SQLITE_ROW) return {true, ro_from_sqlite_row(s.get()).second};
  return {false, RepoObject{}};
}

// The map entry is removed even when the DELETE fails.
void FilesDB::erase(const std::string& path, const std::string& table) {
  Table t = table_for(table);
  std::lock_guard lock(t.lock);
  {
    Statement s(*this, t, "delete from FILES where path = ?");
    if (!s.ok()) {
      fprintf(stderr, "Failed to execute statement: %s\n", s.error());
    } else {
      s.bind(1, path);
      int rc = s.step();
      if (rc != SQLITE_DONE) fprintf(stderr, "Step-error #%i for: %s", rc, s.error());
    }
  }
  t.map.erase(path);
}

// ---------------------------------------------------------------------------------------------
// Settings and cache use

void FilesDB::put_setting(const std::string& key, const std::string& value) {
  // This takes files_lock and db_lock, and REPLACE overwrites any earlier value for the key.
  std::lock_guard files(files_lock);
  Statement s(*this, "replace into SETTINGS(KEY, VALUE) VALUES(?, ?);");
  if (!s.ok()) return;
  s.bind(1, key);
  s.bind(2, value);
  s.step();
}

// The empty string stands for a missing key, a failed prepare and a stored empty value alike.
std::string FilesDB::get_setting(const std::string& key) {
  std::lock_guard files(files_lock);
  Statement s(*this, "select * from settings where key = ?;");
  if (!s.ok()) return {};
  s.bind(1, key);
  if (s.step() != SQLITE_ROW) return {};
  // The value is read as the second column of the row.
  return column_text(s.get(), 1, sqlite3_column_count(s.get()));
}

// start is a rowid from note_part_upload_start, and 0 means there is no start to forget. An early
// return still ends the transaction through its destructor.
bool FilesDB::record_part_upload(const std::string& path, const std::string& upload_id, int64_t start) {
  // The upload takes its start's place in one transaction: a process killed in between leaves
  // either the start or the upload on record, never neither.
  Transaction transaction(*this);
  {
    Statement s(*this, "insert or replace into PART_UPLOADS(path, upload_id) values(?, ?);");
    if (!s.ok()) return false;
    s.bind(1, path);
    s.bind(2, upload_id);
    if (s.step() != SQLITE_DONE) {
      fprintf(stderr, "Cannot record the upload of %s: %s\n", path.c_str(), s.error());
      return false;
    }
  }
  // The start is forgotten while the transaction is still open, so the insert and the delete
  // commit together.
  if (start > 0) forget_part_upload_start(start);
  return true;
}

// The result is the new row's rowid, or 0 on failure, which record_part_upload then treats as
// having no start.
int64_t FilesDB::note_part_upload_start(const std::string& path, int64_t started_ms) {
  Statement s(*this, "insert into PART_UPLOAD_STARTS(path, started) values(?, ?);");
  if (!s.ok()) return 0;
  s.bind(1, path);
  s.bind(2, started_ms);
  if (s.step() != SQLITE_DONE) {
    fprintf(stderr, "Cannot note the start of an upload of %s: %s\n", path.c_str(), s.error());
    return 0;
  }
  // The rowid is read while `s` still holds db_lock, so no other insert can come in between.
  return sqlite3_last_insert_rowid(db);
}

void FilesDB::forget_part_upload_start(int64_t start) {
  Statement s(*this, "delete from PART_UPLOAD_STARTS where rowid = ?;");
  if (!s.ok()) return;
  s.bind(1, start);
  if (s.step() != SQLITE_DONE) fprintf(stderr, "Cannot forget the start of an upload: %s\n", s.error());
}

// Rows come sorted by path and then by start time. Each carries its rowid, for
// forget_part_upload_start.
std::vector<PartUploadStart> FilesDB::part_upload_starts() {
  std::vector<PartUploadStart> out;
  Statement s(*this, "select rowid, path, started from PART_UPLOAD_STARTS order by path, started;");
  while (s.ok() && s.step() == SQLITE_ROW) {
    out.push_back({sqlite3_column_int64(s.get(), 0), column_text(s.get(), 1, 3), sqlite3_column_int64(s.get(), 2)});
  }
  return out;
}

// Only the row matching both the path and the upload id is removed.
void FilesDB::forget_part_upload(const std::string& path, const std::string& upload_id) {
  Statement s(*this, "delete from PART_UPLOADS where path = ? and upload_id = ?;");
  if (!s.ok()) return;
  s.bind(1, path);
  s.bind(2, upload_id);
  if (s.step() != SQLITE_DONE) {
    fprintf(stderr, "Cannot forget the upload of %s: %s\n", path.c_str(), s.error());
  }
}

// Each pair is (path, upload id), sorted by path.
std::vector<std::pair<std::string, std::string>> FilesDB::part_uploads() {
  std::vector<std::pair<std::string, std::string>> out;
  Statement s(*this, "select path, upload_id from PART_UPLOADS order by path;");
  while (s.ok() && s.step() == SQLITE_ROW) {
    out.emplace_back(column_text(s.get(), 0, 2), column_text(s.get(), 1, 2));
  }
  return out;
}

// The pair is (available, total): `second` is stored as quota and `first` as quota_avail. usage()
// returns them in that same order.
void FilesDB::update_usage(std::pair<uint64_t, uint64_t> usage) {
  std::lock_guard files(files_lock);
  // Each value is bound as a signed 64-bit integer.
  const std::pair<const char*, uint64_t> rows[] = {
      {"replace into SETTINGS(KEY, VALUE) VALUES('quota', ?);", usage.second},
      {"replace into SETTINGS(KEY, VALUE) VALUES('quota_avail', ?);", usage.first}};
  for (const auto& [sql, value] : rows) {
    Statement s(*this, sql);
    if (!s.ok()) continue;
    s.bind(1, static_cast<int64_t>(value));
    s.step();
  }
}

std::pair<uint64_t, uint64_t> FilesDB::usage() {
  std::lock_guard files(files_lock);
  auto read = [this](const char* sql) -> uint64_t {
    Statement s(*this, sql);
    // A missing setting comes back as the largest uint64_t value, with every bit set.
    if (!s.ok() || s.step() != SQLITE_ROW) return static_cast<uint64_t>(-1);
    return static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
  };
  uint64_t total = read("select * from settings where key = 'quota';");
  uint64_t available = read("select * from settings where key = 'quota_avail';");
  return {available, total};
}

// The sum is re-read at most once every 500 ms. For example, after a check at 10,000 ms, calls up
// to 10,499 return the stored bytes and the call at 10,500 reads again. The window also starts at
// construction, so calls in the first 500 ms return 0.
uint64_t FilesDB::cache_used() {
  std::lock_guard files(files_lock);
  const int64_t now = now_ms();
  if (now < cache_used_checked_ms + 500) return static_cast<uint64_t>(cache_used_bytes);
  // The time is stamped before the query, so a failed query returns 0 and blocks another try for
  // 500 ms, while the stored bytes keep their earlier value.
  cache_used_checked_ms = now;
  Statement s(*this, kCacheUsedSql);
  if (!s.ok() || s.step() != SQLITE_ROW) return 0;
  cache_used_bytes = sqlite3_column_int64(s.get(), 0);
  return static_cast<uint64_t>(cache_used_bytes);
}

}  // namespace fm
