// Bucket and object commands and the paged bucket search of the drive message server, through
// the protocol client: S3 drives on s3rver (listing, search) and moto_server (settings), and a
// slow in-memory backend for a search that is still running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/message_port.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A message server over any backend, with the application's reply port.
struct DriveServer {
  // Takes the process-wide invalidation count before this server exists; the destructor waits
  // until it rises above that.
  explicit DriveServer(fm::Connection* backend) : connection(backend) {
    invalidations = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
    temp = std::make_unique<TempDir>("bucket-server");
    // A fresh 12-character id per server names the port the loop below serves and the client
    // connects to.
    engine_id = fm::random_string(12);
    connection->options["id"] = engine_id;
    // The store lives in the temporary folder's "drive" subfolder and gets the same options map
    // the backend holds, including the id set just above.
    store = new fm::FilesDB((temp->path() / "drive").string(), (temp->path() / "drive").string() + "/",
                            "", connection, connection->options);
    server = new fm::Boldsync(store, connection);
    quit = new fm::QuitFlag;
    // Store, server and quit flag are kept for the whole process instead of deleted, since queued
    // work may still use them after the test.
    for (const void* p : {static_cast<const void*>(store), static_cast<const void*>(server),
                          static_cast<const void*>(quit)}) {
      keep(p);
    }
    // The loop runs until the quit flag asks it to stop; the destructor sets the flag and then
    // joins.
    loop = std::thread([this] {
      server->boldsync({{"id", engine_id}, {"mountPath", (temp->path() / "mnt").string()}}, quit);
    });
    // Polls up to 500 times at 10 ms, about 5 s, until the server's port can be reached; the
    // client is made after that, even if the wait ran out.
    for (int i = 0; i < 500; ++i) {
      if (fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id))) break;
      std::this_thread::sleep_for(10ms);
    }
    app = std::make_unique<ProtocolClient>(engine_id, "fmuiclient");
  }
  ~DriveServer() {
    // Stop must be requested before the join, or the join waits on a loop that is still running.
    quit->state = fm::QuitFlag::kStopRequested;
    loop.join();
    // The client is released into keep rather than destroyed, so its reply port stays open and
    // causes no invalidation after the wait below.
    keep(app.release());
    // The server port's invalidation callback writes to the log: it has run before the test
    // ends, so nothing writes to the log while the process ends.
    for (int i = 0; i < 500; ++i) {
      // Up to 5 s for the invalidation from this server's own shutdown.
      if (fm::Boldsync::ports_invalidated.load(std::memory_order_acquire) > invalidations) break;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Every page of a search until one says "more": false (or none comes for 10 s).
  std::vector<json> pages(int32_t msgid) {
    // Polls 1000 times at 10 ms for the 10 s limit; each poll re-reads all replies so far and
    // looks only at the newest.
    for (int i = 0; i < 1000; ++i) {
      std::vector<std::string> got = app->replies(msgid);
      if (!got.empty() && !json::parse(got.back()).at("more").get<bool>()) break;
      std::this_thread::sleep_for(10ms);
    }
    std::vector<json> out;
    // Replies are read once more after the wait, so a page that came during the last sleep is
    // included; on a timeout, the pages got so far are returned, the last still saying more.
    for (const std::string& page : app->replies(msgid)) out.push_back(json::parse(page));
    return out;
  }

  int invalidations = 0;
  std::unique_ptr<TempDir> temp;
  fm::Connection* connection;
  std::string engine_id;
  fm::FilesDB* store = nullptr;
  fm::Boldsync* server = nullptr;
  fm::QuitFlag* quit = nullptr;
  std::thread loop;
  std::unique_ptr<ProtocolClient> app;
};

// --- s3rver: bucket list and search ---

constexpr char kKey[] = "S3RVER";
// Keys run from k10000 to k12499: all have five digits, so their text order matches their number
// order.
constexpr int kObjects = 2500;

class S3BucketServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a session bus nothing is created here, and SetUp skips each test.
    if (!have_session_bus()) return;
    // One bucket of many small objects for every search test.
    bucket = bucket_name("search-");
    ASSERT_EQ(aws_cli("s3rver", kKey, {"s3api", "create-bucket", "--bucket", bucket}).status, 0);
    TempDir files("objects");
    for (int i = 0; i < kObjects; ++i) write_file(files / ("k" + std::to_string(10000 + i)), "x");
    ASSERT_EQ(aws_cli("s3rver", kKey,
                      {"s3", "cp", "--recursive", "--quiet", files.path().string(), "s3://" + bucket + "/"})
                  .status,
              0);
  }
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // The S3 connection is kept for the process like the server's other objects; its access key
    // and secret are both kKey.
    s3 = s3_drive(peer_url("s3rver") + "/", kKey, kKey).release();
    keep(s3);
    drive = std::make_unique<DriveServer>(s3);
  }

  // Set once in SetUpTestSuite and read by every test of the suite.
  static inline std::string bucket;
  fm::S3Connection* s3 = nullptr;
  std::unique_ptr<DriveServer> drive;
};

