// Ranged downloads through the block reader: against nginx for real byte ranges, and against a
// loopback server for refusals, rate limits, broken transfers and restarts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "connection/HTTPConnection.h"
#include "http_test_support.h"

namespace fm {
namespace {

using fmtest::RecordingServer;
using fmtest::TestHTTPConnection;

constexpr int64_t kFileSize = 2500000;

// Requests for one path in nginx's access log.
int nginx_requests_for(const std::string& path) {
  std::ifstream log(fmtest::peer_state_dir("nginx") / "access.log");
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    if (line.find("\"GET " + path + " ") != std::string::npos) ++count;
  }
  return count;
}

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("nginx")) GTEST_SKIP() << "nginx not installed";
    conn = std::make_unique<TestHTTPConnection>(fmtest::peer_url("nginx"));
  }
  std::string publish(const std::string& name, const std::string& data) {
    fmtest::write_file(fmtest::peer_state_dir("nginx") / "www" / name, data);
    return "/" + name;
  }
  std::unique_ptr<TestHTTPConnection> conn;
};

TEST_F(NginxDownload, SequentialPiecesUseOneTransfer) {
  const std::string data = fmtest::random_bytes(kFileSize, 1);
  const std::string path = publish("seq.bin", data);
  const int before = nginx_requests_for(path);  // the log outlives a test repeated in one run
  std::string got(kFileSize, '\0');
  int64_t offset = 0;
  while (offset < kFileSize) {
    int64_t piece = std::min<int64_t>(kDownloadPieceSize, kFileSize - offset);
    int out = -1;
    auto result = conn->download(path, "", got.data() + offset, offset, piece, kFileSize, out);
    ASSERT_EQ(result.kind, result_kind::success) << "at " << offset;
    ASSERT_EQ(out, piece);
    offset += piece;
  }
  EXPECT_TRUE(got == data);
  EXPECT_EQ(nginx_requests_for(path) - before, 1);
  auto handle = conn->open(path, "", 0);
  ASSERT_TRUE(handle->blocks.exists(2));
  EXPECT_EQ(handle->blocks.get(2)->length, kFileSize - 2 * kDownloadBlockSize);  // 402,848
  conn->close(path);
}

TEST_F(NginxDownload, RandomReadsMatchWithOneTransfer) {
  const std::string data = fmtest::random_bytes(kFileSize, 2);
  const std::string path = publish("random.bin", data);
  const int before = nginx_requests_for(path);
  std::mt19937 gen(42);
  std::uniform_int_distribution<int64_t> any_offset(0, kFileSize - 1);
  std::uniform_int_distribution<int64_t> any_size(1, 3 * kDownloadBlockSize / 2);
  for (int i = 0; i < 200; ++i) {
    // The reader starts near the head of the file, as opening a file does, then jumps around.
    int64_t offset = i == 0 ? 1000 : any_offset(gen);
    int64_t size = std::min(any_size(gen), kFileSize - offset);
    std::string buf(static_cast<size_t>(size), '\0');
    int out = -1;
    auto result = conn->download(path, "", buf.data(), offset, size, kFileSize, out);
    ASSERT_EQ(result.kind, result_kind::success) << "read " << i << " at " << offset << " size " << size;
    ASSERT_EQ(out, size);
    ASSERT_TRUE(buf == data.substr(static_cast<size_t>(offset), static_cast<size_t>(size))) << "read " << i;
  }
  EXPECT_EQ(nginx_requests_for(path) - before, 1);
  conn->close(path);
}

TEST_F(NginxDownload, ReadPastTheEndGetsWhatThereIs) {
  // A read that runs past the end of the file succeeds with the bytes that are there, as a
  // file-system read at the end of a file does (a whole block asked of a tiny file included).
  const std::string data = fmtest::random_bytes(3000, 3);
  const std::string path = publish("short.bin", data);
  std::string buf(5000, '\0');
  int out = -1;
  auto result = conn->download(path, "", buf.data(), 1000, 5000, 3000, out);
  EXPECT_EQ(result.kind, result_kind::success);
  EXPECT_EQ(out, 2000);
  EXPECT_EQ(buf.substr(0, 2000), data.substr(1000));

  const std::string tiny = fmtest::random_bytes(36, 4);
  const std::string tiny_path = publish("tiny.txt", tiny);
  std::string block(640000, '\0');
  out = -1;
  result = conn->download(tiny_path, "", block.data(), 0, 640000, 36, out);
  EXPECT_EQ(result.kind, result_kind::success);
  EXPECT_EQ(out, 36);
  EXPECT_EQ(block.substr(0, 36), tiny);
  out = -1;
  result = conn->download(tiny_path, "", block.data(), 36, 100, 36, out);  // at the end: nothing
  EXPECT_EQ(result.kind, result_kind::success);
  EXPECT_EQ(out, 0);
  conn->close(path);
  conn->close(tiny_path);
}

