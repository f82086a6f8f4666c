// The transfer operations against the scripted backend: what each result kind does to the
// row, the cache file and the service, and how often each operation calls and paces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "cache/FilesDBInternal.h"
#include "cache/FilesDBTransfer.h"
#include "transfer_fixture.h"

namespace fmtest {
namespace {

using fm::filesdb::now_seconds;

class OpsTest : public TransferTest {
 protected:
  // Ten seconds in the past. A row left alone keeps this value, while a row pushed back gets a
  // dirty_time at or after now, so tests can tell the two apart.
  int64_t old = now_seconds() - 10;
};

// The parent folder still carries a temporary id with its own write pending. The expected result
// is 0 with no backend call, and the child's dirty time moves to now or later so that it waits.
TEST_F(OpsTest, UploadUnderAFolderNotYetCreatedWaits) {
  add("/new", "write", old, "new__fytemp__abc", {}, 1);
  fm::RepoObject ro = add("/new/f.txt", "write", old, "f__fytemp__abc", "x");
  EXPECT_EQ(store->op_process_upload(ro, "/new/f.txt"), 0);
  EXPECT_TRUE(connection.calls_of("").empty());
  auto r = row("/new/f.txt").second;
  EXPECT_EQ(r.operation, "write");
  EXPECT_GE(r.dirty_time, now_seconds());
}

TEST_F(OpsTest, WriteDuringUploadStaysQueuedUnderTheServiceId) {
  connection.address_by_id();
  fm::RepoObject ro = add("/f.txt", "write", old, "f__fytemp__abc", "first");
  // Simulates a local write that lands while the upload is in flight. The row must stay queued
  // with the newer dirty time (old + 5) and still take the id the service returned.
  connection.during_upload = [&](const std::string&) {
    fm::RepoObject now = row("/f.txt").second;
    now.dirty_time = old + 5;
    store->put("/f.txt", now, true, "FILES");
  };
  EXPECT_EQ(store->op_process_upload(ro, "/f.txt"), 0);
  auto r = row("/f.txt").second;
  EXPECT_EQ(r.operation, "write");
  EXPECT_EQ(r.dirty_time, old + 5);
  EXPECT_EQ(r.id, "id-1");
}

TEST_F(OpsTest, UploadRefusalsAndFailures) {
  struct Case {
    int status;
    int result;
    const char* operation;
    // Read through c.dirty ? c.dirty : old. With -1 the expected value is -1, which is truthy,
    // while 0 means old. For example, 423 expects -1 and 500 expects old.
    int64_t dirty;  // 0: as before
    const char* message;
    int uploads;
  } cases[] = {
      {423, 0, "write_error", -1, "FERRYMOUNT_BACKGROUND_MESSAGE:/f.txt - locked", 1},
      {403, 0, "write_error", -1, "FERRYMOUNT_BACKGROUND_MESSAGE:/f.txt", 1},
      {400, 0, "write_error", -1, "FERRYMOUNT_BACKGROUND_MESSAGE:/f.txt", 1},  // e.g. a name too long
      {500, -1, "write", 0, nullptr, 10},
      {429, -1, "write", 0, nullptr, 10},
  };
  // 423, 403 and 400 are given up on at once: one upload, write_error with dirty_time -1, and one
  // prompt, with the " - locked" suffix only for 423. 500 and 429 are tried ten times with ten
  // back-offs and one baseline bump, return -1 and leave the row as it was. In every case the
  // cached bytes survive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    connection.calls.clear();
    connection.back_offs = 0;
    connection.baseline_bumps = 0;
    clear_messages();
    fm::RepoObject ro = add("/f.txt", "write", old, "/f.txt", "precious");
    // Ten forced answers cover every retry, since forced answers are consumed in order.
    for (int i = 0; i < 10; i++) connection.force_status("upload", c.status);
    EXPECT_EQ(store->op_process_upload(ro, "/f.txt"), c.result);
    // Without this, a case that stops after one upload would leave nine forced answers for the
    // next case.
    connection.forced.clear();
    EXPECT_EQ(connection.calls_of("upload").size(), static_cast<size_t>(c.uploads));
    auto [found, r] = row("/f.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(r.operation, c.operation);
    EXPECT_EQ(r.dirty_time, c.dirty ? c.dirty : old);
    EXPECT_EQ(cached_bytes("/f.txt"), "precious");
    if (c.message) {
      EXPECT_EQ(prompts(), std::vector<std::string>{c.message});
    } else {
      EXPECT_EQ(connection.back_offs, 10);
      EXPECT_EQ(connection.baseline_bumps, 1);
    }
  }
}

// A 409 is expected to cost a second upload and one listing, after which the row adopts the
// service's id-1 and no longer has an operation pending.
TEST_F(OpsTest, UploadConflictAdoptsTheServiceItem) {
  connection.address_by_id();
  connection.add_file("/f.txt", "theirs");  // id-1
  fm::RepoObject ro = add("/f.txt", "write", old, "f__fytemp__abc", "ours");
  connection.force_status("upload", 409);
  EXPECT_EQ(store->op_process_upload(ro, "/f.txt"), 0);
  EXPECT_EQ(connection.calls_of("upload").size(), 2u);
  EXPECT_EQ(connection.calls_of("listdir").size(), 1u);
  auto r = row("/f.txt").second;
  EXPECT_EQ(r.id, "id-1");
  EXPECT_EQ(r.operation, "");
}

// If the cache file is missing, the result is -1 with no upload attempted, and the write stays
// queued.
TEST_F(OpsTest, UploadWithoutCacheFileFails) {
  fm::RepoObject ro = add("/none.txt", "write", old, "/none.txt");
  ro.cache_file = "missingfile";
  store->put("/none.txt", ro, true, "FILES");
  EXPECT_EQ(store->op_process_upload(ro, "/none.txt"), -1);
  EXPECT_TRUE(connection.calls_of("upload").empty());
  EXPECT_EQ(row("/none.txt").second.operation, "write");
}

// A cache_max_filesize_answer of 3 is below the 10 bytes stored. Unlike the 500 and 429 cases
// above, a single forced 503 here ends in write_error with a prompt, and the row is kept.
TEST_F(OpsTest, FailedStreamedUploadKeepsTheRow) {
  connection.cache_max_filesize_answer = 3;
  fm::RepoObject ro = add("/big.bin", "write", old, "/big.bin", "0123456789");
  connection.force_status("upload", 503);
  EXPECT_EQ(store->op_process_upload(ro, "/big.bin"), -1);
  auto [found, r] = row("/big.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(r.operation, "write_error");
  EXPECT_EQ(prompts(), std::vector<std::string>{"FERRYMOUNT_BACKGROUND_MESSAGE:/big.bin"});
}

TEST_F(OpsTest, DeletionOutcomes) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // forced answers, in order; then the backend's own
    bool on_service;
    int result;
    bool row_left;
    // 1 is a marker meaning "unchanged, still old", checked below. 0 is compared literally.
    int64_t dirty_after;
  } cases[] = {
      {"done", {}, true, 0, false, 0},
      {"already gone", {}, false, 0, false, 0},
      {"rate limited then done", {429, 503}, true, 0, false, 0},
      // Refused for good: the row shows the item as the service still has it.
      {"forbidden", {403}, true, -1, true, 0},
      {"unreachable ten times", {600, 600, 600, 600, 600, 600, 600, 600, 600, 600}, true, -1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection.calls.clear();
    connection.back_offs = 0;
    clear_messages();
    if (c.on_service) connection.add_file("/d.txt", "d");
    fm::RepoObject ro = add("/d.txt", "unlink", old, "/d.txt", {}, 0, 1);
    for (int s : c.statuses) connection.force_status("unlink", s);
    EXPECT_EQ(store->op_process_unlink(ro, "/d.txt"), c.result);
    // The service still holds the item exactly when the row is expected to stay.
    EXPECT_EQ(connection.has("/d.txt"), c.row_left);
    auto [found, r] = row("/d.txt");
    EXPECT_EQ(found, c.row_left);
    if (found) {
      EXPECT_EQ(r.dirty_time, c.dirty_after == 1 ? old : c.dirty_after);
    }
    // Two forced answers, 429 and then 503, mean two back-offs before the backend's own success.
    if (c.name == std::string("rate limited then done")) {
      EXPECT_EQ(connection.back_offs, 2);
    }
    // A refused deletion is asked only once. The row is restored as undeleted with no operation
    // and recorded in refused_changes, and it is not offered again by get_next_ready.
    if (c.name == std::string("forbidden")) {
      EXPECT_EQ(connection.calls_of("unlink").size(), 1u);
      EXPECT_EQ(prompts(), std::vector<std::string>{"FERRYMOUNT_BACKGROUND_MESSAGE:/d.txt - not deleted"});
      EXPECT_EQ(r.deleted, 0);
      EXPECT_EQ(r.operation, "");
      EXPECT_EQ(store->refused_changes(), std::vector<std::string>{"/d.txt"});
      EXPECT_EQ(store->get_next_ready().first, "");  // reported, not tried again and again
    }
    // Each case starts clean: no row, no service item and no leftover forced answers.
    store->erase("/d.txt", "FILES");
    connection.items.erase("/d.txt");
    connection.forced.clear();
  }

  // An item with a temporary id was never on the service, so deleting it needs no call and just
  // removes the row.
  fm::RepoObject local = add("/local.txt", "unlink", old, "l__fytemp__abc", {}, 0, 1);
  connection.calls.clear();
  EXPECT_EQ(store->op_process_unlink(local, "/local.txt"), 0);
  EXPECT_TRUE(connection.calls_of("").empty());
  EXPECT_FALSE(row("/local.txt").first);
}

TEST_F(OpsTest, FolderCreation) {
  connection.address_by_id();
  fm::RepoObject ro = add("/dir", "write", old, "d__fytemp__abc", {}, 1);
  add("/dir/f.txt", "write", old, "f__fytemp__abc", "x");
  EXPECT_EQ(store->op_process_mkdir(ro, "/dir"), 0);
  auto r = row("/dir").second;
  EXPECT_EQ(r.id, "id-1");
  EXPECT_EQ(r.operation, "");
  // The parent is addressed by its id, and with address_by_id the root shows up as "id-root".
  EXPECT_EQ(connection.calls_of("mkdir")[0].arg, "id-root");
  // The child's upload now names the created folder.
  EXPECT_EQ(store->op_process_upload(row("/dir/f.txt").second, "/dir/f.txt"), 0);
  EXPECT_EQ(connection.calls_of("upload")[0].arg, "id-1");

  fm::RepoObject denied = add("/no", "write", old, "n__fytemp__abc", {}, 1);
  connection.force_status("mkdir", 403);
  // A 403 marks the folder write_error with dirty_time -1 and takes it out of get_next_ready.
  EXPECT_EQ(store->op_process_mkdir(denied, "/no"), -13);
  EXPECT_EQ(row("/no").second.operation, "write_error");
  EXPECT_EQ(row("/no").second.dirty_time, -1);
  EXPECT_EQ(store->get_next_ready().first, "");  // told once, not asked again and again

  // Re-adding resets the row to a fresh write at old. Ten 500s then return -EIO and leave the
  // write queued for a later try.
  denied = add("/no", "write", old, "n__fytemp__abc", {}, 1);  // a new local change
  for (int i = 0; i < 10; i++) connection.force_status("mkdir", 500);
  EXPECT_EQ(store->op_process_mkdir(denied, "/no"), -EIO);
  EXPECT_EQ(row("/no").second.operation, "write");
}

// A service that names items by their paths may answer a creation without an id: the item is
// known by its path from then on, so its contents follow and its deletion is sent.
TEST_F(OpsTest, CreationsAnsweredWithoutAnIdAreKnownByTheirPaths) {
  fm::RepoObject folder = add("/dir", "write", old, "d__fytemp__abc", {}, 1);
  add("/dir/f.txt", "write", old, "f__fytemp__abc", "x");
  // An empty RepoObject as the answer makes the store fall back to the path as the id, first for
  // the folder and then for the child file.
  connection.force("mkdir", fm::ConnectionResult(fm::RepoObject{}));
  EXPECT_EQ(store->op_process_mkdir(folder, "/dir"), 0);
  EXPECT_EQ(row("/dir").second.id, "/dir");

  connection.force("upload", fm::ConnectionResult(fm::RepoObject{}));
  EXPECT_EQ(store->op_process_upload(row("/dir/f.txt").second, "/dir/f.txt"), 0);
  EXPECT_EQ(connection.calls_of("upload").size(), 1u);
  const fm::RepoObject file = row("/dir/f.txt").second;
  EXPECT_EQ(file.id, "/dir/f.txt");
  EXPECT_EQ(file.operation, "");
}

// With three forced 500s, an s3 drive skips back-off and pushes dirty_time 30 seconds later. A
// webdav drive backs off three times, bumps the baseline once and leaves dirty_time at old.
TEST_F(OpsTest, RenameRetriesByDriveType) {
  for (const char* type : {"s3", "webdav"}) {
    SCOPED_TRACE(type);
    connection.options["type"] = type;
    connection.back_offs = 0;
    connection.baseline_bumps = 0;
    // Removes the destination left by the previous type, so add starts from a new row.
    store->erase("/to.txt", "FILES");
    add("/from.txt", "rename_src", old, "/from.txt");
    fm::RepoObject ro = add("/to.txt", "rename", old, "/from.txt");
    for (int i = 0; i < 3; i++) connection.force_status("rename", 500);
    EXPECT_EQ(store->op_process_rename(ro, "/to.txt", ro, ""), -1);
    const bool s3 = type == std::string("s3");
    EXPECT_EQ(row("/to.txt").second.dirty_time, s3 ? old + 30 : old);
    EXPECT_EQ(connection.back_offs, s3 ? 0 : 3);
    EXPECT_EQ(connection.baseline_bumps, s3 ? 0 : 1);
  }
}

TEST_F(OpsTest, RenameDoneOrUndone) {
  connection.add_file("/from.txt", "x");
  add("/from.txt", "rename_src", old, "/from.txt");
  fm::RepoObject ro = add("/to.txt", "rename", old, "/from.txt");
  // The service has the source, so the rename succeeds: the source row goes and the destination is
  // left with no operation.
  EXPECT_EQ(store->op_process_rename(ro, "/to.txt", ro, ""), 0);
  EXPECT_TRUE(connection.has("/to.txt"));
  EXPECT_FALSE(row("/from.txt").first);
  EXPECT_EQ(row("/to.txt").second.operation, "");

  // The service no longer has the source: the move is taken back locally.
  add("/a.txt", "rename_src", old, "/a.txt");
  ro = add("/b.txt", "rename", old, "/a.txt");
  EXPECT_EQ(store->op_process_rename(ro, "/b.txt", ro, ""), 0);
  EXPECT_FALSE(row("/b.txt").first);
  auto back = row("/a.txt");
  ASSERT_TRUE(back.first);
  EXPECT_EQ(back.second.operation, "");
}

// A move the service will not make leaves the queue: asked a few times when it is refused, once
// when the service answers for the source (it has none, or another one). The item, a folder with
// what it holds, shows again under the name the service holds, the user is told why, and a
// refused move is kept as a change that is not on the service.
TEST_F(OpsTest, MovesTheServiceWillNotMakeAreGivenUp) {
  connection.options["type"] = "s3";
  struct Case {
    int status;
    size_t asked;
    const char* reason;
    bool refused;
  } cases[] = {
      {403, 3, "permission denied", true},
      {400, 3, "bad request", true},
      {404, 1, "not found", false},
      {409, 1, "conflict", false},
  };
  // 403 and 400 are asked three times and recorded as refused, while 404 and 409 are asked once
  // and not recorded. In all four the move is taken back with its child, a prompt gives the
  // reason, and nothing stays to send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    connection.calls.clear();
    clear_messages();
    const std::string to = "/moved" + std::to_string(c.status);
    add("/d", "rename_src", old, "/d", {}, 1, 1);
    fm::RepoObject ro = add(to, "rename", old, "/d", {}, 1);
    // The child has no operation of its own and keeps its id under the old path, so it returns to
    // /d along with the folder.
    add(to + "/f.txt", "", 0, "/d/f.txt", "x");  // moved here with its folder
    for (int i = 0; i < 3; i++) connection.force_status("rename", c.status);
    EXPECT_EQ(store->op_process_rename(ro, to, ro, ""), 0);
    EXPECT_EQ(connection.calls_of("rename").size(), c.asked);
    EXPECT_FALSE(row(to).first);
    EXPECT_FALSE(row(to + "/f.txt").first);
    auto [found, back] = row("/d");
    ASSERT_TRUE(found);
    EXPECT_EQ(back.name, "d");
    EXPECT_EQ(back.deleted, 0);
    EXPECT_EQ(back.operation, "");
    EXPECT_EQ(back.dirty_time, 0);
    EXPECT_EQ(cached_bytes("/d/f.txt"), "x");
    EXPECT_EQ(prompts(), std::vector<std::string>{"FERRYMOUNT_BACKGROUND_MESSAGE:/d - not moved to " + to + " - " + c.reason});
    const std::vector<std::string> refused = store->refused_changes();
    EXPECT_EQ(std::count(refused.begin(), refused.end(), to), c.refused ? 1 : 0);
    EXPECT_EQ(store->get_next_ready().first, "");  // not asked again and again
    EXPECT_EQ(store->changes_to_send(), 0);
    // Removes the restored rows, so the next case can add /d again as a rename source.
    store->erase("/d/f.txt", "FILES");
    store->erase("/d", "FILES");
    connection.forced.clear();
  }
}

TEST_F(OpsTest, OfflineFetchOfAFileInChunks) {
  std::string data(1500000, '\0');
  // Bytes that change along the file mean that a chunk written at the wrong offset would fail the
  // comparison below.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 1000);
  connection.add_file("/big.bin", data);
  fm::RepoObject ro = add("/big.bin", "", 0, "/big.bin");
  ro.size = 1500000;
  ro.sync_state = 1;
  store->put("/big.bin", ro, true, "FILES");
  connection.force_status("download", 503);  // one failure on the way is fetched again

  ASSERT_TRUE(store->work_next());
  std::vector<std::string> ranges;
  for (const auto& call : connection.calls_of("download")) ranges.push_back(call.arg);
  // With chunks of 640000 bytes, 1500000 splits into 640000, 640000 and 220000 (1500000 -
  // 1280000). The first range appears twice because the forced 503 is fetched again.
  EXPECT_EQ(ranges, (std::vector<std::string>{"0+640000", "0+640000", "640000+640000",
                                              "1280000+220000"}));
  auto r = row("/big.bin").second;
  // sync_state goes from 1 to 2 once every byte is cached, and the item then leaves the queue.
  EXPECT_EQ(r.sync_state, 2);
  EXPECT_EQ(r.cached_size, 1500000);
  EXPECT_TRUE(cached_bytes("/big.bin") == data);
  EXPECT_EQ(store->get_next_ready().first, "");
}

TEST_F(OpsTest, OfflineFetchAsksForTheStoredSpelling) {
  // A composed and a decomposed spelling of one name are two objects on the service.
  const std::string composed = "/caf\xC3\xA9", decomposed = "/cafe\xCC\x81";
  connection.add_file(composed, "composed");
  connection.add_file(decomposed, "decomposed one");
  // Each spelling must fetch its own object, which is checked by comparing the contents, since the
  // two have different lengths.
  for (const auto& [path, data] : {std::pair{composed, "composed"}, std::pair{decomposed, "decomposed one"}}) {
    fm::RepoObject ro = add(path, "", 0, path);
    ro.size = static_cast<int64_t>(std::string(data).size());
    ro.sync_state = 1;
    store->put(path, ro, true, "FILES");
    EXPECT_EQ(store->op_process_download_offline(ro, path), 0);
    EXPECT_EQ(row(path).second.sync_state, 2) << path;
    EXPECT_EQ(cached_bytes(path), data) << path;
  }
}

TEST_F(OpsTest, OfflineFetchEnds) {
  // Gone from the service: no longer kept offline.
  fm::RepoObject gone = add("/gone.bin", "", 0, "/gone.bin");
  gone.size = 10;
  gone.sync_state = 1;
  store->put("/gone.bin", gone, true, "FILES");
  // The backend has no /gone.bin, so the fetch returns 0 and clears the offline mark to 0.
  EXPECT_EQ(store->op_process_download_offline(gone, "/gone.bin"), 0);
  EXPECT_EQ(row("/gone.bin").second.sync_state, 0);

  // A service that keeps failing: a bounded number of calls, the mark stays.
  connection.add_file("/flaky.bin", "0123456789");
  fm::RepoObject flaky = add("/flaky.bin", "", 0, "/flaky.bin");
  flaky.size = 10;
  flaky.sync_state = 1;
  store->put("/flaky.bin", flaky, true, "FILES");
  // Twenty failures are more than the retry limit, so every call fails. Clearing calls then means
  // only this fetch is counted against kOfflineChunkTries.
  for (int i = 0; i < 20; i++) connection.force_status("download", 500);
  connection.calls.clear();
  EXPECT_EQ(store->op_process_download_offline(flaky, "/flaky.bin"), 0);
  EXPECT_EQ(connection.calls_of("download").size(), static_cast<size_t>(fm::transfer::kOfflineChunkTries));
  EXPECT_EQ(row("/flaky.bin").second.sync_state, 1);

  // A folder: its new children come to the queue as offline fetches.
  connection.add_folder("/dir");
  connection.add_file("/dir/one", "1");
  connection.add_file("/dir/two", "22");
  fm::RepoObject dir = add("/dir", "", 0, "/dir", {}, 1);
  dir.sync_state = 1;
  store->put("/dir", dir, true, "FILES");
  // Fetching the folder sets it to 2 and marks each child the service lists with 1, so the
  // children are fetched later.
  EXPECT_EQ(store->op_process_download_offline(dir, "/dir"), 0);
  EXPECT_EQ(row("/dir").second.sync_state, 2);
  EXPECT_EQ(row("/dir/one").second.sync_state, 1);
  EXPECT_EQ(row("/dir/two").second.sync_state, 1);
}

}  // namespace
}  // namespace fmtest
