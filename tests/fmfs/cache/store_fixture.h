// A drive store in a temporary folder, a backend that answers nothing, and an independent
// SQLite reader to look at what the store really wrote.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "fmfs/stub_connection.h"
#include "support/sqlite_reader.h"
#include "support/test_support.h"

namespace fmtest {

// An item as a listing gives it.
fm::RepoObject item(const std::string& name, const std::string& id, int64_t size = 0,
                    int32_t mtime = 1000, int32_t isdir = 0);

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // (Re)opens the store over the same folder.
  void open(std::map<std::string, std::string> options = {});
  std::filesystem::path db_file() const { return dir / "drive" / "fmfs_files.db"; }
  std::string cache_root() const { return (dir / "drive").string() + "/"; }
  // Stores a row under path with write set.
  void add(const std::string& table, const std::string& path, const std::string& id,
           int32_t isdir = 0, int64_t dirty = 0);
  // Paths of the table's rows, sorted.
  std::vector<std::string> paths(const std::string& table);

  std::unique_ptr<TempDir> temp;
  std::filesystem::path dir;
  StubConnection connection;  // the store only asks its backend for flags, options and the root id
  std::unique_ptr<fm::FilesDB> store;
};

}  // namespace fmtest
