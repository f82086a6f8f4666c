// The S3 backend against a real S3 server (s3rver, which checks Signature V2), with the command
// line client (awscli) as a second client on the same server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "fmfs/objectstore/s3_test_drive.h"
#include "support/digest.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

using fmtest::random_bytes;
using fmtest::Sha1;

// The same pair is both the drive's key and secret and the identity handed to the awscli runner,
// so both clients sign as one account on s3rver.
constexpr char kKeyId[] = "S3RVER";
constexpr char kSecret[] = "S3RVER";

// One bucket is made per suite and shared by every test; each test writes under its own prefix
// (dir/, look/, up/, big/, ops/), which is what lets the exact key sets checked below hold.
class S3PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning quietly leaves bucket_ empty, but SetUp then skips every test, so the empty name
    // is never used.
    if (!fmtest::peer_running("s3rver") || !fmtest::have_session_bus()) return;
    bucket_ = fmtest::bucket_name("fm-", 10);
    ASSERT_EQ(aws({"s3", "mb", "s3://" + bucket_}).status, 0);
  }
  void SetUp() override {
    if (!fmtest::peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // The endpoint keeps its trailing "/", the form every drive in these tests is given.
    endpoint_ = fmtest::peer_url("s3rver") + "/";
  }

  // Runs awscli against s3rver as the second client, the independent view of what the drive
  // stored.
  static fmtest::RunResult aws(const std::vector<std::string>& args) {
    return fmtest::aws_cli("s3rver", kKeyId, args);
  }

  // Every key of the bucket below the prefix, as the second client lists them.
  static std::set<std::string> keys_seen_by_awscli(const std::string& prefix) {
    fmtest::RunResult r = aws({"s3api", "list-objects", "--bucket", bucket_, "--prefix", prefix, "--output", "json"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::set<std::string> keys;
    // An empty reply would make the JSON parse throw, so it yields an empty set and the failed
    // status above reports it.
    if (r.out.empty()) return keys;
    // A prefix with no keys comes back without "Contents", which reads as an empty array here.
    for (const auto& o : nlohmann::json::parse(r.out).value("Contents", nlohmann::json::array()))
      keys.insert(o.at("Key").get<std::string>());
    return keys;
  }

  // `extra` adds drive settings such as "remotePath".
  std::unique_ptr<S3Connection> drive(const std::map<std::string, std::string>& extra = {}) {
    return fmtest::s3_drive(endpoint_, kKeyId, kSecret, extra);
  }

  static std::string bucket_;
  std::string endpoint_;
};

std::string S3PeerTest::bucket_;

// Closes the path's download and waits until its transfer has let go of everything it holds.
void close_download(S3Connection& s3, const std::string& path) {
  // The handle is copied under the drive's lock before close, so this reference keeps it alive and
  // pollable after the drive lets go of it.
  std::shared_ptr<HTTPDownloadHandle> handle;
  {
    std::lock_guard<std::mutex> lock(s3.download_handles_mutex);
    auto it = s3.download_handles.find(path);
    if (it != s3.download_handles.end()) handle = it->second;
  }
  s3.close(path);
  // Polls at most 500 times 10 ms, about 5 seconds, and then returns without failing the test.
  for (int i = 0; handle && handle->finished == 0 && i < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST_F(S3PeerTest, ListsEveryPageOfALargeFolderAndTheBuckets) {
  // 2,500 objects (three pages of 1,000) under dir/, a few sub-folders and the folder's marker.
  fmtest::TempDir local("s3-list");
  fs::create_directories(local / "dir");
  std::set<std::string> files;
  for (int i = 0; i < 2500; ++i) {
    // Names run f10000 to f12499, all the same width; every hundredth (i = 0, 100, …, 2400) is a
    // "-report" name, 25 in all, the count the search below expects.
    std::string name = "f" + std::to_string(10000 + i) + (i % 100 == 0 ? "-report.txt" : ".txt");
    fmtest::write_file(local / "dir" / name, std::to_string(i));
    files.insert(name);
  }
  for (const char* sub : {"alpha", "beta", "gamma"}) {
    fs::create_directories(local / "dir" / sub);
    fmtest::write_file(local / "dir" / sub / "inner.txt", sub);
  }
  ASSERT_EQ(aws({"s3", "cp", "--recursive", "--quiet", (local / "dir").string(), "s3://" + bucket_ + "/dir/"}).status, 0);
  // The folder's own marker key "dir/" must not show up as an entry, which the non-empty-name
  // check below covers.
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket_, "--key", "dir/"}).status, 0);
  // "dir/empty/" is only a marker with nothing below it, yet it must still be listed as the folder
  // "empty".
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket_, "--key", "dir/empty/"}).status, 0);

  auto s3 = drive();
  std::vector<RepoObject> out;
  ConnectionResult r = s3->listdir("/" + bucket_ + "/dir", "", out);
  ASSERT_EQ(r.kind, result_kind::success) << r.message;

  std::vector<std::string> file_names = fmtest::names_of(out, 0);
  EXPECT_EQ(std::set<std::string>(file_names.begin(), file_names.end()), files);
  // The set compare alone would hide a name repeated across the page boundaries; the size compare
  // catches it.
  EXPECT_EQ(file_names.size(), files.size());  // nothing listed twice
  std::vector<std::string> folders = fmtest::names_of(out, 1);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"alpha", "beta", "empty", "gamma"}));
  for (const auto& o : out) {
    EXPECT_FALSE(o.name.empty());
    EXPECT_EQ(o.permissions, 0755);
    if (o.isdir) {
      // Folders have no stored time of their own and take the drive's creation_time.
      EXPECT_EQ(o.mtime, s3->creation_time);
    }
  }

  // The same folder through a mount point: "/" is the mount point's folder.
  auto mounted = drive({{"remotePath", bucket_ + "/dir"}});
  std::vector<RepoObject> mounted_out;
  ASSERT_EQ(mounted->listdir("/", "", mounted_out).kind, result_kind::success);
  EXPECT_EQ(mounted_out.size(), out.size());

  // The account's buckets at "/".
  std::vector<RepoObject> buckets;
  // With no bucket in the path, "/" lists the account's buckets as folders.
  ASSERT_EQ(s3->listdir("/", "", buckets).kind, result_kind::success);
  auto it = std::find_if(buckets.begin(), buckets.end(), [](const RepoObject& o) { return o.name == bucket_; });
  ASSERT_NE(it, buckets.end());
  EXPECT_EQ(it->isdir, 1);
  EXPECT_GT(it->mtime, 0);
  EXPECT_EQ(s3->test_connection(), "success");

  // Search pages through the whole subtree until "done".
  std::string cursor;
  std::vector<RepoObject> found;
  int pages = 0;
  do {
    ConnectionResult page = s3->searchBucket("/" + bucket_ + "/dir", "report", cursor, found);
    ASSERT_EQ(page.kind, result_kind::success);
    // The cap of 10 pages stops the test if the cursor never reaches "done".
    ASSERT_LT(++pages, 10);
  } while (cursor != "done");
  // About 2,505 keys lie below dir/ (2,500 files, three inner.txt, two markers), so a search
  // paging by 1,000 keys takes at least three pages.
  EXPECT_GE(pages, 3);
  EXPECT_EQ(found.size(), 25u);
  for (const auto& o : found) {
    EXPECT_NE(o.name.find("-report.txt"), std::string::npos) << o.name;
    // Every report file sits directly in dir/, so its path is the bucket, "dir" and its name.
    EXPECT_EQ(o.path, "/" + bucket_ + "/dir/" + o.name);
  }
  // An empty query finds every object below the path, at any depth.
  cursor.clear();
  found.clear();
  while (cursor != "done") ASSERT_TRUE(s3->searchBucket("/" + bucket_ + "/dir/alpha", "", cursor, found).ok());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "inner.txt");
}

