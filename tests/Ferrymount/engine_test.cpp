// The item commands answered by the real engine: the fmfs program serving an S3 drive on s3rver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "client_fixture.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "support/test_support.h"

// Declared for posix_spawn, so the engine inherits this process's environment.
extern char** environ;

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ferrymount::FmMessages;
using nlohmann::json;
namespace fp = fm::fileprovider;

constexpr char kKey[] = "S3RVER";  // s3rver's fixed credentials

FmMessages& client() { return FmMessages::sharedInstance(); }

// The final reply of a request (the first call that is not a progress reply).
std::optional<Calls::Call> final_call(Calls& calls, std::chrono::milliseconds limit = 30s) {
  // Scans every recorded call on each poll and takes the first one with an error or without the
  // progress status; it stays empty if none comes within the limit.
  std::optional<Calls::Call> found;
  eventually(
      [&] {
        for (const auto& c : calls.calls()) {
          if (c.error || c.text.find("\"status\": \"progress\"") == std::string::npos) {
            found = c;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus the keyring cannot hold the drive's secret, so the test is skipped
    // rather than failed.
    if (!have_session_bus()) GTEST_SKIP() << "the drive's secret lives in the test keyring";
    // Domain calls the client makes during the test land on a recording manager.
    install_recording_manager();
    host = "http://localhost:" + std::to_string(peer_port("s3rver"));
    bucket = "client-" + bucket_name("");
    // The bucket and its objects are put, and looked at, through a drive of our own (the command
    // line client takes seconds per call).
    admin = s3_drive(peer_url("s3rver") + "/", kKey, kKey);
    ASSERT_EQ(admin->createBucket(bucket, ""), R"({"status":"success"})");
    // One file at the top and one inside a folder, so the root listing later has exactly two
    // entries.
    write_file(temp / "hello", "hello world");
    put("hello.txt", temp / "hello");
    put("dir/inner.txt", temp / "hello");
    // The id becomes the favorite's stable_id; the engine serves its ports under it and the client
    // addresses requests to it.
    engine_id = new_engine_id();
    const std::string name = "Client " + bucket;
    // The secret is stored under the same host and user name that the favorite names.
    fm::keychain::store(host, kKey, kKey);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    write_file(fm::folders::application_support() / "favorites.json",
               json::array({{{"name", name}, {"id", name}, {"stable_id", engine_id}, {"type", "s3"}, {"host", host},
                             {"username", kKey}, {"remotePath", bucket}, {"enabled", true}}})
                   .dump());
    std::vector<std::string> args = {std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs", "--mount", name,
                                     "--boldsync", "--foreground"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (temp / "engine.out").string();
    // Standard output goes to engine.out, appended, and standard error is joined to it; the file
    // is printed if the engine never serves.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return serving(engine_id); }, 30s)) << read_file(temp / "engine.out");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      // The engine's loss reaches the client, and the domain, before the process ends.
      EXPECT_TRUE(eventually([] { return !client().connected(); }, 10s));
      std::this_thread::sleep_for(200ms);
    }
  }
  void put(const std::string& key, const fs::path& file) {
    auto fd = cache_fd_for(file.string());
    EXPECT_EQ(admin->upload("/" + bucket + "/" + key, "", "", fd, nullptr).kind, fm::result_kind::success) << key;
    // The descriptor from cache_fd_for is closed after the upload, whatever its outcome.
    close_cache_fd(*fd);
  }
  bool has_object(const std::string& key) {
    // For "dir/inner.txt" the listing is of "/bucket/dir" and the name matched is "inner.txt"; for
    // "up.txt" rfind gives npos, the folder is the bucket itself, and substr(npos + 1) wraps to
    // substr(0), the whole key.
    const auto slash = key.rfind('/');
    const std::string folder = "/" + bucket + (slash == std::string::npos ? "" : "/" + key.substr(0, slash));
    std::vector<fm::RepoObject> found;
    EXPECT_EQ(admin->listdir(folder, "", found).kind, fm::result_kind::success);
    for (const auto& o : found) {
      // Only non-folder entries count, so a folder of the same name does not match.
      if (o.isdir == 0 && o.name == key.substr(slash + 1)) return true;
    }
    return false;
  }

  TempDir temp{"real-engine"};
  std::unique_ptr<fm::S3Connection> admin;
  std::string host, bucket, engine_id;
  pid_t pid = -1;
};

TEST_F(RealEngine, AnswersEveryItemCommand) {
  const std::string d = engine_id;
  const std::string root = ferrymount::kRootContainerIdentifier;
  auto ask = [&](const std::function<void(const std::shared_ptr<Calls>&)>& send) {
    auto calls = std::make_shared<Calls>();
    send(calls);
    auto got = final_call(*calls);
    EXPECT_TRUE(got) << "no final reply";
    if (got) {
      EXPECT_FALSE(got->error) << got->error->text();
    }
    return got ? got->text : std::string("<none>");
  };

  const json root_item = json::parse(ask([&](auto c) { client().itemJSON(root, d, c->text()); }));
  EXPECT_EQ(root_item["itemID"], "root");

  const json listing = json::parse(ask([&](auto c) { client().enumerateItemsJSON(root, "", d, c->text()); }));
  ASSERT_TRUE(listing.is_array()) << listing;
  std::map<std::string, json> by_name;
  for (const auto& item : listing) by_name[item["name"]] = item;
  // Exactly the two objects put in SetUp, listed as hello.txt and the folder dir.
  ASSERT_EQ(by_name.size(), 2u) << listing;
  ASSERT_TRUE(by_name.count("hello.txt") && by_name.count("dir")) << listing;
  // 11 is the byte length of "hello world".
  EXPECT_EQ(by_name["hello.txt"]["size"], 11);
  EXPECT_EQ(by_name["dir"]["folder"], 1);
  const std::string hello = by_name["hello.txt"]["itemID"];

  EXPECT_EQ(json::parse(ask([&](auto c) { client().itemJSON(hello, d, c->text()); }))["name"], "hello.txt");
  // An unknown item is answered with an empty object, not an error.
  EXPECT_EQ(ask([&](auto c) { client().itemJSON("no-such-item", d, c->text()); }), "{}");

  TempDir downloads("downloads");
  const json fetched =
      json::parse(ask([&](auto c) { client().fetchItem(hello, downloads.path().string(), d, c->multi()); }));
  EXPECT_EQ(fetched["status"], "success") << fetched;
  // The reply's item path is relative to the download folder and is appended to it.
  EXPECT_EQ(read_file(downloads.path().string() + fetched["item"]["path"].get<std::string>()), "hello world");

  write_file(temp / "up", "uploaded through the client");
  // A fixed modification time, 1,600,000,000 seconds after the clock's epoch, used for both the
  // upload and the rename.
  const auto mtime = FmMessages::Date(std::chrono::seconds(1'600'000'000));
  const json uploaded = json::parse(
      ask([&](auto c) { client().uploadItem((temp / "up").string(), root, "up.txt", mtime, d, c->multi()); }));
  EXPECT_EQ(uploaded["name"], "up.txt") << uploaded;
  // Polled, since the object may reach the bucket after the reply.
  EXPECT_TRUE(eventually([&] { return has_object("up.txt"); }, 30s));

  const json renamed = json::parse(ask([&](auto c) {
    client().updateItem(uploaded["itemID"], "0", "renamed.txt", mtime, d, c->multi());
  }));
  EXPECT_EQ(renamed["name"], "renamed.txt") << renamed;
  // A rename shows as the new key present and the old one gone.
  EXPECT_TRUE(eventually([&] { return has_object("renamed.txt") && !has_object("up.txt"); }, 30s));

  ask([&](auto c) { client().deleteItem(renamed["itemID"], false, d, c->deletion()); });
  // Checked without polling, right after the final reply.
  EXPECT_FALSE(has_object("renamed.txt"));

  const json deleted = json::parse(ask([&](auto c) { client().enumerateChanges("", root, d, c->text()); }));
  EXPECT_TRUE(deleted.is_array()) << deleted;

  // What the engine did not delete (a folder that is not empty, without "recursive") comes back
  // as an error, not as done.
  auto calls = std::make_shared<Calls>();
  // dir still holds inner.txt and recursive is false, so this delete must fail.
  client().deleteItem(by_name["dir"]["itemID"], false, d, calls->deletion());
  ASSERT_TRUE(calls->wait_for(1, 30s));
  const auto failed = calls->calls()[0];
  ASSERT_TRUE(failed.error);
  // The failure surfaces as the file provider's cannot-synchronize code.
  EXPECT_EQ(failed.error->code, fp::fp_error::cannot_synchronize);
  EXPECT_TRUE(has_object("dir/inner.txt"));
}

}  // namespace
}  // namespace fmtest