TEST_F(NginxDownload, ZeroBytesNeedNoRequest) {
  int out = -1;
  EXPECT_EQ(conn->download("/none.bin", "", nullptr, 0, 0, 10, out).kind, result_kind::success);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(conn->opens.load(), 0);
}

// A file served by the loopback server with byte ranges; its answers can be scripted.
class ScriptedDownload : public ::testing::Test {
 protected:
  void TearDown() override { release = true; }
  void SetUp() override {
    data = fmtest::random_bytes(static_cast<size_t>(10 * kDownloadBlockSize + 1234), 9);
    server.on([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    conn = std::make_unique<TestHTTPConnection>(server.url());
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    int forced = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!answers.empty()) {
        forced = answers.front();
        answers.erase(answers.begin());
      }
    }
    if (forced != 0) {
      res.status = forced;
      res.set_content("refused", "text/plain");
      return;
    }
    // The server applies the Range header itself; the provider gives file offsets.
    size_t start = 0;
    std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0) start = std::stoul(range.substr(6));
    size_t cut_at = break_after.exchange(0);
    res.set_content_provider(data.size(), "application/octet-stream",
                             [this, start, cut_at](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (cut_at && offset >= start + cut_at) return false;  // the connection breaks
                               size_t n = std::min<size_t>(length, 65536);
                               if (cut_at) n = std::min(n, start + cut_at - offset);
                               sink.write(data.data() + offset, n);
                               return true;
                             });
  }

  int read(int64_t offset, int64_t size, std::string* out_bytes = nullptr) {
    std::string buf(static_cast<size_t>(size), '\0');
    int out = -1;
    auto result = conn->download("/f.bin", "", buf.data(), offset, size, static_cast<int64_t>(data.size()), out);
    if (result.kind == result_kind::success) {
      EXPECT_EQ(out, size);
      EXPECT_TRUE(buf == data.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
    }
    if (out_bytes) *out_bytes = buf;
    return result.kind;
  }

  std::string data;
  std::mutex mutex;
  std::vector<int> answers;  // statuses to answer with before serving the file
  std::atomic<size_t> break_after{0};
  std::atomic<bool> release{false};  // ends a held answer (before the server goes away)
  RecordingServer server;
  std::unique_ptr<TestHTTPConnection> conn;
};

TEST_F(ScriptedDownload, RefusalsGiveTheirKindsWithoutPoisoningLaterReads) {
  struct Case {
    int status;
    int kind;
  };
  for (Case c : {Case{404, result_kind::not_found}, Case{403, result_kind::forbidden}}) {
    SCOPED_TRACE(c.status);
    server.clear();
    answers = {c.status};
    EXPECT_EQ(read(0, 1000), c.kind);
    // The file is there now: the next read asks again and gets it.
    EXPECT_EQ(read(0, 1000), result_kind::success);
    EXPECT_EQ(server.count(), 2u);
    conn->close("/f.bin");
  }
}

TEST_F(ScriptedDownload, RateLimitedOpenIsRetriedOnANewTransfer) {
  answers = {429, 429};
  EXPECT_EQ(read(5000, 100000), result_kind::success);
  EXPECT_EQ(server.count(), 3u);
  conn->reset_sleep();
}

TEST_F(ScriptedDownload, PersistentRateLimitFailsAfterFiveAttempts) {
  answers = {429, 429, 429, 429, 429};
  EXPECT_EQ(read(0, 1000), result_kind::failure);
  EXPECT_EQ(server.count(), 5u);
  conn->reset_sleep();
  conn->sleep_baseline_ms = 0;
  conn->reset_sleep();
  EXPECT_EQ(read(0, 1000), result_kind::success);  // not poisoned either
}

