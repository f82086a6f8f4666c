// The application as a user starts it: the ferrymount program (offscreen) with a drive list of an
// S3 drive on s3rver and a WebDAV drive on Apache. It starts the File Provider host itself, runs
// one engine per drive and hands the extension the drive list; each drive is then a folder of the
// domain, and what is done there reaches the peers.
#include "app_fixture.h"

namespace engtest {
namespace {

class AppProcessTest : public AppFixture {
 protected:
  pid_t app = -1;
  fs::path out;

  void launch() {
    out = dir / "ferrymount.out";
    app = fmtest::spawn({FM_APPLICATION, "--verbose"}, out);
    ASSERT_GT(app, 0);
  }

  void TearDown() override {
    if (app > 0) {
      ::kill(app, SIGTERM);
      int status = 0;
      if (!eventually([&] { return waitpid(app, &status, WNOHANG) == app; }, std::chrono::seconds(15))) {
        ::kill(app, SIGKILL);
        waitpid(app, &status, 0);
      }
    }
    AppFixture::TearDown();
  }
};

TEST_F(AppProcessTest, EveryDriveIsAFolderAndChangesThereReachThePeers) {
  prepare({"s3rver", "apache"});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string bucket = addS3Drive("Work", "6A1E3B52-1111-4C2D-8E9F-0A1B2C3D4E5F");
  const std::string folder = addDavDrive("Shared", "0B7C9D21-2222-4E3F-9A8B-1C2D3E4F5A6B");
  const fs::path seed = dir / "seed.txt";
  fmtest::write_file(seed, "from the service");
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", "seed.txt", "--body", seed.string()}).status, 0);
  writeDriveList();
  ASSERT_EQ(hostPid(), -1) << "no host runs before the application";
  launch();

  ASSERT_TRUE(eventually([&] { return names(mnt) == std::vector<std::string>{"Shared", "Work"}; },
                         std::chrono::seconds(90)))
      << fmtest::read_file(out);
  EXPECT_GT(hostPid(), 0) << "the application started the host";

  // S3: read what the service holds, write, rename, delete.
  const fs::path work = mnt / "Work";
  EXPECT_TRUE(eventually([&] { return fmtest::read_file(work / "seed.txt") == "from the service"; }));
  fmtest::write_file(work / "new.txt", "written here");
  const fs::path scratch = dir / "got";
  EXPECT_TRUE(eventually([&] { return s3Object(bucket, "new.txt", scratch) == "written here"; },
                         std::chrono::seconds(30)));
  std::error_code ec;
  fs::rename(work / "new.txt", work / "renamed.txt", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(eventually([&] {
    return s3Object(bucket, "renamed.txt", scratch) == "written here" && !s3Object(bucket, "new.txt", scratch);
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::remove(work / "renamed.txt", ec)) << ec.message();
  EXPECT_TRUE(eventually([&] { return !s3Object(bucket, "renamed.txt", scratch); }, std::chrono::seconds(30)));

  // WebDAV: the same through the other drive.
  const fs::path shared = mnt / "Shared";
  fmtest::write_file(shared / "note.txt", "dav bytes");
  EXPECT_TRUE(eventually([&] { return davGet(folder + "/note.txt") == "dav bytes"; }, std::chrono::seconds(30)));
  fs::rename(shared / "note.txt", shared / "moved.txt", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(eventually([&] { return davGet(folder + "/moved.txt") == "dav bytes" && !davGet(folder + "/note.txt"); },
                         std::chrono::seconds(30)));
  EXPECT_EQ(fmtest::read_file(shared / "moved.txt"), "dav bytes");
  EXPECT_TRUE(fs::remove(shared / "moved.txt", ec)) << ec.message();
  EXPECT_TRUE(eventually([&] { return !davGet(folder + "/moved.txt"); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace engtest
