/*
 * Builds the panes of the object settings window (encryption, storage class, Glacier restore,
 * permissions and URL) and picks the pane for the state's mode. Each pane derives from ObjectPane,
 * whose send() tags a JSON command with the state's identifier, passes it to the bucket service
 * and runs the reply handler on the main thread, and only while the pane still exists. Panes show
 * values held in FPState and write the user's choices back to it; FPState's change signals call
 * refresh(), which marks the radio rows and enables the buttons. An apply sends one set command,
 * and refusal() turns its reply into a reason, or none when the reply holds the expected
 * acknowledgement text.
 */
#include "Ferrymount/ObjectSettings/ObjectPanes.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QCoreApplication>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "Ferrymount/Model/BucketService.h"
#include "Ferrymount/Model/BucketSettings.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/S3/BucketPanes.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"
#include "Ferrymount/S3/PaneKit.h"
#include "Ferrymount/S3/PopUpControls.h"

namespace ferrymount::objectsettings {

namespace {

using nlohmann::json;

// A group box whose title font is bold; its children inherit that font unless they are given their
// own, which is why plainFont exists.
QGroupBox* group(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  QFont font = box->font();
  font.setBold(true);
  box->setFont(font);
  return box;
}

// The box's title is bold; what it holds is not.
void plainFont(QWidget* widget) {
  // Takes the widget's current font, which it inherited bold from the box, and sets it back to
  // normal weight.
  QFont font = widget->font();
  font.setBold(false);
  widget->setFont(font);
}

// Radio rows in `box`, one per (label, id), in a button group; the rows keep the box's normal font.
QButtonGroup* radioRows(QGroupBox* box, QVBoxLayout* layout, const std::vector<std::pair<QString, int>>& rows,
                        const QString& namePrefix) {
  // The button group is parented to the box, so it is destroyed with it. Each button is named with
  // the prefix plus its id, for example "encryptionRow2", and registered under that id, so
  // idClicked reports the id given here.
  auto* buttons = new QButtonGroup(box);
  for (const auto& [text, id] : rows) {
    auto* button = new QRadioButton(text, box);
    plainFont(button);
    button->setObjectName(namePrefix + QString::number(id));
    buttons->addButton(button, id);
    layout->addWidget(button);
  }
  return buttons;
}

// Marks the row of `id`, or none (a group that allows no empty choice has to let go first).
void mark(QButtonGroup* buttons, int id) {
  // In an exclusive group Qt will not uncheck the checked button, so exclusivity is lifted while
  // every button is set. An id that matches no button, such as kNoRow, therefore leaves all of
  // them unchecked.
  buttons->setExclusive(false);
  for (QAbstractButton* button : buttons->buttons()) button->setChecked(buttons->id(button) == id);
  buttons->setExclusive(true);
}

// The stretch pushes the button to the right end of a new row appended below whatever the layout
// already holds.
QPushButton* bottomRightButton(const QString& text, QVBoxLayout* layout, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(button);
  layout->addLayout(row);
  return button;
}

// Why a change the service should have acknowledged was not made; none when it was.
std::optional<QString> refusal(const std::string& reply, const std::optional<QString>& failure,
                               const char* acknowledgement) {
  // A transport failure takes precedence; otherwise the acknowledgement text found anywhere in the
  // reply means success. An error document gives the text of its <Message> element, an empty reply
  // gives the unknown-object text, and anything else gives the generic refusal.
  if (failure) return failure;
  if (reply.find(acknowledgement) != std::string::npos) return std::nullopt;
  const QString text = QString::fromStdString(reply);
  static const QRegularExpression message(QStringLiteral("<Message>(.*)</Message>"));
  if (const auto match = message.match(text); match.hasMatch()) return match.captured(1);
  if (text.isEmpty()) return QCoreApplication::translate("ObjectPane", "The drive does not know this object");
  return QCoreApplication::translate("ObjectPane", "The service refused the change");
}

}  // namespace

// ---- ObjectPane ------------------------------------------------------------------------------

ObjectPane::ObjectPane(FPState& state, BucketService& service, QWidget* parent)
    : QWidget(parent), state_(state), service_(service), status_(new QLabel(this)) {
  // The label starts hidden; showStatus shows it only while it holds text.
  status_->setObjectName(QStringLiteral("statusLabel"));
  status_->setWordWrap(true);
  status_->hide();
}

// The request is taken by value so that the identifier can be added; every command carries the
// state's identifierName. The QPointer turns null if the pane is destroyed before the answer comes
// back.
void ObjectPane::send(json request, Reply onReply) {
  request["identifier"] = state_.identifierName().toStdString();
  QPointer<ObjectPane> self(this);
  service_.bucketCommand(state_.domain(), request,
                         [self, onReply = std::move(onReply)](const std::string& reply,
                                                              const std::optional<QString>& failure) {
                           // The answer comes on the engine's thread: the pane is looked at on the
                           // main thread only.
                           QMetaObject::invokeMethod(
                               QCoreApplication::instance(),
                               [self, onReply, reply, failure] {
                                 // A pane closed while its command was in flight drops the reply
                                 // here, so handlers may use `this` freely.
                                 if (self) onReply(reply, failure);
                               },
                               Qt::QueuedConnection);
                         });
}

// The footer is added in this order: status label, right-aligned button, stretch. The button is
// the default button, so Return in the window presses it.
QPushButton* ObjectPane::addFooter(QVBoxLayout* layout, const QString& title, const QString& name) {
  layout->addWidget(status_);
  QPushButton* button = bottomRightButton(title, layout, this);
  button->setObjectName(name);
  button->setDefault(true);
  layout->addStretch();
  return button;
}

// The empty text hides the label, so showStatus({}) clears an earlier message before a new
// command.
void ObjectPane::showStatus(const QString& text) {
  status_->setText(text);
  status_->setVisible(!text.isEmpty());
}

// ---- ObjectEncryptionPane --------------------------------------------------------------------

namespace {

// Matches no button id, so mark() with it leaves every row unchecked.
constexpr int kNoRow = -1;

// Maps each type to the radio id used in the constructor (0 to 3); loading has no row.
int encryptionRow(EncryptionType type) {
  switch (type) {
    case EncryptionType::none: return 0;
    case EncryptionType::s3: return 1;
    case EncryptionType::kms: return 2;
    case EncryptionType::customer: return 3;
    case EncryptionType::loading: return kNoRow;
  }
  // Reached only for a value outside the listed enumerators.
  return kNoRow;
}

}  // namespace

ObjectEncryptionPane::ObjectEncryptionPane(FPState& state, BucketService& service, QWidget* parent)
    : ObjectPane(state, service, parent) {
  setObjectName(QStringLiteral("objectEncryptionPane"));
  auto* layout = new QVBoxLayout(this);
  auto* box = group(tr("Object Server Side Encryption"), this);
  auto* rows = new QVBoxLayout(box);
  // The ids 0 to 3 must agree with encryptionRow() and with the handler of idClicked below.
  choices_ = radioRows(box, rows,
                       {{tr("None"), 0},
                        {tr("Amazon S3 Key (SSE-S3)"), 1},
                        {tr("Amazon Key Management Service Key (SSE-KMS)"), 2},
                        {tr("Customer Keys (SSE-C)"), 3}},
                       QStringLiteral("encryptionRow"));
  // Customer keys are the customer's to send with every request: the engine holds none, so an
  // object cannot be moved to them from here.
  choices_->button(3)->setEnabled(false);
  layout->addWidget(box);

  // Shows the current KMS key id as selectable text above a chooser of keys; refresh() shows the
  // row only for KMS.
  keyRow_ = new QWidget(this);
  keyRow_->setObjectName(QStringLiteral("keyRow"));
  auto* key = new QVBoxLayout(keyRow_);
  key->setContentsMargins(0, 0, 0, 0);
  key->addWidget(new QLabel(tr("Key"), keyRow_));
  keyId_ = new QLabel(keyRow_);
  keyId_->setObjectName(QStringLiteral("keyId"));
  keyId_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  key->addWidget(keyId_);
  keys_ = new s3::KMSKeyComboBox(keyRow_);
  key->addWidget(keys_);
  layout->addWidget(keyRow_);

  apply_ = addFooter(layout, tr("Apply Changes"), QStringLiteral("applyButton"));

  // Row 3 is never clicked because it stays disabled, so customer keys are never set from here.
  connect(choices_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id == 0) state_.setEncryptionEnabled(EncryptionType::none);
    if (id == 1) state_.setEncryptionEnabled(EncryptionType::s3);
    if (id == 2) state_.setEncryptionEnabled(EncryptionType::kms);
  });
  // A key picked in the chooser goes straight to the state, whose change signal then calls
  // refresh().
  connect(keys_, &s3::KMSKeyComboBox::keyChosen, &state_, &FPState::setEncryptionKeyID);
  connect(&state_, &FPState::encryptionEnabledChanged, this, &ObjectEncryptionPane::refresh);
  connect(&state_, &FPState::encryptionKeyIDChanged, this, &ObjectEncryptionPane::refresh);
  connect(apply_, &QPushButton::clicked, this, &ObjectEncryptionPane::apply);
  // refresh() first shows whatever the state holds now; load() then replaces it once the metadata
  // reply comes back.
  refresh();
  load();
}

