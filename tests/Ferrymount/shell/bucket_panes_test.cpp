// The selected bucket's settings panes: what they show for each state of a setting, how an edit
// waits, is applied and is refused, the storage class kept in the drive list, and the KMS key
// control; against a stand-in service, and end to end through a drive engine on moto_server.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>

#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/Model/S3Settings.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/S3/BucketPanes.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"
#include "Ferrymount/S3/PaneKit.h"
#include "Ferrymount/S3/PopUpControls.h"
#include "Ferrymount/UI/Workspace.h"
#include "engine_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "platform/folders.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using fmtest::ui::child;
using fmtest::ui::settle;
using nlohmann::json;
namespace fs = std::filesystem;

// Answers set commands with `reply` (or keeps them unanswered while `hold` is set) and records
// every request.
struct PaneService : BucketService {
  // Body returned for every answered command. Tests replace it with an error body to see how a
  // pane handles a refusal.
  std::string reply = R"({"status":"success"})";
  // While true, handlers are stored in `held` and never called here. A test can then answer late,
  // or let the apply time out.
  bool hold = false;
  // Every request in the order it arrived, whether answered or held.
  std::vector<json> sent;
  std::vector<ReplyHandler> held;
  // Searching and listing buckets do nothing and never call their handlers. Only bucketCommand
  // records or answers anything.
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  void bucketCommand(const QString&, const json& request, ReplyHandler onReply) override {
    sent.push_back(request);
    if (hold) {
      held.push_back(std::move(onReply));
      return;
    }
    // Answers within the call itself with the current `reply` and an empty second argument.
    onReply(reply, std::nullopt);
  }
};

// A new upper-case UUID without braces. Each call gives a different engine id.
QString newEngineId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// A fresh start with one drive of each of `types`, the first served by `engine`.
void startWith(const std::vector<std::string>& types, const QString& engine, const std::string& host = "https://s3.example.test",
               const std::string& remotePath = "") {
  // Drive i is named "Drive i" and has id "di". Only drive 0 gets `engine` as its stable id; every
  // other drive gets a fresh UUID.
  json list = json::array();
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string id = i == 0 ? engine.toStdString() : newEngineId().toStdString();
    list.push_back({{"name", "Drive " + std::to_string(i)}, {"type", types[i]}, {"stable_id", id},
                    {"id", "d" + std::to_string(i)}, {"host", host}, {"username", "testing"},
                    {"remotePath", remotePath}, {"port", ""}});
  }
  // Makes sure the application support folders exist before the favourites file is written there.
  AppFolders::setupApplicationSupport();
  std::ofstream(AppFolders::favoritesFile()) << list.dump();
  // Deletes the config file and clears QSettings so no saved setting from an earlier test carries
  // into the new Store.
  fs::remove(fm::folders::config() / "Ferrymount.conf");
  QSettings().clear();
}

// Selects the bucket "photos" of the first drive holding these settings as the service's.
void selectBucket(Store& store, const QString& engine, const std::function<void(Bucket&)>& settings = {}) {
  // The creation time is fixed at epoch second 1700000000 in UTC. The engine id ties the bucket to
  // drive 0.
  Bucket bucket("photos", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), engine);
  // The callback edits the bucket before it is selected. With no callback the settings stay at
  // their defaults, which the versioning test shows as not yet known.
  if (settings) settings(bucket);
  store.setSelectedBucket(bucket);
}

// Writes a fresh drive list and config before the Store is built, then attaches the recording
// service. Every command the panes send is therefore seen in `service->sent`.
struct Fixture {
  QString engine = newEngineId();
  std::shared_ptr<PaneService> service = std::make_shared<PaneService>();
  std::unique_ptr<Store> store;
  explicit Fixture(const std::vector<std::string>& types = {"s3"}) {
    startWith(types, engine);
    store = std::make_unique<Store>();
    store->setBucketService(service);
  }
};

// Returns the object name of the checked row in the named RadioChoices group. Returns an empty
// string when no row is checked.
QString markedRow(QWidget* pane, const char* group) {
  for (QAbstractButton* row : child<s3::RadioChoices>(pane, group)->rows()) {
    if (row->isChecked()) return row->objectName();
  }
  return {};
}

// Clicks a row on its mark: a row stretched across the pane takes clicks on its mark and text only.
void click(QWidget* pane, const char* name) {
  QAbstractButton* row = child<QAbstractButton>(pane, name);
  // Clicks at x = 8, on the row's mark, at the row's vertical centre.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(8, row->height() / 2));
}

TEST(BucketPanesTest, VersioningWaitsAppliesWithReturnAndARefusalShowsTheCleanValueAgain) {
  Fixture f;
  selectBucket(*f.store, f.engine);
  s3::VersioningPane pane(*f.store, nullptr);
  pane.show();
  QPushButton* apply = pane.frame()->applyButton();
  auto* choices = child<s3::RadioChoices>(&pane, "versioningChoices");
  // Not known yet: nothing marked, nothing to choose or apply.
  EXPECT_FALSE(choices->isEnabled());
  EXPECT_EQ(markedRow(&pane, "versioningChoices"), "");
  EXPECT_FALSE(apply->isEnabled());

  // Disabled versioning marks "suspendVersioning". Choosing enable records one waiting versioning
  // change, and choosing suspend again returns to the clean value, so the bucket is not dirty.
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.versioningEnabled = VersioningType::disabled; });
  EXPECT_TRUE(choices->isEnabled());
  EXPECT_EQ(markedRow(&pane, "versioningChoices"), "suspendVersioning");
  click(&pane, "enableVersioning");
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(f.store->selectedBucket().bucketChanges, QList<BucketChanges>{BucketChanges::versioning});
  click(&pane, "suspendVersioning");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(f.store->selectedBucket().dirty);
  QTest::keyClick(&pane, Qt::Key_Return);  // nothing to apply
  EXPECT_TRUE(f.service->sent.empty());

  // Return applies; the button says so at once and comes back when the answer is in.
  click(&pane, "enableVersioning");
  QTest::keyClick(apply, Qt::Key_Return);
  // Read straight after the key press, before any settling, so the busy text and the disabled
  // button are set before the answer is handled.
  EXPECT_EQ(apply->text(), "Applying Changes...");
  EXPECT_FALSE(apply->isEnabled());
  ASSERT_TRUE(settle([&] { return apply->text() == "Apply Changes"; }));
  EXPECT_FALSE(apply->isEnabled());
  ASSERT_EQ(f.service->sent.size(), 1u);
  // The exact request: the command name, the bucket's name as identifier, and enable as a JSON
  // boolean.
  EXPECT_EQ(f.service->sent[0], (json{{"command", "setBucketVersioning"}, {"identifier", "photos"}, {"enable", true}}));
  // The service now holds it: suspending again is a change to apply.
  click(&pane, "suspendVersioning");
  EXPECT_TRUE(apply->isEnabled());

  // A refusal: its message in a warning, and the value the service holds back in the pane.
  f.service->reply = R"({"status":"error","message":"Access Denied"})";
  // The service now answers with an error for the next command.
  apply->click();
  ASSERT_TRUE(settle([&] { return pane.frame()->failureAlert() && pane.frame()->failureAlert()->isVisible(); }));
  EXPECT_EQ(pane.frame()->failureAlert()->informativeText(), "Access Denied");
  // The refused request asked to suspend, so enable was false.
  EXPECT_EQ(f.service->sent.back().at("enable"), false);
  EXPECT_EQ(markedRow(&pane, "versioningChoices"), "enableVersioning");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ(apply->text(), "Apply Changes");
  // Closes the alert so no modal box is left open when the pane is destroyed.
  pane.frame()->failureAlert()->accept();
}

