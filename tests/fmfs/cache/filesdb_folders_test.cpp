// Listing merges, change feeds, temporary ids, local deletions and pending operations.
#include "cache/FilesDB.h"
#include "store_fixture.h"

namespace fmtest {
namespace {

using Folders = StoreTest;

std::vector<fm::RepoObject> listing(std::initializer_list<fm::RepoObject> items) { return items; }

TEST_F(Folders, MergeKeepsPendingChangesAndDropsWhatTheServiceNoLongerLists) {
  fm::RepoObject docs = item("docs", "D", 0, 1000, 1);
  store->put("/docs", docs, true, "FILES");
  fm::RepoObject a = item("a.txt", "A", 1, 1000);
  fm::RepoObject b = item("b.txt", "B", 2, 1000);
  b.dirty_time = 1234;  // written locally, not yet sent
  b.operation = "write";
  fm::RepoObject c = item("c.txt", "C", 3, 1000);
  fm::RepoObject sub = item("sub", "S", 0, 1000, 1);
  store->put("/docs/a.txt", a, true, "FILES");
  store->put("/docs/b.txt", b, true, "FILES");
  store->put("/docs/c.txt", c, true, "FILES");
  store->put("/docs/sub", sub, true, "FILES");
  store->put("/docs/sub/inner", a, true, "FILES");
  store->put("/docsX/keep", a, true, "FILES");

  // The service now has a.txt (changed), b.txt (an older version) and d.txt.
  store->update_dir("/docs", listing({item("a.txt", "A", 10, 2000), item("b.txt", "B", 99, 500),
                                      item("d.txt", "N", 4, 3000)}));

  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/docs", "/docs/a.txt", "/docs/b.txt",
                                                      "/docs/d.txt", "/docs/sub/inner",
                                                      "/docsX/keep"}));
  EXPECT_EQ(query(db_file(), "select size, mtime, dirty, operation from FILES where path like "
                             "'/docs/_.txt' order by path"),
            (std::vector<std::string>{"10|2000|0|", "2|1000|1234|write", "4|3000|0|"}));
  // The item maps agree with the rows.
  EXPECT_EQ(store->files_map.count("/docs/c.txt"), 0u);
  EXPECT_EQ(store->files_map.count("/docs/sub"), 0u);
  EXPECT_EQ(store->files_map["/docs/a.txt"].size, 10);
  EXPECT_EQ(store->files_map["/docs/b.txt"].size, 2);
}

TEST_F(Folders, EmptyListingEmptiesTheFolderButKeepsLocalWork) {
  fm::RepoObject pending = item("p", "P");
  pending.dirty_time = 5;
  fm::RepoObject listed = item("x", "X");
  store->put("/f/x", listed, true, "FILES");
  store->put("/f/p", pending, true, "FILES");
  store->update_dir("/f", {});
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/f/p"}));
}

// A listing asked for before the queue settled a change may be merged after it: what the queue
// changed on the service's answer since (an upload, a deletion) stays as the queue left it, and
// so does an item whose change is on its way; a listing asked for later is merged in full.
TEST_F(Folders, ListingsOlderThanTheQueuesChangesDoNotUndoThem) {
  fm::RepoObject sent = item("sent", "S");
  fm::RepoObject gone = item("gone", "G");
  fm::RepoObject moving = item("moving", "M");
  for (auto* row : {&sent, &gone, &moving}) store->put("/q/" + row->name, *row, true, "FILES");
  const uint64_t ticket = store->listing_ticket();
  store->in_progress["/q/sent"] = sent;  // uploaded: its row stays, clean
  store->mark_processed("/q/sent");
  store->in_progress["/q/gone"] = gone;  // deleted on the service
  store->erase("/q/gone", "FILES");
  store->mark_processed("/q/gone");
  store->in_progress["/q/moving"] = moving;

  store->update_dir("/q", listing({item("gone", "G"), item("old", "O")}), ticket);
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/q/moving", "/q/old", "/q/sent"}));

  store->mark_processed("/q/moving");
  store->update_dir("/q", listing({item("gone", "G")}), store->listing_ticket());
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/q/gone"}));
}

// A folder removed here stays gone while the deletions of what it held are on their way, though
// its own deletion has reached the service, which lists it for the objects left; one with other
// work below it shows, and once the deletions are made a listing that shows the folder is believed.
TEST_F(Folders, AFolderRemovedHereStaysGoneWhileItsContentsAreDeleted) {
  fm::RepoObject doomed = item("a", "A");
  doomed.deleted = 1;
  doomed.operation = "unlink";
  doomed.dirty_time = 5;
  store->put("/r/gone/a", doomed, true, "FILES");
  fm::RepoObject written = item("b", "B");
  written.operation = "write";
  written.dirty_time = 5;
  store->put("/r/kept/b", written, true, "FILES");
  const auto service = [] { return listing({item("gone", "G", 0, 1000, 1), item("kept", "K", 0, 1000, 1)}); };

  store->update_dir("/r", service());
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/r/gone/a", "/r/kept", "/r/kept/b"}));
  store->erase("/r/gone/a", "FILES");
  store->update_dir("/r", service());
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/r/gone", "/r/kept", "/r/kept/b"}));
}