// Runs on every encryption or key change in the state and around each apply.
void ObjectEncryptionPane::refresh() {
  const EncryptionType type = state_.encryptionEnabled();
  const bool loaded = type != EncryptionType::loading;
  mark(choices_, encryptionRow(type));
  for (QAbstractButton* button : choices_->buttons()) {
    // Row 3 is left disabled at all times; the other rows are disabled while loading or applying.
    if (choices_->id(button) != 3) button->setEnabled(loaded && !applying_);
  }
  keyRow_->setVisible(type == EncryptionType::kms);
  keyId_->setText(state_.encryptionKeyID());
  // The keys are asked for once, when a KMS key is first wanted: most objects never need the list.
  if (type == EncryptionType::kms && !keysAsked_) {
    keysAsked_ = true;
    keys_->fetchKeys(service_, state_.identifierName(), state_.domain());
  }
  // What "Loading" stands for is no encryption the service knows: nothing is sent until it is read.
  apply_->setEnabled(loaded && !applying_);
  apply_->setText(applying_ ? tr("Applying Changes...") : tr("Apply Changes"));
}

// Passing false for exceptions makes parse return a discarded value on bad JSON, which fails
// is_object() and reports the reply as unreadable.
void ObjectEncryptionPane::load() {
  send({{"command", "getObjectMetadata"}}, [this](const std::string& reply, const std::optional<QString>& failure) {
    const json headers = json::parse(reply, nullptr, false);
    if (failure || !headers.is_object()) {
      showStatus(tr("The object's encryption could not be read: %1")
                     .arg(failure ? *failure : tr("the service did not answer with the object's details")));
      return;
    }
    const auto algorithm = metadataHeader(headers, "x-amz-server-side-encryption");
    // An object without the encryption header is treated as unencrypted.
    if (!algorithm) {
      state_.setEncryptionEnabled(EncryptionType::none);
      return;
    }
    const auto type = fromRawValue<EncryptionType>(*algorithm);
    if (!type || *type == EncryptionType::loading || *type == EncryptionType::none) {
      // An algorithm this pane has no row for stays as it is: nothing may overwrite it unasked.
      showStatus(tr("This object is encrypted with \"%1\", which cannot be changed here.")
                     .arg(*algorithm));
      return;
    }
    // The key is set before the type, so that when the type's change shows the key row the key id
    // is already in place.
    if (const auto key = metadataHeader(headers, "x-amz-server-side-encryption-aws-kms-key-id")) {
      // A key ARN ends in "key/<key id>"; a bare key id has no "/".
      const QStringList pieces = key->split('/');
      // For example "arn:...:key/abcd" splits at '/' into two pieces and gives "abcd"; a bare
      // "abcd" has one piece and is kept whole.
      state_.setEncryptionKeyID(pieces.size() > 1 ? pieces[1] : pieces[0]);
    }
    state_.setEncryptionEnabled(*type);
  });
}