TEST(BucketPanesTest, ACommandNeverAnsweredEndsWithAnErrorAndItsLateAnswerIsDropped) {
  Fixture f;
  // The 200 ms timeout keeps the test short. With `hold` set no answer arrives, so the timeout
  // alone ends the apply.
  f.store->setApplyTimeout(std::chrono::milliseconds(200));
  f.service->hold = true;
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.versioningEnabled = VersioningType::disabled; });
  s3::VersioningPane pane(*f.store, nullptr);
  pane.show();
  QPushButton* apply = pane.frame()->applyButton();
  click(&pane, "enableVersioning");
  apply->click();
  ASSERT_TRUE(settle([&] { return pane.frame()->failureAlert() != nullptr; }));
  // The message comes from the store's timeout, not from the service.
  EXPECT_EQ(pane.frame()->failureAlert()->informativeText(), "The drive's engine did not answer in time");
  EXPECT_EQ(apply->text(), "Apply Changes");
  // The waiting value is dropped and the bucket reads disabled again.
  EXPECT_EQ(f.store->selectedBucket().versioningEnabled, VersioningType::disabled);
  pane.frame()->failureAlert()->accept();

  // The answer that comes after all changes nothing.
  ASSERT_EQ(f.service->held.size(), 1u);
  // Delivers the held success answer after the timeout has already ended the apply.
  f.service->held[0](R"({"status":"success"})", std::nullopt);
  // Runs the event loop for 200 ms with a condition that never holds, giving the late answer every
  // chance to take effect.
  settle([] { return false; }, 200);
  EXPECT_EQ(f.store->selectedBucket().versioningEnabled, VersioningType::disabled);
  // Both the bucket and its clean copy stay disabled, so the late success changed neither.
  EXPECT_EQ(f.store->selectedBucket().cleanBucket->versioningEnabled, VersioningType::disabled);
  // The pane can be used again.
  click(&pane, "enableVersioning");
  EXPECT_TRUE(apply->isEnabled());
}

TEST(BucketPanesTest, EncryptionRowsFollowTheSettingAndTheChoiceIsSentAsItsRawValue) {
  Fixture f;
  s3::EncryptionPane pane(*f.store, nullptr);
  pane.show();
  auto* choices = child<s3::RadioChoices>(&pane, "encryptionChoices");
  auto* keyRow = child<QWidget>(&pane, "keyRow");
  // Each case gives an encryption state, the row expected marked, whether the choices are enabled,
  // and whether the key row and its control exist. Loading disables everything, and kms and
  // customer mark no row.
  const struct {
    EncryptionType value;
    const char* marked;
    bool enabled;
    bool keyRow;
  } cases[] = {
      {EncryptionType::loading, "", false, false}, {EncryptionType::none, "noEncryption", true, false},
      {EncryptionType::s3, "sseS3", true, false},  {EncryptionType::kms, "", true, true},
      {EncryptionType::customer, "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rawValue(c.value).toStdString());
    // Every case sets the same key id, but only the kms state shows the key row at all.
    selectBucket(*f.store, f.engine, [&](Bucket& b) {
      b.encryptionEnabled = c.value;
      b.encryptionKeyID = "arn:aws:kms:us-east-1:1:key/abcd";
    });
    EXPECT_EQ(markedRow(&pane, "encryptionChoices"), c.marked);
    EXPECT_EQ(choices->isEnabled(), c.enabled);
    EXPECT_EQ(keyRow->isVisible(), c.keyRow);
    // The key control exists only while the key row is visible.
    EXPECT_EQ(pane.keyBox() != nullptr, c.keyRow);
  }
  // The key row: the key's id and an empty, enabled control; it comes back with a fresh control.
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.encryptionEnabled = EncryptionType::kms; });
  // This bucket sets no key id, so the label is empty.
  EXPECT_EQ(child<QLabel>(&pane, "keyId")->text(), "");
  ASSERT_TRUE(pane.keyBox());
  EXPECT_TRUE(pane.keyBox()->isEnabled());
  // Fills the control with one alias. The count of 0 after leaving kms and coming back shows a
  // new, empty control replaces it.
  pane.keyBox()->takeAliases(R"({"Aliases":[{"AliasName":"alias/aws/s3","TargetKeyId":"k1"}]})");
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.encryptionEnabled = EncryptionType::none; });
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.encryptionEnabled = EncryptionType::kms; });
  EXPECT_EQ(pane.keyBox()->count(), 0);

  // From none: SSE-S3 waits and goes as "AES256"; the rows without a value cannot be chosen.
  selectBucket(*f.store, f.engine, [](Bucket& b) { b.encryptionEnabled = EncryptionType::none; });
  // Choosing sseKMS leaves nothing dirty, so no encryption change is made waiting from that row.
  click(&pane, "sseKMS");
  EXPECT_FALSE(f.store->selectedBucket().dirty);
  click(&pane, "sseS3");
  EXPECT_EQ(f.store->selectedBucket().bucketChanges, QList<BucketChanges>{BucketChanges::encryption});
  // Applies through the frame directly instead of the button.
  pane.frame()->apply();
  ASSERT_TRUE(settle([&] { return !f.store->selectedBucket().dirty; }));
  click(&pane, "noEncryption");
  pane.frame()->apply();
  ASSERT_TRUE(settle([&] { return f.service->sent.size() == 2 && !f.store->selectedBucket().dirty; }));
  // SSE-S3 is sent as "AES256" with an empty key id string.
  const json first = {{"command", "setBucketEncryption"}, {"identifier", "photos"}, {"encryptionType", "AES256"},
                      {"encryptionKeyID", ""}};
  EXPECT_EQ(f.service->sent[0], first);
  // Choosing no encryption sends "None" as the type.
  EXPECT_EQ(f.service->sent[1].at("encryptionType"), "None");
}

