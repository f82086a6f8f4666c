// One OneDrive connection used from several threads at once, against the OneDrive fake: root
// look-ups resolve once, opens of one path share one transfer, and listings, quota and uploads
// run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "clouddrive/OneDriveConnection.h"
#include "connection/clock.h"
#include "fmfs/clouddrive/onedrive_fake.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace fm {
namespace {

using fmtest::OneDriveFake;

void no_sleep(std::chrono::milliseconds) {}

class OneDriveThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", fmtest::test_ca_file().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_GRAPH", fake_.base().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_MICROSOFT_LOGIN", fake_.base().c_str(), 1);
    clock::set_sleep_for_testing(&no_sleep);
    drive_ = fake_.add_drive("graph", "OneDrive");
    ASSERT_EQ(keychain::store("https://onedrive-threads.test", "dave@example.com", OneDriveFake::kRefreshToken),
              keychain::Status::ok);
  }
  void TearDown() override { clock::set_sleep_for_testing(nullptr); }

  // Set up and given a token, but not authorized through the engine's first authorization, so
  // the root is still to be resolved.
  std::unique_ptr<OneDriveConnection> connection(const std::string& remote_path) {
    auto signed_in = std::make_unique<OneDriveConnection>();
    signed_in->options = {{"id", "ODTHREADS"}, {"type", "onedrive"}, {"host", "https://onedrive-threads.test"},
                          {"username", "dave@example.com"}, {"boldsync", "1"}};
    signed_in->finish_setup();
    signed_in->ensure_authorization();
    EXPECT_EQ(signed_in->authorized.load(), 1);
    auto c = std::make_unique<OneDriveConnection>();
    c->options = {{"id", "ODTHREADS"}, {"type", "onedrive"}, {"username", "dave@example.com"},
                  {"remotePath", remote_path}};
    c->finish_setup();
    c->access_token = signed_in->access_token;
    c->token_endpoint.clear();
    c->authorized = 1;
    fake_.clear_requests();
    return c;
  }

  // Declared before the fake, so it goes after the fake has stopped and joined its threads: the
  // fake's threads close their sockets where ThreadSanitizer cannot see it (the prebuilt HTTP
  // library), and the folder's removal may take one of those descriptor numbers, which would
  // look like a race with the fake's last write to the socket.
  fmtest::TempDir dir_;
  OneDriveFake fake_;
  std::string drive_;
};

TEST_F(OneDriveThreadsTest, ConcurrentRootLookUpsResolveOnce) {
  const std::string folder = fake_.add_folder(drive_, "root", "Work");
  auto c = connection("/Work");
  std::vector<std::thread> threads;
  std::vector<std::string> roots(6);
  for (size_t i = 0; i < roots.size(); ++i) threads.emplace_back([&, i] { roots[i] = c->root_object_id(); });
  for (auto& t : threads) t.join();
  for (const auto& r : roots) EXPECT_EQ(r, folder);
  EXPECT_EQ(fake_.requests("GET").size(), 2u);  // the drive, then one level of the path
}

TEST_F(OneDriveThreadsTest, ListingsOpensAndUploadsSideBySide) {
  const std::string content = fmtest::random_bytes(200000, 5);
  const std::string id = fake_.add_file(drive_, "root", "shared.bin", content) + "@" + drive_;
  for (int i = 0; i < 30; ++i) fake_.add_file(drive_, "root", "f" + std::to_string(i), "x");
  const std::string uploads = fake_.add_folder(drive_, "root", "Uploads");
  fake_.set_page_size(7);
  fake_.set_quota({{"total", 1000}, {"remaining", 400}});
  auto c = connection("");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::vector<RepoObject> out;
      // 31 files, the uploads' folder and "Shared with Me"
      if (!c->listdir("", "0", out).ok() || out.size() != 33) ++failures;
    });
    threads.emplace_back([&] {
      if (!c->open("/shared.bin", id, 0)) ++failures;
    });
    threads.emplace_back([&, t] {
      const std::string path = (dir_ / ("up" + std::to_string(t))).string();
      fmtest::write_file(path, std::string(1000 + t, 'u'));
      auto fd = fmtest::cache_fd_for(path);
      if (!c->upload("/Uploads/up" + std::to_string(t), "ABCDEFGHIJ__fytemp__", uploads + "@" + drive_, fd, nullptr)
               .ok()) {
        ++failures;
      }
      fmtest::close_cache_fd(*fd);
    });
    threads.emplace_back([&] {
      if (c->usage().first == static_cast<uint64_t>(-1)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The shared transfer delivers the file; then it ends before the test does.
  std::string got(1000, '\0');
  int read = 0;
  EXPECT_TRUE(c->download("/shared.bin", id, got.data(), 0, 1000, static_cast<int64_t>(content.size()), read).ok());
  EXPECT_EQ(got, content.substr(0, 1000));
  auto handle = c->open("/shared.bin", id, 0);
  c->close("/shared.bin");
  EXPECT_TRUE(fmtest::eventually([&] { return handle->finished.load() == 1; })) << "the closed transfer never ended";
  int content_gets = 0;
  for (const auto& r : fake_.requests("GET")) content_gets += r.target.find("/content") != std::string::npos ? 1 : 0;
  EXPECT_EQ(content_gets, 1);
  for (int t = 0; t < 3; ++t) {
    auto up = fake_.find(drive_, uploads, "up" + std::to_string(t));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->data.size(), static_cast<size_t>(1000 + t));
  }
}

}  // namespace
}  // namespace fm
