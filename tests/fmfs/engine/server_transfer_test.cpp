// Content fetch, upload, update and deletion over the in-memory service.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/xattr.h"
#include "server_fixture.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Builds test content whose byte at index i is (i * 7 + i / 640000) % 251. For example, i = 1
// gives 7 and i = 640000 gives 153. Because the second term grows at each 640000-byte boundary, a
// block written at the wrong offset does not match the expected bytes.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 640000) % 251);
  return data;
}

// Every file and folder under a folder, relative and sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> out;
  // The recursive iterator throws on a folder that does not exist, so a missing folder returns an
  // empty list instead.
  if (!fs::exists(folder)) return out;
  // With default options the iterator does not follow symlinks. A link is listed as one entry and
  // its target's contents are left out, which keeps the escape check on the link test small.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(entry.path().lexically_relative(folder).string());
  }
  // Iteration order is unspecified, so the list is sorted before tests compare it.
  std::sort(out.begin(), out.end());
  return out;
}

// Wraps protocol commands in helpers over the extension, drive and store provided by ServerTest.
// Tests seed the in-memory service through drive, list folders so their rows exist, then issue
// commands and check replies, the service and the database tables.
class TransferTest : public ServerTest {
 protected:
  // Called only for its side effect of storing the folder's rows so later ids resolve; the reply
  // is discarded.
  void list(const std::string& id) {
    extension->call({{"command", "enumerateItemsJSON"}, {"identifier", id}});
  }
  // Sends "fetchItem" into the folder; the final reply (progress replies in *progress).
  std::string fetch(const std::string& id, const fs::path& folder,
                    std::vector<std::string>* progress = nullptr) {
    // send returns the message id without waiting, so the progress replies tied to the same id can
    // be collected afterwards.
    const int32_t msgid = extension->send(
        {{"command", "fetchItem"}, {"identifier", id}, {"toFolder", folder.string()}});
    // A request that never gets a final reply yields the string "<no answer>", which then fails
    // the test's comparison.
    std::string reply = extension->wait_final(msgid).value_or("<no answer>");
    if (progress) {
      // Progress replies are sent on their own and may follow the final reply.
      std::this_thread::sleep_for(200ms);
      for (const std::string& r : extension->replies(msgid)) {
        // Only progress replies are kept; the final reply for the same id is skipped here.
        if (ProtocolClient::is_progress(r)) progress->push_back(r);
      }
    }
    return reply;
  }
  std::string upload(const fs::path& local, const std::string& parent, const std::string& name,
                     const std::string& mtime = "0") {
    // The mtime default is the string "0"; callers pass other strings such as "1700000000".
    return extension->call({{"command", "uploadItemAtPath"},
                            {"path", local.string()},
                            {"parentID", parent},
                            {"name", name},
                            {"mtime", mtime}});
  }
  std::string update(const std::string& id, const std::string& parent, const std::string& name) {
    // Every update sends the fixed mtime 1234 along with the new parent and name.
    return extension->call({{"command", "updateItem"},
                            {"identifier", id},
                            {"parentID", parent},
                            {"name", name},
                            {"mtime", 1234}});
  }
  // A FILES row as a listing would have stored it.
  void put_row(const std::string& path, const std::string& id, int64_t size, int32_t symlink = 0) {
    fm::RepoObject row;
    // The name is the text after the last '/'. For example, "/l/planted" gives "planted" and "/.."
    // gives "..".
    row.name = path.substr(path.rfind('/') + 1);
    row.id = id;
    // Every seeded row gets parent "0", whatever its depth, so only its path places it.
    row.parent_id = "0";
    row.size = size;
    row.symlink = symlink;
    row.mtime = 1600000000;
    row.path = path;
    store->put(path, row, true, "FILES");
  }
  std::string remove(const std::string& id, const json& recursive = "true") {
    // Defaults to the string "true". Passing another JSON value sends it unchanged, so the
    // deletion test can probe how the flag is parsed.
    return extension->call(
        {{"command", "deleteItem"}, {"identifier", id}, {"recursive", recursive}});
  }
};

