// B2 drives against the B2 fake (HTTPS, test CA): listings with paging and remote paths,
// search, uploads with SHA-1 and modification time, ranged reads, folders through ".bzEmpty"
// markers, renames by server-side copy, large files in parts, and renewal of the account
// authorization after "expired_auth_token".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fmfs/objectstore/b2_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "cache/FilesDB.h"
#include "cache/PartUploads.h"
#include "objectstore/B2Connection.h"
#include "support/digest.h"

namespace fm {
namespace {

using fmtest::B2Fake;

using fmtest::random_bytes;
using fmtest::sha1_hex;

// Picks out the calls whose path ends with `suffix` and returns their JSON bodies as dumped
// strings, which callers parse back. Matching on the end of the path lets a suffix such as
// "b2_upload_part/" plus a file id select the part calls of one large file.
std::vector<std::string> calls_to(const std::vector<B2Fake::Call>& calls, const std::string& suffix) {
  std::vector<std::string> out;
  // The size check comes first: with a suffix longer than the path, `c.path.size() -
  // suffix.size()` wraps around and `compare` would throw instead of skipping the call.
  for (const auto& c : calls)
    if (c.path.size() >= suffix.size() && c.path.compare(c.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(c.body.dump());
  return out;
}

// Checks how `ro_from_json` turns one B2 listing entry into a RepoObject. A name ending in "/"
// becomes a folder named by its last segment. The size comes from "contentLength" or "size". The
// id comes from "fileId", with a null id becoming empty. The mtime is src_last_modified_millis
// divided by 1000 (1700000000123 gives 1700000000), and a value that does not parse falls back to
// the current time.
TEST(B2Entries, ListingEntriesBecomeItems) {
  // Taken before any conversion, so every entry that falls back to the time of the listing must be
  // at or after it.
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  struct Case {
    nlohmann::json entry;
    std::string name, id;
    int64_t size;
    int isdir;
    int32_t mtime;  // 0: the time of the listing
  };
  const std::vector<Case> cases = {
      {{{"fileName", "dir/sub/"}, {"fileId", nullptr}}, "sub", "", 0, 1, 0},
      {{{"fileName", "top/"}}, "top", "", 0, 1, 0},
      {{{"fileName", "dir/a.txt"}, {"fileId", "id-1"}, {"contentLength", 12}}, "a.txt", "id-1", 12, 0, 0},
      {{{"fileName", "b.txt"}, {"fileId", "id-2"}, {"size", 7}}, "b.txt", "id-2", 7, 0, 0},
      {{{"fileName", "c"}, {"fileId", "id-3"}, {"contentLength", 5000000000},
        {"fileInfo", {{"src_last_modified_millis", "1700000000123"}}}}, "c", "id-3", 5000000000, 0, 1700000000},
      {{{"fileName", "d"}, {"fileId", "id-4"}, {"contentLength", 1},
        {"fileInfo", {{"src_last_modified_millis", "yesterday"}}}}, "d", "id-4", 1, 0, 0},
  };
  for (const Case& c : cases) {
    // Puts the entry's JSON into the output of any failure, since one loop covers every case.
    SCOPED_TRACE(c.entry.dump());
    RepoObject o = B2Connection::ro_from_json(c.entry);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.id, c.id);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.isdir, c.isdir);
    // Every entry, file or folder, gets the same permissions.
    EXPECT_EQ(o.permissions, 0755);
    if (c.mtime) {
      EXPECT_EQ(o.mtime, c.mtime);
    } else {
      // The fallback time is read during the call, so only a lower bound can be checked.
      EXPECT_GE(o.mtime, before);
    }
  }
}

// Each test gets its own fake holding a bucket named "bucket", reached over HTTPS with the test
// CA. Tests are skipped without a session bus, because `drive()` keeps the application key in the
// keyring.
class B2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    // A drive authorizes only if it is given this same key pair.
    fake_ = std::make_unique<B2Fake>("key-id-1", "application-key-1");
    ::setenv("FERRYMOUNT_SERVICE_B2_API", fake_->base().c_str(), 1);
    bucket_ = fake_->add_bucket("bucket");
  }

