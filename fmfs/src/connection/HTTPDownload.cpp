// Ranged downloads: one streamed GET per open file written straight into 1 MiB blocks of its
// handle's stream; the reader takes the blocks whole, keeps the last few cached and copies the
// callers' bytes out of them.
#include <easylogging++.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection/HTTPConnection.h"

namespace fm {
namespace {

el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kOpenAttempts = 5;
constexpr int kFirstAnswerWaits = 999;
constexpr auto kFirstAnswerPoll = milliseconds(5);
constexpr auto kStreamPoll = milliseconds(100);
constexpr int kReopenTries = 4;
// A transfer that broke off (connection lost, writer gave up) is restarted at the reader's
// block this many times within one read before the read fails.
constexpr int kRestartsPerRead = 3;
// A transfer whose reader takes nothing for this long stops, so an abandoned download does not
// hold a worker of the shared transfer pool; a later read starts it again where it is needed.
constexpr auto kWriterIdleLimit = seconds(60);

bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Tells a handle's transfer to stop at its next write and drops what it holds for the reader.
void end_transfer(HTTPDownloadHandle& handle) {
  handle.closed = true;
  handle.stream.clear();
  handle.notify();
}

// Ends one handle's transfer; unregisters it only while it is still the path's handle (another
// reader of the path may have replaced it meanwhile).
void close_handle(HTTPConnection& conn, const std::string& path, const std::shared_ptr<HTTPDownloadHandle>& handle) {
  std::lock_guard<std::mutex> lock(conn.download_handles_mutex);
  end_transfer(*handle);
  auto it = conn.download_handles.find(path);
  if (it != conn.download_handles.end() && it->second == handle) conn.download_handles.erase(it);
}

ConnectionResult failure(int kind) {
  ConnectionResult result;
  result.kind = kind;
  return result;
}

}  // namespace

// Blocks kept for reuse: enough for the reader's cache to turn over while the transfer keeps
// up; a stream that runs ahead allocates the rest and frees them once read.
constexpr size_t kSpareBlocks = kDownloadBlockCacheCapacity + 2;

struct DownloadStream::Spares {
  Spares() { blocks.reserve(kSpareBlocks); }  // handing a block back never allocates
  std::mutex mutex;
  std::vector<std::unique_ptr<DownloadBlock>> blocks;
};

DownloadStream::DownloadStream() : spares_(std::make_shared<Spares>()) {}

std::shared_ptr<DownloadBlock> DownloadStream::new_block() {
  std::unique_ptr<DownloadBlock> block;
  {
    std::lock_guard<std::mutex> lock(spares_->mutex);
    if (!spares_->blocks.empty()) {
      block = std::move(spares_->blocks.back());
      spares_->blocks.pop_back();
    }
  }
  if (!block) block = std::make_unique<DownloadBlock>();
  block->length = 0;
  block->index = 0;
  // The last holder hands the block back; the spares outlive the stream while blocks are out.
  return std::shared_ptr<DownloadBlock>(block.release(), [spares = spares_](DownloadBlock* done) {
    std::unique_ptr<DownloadBlock> owned(done);
    std::lock_guard<std::mutex> lock(spares->mutex);
    if (spares->blocks.size() < kSpareBlocks) spares->blocks.push_back(std::move(owned));
  });
}

int64_t DownloadStream::put(const char* src, int64_t n, bool* filled) {
  if (filled) *filled = false;
  if (n <= 0) return n < 0 ? 0 : n;
  int64_t placed = 0;
  while (placed < n) {
    std::shared_ptr<DownloadBlock> tail;
    int64_t at = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (blocks_.empty() || blocks_.back()->length == kDownloadBlockSize) blocks_.push_back(new_block());
      tail = blocks_.back();
      at = tail->length;
    }
    // The bytes past a block's length are the writer's alone: they are copied without the lock,
    // so the reader is never held up by a copy, and counted once they are in place.
    const int64_t count = std::min(n - placed, kDownloadBlockSize - at);
    std::memcpy(tail->data.get() + at, src + placed, static_cast<size_t>(count));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A block the reader took (the file's last) or that was cleared meanwhile keeps none of them.
      if (!blocks_.empty() && blocks_.back() == tail) {
        tail->length += count;
        avail_ += static_cast<int32_t>(count);
        if (filled && tail->length == kDownloadBlockSize) *filled = true;
      }
    }
    placed += count;
  }
  return n;
}

std::shared_ptr<DownloadBlock> DownloadStream::take(int64_t want) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (want <= 0 || blocks_.empty() || blocks_.front()->length < want) return nullptr;
  std::shared_ptr<DownloadBlock> block = std::move(blocks_.front());
  blocks_.pop_front();
  avail_ -= static_cast<int32_t>(block->length);
  block->length = std::min(block->length, want);
  return block;
}

void DownloadStream::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
  avail_ = 0;
}

int32_t DownloadStream::avail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return avail_;
}