TEST_F(ScriptedDownload, JumpOutsideTheCachedBlocksRestartsAtTheBlock) {
  EXPECT_EQ(read(0, 2 * kDownloadBlockSize), result_kind::success);
  EXPECT_EQ(server.count(), 1u);
  EXPECT_FALSE(server.last().has_header("Range"));
  EXPECT_EQ(read(100, 50), result_kind::success);  // block 0 is cached
  EXPECT_EQ(server.count(), 1u);
  EXPECT_EQ(read(9 * kDownloadBlockSize + 10, 1000), result_kind::success);
  ASSERT_EQ(server.count(), 2u);
  EXPECT_EQ(server.last().header("Range"), "bytes=" + std::to_string(9 * kDownloadBlockSize) + "-");
  EXPECT_EQ(read(4 * kDownloadBlockSize, 1000), result_kind::success);  // behind: restart again
  ASSERT_EQ(server.count(), 3u);
  EXPECT_EQ(server.last().header("Range"), "bytes=" + std::to_string(4 * kDownloadBlockSize) + "-");
  conn->close("/f.bin");
}

TEST_F(ScriptedDownload, BrokenTransferIsRestartedWhereTheReaderIs) {
  break_after = static_cast<size_t>(3 * kDownloadBlockSize + 777);
  EXPECT_EQ(read(0, 6 * kDownloadBlockSize), result_kind::success);
  ASSERT_EQ(server.count(), 2u);
  EXPECT_EQ(server.last().header("Range"), "bytes=" + std::to_string(3 * kDownloadBlockSize) + "-");
  conn->close("/f.bin");
}

TEST_F(ScriptedDownload, OfflineEngineFailsAtOnceWhenTheBlockIsNotThere) {
  server.on([&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write(data.data(), 1000);  // the status arrives, the block does not
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
  });
  fmfs_online = 0;
  int out = -7;
  std::string buf(5000, '\0');
  auto result = conn->download("/f.bin", "", buf.data(), 0, 5000, static_cast<int64_t>(data.size()), out);
  fmfs_online = 1;
  release = true;
  EXPECT_EQ(result.kind, result_kind::failure);
  EXPECT_EQ(out, -7);  // untouched
  conn->close("/f.bin");
}

TEST_F(ScriptedDownload, BreaksAnywhereInABlockRestartAtThatBlock) {
  // The bytes of a block the transfer had begun are dropped with it; the new transfer starts at
  // that block, so nothing is skipped or repeated.
  for (size_t cut : {size_t{777}, static_cast<size_t>(3 * kDownloadBlockSize),
                     static_cast<size_t>(5 * kDownloadBlockSize - 1)}) {
    SCOPED_TRACE(cut);
    server.clear();
    break_after = cut;
    std::string got(data.size(), '\0');
    for (int64_t offset = 0; offset < static_cast<int64_t>(data.size());) {
      const int64_t piece = std::min<int64_t>(kDownloadPieceSize, static_cast<int64_t>(data.size()) - offset);
      int out = -1;
      ASSERT_EQ(conn->download("/f.bin", "", got.data() + offset, offset, piece,
                               static_cast<int64_t>(data.size()), out).kind, result_kind::success)
          << "at " << offset;
      ASSERT_EQ(out, piece);
      offset += piece;
    }
    EXPECT_TRUE(got == data);
    ASSERT_EQ(server.count(), 2u);
    const size_t restart = cut / kDownloadBlockSize * kDownloadBlockSize;
    EXPECT_EQ(server.last().header("Range"), restart == 0 ? "<none>" : "bytes=" + std::to_string(restart) + "-");
    conn->close("/f.bin");
  }
}

TEST_F(ScriptedDownload, ReadsSmallerAndLargerThanABlock) {
  struct Case {
    int64_t offset, size;
  };
  const int64_t whole = static_cast<int64_t>(data.size());
  for (Case c : {Case{kDownloadBlockSize - 1, 2},                    // one byte on each side of a boundary
                 Case{kDownloadBlockSize / 2, 3 * kDownloadBlockSize},  // four blocks, neither end aligned
                 Case{0, whole}}) {                                 // more blocks than the cache keeps
    SCOPED_TRACE(c.offset);
    server.clear();
    EXPECT_EQ(read(c.offset, c.size), result_kind::success);
    EXPECT_EQ(server.count(), 1u);
    conn->close("/f.bin");
  }
}

