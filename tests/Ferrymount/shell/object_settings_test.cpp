// The object settings sheet against a stand-in engine service whose replies the test gives, in
// the order it chooses: what each pane reads from a reply, what it sends, what a refusal shows,
// and that a reply overtaken by a newer choice changes nothing. Also the pop-ups, the sheet's pane
// choice and "Close", the mapping of a file in a drive's folder to its drive, and the socket
// request that opens a sheet.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/BucketService.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/ObjectSettings/ObjectPanes.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"
#include "Ferrymount/S3/PopUpControls.h"
#include "engine/DriveOptions.h"
#include "platform/folders.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using namespace ferrymount::objectsettings;
using fmtest::ui::child;
using fmtest::ui::settle;
using nlohmann::json;

// The engine id that every FPState in these tests carries. The encryption tests check that
// commands are addressed to it, so a pane must pass the state's domain through as the `engine`
// argument.
const QString kEngine = QStringLiteral("0F3C6B8E-4C7D-4F47-9A59-1E2D3C4B5A69");

// Holds every command until the test answers it.
struct HeldService : BucketService {
  // One held command: the engine it was sent to, its JSON body, and the callback that delivers the
  // reply once the test calls answer().
  struct Request {
    QString engine;
    json request;
    ReplyHandler reply;
  };
  // Requests in the order the panes sent them, and tests index into it. Index 0 is the first
  // request a pane made, such as the read a pane sends when it opens, and each later send appends
  // one more.
  std::vector<Request> requests;
  // The panes under test never search or list buckets, so these two handlers drop their callbacks
  // and never reply.
  void searchBucket(const QString&, const QString&, const QString&, PageHandler, std::function<bool()>) override {}
  void getBuckets(const QString&, ReplyHandler) override {}
  // Nothing is answered here. Keeping the callback lets a test answer requests out of order, late,
  // or after the pane is gone, as the Close case does.
  void bucketCommand(const QString& engine, const json& request, ReplyHandler onReply) override {
    requests.push_back({engine, request, std::move(onReply)});
  }
  // Answers request `i` and lets the pane take the answer.
  void answer(std::size_t i, const std::string& text, std::optional<QString> failure = std::nullopt) {
    // Stops the helper when the pane never sent request `i`. The failed assertion marks the
    // calling test as failed, and the helper returns without calling anything.
    ASSERT_LT(i, requests.size());
    // The tests pass a failure together with empty text to take the path where the engine could
    // not be reached. Without a failure, `text` is the engine's reply body.
    requests[i].reply(text, failure);
    // A second pass runs events that were posted while the first pass ran. Widget updates that a
    // reply queues have then landed before the test reads the widgets.
    QApplication::processEvents();
    QApplication::processEvents();
  }
  // Gives a null json when nothing was sent, so comparing it with an expected command fails
  // instead of reading past an empty vector.
  json last() const { return requests.empty() ? json() : requests.back().request; }
};

// Counts completeRequest calls, so the Close case can check that the sheet ends the action once.
struct CountingContext : ActionContext {
  int completed = 0;
  void completeRequest() override { ++completed; }
};

// Rows are looked up by object name, made of the prefix followed by the id, for example "tierRow"
// plus 2 gives "tierRow2".
QAbstractButton* row(QWidget* pane, const QString& prefix, int id) {
  return child<QAbstractButton>(pane, prefix + QString::number(id));
}

// The id of the marked row, or -1.
int marked(QWidget* pane, const QString& prefix, int rows) {
  // Returns the lowest checked id among the first `rows` rows. A -1 means no row is checked, as
  // after a reply the pane could not place.
  for (int id = 0; id < rows; ++id) {
    if (row(pane, prefix, id)->isChecked()) return id;
  }
  return -1;
}

// A hidden label counts as saying nothing even if it still holds old text. The `says` and
// empty-status checks below depend on that.
QString status(QWidget* pane) {
  auto* label = child<QLabel>(pane, "statusLabel");
  return label->isVisibleTo(pane) ? label->text() : QString();
}