size_t WriteStreamCallback(char* data, size_t size, size_t nmemb, void* download_handle) {
  auto& handle = *static_cast<HTTPDownloadHandle*>(download_handle);
  if (handle.closed) return 0;
  const size_t n = size * nmemb;
  long code = 0;
  curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &code);
  // The body of a redirect that the transfer follows is no part of the file.
  if (is_redirect_status(code)) return n;
  handle.status = static_cast<int32_t>(code);
  if (code > 250) {
    handle.state = 2;
    return n;  // an error body is read to its end and dropped
  }

  auto last_change = std::chrono::steady_clock::now();
  int32_t last_avail = handle.stream.avail();
  while (handle.stream.avail() > kDownloadStreamHighWater) {
    {
      std::unique_lock<std::mutex> lock(handle.wake_mutex);
      handle.wake.wait_for(lock, kStreamPoll, [&] {
        return handle.closed || handle.stream.avail() <= kDownloadStreamHighWater;
      });
    }
    if (handle.closed) return 0;
    int32_t avail = handle.stream.avail();
    auto now = std::chrono::steady_clock::now();
    if (avail != last_avail) {
      last_avail = avail;
      last_change = now;
    } else if (now - last_change > kWriterIdleLimit) {
      http_logger()->info("download reader idle: stopping the transfer");
      return 0;
    }
  }
  bool filled = false;
  try {
    handle.stream.put(data, static_cast<int64_t>(n), &filled);
  } catch (const std::bad_alloc&) {
    // The transfer ends as broken; the reader starts it again at its block.
    http_logger()->info("download: no memory for a block: stopping the transfer");
    return 0;
  }
  // A reader waits for a whole block (or for the end of the transfer, which the task signals):
  // it is woken when one is complete, not for every piece.
  if (filled) handle.notify();
  return n;
}

std::shared_ptr<HTTPDownloadHandle> HTTPConnection::start_download(const std::string& path,
                                                                   HTTPConnectionRequest request,
                                                                   int64_t offset) {
  {
    std::lock_guard<std::mutex> lock(download_handles_mutex);
    auto it = download_handles.find(path);
    if (it != download_handles.end()) return it->second;
  }
  auto handle = std::make_shared<HTTPDownloadHandle>(offset, request.curl);
  handle->state = 0;
  request.download_handle = handle;
  HTTPConnectionResponse response = _perform(request, 1, 0);
  if (response.status != 200) {
    // Refused before any transfer started (not authorized): answer like a finished transfer.
    handle->state = 2;
    handle->status = response.status;
    handle->finished = 1;
  }
  std::lock_guard<std::mutex> lock(download_handles_mutex);
  auto [it, inserted] = download_handles.emplace(path, handle);
  if (!inserted) {
    // Another reader opened the path meanwhile: keep its transfer and stop this one.
    handle->closed = true;
    return it->second;
  }
  return handle;
}

void HTTPConnection::close(const std::string& path) {
  std::lock_guard<std::mutex> lock(download_handles_mutex);
  auto it = download_handles.find(path);
  if (it == download_handles.end()) return;
  end_transfer(*it->second);
  download_handles.erase(it);
}

