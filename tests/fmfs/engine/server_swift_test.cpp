// The drive message server of a Swift drive started as the application starts it, against the
// Swift cluster on loopback, driven by a client of the protocol; what reaches the cluster is
// checked with the swift client.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "engine_harness.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "protocol_client.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The cluster's tempauth account.
constexpr char kUser[] = "test:tester";
constexpr char kKey[] = "testing";

class SwiftServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_running("swift")) GTEST_SKIP() << "Swift is not installed";
    invalidations_base = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
    host = peer_url("swift") + "/auth/v1.0";
    container = "server-" + bucket_name("");
    ASSERT_EQ(swift({"post", container}).status, 0);

    engine_id = "5E3A0C1D-0000-4000-8000-" + fm::random_string(12);
    name = "Drive " + container;
    json record = {{"name", name},          {"id", name},       {"stable_id", engine_id},
                   {"type", "swift"},       {"host", host},     {"username", kUser},
                   {"remotePath", container}, {"enabled", true}};
    ASSERT_TRUE(engine::start_drive(record, kKey));
    extension = std::make_unique<ProtocolClient>(engine_id, "fmclient");
  }

  void TearDown() override {
    if (name.empty()) return;
    auto flag = fm::quit_flag(name);
    if (flag && flag->state.load() != fm::QuitFlag::kFinished) {
      shutdownDrive(name.c_str());
      ++invalidations_expected;
      engine::wait_for_state(*flag, fm::QuitFlag::kFinished);
    }
    engine::keep(extension.release());
    engine::wait_for_invalidations(invalidations_base, invalidations_expected);
  }

  static RunResult swift(const std::vector<std::string>& args) { return swift_cli(kUser, kKey, args); }
  void put(const std::string& object, const std::string& data) {
    TempDir staging("put");
    write_file(staging / "body", data);
    ASSERT_EQ(swift({"upload", container, (staging / "body").string(), "--object-name", object}).status, 0);
  }
  std::string get(const std::string& object) {
    RunResult r = swift({"download", container, object, "-o", "-"});
    return r.status == 0 ? r.out : "<missing>";
  }
  std::set<std::string> objects() { return swift_object_names(kUser, kKey, container); }

  json list(const std::string& id) {
    return json::parse(extension->call({{"command", "enumerateItemsJSON"}, {"identifier", id}}));
  }
  static json entry(const json& listing, const std::string& entry_name) {
    return engine::listing_entry(listing, entry_name);
  }
  json update(const json& id, const json& parent, const std::string& to) {
    return json::parse(extension->call(
        {{"command", "updateItem"}, {"identifier", id}, {"parentID", parent}, {"name", to}, {"mtime", 1700000000}},
        60s));
  }

  std::string host, container, engine_id, name;
  int invalidations_base = 0;
  int invalidations_expected = 0;
  std::unique_ptr<ProtocolClient> extension;
};

// A folder moves whole: its files at every depth and the markers of its folders (of both forms),
// and an empty folder by its marker.
TEST_F(SwiftServerTest, FoldersMoveWhole) {
  put("docs/a.txt", "a");
  put("docs/sub/", "");  // another client's marker
  put("docs/sub/b.txt", "b");
  put("docs/sub/more/c.txt", "deep");
  put("empty/", "");
  const json root = list("0");
  const json docs = entry(root, "docs");
  ASSERT_TRUE(docs.is_object()) << root;
  // A folder made through the drive: a marker of the folder type, "docs/typed".
  TempDir staging("staging");
  std::filesystem::create_directory(staging / "typed");
  extension->call({{"command", "uploadItemAtPath"},
                   {"path", (staging / "typed").string()},
                   {"parentID", docs["itemID"]},
                   {"name", "typed"},
                   {"mtime", "0"}},
                  60s);
  ASSERT_EQ(objects().count("docs/typed"), 1u);

  EXPECT_EQ(update(docs["itemID"], "NSFileProviderRootContainerItemIdentifier", "moved")["path"], "/moved");
  EXPECT_EQ(update(entry(root, "empty")["itemID"], "NSFileProviderRootContainerItemIdentifier", "vacant")["path"],
            "/vacant");
  EXPECT_EQ(objects(), (std::set<std::string>{"moved/a.txt", "moved/sub/", "moved/sub/b.txt", "moved/sub/more/c.txt",
                                              "moved/typed", "vacant/"}));
  EXPECT_EQ(get("moved/sub/more/c.txt"), "deep");
}

// A recursive deletion takes everything below the folder, markers included.
TEST_F(SwiftServerTest, AFolderDeletesWhole) {
  put("docs/a.txt", "a");
  put("docs/", "");
  put("docs/sub/", "");
  put("docs/sub/more/c.txt", "deep");
  put("keep.txt", "k");
  const json root = list("0");
  EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", entry(root, "docs")["itemID"]}, {"recursive", "true"}},
                            60s),
            "ok");
  EXPECT_EQ(objects(), std::set<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace fmtest