TEST_F(S3BucketServerTest, GetBucketsListsNamesWithCreationTimes) {
  const json list = json::parse(drive->app->call({{"command", "getBuckets"}}));
  ASSERT_TRUE(list.is_array());
  bool seen = false;
  for (const json& entry : list) {
    // Each entry has exactly two keys, so a listing that adds fields fails here.
    EXPECT_EQ(entry.size(), 2u);
    if (entry.at("name") == bucket) {
      seen = true;
      // Only the test's own bucket is checked for a creation time above a fixed bound, which a
      // zero or unset time fails.
      EXPECT_GT(entry.at("ctime").get<int64_t>(), 1600000000);
    }
  }
  EXPECT_TRUE(seen) << list.dump();
}

TEST_F(S3BucketServerTest, SearchPagesUntilTheLastAndStopsWhenCanceled) {
  // Every object arrives once, over several pages; only the last says "more": false.
  const int32_t id = drive->app->send({{"command", "searchBucket"}, {"identifier", bucket},
                                       {"searchString", ""}});
  std::vector<json> pages = drive->pages(id);
  // At least three pages shows that the 2500 objects are split over several replies.
  ASSERT_GE(pages.size(), 3u);
  std::set<std::string> names;
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].at("status"), "success");
    // Page i says more exactly when it is not the last: for 3 pages that is true, true, false.
    EXPECT_EQ(pages[i].at("more").get<bool>(), i + 1 < pages.size()) << i;
    for (const json& item : pages[i].at("items")) {
      names.insert(item.at("name").get<std::string>());
      for (const char* key : {"folder", "glacier", "itemID", "mtime", "name", "parentID", "permissions", "size"}) {
        EXPECT_TRUE(item.contains(key)) << key;
      }
    }
  }
  // A set size equal to kObjects shows that every distinct name arrived; a set does not count
  // repeats.
  EXPECT_EQ(names.size(), static_cast<size_t>(kObjects));

  // A client that has stopped waiting answers "canceled": the search ends on that page.
  drive->app->answer_after(1, "canceled");
  const int32_t canceled = drive->app->send({{"command", "searchBucket"}, {"identifier", bucket},
                                             {"searchString", ""}});
  // Waits up to 120 s for at least two replies to the second search.
  ASSERT_TRUE(fmtest::eventually([&] { return drive->app->replies(canceled).size() >= 2; }, 120s));
  // Nothing follows the page that was answered "canceled".
  std::this_thread::sleep_for(3s);
  std::vector<std::string> got = drive->app->replies(canceled);
  ASSERT_EQ(got.size(), 2u);
  // The second page still says more, so the search stopped before its end rather than finishing.
  EXPECT_TRUE(json::parse(got[1]).at("more").get<bool>());
}

