// Streamed upload bodies: the read callback's phases, a file still being written arriving byte
// for byte, and the progress replies that reach the client port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "connection/HTTPConnection.h"
#include "http_test_support.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"
#include "platform/xattr.h"

namespace fm {
namespace {

using fmtest::RecordingServer;
using fmtest::TestHTTPConnection;

// A cache file record over a real file.
struct SourceFile {
  SourceFile(const fmtest::TempDir& dir, const std::string& content) {
    path = (dir / "source.bin").string();
    fmtest::write_file(path, content);
    fd = std::make_shared<CacheFD>();
    fd->fd = ::open(path.c_str(), O_RDONLY);
    fd->size = content.size();
    fd->path = path;
  }
  ~SourceFile() { ::close(static_cast<int>(fd->fd)); }
  std::string path;
  std::shared_ptr<CacheFD> fd;
};

// The whole body the read callback gives, asking for `chunk` bytes at a time.
std::string drain(HTTPUploadHandle& handle, size_t chunk) {
  std::string body;
  std::string buf(chunk, '\0');
  for (;;) {
    size_t n = ReadStreamCallback(buf.data(), 1, chunk, &handle);
    if (n == 0 || n == CURL_READFUNC_ABORT) break;
    body.append(buf.data(), n);
  }
  return body;
}

TEST(UploadBody, PreambleFileAndTrailerInTurn) {
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(5000, 5);
  SourceFile file(dir, content);
  HTTPUploadHandle handle("/f", nullptr);
  handle.source = file.fd;
  handle.preamble = std::string(100, 'P');
  handle.trailer = "TRAILER";

  std::string buf(64, '\0');
  EXPECT_EQ(ReadStreamCallback(buf.data(), 1, 64, &handle), 64u);
  EXPECT_EQ(ReadStreamCallback(buf.data(), 1, 64, &handle), 36u);
  EXPECT_EQ(ReadStreamCallback(buf.data(), 1, 64, &handle), 64u);
  EXPECT_EQ(buf, content.substr(0, 64));
  EXPECT_EQ(drain(handle, 1000), content.substr(64) + "TRAILER");
  EXPECT_EQ(handle.sent, 5000u);
  EXPECT_EQ(file.fd->upload_offset, 5000u);
  EXPECT_TRUE(handle.file_done);
}

TEST(UploadBody, LimitSendsOnePartFromTheCurrentOffset) {
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(5000, 6);
  SourceFile file(dir, content);
  file.fd->upload_offset = 2000;
  HTTPUploadHandle handle("/f", nullptr);
  handle.source = file.fd;
  handle.limit = 1000;
  handle.trailer = "T";
  EXPECT_EQ(drain(handle, 300), content.substr(2000, 1000) + "T");
  EXPECT_EQ(handle.sent, 1000u);
  EXPECT_EQ(file.fd->upload_offset, 3000u);
}

TEST(UploadBody, EmptyFileGivesPreambleAndTrailer) {
  fmtest::TempDir dir;
  SourceFile file(dir, "");
  HTTPUploadHandle handle("/f", nullptr);
  handle.source = file.fd;
  handle.preamble = "A";
  handle.trailer = "B";
  EXPECT_EQ(drain(handle, 64), "AB");
  EXPECT_TRUE(handle.file_done);
}

TEST(UploadBody, CancelAbortsAtTheNextRead) {
  fmtest::TempDir dir;
  SourceFile file(dir, std::string(1000, 'x'));
  std::atomic<bool> cancel{false};
  HTTPUploadHandle handle("/f", &cancel);
  handle.source = file.fd;
  handle.preamble = std::string(100, 'P');
  char buf[10];
  EXPECT_EQ(ReadStreamCallback(buf, 1, 10, &handle), 10u);
  cancel = true;  // in the middle of the preamble
  EXPECT_EQ(ReadStreamCallback(buf, 1, 10, &handle), static_cast<size_t>(CURL_READFUNC_ABORT));
  EXPECT_EQ(ReadStreamSeekCallback(&handle, 0, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
}

// libcurl starts a body again when a request is answered before its body went out, or when a
// reused connection died: every phase (preamble, a part of the file, the stream of a file still
// being written, trailer) gives the same bytes again from wherever it is asked to.
TEST(UploadBody, ABodyStartsAgainFromAnyOffset) {
  fmtest::TempDir dir;
  const std::string content = fmtest::random_bytes(5000, 7);
  const std::string streamed = fmtest::random_bytes(3000, 8);
  SourceFile file(dir, content);
  {
    std::lock_guard<std::recursive_mutex> lock(file.fd->mutex);
    file.fd->stream = std::make_unique<DataStream>();
    file.fd->stream->sputn(streamed.data(), static_cast<int64_t>(streamed.size()));
    file.fd->done_writing = 1;
  }
  file.fd->upload_offset = 1000;  // a part that starts inside the file
  const std::string whole = std::string(100, 'P') + content.substr(1000) + streamed + "TRAILER";
  struct Case {
    size_t read_before;  // body bytes read before the rewind
    curl_off_t to;       // where the body starts again
  };
  const Case cases[] = {{0, 0}, {50, 0}, {100, 0}, {3000, 0}, {6500, 0}, {whole.size(), 0},
                        {whole.size(), 4200}, {7000, 6900}, {7000, 7100}};
  HTTPUploadHandle handle("/f", nullptr);
  handle.source = file.fd;
  handle.preamble = std::string(100, 'P');
  handle.trailer = "TRAILER";
  std::string buf(whole.size(), '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.read_before) + " then " + std::to_string(c.to));
    ASSERT_EQ(ReadStreamSeekCallback(&handle, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    size_t read = 0;
    while (read < c.read_before) {
      const size_t n = ReadStreamCallback(buf.data(), 1, std::min<size_t>(333, c.read_before - read), &handle);
      ASSERT_TRUE(n > 0 && n != CURL_READFUNC_ABORT);
      read += n;
    }
    ASSERT_EQ(ReadStreamSeekCallback(&handle, c.to, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_TRUE(drain(handle, 700) == whole.substr(static_cast<size_t>(c.to)));
    EXPECT_EQ(file.fd->upload_offset, 1000u + content.size() - 1000 + streamed.size());
  }
  // Only from the start: libcurl never asks otherwise.
  EXPECT_EQ(ReadStreamSeekCallback(&handle, 10, SEEK_CUR), CURL_SEEKFUNC_CANTSEEK);
}

TEST(UploadBody, ProgressTextAndCompletionId) {
  EXPECT_EQ(progress_reply_text(500, 1000), "{\"status\": \"progress\", \"progressPercentage\" : 50}");
  EXPECT_EQ(progress_reply_text(999, 1000), "{\"status\": \"progress\", \"progressPercentage\" : 99}");
  EXPECT_EQ(progress_reply_text(1, 3), "{\"status\": \"progress\", \"progressPercentage\" : 33}");
  EXPECT_EQ(progress_reply_text(0, 0), "{\"status\": \"progress\", \"progressPercentage\" : 100}");

  fmtest::TempDir dir;
  fmtest::write_file(dir / "a", "x");
  EXPECT_EQ(xattr_at_path((dir / "a").string(), kCompletionIdAttribute), "");
  ASSERT_EQ(xattr::set((dir / "a").string(), kCompletionIdAttribute, "1234"), 0);
  EXPECT_EQ(xattr_at_path((dir / "a").string(), kCompletionIdAttribute), "1234");
  EXPECT_EQ(xattr_at_path((dir / "missing").string(), kCompletionIdAttribute), "");
}

// Progress replies received on a local port standing in for the File Provider extension.
struct ReplyCollector {
  struct Reply {
    int32_t id;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  explicit ReplyCollector(const std::string& name) {
    local = MessagePort::create_local(name, [this](int32_t id, std::string_view data) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back({id, std::string(data), std::chrono::steady_clock::now()});
      return std::nullopt;
    });
    local->set_dispatch_queue(DispatchQueue::serial("progress-replies"));
  }
  ~ReplyCollector() { local->invalidate(); }
  std::vector<Reply> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return replies;
  }
  std::shared_ptr<MessagePort> local;
  std::mutex mutex;
  std::vector<Reply> replies;
};

TEST(StreamedUpload, FileStillBeingWrittenArrivesWholeWithProgressReplies) {
  RecordingServer server;
  TestHTTPConnection conn;
  ReplyCollector collector("fmclient-http-test");
  auto remote = MessagePort::create_remote("fmclient-http-test");
  ASSERT_TRUE(remote);
  conn.setClientPort(remote);

  fmtest::TempDir dir;
  const std::string head = fmtest::random_bytes(200000, 21);
  const std::string tail = fmtest::random_bytes(3000000, 22);
  SourceFile file(dir, head);
  ASSERT_EQ(xattr::set(file.path, kCompletionIdAttribute, "4711"), 0);
  {
    std::lock_guard<std::recursive_mutex> lock(file.fd->mutex);
    file.fd->stream = std::make_unique<DataStream>();
    file.fd->size = head.size() + tail.size();  // the item's size, as the writer declares it
    file.fd->uploading = 1;
  }

  // The writer goes on appending for about three seconds after the upload has started.
  std::thread writer([&] {
    const size_t step = tail.size() / 60;
    for (size_t at = 0; at < tail.size(); at += step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard<std::recursive_mutex> lock(file.fd->mutex);
      file.fd->stream->sputn(tail.data() + at, static_cast<int64_t>(std::min(step, tail.size() - at)));
    }
    std::lock_guard<std::recursive_mutex> lock(file.fd->mutex);
    file.fd->done_writing = 1;
  });

  HTTPUploadHandle upload("/streamed.bin", nullptr);
  upload.source = file.fd;
  upload.connection = &conn;
  HTTPConnectionRequest request(server.url() + "/streamed.bin", {});
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  request.upload_handle = &upload;
  auto response = conn._perform(request, 1, 0);
  writer.join();
  EXPECT_EQ(response.success, 1);
  EXPECT_TRUE(server.last().body == head + tail);
  EXPECT_EQ(server.last().header("Transfer-Encoding"), "chunked");

  // Replies are sent off the transfer thread; give the last one a moment to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto replies = collector.snapshot();
  ASSERT_GE(replies.size(), 2u);
  const std::string prefix = "{\"status\": \"progress\", \"progressPercentage\" : ";
  int last_percent = -1;
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].id, 4711);
    ASSERT_EQ(replies[i].text.rfind(prefix, 0), 0u) << replies[i].text;
    ASSERT_EQ(replies[i].text.back(), '}');
    int percent = std::stoi(replies[i].text.substr(prefix.size()));
    EXPECT_GE(percent, last_percent);
    EXPECT_LE(percent, 100);
    last_percent = percent;
  }
  // At most one reply per wall-clock second. The times are when the replies arrived, and a
  // loaded machine may hold one back and hand it over with the next: two may land close
  // together, never three.
  for (size_t i = 2; i < replies.size(); ++i) {
    EXPECT_GE(replies[i].at - replies[i - 2].at, std::chrono::milliseconds(900)) << "three replies within a second";
  }
}

TEST(StreamedUpload, NoRepliesWithoutAClientPort) {
  RecordingServer server;
  TestHTTPConnection conn;
  fmtest::TempDir dir;
  SourceFile file(dir, fmtest::random_bytes(1000, 1));
  HTTPUploadHandle upload("/f", nullptr);
  upload.source = file.fd;
  upload.connection = &conn;  // a connection without a port: nothing is queued
  EXPECT_EQ(ProgressCallback(&upload, 0, 0, 0, 0), 0);
  EXPECT_NE(upload.last_progress, 0);
}

}  // namespace
}  // namespace fm
