// A drive's message server over a store in a temporary folder and a backend that keeps its
// tree in memory, with clients of the extension ("fmclient") and the application
// ("fmuiclient"), the activity messages the engine sent, and an independent SQLite reader.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "protocol_client.h"
#include "support/sqlite_reader.h"
#include "support/test_support.h"

namespace fmtest {

// A path-addressed service: items are keyed by path, and an item's id is its path unless the
// test gives another. Result kinds can be scripted per operation; the pacing never sleeps.
class FakeDrive : public fm::Connection {
 public:
  struct Node {
    fm::RepoObject ro;
    std::string data;
  };

  void add_file(const std::string& path, const std::string& data, const std::string& id = "");
  void add_folder(const std::string& path, const std::string& id = "");
  void remove(const std::string& path);
  bool has(const std::string& path);
  std::string data(const std::string& path);

  void ensure_authorization() override {}
  fm::ConnectionResult listdir(const std::string& path, const std::string& id,
                               std::vector<fm::RepoObject>& out) override;
  fm::ConnectionResult download(const std::string& path, const std::string& id, char* buffer,
                                int64_t offset, int64_t length, int64_t file_size,
                                int& bytes_read) override;
  void close(const std::string&) override {}
  fm::ConnectionResult mkdir(const std::string& name, const std::string& parent,
                             int mtime) override;
  fm::ConnectionResult upload(const std::string& path, const std::string& id,
                              const std::string& parent_id, std::shared_ptr<fm::CacheFD> fd,
                              std::atomic<bool>* cancel) override;
  fm::ConnectionResult rename(const std::string& src_path, const std::string& id,
                              const std::string& src_parent_id, const std::string& dst_path,
                              const std::string& dst_parent_id, bool is_dir) override;
  fm::ConnectionResult unlink(const std::string& path, const std::string& id,
                              bool is_dir) override;
  fm::ConnectionResult searchBucket(const std::string& path, const std::string& query,
                                    std::string& cursor, std::vector<fm::RepoObject>& out) override;
  std::pair<uint64_t, uint64_t> usage() override { return {0, 0}; }
  std::string root_object_id() override { return ""; }
  void sleep_for_rate() override {}
  void back_off(int) override { ++back_offs; }
  void reset_sleep() override {}

  std::mutex mutex;
  std::map<std::string, Node> tree;
  // Scripted result kinds: of the listings, of the n-th download call (from 0), of uploads,
  // renames and unlinks (by path; others succeed).
  int list_kind = fm::result_kind::success;
  std::map<int, int> download_kinds;
  int upload_kind = fm::result_kind::success;
  int rename_kind = fm::result_kind::success;
  std::map<std::string, int> unlink_kinds;
  // Called (outside the lock) at the start of every listing, and of every upload.
  std::function<void(const std::string&)> before_list;
  std::function<void(const std::string&)> before_upload;
  // New uploads get ids "svc-<n>" instead of their path.
  bool service_ids = false;

  std::atomic<int> listdir_calls{0};
  std::atomic<int> back_offs{0};
  std::vector<std::pair<int64_t, int64_t>> downloads;  // (offset, length) of each call
  std::vector<std::string> unlinked;
  int next_id = 1;
};


// The activity messages sent since the last clear (the engine's activity callback).
std::vector<std::string> activity();
void clear_activity();

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Stops the server as shutdownDrive does and waits for its loop to end.
  void stop_server();
  // Closes the extension's reply port (the server sees its port to it go).
  void drop_extension();

  std::filesystem::path db_file() const { return dir / "drive" / "fmfs_files.db"; }
  // Paths of a table's rows with their ids ("path=id"), sorted by path.
  std::vector<std::string> rows(const std::string& table);

  std::unique_ptr<TempDir> temp;
  std::filesystem::path dir;
  std::string engine_id;
  // Kept for the whole process, as the engine keeps its drives: queued work may outlive a test.
  FakeDrive* drive = nullptr;
  fm::FilesDB* store = nullptr;
  fm::Boldsync* server = nullptr;
  fm::QuitFlag* quit = nullptr;
  std::thread loop;
  std::unique_ptr<ProtocolClient> extension;  // "fmclient"
  std::unique_ptr<ProtocolClient> app;        // "fmuiclient"
  // Port invalidations this test causes; the test ends once their callbacks have run, so none
  // still writes to the log while the process ends.
  int invalidations_base = 0;
  int invalidations_expected = 0;
};

// Keeps an object for the rest of the process (reachable, so no leak is reported).
void keep(const void* object);

}  // namespace fmtest
