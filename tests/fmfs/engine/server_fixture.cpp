/*
 * Test support for the drive message server: a process-long keep list, a locked activity log fed
 * by the engine's callback, an in-memory backend keyed by path, and the ServerTest fixture.
 * FakeDrive's methods work on one map of paths to nodes under its mutex, and scripted result kinds
 * make chosen operations fail before the tree is touched. ServerTest::SetUp builds the store and
 * server over a FakeDrive, runs the server loop on a thread, and waits for its port before making
 * the two clients. stop_server and drop_extension each add one expected port invalidation, and
 * TearDown waits for that many beyond the count seen at SetUp.
 */
#include "server_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "connection/utils.h"
#include "engine/fmfs_lib.h"
#include "platform/message_port.h"

namespace fmtest {

namespace {

// Returns the text before the last slash: "/a/b" gives "/a", while "/a" and a path without any
// slash both give the empty text, so top-level items are children of the empty path.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// For a path without a slash, rfind's npos plus one wraps to 0, so the whole path is its own name;
// "/a/b" gives "b".
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::mutex activity_mutex;
std::vector<std::string>& activity_log() {
  // Allocated and never deleted, so a callback that runs while the process ends still finds the
  // vector.
  static auto* log = new std::vector<std::string>;
  return *log;
}

// Objects that live as long as the process (reachable from here, so no leak is reported).
std::vector<const void*>& kept() {
  static auto* objects = new std::vector<const void*>;
  return *objects;
}

// Builds the string from pointer and length, so the text need not end in a NUL; the mutex orders
// concurrent callbacks against readers.
void record_activity(const char* text, unsigned long length) {
  std::lock_guard lock(activity_mutex);
  activity_log().emplace_back(text, length);
}

}  // namespace

void keep(const void* object) { kept().push_back(object); }

std::vector<std::string> activity() {
  std::lock_guard lock(activity_mutex);
  // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
  return activity_log();
}

void clear_activity() {
  std::lock_guard lock(activity_mutex);
  activity_log().clear();
}

// --- the fake service ---

void FakeDrive::add_file(const std::string& path, const std::string& data, const std::string& id) {
  std::lock_guard lock(mutex);
  Node& node = tree[path];
  node.ro.name = name_of(path);
  // An empty id makes the path the id.
  node.ro.id = id.empty() ? path : id;
  node.ro.size = static_cast<int64_t>(data.size());
  node.ro.mtime = 1600000000;
  node.ro.permissions = 0644;
  node.ro.isdir = 0;
  node.data = data;
}

void FakeDrive::add_folder(const std::string& path, const std::string& id) {
  std::lock_guard lock(mutex);
  // operator[] creates the node or reuses the one at that path, so adding again overwrites these
  // fields; a reused node keeps its data and size.
  Node& node = tree[path];
  node.ro.name = name_of(path);
  node.ro.id = id.empty() ? path : id;
  node.ro.mtime = 1600000000;
  node.ro.permissions = 0755;
  node.ro.isdir = 1;
}

void FakeDrive::remove(const std::string& path) {
  std::lock_guard lock(mutex);
  tree.erase(path);
}

bool FakeDrive::has(const std::string& path) {
  std::lock_guard lock(mutex);
  return tree.count(path) != 0;
}

std::string FakeDrive::data(const std::string& path) {
  std::lock_guard lock(mutex);
  auto it = tree.find(path);
  return it == tree.end() ? "" : it->second.data;
}

fm::ConnectionResult FakeDrive::listdir(const std::string& path, const std::string&,
                                        std::vector<fm::RepoObject>& out) {
  // Counted and hooked before the lock is taken, so a before_list hook may call add_file or remove
  // without deadlock.
  ++listdir_calls;
  if (before_list) before_list(path);
  std::lock_guard lock(mutex);
  // A scripted kind fails the listing before any item is added to out.
  if (list_kind != fm::result_kind::success) {
    fm::ConnectionResult failed;
    failed.kind = list_kind;
    failed.message = "no listing";
    return failed;
  }
  for (const auto& [p, node] : tree) {
    // Only direct children match: listing "/a" returns "/a/b" but not "/a/b/c".
    if (parent_of(p) == path) out.push_back(node.ro);
  }
  return fm::ConnectionResultSuccess();
}

fm::ConnectionResult FakeDrive::download(const std::string& path, const std::string&, char* buffer,
                                         int64_t offset, int64_t length, int64_t, int& bytes_read) {
  std::lock_guard lock(mutex);
  // A call's index is its position in downloads, so download_kinds key 0 fails the first call;
  // failing calls are recorded too.
  const int call = static_cast<int>(downloads.size());
  downloads.emplace_back(offset, length);
  if (auto it = download_kinds.find(call); it != download_kinds.end()) {
    fm::ConnectionResult failed;
    failed.kind = it->second;
    bytes_read = 0;
    return failed;
  }
  auto it = tree.find(path);
  if (it == tree.end()) {
    fm::ConnectionResult missing;
    missing.kind = fm::result_kind::not_found;
    return missing;
  }
  const std::string& data = it->second.data;
  // Worked example: with 10 bytes of data, offset 4 and length 100 give min(100, 6) = 6; offset 12
  // gives -2, clamped to 0, and nothing is copied.
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(data.size()) - offset));
  if (n > 0) std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
  bytes_read = static_cast<int>(n);
  return fm::ConnectionResultSuccess();
}

