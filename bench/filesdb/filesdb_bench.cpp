// filesdb_bench [work folder]
//
// A drive already holds 100,000 items; a folder listing of 10,000 new entries is merged into
// it (FilesDB::update_dir) and read back by folder (FilesDB::get_dir). Next to it, in the same
// run, a bare SQLite program inserts the same rows into a table of the same layout in one
// transaction and reads them back by the same range: the limit the store cannot beat. A
// second merge of the same listing (nothing new, every row already there) is the everyday
// refresh. Each figure is the median of several rounds; the databases live side by side in
// the work folder (default: a new folder under /tmp), with SQLite's default durability.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/FilesDB.h"

namespace {

using namespace fmbench;

constexpr int kPresent = 100000;
constexpr int kListing = 10000;
constexpr int kRounds = 5;

const char kTable[] =
    "CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir "
    "INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation TEXT, "
    "cached_size INTEGER default 0, cache_file TEXT,permissions INTEGER,sync_state INTEGER "
    "default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id TEXT NOT NULL, etag "
    "TEXT);"
    "CREATE INDEX FILES_index_id ON FILES (id);"
    "CREATE INDEX FILES_index_parent_id ON FILES (parent_id);";

// Milliseconds since `start`.
double ms_since(Clock::time_point start) { return seconds_since(start) * 1000; }

fm::RepoObject entry(int i, const std::string& parent_id) {
  fm::RepoObject ro;
  const std::string number = std::to_string(i);
  ro.name = std::string("document-").append(number).append(".txt");
  ro.id = std::string("id-").append(parent_id).append("-").append(number);
  ro.parent_id = parent_id;
  ro.size = 1000 + i;
  ro.mtime = 1700000000 + i;
  ro.permissions = 0755;
  ro.etag = std::string("etag-").append(number);
  return ro;
}

std::vector<fm::RepoObject> listing(const std::string& parent_id) {
  std::vector<fm::RepoObject> items;
  for (int i = 0; i < kListing; ++i) items.push_back(entry(i, parent_id));
  return items;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

// The bare program: one prepared INSERT, one transaction, one range read.
struct Bare {
  sqlite3* db = nullptr;

  explicit Bare(const std::string& file) {
    check(sqlite3_open(file.c_str(), &db), db, "open");
    check(sqlite3_exec(db, kTable, nullptr, nullptr, nullptr), db, "create");
  }
  ~Bare() { sqlite3_close(db); }

  void insert(const std::string& folder, const std::vector<fm::RepoObject>& items) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db,
                             "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, "
                             "OPERATION, CACHED_SIZE, CACHE_FILE, PERMISSIONS, SYNC_STATE, "
                             "SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &s, nullptr),
          db, "prepare");
    for (const auto& ro : items) {
      const std::string path = folder + "/" + ro.name;
      sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(s, 2, ro.size);
      sqlite3_bind_int(s, 3, ro.mtime);
      sqlite3_bind_int(s, 4, ro.isdir);
      sqlite3_bind_int(s, 5, 0);
      sqlite3_bind_text(s, 6, ro.id.data(), static_cast<int>(ro.id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 7, 0);
      sqlite3_bind_text(s, 8, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(s, 9, 0);
      sqlite3_bind_text(s, 10, "", 0, SQLITE_STATIC);
      sqlite3_bind_int64(s, 11, ro.permissions);
      sqlite3_bind_int(s, 12, 0);
      sqlite3_bind_int(s, 13, 0);
      sqlite3_bind_int(s, 14, 0);
      sqlite3_bind_text(s, 15, ro.parent_id.data(), static_cast<int>(ro.parent_id.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 16, ro.etag.data(), static_cast<int>(ro.etag.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(s), db, "insert");
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }

  // Steps through the folder's rows and touches every column value; keeps nothing.
  size_t read(const std::string& folder) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db, "select * from FILES where path >= ?1 and path < ?2", -1, &s,
                             nullptr),
          db, "prepare");
    const std::string from = folder + "/", to = folder + "0";
    sqlite3_bind_text(s, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
    size_t rows = 0, bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int i = 0; i < 16; ++i) {
        if (sqlite3_column_type(s, i) == SQLITE_TEXT) {
          bytes += static_cast<size_t>(sqlite3_column_bytes(s, i));
        } else {
          bytes += static_cast<size_t>(sqlite3_column_int64(s, i));
        }
      }
      ++rows;
    }
    sqlite3_finalize(s);
    return bytes ? rows : 0;
  }
};

// The store's own connection is quiet about its layout steps only on standard output; keep
// the bench's report readable by sending them elsewhere.
std::unique_ptr<fm::FilesDB> open_store(const fs::path& folder) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* sink = fopen("/dev/null", "w");
  dup2(fileno(sink), STDOUT_FILENO);
  fflush(stderr);
  int saved_err = dup(STDERR_FILENO);
  dup2(fileno(sink), STDERR_FILENO);
  auto store = std::make_unique<fm::FilesDB>(folder.string(), folder.string() + "/", "", nullptr,
                                             std::map<std::string, std::string>{});
  fflush(stdout);
  fflush(stderr);
  dup2(saved, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved);
  close(saved_err);
  fclose(sink);
  return store;
}

