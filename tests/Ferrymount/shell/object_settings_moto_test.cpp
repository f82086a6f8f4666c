// The object settings sheet opened for a file in a drive's folder, against a real drive engine on
// moto_server: what each pane changes is read back from the service with its own command line, and
// a signed URL fetches the object with curl.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"
#include "bucket_fixture.h"
#include "engine/DriveOptions.h"
#include "engine_drive.h"
#include "fmfs/objectstore/s3_test_drive.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "ui_harness.h"

namespace {

using namespace ferrymount;
using namespace ferrymount::objectsettings;
using fmtest::ui::child;
using fmtest::ui::settle;
using nlohmann::json;

const QString kDrive = QStringLiteral("Moto Drive");
const QString kRecorded = QStringLiteral("Recorded Drive");
const QString kAws = QStringLiteral("AWS Drive");

// Passes every request on to moto_server and keeps what was asked, as "METHOD target" and the
// body: moto keeps only some of a request (a restore's days, not its tier).
class Recorder {
 public:
  Recorder() {
    const auto pass = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req.method + " " + req.target + "\n" + req.body);
      }
      httplib::Request out;
      out.method = req.method;
      out.path = req.target;
      out.body = req.body;
      for (const auto& [name, value] : req.headers) {
        // The server's own notes on the connection, and what the client sets itself.
        if (name.starts_with("REMOTE_") || name.starts_with("LOCAL_") || name == "Host" || name == "Content-Length") {
          continue;
        }
        out.headers.emplace(name, value);
      }
      httplib::Client moto("127.0.0.1", fmtest::peer_port("moto"));
      auto answer = moto.send(out);
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers) {
        if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection") res.headers.emplace(name, value);
      }
      res.body = answer->body;
    };
    server_.http().Get(".*", pass);
    server_.http().Put(".*", pass);
    server_.http().Post(".*", pass);
    server_.http().Delete(".*", pass);
    server_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  fmtest::LoopbackServer server_{"moto recorder", false};
};

class ObjectSettingsMotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fmtest::peer_running("moto")) GTEST_SKIP() << "moto_server is not installed";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's secret";
    bucket_ = fmtest::bucket_name("objset-");
    ASSERT_EQ(aws({"s3api", "create-bucket", "--bucket", bucket_}).status, 0);
    fmtest::TempDir dir("object-settings");
    fmtest::write_file(dir / "body", "object body");
    for (const auto& [key, storageClass] : {std::pair{"a.txt", "STANDARD"}, std::pair{"cold.txt", "GLACIER"}}) {
      ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket_, "--key", key, "--body", (dir / "body").string(),
                     "--storage-class", storageClass})
                    .status,
                0);
    }
    // The drive list: the drive served here, one whose engine is not running, and one whose
    // requests pass the recorder (its engine started by the test that needs it).
    stableId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    recordedId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    awsId_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    json list = json::array();
    for (const auto& [name, id] : {std::pair{kDrive, stableId_},
                                   std::pair{QStringLiteral("Gone Drive"),
                                             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()},
                                   std::pair{kRecorded, recordedId_}, std::pair{kAws, awsId_}}) {
      list.push_back({{"name", name.toStdString()}, {"type", "s3"}, {"stable_id", id.toStdString()},
                      {"id", id.toLower().remove('-').toStdString()}, {"host", fmtest::peer_url("moto") + "/"},
                      {"username", "testing"}, {"remotePath", ""}, {"port", ""}});
    }
    // A drive of another kind, whose files have no object settings.
    list.push_back({{"name", "Dav Drive"}, {"type", "webdav"},
                    {"stable_id", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()},
                    {"id", "davdrive"}, {"host", "https://127.0.0.1:1/dav"}, {"username", "anna"}});
    AppFolders::setupApplicationSupport();
    std::ofstream(AppFolders::favoritesFile()) << list.dump();
    engine_ = std::make_unique<fmtest::EngineDrive>(
        fmtest::s3_drive(fmtest::peer_url("moto") + "/", "testing", "testing").release(), stableId_.toStdString());
    store_ = std::make_unique<Store>();
    host_ = std::make_unique<ObjectSettingsHost>(*store_);
  }

  static fmtest::RunResult aws(const std::vector<std::string>& args) { return fmtest::aws_cli("moto", "testing", args); }

  json head(const std::string& key) {
    const auto got = aws({"s3api", "head-object", "--bucket", bucket_, "--key", key, "--output", "json"});
    EXPECT_EQ(got.status, 0) << got.out;
    return json::parse(got.out, nullptr, false);
  }

  // The sheet for the object as the File Provider folder shows it.
  ObjectSettingsSheet* open(const std::string& key, ModalMode mode, const QString& drive = kDrive) {
    const QString file = AppFolders::driveItemPath(drive, QString::fromStdString("/" + bucket_ + "/" + key));
    const auto failure = host_->open(file, mode);
    EXPECT_FALSE(failure) << failure->toStdString();
    return host_->lastSheet();
  }

  static QString status(QWidget* pane) {
    auto* label = child<QLabel>(pane, "statusLabel");
    return label->isVisibleTo(pane) ? label->text() : QString();
  }

  std::string bucket_;
  QString stableId_;
  QString recordedId_;
  QString awsId_;
  std::unique_ptr<fmtest::EngineDrive> engine_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ObjectSettingsHost> host_;
};