TEST(BucketPanesTest, StorageClassIsKeptPerBucketAndDriveAndMarkedWhenThePaneComesBack) {
  Fixture f({"s3", "s3"});
  Drive* first = f.store->drives()[0];
  // Saved on drive 0 before the pane exists: a lower-case class, an "OUTPOSTS" class and an
  // upper-case "GLACIER".
  first->setBucketStorageClass("odd-case", "glacier");
  first->setBucketStorageClass("outpost", "OUTPOSTS");
  first->setBucketStorageClass("cold", "GLACIER");
  auto pane = std::make_unique<s3::StorageClassPane>(*f.store, nullptr);
  pane->show();
  // What is kept shows without offering to apply it.
  const std::pair<const char*, const char*> kept[] = {
      {"photos", "STANDARD"}, {"odd-case", "STANDARD"}, {"outpost", ""}, {"cold", "GLACIER"}};
  // Expected marks: "photos" has nothing saved and marks STANDARD, as does lower-case "glacier".
  // "OUTPOSTS" marks no row, and "GLACIER" marks its own row.
  for (const auto& [bucket, marked] : kept) {
    SCOPED_TRACE(bucket);
    f.store->setSelectedBucket(Bucket(bucket, {}, f.engine));
    EXPECT_EQ(markedRow(pane.get(), "storageClassChoices"), marked);
    EXPECT_FALSE(pane->applyButton()->isEnabled());
  }

  // Selects the bucket, picks the class and applies with Return on the button. The assertion first
  // checks that the choice made apply available.
  auto choose = [&](const char* bucket, const char* storageClass) {
    f.store->setSelectedBucket(Bucket(bucket, {}, f.engine));
    click(pane.get(), storageClass);
    ASSERT_TRUE(pane->applyButton()->isEnabled());
    QTest::keyClick(pane->applyButton(), Qt::Key_Return);
  };
  choose("a", "GLACIER");
  choose("b", "STANDARD_IA");
  // Record 0 of the favourites file is drive 0. It now holds both choices under
  // bucketStorageClasses, keyed by bucket name.
  const json record = json::parse(std::ifstream(AppFolders::favoritesFile()))[0];
  EXPECT_EQ(record.at("bucketStorageClasses").at("a"), "GLACIER");
  EXPECT_EQ(record.at("bucketStorageClasses").at("b"), "STANDARD_IA");
  // The storage class is saved in the drive list only; no command reaches the service.
  EXPECT_TRUE(f.service->sent.empty());

  // The other drive keeps its own classes for a bucket of the same name.
  f.store->setSelectedDriveIndex(1);
  f.store->setSelectedBucket(Bucket("a", {}, f.engine));
  // Drive 1 has nothing saved for "a", so STANDARD is marked there.
  EXPECT_EQ(markedRow(pane.get(), "storageClassChoices"), "STANDARD");
  f.store->setSelectedDriveIndex(0);
  // A newly built pane on drive 0 marks GLACIER, the class saved there for "a", and offers nothing
  // to apply.
  pane = std::make_unique<s3::StorageClassPane>(*f.store, nullptr);
  pane->show();
  EXPECT_EQ(markedRow(pane.get(), "storageClassChoices"), "GLACIER");
  EXPECT_FALSE(pane->applyButton()->isEnabled());

  // A drive list that cannot be written: the pane says so.
  fs::remove(AppFolders::favoritesFile());
  // A directory in place of the favourites file makes the save fail.
  fs::create_directory(AppFolders::favoritesFile());
  choose("a", "STANDARD");
  auto* problem = child<QLabel>(pane.get(), "storageClassProblem");
  EXPECT_TRUE(problem->isVisible());
  EXPECT_TRUE(problem->text().startsWith("The storage class could not be saved")) << problem->text().toStdString();
  // Removes that directory so later tests can write the file again.
  fs::remove(AppFolders::favoritesFile());
}

TEST(BucketPanesTest, OverviewShowsEveryRowForAmazonS3AndTheNameForOtherServices) {
  // An empty string stays empty, and only the first character is raised; the rest keeps its case.
  EXPECT_EQ(s3::capitalizingFirstLetter(""), "");
  EXPECT_EQ(s3::capitalizingFirstLetter("loading aWS"), "Loading aWS");
  const struct {
    const char* type;
    bool all;
  } cases[] = {{"s3", true}, {"wasabi", false}, {"e2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Fixture f({c.type});
    selectBucket(*f.store, f.engine, [](Bucket& b) {
      b.name = "my.bucket-1";
      b.encryptionEnabled = EncryptionType::kms;
      b.versioningEnabled = VersioningType::enabled;
    });
    s3::OverviewPane pane(*f.store, nullptr);
    pane.show();
    // Expected texts before any setting is read. Region and acceleration show their loading texts,
    // the ARN is built from the bucket name, and kms encryption reads "aws:kms".
    const std::map<const char*, QString> rows = {
        {"name", "my.bucket-1"},      {"region", "loading"},           {"arn", "arn:aws:s3:::my.bucket-1"},
        {"versioning", "Enabled"},    {"defaultEncryption", "aws:kms"}, {"transferAcceleration", "Loading"},
        {"creationDate", ""}};
    for (const auto& [name, text] : rows) {
      auto* value = child<QLabel>(&pane, name);
      const bool shown = c.all || QByteArray(name) == "name";
      EXPECT_EQ(value->isVisible(), shown) << name;
      // Only the creation date's visibility is checked, not its text.
      if (shown && QByteArray(name) != "creationDate") {
        EXPECT_EQ(value->text(), text) << name;
      }
    }
    // Reading a setting shows it.
    f.store->editSelectedBucket([](Bucket& b) { b.region = "eu-west-1"; });
    if (c.all) {
      EXPECT_EQ(child<QLabel>(&pane, "region")->text(), "Europe (Ireland) - eu-west-1");
    }
  }
}

// Records each folder the window asks to show and reports success. The other requests do nothing
// and also report success.
struct RecordingWorkspace : ui::Workspace {
  QStringList shown;
  bool showFolder(const QString& folder) override {
    shown.append(folder);
    return true;
  }
  bool revealItems(const QStringList&) override { return true; }
  bool openUrl(const QUrl&) override { return true; }
};

TEST(BucketPanesTest, TheWindowShowsThePanesAndTheOverviewRevealsTheBucketsFolder) {
  Fixture f;
  RecordingWorkspace workspace;
  ui::Workspace::setShared(&workspace);
  selectBucket(*f.store, f.engine);
  app::BucketWindow window(*f.store);
  window.show();
  // Object names of panes the window is expected to create as children.
  for (const char* pane : {"VersioningContentView", "EncryptionContentView", "BucketStorageClassContentView"}) {
    EXPECT_TRUE(window.findChild<QWidget*>(pane)) << pane;
  }
  QTest::mouseClick(child<QPushButton>(&window, "revealBucket"), Qt::LeftButton);
  ASSERT_EQ(workspace.shown.size(), 1);
  // The bucket's folder is the storage directory, then the drive's name "Drive 0", then the bucket
  // name.
  EXPECT_EQ(workspace.shown[0], QString::fromStdString(AppFolders::storageDirectory().string()) + "/Drive 0/photos");
  // Clears the shared workspace so later tests do not reach this local one.
  ui::Workspace::setShared(nullptr);
}

TEST(KMSKeyComboBoxTest, AliasesWithAKeyAreListedWithoutPrefixAndChoosingOneGivesItsKeyId) {
  s3::KMSKeyComboBox box;
  box.show();
  // Four entries: "alias/aws/s3" with a key, "alias/aws/ebs" without one, "a" with a key, and a
  // key with no name. The count of 3 shows only the entry without a key is dropped, and the
  // "alias/" prefix is cut from the names kept.
  const std::string two = R"({"Aliases":[{"AliasName":"alias/aws/s3","TargetKeyId":"k-s3"},)"
                          R"({"AliasName":"alias/aws/ebs"},{"AliasName":"a","TargetKeyId":"k-short"},)"
                          R"({"TargetKeyId":"k-none"}]})";
  ASSERT_TRUE(box.takeAliases(two));
  ASSERT_EQ(box.count(), 3);
  EXPECT_EQ(box.itemText(0), "aws/s3");
  EXPECT_EQ(box.itemText(1), "");  // a name shorter than the prefix
  // Lookup takes the shortened name, and matching is case-sensitive.
  EXPECT_EQ(box.indexOfAlias("aws/s3"), 0);
  EXPECT_EQ(box.indexOfAlias("alias/aws/s3"), -1);
  EXPECT_EQ(box.indexOfAlias("AWS/S3"), -1);

  QSignalSpy chosen(&box, &s3::KMSKeyComboBox::keyChosen);
  // Activating index -1 emits nothing. The spy therefore holds one emission, carrying the key id
  // behind row 0.
  emit box.activated(0);
  emit box.activated(-1);
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0][0].toString(), "k-s3");

  // Answers without an alias list leave it; an empty list empties it.
  for (const char* reply : {"", "error", R"({"message":"Region not found"})", R"({"Aliases":{}})"}) {
    EXPECT_FALSE(box.takeAliases(reply)) << reply;
    EXPECT_EQ(box.count(), 3) << reply;
  }
  // An empty array is still an alias list, so it is accepted and clears every entry.
  EXPECT_TRUE(box.takeAliases(R"({"Aliases":[]})"));
  EXPECT_EQ(box.count(), 0);
}

