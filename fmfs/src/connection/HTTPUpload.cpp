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

constexpr auto kStreamPollInterval = std::chrono::milliseconds(10);
constexpr size_t kMaxAttributeSize = 4096;
constexpr auto kProgressSendTimeout = std::chrono::seconds(1);

bool cancelled(const HTTPUploadHandle& handle) { return handle.cancel && handle.cancel->load(); }

// Places up to n bytes from the front of text into buffer and drops them from text.
size_t take_front(std::string& text, char* buffer, size_t n) {
  size_t count = std::min(n, text.size());
  std::memcpy(buffer, text.data(), count);
  text.erase(0, count);
  return count;
}

uint64_t clamp_to_limit(const HTTPUploadHandle& handle, uint64_t want) {
  if (handle.limit != 0 && handle.sent + want > handle.limit) {
    return handle.limit > handle.sent ? handle.limit - handle.sent : 0;
  }
  return want;
}

// Leading decimal digits as a 32-bit message id; 0 when there are none.
int32_t message_id_from_text(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return static_cast<int32_t>(value);
}

}  // namespace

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
  int32_t msgid = message_id_from_text(xattr_at_path(path, kCompletionIdAttribute));
  http_logger()->info("sending progress%v", text);
  MessagePortStatus status = port->send(msgid, text, kProgressSendTimeout, std::chrono::seconds(0));
  if (status == MessagePortStatus::success) {
    http_logger()->info("CFMessagePortSendRequest: success");
  } else {
    http_logger()->info("Failed to send progress");
  }
}

std::string progress_reply_text(uint64_t offset, uint64_t size) {
  // An empty file has been handed over whole as soon as the upload runs.
  double share = size == 0 ? 1.0 : static_cast<double>(offset) / static_cast<double>(size);
  auto percent = static_cast<int32_t>(share * 100.0);
  return "{\"status\": \"progress\", \"progressPercentage\" : " + std::to_string(percent) + "}";
}

std::string xattr_at_path(const std::string& path, const std::string& name) {
  auto value = xattr::get(path, name);
  if (!value || value->size() > kMaxAttributeSize) return {};
  return *value;
}

size_t ReadStreamCallback(char* buffer, size_t size, size_t nmemb, void* upload_handle) {
  auto& handle = *static_cast<HTTPUploadHandle*>(upload_handle);
  std::lock_guard<std::mutex> handle_lock(handle.mutex);
  std::shared_ptr<CacheFD> source = handle.source;
  if (cancelled(handle)) {
    http_logger()->info("read cancelled");
    return CURL_READFUNC_ABORT;
  }
  const size_t n = size * nmemb;

  if (!handle.preamble.empty()) return take_front(handle.preamble, buffer, n);

  if (source && !handle.file_done) {
    uint64_t want = 0;
    uint64_t at = 0;
    int fd = -1;
    {
      std::lock_guard<std::recursive_mutex> lock(source->mutex);
      at = source->upload_offset;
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
      source->upload_offset += static_cast<uint64_t>(got);
      source->uploading = 1;
    }
    handle.sent += static_cast<uint64_t>(got);
    if (got > 0) return static_cast<size_t>(got);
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
      if (!has_stream) break;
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
        if (source->stream) got = source->stream->sgetn(buffer, static_cast<int64_t>(take));
        source->upload_offset += static_cast<uint64_t>(got);
      }
      handle.sent += static_cast<uint64_t>(got);
      if (got > 0) return static_cast<size_t>(got);
    }
  }

  if (!handle.trailer.empty()) {
    size_t placed = take_front(handle.trailer, buffer, n);
    http_logger()->info("sending last part%v", handle.sent);
    return placed;
  }
  return 0;
}

int ReadStreamSeekCallback(void* upload_handle, curl_off_t offset, int origin) {
  auto& handle = *static_cast<HTTPUploadHandle*>(upload_handle);
  std::lock_guard<std::mutex> lock(handle.mutex);
  http_logger()->info("Asking for seek at %v : %v", static_cast<int64_t>(offset), origin);
  return CURL_SEEKFUNC_CANTSEEK;
}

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
  DispatchQueue::global(DispatchPriority::default_priority)->async([source, port] {
    send_progress_reply(source, port);
  });
  return 0;
}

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
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    log_http("Sleeping while cache buffer fills");
  }
}

ConnectionResult HTTPConnection::upload_failure(const HTTPConnectionResponse& response,
                                                const std::atomic<bool>* cancel) {
  if (cancelled(cancel)) {
    ConnectionResult result;
    result.kind = result_kind::cancelled;
    return result;
  }
  return failure_for_status(response.status);
}

}  // namespace fm