TEST_F(S3PeerTest, RefusedCredentialsShowTheServiceReply) {
  // A wrong secret must surface the service's own error code from test_connection and map to
  // forbidden on a listing.
  auto wrong = fmtest::s3_drive("http://localhost:" + std::to_string(fmtest::peer_port("s3rver")) + "/",
                                kKeyId, "not-the-secret");
  EXPECT_NE(wrong->test_connection().find("SignatureDoesNotMatch"), std::string::npos);
  std::vector<RepoObject> out;
  EXPECT_EQ(wrong->listdir("/" + bucket_, "", out).kind, result_kind::forbidden);
}

// One name is asked of the service alone (a file by its own HEAD request, a folder by the keys
// below it) and comes back as the folder's listing shows it; a name that only begins others is
// not there, and a refused secret is an error, never "not there".
TEST_F(S3PeerTest, NamesAreLookedUpAloneAsTheListingShowsThem) {
  fmtest::TempDir local("s3-look");
  fmtest::write_file(local / "file.txt", "twelve bytes");
  const std::string folder = "/" + bucket_ + "/look";
  // "look/abc" makes "ab" only the start of a real name, as "file" is of "file.txt"; "sub" exists
  // only as the prefix of "look/sub/inner", with no marker.
  for (const char* key : {"look/file.txt", "look/abc", "look/sub/inner"})
    ASSERT_EQ(aws({"s3", "cp", "--quiet", (local / "file.txt").string(), "s3://" + bucket_ + "/" + key}).status, 0);
  // "marked" exists only as a marker key, the other way a folder can be present.
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket_, "--key", "look/marked/"}).status, 0);
  auto s3 = drive();
  ASSERT_TRUE(s3->can_lookup_item());
  std::vector<RepoObject> listed;
  ASSERT_TRUE(s3->listdir(folder, "", listed).ok());
  struct Case {
    const char* name;
    bool found;
    bool folder;
  };
  for (const Case& c : std::initializer_list<Case>{{"file.txt", true, false},
                                                   {"abc", true, false},
                                                   {"sub", true, true},
                                                   {"marked", true, true},
                                                   {"ab", false, false},
                                                   {"file", false, false},
                                                   {"none", false, false}}) {
    SCOPED_TRACE(c.name);
    RepoObject item;
    // found starts opposite to the expected answer, so each case proves lookup_item wrote it.
    bool found = !c.found;
    ASSERT_TRUE(s3->lookup_item(folder, "", c.name, item, found).ok());
    ASSERT_EQ(found, c.found);
    if (!found) continue;
    EXPECT_EQ(item.name, c.name);
    EXPECT_EQ(item.isdir, c.folder ? 1 : 0);
    const auto in_listing = std::find_if(listed.begin(), listed.end(), [&](const RepoObject& o) { return o.name == c.name; });
    ASSERT_NE(in_listing, listed.end());
    EXPECT_EQ(item.size, in_listing->size);
    // Only files are compared on mtime; a folder's time is not checked against the listing's.
    if (!c.folder) EXPECT_EQ(item.mtime, in_listing->mtime);
    EXPECT_EQ(item.storage_class, in_listing->storage_class);
    EXPECT_EQ(item.permissions, in_listing->permissions);
  }
  // A refused secret and an address where nothing listens are errors, never "not there".
  const std::string dead = "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/";
  // Both drives must fail the call and leave found false, never reporting a name as absent.
  for (const auto& failing : {fmtest::s3_drive(endpoint_, kKeyId, "not-the-secret"), fmtest::s3_drive(dead, kKeyId, kSecret)}) {
    for (const char* name : {"file.txt", "sub", "none"}) {
      SCOPED_TRACE(name);
      RepoObject item;
      bool found = false;
      EXPECT_FALSE(failing->lookup_item(folder, "", name, item, found).ok());
      EXPECT_FALSE(found);
    }
  }
}

