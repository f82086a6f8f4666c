// The drive message server of an S3 drive started as the application starts it, against s3rver
// on loopback, driven by a client of the protocol; what reaches the store is checked with awscli.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "engine/fmfs_lib.h"
#include "engine_harness.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "protocol_client.h"
#include "support/sqlite_reader.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// s3rver's fixed credentials.
constexpr char kKeyId[] = "S3RVER";
// Passed as the drive's secret at start and written back to the keyring after a test has stored a
// wrong one.
constexpr char kSecret[] = "S3RVER";

// Deterministic test bytes: byte i is (i*13 + seed) mod 251, so for seed 1 the bytes run 1, 14, 27
// and the sequence repeats every 251 bytes; a different seed shifts it, so two blobs of one size
// differ.
std::string pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251);
  return data;
}

std::vector<std::string> sql(const fs::path& db, const std::string& text) { return fmtest::query(db, text); }

// Each test gets its own bucket on s3rver and its own drive record with a fresh id, started as the
// application starts a drive.
class S3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the drive starts; TearDown waits for invalidations_expected more port
    // invalidations counted from here.
    invalidations_base = fm::Boldsync::ports_invalidated.load(std::memory_order_acquire);
    host = peer_url("s3rver");
    // One suffix names both the bucket and the drive, tying the two together for a run.
    const std::string suffix = bucket_name("");
    bucket = "server-" + suffix;
    ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket}).status, 0);

    // The random tail makes each run's engine id, and so the database folder derived from it, new.
    engine_id = "5E3A0C1D-0000-4000-8000-" + fm::random_string(12);
    name = "Drive " + suffix;
    // The record carries only the key id; the secret is handed to start_drive separately.
    json record = {{"name", name},         {"id", name},           {"stable_id", engine_id},
                   {"type", "s3"},         {"host", host},         {"username", kKeyId},
                   {"remotePath", bucket}, {"enabled", true}};
    ASSERT_TRUE(engine::start_drive(record, kSecret));
    // Two clients under different names: fmclient stands for the extension and fmuiclient for the
    // application, which alone is answered engine-control commands such as status and shutdown.
    extension = std::make_unique<ProtocolClient>(engine_id, "fmclient");
    app = std::make_unique<ProtocolClient>(engine_id, "fmuiclient");
    // The drive's database, read directly by the tests to check REMOTE, FILES and LOCAL.
    db = fm::folders::application_support() / ("s3-" + engine_id) / "fmfs_files.db";
  }

  void TearDown() override {
    // Stopped first, so the clients released below outlive the server.
    stop_drive();
    // The clients stay, so the server sees no port go after the test; its own port's
    // invalidation has run before the test ends, so nothing writes to the log as the process ends.
    engine::keep(extension.release());
    engine::keep(app.release());
    engine::wait_for_invalidations(invalidations_base, invalidations_expected);
  }

  // Stops the drive as the application does; true once its instance has finished.
  bool stop_drive() {
    // A null flag means no drive of this name is registered; an already finished one needs no
    // shutdown and counts as stopped.
    auto flag = fm::quit_flag(name);
    if (!flag || flag->state.load() == fm::QuitFlag::kFinished) return flag != nullptr;
    // Each shutdown sent here adds one expected port invalidation for TearDown to wait for.
    shutdownDrive(name.c_str());
    ++invalidations_expected;
    return engine::wait_for_state(*flag, fm::QuitFlag::kFinished);
  }

  static RunResult aws(const std::vector<std::string>& args) { return aws_cli("s3rver", kKeyId, args); }
  // put-object reads its body from a file, so the bytes go through a temporary one first.
  void put(const std::string& key, const std::string& data) {
    TempDir staging("put");
    write_file(staging / "body", data);
    ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket, "--key", key, "--body",
                   (staging / "body").string()})
                  .status,
              0);
  }
  // Returns "<missing>" when the object cannot be fetched, a text none of the tests stores.
  std::string get(const std::string& key) {
    TempDir staging("get");
    if (aws({"s3api", "get-object", "--bucket", bucket, "--key", key, (staging / "out").string()})
            .status != 0) {
      return "<missing>";
    }
    return read_file(staging / "out");
  }
  // Parsed without exceptions: any reply that is not a JSON array yields an empty list; keys are
  // sorted so they compare against fixed vectors.
  std::vector<std::string> keys() {
    RunResult r = aws({"s3api", "list-objects", "--bucket", bucket, "--query", "Contents[].Key",
                       "--output", "json"});
    std::vector<std::string> out;
    json list = json::parse(r.out, nullptr, false);
    if (list.is_array()) {
      for (const auto& k : list) out.push_back(k.get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The reply is parsed strictly, so a reply that is not JSON throws.
  json list(const std::string& id) {
    return json::parse(extension->call({{"command", "enumerateItemsJSON"}, {"identifier", id}}));
  }
  // The listing entry of the name in a listing.
  static json entry(const json& listing, const std::string& entry_name) {
    return engine::listing_entry(listing, entry_name);
  }
  std::string item(const std::string& id) {
    return extension->call({{"command", "itemForIdentifier"}, {"identifier", id}});
  }
  // Lists the top folder, "docs" and "docs/sub" as the extension does on its way down before it
  // acts on items there: the entries of docs and sub and the listing of docs.
  struct DocsListed {
    json docs, inside, sub;
  };
  // Each listing records its rows in the store, which later requests on docs, sub or their
  // contents need in order to know the ids.
  DocsListed list_docs_and_sub() {
    DocsListed listed;
    listed.docs = entry(list("0"), "docs");
    listed.inside = list(listed.docs["itemID"]);
    listed.sub = entry(listed.inside, "sub");
    // The listing of sub is dropped; only the rows it records matter.
    list(listed.sub["itemID"]);
    return listed;
  }

  std::string host, bucket, engine_id, name;
  // Ports invalidated before SetUp started the drive.
  int invalidations_base = 0;
  // Raised once for each shutdown a test or stop_drive sends.
  int invalidations_expected = 0;
  fs::path db;
  std::unique_ptr<ProtocolClient> extension, app;
};

TEST_F(S3ServerTest, ListingsLookupsAndRemoteDeletions) {
  put("docs/a.txt", "alpha");
  put("docs/sub/deep.txt", "deep");
  put("top.txt", "top");

  // S3 holds only keys; the root shows the folder docs, made from the key prefix, and the file
  // top.txt.
  const json root = list("0");
  ASSERT_EQ(root.size(), 2u) << root;
  const json docs = entry(root, "docs");
  const json top = entry(root, "top.txt");
  ASSERT_TRUE(docs.is_object() && top.is_object()) << root;
  // Item ids are 32 characters, not paths.
  EXPECT_EQ(docs["itemID"].get<std::string>().size(), 32u);
  EXPECT_EQ(docs["folder"], 1);
  EXPECT_EQ(docs["parentID"], "0");
  // Fields the service decides (itemID, mtime, permissions) are taken from the reply itself, so
  // only the fixed ones are really checked.
  json expected_top = {{"folder", 0},      {"glacier", 0},  {"itemID", top["itemID"]},
                       {"mtime", top["mtime"]}, {"name", "top.txt"}, {"parentID", "0"},
                       {"permissions", top["permissions"]}, {"size", 3}};
  EXPECT_EQ(top, expected_top);
  // The mtime comes from the service's clock, not a fixed value.
  EXPECT_GT(top["mtime"].get<int64_t>(), 1600000000);

  const json inside = list(docs["itemID"]);
  ASSERT_EQ(inside.size(), 2u) << inside;
  const json a = entry(inside, "a.txt");
  EXPECT_EQ(a["parentID"], docs["itemID"]);
  EXPECT_EQ(a["size"], 5);
  EXPECT_TRUE(entry(inside, "sub").is_object());
  // docs/sub/deep.txt has no row because sub has not been listed yet.
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(sql(db, std::string("select path from ") + table + " where path != '' order by path"),
              (std::vector<std::string>{"/docs", "/docs/a.txt", "/docs/sub", "/top.txt"}))
        << table;
  }
  // A lookup answers the listing entry plus its path; comparing dumps checks key order too.
  json full = a;
  full["path"] = "/docs/a.txt";
  EXPECT_EQ(item(a["itemID"]), full.dump());

  // Deleted behind the drive's back: gone at the next listing, reported once.
  ASSERT_EQ(aws({"s3api", "delete-object", "--bucket", bucket, "--key", "top.txt"}).status, 0);
  // The object deleted behind the drive's back vanishes from the next root listing.
  EXPECT_EQ(list("0").size(), 1u);
  EXPECT_EQ(item(top["itemID"]), "{}");
  const auto deleted = [&] {
    return extension->call({{"command", "enumerateDeletedJSON"}, {"identifier", "0"}});
  };
  EXPECT_EQ(deleted(), json::array({top["itemID"]}).dump());
  EXPECT_EQ(deleted(), "[]");
}

TEST_F(S3ServerTest, FetchWritesTheObjectInBlocks) {
  // One byte over 1280000: with progress every 640000 bytes, 640000/1280001 truncates to 49
  // percent and 1280000/1280001 to 99, and the last byte adds no further progress reply.
  const std::string data = pattern(1280001, 1);
  put("docs/big.bin", data);
  put("docs/gone.bin", "soon gone");
  const json docs = entry(list("0"), "docs");
  const json inside = list(docs["itemID"]);
  TempDir to("fetch");

  // Sent rather than called so that the request id is at hand for collecting its progress replies.
  const int32_t id = extension->send({{"command", "fetchItem"},
                                      {"identifier", entry(inside, "big.bin")["itemID"]},
                                      {"toFolder", to.path().string()}});
  const json reply = json::parse(extension->wait_final(id, 60s).value_or("null"));
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["item"]["path"], "/docs/big.bin");
  // The object is written under toFolder at its own path, docs/big.bin.
  EXPECT_EQ(read_file(to.path() / "docs" / "big.bin"), data);
  std::this_thread::sleep_for(200ms);
  std::vector<std::pair<int, int64_t>> progress;
  for (const std::string& r : extension->replies(id)) {
    if (ProtocolClient::is_progress(r)) {
      const json p = json::parse(r);
      EXPECT_EQ(p["path"], "/docs/big.bin");
      progress.emplace_back(p["progressPercentage"], p["receivedBytes"]);
    }
  }
  // Sorted by percentage before being compared with the two expected steps.
  std::sort(progress.begin(), progress.end());
  EXPECT_EQ(progress, (std::vector<std::pair<int, int64_t>>{{49, 640000}, {99, 1280000}}));

  // A composed and a decomposed spelling of one name are two objects, each fetched as itself.
  const std::string composed = "caf\xC3\xA9.txt", decomposed = "cafe\xCC\x81.txt";
  // Both names are stored as separate keys and must be listed as two entries.
  put("docs/" + composed, "composed");
  put("docs/" + decomposed, "the decomposed one");
  const json odd = list(docs["itemID"]);
  for (const auto& [name, data] : {std::pair{composed, "composed"}, std::pair{decomposed, "the decomposed one"}}) {
    const json fetched = json::parse(extension->call(
        {{"command", "fetchItem"}, {"identifier", entry(odd, name)["itemID"]}, {"toFolder", to.path().string()}}, 60s));
    EXPECT_EQ(fetched["status"], "success") << name;
    EXPECT_EQ(read_file(to.path() / "docs" / name), data) << name;
  }

  // gone.bin is removed from the service after the listing, so the drive still has its id.
  ASSERT_EQ(aws({"s3api", "delete-object", "--bucket", bucket, "--key", "docs/gone.bin"}).status, 0);
  const json failed = json::parse(extension->call({{"command", "fetchItem"},
                                                   {"identifier", entry(inside, "gone.bin")["itemID"]},
                                                   {"toFolder", to.path().string()}},
                                                  60s));
  // A fetch of an object that is gone fails without retry.
  EXPECT_EQ(failed["status"], "failure_no_retry");
  std::vector<std::string> written;
  // Every entry under toFolder is collected relative to it and compared sorted.
  for (const auto& e : fs::recursive_directory_iterator(to.path())) {
    written.push_back(e.path().lexically_relative(to.path()).string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"docs", "docs/big.bin", "docs/cafe\xCC\x81.txt", "docs/caf\xC3\xA9.txt",
                                              "docs/gone.bin"}));
}

