// Control of the File Provider domain, its errors, and the path and text helpers.
#include <gtest/gtest.h>

#include <string>

#include "Ferrymount/FileProviderDomain.h"
#include "client_fixture.h"

namespace fmtest {
namespace {

using ferrymount::FileProviderError;
namespace fp = fm::fileprovider;

// Each domain call succeeds when it returns an empty result; the counts are 1 and 1 after the
// first pair, 2 and 2 after the failing pair, and stay there because the unregistered loop asks
// nothing.
TEST(DomainControl, ActsOnTheRegisteredDomainAndReportsFailures) {
  auto manager = install_recording_manager();
  EXPECT_FALSE(ferrymount::disconnectDomain());
  EXPECT_FALSE(ferrymount::reconnectDomain());
  EXPECT_EQ(manager->disconnects(), 1);
  EXPECT_EQ(manager->reconnects(), 1);
  // The disconnect is asked as temporary, with this reason text.
  EXPECT_EQ(manager->reasons.at(0), "Please Launch Ferrymount to continue syncing.");
  EXPECT_TRUE(manager->temporary.at(0));

  // A set `failure` makes every later manager call fail; the error comes back wrapped, with the
  // manager's own error kept as the cause.
  manager->failure = fp::Error::file_provider(fp::fp_error::cannot_synchronize);
  auto failed = ferrymount::disconnectDomain();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), FileProviderError::Kind::disconnectFailed);
  // Codes follow the kind: 0 for domain not found, 1 for disconnect failed, 2 for reconnect
  // failed.
  EXPECT_EQ(failed->code(), 1);
  EXPECT_EQ(failed->domain(), "com.ferrymount.Ferrymount.FileProvider");
  ASSERT_TRUE(failed->cause());
  EXPECT_EQ(failed->cause()->code, fp::fp_error::cannot_synchronize);
  failed = ferrymount::reconnectDomain();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), FileProviderError::Kind::reconnectFailed);
  EXPECT_EQ(failed->code(), 2);
  EXPECT_EQ(failed->description(), "The operation couldn't be completed. (Ferrymount.FileProviderError error 2.)");

  // Nothing is asked of a domain that is not registered.
  manager->registered = false;
  // Both operations run through one pointer loop, and each must check registration before calling
  // the manager.
  for (auto* operation : {&ferrymount::disconnectDomain, &ferrymount::reconnectDomain}) {
    auto error = (*operation)();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), FileProviderError::Kind::domainNotFound);
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(error->domain(), "com.ferrymount.Ferrymount.FileProvider");
    EXPECT_FALSE(error->cause());
    EXPECT_EQ(error->asError().domain, "Ferrymount.FileProviderError");
  }
  EXPECT_EQ(manager->disconnects(), 2);
  EXPECT_EQ(manager->reconnects(), 2);
}

TEST(PathHelpers, NameExtensionAndTruncation) {
  struct Case {
    const char* path;
    const char* name;
    const char* extension;
  };
  // Only the last dot splits name from extension, a leading dot belongs to the name, and a
  // trailing slash is dropped first, so "/a/dir.d/" gives "dir" and "d".
  for (const Case& c : std::initializer_list<Case>{{"/a/b/report.tar.gz", "report.tar", "gz"},
                                                   {"/a/b/README", "README", ""},
                                                   {"/a/b/.profile", ".profile", ""},
                                                   {"/a/dir.d/", "dir", "d"},
                                                   {"plain.txt", "plain", "txt"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ferrymount::fileName(c.path), c.name);
    EXPECT_EQ(ferrymount::fileExtension(c.path), c.extension);
  }
  // Over the limit, the first five characters are kept and the marker appended; at exactly five
  // the text comes back with no marker.
  EXPECT_EQ(ferrymount::trunc("abcdefgh", 5, "..."), "abcde...");
  EXPECT_EQ(ferrymount::trunc("abcde", 5, "..."), "abcde");
  // Characters as the user sees them: an accent written as a combining mark counts once, and a
  // character is never cut in the middle of its bytes.
  EXPECT_EQ(ferrymount::trunc("e\xCC\x81"
                              "e\xCC\x81"
                              "e\xCC\x81",
                              2, "~"),
            "e\xCC\x81"
            "e\xCC\x81~");
  // Four bytes but two characters: within the limit, so nothing is cut and no marker is added.
  EXPECT_EQ(ferrymount::trunc("\xC3\xA9\xC3\xA9", 2, "~"), "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace fmtest