TEST_F(Folders, MergeKeepsCachedCopiesOnlyOfUnchangedItems) {
  struct Case {
    const char* what;
    int32_t preserves_mtime;
    int32_t listed_mtime;
    int64_t listed_size;
    int32_t stored_mtime_after;
    bool cache_kept;
  };
  const Case cases[] = {
      {"same", 1, 1000, 5, 1000, true},
      {"other time", 1, 1001, 5, 1001, false},
      {"other size", 1, 1000, 6, 1000, false},
      {"upload-time store, 20 s later", 0, 1020, 5, 1000, true},
      {"upload-time store, 30 s later", 0, 1030, 5, 1000, true},
      {"upload-time store, 40 s later", 0, 1040, 5, 1040, false},
      {"upload-time store, earlier", 0, 900, 5, 1000, true},
  };
  for (const Case& c : cases) {
    connection.preserves_mtime = c.preserves_mtime;
    fm::RepoObject stored = item("f", "F", 5, 1000);
    stored.cache_file = "CACHED";
    stored.cached_size = 5;
    stored.sync_state = 2;
    stored.last_poll = 77;
    store->put("/m/f", stored, true, "FILES");
    store->update_dir("/m", listing({item("f", "F", c.listed_size, c.listed_mtime)}));
    auto row = store->get_single_entry("/m/f", "FILES").second;
    EXPECT_EQ(row.mtime, c.stored_mtime_after) << c.what;
    EXPECT_EQ(row.cache_file, c.cache_kept ? "CACHED" : "") << c.what;
    EXPECT_EQ(row.cached_size, c.cache_kept ? 5 : 0) << c.what;
    EXPECT_EQ(row.sync_state, c.cache_kept ? 2 : 0) << c.what;
    EXPECT_EQ(row.last_poll, 77) << c.what;
  }
}

TEST_F(Folders, LockFilesOfTheListingMarkTheDocumentsTheyHold) {
  auto perms = [&](const std::string& path) {
    return store->get_single_entry(path, "FILES").second.permissions;
  };
  // A lock file from elsewhere: it and the documents it holds become read-only.
  fm::RepoObject other = item("other.txt", "O");
  other.permissions = 0;
  store->update_dir("/w", listing({item("report.docx", "R"), item("~$port.docx", "L"),
                                   item("ab.docx", "AB"), item("~$ab.docx", "L2"), other}));
  EXPECT_EQ(perms("/w/report.docx"), 0555);
  EXPECT_EQ(perms("/w/~$port.docx"), 0555);
  EXPECT_EQ(perms("/w/ab.docx"), 0555);
  EXPECT_EQ(perms("/w/other.txt"), 0755);

  // When the lock goes, the documents are writable again.
  store->update_dir("/w", listing({item("report.docx", "R"), item("ab.docx", "AB")}));
  EXPECT_EQ(perms("/w/report.docx"), 0755);

  // A lock taken on this machine (0444) marks nothing.
  fm::RepoObject mine = item("~$mine.docx", "M");
  mine.permissions = 0444;
  store->put("/v/~$mine.docx", mine, true, "FILES");
  store->update_dir("/v", listing({item("mine.docx", "MD"), item("~$mine.docx", "M")}));
  EXPECT_EQ(perms("/v/mine.docx"), 0755);
  EXPECT_EQ(perms("/v/~$mine.docx"), 0444);
}

TEST_F(Folders, TemporaryIdsAreReplacedInItemsAndChildren) {
  for (const char* table : {"FILES", "LOCAL"}) {
    fm::RepoObject folder = item("new", "__fytemp__ABC", 0, 1000, 1);
    fm::RepoObject child = item("c", "__fytemp__DEF");
    child.parent_id = "__fytemp__ABC";
    store->put("/new", folder, true, table);
    store->put("/new/c", child, true, table);
    store->put("/new/d", child, true, table);
    store->update_temp_id("__fytemp__ABC", "svc-1", table);
    EXPECT_EQ(query(db_file(), std::string("select path, id, parent_id from ") + table +
                                   " where path like '/new%' order by path"),
              (std::vector<std::string>{"/new|svc-1|", "/new/c|__fytemp__DEF|svc-1",
                                        "/new/d|__fytemp__DEF|svc-1"}))
        << table;
    auto& map = std::string(table) == "FILES" ? store->files_map : store->local_map;
    EXPECT_EQ(map["/new"].id, "svc-1");
    EXPECT_EQ(map["/new/c"].parent_id, "svc-1");
  }
}