TEST_F(S3ServerTest, UploadRenameAndMove) {
  put("docs/sub/deep.txt", "deep");
  put("docs/sub/more/deeper.txt", "deeper");
  put("docs/old.txt", "old");
  const auto [docs, inside, sub] = list_docs_and_sub();

  TempDir staging("staging");
  // 3 MiB of patterned bytes for the upload.
  const std::string data = pattern(3 * 1024 * 1024, 2);
  write_file(staging / "new.bin", data);
  const json uploaded = json::parse(extension->call({{"command", "uploadItemAtPath"},
                                                     {"path", (staging / "new.bin").string()},
                                                     {"parentID", docs["itemID"]},
                                                     {"name", "new.bin"},
                                                     {"mtime", "0"}},
                                                    60s));
  // The object's bytes on the service match the staged file exactly.
  EXPECT_EQ(get("docs/new.bin"), data);
  // The item's id is no path (it would go stale at the first rename) and the one that
  // listings give it.
  const std::string new_id = uploaded["itemID"];
  EXPECT_EQ(new_id.size(), 32u);
  EXPECT_EQ(uploaded["path"], "/docs/new.bin");
  EXPECT_EQ(uploaded["size"], static_cast<int64_t>(data.size()));
  // Joining id and operation checks both at once: the row exists in each table with the returned
  // id and an empty operation.
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(sql(db, std::string("select id || ' ' || operation from ") + table +
                          " where path = '/docs/new.bin'"),
              (std::vector<std::string>{new_id + " "}))
        << table;
  }
  // A later listing gives the uploaded file the id its upload returned.
  EXPECT_EQ(entry(list(docs["itemID"]), "new.bin")["itemID"], new_id);
  // The application can turn that id back into a path.
  EXPECT_EQ(app->call({{"command", "pathForIdentifier"}, {"identifier", new_id}}), "/docs/new.bin");

  // Sends updateItem with a numeric mtime and the given new parent and name, waiting up to 60
  // seconds.
  const auto update = [&](const json& id, const json& parent, const std::string& to) {
    return json::parse(extension->call({{"command", "updateItem"},
                                        {"identifier", id},
                                        {"parentID", parent},
                                        {"name", to},
                                        {"mtime", 1700000000}},
                                       60s));
  };
  // A rename within docs.
  EXPECT_EQ(update(entry(inside, "old.txt")["itemID"], docs["itemID"], "renamed.txt")["path"],
            "/docs/renamed.txt");
  // sub is moved to the root under the name moved, using the provider's root container name as the
  // parent; every key below it moves too, even under more, which the drive never listed.
  EXPECT_EQ(update(entry(inside, "sub")["itemID"], "NSFileProviderRootContainerItemIdentifier",
                   "moved")["path"],
            "/moved");
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs/new.bin", "docs/renamed.txt", "moved/deep.txt",
                                              "moved/more/deeper.txt"}));
  EXPECT_EQ(get("moved/more/deeper.txt"), "deeper");
  EXPECT_EQ(json::parse(item(new_id))["path"], "/docs/new.bin");
  // A rename keeps the item's id; only its path changes.
  EXPECT_EQ(update(new_id, docs["itemID"], "newer.bin")["itemID"], new_id);
  EXPECT_EQ(json::parse(item(new_id))["path"], "/docs/newer.bin");
  EXPECT_EQ(get("docs/newer.bin"), data);
  // /moved/more/deeper.txt has no row because more was never listed.
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(sql(db, std::string("select path from ") + table +
                          " where path != '' and path != '/docs/newer.bin' order by path"),
              (std::vector<std::string>{"/docs", "/docs/renamed.txt", "/moved", "/moved/deep.txt",
                                        "/moved/more"}))
        << table;
  }
}

