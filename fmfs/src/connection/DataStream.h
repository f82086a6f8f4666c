// A thread-safe byte queue between one producer and one consumer: the stream of a cache file
// uploaded while it is still being written, and of the SFTP upload (ranged downloads use blocks,
// DownloadStream). Each write is kept as its own chunk; a read splits only the last chunk it
// touches, whose rest stays in place to be taken next (no bytes move).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace fm {

class DataStream {
 public:
  DataStream() = default;
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;

  // Appends a copy of n bytes as one chunk; returns n (0 appends an empty chunk).
  int64_t sputn(const char* src, int64_t n);
  // Moves up to n bytes from the front into dst; returns how many were moved.
  int64_t sgetn(char* dst, int64_t n);
  // Drops every byte held.
  void clear();
  // Number of bytes held. The holders keep this far below 2 GiB (it is 32 bits wide).
  int32_t avail() const;

 private:
  mutable std::mutex mutex_;
  int32_t avail_ = 0;
  std::deque<std::string> chunks_;
  size_t head_ = 0;  // bytes of the front chunk already taken
};

}  // namespace fm
