// Cache files and the registry of open handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cache/FilesDB.h"
#include "platform/xattr.h"
#include "store_fixture.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;

// fcntl with F_GETFD returns -1 for a number that is not an open descriptor in this process, so
// this checks whether the cache descriptor is still held without reading from it or changing it.
bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Adds a helper that writes a FILES row together with its cache file under cache_root(), so each
// test can start from an item that is already cached.
class Cache : public StoreTest {
 protected:
  // A stored file whose contents are in the cache file of the given name.
  void cached(const std::string& path, const std::string& cache_file, const std::string& data,
              int32_t sync_state = 0, int64_t dirty = 0) {
    // The id is "id" followed by the path, so each path gets its own id, and the item's size
    // equals the length of the data.
    fm::RepoObject ro = item(fs::path(path).filename(), "id" + path, data.size());
    ro.cache_file = cache_file;
    // cached_size equals the bytes written, and the eviction tests add up these sizes to predict
    // what free_cache returns.
    ro.cached_size = static_cast<int64_t>(data.size());
    ro.sync_state = sync_state;
    ro.dirty_time = dirty;
    // Passing true writes the row to the table as well as the map; with false, only the map
    // changes.
    store->put(path, ro, true, "FILES");
    write_file(cache_root() + cache_file, data);
  }
};