TEST(KMSKeyComboBoxTest, KeysAreAskedForAMomentLaterAndTheAnswerFillsTheList) {
  PaneService service;
  service.reply = R"({"Aliases":[{"AliasName":"alias/team","TargetKeyId":"k-team"}]})";
  s3::KMSKeyComboBox box;
  // The request is not sent inside fetchKeys. It goes out from the event loop a moment later, and
  // its answer fills the box.
  box.fetchKeys(service, "photos", "ENGINE");
  EXPECT_TRUE(service.sent.empty());
  ASSERT_TRUE(settle([&] { return box.count() == 1; }));
  // The request holds only the command and the bucket name. The engine id is passed to the service
  // separately, not in the JSON.
  EXPECT_EQ(service.sent, (std::vector<json>{{{"command", "listKMS"}, {"identifier", "photos"}}}));
  EXPECT_EQ(box.itemText(0), "team");
}

TEST(BucketPanesTest, AccelerationShowsTheEndpointWhileOnCopiesItAndSendsABoolean) {
  Fixture f;
  s3::AccelerationPane pane(*f.store, nullptr);
  pane.show();
  auto* endpoint = child<QLabel>(&pane, "accelerateEndpoint");
  selectBucket(*f.store, f.engine);
  // Before acceleration is known the choices are disabled, no row is marked and the endpoint is
  // hidden.
  EXPECT_FALSE(child<s3::RadioChoices>(&pane, "accelerationChoices")->isEnabled());
  EXPECT_EQ(markedRow(&pane, "accelerationChoices"), "");
  EXPECT_FALSE(endpoint->isVisible());

  selectBucket(*f.store, f.engine, [](Bucket& b) { b.accelerationEnabled = AccelerationType::disabled; });
  click(&pane, "enableAcceleration");
  EXPECT_EQ(f.store->selectedBucket().bucketChanges, QList<BucketChanges>{BucketChanges::acceleration});
  ASSERT_TRUE(endpoint->isVisible());
  // The endpoint is the bucket name on the s3-accelerate host, over https.
  EXPECT_EQ(endpoint->text(), "https://photos.s3-accelerate.amazonaws.com");
  // Puts other text on the clipboard first, so the copy is seen to replace it.
  QGuiApplication::clipboard()->setText("earlier");
  click(&pane, "copyEndpoint");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), endpoint->text());
  pane.frame()->apply();
  ASSERT_TRUE(settle([&] { return !f.store->selectedBucket().dirty; }));
  EXPECT_EQ(f.service->sent.at(0), (json{{"command", "setBucketAcceleration"}, {"identifier", "photos"}, {"enable", true}}));
  // Choosing disabled again hides the endpoint at once, before any apply.
  click(&pane, "accelerationDisabled");
  EXPECT_FALSE(endpoint->isVisible());
}

TEST(BucketPanesTest, LoggingEditsTheShownBucketAndNeverOffersToApply) {
  Fixture f;
  s3::LoggingPane pane(*f.store, nullptr);
  pane.show();
  auto* target = child<QWidget>(&pane, "loggingTarget");
  auto* apply = child<QPushButton>(&pane, "applyChanges");
  selectBucket(*f.store, f.engine);
  EXPECT_FALSE(child<s3::RadioChoices>(&pane, "loggingChoices")->isEnabled());
  EXPECT_EQ(markedRow(&pane, "loggingChoices"), "");
  EXPECT_FALSE(target->isVisible());

  selectBucket(*f.store, f.engine, [](Bucket& b) {
    b.loggingEnabled = LoggingType::enabled;
    b.loggingTargetBucket = "s3://logs/photos";
  });
  EXPECT_EQ(markedRow(&pane, "loggingChoices"), "enableLogging");
  ASSERT_TRUE(target->isVisible());
  EXPECT_EQ(child<QLineEdit>(&pane, "loggingTargetBucket")->text(), "s3://logs/photos");
  // Logging choices edit the selected bucket directly. Turning logging off keeps the target text,
  // and no waiting change is recorded.
  click(&pane, "loggingDisabled");
  EXPECT_FALSE(target->isVisible());
  EXPECT_EQ(f.store->selectedBucket().loggingEnabled, LoggingType::disabled);
  EXPECT_EQ(f.store->selectedBucket().loggingTargetBucket, "s3://logs/photos");
  click(&pane, "enableLogging");
  QTest::keyClicks(child<QLineEdit>(&pane, "loggingTargetBucket"), "/more");
  // Each typed character lands in the bucket's target at once.
  EXPECT_EQ(f.store->selectedBucket().loggingTargetBucket, "s3://logs/photos/more");
  EXPECT_FALSE(f.store->selectedBucket().dirty);
  EXPECT_FALSE(apply->isEnabled());
  // Why nothing can be applied is said beside the button.
  auto* note = child<QLabel>(&pane, "loggingApplyNote");
  EXPECT_TRUE(note->isVisible());
  EXPECT_TRUE(note->text().contains("cannot be changed from here")) << note->text().toStdString();
  EXPECT_EQ(apply->toolTip(), note->text());
  // Return in the pane sends nothing. The 50 ms settle gives any send time to happen before
  // checking.
  QTest::keyClick(&pane, Qt::Key_Return);
  settle([] { return false; }, 50);
  EXPECT_TRUE(f.service->sent.empty());
}