// Uploads sent back to back on one connection, as the extension hands over new files, run side
// by side; a request behind an upload that touches its item (the same name again, a rename of
// the file or of its folder, a deletion) acts only once that upload has ended.
TEST_F(S3ServerTest, UploadsInFlightAndTheRequestsBehindThem) {
  put("docs/replaced.txt", "before");
  put("docs/dropped.txt", "before");
  put("docs/sub/kept.txt", "kept");
  const auto [docs, inside, sub] = list_docs_and_sub();

  TempDir staging("staging");
  // Built alongside the requests, so the final bucket can be compared with it key by key in both
  // directions.
  std::map<std::string, std::string> expected;  // key on the service -> bytes
  std::vector<int32_t> uploads;
  const auto upload = [&](const std::string& file, const std::string& data, const json& parent,
                          const std::string& upload_name) {
    write_file(staging / file, data);
    uploads.push_back(extension->send({{"command", "uploadItemAtPath"},
                                       {"path", (staging / file).string()},
                                       {"parentID", parent},
                                       {"name", upload_name},
                                       {"mtime", "0"}}));
  };
  // Many new files, a few of them large enough to take a while, into the top folder and sub.
  for (int i = 0; i < 40; ++i) {
    const std::string n = "f" + std::to_string(i) + ".bin";
    // For i of 0, 10, 20 and 30 the file is 700 KiB; the rest are 100 + i bytes, so a few slow
    // uploads sit among quick ones.
    const std::string data = pattern(i % 10 == 0 ? 700 * 1024 : 100 + static_cast<size_t>(i), i);
    upload("top-" + n, data, "0", n);
    expected[n] = data;
    // The same bytes go into sub, which is moved later, so they are expected under moved/.
    upload("sub-" + n, data, sub["itemID"], n);
    expected["moved/" + n] = data;
  }
  // The same name twice: the later bytes win.
  upload("twice-1", pattern(600 * 1024, 1), docs["itemID"], "twice.bin");
  // Sent right behind the 600 KiB upload of the same name; only "second" must remain.
  upload("twice-2", "second", docs["itemID"], "twice.bin");
  expected["docs/twice.bin"] = "second";
  // New bytes for a file, then at once a rename of it; new bytes, then at once a deletion.
  upload("replaced", pattern(800 * 1024, 3), docs["itemID"], "replaced.txt");
  // The rename is sent at once behind the new bytes, so it must wait for that upload and carry the
  // new contents to renamed.txt.
  const int32_t renamed = extension->send({{"command", "updateItem"},
                                           {"identifier", entry(inside, "replaced.txt")["itemID"]},
                                           {"parentID", docs["itemID"]},
                                           {"name", "renamed.txt"},
                                           {"mtime", 1700000000}});
  expected["docs/renamed.txt"] = pattern(800 * 1024, 3);
  upload("dropped", pattern(800 * 1024, 4), docs["itemID"], "dropped.txt");
  // The deletion must act after the upload of dropped.txt has ended, so neither the old nor the
  // new bytes remain.
  const int32_t deleted = extension->send(
      {{"command", "deleteItem"}, {"identifier", entry(inside, "dropped.txt")["itemID"]}, {"recursive", "true"}});
  // The folder of uploads still on their way, moved behind them.
  const int32_t moved = extension->send({{"command", "updateItem"},
                                         {"identifier", sub["itemID"]},
                                         {"parentID", "0"},
                                         {"name", "moved"},
                                         {"mtime", 1700000000}});
  // The file that was already in sub moves with it.
  expected["moved/kept.txt"] = "kept";

  // Every upload must end with a reply that carries an itemID.
  for (int32_t id : uploads) {
    const json reply = json::parse(extension->wait_final(id, 120s).value_or("null"));
    EXPECT_TRUE(reply.is_object() && reply.contains("itemID")) << id << ": " << reply.dump();
  }
  EXPECT_EQ(json::parse(extension->wait_final(renamed, 120s).value_or("null"))["path"], "/docs/renamed.txt");
  EXPECT_EQ(extension->wait_final(deleted, 120s), "ok");
  EXPECT_EQ(json::parse(extension->wait_final(moved, 120s).value_or("null"))["path"], "/moved");

  // The whole bucket, fetched in one go: every key and its bytes.
  TempDir fetched("fetched");
  // The whole bucket is copied down in one go, so key and bytes are checked together.
  ASSERT_EQ(aws({"s3", "cp", "--recursive", "--quiet", "s3://" + bucket, fetched.path().string()}).status, 0);
  std::map<std::string, std::string> held;
  for (const auto& e : fs::recursive_directory_iterator(fetched.path())) {
    if (e.is_regular_file()) held[e.path().lexically_relative(fetched.path()).string()] = read_file(e.path());
  }
  // The size check plus both loops require the bucket to hold exactly the expected keys with
  // exactly their bytes.
  EXPECT_EQ(held.size(), expected.size());
  for (const auto& [key, data] : expected) {
    EXPECT_TRUE(held.count(key) && held[key] == data) << key;
  }
  for (const auto& [key, data] : held) EXPECT_TRUE(expected.count(key)) << "unexpected " << key;
  // Every file is settled in the store where the service has it; nothing is left pending.
  EXPECT_EQ(sql(db, "select count(*) from LOCAL where operation != ''"), (std::vector<std::string>{"0"}));
  // 41 files under /moved: the 40 uploads into sub plus kept.txt.
  EXPECT_EQ(sql(db, "select count(*) from FILES where path like '/moved/%' and isdir = 0"),
            (std::vector<std::string>{"41"}));
  // Only the renamed file and twice.bin remain under docs; replaced.txt was renamed and
  // dropped.txt deleted.
  EXPECT_EQ(sql(db, "select path from FILES where path like '/docs/%' order by path"),
            (std::vector<std::string>{"/docs/renamed.txt", "/docs/twice.bin"}));
  EXPECT_EQ(sql(db, "select count(*) from FILES where path like '/docs/sub%' or path like '%dropped%'"),
            (std::vector<std::string>{"0"}));
}

