// Folder pulls: deciding when a folder's listing is due, fetching it through the drive's
// connection on the worker pool and merging it into the store; the optional threads that re-pull
// the last folder and make the file manager notice changed folders.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <easylogging++.h>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "connection/ConnectionResult.h"
#include "connection/utils.h"
#include "services/EngineState.h"
#include "services/ThreadPool.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {

std::mutex last_pulled_mutex;
std::string lastPulled;
int64_t lastPulledTime = 0;

namespace {

// A folder counts as fresh for this long after its pull; the root for kRootExtraSeconds more.
constexpr int64_t kPullIntervalSeconds = 5;
constexpr int64_t kRootExtraSeconds = 10;
constexpr int kPullAttempts = 4;
// Names asked alone in a folder never listed before the folder is listed whole: a copy into a
// large folder asks for each new name, which one listing answers for all.
constexpr int kLookupsBeforeListing = 16;
constexpr int kGeneratedIdLength = 32;
constexpr auto kRetryPause = std::chrono::milliseconds(500);

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The item maps keep the root under "/"; every other folder under its path.
std::string map_key(const std::string& folder) { return folder.empty() ? "/" : folder; }

}  // namespace

int Repo::pull(const char* folder) {
  const std::string given = folder ? folder : "";
  std::string path = to_nfc(given);
  if (path == "/") path.clear();
  auto [found, row] = store->get(map_key(path), "FILES");
  if (!found) {
    // The row may have been stored in the decomposed form.
    std::string decomposed = to_nfd(given);
    if (decomposed != path) {
      auto second = store->get(map_key(decomposed), "FILES");
      if (second.first) {
        path = decomposed == "/" ? std::string() : decomposed;
        found = true;
        row = second.second;
      }
    }
  }

  if (!connection || connection->authorized.load() == 0) return -1;

  const int64_t now = now_seconds();
  {
    std::lock_guard lock(pull_mutex);
    bool known = false;
    int64_t last = 0;
    try {
      if (pull_times->exists(path)) {
        last = pull_times->get(path);
        known = true;
      }
    } catch (const std::range_error&) {
      known = false;  // evicted between the two calls: never pulled, as far as we know
    }
    if (known && last == -1) {
      pull_times->put(path, now);
      return 0;
    }
    if (known && now < last + kPullIntervalSeconds) return 0;
    pull_times->put(path, now);
  }

  // A folder made here and never listed has nothing on the service to pull yet.
  if (found && row.dirty_time != 0 && row.last_poll == 0) return 0;

  const bool foreground = !found || row.last_poll == 0;
  if (!foreground) {
    std::lock_guard lock(last_pulled_mutex);
    lastPulled = path.empty() ? "/" : path;
    lastPulledTime = now;
  }

  std::future<int> done =
      transfer_pool().enqueue([this, path, foreground] { return pull_task(path, foreground); });
  if (!foreground) return 0;

  // The caller lists the folder from the store next: a listing that failed must not show up
  // as an empty folder, and the folder stays one that was never listed (so its next pull is
  // waited for again).
  if (done.get() != 0) return -1;
  store->update_last_poll(path);
  return 0;
}

int Repo::look_up_one(const std::string& key) {
  if (!connection || connection->authorized.load() == 0 || fmfs_online.load() == 0) return -1;
  if (!connection->can_lookup_item()) return -1;
  const size_t slash = key.rfind('/');
  if (slash == std::string::npos || slash + 1 >= key.size()) return -1;
  const std::string folder = key.substr(0, slash);
  const std::string name = key.substr(slash + 1);
  // Only a name the store holds no row for: a row deleted here or not yet stored stays as it is.
  if (store->get(key, "FILES").first) return -1;
  auto [found, row] = store->get(map_key(folder), "FILES");
  if (!found || row.isdir == 0 || row.last_poll != 0 || row.dirty_time != 0) return -1;
  {
    std::lock_guard lock(pull_mutex);
    int asked = 0;
    try {
      if (looked_up->exists(folder)) asked = looked_up->get(folder);
    } catch (const std::range_error&) {
      asked = 0;
    }
    if (asked >= kLookupsBeforeListing) return -1;
    looked_up->put(folder, asked + 1);
  }
  const std::string folder_id = folder.empty() || row.id.empty() ? "0" : row.id;
  RepoObject entry;
  bool there = false;
  try {
    connection->sleep_for_rate();
    if (!connection->lookup_item(folder, folder_id, name, entry, there).ok()) return -1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lookup of %s failed: %s\n", key.c_str(), e.what());
    return -1;
  }
  if (!there || entry.deleted == 1) return 0;
  // A row made here meanwhile comes first. A folder found this way is still one never listed. A name this mount moved or removed (the
  // queue confirmed it since the drive started) is not brought back by an answer that may still
  // show it as it was: it is not there until the folder is listed.
  const FilesDB::LookedUp kept =
      store->keep_looked_up(key, folder_id, entry, entry.isdir == 1 ? 0 : now_seconds(),
                            random_string(kGeneratedIdLength), 0,
                            [&] { return store->get(key, "LOCAL").first; });
  if (kept == FilesDB::LookedUp::changed_here) return 0;
  return 1;
}

