// Feeds arbitrary bytes to the LIST line reader, line by line, under a clock taken from the
// input, and checks that every name and identifier it reports lies inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileprotocol/FTPListParser.h"

namespace {

void check_inside(const char* line, int32_t length, const char* part, int32_t part_length) {
  if (part_length < 0 || part_length > length) std::abort();
  if (part_length > 0 && (part < line || part + part_length > line + length)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first four bytes pick the clock, between 1970 and about 2106.
  int64_t now = 1700000000;
  if (size >= 4) {
    uint32_t seconds = 0;
    std::memcpy(&seconds, data, 4);
    now = seconds;
    data += 4;
    size -= 4;
  }
  size_t start = 0;
  while (start <= size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    // A copy of exactly the line's bytes, so reading past its end is caught.
    std::vector<char> line(data + start, data + end);
    const int32_t length = static_cast<int32_t>(line.size());
    fm::ftpparse record;
    if (fm::ftpparse1(&record, line.data(), length, now) == 1) {
      check_inside(line.data(), length, record.name, record.name_length);
      if (record.id_kind) check_inside(line.data(), length, record.id, record.id_length);
    }
    start = end + 1;
  }
  return 0;
}
