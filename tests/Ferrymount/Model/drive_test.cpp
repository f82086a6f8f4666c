// Drive kinds, drives, their records and their keychain items.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/DriveType.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/SharepointSite.h"
#include "platform/keychain.h"
#include "support/test_support.h"

namespace ferrymount {
namespace {

using nlohmann::json;

// Exactly 15 kinds exist, and each one's engine type name and display text both map back to it;
// its id is the display text.
TEST(DriveTypes, NamesAndTypeIdsMatchExactly) {
  ASSERT_EQ(DriveType::allCases().size(), 15u);
  for (DriveType type : DriveType::allCases()) {
    EXPECT_EQ(DriveType::fromTypeName(type.typeName()), type) << type.typeName().toStdString();
    EXPECT_EQ(DriveType::fromRawValue(type.rawValue()), type) << type.rawValue().toStdString();
    EXPECT_EQ(type.id(), type.rawValue());
  }
  EXPECT_EQ(DriveType::fromTypeName("s3"), DriveType(DriveType::s3));
  EXPECT_EQ(DriveType::fromTypeName("onedrivebusiness"), DriveType(DriveType::onedrivebusiness));
  EXPECT_EQ(DriveType::fromRawValue("SFTP (SSH)"), DriveType(DriveType::sftp));
  // Engine-only types and near misses are no kind of the application.
  for (const char* text : {"S3", " s3", "hubic", "cloudfiles", "clouddrive", "boldcellar", "swift", ""}) {
    // Lookups are exact, with no case folding or trimming.
    EXPECT_FALSE(DriveType::fromTypeName(text)) << text;
  }
  EXPECT_FALSE(DriveType::fromRawValue("SFTP"));

  // Kinds with no fixed server give an empty text rather than a placeholder.
  EXPECT_EQ(DriveType(DriveType::sharepoint).typeServer(), "sharepoint");
  EXPECT_EQ(DriveType(DriveType::onedrivebusiness).typeServer(), "onedrivebusiness");
  EXPECT_EQ(DriveType(DriveType::wasabi).typeServer(), "");
  EXPECT_EQ(DriveType(DriveType::e2).typeServer(), "");
  EXPECT_EQ(DriveType(DriveType::s3).typeServer(), "https://s3.amazonaws.com");
  for (DriveType type : DriveType::allCases()) {
    const QString server = type.typeServer();
    if (server.startsWith("https://")) {
      EXPECT_EQ(server.indexOf('/', 8), -1) << server.toStdString();
    }
  }
}

// s3Actions returns a reference to one list of 11 actions, all 30 high and clean; a second call
// gives entries with the same ids.
TEST(DriveTypes, BucketActionsAreBuiltOnce) {
  const auto& actions = s3Actions();
  ASSERT_EQ(actions.size(), 11u);
  EXPECT_EQ(actions.front().name, "Bucket Overview");
  EXPECT_EQ(actions.back().name, "Lifecycle");
  for (const BucketAction& action : actions) {
    EXPECT_EQ(action.height, 30);
    EXPECT_FALSE(action.dirty);
  }
  EXPECT_EQ(s3Actions()[3].id, actions[3].id);
  EXPECT_FALSE(actions[0] == actions[1]);
}

// What `printf '%s' TEXT | sha256sum | cut -c1-32` prints.
std::string sha256_prefix(const std::string& text) {
  // sha256sum prints 64 hex digits followed by a file marker, so the first 32 characters are the
  // digest prefix the drive ids use.
  fmtest::RunResult r = fmtest::run({"sha256sum"}, text);
  EXPECT_EQ(r.status, 0);
  return r.out.substr(0, 32);
}

TEST(Drives, IdsAreTheDigestOfTheConnectionSettings) {
  Drive drive(DriveType::sftp);
  // A new drive's id has the 36-character UUID form until generateID runs on a dirty drive.
  EXPECT_EQ(drive.id().size(), 36);  // provisional
  EXPECT_EQ(drive.id(), drive.id().toUpper());
  EXPECT_NE(drive.id(), drive.stableIdText());
  EXPECT_FALSE(drive.dirty());

  // Filling empty fields leaves the drive clean; the provisional id stays until it is dirty.
  drive.setServer("nas");
  drive.setUsername("anna");
  drive.setRemotePath("/photos");
  drive.setPort("22");
  // Setting a field to its current value does not mark the drive dirty either.
  drive.setServer("nas");
  EXPECT_FALSE(drive.dirty());
  // On a clean drive, generateID keeps the provisional id.
  drive.generateID();
  EXPECT_EQ(drive.id().size(), 36);

  drive.setName("Photos");  // replaces the kind's display name
  EXPECT_TRUE(drive.dirty());
  drive.generateID();
  // The digest input is server, user name, remote path, port and the drive's own stable id text,
  // joined by "-".
  const std::string expected =
      sha256_prefix("nas-anna-/photos-22-" + drive.stableIdText().toStdString());
  EXPECT_EQ(drive.id().toStdString(), expected);
  // generateID does not clear the dirty flag.
  EXPECT_TRUE(drive.dirty());

  // The same five values on another drive give another id; a password or region does not count.
  Drive other(DriveType::sftp);
  other.setServer("nas");
  other.setUsername("anna");
  other.setRemotePath("/photos");
  other.setPort("22");
  // The setters on empty fields left this drive clean, so it is marked dirty by hand; otherwise
  // generateID would keep the provisional id.
  other.setDirty(true);
  other.generateID();
  EXPECT_NE(other.id(), drive.id());
  const QString before = other.id();
  // The region is not part of the digest, so changing it leaves the id as it was.
  other.setRegion("x");
  other.setRegion("y");
  other.generateID();
  EXPECT_EQ(other.id(), before);
}

// A record is rejected when it is not an object, when its type is not an exact type name, or when
// its stable_id is missing, not a string or not a bare UUID.
TEST(Drives, RecordsThatNameNoKindOrNoEngineIdGiveNoDrive) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const json cases[] = {
      {{"type", "clouddrive"}, {"stable_id", uuid}},
      {{"type", "S3"}, {"stable_id", uuid}},
      {{"type", "hubic"}, {"stable_id", uuid}},
      {{"stable_id", uuid}},
      {{"type", "s3"}},
      {{"type", "s3"}, {"stable_id", "A1B2C3D4E5"}},
      {{"type", "s3"}, {"stable_id", "{" + uuid + "}"}},
      {{"type", "s3"}, {"stable_id", 5}},
      json::array(),
      "s3",
  };
  for (const json& record : cases) EXPECT_EQ(Drive::fromRecord(record), nullptr) << record.dump();
}

TEST(Drives, RecordsRoundTripKeepingWhatTheApplicationDoesNotKnow) {
  const json record = {
      {"type", "sftp"},
      {"stable_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"name", "Box at home"},
      {"host", 7},
      {"server", "nas.local"},
      {"username", "anna"},
      {"port", 22},
      {"enabled", false},
      {"mountpoint", "/mnt/x"},
      {"protocol", "sftp"},
      {"password", "left-by-another-program"},
      {"private_key_file", "/home/anna/.ssh/id_ed25519"},
      {"bucketStorageClasses", {{"photos", "GLACIER"}, {"odd", 3}}},
  };
  std::unique_ptr<Drive> drive(Drive::fromRecord(record));
  ASSERT_TRUE(drive);
  // Values are read as texts even when the record holds numbers, so port 22 reads as "22".
  EXPECT_EQ(drive->port(), "22");
  EXPECT_EQ(drive->enabled(), "true");
  EXPECT_EQ(drive->server(), "nas.local");
  // The record's "password" key is not read into the drive, which keeps an empty password, yet the
  // key is written back unchanged on save.
  EXPECT_EQ(drive->authMethods(), "");
  EXPECT_EQ(drive->password(), "");
  // The "odd" entry has a non-string class, so it is dropped and only "photos" remains.
  EXPECT_EQ(drive->bucketStorageClasses().size(), 1);
  EXPECT_FALSE(drive->dirty());
  // The engine id is written back upper-case; the missing drive id is computed and written.
  EXPECT_EQ(drive->driveJSON()["stable_id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // With no remote path, two "-" separators stand next to each other in the digest input.
  EXPECT_EQ(drive->id().toStdString(),
            sha256_prefix("nas.local-anna--22-0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_EQ(drive->driveJSON()["id"], drive->id().toStdString());

  // Setting another bucket's class keeps the first one's.
  drive->setBucketStorageClass("logs", "STANDARD_IA");
  // A save rebuilds the record: the application's keys as texts, the others as they were.
  Drive copy(*drive);
  const json& saved = drive->driveJSON();
  EXPECT_EQ(copy.driveJSON(), saved);
  EXPECT_EQ(saved["port"], "22");
  // The application writes its server under "host", replacing the number the record held there,
  // while the record's own "server" key is kept as it was.
  EXPECT_EQ(saved["host"], "nas.local");
  EXPECT_EQ(saved["enabled"], "true");
  EXPECT_EQ(saved["authMethods"], "");
  EXPECT_EQ(saved["remotePath"], "");
  EXPECT_EQ(saved["stable_id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(saved["id"], copy.id().toStdString());
  for (const char* key : {"mountpoint", "protocol", "password", "server", "private_key_file"}) {
    EXPECT_EQ(saved[key], record[key]) << key;
  }
  // Both string classes are kept, and the dropped non-string entry does not come back.
  EXPECT_EQ(saved["bucketStorageClasses"], (json{{"photos", "GLACIER"}, {"logs", "STANDARD_IA"}}));
  EXPECT_TRUE(copy == *drive);
  EXPECT_FALSE(copy.dirty());
}

TEST(Drives, NextcloudCopiesUseTheUsersDavFolder) {
  Drive drive(DriveType::nextcloud);
  drive.setServer("https://cloud.example");
  drive.setUsername("bea");
  drive.setRemotePath("/elsewhere");
  Drive copy(drive);
  // The copy replaces the remote path with the DAV folder built from the user name, and the
  // original's record shows the same path.
  EXPECT_EQ(copy.remotePath(), "/remote.php/dav/files/bea/");
  EXPECT_EQ(drive.driveJSON()["remotePath"], "/remote.php/dav/files/bea/");
  EXPECT_EQ(copy.id().toStdString(),
            sha256_prefix("https://cloud.example-bea-/remote.php/dav/files/bea/--" + copy.stableIdText().toStdString()));
}

// Each test uses a randomly named keyring service so that runs do not share items, and it is
// skipped when no D-Bus session bus is available.
class KeyChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no D-Bus session: run through scripts/test";
    service_ = "model-test-" + std::to_string(std::random_device{}()) + ".example";
  }
  void TearDown() override {
    // service_ stays empty when SetUp skipped, so nothing is removed in that case.
    if (!service_.empty()) fm::keychain::remove(service_, "anna");
  }
  std::string service_;
};

TEST_F(KeyChainTest, SecretsAreTheKeyringItemsSecretToolSees) {
  const QString service = QString::fromStdString(service_);
  EXPECT_FALSE(KeyChain::load("anna", service));

  // save returns 0 on success, and a non-ASCII secret reads back byte for byte through
  // secret-tool.
  EXPECT_EQ(KeyChain::save("anna", service, "s3cr€t"), 0);
  fmtest::RunResult r = fmtest::run({"secret-tool", "lookup", "service", service_, "account", "anna"});
  EXPECT_EQ(r.out, "s3cr€t");
  EXPECT_EQ(KeyChain::save("anna", service, "second"), 0);
  r = fmtest::run({"secret-tool", "search", "--all", "service", service_, "account", "anna"});
  // secret-tool prints one "[" header per item, so a second save replaces the first item rather
  // than adding another.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '['), 1) << r.out;

  ASSERT_EQ(fmtest::run({"secret-tool", "store", "--label=x", "service", service_, "account", "anna"}, "from-elsewhere")
                .status,
            0);
  EXPECT_EQ(KeyChain::load("anna", service), QByteArray("from-elsewhere"));

  // A copy takes the drive's password from the keychain; without a user name it keeps its own.
  Drive drive(DriveType::webdav);
  drive.setServer(service);
  drive.setUsername("anna");
  drive.setPassword("typed");
  // The copy looks up the keychain with the server as service and the user name as account, and
  // the stored secret wins over the typed one.
  EXPECT_EQ(Drive(drive).password(), "from-elsewhere");
  drive.setUsername("");
  EXPECT_EQ(Drive(drive).password(), "typed");

  // createUniqueID gives a random (version 4) UUID, upper-case and without braces, so it is 36
  // characters long.
  EXPECT_TRUE(QUuid::fromString(KeyChain::createUniqueID()).version() == QUuid::Random);
  const QString unique = KeyChain::createUniqueID();
  EXPECT_EQ(unique, unique.toUpper());
  EXPECT_EQ(unique.size(), 36);
}

TEST(SharepointSiteList, SitesAreSwitchedOnAndOffAsWholeEntries) {
  const SharepointSite alpha{"Alpha", "Alpha", "https://t.example/sites/A", "1"};
  const SharepointSite team{"Alpha Team", "Alpha Team", "https://t.example/sites/A", "2"};
  // A region string is the site URL, "^", then the site's name; a list joins such entries with
  // "|".
  EXPECT_EQ(alpha.regionString(), "https://t.example/sites/A^Alpha");
  const QString a = alpha.regionString();
  const QString t = team.regionString();
  const struct {
    QString list;
    QString entry;
    bool on;
    QString expected;
  } cases[] = {
      {"", a, true, a},
      {a, a, true, a},                            // once only
      {t, a, true, t + "|" + a},                  // an entry that begins another is its own
      {a + "|" + t, a, false, t},                 // the other entry stays whole
      {t + "|" + a, a, false, t},
      {a + "|" + t + "|" + a, a, false, t},       // every copy goes
      {"|" + t, a, true, t + "|" + a},            // a leading separator left by older versions
      {t, a, false, t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.list + (c.on ? " + " : " - ") + c.entry).toStdString());
    EXPECT_EQ(siteListWith(c.list, c.entry, c.on), c.expected);
    // Adding an entry makes contains true and removing it makes contains false, whatever the list
    // held before.
    EXPECT_EQ(siteListContains(siteListWith(c.list, c.entry, c.on), c.entry), c.on);
  }
  // Matching is by whole entry, so an entry that is only a prefix of another is not found.
  EXPECT_FALSE(siteListContains(t, a));
}

}  // namespace
}  // namespace ferrymount