ConnectionResult HTTPConnection::download(const std::string& path, const std::string& id, char* buffer,
                                          int64_t offset, int64_t size, int64_t file_size, int& bytes_read) {
  if (size == 0) {
    bytes_read = 0;
    return ConnectionResultSuccess();
  }
  int32_t done = 0;
  int restarts_left = kRestartsPerRead;
  std::shared_ptr<HTTPDownloadHandle> handle;

  for (;;) {  // one pass per block touched
    const int64_t b = offset / kDownloadBlockSize;
    const int64_t s = b * kDownloadBlockSize;

    // Open step: a handle that has answered.
    for (int attempt = 0;; ++attempt) {
      bool failed_attempt = false;
      try {
        sleep_for_rate();
        handle = open(path, id, s);
        if (!handle) throw std::runtime_error("no download handle");
        int waits = 0;
        while (handle->status == 0 && waits < kFirstAnswerWaits) {
          std::this_thread::sleep_for(kFirstAnswerPoll);
          ++waits;
        }
        const int32_t status = handle->status;
        if (status == 0) return failure(result_kind::failure);
        // A refused or missing file is reported, and its failed transfer closed, so a later
        // read asks the service again.
        if (status == 403) {
          close_handle(*this, path, handle);
          return failure(result_kind::forbidden);
        }
        if (status == 404) {
          close_handle(*this, path, handle);
          return failure(result_kind::not_found);
        }
        if (status == 429) {
          close_handle(*this, path, handle);  // the next attempt starts a new transfer after the pause
          back_off(attempt + 1);
          if (attempt == kOpenAttempts - 1) bump_sleep_baseline();
          failed_attempt = true;
        } else if (status >= 351) {
          std::this_thread::sleep_for(seconds(attempt + 1));
        }
      } catch (const std::bad_alloc& e) {
        http_logger()->info("Allocation failed: %v", e.what());
        failed_attempt = !handle;
      } catch (const std::exception& e) {
        http_logger()->info("download open failed: %v", e.what());
        failed_attempt = true;
      }
      if (!failed_attempt) break;
      if (attempt + 1 >= kOpenAttempts) return failure(result_kind::failure);
    }

    std::unique_lock<std::mutex> reader(handle->reader_mutex);
    std::shared_ptr<DownloadBlock> block;
    if (handle->blocks.exists(b)) {
      try {
        block = handle->blocks.get(b);
      } catch (const std::range_error&) {
        block.reset();  // evicted by another reader in between
      }
    }

    if (!block) {
      // Position: blocks a little ahead of the stream are reached by reading on (they stay
      // cached); anything else restarts the transfer at the wanted block.
      // A stream holds the file's blocks only when its transfer began at a block boundary.
      const int64_t c = handle->stream_offset / kDownloadBlockSize;
      const bool reachable = handle->offset % kDownloadBlockSize == 0 && b >= c &&
                             b - c < static_cast<int64_t>(kDownloadBlockCacheCapacity);
      if (!reachable) {
        reader.unlock();
        close_handle(*this, path, handle);
        handle.reset();
        for (int tries = 1; !handle; ++tries) {
          try {
            handle = open(path, id, s);
            if (!handle) break;
          } catch (const std::exception& e) {
            http_logger()->info("download reopen failed: %v", e.what());
            if (tries >= kReopenTries) return failure(result_kind::failure);
            std::this_thread::sleep_for(seconds(tries));
          }
        }
        if (!handle || handle->state != 0) {
          if (handle) close_handle(*this, path, handle);
          return failure(result_kind::failure);
        }
        // A new handle's stream starts at its offset. The next pass takes up the path's handle
        // (another reader may have registered one meanwhile) and checks its position again.
        continue;
      }

      // Cut blocks off the stream until block b is in hand.
      bool wait = false;
      bool restart = false;
      int64_t awaited = 0;
      while (!block) {
        const int32_t finished = handle->finished.load();
        const int32_t state = handle->state.load();
        const int32_t status = handle->status.load();
        int64_t want = std::min<int64_t>(kDownloadBlockSize, file_size - handle->stream_offset);
        if (want <= 0) {
          block = std::make_shared<DownloadBlock>();  // at or past the end of the file: no bytes
          block->index = handle->stream_offset / kDownloadBlockSize;
          break;
        }
        const int64_t avail = handle->stream.avail();
        if (avail < want) {
          if (status >= 251 && status != kTransportFailureStatus) {
            bytes_read = 0;
            reader.unlock();
            close_handle(*this, path, handle);
            return failure(result_kind::failure);
          }
          if (state == 2) {
            // The transfer broke off: drop it; start again at this block, or report the failure.
            reader.unlock();
            close_handle(*this, path, handle);
            if (restarts_left-- > 0) {
              restart = true;
              break;
            }
            return failure(result_kind::failure);
          }
          if (finished) {
            want = avail;  // the file's last, short block
          } else if (fmfs_online) {
            wait = true;
            awaited = want;
            break;
          } else {
            return failure(result_kind::failure);
          }
        }
        std::shared_ptr<DownloadBlock> fresh = handle->stream.take(want);
        if (!fresh) fresh = std::make_shared<DownloadBlock>();  // want is 0: the stream is spent
        const int64_t got = fresh->length;
        fresh->index = handle->stream_offset / kDownloadBlockSize;
        if (got > 0) handle->blocks.put(fresh->index, fresh);
        handle->stream_offset += got;
        if (got > 0) handle->notify();  // room for the transfer
        if (fresh->index == b || got == 0) block = fresh;
      }
      if (restart) continue;
      if (wait) {
        reader.unlock();
        std::unique_lock<std::mutex> lock(handle->wake_mutex);
        handle->wake.wait_for(lock, kStreamPoll, [&] {
          return handle->stream.avail() >= awaited || handle->finished || handle->state == 2 || handle->closed;
        });
        continue;
      }
    }

    const int64_t k = offset % kDownloadBlockSize;
    const int64_t n = std::min<int64_t>(block->length - k, size - done);
    // A short block, or an empty one past the last, is the end of the file: a read that runs
    // past it gets the bytes that are there.
    const bool end_of_file = block->index == b ? block->length < kDownloadBlockSize && n <= 0
                                               : block->length == 0;
    if (end_of_file) break;
    if (n <= 0 || block->index != b) {
      reader.unlock();
      close_handle(*this, path, handle);
      bytes_read = done;
      return failure(result_kind::failure);
    }
    std::memcpy(buffer, block->data.get() + k, static_cast<size_t>(n));
    offset += n;
    buffer += n;
    done += static_cast<int32_t>(n);
    if (done == size) break;
  }
  bytes_read = done;
  return ConnectionResultSuccess();
}

}  // namespace fm