TEST(BucketPanesTest, PermissionsShowEachGrantAndApplyWhatAnotherPaneLeftWaiting) {
  Fixture f;
  selectBucket(*f.store, f.engine, [](Bucket& b) {
    b.versioningEnabled = VersioningType::disabled;
    // Five grants: WRITE, WRITE_ACP, FULL_CONTROL for a grantee with an empty display name and a
    // long id, a lower-case "read", and "NONE".
    b.ACL->ACL = {{"WRITE", {"alice", "a1"}}, {"WRITE_ACP", {"bob", "b1"}},
                  {"FULL_CONTROL", {"", "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be"}},
                  {"read", {"dave", "d1"}}, {"NONE", {"erin", "e1"}}};
  });
  s3::PermissionsPane pane(*f.store, nullptr);
  pane.show();
  // The checks pair label i and pop-up i with grant i, in the order the grants were listed.
  const QList<QLabel*> names = pane.findChildren<QLabel*>("grantee");
  const QList<s3::PermissionsComboBox*> popups = pane.findChildren<s3::PermissionsComboBox*>("grantPermission");
  ASSERT_EQ(popups.size(), 5);
  // The lower-case "read" still shows as "Read", and WRITE shows as "Read & Write".
  const std::pair<const char*, const char*> shown[] = {
      {"alice", "Read & Write"}, {"bob", "Read & Write ACLs"},
      {"79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be", "Full Control"}, {"dave", "Read"},
      {"erin", "None"}};
  for (int i = 0; i < 5; ++i) {
    // A grantee without a display name goes by its id, cut in the middle to fit, whole in the tooltip.
    const QString full = shown[i].first;
    const QString text = names[i]->text();
    EXPECT_EQ(names[i]->toolTip(), full);
    // The shown text must fit inside the label's width.
    EXPECT_LE(names[i]->fontMetrics().horizontalAdvance(text), names[i]->width()) << text.toStdString();
    // Only names longer than 10 characters are expected cut. The cut text has an ellipsis (U+2026)
    // and keeps at least the first three and last three characters.
    if (full.size() > 10) {
      EXPECT_TRUE(text.contains(QChar(0x2026)) && text.startsWith(full.left(3)) && text.endsWith(full.right(3)))
          << text.toStdString();
    } else {
      EXPECT_EQ(text, full);
    }
    EXPECT_EQ(popups[i]->currentText(), shown[i].second);
  }
  // A choice changes no grant and offers nothing to apply.
  popups[0]->setCurrentIndex(4);
  emit popups[0]->activated(4);
  EXPECT_EQ(f.store->selectedBucket().ACL->ACL[0].permission, "WRITE");
  EXPECT_FALSE(pane.frame()->applyButton()->isEnabled());

  // A versioning change left waiting by another pane is applied from this pane's button, so the
  // first command sent is setBucketVersioning.
  f.store->editSelectedBucket([](Bucket& b) { b.versioningEnabled = VersioningType::enabled; });
  f.service->reply = R"({"status":"error","message":"Access Denied"})";
  QTest::keyClick(pane.frame()->applyButton(), Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return pane.frame()->failureAlert() && pane.frame()->failureAlert()->isVisible(); }));
  EXPECT_EQ(pane.frame()->failureAlert()->informativeText(), "Access Denied");
  EXPECT_EQ(f.service->sent.at(0).at("command"), "setBucketVersioning");
  pane.frame()->failureAlert()->accept();
}

TEST(BucketPanesTest, DocumentPanesTrackTheTextSendItAndKeepARefusedDocument) {
  const struct {
    // Per kind: its command and JSON key, whether its explanation label shows, and a document to
    // send. Only CORS is explained, and its document is XML.
    const s3::DocumentPane::Kind& kind;
    const char* command;
    const char* key;
    bool explained;
    QString document;
  } kinds[] = {{s3::DocumentPane::policy(), "setBucketPolicy", "policy", false, "{}"},
               {s3::DocumentPane::cors(), "setBucketCORS", "cors", true, "<CORSConfiguration/>"},
               {s3::DocumentPane::lifecycle(), "setBucketLifecycle", "lifecycle", false, "{}"},
               {s3::DocumentPane::replication(), "setBucketReplication", "replication", false, "{}"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.command);
    Fixture f;
    selectBucket(*f.store, f.engine, [](Bucket& b) { b.versioningEnabled = VersioningType::disabled; });
    s3::DocumentPane pane(*f.store, k.kind, nullptr);
    pane.show();
    QPlainTextEdit* editor = pane.editor();
    QPushButton* apply = pane.frame()->applyButton();
    // A bucket with no document shows "No policy set" for every kind.
    EXPECT_EQ(editor->toPlainText(), "No policy set");
    EXPECT_EQ(child<QLabel>(&pane, "explanation")->isVisible(), k.explained);

    // Another pane's waiting change gives way to the document's; typing the clean text back
    // leaves nothing waiting.
    f.store->editSelectedBucket([](Bucket& b) { b.versioningEnabled = VersioningType::enabled; });
    editor->setFocus();
    QTest::keyClicks(editor, "!");
    EXPECT_EQ(f.store->selectedBucket().bucketChanges, QList<BucketChanges>{k.kind.change});
    // Typing in the document undoes the versioning edit, so only the document's change waits.
    EXPECT_EQ(f.store->selectedBucket().versioningEnabled, VersioningType::disabled);
    // Backspace removes the typed "!" and restores the clean text, so nothing waits.
    QTest::keyClick(editor, Qt::Key_Backspace);
    EXPECT_FALSE(f.store->selectedBucket().dirty);
    EXPECT_FALSE(apply->isEnabled());

    // Applied: the text is sent; an edit made while it is on its way still waits afterwards.
    editor->setPlainText(k.document);
    // The answer is held so an edit can be typed while the apply is still on its way.
    f.service->hold = true;
    pane.frame()->apply();
    // The space goes in at the start, so afterwards the editor holds " " followed by the document.
    editor->moveCursor(QTextCursor::Start);
    QTest::keyClicks(editor, " ");
    ASSERT_EQ(f.service->held.size(), 1u);
    f.service->held[0](R"({"status":"success"})", std::nullopt);
    ASSERT_TRUE(settle([&] { return apply->text() == "Apply Changes"; }));
    EXPECT_EQ(f.service->sent.at(0),
              (json{{"command", k.command}, {"identifier", "photos"}, {k.key, k.document.toStdString()}}));
    // The clean bucket's field for this kind, reached through a member pointer, holds the document
    // that was sent, not the later edit.
    EXPECT_EQ((*f.store->selectedBucket().cleanBucket).*k.kind.field, k.document);
    // The later edit still differs from the clean document, so the bucket stays dirty and apply
    // stays enabled.
    EXPECT_TRUE(f.store->selectedBucket().dirty);
    EXPECT_TRUE(apply->isEnabled());

    // Refused: the reason, and the document stays for the user to correct.
    f.service->hold = false;
    f.service->reply = R"({"status":"error","message":"Policies must be valid JSON"})";
    apply->click();
    ASSERT_TRUE(settle([&] { return pane.frame()->failureAlert() && pane.frame()->failureAlert()->isVisible(); }));
    EXPECT_EQ(pane.frame()->failureAlert()->informativeText(), "Policies must be valid JSON");
    // The refused text, leading space included, is still in the editor.
    EXPECT_EQ(editor->toPlainText(), " " + k.document);
    EXPECT_TRUE(f.store->selectedBucket().dirty);
    EXPECT_TRUE(apply->isEnabled());
    pane.frame()->failureAlert()->accept();
  }
}

