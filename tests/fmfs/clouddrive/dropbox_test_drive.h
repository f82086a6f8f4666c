// Dropbox drives for the tests, as the application starts them: the service addresses and the
// app's OAuth client lead to the fake, the refresh token lies in the keyring (service = the
// drive's host, account = its user), then set-up and authorization.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "clouddrive/DropboxConnection.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "fmfs/clouddrive/dropbox_fake.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fmtest {

inline constexpr char kDropboxHost[] = "dropbox-test";

inline void no_sleep(std::chrono::milliseconds) {}

// Points the engine at the fake; authorization waits (retries, the pause after the first token)
// are skipped.
inline void route_dropbox_to(const DropboxFake& fake) {
  ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", test_ca_file().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_DROPBOX_API", fake.api_base().c_str(), 1);
  ::setenv("FERRYMOUNT_SERVICE_DROPBOX_CONTENT", fake.content_base().c_str(), 1);
  ::setenv("FERRYMOUNT_OAUTH_DROPBOX_CLIENT_ID", DropboxFake::kClientId, 1);
  ::setenv("FERRYMOUNT_OAUTH_DROPBOX_CLIENT_SECRET", DropboxFake::kClientSecret, 1);
  fm::clock::set_sleep_for_testing(&no_sleep);
}

// A drive after set-up and authorization (which the fake may refuse). `extra` adds options.
inline std::unique_ptr<fm::DropboxConnection> dropbox_drive(const std::map<std::string, std::string>& extra = {},
                                                            const std::string& refresh_token = DropboxFake::kRefreshToken,
                                                            fm::FilesDB* store = nullptr) {
  const std::string account = "me-" + fm::random_string(6);
  EXPECT_EQ(fm::keychain::store(kDropboxHost, account, refresh_token), fm::keychain::Status::ok);
  auto d = std::make_unique<fm::DropboxConnection>(store);
  d->options = {{"id", "DBXTEST-" + fm::random_string(8)}, {"type", "dropbox"}, {"host", kDropboxHost},
                {"username", account}, {"boldsync", "1"}};
  for (const auto& [k, v] : extra) d->options[k] = v;
  d->finish_setup();
  d->ensure_authorization();
  return d;
}

}  // namespace fmtest
