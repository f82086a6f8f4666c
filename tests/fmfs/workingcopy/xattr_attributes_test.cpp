// Extended attributes through the working copy: kept on the cache file under the platform's
// names, the two virtual attributes from the store, and the names no listing shows.
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include "contents_fixture.h"

namespace fmtest {
namespace {

const std::string kObjectId = "com.ferrymount.objectID";

class Attributes : public WorkingCopyDrive {
 protected:
  // A file on the service whose cache file exists (it has been opened once).
  void cached_file(const std::string& path) {
    remote_file(path, "data");
    const int64_t fh = open(path);
    ASSERT_GT(fh, 0);
    close(path, fh);
    ASSERT_FALSE(cache_file_of(path).empty());
  }
  int set(const std::string& path, const std::string& name, const std::string& value,
          int options = 0) {
    return wc->setxattr_(path, name, value.data(), value.size(), options, 0);
  }
  // The value, or the negative result as text.
  std::string get(const std::string& path, const std::string& name) {
    char buf[256];
    const int n = wc->getxattr_(path, name, buf, sizeof buf, 0);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
  }
  // The listing as names separated by '|', or the negative result as text.
  std::string list(const std::string& path, size_t size = 1024) {
    std::string buf(size, '\x7f');
    const int n = wc->listxattr_(path, buf.data(), size);
    if (n < 0) return "error " + std::to_string(n);
    std::string out = buf.substr(0, static_cast<size_t>(n));
    for (char& c : out) c = c == '\0' ? '|' : c;
    return out;
  }
  static std::vector<std::string> split(const std::string& listing) {
    std::vector<std::string> out;
    for (size_t at = 0, bar; (bar = listing.find('|', at)) != std::string::npos; at = bar + 1) {
      out.push_back(listing.substr(at, bar - at));
    }
    return out;
  }
  // Names as they are stored on the cache file itself.
  std::string raw_names(const std::string& path) {
    char buf[1024];
    const ssize_t n = ::llistxattr(cache_file_of(path).c_str(), buf, sizeof buf);
    std::string out(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    for (char& c : out) c = c == '\0' ? '|' : c;
    return out;
  }
};

TEST_F(Attributes, ItemWithoutCacheFileListsOnlyItsId) {
  remote_file("/a/f", "data");
  remote_file("/a/~lock", "data");
  EXPECT_EQ(wc->listxattr_("/a/f", nullptr, 0), 24);
  EXPECT_EQ(list("/a/f", 24), kObjectId + "|");
  EXPECT_EQ(list("/a/f"), kObjectId + "|");
  EXPECT_EQ(list("/a/f", 10), "error " + std::to_string(-ERANGE));  // never past the buffer
  EXPECT_EQ(list("/a/~lock"), "");
  EXPECT_EQ(get("/a/f", "user.tag"), "error " + std::to_string(-ENODATA));
}

TEST_F(Attributes, SetAndReadBackUnderThePlatformNames) {
  cached_file("/a/f");
  ASSERT_EQ(set("/a/f", "user.tag", "red"), 0);
  ASSERT_EQ(set("/a/f", "com.apple.quarantine", "0081;5f"), 0);
  ASSERT_EQ(set("/a/f", "com.apple.system.Security", "acl-bytes"), 0);
  ASSERT_EQ(set("/a/f", "com.apple.FinderInfo", "info", /*no-security option*/ 8), 0);

  EXPECT_EQ(get("/a/f", "user.tag"), "red");
  EXPECT_EQ(get("/a/f", "com.apple.system.Security"), "acl-bytes");
  EXPECT_EQ(get("/a/f", "com.apple.FinderInfo"), "info");
  EXPECT_EQ(get("/a/f", "com.apple.quarantine"), "error -1");
  // Quarantine and the security attribute's stored name never show.
  std::vector<std::string> names = split(list("/a/f"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"com.apple.FinderInfo", kObjectId, "user.tag"}));
  EXPECT_EQ(wc->listxattr_("/a/f", nullptr, 0),
            static_cast<int>(list("/a/f").size()));
  // On disk every name is in the user namespace.
  for (const char* name : {"user.user.tag", "user.com.apple.quarantine",
                                  "user.org.apple.system.Security", "user.com.apple.FinderInfo"}) {
    EXPECT_NE(raw_names("/a/f").find(std::string(name) + "|"), std::string::npos) << name;
  }

