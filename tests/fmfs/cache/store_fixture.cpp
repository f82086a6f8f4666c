/*
 * Each test gets a fresh temporary folder and a FilesDB opened on its "drive" subfolder, and
 * TearDown closes the store before the folder is removed. add writes a row with the write flag set
 * and a fixed mtime of 1000 into a named table. paths reads that table back with a separate SQLite
 * query on the database file, so tests see what was actually stored rather than what the store
 * reports.
 */
#include "store_fixture.h"


#include <stdexcept>

namespace fmtest {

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
  // The old store is dropped first, so only one FilesDB has the database open when the new one
  // starts.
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