fm::ConnectionResult FakeDrive::mkdir(const std::string& name, const std::string& parent, int mtime) {
  // Parent "/" gives "/name"; parent "/a" gives "/a/name".
  const std::string path = (parent == "/" ? "" : parent) + "/" + name;
  add_folder(path);
  // add_folder takes and releases the mutex itself, so locking only after it returns avoids
  // locking the non-recursive mutex twice.
  std::lock_guard lock(mutex);
  tree[path].ro.mtime = mtime;
  return fm::ConnectionResult(tree[path].ro);
}

fm::ConnectionResult FakeDrive::upload(const std::string& path, const std::string&,
                                       const std::string&, std::shared_ptr<fm::CacheFD> fd,
                                       std::atomic<bool>*) {
  // The hook runs before the scripted failure, so it sees failing uploads as well.
  if (before_upload) before_upload(path);
  if (upload_kind != fm::result_kind::success) {
    fm::ConnectionResult failed;
    failed.kind = upload_kind;
    return failed;
  }
  std::string data;
  {
    std::lock_guard handle(fd->mutex);
    data.resize(fd->size);
    // Reads the whole file from offset 0 under the handle's mutex; a failed or empty read leaves
    // the data empty, and a short read truncates it.
    ssize_t n = pread(static_cast<int>(fd->fd), data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string id;
  {
    std::lock_guard lock(mutex);
    auto it = tree.find(path);
    if (it != tree.end()) {
      id = it->second.ro.id;
    } else {
      // An existing path keeps its id across uploads; a new path gets "svc-<n>" only when
      // service_ids is set, and otherwise its path.
      id = service_ids ? "svc-" + std::to_string(next_id++) : path;
    }
  }
  // Called without the lock held, since add_file takes it.
  add_file(path, data, id);
  std::lock_guard lock(mutex);
  return fm::ConnectionResult(tree[path].ro);
}

fm::ConnectionResult FakeDrive::rename(const std::string& src_path, const std::string&,
                                       const std::string&, const std::string& dst_path,
                                       const std::string&, bool) {
  std::lock_guard lock(mutex);
  if (rename_kind != fm::result_kind::success) {
    fm::ConnectionResult failed;
    failed.kind = rename_kind;
    return failed;
  }
  std::map<std::string, Node> moved;
  for (auto it = tree.begin(); it != tree.end();) {
    // Matches the item and everything under it; the added slash keeps "/ab" from matching src
    // "/a".
    if (it->first == src_path || it->first.starts_with(src_path + "/")) {
      // Swaps the prefix: with src "/a" and dst "/b", "/a/x" becomes "/b/x".
      std::string to = dst_path + it->first.substr(src_path.size());
      Node node = it->second;
      node.ro.name = name_of(to);
      moved[to] = node;
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  // Moved nodes are collected apart and merged after the loop, so the loop never meets entries it
  // added; std::map::merge adds only paths not already in the tree.
  tree.merge(moved);
  return fm::ConnectionResult(tree[dst_path].ro);
}

fm::ConnectionResult FakeDrive::unlink(const std::string& path, const std::string&, bool) {
  std::lock_guard lock(mutex);
  // Recorded before any scripted failure, so failed unlinks appear in unlinked too.
  unlinked.push_back(path);
  if (auto it = unlink_kinds.find(path); it != unlink_kinds.end()) {
    fm::ConnectionResult failed;
    failed.kind = it->second;
    return failed;
  }
  // erase returns 0 when no node has that path.
  if (tree.erase(path) == 0) {
    fm::ConnectionResult missing;
    missing.kind = fm::result_kind::not_found;
    return missing;
  }
  return fm::ConnectionResultSuccess();
}

fm::ConnectionResult FakeDrive::searchBucket(const std::string& path, const std::string&,
                                             std::string& cursor, std::vector<fm::RepoObject>& out) {
  std::lock_guard lock(mutex);
  for (const auto& [p, node] : tree) {
    // Takes every node below path at any depth, each with its full path set; the query is ignored.
    if (p.starts_with(path + "/")) {
      fm::RepoObject ro = node.ro;
      ro.path = p;
      out.push_back(ro);
    }
  }
  // "done" is the cursor SearchBackend also sets after its last page, so this single call is the
  // whole search.
  cursor = "done";
  return fm::ConnectionResultSuccess();
}

// --- the store reader ---

// --- the fixture ---

void ServerTest::SetUp() {
  // Read before the server exists, so TearDown counts only the invalidations this test causes.
  invalidations_base = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
  // The engine's activity callback feeds record_activity; clearing drops any messages left by an
  // earlier test.
  setActivityCallback(&record_activity);
  clear_activity();
  temp = std::make_unique<TempDir>("server");
  dir = temp->path();
  engine_id = fm::random_string(12);
  drive = new FakeDrive;
  drive->options["type"] = "fake";
  drive->options["name"] = "Test Drive";
  drive->options["id"] = engine_id;
  store = new fm::FilesDB((dir / "drive").string(), (dir / "drive").string() + "/", "", drive,
                          drive->options);
  ASSERT_TRUE(store->is_open());
  server = new fm::Boldsync(store, drive);
  quit = new fm::QuitFlag;
  // Kept for the process instead of deleted, since queued work may still use them after the test.
  kept().insert(kept().end(), {drive, store, server, quit});
  // The id is captured by value for the thread.
  loop = std::thread([this, id = engine_id] {
    server->boldsync({{"id", id}, {"mountPath", (dir / "mnt").string()}}, quit);
  });
  // The port is served once the loop has made it.
  for (int i = 0; i < 500; ++i) {
    // Polls up to 500 times at 10 ms, about 5 s; the clients are made after that even if the port
    // never came.
    if (fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  extension = std::make_unique<ProtocolClient>(engine_id, "fmclient");
  app = std::make_unique<ProtocolClient>(engine_id, "fmuiclient");
}

void ServerTest::stop_server() {
  // A second call finds the thread already joined and changes nothing, so the expected count rises
  // only once.
  if (!loop.joinable()) return;
  quit->state = fm::QuitFlag::kStopRequested;
  loop.join();
  ++invalidations_expected;
}

void ServerTest::drop_extension() {
  extension.reset();
  // Closing the extension's port is one more invalidation the server will see.
  ++invalidations_expected;
}

void ServerTest::TearDown() {
  // A server that is not stopped, and clients that stay, cause no callback after the test.
  if (loop.joinable()) loop.detach();
  keep(extension.release());
  keep(app.release());
  for (int i = 0; i < 500; ++i) {
    const int seen = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
    // Waits up to 5 s until the invalidations since SetUp reach the expected count; a test that
    // caused none passes at once.
    if (seen - invalidations_base >= invalidations_expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ServerTest::rows(const std::string& table) {
  // SQLite's || concatenation gives "path=id"; the table name is pasted into the SQL text as
  // given.
  return query(db_file(), "select path || '=' || id from " + table + " order by path");
}

}  // namespace fmtest
