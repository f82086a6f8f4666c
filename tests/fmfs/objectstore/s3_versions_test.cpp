// The revisions mode of S3 listings against a versioned bucket on moto_server: objects shown as
// folders of their versions, each version named with its id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "services/EngineState.h"
#include "fmfs/objectstore/s3_test_drive.h"

namespace fm {
namespace {

fmtest::RunResult aws(const std::vector<std::string>& args, const std::string& input = {}) {
  return fmtest::aws_cli("moto", "testing", args, input);
}

// Revisions mode exists only when the engine runs as the command line's file system.
struct RevisionsMode {
  RevisionsMode() { fmfs_v5 = 0; }
  ~RevisionsMode() { fmfs_v5 = 1; }
};

TEST(S3Versions, ObjectsListTheirVersionsWithTheirIds) {
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = fmtest::bucket_name("versioned-", 6);
  ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}).status, 0);
  ASSERT_EQ(aws({"s3api", "put-bucket-versioning", "--bucket", bucket, "--versioning-configuration",
                 "Status=Enabled"}).status, 0);
  fmtest::TempDir local("s3-versions");
  std::vector<std::string> ids;
  for (const char* text : {"first", "second, longer"}) {
    fmtest::write_file(local / "body", text);
    auto put = aws({"s3api", "put-object", "--bucket", bucket, "--key", "dir/f.txt", "--body", (local / "body").string()});
    ASSERT_EQ(put.status, 0);
    ids.push_back(nlohmann::json::parse(put.out).at("VersionId").get<std::string>());
  }
  // Another key that begins with the same text has versions of its own.
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", "dir/f.txt.bak", "--body",
                 (local / "body").string()}).status, 0);

  RevisionsMode mode;
  auto s3 = fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing");

  std::vector<RepoObject> objects;
  ASSERT_TRUE(s3->listdir("/" + bucket + "/.versions/dir", "", objects).ok());
  ASSERT_EQ(objects.size(), 2u);
  auto f = std::find_if(objects.begin(), objects.end(), [](const RepoObject& o) { return o.name == "f.txt"; });
  ASSERT_NE(f, objects.end());
  EXPECT_EQ(f->isdir, 1);
  EXPECT_EQ(f->id, "!!!/" + bucket + "/dir/f.txt");

  std::vector<RepoObject> versions;
  ASSERT_TRUE(s3->listdir("/" + bucket + "/.versions/dir/f.txt", f->id, versions).ok());
  ASSERT_EQ(versions.size(), 2u);
  std::vector<std::string> listed;
  for (const auto& v : versions) {
    EXPECT_EQ(v.name, "f.txt - " + v.id);
    EXPECT_EQ(v.isdir, 0);
    EXPECT_GT(v.mtime, 0);
    EXPECT_EQ(v.size, v.id == ids[0] ? 5 : 14);
    listed.push_back(v.id);
  }
  std::sort(listed.begin(), listed.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed, ids);

  // A refused versions listing is a failure, not an object without versions.
  std::vector<RepoObject> none;
  EXPECT_FALSE(s3->listdir("/no-such-bucket-here/.versions/f.txt", "!!!/no-such-bucket-here/f.txt", none).ok());
  EXPECT_TRUE(none.empty());

  // Outside revisions mode the same path is an ordinary (empty) folder.
  fmfs_v5 = 1;
  std::vector<RepoObject> plain;
  EXPECT_TRUE(s3->listdir("/" + bucket + "/.versions/dir", "", plain).ok());
  EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace fm
