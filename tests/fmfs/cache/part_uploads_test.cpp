// Files sent in parts while they are written, through the S3 backend on s3rver: the upload is
// finished only when asked, and every write pattern that would make the parts differ from the
// file leaves the file to be sent whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cache/PartUploads.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "support/digest.h"

namespace fm {
namespace {

constexpr char kKey[] = "S3RVER";
constexpr int64_t kPart = S3Connection::kEarlyPartSize;

// The S3 backend, counting the parts it sends.
class CountingS3 : public S3Connection {
 public:
  ConnectionResult send_part(const std::string& path, const std::string& upload_id, int32_t number,
                             const std::shared_ptr<CacheFD>& source, int64_t offset, int64_t length,
                             std::string& tag, std::atomic<bool>* cancel) override {
    {
      std::lock_guard lock(mutex);
      ++parts;
    }
    return S3Connection::send_part(path, upload_id, number, source, offset, length, tag, cancel);
  }
  int sent() {
    std::lock_guard lock(mutex);
    return parts;
  }
  void reset() {
    std::lock_guard lock(mutex);
    parts = 0;
  }
  std::mutex mutex;
  int parts = 0;
};

// A cache file that is written as the mount writes it: each write goes to the file first and
// is then told to the uploads.
class WrittenFile {
 public:
  WrittenFile(const std::filesystem::path& at, PartUploads& uploads, std::string key)
      : uploads_(uploads), key_(std::move(key)) {
    fd_ = std::make_shared<CacheFD>();
    fd_->fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fd_->path = at.string();
  }
  ~WrittenFile() { ::close(static_cast<int>(fd_->fd)); }
  void write(int64_t offset, const std::string& bytes) {
    const int64_t before = static_cast<int64_t>(fd_->size);
    ASSERT_EQ(fd_->write_data(bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    contents_.resize(std::max<size_t>(contents_.size(), offset + bytes.size()));
    contents_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    uploads_.written(key_, fd_, offset, static_cast<int64_t>(bytes.size()), before);
  }
  void truncate(int64_t size) {
    uploads_.abandon(key_);
    ASSERT_EQ(::ftruncate(static_cast<int>(fd_->fd), size), 0);
    fd_->size = static_cast<uint64_t>(size);
    contents_.resize(static_cast<size_t>(size));
  }
  const std::string& contents() const { return contents_; }
  std::shared_ptr<CacheFD> fd() const { return fd_; }

 private:
  PartUploads& uploads_;
  std::string key_;
  std::shared_ptr<CacheFD> fd_;
  std::string contents_;
};

class PartUploadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fmtest::peer_running("s3rver") || !fmtest::have_session_bus()) return;
    bucket_ = fmtest::bucket_name("fm-parts-", 8);
    ASSERT_EQ(fmtest::aws_cli("s3rver", kKey, {"s3", "mb", "s3://" + bucket_}).status, 0);
  }
  void SetUp() override {
    if (!fmtest::peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    const std::string host = fmtest::peer_url("s3rver") + "/";
    EXPECT_EQ(keychain::store(host, kKey, kKey), keychain::Status::ok);
    s3_.options = {{"id", "PARTS-" + random_string(8)}, {"type", "s3"}, {"host", host},
                   {"username", kKey}, {"boldsync", "1"}};
    s3_.finish_setup();
    s3_.ensure_authorization();
  }

  // The object's bytes as the second client reads them; empty when it is not there.
  std::string on_service(const std::string& key) {
    const std::filesystem::path out = dir_ / "fetched";
    std::filesystem::remove(out);
    fmtest::RunResult r = fmtest::aws_cli("s3rver", kKey, {"s3", "cp", "--quiet", "s3://" + bucket_ + "/" + key, out.string()});
    return r.status == 0 ? fmtest::read_file(out) : std::string();
  }

  static std::string bucket_;
  CountingS3 s3_;
  fmtest::TempDir dir_{"parts"};
};

std::string PartUploadsTest::bucket_;

TEST_F(PartUploadsTest, PartsGoWhileWrittenAndTheFileAppearsOnlyWhenFinished) {
  const std::string a = fmtest::random_bytes(static_cast<size_t>(kPart), 1);
  const std::string b = fmtest::random_bytes(static_cast<size_t>(kPart), 2);
  const std::string rest = fmtest::random_bytes(1000, 3);
  // The mount's threads may hand writes over out of order.
  struct Case {
    const char* name;
    std::function<void(WrittenFile&)> write;
  };
  const std::vector<Case> cases = {
      {"in order",
       [&](WrittenFile& f) {
         f.write(0, a);
         f.write(kPart, b);
         f.write(2 * kPart, rest);
       }},
      {"second half first",
       [&](WrittenFile& f) {
         f.write(kPart / 2, a.substr(kPart / 2));
         f.write(0, a.substr(0, kPart / 2));
         f.write(2 * kPart, rest);
         f.write(kPart, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartUploads uploads(&s3_);
    const std::string key = std::string("early-") + random_string(6);
    const std::string path = "/" + bucket_ + "/" + key;
    WrittenFile file(dir_ / key, uploads, path);
    c.write(file);
    // The two whole parts go on their own; nothing is on the service as the file yet.
    ASSERT_TRUE(fmtest::eventually([&] { return s3_.sent() >= 2; }, std::chrono::seconds(30)));
    EXPECT_TRUE(on_service(key).empty());

    const int before = s3_.sent();
    std::optional<ConnectionResult> done = uploads.finish(path, static_cast<int64_t>(file.contents().size()), nullptr);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->kind, result_kind::success) << done->message;
    EXPECT_EQ(s3_.sent() - before, 1);  // only the rest
    EXPECT_EQ(fmtest::sha1_hex(on_service(key)), fmtest::sha1_hex(file.contents()));
    EXPECT_EQ(uploads.under_way(), 0u);
    s3_.reset();
  }
}

TEST_F(PartUploadsTest, ChangesBehindTheSentPartsAreNeverJoinedIntoTheFile) {
  const std::string a = fmtest::random_bytes(static_cast<size_t>(kPart), 4);
  const std::string b = fmtest::random_bytes(static_cast<size_t>(kPart) / 2, 5);
  struct Case {
    const char* name;
    std::function<void(WrittenFile&)> write;
    bool joined;  // false: the caller has to send the file whole
  };
  const std::vector<Case> cases = {
      {"a write goes back over a part",
       [&](WrittenFile& f) {
         f.write(0, a);
         f.write(kPart, b);
         f.write(10, "changed");
       },
       false},
      // The parts sent before the truncation are dropped; those after it make the file.
      {"truncated and written again",
       [&](WrittenFile& f) {
         f.write(0, a);
         f.truncate(0);
         f.write(0, b);
         f.write(static_cast<int64_t>(b.size()), a);
       },
       true},
      {"smaller than a part", [&](WrittenFile& f) { f.write(0, b); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartUploads uploads(&s3_);
    const std::string key = std::string("whole-") + random_string(6);
    const std::string path = "/" + bucket_ + "/" + key;
    WrittenFile file(dir_ / key, uploads, path);
    c.write(file);
    std::optional<ConnectionResult> done = uploads.finish(path, static_cast<int64_t>(file.contents().size()), nullptr);
    EXPECT_EQ(done.has_value(), c.joined);
    if (!done) {
      // Nothing half-made reached the service: the file goes whole, with its last bytes.
      EXPECT_TRUE(on_service(key).empty());
      std::shared_ptr<CacheFD> fd = file.fd();
      fd->done_writing = 1;
      done = s3_.upload(path, "", "", fd, nullptr);
    }
    EXPECT_EQ(done->kind, result_kind::success) << done->message;
    EXPECT_EQ(fmtest::sha1_hex(on_service(key)), fmtest::sha1_hex(file.contents()));
  }
}

TEST_F(PartUploadsTest, AFailedPartLeavesTheFileToBeSentWhole) {
  PartUploads uploads(&s3_);
  // No such bucket: the service refuses the upload's start.
  const std::string path = "/" + bucket_ + "-gone/file";
  WrittenFile file(dir_ / "gone", uploads, path);
  file.write(0, fmtest::random_bytes(static_cast<size_t>(kPart) + 10, 6));
  EXPECT_FALSE(uploads.finish(path, static_cast<int64_t>(file.contents().size()), nullptr).has_value());
}

}  // namespace
}  // namespace fm
