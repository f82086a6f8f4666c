// The open-file record: its digest against the system's sha1sum, its stream and its aliases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "connection/CacheFD.h"
#include "support/test_support.h"

namespace fm {
namespace {

// Fixture that builds CacheFD records over files in a per-test temporary directory; descriptors
// are closed in TearDown only for records that a test has pushed onto opened_.
class CacheFDTest : public ::testing::Test {
 protected:
  // Writes n pseudo-random bytes and opens the file read-only into a record of that size.
  std::shared_ptr<CacheFD> open_file(const std::string& name, size_t n) {
    std::string data(n, '\0');
    // Seeding with the size makes each file's bytes repeatable and different between sizes, so the
    // 1-byte and 131072-byte files start from different generator states.
    std::mt19937 rng(static_cast<unsigned>(n));
    for (char& c : data) c = static_cast<char>(rng());
    auto path = dir_ / name;
    fmtest::write_file(path, data);
    auto record = std::make_shared<CacheFD>();
    record->fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(record->fd, 0) << path;
    record->path = path.string();
    record->size = n;
    return record;
  }

  void TearDown() override {
    for (auto& r : opened_) ::close(static_cast<int>(r->fd));
  }

  // sha1sum prints the hex digest before the file name, so the first 40 characters are the whole
  // 160-bit digest.
  std::string sha1sum(const std::string& path) {
    fmtest::RunResult r = fmtest::run({"sha1sum", path});
    EXPECT_EQ(r.status, 0);
    return r.out.substr(0, 40);
  }

  fmtest::TempDir dir_{"cachefd"};
  std::vector<std::shared_ptr<CacheFD>> opened_;
};

TEST_F(CacheFDTest, DigestEqualsSha1sum) {
  // The sizes cover empty, one byte, 131072, one byte past it and an odd multi-megabyte length, so
  // both exact and ragged file ends are compared.
  const size_t sizes[] = {0, 1, 131072, 131073, 3 * 1024 * 1024 + 17};
  for (size_t n : sizes) {
    auto record = open_file("f" + std::to_string(n), n);
    opened_.push_back(record);
    EXPECT_EQ(record->sha1(), sha1sum(record->path)) << n << " bytes";
  }
  // The zero-byte case is also checked against a literal digest, so it does not rest on the
  // external tool alone.
  auto empty = open_file("empty", 0);
  opened_.push_back(empty);
  EXPECT_EQ(empty->sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(CacheFDTest, DigestCoversSizeBytesOnly) {
  auto record = open_file("long", 200000);
  opened_.push_back(record);
  // The first 150,000 bytes of the same file, digested by sha1sum.
  std::string head = fmtest::read_file(record->path).substr(0, 150000);
  fmtest::write_file(dir_ / "head", head);
  // Shrinking size on the same record makes sha1 digest only the first 150000 of the 200000 bytes.
  record->size = 150000;
  EXPECT_EQ(record->sha1(), sha1sum((dir_ / "head").string()));

  // A file shorter than `size` is digested to its end.
  record->size = 10'000'000;
  // This second call on the same descriptor still digests the whole file, so sha1 does not depend
  // on where the previous call stopped reading.
  EXPECT_EQ(record->sha1(), sha1sum(record->path));
}

TEST_F(CacheFDTest, UnreadableDescriptorGivesNoDigest) {
  CacheFD record;
  // A write-only descriptor makes every read fail, even though size says three bytes are there.
  record.fd = ::open((dir_ / "w").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(record.fd, 0);
  ASSERT_EQ(::write(static_cast<int>(record.fd), "abc", 3), 3);
  record.size = 3;
  EXPECT_EQ(record.sha1(), "");  // never a checksum of bytes that were not read
  ::close(static_cast<int>(record.fd));
}

TEST_F(CacheFDTest, StreamAvailAndWriteData) {
  CacheFD record;
  // With stream still null, the available count is 0.
  EXPECT_EQ(record.stream_buffer_bytes_avail(), 0);
  record.stream = std::make_unique<DataStream>();
  record.stream->sputn("hello", 5);
  EXPECT_EQ(record.stream_buffer_bytes_avail(), 5);

  record.fd = ::open((dir_ / "data").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(record.fd, 0);
  // write_data returns the bytes written and raises size to offset plus length: 10 + 4 = 14.
  EXPECT_EQ(record.write_data("abcd", 4, 10), 4);
  EXPECT_EQ(record.size, 14u);
  EXPECT_EQ(record.write_data("xy", 2, 0), 2);
  EXPECT_EQ(record.size, 14u);  // only raised, never lowered
  ::close(static_cast<int>(record.fd));
}

// The alias names and the primary names read the same storage, so a write through one is seen
// through the other; a default record has zeroed counters and no stream.
TEST_F(CacheFDTest, OtherNamesShareTheFields) {
  CacheFD record;
  record.file_name = "/cache/abc";
  record.is_link = 1;
  record.valid_size = 77;
  record.streaming = 1;
  record.writer_done = 1;
  record.stream_failed = 1;
  EXPECT_EQ(record.path, "/cache/abc");
  EXPECT_EQ(record.is_symlink, 1);
  EXPECT_EQ(record.size, 77u);
  EXPECT_EQ(record.uploading, 1);
  EXPECT_EQ(record.done_writing, 1);
  EXPECT_EQ(record.upload_failed, 1);
  CacheFD fresh;
  EXPECT_EQ(fresh.fd, 0);
  EXPECT_EQ(fresh.open_count, 0);
  EXPECT_EQ(fresh.upload_offset, 0u);
  EXPECT_EQ(fresh.stream, nullptr);
}

}  // namespace
}  // namespace fm