TEST_F(Cache, TwoOpenersShareOneDescriptorClosedAfterTheLastRelease) {
  cached("/f", "CACHEF0001", "hello");
  const size_t before = open_descriptors(dir);
  // Both flags that allow creating the row or opening the path directly are false here, so the row
  // must already exist; changing the third flag still gives back the same descriptor.
  const int first = store->open_fd("/f", false, false, false);
  const int second = store->open_fd("/f", false, true, false);
  ASSERT_GT(first, 0);
  EXPECT_EQ(second, first);
  // Only one descriptor is added, which shows the second opener reused the first one.
  EXPECT_EQ(open_descriptors(dir), before + 1);
  auto handle = store->cache_fd_from_path("/f");
  ASSERT_TRUE(handle);
  // The descriptor number, widened to uint64_t, is the handle key, and it must find the same
  // record as the path lookup.
  EXPECT_EQ(store->cache_fd_from_fh(static_cast<uint64_t>(first)), handle);
  EXPECT_EQ(handle->open_count, 2);
  // The record keeps only the cache file name, not the name joined to cache_root().
  EXPECT_EQ(handle->path, "CACHEF0001");
  char buf[5];
  EXPECT_EQ(pread(first, buf, 5, 0), 5);

  // The first release lowers open_count from 2 to 1 and leaves the descriptor open.
  EXPECT_EQ(store->release_data("/f"), 0);
  EXPECT_TRUE(is_open_descriptor(first));
  EXPECT_EQ(store->release_data("/f"), 0);
  // The second release brings the count to zero, closes the descriptor and removes both the path
  // entry and the handle entry.
  EXPECT_EQ(open_descriptors(dir), before);
  EXPECT_FALSE(store->cache_fd_from_path("/f"));
  EXPECT_FALSE(store->cache_fd_from_fh(static_cast<uint64_t>(first)));
  // The record itself lives on while someone (an upload) still holds it.
  EXPECT_EQ(handle->open_count, 0);

  // errno is cleared first, so the ENOENT check shows that this release set it.
  errno = 0;
  EXPECT_EQ(store->release_data("/f"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(store->release_data("/never"), -1);
}

TEST_F(Cache, OpeningWithoutARowNeedsCreateOrDirect) {
  const size_t before = open_descriptors(dir);
  EXPECT_EQ(store->open_fd("/none", false, false, false), -1);
  // Only the root row "" is present, so the failed open wrote no row.
  EXPECT_EQ(paths("FILES"), std::vector<std::string>{""});
  EXPECT_EQ(open_descriptors(dir), before);

  // With the create flag set, the new row gets an empty id and a cache file name of 10 hexadecimal
  // characters, and the file is created with mode 0700.
  const int fd = store->open_fd("/new", true, false, false);
  ASSERT_GT(fd, 0);
  // quote() prints '' for empty text, which tells an empty id apart from NULL.
  auto rows = query(db_file(), "select cache_file, length(cache_file), quote(id) from FILES where path = '/new'");
  ASSERT_EQ(rows.size(), 1u);
  const std::string name = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(rows[0], name + "|10|''");
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((cache_root() + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store->cachefile_for_path("/new"), cache_root() + name);
  store->release_data("/new");

  // A direct open is of the path itself, with no row at all.
  const std::string target = (dir / "download.bin").string();
  // A direct open uses the given path as it is, so the record holds the full path and no FILES row
  // is written.
  const int direct = store->open_fd(target, true, false, true);
  ASSERT_GT(direct, 0);
  EXPECT_EQ(store->cache_fd_from_fh(static_cast<uint64_t>(direct))->path, target);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(store->get_single_entry(target, "FILES").first);
  store->release_data(target);
  // The descriptor count is back to its starting value, so neither release left a descriptor open.
  EXPECT_EQ(open_descriptors(dir), before);
}

// A cache file that is a symbolic link is not opened: open_fd returns 0 and the record holds the
// link target with is_symlink set.
TEST_F(Cache, CachedSymbolicLinkOpensAsDescriptorZero) {
  cached("/l", "LINK000001", "");
  fs::remove(cache_root() + "LINK000001");
  fs::create_symlink("../elsewhere/target", cache_root() + "LINK000001");
  EXPECT_EQ(store->open_fd("/l", false, false, false), 0);
  auto handle = store->cache_fd_from_path("/l");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->is_symlink, 1);
  EXPECT_EQ(handle->path, "../elsewhere/target");
  // With no descriptor, nothing is registered by handle, although the record can still be found by
  // path and released.
  EXPECT_TRUE(store->fds_by_handle.empty());
  EXPECT_EQ(store->release_data("/l"), 0);
  EXPECT_FALSE(store->cache_fd_from_path("/l"));
}

// An expected value of 0 stands for any descriptor above 1, and the row must then exist; any other
// value must be returned exactly and must leave no row.
TEST_F(Cache, CreatingLocalItems) {
  struct Case {
    const char* what;
    std::string type;
    std::string remote_path;
    std::string path;
    int expected;  // 0: a descriptor
  };
  const Case cases[] = {
      {"bucket level s3", "s3", "", "/photos", -1},
      {"new bucket folder", "s3", "", "/untitled folder 2", -2},
      {"new bucket folder (other name)", "swift", "", "/New Folder", -2},
      {"s3 below a remote path", "s3", "bucket", "/photos", 0},
      {"other object store", "wasabi", "", "/photos2", 0},
      {"inside a bucket", "s3", "", "/photos3/x", 0},
      {"colon", "webdav", "", "/a:b", -1},
      {"never-created name", "webdav", "", "/. ", 1},
  };
  // A folder row for "/photos3" makes "/photos3/x" a path inside an existing bucket.
  add("FILES", "/photos3", "P3", 1);
  for (const Case& c : cases) {
    // Both options are overwritten on every pass, so each case sees only its own type and
    // remotePath.
    connection.options["type"] = c.type;
    connection.options["remotePath"] = c.remote_path;
    const int result = store->create_fd(c.path, 1);
    if (c.expected == 0) {
      EXPECT_GT(result, 1) << c.what;
      EXPECT_EQ(store->release_data(c.path), 0) << c.what;
      EXPECT_TRUE(store->get_single_entry(c.path, "FILES").first) << c.what;
    } else {
      EXPECT_EQ(result, c.expected) << c.what;
      EXPECT_FALSE(store->get_single_entry(c.path, "FILES").first) << c.what;
    }
  }
  // The options are cleared so that the shared-folder check below runs without the type left over
  // from the last case.
  connection.options.clear();

  // Shared-with-me folders belong to others.
  add("FILES", "/shared", "sharedWithMe", 1);
  // A parent folder row with the id "sharedWithMe" makes creation inside it fail with -1.
  EXPECT_EQ(store->create_fd("/shared/x", 0), -1);
}

TEST_F(Cache, CreatedRowsCarryATemporaryIdOrTakeOverADeletedOne) {
  fm::RepoObject parent = item("pinned", "PIN", 0, 1000, 1);
  parent.sync_state = 1;
  store->put("/pinned", parent, true, "FILES");

  const int fd = store->create_fd("/pinned/~$notes.docx", 0);
  ASSERT_GT(fd, 0);
  auto row = store->get_single_entry("/pinned/~$notes.docx", "FILES").second;
  // The 10-character prefix plus 10 more characters gives the 20 checked on the next line.
  EXPECT_TRUE(row.id.starts_with("__fytemp__"));
  EXPECT_EQ(row.id.size(), 20u);
  EXPECT_EQ(row.operation, "write");
  // A name starting with "~$" gets 0444, while an ordinary name gets 0755, as checked below.
  EXPECT_EQ(row.permissions, 0444);
  EXPECT_EQ(row.sync_state, 1);
  EXPECT_EQ(row.parent_id, "");
  EXPECT_GT(row.dirty_time, row.mtime);
  // The row stores an empty parent_id, but get_repo_object fills it in from the parent row's id,
  // PIN.
  EXPECT_EQ(store->get_repo_object("/pinned/~$notes.docx").second.parent_id, "PIN");
  store->release_data("/pinned/~$notes.docx");

  ASSERT_GT(store->create_fd("/pinned/notes.docx", 0), 0);
  EXPECT_EQ(store->get_single_entry("/pinned/notes.docx", "FILES").second.permissions, 0755);
  // A pending write is an existing item.
  errno = 0;
  // A row with a pending write counts as existing, so a second create fails with EEXIST.
  EXPECT_EQ(store->create_fd("/pinned/notes.docx", 0), -1);
  EXPECT_EQ(errno, EEXIST);
  store->release_data("/pinned/notes.docx");

  // An item deleted locally and not yet sent is replaced under its id.
  fm::RepoObject deleted = item("old", "SERVICE-ID");
  // A row that was deleted locally but not yet sent is taken over: the new item keeps the id
  // SERVICE-ID and its operation becomes write.
  deleted.operation = "unlink";
  deleted.deleted = 1;
  store->put("/old", deleted, true, "FILES");
  ASSERT_GT(store->create_fd("/old", 0), 0);
  auto replaced = store->get_single_entry("/old", "FILES").second;
  EXPECT_EQ(replaced.id, "SERVICE-ID");
  EXPECT_EQ(replaced.operation, "write");
  store->release_data("/old");
}

TEST_F(Cache, RecreatingAnOpenItemLeavesNoDescriptorBehind) {
  const size_t before = open_descriptors(dir);
  const int first = store->create_fd("/r", 0);
  ASSERT_GT(first, 0);
  fm::RepoObject row = store->get("/r", "FILES").second;
  row.operation = "unlink";
  store->put("/r", row, true, "FILES");
  // The item is still open when it is recreated, so the existing record is reused and its count
  // rises to 2 instead of a second descriptor being opened.
  const int second = store->create_fd("/r", 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(store->cache_fd_from_path("/r")->open_count, 2);
  EXPECT_EQ(store->fds_by_handle.size(), 1u);
  store->release_data("/r");
  store->release_data("/r");
  EXPECT_EQ(open_descriptors(dir), before);
}

TEST_F(Cache, LastReleaseOfAStreamedWriteDropsTheCachedCopy) {
  cached("/s", "STREAM0001", "partial");
  ASSERT_GT(store->open_fd("/s", false, false, false), 0);
  // The stream is set directly on the record to stand for a streamed write in progress.
  store->cache_fd_from_path("/s")->stream = std::make_unique<fm::DataStream>();
  EXPECT_EQ(store->release_data("/s"), 0);
  auto row = store->get_single_entry("/s", "FILES").second;
  EXPECT_EQ(row.cache_file, "");
  EXPECT_EQ(row.cached_size, 0);
  EXPECT_FALSE(fs::exists(cache_root() + "STREAM0001"));
}

TEST_F(Cache, EvictionDropsOnlyUnpinnedCleanClosedCopies) {
  cached("/plain", "PLAIN00001", "aaaa");
  cached("/pinned", "PINNED0001", "bbbb", 1);
  cached("/dirty", "DIRTY00001", "cccc", 0, 55);
  cached("/open", "OPEN000001", "dddd");
  fm::RepoObject outside = item("outside", "O", 4);
  // This cache file lies outside cache_root(), and eviction must leave it in place.
  outside.cache_file = (dir / "outside.bin").string();
  write_file(outside.cache_file, "eeee");
  store->put("/outside", outside, true, "FILES");
  // An object of an infrequent-access storage class is no pinned item.
  cached("/archived", "ARCHIVED01", "ffff");
  fm::RepoObject archived = store->get("/archived", "FILES").second;
  archived.storage_class = 1;
  store->put("/archived", archived, true, "FILES");
  // Holding /open makes its copy count as open during eviction.
  ASSERT_GT(store->open_fd("/open", false, false, false), 0);

  // The return value is the cached total left afterwards: the pinned, dirty and open copies, at 4
  // bytes each, give 12.
  EXPECT_EQ(store->free_cache(0), 12);
  EXPECT_FALSE(fs::exists(cache_root() + "PLAIN00001"));
  EXPECT_FALSE(fs::exists(cache_root() + "ARCHIVED01"));
  EXPECT_EQ(query(db_file(), "select path from FILES where cache_file = '' and cached_size = 0 "
                             "and path != '' order by path"),
            (std::vector<std::string>{"/archived", "/plain"}));
  // Eviction clears only the cache fields; the storage class stays as it was.
  EXPECT_EQ(store->get("/archived", "FILES").second.storage_class, 1);
  for (const char* kept : {"PINNED0001", "DIRTY00001", "OPEN000001"}) {
    EXPECT_TRUE(fs::exists(cache_root() + kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(dir / "outside.bin"));
  store->release_data("/open");
}

TEST_F(Cache, EvictionDropsTheLeastRecentlyUsedUntilTheCacheFits) {
  for (const char* name : {"a", "b", "c", "d"}) {
    cached(std::string("/") + name, std::string("LRU000000") + name, std::string(10, *name));
  }
  // Opening and releasing in this order sets the use order: c is the oldest, then a, then d, and b
  // is the newest.
  for (const char* path : {"/c", "/a", "/d", "/b"}) {
    ASSERT_GT(store->open_fd(path, false, false, false), 0);
    store->release_data(path);
  }
  EXPECT_EQ(store->free_cache(40), 40);  // fits: nothing goes
  // With a limit of 25, c and then a are dropped as the least recently used, leaving 20 bytes,
  // which fits.
  EXPECT_EQ(store->free_cache(25), 20);
  EXPECT_EQ(query(db_file(), "select path from FILES where cache_file <> '' order by path"),
            (std::vector<std::string>{"/b", "/d"}));
  // Over the drive's limit ("cacheSize"), the last release makes room.
  store->options["cacheSize"] = "15";
  EXPECT_EQ(store->cache_limit(), 15);
  // Zeroing the memo time makes the next sum count afresh instead of answering from the last one.
  store->cache_used_checked_ms = 0;
  ASSERT_GT(store->open_fd("/d", false, false, false), 0);
  // /d is now the most recent, so the last release over a limit of 15 drops b and leaves 10 bytes.
  store->release_data("/d");
  EXPECT_EQ(query(db_file(), "select path from FILES where cache_file <> '' order by path"),
            (std::vector<std::string>{"/d"}));
  EXPECT_EQ(store->cache_used(), 10u);
}

// get_repo_object derives the name from the path and the parent_id from the parent row's id, and
// it blanks etag and path.
TEST_F(Cache, RowsInBackendForm) {
  add("FILES", "/a", "A", 1);
  fm::RepoObject b = item("b", "B", 3);
  b.parent_id = "stale";
  b.etag = "E";
  store->put("/a/b", b, true, "FILES");
  auto [found, record] = store->get_repo_object("/a/b");
  ASSERT_TRUE(found);
  EXPECT_EQ(record.name, "b");
  EXPECT_EQ(record.parent_id, "A");
  EXPECT_EQ(record.etag, "");
  EXPECT_EQ(record.path, "");
  // A top-level item gets the root id "0", while an item whose parent folder has no row gets an
  // empty parent_id.
  EXPECT_EQ(store->get_repo_object("/a").second.parent_id, "0");
  add("FILES", "/x/y", "Y");
  EXPECT_EQ(store->get_repo_object("/x/y").second.parent_id, "");
  EXPECT_FALSE(store->get_repo_object("/nothing").first);
  EXPECT_EQ(store->cachefile_for_path("/a/b"), "");
}

TEST_F(Cache, AttributesOnReadOnlyFilesAndLinks) {
  const std::string file = (dir / "ro.txt").string();
  write_file(file, "x");
  chmod(file.c_str(), 0444);
  // Setting an attribute on a read-only file still succeeds.
  EXPECT_EQ(fm::setxattr_at_path(file, "com.boldcellar.completionid", "42"), 0);
  EXPECT_EQ(fm::xattr::get(file, "com.boldcellar.completionid"), "42");
  struct stat st {};
  stat(file.c_str(), &st);
  // The file's mode is still 0444 after the attribute has been set.
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  const std::string link = (dir / "link").string();
  fs::create_symlink(file, link);
  // Setting an attribute on a symbolic link, or on a path that does not exist, returns a negative
  // value.
  EXPECT_LT(fm::setxattr_at_path(link, "com.boldcellar.attrs", "x"), 0);
  EXPECT_LT(fm::setxattr_at_path((dir / "missing").string(), "com.boldcellar.attrs", "x"), 0);
}

}  // namespace
}  // namespace fmtest
