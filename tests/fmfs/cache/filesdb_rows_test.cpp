// Single rows and their item maps, settings, and exact folder matching.
#include <cstdint>
#include <tuple>

#include "cache/FilesDB.h"
#include "store_fixture.h"

namespace fmtest {
namespace {

using Rows = StoreTest;

TEST_F(Rows, PutInsertsUpdatesOrTouchesOnlyTheMap) {
  fm::RepoObject ro = item("b", "B", 7);
  ro.download_url = "https://example.invalid/b";  // kept in the map, never in the table
  EXPECT_EQ(store->put("/a/b", ro, true, "FILES"), 1);
  ro.size = 8;
  EXPECT_EQ(store->put("/a/b", ro, true, "FILES"), 0);
  // A row written without a path has its stored path in the map, as reading it back gives.
  EXPECT_EQ(store->files_map.at("/a/b").path, "/a/b");
  EXPECT_EQ(query(db_file(), "select size, quote(operation), quote(etag) from FILES where path = '/a/b'"),
            std::vector<std::string>{"8|''|''"});
  ro.size = 9;
  EXPECT_EQ(store->put("/a/b", ro, false, "FILES"), 0);
  EXPECT_EQ(query(db_file(), "select size from FILES where path = '/a/b'"),
            std::vector<std::string>{"8"});
  EXPECT_EQ(store->get("/a/b", "FILES").second.size, 9);
  EXPECT_EQ(store->get("/a/b", "FILES").second.download_url, "https://example.invalid/b");

  // Finder metadata is never stored; a name that merely starts like it is.
  EXPECT_EQ(store->put("/x/.DS_Store", ro, true, "FILES"), 0);
  EXPECT_EQ(store->files_map.count("/x/.DS_Store"), 0u);
  EXPECT_EQ(store->put("/x/.DS_Store.bak", ro, true, "FILES"), 1);

  // A table that does not exist fails and leaves the map alone, whatever the name holds.
  testing::internal::CaptureStderr();
  EXPECT_EQ(store->put("/n", ro, true, "NOSUCH"), -1);
  EXPECT_EQ(store->put("/n", ro, true, "FILES; drop table FILES; --"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to execute statement: no such table"), std::string::npos) << err;
  EXPECT_EQ(store->files_map.count("/n"), 0u);
  EXPECT_EQ(paths("FILES").size(), 3u);
}

TEST_F(Rows, GetFindsRowsThroughTheParentListing) {
  exec_sql(db_file(),
           "insert into LOCAL(path, id, parent_id, deleted) values('/a/b', 'B', 'A', 0);"
           "insert into LOCAL(path, id, parent_id, deleted) values('/a/e', 'E', 'A', 1);"
           "insert into LOCAL(path, id, parent_id, deleted) values('/a/c/d', 'D', 'C', 0);");
  // Not in the map yet: the listing of "/a" brings in every child, deleted ones included.
  auto [found, e] = store->get("/a/e", "LOCAL");
  EXPECT_TRUE(found);
  EXPECT_EQ(e.deleted, 1);
  EXPECT_EQ(store->local_map.count("/a/b"), 1u);
  EXPECT_EQ(store->local_map.count("/a/c/d"), 0u);

  auto [any, list] = store->get_dir("/a", "LOCAL");
  EXPECT_TRUE(any);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, ".");
  EXPECT_EQ(list[1].name, "..");
  EXPECT_EQ(list[1].isdir, 1);
  EXPECT_EQ(list[2].path, "/a/b");

  auto [none, dots] = store->get_dir("/a/c/d", "LOCAL");
  EXPECT_FALSE(none);
  EXPECT_EQ(dots.size(), 2u);
  EXPECT_FALSE(store->get("/a/zz", "LOCAL").first);

  // Visiting a folder hands over the rows get_dir lists, one at a time, and nothing else.
  for (const char* folder : {"/a", "/a/", "/a/c", "/a/c/d"}) {
    std::vector<std::string> listed, visited;
    auto [live, rows] = store->get_dir(folder, "LOCAL");
    for (size_t i = 2; i < rows.size(); ++i) listed.push_back(rows[i].path + "|" + rows[i].id);
    EXPECT_EQ(store->visit_dir(folder, "LOCAL",
                               [&](const fm::RepoObject& row) { visited.push_back(row.path + "|" + row.id); }),
              live)
        << folder;
    EXPECT_EQ(visited, listed) << folder;
  }
}

TEST_F(Rows, GetFindsFilesRowsWrittenAroundTheMap) {
  exec_sql(db_file(),
           "insert into FILES(path, id, parent_id, deleted) values('/q/b', 'B', 'Q', 0);"
           "insert into FILES(path, id, parent_id, deleted) values('/q/e', 'E', 'Q', 1);");
  struct Case {
    std::string path;
    bool found;
    std::string id;
  };
  const std::vector<Case> cases = {{"/q/b", true, "B"}, {"/q/e", true, "E"}, {"/q/zz", false, ""}, {"/", true, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto [found, row] = store->get(c.path, "FILES");
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(row.id, c.id);
  }
}

// Every field of an item, to compare two whole items.
auto fields(const fm::RepoObject& o) {
  return std::tie(o.name, o.id, o.parent_id, o.download_url, o.etag, o.mtime, o.atime, o.size, o.isdir,
                  o.symlink, o.deleted, o.sync_state, o.permissions, o.operation, o.src_parent_id, o.src_path,
                  o.dirty_time, o.last_poll, o.cache_file, o.cached_size, o.path);
}

TEST_F(Rows, ListingReplacesKeptEntriesWhole) {
  exec_sql(db_file(),
           "insert into FILES(path, id, parent_id, size, etag, deleted) values('/f/a', 'A', 'F', 5, 'e1', 0);"
           "insert into FILES(path, id, parent_id, size, deleted) values('/f/d', 'D', 'F', 6, 1);");
  // Entries kept from before, with fields the rows do not have and longer texts than theirs.
  for (const char* path : {"/f/a", "/f/d"}) {
    fm::RepoObject stale = item("stale-name-longer-than-any", "stale-id-longer-than-any", 99);
    stale.download_url = "https://example.invalid/stale";
    stale.src_path = "/somewhere/else";
    stale.src_parent_id = "S";
    stale.atime = 9;
    stale.operation = "write";
    stale.cache_file = "cache-file";
    stale.etag = "x";
    store->put(path, stale, false, "FILES");
  }
  auto [any, list] = store->get_dir("/f", "FILES");
  EXPECT_TRUE(any);
  ASSERT_EQ(list.size(), 3u);
  const auto a = store->get_single_entry("/f/a", "FILES").second;
  const auto d = store->get_single_entry("/f/d", "FILES").second;
  EXPECT_EQ(a.download_url, "");
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.etag, "e1");
  EXPECT_TRUE(fields(list[2]) == fields(a));
  EXPECT_TRUE(fields(store->files_map.at("/f/a")) == fields(a));
  EXPECT_TRUE(fields(store->files_map.at("/f/d")) == fields(d));
  EXPECT_EQ(store->files_map.at("/f/d").size, 6);
}

TEST_F(Rows, GetByIdAndSingleEntryReadTheTable) {
  add("REMOTE", "/r", "R1");
  exec_sql(db_file(), "insert into REMOTE(path, id, parent_id, deleted) values('/gone', 'G', '0', 1)");
  EXPECT_EQ(store->get_by_id("R1", false, "REMOTE").first, "/r");
  EXPECT_EQ(store->get_by_id("nope", false, "REMOTE").first, "_");
  EXPECT_EQ(store->get_by_id("G", false, "REMOTE").first, "_");
  EXPECT_EQ(store->get_by_id("G", true, "REMOTE").first, "/gone");
  EXPECT_EQ(store->get_by_id("0", false, "FILES").first, "/");
  EXPECT_TRUE(store->get_single_entry("/gone", "REMOTE").first);
  EXPECT_EQ(store->remote_map.count("/gone"), 0u);

  // erase drops row and map entry; a path without a row only loses its map entry.
  store->erase("/r", "REMOTE");
  EXPECT_EQ(store->remote_map.count("/r"), 0u);
  EXPECT_EQ(store->get_by_id("R1", false, "REMOTE").first, "_");
  fm::RepoObject only_map = item("m", "M");
  store->put("/m", only_map, false, "REMOTE");
  testing::internal::CaptureStderr();
  store->erase("/m", "REMOTE");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store->remote_map.count("/m"), 0u);
}

TEST_F(Rows, SettingsUsageAndCacheUse) {
  using Usage = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(store->usage(), Usage(UINT64_MAX, UINT64_MAX));
  store->update_usage({5, 100});
  EXPECT_EQ(store->usage(), Usage(5, 100));
  store->put_setting("quota", "200");
  EXPECT_EQ(store->get_setting("quota"), "200");
  EXPECT_EQ(store->get_setting("missing"), "");

  // The sum is taken at most every 500 ms; in between the last sum answers. The memo's time
  // is set here rather than waited for.
  fm::RepoObject cached = item("c", "C", 10);
  cached.cached_size = 10;
  cached.cache_file = "0123456789";
  store->put("/c", cached, true, "FILES");
  store->cache_used_checked_ms = 0;
  EXPECT_EQ(store->cache_used(), 10u);
  cached.cached_size = 20;
  store->put("/c", cached, true, "FILES");
  store->cache_used_checked_ms = INT64_MAX / 2;  // "just now"
  EXPECT_EQ(store->cache_used(), 10u);
  store->cache_used_checked_ms = 0;
  EXPECT_EQ(store->cache_used(), 20u);
}

// Rows /a/b, /A/c and /a_b/x, plus a deeper row and a neighbour whose name only starts like
// the folder's: every folder operation on "/a" reaches /a/b (and below) and nothing else.
class FolderMatching : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* table : {"FILES", "LOCAL", "REMOTE"}) {
      add(table, "/a", "a", 1);
      add(table, "/a/b", "ab", 1);
      add(table, "/a/b/deep", "abd");
      add(table, "/A/c", "Ac");
      add(table, "/a_b/x", "a_bx");
      add(table, "/a%/y", "apy");
      add(table, "/ab", "ab2");
    }
  }
  const std::vector<std::string> untouched = {"/A/c", "/a", "/a%/y", "/a_b/x", "/ab"};
};

