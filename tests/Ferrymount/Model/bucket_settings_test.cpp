// Reading and applying a selected bucket's settings through the store: against a stand-in engine
// for the replies the service can give, and end to end through the real engine on moto_server.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Store.h"
#include "bucket_fixture.h"
#include "engine_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace {

using namespace ferrymount;
using nlohmann::json;

// Runs the event loop until `f` holds or `limitMs` passes; the last answer of `f`.
template <typename F>
bool settle(F f, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Checked once more after the loop so that a condition that turned true during the last 20 ms
  // slice still counts.
  return f();
}

// Upper-case UUID without braces; startWith derives the drive's id from it by lower-casing it and
// dropping the dashes.
QString newEngineId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// A fresh start with one S3 drive bound to `bucket`, served by the engine `engineId`.
void startWith(const QString& engineId, const std::string& bucket, const std::string& host = "https://s3.example.test") {
  // One s3 favorite: stable_id carries the engine id as given, and the bucket goes in remotePath.
  const json list = json::array({{{"name", "Work S3"},
                                  {"type", "s3"},
                                  {"stable_id", engineId.toStdString()},
                                  {"id", engineId.toLower().remove('-').toStdString()},
                                  {"host", host},
                                  {"username", "testing"},
                                  {"remotePath", bucket},
                                  {"port", ""}}});
  AppFolders::setupApplicationSupport();
  // Overwrites any favorites file left by an earlier test, so each test starts with exactly this
  // one drive.
  std::ofstream(AppFolders::favoritesFile()) << list.dump();
  // Removing the conf file drops preferences stored by an earlier run.
  std::filesystem::remove(fm::folders::config() / "Ferrymount.conf");
}

// Selects the drive's bucket as picking the drive does.
void selectBucket(Store& store) {
  bool fetched = false;
  store.fetchBuckets([&](const QString&) { fetched = true; });
  ASSERT_TRUE(settle([&] { return fetched; }));
  // A selected bucket is given a clean copy, which the change tests need for tracking edits.
  ASSERT_TRUE(store.selectedBucket().cleanBucket);
}

class BucketSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { fmtest::becomeApplication(); }
};

// The replies cover success, the service's "not configured" errors, a refusal, the bare "error"
// text and an empty reply. replies.at throws for a command outside the table.
TEST_F(BucketSettingsTest, EachSettingIsReadOnceAndFailuresSaySo) {
  auto engine = fmtest::FakeEngine::make(newEngineId().toStdString());
  const std::map<std::string, std::string> replies = {
      {"getObjectMetadata", R"({"x-amz-bucket-region":"eu-west-1"})"},
      {"getBucketVersioning", "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"},
      {"getBucketEncryption", "<Error><Code>ServerSideEncryptionConfigurationNotFoundError</Code></Error>"},
      {"getBucketLogging", "error"},
      {"getBucketPolicy", R"({"Version":"2012-10-17"})"},
      {"getBucketCORS", ""},
      {"getBucketLifecycle", "<Error><Code>NoSuchLifecycleConfiguration</Code></Error>"},
      {"getACL", "<AccessControlPolicy><Owner><ID>o1</ID><DisplayName>me</DisplayName></Owner></AccessControlPolicy>"},
      {"getBucketReplication", "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"},
      {"getBucketAcceleration", "<AccelerateConfiguration/>"}};
  engine->setAnswer([&](const json& request) -> std::optional<std::string> {
    return replies.at(request.at("command").get<std::string>());
  });
  startWith(QString::fromStdString(engine->id()), "photos");
  Store store;
  selectBucket(store);

  std::map<BucketSetting, int> completions;
  std::map<BucketSetting, QString> failures;
  store.loadBucketSettings([&](BucketSetting setting, const QString& failure) {
    ++completions[setting];
    if (!failure.isEmpty()) failures[setting] = failure;
  });
  // Ten settings are read, and each one that completes adds one key to completions.
  ASSERT_TRUE(settle([&] { return completions.size() == 10; }));
  // Waits a further 200 ms on purpose, so that a second callback for any setting would push its
  // count above 1.
  settle([] { return false; }, 200);  // nothing completes twice
  for (const auto& [setting, count] : completions) EXPECT_EQ(count, 1) << settingTitle(setting).toStdString();

  // Read commands address the bucket as "/photos", in the order the settings are read.
  std::vector<std::string> commands;
  for (const std::string& text : engine->requests()) {
    const json request = json::parse(text);
    // Reads address the bucket by path, with the leading slash; set commands use the bare name.
    EXPECT_EQ(request.at("identifier"), "/photos");
    commands.push_back(request.at("command"));
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"getObjectMetadata", "getBucketVersioning", "getBucketEncryption",
                                                "getBucketLogging", "getBucketPolicy", "getBucketCORS",
                                                "getBucketLifecycle", "getACL", "getBucketReplication",
                                                "getBucketAcceleration"}));

  const Bucket& bucket = store.selectedBucket();
  EXPECT_EQ(bucket.friendlyRegion(), "Europe (Ireland) - eu-west-1");
  EXPECT_EQ(store.windowSubtitle(), "Europe (Ireland) - eu-west-1");
  EXPECT_EQ(bucket.versioningEnabled, VersioningType::enabled);
  EXPECT_EQ(bucket.encryptionEnabled, EncryptionType::none);
  // The policy JSON is re-indented with two spaces. Lifecycle's not-configured error reads as the
  // "No policy set" text, and an empty acceleration configuration reads as disabled.
  EXPECT_EQ(bucket.bucketPolicy, "{\n  \"Version\": \"2012-10-17\"\n}");
  EXPECT_EQ(bucket.lifecycle, "No policy set");
  EXPECT_EQ(bucket.owner.displayName, "me");
  EXPECT_EQ(bucket.accelerationEnabled, AccelerationType::disabled);
  // What could not be read keeps its "not known" state and is reported, not shown as a setting.
  EXPECT_EQ(bucket.loggingEnabled, LoggingType::loading);
  // Three reads fail: logging (the bare "error", so it stays loading), CORS (empty reply) and
  // replication (AccessDenied). The not-found codes for encryption and lifecycle are settings, not
  // failures.
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_TRUE(failures.count(BucketSetting::logging) && failures.count(BucketSetting::cors) &&
              failures.count(BucketSetting::replication));
  // A service error reads as its message followed by its code in parentheses.
  EXPECT_EQ(failures[BucketSetting::replication], "Access Denied (AccessDenied)");
  EXPECT_TRUE(store.bucketSettingsProblem().contains("Access Denied")) << store.bucketSettingsProblem().toStdString();
  // One line per cause: settings that failed for the same reason share it.
  std::set<QString> causes;
  for (const auto& [setting, why] : failures) {
    causes.insert(why);
    EXPECT_TRUE(store.bucketSettingsProblem().contains(settingTitle(setting))) << settingTitle(setting).toStdString();
  }
  // For example, if two of the three failures gave the same text, the problem has two lines, and
  // the shared line names both settings' titles.
  EXPECT_EQ(store.bucketSettingsProblem().split('\n').size(), static_cast<qsizetype>(causes.size()))
      << store.bucketSettingsProblem().toStdString();
  // A read fills in the clean copy as well, so nothing counts as edited.
  EXPECT_FALSE(bucket.dirty);
}