TEST_F(ObjectSettingsMotoTest, StorageClassShowsTheObjectsClassAndChangesIt) {
  // An archived object opens with its class marked; the drive and the object are named.
  ObjectSettingsSheet* cold = open("cold.txt", ModalMode::objectStorageClass);
  ASSERT_NE(cold, nullptr);
  EXPECT_EQ(child<QLabel>(cold, "objectCaption")->text(), kDrive + " — " + QString::fromStdString(bucket_) + "/cold.txt");
  auto* glacier = child<QAbstractButton>(cold->pane(), "classRow" + QString::number(int(StorageClassType::glacier)));
  EXPECT_TRUE(settle([&] { return glacier->isChecked(); }, 20000)) << status(cold->pane()).toStdString();
  child<QPushButton>(cold, "closeButton")->click();
  EXPECT_TRUE(settle([&] { return host_->lastSheet() == nullptr; }));

  ObjectSettingsSheet* sheet = open("a.txt", ModalMode::objectStorageClass);
  QWidget* pane = sheet->pane();
  QTest::qWait(0);
  child<QAbstractButton>(pane, "classRow" + QString::number(int(StorageClassType::standardIA)))->click();
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return !status(pane).isEmpty(); }, 20000));
  EXPECT_EQ(status(pane), "The storage class was changed.");
  EXPECT_EQ(head("a.txt").value("StorageClass", ""), "STANDARD_IA");

  // A drive whose engine is not running says so.
  ObjectSettingsSheet* gone = open("a.txt", ModalMode::objectStorageClass, "Gone Drive");
  ASSERT_TRUE(settle([&] { return !status(gone->pane()).isEmpty(); }, 20000));
  EXPECT_EQ(status(gone->pane()), "The object's storage class could not be read: The drive's engine cannot be reached");
}

TEST_F(ObjectSettingsMotoTest, EncryptionChangeReadsBack) {
  ObjectSettingsSheet* sheet = open("a.txt", ModalMode::objectEncryption);
  auto* none = child<QAbstractButton>(sheet->pane(), "encryptionRow0");
  auto* s3 = child<QAbstractButton>(sheet->pane(), "encryptionRow1");
  ASSERT_TRUE(settle([&] { return none->isChecked(); }, 20000)) << status(sheet->pane()).toStdString();
  s3->click();
  child<QPushButton>(sheet->pane(), "applyButton")->click();
  ASSERT_TRUE(settle([&] { return !status(sheet->pane()).isEmpty(); }, 20000));
  EXPECT_EQ(status(sheet->pane()), "The encryption was changed.");
  EXPECT_EQ(head("a.txt").value("ServerSideEncryption", ""), "AES256");

  // Opened again, the sheet reads the object's new encryption.
  child<QPushButton>(sheet, "closeButton")->click();
  ObjectSettingsSheet* again = open("a.txt", ModalMode::objectEncryption);
  auto* marked = child<QAbstractButton>(again->pane(), "encryptionRow1");
  EXPECT_TRUE(settle([&] { return marked->isChecked(); }, 20000)) << status(again->pane()).toStdString();
}