TEST(PopUpControlsTest, TheValidityPopUpStartsPublicAndGivesTheChosenSeconds) {
  s3::SignatureComboBox box;
  EXPECT_EQ(box.currentText(), "Public URL");
  QSignalSpy changed(&box, &s3::SignatureComboBox::expirationChanged);
  // Index to seconds: 4 gives 604800 (7 × 86400), 5 gives 2592000 (30 × 86400), 1 gives 3600, and
  // 0, the public URL, gives 0.
  const std::pair<int, const char*> cases[] = {{4, "604800"}, {5, "2592000"}, {1, "3600"}, {0, "0"}};
  for (const auto& [item, seconds] : cases) {
    box.setCurrentIndex(item);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand.
    emit box.activated(item);
    // takeLast removes the newest emission, so each case reads only its own signal.
    EXPECT_EQ(changed.takeLast()[0].toString(), seconds) << box.itemText(item).toStdString();
  }
}

TEST(PopUpControlsTest, TheSecondValidityPopUpOffersTitlesOnlyAndTheControlsSayWhenTheyAreMade) {
  // Counts the log lines that contain the text.
  const auto count = [](const std::string& text) {
    int n = 0;
    for (const std::string& line : fmtest::ui::logLines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // Counts taken before these controls are built, so the later checks compare increases only.
  const int made = count("making view"), changed = count("Expiration changed");
  FPState state(ModalMode::objectURL, "/photos/a.txt", "DOMAIN");
  s3::SignatureComboBox2 second(&state);
  QStringList titles;
  for (int i = 0; i < second.count(); ++i) {
    titles << second.itemText(i);
    // No item carries data, unlike the first pop-up, whose items give seconds.
    EXPECT_FALSE(second.itemData(i).isValid()) << "no seconds behind " << titles.last().toStdString();
  }
  EXPECT_EQ(titles, QStringList({"Public URL", "Signed URL - 1 hour", "Signed URL - 8 hours", "Signed URL - 1 Day",
                                 "Signed URL - 1 Week", "Signed URL - 1 Month"}));
  EXPECT_EQ(second.fps, &state);
  // A PPopUpButton built with no state holds a null fps.
  EXPECT_EQ(s3::PPopUpButton().fps, nullptr);

  s3::SignatureComboBox first;
  emit first.activated(2);
  EXPECT_EQ(count("making view"), made + 2);
  // The single activation of the first pop-up logs one expiration change.
  EXPECT_EQ(count("Expiration changed"), changed + 1);
}

TEST(PopUpControlsTest, ThePermissionAndSecondValidityPopUpsStayLightUnderADarkDesktop) {
  // A dark desktop theme, as a platform theme hands it to the application.
  const QPalette desktop = QApplication::palette();
  // Window and button colours are dark grey, the text roles are white, and the base is darker
  // still.
  QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x2a, 0x2a, 0x2a));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) dark.setColor(role, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
  QApplication::setPalette(dark);
  // Puts the desktop palette back when the test ends, including when an assertion returns early.
  struct Restore {
    QPalette p;
    ~Restore() { QApplication::setPalette(p); }
  } restore{desktop};
  // The mean lightness of what a pop-up draws, 0 to 255.
  const auto lightness = [](QWidget& w) {
    // Grabs the widget 40 pixels wider than its size hint, so the mean covers more than the text
    // alone.
    w.resize(w.sizeHint().width() + 40, w.sizeHint().height());
    const QImage image = w.grab().toImage();
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) sum += image.pixelColor(x, y).lightness();
    // The mean lightness over every pixel of the grab.
    return sum / (image.width() * image.height());
  };
  auto acl = std::make_shared<S3ACL>();
  acl->ACL = {{"NONE", {"erin", "e1"}}};
  FPState state(ModalMode::objectURL, "/photos/a.txt", "DOMAIN");
  s3::PermissionsComboBox permission(acl, 0);
  s3::SignatureComboBox2 second(&state);
  s3::SignatureComboBox validity;
  const struct {
    QComboBox* box;
    bool light;
  } cases[] = {{&permission, true}, {&second, true}, {&validity, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box->objectName().toStdString());
    for (auto role : {QPalette::Button, QPalette::Base, QPalette::Window}) {
      // A lightness above 200 counts as light, and button text below 60 as dark.
      EXPECT_EQ(c.box->palette().color(role).lightness() > 200, c.light) << role;
    }
    EXPECT_EQ(c.box->palette().color(QPalette::ButtonText).lightness() < 60, c.light);
    EXPECT_EQ(c.box->view()->palette().color(QPalette::Base).lightness() > 200, c.light) << "the list that opens";
    const double drawn = lightness(*c.box);
    // The drawn mean must be above 180 for a light pop-up and below 110 for the one that follows
    // the desktop.
    EXPECT_TRUE(c.light ? drawn > 180 : drawn < 110) << drawn;
  }
}

