/*
 * Installs process-wide hooks before each test. The prompt callback and the shell sender both
 * append to file-scope logs under one mutex, and the Nativity instance is published through
 * fm::nativity. TearDown undoes these in reverse order, store first, so nothing the store does
 * while closing can reach a Nativity that has already been freed. add builds a FILES row and, when
 * given data, writes the bytes through the store's own handle so the cache file ends up where the
 * store looks for it.
 */
#include "transfer_fixture.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "cache/FilesDBInternal.h"

namespace fmtest {
namespace {

// These live at file scope because the prompt callback is a plain function pointer with no context
// to hold a fixture. They outlive each test, which is why SetUp clears them.
std::mutex messages_mutex;
std::vector<std::string> prompt_log;
std::vector<std::string> shell_log;

void capture_prompt(const char* text, unsigned long length) {
  std::string line(text, length);
  const std::string key = "drive1:";
  // rfind(key, 0) == 0 is a prefix test, so "drive1:X" is logged as "X". The prefix matches the
  // drive id that SetUp gives Nativity and that open passes by default.
  if (line.rfind(key, 0) == 0) line = line.substr(key.size());
  std::lock_guard<std::mutex> lock(messages_mutex);
  prompt_log.push_back(line);
}

}  // namespace

void TransferTest::SetUp() {
  temp = std::make_unique<TempDir>("transfer");
  connection.instant_pacing = true;
  connection.options["type"] = "webdav";
  nativity = std::make_unique<fm::Nativity>("/mnt/drive", "drive1", nullptr, "");
  nativity->set_shell_sender([](const std::string& command, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(messages_mutex);
    shell_log.push_back(command + " " + value.dump());
  });
  fm::nativity.store(nativity.get());
  fm::set_prompt_callback(capture_prompt);
  // Clearing before open drops whatever a previous test left behind, while keeping anything the
  // new store sends during its own opening.
  clear_messages();
  open();
}

void TransferTest::TearDown() {
  store.reset();
  fm::set_prompt_callback(nullptr);
  fm::nativity.store(nullptr);
  nativity.reset();
  temp.reset();
}

void TransferTest::open(std::map<std::string, std::string> options) {
  store.reset();
  const std::string folder = (temp->path() / "drive").string();
  store = std::make_unique<fm::FilesDB>(folder, folder + "/", "/mnt/drive", &connection, options);
  ASSERT_TRUE(store->is_open());
  store->queue_enabled = true;
}

fm::RepoObject TransferTest::add(const std::string& path, const std::string& operation,
                                 int64_t dirty, const std::string& id, const std::string& data,
                                 int32_t isdir, int32_t deleted) {
  fm::RepoObject ro;
  ro.name = fm::filesdb::last_component(path);
  ro.id = id;
  ro.isdir = isdir;
  ro.deleted = deleted;
  ro.mtime = 1700000000;
  ro.permissions = isdir ? 0755 : 0644;
  ro.operation = operation;
  ro.dirty_time = dirty;
  // size is taken from data before the first put, so the row and the bytes written below agree.
  ro.size = static_cast<int64_t>(data.size());
  ro.path = path;
  EXPECT_GE(store->put(path, ro, true, "FILES"), 0) << path;
  if (!data.empty()) {
    // The data goes in through the store's open_fd and write_data at offset 0 rather than a direct
    // file write, so the cache file gets the name and location the store itself chooses.
    int fh = store->open_fd(path, true, false, false);
    EXPECT_GT(fh, 0) << path;
    auto fd = store->cache_fd_from_fh(static_cast<uint64_t>(fh));
    EXPECT_EQ(fd->write_data(data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    store->release_data(path);
    // The row is read again after release_data rather than reusing ro, so any change the release
    // made is kept and only cached_size is overwritten.
    ro = store->get(path, "FILES").second;
    ro.cached_size = static_cast<int64_t>(data.size());
    store->put(path, ro, true, "FILES");
  }
  // Returns the row as stored, so tests hand the operations the same values the queue would.
  return store->get(path, "FILES").second;
}

std::string TransferTest::cached_bytes(const std::string& path) {
  std::string file = store->cachefile_for_path(path);
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> TransferTest::prompts() {
  std::lock_guard<std::mutex> lock(messages_mutex);
  return prompt_log;
}

std::vector<std::string> TransferTest::shell() {
  std::lock_guard<std::mutex> lock(messages_mutex);
  return shell_log;
}

void TransferTest::clear_messages() {
  std::lock_guard<std::mutex> lock(messages_mutex);
  prompt_log.clear();
  shell_log.clear();
}

}  // namespace fmtest
