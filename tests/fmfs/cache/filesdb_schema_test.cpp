// The database file: its layout, the migration of older layouts, the root row, the row form
// and the content hash.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cctype>

#include "cache/FilesDB.h"
#include "store_fixture.h"

namespace fmtest {
namespace {

// Statements of a schema text with comments dropped and white space collapsed, sorted.
std::vector<std::string> statements(const std::string& text) {
  // Walks the text once: a block comment is skipped whole, a semicolon ends the statement being
  // built, and any run of white space becomes one space. The sqlite3 program's output and the
  // fixture therefore compare equal however each lays out its statements, and sorting makes their
  // order irrelevant.
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    // On a comment start, i moves to the star of the closing pair and then onto its slash, so the
    // loop's own increment resumes just past the comment; an unclosed comment ends the scan.
    if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i);
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == ';') {
      while (!current.empty() && current.back() == ' ') current.pop_back();
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      // No space is added at the start of a statement, since current is then empty, nor after
      // another space, so "a \n\t b" becomes "a b".
      if (!current.empty() && current.back() != ' ') current += ' ';
    } else {
      current += c;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Schema = StoreTest;

TEST_F(Schema, NewDatabaseHasExactlyTheStoredLayoutAndOneRootRow) {
  store.reset();  // the sqlite3 program reads the file on its own
  RunResult schema = run({"sqlite3", db_file().string(), ".schema"});
  ASSERT_EQ(schema.status, 0);
  std::string expected = read_file(source_dir() / "tests/fmfs/cache/fixtures/schema.sql");
  EXPECT_EQ(statements(schema.out), statements(expected));
  EXPECT_EQ(query(db_file(), "select count(*) from sqlite_master where type = 'view'"),
            std::vector<std::string>{"15"});
  // SQLite makes the indexes named sqlite_autoindex itself for PRIMARY KEY and UNIQUE constraints,
  // so only the six the layout declares are counted.
  EXPECT_EQ(query(db_file(), "select count(*) from sqlite_master where type = 'index' and "
                             "name not like 'sqlite_autoindex%'"),
            std::vector<std::string>{"6"});

  // quote() shows texts in quotes and NULL as NULL, so the expected row tells an empty text from a
  // missing value; the mtime only has to be within a minute of now, which prints as 1.
  auto root = query(db_file(), "select quote(path), size, isdir, dirty, quote(id), last_poll, "
                               "quote(operation), cached_size, quote(cache_file), permissions, "
                               "sync_state, symlink, deleted, quote(parent_id), quote(etag), "
                               "abs(mtime - strftime('%s', 'now')) < 60 from FILES");
  // The root is a directory (isdir 1) with an empty path and operation, id and parent_id both '0',
  // and permissions 493, which is 0755 in octal.
  EXPECT_EQ(root, std::vector<std::string>{"''|0|1|0|'0'|0|''|0|''|493|0|0|0|'0'|''|1"});
}

TEST_F(Schema, OpeningReportsEachStepAndLeavesAnExistingLayoutAlone) {
  store.reset();
  // A view that an existing database lacks is not created again: the script stops at its first
  // statement, which fails on a database that has the views.
  exec_sql(db_file(), "drop view remote_write; update FILES set mtime = 5 where path = '';"
                      "insert into LOCAL(path, id, parent_id, dirty) values('/l', 'L', '0', 9);"
                      "insert into PART_UPLOADS values('/b/big', 'U1')");
  // The script above drops one view, sets the root's mtime to 5 so that a rewrite shows, and adds
  // a LOCAL row with dirty 9 and an upload record; the open below must undo or keep each of these
  // as checked after it.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  open();
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // Columns the table already has are the normal case, not failures worth a line.
  EXPECT_EQ(err.find("column already added"), std::string::npos) << err;
  // Only these two lines reach standard output: no column-added line appears, because every column
  // is already there.
  EXPECT_EQ(out, "outstanding ops updated successfully\noutstanding ops updated successfully\n");
  EXPECT_TRUE(query(db_file(), "select name from sqlite_master where name = 'remote_write'").empty());
  EXPECT_EQ(query(db_file(), "select dirty from LOCAL"), std::vector<std::string>{"0"});
  // An upload an earlier run left unfinished stays recorded until the service drops it.
  EXPECT_EQ(store->part_uploads(), (std::vector<std::pair<std::string, std::string>>{{"/b/big", "U1"}}));
  // The root row is written again at every open.
  auto mtime = query(db_file(), "select mtime from FILES where path = ''");
  ASSERT_EQ(mtime.size(), 1u);
  EXPECT_GT(std::stol(mtime[0]), 5);
  // And the root is in the item map twice, as "" and as "/".
  EXPECT_EQ(store->files_map.count(""), 1u);
  EXPECT_EQ(store->files_map.count("/"), 1u);
}

TEST_F(Schema, OlderLayoutIsMigratedWithItsRowsKept) {
  store.reset();
  std::filesystem::remove(db_file());
  // A FILES table in the ten-column layout, with rows for the cases migration treats apart: an
  // empty id with operation write, a size of -1, and the operation write_streaming.
  exec_sql(db_file(),
           "CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir "
           "INTEGER,dirty INTEGER,id TEXT NOT NULL, last_poll INTEGER default 0, operation TEXT, "
           "cached_size INTEGER default 0, cache_file TEXT);"
           "insert into FILES values('/docs', 0, 10, 1, 0, 'd1', 7, '', 0, '');"
           "insert into FILES values('/docs/a.txt', 5, 11, 0, 0, 'a1', 0, '', 5, 'CACHEA');"
           "insert into FILES values('/docs/new.txt', 3, 12, 0, 99, '', 0, 'write', 3, 'C0FFEE');"
           "insert into FILES values('/docs/gone.txt', -1, 13, 0, 0, 'g1', 0, '', 0, '');"
           "insert into FILES values('/docs/big.bin', 9, 14, 0, 5, 'b1', 0, 'write_streaming', 0, 'B');");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  open();
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Each step prints its line, so the order of this expected text checks the order in which the
  // migrations run.
  EXPECT_EQ(out,
            "Permissions column added successfully\nsync_state column added successfully\n"
            "outstanding ops updated successfully\nSymlink column added successfully\n"
            "Deleted column added successfully\noutstanding ops updated successfully\n"
            "Parent column added successfully\nETag column added successfully\n"
            // The streamed upload that the last process did not finish is named.
            ":FERRYMOUNT_BACKGROUND_MESSAGE:/docs/big.bin - lost\n");

  std::vector<std::string> columns = query(db_file(), "select name from pragma_table_info('FILES')");
  EXPECT_EQ(columns, (std::vector<std::string>{"path", "size", "mtime", "isdir", "dirty", "id",
                                               "last_poll", "operation", "cached_size",
                                               "cache_file", "permissions", "sync_state",
                                               "symlink", "deleted", "parent_id", "etag"}));
  // Traced row by row: gone.txt, with size -1, now has deleted 1; new.txt, with an empty id, gets
  // the id __fytemp__ followed by its cache_file C0FFEE; and every migrated row has a NULL
  // parent_id.
  EXPECT_EQ(query(db_file(), "select path, size, mtime, id, last_poll, cache_file, deleted, "
                             "quote(parent_id) from FILES where path != '' order by path"),
            (std::vector<std::string>{
                "/docs|0|10|d1|7||0|NULL",
                "/docs/a.txt|5|11|a1|0|CACHEA|0|NULL",
                "/docs/big.bin|9|14|b1|0|B|0|NULL",
                "/docs/gone.txt|-1|13|g1|0||1|NULL",
                "/docs/new.txt|3|12|__fytemp__C0FFEE|0|C0FFEE|0|NULL",
            }));
  EXPECT_EQ(query(db_file(), "select count(*) from sqlite_master where type = 'view'"),
            std::vector<std::string>{"15"});
  // The store of an older version gains the record of unfinished uploads, and can write it.
  EXPECT_TRUE(store->part_uploads().empty());
  EXPECT_TRUE(store->record_part_upload("/docs/new.txt", "U2"));
  EXPECT_EQ(query(db_file(), "select path, upload_id from PART_UPLOADS"), std::vector<std::string>{"/docs/new.txt|U2"});
  store->forget_part_upload("/docs/new.txt", "U2");
  EXPECT_TRUE(store->part_uploads().empty());
  // NULL columns of migrated rows read as empty texts.
  auto [found, a] = store->get("/docs/a.txt", "FILES");
  ASSERT_TRUE(found);
  EXPECT_EQ(a.parent_id, "");
  EXPECT_EQ(a.etag, "");
  EXPECT_EQ(a.name, "a.txt");
  EXPECT_EQ(a.cached_size, 5);
  // A streamed upload that the last process did not finish is kept, parked as refused.
  auto [kept, big] = store->get("/docs/big.bin", "FILES");
  ASSERT_TRUE(kept);
  // The write_streaming row of the old table now has operation write_error and dirty_time -1, and
  // it is the only entry of refused_changes.
  EXPECT_EQ(big.operation, "write_error");
  EXPECT_EQ(big.dirty_time, -1);
  EXPECT_EQ(store->refused_changes(), std::vector<std::string>{"/docs/big.bin"});
}

TEST_F(Schema, DatabaseThatCannotBeOpenedFailsTheStoreNotTheProcess) {
  store.reset();
  std::filesystem::remove(db_file());
  // 4096 bytes of 'x' fill a page but lack SQLite's file header, so the open fails with the error
  // text checked below.
  fmtest::write_file(db_file(), std::string(4096, 'x'));  // not a database
  testing::internal::CaptureStderr();
  // The constructor reports the failure on standard error and leaves is_open false instead of
  // throwing; a throw here would fail the test.
  fm::FilesDB broken((dir / "drive").string(), cache_root(), "", &connection, {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(broken.is_open());
  EXPECT_NE(err.find("Can't open database: file is not a database"), std::string::npos) << err;
  fm::RepoObject ro = item("x", "1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(broken.put("/x", ro, true, "FILES"), -1);
  EXPECT_FALSE(broken.get("/x", "FILES").first);
  testing::internal::GetCapturedStderr();
}

TEST_F(Schema, RowFormReadsNamesRenameColumnsAndNulls) {
  add("FILES", "/a", "A", 1);
  add("FILES", "/a/b.txt", "B");
  add("LOCAL", "/z/b.txt", "B");
  // The row is inserted straight into the table with only three columns, so the rest are NULL, and
  // its path has no leading slash.
  exec_sql(db_file(), "insert into FILES(path, id, parent_id) values('plain', 'P', 'x')");

  // Reads rows through a connection of its own and hands each stepped statement to
  // ro_from_sqlite_row, which has to cope with whatever columns the query selects.
  auto read = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file().c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    std::vector<std::pair<std::string, fm::RepoObject>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(fm::FilesDB::ro_from_sqlite_row(stmt));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  };
  // local_rename pairs the LOCAL row /z/b.txt with the FILES row /a/b.txt, both of id B, and the
  // row form reads the latter into src_path; the view's NULL texts come back empty.
  auto rename = read("select * from local_rename");
  ASSERT_EQ(rename.size(), 1u);
  EXPECT_EQ(rename[0].first, "/z/b.txt");
  EXPECT_EQ(rename[0].second.name, "b.txt");
  EXPECT_EQ(rename[0].second.src_path, "/a/b.txt");
  EXPECT_EQ(rename[0].second.src_parent_id, "");
  EXPECT_EQ(rename[0].second.etag, "");

  auto plain = read("select * from FILES where path in ('plain', '')");
  ASSERT_EQ(plain.size(), 2u);
  for (auto& [key, ro] : plain) {
    if (ro.path.empty()) {
      // The root row's empty path is keyed as "/", while other paths, even one without a leading
      // slash, are keyed as stored.
      EXPECT_EQ(key, "/");
      EXPECT_EQ(ro.id, "0");
    } else {
      EXPECT_EQ(key, "plain");
      EXPECT_EQ(ro.name, "plain");
      EXPECT_EQ(ro.operation, "");  // NULL
      EXPECT_EQ(ro.cache_file, "");
    }
  }
}

TEST_F(Schema, ContentHashFollowsPathsSizesTimesAndKinds) {
  // Digest of nothing, for a table with only the root or none at all.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // With only the root in FILES, the hash is the SHA-256 of no input, so the root row adds nothing
  // to it; a missing table gives the same value.
  EXPECT_EQ(store->database_contents_hash("FILES"), empty);
  EXPECT_EQ(store->database_contents_hash("NOSUCH"), empty);

  fm::RepoObject a = item("a", "id1", 5, 100);
  store->put("/a", a, true, "FILES");
  const std::string base = store->database_contents_hash("FILES");
  // The row /a, size 5, mtime 100, a file, no link, not deleted hashes as "/a5100000".
  RunResult sum = run({"sha256sum"}, "/a5100000");
  // sha256sum prints the hex digest followed by a file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(base, sum.out.substr(0, 64));

  struct Change {
    const char* what;
    void (*apply)(fm::RepoObject&);
    bool changes_hash;
  };
  // Five changes to columns that stay out of the hash must leave it equal, and five to columns
  // inside it must change it.
  const Change changes[] = {
      {"id", [](fm::RepoObject& r) { r.id = "other"; }, false},
      {"parent", [](fm::RepoObject& r) { r.parent_id = "p"; }, false},
      {"permissions", [](fm::RepoObject& r) { r.permissions = 0444; }, false},
      {"etag", [](fm::RepoObject& r) { r.etag = "e"; }, false},
      {"cache", [](fm::RepoObject& r) { r.cache_file = "C"; r.cached_size = 5; }, false},
      {"size", [](fm::RepoObject& r) { r.size = 6; }, true},
      {"mtime", [](fm::RepoObject& r) { r.mtime = 101; }, true},
      {"isdir", [](fm::RepoObject& r) { r.isdir = 1; }, true},
      {"symlink", [](fm::RepoObject& r) { r.symlink = 1; }, true},
      {"deleted", [](fm::RepoObject& r) { r.deleted = 1; }, true},
  };
  for (const Change& change : changes) {
    fm::RepoObject changed = a;
    change.apply(changed);
    // Each change is written over /a, and /a is then written back as it was, so every case is
    // measured against the same base.
    store->put("/a", changed, true, "FILES");
    EXPECT_EQ(store->database_contents_hash("FILES") != base, change.changes_hash) << change.what;
    store->put("/a", a, true, "FILES");
  }
}

}  // namespace
}  // namespace fmtest