TEST(PopUpControlsTest, CamelCasedJoinsTheWordsCapitalized) {
  // Each case lists the input, then its upper and lower camel forms. Runs of spaces collapse, each
  // word is lowered after its first letter, and empty input gives empty output.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"hello big world", "HelloBigWorld", "helloBigWorld"},
      {"  HELLO   wOrLd ", "HelloWorld", "helloWorld"},
      {"", "", ""},
      {"x", "X", "x"},
  };
  for (const auto& [text, upper, lower] : cases) {
    EXPECT_EQ(s3::upperCamelCased(text), upper) << text;
    EXPECT_EQ(s3::lowerCamelCased(text), lower) << text;
  }
}

// The real chain: the pane, the store, the message client and a drive engine on moto_server.
class MotoPanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped when the moto peer is unavailable, or when there is no session bus for the keyring
    // that holds the drive's secret.
    if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    // A fresh bucket name for each test.
    bucket = fmtest::bucket_name("panes-");
    // Creates the bucket with the AWS CLI before the drive list points at it.
    ASSERT_EQ(fmtest::aws_cli("moto", "testing", {"s3api", "create-bucket", "--bucket", bucket}).status, 0);
    // Drive 0 uses the peer's URL as host and the bucket as remotePath, under this test's engine
    // id.
    startWith({"s3"}, engineId, fmtest::peer_url("moto") + "/", bucket);
    // The engine drive runs under the same id that drive 0 carries in the list.
    engine = std::make_unique<fmtest::EngineDrive>(
        fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing", {{"remotePath", bucket}}).release(),
        engineId.toStdString());
    store = std::make_unique<Store>();
    bool fetched = false;
    store->fetchBuckets([&](const QString&) { fetched = true; });
    // Waits up to 20 s for the bucket list to arrive and the created bucket to be selected.
    ASSERT_TRUE(settle([&] { return fetched && store->selectedBucket().name == QString::fromStdString(bucket); }, 20000));
    int read = 0;
    store->loadBucketSettings([&](BucketSetting, const QString&) { ++read; });
    // Waits up to 60 s until ten settings have been read, one callback each.
    ASSERT_TRUE(settle([&] { return read == 10; }, 60000));
  }

  // Applies what the pane holds and waits for the answer.
  void applyAndWait(s3::BucketPaneFrame* frame) {
    ASSERT_TRUE(frame->applyButton()->isEnabled());
    frame->apply();
    ASSERT_TRUE(settle([&] { return frame->applyButton()->text() == "Apply Changes"; }, 30000));
    // The streamed reason is evaluated only when the assertion fails, which is only when an alert
    // exists.
    ASSERT_FALSE(frame->failureAlert()) << frame->failureAlert()->informativeText().toStdString();
  }

  // Runs one s3api read on the test bucket and returns its output text.
  std::string get(const char* what) {
    return fmtest::aws_cli("moto", "testing", {"s3api", what, "--bucket", bucket}).out;
  }

  std::string bucket;
  QString engineId = newEngineId();
  std::unique_ptr<fmtest::EngineDrive> engine;
  std::unique_ptr<Store> store;
};

TEST_F(MotoPanesTest, VersioningIsEnabledThenSuspended) {
  s3::VersioningPane pane(*store, nullptr);
  pane.show();
  // A new bucket reads as suspended, not enabled.
  ASSERT_EQ(markedRow(&pane, "versioningChoices"), "suspendVersioning");
  click(&pane, "enableVersioning");
  applyAndWait(pane.frame());
  // The CLI output is searched for the quoted status the service now holds.
  EXPECT_NE(get("get-bucket-versioning").find("\"Enabled\""), std::string::npos);
  click(&pane, "suspendVersioning");
  applyAndWait(pane.frame());
  EXPECT_NE(get("get-bucket-versioning").find("\"Suspended\""), std::string::npos);
}

TEST_F(MotoPanesTest, SSES3IsSetAndNoneRemovesTheConfiguration) {
  s3::EncryptionPane pane(*store, nullptr);
  pane.show();
  ASSERT_EQ(markedRow(&pane, "encryptionChoices"), "noEncryption");
  click(&pane, "sseS3");
  applyAndWait(pane.frame());
  EXPECT_NE(get("get-bucket-encryption").find("AES256"), std::string::npos);
  click(&pane, "noEncryption");
  applyAndWait(pane.frame());
  const fmtest::RunResult after =
      fmtest::aws_cli("moto", "testing", {"s3api", "get-bucket-encryption", "--bucket", bucket});
  // The service answers that the bucket has no encryption configuration.
  EXPECT_NE(after.status, 0) << after.out;
  EXPECT_EQ(after.out.find("AES256"), std::string::npos) << after.out;
}

TEST_F(MotoPanesTest, AccelerationIsEnabledAndAPolicyIsPutAndReadBackOrRefused) {
  s3::AccelerationPane acceleration(*store, nullptr);
  acceleration.show();
  // A new bucket reads as acceleration disabled.
  ASSERT_EQ(markedRow(&acceleration, "accelerationChoices"), "accelerationDisabled");
  click(&acceleration, "enableAcceleration");
  applyAndWait(acceleration.frame());
  EXPECT_NE(get("get-bucket-accelerate-configuration").find("\"Enabled\""), std::string::npos);

  s3::DocumentPane policy(*store, s3::DocumentPane::policy(), nullptr);
  policy.show();
  // A policy granting public s3:GetObject on every object in the bucket. It is checked by finding
  // that action in the service's copy.
  const std::string document = R"({"Version":"2012-10-17","Statement":[{"Sid":"read","Effect":"Allow","Principal":"*",)"
                               R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket + R"(/*"}]})";
  policy.editor()->setPlainText(QString::fromStdString(document));
  applyAndWait(policy.frame());
  EXPECT_NE(get("get-bucket-policy").find("s3:GetObject"), std::string::npos);
  // The service refuses a configuration it cannot read: its reason, and the text stays.
  s3::DocumentPane cors(*store, s3::DocumentPane::cors(), nullptr);
  cors.show();
  // An unclosed XML document that the service cannot read.
  cors.editor()->setPlainText("<CORSConfiguration><CORSRule>");
  cors.frame()->apply();
  ASSERT_TRUE(settle([&] { return cors.frame()->failureAlert() != nullptr; }, 30000));
  QMessageBox* alert = cors.frame()->failureAlert();
  EXPECT_EQ(alert->text(), "The changes could not be applied");
  const QString reason = alert->informativeText();
  EXPECT_FALSE(reason.isEmpty());
  // The reason must be the service's own message, not the pane's general wording.
  EXPECT_NE(reason, "The service refused the change") << "the service's own reason is shown";
  EXPECT_EQ(cors.editor()->toPlainText(), "<CORSConfiguration><CORSRule>");
  EXPECT_TRUE(store->selectedBucket().dirty);
}

