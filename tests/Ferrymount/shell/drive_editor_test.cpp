// The drive editor's form for every kind, and what its Save stores: the drive list, its file and
// the keyring (the real one of the test session).
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/Preferences/DriveEditor.h"
#include "Ferrymount/Preferences/SharepointSiteList.h"
#include "platform/settings.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "token_fake.h"
#include "ui_harness.h"

using namespace ferrymount;

namespace {

// The drive list and settings of this test alone, set before the store reads them.
struct OwnDataFolder {
  // Both variables are changed through this helper, so the destructor can put back whatever values
  // the test session had before.
  fmtest::ScopedEnv env;
  fmtest::TempDir data{"data"};
  OwnDataFolder() {
    // The drive list and config go under this test's own temporary folder, so saves never touch
    // another test's files or the user's own.
    env.set("FERRYMOUNT_DATA_DIR", (data / "Ferrymount").string());
    env.set("FERRYMOUNT_CONFIG_DIR", (data / "config").string());
    // Settings are read again only after both variables point at the new folders; reading them
    // first would keep the old paths.
    fm::settings::reload();
  }
  ~OwnDataFolder() {
    // Restore first, then reload, so the next test reads the session's own settings and not this
    // test's folder.
    env.restore();
    fm::settings::reload();
  }
};

// The folder member is declared before the store. It is therefore built first and destroyed last,
// so the store only ever reads and writes inside the test's folder.
class DriveEditorTest : public ::testing::Test {
 protected:
  // A drive in the store's list, stored as a save would store it.
  Drive* listed(DriveType type, const QString& name) {
    Drive fresh(type);
    fresh.setName(name);
    // The returned pointer is the list's own entry, not `fresh`, which dies when this helper
    // returns.
    return store.saveEditedDrive(fresh, false).drive;
  }
  static QStringList namesOnDisk() {
    QStringList names;
    // Reads the drive list file as a JSON array; a record without "name" gives an empty string, so
    // a missing name shows as a blank entry.
    for (const auto& r : nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()))) {
      names << QString::fromStdString(r.value("name", ""));
    }
    return names;
  }
  OwnDataFolder folder;
  Store store;
};

QLineEdit* field(QWidget* editor, const QString& label) {
  // Form rows are found by object name, "field_" plus the row's label, e.g. "field_Secret Key".
  return fmtest::ui::child<QLineEdit>(editor, "field_" + label);
}

}  // namespace