// An account without buckets answers "null"; a refused listing answers the empty text.
TEST(BucketListServerTest, EmptyAccountAndRefusedListing) {
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  // Atomic because the HTTP handler reads it on the server's thread at each request, while the
  // test changes it between calls.
  std::atomic<int> status{200};
  LoopbackServer service("bucket list", false);
  service.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    // At 200 the body is a listing whose Buckets element is empty; any other status sends an
    // AccessDenied error body.
    res.set_content(status == 200 ? R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                    R"(<ListAllMyBucketsResult><Owner><ID>1</ID></Owner><Buckets></Buckets>)"
                                    R"(</ListAllMyBucketsResult>)"
                                  : "<Error><Code>AccessDenied</Code></Error>",
                    "application/xml");
  });
  service.start();
  auto* s3 = s3_drive("http://127.0.0.1:" + std::to_string(service.port()) + "/", "EMPTYKEY", "secret").release();
  keep(s3);
  DriveServer drive(s3);
  EXPECT_EQ(drive.app->call({{"command", "getBuckets"}}), "null");
  // Only requests made after this see 403; the same drive and server stay running.
  status = 403;
  EXPECT_EQ(drive.app->call({{"command", "getBuckets"}}), "");
}

// --- a backend whose search is slow or missing ---

class SearchBackend : public FakeDrive {
 public:
  fm::ConnectionResult searchBucket(const std::string& path, const std::string& query, std::string& cursor,
                                    std::vector<fm::RepoObject>& out) override {
    // Checked before no_search, so a has_search of false wins when both are set.
    if (!has_search) return fm::ConnectionResult{};  // a failure, and the cursor stays
    if (no_search) return fm::Connection::searchBucket(path, query, cursor, out);  // a backend without one
    // At 300 ms per page, an 8-page search lasts about 2.4 s, long enough to send a status command
    // in between.
    std::this_thread::sleep_for(300ms);
    // The cursor holds the last page number: an empty cursor starts at page 1, and "3" gives page
    // 4.
    const int page = cursor.empty() ? 1 : std::stoi(cursor) + 1;
    fm::RepoObject item;
    item.name = "item" + std::to_string(page);
    item.id = item.name;
    // Only even pages carry a path, so a test sees both an item with a path and one without.
    if (page % 2 == 0) item.path = "/b/" + item.name;
    out.push_back(item);
    // After the last page (8 by default) the cursor becomes "done"; earlier pages leave their
    // number for the next call.
    cursor = page == pages ? "done" : std::to_string(page);
    return fm::ConnectionResultSuccess();
  }
  bool has_search = true;
  bool no_search = false;
  int pages = 8;
};

TEST(BucketSearchTest, StatusAnswersWhileASearchRunsAndAFailingSearchEnds) {
  auto* backend = new SearchBackend;
  keep(backend);
  backend->options["type"] = "fake";
  DriveServer drive(backend);
  const int32_t id = drive.app->send({{"command", "searchBucket"}, {"identifier", "b"},
                                      {"searchString", "item"}});
  // 400 ms is past the first 300 ms page, so the search is under way when the status call goes
  // out.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(drive.app->call({{"command", "status"}}, 5s), "active");
  // Fewer than 8 replies means the status reply did not wait for the search to finish.
  EXPECT_LT(drive.app->replies(id).size(), 8u);  // answered while the search was still running

  std::vector<json> pages = drive.pages(id);
  ASSERT_EQ(pages.size(), 8u);
  // Page 1 holds item1, from an odd page, so it has no path; page 2 holds item2 with its path.
  EXPECT_FALSE(pages[0].at("items")[0].contains("path"));
  EXPECT_EQ(pages[1].at("items")[0].at("path"), "/b/item2");

  // A backend without a search answers one empty last page that says the search failed.
  backend->has_search = false;
  const int32_t failing = drive.app->send({{"command", "searchBucket"}, {"identifier", "b"},
                                           {"searchString", ""}});
  pages = drive.pages(failing);
  // The extra wait, one page's length, shows that no page follows the failing one.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(drive.app->replies(failing).size(), 1u);
  // dump writes object keys in sorted order, so the expected text lists them alphabetically.
  EXPECT_EQ(pages[0].dump(), R"({"items":null,"message":"The search failed","more":false,"status":"error"})");

  // A kind of drive that has no search says so.
  backend->has_search = true;
  // has_search is set back to true because it is checked first and would otherwise give the
  // failure answer.
  backend->no_search = true;
  const int32_t unsearchable = drive.app->send({{"command", "searchBucket"}, {"identifier", "b"},
                                                {"searchString", "item"}});
  pages = drive.pages(unsearchable);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].dump(),
            R"({"items":null,"message":"This drive cannot be searched","more":false,"status":"error"})");
}