TEST_F(BucketSettingsTest, ChangesGoInOrderEachAnsweredOnceAndARefusalReverts) {
  auto engine = fmtest::FakeEngine::make(newEngineId().toStdString());
  // Every set command succeeds except CORS, which gets an error object whose message becomes the
  // failure.
  engine->setAnswer([](const json& request) -> std::optional<std::string> {
    if (request.at("command") == "setBucketCORS") {
      return R"({"code":"MalformedXML","message":"The XML you provided was not well-formed","status":"error"})";
    }
    return R"({"status":"success"})";
  });
  startWith(QString::fromStdString(engine->id()), "photos");
  Store store;
  selectBucket(store);

  // Nothing waiting still answers once.
  std::vector<Store::ApplyResult> results;
  auto record = [&](const Store::ApplyResult& r) { results.push_back(r); };
  // With nothing waiting, the callback still runs once, with an empty change and no request sent.
  store.applyChanges(record);
  ASSERT_TRUE(settle([&] { return results.size() == 1; }));
  EXPECT_FALSE(results[0].change);
  EXPECT_TRUE(engine->requests().empty());
  results.clear();

  // CORS is edited before versioning.
  store.editSelectedBucket([](Bucket& b) { b.cors = "<CORSConfiguration><CORSRule>"; });
  store.editSelectedBucket([](Bucket& b) { b.versioningEnabled = VersioningType::enabled; });
  ASSERT_TRUE(store.selectedBucket().dirty);
  store.applyChanges(record);
  ASSERT_TRUE(settle([&] { return results.size() == 2; }));
  settle([] { return false; }, 200);
  ASSERT_EQ(results.size(), 2u);
  // Answers complete in the order they arrive, which need not be the order they were sent in.
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return *a.change < *b.change; });
  // The requests show versioning sent first, so commands go in a fixed order rather than in edit
  // order. Sorting the results by change value puts versioning first as well.
  const std::vector<std::string> sent = engine->requests();
  ASSERT_EQ(sent.size(), 2u);
  // Set commands name the bucket without the leading slash.
  EXPECT_EQ(json::parse(sent[0]), (json{{"command", "setBucketVersioning"}, {"identifier", "photos"}, {"enable", true}}));
  EXPECT_EQ(json::parse(sent[1]).at("command"), "setBucketCORS");
  EXPECT_EQ(results[0].change, BucketChanges::versioning);
  EXPECT_TRUE(results[0].failure.isEmpty());
  EXPECT_EQ(results[1].change, BucketChanges::cors);
  EXPECT_EQ(results[1].failure, "The XML you provided was not well-formed");

  // The taken change stays; the refused one is undone, and nothing waits any more.
  const Bucket& bucket = store.selectedBucket();
  EXPECT_EQ(bucket.versioningEnabled, VersioningType::enabled);
  // An accepted change is copied into the clean copy.
  EXPECT_EQ(bucket.cleanBucket->versioningEnabled, VersioningType::enabled);
  // The refused CORS edit goes back to the clean copy's value, which is still the placeholder text
  // because CORS was never read.
  EXPECT_EQ(bucket.cors, "No policy set");
  EXPECT_FALSE(bucket.dirty);
  EXPECT_TRUE(bucket.bucketChanges.isEmpty());
  // The reverted bucket is still tracked.
  store.editSelectedBucket([](Bucket& b) { b.versioningEnabled = VersioningType::disabled; });
  // An edit made after the apply round is tracked again, so the bucket still has its clean copy.
  EXPECT_EQ(store.selectedBucket().bucketChanges, QList<BucketChanges>{BucketChanges::versioning});
}

