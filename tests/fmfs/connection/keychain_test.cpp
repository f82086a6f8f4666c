// Keychain passwords against a real Secret Service (the test keyring of scripts/test).
#include <gtest/gtest.h>

#include "connection/Connection.h"
#include "connection/utils.h"
#include "fmfs/stub_connection.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no D-Bus session for the keyring";
    service_ = "keychain-test-" + random_string(8) + ".example";
  }
  void TearDown() override {
    if (!service_.empty()) {
      keychain::remove(service_, "alice");
      keychain::remove(service_, "bob");
    }
  }
  // What another program sees in the keyring for the item.
  std::string lookup(const std::string& account) {
    return fmtest::run({"secret-tool", "lookup", "service", service_, "account", account}).out;
  }
  std::string service_;
};

TEST_F(KeychainTest, ReadsUpdatesAndNeverCreates) {
  ASSERT_EQ(keychain::store(service_, "alice", "first"), keychain::Status::ok);

  std::string out = "untouched";
  EXPECT_EQ(GetPassword(service_, "alice", out), 0);
  EXPECT_EQ(out, "first");

  EXPECT_EQ(UpdatePassword(service_, "alice", "second"), 0);
  EXPECT_EQ(lookup("alice"), "second");
  EXPECT_EQ(GetPassword(service_, "alice", out), 0);
  EXPECT_EQ(out, "second");

  out = "untouched";
  EXPECT_EQ(GetPassword(service_, "bob", out), -2);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(UpdatePassword(service_, "bob", "created?"), -2);
  EXPECT_EQ(keychain::find(service_, "bob").status, keychain::Status::not_found);
  EXPECT_EQ(lookup("bob"), "");
}

// A backend inside the application takes its password from the keychain and writes renewed
// refresh tokens back to it.
class KeyBackend : public fmtest::StubConnection {
 public:
  KeyBackend() : StubConnection("/") {}
};

TEST_F(KeychainTest, ApplicationBackendUsesTheKeychain) {
  ASSERT_EQ(keychain::store(service_, "alice", "pw-1"), keychain::Status::ok);
  KeyBackend b;
  b.options = {{"id", "DRIVE-K"}, {"boldsync", "true"}, {"host", service_}, {"username", "alice"}};
  EXPECT_EQ(b.get_password(), "pw-1");
  EXPECT_EQ(b.options["password"], "pw-1");

  b.update_refresh_token("refresh-2");
  EXPECT_EQ(lookup("alice"), "refresh-2");

  // Outside the application the keychain is left alone.
  KeyBackend cli;
  cli.options = {{"id", "DRIVE-L"}, {"host", service_}, {"username", "alice"}};
  cli.update_refresh_token("refresh-3");
  EXPECT_EQ(lookup("alice"), "refresh-2");

  // No item: an empty password, and an update creates nothing.
  b.options["username"] = "bob";
  EXPECT_EQ(b.get_password(), "");
  b.update_refresh_token("refresh-4");
  EXPECT_EQ(lookup("bob"), "");
}

}  // namespace
}  // namespace fm