TEST_F(Folders, DeletedItemsAreReadFromTheChangeViewNewestPathFirst) {
  for (const char* path : {"/d", "/d/x", "/d/y", "/kept"}) add("FILES", path, path);
  add("REMOTE", "/kept", "/kept");
  fm::RepoObject orphan = item("o", "O");
  orphan.parent_id = "__fytemp__P";  // inside a folder not yet created on the service
  store->put("/o", orphan, true, "FILES");
  auto deleted = store->get_operations("remote_delete", 10000, "desc");
  std::vector<std::string> got;
  for (auto& ro : deleted) got.push_back(ro.path);
  // The root row belongs to no listing: it is always "deleted remotely" in this view.
  EXPECT_EQ(got, (std::vector<std::string>{"/d/y", "/d/x", "/d", ""}));
  EXPECT_EQ(store->get_operations("remote_delete", 2, "asc").size(), 2u);
  // Names and order words outside the known views are refused, never run.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(store->get_operations("FILES where 1=1 --", 10, "desc").empty());
  EXPECT_TRUE(store->get_operations("remote_delete", 10, "desc; drop table FILES").empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(paths("FILES").size(), 6u);

  auto dirty = store->get_dirty_operations("select * from FILES where dirty > ? order by path", -1);
  EXPECT_EQ(dirty.size(), 6u);
}

TEST_F(Folders, LocalDeletionMarksTheRowAndItsMapEntry) {
  add("FILES", "/gone", "G");
  fm::RepoObject ro = store->get("/gone", "FILES").second;
  ro.name = "gone";
  EXPECT_EQ(store->unlink("/gone", ro), 0);
  auto row = store->get_single_entry("/gone", "FILES").second;
  EXPECT_EQ(row.deleted, 1);
  EXPECT_EQ(row.operation, "unlink");
  EXPECT_GT(row.dirty_time, 0);
  EXPECT_EQ(store->files_map["/gone"].last_poll, row.dirty_time);

  fm::RepoObject dot = item(". ", "DOT");
  add("FILES", "/. ", "DOT");
  EXPECT_EQ(store->unlink("/. ", dot), 0);
  EXPECT_EQ(store->get_single_entry("/. ", "FILES").second.deleted, 0);

  store->update_last_poll("/gone");
  EXPECT_EQ(store->files_map["/gone"].last_poll,
            store->get_single_entry("/gone", "FILES").second.last_poll);
}

TEST_F(Folders, RenamesArePairedByIdInTheMap) {
  fm::RepoObject to = item("new", "R");
  to.operation = "rename";
  fm::RepoObject from = item("old", "R");
  from.operation = "rename_src";
  store->put("/new", to, true, "FILES");
  store->put("/old", from, true, "FILES");
  EXPECT_EQ(store->get_rename("R").first, "/new");
  EXPECT_EQ(store->get_rename_src("R").first, "/old");
  EXPECT_EQ(store->get_rename("X").first, "");
}

TEST_F(Folders, ChangeFeedsMoveRenameAndDeleteByIdOrPath) {
  add("FILES", "/p", "P", 1);
  add("FILES", "/q", "Q", 1);
  fm::RepoObject f = item("f", "F");
  f.parent_id = "P";
  store->put("/p/f", f, true, "FILES");
  fm::RepoObject sub = item("sub", "SUB", 0, 1000, 1);
  sub.parent_id = "P";
  store->put("/p/sub", sub, true, "FILES");
  add("FILES", "/p/sub/x", "X");

  fm::RepoObject moved = item("f2", "F");
  moved.parent_id = "Q";
  fm::RepoObject renamed_dir = item("sub2", "SUB", 0, 1000, 1);  // parent taken from the row
  fm::RepoObject orphan = item("o", "O");
  orphan.parent_id = "NOPE";
  fm::RepoObject by_path = item("top", "/top");
  by_path.parent_id = "/";
  auto folders = store->process_changes({moved, renamed_dir, orphan, by_path});
  EXPECT_EQ(folders, (std::vector<std::string>{"/q", "/p", ""}));
  EXPECT_EQ(paths("FILES"), (std::vector<std::string>{"", "/p", "/p/sub2", "/p/sub2/x", "/q",
                                                      "/q/f2", "/top"}));
}

}  // namespace
}  // namespace fmtest