TEST(ObjectSettingsTest, StateStartsOnTheDefaultsThePanesExpect) {
  FPState state(ModalMode::objectURL, "/b/a.txt", kEngine);
  EXPECT_EQ(state.identifierName(), "/b/a.txt");
  EXPECT_EQ(state.domain(), kEngine);
  // Encryption starts at the loading value rather than a real type, before any metadata has been
  // read.
  EXPECT_EQ(state.encryptionEnabled(), EncryptionType::loading);
  EXPECT_EQ(state.storageClassType(), StorageClassType::standard);
  EXPECT_EQ(state.glacierRestoreTier(), GlacierRestoreType::standard);
  EXPECT_EQ(state.urlExpiration(), "0");
  EXPECT_EQ(state.extensionContext, nullptr);
  // The two-argument constructor takes no identifier, so the name stays empty.
  EXPECT_TRUE(FPState(ModalMode::objectACL, kEngine).identifierName().isEmpty());
}

TEST(ObjectSettingsTest, PopUpsShowPermissionsAndWriteTheUrlValidity) {
  // One grant is enough, because this combo box is built on grant index 0 and rereads that grant's
  // permission on every updateSelection.
  auto acl = std::make_shared<S3ACL>();
  acl->ACL = {S3Grant{}};
  s3::PermissionsComboBox permissions(acl, 0);
  // Each pair is a permission text and the title expected after it. The last two show that
  // matching is case-sensitive: unknown text leaves the previous title, "Read", in place, and the
  // loop order puts "READ" just before them.
  const std::vector<std::pair<QString, QString>> shown{
      {"WRITE", "Read & Write"}, {"WRITE_ACP", "Read & Write ACLs"}, {"READ_ACP", "Read ACLs"},
      {"FULL_CONTROL", "Full Control"}, {"NONE", "None"}, {"READ", "Read"},
      // Any other text keeps what was shown.
      {"read", "Read"}, {"", "Read"}};
  for (const auto& [permission, title] : shown) {
    acl->ACL[0].permission = permission;
    permissions.updateSelection();
    EXPECT_EQ(permissions.currentText(), title) << permission.toStdString();
  }

  // The URL pane's validity pop-up writes the chosen seconds into the state.
  HeldService service;
  FPState state(ModalMode::objectURL, "/b/a.txt", kEngine);
  // The stored value is not one of the values the loop below picks, so each choice is seen to
  // overwrite it.
  state.setUrlExpiration("86400");
  ObjectURLPane pane(state, service);
  auto& validity = *child<s3::SignatureComboBox>(&pane, "urlValidityPopUp");
  EXPECT_EQ(validity.currentText(), "Public URL");  // whatever the state holds
  const std::vector<std::pair<QString, QString>> chosen{{"Signed URL - 1 week", "604800"},
                                                        {"Signed URL - 30 days", "2592000"},
                                                        {"Signed URL - 1 hour", "3600"},
                                                        {"Signed URL - 8 hours", "28800"},
                                                        {"Public URL", "0"}};
  // Each title is selected and then activated by hand, because setCurrentIndex alone does not emit
  // activated. The state must then hold that title's seconds, for example "Signed URL - 1 hour"
  // gives "3600".
  for (const auto& [title, seconds] : chosen) {
    const int index = validity.findText(title);
    ASSERT_GE(index, 0) << title.toStdString();
    validity.setCurrentIndex(index);
    emit validity.activated(index);
    EXPECT_EQ(state.urlExpiration(), seconds) << title.toStdString();
  }
}