TEST_F(ScriptedDownload, BodyShorterThanTheFileEndsWhereItStops) {
  // The service ends the body cleanly before the size the caller knows (the file shrank): the
  // reads get the bytes there are, and nothing after them.
  for (size_t length : {static_cast<size_t>(2 * kDownloadBlockSize + 100), static_cast<size_t>(2 * kDownloadBlockSize)}) {
    SCOPED_TRACE(length);
    server.clear();
    server.on([this, length](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this, length](size_t at, httplib::DataSink& sink) {
        if (at >= length) {
          sink.done();
          return true;
        }
        sink.write(data.data() + at, std::min<size_t>(65536, length - at));
        return true;
      });
    });
    std::string got(data.size(), '\0');
    int out = -1;
    auto result = conn->download("/f.bin", "", got.data(), 0, 3 * kDownloadBlockSize,
                                 static_cast<int64_t>(data.size()), out);
    EXPECT_EQ(result.kind, result_kind::success);
    ASSERT_EQ(out, static_cast<int>(length));
    EXPECT_TRUE(got.substr(0, length) == data.substr(0, length));
    out = -1;
    result = conn->download("/f.bin", "", got.data(), static_cast<int64_t>(length), 1000,
                            static_cast<int64_t>(data.size()), out);
    EXPECT_EQ(result.kind, result_kind::success);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(server.count(), 1u);
    conn->close("/f.bin");
  }
}

TEST(DownloadStream, FillsWholeBlocksAndHandsThemOverUncopied) {
  const std::string bytes = fmtest::random_bytes(static_cast<size_t>(2 * kDownloadBlockSize + 10), 5);
  DownloadStream stream;
  EXPECT_EQ(stream.take(1), nullptr);  // empty
  // Writes of any size, one of them across a block boundary.
  const size_t first = 1000;
  const size_t second = static_cast<size_t>(kDownloadBlockSize);
  EXPECT_EQ(stream.put(bytes.data(), first), static_cast<int64_t>(first));
  EXPECT_EQ(stream.put(bytes.data() + first, second), static_cast<int64_t>(second));
  EXPECT_EQ(stream.put(bytes.data(), 0), 0);
  EXPECT_EQ(stream.avail(), static_cast<int32_t>(first + second));

  auto block = stream.take(kDownloadBlockSize);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->length, kDownloadBlockSize);
  EXPECT_EQ(std::memcmp(block->data.get(), bytes.data(), kDownloadBlockSize), 0);
  EXPECT_EQ(stream.avail(), 1000);
  EXPECT_EQ(stream.take(kDownloadBlockSize), nullptr);  // the next block is not complete yet
  EXPECT_EQ(stream.avail(), 1000);
  EXPECT_EQ(stream.take(0), nullptr);

  // The last block of a file: taken at its own length; bytes after it go with it.
  block = stream.take(600);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->length, 600);
  EXPECT_EQ(std::memcmp(block->data.get(), bytes.data() + kDownloadBlockSize, 600), 0);
  EXPECT_EQ(stream.avail(), 0);

  stream.put(bytes.data(), 10);
  stream.clear();
  EXPECT_EQ(stream.avail(), 0);
  EXPECT_EQ(stream.take(1), nullptr);
}

TEST(DownloadHandle, WriteCallbackStopsOnCloseAndDropsErrorBodies) {
  RecordingServer server;
  TestHTTPConnection conn(server.url());
  server.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 416;
    res.set_content("range not satisfiable", "text/plain");
  });
  auto handle = conn.open("/x", "", 5);
  for (int i = 0; i < 500 && !handle->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handle->finished.load(), 1);
  EXPECT_EQ(handle->status.load(), 416);
  EXPECT_EQ(handle->state.load(), 2);
  EXPECT_EQ(handle->stream.avail(), 0);
  EXPECT_EQ(server.last().header("Range"), "bytes=5-");

  HTTPDownloadHandle closed(0, nullptr);
  closed.closed = true;
  char byte = 'x';
  EXPECT_EQ(WriteStreamCallback(&byte, 1, 1, &closed), 0u);
  conn.close("/x");
}

}  // namespace
}  // namespace fm
