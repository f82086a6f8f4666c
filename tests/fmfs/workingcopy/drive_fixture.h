// One drive as the file-system side sees it: a store in a temporary folder, its working copy
// and listing refresher, and a scripted backend behind them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "fmfs/scripted_connection.h"
#include "services/ThreadPool.h"
#include "support/test_support.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fmtest {

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    wait_for_pool();
    repo.reset();
    wc.reset();
    store.reset();
  }

  // (Re)builds the drive; id_addressed picks the kind of backend.
  void open(bool id_addressed = false, std::map<std::string, std::string> options = {}) {
    wait_for_pool();
    repo.reset();
    wc.reset();
    store.reset();
    temp = std::make_unique<TempDir>("wc");
    conn = std::make_unique<ScriptedConnection>(id_addressed);
    // The backend's own flag hides the one the engine reads.
    static_cast<fm::Connection&>(*conn).id_addressed = id_addressed ? 1 : 0;
    conn->options = options;
    const std::string folder = (temp->path() / "drive").string();
    std::filesystem::create_directories(folder);
    store = std::make_unique<fm::FilesDB>(folder, folder + "/", mount().string(), conn.get(), options);
    ASSERT_TRUE(store->is_open());
    wc = std::make_unique<fm::WorkingCopy>(folder, store.get(), options);
    wc->set_connection(conn.get());
    repo = std::make_unique<fm::Repo>(folder, mount().string(), store.get());
    repo->set_connection(conn.get());
    repo->set_working_copy(wc.get());
  }

  std::filesystem::path mount() const { return temp->path() / "mnt"; }

  static void wait_for_pool() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fm::transfer_pool().idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A committed row as a listing would leave it.
  void add_row(const std::string& path, const std::string& id, int isdir = 0,
               int64_t permissions = 0755, const std::string& operation = {}) {
    fm::RepoObject ro;
    ro.name = fm::basename_from_path(path);
    ro.id = id;
    ro.isdir = isdir;
    ro.size = isdir ? 0 : 10;
    ro.mtime = 1700000000;
    ro.permissions = permissions;
    ro.operation = operation;
    ro.path = path;
    ro.last_poll = 1;
    ASSERT_GE(store->put(path, ro, true, "FILES"), 0) << path;
  }

  size_t listings_of(const std::string& path) {
    size_t n = 0;
    for (const auto& c : conn->calls_of("listdir"))
      if (c.path == path) ++n;
    return n;
  }

  std::unique_ptr<TempDir> temp;
  std::unique_ptr<ScriptedConnection> conn;
  std::unique_ptr<fm::FilesDB> store;
  std::unique_ptr<fm::WorkingCopy> wc;
  std::unique_ptr<fm::Repo> repo;
};

}  // namespace fmtest