TEST_F(MotoPanesTest, CORSWrittenInJSONOrXMLReachesTheServiceAndOtherTextIsRefusedInThePane) {
  s3::DocumentPane pane(*store, s3::DocumentPane::cors(), nullptr);
  pane.show();
  const std::string rules =
      R"([{"ID":"json","AllowedHeaders":["Authorization"],"AllowedMethods":["GET","PUT"],)"
      R"("AllowedOrigins":["https://json.example"],"ExposeHeaders":["ETag"],"MaxAgeSeconds":600},)"
      R"({"AllowedMethods":["HEAD"],"AllowedOrigins":["*"]}])";
  const std::string xmlRules = R"([{"AllowedMethods":["GET"],"AllowedOrigins":["https://xml.example"]}])";
  const struct {
    std::string text;
    std::string held;     // the rules the service holds afterwards, as its command line reads them
    QString refusal;      // the start of the pane's reason, when it sends nothing
  } cases[] = {
      {rules, rules, {}},
      {R"({"CORSRules": [{"AllowedMethods":["GET"],"AllowedOrigins":["https://rules.example"]}]})",
       R"([{"AllowedMethods":["GET"],"AllowedOrigins":["https://rules.example"]}])", {}},
      {"<CORSConfiguration><CORSRule><AllowedMethod>GET</AllowedMethod><AllowedOrigin>https://xml.example"
       "</AllowedOrigin></CORSRule></CORSConfiguration>",
       xmlRules, {}},
      {"not a configuration", xmlRules, "The CORS configuration is neither XML nor JSON"},
      {R"([{"AllowedOrigins":["*"]}])", xmlRules, R"(CORS rule 1 has no "AllowedMethods")"},
  };
  // The cases run in order on one bucket. A refused case leaves the rules the XML case set, so the
  // last two expect xmlRules.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pane.editor()->setPlainText(QString::fromStdString(c.text));
    // Each text differs from the clean one, so apply is available before it is pressed.
    ASSERT_TRUE(pane.frame()->applyButton()->isEnabled());
    pane.frame()->apply();
    ASSERT_TRUE(settle([&] { return pane.frame()->applyButton()->text() == "Apply Changes"; }, 30000));
    if (c.refusal.isEmpty()) {
      EXPECT_FALSE(pane.frame()->failureAlert()) << pane.frame()->failureAlert()->informativeText().toStdString();
      EXPECT_FALSE(store->selectedBucket().dirty);
    } else {
      ASSERT_TRUE(pane.frame()->failureAlert());
      EXPECT_TRUE(pane.frame()->failureAlert()->informativeText().startsWith(c.refusal))
          << pane.frame()->failureAlert()->informativeText().toStdString();
      // The text stays for the user to correct.
      EXPECT_EQ(pane.editor()->toPlainText().toStdString(), c.text);
      EXPECT_TRUE(store->selectedBucket().dirty);
      pane.frame()->failureAlert()->accept();
      // Waits for the alert to go before the next case starts.
      settle([&] { return !pane.frame()->failureAlert(); });
    }
    // Parses without throwing. A result that is not an object fails with the raw CLI output.
    const json held = json::parse(get("get-bucket-cors"), nullptr, false);
    ASSERT_TRUE(held.is_object()) << get("get-bucket-cors");
    // Compares only CORSRules. A missing key reads as null and does not match.
    EXPECT_EQ(held.value("CORSRules", json()), json::parse(c.held));
  }
}

TEST_F(MotoPanesTest, ClosingTheWindowWithEditsAsksAndTheNoPolicyTextIsNeverSent) {
  app::BucketWindow window(*store);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Selects the bucket policy action among the S3 actions.
  for (const BucketAction& action : s3Actions()) {
    if (action.pane == "BucketPolicyContentView") store->setSelectedAction(action);
  }
  s3::DocumentPane* pane = nullptr;
  for (auto* found : window.findChildren<s3::DocumentPane*>()) {
    if (found->objectName() == "BucketPolicyContentView") pane = found;
  }
  ASSERT_NE(pane, nullptr);
  QPlainTextEdit* editor = pane->editor();
  QPushButton* apply = pane->frame()->applyButton();
  // Waits up to 30 s for the read settings to show the empty-policy text.
  ASSERT_TRUE(settle([&] { return editor->toPlainText() == "No policy set"; }, 30000));
  EXPECT_FALSE(apply->isEnabled());
  const QString policy = QString::fromStdString(
      R"({"Version":"2012-10-17","Statement":[{"Sid":"read","Effect":"Allow","Principal":"*",)"
      R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket + R"(/*"}]})");
  const auto closeAndAnswer = [&](const char* button) {
    // With an edit waiting, close returns false and the window asks a question instead of closing.
    EXPECT_FALSE(window.close());
    ASSERT_TRUE(settle([&] { return window.pendingQuestion() && window.pendingQuestion()->isVisible(); }));
    EXPECT_EQ(window.pendingQuestion()->text(), "Do you want to save the changes you made?");
    // Answers with the question's button of the given object name.
    QTest::mouseClick(child<QPushButton>(window.pendingQuestion(), button), Qt::LeftButton);
  };
  const auto heldPolicy = [&] {
    return fmtest::aws_cli("moto", "testing", {"s3api", "get-bucket-policy", "--bucket", bucket});
  };

  // Cancel: the window stays with the edit.
  editor->setPlainText(policy);
  closeAndAnswer("cancel");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(editor->toPlainText(), policy);
  EXPECT_TRUE(apply->isEnabled());
  // Read again (as when the window is shown again), the settings are the service's: it holds no
  // policy, so nothing waits to be applied.
  int read = 0;
  store->loadBucketSettings([&](BucketSetting, const QString&) { ++read; });
  ASSERT_TRUE(settle([&] { return read == 10; }, 60000));
  EXPECT_EQ(editor->toPlainText(), "No policy set");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(store->selectedBucket().dirty);

  // Don't Save: the window goes, the edit with it, and nothing reaches the service.
  editor->setPlainText(policy);
  closeAndAnswer("dontSave");
  EXPECT_TRUE(settle([&] { return !window.isVisible(); }));
  EXPECT_FALSE(store->selectedBucket().dirty);
  // Reading the policy fails with a non-zero status because the service holds none.
  EXPECT_NE(heldPolicy().status, 0) << heldPolicy().out;

  // Save: the window goes once the service holds the policy.
  window.show();
  editor->setPlainText(policy);
  closeAndAnswer("save");
  ASSERT_TRUE(settle([&] { return !window.isVisible(); }, 30000));
  EXPECT_FALSE(window.failureAlert());
  EXPECT_NE(heldPolicy().out.find("s3:GetObject"), std::string::npos) << heldPolicy().out;

  // The text shown for a bucket without a policy, typed over the one held, is nothing to apply,
  // and the window closes without asking.
  window.show();
  editor->setPlainText("No policy set");
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.pendingQuestion());
  // The held policy is still there, so the empty-policy text was never sent.
  EXPECT_NE(heldPolicy().out.find("s3:GetObject"), std::string::npos) << heldPolicy().out;
}

}  // namespace
