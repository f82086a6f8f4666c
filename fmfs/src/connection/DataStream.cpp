/*
 * Keeps a byte queue as a deque of chunks under one mutex: writes append a chunk, reads copy from
 * the front, and `head_` marks how far into the front chunk reads have reached.
 */
#include "connection/DataStream.h"

#include <algorithm>
#include <cstring>

namespace fm {

int64_t DataStream::sputn(const char* src, int64_t n) {
  // A negative n appends nothing and returns 0.
  if (n < 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.emplace_back(src, static_cast<size_t>(n));
  avail_ += static_cast<int32_t>(n);
  return n;
}

int64_t DataStream::sgetn(char* dst, int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (n <= 0) return 0;
  int64_t taken = 0;
  // With chunks "abc" and "de" and head 0, n = 4 copies "abc" (popping it), then "d", leaving head
  // 1 and returning 4.
  while (!chunks_.empty() && taken < n) {
    const std::string& front = chunks_.front();
    const size_t left = front.size() - head_;
    const size_t count = std::min(left, static_cast<size_t>(n - taken));
    std::memcpy(dst + taken, front.data() + head_, count);
    taken += static_cast<int64_t>(count);
    if (count == left) {
      chunks_.pop_front();
      head_ = 0;
    } else {
      head_ += count;  // only the last chunk touched is split; its rest is taken next
    }
  }
  avail_ -= static_cast<int32_t>(taken);
  return taken;
}

void DataStream::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.clear();
  head_ = 0;
  avail_ = 0;
}

int32_t DataStream::avail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return avail_;
}

}  // namespace fm