  // Stores the key in the keyring under "b2-" plus the key id, sets options with a random drive
  // id, and lets `extra` override or add options (such as "remotePath"). It then authorizes at
  // once, so one b2_authorize_account call is already counted before the test body runs.
  std::unique_ptr<B2Connection> drive(const std::string& key_id, const std::string& key,
                                      const std::map<std::string, std::string>& extra = {}) {
    EXPECT_EQ(keychain::store("b2-" + key_id, key_id, key), keychain::Status::ok);
    auto b2 = std::make_unique<B2Connection>(nullptr);
    b2->options = {{"id", "B2TEST-" + random_string(8)}, {"type", "b2"}, {"host", "b2-" + key_id},
                   {"username", key_id}, {"boldsync", "1"}};
    // Applied after the defaults, so an extra option with the same name replaces the default.
    for (const auto& [k, v] : extra) b2->options[k] = v;
    b2->finish_setup();
    b2->ensure_authorization();
    return b2;
  }

  std::unique_ptr<B2Fake> fake_;
  std::string bucket_;
};

TEST_F(B2Test, UploadCarriesSha1AndModificationTimeAndReadsBackAtRandomOffsets) {
  auto b2 = drive("key-id-1", "application-key-1");
  fmtest::TempDir dir;
  const std::string data = random_bytes(3 * 1024 * 1024, 7);
  fmtest::write_file(dir / "big.bin", data);
  auto fd = fmtest::cache_fd_for((dir / "big.bin").string());
  // The upload sends this as src_last_modified_millis in milliseconds, so 1700000000 arrives as
  // "1700000000000".
  fd->mtime = 1700000000;

  // The "//" of the path collapses; the first upload reads the bucket list for the bucket's id.
  ConnectionResult r = b2->upload("/bucket/dir//big.bin", "", "", fd, nullptr);
  // Closed before the assertions, because a failing ASSERT returns at once and would leave the
  // descriptor open.
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok()) << r.kind;
  EXPECT_EQ(r.ro.name, "big.bin");
  EXPECT_EQ(r.ro.size, static_cast<int64_t>(data.size()));
  B2Fake::Version stored = fake_->find("bucket", "dir/big.bin");
  ASSERT_FALSE(stored.id.empty());
  EXPECT_EQ(r.ro.id, stored.id);
  EXPECT_EQ(stored.sha1, sha1_hex(data));
  EXPECT_EQ(stored.data, data);
  EXPECT_EQ(stored.content_type, "b2/x-auto");
  EXPECT_EQ(stored.info["src_last_modified_millis"], "1700000000000");
  // No Authorization header of any call may hold the application key in plain text.
  for (const auto& c : fake_->calls()) EXPECT_EQ(c.authorization.find("application-key"), std::string::npos);

  // The listing gives the file's id, size and modification time back.
  std::vector<RepoObject> out;
  // Listing "/bucket/dir" becomes a listing of the prefix "dir/" in the bucket.
  ASSERT_TRUE(b2->listdir("/bucket/dir", "", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, stored.id);
  EXPECT_EQ(out[0].size, static_cast<int64_t>(data.size()));
  // The stored "1700000000000" comes back as whole seconds.
  EXPECT_EQ(out[0].mtime, 1700000000);

  // A fixed seed, so the same offsets are read on every run.
  std::mt19937 gen(11);
  for (int i = 0; i < 12; ++i) {
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(data.size()) - 1)(gen);
    // The length is clipped at the end of the file: at offset 3145700 of the 3145728 bytes only 28
    // are read.
    const int64_t length = std::min<int64_t>(200000, static_cast<int64_t>(data.size()) - offset);
    std::string buffer(static_cast<size_t>(length), '\0');
    int got = 0;
    ConnectionResult read = b2->download("/bucket/dir/big.bin", stored.id, buffer.data(), offset, length,
                                         static_cast<int64_t>(data.size()), got);
    ASSERT_TRUE(read.ok()) << "offset " << offset << " kind " << read.kind;
    ASSERT_EQ(got, length);
    EXPECT_EQ(buffer, data.substr(static_cast<size_t>(offset), static_cast<size_t>(length))) << offset;
  }
  b2->close("/bucket/dir/big.bin");

  // A bucket the account does not have: nothing is sent.
  fake_->clear_calls();
  auto other = fmtest::cache_fd_for((dir / "big.bin").string());
  // The bucket name is not in the account's bucket list, so the upload fails before it asks for an
  // upload URL.
  EXPECT_FALSE(b2->upload("/nobucket/x", "", "", other, nullptr).ok());
  fmtest::close_cache_fd(*other);
  EXPECT_TRUE(calls_to(fake_->calls(), "b2_get_upload_url").empty());
}

