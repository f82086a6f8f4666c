// The listing refresher and the working copy over the S3 backend and a real S3 server: a folder
// pulled through the backend is listed by the working copy; a refused listing stores nothing.
#include <filesystem>

#include "cache/FilesDB.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "services/ThreadPool.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fmtest {
namespace {

constexpr char kKeyId[] = "S3RVER";
constexpr char kSecret[] = "S3RVER";

struct Names {
  std::vector<std::string> names;
  static int fill(void* buf, const char* name, const struct stat*, off_t, fuse_fill_dir_flags) {
    static_cast<Names*>(buf)->names.push_back(name);
    return 0;
  }
};

class RepoS3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!peer_running("s3rver") || !have_session_bus()) return;
    bucket = bucket_name("fm-wc-", 8);
    ASSERT_EQ(aws_cli("s3rver", kKeyId, {"s3", "mb", "s3://" + bucket}).status, 0);
    for (const char* key : {"docs/a.txt", "docs/b.txt"}) {
      ASSERT_EQ(aws_cli("s3rver", kKeyId, {"s3", "cp", "-", "s3://" + bucket + "/" + key}, "data")
                    .status,
                0);
    }
  }
  void SetUp() override {
    if (!peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
    if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    temp = std::make_unique<TempDir>("wcs3");
  }

  // The drive's store, working copy and refresher over the connection.
  void build(fm::Connection* conn) {
    const std::string folder = (temp->path() / "drive").string();
    std::filesystem::create_directories(folder);
    store = std::make_unique<fm::FilesDB>(folder, folder + "/", "/mnt/none", conn, conn->options);
    ASSERT_TRUE(store->is_open());
    wc = std::make_unique<fm::WorkingCopy>(folder, store.get(), conn->options);
    wc->set_connection(conn);
    repo = std::make_unique<fm::Repo>(folder, "/mnt/none", store.get());
    repo->set_connection(conn);
  }

  void TearDown() override {
    while (!fm::transfer_pool().idle()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    repo.reset();
    wc.reset();
    store.reset();
  }

  std::vector<std::string> list(const std::string& folder) {
    fuse_file_info fi{};
    EXPECT_EQ(wc->opendir_(folder, &fi), 0);
    Names n;
    EXPECT_EQ(wc->readdir_(folder, &n, &Names::fill, 0, &fi), 0);
    wc->releasedir_(folder, &fi);
    return n.names;
  }

  static std::string bucket;
  std::unique_ptr<TempDir> temp;
  std::unique_ptr<fm::FilesDB> store;
  std::unique_ptr<fm::WorkingCopy> wc;
  std::unique_ptr<fm::Repo> repo;
};

std::string RepoS3Test::bucket;

TEST_F(RepoS3Test, PulledFoldersAreListedByTheWorkingCopy) {
  auto s3 = s3_drive(peer_url("s3rver") + "/", kKeyId, kSecret);
  build(s3.get());
  ASSERT_EQ(repo->pull("/"), 0);
  ASSERT_EQ(repo->pull(("/" + bucket).c_str()), 0);
  ASSERT_EQ(repo->pull(("/" + bucket + "/docs").c_str()), 0);
  EXPECT_EQ(list("/" + bucket + "/docs"), (std::vector<std::string>{".", "..", "a.txt", "b.txt"}));
  struct stat st {};
  ASSERT_EQ(wc->getattr_("/" + bucket + "/docs/a.txt", &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

TEST_F(RepoS3Test, RefusedListingIsAnErrorAndStoresNothing) {
  // The wrong secret goes into a keyring item of its own (the store named as "localhost"): the
  // item under the usual address serves the other tests that run on this store at the same time.
  std::string host = peer_url("s3rver") + "/";
  host.replace(host.find("127.0.0.1"), 9, "localhost");
  auto s3 = s3_drive(host, kKeyId, "wrong-secret");
  s3->authorized = 1;  // as if the secret had been changed on the service since the drive started
  build(s3.get());
  EXPECT_EQ(repo->pull(("/" + bucket + "/docs").c_str()), -1);
  EXPECT_EQ(list("/" + bucket + "/docs"), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(repo->pull_times->get("/" + bucket + "/docs"), 0);
}

}  // namespace
}  // namespace fmtest
