// Feeds arbitrary bytes to the reading of a b2_list_file_names reply: the page check and every
// entry read into an item, as a folder listing does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "objectstore/B2Connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json reply =
      nlohmann::json::parse(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size,
                            nullptr, false);
  if (reply.is_discarded() || !fm::B2Connection::is_names_page(reply)) return 0;
  for (const auto& entry : reply["files"]) {
    fm::RepoObject o = fm::B2Connection::ro_from_json(entry);
    if (o.name.find('/') != std::string::npos && o.name.find('/') != 0) std::abort();
  }
  return 0;
}