int Repo::pull_task(const std::string& folder, bool foreground) {
  pull_times->put(folder, -1);
  const int result = real_pull(folder, foreground);
  int64_t stamp = 0;
  if (result == 0) stamp = now_seconds() + (folder.empty() ? kRootExtraSeconds : 0);
  pull_times->put(folder, stamp);

  // Package folders ("name.app" and the like) are left alone by the reload.
  if (!foreground && folder.find('.') == std::string::npos) {
    std::lock_guard lock(reload_mutex);
    if (reload_pending.insert(folder).second) reload_queue.push_back(folder);
  }
  return result;
}

int Repo::real_pull(const std::string& folder, bool foreground) {
  if (!connection) return -1;
  auto [found, row] = store->get_repo_object(map_key(folder));
  const std::string folder_id = found ? row.id : std::string();

  if (folder.empty()) {
    // The top folder as the drive's start-up check just read it: the rows the queue changed
    // since the check stay as they are.
    std::vector<RepoObject> listing;
    if (checked_ticket && connection->take_checked_listing(listing)) {
      store->update_dir(folder, listing, *checked_ticket);
      return 0;
    }
  }
  for (int attempt = 1; attempt <= kPullAttempts; ++attempt) {
    if (fmfs_online.load() == 0) return -1;
    try {
      connection->sleep_for_rate();
      std::vector<RepoObject> listing;
      const uint64_t ticket = store->listing_ticket();
      ConnectionResult result = connection->listdir(folder, folder_id, listing);
      if (result.kind == result_kind::success) {
        connection->reset_sleep();
        store->update_dir(folder, listing, ticket);
        return 0;
      }
      if (result.kind == result_kind::rate_limited) {
        if (!foreground) {
          // The folder is shown from the store; the service asked us to slow down.
          el::Loggers::getLogger("http")->info("return out");
          return 0;
        }
        connection->back_off(attempt);
        continue;
      }
      if (connection->option("type") != "webdav" && attempt < kPullAttempts) {
        std::this_thread::sleep_for(kRetryPause);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "real_pull Real_pull exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "Exception while pulling %s\n", folder.c_str());
    }
  }
  return -1;
}

void Repo::trigger_reload(const std::string& folder) {
  const std::string scratch = mount_path + folder + "/. ";
  el::Loggers::getLogger("http")->info("reload path: " + scratch);
  // Creating and removing an entry changes the folder, which the file manager notices.
  if (::mkdir(scratch.c_str(), 0755) == 0) ::rmdir(scratch.c_str());
}

void Repo::process_reload_queue() {
  for (;;) {
    std::lock_guard lock(reload_mutex);
    if (reload_queue.empty()) return;
    std::string folder = std::move(reload_queue.front());
    reload_queue.pop_front();
    reload_pending.erase(folder);
    trigger_reload(folder);
  }
}

void Repo::background_thread() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    process_reload_queue();
  }
}

void Repo::background_thread2() {
  while (store == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string folder;
    {
      std::lock_guard lock(last_pulled_mutex);
      if (lastPulled.empty() || lastPulledTime + 1 >= now_seconds()) continue;
      folder = lastPulled;
      lastPulled.clear();
    }
    if (folder == "/") folder.clear();
    std::thread([this, folder] {
      pull_times->put(folder, -1);
      const int result = real_pull(folder, false);
      int64_t stamp = 0;
      if (result == 0) stamp = now_seconds() + (folder.empty() ? kRootExtraSeconds : 0);
      pull_times->put(folder, stamp);
      if (folder.find('.') == std::string::npos) {
        std::lock_guard lock(reload_mutex);
        reload_queue.push_back(folder);
      }
    }).detach();
  }
}

void Repo::start_threads() {
  reload_thread = std::thread(&Repo::background_thread, this);
  reload_thread.detach();
  repull_thread = std::thread(&Repo::background_thread2, this);
  repull_thread.detach();
}

}  // namespace fm