// Ignores a second press while one apply is in flight and any press before the encryption has been
// read.
void ObjectEncryptionPane::apply() {
  if (applying_ || state_.encryptionEnabled() == EncryptionType::loading) return;
  // applying_ is set before refresh(), so the rows and the button are disabled and the button is
  // relabelled while the command runs.
  applying_ = true;
  showStatus({});
  refresh();
  // The key id is sent only for KMS; for every other type the field is sent empty.
  send({{"command", "setObjectEncryption"},
        {"encryptionType", rawValue(state_.encryptionEnabled()).toStdString()},
        {"encryptionKeyID", state_.encryptionEnabled() == EncryptionType::kms ? state_.encryptionKeyID().toStdString()
                                                                              : std::string()}},
       [this](const std::string& reply, const std::optional<QString>& failure) {
         // Success is recognised by "CopyObjectResult" in the reply. The state is not read back
         // afterwards: it keeps the choice that was sent.
         applying_ = false;
         const auto refused = refusal(reply, failure, "CopyObjectResult");
         showStatus(refused ? tr("The encryption was not changed: %1").arg(*refused) : tr("The encryption was changed."));
         refresh();
       });
}

// ---- ObjectStorageClassPane ------------------------------------------------------------------

namespace {

// Each row's id is the enum's integer value, so a radio id and a StorageClassType convert into
// each other with static_cast.
const std::vector<std::pair<const char*, StorageClassType>> kClassRows{
    {"Standard", StorageClassType::standard},
    {"Standard-IA", StorageClassType::standardIA},
    {"Intelligent-Tiering", StorageClassType::intelligentTiering},
    {"One Zone-IA", StorageClassType::oneZoneIA},
    {"Glacier", StorageClassType::glacier},
    {"Glacier Deep Archive", StorageClassType::glacierDeepArchive},
    {"RRS (Not recommended)", StorageClassType::rrs},
};

}  // namespace