  // Options of the caller still apply.
  EXPECT_EQ(set("/a/f", "user.tag", "blue", XATTR_CREATE), -EEXIST);
  EXPECT_EQ(set("/a/f", "user.new", "x", XATTR_REPLACE), -ENODATA);

  EXPECT_EQ(wc->removexattr_("/a/f", "com.apple.system.Security"), 0);
  EXPECT_EQ(get("/a/f", "com.apple.system.Security"), "error " + std::to_string(-ENODATA));
  EXPECT_EQ(wc->removexattr_("/a/f", "user.none"), -ENODATA);
}

TEST_F(Attributes, TheKernelsNamespacesAreNotSupported) {
  cached_file("/a/f");
  // One kept on the cache file before such names were refused.
  ASSERT_EQ(::lsetxattr(cache_file_of("/a/f").c_str(), "user.security.selinux", "label", 5, 0), 0);
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default", "security.selinux"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(set("/a/f", name, "x"), -EOPNOTSUPP);
    EXPECT_EQ(get("/a/f", name), "error " + std::to_string(-EOPNOTSUPP));
    EXPECT_EQ(wc->removexattr_("/a/f", name), -EOPNOTSUPP);
  }
  ASSERT_EQ(set("/a/f", "user.tag", "red"), 0);
  std::vector<std::string> names = split(list("/a/f"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kObjectId, "user.tag"}));
}

TEST_F(Attributes, VirtualIdAndIconState) {
  cached_file("/a/f");
  fm::RepoObject r = row("/a/f");
  r.sync_state = 1;
  store->put("/a/f", r, true, "FILES");

  EXPECT_EQ(wc->getxattr_("/a/f", kObjectId, nullptr, 0, 0), 4);  // size query
  EXPECT_EQ(get("/a/f", kObjectId), "/a/f");
  char small[2];
  EXPECT_EQ(wc->getxattr_("/a/f", kObjectId, small, sizeof small, 0), -ERANGE);
  EXPECT_EQ(get("/a/f", "com.ferrymount.fileIconID"), "1");
  EXPECT_EQ(get("/a/f", "com.ferrymount.other"), "error -1");

  // The id cannot be removed and stays listed once.
  EXPECT_EQ(wc->removexattr_("/a/f", kObjectId), 0);
  ASSERT_EQ(set("/a/f", kObjectId, "/a/old"), 0);  // kept for a later rename
  EXPECT_EQ(list("/a/f"), kObjectId + "|");
  EXPECT_EQ(get("/a/f", kObjectId), "/a/f");

  // No id for lock files, for items made here and not yet on the service, or unknown ones.
  remote_file("/a/x.~tmp", "data");
  fuse_file_info fi{};
  ASSERT_EQ(wc->create_("/a/new", 0644, &fi), 0);
  for (const char* path : {"/a/x.~tmp", "/a/new", "/a/none"}) {
    EXPECT_EQ(get(path, kObjectId), "error -1") << path;
  }
  EXPECT_EQ(get("/a/none", "com.ferrymount.fileIconID"), "error -1");
  EXPECT_EQ(get("/", kObjectId), row("").id);  // the drive's top folder has its id too
}

TEST_F(Attributes, NfdPathFindsTheNfcRow) {
  const std::string nfc = "/a/caf\u00e9";
  const std::string nfd = "/a/cafe\u0301";
  cached_file(nfc);
  ASSERT_EQ(set(nfd, "user.tag", "v"), 0);
  EXPECT_EQ(get(nfc, "user.tag"), "v");
  EXPECT_EQ(get(nfd, kObjectId), nfc);
}

}  // namespace
}  // namespace fmtest
