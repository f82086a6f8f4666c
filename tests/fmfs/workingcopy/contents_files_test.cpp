// File contents through the working copy: creating, writing, reading (cached, fetched whole or
// by ranges, offline), placeholder documents, the virtual attribute files and the space report.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "cache/FilesDBInternal.h"
#include "contents_fixture.h"
#include "platform/xattr.h"

namespace fmtest {
namespace {

// Bytes that differ at every position, quick to make in large amounts.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

const std::string kSheet = "/a/Budget.gSh\u0435\u0435t";
const std::string kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>URL</key>"
    "<string>https://docs.example/spreadsheets/d/1</string></dict></plist>\n";

using Contents = WorkingCopyDrive;

TEST_F(Contents, WriteAtAnOffsetPastTheEndOfANewFile) {
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/new.txt", 0644, &fi), 0);
  EXPECT_EQ(write("/a/new.txt", fi.fh, "0123456789", 100), 10);

  fm::RepoObject r = row("/a/new.txt");
  EXPECT_TRUE(fm::isTempID(r.id));
  EXPECT_EQ(r.size, 110);
  EXPECT_EQ(r.operation, "write");
  std::string got;
  EXPECT_EQ(read("/a/new.txt", fi.fh, got, 4096, 0), 110);
  EXPECT_EQ(got, std::string(100, '\0') + "0123456789");
  EXPECT_EQ(close("/a/new.txt", fi.fh), 0);
  EXPECT_EQ(stored("/a/new.txt"), "110|110|write|1");
  EXPECT_TRUE(downloads().empty());  // nothing of a new file is on the service
}

TEST_F(Contents, SmallWriteIntoAnUncachedFileKeepsTheWholeFileForTheUpload) {
  const std::string remote = random_bytes(5000, 7);
  remote_file("/a/doc.bin", remote);
  const int64_t fh = open("/a/doc.bin");
  ASSERT_GT(fh, 0);
  EXPECT_EQ(write("/a/doc.bin", fh, "0123456789", 100), 10);
  EXPECT_EQ(close("/a/doc.bin", fh), 0);

  std::string expected = remote;
  expected.replace(100, 10, "0123456789");
  EXPECT_EQ(read_file(cache_file_of("/a/doc.bin")), expected);
  EXPECT_EQ(stored("/a/doc.bin"), "5000|5000|write|1");
  // Only what the write did not cover came from the service.
  EXPECT_EQ(downloads(), (std::vector<std::string>{"/a/doc.bin 0+100", "/a/doc.bin 110+4890"}));

  // Written again: the cache is whole now, nothing more is fetched.
  const int64_t again = open("/a/doc.bin");
  EXPECT_EQ(write("/a/doc.bin", again, "X", 4999), 1);
  EXPECT_EQ(close("/a/doc.bin", again), 0);
  EXPECT_EQ(downloads().size(), 2u);
}

// "> file" on a file whose bytes are on the service only: the opened file is emptied, then
// written. The emptying is a change of its own; the old bytes must not come back behind the
// new ones.
TEST_F(Contents, EmptyingAnUncachedFileThenWritingKeepsOnlyTheNewBytes) {
  remote_file("/a/doc.bin", random_bytes(5000, 9));
  const int64_t fh = open("/a/doc.bin");
  ASSERT_GT(fh, 0);
  EXPECT_EQ(wc->truncate_("/a/doc.bin", 0), 0);
  EXPECT_EQ(write("/a/doc.bin", fh, "hi", 0), 2);
  EXPECT_EQ(close("/a/doc.bin", fh), 0);
  EXPECT_EQ(read_file(cache_file_of("/a/doc.bin")), "hi");
  EXPECT_EQ(stored("/a/doc.bin"), "2|2|write|1");
  EXPECT_TRUE(downloads().empty());
}

// A file removed while open stays readable through its handle, whether the file system names
// no path any more or the old one.
TEST_F(Contents, FileRemovedWhileOpenKeepsItsBytes) {
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/doomed.txt", 0644, &fi), 0);
  ASSERT_EQ(write("/a/doomed.txt", fi.fh, "still here", 0), 10);
  ASSERT_EQ(wc->flush_("/a/doomed.txt", &fi), 0);
  ASSERT_EQ(wc->unlink_("/a/doomed.txt"), 0);
  for (const std::string path : {"", "/a/doomed.txt"}) {
    std::string got;
    EXPECT_EQ(read(path, fi.fh, got, 64, 0), 10) << path;
    EXPECT_EQ(got, "still here") << path;
  }
  EXPECT_EQ(close("", fi.fh), 0);
  EXPECT_EQ(store->cache_fd_from_fh(fi.fh), nullptr);  // released, not left open
}

// A program that saves in steps closes the file and opens it again for writing at once. The
// queue holds the file while it rests after its close and while it is open again, and sends it
// once, with the bytes of its last close.
TEST_F(Contents, FileReopenedForWritingWithinTheSettleTimeIsSentOnceWithItsLastBytes) {
  store->queue_enabled = true;
  // The writes count as just made however slow the machine is: only the close decides.
  auto writes_just_made = [&] {
    fm::RepoObject r = row("/a/saved.txt");
    r.dirty_time = fm::filesdb::now_seconds() + 3600;
    ASSERT_GE(store->put("/a/saved.txt", r, true, "FILES"), 0);
  };
  store->close_settle_ms = 3600 * 1000;
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/saved.txt", 0644, &fi), 0);
  ASSERT_EQ(write("/a/saved.txt", fi.fh, "first draft", 0), 11);
  ASSERT_EQ(close("/a/saved.txt", fi.fh), 0);
  writes_just_made();
  EXPECT_FALSE(store->work_next());  // resting after its close

  const int64_t again = open("/a/saved.txt");
  ASSERT_GT(again, 0);
  store->close_settle_ms = 0;
  EXPECT_FALSE(store->work_next());  // open again: never sent half-way
  ASSERT_EQ(write("/a/saved.txt", static_cast<uint64_t>(again), "the final text", 0), 14);
  writes_just_made();
  EXPECT_FALSE(store->work_next());
  ASSERT_EQ(close("/a/saved.txt", static_cast<uint64_t>(again)), 0);

  while (store->work_next()) {
  }
  EXPECT_EQ(service.calls_of("upload").size(), 1u);
  EXPECT_EQ(service.data_of("/a/saved.txt"), "the final text");
  EXPECT_EQ(row("/a/saved.txt").operation, "");
}

TEST_F(Contents, WriteThatCannotFetchTheRestFailsAndMarksNothing) {
  struct Case {
    const char* what;
    bool offline;
    int forced_status;
    int expected;
  } cases[] = {{"offline", true, 0, -EIO},
               {"service error", false, 500, -EIO},
               {"forbidden", false, 403, -EPERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("/a/") + c.what;
    remote_file(path, random_bytes(3000, 3));
    const int64_t fh = open(path);
    ASSERT_GT(fh, 0);
    fm::fmfs_online = c.offline ? 0 : 1;
    if (c.forced_status) service.force_status("download", c.forced_status);
    EXPECT_EQ(write(path, fh, "abc", 10), c.expected);
    fm::fmfs_online = 1;
    EXPECT_EQ(close(path, fh), 0);
    EXPECT_EQ(stored(path), "3000|0||0");
  }
}

TEST_F(Contents, WriteTheCacheCannotStoreIsAnErrorToTheWriter) {
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/full.txt", 0644, &fi), 0);
  ASSERT_EQ(write("/a/full.txt", fi.fh, "kept", 0), 4);
  // The cache's disk is full from here on.
  const int full = ::open("/dev/full", O_RDWR);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup2(full, static_cast<int>(fi.fh)), 0);
  ::close(full);
  EXPECT_EQ(write("/a/full.txt", fi.fh, "lost", 4), -ENOSPC);
  EXPECT_EQ(row("/a/full.txt").cached_size, 4);
}

TEST_F(Contents, WholeFileTypesAreFetchedInOneRequestOthersByRanges) {
  struct Case {
    const char* path;
    size_t size;
    off_t offset;
    std::vector<std::string> first;  // the fetch of the first read
    bool cached;                     // a second read is served from the cache
  } cases[] = {
      {"/a/report.pdf", 10000000, 5000000, {"/a/report.pdf 0+10000000"}, true},
      {"/a/big.pdf", 40000000, 5000000, {"/a/big.pdf 5000000+65536"}, false},
      {"/a/notes.txt", 200000, 0, {"/a/notes.txt 0+65536"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    service.calls.clear();
    const std::string data = pattern(c.size);
    remote_file(c.path, data);
    const int64_t fh = open(c.path);
    ASSERT_GT(fh, 0);
    std::string got;
    ASSERT_EQ(read(c.path, fh, got, 65536, c.offset), 65536);
    EXPECT_EQ(got, data.substr(c.offset, 65536));
    EXPECT_EQ(downloads(), c.first);
    ASSERT_EQ(read(c.path, fh, got, 65536, c.offset + 65536), 65536);
    EXPECT_EQ(got, data.substr(c.offset + 65536, 65536));
    EXPECT_EQ(downloads().size(), c.cached ? 1u : 2u);
    EXPECT_EQ(close(c.path, fh), 0);
  }
}

// A fetched range is what the reader gets, up to the end of the file; a file larger than the
// cache may hold is fetched for each read and never kept.
TEST_F(Contents, FetchedRangesEndWithTheFileAndPassTheCacheWhenTooLarge) {
  struct Case {
    const char* path;
    size_t size;
    const char* cache_size;  // the drive's "cacheSize", none when empty
    bool kept;               // the bytes are in the cache file afterwards
  } cases[] = {
      {"/a/short.bin", 50000, "", true},
      {"/a/huge.bin", 200000, "150000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (*c.cache_size) store->options["cacheSize"] = c.cache_size;
    service.calls.clear();
    const std::string data = random_bytes(c.size, 21);
    remote_file(c.path, data);
    const int64_t fh = open(c.path);
    ASSERT_GT(fh, 0);
    const int expected = static_cast<int>(std::min<size_t>(c.size, 65536));
    for (int round = 0; round < 2; ++round) {
      std::string got;
      ASSERT_EQ(read(c.path, fh, got, 65536, 0), expected);
      EXPECT_TRUE(got == data.substr(0, expected));
    }
    EXPECT_EQ(downloads().size(), c.kept ? 1u : 2u);
    std::error_code ec;
    const auto cached = std::filesystem::file_size(cache_file_of(c.path), ec);
    EXPECT_EQ(ec ? 0 : cached, c.kept ? c.size : 0u);
    EXPECT_EQ(close(c.path, fh), 0);
    store->options.erase("cacheSize");
  }
}

// The kernel sends the reads of one file in parallel, and they end out of order: the later
// bytes are kept until the earlier ones are written, so a file read through is whole in the
// cache afterwards.
TEST_F(Contents, ReadsEndingOutOfOrderAreAllKept) {
  const std::string data = random_bytes(3 * 65536, 9);
  remote_file("/a/f.bin", data);
  const int64_t fh = open("/a/f.bin");
  ASSERT_GT(fh, 0);
  std::promise<void> first_fetching, second_fetched;
  std::shared_future<void> second = second_fetched.get_future().share();
  service.after_download = [&](int64_t offset) {
    if (offset == 0) {
      first_fetching.set_value();
      second.wait();
    } else if (offset == 65536) {
      second_fetched.set_value();
    }
  };
  std::string first_bytes, second_bytes;
  std::thread reader([&] { read("/a/f.bin", fh, first_bytes, 65536, 0); });
  first_fetching.get_future().wait();
  EXPECT_EQ(read("/a/f.bin", fh, second_bytes, 65536, 65536), 65536);
  reader.join();
  service.after_download = nullptr;
  EXPECT_TRUE(first_bytes == data.substr(0, 65536));
  EXPECT_TRUE(second_bytes == data.substr(65536, 65536));
  EXPECT_EQ(row("/a/f.bin").cached_size, 2 * 65536);
  std::string got;
  ASSERT_EQ(read("/a/f.bin", fh, got, 2 * 65536, 0), 2 * 65536);
  EXPECT_TRUE(got == data.substr(0, 2 * 65536));
  EXPECT_EQ(downloads().size(), 2u);
  close("/a/f.bin", fh);
}

// Bytes kept ahead of the cached ones belong to the item's version they were fetched of: after a
// change on the service they never join the new version's bytes.
TEST_F(Contents, BytesKeptAheadOfAnOlderVersionAreDropped) {
  const std::string old_data = random_bytes(3 * 65536, 3);
  const std::string new_data = random_bytes(3 * 65536, 4);
  remote_file("/a/f.bin", old_data);
  const int64_t fh = open("/a/f.bin");
  ASSERT_GT(fh, 0);
  std::string got;
  ASSERT_EQ(read("/a/f.bin", fh, got, 65536, 65536), 65536);
  EXPECT_TRUE(got == old_data.substr(65536, 65536));

  service.add_file("/a/f.bin", new_data);
  fm::RepoObject changed = row("/a/f.bin");
  changed.etag = "v2";
  ASSERT_GE(store->put("/a/f.bin", changed, true, "FILES"), 0);
  ASSERT_EQ(read("/a/f.bin", fh, got, 65536, 0), 65536);
  EXPECT_EQ(row("/a/f.bin").cached_size, 65536);
  ASSERT_EQ(read("/a/f.bin", fh, got, 2 * 65536, 0), 2 * 65536);
  EXPECT_TRUE(got == new_data.substr(0, 2 * 65536));
  close("/a/f.bin", fh);
}

TEST_F(Contents, OfflineOnlyCachedBytesCanBeRead) {
  const std::string data = random_bytes(3000, 11);
  remote_file("/a/cached.bin", data);
  remote_file("/a/uncached.bin", data);
  const int64_t cached = open("/a/cached.bin");
  const int64_t uncached = open("/a/uncached.bin");
  std::string got;
  ASSERT_EQ(read("/a/cached.bin", cached, got, 3000, 0), 3000);

  fm::fmfs_online = 0;
  EXPECT_EQ(read("/a/cached.bin", cached, got, 100, 2000), 100);
  EXPECT_EQ(got, data.substr(2000, 100));
  EXPECT_EQ(read("/a/uncached.bin", uncached, got, 100, 0), -EIO);
  fm::fmfs_online = 1;
  EXPECT_EQ(downloads().size(), 1u);
  close("/a/cached.bin", cached);
  close("/a/uncached.bin", uncached);
}

TEST_F(Contents, CacheFileOfTheWrongLengthIsFetchedAgain) {
  const std::string data = random_bytes(3000, 5);
  remote_file("/a/f.bin", data);
  const int64_t fh = open("/a/f.bin");
  std::string got;
  ASSERT_EQ(read("/a/f.bin", fh, got, 3000, 0), 3000);
  ASSERT_EQ(row("/a/f.bin").cached_size, 3000);
  // Something else wrote into the cache file behind the store's back.
  ASSERT_EQ(::pwrite(static_cast<int>(fh), "junk", 4, 3000), 4);
  ASSERT_EQ(read("/a/f.bin", fh, got, 1000, 0), 1000);
  EXPECT_EQ(got, data.substr(0, 1000));
  EXPECT_EQ(downloads().size(), 2u);
  // The refetched bytes are trusted again.
  ASSERT_EQ(read("/a/f.bin", fh, got, 500, 200), 500);
  EXPECT_EQ(got, data.substr(200, 500));
  EXPECT_EQ(downloads().size(), 2u);
  close("/a/f.bin", fh);
}

TEST_F(Contents, FailedFetchIsAnErrorNeverAnEmptyRead) {
  struct Case {
    int status;
    int expected;
  } cases[] = {{403, -EPERM}, {404, -EIO}, {500, -EIO}, {600, -EIO}};
  remote_file("/a/f.bin", random_bytes(3000, 1));
  const int64_t fh = open("/a/f.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service.force_status("download", c.status);
    std::string got;
    EXPECT_EQ(read("/a/f.bin", fh, got, 100, 0), c.expected);
  }
  EXPECT_EQ(row("/a/f.bin").cached_size, 0);
  close("/a/f.bin", fh);
}

TEST_F(Contents, CreateRefusesPlaceholdersAndMissingParents) {
  folder_row("/a/sub");
  remote_file("/a/plain", "x");
  struct Case {
    std::string path;
    int expected;
  } cases[] = {{"/a/x.webloc", -EPERM},
               {kSheet, -EPERM},
               {"/missing/x.txt", -ENOTDIR},
               {"/a/plain/x.txt", -ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fuse_file_info fi{};
    EXPECT_EQ(wc->create_(c.path, 0644, &fi), c.expected);
    EXPECT_FALSE(store->get(c.path, "FILES").first);
  }
  fuse_file_info fi{};
  EXPECT_EQ(wc->create_("/a/plain:com.ferrymount.objectID", 0644, &fi), 0);
  EXPECT_EQ(fi.fh, fm::kVirtualHandle);
  EXPECT_EQ(wc->release_("/a/plain:com.ferrymount.objectID", &fi), 0);
}

TEST_F(Contents, PlaceholderDocumentIsServedFromItsRow) {
  fm::RepoObject ro;
  ro.name = "Budget.gSh\u0435\u0435t";
  ro.id = "sheet-1";
  ro.cache_file = kPlist;
  ro.size = static_cast<int64_t>(kPlist.size());
  ASSERT_GE(store->put(kSheet, ro, true, "FILES"), 0);

  const int64_t fh = open(kSheet);
  EXPECT_EQ(fh, static_cast<int64_t>(fm::kVirtualHandle));
  std::string got;
  EXPECT_EQ(read(kSheet, fh, got, 65536, 0), static_cast<int>(kPlist.size()));
  EXPECT_EQ(got, kPlist);
  // Read in pieces, as a small buffer does.
  EXPECT_EQ(read(kSheet, fh, got, 10, 5), 10);
  EXPECT_EQ(got, kPlist.substr(5, 10));
  EXPECT_EQ(read(kSheet, fh, got, 10, static_cast<off_t>(kPlist.size())), 0);
  EXPECT_TRUE(downloads().empty());

  // The virtual handle of an ordinary file has no cache file to read or write.
  remote_file("/a/plain", "x");
  EXPECT_EQ(read("/a/plain", fm::kVirtualHandle, got, 10, 0), -EIO);
  EXPECT_EQ(write("/a/plain", fm::kVirtualHandle, "y", 0), -EIO);
}

TEST_F(Contents, VirtualAttributeFiles) {
  remote_file("/a/file", "data");
  const std::string id_path = "/a/file:com.ferrymount.objectID";
  const std::string icon_path = "/a/file:com.ferrymount.fileIconID";
  EXPECT_EQ(open(id_path), static_cast<int64_t>(fm::kVirtualHandle));
  std::string got;
  EXPECT_EQ(read(id_path, fm::kVirtualHandle, got, 64, 0), 7);
  EXPECT_EQ(got, "/a/file");
  EXPECT_EQ(read(id_path, fm::kVirtualHandle, got, 3, 0), 0);
  EXPECT_EQ(read(id_path, fm::kVirtualHandle, got, 64, 5), 0);
  EXPECT_EQ(read(icon_path, fm::kVirtualHandle, got, 64, 0), 1);
  EXPECT_EQ(got, "0");
  // A folder's attribute file names the folder.
  EXPECT_EQ(read("/a/com.ferrymount.x:com.ferrymount.objectID", fm::kVirtualHandle, got, 64, 0), 2);
  EXPECT_EQ(got, "/a");

  // Writing the id attribute keeps it on the cache file.
  const int64_t fh = open("/a/file");
  ASSERT_GT(fh, 0);
  EXPECT_EQ(write(id_path, fm::kVirtualHandle, "moved-id", 0), 8);
  EXPECT_EQ(fm::xattr::get(cache_file_of("/a/file"), "com.ferrymount.objectID").value_or(""),
            "moved-id");
  EXPECT_EQ(write("/a/file:com.ferrymount.other", fm::kVirtualHandle, "x", 0), -EIO);
  close("/a/file", fh);
}

TEST_F(Contents, WriteDuringAStreamedUploadGoesToTheStream) {
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/stream.bin", 0644, &fi), 0);
  auto fdh = store->cache_fd_from_fh(fi.fh);
  ASSERT_TRUE(fdh);
  fdh->stream = std::make_unique<fm::DataStream>();
  fdh->streaming = 1;
  EXPECT_EQ(write("/a/stream.bin", fi.fh, "abcdef", 0), 6);
  EXPECT_EQ(fdh->stream->avail(), 6);
  EXPECT_EQ(row("/a/stream.bin").size, 6);
  std::string got;
  EXPECT_EQ(read("/a/stream.bin", fi.fh, got, 6, 0), -EPERM);  // the upload reads the file
  fdh->stream_failed = 1;
  EXPECT_EQ(write("/a/stream.bin", fi.fh, "g", 6), -EPERM);
  fdh->streaming = 0;
  fdh->stream.reset();
}

TEST_F(Contents, StatfsAsksTheQuotaOncePerIntervalAndReportsItsBlocks) {
  service.usage_answer = {64ull << 20, 256ull << 20};  // 64 MiB free of 256 MiB
  struct statvfs st {};
  ASSERT_EQ(wc->statfs_("/", &st), 0);
  EXPECT_EQ(service.usage_calls.load(), 1);
  EXPECT_EQ(st.f_bsize, 65536u);
  EXPECT_EQ(st.f_blocks, 4096u);
  EXPECT_EQ(st.f_bavail, 1024u);
  EXPECT_EQ(st.f_ffree, 3488502u);

  service.usage_answer = {128ull << 20, 256ull << 20};
  ASSERT_EQ(wc->statfs_("/", &st), 0);
  EXPECT_EQ(service.usage_calls.load(), 1);
  EXPECT_EQ(st.f_bavail, 1024u);

  // Once the interval is over, the stored quota is reported and the service asked behind it.
  wc->statfs_time -= 181;
  ASSERT_EQ(wc->statfs_("/", &st), 0);
  EXPECT_EQ(st.f_bavail, 1024u);
  fm::ThreadPool* pool = fm::tpool.load();
  ASSERT_TRUE(pool);
  while (!pool->idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(service.usage_calls.load(), 2);
  EXPECT_EQ(store->usage().first, 128ull << 20);
}

TEST_F(Contents, StatfsWithoutSignInReportsTheFixedSizes) {
  service.authorized = 0;
  struct statvfs st {};
  ASSERT_EQ(wc->statfs_("/", &st), 0);
  EXPECT_EQ(service.usage_calls.load(), 0);
  EXPECT_EQ(st.f_blocks, 33554432u);
  EXPECT_EQ(st.f_frsize, 65536u);
}

}  // namespace
}  // namespace fmtest