// The listing the start-up check reads serves the first pull of the top folder, once.
TEST_F(S3PeerTest, TheStartUpCheckKeepsItsListingForOneTake) {
  auto s3 = drive();
  std::vector<RepoObject> listed;
  // The plain listing is taken first as the reference for what check_connection keeps.
  ASSERT_TRUE(s3->listdir("/", "", listed).ok());
  ASSERT_TRUE(s3->check_connection().ok());
  std::vector<RepoObject> kept;
  ASSERT_TRUE(s3->take_checked_listing(kept));
  auto names = [](const std::vector<RepoObject>& items) {
    std::set<std::string> out;
    for (const RepoObject& o : items) out.insert(o.name);
    return out;
  };
  EXPECT_EQ(names(kept), names(listed));
  EXPECT_TRUE(names(kept).count(bucket_));
  // The kept listing is handed out once; a second take finds nothing.
  EXPECT_FALSE(s3->take_checked_listing(kept));
  const std::string dead = "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/";
  for (const auto& failing : {fmtest::s3_drive(endpoint_, kKeyId, "not-the-secret"), fmtest::s3_drive(dead, kKeyId, kSecret)}) {
    EXPECT_FALSE(failing->check_connection().ok());
    // A failed check keeps no listing to take.
    EXPECT_FALSE(failing->take_checked_listing(kept));
  }
}