TEST_F(B2Test, LargeFolderListsCompletelyAndSearchEnds) {
  std::set<std::string> expected;
  for (int i = 0; i < 2500; ++i) {
    // Adding 10000 gives five-digit numbers, so the name order matches the number order and page
    // borders fall at known names.
    const std::string name = "file-" + std::to_string(10000 + i);
    fake_->put("bucket", "many/" + name, "x");
    expected.insert(name);
  }
  fake_->put("bucket", "many/sub/deep.txt", "y");
  fake_->put("bucket", "other.txt", "z");
  auto b2 = drive("key-id-1", "application-key-1");

  std::vector<RepoObject> out;
  // At the drive's root the entries are the account's buckets, with the bucket id as their id.
  ASSERT_TRUE(b2->listdir("/", "", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "bucket");
  EXPECT_EQ(out[0].id, bucket_);

  fake_->clear_calls();
  out.clear();
  // The folder has 2500 files plus the "sub/" prefix, 2501 entries. At 1000 per request that takes
  // three pages: 1000, 1000 and 501.
  ASSERT_TRUE(b2->listdir("/bucket/many", "", out).ok());
  auto files = fmtest::names_of(out, 0);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), expected);
  EXPECT_EQ(files.size(), 2500u);
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"sub"});
  auto pages = calls_to(fake_->calls(), "b2_list_file_names");
  ASSERT_EQ(pages.size(), 3u);
  auto first = nlohmann::json::parse(pages[0]);
  EXPECT_EQ(first["prefix"], "many/");
  EXPECT_EQ(first["delimiter"], "/");
  EXPECT_EQ(first["maxFileCount"], 1000);
  EXPECT_FALSE(first.contains("startFileName"));
  // The second page starts at the name after the first 1000 names, file-10000 to file-10999.
  EXPECT_EQ(nlohmann::json::parse(pages[1])["startFileName"], "many/file-11000");

  // Search: direct entries of the folder over every page, case-sensitive, ending with "done".
  struct Case {
    std::string query;
    size_t matches;
  };
  // "file-123" matches file-12300 to file-12399, which is 100 names. "FILE" matches nothing
  // because the search is case-sensitive. "deep" lies only below "sub/", so it matches nothing.
  // "su" matches the folder. The empty query matches all 2501 entries.
  for (const Case& c : std::vector<Case>{{"file-123", 100}, {"FILE", 0}, {"deep", 0}, {"su", 1}, {"", 2501}}) {
    SCOPED_TRACE(c.query);
    std::string cursor;
    std::vector<RepoObject> found;
    // The cursor starts empty and must come back as "done" once every page has been read.
    ASSERT_TRUE(b2->searchBucket("/bucket/many", c.query, cursor, found).ok());
    EXPECT_EQ(found.size(), c.matches);
    EXPECT_EQ(cursor, "done");
  }

  // A drive that shows one bucket lists and searches under it.
  auto mounted = drive("key-id-1", "application-key-1", {{"remotePath", "bucket"}});
  out.clear();
  ASSERT_TRUE(mounted->listdir("/", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"other.txt"});
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"many"});
  out.clear();
  ASSERT_TRUE(mounted->listdir("/many/sub", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"deep.txt"});
  std::string cursor;
  out.clear();
  // Matches file-12490 to file-12499, ten names in listing order.
  ASSERT_TRUE(mounted->searchBucket("/many", "file-1249", cursor, out).ok());
  std::vector<std::string> matches;
  for (int i = 0; i < 10; ++i) matches.push_back("file-1249" + std::to_string(i));
  EXPECT_EQ(fmtest::names_of(out, 0), matches);
}

