// Names and folders of the working copy, called directly over a store and a scripted backend:
// attributes, listings, folder creation and removal, deletions, renames, times and flags.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "drive_fixture.h"
#include "services/EngineState.h"
#include "services/Nativity.h"

namespace fmtest {
namespace {

const std::string kNfc = "caf\xC3\xA9";   // é composed
const std::string kNfd = "cafe\xCC\x81";  // e + combining acute

// Collects what a listing hands out; refuses every entry once `room` entries were taken.
struct Listing {
  size_t room = 1000;
  std::vector<std::string> names;
  std::vector<off_t> offsets;
  std::vector<mode_t> modes;
  std::vector<struct stat> stats;
  std::vector<bool> with_attributes;  // handed with FUSE_FILL_DIR_PLUS
  static int fill(void* buf, const char* name, const struct stat* st, off_t off,
                  fuse_fill_dir_flags flags) {
    auto* self = static_cast<Listing*>(buf);
    if (self->names.size() >= self->room) return 1;
    self->names.push_back(name);
    self->offsets.push_back(off);
    self->modes.push_back(st->st_mode);
    self->stats.push_back(*st);
    self->with_attributes.push_back((flags & FUSE_FILL_DIR_PLUS) != 0);
    return 0;
  }
};

class NamesTest : public DriveTest {
 protected:
  // Lists the folder from position 0 on a fresh handle.
  Listing list(const std::string& folder, size_t room = 1000, bool plus = false) {
    fuse_file_info fi{};
    EXPECT_EQ(wc->opendir_(folder, &fi), 0);
    Listing l;
    l.room = room;
    EXPECT_EQ(wc->readdir_(folder, &l, &Listing::fill, 0, &fi, plus), 0);
    wc->releasedir_(folder, &fi);
    return l;
  }
  fm::RepoObject row(const std::string& path) { return store->get(path, "FILES").second; }
  bool has_row(const std::string& path) { return store->get(path, "FILES").first; }
};

TEST_F(NamesTest, GetattrOfItemsAttributePathsAndSpecialNames) {
  add_row("/a", "id-folder", 1, 0750);
  add_row("/a/f", "id-file-1", 0, 0644);
  add_row("/a/tmp", "__fytemp__0123456789", 0, 0644);
  add_row("/" + kNfc, "id-nfc", 0, 0644);
  add_row("/gone", "id-gone");
  fm::RepoObject gone = row("/gone");
  gone.deleted = 1;
  store->put("/gone", gone, true, "FILES");

  struct Case {
    std::string path;
    int result;
    mode_t mode;
    off_t size;
    nlink_t nlink;
  };
  const std::vector<Case> cases = {
      {"/", 0, S_IFDIR | 0755, 0, 10000},
      {"/a", 0, S_IFDIR | 0750, 0, 10000},
      {"/a/f", 0, S_IFREG | 0644, 10, 1},
      {"/a/com.ferrymount.x", 0, S_IFREG | 0750, 0, 1},  // stands for the folder
      {"/a/f:com.ferrymount.objectID", 0, S_IFREG | 0644, 9, 1},
      {"/a/f:com.ferrymount.fileIconID", 0, S_IFREG | 0644, 1, 1},
      {"/a/tmp:com.ferrymount.objectID", -ENOENT, 0, 0, 0},
      {"/a/nothing/. ", 0, S_IFDIR, 0, 10000},
      {"/a/missing", -ENOENT, 0, 0, 0},
      {"/gone", -ENOENT, 0, 0, 0},
      {"/" + kNfd, 0, S_IFREG | 0644, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(wc->getattr_(c.path, &st), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(st.st_mode, c.mode);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_EQ(st.st_nlink, c.nlink);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

// A listing asked with attributes hands a file's as a lookup of it answers (the kernel keeps
// them in place of that lookup); folders and the dot entries are left to their own lookups.
TEST_F(NamesTest, ListingWithAttributesAnswersAsALookupWould) {
  add_row("/p", "p", 1, 0750);
  add_row("/p/f", "/p/f", 0, 0640);
  add_row("/p/link", "/p/link", 2, 0777);
  add_row("/p/sub", "/p/sub", 1, 0700);
  fm::RepoObject f = row("/p/f");
  f.atime = f.mtime + 5;
  store->put("/p/f", f, true, "FILES");

  const Listing plain = list("/p");
  EXPECT_EQ(std::count(plain.with_attributes.begin(), plain.with_attributes.end(), true), 0);

  const Listing plus = list("/p", 1000, true);
  ASSERT_EQ(plus.names, (std::vector<std::string>{".", "..", "f", "link", "sub"}));
  EXPECT_EQ(plus.with_attributes, (std::vector<bool>{false, false, true, true, false}));
  for (size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(plus.names[i]);
    struct stat looked_up {};
    ASSERT_EQ(wc->getattr_("/p/" + plus.names[i], &looked_up), 0);
    const struct stat& listed = plus.stats[i];
    EXPECT_EQ(listed.st_mode, looked_up.st_mode);
    EXPECT_EQ(listed.st_size, looked_up.st_size);
    EXPECT_EQ(listed.st_nlink, looked_up.st_nlink);
    EXPECT_EQ(listed.st_mtime, looked_up.st_mtime);
    EXPECT_EQ(listed.st_atime, looked_up.st_atime);
    EXPECT_EQ(listed.st_uid, looked_up.st_uid);
    EXPECT_EQ(listed.st_blksize, looked_up.st_blksize);
  }
}

TEST_F(NamesTest, ListingHandsOutNfdNamesAndResumesAtTheRefusedEntry) {
  add_row("/d", "d", 1);
  for (const std::string& name : {std::string("a"), std::string("b"), kNfc, std::string("sub")})
    add_row("/d/" + name, "/d/" + name, name == "sub" ? 1 : 0, 0644);

  fuse_file_info fi{};
  ASSERT_EQ(wc->opendir_("/d", &fi), 0);
  Listing first;
  first.room = 3;
  ASSERT_EQ(wc->readdir_("/d", &first, &Listing::fill, 0, &fi), 0);
  EXPECT_EQ(first.names, (std::vector<std::string>{".", "..", "a"}));

  // The kernel comes back with the offset of the last entry it took.
  Listing rest;
  ASSERT_EQ(wc->readdir_("/d", &rest, &Listing::fill, first.offsets.back(), &fi), 0);
  EXPECT_EQ(rest.names, (std::vector<std::string>{"b", kNfd, "sub"}));
  EXPECT_EQ(rest.offsets, (std::vector<off_t>{4, 5, 6}));
  EXPECT_EQ(rest.modes.back(), S_IFDIR | 0644);
  wc->releasedir_("/d", &fi);

  // A fresh handle asked at a later position has no snapshot: nothing is listed.
  ASSERT_EQ(wc->opendir_("/d", &fi), 0);
  Listing none;
  ASSERT_EQ(wc->readdir_("/d", &none, &Listing::fill, 3, &fi), 0);
  EXPECT_TRUE(none.names.empty());
  wc->releasedir_("/d", &fi);

  // A folder stored composed is listed when asked in the decomposed form.
  add_row("/d/" + kNfc + "/inner", "inner");
  EXPECT_EQ(list("/d/" + kNfd).names, (std::vector<std::string>{".", "..", "inner"}));
}

// A folder listed again is not read again while nothing changed; every kind of change since
// shows in the next listing.
TEST_F(NamesTest, ListingsFollowEveryChangeToTheFolder) {
  add_row("/k", "k", 1);
  add_row("/k/a", "/k/a");
  add_row("/k/b", "/k/b");
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"a row stored", [&] { add_row("/k/c", "/k/c"); }, {".", "..", "a", "b", "c"}},
      {"a row erased", [&] { store->erase("/k/c", "FILES"); }, {".", "..", "a", "b"}},
      {"renamed here", [&] { ASSERT_EQ(wc->rename_("/k/b", "/k/z"), 0); }, {".", "..", "a", "z"}},
      {"deleted here", [&] { ASSERT_EQ(wc->unlink_("/k/a"), 0); }, {".", "..", "z"}},
      // The rename not sent yet stays beside what the service listed.
      {"listed by the service",
       [&] {
         fm::RepoObject fresh;
         fresh.name = "s";
         fresh.id = "/k/s";
         fresh.permissions = 0644;
         store->update_dir("/k", {fresh});
       },
       {".", "..", "s", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list("/k");  // kept
    c.change();
    EXPECT_EQ(list("/k").names, c.listed);
  }
}

// A mount that keeps names byte for byte: both normalisations are names of their own, and ':'
// belongs to the name. Without it, ':' still starts an attribute path.
TEST_F(NamesTest, ExactNamesKeepBytesAndColons) {
  fuse_file_info fi{};
  EXPECT_EQ(wc->create_("/a:b", 0644, &fi), -EPERM);
  EXPECT_FALSE(has_row("/a:b"));

  wc->use_exact_names();
  for (const std::string& name : {std::string("a:b"), std::string("f:com.ferrymount.objectID"), kNfc, kNfd}) {
    SCOPED_TRACE(name);
    fuse_file_info file{};
    ASSERT_EQ(wc->create_("/" + name, 0644, &file), 0);
    ASSERT_EQ(wc->write_("/" + name, name.data(), name.size(), 0, &file), static_cast<int>(name.size()));
    EXPECT_EQ(wc->release_("/" + name, &file), 0);
    EXPECT_TRUE(has_row("/" + name));
    struct stat st {};
    ASSERT_EQ(wc->getattr_("/" + name, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(name.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(wc->open_("/" + name, &file), 0);
    char buf[64] = {};
    EXPECT_EQ(wc->read_("/" + name, buf, sizeof buf, 0, &file), static_cast<int>(name.size()));
    EXPECT_EQ(std::string(buf), name);
    wc->release_("/" + name, &file);
  }
  std::vector<std::string> names = list("/").names;
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {".", "..", "a:b", kNfc, kNfd, "f:com.ferrymount.objectID"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// An item removed while it is open is named by no path any more: its handle alone serves it,
// and the drive's root (the store's row for the empty path) is never touched for it.
TEST_F(NamesTest, RemovedWhileOpenIsServedByItsHandle) {
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/doomed", 0644, &fi), 0);
  ASSERT_EQ(wc->write_("/doomed", "0123456789", 10, 0, &fi), 10);
  ASSERT_EQ(wc->flush_("/doomed", &fi), 0);
  ASSERT_EQ(wc->unlink_("/doomed"), 0);
  const fm::RepoObject root_before = row("");

  struct stat st {};
  ASSERT_EQ(wc->fgetattr_("", &st, &fi), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(wc->write_("", "ab", 2, 10, &fi), 2);
  EXPECT_EQ(wc->ftruncate_("", 11, &fi), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {5, 0}};
  EXPECT_EQ(wc->utimens_("", times), 0);
  EXPECT_EQ(wc->flush_("", &fi), 0);
  char buf[32] = {};
  EXPECT_EQ(wc->read_("", buf, sizeof buf, 0, &fi), 11);
  EXPECT_EQ(std::string(buf), "0123456789a");
  EXPECT_EQ(wc->release_("", &fi), 0);

  const fm::RepoObject root_after = row("");
  EXPECT_EQ(root_after.size, root_before.size);
  EXPECT_EQ(root_after.mtime, root_before.mtime);
  EXPECT_EQ(root_after.operation, root_before.operation);
}

TEST_F(NamesTest, PrivateFolderAtTheRootIsHiddenOnlyInTheFileSystemMode) {
  add_row("/.ferrymount", "p", 1);
  add_row("/z", "z");
  fm::fmfs_v5 = 0;
  Listing hidden = list("/");
  fm::fmfs_v5 = 1;
  EXPECT_EQ(hidden.names, (std::vector<std::string>{".", "..", "z"}));
  EXPECT_EQ(hidden.offsets.back(), 4);  // the hidden entry still takes a position
  EXPECT_EQ(list("/").names, (std::vector<std::string>{".", "..", ".ferrymount", "z"}));
}

TEST_F(NamesTest, MkdirRecordsALocalFolder) {
  ASSERT_EQ(wc->mkdir_("/new", 0755), 0);
  fm::RepoObject r = row("/new");
  EXPECT_EQ(r.isdir, 1);
  EXPECT_EQ(r.operation, "write");
  EXPECT_TRUE(fm::isTempID(r.id));
  EXPECT_EQ(wc->mkdir_("/new", 0755), -EEXIST);
}

std::vector<std::string> prompts;
void record_prompt(const char* text, unsigned long length) { prompts.emplace_back(text, length); }

TEST_F(NamesTest, NewTopLevelFolderOfABucketStoreAsksForABucket) {
  open(false, {{"type", "s3"}, {"id", "DRV1"}});
  prompts.clear();
  fm::set_prompt_callback(&record_prompt);
  EXPECT_EQ(wc->mkdir_("/untitled folder", 0755), -EAGAIN);
  EXPECT_EQ(wc->mkdir_("/photos", 0755), -EACCES);
  fm::set_prompt_callback(nullptr);
  EXPECT_EQ(prompts, (std::vector<std::string>{"DRV1:FERRYMOUNT_MAKE_BUCKET"}));
  EXPECT_FALSE(has_row("/photos"));
}

TEST_F(NamesTest, RmdirRefusesAFolderWithContent) {
  add_row("/full", "full", 1);
  add_row("/full/x", "x");
  add_row("/empty", "empty", 1);
  ASSERT_EQ(wc->mkdir_("/local", 0755), 0);
  add_row("/locked", "locked", 1, 0700);
  add_row("/shared", "sharedWithMe", 1);

  EXPECT_EQ(wc->rmdir_("/full"), -ENOTEMPTY);
  EXPECT_FALSE(row("/full").deleted);
  EXPECT_EQ(wc->rmdir_("/empty"), 0);
  EXPECT_EQ(row("/empty").operation, "unlink");
  EXPECT_EQ(row("/empty").deleted, 1);
  EXPECT_EQ(wc->rmdir_("/local"), 0);  // never sent: simply gone
  EXPECT_FALSE(has_row("/local"));
  EXPECT_EQ(wc->rmdir_("/locked"), -EPERM);
  EXPECT_EQ(wc->rmdir_("/shared"), -EACCES);
  EXPECT_EQ(wc->rmdir_("/empty/. "), 0);
  EXPECT_EQ(wc->rmdir_("/nothing"), -ENOENT);
}

TEST_F(NamesTest, UnlinkMarksErasesOrRefuses) {
  add_row("/ro", "ro", 1, 0555);
  add_row("/ro/f", "f");
  add_row("/moved", "m", 0, 0644, "rename");
  add_row("/plain", "p");
  add_row("/locked", "l", 0, 0700);

  EXPECT_EQ(wc->unlink_("/ro/f"), -EPERM);
  EXPECT_EQ(wc->unlink_("/locked"), -EPERM);
  EXPECT_EQ(wc->unlink_("/moved"), 0);
  EXPECT_FALSE(has_row("/moved"));
  // Moved and not sent yet: the service still has it under its old name, which is deleted.
  add_row("/before", "/before", 0, 0644, "rename_src");
  add_row("/after", "/before", 0, 0644, "rename");
  EXPECT_EQ(wc->unlink_("/after"), 0);
  EXPECT_FALSE(has_row("/after"));
  EXPECT_EQ(row("/before").operation, "unlink");
  EXPECT_EQ(row("/before").deleted, 1);
  EXPECT_EQ(wc->unlink_("/plain"), 0);
  EXPECT_EQ(row("/plain").operation, "unlink");
  EXPECT_EQ(row("/plain").deleted, 1);
  EXPECT_EQ(wc->unlink_("/missing"), -ENOENT);

  // A cached copy goes with the item.
  int fd = store->create_fd("/cached", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  const std::string cache_file = store->cachefile_for_path("/cached");
  store->release_data("/cached");
  ASSERT_TRUE(std::filesystem::exists(cache_file));
  EXPECT_EQ(wc->unlink_("/cached"), 0);
  EXPECT_FALSE(std::filesystem::exists(cache_file));
}

// A deletion that meets the item's move on its way to the service waits for the answer: the
// move made, the item is deleted under its new name (taken for an unsent move, its old name
// would be deleted instead and the new one left on the service).
TEST_F(NamesTest, DeletionWaitsForAMoveOnItsWay) {
  add_row("/before", "/before", 0, 0644, "rename_src");
  add_row("/after", "/before", 0, 0644, "rename");
  store->in_progress["/after"] = row("/after");
  std::thread queue([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fm::RepoObject moved = row("/after");
    moved.operation.clear();
    moved.dirty_time = 0;
    store->put("/after", moved, true, "FILES");
    store->erase("/before", "FILES");
    store->mark_processed("/after");
  });
  EXPECT_EQ(wc->unlink_("/after"), 0);
  queue.join();
  EXPECT_FALSE(has_row("/before"));
  EXPECT_EQ(row("/after").operation, "unlink");
  EXPECT_EQ(row("/after").deleted, 1);
}

TEST_F(NamesTest, RenameLeavesTombstoneAndNewRowOnBothKindsOfBackend) {
  struct Case {
    bool id_addressed;
    std::string tombstone_id;
    std::string new_id;
  };
  for (const Case& c : {Case{true, "id-7", "id-7"}, Case{false, "/a/f", "/a/f"}}) {
    SCOPED_TRACE(c.id_addressed ? "id-addressed" : "path-addressed");
    open(c.id_addressed);
    add_row("/a", "id-a", 1);
    add_row("/a/f", c.id_addressed ? "id-7" : "/a/f");
    add_row("/b", "id-b", 1);

    ASSERT_EQ(wc->rename_("/a/f", "/b/g"), 0);
    fm::RepoObject old_row = row("/a/f");
    EXPECT_EQ(old_row.operation, "rename_src");
    EXPECT_EQ(old_row.deleted, 1);
    EXPECT_EQ(old_row.id, c.tombstone_id);
    fm::RepoObject new_row = row("/b/g");
    EXPECT_EQ(new_row.operation, "rename");
    EXPECT_EQ(new_row.name, "g");
    EXPECT_EQ(new_row.id, c.new_id);
    EXPECT_GT(new_row.dirty_time, 0);

    // The moved item is no longer listed where it was.
    EXPECT_EQ(list("/a").names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(wc->rename_("/a/none", "/b/none"), -ENOENT);
    EXPECT_FALSE(has_row("/b/none"));
  }
}

TEST_F(NamesTest, RenameOfALocalCreationKeepsItAnUpload) {
  int fd = store->create_fd("/draft", 0);
  ASSERT_GE(fd, 0);
  store->release_data("/draft");
  const std::string temp_id = row("/draft").id;
  ASSERT_TRUE(fm::isTempID(temp_id));

  ASSERT_EQ(wc->rename_("/draft", "/final"), 0);
  EXPECT_FALSE(has_row("/draft"));
  EXPECT_EQ(row("/final").operation, "write");
  EXPECT_EQ(row("/final").id, temp_id);
}

// On the service and changed here, not sent yet: sent under the new name, the old one deleted.
TEST_F(NamesTest, RenameOfAnUnsentChangeDeletesTheOldName) {
  add_row("/edited", "/edited", 0, 0644, "write");
  ASSERT_EQ(wc->rename_("/edited", "/renamed"), 0);
  EXPECT_EQ(row("/edited").operation, "unlink");
  EXPECT_EQ(row("/edited").deleted, 1);
  EXPECT_EQ(row("/renamed").operation, "write");
}

TEST_F(NamesTest, SaveByRenamingOverAPendingRenameSource) {
  open(true);
  add_row("/doc", "id-doc");
  // The editor moves the old file away, then its new copy into the old name.
  ASSERT_EQ(wc->rename_("/doc", "/doc.bak"), 0);
  ASSERT_GE(store->create_fd("/doc.tmp", 0), 0);
  store->release_data("/doc.tmp");
  ASSERT_EQ(wc->rename_("/doc.tmp", "/doc"), 0);

  EXPECT_EQ(row("/doc").id, "id-doc");  // the service's item gets the new contents
  EXPECT_EQ(row("/doc").operation, "write");
  fm::RepoObject backup = row("/doc.bak");
  EXPECT_EQ(backup.operation, "write");  // the old contents become a new item
  EXPECT_TRUE(fm::isTempID(backup.id));
  EXPECT_FALSE(has_row("/doc.tmp"));
}

// Moved twice before the first move was sent: one move, from the first name to the last.
TEST_F(NamesTest, SecondRenameKeepsTheFirstSource) {
  add_row("/one", "/one");
  ASSERT_EQ(wc->rename_("/one", "/two"), 0);
  ASSERT_EQ(wc->rename_("/two", "/three"), 0);
  EXPECT_FALSE(has_row("/two"));
  EXPECT_EQ(row("/three").operation, "rename");
  EXPECT_EQ(store->get_rename_src(row("/three").id).first, "/one");
}

TEST_F(NamesTest, RenameOfAFolderMovesItsRows) {
  add_row("/p", "/p", 1);
  add_row("/p/c", "/p/c");
  add_row("/p/q", "/p/q", 1);
  add_row("/p/q/d", "/p/q/d");
  ASSERT_EQ(wc->rename_("/p", "/r"), 0);
  EXPECT_TRUE(has_row("/r/c"));
  EXPECT_TRUE(has_row("/r/q/d"));
  EXPECT_EQ(row("/r").operation, "rename");
  EXPECT_EQ(list("/p").names, (std::vector<std::string>{".", ".."}));
}

TEST_F(NamesTest, TimesAndSizes) {
  add_row("/t", "t");
  const struct timespec times[2] = {{100, 0}, {1234567, 0}};
  EXPECT_EQ(wc->utimens_("/t", times), 0);
  EXPECT_EQ(row("/t").mtime, 1234567);
  EXPECT_EQ(wc->utimens_("/none", times), -ENOENT);
  EXPECT_FALSE(has_row("/none"));

  // The cache lacks the bytes a longer size would keep.
  EXPECT_EQ(wc->truncate_("/t", 5), -EIO);
  int fd = store->create_fd("/c", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  store->release_data("/c");
  fm::RepoObject c = row("/c");
  c.size = 10;
  store->put("/c", c, true, "FILES");
  EXPECT_EQ(wc->truncate_("/c", 4), 0);
  EXPECT_EQ(row("/c").size, 4);
  EXPECT_EQ(std::filesystem::file_size(store->cachefile_for_path("/c")), 4u);
}

TEST_F(NamesTest, FlagsAndExtraTimesLiveOnTheDataFolderMirror) {
  std::string file;
  wc->abs_path(file, "/m");
  write_file(file, "x");
  if (::lsetxattr(file.c_str(), "user.fm.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";

  const struct timespec created{1600000000, 5};
  const struct timespec backed{1500000000, 0};
  EXPECT_EQ(wc->setcrtime_("/m", &created), 0);
  EXPECT_EQ(wc->setbkuptime_("/m", &backed), 0);
  EXPECT_EQ(wc->setchgtime_("/m", &backed), 0);
  EXPECT_EQ(wc->chflags_("/m", 0x8000), 0);
  struct timespec b{}, cr{};
  EXPECT_EQ(wc->getxtimes_("/m", &b, &cr), 0);
  EXPECT_EQ(cr.tv_sec, 1600000000);
  EXPECT_EQ(cr.tv_nsec, 5);
  EXPECT_EQ(b.tv_sec, 1500000000);
  char flags[16] = {};
  EXPECT_GT(::lgetxattr(file.c_str(), "user.fm.flags", flags, sizeof flags - 1), 0);
  EXPECT_STREQ(flags, "32768");

  EXPECT_EQ(wc->chflags_("/absent", 1), -ENOENT);
  EXPECT_EQ(wc->getxtimes_("/absent", &b, &cr), 0);
  EXPECT_EQ(cr.tv_sec, 0);
}

}  // namespace
}  // namespace fmtest
