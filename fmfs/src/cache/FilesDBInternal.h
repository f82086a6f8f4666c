// Pieces shared by the store's source files; not part of its interface.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cache/FilesDB.h"

// The SQL condition for the direct children of a folder: the rows that begin with exactly the
// bytes of ?1 (the folder's path with a final "/"; a range of the binary-collated key, so no
// wildcard and no case folding), below ?2 (prefix_end of ?1), and hold no further "/", counted
// bytewise. A literal, so the statements built from it stay constant texts that are kept
// prepared by their address.
#define FM_FILESDB_CHILDREN_OF_PREFIX                                                            \
  "path >= ?1 and path < ?2 and "                                                                \
  "instr(substr(CAST(path AS BLOB), length(CAST(?1 AS BLOB)) + 1), X'2F') = 0"

namespace fm {

// A table name chooses the table, its item map and its lock. Every SQL text of the store is
// written for FILES and gets `sql_name` in place of that word.
// The bytes held in cache files: rows whose contents went to a file outside the cache (a
// download target, named by an absolute path or not at all) hold nothing there.
inline constexpr char kCacheUsedSql[] =
    "select sum(cached_size) from files where cache_file <> '' and substr(cache_file, 1, 1) <> '/'";

struct FilesDB::Table {
  std::map<std::string, RepoObject>& map;
  std::recursive_mutex& lock;
  std::string sql_name;

  std::string sql(const std::string& text) const;
};

// One statement, holding `db_lock` from preparation to its end. Texts are bound with their
// exact length, so an empty text is stored as the empty text, never as NULL, and without a
// copy: a bound text must live until the statement's last step. Statements that the store
// runs again and again stay prepared between uses.
class FilesDB::Statement {
 public:
  Statement(FilesDB& store, const std::string& sql);
  // The template (a constant text written for FILES) for the table.
  Statement(FilesDB& store, const Table& table, const char* sql_template);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void bind(int index, const std::string& text);
  void bind(int index, int32_t value);
  void bind(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  int changes() const;
  const char* error() const;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  FilesDB& store_;
  void acquire(std::pair<const char*, std::string> key, const std::string& sql);

  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* cached_ = nullptr;  // the kept statement in use, if it is one
};

// BEGIN TRANSACTION ... END TRANSACTION on the store's connection, holding `db_lock` all the
// while so no other thread's statement lands inside it. Take the table locks first.
class FilesDB::Transaction {
 public:
  explicit Transaction(FilesDB& store);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  FilesDB& store_;
};

namespace filesdb {

inline constexpr char kRootId[] = "0";
inline constexpr int64_t kDefaultPermissions = 0755;

// "/a/b.txt" -> "b.txt"; a path without "/" is its own last component.
std::string last_component(const std::string& path);
// The smallest text greater than every text that begins with prefix, compared byte by byte
// (SQLite's BINARY collation); none for the empty prefix, which every text begins with.
std::optional<std::string> prefix_end(const std::string& prefix);
// Removes the map entries whose key begins with prefix (every entry for the empty prefix)
// and for which doomed() is true.
template <typename Pred>
void erase_prefixed(std::map<std::string, RepoObject>& map, const std::string& prefix,
                    Pred doomed) {
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
    if (doomed(it->second)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}
int64_t now_seconds();
int64_t now_ms();
void log_info(const char* logger, const std::string& text);

}  // namespace filesdb
}  // namespace fm
