#include "connection/DataStream.h"

#include <algorithm>
#include <cstring>

namespace fm {

int64_t DataStream::sputn(const char* src, int64_t n) {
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
  while (!chunks_.empty() && taken < n) {
    std::string& front = chunks_.front();
    size_t want = static_cast<size_t>(n - taken);
    if (front.size() > want) {
      // Only the last chunk touched is split; its rest stays in front.
      std::memcpy(dst + taken, front.data(), want);
      front.erase(0, want);
      taken += static_cast<int64_t>(want);
    } else {
      std::memcpy(dst + taken, front.data(), front.size());
      taken += static_cast<int64_t>(front.size());
      chunks_.pop_front();
    }
  }
  avail_ -= static_cast<int32_t>(taken);
  return taken;
}

void DataStream::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.clear();
  avail_ = 0;
}

int32_t DataStream::avail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return avail_;
}

}  // namespace fm
