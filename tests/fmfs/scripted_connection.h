// A backend held in memory for tests of the store, the transfer queue and the working copy:
// a tree of items by path, a log of every call (with the byte ranges of downloads), and
// answers forced per operation ("listdir", "download", "upload", "mkdir", "rename", "unlink")
// where a test needs a failure or a particular result. Ids are the paths unless id_addressed
// is set, then each item gets "id-N".
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/CacheFD.h"
#include "connection/Connection.h"

namespace fmtest {

class ScriptedConnection : public fm::Connection {
 public:
  struct Item {
    std::string id;
    bool isdir = false;
    std::string data;
    int64_t mtime = 1700000000;
  };
  struct Call {
    std::string op;    // the operation's name
    std::string path;  // the path (or name) it named
    std::string arg;   // a second path, the parent, or "offset+length" for downloads
  };

  explicit ScriptedConnection(bool id_addressed_ = false) {
    authorized = 1;
    id_addressed = id_addressed_ ? 1 : 0;
    items[""] = Item{root_object_id(), true, {}, 0};
  }

  // --- set-up ---
  // Gives every item an id of its own from now on ("id-N"), as id-addressed services do.
  void address_by_id() { id_addressed = 1; }
  void add_folder(const std::string& path) { put_item(path, true, {}); }
  void add_file(const std::string& path, const std::string& data) { put_item(path, false, data); }
  // The next call of op answers result instead of doing its work (in the order forced).
  void force(const std::string& op, fm::ConnectionResult result) {
    std::lock_guard<std::mutex> g(mutex);
    forced[op].push_back(std::move(result));
  }
  void force_status(const std::string& op, int status) { force(op, fm::failure_for_status(status)); }

