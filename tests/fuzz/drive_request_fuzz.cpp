// Feeds arbitrary bytes as a client's request to a drive's message server over a store in a
// temporary folder and a backend that answers every call with a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "cache/FilesDB.h"
#include "engine/Boldsync.h"
#include "fmfs/stub_connection.h"

namespace {

struct Drive {
  Drive() {
    char name[] = "/tmp/fm-request-fuzz.XXXXXX";
    if (!mkdtemp(name)) std::abort();
    folder = name;
    connection.answer = fm::ConnectionResultError();
    store = new fm::FilesDB(folder + "/drive", folder + "/drive/", "", &connection, {});
    if (!store->is_open()) std::abort();
    server = new fm::Boldsync(store, &connection);
  }
  std::string folder;
  fmtest::StubConnection connection;
  fm::FilesDB* store = nullptr;
  fm::Boldsync* server = nullptr;  // both kept for the whole run
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Drive* drive = new Drive();
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  drive->server->message_callback2(1, request);
  return 0;
}
