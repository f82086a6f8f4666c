// The drive editor's form for every kind, and what its Save stores: the drive list, its file and
// the keyring (the real one of the test session).
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/Preferences/DriveEditor.h"
#include "platform/settings.h"
#include "support/test_support.h"
#include "ui_harness.h"

using namespace ferrymount;

namespace {

// The drive list and settings of this test alone, set before the store reads them.
struct OwnDataFolder {
  fmtest::ScopedEnv env;
  fmtest::TempDir data{"data"};
  OwnDataFolder() {
    env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
    env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
    fm::settings::reload();
  }
  ~OwnDataFolder() {
    env.restore();
    fm::settings::reload();
  }
};

class DriveEditorTest : public ::testing::Test {
 protected:
  // A drive in the store's list, stored as a save would store it.
  Drive* listed(DriveType type, const QString& name) {
    Drive fresh(type);
    fresh.setName(name);
    return store.saveEditedDrive(fresh, false).drive;
  }
  static QStringList namesOnDisk() {
    QStringList names;
    for (const auto& r : nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()))) {
      names << QString::fromStdString(r.value("name", ""));
    }
    return names;
  }
  OwnDataFolder folder;
  Store store;
};

QLineEdit* field(QWidget* editor, const QString& label) {
  return fmtest::ui::child<QLineEdit>(editor, "field_" + label);
}

}  // namespace

TEST_F(DriveEditorTest, EachKindShowsItsOwnRowsWithSecretsMaskedAndTheAccountReadOnly) {
  const QStringList s3{"Nickname", "Endpoint", "Access Key ID", "Secret Key", "Region", "Bucket name"};
  const QStringList signedIn{"Nickname", "Account"};
  const QStringList webdav{"Nickname", "Address", "User Name", "Password"};
  const std::map<QString, QStringList> expected{
      {"s3", s3},
      {"wasabi", s3},
      {"e2", {"Nickname", "Endpoint", "Access Key ID", "Secret Key", "Bucket name"}},
      {"b2", {"Nickname", "Key ID", "Application Key", "Bucket name"}},
      {"ftp", {"Nickname", "Server", "User Name", "Password", "Security", "Port", "Remote Path"}},
      {"sftp", {"Nickname", "Server", "User Name", "Authentication", "Password", "Port", "Remote Path"}},
      {"webdav", webdav},
      {"nextcloud", webdav},
      {"gcloud", {"Nickname", "Account", "Project"}},
      {"sharepoint", signedIn},
      {"box", signedIn},
      {"dropbox", signedIn},
      {"gdrive", signedIn},
      {"onedrive", signedIn},
      {"onedrivebusiness", signedIn},
  };
  const QStringList masked{"Secret Key", "Application Key", "Password"};
  preferences::DriveEditor editor(store, false);
  for (DriveType type : DriveType::allCases()) {
    SCOPED_TRACE(type.typeName().toStdString());
    Drive drive(type);
    drive.setAuthMethods("password");
    editor.setDrive(&drive);
    ASSERT_EQ(editor.visibleRows(), expected.at(type.typeName()));
    EXPECT_EQ(fmtest::ui::child<QWidget>(&editor, "driveHeader")->accessibleName(), type.typeName() + "heading");
    for (const QString& row : editor.visibleRows()) {
      if (auto* line = editor.findChild<QLineEdit*>("field_" + row)) {
        EXPECT_EQ(line->echoMode() == QLineEdit::Password, masked.contains(row)) << row.toStdString();
        EXPECT_EQ(line->isEnabled(), row != "Account") << row.toStdString();
      }
    }
    // The engine's word on the drive shows, read only, on the forms of the kinds that report it.
    drive.setStatusMessage("Connecting...");
    const bool reports = QStringList{"ftp", "sftp", "webdav", "nextcloud"}.contains(type.typeName());
    EXPECT_EQ(editor.visibleRows().contains("Status"), reports);
    if (reports) {
      EXPECT_FALSE(field(&editor, "Status")->isEnabled());
    }
  }
  Drive cloud(DriveType::gcloud);
  cloud.setUsername("owner@example.com");
  editor.setDrive(&cloud);
  EXPECT_EQ(field(&editor, "Account")->text(), "owner@example.com");
  QTest::keyClicks(field(&editor, "Project"), "my-project-1");
  EXPECT_EQ(cloud.region(), "my-project-1");
  // Only the editor of a drive being added can be cancelled.
  EXPECT_EQ(editor.findChild<QPushButton*>("cancelDriveButton"), nullptr);
  preferences::DriveEditor adding(store, true);
  EXPECT_NE(adding.findChild<QPushButton*>("cancelDriveButton"), nullptr);
}

