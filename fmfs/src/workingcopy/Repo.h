// The listing refresher of one drive: it pulls folders from the backend into the metadata
// store. This holds the object and its wiring; the pulls join it with the file-system mode.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "connection/LRUCache.h"

namespace fm {

class Connection;
class FilesDB;
class WorkingCopy;

// The folder of the last background pull ("/" for the root, empty when none is waiting) and when
// it was recorded; shared by every drive of the process. Read and written under
// last_pulled_mutex: pulls set them, the repull thread takes them.
extern std::mutex last_pulled_mutex;
extern std::string lastPulled;
extern int64_t lastPulledTime;

class Repo {
 public:
  static constexpr size_t kPullTimesCapacity = 2000;

  Repo(const std::string& cache_folder, const std::string& mount_path, FilesDB* store);
  ~Repo();
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  void set_working_copy(WorkingCopy* wc) { working_copy = wc; }
  void set_connection(Connection* c) { connection = c; }
  std::string description() const { return {}; }

  // --- pulls (RepoPull.cpp) ---
  // 0 when the folder's pull is done, skipped or started; -1 when the connection is not
  // authorized or when a pull the caller waited for (a folder never listed) failed.
  int pull(const char* folder);
  // 0 when listed and stored, -1 when the listing failed.
  int real_pull(const std::string& folder, bool foreground);
  // One name (`key`, its store path) missing from the store, in a folder never listed, asked of
  // the service alone and kept: 1 found, 0 the service holds no such name, -1 not asked (the
  // drive cannot, the folder was listed or is asked too often, or the request failed), when the
  // caller lists the folder instead.
  int look_up_one(const std::string& key);
  void trigger_reload(const std::string& folder);
  void process_reload_queue();
  void background_thread();
  void background_thread2();
  void start_threads();

  // The store's listing ticket taken before the drive's start-up check (its listing of the
  // top folder may then serve the first pull of that folder); none when no check ran.
  std::optional<uint64_t> checked_ticket;
  FilesDB* store = nullptr;             // not owned
  WorkingCopy* working_copy = nullptr;  // not owned
  Connection* connection = nullptr;     // not owned; null until set_connection
  // Folder -> last pull (-1 running, 0 failed, else seconds since 1970).
  std::unique_ptr<LRUCache<std::string, int64_t>> pull_times;
  std::deque<std::string> reload_queue;  // oldest first
  std::set<std::string> reload_pending;  // the folders in reload_queue
  std::mutex reload_mutex;               // guards reload_queue and reload_pending
  std::mutex pull_mutex;                 // guards the due-check of a pull and looked_up
  // Folder -> names asked alone while it was never listed: past a few, the folder is listed.
  std::unique_ptr<LRUCache<std::string, int>> looked_up;
  std::string cache_folder;
  std::string mount_path;
  std::thread reload_thread;
  std::thread repull_thread;

 private:
  // The work of one pull on a pool worker: records the pull's progress and result in
  // pull_times and, after a background pull, queues the folder for a reload.
  int pull_task(const std::string& folder, bool foreground);
};

}  // namespace fm