TEST_F(DriveEditorTest, EachKindShowsItsOwnRowsWithSecretsMaskedAndTheAccountReadOnly) {
  // Kinds with identical forms share one list, so a change to the S3 form is checked for both s3
  // and wasabi.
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
  // `expected.at` throws std::out_of_range for a kind with no entry, so adding a drive kind
  // without a row list here fails the test.
  for (DriveType type : DriveType::allCases()) {
    SCOPED_TRACE(type.typeName().toStdString());
    Drive drive(type);
    // With "password" stored, the sftp form shows its Password row, which its expected list
    // includes.
    drive.setAuthMethods("password");
    editor.setDrive(&drive);
    ASSERT_EQ(editor.visibleRows(), expected.at(type.typeName()));
    // The heading's accessible name is the kind's name plus "heading", e.g. "ftpheading".
    EXPECT_EQ(fmtest::ui::child<QWidget>(&editor, "driveHeader")->accessibleName(), type.typeName() + "heading");
    for (const QString& row : editor.visibleRows()) {
      // Rows that are not line edits, such as Security or Authentication, return null here and are
      // skipped.
      if (auto* line = editor.findChild<QLineEdit*>("field_" + row)) {
        EXPECT_EQ(line->echoMode() == QLineEdit::Password, masked.contains(row)) << row.toStdString();
        // Every line edit is enabled except Account.
        EXPECT_EQ(line->isEnabled(), row != "Account") << row.toStdString();
      }
    }
    // The engine's word on the drive shows, read only, on the forms of the kinds that report it.
    drive.setStatusMessage("Connecting...");
    // Only these four kinds gain a read-only Status row once the drive has a status message.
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
  // The Project row is stored in the drive's region field, updated as each key is typed.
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
  // The stored value lists three methods, which matches no single choice, so the box shows no
  // choice and neither dependent row appears.
  EXPECT_EQ(auth->currentIndex(), -1);
  EXPECT_FALSE(editor.visibleRows().contains("Password"));
  EXPECT_FALSE(editor.visibleRows().contains("Private Key File"));
  EXPECT_EQ(sftp.authMethods(), "agent,password,keyboard-interactive") << "shown, not changed";

  // The key hint is found by its object name, which holds its default path.
  auto* keyHint = fmtest::ui::child<QWidget>(&editor, "hint_default: ~/.ssh/id_rsa");
  // Each choice maps to the value stored in the drive and the one row it adds; SSH Agent adds
  // none.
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
    // setCurrentIndex alone does not emit `activated`, which Qt sends only on a user's choice, so
    // the test emits it itself.
    emit auth->activated(index);
    EXPECT_EQ(sftp.authMethods(), m.stored);
    const QStringList rows = editor.visibleRows();
    // A null row (SSH Agent) short-circuits to false, so both rows are expected hidden.
    EXPECT_EQ(rows.contains("Password"), m.row && QString(m.row) == "Password");
    EXPECT_EQ(rows.contains("Private Key File"), m.row && QString(m.row) == "Private Key File");
    // isVisibleTo checks visibility relative to the editor, which holds whether or not the editor
    // is shown.
    EXPECT_EQ(keyHint->isVisibleTo(&editor), m.row && QString(m.row) == "Private Key File");
  }

  Drive ftp(DriveType::ftp);
  ftp.setAuthMethods("password");
  editor.setDrive(&ftp);
  auto* security = fmtest::ui::child<QComboBox>(&editor, "field_Security");
  EXPECT_EQ(security->currentIndex(), -1);
  const int loginOnly = security->findText("FTPS with TLS/SSL (login only)");
  emit security->activated(loginOnly);
  // The "login only" choice stores "ENC_WANT".
  EXPECT_EQ(ftp.authMethods(), "ENC_WANT");
  ftp.setAuthMethods("ENC_REQ");
  // Changing the drive directly updates the shown choice without another setDrive: "ENC_REQ" shows
  // plain "FTPS with TLS/SSL".
  EXPECT_EQ(security->currentText(), "FTPS with TLS/SSL");
}

TEST_F(DriveEditorTest, ANewDriveGetsAFreeNameAndAFreshIdAndItsPasswordGoesToTheKeyring) {
  // "Wasabi" and "Wasabi (1)" are taken, so the new drive's free name is "Wasabi (2)".
  listed(DriveType::wasabi, "Wasabi");
  listed(DriveType::wasabi, "Wasabi (1)");
  Drive adding(DriveType::wasabi);
  adding.setServer("https://s3.wasabi.test");
  adding.setUsername("AKIA-editor-test");
  adding.setPassword("secret-1");
  // The stale id must be replaced on save; the check below expects a different id.
  adding.setId("stale");
  preferences::DriveEditor editor(store, true);
  editor.setDrive(&adding);
  QString savedID;
  // The id reported by `saved` must match the stored drive's id.
  QObject::connect(&editor, &preferences::DriveEditor::saved, [&](const QString& id) { savedID = id; });
  ASSERT_TRUE(editor.saveButton()->isEnabled());
  editor.saveButton()->click();
  // Two listed drives plus the new one gives three.
  ASSERT_EQ(store.drives().size(), 3);
  Drive* saved = store.drives().back();
  EXPECT_EQ(saved->name(), "Wasabi (2)");
  EXPECT_EQ(saved->id(), savedID);
  EXPECT_NE(saved->id(), "stale");
  EXPECT_EQ(saved->statusMessage(), "Connecting...");
  EXPECT_NE(saved, &adding) << "the list holds a copy";
  EXPECT_EQ(namesOnDisk(), QStringList({"Wasabi", "Wasabi (1)", "Wasabi (2)"}));
  // The secret is stored under the drive's user name and server.
  EXPECT_EQ(KeyChain::load("AKIA-editor-test", "https://s3.wasabi.test"), QByteArray("secret-1"));

  // With the base and (1) to (14) taken, the fifteenth number is used whether or not it is free.
  for (int n = 0; n <= 15; ++n) listed(DriveType::s3, "Amazon S3" + (n == 0 ? QString() : QString(" (%1)").arg(n)));
  // Even with "(15)" taken, the search stops at 15 and returns it.
  EXPECT_EQ(store.freeDriveName("Amazon S3"), "Amazon S3 (15)");
  // A name nobody uses comes back unchanged.
  EXPECT_EQ(store.freeDriveName("Free"), "Free");
}