uintmax_t bytes_of(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  const WorkFolder work_folder(argc, argv, "filesdb-bench");
  const fs::path& work = work_folder.path();
  const fs::path store_folder = work / "store";
  const fs::path bare_file = work / "bare.db";
  fs::remove_all(store_folder);
  fs::remove(bare_file);

  auto store = open_store(store_folder);
  if (!store->is_open()) return 1;
  Bare bare(bare_file.string());

  // 100,000 items already present, in ten folders.
  for (int f = 0; f < kPresent / kListing; ++f) {
    const std::string folder = std::string("/present").append(std::to_string(f));
    const auto items = listing(std::string("P").append(std::to_string(f)));
    store->update_dir(folder, items);
    bare.insert(folder, items);
  }

  std::vector<double> store_merge, store_read, store_refresh, bare_insert, bare_read;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = std::string("/new").append(std::to_string(round));
    const auto items = listing(std::string("N").append(std::to_string(round)));

    auto start = Clock::now();
    bare.insert(folder, items);
    bare_insert.push_back(ms_since(start));
    start = Clock::now();
    size_t bare_rows = bare.read(folder);
    bare_read.push_back(ms_since(start));

    // A caller hands over the listing it got from the service; the copy is made beforehand.
    auto handed_over = items;
    start = Clock::now();
    store->update_dir(folder, std::move(handed_over));
    store_merge.push_back(ms_since(start));
    start = Clock::now();
    auto [any, children] = store->get_dir(folder, "FILES");
    store_read.push_back(ms_since(start));
    handed_over = items;
    start = Clock::now();
    store->update_dir(folder, std::move(handed_over));
    store_refresh.push_back(ms_since(start));

    if (bare_rows != kListing || children.size() != kListing + 2) {
      fprintf(stderr, "round %d: read %zu bare rows and %zu store entries\n", round, bare_rows,
              children.size() - 2);
      return 1;
    }
  }

  const double merge = median(store_merge), read = median(store_read),
               refresh = median(store_refresh), limit_insert = median(bare_insert),
               limit_read = median(bare_read);
  printf("filesdb_bench: %d-entry listing into %d present rows, median of %d rounds\n", kListing,
         kPresent, kRounds);
  printf("  %-34s %10s %10s %8s\n", "", "store ms", "bare ms", "ratio");
  printf("  %-34s %10.1f %10.1f %8.2f\n", "merge listing (new entries)", merge, limit_insert,
         merge / limit_insert);
  printf("  %-34s %10.1f %10.1f %8.2f\n", "read folder back", read, limit_read, read / limit_read);
  printf("  %-34s %10.1f %10.1f %8.2f\n", "merge + read", merge + read, limit_insert + limit_read,
         (merge + read) / (limit_insert + limit_read));
  printf("  %-34s %10.1f %10s %8s\n", "merge same listing again (refresh)", refresh, "-", "-");
  printf("  database size: store %ju bytes (%d rows), bare %ju bytes (%d rows)\n",
         bytes_of(store_folder / "fmfs_files.db"), kPresent + kRounds * kListing + 1,
         bytes_of(bare_file), kPresent + kRounds * kListing);
  store.reset();
  return 0;
}