TEST_F(S3ServerTest, TheRootIsNeverDeletedAndAnUnknownItemIsNotFound) {
  put("docs/a.txt", "a");
  put("keep.txt", "k");
  list("0");
  // Every name of the drive's root, with and without "recursive": refused, and nothing goes.
  for (const char* root : {"0", "root", "NSFileProviderRootContainerItemIdentifier", ""}) {
    for (const char* flag : {"true", "false"}) {
      EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", root}, {"recursive", flag}}, 60s),
                "error")
          << "\"" << root << "\" recursive " << flag;
    }
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs/a.txt", "keep.txt"}));
  // The bucket itself must survive every refused attempt.
  EXPECT_EQ(aws({"s3api", "head-bucket", "--bucket", bucket}).status, 0);
  // FILES keeps its root row, whose path is empty; /docs/a.txt has no row because docs was never
  // listed.
  EXPECT_EQ(sql(db, "select path from FILES order by path"), (std::vector<std::string>{"", "/docs", "/keep.txt"}));

  // An id the drive does not know answers not_found, and nothing is deleted.
  EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", "no-such-item"}, {"recursive", "true"}}, 60s),
            "not_found");
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs/a.txt", "keep.txt"}));
}

TEST_F(S3ServerTest, DeletionsAnswerTheirOutcome) {
  put("docs/a.txt", "a");
  put("docs/sub/b.txt", "b");
  put("keep.txt", "k");
  const json root = list("0");
  // A recursive deletion of docs removes every key below it.
  EXPECT_EQ(extension->call({{"command", "deleteItem"},
                             {"identifier", entry(root, "docs")["itemID"]},
                             {"recursive", "true"}},
                            60s),
            "ok");
  EXPECT_EQ(keys(), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(sql(db, "select path from FILES where path != ''"), (std::vector<std::string>{"/keep.txt"}));

  // Storing a wrong secret needs the test keyring on the session bus; without it the rest of the
  // test is skipped.
  if (!have_session_bus()) GTEST_SKIP() << "a refused deletion needs the test keyring";
  // The service refuses requests signed with a wrong secret. The drive reads its secret again
  // after a failed request (here: moving an object that is gone).
  put("gone.txt", "g");
  const json gone = entry(list("0"), "gone.txt");
  ASSERT_EQ(aws({"s3api", "delete-object", "--bucket", bucket, "--key", "gone.txt"}).status, 0);
  // The wrong secret sits in the keyring, but the drive keeps using the one it has until a request
  // fails.
  fm::keychain::store(host, kKeyId, "wrong-secret");
  // Moving the deleted object fails, which makes the drive read its secret again and so pick up
  // the wrong one.
  extension->call({{"command", "updateItem"},
                   {"identifier", gone["itemID"]},
                   {"parentID", "0"},
                   {"name", "x.txt"},
                   {"mtime", 0}},
                  60s);
  // Signed with the wrong secret, the deletion is refused and answered "error".
  EXPECT_EQ(extension->call({{"command", "deleteItem"},
                             {"identifier", entry(root, "keep.txt")["itemID"]},
                             {"recursive", "true"}},
                            60s),
            "error");
  EXPECT_EQ(get("keep.txt"), "k");
  EXPECT_EQ(sql(db, "select path from FILES where path = '/keep.txt'"),
            (std::vector<std::string>{"/keep.txt"}));
  // The right secret goes back into the keyring.
  fm::keychain::store(host, kKeyId, kSecret);
}

TEST_F(S3ServerTest, RefusedRequestsAnswerAnErrorAndChangeNothing) {
  put("docs/a.txt", "alpha");
  const json docs = entry(list("0"), "docs");
  const json a = entry(list(docs["itemID"]), "a.txt");
  TempDir staging("staging");
  write_file(staging / "f.txt", "payload");
  const auto upload = [&](const json& parent, const std::string& name) {
    return extension->call({{"command", "uploadItemAtPath"},
                            {"path", (staging / "f.txt").string()},
                            {"parentID", parent},
                            {"name", name},
                            {"mtime", "0"}},
                           60s);
  };
  // A folder the drive does not know, and names that are not one path component.
  EXPECT_EQ(upload("no-such-folder", "f.txt"), "{}");
  // Names that are not a single path component, including one with an embedded NUL whose length is
  // set explicitly, are refused.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "x/y", "../escape", std::string("nul\0cut", 7)}) {
    EXPECT_EQ(upload(docs["itemID"], bad), "{}") << bad;
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(sql(db, "select count(*) from LOCAL where path like '%f.txt%' or path like '%nul%' or "
                    "path like '%escape%'"),
            (std::vector<std::string>{"0"}));
  // A rename to a name containing "../" is refused: the reply keeps the old path.
  EXPECT_EQ(json::parse(extension->call({{"command", "updateItem"},
                                         {"identifier", a["itemID"]},
                                         {"parentID", docs["itemID"]},
                                         {"name", "../up.txt"},
                                         {"mtime", 0}},
                                        60s))["path"],
            "/docs/a.txt");

  // A listing of an id the drive does not know is no listing of the top folder.
  EXPECT_EQ(extension->call({{"command", "enumerateItemsJSON"}, {"identifier", "no-such-id"}}), "{}");

  // A folder with contents goes only when the deletion asks for them (text or boolean).
  for (const json& flag : {json("false"), json(false)}) {
    EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", docs["itemID"]}, {"recursive", flag}},
                              60s),
              "error");
  }
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs/a.txt"}));
  // Once its only file is gone, the folder goes without recursive.
  EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", a["itemID"]}, {"recursive", "false"}},
                            60s),
            "ok");
  EXPECT_EQ(extension->call({{"command", "deleteItem"}, {"identifier", docs["itemID"]}, {"recursive", "false"}},
                            60s),
            "ok");
  EXPECT_TRUE(keys().empty());

  // A download folder that is not absolute would be resolved against the engine's own folder.
  put("b.txt", "bee");
  const json b = entry(list("0"), "b.txt");
  // A relative toFolder is refused before anything is written.
  const json fetched = json::parse(extension->call(
      {{"command", "fetchItem"}, {"identifier", b["itemID"]}, {"toFolder", "relative/folder"}}, 60s));
  EXPECT_EQ(fetched["status"], "failure_no_retry");
  // Nothing was created in the test's working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST_F(S3ServerTest, ShutdownStopsTheDrive) {
  auto flag = fm::quit_flag(name);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(app->call({{"command", "shutdown"}}), "ok");
  ++invalidations_expected;
  EXPECT_TRUE(engine::wait_for_state(*flag, fm::QuitFlag::kFinished));
  // Waits for the port's invalidation to reach the application client before checking the port.
  for (int i = 0; i < 200 && !app->server_invalidated(); ++i) std::this_thread::sleep_for(10ms);
  // Once the drive has stopped, its port can no longer be reached by name.
  EXPECT_EQ(fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id)), nullptr);
}