TEST_F(DriveEditorTest, SavingAListedDriveReplacesItInPlaceAndWritesOnlyAPasswordTypedInTheForm) {
  listed(DriveType::s3, "First");
  Drive* dav = listed(DriveType::webdav, "Files");
  listed(DriveType::s3, "Last");
  dav->setServer("https://127.0.0.1:1/dav");
  dav->setUsername("editor-user");
  // KeyChain::save returns 0 on success.
  ASSERT_EQ(KeyChain::save("editor-user", "https://127.0.0.1:1/dav", "typed-first"), 0);
  preferences::DriveEditor editor(store, false);
  editor.setDrive(dav);
  // The stable id must survive every save below, while the drive id may change.
  const QString stable = dav->stableIdText();
  const QString oldID = dav->id();

  // A rename alone: the keyring keeps what the engine may have renewed meanwhile.
  ASSERT_EQ(KeyChain::save("editor-user", "https://127.0.0.1:1/dav", "renewed-by-engine"), 0);
  // The drive holds a stale password in memory; since none is typed in the form, the save must not
  // write it over the keyring's newer value.
  dav->setPassword("typed-first");
  QLineEdit* nickname = field(&editor, "Nickname");
  nickname->setFocus();
  // Typing appends at the end, giving "Files 2", and the drive is updated as the keys arrive.
  QTest::keyClicks(nickname, " 2");
  EXPECT_EQ(dav->name(), "Files 2");
  ASSERT_TRUE(editor.saveButton()->isEnabled());
  editor.saveButton()->click();
  EXPECT_EQ(KeyChain::load("editor-user", "https://127.0.0.1:1/dav"), QByteArray("renewed-by-engine"));
  // Still at index 1, between "First" and "Last": the save replaced the entry in place.
  Drive* saved = store.drives().at(1);
  EXPECT_EQ(saved->stableIdText(), stable);
  EXPECT_EQ(saved->name(), "Files 2");
  EXPECT_EQ(saved->password(), "renewed-by-engine");
  EXPECT_EQ(namesOnDisk(), QStringList({"First", "Files 2", "Last"}));
  EXPECT_FALSE(saved->dirty());

  // A new address and a typed password: the entry keeps its place under a new drive id.
  editor.setDrive(saved);
  // A drive just loaded into the form has no changes, so Save stays disabled.
  EXPECT_FALSE(editor.saveButton()->isEnabled()) << "nothing to save yet";
  QLineEdit* address = field(&editor, "Address");
  address->setFocus();
  // Selecting all makes the typed address replace the old one instead of appending to it.
  address->selectAll();
  QTest::keyClicks(address, "https://127.0.0.1:2/dav");
  // The Password field already shows "renewed-by-engine", so typing "x" gives
  // "renewed-by-enginex", which is what the keyring must then hold.
  QTest::keyClicks(field(&editor, "Password"), "x");
  editor.saveButton()->click();
  EXPECT_EQ(store.drives().size(), 3);
  EXPECT_EQ(store.drives().at(1)->stableIdText(), stable);
  // A changed address yields a new drive id while the stable id stays.
  EXPECT_NE(store.drives().at(1)->id(), oldID);
  // The secret is now stored under the new address.
  EXPECT_EQ(KeyChain::load("editor-user", "https://127.0.0.1:2/dav"), QByteArray("renewed-by-enginex"));
  const auto records = nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()));
  EXPECT_EQ(records.at(1).value("host", ""), "https://127.0.0.1:2/dav");
  EXPECT_EQ(records.at(1).value("id", ""), store.drives().at(1)->id().toStdString());
}