TEST_F(BucketSettingsTest, AChangeNoEngineTakesSaysSoAndReverts) {
  // The engine id is fresh and no FakeEngine is made for it.
  startWith(newEngineId(), "photos");  // no engine serves this drive
  Store store;
  selectBucket(store);
  store.editSelectedBucket([](Bucket& b) { b.bucketPolicy = "{}"; });
  std::vector<Store::ApplyResult> results;
  store.applyChanges([&](const Store::ApplyResult& r) { results.push_back(r); });
  // An unreachable engine still gives exactly one answer for the waiting change.
  ASSERT_TRUE(settle([&] { return results.size() == 1; }, 20000));
  EXPECT_EQ(results[0].failure, "The drive's engine cannot be reached");
  // The refused policy edit returns to the placeholder and nothing waits any more.
  EXPECT_EQ(store.selectedBucket().bucketPolicy, "No policy set");
  EXPECT_FALSE(store.selectedBucket().dirty);
}

TEST_F(BucketSettingsTest, MotoPolicyWrittenThroughTheStoreReadsBack) {
  // Missing peers skip the test instead of failing it.
  if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
  const std::string bucket = fmtest::bucket_name("policy-");
  // The bucket is created with the aws command line so that it already exists when the store lists
  // buckets.
  ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", bucket}).status, 0);
  const QString engineId = newEngineId();
  // The favorite and the engine drive share one engine id, so the store's drive is served by this
  // real engine.
  startWith(engineId, bucket, fmtest::peer_url("moto") + "/");
  fmtest::EngineDrive engine(
      fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing", {{"remotePath", bucket}}).release(),
      engineId.toStdString());

  Store store;
  selectBucket(store);
  int read = 0;
  auto count = [&](BucketSetting, const QString&) { ++read; };
  store.loadBucketSettings(count);
  ASSERT_TRUE(settle([&] { return read == 10; }, 60000));
  // A new bucket has no policy and has versioning off; on failure, the store's problem text is
  // printed to say why.
  EXPECT_EQ(store.selectedBucket().bucketPolicy, "No policy set") << store.bucketSettingsProblem().toStdString();
  EXPECT_EQ(store.selectedBucket().versioningEnabled, VersioningType::disabled)
      << store.bucketSettingsProblem().toStdString();
  // A metadata reply without a region header also reads as us-east-1.
  EXPECT_EQ(store.selectedBucket().region, "us-east-1");

  const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Sid":"read","Effect":"Allow","Principal":"*",)"
                             R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket + R"(/*"}]})";
  // Both fields change in one edit, so two changes wait and two answers come back.
  store.editSelectedBucket([&](Bucket& b) {
    b.bucketPolicy = QString::fromStdString(policy);
    b.versioningEnabled = VersioningType::enabled;
  });
  std::vector<Store::ApplyResult> results;
  store.applyChanges([&](const Store::ApplyResult& r) { results.push_back(r); });
  ASSERT_TRUE(settle([&] { return results.size() == 2; }, 30000));
  for (const auto& r : results) EXPECT_TRUE(r.failure.isEmpty()) << r.failure.toStdString();
  EXPECT_FALSE(store.selectedBucket().dirty);

  // The service holds it, and reading the settings again shows it, indented.
  const fmtest::RunResult got = fmtest::aws_cli("moto", "testing", {"s3api", "get-bucket-policy", "--bucket", bucket});
  // Checked with the command line, independently of how the store reads the setting.
  EXPECT_NE(got.out.find("s3:GetObject"), std::string::npos) << got.out;
  // Reset before reading again so that the wait counts only the new round.
  read = 0;
  store.loadBucketSettings(count);
  ASSERT_TRUE(settle([&] { return read == 10; }, 60000));
  // The stored policy comes back re-indented with two spaces, as read policies are.
  EXPECT_TRUE(store.selectedBucket().bucketPolicy.contains("\n  \"Statement\": [")) << store.selectedBucket().bucketPolicy.toStdString();
  EXPECT_EQ(store.selectedBucket().versioningEnabled, VersioningType::enabled);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest runs first so that it removes gtest's flags from argc and argv; the
  // QCoreApplication is what processEvents in settle needs.
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationName("Ferrymount");
  QCoreApplication::setOrganizationName("Ferrymount");
  return RUN_ALL_TESTS();
}
