// A worker process killed in the middle of a 50 MB upload to s3rver, then started again over
// the same store: the upload completes with the same bytes and the database stays sound. On
// moto_server (s3rver can neither list nor drop unfinished uploads), the same for a file sent as
// a multipart upload: the next start leaves no unfinished upload on the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cache/FilesDBInternal.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "fmfs/stub_connection.h"
#include "support/sqlite_reader.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;
constexpr char kKey[] = "S3RVER";
constexpr int64_t kSize = 50 * 1000 * 1000;

// The worker program, its standard output read line by line.
class WorkerProcess {
 public:
  // `part_size`, when given, sends every file above it as a multipart upload in such parts.
  WorkerProcess(const fs::path& folder, const std::string& endpoint, const std::string& key = kKey,
                const std::string& part_size = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const char* program = std::getenv("FM_TRANSFER_WORKER");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      if (part_size.empty()) {
        ::execl(program, program, folder.c_str(), endpoint.c_str(), key.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(program, program, folder.c_str(), endpoint.c_str(), key.c_str(), part_size.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~WorkerProcess() {
    kill9();
    if (out_) ::fclose(out_);
  }
  // Reads lines until one contains text; false at the end of output.
  bool wait_for_line(const std::string& text) {
    char buffer[4096];
    while (out_ && std::fgets(buffer, sizeof buffer, out_)) {
      if (std::string(buffer).find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Bytes the process has read so far (the upload reads the body from the cache file as it
  // sends it), from /proc/<pid>/io.
  int64_t bytes_read() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return -1;
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// The worker must not wait for a line for ever: a watchdog kills it after the limit.
std::thread watchdog(WorkerProcess& worker, std::atomic<bool>& done, std::chrono::seconds limit) {
  return std::thread([&worker, &done, limit] {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) worker.kill9();
  });
}

TEST(TransferRestartTest, UploadCutOffByAKillCompletesAfterRestart) {
  if (!peer_running("s3rver")) GTEST_SKIP() << "s3rver is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string endpoint = peer_url("s3rver") + "/";
  ASSERT_EQ(fm::keychain::store(endpoint, kKey, kKey), fm::keychain::Status::ok);
  const std::string bucket = bucket_name("fm-restart-", 8);
  ASSERT_EQ(aws_cli("s3rver", kKey, {"s3", "mb", "s3://" + bucket}).status, 0);

  TempDir temp("transfer-restart");
  const fs::path folder = temp.path() / "drive";
  const std::string path = "/" + bucket + "/big.bin";
  std::string data(static_cast<size_t>(kSize), '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }
  {
    StubConnection none;
    fm::FilesDB store(folder.string(), folder.string() + "/", "/mnt/transfer", &none, {});
    ASSERT_TRUE(store.is_open());
    fm::RepoObject dir;
    dir.name = bucket;
    dir.id = "/" + bucket;
    dir.isdir = 1;
    ASSERT_GE(store.put("/" + bucket, dir, true, "FILES"), 0);
    fm::RepoObject file;
    file.name = "big.bin";
    file.id = path;
    file.size = kSize;
    file.operation = "write";
    file.dirty_time = fm::filesdb::now_seconds() - 10;
    ASSERT_GE(store.put(path, file, true, "FILES"), 0);
    int fh = store.open_fd(path, true, false, false);
    ASSERT_GT(fh, 0);
    ASSERT_EQ(store.cache_fd_from_fh(static_cast<uint64_t>(fh))->write_data(data.data(), data.size(), 0),
              static_cast<ssize_t>(data.size()));
    store.release_data(path);
    file = store.get(path, "FILES").second;
    file.cached_size = kSize;
    store.put(path, file, true, "FILES");
  }
  const fs::path db = folder / "fmfs_files.db";

  {
    WorkerProcess worker(folder, endpoint);
    std::atomic<bool> done{false};
    std::thread guard = watchdog(worker, done, std::chrono::seconds(60));
    ASSERT_TRUE(worker.wait_for_line("FERRYMOUNT_STATUS:Uploading big.bin"));
    // Killed once the first megabytes of the body are on their way.
    const int64_t before = worker.bytes_read();
    while (worker.bytes_read() >= 0 && worker.bytes_read() - before < 4000000) {
    }
    worker.kill9();
    done = true;
    guard.join();
  }
  // Cut off: the service holds no complete copy (s3rver may keep the bytes it had received),
  // and the row with its bytes is still pending.
  RunResult head = aws_cli("s3rver", kKey, {"s3api", "head-object", "--bucket", bucket, "--key", "big.bin"});
  if (head.status == 0) {
    EXPECT_NE(nlohmann::json::parse(head.out).value("ContentLength", int64_t{0}), kSize)
        << "the upload ended before the kill";
  }
  EXPECT_EQ(query(db, "pragma integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(query(db, "select operation from FILES where path = '" + path + "'"),
            std::vector<std::string>{"write"});

  {
    WorkerProcess worker(folder, endpoint);
    std::atomic<bool> done{false};
    std::thread guard = watchdog(worker, done, std::chrono::seconds(60));
    EXPECT_TRUE(worker.wait_for_line("FERRYMOUNT_STATUS:Up to date"));
    worker.kill9();
    done = true;
    guard.join();
  }
  const fs::path copy = temp.path() / "copy.bin";
  ASSERT_EQ(aws_cli("s3rver", kKey, {"s3", "cp", "--quiet", "s3://" + bucket + "/big.bin", copy.string()}).status, 0);
  std::ifstream in(copy, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the service holds other bytes";
  EXPECT_EQ(query(db, "pragma integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(query(db, "select operation, dirty from FILES where path = '" + path + "'"),
            std::vector<std::string>{"|0"});
}

// The keys of the unfinished multipart uploads in a bucket of moto_server.
std::vector<std::string> unfinished_uploads(const std::string& bucket) {
  RunResult r = aws_cli("moto", "testing", {"s3api", "list-multipart-uploads", "--bucket", bucket, "--output", "json"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> keys;
  const nlohmann::json listed = nlohmann::json::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
  if (listed.is_object() && listed.contains("Uploads")) {
    for (const auto& u : listed["Uploads"]) keys.push_back(u.value("Key", std::string()));
  }
  return keys;
}

// A killed worker leaves the multipart upload it was sending unfinished on the service; the next
// start drops it there and sends the file whole again. Both ways the queue sends a large file in
// parts: a file written since it was last sent (several parts at once), and a file sent again
// after the service refused it (the backend's own multipart upload, one part after the other).
TEST(TransferRestartTest, MultipartUploadCutOffByAKillIsDroppedAndTheFileSentWhole) {
  if (!peer_running("moto")) GTEST_SKIP() << "moto is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  constexpr char kMotoKey[] = "testing";
  // moto takes no part under 5 MiB but the last.
  constexpr int64_t kPartSize = 6 * 1024 * 1024;
  constexpr int64_t kBigSize = 7 * kPartSize + 12345;
  const std::string endpoint = peer_url("moto") + "/";
  ASSERT_EQ(fm::keychain::store(endpoint, kMotoKey, kMotoKey), fm::keychain::Status::ok);
  const std::string bucket = bucket_name("fm-restart-parts-", 8);
  ASSERT_EQ(aws_cli("moto", kMotoKey, {"s3", "mb", "s3://" + bucket}).status, 0);
  std::string data(static_cast<size_t>(kBigSize), '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = random();
    std::memcpy(&data[i], &v, 8);
  }

  for (const char* operation : {"write", "write_error"}) {
    SCOPED_TRACE(operation);
    TempDir temp("transfer-restart-parts");
    const fs::path folder = temp.path() / "drive";
    const std::string name = std::string(operation) + ".bin";
    const std::string path = "/" + bucket + "/" + name;
    {
      StubConnection none;
      fm::FilesDB store(folder.string(), folder.string() + "/", "/mnt/transfer", &none, {});
      ASSERT_TRUE(store.is_open());
      fm::RepoObject dir;
      dir.name = bucket;
      dir.id = "/" + bucket;
      dir.isdir = 1;
      ASSERT_GE(store.put("/" + bucket, dir, true, "FILES"), 0);
      fm::RepoObject file;
      file.name = name;
      file.id = path;
      file.size = kBigSize;
      file.operation = operation;
      file.dirty_time = fm::filesdb::now_seconds() - 10;
      ASSERT_GE(store.put(path, file, true, "FILES"), 0);
      const int fh = store.open_fd(path, true, false, false);
      ASSERT_GT(fh, 0);
      ASSERT_EQ(store.cache_fd_from_fh(static_cast<uint64_t>(fh))->write_data(data.data(), data.size(), 0),
                static_cast<ssize_t>(data.size()));
      store.release_data(path);
      file = store.get(path, "FILES").second;
      file.cached_size = kBigSize;
      store.put(path, file, true, "FILES");
    }
    const fs::path db = folder / "fmfs_files.db";

    {
      WorkerProcess worker(folder, endpoint, kMotoKey, std::to_string(kPartSize));
      std::atomic<bool> done{false};
      std::thread guard = watchdog(worker, done, std::chrono::seconds(60));
      ASSERT_TRUE(worker.wait_for_line("FERRYMOUNT_STATUS:Uploading " + name));
      // Killed once the first part's bytes are on their way: the upload has begun.
      const int64_t before = worker.bytes_read();
      while (worker.bytes_read() >= 0 && worker.bytes_read() - before < 2000000) {
      }
      worker.kill9();
      done = true;
      guard.join();
    }
    ASSERT_EQ(unfinished_uploads(bucket), std::vector<std::string>{name}) << "the upload ended before the kill";
    EXPECT_EQ(query(db, "select count(*) from PART_UPLOADS"), std::vector<std::string>{"1"});

    {
      WorkerProcess worker(folder, endpoint, kMotoKey, std::to_string(kPartSize));
      std::atomic<bool> done{false};
      std::thread guard = watchdog(worker, done, std::chrono::seconds(60));
      EXPECT_TRUE(worker.wait_for_line("FERRYMOUNT_STATUS:Up to date"));
      // The left-over upload is dropped beside the queue's work.
      EXPECT_TRUE(eventually([&] { return unfinished_uploads(bucket).empty(); }, std::chrono::seconds(30)));
      EXPECT_TRUE(eventually([&] { return query(db, "select count(*) from PART_UPLOADS") == std::vector<std::string>{"0"}; },
                             std::chrono::seconds(30)));
      worker.kill9();
      done = true;
      guard.join();
    }
    const fs::path copy = temp.path() / "copy.bin";
    ASSERT_EQ(aws_cli("moto", kMotoKey, {"s3", "cp", "--quiet", "s3://" + bucket + "/" + name, copy.string()}).status, 0);
    std::ifstream in(copy, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the service holds other bytes";
    EXPECT_EQ(query(db, "select operation, dirty from FILES where path = '" + path + "'"),
              std::vector<std::string>{"|0"});
  }
}

}  // namespace
}  // namespace fmtest
