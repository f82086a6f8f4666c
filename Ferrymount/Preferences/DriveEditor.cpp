/*
 * Shows one drive's settings as a form whose rows are rebuilt for the drive's kind, and writes
 * each user edit straight into that drive. setDrive swaps the drive and calls build, which
 * recreates the rows. sync then copies the drive's values into the fields, applies each row's
 * visibility and enables or disables Save. Each Row pairs a widget with a load closure, which
 * reads through a Drive getter, and an optional shown predicate. Save asks the Store which other
 * drives share the secret and, if there are any, asks the user before storeDrive hands the drive
 * over.
 */
#include "Ferrymount/Preferences/DriveEditor.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/Preferences/SharepointSiteList.h"
#include "Ferrymount/UI/Icons.h"

namespace ferrymount::preferences {

namespace {

const QString kExampleHost = QStringLiteral("e.g. files.example.com");

// Only types missing from this list get the read-only Account row, so "s3" gets none while
// "gcloud", or any name not listed, gets one.
bool hasAccountRow(const QString& type) {
  static const QStringList withoutAccount{"ftp", "sftp", "webdav", "nextcloud", "b2", "wasabi", "e2", "s3"};
  return !withoutAccount.contains(type);
}

}  // namespace

// The form stays empty until setDrive calls build; the site list is created once here and only
// shown for SharePoint drives.
DriveEditor::DriveEditor(Store& store, bool newDrive, QWidget* parent)
    : QWidget(parent), store_(store), newDrive_(newDrive) {
  setObjectName(newDrive ? "newDriveEditor" : "driveEditor");
  setMinimumWidth(280);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 20, 12, 12);
  layout->setSpacing(10);
  header_ = new QLabel(this);
  header_->setObjectName("driveHeader");
  header_->setAlignment(Qt::AlignCenter);
  header_->setFixedHeight(50);
  layout->addWidget(header_);
  formHost_ = new QWidget(this);
  formHost_->setObjectName("driveForm");
  layout->addWidget(formHost_);
  sites_ = new SharepointSiteList(store_, this);
  sites_->hide();
  // A site switch has already marked the drive dirty, so the sync that follows can enable Save.
  connect(sites_, &SharepointSiteList::edited, this, &DriveEditor::sync);
  // The renewed refresh token is the one to keep: Save writes it to the keyring.
  connect(sites_, &SharepointSiteList::tokensRenewed, this, [this] { passwordEdited_ = true; });
  layout->addWidget(sites_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  save_ = new QPushButton(tr("Save"), this);
  save_->setObjectName("saveDriveButton");
  save_->setDefault(true);
  connect(save_, &QPushButton::clicked, this, &DriveEditor::save);
  buttons->addWidget(save_);
  // Cancel exists only in the new-drive editor; cancel_ stays null otherwise.
  if (newDrive_) {
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setObjectName("cancelDriveButton");
    connect(cancel_, &QPushButton::clicked, this, [this] {
      // Nothing is stored: the edits stay in the drive object only.
      store_.setShowOAuth(false);
      emit cancelled();
    });
    buttons->addWidget(cancel_);
  }
  layout->addLayout(buttons);
  testingResult_ = new QLabel(this);
  testingResult_->setObjectName("testingResult");
  testingResult_->setTextFormat(Qt::PlainText);
  testingResult_->setWordWrap(true);
  layout->addWidget(testingResult_);
  layout->addStretch(1);
}

// Passing the drive already shown does nothing, so the form, its focus and half-typed text survive
// a repeated selection.
void DriveEditor::setDrive(Drive* drive) {
  if (drive == drive_) return;
  // Without this, a change to the previously shown drive would still call sync and rewrite this
  // form.
  if (drive_) disconnect(drive_, nullptr, this, nullptr);
  drive_ = drive;
  // A secret typed for the previous drive must not make Save write the keyring for this one.
  passwordEdited_ = false;
  // build runs before connect and sync so that the load closures sync calls belong to this drive's
  // rows.
  build();
  if (drive_) connect(drive_, &Drive::changed, this, &DriveEditor::sync);
  const bool sharepoint = drive_ && drive_->type() == DriveType::sharepoint;
  sites_->setVisible(sharepoint);
  // A null drive makes the site list drop its sites without starting a fetch.
  sites_->setDrive(sharepoint ? drive_.data() : nullptr);
  sync();
}

// A null setter makes the field disabled and unconnected, so it only displays. The returned
// reference points into rows_, a vector, so callers use it before the next push_back. A hint given
// here has no predicate, so addHint attaches it to this row rather than appending one, and
// rows_.back() is still this row.
DriveEditor::Row& DriveEditor::addText(const QString& label, QString (Drive::*get)() const,
                                       void (Drive::*set)(const QString&), bool masked, const QString& hint) {
  auto* field = new QLineEdit(formHost_);
  field->setObjectName("field_" + label);
  field->setAccessibleName(label);
  if (masked) field->setEchoMode(QLineEdit::Password);
  if (!set) field->setEnabled(false);
  form_->addRow(label, field);
  // The load closure leaves a focused field alone, so a drive change from elsewhere does not
  // overwrite what the user is typing; a disabled one is reset to show its start.
  Row row{label, field, nullptr, {}, [this, field, get] {
            const QString value = drive_ ? (drive_.data()->*get)() : QString();
            if (field->text() != value && !field->hasFocus()) {
              const QSignalBlocker quiet(field);
              field->setText(value);
              // A long read-only text (the engine's reason) is read from its start.
              if (!field->isEnabled()) field->setCursorPosition(0);
            }
          }};
  if (set) {
    // textEdited fires only for user typing, never for setText, so loading values never marks the
    // drive dirty.
    connect(field, &QLineEdit::textEdited, this, [this, set, get](const QString& text) {
      if (!drive_) return;
      // The getter identifies the secret row: typing into any row that reads Drive::password sets
      // passwordEdited_, so the next Save writes the credential.
      if (get == &Drive::password) passwordEdited_ = true;
      (drive_.data()->*set)(text);
      edited();
    });
  }
  // rows_ keeps the form's top-to-bottom order, which sync and visibleRows walk.
  rows_.push_back(std::move(row));
  if (!hint.isEmpty()) addHint(hint);
  return rows_.back();
}

// Each item shows its text and carries the stored value as item data; load selects the item whose
// data equals the getter's value.
void DriveEditor::addChoice(const QString& label, QString (Drive::*get)() const, void (Drive::*set)(const QString&),
                            const std::vector<std::pair<QString, QString>>& choices) {
  auto* box = new QComboBox(formHost_);
  box->setObjectName("field_" + label);
  box->setAccessibleName(label);
  for (const auto& [text, value] : choices) box->addItem(text, value);
  form_->addRow(label, box);
  rows_.push_back({label, box, nullptr, {}, [this, box, get] {
                     const QSignalBlocker quiet(box);
                     // A value no choice stores shows no selection and stays as it is.
                     box->setCurrentIndex(drive_ ? box->findData((drive_.data()->*get)()) : -1);
                   }});
  // activated fires only when the user picks an item, not for setCurrentIndex in load, so loading
  // does not mark the drive dirty.
  connect(box, &QComboBox::activated, this, [this, box, set](int index) {
    if (!drive_ || index < 0) return;
    (drive_.data()->*set)(box->itemData(index).toString());
    edited();
  });
}

// A hint without its own predicate joins the previous row and follows its visibility. One with a
// predicate, or one added before any row, becomes a row of its own with no field. For example,
// "default: ~/.ssh/id_rsa" with byKey is shown only while the key-file row is.
void DriveEditor::addHint(const QString& text, std::function<bool()> shown) {
  auto* hint = new QLabel(text, formHost_);
  hint->setObjectName("hint_" + text);
  hint->setForegroundRole(QPalette::PlaceholderText);
  QFont small = hint->font();
  // The hint is drawn at 85% of the form's font, so 13 pt becomes 11.05 pt.
  small.setPointSizeF(small.pointSizeF() * 0.85);
  hint->setFont(small);
  form_->addRow(QString(), hint);
  if (!rows_.empty() && !shown) {
    rows_.back().hint = hint;
  } else {
    rows_.push_back({QString(), nullptr, hint, std::move(shown), {}});
  }
}

// The status row is read-only and is hidden whenever the drive's status message is empty.
void DriveEditor::addStatus() {
  Row& status = addText(tr("Status"), &Drive::statusMessage, nullptr);
  status.shown = [this] { return drive_ && !drive_->statusMessage().isEmpty(); };
}

// Rows are cleared before their widgets are deleted, so that no load closure is left pointing at a
// deleted field. The old layout is deleted before a new QFormLayout is set on formHost_, because a
// widget holds only one layout.
void DriveEditor::build() {
  rows_.clear();
  delete form_;
  qDeleteAll(formHost_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  form_ = new QFormLayout(formHost_);
  form_->setContentsMargins(0, 0, 0, 0);
  form_->setLabelAlignment(Qt::AlignRight);
  form_->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  form_->setVerticalSpacing(6);
  header_->clear();
  // Without a drive the header and form stay empty.
  if (!drive_) return;
  const QString type = drive_->type().typeName();
  header_->setPixmap(ui::driveTypeIcon(type).pixmap(QSize(50, 50)));
  header_->setAccessibleName(type + "heading");
  header_->setToolTip(drive_->type().rawValue());

  // For "s3" the rows are Nickname, Endpoint, Access Key ID, Secret Key, Region and Bucket name,
  // with no Account row. The username, password, region and remotePath fields of Drive are reused
  // under each kind's own labels.
  addText(tr("Nickname"), &Drive::name, &Drive::setName);
  if (hasAccountRow(type)) addText(tr("Account"), &Drive::username, nullptr);
  const QString optional = tr("(optional)");
  const QString examplePath = tr("e.g. /var/www/project");
  if (type == "s3" || type == "wasabi" || type == "e2") {
    addText(tr("Endpoint"), &Drive::server, &Drive::setServer);
    addText(tr("Access Key ID"), &Drive::username, &Drive::setUsername);
    addText(tr("Secret Key"), &Drive::password, &Drive::setPassword, true);
    if (type != "e2") addText(tr("Region"), &Drive::region, &Drive::setRegion, false, optional);
    addText(tr("Bucket name"), &Drive::remotePath, &Drive::setRemotePath, false, optional);
  } else if (type == "b2") {
    addText(tr("Key ID"), &Drive::username, &Drive::setUsername);
    // Masked like every other secret on this form.
    addText(tr("Application Key"), &Drive::password, &Drive::setPassword, true);
    addText(tr("Bucket name"), &Drive::remotePath, &Drive::setRemotePath, false, optional);
  } else if (type == "ftp" || type == "sftp") {
    addText(tr("Server"), &Drive::server, &Drive::setServer, false, kExampleHost);
    addText(tr("User Name"), &Drive::username, &Drive::setUsername);
    if (type == "ftp") {
      addText(tr("Password"), &Drive::password, &Drive::setPassword, true);
      // The FTP security choice is stored in authMethods, as the SFTP authentication choice below
      // is.
      addChoice(tr("Security"), &Drive::authMethods, &Drive::setAuthMethods,
                {{tr("FTP"), "ENC_NONE"}, {tr("FTPS with TLS/SSL"), "ENC_REQ"},
                 {tr("FTPS with TLS/SSL (login only)"), "ENC_WANT"}});
    } else {
      // The chosen method decides which rows show: Password only for "password", the key file and
      // its hint only for "publickey", and neither for "agent".
      addChoice(tr("Authentication"), &Drive::authMethods, &Drive::setAuthMethods,
                {{tr("Password"), "password"}, {tr("SSH Key"), "publickey"}, {tr("SSH Agent"), "agent"}});
      addText(tr("Password"), &Drive::password, &Drive::setPassword, true).shown = [this] {
        return drive_ && drive_->authMethods() == "password";
      };
      auto byKey = [this] { return drive_ && drive_->authMethods() == "publickey"; };
      addText(tr("Private Key File"), &Drive::privateKeyFile, &Drive::setPrivateKeyFile).shown = byKey;
      // The predicate makes the hint its own row, so it hides together with the key-file row
      // rather than with Port.
      addHint(tr("default: ~/.ssh/id_rsa"), byKey);
    }
    Row& port = addText(tr("Port"), &Drive::port, &Drive::setPort, false,
                        type == "ftp" ? tr("default: 21") : tr("default: 22"));
    // The cast holds because addText always creates a QLineEdit. The validator accepts only
    // integers from 0 to 65535, and being parented to the field it is deleted with it on the next
    // build.
    static_cast<QLineEdit*>(port.field)->setValidator(new QIntValidator(0, 65535, port.field));
    addText(tr("Remote Path"), &Drive::remotePath, &Drive::setRemotePath, false, examplePath);
    addStatus();
  } else if (type == "webdav" || type == "nextcloud") {
    addText(tr("Address"), &Drive::server, &Drive::setServer, false, kExampleHost);
    addText(tr("User Name"), &Drive::username, &Drive::setUsername);
    addText(tr("Password"), &Drive::password, &Drive::setPassword, true);
    addStatus();
  } else if (type == "gcloud") {
    // A gcloud drive keeps its project in the region field and has no status row.
    addText(tr("Project"), &Drive::region, &Drive::setRegion, false, tr("e.g. my-project-123456-b1"));
  }
}

// For every row, sync first loads the value and then applies visibility, because a predicate such
// as the SFTP one reads the drive's current authMethods.
void DriveEditor::sync() {
  for (const Row& row : rows_) {
    if (row.load) row.load();
    const bool shown = !row.shown || row.shown();
    if (row.field) form_->setRowVisible(row.field, shown);
    if (row.hint) form_->setRowVisible(row.hint, shown);
  }
  // The new-drive editor enables Save whenever it has a drive; otherwise Save needs a drive that
  // is new or dirty.
  save_->setEnabled(drive_ && (newDrive_ || drive_->isNew() || drive_->dirty()));
}

void DriveEditor::edited() {
  // Any edit makes the drive worth saving, also one that fills an empty field.
  if (drive_) drive_->setDirty(true);
}

// While the question is open, a second Save returns at once. sharedSecretQuestion_ is a QPointer,
// so it clears itself when the box deletes itself on close.
void DriveEditor::save() {
  if (!drive_ || sharedSecretQuestion_) return;
  Drive& editing = *drive_;
  const bool inList = store_.findDriveIndex(editing.id()).has_value();
  // The credential is written when the secret was edited or the drive is not yet in the Store. A
  // stored drive with only its nickname changed gives false.
  const bool writeCredential = passwordEdited_ || !inList;
  const QStringList sharing = store_.drivesSharingChangedSecret(editing, writeCredential);
  // When no other drive shares the changed secret, the drive is stored without asking.
  if (sharing.isEmpty()) {
    storeDrive(editing, writeCredential);
    return;
  }
  // The keyring holds one secret per address and user name: the other drives would sign in with
  // the new one from their next start.
  auto* ask = new QMessageBox(QMessageBox::Warning, tr("Change the secret of other drives?"),
                              tr("Change the secret of other drives?"), QMessageBox::NoButton, this);
  ask->setObjectName("sharedSecretQuestion");
  ask->setTextFormat(Qt::PlainText);
  ask->setInformativeText(tr("%1 uses the same address and user name, and with it the same stored secret. Saving "
                             "replaces that secret for %1 as well.")
                              .arg(sharing.join(QStringLiteral(", "))));
  QPushButton* change = ask->addButton(tr("Save and Change"), QMessageBox::DestructiveRole);
  change->setObjectName("saveSharedSecret");
  QPushButton* cancel = ask->addButton(QMessageBox::Cancel);
  cancel->setObjectName("cancelSharedSecret");
  // Cancel is both the default and the escape button, so Enter or Esc never replace other drives'
  // secret.
  ask->setDefaultButton(cancel);
  ask->setEscapeButton(cancel);
  // open() does not block; the answer arrives through finished.
  ask->setWindowModality(Qt::WindowModal);
  ask->setAttribute(Qt::WA_DeleteOnClose);
  // The lambda stores only if "Save and Change" was clicked and the editor still shows that same
  // drive. A drive deleted or swapped while the box was open is left unsaved. writeCredential is
  // used as it was computed when the box was opened.
  connect(ask, &QMessageBox::finished, this, [this, ask, change, editing = QPointer<Drive>(drive_), writeCredential] {
    if (ask->clickedButton() == change && editing && editing == drive_) storeDrive(*editing, writeCredential);
  });
  sharedSecretQuestion_ = ask;
  ask->open();
}

// After storing, passwordEdited_ is reset, so a later save writes the secret only if it is edited
// again. The signal carries the id of the drive the Store returns.
void DriveEditor::storeDrive(Drive& editing, bool writeCredential) {
  const Store::SavedDrive stored = store_.saveEditedDrive(editing, writeCredential);
  passwordEdited_ = false;
  store_.setShowOAuth(false);
  emit saved(stored.drive->id());
}

// Rows that are only a hint have no field and are skipped. Visibility uses the same predicates as
// sync, read fresh from the drive.
QStringList DriveEditor::visibleRows() const {
  QStringList labels;
  for (const Row& row : rows_) {
    if (row.field && (!row.shown || row.shown())) labels << row.label;
  }
  return labels;
}

}  // namespace ferrymount::preferences