TEST_F(S3PeerTest, UploadsWithTheContentTypeAndReadsBackAtRandomOffsets) {
  fmtest::TempDir local("s3-up");
  // A seeded 1 MiB of random bytes, so any misplaced range shows as a content mismatch.
  const std::string data = random_bytes(1048576, 7);
  fmtest::write_file(local / "photo.jpg", data);
  auto s3 = drive();
  auto fd = fmtest::cache_fd_for((local / "photo.jpg").string());
  const std::string path = "/" + bucket_ + "/up/photo.jpg";

  ConnectionResult r = s3->upload(path, "", "", fd, nullptr);
  ASSERT_EQ(r.kind, result_kind::success) << r.message;
  EXPECT_EQ(r.ro.name, "photo.jpg");
  EXPECT_EQ(r.ro.id, path);
  EXPECT_EQ(r.ro.parent_id, "/" + bucket_ + "/up");
  EXPECT_EQ(r.ro.size, 1048576);
  fmtest::close_cache_fd(*fd);

  fmtest::RunResult head = aws({"s3api", "head-object", "--bucket", bucket_, "--key", "up/photo.jpg"});
  ASSERT_EQ(head.status, 0);
  auto meta = nlohmann::json::parse(head.out);
  // The content type follows the ".jpg" name, read back by the other client.
  EXPECT_EQ(meta.value("ContentType", ""), "image/jpeg");
  EXPECT_EQ(meta.value("ContentLength", 0), 1048576);

  std::mt19937 gen(11);
  std::vector<char> buffer(640000);
  for (int i = 0; i < 12; ++i) {
    const int64_t offset = std::uniform_int_distribution<int64_t>(0, 1048575)(gen);
    const int64_t length = std::uniform_int_distribution<int64_t>(1, 640000)(gen);
    int got = 0;
    ConnectionResult read = s3->download(path, path, buffer.data(), offset, length, 1048576, got);
    // A read may run past the end: offset 1,000,000 with length 100,000 yields 1,048,576 −
    // 1,000,000 = 48,576 bytes.
    const int64_t expected = std::min<int64_t>(length, 1048576 - offset);
    ASSERT_EQ(got, expected) << "offset " << offset << " length " << length << " kind " << read.kind;
    ASSERT_EQ(std::string(buffer.data(), got), data.substr(offset, got)) << "offset " << offset;
  }
  // The download is closed and drained before the drive goes away at the end of the test.
  close_download(*s3, path);
}

TEST_F(S3PeerTest, AFileAtTheTopOfTheAccountIsRefusedAndMakesNoBucket) {
  // Without a bucket in the drive's path the top folder holds buckets: a file there would
  // become an empty bucket named after it.
  fmtest::TempDir local("s3-top");
  fmtest::write_file(local / "report.txt", "not a bucket");
  auto s3 = drive();
  auto fd = fmtest::cache_fd_for((local / "report.txt").string());
  const std::string name = fmtest::bucket_name("top-file-", 8);
  // "/name" names no bucket, so the upload is at the top of the account.
  ConnectionResult r = s3->upload("/" + name, "", "", fd, nullptr);
  fmtest::close_cache_fd(*fd);
  EXPECT_EQ(r.kind, result_kind::bad_request);
  EXPECT_EQ(r.message, "Files can only be stored inside a bucket");
  fmtest::RunResult buckets = aws({"s3api", "list-buckets", "--query", "Buckets[].Name", "--output", "json"});
  ASSERT_EQ(buckets.status, 0);
  // The refusal must have left no bucket of that name behind.
  EXPECT_EQ(buckets.out.find(name), std::string::npos) << buckets.out;
}