// A file of a drive of another kind, and a bucket's own folder, have no object settings: a note
// says so and nothing is asked of the service.
TEST_F(ObjectSettingsMotoTest, AFileWithoutObjectSettingsSaysSoAndNothingIsSent) {
  Recorder recorder;
  fmtest::EngineDrive recorded(fmtest::s3_drive(recorder.url(), "testing", "testing").release(),
                               recordedId_.toStdString());
  const QString bucket = QString::fromStdString(bucket_);
  const struct {
    QString file;
    QString note;
  } cases[] = {
      {AppFolders::driveItemPath("Dav Drive", "/notes/a.txt"), "Dav Drive is a WebDAV drive: its files have no object settings"},
      {AppFolders::driveItemPath(kRecorded, "/" + bucket), bucket + " is a bucket of " + kRecorded +
                                                               ": a bucket's folder has no object settings"},
      {AppFolders::driveItemPath(kRecorded, "/" + bucket + "/"), bucket + " is a bucket of " + kRecorded},
      {QString::fromStdString(fm::mount_path_for(kRecorded.toStdString())) + "/" + bucket,
       bucket + " is a bucket of " + kRecorded},
  };
  for (const auto& c : cases) {
    for (ModalMode mode : {ModalMode::objectStorageClass, ModalMode::objectEncryption, ModalMode::objectURL}) {
      SCOPED_TRACE(c.file.toStdString() + " " + rawValue(mode).toStdString());
      const QString answer = host_->answer(rawValue(mode) + "\t" + c.file);
      EXPECT_TRUE(answer.startsWith(c.note)) << answer.toStdString();
      EXPECT_EQ(host_->lastSheet(), nullptr) << "no S3 sheet is shown";
      QMessageBox* note = host_->lastNote();
      ASSERT_NE(note, nullptr);
      EXPECT_TRUE(note->isVisible());
      EXPECT_EQ(note->text(), answer);
      note->accept();
      EXPECT_TRUE(settle([&] { return host_->lastNote() == nullptr; }));
    }
  }
  // An object in the bucket is still the drive's to ask about, through the same engine.
  ObjectSettingsSheet* sheet = open("a.txt", ModalMode::objectStorageClass, kRecorded);
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(settle([&] { return !recorder.seen().empty(); }, 20000)) << status(sheet->pane()).toStdString();
  std::vector<std::string> asked;
  for (const std::string& request : recorder.seen()) asked.push_back(request.substr(0, request.find('\n')));
  // Only the object was asked about: the bucket's own address was neither read nor written.
  EXPECT_FALSE(asked.empty());
  for (const std::string& request : asked) {
    const std::string target = request.substr(0, request.find('?'));
    EXPECT_NE(target, "PUT /" + bucket_) << request;
    EXPECT_NE(target, "HEAD /" + bucket_) << request;
  }
  // The bucket is as it was: its objects are there.
  EXPECT_EQ(aws({"s3api", "head-object", "--bucket", bucket_, "--key", "a.txt"}).status, 0);
}