TEST(ObjectSettingsTest, SheetShowsThePaneOfItsModeAndCloseEndsTheAction) {
  HeldService service;
  // Maps each mode to the object name of its pane. Bucket-level modes have no pane without a
  // store, so they fall through to "noPane".
  const std::vector<std::pair<ModalMode, QString>> panes{
      {ModalMode::objectStorageClass, "objectStorageClassPane"}, {ModalMode::objectACL, "objectPermissionsPane"},
      {ModalMode::objectURL, "objectURLPane"}, {ModalMode::objectEncryption, "objectEncryptionPane"},
      {ModalMode::objectGlacierRestore, "archiveRestorePane"}, {ModalMode::encryption, "noPane"},
      {ModalMode::storageClass, "noPane"}, {ModalMode::advanced, "noPane"}};
  for (const auto& [mode, name] : panes) {
    FPState state(mode, "/b/a.txt", kEngine);
    ObjectSettingsSheet sheet(state, service, "Drive — b/a.txt");
    // rawValue names the mode in the failure message, so the failing row can be told apart.
    EXPECT_EQ(sheet.pane()->objectName(), name) << rawValue(mode).toStdString();
  }
  {
    FPState state(ModalMode::advanced, kEngine);
    ObjectSettingsSheet sheet(state, service, "x");
    // The fallback pane is a plain label, and its text is the only thing checked about it.
    EXPECT_EQ(qobject_cast<QLabel*>(sheet.pane())->text(), "none");
  }
  {
    // The bucket modes show the bucket panes, on the store's selected bucket rather than the object.
    AppFolders::setupApplicationSupport();
    Store store;
    // A fixed creation time keeps the bucket the same on every run. Versioning is turned on so the
    // versioning pane can be seen to read this bucket.
    Bucket bucket("photos", QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), kEngine);
    bucket.versioningEnabled = VersioningType::enabled;
    store.setSelectedBucket(bucket);
    const std::vector<std::pair<ModalMode, QString>> withStore{
        {ModalMode::versioning, "VersioningContentView"}, {ModalMode::bucketACL, "ACLContentView"},
        {ModalMode::bucketPolicy, "BucketPolicyContentView"}, {ModalMode::encryption, "noPane"},
        {ModalMode::storageClass, "noPane"}, {ModalMode::objectURL, "objectURLPane"}};
    for (const auto& [mode, name] : withStore) {
      FPState state(mode, "/b/a.txt", kEngine);
      // The identifier "/b/a.txt" is still passed in. The bucket panes ignore it for the store's
      // selected bucket, while objectURL keeps its object pane.
      ObjectSettingsSheet sheet(state, service, "x", &store);
      EXPECT_EQ(sheet.pane()->objectName(), name) << rawValue(mode).toStdString();
    }
    FPState state(ModalMode::versioning, "/b/a.txt", kEngine);
    ObjectSettingsSheet sheet(state, service, "x", &store);
    // The checked box comes from the bucket's versioningEnabled, which shows that the pane reads
    // the store's bucket.
    EXPECT_TRUE(child<QAbstractButton>(sheet.pane(), "enableVersioning")->isChecked());
    // A mode changed to a bucket mode replaces the pane too.
    state.setMode(ModalMode::bucketACL);
    EXPECT_EQ(sheet.pane()->objectName(), "ACLContentView");
    // Without a store there is no bucket to show.
    FPState alone(ModalMode::versioning, "/b/a.txt", kEngine);
    ObjectSettingsSheet bare(alone, service, "x");
    EXPECT_EQ(bare.pane()->objectName(), "noPane");
  }

  // For the Close case, the state carries a context, so the sheet has a request to complete.
  FPState state(ModalMode::objectGlacierRestore, "/b/a.txt", kEngine);
  CountingContext context;
  state.extensionContext = &context;
  ObjectSettingsSheet sheet(state, service, "My Drive — b/a.txt");
  sheet.show();
  EXPECT_EQ(child<QLabel>(&sheet, "objectCaption")->text(), "My Drive — b/a.txt");
  // Bulk chosen, then another pane and back: the tier lives in the state, the label starts anew.
  row(sheet.pane(), "tierRow", static_cast<int>(GlacierRestoreType::bulk))->click();
  // This sends request 0, which stays unanswered until after Close.
  child<QPushButton>(sheet.pane(), "restoreButton")->click();
  state.setMode(ModalMode::objectURL);
  EXPECT_EQ(sheet.pane()->objectName(), "objectURLPane");
  // Switching back builds a new restore pane. The bulk tier comes back from the state, while the
  // button shows its idle title even though request 0 is still pending.
  state.setMode(ModalMode::objectGlacierRestore);
  EXPECT_EQ(marked(sheet.pane(), "tierRow", 3), static_cast<int>(GlacierRestoreType::bulk));
  EXPECT_EQ(child<QPushButton>(sheet.pane(), "restoreButton")->text(), "Initiate Restore...");
  // The first pane's restore is still unanswered: Close does not wait for it, and its late
  // answer reaches no pane.
  child<QPushButton>(&sheet, "closeButton")->click();
  // Counted at the click itself, with the restore still unanswered.
  EXPECT_EQ(context.completed, 1);
  // The callback held from the first restore pane still runs here, so it must not touch the pane
  // that replaced it.
  service.answer(0, "initiated");
  EXPECT_TRUE(status(sheet.pane()).isEmpty());
}