// Two accounts on two fakes: each drive must keep its own bucket list, so a listing by one drive
// does not hide the other drive's buckets.
TEST_F(B2Test, BucketsOfTwoAccountsStayKnown) {
  B2Fake second("key-id-2", "application-key-2");
  second.add_bucket("second-bucket");
  auto first_drive = drive("key-id-1", "application-key-1");
  ::setenv("FERRYMOUNT_SERVICE_B2_API", second.base().c_str(), 1);
  auto second_drive = drive("key-id-2", "application-key-2");
  std::vector<RepoObject> out;
  ASSERT_TRUE(first_drive->listdir("/", "", out).ok());
  ASSERT_TRUE(second_drive->listdir("/", "", out).ok());
  // The first account's folder creation still finds its bucket after the second list.
  ASSERT_TRUE(first_drive->mkdir("kept", "/bucket", 0).ok());
  // A folder on B2 is an empty ".bzEmpty" file under the folder's prefix.
  EXPECT_EQ(fake_->names("bucket"), std::vector<std::string>{"kept/.bzEmpty"});
  ASSERT_TRUE(second_drive->mkdir("kept", "/second-bucket", 0).ok());
  EXPECT_EQ(second.names("second-bucket"), std::vector<std::string>{"kept/.bzEmpty"});
}

TEST_F(B2Test, FoldersThroughMarkersAndRenamesByServerSideCopy) {
  auto b2 = drive("key-id-1", "application-key-1");
  // Makes folder "new" under "/bucket/a"; the result describes the folder, not its marker.
  ConnectionResult made = b2->mkdir("new", "/bucket/a", 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.name, "new");
  EXPECT_EQ(made.ro.isdir, 1);
  B2Fake::Version marker = fake_->find("bucket", "a/new/.bzEmpty");
  ASSERT_FALSE(marker.id.empty());
  EXPECT_EQ(marker.size, 0);
  EXPECT_EQ(marker.sha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // A new bucket cannot be made by a folder at the top.
  EXPECT_FALSE(b2->mkdir("newbucket", "/", 0).ok());

  const std::string id = fake_->put("bucket", "a/f.txt", "hello");
  fake_->put("bucket", "a/new/inner.txt", "inner");
  fake_->clear_calls();
  // A file rename is one b2_copy_file from the source id, then one b2_delete_file_version of the
  // old id and name; both are checked below.
  ConnectionResult moved = b2->rename("/bucket/a/f.txt", id, "", "/bucket/a/g.txt", "", false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved.ro.name, "g.txt");
  EXPECT_EQ(moved.ro.size, 5);
  EXPECT_EQ(moved.ro.id, fake_->find("bucket", "a/g.txt").id);
  EXPECT_EQ(fake_->find("bucket", "a/g.txt").data, "hello");
  auto copies = calls_to(fake_->calls(), "b2_copy_file");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(copies[0])["sourceFileId"], id);
  auto deletions = calls_to(fake_->calls(), "b2_delete_file_version");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(deletions[0]), (nlohmann::json{{"fileId", id}, {"fileName", "a/f.txt"}}));

  // A folder moves with everything in it, its marker included.
  ConnectionResult folder = b2->rename("/bucket/a/new", "", "", "/bucket/b", "", true);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.ro.name, "b");
  EXPECT_EQ(folder.ro.isdir, 1);
  // Names come back sorted, and "a/new/" no longer holds anything.
  EXPECT_EQ(fake_->names("bucket"), (std::vector<std::string>{"a/g.txt", "b/.bzEmpty", "b/inner.txt"}));

  // A file above the largest single copy is copied in parts.
  b2->part_size = B2Fake::kMinimumPartSize;
  fake_->set_copy_limit(B2Fake::kMinimumPartSize);
  const std::string big = random_bytes(12000001, 3);
  const std::string big_id = fake_->put("bucket", "a/big.dat", big);
  ConnectionResult copied = b2->rename("/bucket/a/big.dat", big_id, "", "/bucket/big.dat", "", false);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(copied.ro.size, 12000001);
  EXPECT_EQ(fake_->find("bucket", "big.dat").data, big);
  // After the copy the source name is gone.
  EXPECT_TRUE(fake_->find("bucket", "a/big.dat").id.empty());
  auto large = fake_->large_files();
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].part_sizes, (std::map<int, int64_t>{{1, 5000000}, {2, 5000000}, {3, 2000001}}));
  // Removes the copy, so the later name list holds only "a/g.txt".
  ASSERT_TRUE(b2->unlink("/bucket/big.dat", copied.ro.id, false).ok());

  // A copy that fails keeps the source.
  EXPECT_FALSE(b2->rename("/bucket/a/g.txt", "no-such-id", "", "/bucket/a/h.txt", "", false).ok());
  EXPECT_FALSE(fake_->find("bucket", "a/g.txt").id.empty());

  // Deleting a file, then the emptied folder: its marker goes.
  const std::string inner = fake_->find("bucket", "b/inner.txt").id;
  ASSERT_TRUE(b2->unlink("/bucket/b/inner.txt", inner, false).ok());
  // The true flag deletes a folder, which here means its ".bzEmpty" marker.
  ASSERT_TRUE(b2->unlink("/bucket/b", "", true).ok());
  EXPECT_EQ(fake_->names("bucket"), std::vector<std::string>{"a/g.txt"});
  std::vector<RepoObject> out;
  // "a" is still listed because "a/g.txt" remains under it.
  ASSERT_TRUE(b2->listdir("/bucket", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 1), std::vector<std::string>{"a"});
}

