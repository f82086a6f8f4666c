// Generic passwords in the test keyring, checked against what secret-tool sees.
#include "platform/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <sstream>

#include "support/test_support.h"

namespace keychain = fm::keychain;
using keychain::Status;

namespace {

class Keychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    // Names of their own, so runs and tests never see each other's items.
    service_ = "https://keychain-test-" + std::to_string(std::random_device{}()) + ".example";
    account_ = "user@example.com";
  }
  void TearDown() override {
    if (!service_.empty()) keychain::remove(service_, account_);
  }

  fmtest::RunResult lookup() const {
    return fmtest::run({"secret-tool", "lookup", "service", service_, "account", account_});
  }
  // secret-tool prints one "[path]" line before each item's fields.
  int count_items() const {
    auto r = fmtest::run({"secret-tool", "search", "--all", "service", service_, "account", account_});
    std::istringstream lines(r.out);
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind('[', 0) == 0;
    return n;
  }

  std::string service_;
  std::string account_;
};

TEST_F(Keychain, StoredPasswordIsSeenBySecretTool) {
  ASSERT_EQ(keychain::store(service_, account_, "pässwörd with spaces | and \"quotes\""), Status::ok);
  auto r = lookup();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pässwörd with spaces | and \"quotes\"");
}

TEST_F(Keychain, PasswordStoredBySecretToolIsFound) {
  auto r = fmtest::run({"secret-tool", "store", "--label=x", "service", service_, "account", account_},
                       "refresh-token-from-elsewhere");
  ASSERT_EQ(r.status, 0);
  auto found = keychain::find(service_, account_);
  EXPECT_EQ(found.status, Status::ok);
  EXPECT_EQ(found.password, "refresh-token-from-elsewhere");

  // Storing over it replaces that item rather than adding a second one.
  ASSERT_EQ(keychain::store(service_, account_, "new"), Status::ok);
  EXPECT_EQ(lookup().out, "new");
  EXPECT_EQ(count_items(), 1);
}

TEST_F(Keychain, StoreReplaces) {
  ASSERT_EQ(keychain::store(service_, account_, "first", "label one"), Status::ok);
  ASSERT_EQ(keychain::store(service_, account_, "second"), Status::ok);
  EXPECT_EQ(keychain::find(service_, account_).password, "second");
  EXPECT_EQ(count_items(), 1);
  // Another account of the same service is another item.
  ASSERT_EQ(keychain::store(service_, "other", "theirs"), Status::ok);
  EXPECT_EQ(keychain::find(service_, account_).password, "second");
  EXPECT_EQ(keychain::find(service_, "other").password, "theirs");
  EXPECT_EQ(keychain::remove(service_, "other"), Status::ok);
}

TEST_F(Keychain, UpdateChangesOnlyAnExistingItem) {
  EXPECT_EQ(keychain::update(service_, account_, "x"), Status::not_found);
  EXPECT_EQ(keychain::find(service_, account_).status, Status::not_found);
  EXPECT_NE(lookup().status, 0);

  ASSERT_EQ(keychain::store(service_, account_, "old"), Status::ok);
  EXPECT_EQ(keychain::update(service_, account_, "rotated"), Status::ok);
  EXPECT_EQ(lookup().out, "rotated");
  EXPECT_EQ(count_items(), 1);
}

TEST_F(Keychain, RemoveAndMissingItems) {
  auto missing = keychain::find(service_, account_);
  EXPECT_EQ(missing.status, Status::not_found);
  EXPECT_EQ(keychain::remove(service_, account_), Status::not_found);

  ASSERT_EQ(keychain::store(service_, account_, "secret"), Status::ok);
  EXPECT_EQ(keychain::remove(service_, account_), Status::ok);
  EXPECT_EQ(keychain::find(service_, account_).status, Status::not_found);
  EXPECT_NE(lookup().status, 0);
  EXPECT_EQ(keychain::remove(service_, account_), Status::not_found);
}

TEST_F(Keychain, EmptyPasswordIsAValue) {
  ASSERT_EQ(keychain::store(service_, account_, ""), Status::ok);
  auto found = keychain::find(service_, account_);
  EXPECT_EQ(found.status, Status::ok);
  EXPECT_EQ(found.password, "");
  EXPECT_EQ(count_items(), 1);
}

// Runs in a child process whose session bus does not exist (see NoSecretServiceIsUnavailable).
TEST(KeychainWithoutService, AnswersUnavailable) {
  if (!std::getenv("FM_KEYCHAIN_NO_BUS_CHILD")) GTEST_SKIP() << "not counted: runs only as the child of another test";
  EXPECT_EQ(keychain::find("s", "a").status, Status::unavailable);
  EXPECT_EQ(keychain::store("s", "a", "p"), Status::unavailable);
  EXPECT_EQ(keychain::update("s", "a", "p"), Status::unavailable);
  EXPECT_EQ(keychain::remove("s", "a"), Status::unavailable);
}

TEST(KeychainWithoutService, NoSecretServiceIsUnavailable) {
  // A caller must be able to tell "no keyring" from "no password": the first is not a
  // reason to ask the user for a new one. libsecret keeps its bus connection for the life
  // of the process, so the check runs in a fresh one.
  if (std::getenv("FM_KEYCHAIN_NO_BUS_CHILD")) GTEST_SKIP();
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  auto r = fmtest::run({"env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "FM_KEYCHAIN_NO_BUS_CHILD=1",
                        self, "--gtest_filter=KeychainWithoutService.AnswersUnavailable"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
