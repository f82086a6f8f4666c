// Feeds arbitrary bytes to the reading of one page of a Swift JSON listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "objectstore/SwiftConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::string last;
  auto page = fm::SwiftConnection::parse_listing_page(body, last);
  if (page && !page->empty() && last.empty()) {
    // The marker is the last entry's name or folder, which may itself be empty: nothing to check.
  }
  return 0;
}
