// The listing refresher over the scripted backend: when a folder's listing is due, what a pull
// waits for, and what a failed listing leaves behind.
#include <chrono>

#include "drive_fixture.h"
#include "services/EngineState.h"

namespace fmtest {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RepoPullTest : public DriveTest {
 protected:
  int64_t pull_time(const std::string& folder) { return repo->pull_times->get(folder); }
};

TEST_F(RepoPullTest, UnknownFolderIsWaitedForAndThenListedOncePerInterval) {
  conn->add_folder("/x");
  conn->add_file("/x/a", "hello");

  // Never listed: the pull returns once the children are stored.
  ASSERT_EQ(repo->pull("/x"), 0);
  EXPECT_TRUE(store->get("/x/a", "FILES").first);
  EXPECT_EQ(listings_of("/x"), 1u);

  // Listed a moment ago: no second listing, whatever the form of the request.
  ASSERT_EQ(repo->pull("/x"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of("/x"), 1u);
  EXPECT_GE(pull_time("/x"), now() - 2);
}

TEST_F(RepoPullTest, RootIsKeptUnderTheEmptyPathWithALongerInterval) {
  conn->add_folder("/top");
  ASSERT_EQ(repo->pull("/"), 0);
  ASSERT_EQ(repo->pull("/"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of(""), 1u);
  EXPECT_EQ(conn->calls_of("listdir").at(0).arg, "0");  // the root row's id
  EXPECT_TRUE(store->get("/top", "FILES").first);
  EXPECT_GE(pull_time(""), now() + 9);
  EXPECT_FALSE(repo->pull_times->exists("/"));
}

TEST_F(RepoPullTest, KnownFolderIsPulledInTheBackgroundAndQueuedForReload) {
  add_row("/docs", "/docs", 1);
  add_row("/pkg.app", "/pkg.app", 1);
  conn->add_folder("/docs");
  conn->add_file("/docs/new", "n");
  conn->add_folder("/pkg.app");

  ASSERT_EQ(repo->pull("/docs"), 0);
  ASSERT_EQ(repo->pull("/pkg.app"), 0);
  {
    std::lock_guard lock(fm::last_pulled_mutex);
    EXPECT_EQ(fm::lastPulled, "/pkg.app");
  }
  wait_for_pool();
  EXPECT_TRUE(store->get("/docs/new", "FILES").first);
  {
    std::lock_guard lock(repo->reload_mutex);
    EXPECT_EQ(std::vector<std::string>(repo->reload_queue.begin(), repo->reload_queue.end()),
              std::vector<std::string>{"/docs"});
  }

  // The reload makes and removes a scratch folder under the mount; nothing stays.
  std::filesystem::create_directories(mount() / "docs");
  repo->process_reload_queue();
  EXPECT_TRUE(repo->reload_queue.empty());
  EXPECT_TRUE(repo->reload_pending.empty());
  EXPECT_TRUE(std::filesystem::is_empty(mount() / "docs"));
}

TEST_F(RepoPullTest, FailedListingIsAnErrorKeepsTheRowsAndLetsTheNextPullListAtOnce) {
  open(false, {{"type", "webdav"}});  // no pause between attempts
  add_row("/y", "/y", 1);
  conn->add_folder("/y");
  conn->add_file("/y/kept", "k");
  ASSERT_EQ(repo->pull("/y"), 0);
  wait_for_pool();
  ASSERT_TRUE(store->get("/y/kept", "FILES").first);

  // Known folder, background pull: the caller answers from the store, which keeps its rows.
  repo->pull_times->put("/y", 0);
  for (int i = 0; i < 4; ++i) conn->force_status("listdir", 500);
  ASSERT_EQ(repo->pull("/y"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of("/y"), 5u);
  EXPECT_EQ(pull_time("/y"), 0);
  EXPECT_TRUE(store->get("/y/kept", "FILES").first);

  // Due at once, and this time the service answers.
  conn->add_file("/y/later", "l");
  ASSERT_EQ(repo->pull("/y"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of("/y"), 6u);
  EXPECT_TRUE(store->get("/y/later", "FILES").first);

  // A folder the store never listed: the failure reaches the caller.
  for (int i = 0; i < 4; ++i) conn->force_status("listdir", 503);
  EXPECT_EQ(repo->pull("/gone"), -1);
  EXPECT_EQ(pull_time("/gone"), 0);
}

TEST_F(RepoPullTest, RateLimitInTheBackgroundCountsAsDone) {
  add_row("/r", "/r", 1);
  conn->add_folder("/r");
  conn->force_status("listdir", 429);
  ASSERT_EQ(repo->pull("/r"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of("/r"), 1u);
  EXPECT_GT(pull_time("/r"), 0);
}

TEST_F(RepoPullTest, PullsThatDoNotList) {
  // A folder made here and never listed has nothing to fetch.
  add_row("/local", "__fytemp__abc", 1);
  fm::RepoObject row = store->get("/local", "FILES").second;
  row.dirty_time = now();
  row.last_poll = 0;
  store->put("/local", row, true, "FILES");
  EXPECT_EQ(repo->pull("/local"), 0);

  // Offline: the listing is not tried and the folder stays due.
  fm::fmfs_online = 0;
  EXPECT_EQ(repo->pull("/off"), -1);
  fm::fmfs_online = 1;
  EXPECT_EQ(pull_time("/off"), 0);

  // Not authorized: nothing recorded.
  conn->authorized = 0;
  EXPECT_EQ(repo->pull("/x"), -1);
  EXPECT_FALSE(repo->pull_times->exists("/x"));

  wait_for_pool();
  EXPECT_TRUE(conn->calls_of("listdir").empty());
}

TEST_F(RepoPullTest, EitherNormalisationFindsTheStoredFolder) {
  const std::string nfc = "/caf\xC3\xA9";   // é composed
  const std::string nfd = "/cafe\xCC\x81";  // e + combining acute
  for (const auto& [stored, asked] : {std::pair{nfd, nfc}, std::pair{nfc, nfd}}) {
    open();
    add_row(stored, stored, 1);
    conn->add_folder(stored);
    ASSERT_EQ(repo->pull(asked.c_str()), 0);
    wait_for_pool();
    ASSERT_EQ(conn->calls_of("listdir").size(), 1u);
    EXPECT_EQ(conn->calls_of("listdir")[0].path, stored);
  }
}

TEST_F(RepoPullTest, PullDuringARunningPullStartsNoOther) {
  add_row("/busy", "/busy", 1);
  repo->pull_times->put("/busy", -1);
  EXPECT_EQ(repo->pull("/busy"), 0);
  wait_for_pool();
  EXPECT_EQ(listings_of("/busy"), 0u);
  EXPECT_GE(pull_time("/busy"), now() - 2);
}

}  // namespace
}  // namespace fmtest
