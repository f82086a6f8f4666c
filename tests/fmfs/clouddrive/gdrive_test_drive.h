// Google Drive drives for the tests, as the application starts them: the refresh token in the
// keyring, the drive's store, set-up, the remote path, authorization and the connect step, all
// against one Drive fake per test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "cache/FilesDB.h"
#include "clouddrive/GDriveConnection.h"
#include "connection/clock.h"
#include "connection/utils.h"
#include "services/EngineState.h"
#include "fmfs/clouddrive/gdrive_fake.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fmtest {

inline void no_sleep(std::chrono::milliseconds) {}

class GDriveTest : public ::testing::Test {
 protected:
  static constexpr char kHost[] = "gdrive-test";

  static void SetUpTestSuite() {
    fake_ = new GDriveFake();
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_GOOGLE_API", fake_->base().c_str(), 1);
    fm::clock::set_sleep_for_testing(&no_sleep);
    // Drives started by the application list the revisions view and "Shared Drives".
    fm::fmfs_v5 = 0;
  }
  static void TearDownTestSuite() {
    fm::clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    fake_->clear_requests();
  }

  // A started drive; `remote_path` as the drive record's "remotePath".
  std::unique_ptr<fm::GDriveConnection> drive(const std::string& remote_path = "") {
    const std::string account = "me-" + fm::random_string(6);
    EXPECT_EQ(fm::keychain::store(kHost, account, GDriveFake::kRefreshToken), fm::keychain::Status::ok);
    if (!store_) {
      store_dir_ = std::make_unique<TempDir>("gdrive");
      const std::string folder = store_dir_->path().string();
      store_ = std::make_unique<fm::FilesDB>(folder, folder + "/", "/m", nullptr,
                                             std::map<std::string, std::string>{{"id", "GDRIVETEST"}});
    }
    auto d = std::make_unique<fm::GDriveConnection>(store_.get());
    d->options = {{"id", "GDRIVETEST-" + fm::random_string(8)}, {"type", "gdrive"}, {"host", kHost},
                  {"username", account}, {"boldsync", "1"}};
    if (!remote_path.empty()) d->options["remotePath"] = remote_path;
    d->finish_setup();
    if (!remote_path.empty()) d->set_root_id_path(remote_path);
    d->ensure_authorization();
    EXPECT_EQ(d->authorized.load(), 1);
    EXPECT_TRUE(d->check_connection().ok());
    fake_->clear_requests();
    return d;
  }

  // A row of the drive's store, as a listing of its folder would have written it.
  void put_row(const std::string& path, const std::string& id) {
    fm::RepoObject row;
    row.id = id;
    row.isdir = 1;
    row.name = path.substr(path.rfind('/') + 1);
    store_->put(path, row, true, "FILES");
  }

  static GDriveFake::File file(const std::string& name, const std::string& parent, const std::string& data = "x",
                               const std::string& type = "text/plain") {
    GDriveFake::File f;
    f.name = name;
    f.parents = {parent};
    f.data = data;
    f.mime_type = type;
    return f;
  }
  static GDriveFake::File folder(const std::string& name, const std::string& parent) {
    return file(name, parent, "", GDriveFake::kFolderType);
  }

  static GDriveFake* fake_;
  std::unique_ptr<TempDir> store_dir_;
  std::unique_ptr<fm::FilesDB> store_;
};

inline GDriveFake* GDriveTest::fake_ = nullptr;

}  // namespace fmtest
