// Streamed upload bodies (preamble, file, the stream of a file still being written, trailer)
// and the progress replies an upload sends to the File Provider extension.
#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "connection/HTTPConnection.h"
#include "connection/utils.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"
#include "platform/xattr.h"

namespace fm {
namespace {

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }
el::Logger* info_logger() { return el::Loggers::getLogger("info"); }

// Wait between checks of a stream that has no bytes ready while its writer is still writing.
constexpr auto kStreamPollInterval = std::chrono::milliseconds(10);
// Attribute values longer than this are treated by xattr_at_path as absent.
constexpr size_t kMaxAttributeSize = 4096;
constexpr auto kProgressSendTimeout = std::chrono::seconds(1);

// A handle without a cancel flag is never cancelled.
bool cancelled(const HTTPUploadHandle& handle) { return handle.cancel && handle.cancel->load(); }

// Places up to n bytes from the front of text into buffer and drops them from text.
size_t take_front(std::string& text, char* buffer, size_t n) {
  // Example: n = 4 with text "abcdef" copies "abcd" and leaves "ef"; n = 10 with "ab" copies 2
  // bytes and leaves text empty.
  size_t count = std::min(n, text.size());
  std::memcpy(buffer, text.data(), count);
  text.erase(0, count);
  return count;
}

// A limit of 0 means no limit. Example: limit 100, sent 90, want 20 gives 10; with sent already at
// or past 100 it gives 0.
uint64_t clamp_to_limit(const HTTPUploadHandle& handle, uint64_t want) {
  if (handle.limit != 0 && handle.sent + want > handle.limit) {
    return handle.limit > handle.sent ? handle.limit - handle.sent : 0;
  }
  return want;
}

// Leading decimal digits as a 32-bit message id; 0 when there are none.
int32_t message_id_from_text(const std::string& text) {
  // Stops at the first non-digit: "42abc" gives 42, and "" or "x1" gives 0.
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// The offset, size and path are copied under the source's lock, so the lock is not held while
// formatting, reading the attribute or waiting on the port.
void send_progress_reply(const std::shared_ptr<CacheFD>& source, const MessagePortRef& port) {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(source->mutex);
    offset = source->upload_offset;
    size = source->size;
    path = source->path;
  }
  std::string text = progress_reply_text(offset, size);
  // The reply carries the id stored in the file's completion-id attribute, or 0 when the attribute
  // is missing, too long or not numeric.
  int32_t msgid = message_id_from_text(xattr_at_path(path, kCompletionIdAttribute));
  http_logger()->info("sending progress%v", text);
  MessagePortStatus status = port->send(msgid, text, kProgressSendTimeout, std::chrono::seconds(0));
  if (status == MessagePortStatus::success) {
    http_logger()->info("CFMessagePortSendRequest: success");
  } else {
    http_logger()->info("Failed to send progress");
  }
}

// The percentage is truncated toward zero: offset 1023 of size 2048 gives 49.
std::string progress_reply_text(uint64_t offset, uint64_t size) {
  // An empty file has been handed over whole as soon as the upload runs.
  double share = size == 0 ? 1.0 : static_cast<double>(offset) / static_cast<double>(size);
  auto percent = static_cast<int32_t>(share * 100.0);
  return "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(percent) + "}";
}

std::string xattr_at_path(const std::string& path, const std::string& name) {
  auto value = xattr::get(path, name);
  // A missing attribute and one over kMaxAttributeSize bytes both come back as an empty string.
  if (!value || value->size() > kMaxAttributeSize) return {};
  return *value;
}

