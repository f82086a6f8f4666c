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
#include "support/sqlite_reader.h"
#include "support/test_support.h"

namespace fmtest {

// The store only asks its backend for flags, options and the root id.
class QuietConnection : public fm::Connection {
 public:
  void ensure_authorization() override {}
  fm::ConnectionResult listdir(const std::string&, const std::string&,
                               std::vector<fm::RepoObject>&) override {
    return {};
  }
  fm::ConnectionResult download(const std::string&, const std::string&, char*, int64_t, int64_t,
                                int64_t, int&) override {
    return {};
  }
  void close(const std::string&) override {}
  fm::ConnectionResult mkdir(const std::string&, const std::string&, int) override { return {}; }
  fm::ConnectionResult upload(const std::string&, const std::string&, const std::string&,
                              std::shared_ptr<fm::CacheFD>, std::atomic<bool>*) override {
    return {};
  }
  fm::ConnectionResult rename(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, bool) override {
    return {};
  }
  fm::ConnectionResult unlink(const std::string&, const std::string&, bool) override { return {}; }
  std::pair<uint64_t, uint64_t> usage() override { return {0, 0}; }
  std::string root_object_id() override { return root; }

  std::string root;
};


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
  QuietConnection connection;
  std::unique_ptr<fm::FilesDB> store;
};

}  // namespace fmtest
