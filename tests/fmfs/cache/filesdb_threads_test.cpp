// Many threads on one store: every table read and written at once, listings merged inside
// transactions meanwhile, and afterwards every item-map entry matches its row.
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "cache/FilesDB.h"
#include "store_fixture.h"

namespace fmtest {
namespace {

// Eight threads running for ten seconds give each kind of operation many runs; the test takes at
// least kRunTime.
constexpr int kThreads = 8;
constexpr auto kRunTime = std::chrono::seconds(10);
const char* const kTables[] = {"FILES", "LOCAL", "REMOTE"};

// Writes an item as a row of the table reads back through query(): the sixteen columns in table
// order joined by '|', with dirty_time and last_poll cut to 32 bits first.
std::string stored_form(const std::string& path, const fm::RepoObject& ro) {
  return path + "|" + std::to_string(ro.size) + "|" + std::to_string(ro.mtime) + "|" +
         std::to_string(ro.isdir) + "|" + std::to_string(static_cast<int32_t>(ro.dirty_time)) +
         "|" + ro.id + "|" + std::to_string(static_cast<int32_t>(ro.last_poll)) + "|" +
         ro.operation + "|" + std::to_string(ro.cached_size) + "|" + ro.cache_file + "|" +
         std::to_string(ro.permissions) + "|" + std::to_string(ro.sync_state) + "|" +
         std::to_string(ro.symlink) + "|" + std::to_string(ro.deleted) + "|" + ro.parent_id +
         "|" + ro.etag;
}

class Threads : public StoreTest {};

TEST_F(Threads, EightThreadsOnAllTablesKeepMapsAndRowsTogether) {
  std::atomic<bool> stop{false};
  constexpr int kKinds = 10;
  std::array<std::atomic<long>, kKinds> operations{};
  // Each thread draws from its own generator, seeded with 1000 plus its number; four folders of
  // twenty names and fifty ids make threads meet on the same rows and ids often.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    while (!stop) {
      const std::string table = kTables[pick(3)];
      const std::string folder = "/d" + std::to_string(pick(4));
      const std::string path = folder + "/f" + std::to_string(pick(20));
      fm::RepoObject ro = item("f", "id" + std::to_string(pick(50)), pick(1000), 1000 + pick(100));
      ro.parent_id = "p" + std::to_string(pick(5));
      // One item in four carries dirty_time 7, so both dirty and clean rows get written.
      ro.dirty_time = pick(4) == 0 ? 7 : 0;
      const int kind = pick(kKinds);
      switch (kind) {
        case 0:
        case 1:
          store->put(path, ro, true, table);
          break;
        case 2:
          store->get(path, table);
          break;
        case 3:
          store->get_dir(folder, table);
          break;
        case 4:
          store->erase(path, table);
          break;
        case 5:
          store->get_by_id(ro.id, pick(2) == 0, table);
          break;
        case 6: {
          std::vector<fm::RepoObject> listing;
          for (int i = 0; i < 10; ++i) {
            listing.push_back(item("f" + std::to_string(pick(20)), "L" + std::to_string(i),
                                   pick(5), 1000));
          }
          store->update_dir(folder, listing);
          break;
        }
        case 7:
          // The target folder may be the source itself; such renames are refused with a message on
          // standard error, which is captured and dropped.
          store->rename_dir(folder, "/d" + std::to_string(pick(4)), table);
          break;
        case 8:
          store->update_temp_id(ro.id, "id" + std::to_string(pick(50)), table);
          break;
        case 9:
          store->get_operations("remote_delete", 100, "desc");
          store->usage();
          store->cache_used();
          break;
      }
      ++operations[static_cast<size_t>(kind)];
    }
  };

  testing::internal::CaptureStderr();  // refused self-renames say so
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, 1000u + i);
  std::this_thread::sleep_for(kRunTime);
  stop = true;
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  // Every kind must have run at least once, so the mix really reached each case of the switch.
  for (int kind = 0; kind < kKinds; ++kind) {
    EXPECT_GT(operations[static_cast<size_t>(kind)].load(), 0) << "operation " << kind;
  }

  // Every map entry is its row: read the rows through a connection of our own.
  for (const char* table : kTables) {
    std::map<std::string, fm::RepoObject>& map = std::string(table) == "FILES" ? store->files_map
                                                 : std::string(table) == "LOCAL" ? store->local_map
                                                                                 : store->remote_map;
    size_t compared = 0;
    for (const auto& [key, ro] : map) {
      // The root is mapped under both "" and "/", and only "" is its stored path.
      if (key == "/" && std::string(table) == "FILES") continue;  // the root's second key
      // Paths are built only from /dN/fN parts, so wrapping them in quotes in the query text is
      // enough.
      auto rows = query(db_file(), std::string("select * from ") + table + " where path = '" +
                                       key + "'");
      ASSERT_EQ(rows.size(), 1u) << table << " " << key;
      EXPECT_EQ(rows[0], stored_form(key, ro)) << table;
      ++compared;
    }
    // At least one entry per table was compared, so an empty map cannot pass unnoticed.
    EXPECT_GT(compared, 0u) << table;
  }
}

}  // namespace
}  // namespace fmtest