namespace {

// Keeps stream bytes the body gave, for a rewind, while they stay within the limit.
void remember_stream_bytes(HTTPUploadHandle& handle, const char* data, size_t n) {
  if (handle.stream_forgotten) return;
  // Once the kept bytes would pass the limit they are all dropped and the flag is set, so
  // ReadStreamSeekCallback refuses every later rewind.
  if (handle.stream_given.size() + n > HTTPUploadHandle::kRewindStreamLimit) {
    handle.stream_forgotten = true;
    std::string().swap(handle.stream_given);
    return;
  }
  handle.stream_given.append(data, n);
}

// The next bytes of the body, with the handle's lock held.
size_t read_body(HTTPUploadHandle& handle, char* buffer, size_t n) {
  // The local copy keeps the source alive for this call even if the handle's pointer is replaced.
  std::shared_ptr<CacheFD> source = handle.source;
  if (cancelled(handle)) {
    http_logger()->info("read cancelled");
    return CURL_READFUNC_ABORT;
  }
  // The source's upload offset at the first read is kept so that a rewind can put it back.
  if (!handle.started) {
    handle.started = true;
    if (source) {
      std::lock_guard<std::recursive_mutex> lock(source->mutex);
      handle.start_offset = source->upload_offset;
    }
  }

  // The body is given in order: preamble, then file bytes, then stream bytes, then trailer; given
  // preamble bytes are kept for a rewind.
  if (!handle.preamble.empty()) {
    const size_t placed = take_front(handle.preamble, buffer, n);
    handle.preamble_given.append(buffer, placed);
    return placed;
  }

  // The bounds and descriptor are read under the lock, but pread runs without it, so a slow read
  // does not block the writer.
  if (source && !handle.file_done) {
    uint64_t want = 0;
    uint64_t at = 0;
    int fd = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(source->mutex);
      at = source->upload_offset;
      // Example: size 1000, upload_offset 900, n 16384 gives want 100; an offset at or past size
      // gives 0.
      want = source->size > at ? std::min<uint64_t>(source->size - at, n) : 0;
      fd = static_cast<int>(source->fd);
    }
    want = clamp_to_limit(handle, want);
    ssize_t got = 0;
    if (want > 0) {
      do {
        got = ::pread(fd, buffer, want, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        // A body with a hole in it would be stored as the file: stop the transfer instead.
        http_logger()->info("read of the upload source failed: %v", std::strerror(errno));
        return CURL_READFUNC_ABORT;
      }
    }
    {
      std::lock_guard<std::recursive_mutex> lock(source->mutex);
      // got is 0 when nothing was left to read, which leaves the offset unchanged.
      source->upload_offset += static_cast<uint64_t>(got);
      source->uploading = 1;
    }
    handle.sent += static_cast<uint64_t>(got);
    if (got > 0) return static_cast<size_t>(got);
    // A zero read ends the file part, and the same call goes on to the stream part.
    handle.file_done = true;
  }

  if (source && handle.file_done) {
    for (;;) {
      if (cancelled(handle)) {
        http_logger()->info("read cancelled");
        return CURL_READFUNC_ABORT;
      }
      bool has_stream = false;
      bool writer_done = false;
      int32_t avail = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(source->mutex);
        has_stream = source->stream != nullptr;
        // The writer's flag is read before the byte count: once it is seen set, a count of 0
        // means the writer's last bytes have been taken.
        writer_done = source->done_writing != 0;
        if (has_stream) avail = source->stream->avail();
      }
      // With no stream, the body goes straight to the trailer.
      if (!has_stream) break;
      if (!handle.replay.empty()) {
        // Bytes given before a rewind come again first, in their order.
        const uint64_t take = clamp_to_limit(handle, std::min<uint64_t>(n, handle.replay.size()));
        // Returning 0 once the limit is reached tells libcurl the body has ended.
        if (take == 0) return 0;
        const size_t placed = take_front(handle.replay, buffer, static_cast<size_t>(take));
        handle.stream_given.append(buffer, placed);
        {
          std::lock_guard<std::recursive_mutex> lock(source->mutex);
          source->upload_offset += placed;
        }
        handle.sent += placed;
        return placed;
      }
      // An empty stream ends the stream part only when the writer has finished; otherwise the loop
      // polls every kStreamPollInterval.
      if (avail == 0) {
        if (writer_done) {
          info_logger()->info("Breaking because donewriting");
          break;
        }
        std::this_thread::sleep_for(kStreamPollInterval);
        continue;
      }
      uint64_t take = clamp_to_limit(handle, std::min<uint64_t>(n, static_cast<uint64_t>(avail)));
      if (take == 0) return 0;
      int64_t got = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(source->mutex);
        // The stream may have been removed since the count was read; got then stays 0 and the loop
        // checks again.
        if (source->stream) got = source->stream->sgetn(buffer, static_cast<int64_t>(take));
        source->upload_offset += static_cast<uint64_t>(got);
      }
      handle.sent += static_cast<uint64_t>(got);
      if (got > 0) {
        remember_stream_bytes(handle, buffer, static_cast<size_t>(got));
        return static_cast<size_t>(got);
      }
    }
  }

  if (!handle.trailer.empty()) {
    size_t placed = take_front(handle.trailer, buffer, n);
    handle.trailer_given.append(buffer, placed);
    http_logger()->info("sending last part%v", handle.sent);
    return placed;
  }
  // No part has bytes left, so libcurl sees the end of the body.
  return 0;
}

}  // namespace