TEST(BucketSearchTest, DriveWithoutBucketsAnswersEmptyAndS3CommandsAnswerError) {
  auto* backend = new SearchBackend;
  keep(backend);
  backend->options["type"] = "fake";
  DriveServer drive(backend);
  // SearchBackend overrides no bucket command, and the test expects the empty text here, the same
  // answer as a refused S3 listing.
  EXPECT_EQ(drive.app->call({{"command", "getBuckets"}}), "");
  // A bucket setting asked of a drive that is not S3 answers "error".
  EXPECT_EQ(drive.app->call({{"command", "getBucketCORS"}, {"identifier", "/b"}}), "error");
  // "enable" must be a boolean: a request with the text is not taken.
  EXPECT_EQ(drive.app->call({{"command", "setBucketVersioning"}, {"identifier", "b"}, {"enable", "true"}},
                            1500ms),
            "<no answer>");
}

// --- moto_server: every settings command through the protocol ---

TEST(BucketSettingsServerTest, EachCommandRoundTrips) {
  // Both the moto peer and a keyring are needed; without either, the test is skipped.
  if (!peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  auto* s3 = s3_drive(peer_url("moto") + "/", "testing", "testing").release();
  keep(s3);
  DriveServer drive(s3);
  const std::string bucket = bucket_name("settings-");
  // Getters take the bucket as a path with a leading slash; setters and createBucket take the bare
  // name.
  const std::string id = "/" + bucket;
  // The policy's resource names this test's bucket, which is built at run time.
  const std::string policy =
      R"({"Version":"2012-10-17","Statement":[{"Sid":"read","Effect":"Allow","Principal":"*",)"
      R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket + R"(/*"}]})";
  const std::string cors =
      R"(<CORSConfiguration><CORSRule><AllowedOrigin>https://example.org</AllowedOrigin>)"
      R"(<AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>)";
  const std::string lifecycle =
      R"(<LifecycleConfiguration><Rule><ID>old-logs</ID><Filter><Prefix>logs/</Prefix></Filter>)"
      R"(<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule></LifecycleConfiguration>)";
  constexpr char kSuccess[] = R"({"status":"success"})";
  struct Case {
    json request;
    std::string expect;  // a text the reply contains
  };
  // Cases run in order: the bucket is created first, each get follows the set it reads back, and
  // the last case asks about a bucket never created.
  const std::vector<Case> cases = {
      {{{"command", "createBucket"}, {"name", bucket}, {"region", "us-east-1"}}, kSuccess},
      {{{"command", "setBucketPolicy"}, {"identifier", bucket}, {"policy", policy}}, kSuccess},
      {{{"command", "getBucketPolicy"}, {"identifier", id}}, "s3:GetObject"},
      {{{"command", "setBucketCORS"}, {"identifier", bucket}, {"cors", cors}}, kSuccess},
      {{{"command", "getBucketCORS"}, {"identifier", id}}, "https://example.org"},
      {{{"command", "setBucketLifecycle"}, {"identifier", bucket}, {"lifecycle", lifecycle}}, kSuccess},
      {{{"command", "getBucketLifecycle"}, {"identifier", id}}, "old-logs"},
      {{{"command", "setBucketVersioning"}, {"identifier", bucket}, {"enable", true}}, kSuccess},
      {{{"command", "getBucketVersioning"}, {"identifier", id}}, "Enabled"},
      {{{"command", "setBucketEncryption"}, {"identifier", bucket}, {"encryptionType", "AES256"},
        {"encryptionKeyID", ""}},
       kSuccess},
      {{{"command", "getBucketEncryption"}, {"identifier", id}}, "AES256"},
      {{{"command", "getBucketLogging"}, {"identifier", id}}, "BucketLoggingStatus"},
      {{{"command", "getBucketPolicy"}, {"identifier", "/" + bucket_name("missing-")}}, "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Uses find rather than equality, since a get reply carries the whole setting; SCOPED_TRACE
    // names the failing request.
    EXPECT_NE(drive.app->call(c.request).find(c.expect), std::string::npos);
  }
  // After createBucket, the listing must still parse as a JSON array.
  const json list = json::parse(drive.app->call({{"command", "getBuckets"}}));
  ASSERT_TRUE(list.is_array());
}