TEST_F(DriveEditorTest, ChoicesShowTheStoredMethodOrNoneAndSwapTheRowsThatDependOnIt) {
  preferences::DriveEditor editor(store, false);
  Drive sftp(DriveType::sftp);
  sftp.setAuthMethods("agent,password,keyboard-interactive");
  editor.setDrive(&sftp);
  auto* auth = fmtest::ui::child<QComboBox>(&editor, "field_Authentication");
  EXPECT_EQ(auth->currentIndex(), -1);
  EXPECT_FALSE(editor.visibleRows().contains("Password"));
  EXPECT_FALSE(editor.visibleRows().contains("Private Key File"));
  EXPECT_EQ(sftp.authMethods(), "agent,password,keyboard-interactive") << "shown, not changed";

  auto* keyHint = fmtest::ui::child<QWidget>(&editor, "hint_default: ~/.ssh/id_rsa");
  const struct {
    const char* choice;
    const char* stored;
    const char* row;  // the row the method brings
  } methods[] = {{"Password", "password", "Password"}, {"SSH Key", "publickey", "Private Key File"},
                 {"SSH Agent", "agent", nullptr}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.choice);
    const int index = auth->findText(m.choice);
    auth->setCurrentIndex(index);
    emit auth->activated(index);
    EXPECT_EQ(sftp.authMethods(), m.stored);
    const QStringList rows = editor.visibleRows();
    EXPECT_EQ(rows.contains("Password"), m.row && QString(m.row) == "Password");
    EXPECT_EQ(rows.contains("Private Key File"), m.row && QString(m.row) == "Private Key File");
    EXPECT_EQ(keyHint->isVisibleTo(&editor), m.row && QString(m.row) == "Private Key File");
  }

  Drive ftp(DriveType::ftp);
  ftp.setAuthMethods("password");
  editor.setDrive(&ftp);
  auto* security = fmtest::ui::child<QComboBox>(&editor, "field_Security");
  EXPECT_EQ(security->currentIndex(), -1);
  const int loginOnly = security->findText("FTPS with TLS/SSL (login only)");
  emit security->activated(loginOnly);
  EXPECT_EQ(ftp.authMethods(), "ENC_WANT");
  ftp.setAuthMethods("ENC_REQ");
  EXPECT_EQ(security->currentText(), "FTPS with TLS/SSL");
}

