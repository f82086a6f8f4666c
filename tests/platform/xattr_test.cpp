// Extended attributes by the system's names, as other programs see them on disk.
#include "platform/xattr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/test_support.h"

namespace fs = std::filesystem;
namespace xattr = fm::xattr;

namespace {

// Both names are used without the "user." prefix; native_name adds it.
constexpr char kAttrs[] = "com.boldcellar.attrs";
constexpr char kCompletion[] = "com.boldcellar.completionid";

class Xattr : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_ / "cached file";
    fmtest::write_file(file_, "contents");
    // A real setxattr probes whether the file system allows user attributes. Only ENOTSUP or
    // EOPNOTSUPP skip the test; other failures fall through to the tests.
    if (setxattr(file_.c_str(), "user.probe", "1", 1, 0) != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
      GTEST_SKIP() << "the file system of " << tmp_.path() << " refuses user extended attributes";
    }
    // Removing the probe keeps list from seeing any attribute but the tests' own.
    removexattr(file_.c_str(), "user.probe");
  }

  // The attribute's value as getfattr reads it, or nothing when getfattr finds none.
  static std::optional<std::string> getfattr(const fs::path& p, const std::string& native) {
    // getfattr runs as a separate program. --only-values prints the raw bytes, and a nonzero exit
    // status, as when the attribute is absent, becomes nullopt.
    auto r = fmtest::run({"getfattr", "--absolute-names", "--only-values", "-n", native, p.string()});
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  fmtest::TempDir tmp_{"xattr"};
  fs::path file_;
};

TEST_F(Xattr, NamesLiveInTheUserNamespace) {
  EXPECT_EQ(xattr::native_name(kAttrs), "user.com.boldcellar.attrs");
  EXPECT_EQ(xattr::native_name(kCompletion), "user.com.boldcellar.completionid");
}

TEST_F(Xattr, RoundTripSeenFromOutside) {
  // Values are bytes, not C strings.
  const std::string value("{\"a\":1}\0tail", 12);
  ASSERT_EQ(xattr::set(file_.string(), kAttrs, value), 0);
  EXPECT_EQ(getfattr(file_, "user.com.boldcellar.attrs"), value);
  EXPECT_EQ(xattr::get(file_.string(), kAttrs), value);

  // What another program writes under the native name reads back by the system's name.
  ASSERT_EQ(fmtest::run({"setfattr", "-n", "user.com.boldcellar.completionid", "-v", "42", file_.string()}).status, 0);
  EXPECT_EQ(xattr::get(file_.string(), kCompletion), "42");

  auto names = xattr::list(file_.string());
  // List order is whatever the file system returns, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kAttrs, kCompletion}));

  // Replacing keeps one value; an empty value is a value.
  ASSERT_EQ(xattr::set(file_.string(), kAttrs, ""), 0);
  EXPECT_EQ(xattr::get(file_.string(), kAttrs), "");

  EXPECT_EQ(xattr::remove(file_.string(), kAttrs), 0);
  EXPECT_EQ(getfattr(file_, "user.com.boldcellar.attrs"), std::nullopt);
  EXPECT_EQ(xattr::list(file_.string()), (std::vector<std::string>{kCompletion}));
}

TEST_F(Xattr, ListShowsOnlyUserAttributes) {
  // Only root may write the trusted namespace.
  if (geteuid() != 0) GTEST_SKIP() << "not counted: writing a trusted attribute needs root";
  ASSERT_EQ(setxattr(file_.c_str(), "trusted.other", "x", 1, 0), 0);
  ASSERT_EQ(xattr::set(file_.string(), kAttrs, "v"), 0);
  // list drops the trusted attribute and gives the user one without its prefix.
  EXPECT_EQ(xattr::list(file_.string()), (std::vector<std::string>{kAttrs}));
}

TEST_F(Xattr, MissingAttributeOrFile) {
  // errno is cleared first, so a value left from an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(xattr::get(file_.string(), kAttrs), std::nullopt);
  EXPECT_EQ(errno, ENODATA);
  // get reports a failure through nullopt and errno, while set and remove return the negated
  // errno.
  EXPECT_EQ(xattr::remove(file_.string(), kAttrs), -ENODATA);
  EXPECT_TRUE(xattr::list(file_.string()).empty());

  const std::string missing = (tmp_ / "missing").string();
  errno = 0;
  EXPECT_EQ(xattr::get(missing, kAttrs), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(xattr::set(missing, kAttrs, "v"), -ENOENT);
  EXPECT_TRUE(xattr::list(missing).empty());
}

TEST_F(Xattr, SymbolicLinkHasNoAttributes) {
  ASSERT_EQ(xattr::set(file_.string(), kAttrs, "target's"), 0);
  const fs::path link = tmp_ / "link";
  fs::create_symlink(file_, link);

  // The link is never followed: the target's attribute is not the link's.
  errno = 0;
  EXPECT_EQ(xattr::get(link.string(), kAttrs), std::nullopt);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_TRUE(xattr::list(link.string()).empty());
  EXPECT_EQ(xattr::remove(link.string(), kAttrs), -ENODATA);
  // Only a negative result is required; the exact errno is not checked.
  EXPECT_LT(xattr::set(link.string(), kAttrs, "v"), 0);
  // The target keeps its own value, so nothing written through the link reached it.
  EXPECT_EQ(xattr::get(file_.string(), kAttrs), "target's");
}

TEST_F(Xattr, DescriptorVariants) {
  int fd = open(file_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(xattr::set(fd, kCompletion, "7"), 0);
  EXPECT_EQ(xattr::get(fd, kCompletion), "7");
  EXPECT_EQ(xattr::get(file_.string(), kCompletion), "7");
  EXPECT_EQ(getfattr(file_, "user.com.boldcellar.completionid"), "7");

  EXPECT_EQ(xattr::remove(fd, kCompletion), 0);
  errno = 0;
  EXPECT_EQ(xattr::get(fd, kCompletion), std::nullopt);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(xattr::remove(fd, kCompletion), -ENODATA);
  close(fd);

  // For descriptor -1, errno is EBADF whatever it held before.
  EXPECT_EQ(xattr::get(-1, kCompletion), std::nullopt);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(xattr::set(-1, kCompletion, "x"), -EBADF);
}

}  // namespace