TEST_F(S3PeerTest, LargeFileGoesUpInPartsAndReadsBackWithTheSameDigest) {
  // A sparse 600,000,000-byte file with data around the part boundaries and at both ends.
  constexpr int64_t kSize = 600000000;
  fmtest::TempDir local("s3-big");
  const std::string file = (local / "big.bin").string();
  {
    int f = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::ftruncate(f, kSize), 0);
    unsigned seed = 1;
    // The middle chunks straddle 250,000,000 and 500,000,000: 249,990,000 + 65,536 ends at
    // 250,055,536, and 499,995,000 + 65,536 at 500,060,536, so bytes on both sides of each
    // boundary are checked.
    for (int64_t at : {int64_t{0}, int64_t{249990000}, int64_t{499995000}, kSize - 65536}) {
      const std::string chunk = random_bytes(65536, seed++);
      ASSERT_EQ(::pwrite(f, chunk.data(), chunk.size(), at), static_cast<ssize_t>(chunk.size()));
    }
    ::close(f);
  }
  auto digest_of_file = [&] {
    Sha1 sha;
    int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(f, buf.data(), buf.size())) > 0) sha.update(buf.data(), static_cast<size_t>(n));
    ::close(f);
    return sha.hex();
  };

  auto s3 = drive();
  auto fd = fmtest::cache_fd_for(file);
  const std::string path = "/" + bucket_ + "/big/big.bin";
  ConnectionResult r = s3->upload(path, "", "", fd, nullptr);
  ASSERT_EQ(r.kind, result_kind::success) << r.message;
  EXPECT_EQ(r.ro.size, kSize);
  EXPECT_EQ(fd->uploading, 0);
  fmtest::close_cache_fd(*fd);

  auto meta = nlohmann::json::parse(aws({"s3api", "head-object", "--bucket", bucket_, "--key", "big/big.bin"}).out);
  EXPECT_EQ(meta.value("ContentLength", int64_t{0}), kSize);

  Sha1 sha;
  std::vector<char> buffer(640000);
  // Reads run in 640,000-byte steps; the last starts at 599,680,000 and asks for only 320,000
  // bytes.
  for (int64_t offset = 0; offset < kSize; offset += 640000) {
    int got = 0;
    const int64_t want = std::min<int64_t>(640000, kSize - offset);
    // The result kind is not checked here; the byte count and the final digest carry the check.
    s3->download(path, path, buffer.data(), offset, want, kSize, got);
    ASSERT_EQ(got, want) << "at " << offset;
    sha.update(buffer.data(), static_cast<size_t>(got));
  }
  close_download(*s3, path);
  EXPECT_EQ(sha.hex(), digest_of_file());
}

TEST_F(S3PeerTest, FolderRenameAndDeleteAreSeenByAnotherClient) {
  auto s3 = drive();
  const std::string base = "/" + bucket_ + "/ops";

  // A folder is stored as a marker key ending in "/", the single key awscli sees next.
  ConnectionResult made = s3->mkdir("new folder", base, 0);
  ASSERT_EQ(made.kind, result_kind::success);
  EXPECT_EQ(made.ro.name, "new folder");
  EXPECT_EQ(made.ro.id, base + "/new folder");
  EXPECT_EQ(made.ro.parent_id, base);
  EXPECT_EQ(made.ro.isdir, 1);
  EXPECT_EQ(keys_seen_by_awscli("ops/"), (std::set<std::string>{"ops/new folder/"}));
  std::vector<RepoObject> listed;
  ASSERT_TRUE(s3->listdir(base, "", listed).ok());
  EXPECT_EQ(fmtest::names_of(listed, 1), std::vector<std::string>{"new folder"});

  fmtest::TempDir local("s3-ops");
  fmtest::write_file(local / "a.txt", "contents of a");
  auto fd = fmtest::cache_fd_for((local / "a.txt").string());
  ASSERT_TRUE(s3->upload(base + "/new folder/a.txt", "", "", fd, nullptr).ok());
  fmtest::close_cache_fd(*fd);

  // "b+c.txt" puts a "+" in the key, which must reach the service as a literal plus and come back
  // under that exact name.
  ConnectionResult moved = s3->rename(base + "/new folder/a.txt", "", base + "/new folder", base + "/b+c.txt", base, false);
  ASSERT_EQ(moved.kind, result_kind::success);
  EXPECT_EQ(moved.ro.name, "b+c.txt");
  EXPECT_EQ(moved.ro.parent_id, base);
  EXPECT_EQ(keys_seen_by_awscli("ops/"), (std::set<std::string>{"ops/new folder/", "ops/b+c.txt"}));
  ASSERT_EQ(aws({"s3", "cp", "--quiet", "s3://" + bucket_ + "/ops/b+c.txt", (local / "copy.txt").string()}).status, 0);
  EXPECT_EQ(fmtest::read_file(local / "copy.txt"), "contents of a");

  EXPECT_EQ(s3->unlink(base + "/b+c.txt", "", false).kind, result_kind::success);
  // Deleting the folder with the flag set removes its marker, leaving no key under ops/.
  EXPECT_EQ(s3->unlink(base + "/new folder", "", true).kind, result_kind::success);
  EXPECT_TRUE(keys_seen_by_awscli("ops/").empty());
}

}  // namespace
}  // namespace fm