namespace {

// The keyring item's secret as another client reads it; empty when there is none.
std::string keyringSecret(const QString& server, const QString& user) {
  // Asks the keyring through secret-tool by the service and account attributes; a failed lookup
  // gives an empty string.
  const fmtest::RunResult r =
      fmtest::run({"secret-tool", "lookup", "service", server.toStdString(), "account", user.toStdString()});
  return r.status == 0 ? r.out : std::string();
}

}  // namespace

TEST_F(DriveEditorTest, ANewAddressOrUserNameTakesTheStoredSecretAlong) {
  Drive* dav = listed(DriveType::webdav, "Files");
  dav->setServer("https://127.0.0.1:3/dav");
  dav->setUsername("mover");
  // Saved again so the stored entry carries the server and user set above; the returned pointer is
  // used from here on.
  dav = store.saveEditedDrive(*dav, false).drive;
  ASSERT_EQ(KeyChain::save("mover", "https://127.0.0.1:3/dav", "kept-secret"), 0);
  preferences::DriveEditor editor(store, false);
  struct Change {
    const char* row;
    QString text;
    QString server, user;
  };
  // The changes build on each other: the user name change starts from the address already moved to
  // port 4.
  const std::vector<Change> changes = {
      {"Address", "https://127.0.0.1:4/dav", "https://127.0.0.1:4/dav", "mover"},
      {"User Name", "moved", "https://127.0.0.1:4/dav", "moved"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.row);
    // The drive is taken again from the list each time, since every save replaces the entry at
    // index 0.
    editor.setDrive(store.drives().at(0));
    QLineEdit* line = field(&editor, c.row);
    line->setFocus();
    line->selectAll();
    QTest::keyClicks(line, c.text);
    ASSERT_TRUE(editor.saveButton()->isEnabled());
    editor.saveButton()->click();
    // After each change the secret is found under the new server and user pair.
    EXPECT_EQ(keyringSecret(c.server, c.user), "kept-secret");
    EXPECT_EQ(store.drives().at(0)->password(), "kept-secret") << "the saved drive finds it";
  }
}

TEST_F(DriveEditorTest, ASaveThatWouldChangeAnotherDrivesSecretAsksFirst) {
  const QString server = "https://127.0.0.1:5/dav";
  Drive first(DriveType::webdav);
  first.setName("Team");
  first.setServer(server);
  first.setUsername("shared");
  first.setPassword("right-secret");
  // "Team" owns the secret that the later drives share through the same server and user.
  store.saveEditedDrive(first, true);
  ASSERT_EQ(keyringSecret(server, "shared"), "right-secret");

  struct Case {
    const char* what;
    QString password;
    const char* answer;  // the question's button; null when no question is expected
    std::string secretAfter;
    int drivesAfter;
  };
  // The drive counts add up across cases: the cancelled save adds nothing (1), and each later case
  // adds one drive.
  const std::vector<Case> cases = {
      {"a mistyped secret, cancelled", "wrong-secret", "cancelSharedSecret", "right-secret", 1},
      {"the same secret", "right-secret", nullptr, "right-secret", 2},
      {"a new secret, confirmed", "new-secret", "saveSharedSecret", "new-secret", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drive adding(DriveType::webdav);
    adding.setServer(server);
    adding.setUsername("shared");
    preferences::DriveEditor editor(store, true);
    editor.setDrive(&adding);
    QTest::keyClicks(field(&editor, "Password"), c.password);
    editor.saveButton()->click();
    // `answer` is the object name of the question's button to press.
    if (c.answer) {
      QMessageBox* question = editor.sharedSecretQuestion();
      ASSERT_NE(question, nullptr);
      EXPECT_TRUE(question->informativeText().contains("Team")) << question->informativeText().toStdString();
      // While the question is open, the keyring still holds the old secret.
      EXPECT_EQ(keyringSecret(server, "shared"), "right-secret") << "nothing is written before the answer";
      fmtest::ui::child<QPushButton>(question, c.answer)->click();
      // The question closes only after its button has been handled, so the test waits for it to
      // go.
      ASSERT_TRUE(fmtest::ui::settle([&] { return !editor.sharedSecretQuestion(); }));
    } else {
      EXPECT_EQ(editor.sharedSecretQuestion(), nullptr);
    }
    EXPECT_EQ(keyringSecret(server, "shared"), c.secretAfter);
    EXPECT_EQ(store.drives().size(), c.drivesAfter);
  }
}

namespace {

// The tenant's site list as the fake serves it: the answers the test scripts, in turn, and the
// Authorization header of each request.
struct SitesService {
  // Request handlers run on the fake server's thread, so the scripted answers and the recorded
  // headers are guarded by this mutex.
  std::mutex m;
  std::vector<fmtest::signin::Answer> answers;
  std::vector<std::string> authorizations;
  fmtest::signin::TokenFake fake{[this](httplib::Server& http) {
    http.Get("/_api/v2.0/sites", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      // Records the header and the search parameter together, e.g. "Bearer access-2 *".
      authorizations.push_back(req.get_header_value("Authorization") + " " + req.get_param_value("search"));
      // Once the scripted answers run out, every further request gets a 404.
      const fmtest::signin::Answer a = answers.empty() ? fmtest::signin::Answer{404} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      res.status = a.status;
      res.set_content(a.body, a.type);
    });
  }};
  // A new script also clears the recorded headers, so `seen` only covers requests made after it.
  void script(std::vector<fmtest::signin::Answer> next) {
    std::lock_guard lock(m);
    answers = std::move(next);
    authorizations.clear();
  }
  // Returns a copy taken under the lock, so the caller can read it while the server thread
  // appends.
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return authorizations;
  }
};

