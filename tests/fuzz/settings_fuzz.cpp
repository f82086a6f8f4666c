// Feeds arbitrary bytes as the settings file and reads every known key: a bad file must be an
// Error naming it, never a crash or a silent default.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/settings.h"

namespace {

std::string settings_file() {
  static const std::string path = [] {
    char name[] = "/tmp/fm-settings-fuzz.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    setenv("FERRYMOUNT_SETTINGS_FILE", name, 1);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = settings_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  fm::settings::reload();
  // A bad file fails the first read, naming the file; a good one then serves every key.
  try {
    fm::settings::get("tls.ca_bundle");
  } catch (const fm::settings::Error& e) {
    if (e.file() != path) std::abort();
    return 0;
  }
  for (const auto& [key, fallback] : fm::settings::defaults()) fm::settings::get(key);
  return 0;
}