TEST_F(FolderMatching, ListingsAreExactAndCaseSensitive) {
  for (const char* table : {"FILES", "LOCAL", "REMOTE"}) {
    auto [any, list] = store->get_dir("/a", table);
    ASSERT_EQ(list.size(), 3u) << table;
    EXPECT_EQ(list[2].path, "/a/b") << table;
    auto upper = store->get_dir("/A", table).second;
    ASSERT_EQ(upper.size(), 3u) << table;
    EXPECT_EQ(upper[2].path, "/A/c") << table;
    EXPECT_EQ(store->get_dir_names("/a", table), std::set<std::string>{"b"}) << table;
    EXPECT_EQ(store->get_dir_names("/a_", table), std::set<std::string>{}) << table;
  }
}

TEST_F(FolderMatching, EraseReachesOnlyTheSubtree) {
  store->erase_dir_contents("/a", "FILES", 0);
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/A/c", "/a", "/a%/y", "/a_b/x", "/ab"}));
  EXPECT_EQ(store->files_map.count("/a/b"), 0u);
  EXPECT_EQ(store->files_map.count("/A/c"), 1u);
  EXPECT_EQ(store->files_map.count("/a_b/x"), 1u);
}

TEST_F(FolderMatching, PinsAndDeletionMarksReachOnlyTheSubtree) {
  store->setSyncState("/a", true);
  EXPECT_EQ(query(db_file(), "select path from FILES where sync_state = 1 order by path"),
            (std::vector<std::string>{"/a", "/a/b", "/a/b/deep"}));
  store->setDirUnlinkState("/a");
  EXPECT_EQ(query(db_file(), "select path from FILES where deleted = 1 and operation = 'unlink' "
                             "order by path"),
            (std::vector<std::string>{"/a", "/a/b", "/a/b/deep"}));
  EXPECT_EQ(store->files_map["/A/c"].deleted, 0);
  EXPECT_EQ(store->files_map["/a/b"].operation, "unlink");
}

TEST_F(FolderMatching, RenameRewritesExactlyTheSubtreeOfTheNamedTable) {
  for (const char* table : {"REMOTE", "LOCAL", "FILES"}) {
    store->rename_dir("/a", "/z", table);
    std::vector<std::string> expected = {"/A/c", "/a", "/a%/y", "/a_b/x", "/ab", "/z/b",
                                         "/z/b/deep"};
    if (std::string(table) == "FILES") expected.insert(expected.begin(), "");
    EXPECT_EQ(paths(table), expected) << table;
  }
  // Map entries under the old prefix are dropped and come back from the table.
  EXPECT_EQ(store->files_map.count("/a/b"), 0u);
  EXPECT_EQ(store->get("/z/b/deep", "FILES").second.id, "abd");
}

TEST_F(FolderMatching, RenameOntoItselfOrIntoItselfKeepsEveryRow) {
  const auto before = paths("FILES");
  testing::internal::CaptureStderr();
  store->rename_dir("/a", "/a", "FILES");
  store->rename_dir("/a", "/a/b", "FILES");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(paths("FILES"), before);
}

}  // namespace
}  // namespace fmtest