// Row texts in list order; with `checkedOnly`, only the rows switched on.
QStringList siteRows(QListWidget* list, bool checkedOnly = false) {
  QStringList rows;
  for (int i = 0; i < list->count(); ++i) {
    if (!checkedOnly || list->item(i)->checkState() == Qt::Checked) rows << list->item(i)->text();
  }
  return rows;
}

}  // namespace

TEST_F(DriveEditorTest, SharepointSiteListShowsTheTenantsSitesRenewingTheTokenOnceAndSavesTheChosenOnes) {
  SitesService service;
  service.fake.route();
  fm::settings::reload();
  const QString tenant = QString::fromStdString(service.fake.base());
  Drive fresh(DriveType::sharepoint);
  fresh.setName("Intranet");
  fresh.setUsername(tenant);
  fresh.setPassword("refresh-1");
  // Chosen sites are stored as "url^name" entries joined by "|".
  fresh.setRegion("https://t/sites/B^Beta");
  Drive* drive = store.saveEditedDrive(fresh, true).drive;
  ASSERT_EQ(drive->password(), "refresh-1");

  const std::string sites = R"({"value": [{"name": "Alpha", "title": "Alpha Site", "webUrl": "https://t/sites/A", "id": "1"},
                                          {"name": "Beta", "title": "Beta", "webUrl": "https://t/sites/B", "id": "2"}]})";
  // The first request is refused with 401, which forces a token renewal before the second
  // succeeds.
  service.script({{401}, {200, "application/json", sites}});
  service.fake.script("/common/oauth2/token",
                      {200, "application/json", R"({"access_token": "access-2", "refresh_token": "refresh-2"})"});
  preferences::DriveEditor editor(store, false);
  editor.setDrive(drive);
  preferences::SharepointSiteList* block = editor.siteList();
  ASSERT_TRUE(block->isVisibleTo(&editor));
  auto* loading = fmtest::ui::child<QLabel>(block, "loadingSites");
  EXPECT_TRUE(loading->isVisibleTo(block));
  EXPECT_EQ(loading->text(), "Loading sites...");
  // Waits up to 30 seconds for the fetch, including the renewal, to finish.
  ASSERT_TRUE(fmtest::ui::settle([&] { return !block->fetching(); }, 30000));

  auto* list = fmtest::ui::child<QListWidget>(block, "siteList");
  EXPECT_EQ(block->failure(), "");
  EXPECT_EQ(siteRows(list), QStringList({"Alpha Site", "Beta"}));
  // Only Beta is checked because it is the one site in the drive's region.
  EXPECT_EQ(siteRows(list, true), QStringList({"Beta"})) << "the drive's chosen site is switched on";
  // The first request carries no access token; only the retry uses the renewed "access-2".
  EXPECT_EQ(service.seen(), (std::vector<std::string>{"Bearer *", "Bearer access-2 *"}));
  EXPECT_EQ(service.fake.seen().size(), 1u) << "one renewal";
  EXPECT_EQ(drive->accessToken(), "access-2");
  // The refresh token returned by the renewal replaces the stored one, kept in the password field.
  EXPECT_EQ(drive->password(), "refresh-2");

  // The renewed token waits to be saved; a switch edits the drive's list in place; Save keeps both.
  EXPECT_TRUE(editor.saveButton()->isEnabled());
  list->item(0)->setCheckState(Qt::Checked);
  EXPECT_EQ(drive->region(), "https://t/sites/B^Beta|https://t/sites/A^Alpha");
  ASSERT_TRUE(editor.saveButton()->isEnabled());
  editor.saveButton()->click();
  const auto records = nlohmann::json::parse(fmtest::read_file(AppFolders::favoritesFile()));
  EXPECT_EQ(records.at(0).value("region", ""), "https://t/sites/B^Beta|https://t/sites/A^Alpha");
  // The renewed refresh token is written to the keyring under the tenant and server.
  EXPECT_EQ(KeyChain::load(tenant, drive->server()), QByteArray("refresh-2"));
  // The saved copy keeps its list without asking the service again.
  editor.setDrive(store.drives().at(0));
  // The saved drive already has its site list, so loading it starts no fetch.
  EXPECT_FALSE(block->fetching());
  EXPECT_EQ(siteRows(list, true), QStringList({"Alpha Site", "Beta"}));

  // A server failure: no renewal, and the block says what failed instead of showing a list.
  service.fake.clear();
  service.script({{500}});
  Drive other(DriveType::sharepoint);
  other.setUsername(tenant);
  other.setPassword("refresh-x");
  editor.setDrive(&other);
  ASSERT_TRUE(fmtest::ui::settle([&] { return !block->fetching(); }, 30000));
  // The failure text names the status and the full request address, including "?search=*".
  EXPECT_EQ(block->failure().toStdString(),
            "Oops!! there is server error! 500 from " + service.fake.base() + "/_api/v2.0/sites?search=*");
  EXPECT_TRUE(loading->isVisibleTo(block));
  EXPECT_EQ(loading->text(), "No sites to show.");
  auto* problem = fmtest::ui::child<QLabel>(block, "siteListProblem");
  EXPECT_TRUE(problem->isVisibleTo(block));
  EXPECT_TRUE(problem->text().contains(block->failure()));
  // A 500, unlike a 401, triggers no token renewal.
  EXPECT_TRUE(service.fake.seen().empty());
  // With no renewal, the refresh token stays as it was.
  EXPECT_EQ(other.password(), "refresh-x");
}