TEST_F(TransferTest, FetchWritesTheItemInBlocksWithProgress) {
  // 1280001 bytes is two full 640000-byte blocks plus one byte, giving the three downloads checked
  // below as (offset, length) pairs.
  const std::string data = pattern(1280001);
  drive->add_folder("/docs");
  drive->add_file("/docs/big.bin", data);
  list("0");
  list("/docs");
  TempDir to("fetch");

  std::vector<std::string> progress;
  // The file lands under the folder at the item's own relative path, here docs/big.bin.
  const json reply = json::parse(fetch("/docs/big.bin", to.path(), &progress));
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["item"]["path"], "/docs/big.bin");
  EXPECT_EQ(read_file(to.path() / "docs" / "big.bin"), data);
  EXPECT_EQ(drive->downloads, (std::vector<std::pair<int64_t, int64_t>>{
                                  {0, 640000}, {640000, 640000}, {1280000, 1}}));
  // Each report says how many bytes from the start are in the file already, for a reader that
  // starts before the end.
  std::vector<json> reports;
  for (const auto& p : progress) reports.push_back(json::parse(p));
  // Sorted by receivedBytes because the progress replies are compared as a set, not in arrival
  // order.
  std::sort(reports.begin(), reports.end(), [](const json& a, const json& b) { return a["receivedBytes"] < b["receivedBytes"]; });
  // The percentages are truncated: 640000 * 100 / 1280001 is 49.99, giving 49, and 1280000 gives
  // 99. The last one-byte block sends no progress report, since the final reply covers it.
  EXPECT_EQ(reports, (std::vector<json>{
                         {{"status", "progress"}, {"progressPercentage", 49}, {"receivedBytes", 640000}, {"path", "/docs/big.bin"}},
                         {{"status", "progress"}, {"progressPercentage", 99}, {"receivedBytes", 1280000}, {"path", "/docs/big.bin"}}}));
  struct stat st {};
  ASSERT_EQ(stat((to.path() / "docs" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // The row records the full cached size. The empty text after '|' means cache_file is empty.
  EXPECT_EQ(query(db_file(), "select cached_size, cache_file from FILES where path='/docs/big.bin'"),
            (std::vector<std::string>{"1280001|"}));

  // One block, no progress; an empty file replaces what was there; unknown ids get "{}".
  drive->add_file("/docs/one.bin", pattern(640000));
  drive->add_file("/docs/empty", "");
  list("/docs");
  drive->downloads.clear();
  progress.clear();
  EXPECT_EQ(json::parse(fetch("/docs/one.bin", to.path(), &progress))["status"], "success");
  EXPECT_EQ(drive->downloads.size(), 1u);
  EXPECT_TRUE(progress.empty());
  // Stale contents are placed first so the check shows that fetching an empty item truncates the
  // file.
  write_file(to.path() / "docs" / "empty", "old contents");
  EXPECT_EQ(json::parse(fetch("/docs/empty", to.path()))["status"], "success");
  EXPECT_EQ(read_file(to.path() / "docs" / "empty"), "");
  EXPECT_EQ(fetch("unknown", to.path()), "{}");
  // rfind with position 0 is a starts-with test on the newest activity entry.
  EXPECT_EQ(activity().back().rfind("download_complete:/docs/empty:", 0), 0u);
}

TEST_F(TransferTest, FetchFailuresAreReportedAsFailures) {
  // 1500000 bytes needs three block downloads: 640000, 640000 and 220000.
  drive->add_file("/f", pattern(1500000));
  drive->add_file("/gone", "abc");
  drive->add_file("/flaky", "abc");
  drive->tree["/gone"].ro.etag = "v1";
  list("0");
  // The row is marked synced so that the failed fetch of "/gone" below can be seen resetting its
  // sync state to 0.
  store->setSyncState("/gone", true);
  TempDir to("fetch");
  // This baseline is compared at the end to show that none of the failure paths leaves a file
  // open.
  const size_t descriptors = open_descriptors();

  // Refused on the third block: the first two stay.
  drive->download_kinds = {{2, fm::result_kind::forbidden}};
  const json refused = json::parse(fetch("/f", to.path()));
  EXPECT_EQ(refused["status"], "failure_no_retry");
  EXPECT_EQ(refused["item"]["itemID"], "/f");
  EXPECT_EQ(read_file(to.path() / "f").substr(0, 1280000), pattern(1280000));

  // Gone from the service, and a failure that never passes: no file is handed over as done.
  drive->remove("/gone");
  drive->downloads.clear();
  drive->download_kinds.clear();
  EXPECT_EQ(json::parse(fetch("/gone", to.path()))["status"], "failure_no_retry");
  // Only the sync state of the row changes; its entity tag stays.
  EXPECT_EQ(query(db_file(), "select etag, sync_state from FILES where path='/gone'"),
            (std::vector<std::string>{"v1|0"}));
  drive->downloads.clear();
  // Calls 0 to 9 all fail. The call count equals kBlockAttempts, so retries of one block stop at
  // that limit; the check requires that limit to be at most 10.
  for (int i = 0; i < 10; ++i) drive->download_kinds[i] = fm::result_kind::server_error;
  EXPECT_EQ(json::parse(fetch("/flaky", to.path()))["status"], "failure_no_retry");
  EXPECT_EQ(drive->downloads.size(), static_cast<size_t>(fm::Boldsync::kBlockAttempts));

  // A destination that cannot be opened.
  drive->download_kinds.clear();
  // A directory sits where the file f must be written, so opening the destination fails.
  fs::create_directories(to.path() / "blocked" / "f");
  EXPECT_EQ(json::parse(fetch("/f", to.path() / "blocked"))["status"], "failure_no_retry");

  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(TransferTest, FetchNeverWritesOutsideTheDownloadFolder) {
  TempDir base("fetch");
  const fs::path to = base.path() / "to";
  fs::create_directories(to);
  // Names a service may hold: ".." components, and a link with an item "below" it.
  put_row("/x/../../escaped", "ESC", 3);
  put_row("/..", "UP", 3);
  put_row("/l", "LINK", 10, 1);
  put_row("/l/planted", "PLANT", 3);
  // The link's content is its target, the base folder above the download folder.
  drive->add_file("/l", base.path().string());
  drive->add_file("/x/../../escaped", "bad");
  drive->add_file("/l/planted", "bad");

  EXPECT_EQ(json::parse(fetch("ESC", to))["status"], "failure_no_retry");
  EXPECT_EQ(json::parse(fetch("UP", to))["status"], "failure_no_retry");
  // The link itself is created, pointing at base, and its target is not written through.
  EXPECT_EQ(json::parse(fetch("LINK", to))["status"], "success");
  EXPECT_EQ(fs::read_symlink(to / "l"), base.path());
  // Writing "/l/planted" would go through the link into base, so it is refused.
  EXPECT_EQ(json::parse(fetch("PLANT", to))["status"], "failure_no_retry");
  // Only the download folder and the link exist under base; nothing reached base through ".." or
  // the link.
  EXPECT_EQ(tree_of(base.path()), (std::vector<std::string>{"to", "to/l"}));
}

TEST_F(TransferTest, FetchOfAnOnlineDocumentWritesItsPlaceholder) {
  const std::string doc = "/Report.gD\xD0\xBE" "c";
  const std::string text = "<plist><dict><key>URL</key><string>https://x/y</string></dict></plist>";
  fm::RepoObject row;
  row.name = doc.substr(1);
  row.id = "DOC";
  row.parent_id = "0";
  row.size = static_cast<int64_t>(text.size());
  // The row holds placeholder text in cache_file. Fetching writes that text as the file and makes
  // no download at all.
  row.cache_file = text;
  row.path = doc;
  store->put(doc, row, true, "FILES");
  TempDir to("fetch");
  EXPECT_EQ(json::parse(fetch("DOC", to.path()))["status"], "success");
  EXPECT_EQ(read_file(to.path() / doc.substr(1)), text);
  EXPECT_TRUE(drive->downloads.empty());

  // Without the text the same kind of name is downloaded.
  put_row("/Other.gD\xD0\xBE" "c", "OTHER", 4);
  drive->add_file("/Other.gD\xD0\xBE" "c", "data");
  EXPECT_EQ(json::parse(fetch("OTHER", to.path()))["status"], "success");
  EXPECT_EQ(read_file(to.path() / "Other.gD\xD0\xBE" "c"), "data");
  EXPECT_EQ(drive->downloads.size(), 1u);
}

TEST_F(TransferTest, UploadStoresTheServicesItem) {
  // With service ids on, the in-memory service assigns its own ids, such as "svc-1", instead of
  // using paths.
  drive->service_ids = true;
  drive->add_folder("/F", "FOLDER");
  list("0");
  TempDir staging("staging");
  const fs::path local = staging / "new.bin";
  const std::string data = pattern(300000);
  write_file(local, data);
  // Activity is cleared so that the exact four-entry sequence for this upload can be compared.
  clear_activity();

  const int32_t id = extension->send({{"command", "uploadItemAtPath"},
                                      {"path", local.string()},
                                      {"parentID", "FOLDER"},
                                      {"name", "new.bin"},
                                      {"mtime", "1700000000"}});
  const json reply = json::parse(extension->wait_final(id).value_or("null"));
  EXPECT_EQ(reply["itemID"], "svc-1");
  EXPECT_EQ(reply["path"], "/F/new.bin");
  EXPECT_EQ(drive->data("/F/new.bin"), data);
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(query(db_file(), std::string("select id from ") + table + " where path='/F/new.bin'"),
              (std::vector<std::string>{"svc-1"}))
        << table;
  }
  // After a successful upload the completion-id attribute on the local file exists and is empty,
  // so value_or("?") does not apply.
  EXPECT_EQ(fm::xattr::get(local.string(), "com.boldcellar.completionid").value_or("?"), "");
  const std::string M = std::to_string(id);
  EXPECT_EQ(activity(), (std::vector<std::string>{"upload:/F/new.bin:" + M, "upload_progress:1:" + M,
                                                  "upload_progress:100:" + M,
                                                  "upload_complete:/F/new.bin:" + M}));

  // Into the top folder by either root id; unknown parents ("root" among them) are refused and
  // store nothing.
  EXPECT_EQ(json::parse(upload(local, "NSFileProviderRootContainerItemIdentifier", "top.bin"))["parentID"], "0");
  EXPECT_EQ(upload(local, "root", "x.bin"), "{}");
  EXPECT_FALSE(drive->has("/x.bin"));

  // A new folder.
  fs::create_directory(staging / "sub");
  // Uploading a directory creates a folder, and the reply marks it with folder 1.
  EXPECT_EQ(json::parse(upload(staging / "sub", "FOLDER", "sub"))["folder"], 1);
  EXPECT_TRUE(drive->has("/F/sub"));
}

TEST_F(TransferTest, AFailedUploadIsNeverAnsweredWithTheOldItem) {
  drive->add_file("/doc.txt", "old");
  list("0");
  TempDir staging("staging");
  write_file(staging / "doc.txt", "new contents");

  // With the service failing, the upload must answer "{}" and not the existing "/doc.txt" item.
  drive->upload_kind = fm::result_kind::server_error;
  clear_activity();
  EXPECT_EQ(upload(staging / "doc.txt", "0", "doc.txt"), "{}");
  // Begun, never reported done.
  ASSERT_FALSE(activity().empty());
  EXPECT_EQ(activity().front().rfind("upload:/doc.txt:", 0), 0u);
  for (const std::string& a : activity()) {
    EXPECT_EQ(a.find("upload_complete"), std::string::npos) << a;
    EXPECT_EQ(a.find("upload_progress:100"), std::string::npos) << a;
  }
  // A conflict leaves the LOCAL row keyed by path with etag "CONFLICT".
  drive->upload_kind = fm::result_kind::conflict;
  EXPECT_EQ(upload(staging / "doc.txt", "0", "doc.txt"), "{}");
  EXPECT_EQ(query(db_file(), "select id, etag from LOCAL where path='/doc.txt'"),
            (std::vector<std::string>{"/doc.txt|CONFLICT"}));
  // A local file that does not exist is also answered "{}", and the service still holds "old".
  EXPECT_EQ(upload(staging / "missing", "0", "doc.txt"), "{}");
  EXPECT_EQ(drive->data("/doc.txt"), "old");

  // An overwrite keeps the item's id.
  drive->upload_kind = fm::result_kind::success;
  // The item was added without an id, so it is known by its path, and the overwrite keeps that id.
  EXPECT_EQ(json::parse(upload(staging / "doc.txt", "0", "doc.txt"))["itemID"], "/doc.txt");
  EXPECT_EQ(drive->data("/doc.txt"), "new contents");
}

TEST_F(TransferTest, UpdateRenamesAndMovesWithEverythingBelow) {
  drive->add_folder("/p", "P");
  drive->add_folder("/p/q", "Q");
  drive->add_file("/p/q/f", "1", "FQ");
  drive->add_folder("/dest", "DEST");
  drive->add_file("/file", "2", "FILE");
  list("0");
  list("P");
  list("Q");

  EXPECT_EQ(json::parse(update("P", "0", "renamed"))["path"], "/renamed");
  EXPECT_EQ(json::parse(update("FILE", "DEST", "moved"))["path"], "/dest/moved");
  EXPECT_TRUE(drive->has("/renamed/q/f"));
  EXPECT_TRUE(drive->has("/dest/moved"));
  // All three tables move the renamed folder's descendants too, and their ids are unchanged.
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(query(db_file(), std::string("select path || '=' || id from ") + table +
                                   " where path != '' order by path"),
              (std::vector<std::string>{"/dest=DEST", "/dest/moved=FILE", "/renamed=P",
                                        "/renamed/q=Q", "/renamed/q/f=FQ"}))
        << table;
  }
  EXPECT_EQ(json::parse(extension->call({{"command", "itemForIdentifier"}, {"identifier", "FQ"}}))["path"],
            "/renamed/q/f");

  // A date change alone and a move into an unknown folder change nothing; a refused rename is
  // answered as the refusal it is, and the item stays where it was.
  drive->rename_kind = fm::result_kind::forbidden;
  // The parent and name are unchanged, so no rename reaches the service and the refusal setting
  // has no effect.
  EXPECT_EQ(json::parse(update("FILE", "DEST", "moved"))["path"], "/dest/moved");
  const json refused = json::parse(update("FILE", "DEST", "again"));
  EXPECT_EQ(refused.value("error", ""), "unauthorized") << refused.dump();
  EXPECT_FALSE(refused.contains("path")) << refused.dump();
  EXPECT_EQ(json::parse(extension->call({{"command", "itemForIdentifier"}, {"identifier", "FILE"}}))["path"],
            "/dest/moved");
  // An unknown parent leaves the item at "/dest/moved".
  EXPECT_EQ(json::parse(update("FILE", "NOWHERE", "x"))["path"], "/dest/moved");
  // Six rows: the root row plus the five items.
  EXPECT_EQ(rows("FILES").size(), 6u);
}

TEST_F(TransferTest, DeleteAnswersTheRealOutcome) {
  drive->options["type"] = "s3";
  drive->add_folder("/d", "D");
  drive->add_file("/d/a", "1", "DA");
  drive->add_folder("/d/e", "DE");
  drive->add_file("/d/e/b", "2", "DEB");
  drive->add_file("/keep", "3", "KEEP");
  drive->add_file("/locked", "4", "LOCKED");
  list("0");
  list("D");
  list("DE");

  // Without its contents a folder that has some stays, on the service and in the store.
  EXPECT_EQ(remove("D", false), "error");
  // The service tree holds six items and has no root entry; FILES holds those six plus the root
  // row.
  EXPECT_EQ(drive->tree.size(), 6u);
  EXPECT_EQ(rows("FILES").size(), 7u);
  // Only true deletes the contents too: a flag that is neither true nor false is refused with
  // the reason, and so is a request without one.
  const std::string unclear = "error: \"recursive\" must be true or false";
  // Only a JSON true or the string "true" counts as recursive. Numbers, other strings, null,
  // arrays and objects all get the reason text.
  for (const json& flag : {json("no"), json(0), json("0"), json(nullptr), json(1), json("TRUE"), json(""),
                           json::array({true}), json{{"recursive", true}}}) {
    EXPECT_EQ(remove("D", flag), unclear) << flag;
    EXPECT_EQ(remove("KEEP", flag), unclear) << flag;
  }
  EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", "D"}}), unclear);
  EXPECT_EQ(drive->tree.size(), 6u);
  EXPECT_EQ(rows("FILES").size(), 7u);
  // The recursive delete removes /d with its four descendants, leaving /keep and /locked.
  EXPECT_EQ(remove("D", true), "ok");
  EXPECT_EQ(drive->tree.size(), 2u);
  EXPECT_EQ(rows("FILES"), (std::vector<std::string>{"=0", "/keep=KEEP", "/locked=LOCKED"}));
  // The deleted items are not reported as deletions for root afterwards.
  EXPECT_EQ(extension->call({{"command", "enumerateDeletedJSON"}, {"identifier", "0"}}), "[]");

  // The service refuses only this path, so its delete answers "error" and both the item and its
  // row remain.
  drive->unlink_kinds["/locked"] = fm::result_kind::forbidden;
  EXPECT_EQ(remove("LOCKED"), "error");
  EXPECT_TRUE(drive->has("/locked"));
  EXPECT_EQ(rows("FILES"), (std::vector<std::string>{"=0", "/keep=KEEP", "/locked=LOCKED"}));
  // An id the store has never held answers "not_found", not "error".
  EXPECT_EQ(remove("never-known"), "not_found");
}

}  // namespace
}  // namespace fmtest
