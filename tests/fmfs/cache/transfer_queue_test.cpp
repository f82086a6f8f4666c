// The transfer queue: which entry is handed out when, what the worker reports, which names it
// never sends, and the map of transfers that may be cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "cache/FilesDBInternal.h"
#include "transfer_fixture.h"

namespace fmtest {
namespace {

using fm::filesdb::now_seconds;

class QueueTest : public TransferTest {};

TEST_F(QueueTest, DeletionsGoDeepestFirstAndSettleTimesHold) {
  const int64_t now = now_seconds();
  add("/A", "unlink", now - 3, "/A", {}, 1, 1);
  add("/A/b", "unlink", now - 3, "/A/b", {}, 0, 1);
  add("/c", "write", now - 3, "/c", "c");
  // A deletion goes alone: nothing else is handed out while it is on its way.
  EXPECT_EQ(store->get_next_ready().first, "/A/b");
  EXPECT_EQ(store->get_next_ready().first, "");
  store->mark_processed("/A/b");
  EXPECT_EQ(store->get_next_ready().first, "/A/b");  // still pending: handed out again
  store->mark_processed("/A/b");
  store->erase("/A/b", "FILES");
  EXPECT_EQ(store->get_next_ready().first, "/A");
  store->mark_processed("/A");
  store->erase("/A", "FILES");
  EXPECT_EQ(store->get_next_ready().first, "/c");
}

// Deletions that go as soon as they have rested, before they settle, go deepest first too: a
// folder's marker never leaves before what the folder holds.
TEST_F(QueueTest, RestedDeletionsGoDeepestFirst) {
  store->close_settle_ms = 0;
  const int64_t now = now_seconds();
  add("/A", "unlink", now, "/A", {}, 1, 1);
  add("/A/b", "unlink", now, "/A/b", {}, 0, 1);
  EXPECT_EQ(store->get_next_ready().first, "/A/b");
  store->mark_processed("/A/b");
  store->erase("/A/b", "FILES");
  EXPECT_EQ(store->get_next_ready().first, "/A");
}

TEST_F(QueueTest, UploadsGoSeveralAtOnceOtherChangesAlone) {
  const int64_t old = now_seconds() - 3;
  add("/a", "write", old, "/a", "a");
  add("/b", "write", old, "/b", "b");
  add("/c", "rename", old, "/c");
  add("/d", "write", old, "/d", "d");
  EXPECT_EQ(store->get_next_ready().first, "/a");
  EXPECT_EQ(store->get_next_ready().first, "/b");
  // The rename is next in order: it waits for the uploads on their way, and holds back the
  // upload behind it so that it is not passed over for ever.
  EXPECT_EQ(store->get_next_ready().first, "");
  auto done = [&](const std::string& path) {
    store->mark_processed(path);
    store->erase(path, "FILES");
  };
  done("/a");
  EXPECT_EQ(store->get_next_ready().first, "");
  done("/b");
  EXPECT_EQ(store->get_next_ready().first, "/c");
  EXPECT_EQ(store->get_next_ready().first, "");
  done("/c");
  EXPECT_EQ(store->get_next_ready().first, "/d");
}

// The drive's workers at once on many new files and a deletion: each file is sent once with
// its bytes, the deletion goes, and every row leaves the queue.
TEST_F(QueueTest, WorkersAtOnceSendEveryChangeOnce) {
  const int64_t old = now_seconds() - 3;
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) {
    add("/f" + std::to_string(i), "write", old, "__fytemp__" + std::to_string(i), "bytes " + std::to_string(i));
  }
  connection.add_file("/gone", "g");
  add("/gone", "unlink", old, "/gone", {}, 0, 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < fm::FilesDB::kTransferWorkers; ++w) {
    workers.emplace_back([&] {
      while (!stop) {
        if (!store->work_next()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  const bool drained = eventually([&] { return store->changes_to_send() == 0; }, std::chrono::seconds(60));
  stop = true;
  for (std::thread& t : workers) t.join();
  ASSERT_TRUE(drained);
  EXPECT_EQ(connection.calls_of("upload").size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(connection.data_of("/f" + std::to_string(i)), "bytes " + std::to_string(i));
  }
  EXPECT_FALSE(connection.has("/gone"));
  EXPECT_FALSE(row("/gone").first);
}

TEST_F(QueueTest, ClosedFilesGoOnceRestedOpenOnesWaitForTheirWrites) {
  store->close_settle_ms = 3600 * 1000;
  add("/closed", "write", now_seconds() + 3600, "/closed", "bytes");  // closed just now
  EXPECT_EQ(store->get_next_ready().first, "");
  store->close_settle_ms = 0;
  // Open again: not sent while open, however long it rested closed before.
  const int fh = store->open_fd("/closed", false, false, false);
  ASSERT_GT(fh, 0);
  EXPECT_EQ(store->get_next_ready().first, "");
  store->release_data("/closed");
  EXPECT_EQ(store->get_next_ready().first, "/closed");

  // A child waits until its folder is made on the service.
  store->close_settle_ms = 0;
  add("/new", "write", now_seconds(), "__fytemp__new", {}, 1);
  add("/new/f", "write", now_seconds(), "__fytemp__f", "f");
  EXPECT_EQ(store->get_next_ready().first, "/new");
  EXPECT_EQ(store->get_next_ready().first, "");
}

// The workers' first wait, there for the changes of an earlier run, ends when a change is made
// in this run: a written file closed, or a rename or deletion recorded. A file only read, or
// one written but still open, leaves it running.
TEST_F(QueueTest, AChangeMadeNowEndsTheWorkersFirstWait) {
  struct Case {
    const char* what;
    bool ends;
    std::function<void(fm::FilesDB&, fm::RepoObject)> change;
  } cases[] = {
      {"read", false,
       [](fm::FilesDB& db, fm::RepoObject) {
         ASSERT_GT(db.open_fd("/f", false, false, false), 0);
         db.release_data("/f");
       }},
      {"written, still open", false,
       [](fm::FilesDB& db, fm::RepoObject f) {
         ASSERT_GT(db.open_fd("/f", false, false, false), 0);
         f.operation = "write";
         f.dirty_time = now_seconds();
         db.put("/f", f, true, "FILES");
       }},
      {"written and closed", true,
       [](fm::FilesDB& db, fm::RepoObject f) {
         ASSERT_GT(db.open_fd("/f", false, false, false), 0);
         f.operation = "write";
         f.dirty_time = now_seconds();
         db.put("/f", f, true, "FILES");
         db.release_data("/f");
       }},
      {"renamed", true,
       [](fm::FilesDB& db, fm::RepoObject f) {
         fm::RepoObject source = f;
         source.operation = "rename_src";
         source.deleted = 1;
         source.dirty_time = now_seconds();
         db.put("/f", source, true, "FILES");
         f.operation = "rename";
         f.dirty_time = now_seconds();
         db.put("/g", f, true, "FILES");
       }},
      {"deleted", true,
       [](fm::FilesDB& db, fm::RepoObject f) {
         f.operation = "unlink";
         f.deleted = 1;
         f.dirty_time = now_seconds();
         db.put("/f", f, true, "FILES");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open();
    store->worker_first_wait_ms = 60 * 1000;
    const fm::RepoObject f = add("/f", "", 0, "/f", "old");
    std::future<void> waited = std::async(std::launch::async, [&] { store->first_wait(); });
    c.change(*store, f);
    if (c.ends) {
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    } else {
      EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      // A deletion ends it, before the next case's store replaces this one.
      fm::RepoObject done = f;
      done.operation = "unlink";
      done.deleted = 1;
      done.dirty_time = now_seconds();
      store->release_data("/f");
      store->put("/f", done, true, "FILES");
      waited.wait();
    }
  }
}

// A rename rests only a moment before it goes, however long closed files rest.
TEST_F(QueueTest, ARenameRestsOnlyBriefly) {
  store->close_settle_ms = 3600 * 1000;
  const int64_t now = now_seconds();
  add("/closed", "write", now + 3600, "/closed", "bytes");  // closed just now
  add("/moved", "rename", now, "/moved");
  EXPECT_EQ(store->get_next_ready().first, "");  // both found just now
  const auto start = std::chrono::steady_clock::now();
  std::string next;
  while (next.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    next = store->get_next_ready().first;
  }
  EXPECT_EQ(next, "/moved");
  store->mark_processed("/moved");
  store->erase("/moved", "FILES");
  EXPECT_EQ(store->get_next_ready().first, "");
}

TEST_F(QueueTest, ReadinessByKind) {
  const int64_t now = now_seconds();
  struct Case {
    const char* path;
    const char* operation;
    int64_t dirty;
    int32_t sync_state;
    bool ready;
    bool counted;
  } cases[] = {
      {"/settling", "write", now - 1, 0, false, false},
      {"/settled", "write", now - 3, 0, true, true},
      {"/delete-settling", "unlink", now - 1, 0, false, false},
      {"/pinned", "", 0, 1, true, true},
      {"/rename-src", "rename_src", now - 10, 0, false, true},
      {"/streaming", "write_streaming", now - 10, 0, false, true},
      {"/refused", "write_error", -1, 0, false, false},
      {"/clean", "", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    open();
    fm::RepoObject ro = add(c.path, c.operation, c.dirty, c.path, {}, 0, c.operation == std::string("unlink"));
    ro.sync_state = c.sync_state;
    store->put(c.path, ro, true, "FILES");
    EXPECT_EQ(store->get_next_ready().first, c.ready ? c.path : "");
    EXPECT_EQ(store->get_next_ready_count(), c.counted ? 1 : 0);
    store->erase(c.path, "FILES");
  }

  // On SFTP a deletion settles a second sooner.
  connection.options["type"] = "sftp";
  open();
  add("/gone", "unlink", now - 2, "/gone", {}, 0, 1);
  EXPECT_EQ(store->get_next_ready().first, "/gone");

  store->mark_processed("/gone");
  store->erase("/gone", "FILES");
  // A pending write that has filled the cache limit goes at once.
  connection.cache_max_size_answer = 4;
  add("/big", "write", now, "/big", "12345");
  EXPECT_EQ(store->get_next_ready().first, "/big");
  connection.options["type"] = "webdav";
}

TEST_F(QueueTest, WorkerUploadsAfterSettlingAndReportsInOrder) {
  const auto start = std::chrono::steady_clock::now();
  add("/docs", "", 0, "/docs", {}, 1);
  add("/docs/a.txt", "write", now_seconds(), "/docs/a.txt__fytemp__x", "hello");
  connection.add_folder("/docs");

  while (connection.calls_of("upload").empty() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    if (!store->work_next()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(connection.calls_of("upload").size(), 1u);
  // Not before the change had rested since it was found closed.
  EXPECT_GE(waited, std::chrono::milliseconds(store->close_settle_ms));
  EXPECT_EQ(connection.data_of("/docs/a.txt"), "hello");
  EXPECT_FALSE(store->work_next());

  auto [found, sent] = row("/docs/a.txt");
  ASSERT_TRUE(found);
  EXPECT_EQ(sent.dirty_time, 0);
  EXPECT_EQ(sent.operation, "");
  EXPECT_EQ(sent.id, "/docs/a.txt");

  // Idle polls before the change report nothing; the first report is the start.
  EXPECT_EQ(prompts(), (std::vector<std::string>{
                           "FERRYMOUNT_ACTIVE",
                           "FERRYMOUNT_STATUS:Uploading a.txt (1 items remaining)",
                           "FERRYMOUNT_INACTIVE",
                           "FERRYMOUNT_STATUS:Up to date",
                       }));
  EXPECT_EQ(shell(), (std::vector<std::string>{
                         R"(progressProcessing {"operation":"Uploading","path":"/docs/a.txt"})",
                         R"(progressItemsRemaining {"itemsRemaining":1})",
                         R"(setFileIcons {"/mnt/drive/docs/a.txt":3})",
                         R"(setFileIcons {"/mnt/drive/docs/a.txt":1})",
                         R"(progressProcessed {"path":"/docs/a.txt"})",
                         R"(progressItemsRemaining {"itemsRemaining":0})",
                     }));
}

TEST_F(QueueTest, ExcludedNamesAreNeverSent) {
  const int64_t old = now_seconds() - 10;
  add("/x", "", 0, "/x", {}, 1);
  add("/x/Thumbs.db", "write", old, "/x/Thumbs.db", "t");
  add("/x/.DS_Store", "unlink", old, "/x/.DS_Store", {}, 0, 1);
  add("/x/Book1.xlsx.sb-5f3a", "write", old, "tmp__fytemp__1", {}, 1);
  add("/x/Saved.docx.sb-1", "write", old, "/x/Saved.docx.sb-1", {}, 1);  // known to the service
  add("/x/Report.pptx.tmp", "write", old, "/x/Report.pptx.tmp", "file, not folder");
  add("/x/~lock.laccdb", "write", old, "/x/~lock.laccdb", "l");
  add("/x/thumbs2/Thumbs.db", "rename", old, "/old/Thumbs.db");
  add("/old/Thumbs.db", "rename_src", old, "/old/Thumbs.db");
  connection.add_file("/old/Thumbs.db", "t");
  connection.add_folder("/x");
  connection.add_folder("/x/thumbs2");

  while (store->work_next()) {
  }
  std::vector<std::string> sent;
  for (const auto& call : connection.calls_of("")) sent.push_back(call.op + " " + call.path);
  EXPECT_EQ(sent, (std::vector<std::string>{"upload /x/Report.pptx.tmp", "mkdir Saved.docx.sb-1",
                                            "rename /old/Thumbs.db"}));
  EXPECT_FALSE(row("/x/.DS_Store").first);
  auto [found, thumbs] = row("/x/Thumbs.db");
  ASSERT_TRUE(found);
  EXPECT_EQ(thumbs.dirty_time, 0);
  EXPECT_EQ(thumbs.operation, "");
  EXPECT_EQ(row("/x/Book1.xlsx.sb-5f3a").second.operation, "");
}

TEST_F(QueueTest, EntriesNothingCanCarryDoNotBlockTheQueue) {
  const int64_t old = now_seconds() - 10;
  // A skipped name kept for offline use, and a deletion mark on a row that is not deleted.
  fm::RepoObject pinned = add("/Thumbs.db", "", 0, "/Thumbs.db");
  pinned.sync_state = 1;
  store->put("/Thumbs.db", pinned, true, "FILES");
  add("/odd", "unlink", old, "/odd", {}, 0, 0);
  // The root is kept under "" as well; a mark on it must not stall picks.
  fm::RepoObject root = row("").second;
  root.sync_state = 1;
  store->put("", root, true, "FILES");

  int worked = 0;
  while (store->work_next() && worked < 10) worked++;
  EXPECT_EQ(worked, 2);
  EXPECT_TRUE(connection.calls_of("").empty());
  EXPECT_EQ(prompts().back(), "FERRYMOUNT_STATUS:Up to date");
  EXPECT_TRUE(row("/odd").first);

  // Once the row asks for other work it is handed out again.
  fm::RepoObject odd = row("/odd").second;
  odd.deleted = 1;
  store->put("/odd", odd, true, "FILES");
  connection.add_file("/odd", "o");
  EXPECT_TRUE(store->work_next());
  EXPECT_FALSE(connection.has("/odd"));
  EXPECT_FALSE(row("/odd").first);
}

TEST_F(QueueTest, PendingRowsSurviveReopeningTheStore) {
  add("/keep.txt", "write", now_seconds() - 10, "/keep.txt", "persisted bytes");
  open();
  EXPECT_EQ(store->queue_depth(), 1);
  EXPECT_TRUE(store->work_next());
  EXPECT_EQ(connection.data_of("/keep.txt"), "persisted bytes");
  EXPECT_EQ(store->queue_depth(), 0);

  // load_dirty_map brings rows written behind the map's back into it.
  add("/late.txt", "write", 5, "/late.txt");
  store->files_map.erase("/late.txt");
  auto [any, rows] = store->load_dirty_map();
  EXPECT_TRUE(any);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/late.txt");
  EXPECT_TRUE(store->files_map.count("/late.txt"));
}

// However a change comes into the store's map (a write the map alone holds yet, a row read
// back from the table by a lookup or with its folder's listing, a folder's deletion marking
// what it holds), the queue finds it; a row whose change is undone leaves it.
TEST_F(QueueTest, ChangesReachTheQueueHoweverTheirRowsComeIntoTheMap) {
  const int64_t old = now_seconds() - 3;
  fm::RepoObject held = add("/held", "", 0, "/held");
  held.operation = "write";
  held.dirty_time = old;
  store->put("/held", held, false, "FILES");
  for (const std::string path : {"/looked", "/f/listed"}) {
    fm::RepoObject r = add(path, "", 0, path);
    r.operation = "write";
    r.dirty_time = old;
    ASSERT_EQ(store->update(path, r, "FILES"), 1);  // the table only
    store->files_map.erase(path);
  }
  add("/d", "", 0, "/d", {}, 1);
  add("/d/x", "", 0, "/d/x");
  EXPECT_EQ(store->queue_depth(), 1);

  EXPECT_TRUE(row("/looked").first);
  store->listing("/f", nullptr);
  store->setDirUnlinkState("/d");
  EXPECT_EQ(store->queue_depth(), 5);
  EXPECT_EQ(store->changes_to_send(), 5);
  EXPECT_EQ(store->get_next_ready().first, "/f/listed");  // the deletions have not settled yet

  held.operation.clear();
  held.dirty_time = 0;
  store->put("/held", held, false, "FILES");
  EXPECT_EQ(store->queue_depth(), 4);
}

TEST_F(QueueTest, CancellingATransferSetsItsFlagOnce) {
  std::atomic<bool> flag{false};
  EXPECT_FALSE(store->cancel_active_request("abc"));
  store->insert_active_request("abc", &flag);
  EXPECT_EQ(store->is_active_request("abc"), 1);
  EXPECT_TRUE(store->cancel_active_request("abc"));
  EXPECT_TRUE(flag.load());
  EXPECT_FALSE(store->cancel_active_request("abc"));
  EXPECT_EQ(store->is_active_request("abc"), 0);
}

TEST_F(QueueTest, UploadCancelledMidwayStaysQueued) {
  fm::RepoObject ro = add("/c.txt", "write", now_seconds() - 10, "/c.txt", "data");
  connection.during_upload = [&](const std::string&) {
    EXPECT_TRUE(store->cancel_active_request(ro.cache_file));
  };
  EXPECT_EQ(store->op_process_upload(ro, "/c.txt"), 0);
  EXPECT_FALSE(connection.has("/c.txt"));
  EXPECT_EQ(row("/c.txt").second.operation, "write");
  EXPECT_EQ(cached_bytes("/c.txt"), "data");
}

}  // namespace
}  // namespace fmtest