TEST_F(DriveEditorTest, SharepointSiteListSendsNoTokenWithoutTls) {
  // A tenant address without TLS: a plain listener would see the token.
  std::mutex m;
  std::vector<std::string> asked;
  // A listener without TLS; anything the editor sends it is recorded below.
  fmtest::LoopbackServer plain("plain tenant", false);
  // The catch-all route records every request, whatever its path.
  plain.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    asked.push_back(req.target + " " + req.get_header_value("Authorization"));
    res.set_content(R"({"value": []})", "application/json");
  });
  plain.start();
  const QString tenant = "http://127.0.0.1:" + QString::number(plain.port());
  Drive drive(DriveType::sharepoint);
  drive.setUsername(tenant);
  drive.setAccessToken("access-plain");
  drive.setPassword("refresh-plain");
  preferences::DriveEditor editor(store, false);
  editor.setDrive(&drive);
  preferences::SharepointSiteList* block = editor.siteList();
  ASSERT_TRUE(fmtest::ui::settle([&] { return !block->fetching(); }, 30000));
  // The block must refuse the plain address and say that https is needed.
  EXPECT_TRUE(block->failure().contains("https")) << block->failure().toStdString();
  EXPECT_TRUE(fmtest::ui::child<QLabel>(block, "siteListProblem")->isVisibleTo(block));
  std::lock_guard lock(m);
  // The streamed `asked.front()` is evaluated only when the check fails, and then `asked` is not
  // empty.
  EXPECT_TRUE(asked.empty()) << asked.front();
}