ObjectStorageClassPane::ObjectStorageClassPane(FPState& state, BucketService& service, QWidget* parent)
    : ObjectPane(state, service, parent), stored_(state.storageClassType()) {
  setObjectName(QStringLiteral("objectStorageClassPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  setMinimumWidth(500);
  auto* box = group(tr("Storage Class"), this);
  auto* rows = new QVBoxLayout(box);
  auto* text = new QLabel(tr("Amazon S3 offers a range of storage classes for the objects that you store. You choose a "
                             "class depending on your use case scenario and performance access requirements. All of "
                             "these storage classes offer high durability."),
                          box);
  plainFont(text);
  text->setWordWrap(true);
  text->setContentsMargins(8, 8, 8, 8);
  rows->addWidget(text);
  std::vector<std::pair<QString, int>> labels;
  for (const auto& [label, type] : kClassRows) labels.emplace_back(tr(label), static_cast<int>(type));
  choices_ = radioRows(box, rows, labels, QStringLiteral("classRow"));
  layout->addWidget(box);
  apply_ = addFooter(layout, tr("Apply Changes"), QStringLiteral("applyButton"));

  // picks_ counts the user's clicks so that a metadata reply arriving after a click does not
  // overwrite the choice.
  connect(choices_, &QButtonGroup::idClicked, this, [this](int id) {
    ++picks_;
    state_.setStorageClassType(static_cast<StorageClassType>(id));
  });
  connect(&state_, &FPState::storageClassTypeChanged, this, &ObjectStorageClassPane::refresh);
  connect(apply_, &QPushButton::clicked, this, &ObjectStorageClassPane::apply);
  refresh();
  load();
}

void ObjectStorageClassPane::refresh() {
  mark(choices_, static_cast<int>(state_.storageClassType()));  // OUTPOSTS has no row: none is marked
  // Apply is enabled only for a choice that differs from stored_: with Standard stored, picking
  // Glacier enables it, and picking Standard again disables it.
  apply_->setEnabled(state_.storageClassType() != stored_ && !applying_);
  apply_->setText(applying_ ? tr("Applying Changes...") : tr("Apply Changes"));
}

void ObjectStorageClassPane::load() {
  send({{"command", "getObjectMetadata"}},
       [this, picksThen = picks_](const std::string& reply, const std::optional<QString>& failure) {
         const json headers = json::parse(reply, nullptr, false);
         if (failure || !headers.is_object()) {
           showStatus(tr("The object's storage class could not be read: %1")
                          .arg(failure ? *failure : tr("the service did not answer with the object's details")));
           return;
         }
         // An object of the standard class comes without the header.
         const auto text = metadataHeader(headers, "x-amz-storage-class");
         // A header text with no matching enumerator yields no type, and the class is only
         // reported; stored_ and the state stay as they were.
         const auto type = text ? fromRawValue<StorageClassType>(*text)
                                : std::optional(StorageClassType::standard);
         if (!type) {
           showStatus(tr("The object is in the storage class \"%1\".").arg(*text));
           return;
         }
         // stored_ is updated even when the user has picked meanwhile, so Apply compares that pick
         // with what the service holds.
         stored_ = *type;
         if (picks_ == picksThen) state_.setStorageClassType(*type);  // else the user has chosen meanwhile
         refresh();
       });
}

void ObjectStorageClassPane::apply() {
  if (applying_) return;
  applying_ = true;
  showStatus({});
  refresh();
  // The chosen class is captured when the command is sent, because the state may change before the
  // reply comes back.
  const QString chosen = rawValue(state_.storageClassType());
  send({{"command", "setObjectStorageClass"}, {"storageClass", chosen.toStdString()}},
       [this, chosen](const std::string& reply, const std::optional<QString>& failure) {
         applying_ = false;
         const auto refused = refusal(reply, failure, "CopyObjectResult");
         // stored_ becomes the class that was sent, not the state's current class; the text came
         // from rawValue, so it converts back.
         if (!refused) stored_ = *fromRawValue<StorageClassType>(chosen);
         showStatus(refused ? tr("The storage class was not changed: %1").arg(*refused)
                            : tr("The storage class was changed."));
         refresh();
       });
}

// ---- ArchiveRestorePane ----------------------------------------------------------------------

ArchiveRestorePane::ArchiveRestorePane(FPState& state, BucketService& service, QWidget* parent)
    : ObjectPane(state, service, parent) {
  setObjectName(QStringLiteral("archiveRestorePane"));
  auto* layout = new QVBoxLayout(this);
  auto* box = group(tr("Restore Object from Glacier"), this);
  auto* rows = new QVBoxLayout(box);
  // Each row's id is the GlacierRestoreType's integer value, which the handlers convert back with
  // static_cast.
  tiers_ = radioRows(box, rows,
                     {{tr("Bulk retrieval (5-12 hours)"), static_cast<int>(GlacierRestoreType::bulk)},
                      {tr("Standard retrieval (3-5 hours)"), static_cast<int>(GlacierRestoreType::standard)},
                      {tr("Expedited Retrieval (1-5 minutes with objects less than 250MB)"),
                       static_cast<int>(GlacierRestoreType::expedited)}},
                     QStringLiteral("tierRow"));
  layout->addWidget(box);
  restore_ = addFooter(layout, tr("Initiate Restore..."), QStringLiteral("restoreButton"));

  // Marks the state's tier at construction; the connection below keeps the marking in line with
  // later changes.
  mark(tiers_, static_cast<int>(state_.glacierRestoreTier()));
  connect(tiers_, &QButtonGroup::idClicked, this,
          [this](int id) { state_.setGlacierRestoreTier(static_cast<GlacierRestoreType>(id)); });
  connect(&state_, &FPState::glacierRestoreTierChanged, this,
          [this] { mark(tiers_, static_cast<int>(state_.glacierRestoreTier())); });
  connect(restore_, &QPushButton::clicked, this, &ArchiveRestorePane::restore);
}

void ArchiveRestorePane::restore() {
  // The button's enabled state doubles as the in-progress flag: it stays disabled until the reply,
  // so a restore cannot be started twice.
  if (!restore_->isEnabled()) return;
  restore_->setText(tr("Restore in progress..."));
  restore_->setEnabled(false);
  showStatus({});
  // The duration is always 5 days, as the success message tells the user; success is recognised by
  // "initiated" in the reply.
  send({{"command", "initiateGlacierRestore"},
        {"tier", rawValue(state_.glacierRestoreTier()).toStdString()},
        {"days", "5"}},
       [this](const std::string& reply, const std::optional<QString>& failure) {
         restore_->setText(tr("Initiate Restore..."));
         restore_->setEnabled(true);
         const auto refused = refusal(reply, failure, "initiated");
         showStatus(refused ? tr("The restore was not started: %1").arg(*refused)
                            : tr("The restore was started. The object can be read once the service has restored "
                                 "it, for 5 days."));
       });
}

// ---- ObjectPermissionsPane -------------------------------------------------------------------

ObjectPermissionsPane::ObjectPermissionsPane(FPState& state, BucketService& service, QWidget* parent)
    : ObjectPane(state, service, parent) {
  setObjectName(QStringLiteral("objectPermissionsPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->addWidget(s3::actionHeadline(tr("ACL"), this));
  // Two empty labels of fixed width head the grantee and permission columns; the first matches the
  // 130-pixel grantee labels below.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 50, 0, 0);
  auto* grantee = new QLabel(this);
  grantee->setFixedWidth(130);
  grantee->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* permission = new QLabel(this);
  permission->setFixedWidth(100);
  permission->setAlignment(Qt::AlignCenter);
  header->addWidget(grantee);
  header->addWidget(permission);
  header->addStretch();
  layout->addLayout(header);
  rows_ = new QVBoxLayout;
  layout->addLayout(rows_);
  layout->addWidget(statusLabel());
  layout->addStretch();
  // The engine offers no command that changes an object's grants: they are shown, not edited.
  auto* apply = bottomRightButton(tr("Apply Changes"), layout, this);
  apply->setObjectName(QStringLiteral("applyButton"));
  apply->setEnabled(false);
  setFixedSize(500, 500);

  // The grants are requested once, at construction; readGrants returns a reason when the reply
  // cannot be read and otherwise fills owner and grants.
  send({{"command", "getACL"}}, [this](const std::string& reply, const std::optional<QString>& failure) {
    S3User owner;
    QList<S3Grant> grants;
    if (const auto unread = readGrants(reply, failure, owner, grants)) {
      showStatus(tr("The object's permissions could not be read: %1").arg(*unread));
      return;
    }
    // The pop-ups read the list as S3ACL holds it, as a bucket's permissions do.
    auto list = std::make_shared<S3ACL>();
    list->ACL = grants;
    // One row per grant, in the reply's order.
    for (qsizetype i = 0; i < grants.size(); ++i) {
      const S3Grant& grant = grants[i];
      auto* row = new QHBoxLayout;
      auto* who = s3::granteeLabel(grant.user, 130, this);
      // Each combo box shares the whole list and gets its own index into it; the boxes are
      // disabled because grants cannot be changed from here.
      auto* what = new s3::PermissionsComboBox(list, int(i), this);
      what->setFixedWidth(150);
      what->setEnabled(false);
      row->addWidget(who);
      row->addWidget(what);
      row->addStretch();
      rows_->addLayout(row);
    }
  });
}

// ---- ObjectURLPane ---------------------------------------------------------------------------

ObjectURLPane::ObjectURLPane(FPState& state, BucketService& service, QWidget* parent)
    : ObjectPane(state, service, parent) {
  setObjectName(QStringLiteral("objectURLPane"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->addWidget(s3::actionHeadline(tr("Object URL"), this));
  auto* about = new QLabel(tr("Copy the public facing URL of an object, or a pre-signed URL that is valid for a "
                              "specific length of time."),
                           this);
  about->setWordWrap(true);
  layout->addWidget(about);
  auto* row = new QHBoxLayout;
  // Choosing a validity writes the expiration to the state, whose change signal calls fetch().
  auto* validity = new s3::SignatureComboBox(this);
  connect(validity, &s3::SignatureComboBox::expirationChanged, &state_, &FPState::setUrlExpiration);
  row->addWidget(validity);
  row->addStretch();
  layout->addLayout(row);
  url_ = new QPlainTextEdit(this);
  url_->setObjectName(QStringLiteral("urlText"));
  url_->setFixedHeight(100);
  url_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid lightgray; }"));
  layout->addWidget(url_);
  layout->addWidget(statusLabel());
  auto* copy = bottomRightButton(tr("Copy URL"), layout, this);
  copy->setObjectName(QStringLiteral("copyButton"));
  copy->setAutoDefault(false);
  layout->addStretch();
  setFixedWidth(500);

  // Copies the editor's current text, including anything the user typed into it.
  connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(url_->toPlainText()); });
  connect(&state_, &FPState::urlExpirationChanged, this, &ObjectURLPane::fetch);
  fetch();
}

void ObjectURLPane::fetch() {
  // Each fetch gets a new number. If fetches 1 and 2 are both in flight, the reply to 1 arrives
  // when asked_ is 2 and is dropped, so an older URL never replaces a newer one.
  const quint64 request = ++asked_;
  showStatus({});
  // The reply holds a signed URL, a credential for as long as it is valid: it is shown here and
  // nowhere written down.
  send({{"command", "getObjectURL"}, {"expiration", state_.urlExpiration().toStdString()}},
       [this, request](const std::string& reply, const std::optional<QString>& failure) {
         if (request != asked_) return;  // a newer validity has been chosen since
         if (failure) {
           showStatus(tr("The URL could not be made: %1").arg(*failure));
           return;
         }
         // A JSON object without a string "url" is reported as an unknown object; a reply that is
         // not a JSON object is reported as refused.
         const json answer = json::parse(reply, nullptr, false);
         if (answer.is_object() && answer.contains("url") && answer["url"].is_string()) {
           url_->setPlainText(QString::fromStdString(answer["url"].get<std::string>()));
         } else {
           showStatus(answer.is_object() ? tr("The drive does not know this object.")
                                         : tr("The URL could not be made: the service refused it"));
         }
       });
}

// ---- the pane for a mode ---------------------------------------------------------------------

QWidget* makePane(FPState& state, BucketService& service, Store* store, QWidget* parent) {
  // Bucket modes get the S3 bucket panes, which work on the store; without a store those modes
  // fall through to the placeholder.
  if (store) {
    switch (state.mode()) {
      case ModalMode::versioning: return new s3::VersioningPane(*store, parent);
      case ModalMode::bucketACL: return new s3::PermissionsPane(*store, parent);
      case ModalMode::bucketPolicy: return new s3::DocumentPane(*store, s3::DocumentPane::policy(), parent);
      default: break;
    }
  }
  // Object modes need only the state and the service, so they are built with or without a store.
  switch (state.mode()) {
    case ModalMode::objectStorageClass: return new ObjectStorageClassPane(state, service, parent);
    case ModalMode::objectACL: return new ObjectPermissionsPane(state, service, parent);
    case ModalMode::objectURL: return new ObjectURLPane(state, service, parent);
    case ModalMode::objectEncryption: return new ObjectEncryptionPane(state, service, parent);
    case ModalMode::objectGlacierRestore: return new ArchiveRestorePane(state, service, parent);
    default: break;
  }
  // Any other mode gets a placeholder label named "noPane".
  auto* none = new QLabel(QStringLiteral("none"), parent);
  none->setObjectName(QStringLiteral("noPane"));
  return none;
}

}  // namespace ferrymount::objectsettings