// A listing's storage classes are shown, and are no offline pins: nothing is fetched for them.
TEST(StorageClassServerTest, InfrequentAccessObjectsAreShownAndNotFetched) {
  if (!peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = bucket_name("classes-");
  // The CLI talks to moto with the "testing" credentials; only the exit status is kept.
  auto aws = [](const std::vector<std::string>& args) { return aws_cli("moto", "testing", args).status; };
  ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}), 0);
  TempDir files("classes");
  write_file(files / "body", "contents");
  // The objects are written with the CLI before the drive starts, each with its own storage class.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"standard.txt", "STANDARD"}, {"ia.txt", "STANDARD_IA"}, {"onezone.txt", "ONEZONE_IA"}, {"cold.txt", "GLACIER"}};
  for (const auto& [key, storage_class] : objects) {
    ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", key, "--storage-class", storage_class, "--body",
                   (files / "body").string()}),
              0);
  }
  auto* s3 = s3_drive(peer_url("moto") + "/", "testing", "testing").release();
  keep(s3);
  DriveServer drive(s3);
  // Enumeration goes through a second client on the extension's port name, with a 60 s limit per
  // listing.
  auto extension = std::make_unique<ProtocolClient>(drive.engine_id, "fmclient");
  auto list = [&](const std::string& id) {
    return json::parse(extension->call({{"command", "enumerateItemsJSON"}, {"identifier", id}}, std::chrono::seconds(60)));
  };
  std::string bucket_id;
  // Listing "0" gives the top level, where each bucket is an entry; the bucket's itemID is then
  // listed.
  for (const json& entry : list("0")) {
    if (entry.at("name") == bucket) bucket_id = entry.at("itemID");
  }
  ASSERT_FALSE(bucket_id.empty());
  const json listed = list(bucket_id);
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::map<std::string, int> glacier;
  for (const json& entry : listed) glacier[entry.at("name")] = entry.at("glacier").get<int>();
  // Every object's glacier value is compared as a whole map, so a missing or extra object fails
  // too.
  EXPECT_EQ(glacier, (std::map<std::string, int>{{"cold.txt", 4}, {"ia.txt", 1}, {"onezone.txt", 3}, {"standard.txt", 0}}));
  // Nothing is waiting to be fetched, until the user pins an item.
  EXPECT_EQ(drive.store->get_next_ready_count(), 0);
  // An empty path from get_next_ready means nothing is queued.
  EXPECT_EQ(drive.store->get_next_ready().first, "");
  const std::string ia = "/" + bucket + "/ia.txt";
  // The row is read straight from the store's FILES table by path.
  auto [found, row] = drive.store->get(ia, "FILES");
  ASSERT_TRUE(found);
  EXPECT_EQ(row.sync_state, 0);
  // The row's storage_class matches the glacier value the listing showed for ia.txt.
  EXPECT_EQ(row.storage_class, 1);
  // Pinning the item puts it on the fetch queue.
  drive.store->setSyncState(ia, true);
  EXPECT_EQ(drive.store->get_next_ready().first, ia);
  // Pinning leaves the storage class as it was.
  EXPECT_EQ(drive.store->get(ia, "FILES").second.storage_class, 1);
  // Released into keep so its port is never closed by a destructor after the test.
  keep(extension.release());
}

}  // namespace
}  // namespace fmtest