// A sparse cache file of `size` bytes with a few marked bytes, so parts differ.
std::shared_ptr<CacheFD> sparse_file(const std::filesystem::path& file, int64_t size) {
  // O_TRUNC makes a rerun start from an empty file. ftruncate then sets the size without writing
  // data.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  // Only one byte, 'B', is written at each of three places. For 12000001 bytes these are 0,
  // 6000000 and 12000000, one in each 5000000-byte part, so the parts hash differently.
  for (int64_t at : {int64_t{0}, size / 2, size - 1}) EXPECT_EQ(::pwrite(fd, "B2", 1, at), 1);
  ::close(fd);
  return fmtest::cache_fd_for(file.string());
}

TEST_F(B2Test, LargeFileGoesUpInPartsAndAFailedPartCancelsIt) {
  auto b2 = drive("key-id-1", "application-key-1");
  // 12000001 is above this threshold, so the file goes up as a large file in 5000000-byte parts:
  // 5000000, 5000000 and 2000001.
  b2->large_file_threshold = 10000000;
  b2->part_size = B2Fake::kMinimumPartSize;
  fmtest::TempDir dir;
  auto fd = sparse_file(dir / "sparse.bin", 12000001);

  ConnectionResult r = b2->upload("/bucket/large.bin", "", "", fd, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "large.bin");
  EXPECT_EQ(r.ro.size, 12000001);
  auto large = fake_->large_files();
  ASSERT_EQ(large.size(), 1u);
  EXPECT_TRUE(large[0].finished);
  EXPECT_EQ(large[0].part_sizes, (std::map<int, int64_t>{{1, 5000000}, {2, 5000000}, {3, 2000001}}));
  // A finished large file keeps the id it got at its start, and the upload returns that id.
  EXPECT_EQ(r.ro.id, large[0].id);
  EXPECT_EQ(fake_->find("bucket", "large.bin").size, 12000001);
  {
    // `uploading` is read under the cache file's own mutex; it must be back to 0 after the upload.
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    EXPECT_EQ(fd->uploading, 0);
  }
  // At the threshold itself the file goes with one request.
  auto small = sparse_file(dir / "edge.bin", 10000000);
  ASSERT_TRUE(b2->upload("/bucket/edge.bin", "", "", small, nullptr).ok());
  EXPECT_EQ(fake_->large_files().size(), 1u);
  fmtest::close_cache_fd(*small);

  // Part 2 of the next large file gets a 500. Part 1 is accepted and part 3 is never sent, which
  // gives two part calls and one recorded size. The file is cancelled, not finished, so no name
  // appears.
  fake_->fail_part(2);
  fake_->clear_calls();
  // The still-open sparse file is sent again under a new name.
  ConnectionResult failed = b2->upload("/bucket/failed.bin", "", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  EXPECT_FALSE(failed.ok());
  large = fake_->large_files();
  ASSERT_EQ(large.size(), 2u);
  EXPECT_TRUE(large[1].cancelled);
  EXPECT_EQ(large[1].part_sizes.size(), 1u);
  EXPECT_EQ(calls_to(fake_->calls(), "b2_upload_part/" + large[1].id).size(), 2u) << "no part after the failed one";
  EXPECT_TRUE(calls_to(fake_->calls(), "b2_finish_large_file").empty());
  EXPECT_TRUE(fake_->find("bucket", "failed.bin").id.empty());
}

// What is put on record of a drive's uploads in parts, and what it refuses.
class Notes : public UploadRecord {
 public:
  std::optional<int64_t> starting(const std::string& path) override {
    std::lock_guard lock(mutex);
    log.push_back("starting " + path);
    return ++starts;
  }
  bool begun(const std::string& path, const std::string& upload_id, int64_t start) override {
    std::lock_guard lock(mutex);
    log.push_back("begun " + path + " " + upload_id + " " + std::to_string(start));
    // Returning false tells the drive the upload could not be put on record.
    return !refuse;
  }
  void not_begun(const std::string& path, int64_t start, bool may_have_begun) override {
    std::lock_guard lock(mutex);
    // " kept" marks a call where the upload may have begun at B2.
    log.push_back("not begun " + path + " " + std::to_string(start) + (may_have_begun ? " kept" : ""));
  }
  void ended(const std::string& path, const std::string& upload_id) override {
    std::lock_guard lock(mutex);
    log.push_back("ended " + path + " " + upload_id);
  }
  std::mutex mutex;
  std::vector<std::string> log;
  bool refuse = false;
  int64_t starts = 0;
};

// A large file is on record from its start to its end, finished or cancelled; one that cannot be
// put on record is cancelled at once. A large file left unfinished by an earlier run is
// cancelled through its record; one B2 no longer holds unfinished is refused and stays recorded.
TEST_F(B2Test, LargeFileIsOnRecordFromItsStartToItsEnd) {
  auto b2 = drive("key-id-1", "application-key-1");
  b2->large_file_threshold = 10000000;
  b2->part_size = B2Fake::kMinimumPartSize;
  fmtest::TempDir dir;
  auto fd = sparse_file(dir / "sparse.bin", 12000001);
  auto record = std::make_shared<Notes>();
  Notes& notes = *record;
  // From here on the drive reports every large-file upload to `notes`.
  b2->keep_upload_record(record);

  ASSERT_TRUE(b2->upload("/bucket/large.bin", "", "", fd, nullptr).ok());
  // Part 2 fails, yet the log below still shows this upload begun and ended, with no "not begun"
  // entry.
  fake_->fail_part(2);
  EXPECT_FALSE(b2->upload("/bucket/failed.bin", "", "", fd, nullptr).ok());
  std::vector<B2Fake::LargeFile> large = fake_->large_files();
  ASSERT_EQ(large.size(), 2u);
  EXPECT_EQ(notes.log, (std::vector<std::string>{"starting /bucket/large.bin", "begun /bucket/large.bin " + large[0].id + " 1",
                                                 "ended /bucket/large.bin " + large[0].id, "starting /bucket/failed.bin",
                                                 "begun /bucket/failed.bin " + large[1].id + " 2",
                                                 "ended /bucket/failed.bin " + large[1].id}));

  // With `begun` refusing, the large file is cancelled before any part is sent (no part sizes) and
  // no "ended" entry follows.
  notes.refuse = true;
  notes.log.clear();
  EXPECT_FALSE(b2->upload("/bucket/unrecorded.bin", "", "", fd, nullptr).ok());
  large = fake_->large_files();
  ASSERT_EQ(large.size(), 3u);
  EXPECT_TRUE(large[2].cancelled);
  EXPECT_TRUE(large[2].part_sizes.empty());
  EXPECT_EQ(notes.log, (std::vector<std::string>{"starting /bucket/unrecorded.bin", "begun /bucket/unrecorded.bin " + large[2].id + " 3"}));
  // Detached before the file is closed, so nothing below is reported.
  b2->keep_upload_record(nullptr);
  fmtest::close_cache_fd(*fd);

  // Starts a large file and cancels it by its id. Cancelling returns false for a file B2 holds
  // finished (large[0]) and for an id B2 does not know.
  B2Connection::B2UploadHandle left;
  ASSERT_EQ(b2->initiate_chunked_upload("/bucket/left.bin", left), 0);
  EXPECT_TRUE(b2->abort_part_upload("/bucket/left.bin", left.upload_id));
  large = fake_->large_files();
  ASSERT_EQ(large.size(), 4u);
  EXPECT_TRUE(large[3].cancelled);
  EXPECT_FALSE(b2->abort_part_upload("/bucket/large.bin", large[0].id));
  EXPECT_FALSE(b2->abort_part_upload("/bucket/left.bin", "no-such-file"));
}

// Wall-clock milliseconds since 1970, the same scale as the fake's `started_ms`.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a process killed between B2's answer to a start and the record of its file id leaves: the
// start, noted in the store. The next start cancels the unfinished large files of that name
// started since then, and leaves those started before it and those of other names (also of names
// that begin with it) alone.
TEST_F(B2Test, ALargeFileStartedByAKilledRunIsFoundByItsNameAndTimeAndCancelled) {
  auto b2 = drive("key-id-1", "application-key-1");
  fmtest::TempDir dir;
  FilesDB store((dir / "drive").string(), (dir / "drive").string() + "/", "", nullptr,
                std::map<std::string, std::string>{});
  ASSERT_TRUE(store.is_open());
  // Used both for the wait below and as the drop's clock margin, so the two agree.
  constexpr int64_t kMargin = 1000;
  const std::string path = "/bucket/dir/big.bin";
  B2Connection::B2UploadHandle before, after, longer, other;
  ASSERT_EQ(b2->initiate_chunked_upload(path, before), 0);
  const int64_t started_before = fake_->large_files().back().started_ms;
  // The start is noted once the clock is past the margin of the earlier file.
  while (now_ms() <= started_before + kMargin) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(store.note_part_upload_start(path, now_ms()), 0);
  ASSERT_EQ(b2->initiate_chunked_upload(path, after), 0);
  // A name that only begins with `path` must not be cancelled.
  ASSERT_EQ(b2->initiate_chunked_upload(path + ".part", longer), 0);
  ASSERT_EQ(b2->initiate_chunked_upload("/bucket/dir/other.bin", other), 0);

  PartUploads uploads(b2.get(), &store);
  uploads.clock_margin_ms = kMargin;
  EXPECT_EQ(uploads.drop_left_over(), 0u);
  std::map<std::string, bool> cancelled;
  for (const B2Fake::LargeFile& f : fake_->large_files()) cancelled[f.id] = f.cancelled;
  // Only `after` is unfinished, of the noted name, and started inside the window.
  EXPECT_EQ(cancelled, (std::map<std::string, bool>{{before.upload_id, false}, {after.upload_id, true},
                                                    {longer.upload_id, false}, {other.upload_id, false}}));
  // The noted start is removed once it has been handled.
  EXPECT_TRUE(store.part_upload_starts().empty());
  // Three files of names that begin with the path, one a page.
  EXPECT_EQ(calls_to(fake_->calls(), "b2_list_unfinished_large_files").size(), 3u);
}

TEST_F(B2Test, LargeFilePartsWaitForACacheFileStillBeingWritten) {
  auto b2 = drive("key-id-1", "application-key-1");
  // The first 6000000 bytes are already above this threshold, so the upload takes the large-file
  // path while the file is still growing to 12000001 bytes.
  b2->large_file_threshold = 5500000;
  b2->part_size = B2Fake::kMinimumPartSize;
  fmtest::TempDir dir;
  const std::string data = random_bytes(12000001, 5);
  fmtest::write_file(dir / "growing.bin", data.substr(0, 6000000));
  auto fd = fmtest::cache_fd_for((dir / "growing.bin").string());
  {
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    // With `done_writing` at 0 and a stream attached, the cache file counts as still being
    // written, so a part is read only once `size` covers it.
    fd->done_writing = 0;
    fd->stream = std::make_unique<DataStream>();
  }
  // The writer adds the rest in two steps, then closes the file.
  std::thread writer([&] {
    int out = ::open((dir / "growing.bin").c_str(), O_WRONLY | O_CLOEXEC);
    for (size_t end : {size_t{10500000}, data.size()}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // Data and `size` change under the cache file's mutex, so a reader never sees a size ahead
      // of the bytes on disk.
      std::lock_guard<std::recursive_mutex> lock(fd->mutex);
      // Each step writes only the tail beyond the current size: first bytes 6000000 to 10500000,
      // then the rest.
      const size_t from = static_cast<size_t>(fd->size);
      EXPECT_EQ(::pwrite(out, data.data() + from, end - from, static_cast<off_t>(from)), static_cast<ssize_t>(end - from));
      fd->size = end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::recursive_mutex> lock(fd->mutex);
    fd->done_writing = 1;
    ::close(out);
  });
  // Runs on this thread while the writer thread extends the file.
  ConnectionResult r = b2->upload("/bucket/growing.bin", "", "", fd, nullptr);
  // Joined before the cache file is closed, since the writer still uses `fd`.
  writer.join();
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  auto large = fake_->large_files();
  ASSERT_EQ(large.size(), 1u);
  EXPECT_TRUE(large[0].finished);
  EXPECT_EQ(large[0].part_sizes, (std::map<int, int64_t>{{1, 5000000}, {2, 5000000}, {3, 2000001}}));
  for (int part = 1; part <= 3; ++part) {
    // For part 3, substr clips to the 2000001 bytes that are left, the same bytes the part
    // carried.
    const size_t from = static_cast<size_t>(part - 1) * 5000000;
    EXPECT_EQ(large[0].part_sha1s[part], sha1_hex(data.substr(from, 5000000))) << part;
  }
}

// The real sizes: a sparse file just above 10,000,000,000 bytes in parts of 5,000,000,000.
// About 20 GB of hashing and 10 GB over loopback, so only on request.
TEST_F(B2Test, LargeFileOfTheRealThreshold) {
  // Skipped unless FM_B2_FULL_SIZE is set. The drive's own threshold and part size apply here,
  // giving parts of 5000000000, 5000000000 and 1 byte.
  if (!std::getenv("FM_B2_FULL_SIZE")) GTEST_SKIP() << "not counted: set FM_B2_FULL_SIZE=1 to send 10 GB";
  auto b2 = drive("key-id-1", "application-key-1");
  fmtest::TempDir dir;
  auto fd = sparse_file(dir / "sparse.bin", 10000000001);
  ConnectionResult r = b2->upload("/bucket/huge.bin", "", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  ASSERT_TRUE(r.ok());
  auto large = fake_->large_files();
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].part_sizes, (std::map<int, int64_t>{{1, 5000000000}, {2, 5000000000}, {3, 1}}));
}

TEST_F(B2Test, ExpiredAccountTokenIsRenewedOnceAndTheRequestSucceeds) {
  auto b2 = drive("key-id-1", "application-key-1");
  fake_->put("bucket", "kept.txt", "kept");
  std::vector<RepoObject> out;
  ASSERT_TRUE(b2->listdir("/bucket", "", out).ok());
  // The single authorization made by `drive()` still serves the first listing.
  ASSERT_EQ(fake_->authorizations(), 1);

  // The listing gets "expired_auth_token", the drive authorizes once more and repeats the listing,
  // which then succeeds.
  fake_->expire_tokens();
  out.clear();
  ASSERT_TRUE(b2->listdir("/bucket", "", out).ok());
  EXPECT_EQ(fmtest::names_of(out, 0), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(fake_->authorizations(), 2);

  // Uploads, which carry their own tokens, also go on after the account token expired.
  fake_->expire_tokens();
  fmtest::TempDir dir;
  fmtest::write_file(dir / "f.txt", "after expiry");
  auto fd = fmtest::cache_fd_for((dir / "f.txt").string());
  ASSERT_TRUE(b2->upload("/bucket/f.txt", "", "", fd, nullptr).ok());
  fmtest::close_cache_fd(*fd);
  EXPECT_EQ(fake_->find("bucket", "f.txt").data, "after expiry");
  EXPECT_EQ(fake_->authorizations(), 3);
}

}  // namespace
}  // namespace fm
