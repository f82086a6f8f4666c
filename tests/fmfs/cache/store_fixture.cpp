#include "store_fixture.h"

#include <sqlite3.h>

#include <stdexcept>

namespace fmtest {

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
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

fm::RepoObject item(const std::string& name, const std::string& id, int64_t size, int32_t mtime,
                    int32_t isdir) {
  fm::RepoObject ro;
  ro.name = name;
  ro.id = id;
  ro.size = size;
  ro.mtime = mtime;
  ro.isdir = isdir;
  ro.permissions = 0755;
  return ro;
}

void StoreTest::SetUp() {
  temp = std::make_unique<TempDir>("filesdb");
  dir = temp->path();
  open();
}

void StoreTest::TearDown() {
  store.reset();
  temp.reset();
}

void StoreTest::open(std::map<std::string, std::string> options) {
  store.reset();
  store = std::make_unique<fm::FilesDB>((dir / "drive").string(), cache_root(), "/mnt/drive",
                                        &connection, options);
  ASSERT_TRUE(store->is_open());
}

void StoreTest::add(const std::string& table, const std::string& path, const std::string& id,
                    int32_t isdir, int64_t dirty) {
  fm::RepoObject ro = item("", id, 0, 1000, isdir);
  ro.dirty_time = dirty;
  ro.path = path;
  ASSERT_GE(store->put(path, ro, true, table), 0) << path;
}

std::vector<std::string> StoreTest::paths(const std::string& table) {
  return query(db_file(), "select path from " + table + " order by path");
}

}  // namespace fmtest
