// WebDAV drives for the tests, as the application starts them: options, the password in the
// keyring (service = the drive's host, account = its user), set-up and authorization.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "connection/clock.h"
#include "connection/utils.h"
#include "fileprotocol/WebDAVConnection.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fmtest {

// The account of the test peers (tests/peers/apache.peer, nginx_dav.peer) and of the search fake.
inline constexpr char kDavUser[] = "fmuser";
inline constexpr char kDavPassword[] = "fm-dav-secret";

// A drive of type "webdav" (or `type`) on `host` with `remote_path`.
inline std::unique_ptr<fm::WebDAVConnection> webdav_drive(const std::string& host, const std::string& remote_path,
                                                          const std::string& password = kDavPassword,
                                                          const std::string& type = "webdav") {
  // The first authorization pauses before it looks the drive's root up; tests need not wait.
  fm::clock::set_sleep_for_testing([](std::chrono::milliseconds) {});
  EXPECT_EQ(fm::keychain::store(host, kDavUser, password), fm::keychain::Status::ok);
  auto drive = std::make_unique<fm::WebDAVConnection>();
  drive->options = {{"id", "DAVTEST-" + fm::random_string(8)}, {"type", type}, {"host", host},
                    {"username", kDavUser}, {"boldsync", "1"}};
  if (!remote_path.empty()) drive->options["remotePath"] = remote_path;
  drive->finish_setup();
  drive->ensure_authorization();
  return drive;
}

}  // namespace fmtest
