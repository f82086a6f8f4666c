// Feeds arbitrary bytes to the reading of one page of a Cloud Storage object or bucket listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "objectstore/GCloudConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* prefix : {"", "dir/"}) {
    std::string next;
    auto page = fm::GCloudConnection::parse_listing_page(body, prefix, next);
    if (!page && !next.empty()) std::abort();
  }
  return 0;
}
