// Files sent in parts while they are written, through the S3 backend on s3rver: the upload is
// finished only when asked, and every write pattern that would make the parts differ from the
// file leaves the file to be sent whole. On moto_server (s3rver can neither list nor drop
// unfinished uploads): the drive's store keeps each upload from its start to its end, and the
// uploads an earlier process left are dropped at the next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/FilesDB.h"
#include "cache/PartUploads.h"
#include "connection/utils.h"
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

// The reason a test on the peer cannot run here, or empty.
std::string missing(const std::string& peer) {
  if (!fmtest::peer_running(peer)) return peer + " is not installed";
  if (!fmtest::have_session_bus()) return "no keyring for the drive's secret";
  return {};
}

// A bucket of its own on the peer; none when the peer is missing.
std::string new_bucket(const std::string& peer, const std::string& key, const std::string& prefix) {
  if (!missing(peer).empty()) return {};
  const std::string bucket = fmtest::bucket_name(prefix, 8);
  EXPECT_EQ(fmtest::aws_cli(peer, key, {"s3", "mb", "s3://" + bucket}).status, 0);
  return bucket;
}

class PartUploadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bucket_ = new_bucket("s3rver", kKey, "fm-parts-"); }
  void SetUp() override {
    if (const std::string why = missing("s3rver"); !why.empty()) GTEST_SKIP() << why;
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

// A file another program writes from empty, followed by its size: what is handed over at its
// close finishes the upload only when it is the very file followed, written on and nothing else.
class FollowedFile {
 public:
  explicit FollowedFile(std::filesystem::path at) : at_(std::move(at)) {
    fd_ = ::open(at_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~FollowedFile() { ::close(fd_); }
  int reader() const { return ::open(at_.c_str(), O_RDONLY | O_CLOEXEC); }
  void write_on(const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(contents_.size())),
              static_cast<ssize_t>(bytes.size()));
    contents_ += bytes;
  }
  // As the File Provider host rewrites a file it handed on: in a copy under the same name.
  void rewrite(int64_t offset, const std::string& bytes) {
    const std::filesystem::path copy = at_.string() + ".copy";
    fmtest::write_file(copy, contents_);
    std::filesystem::rename(copy, at_);
    ::close(fd_);
    fd_ = ::open(at_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    contents_.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  }
  // What the host hands over at the close: another name for the file as it is.
  std::shared_ptr<CacheFD> handed_over() const {
    auto fd = std::make_shared<CacheFD>();
    fd->fd = ::open(at_.c_str(), O_RDONLY | O_CLOEXEC);
    fd->path = at_.string();
    fd->size = contents_.size();
    return fd;
  }
  const std::string& contents() const { return contents_; }
  const std::filesystem::path& at() const { return at_; }

 private:
  std::filesystem::path at_;
  int fd_ = -1;
  std::string contents_;
};

TEST_F(PartUploadsTest, AFollowedFileIsFinishedOnlyWhenWhatIsHandedOverIsTheFileFollowed) {
  const std::string a = fmtest::random_bytes(static_cast<size_t>(kPart), 21);
  const std::string b = fmtest::random_bytes(static_cast<size_t>(kPart), 22);
  const std::string rest = fmtest::random_bytes(1000, 23);
  struct Case {
    const char* name;
    std::function<void(FollowedFile&)> after_two_parts;
    bool joined;  // false: the caller sends the file whole
  };
  const std::vector<Case> cases = {
      {"written on", [&](FollowedFile& f) { f.write_on(rest); }, true},
      {"rewritten", [&](FollowedFile& f) { f.rewrite(10, "changed"); }, false},
      {"rewritten and written on",
       [&](FollowedFile& f) {
         f.rewrite(kPart + 5, "changed");
         f.write_on(rest);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartUploads uploads(&s3_);
    const std::string key = std::string("followed-") + random_string(6);
    const std::string path = "/" + bucket_ + "/" + key;
    FollowedFile file(dir_ / key);
    uploads.follow(path, file.reader());
    file.write_on(a);
    file.write_on(b);
    ASSERT_TRUE(fmtest::eventually([&] { return s3_.sent() >= 2; }, std::chrono::seconds(30)));
    c.after_two_parts(file);
    const int before = s3_.sent();
    const std::shared_ptr<CacheFD> handed = file.handed_over();
    const int64_t size = static_cast<int64_t>(file.contents().size());
    std::optional<ConnectionResult> done = uploads.finish_followed(path, handed, size, nullptr);
    EXPECT_EQ(done.has_value(), c.joined);
    if (done) {
      EXPECT_EQ(s3_.sent() - before, 1);  // only the rest
    } else {
      EXPECT_TRUE(on_service(key).empty());
      handed->done_writing = 1;
      done = s3_.upload(path, "", "", handed, nullptr);
    }
    ::close(static_cast<int>(handed->fd));
    EXPECT_EQ(done->kind, result_kind::success) << done->message;
    EXPECT_EQ(fmtest::sha1_hex(on_service(key)), fmtest::sha1_hex(file.contents()));
    EXPECT_EQ(uploads.under_way(), 0u);
    s3_.reset();
  }

  // Handed over before a whole part was written: sent whole. Never followed: not this call's.
  PartUploads uploads(&s3_);
  FollowedFile small(dir_ / "small");
  uploads.follow("/" + bucket_ + "/small", small.reader());
  small.write_on(rest);
  const std::shared_ptr<CacheFD> handed = small.handed_over();
  EXPECT_FALSE(uploads.finish_followed("/" + bucket_ + "/small", handed, 1000, nullptr).has_value());
  EXPECT_FALSE(uploads.finish_followed("/" + bucket_ + "/other", handed, 1000, nullptr).has_value());
  ::close(static_cast<int>(handed->fd));
  EXPECT_EQ(uploads.under_way(), 0u);

  // The service refuses the upload (no such bucket): the file is left to be sent whole.
  const std::string refused = "/" + bucket_ + "-gone/followed";
  FollowedFile gone(dir_ / "gone");
  uploads.follow(refused, gone.reader());
  gone.write_on(a);
  gone.write_on(b);
  gone.write_on(rest);
  // The refused part ends the following at once, not at the close.
  EXPECT_TRUE(fmtest::eventually([&] { return uploads.under_way() == 0; }, std::chrono::seconds(30)));
  const std::shared_ptr<CacheFD> left = gone.handed_over();
  EXPECT_FALSE(uploads.finish_followed(refused, left, static_cast<int64_t>(gone.contents().size()), nullptr)
                   .has_value());
  ::close(static_cast<int>(left->fd));
}

// --- the record of unfinished uploads, on moto_server ---

constexpr char kMotoKey[] = "testing";
using Records = std::vector<std::pair<std::string, std::string>>;

class UnfinishedUploadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bucket_ = new_bucket("moto", kMotoKey, "fm-unfinished-"); }
  void SetUp() override {
    if (const std::string why = missing("moto"); !why.empty()) GTEST_SKIP() << why;
    s3_ = fmtest::s3_drive(fmtest::peer_url("moto") + "/", kMotoKey, kMotoKey);
    store_ = std::make_unique<FilesDB>((dir_ / "drive").string(), (dir_ / "drive").string() + "/", "",
                                       nullptr, std::map<std::string, std::string>{});
    ASSERT_TRUE(store_->is_open());
  }

  // (key, upload id) of every unfinished upload on the service in the bucket.
  static Records on_service() {
    fmtest::RunResult r = fmtest::aws_cli(
        "moto", kMotoKey, {"s3api", "list-multipart-uploads", "--bucket", bucket_, "--output", "json"});
    EXPECT_EQ(r.status, 0) << r.out;
    Records out;
    const nlohmann::json listed = nlohmann::json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    if (listed.is_object() && listed.contains("Uploads")) {
      for (const auto& u : listed["Uploads"]) out.emplace_back(u["Key"], u["UploadId"]);
    }
    return out;
  }
  std::string path_of(const std::string& key) const { return "/" + bucket_ + "/" + key; }

  static std::string bucket_;
  std::unique_ptr<S3Connection> s3_;
  fmtest::TempDir dir_{"unfinished"};
  std::unique_ptr<FilesDB> store_;
};

std::string UnfinishedUploadsTest::bucket_;

// The record lasts from the upload's start on the service to its end, whichever end it has.
TEST_F(UnfinishedUploadsTest, TheStoreRecordsAnUploadUntilItIsFinishedOrDropped) {
  const std::string first = fmtest::random_bytes(static_cast<size_t>(kPart), 7);
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "dropped");
    PartUploads uploads(s3_.get(), store_.get());
    const std::string key = std::string(finished ? "finished-" : "dropped-") + random_string(6);
    WrittenFile file(dir_ / key, uploads, path_of(key));
    file.write(0, first);
    ASSERT_TRUE(fmtest::eventually([&] { return store_->part_uploads().size() == 1; }, std::chrono::seconds(30)));
    const auto [path, id] = store_->part_uploads()[0];
    EXPECT_EQ(path, path_of(key));
    EXPECT_EQ(on_service(), (Records{{key, id}}));
    if (finished) {
      file.write(kPart, "the rest");
      const std::optional<ConnectionResult> done =
          uploads.finish(path, static_cast<int64_t>(file.contents().size()), nullptr);
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(done->kind, result_kind::success) << done->message;
    } else {
      uploads.abandon(path);
    }
    EXPECT_TRUE(fmtest::eventually([&] { return store_->part_uploads().empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(on_service().empty());
  }
}

// A followed file whose writer leaves it (deletes it, or goes on in a copy of its own) takes its
// upload off the service and out of the record, the parts already sent with it.
TEST_F(UnfinishedUploadsTest, AFollowedFileLeftByItsWriterTakesItsUploadOffTheService) {
  PartUploads uploads(s3_.get(), store_.get());
  const std::string key = "left-" + random_string(6);
  FollowedFile file(dir_ / key);
  uploads.follow(path_of(key), file.reader());
  file.write_on(fmtest::random_bytes(static_cast<size_t>(kPart) + 10, 24));
  ASSERT_TRUE(fmtest::eventually([&] { return on_service().size() == 1; }, std::chrono::seconds(30)));
  std::filesystem::remove(file.at());
  EXPECT_TRUE(fmtest::eventually([&] { return on_service().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fmtest::eventually([&] { return store_->part_uploads().empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(uploads.under_way(), 0u);
}

// What a killed process leaves: uploads begun, with a part stored, and recorded. The next start
// drops them; one the service no longer knows counts as dropped.
TEST_F(UnfinishedUploadsTest, UploadsOfAnEarlierRunAreDroppedAtTheNextStart) {
  const std::string key = "left-" + random_string(6);
  for (int i = 0; i < 2; ++i) {
    const std::string id = s3_->begin_part_upload(path_of(key));
    ASSERT_FALSE(id.empty());
    auto source = std::make_shared<CacheFD>();
    const std::filesystem::path part = dir_ / ("part" + std::to_string(i));
    fmtest::write_file(part, "a part");
    source->fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    std::string tag;
    ASSERT_TRUE(s3_->send_part(path_of(key), id, 1, source, 0, 6, tag, nullptr).ok());
    ::close(static_cast<int>(source->fd));
    ASSERT_TRUE(store_->record_part_upload(path_of(key), id));
  }
  ASSERT_TRUE(store_->record_part_upload(path_of(key), "no-such-upload"));
  ASSERT_EQ(on_service().size(), 2u);

  PartUploads uploads(s3_.get(), store_.get());
  EXPECT_EQ(uploads.drop_left_over(), 0u);
  EXPECT_TRUE(on_service().empty());
  EXPECT_TRUE(store_->part_uploads().empty());
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a process killed between the service's answer to a start and the record of its id leaves:
// the start, noted in the store. A next start that cannot list the uploads keeps it; one that can
// drops the unfinished uploads of that very key begun since then, and leaves those begun before
// it and those of other keys (also of keys that begin with it) alone.
TEST_F(UnfinishedUploadsTest, AnUploadStartedByAKilledRunIsFoundByItsKeyAndTimeAndDropped) {
  constexpr int64_t kMargin = 1500;
  const std::string key = "started-" + random_string(6);
  const std::string before = s3_->begin_part_upload(path_of(key));
  ASSERT_FALSE(before.empty());
  // The service gives whole seconds: the start is noted once the clock is past the margin of the
  // second after the earlier upload's.
  fmtest::RunResult listed = fmtest::aws_cli(
      "moto", kMotoKey, {"s3api", "list-multipart-uploads", "--bucket", bucket_, "--output", "json"});
  ASSERT_EQ(listed.status, 0) << listed.out;
  const nlohmann::json uploads_json = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(uploads_json.contains("Uploads"));
  int64_t initiated = 0;
  for (const auto& u : uploads_json["Uploads"]) {
    if (u["UploadId"] == before) initiated = int64_t{parseIso8601Time(u["Initiated"].get<std::string>())} * 1000;
  }
  ASSERT_GT(initiated, 0);
  while (now_ms() <= initiated + 1000 + kMargin) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(store_->note_part_upload_start(path_of(key), now_ms()), 0);
  const std::string after = s3_->begin_part_upload(path_of(key));
  const std::string longer = s3_->begin_part_upload(path_of(key + ".part"));
  const std::string other_key = "other-" + random_string(6);
  const std::string other = s3_->begin_part_upload(path_of(other_key));
  ASSERT_FALSE(after.empty());
  ASSERT_FALSE(longer.empty());
  ASSERT_FALSE(other.empty());

  {
    std::unique_ptr<S3Connection> dead =
        fmtest::s3_drive("http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/", kMotoKey, kMotoKey);
    PartUploads unreachable(dead.get(), store_.get());
    EXPECT_EQ(unreachable.drop_left_over(), 1u);
    EXPECT_EQ(store_->part_upload_starts().size(), 1u);
  }
  PartUploads uploads(s3_.get(), store_.get());
  uploads.clock_margin_ms = kMargin;
  EXPECT_EQ(uploads.drop_left_over(), 0u);
  Records left = on_service();
  std::sort(left.begin(), left.end());
  Records expected = {{key, before}, {key + ".part", longer}, {other_key, other}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(store_->part_upload_starts().empty());
  for (const auto& [k, id] : left) EXPECT_TRUE(s3_->abort_part_upload(path_of(k), id));
}

// Starts on record: a start the service answered is replaced by its upload, one it refused goes.
// A service out of reach is not asked to begin one at all (the settings of the object an upload
// replaces are read first), so nothing stays noted for it.
TEST_F(UnfinishedUploadsTest, EveryStartIsNotedUntilItsAnswerIsKnown) {
  std::unique_ptr<S3Connection> dead =
      fmtest::s3_drive("http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/", kMotoKey, kMotoKey);
  struct Case {
    const char* name;
    S3Connection* drive;
    std::string path;
    size_t uploads, starts;
  };
  const std::vector<Case> cases = {
      {"answered", s3_.get(), path_of("answered"), 1, 0},
      {"refused", s3_.get(), "/" + bucket_ + "-missing/refused", 0, 0},
      {"never asked", dead.get(), path_of("unanswered"), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartUploads uploads(c.drive, store_.get());
    const std::string id = c.drive->begin_part_upload(c.path);
    EXPECT_EQ(id.empty(), c.uploads == 0);
    EXPECT_EQ(store_->part_uploads().size(), c.uploads);
    const std::vector<PartUploadStart> starts = store_->part_upload_starts();
    ASSERT_EQ(starts.size(), c.starts);
    if (!starts.empty()) {
      EXPECT_EQ(starts[0].path, c.path);
      store_->forget_part_upload_start(starts[0].start);
    }
    if (!id.empty()) EXPECT_EQ(uploads.drop_left_over(), 0u);
  }
  EXPECT_TRUE(on_service().empty());
}

// A drive that sends every file over one part in parts, and looks for the store's record of the
// upload while each part is on its way.
class WholeInPartsS3 : public S3Connection {
 public:
  int64_t whole_upload_limit() override { return kPart; }
  ConnectionResult send_part(const std::string& path, const std::string& upload_id, int32_t number,
                             const std::shared_ptr<CacheFD>& source, int64_t offset, int64_t length,
                             std::string& tag, std::atomic<bool>* cancel) override {
    {
      std::lock_guard lock(mutex);
      ++parts;
      recorded = recorded && store->part_uploads() == Records{{path, upload_id}};
    }
    return S3Connection::send_part(path, upload_id, number, source, offset, length, tag, cancel);
  }
  FilesDB* store = nullptr;
  std::mutex mutex;
  int parts = 0;
  bool recorded = true;
};

// A closed file too large for one request goes in parts, several at once, on record in the store
// until the service joined them or dropped them; a smaller one is left to the caller.
TEST_F(UnfinishedUploadsTest, ALargeClosedFileGoesInPartsOnRecordUntilItsEnd) {
  std::unique_ptr<WholeInPartsS3> s3 =
      fmtest::s3_drive<WholeInPartsS3>(fmtest::peer_url("moto") + "/", kMotoKey, kMotoKey);
  s3->store = store_.get();
  PartUploads uploads(s3.get(), store_.get());
  const std::string bytes = fmtest::random_bytes(static_cast<size_t>(kPart * 5 / 2), 11);
  const std::filesystem::path at = dir_ / "closed";
  fmtest::write_file(at, bytes);
  auto fd = std::make_shared<CacheFD>();
  fd->fd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
  fd->path = at.string();
  const int64_t size = static_cast<int64_t>(bytes.size());

  EXPECT_FALSE(uploads.send_whole(path_of("small"), fd, kPart, nullptr).has_value());

  // A service that cannot be reached: a failure, nothing recorded.
  {
    std::unique_ptr<WholeInPartsS3> dead = fmtest::s3_drive<WholeInPartsS3>(
        "http://127.0.0.1:" + std::to_string(fmtest::free_port()) + "/", kMotoKey, kMotoKey);
    dead->store = store_.get();
    PartUploads unreachable(dead.get(), store_.get());
    const std::optional<ConnectionResult> failed =
        unreachable.send_whole(path_of("unreachable"), fd, static_cast<int64_t>(bytes.size()), nullptr);
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->kind, result_kind::success);
    EXPECT_TRUE(store_->part_uploads().empty());
  }

  std::atomic<bool> cancel{true};
  const std::optional<ConnectionResult> cut = uploads.send_whole(path_of("cut"), fd, size, &cancel);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->kind, result_kind::cancelled);
  EXPECT_TRUE(fmtest::eventually([&] { return store_->part_uploads().empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fmtest::eventually([&] { return on_service().empty(); }, std::chrono::seconds(30)));

  {
    std::lock_guard lock(s3->mutex);
    s3->parts = 0;
  }
  const std::optional<ConnectionResult> sent = uploads.send_whole(path_of("whole"), fd, size, nullptr);
  ::close(static_cast<int>(fd->fd));
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->kind, result_kind::success) << sent->message;
  EXPECT_EQ(s3->parts, 3);
  EXPECT_TRUE(s3->recorded);
  EXPECT_TRUE(store_->part_uploads().empty());
  EXPECT_TRUE(on_service().empty());
  const std::filesystem::path out = dir_ / "fetched";
  ASSERT_EQ(fmtest::aws_cli("moto", kMotoKey, {"s3", "cp", "--quiet", "s3://" + bucket_ + "/whole", out.string()}).status, 0);
  EXPECT_TRUE(fmtest::read_file(out) == bytes);
}

// A service that refuses to drop an upload (s3rver has no such request: 405), or does not
// answer, leaves the record for the next start.
TEST_F(UnfinishedUploadsTest, AnUploadTheServiceDidNotDropStaysRecorded) {
  const int dead_port = fmtest::free_port();
  struct Case {
    const char* name;
    std::string host;
    std::string key;
  };
  std::vector<Case> cases = {{"dead address", "http://127.0.0.1:" + std::to_string(dead_port) + "/", kMotoKey}};
  if (fmtest::peer_running("s3rver")) {
    // The same bucket there: a request about a bucket the service lacks finds no upload to keep.
    ASSERT_EQ(fmtest::aws_cli("s3rver", kKey, {"s3", "mb", "s3://" + bucket_}).status, 0);
    cases.push_back({"refused", fmtest::peer_url("s3rver") + "/", kKey});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<S3Connection> s3 = fmtest::s3_drive(c.host, c.key, c.key);
    ASSERT_TRUE(store_->record_part_upload(path_of("kept"), "U-kept"));
    PartUploads uploads(s3.get(), store_.get());
    EXPECT_EQ(uploads.drop_left_over(), 1u);
    EXPECT_EQ(store_->part_uploads(), (Records{{path_of("kept"), "U-kept"}}));
    store_->forget_part_upload(path_of("kept"), "U-kept");
  }
}

}  // namespace
}  // namespace fm
