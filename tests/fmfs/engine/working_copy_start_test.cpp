// The working copy's announcement of the drive cache folder, its queue start, and the pull-time cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/LRUCache.h"
#include "services/Nativity.h"
#include "support/test_support.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

// Shared by record and recorded, so the prompt callback can append on any thread while the test
// takes a copy under the same lock.
std::mutex mutex;
std::vector<std::string> messages;

// Checks that the callback's text is NUL-terminated exactly at length, then keeps just those
// length bytes.
void record(const char* text, unsigned long length) {
  EXPECT_EQ(text[length], '\0');
  std::lock_guard<std::mutex> lock(mutex);
  messages.emplace_back(text, length);
}

// Returns a copy taken under the lock, so the assertions compare a snapshot rather than the live
// vector.
std::vector<std::string> recorded() {
  std::lock_guard<std::mutex> lock(mutex);
  return messages;
}

TEST(WorkingCopy, AnnouncesItsCacheFolderAndMakesTheDataFolder) {
  fmtest::TempDir dir;
  const std::string folder = (dir / "s3-ID").string();
  {
    // messages is file-global, so anything left by an earlier test is dropped before this one
    // records.
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
  }
  set_prompt_callback(&record);
  Nativity channel("/m", "ID", nullptr, "");
  // The global pointer is set only while the store and working copy are built, and is cleared
  // before channel goes out of scope.
  nativity = &channel;
  FilesDB store(folder, folder + "/", "/m", nullptr, {{"id", "ID"}});
  WorkingCopy wc(folder, &store, {{"id", "ID"}});
  nativity = nullptr;
  set_prompt_callback(nullptr);
  // The one expected message is the drive id, the tag and the cache folder, joined by colons.
  EXPECT_EQ(recorded(), std::vector<std::string>{"ID:FERRYMOUNT_DATACACHE:" + folder});
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/data"));
  EXPECT_EQ(wc.data_root, folder + "/data");
  EXPECT_EQ(wc.statfs_time, 0);

  Repo repo(folder, "/m", &store);
  EXPECT_EQ(repo.connection, nullptr);
  EXPECT_EQ(repo.pull_times->capacity(), 2000u);
  EXPECT_EQ(repo.description(), "");
}

TEST(WorkingCopy, StartEnablesTheQueueUnlessSynchronous) {
  fmtest::TempDir dir;
  // std::map runs the cases in key order; only the exact "true" turns the queue off, and the check
  // is case-sensitive, so "TRUE", "" and a missing option all leave it on.
  const std::map<std::string, bool> cases{{"", true}, {"true", false}, {"false", true},
                                          {"TRUE", true}, {"<absent>", true}};
  int n = 0;
  for (const auto& [value, enabled] : cases) {
    std::map<std::string, std::string> options{{"id", "X"}};
    if (value != "<absent>") options["syncMkdir"] = value;
    // Each case gets its own folder (d0, d1, ...), so no two stores share files.
    const std::string folder = (dir / ("d" + std::to_string(n++))).string();
    FilesDB store(folder, folder + "/", "", nullptr, options);
    WorkingCopy wc(folder, &store, options);
    EXPECT_FALSE(store.queue_enabled.load());
    wc.start();
    EXPECT_EQ(store.queue_enabled.load(), enabled) << "syncMkdir=" << value;
  }
}

// After 2000 puts, reading /f0 makes it the most recent, so putting /f2000 evicts /f1, the oldest
// unread key; a get of an evicted key throws and leaves the size unchanged.
TEST(LRUCache, KeyReadJustBeforeOverflowSurvives) {
  LRUCache<std::string, int64_t> cache(2000);
  for (int i = 0; i < 2000; ++i) cache.put("/f" + std::to_string(i), i);
  EXPECT_EQ(cache.get("/f0"), 0);
  cache.put("/f2000", 2000);
  EXPECT_EQ(cache.size(), 2000u);
  EXPECT_TRUE(cache.exists("/f0"));
  EXPECT_FALSE(cache.exists("/f1"));
  EXPECT_THROW(cache.get("/f1"), std::range_error);
  EXPECT_EQ(cache.size(), 2000u);
}

}  // namespace
}  // namespace fm
