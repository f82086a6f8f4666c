/*
 * Implements CacheFD's methods, each holding the record's recursive mutex for its whole body, so
 * each is one step that other threads see whole. begin_change and end_change bracket a change of
 * the bytes, and change_count with unchanged_since lets a fetch find out whether any change began
 * meanwhile.
 */
#include "connection/CacheFD.h"

#include <unistd.h>

#include "connection/utils.h"

namespace fm {
int32_t CacheFD::stream_buffer_bytes_avail() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return stream ? stream->avail() : 0;
}

std::string CacheFD::sha1() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return sha1_of_file(static_cast<int>(fd), 0, size);
}

void CacheFD::forget_pieces() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  pieces.clear();
  pieces_bytes = 0;
}

void CacheFD::begin_change() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ++changes;
  ++changes_on_their_way;
}

void CacheFD::end_change() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (changes_on_their_way > 0) --changes_on_their_way;
}

uint64_t CacheFD::change_count() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return changes;
}

bool CacheFD::unchanged_since(uint64_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return changes == count && changes_on_their_way == 0;
}

ssize_t CacheFD::write_data(const char* data, size_t length, off_t offset) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  ssize_t n = ::pwrite(static_cast<int>(fd), data, length, offset);
  // size only grows. With size 100, writing 10 bytes at 50 leaves 100, while 10 bytes at 95 makes
  // 105; a failed or empty write leaves it.
  if (n > 0 && static_cast<uint64_t>(offset) + static_cast<uint64_t>(n) > size) {
    size = static_cast<uint64_t>(offset) + static_cast<uint64_t>(n);
  }
  return n;
}

}  // namespace fm