TEST_F(S3ServerTest, ServingThroughBadRequestsAndStopping) {
  // Four kinds of bad request, alternating between the two clients, 200 in all.
  for (int i = 0; i < 200; ++i) {
    const std::string request = i % 4 == 0   ? "deletedItemIDs:1 2 3"
                                : i % 4 == 1 ? "{\"command\":\"deleteItem\",\"identifier\":5}"
                                : i % 4 == 2 ? "{\"command\":\"fetchItem\",\"identifier\":\"0\"}"
                                             : "{\"command\":\"itemForIdentifier\",\"identifier\":[]}";
    (i % 2 ? app : extension)->send_raw(request);
  }
  EXPECT_EQ(app->call({{"command", "status"}}), "active");
  EXPECT_EQ(extension->call({{"command", "itemForIdentifier"}, {"identifier", "none"}}), "{}");
  // Only the two valid requests were answered; every bad one got nothing.
  EXPECT_EQ(app->reply_count(), 1u);
  EXPECT_EQ(extension->reply_count(), 1u);

  // The drive still stops cleanly after the bad requests.
  EXPECT_TRUE(stop_drive());
  for (int i = 0; i < 200 && !extension->server_invalidated(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(extension->server_invalidated());
  EXPECT_EQ(fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id)), nullptr);
}

}  // namespace
}  // namespace fmtest