TEST_F(DriveEditorTest, ANewDriveGetsAFreeNameAndAFreshIdAndItsPasswordGoesToTheKeyring) {
  listed(DriveType::wasabi, "Wasabi");
  listed(DriveType::wasabi, "Wasabi (1)");
  Drive adding(DriveType::wasabi);
  adding.setServer("https://s3.wasabi.test");
  adding.setUsername("AKIA-editor-test");
  adding.setPassword("secret-1");
  adding.setId("stale");
  preferences::DriveEditor editor(store, true);
  editor.setDrive(&adding);
  QString savedID;
  QObject::connect(&editor, &preferences::DriveEditor::saved, [&](const QString& id) { savedID = id; });
  ASSERT_TRUE(editor.saveButton()->isEnabled());
  editor.saveButton()->click();
  ASSERT_EQ(store.drives().size(), 3);
  Drive* saved = store.drives().back();
  EXPECT_EQ(saved->name(), "Wasabi (2)");
  EXPECT_EQ(saved->id(), savedID);
  EXPECT_NE(saved->id(), "stale");
  EXPECT_EQ(saved->statusMessage(), "Connecting...");
  EXPECT_NE(saved, &adding) << "the list holds a copy";
  EXPECT_EQ(namesOnDisk(), QStringList({"Wasabi", "Wasabi (1)", "Wasabi (2)"}));
  EXPECT_EQ(KeyChain::load("AKIA-editor-test", "https://s3.wasabi.test"), QByteArray("secret-1"));

  // With the base and (1) to (14) taken, the fifteenth number is used whether or not it is free.
  for (int n = 0; n <= 15; ++n) listed(DriveType::s3, "Amazon S3" + (n == 0 ? QString() : QString(" (%1)").arg(n)));
  EXPECT_EQ(store.freeDriveName("Amazon S3"), "Amazon S3 (15)");
  EXPECT_EQ(store.freeDriveName("Free"), "Free");
}

TEST_F(DriveEditorTest, SavingAListedDriveReplacesItInPlaceAndWritesOnlyAPasswordTypedInTheForm) {
  listed(DriveType::s3, "First");
  Drive* dav = listed(DriveType::webdav, "Files");
  listed(DriveType::s3, "Last");
  dav->setServer("https://127.0.0.1:1/dav");
  dav->setUsername("editor-user");
  ASSERT_EQ(KeyChain::save("editor-user", "https://127.0.0.1:1/dav", "typed-first"), 0);
  preferences::DriveEditor editor(store, false);
  editor.setDrive(dav);
  const QString stable = dav->stableIdText();
  const QString oldID = dav->id();

  // A rename alone: the keyring keeps what the engine may have renewed meanwhile.
  ASSERT_EQ(KeyChain::save("editor-user", "https://127.0.0.1:1/dav", "renewed-by-engine"), 0);
  dav->setPassword("typed-first");
  QLineEdit* nickname = field(&editor, "Nickname");
  nickname->setFocus();
  QTest::keyClicks(nickname, " 2");
  EXPECT_EQ(dav->name(), "Files 2");
  ASSERT_TRUE(editor.saveButton()->isEnabled());
  editor.saveButton()->click();
  EXPECT_EQ(KeyChain::load("editor-user", "https://127.0.0.1:1/dav"), QByteArray("renewed-by-engine"));
  Drive* saved = store.drives().at(1);
  EXPECT_EQ(saved->stableIdText(), stable);
  EXPECT_EQ(saved->name(), "Files 2");
  EXPECT_EQ(saved->password(), "renewed-by-engine");
  EXPECT_EQ(namesOnDisk(), QStringList({"First", "Files 2", "Last"}));
  EXPECT_FALSE(saved->dirty());

  // A new address and a typed password: the entry keeps its place under a new drive id.
  editor.setDrive(saved);
  EXPECT_FALSE(editor.saveButton()->isEnabled()) << "nothing to save yet";
  QLineEdit* address = field(&editor, "Address");
  address->setFocus();
  address->selectAll();
  QTest::keyClicks(address, "https://127.0.0.1:2/dav");
  QTest::keyClicks(field(&editor, "Password"), "x");
  editor.saveButton()->click();
  EXPECT_EQ(store.drives().size(), 3);
  EXPECT_EQ(store.drives().at(1)->stableIdText(), stable);
  EXPECT_NE(store.drives().at(1)->id(), oldID);
  EXPECT_EQ(KeyChain::load("editor-user", "https://127.0.0.1:2/dav"), QByteArray("renewed-by-enginex"));
  const auto records = nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()));
  EXPECT_EQ(records.at(1).value("host", ""), "https://127.0.0.1:2/dav");
  EXPECT_EQ(records.at(1).value("id", ""), store.drives().at(1)->id().toStdString());
}