  // --- inspection ---
  std::vector<Call> calls_of(const std::string& op) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Call> out;
    for (const Call& c : calls)
      if (op.empty() || c.op == op) out.push_back(c);
    return out;
  }
  bool has(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex);
    return items.count(path) != 0;
  }
  std::string data_of(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = items.find(path);
    return it == items.end() ? std::string() : it->second.data;
  }

  // --- pacing: counted; with instant_pacing no call waits ---
  void sleep_for_rate() override {
    rate_sleeps++;
    if (!instant_pacing) fm::Connection::sleep_for_rate();
  }
  void back_off(int retry) override {
    back_offs++;
    if (!instant_pacing) fm::Connection::back_off(retry);
  }
  void reset_sleep() override {
    sleep_resets++;
    fm::Connection::reset_sleep();
  }
  void bump_sleep_baseline() override {
    baseline_bumps++;
    if (!instant_pacing) fm::Connection::bump_sleep_baseline();
  }
  int64_t cache_max_filesize() override { return cache_max_filesize_answer; }
  int64_t cache_max_size() override { return cache_max_size_answer; }

  // --- the backend ---
  void ensure_authorization() override {}
  std::string root_object_id() override { return id_addressed ? "id-root" : ""; }
  std::pair<uint64_t, uint64_t> usage() override {
    usage_calls++;
    std::lock_guard<std::mutex> g(mutex);
    return usage_answer;
  }
  void close(const std::string&) override {}

  fm::ConnectionResult listdir(const std::string& path, const std::string& id,
                               std::vector<fm::RepoObject>& out) override {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back({"listdir", path, id});
    if (auto f = take_forced("listdir")) return *f;
    std::string folder = key(path);
    if (!items.count(folder)) return fm::failure_for_status(404);
    for (const auto& [p, item] : items) {
      if (p.empty() || parent_of(p) != folder) continue;
      out.push_back(row_for(p, item));
    }
    return fm::ConnectionResultSuccess();
  }

  fm::ConnectionResult download(const std::string& path, const std::string&, char* buffer,
                                int64_t offset, int64_t length, int64_t, int& bytes_read) override {
    std::unique_lock<std::mutex> g(mutex);
    calls.push_back({"download", path, std::to_string(offset) + "+" + std::to_string(length)});
    bytes_read = 0;
    if (auto f = take_forced("download")) return *f;
    auto it = items.find(key(path));
    if (it == items.end()) return fm::failure_for_status(404);
    const std::string& d = it->second.data;
    if (offset < static_cast<int64_t>(d.size())) {
      size_t n = std::min<size_t>(static_cast<size_t>(length), d.size() - static_cast<size_t>(offset));
      std::memcpy(buffer, d.data() + offset, n);
      bytes_read = static_cast<int>(n);
    }
    if (const std::function<void(int64_t)> hook = after_download) {
      g.unlock();  // a test may hold one download while others run
      hook(offset);
    }
    return fm::ConnectionResultSuccess();
  }

  fm::ConnectionResult mkdir(const std::string& name, const std::string& parent, int) override {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back({"mkdir", name, parent});
    if (auto f = take_forced("mkdir")) return *f;
    std::string path = join(parent_path_for(parent), name);
    Item& item = items[path];
    item.isdir = true;
    if (item.id.empty()) item.id = new_id(path);
    return fm::ConnectionResult(row_for(path, item));
  }

  fm::ConnectionResult upload(const std::string& path, const std::string& id,
                              const std::string& parent_id, std::shared_ptr<fm::CacheFD> fd,
                              std::atomic<bool>* cancel) override {
    if (during_upload) during_upload(path);
    std::string data;
    if (fd) {
      char chunk[65536];
      for (off_t at = 0;;) {
        ssize_t n = ::pread(fd->fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
        at += n;
      }
    }
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back({"upload", path, parent_id});
    if (cancel && cancel->load()) {
      fm::ConnectionResult stopped;
      stopped.kind = fm::result_kind::cancelled;
      stopped.message = "cancelled";
      return stopped;
    }
    if (auto f = take_forced("upload")) return *f;
    std::string p = key(path);
    Item& item = items[p];
    item.isdir = false;
    item.data = std::move(data);
    (void)id;
    if (item.id.empty()) item.id = new_id(p);
    return fm::ConnectionResult(row_for(p, item));
  }

  fm::ConnectionResult rename(const std::string& src_path, const std::string& id,
                              const std::string& src_parent_id, const std::string& dst_path,
                              const std::string& dst_parent_id, bool) override {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back({"rename", src_path, dst_path});
    (void)id;
    (void)src_parent_id;
    (void)dst_parent_id;
    if (auto f = take_forced("rename")) return *f;
    std::string from = key(src_path), to = key(dst_path);
    if (!items.count(from)) return fm::failure_for_status(404);
    std::map<std::string, Item> moved;
    for (auto it = items.begin(); it != items.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = items.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, item] : moved) items[p] = std::move(item);
    return fm::ConnectionResult(row_for(to, items[to]));
  }

  fm::ConnectionResult unlink(const std::string& path, const std::string& id, bool) override {
    std::lock_guard<std::mutex> g(mutex);
    calls.push_back({"unlink", path, id});
    if (auto f = take_forced("unlink")) return *f;
    std::string p = key(path);
    if (!items.count(p)) return fm::failure_for_status(404);
    for (auto it = items.begin(); it != items.end();)
      it = (it->first == p || it->first.rfind(p + "/", 0) == 0) ? items.erase(it) : std::next(it);
    return fm::ConnectionResultSuccess();
  }

  bool instant_pacing = false;
  std::atomic<int> rate_sleeps{0}, back_offs{0}, sleep_resets{0}, baseline_bumps{0};
  int64_t cache_max_filesize_answer = kDefaultCacheMaxFilesize;
  int64_t cache_max_size_answer = kDefaultCacheMaxSize;
  // Runs at the start of every upload, before the bytes are read (a writer racing the upload).
  std::function<void(const std::string& path)> during_upload;
  // Runs at the end of every download that succeeds, with the offset it started at.
  std::function<void(int64_t offset)> after_download;
  std::pair<uint64_t, uint64_t> usage_answer{1ull << 30, 2ull << 30};  // (available, total)
  std::atomic<int> usage_calls{0};
  std::mutex mutex;
  std::map<std::string, Item> items;  // by path; the root is ""
  std::vector<Call> calls;
  std::map<std::string, std::deque<fm::ConnectionResult>> forced;

 private:
  static std::string key(const std::string& path) { return path == "/" ? std::string() : path; }
  static std::string parent_of(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
  }
  std::string new_id(const std::string& path) {
    return id_addressed ? "id-" + std::to_string(++next_id) : path;
  }
  // The folder a mkdir's parent names: a path, or the id of a folder on id-addressed backends.
  std::string parent_path_for(const std::string& parent) {
    if (!id_addressed) return key(parent);
    for (const auto& [p, item] : items)
      if (item.id == parent) return p;
    return key(parent);
  }
  void put_item(const std::string& path, bool isdir, std::string data) {
    std::lock_guard<std::mutex> g(mutex);
    Item& item = items[key(path)];
    item.isdir = isdir;
    item.data = std::move(data);
    if (item.id.empty()) item.id = new_id(key(path));
  }
  fm::RepoObject row_for(const std::string& path, const Item& item) {
    fm::RepoObject ro;
    ro.name = path.substr(path.rfind('/') + 1);
    ro.id = item.id;
    ro.isdir = item.isdir ? 1 : 0;
    ro.size = static_cast<int64_t>(item.data.size());
    ro.mtime = static_cast<int32_t>(item.mtime);
    return ro;
  }
  std::unique_ptr<fm::ConnectionResult> take_forced(const std::string& op) {
    auto it = forced.find(op);
    if (it == forced.end() || it->second.empty()) return nullptr;
    auto r = std::make_unique<fm::ConnectionResult>(std::move(it->second.front()));
    it->second.pop_front();
    return r;
  }
  int next_id = 0;
};

}  // namespace fmtest