// Storage class and encryption are changed by copying the object onto itself: each change keeps
// what the other set, and the object's metadata and content type.
TEST_F(ObjectSettingsMotoTest, EachChangeKeepsTheObjectsOtherSettings) {
  fmtest::TempDir dir("kept-settings");
  fmtest::write_file(dir / "body", "kept body");
  ASSERT_EQ(aws({"s3api", "put-object", "--bucket", bucket_, "--key", "kept.txt", "--body", (dir / "body").string(),
                 "--content-type", "text/x-kept", "--metadata", "owner=anna"})
                .status,
            0);
  const auto apply = [&](ModalMode mode, const QString& row, const QString& done) {
    ObjectSettingsSheet* sheet = open("kept.txt", mode);
    QWidget* pane = sheet->pane();
    // A row is picked once the pane can take it; Apply waits for the object's settings to be read.
    auto* choice = child<QAbstractButton>(pane, row);
    ASSERT_TRUE(settle([&] { return choice->isEnabled(); }, 20000)) << status(pane).toStdString();
    choice->click();
    auto* applyButton = child<QPushButton>(pane, "applyButton");
    ASSERT_TRUE(settle([&] { return applyButton->isEnabled() && choice->isChecked(); }, 20000))
        << status(pane).toStdString();
    child<QPushButton>(pane, "applyButton")->click();
    ASSERT_TRUE(settle([&] { return !status(pane).isEmpty(); }, 20000));
    EXPECT_EQ(status(pane), done);
    child<QPushButton>(sheet, "closeButton")->click();
    ASSERT_TRUE(settle([&] { return host_->lastSheet() == nullptr; }));
  };
  const QString classChanged = "The storage class was changed.";
  const QString encryptionChanged = "The encryption was changed.";
  struct Step {
    ModalMode mode;
    QString row;
    QString done;
    const char* storageClass;
    const char* encryption;
  };
  const std::vector<Step> steps = {
      {ModalMode::objectStorageClass, "classRow" + QString::number(int(StorageClassType::standardIA)), classChanged,
       "STANDARD_IA", ""},
      {ModalMode::objectEncryption, "encryptionRow1", encryptionChanged, "STANDARD_IA", "AES256"},
      {ModalMode::objectStorageClass, "classRow" + QString::number(int(StorageClassType::oneZoneIA)), classChanged,
       "ONEZONE_IA", "AES256"},
      {ModalMode::objectEncryption, "encryptionRow0", encryptionChanged, "ONEZONE_IA", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.row.toStdString());
    apply(step.mode, step.row, step.done);
    const json after = head("kept.txt");
    EXPECT_EQ(after.value("StorageClass", "STANDARD"), step.storageClass) << after;
    EXPECT_EQ(after.value("ServerSideEncryption", ""), step.encryption) << after;
    EXPECT_EQ(after.value("ContentType", ""), "text/x-kept") << after;
    EXPECT_EQ(after.value("Metadata", json::object()).value("owner", ""), "anna") << after;
  }
}

TEST_F(ObjectSettingsMotoTest, AKeyPickedFromTheRegionsKeysEncryptsTheObject) {
  const auto key = aws({"kms", "create-key", "--output", "json"});
  ASSERT_EQ(key.status, 0) << key.out;
  const std::string keyId = json::parse(key.out).at("KeyMetadata").at("KeyId");
  ASSERT_EQ(aws({"kms", "create-alias", "--alias-name", "alias/" + bucket_, "--target-key-id", keyId}).status, 0);
  // KMS is asked under the AWS signature of the bucket's region: this drive's engine takes
  // moto_server for AWS itself, for this test only.
  const std::string awsUrl = "http://localhost:" + std::to_string(fmtest::peer_port("moto"));
  fmtest::route_aws_to(awsUrl);
  struct Unroute {
    ~Unroute() {
      for (const char* name : {"FERRYMOUNT_SERVICE_AWS_DOMAIN", "FERRYMOUNT_SERVICE_AWS_S3", "FERRYMOUNT_SERVICE_AWS_S3_REGIONAL",
                               "FERRYMOUNT_SERVICE_AWS_S3_VIRTUAL_HOSTED", "FERRYMOUNT_SERVICE_AWS_KMS"}) {
        ::unsetenv(name);
      }
    }
  } unroute;
  fmtest::EngineDrive engine(fmtest::s3_drive(awsUrl + "/", "testing", "testing").release(), awsId_.toStdString());

  ObjectSettingsSheet* sheet = open("a.txt", ModalMode::objectEncryption, kAws);
  QWidget* pane = sheet->pane();
  auto* none = child<QAbstractButton>(pane, "encryptionRow0");
  ASSERT_TRUE(settle([&] { return none->isChecked(); }, 20000)) << status(pane).toStdString();
  child<QAbstractButton>(pane, "encryptionRow2")->click();
  auto* keys = child<s3::KMSKeyComboBox>(pane, "kmsKeys");
  int picked = -1;
  ASSERT_TRUE(settle([&] { return (picked = keys->indexOfAlias(QString::fromStdString(bucket_))) >= 0; }, 20000))
      << keys->count() << " keys listed";
  keys->setCurrentIndex(picked);
  emit keys->activated(picked);
  EXPECT_EQ(child<QLabel>(pane, "keyId")->text().toStdString(), keyId);
  child<QPushButton>(pane, "applyButton")->click();
  ASSERT_TRUE(settle([&] { return !status(pane).isEmpty(); }, 20000));
  EXPECT_EQ(status(pane), "The encryption was changed.");
  const json after = head("a.txt");
  EXPECT_EQ(after.value("ServerSideEncryption", ""), "aws:kms") << after;
  EXPECT_NE(after.value("SSEKMSKeyId", "").find(keyId), std::string::npos) << after;
}

