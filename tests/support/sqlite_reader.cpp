/*
 * Reads and changes a SQLite database through a connection opened and closed inside each call, so
 * a test sees what is on disk and not what a store's own connection holds. query opens read-only
 * and joins each row's columns with '|', while exec_sql opens read-write and may run several
 * statements at once.
 */
#include "support/sqlite_reader.h"

#include <sqlite3.h>

#include <stdexcept>

namespace fmtest {

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  // Read-only mode without the create flag fails on a missing file instead of making an empty
  // database.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string error = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    throw std::runtime_error(sql + ": " + error);
  }
  std::vector<std::string> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // A NULL column gives a null pointer and shows as NULL, so a row of 1, NULL and x becomes
      // "1|NULL|x".
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  char* error = nullptr;
  int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(handle);
  if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
}

}  // namespace fmtest