TEST(ObjectSettingsTest, EncryptionPaneReadsTheObjectsHeaders) {
  // One row per reply. `row` is the encryption row expected to be marked, `keyRow` says whether
  // the Key row is visible, and `keyId` must match both the state and the label.
  struct Case {
    const char* name;
    std::string reply;
    std::optional<QString> failure;
    int row;  // marked row, -1 for none
    bool keyRow;
    QString keyId;
    bool canApply;
    bool says;  // a status line tells what went wrong
  };
  // Header names arrive in lower and mixed case, so the lookup ignores case. A full key ARN is cut
  // to the part after "key/", for example "...:key/abcd" gives "abcd", and a bare id is kept as it
  // is. A reply without the header marks row 0 and still allows Apply. Failures and an unknown
  // algorithm mark no row, keep Apply off and show a status.
  const std::vector<Case> cases{
      {"AES256", R"({"x-amz-server-side-encryption":"AES256"})", {}, 1, false, "", true, false},
      {"KMS key ARN", R"({"x-amz-server-side-encryption":"aws:kms",)"
                      R"("x-amz-server-side-encryption-aws-kms-key-id":"arn:aws:kms:us-east-1:1:key/abcd"})",
       {}, 2, true, "abcd", true, false},
      {"bare key id", R"({"X-Amz-Server-Side-Encryption":"aws:kms",)"
                      R"("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id":"1234-abcd"})",
       {}, 2, true, "1234-abcd", true, false},
      {"KMS without key id", R"({"x-amz-server-side-encryption":"aws:kms"})", {}, 2, true, "", true, false},
      {"no header", R"({"Content-Length":"5"})", {}, 0, false, "", true, false},
      {"engine error", "error", {}, -1, false, "", false, true},
      {"unreachable", "", QStringLiteral("The drive's engine cannot be reached"), -1, false, "", false, true},
      {"unknown algorithm", R"({"x-amz-server-side-encryption":"aws:kms:dsse"})", {}, -1, false, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldService service;
    FPState state(ModalMode::objectEncryption, "/b/a.txt", kEngine);
    ObjectEncryptionPane pane(state, service);
    pane.show();
    // Showing the pane sends exactly one metadata read, and nothing more until it is answered.
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].engine, kEngine);
    EXPECT_EQ(service.last(), json({{"command", "getObjectMetadata"}, {"identifier", "/b/a.txt"}}));
    // Nothing is sent before the object's encryption is known.
    EXPECT_FALSE(child<QPushButton>(&pane, "applyButton")->isEnabled());
    service.answer(0, c.reply, c.failure);
    // There are four rows: 0 for none, 1 for AES256, 2 for KMS and 3 for customer keys.
    EXPECT_EQ(marked(&pane, "encryptionRow", 4), c.row);
    EXPECT_EQ(child<QWidget>(&pane, "keyRow")->isVisibleTo(&pane), c.keyRow);
    EXPECT_EQ(state.encryptionKeyID(), c.keyId);
    EXPECT_EQ(child<QLabel>(&pane, "keyId")->text(), c.keyId);
    EXPECT_EQ(child<QPushButton>(&pane, "applyButton")->isEnabled(), c.canApply);
    EXPECT_EQ(!status(&pane).isEmpty(), c.says) << status(&pane).toStdString();
  }
}

