// A drive for direct calls of the working copy: a store in a temporary folder over the scripted
// backend, with helpers that put items on the "service" and rows in the store the way a
// listing would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cache/FilesDB.h"
#include "fmfs/scripted_connection.h"
#include "services/EngineState.h"
#include "services/ThreadPool.h"
#include "support/sqlite_reader.h"
#include "support/test_support.h"
#include "workingcopy/WorkingCopy.h"

namespace fmtest {

class WorkingCopyDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    fm::fmfs_online = 1;
    temp = std::make_unique<TempDir>("wc");
    folder = (temp->path() / "drive").string();
    store = std::make_unique<fm::FilesDB>(folder, folder + "/", "/mnt/drive", &service,
                                          std::map<std::string, std::string>{});
    ASSERT_TRUE(store->is_open());
    wc = std::make_unique<fm::WorkingCopy>(folder, store.get(),
                                           std::map<std::string, std::string>{{"id", "T"}});
    wc->set_connection(&service);
    folder_row("/a");
  }
  void TearDown() override {
    // A quota refresh may still be queued against this drive.
    if (fm::ThreadPool* pool = fm::tpool.load()) {
      while (!pool->idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fm::fmfs_online = 1;
    wc.reset();
    store.reset();
    temp.reset();
  }

  void folder_row(const std::string& path) {
    service.add_folder(path);
    fm::RepoObject ro;
    ro.name = path.substr(path.rfind('/') + 1);
    ro.id = path;
    ro.isdir = 1;
    ro.permissions = 0755;
    ASSERT_GE(store->put(path, ro, true, "FILES"), 0);
  }
  // A file on the service, listed but not cached.
  fm::RepoObject remote_file(const std::string& path, const std::string& data) {
    service.add_file(path, data);
    fm::RepoObject ro;
    ro.name = path.substr(path.rfind('/') + 1);
    ro.id = path;
    ro.size = static_cast<int64_t>(data.size());
    ro.mtime = 1700000000;
    ro.permissions = 0644;
    EXPECT_GE(store->put(path, ro, true, "FILES"), 0);
    return ro;
  }
  fm::RepoObject row(const std::string& path) { return store->get(path, "FILES").second; }
  // The row as the database holds it: "size|cached_size|operation|dirty".
  std::string stored(const std::string& path) {
    auto rows = query(std::filesystem::path(folder) / "fmfs_files.db",
                      "select size, cached_size, operation, dirty > 0 from files where path = '" +
                          path + "'");
    return rows.empty() ? std::string() : rows.front();
  }
  std::string cache_file_of(const std::string& path) { return store->cachefile_for_path(path); }
  // Opens through the working copy; the handle, or the negative result.
  int64_t open(const std::string& path) {
    fuse_file_info fi{};
    const int rc = wc->open_(path, &fi);
    return rc < 0 ? rc : static_cast<int64_t>(fi.fh);
  }
  int read(const std::string& path, uint64_t fh, std::string& out, size_t size, off_t offset) {
    fuse_file_info fi{};
    fi.fh = fh;
    out.assign(size, '\0');
    const int n = wc->read_(path, out.data(), size, offset, &fi);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
  int write(const std::string& path, uint64_t fh, const std::string& data, off_t offset) {
    fuse_file_info fi{};
    fi.fh = fh;
    return wc->write_(path, data.data(), data.size(), offset, &fi);
  }
  int close(const std::string& path, uint64_t fh) {
    fuse_file_info fi{};
    fi.fh = fh;
    wc->flush_(path, &fi);
    return wc->release_(path, &fi);
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    for (const auto& c : service.calls_of("download")) out.push_back(c.path + " " + c.arg);
    return out;
  }

  std::unique_ptr<TempDir> temp;
  std::string folder;
  ScriptedConnection service;
  std::unique_ptr<fm::FilesDB> store;
  std::unique_ptr<fm::WorkingCopy> wc;
};

}  // namespace fmtest