TEST_F(ObjectSettingsMotoTest, ExpeditedRestoreReachesTheServiceForFiveDays) {
  Recorder recorder;
  fmtest::EngineDrive recorded(fmtest::s3_drive(recorder.url(), "testing", "testing").release(),
                               recordedId_.toStdString());
  ObjectSettingsSheet* sheet = open("cold.txt", ModalMode::objectGlacierRestore, kRecorded);
  QWidget* pane = sheet->pane();
  child<QAbstractButton>(pane, "tierRow" + QString::number(int(GlacierRestoreType::expedited)))->click();
  child<QPushButton>(pane, "restoreButton")->click();
  EXPECT_EQ(child<QPushButton>(pane, "restoreButton")->text(), "Restore in progress...");
  ASSERT_TRUE(settle([&] { return !status(pane).isEmpty(); }, 20000));
  EXPECT_TRUE(status(pane).startsWith("The restore was started.")) << status(pane).toStdString();
  // The request as it went to the service: the object, the tier and the days.
  const std::string asked = "POST /" + bucket_ + "/cold.txt?restore\n";
  std::string body;
  for (const std::string& request : recorder.seen()) {
    if (request.starts_with(asked)) body = request.substr(asked.size());
  }
  EXPECT_NE(body.find("<Days>5</Days>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Tier>Expedited</Tier>"), std::string::npos) << body;
  // The service keeps the restored copy for the days asked for.
  const std::string restore = head("cold.txt").value("Restore", "");
  const QString inFiveDays = QLocale::c().toString(QDateTime::currentDateTimeUtc().addDays(5).date(), "dd MMM yyyy");
  EXPECT_NE(restore.find(inFiveDays.toStdString()), std::string::npos) << restore;

  // An object that is not archived cannot be restored: the service's reason is shown.
  ObjectSettingsSheet* warm = open("a.txt", ModalMode::objectGlacierRestore);
  child<QPushButton>(warm->pane(), "restoreButton")->click();
  ASSERT_TRUE(settle([&] { return !status(warm->pane()).isEmpty(); }, 20000));
  EXPECT_TRUE(status(warm->pane()).startsWith("The restore was not started:")) << status(warm->pane()).toStdString();
}

TEST_F(ObjectSettingsMotoTest, SignedUrlFetchesTheObjectAndIsCopied) {
  ObjectSettingsSheet* sheet = open("a.txt", ModalMode::objectURL);
  QWidget* pane = sheet->pane();
  auto* text = child<QPlainTextEdit>(pane, "urlText");
  ASSERT_TRUE(settle([&] { return !text->toPlainText().isEmpty(); }, 20000)) << status(pane).toStdString();
  const QString publicUrl = text->toPlainText();
  EXPECT_FALSE(publicUrl.contains('?')) << publicUrl.toStdString();

  auto* validity = child<QComboBox>(pane, "urlValidityPopUp");
  validity->setCurrentIndex(validity->findText("Signed URL - 1 hour"));
  emit validity->activated(validity->currentIndex());
  ASSERT_TRUE(settle([&] { return text->toPlainText() != publicUrl; }, 20000)) << status(pane).toStdString();
  const std::string signedUrl = text->toPlainText().toStdString();
  // Valid for the hour chosen (the drive signs with an expiry time), and never printed here.
  const QUrlQuery query(QUrl(QString::fromStdString(signedUrl)));
  const qint64 expires = query.queryItemValue("Expires").toLongLong();
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  EXPECT_TRUE(expires > now + 3000 && expires <= now + 3600) << "expires in " << expires - now << " s";
  const auto fetched = fmtest::run({"curl", "-sS", "-f", "-g", signedUrl});
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_EQ(fetched.out, "object body");

  child<QPushButton>(pane, "copyButton")->click();
  EXPECT_TRUE(QApplication::clipboard()->text().toStdString() == signedUrl);
  // The URL is a credential: the application's log never holds it.
  for (const std::string& line : fmtest::ui::logLines()) {
    EXPECT_EQ(line.find(query.queryItemValue("Signature").toStdString()), std::string::npos);
  }
}

}  // namespace