TEST(ObjectSettingsTest, EncryptionPaneSendsTheChoiceAndShowsTheOutcome) {
  HeldService service;
  FPState state(ModalMode::objectEncryption, "/b/a.txt", kEngine);
  ObjectSettingsSheet sheet(state, service, "x");
  sheet.show();
  QWidget& pane = *sheet.pane();
  // The object starts on KMS with key k1, which shows the Key row and so leads to the key list
  // read below.
  service.answer(0, R"({"x-amz-server-side-encryption":"aws:kms","x-amz-server-side-encryption-aws-kms-key-id":"k1"})");
  auto* apply = child<QPushButton>(&pane, "applyButton");

  // The keys of the object's bucket are asked for a moment after the Key row shows; the one
  // picked from the list goes with a KMS change, by its key id.
  auto* keys = child<s3::KMSKeyComboBox>(&pane, "kmsKeys");
  // The list request is not sent right away, so the test waits on settle for the second request
  // instead of checking the count at once.
  ASSERT_TRUE(settle([&] { return service.requests.size() == 2u; }));
  EXPECT_EQ(service.requests[1].engine, kEngine);
  EXPECT_EQ(service.last(), json({{"command", "listKMS"}, {"identifier", "/b/a.txt"}}));
  // The list shows alias names without their "alias/" prefix, and both aliases appear. Picking
  // index 1, "other", puts its TargetKeyId "k-other" into the state and the label.
  service.answer(1, R"({"Aliases":[{"AliasName":"alias/aws/s3","TargetKeyId":"k-s3"},)"
                    R"({"AliasName":"alias/other","TargetKeyId":"k-other"}]})");
  ASSERT_TRUE(settle([&] { return keys->count() == 2; }));
  EXPECT_EQ(keys->itemText(1), "other");
  keys->setCurrentIndex(1);
  emit keys->activated(1);
  EXPECT_EQ(state.encryptionKeyID(), "k-other");
  EXPECT_EQ(child<QLabel>(&pane, "keyId")->text(), "k-other");
  QTest::keyClick(&sheet, Qt::Key_Return);  // the default button
  // Return pressed Apply, which makes the change the third request.
  ASSERT_EQ(service.requests.size(), 3u);
  EXPECT_EQ(service.last(), json({{"command", "setObjectEncryption"}, {"identifier", "/b/a.txt"},
                                  {"encryptionType", "aws:kms"}, {"encryptionKeyID", "k-other"}}));
  EXPECT_EQ(apply->text(), "Applying Changes...");
  EXPECT_FALSE(apply->isEnabled());
  // A CopyObjectResult body counts as success, so the button goes back to its idle title.
  service.answer(2, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>");
  EXPECT_EQ(apply->text(), "Apply Changes");
  EXPECT_EQ(status(&pane), "The encryption was changed.");

  // S3-managed keys and none take no key; a refusal is told and the button comes back.
  row(&pane, "encryptionRow", 1)->click();
  EXPECT_FALSE(child<QWidget>(&pane, "keyRow")->isVisibleTo(&pane));
  apply->click();
  EXPECT_EQ(service.last(), json({{"command", "setObjectEncryption"}, {"identifier", "/b/a.txt"},
                                  {"encryptionType", "AES256"}, {"encryptionKeyID", ""}}));
  // The Message text of an Error body is added after the failure sentence.
  service.answer(3, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  EXPECT_EQ(status(&pane), "The encryption was not changed: Access Denied");
  EXPECT_TRUE(apply->isEnabled());
  row(&pane, "encryptionRow", 0)->click();
  apply->click();
  EXPECT_EQ(service.last()["encryptionType"], "None");
  // A bare "error" reply has no Message, so a fixed wording takes its place.
  service.answer(4, "error");
  EXPECT_EQ(status(&pane), "The encryption was not changed: The service refused the change");
  // Customer keys cannot be chosen: the engine holds none to send.
  EXPECT_FALSE(row(&pane, "encryptionRow", 3)->isEnabled());
}

TEST(ObjectSettingsTest, StorageClassPaneMarksTheLoadedClassAndAppliesTheChoice) {
  // Each reply is paired with the row expected to be marked after the read, and with whether Apply
  // is on.
  struct Case {
    const char* reply;
    int row;
    bool canApply;
  };
  const int glacier = static_cast<int>(StorageClassType::glacier);
  // Apply stays off after every read, because nothing has been chosen yet. "OUTPOSTS" has no row,
  // so no row is marked. Lower-case "glacier" and "error" leave row 0 marked, as an empty reply
  // does.
  const std::vector<Case> cases{
      {"{}", 0, false},
      {R"({"x-amz-storage-class":"GLACIER"})", glacier, false},
      {R"({"x-amz-storage-class":"OUTPOSTS"})", -1, false},
      {R"({"x-amz-storage-class":"glacier"})", 0, false},
      {"error", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HeldService service;
    FPState state(ModalMode::objectStorageClass, "/b/a.txt", kEngine);
    ObjectStorageClassPane pane(state, service);
    pane.show();
    service.answer(0, c.reply);
    // There are seven class rows; a missing mark gives -1.
    EXPECT_EQ(marked(&pane, "classRow", 7), c.row);
    EXPECT_EQ(child<QPushButton>(&pane, "applyButton")->isEnabled(), c.canApply);
  }

  HeldService service;
  FPState state(ModalMode::objectStorageClass, "/b/a.txt", kEngine);
  ObjectSettingsSheet sheet(state, service, "x");
  sheet.show();
  QWidget& pane = *sheet.pane();
  auto* apply = child<QPushButton>(&pane, "applyButton");
  // The user chooses before the object's class has been read: the late read does not undo it.
  row(&pane, "classRow", static_cast<int>(StorageClassType::standardIA))->click();
  service.answer(0, R"({"x-amz-storage-class":"GLACIER"})");
  // The state keeps the user's class, and the GLACIER read arriving afterwards is ignored.
  EXPECT_EQ(state.storageClassType(), StorageClassType::standardIA);
  EXPECT_TRUE(apply->isEnabled());
  // Return goes to the default button, so this is the same as clicking Apply.
  QTest::keyClick(&sheet, Qt::Key_Return);
  EXPECT_EQ(service.last(),
            json({{"command", "setObjectStorageClass"}, {"identifier", "/b/a.txt"}, {"storageClass", "STANDARD_IA"}}));
  // Apply is off while the change is waiting for its reply.
  EXPECT_FALSE(apply->isEnabled());
  service.answer(1, "error");
  EXPECT_EQ(status(&pane), "The storage class was not changed: The service refused the change");
  // After a refusal Apply comes back on, so the same choice can be sent again, as the next click
  // does.
  EXPECT_TRUE(apply->isEnabled());
  apply->click();
  service.answer(2, "<CopyObjectResult/>");
  EXPECT_EQ(status(&pane), "The storage class was changed.");
  EXPECT_FALSE(apply->isEnabled());  // the object is in the chosen class now
}

TEST(ObjectSettingsTest, RestorePaneSendsTheTierForFiveDaysAndShowsTheOutcome) {
  HeldService service;
  FPState state(ModalMode::objectGlacierRestore, "/b/a.txt", kEngine);
  ObjectSettingsSheet sheet(state, service, "x");
  sheet.show();
  QWidget& pane = *sheet.pane();
  EXPECT_TRUE(service.requests.empty());  // nothing is read when it opens
  auto* button = child<QPushButton>(&pane, "restoreButton");
  // Standard is marked because it is the state's default tier, not because of any read.
  EXPECT_EQ(marked(&pane, "tierRow", 3), static_cast<int>(GlacierRestoreType::standard));
  QTest::keyClick(&sheet, Qt::Key_Return);
  // The day count is fixed and sent as the string "5"; the tier is the marked row's name in lower
  // case.
  EXPECT_EQ(service.last(), json({{"command", "initiateGlacierRestore"}, {"identifier", "/b/a.txt"},
                                  {"tier", "standard"}, {"days", "5"}}));
  EXPECT_EQ(button->text(), "Restore in progress...");
  // The Message of the Error body follows the fixed failure sentence, and the button gets its idle
  // title back.
  service.answer(0, "<Error><Code>InvalidObjectState</Code><Message>Not archived</Message></Error>");
  EXPECT_EQ(status(&pane), "The restore was not started: Not archived");
  EXPECT_EQ(button->text(), "Initiate Restore...");

  // The newly marked tier goes out with the next request, as "expedited".
  row(&pane, "tierRow", static_cast<int>(GlacierRestoreType::expedited))->click();
  button->click();
  EXPECT_EQ(service.last()["tier"], "expedited");
  // A failure that means the engine could not be reached is shown after the same prefix as a
  // refusal.
  service.answer(1, "", QStringLiteral("The drive's engine cannot be reached"));
  EXPECT_EQ(status(&pane), "The restore was not started: The drive's engine cannot be reached");
  // A retry sends the same tier again as request 2. Only the start of the success line is fixed.
  button->click();
  service.answer(2, "initiated");
  EXPECT_TRUE(status(&pane).startsWith("The restore was started.")) << status(&pane).toStdString();
}

// A canonical user id without a display name, as the service names such a grantee.
constexpr char kLongId[] = "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be";

TEST(ObjectSettingsTest, PermissionsPaneShowsTheObjectsGrants) {
  // An ACL with three grants: the owner named by display name, the all-users group named by URI,
  // and a user given only by id. The expected rows show that a group is named by its URI's last
  // part and a user without a display name by its id.
  const std::string policy =
      R"(<AccessControlPolicy xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>o1</ID>)"
      R"(<DisplayName>owner</DisplayName></Owner><AccessControlList>)"
      R"(<Grant><Grantee xsi:type="CanonicalUser" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><ID>o1</ID>)"
      R"(<DisplayName>owner</DisplayName></Grantee><Permission>FULL_CONTROL</Permission></Grant>)"
      R"(<Grant><Grantee xsi:type="Group" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
      R"(<URI>http://acs.amazonaws.com/groups/global/AllUsers</URI></Grantee><Permission>READ</Permission></Grant>)"
      R"(<Grant><Grantee xsi:type="CanonicalUser" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><ID>)" +
      std::string(kLongId) + R"(</ID></Grantee><Permission>READ</Permission></Grant>)"
      R"(</AccessControlList></AccessControlPolicy>)";
  struct Case {
    std::string reply;
    QStringList rows;  // "grantee=permission"
    bool says;
  };
  const std::vector<Case> cases{
      {policy, {"owner=Full Control", "AllUsers=Read", "79a59df900b949e55d96a1e698fbacedfd6e09d98eacf8f8d5218e7cd47ef2be=Read"}, false},
      {"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", {}, true},
      {"error", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HeldService service;
    FPState state(ModalMode::objectACL, "/b/a.txt", kEngine);
    ObjectPermissionsPane pane(state, service);
    // The ACL read is sent when the pane is built, even though this test never shows the pane.
    EXPECT_EQ(service.last(), json({{"command", "getACL"}, {"identifier", "/b/a.txt"}}));
    service.answer(0, c.reply);
    QStringList rows;
    // Names and permission boxes are paired by their order among the pane's children, so their
    // counts must be equal before they are paired.
    const auto names = pane.findChildren<QLabel*>("grantee");
    const auto permissions = pane.findChildren<s3::PermissionsComboBox*>();
    ASSERT_EQ(names.size(), permissions.size());
    for (qsizetype i = 0; i < names.size(); ++i) {
      // A name too long for its row is cut in the middle; the whole name is its tooltip.
      const QString shown = names[i]->text();
      // The text shown must fit the label's width. When it was shortened, it holds an ellipsis
      // (U+2026) and keeps the first and last three characters of the full name, which the label
      // keeps as its accessibleName.
      EXPECT_LE(names[i]->fontMetrics().horizontalAdvance(shown), names[i]->width()) << shown.toStdString();
      if (shown != names[i]->accessibleName()) {
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(shown.startsWith(names[i]->accessibleName().left(3))) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(names[i]->accessibleName().right(3))) << shown.toStdString();
      }
      // The tooltip may start with other text, but it ends with the full name.
      EXPECT_TRUE(names[i]->toolTip().endsWith(names[i]->accessibleName())) << names[i]->toolTip().toStdString();
      rows.append(names[i]->accessibleName() + "=" + permissions[i]->currentText());
      // The engine cannot change an object's grants: nothing here pretends to.
      EXPECT_FALSE(permissions[i]->isEnabled());
    }
    // An Error body or a bare "error" leaves no rows, and the status line says why.
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(!status(&pane).isEmpty(), c.says);
    // Apply is off in every case, because nothing on this pane can be changed.
    EXPECT_FALSE(child<QPushButton>(&pane, "applyButton")->isEnabled());
  }
}

TEST(ObjectSettingsTest, UrlPaneShowsOnlyTheNewestValiditysUrlAndCopiesTheText) {
  HeldService service;
  FPState state(ModalMode::objectURL, "/b/a.txt", kEngine);
  ObjectURLPane pane(state, service);
  pane.show();
  ASSERT_EQ(service.requests.size(), 1u);
  // The first read asks for expiration "0", the state's default, which is the "Public URL" entry.
  EXPECT_EQ(service.last(), json({{"command", "getObjectURL"}, {"identifier", "/b/a.txt"}, {"expiration", "0"}}));
  auto* validity = child<QComboBox>(&pane, "urlValidityPopUp");
  auto* text = child<QPlainTextEdit>(&pane, "urlText");
  const auto choose = [&](const QString& title) {
    validity->setCurrentIndex(validity->findText(title));
    emit validity->activated(validity->currentIndex());
  };
  choose("Signed URL - 1 hour");
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(service.last()["expiration"], "3600");
  choose("Signed URL - 1 hour");  // the same choice asks nothing new
  EXPECT_EQ(service.requests.size(), 2u);
  // The signed URL comes first; the public one, asked for earlier, comes late and is not shown.
  service.answer(1, R"({"url":"http://h/b/a.txt?X-Amz-Expires=3600"})");
  service.answer(0, R"({"url":"http://h/b/a.txt"})");
  // Only the reply to the newest request is shown, so the reply to request 0, which arrived after
  // it, is dropped.
  EXPECT_EQ(text->toPlainText(), "http://h/b/a.txt?X-Amz-Expires=3600");

  // What the user typed is what is copied.
  QApplication::clipboard()->setText("before");
  text->setPlainText("edited");
  child<QPushButton>(&pane, "copyButton")->click();
  EXPECT_EQ(QApplication::clipboard()->text(), "edited");

  choose("Public URL");
  // A reply with no "url" reports an unknown object and leaves the text field as it was.
  service.answer(2, "{}");
  EXPECT_EQ(text->toPlainText(), "edited");
  EXPECT_EQ(status(&pane), "The drive does not know this object.");
  // This entry was not used before, so it sends request 3, which is answered here with a failure.
  choose("Signed URL - 1 day");
  service.answer(3, "", QStringLiteral("The drive's engine cannot be reached"));
  EXPECT_EQ(status(&pane), "The URL could not be made: The drive's engine cannot be reached");
}

TEST(ObjectSettingsTest, FilesInADrivesFoldersMapToTheDriveAndItsPath) {
  Drive drive(DriveType::s3);
  drive.setName("My Drive");
  const QList<Drive*> drives{&drive};
  // The same drive can be reached through its folder under the app folders or through its mount
  // path, and both must map to it.
  const QString folder = AppFolders::driveItemPath("My Drive", "/");
  const QString volume = QString::fromStdString(fm::mount_path_for("My Drive"));
  struct Case {
    QString path;
    std::optional<QString> inDrive;
  };
  // Paths are normalised before matching, so a ".." inside the drive is resolved. The drive folder
  // itself, a ".." leaving for another drive, a sibling whose name only begins with the folder's
  // name, and a relative path all give no location.
  const std::vector<Case> cases{
      {folder + "/photos/a b.jpg", "/photos/a b.jpg"},
      {volume + "/photos/dir/c.txt", "/photos/dir/c.txt"},
      {folder + "/photos/../docs/x", "/docs/x"},
      {folder, std::nullopt},
      {folder + "/../Other Drive/x", std::nullopt},
      {folder + " 2/x", std::nullopt},
      {"photos/a.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    const auto location = locateObject(c.path, drives);
    ASSERT_EQ(location.has_value(), c.inDrive.has_value());
    if (!location) continue;
    EXPECT_EQ(location->path, *c.inDrive);
    // The engine of a location is the drive's stable id text, the same kind of value the panes
    // send commands to.
    EXPECT_EQ(location->engine, drive.stableIdText());
    EXPECT_EQ(location->driveName, "My Drive");
  }
}

TEST(ObjectSettingsTest, SocketRequestOpensTheSheetOrSaysWhyNot) {
  // The socket lives under the runtime folder. takeOver must succeed for this instance to serve
  // requests.
  app::SingleInstance instance(QString::fromStdString((fm::folders::runtime() / "object-settings-test").string()));
  ASSERT_TRUE(instance.takeOver());
  std::vector<QString> asked;
  // The handler gets the request text after the "object-settings" field and its tab, and whatever
  // it returns goes back to the client as the answer.
  instance.setObjectSettingsHandler([&](const QString& request) {
    asked.push_back(request);
    return QStringLiteral("opened");
  });
  std::optional<QString> answer;
  // The request blocks on its own socket: it runs on another thread while this one serves.
  std::thread client([&] {
    answer = app::SingleInstance::request(instance.socketPath(), "object-settings\tobjectURL\t/home/a b/x ");
  });
  // The loop waits until the handler has run, and only then joins the client, which by then has
  // its answer.
  EXPECT_TRUE(settle([&] { return !asked.empty(); }));
  client.join();
  EXPECT_EQ(answer, "opened");
  EXPECT_EQ(asked, std::vector<QString>{"objectURL\t/home/a b/x "});  // the name's own blank is kept

  // Only object modes are accepted, and only by their exact name. Bucket modes, an empty name and
  // a name in the wrong case give no mode.
  EXPECT_EQ(objectModeNamed("objectGlacierRestore"), ModalMode::objectGlacierRestore);
  for (const char* name : {"bucketPolicy", "versioning", "", "objecturl"}) {
    EXPECT_EQ(objectModeNamed(name), std::nullopt) << name;
  }
}

}  // namespace