// The handle's mutex keeps a read from running at the same time as a seek; position counts the
// bytes given and is left unchanged on an abort.
size_t ReadStreamCallback(char* buffer, size_t size, size_t nmemb, void* upload_handle) {
  auto& handle = *static_cast<HTTPUploadHandle*>(upload_handle);
  std::lock_guard<std::mutex> handle_lock(handle.mutex);
  const size_t placed = read_body(handle, buffer, size * nmemb);
  if (placed != CURL_READFUNC_ABORT) handle.position += placed;
  return placed;
}

int ReadStreamSeekCallback(void* upload_handle, curl_off_t offset, int origin) {
  auto& handle = *static_cast<HTTPUploadHandle*>(upload_handle);
  std::lock_guard<std::mutex> lock(handle.mutex);
  http_logger()->info("Asking for seek at %v : %v", static_cast<int64_t>(offset), origin);
  // Only absolute seeks are supported, and a cancelled upload cannot be rewound.
  if (origin != SEEK_SET || offset < 0 || cancelled(handle)) return CURL_SEEKFUNC_CANTSEEK;
  if (handle.stream_forgotten) {
    http_logger()->info("cannot seek: more of the stream was sent than is kept");
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // Back to the body's first byte...
  handle.preamble.insert(0, handle.preamble_given);
  handle.preamble_given.clear();
  handle.trailer.insert(0, handle.trailer_given);
  handle.trailer_given.clear();
  handle.replay.insert(0, handle.stream_given);
  handle.stream_given.clear();
  // Without a first read, start_offset was never recorded and the source's offset has not moved.
  if (handle.source && handle.started) {
    std::lock_guard<std::recursive_mutex> source_lock(handle.source->mutex);
    handle.source->upload_offset = handle.start_offset;
  }
  handle.sent = 0;
  handle.file_done = false;
  handle.position = 0;
  // ...and forward to the asked offset, over the bytes that come before it.
  std::string skipped(std::min<uint64_t>(static_cast<uint64_t>(offset), 65536), '\0');
  while (handle.position < static_cast<uint64_t>(offset)) {
    const size_t want = std::min<uint64_t>(static_cast<uint64_t>(offset) - handle.position, skipped.size());
    const size_t got = read_body(handle, skipped.data(), want);
    // The seek fails when the body ends or aborts before the asked offset is reached.
    if (got == 0 || got == CURL_READFUNC_ABORT) return CURL_SEEKFUNC_FAIL;
    handle.position += got;
  }
  return CURL_SEEKFUNC_OK;
}

// Progress goes out at most once per wall-clock second; the callback always returns 0, so it never
// stops the transfer.
int ProgressCallback(void* upload_handle, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& handle = *static_cast<HTTPUploadHandle*>(upload_handle);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now == handle.last_progress) return 0;
  handle.last_progress = now;
  if (!handle.connection || !handle.source) return 0;
  MessagePortRef port = handle.connection->get_clientPort();
  if (!port) return 0;
  std::shared_ptr<CacheFD> source = handle.source;
  // The send runs on a global queue so the transfer thread does not wait up to
  // kProgressSendTimeout; the captured pointers keep the source and port alive until then.
  DispatchQueue::global(DispatchPriority::default_priority)->async([source, port] {
    send_progress_reply(source, port);
  });
  return 0;
}

// Returns part_size once offset + part_size bytes exist, or what remains once writing is over
// (done flag set or no stream), or -1 when cancelled. Example: offset 100, part_size 50, final
// size 120 gives 20.
int64_t HTTPConnection::wait_for_part(CacheFD& fd, int64_t offset, int64_t part_size, int wait_ms,
                                      const std::atomic<bool>* cancel) {
  for (;;) {
    bool complete;
    int64_t size;
    {
      std::lock_guard<std::recursive_mutex> lock(fd.mutex);
      size = static_cast<int64_t>(fd.size);
      complete = fd.done_writing || !fd.stream;
    }
    if (offset + part_size <= size) return part_size;
    if (complete) return size - offset;
    if (cancelled(cancel)) return -1;
    // The size is checked again after each wait of wait_ms milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    log_http("Sleeping while cache buffer fills");
  }
}

ConnectionResult HTTPConnection::upload_failure(const HTTPConnectionResponse& response,
                                                const std::atomic<bool>* cancel) {
  // A cancelled upload is reported as cancelled whatever status the server gave.
  if (cancelled(cancel)) {
    ConnectionResult result;
    result.kind = result_kind::cancelled;
    return result;
  }
  return failure_for_status(response.status);
}

}  // namespace fm
