/*
 * Builds each settings pane for the store's selected bucket and keeps it in step with that bucket.
 * Most panes follow one path: the constructor builds the controls, connects store signals to a
 * refresh() that redraws from store_.selectedBucket(), and sends the user's choices back through
 * store_.editSelectedBucket(). So the panes only mark what the store holds. The storage class pane
 * differs: it reads and writes the class that the drive at the store's selected index keeps for
 * each bucket, then saves the drive list. The four document panes share one class, and a static
 * Kind record picks the bucket field and the waiting change each one edits.
 */
#include "Ferrymount/S3/BucketPanes.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/S3/KMSKeyComboBox.h"
#include "Ferrymount/S3/PaneKit.h"
#include "Ferrymount/S3/PopUpControls.h"
#include "Ferrymount/UI/Formatters.h"

namespace ferrymount::s3 {

namespace {

// The name, when given, is how each refresh() finds the label again through findChild.
QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // bucket names and service texts are never markup
  if (name) label->setObjectName(name);
  return label;
}

// Returns a copy of the base font at 1.1 times its point size with the given weight; for example,
// 12 pt becomes 13.2 pt.
QFont headlineFont(const QFont& base, QFont::Weight weight) {
  QFont font = base;
  font.setPointSizeF(font.pointSizeF() * 1.1);
  font.setWeight(weight);
  return font;
}

// The status words ("ENABLED") as the overview shows them ("Enabled").
template <typename T>
QString statusWord(T value) {
  // The whole raw value is lower-cased first, so only the first letter ends up upper-case.
  return capitalizingFirstLetter(rawValue(value).toLower());
}

// The drive the store's index names; null when it names none.
Drive* indexedDrive(const Store& store) {
  const int index = store.selectedDriveIndex();
  // Both ends of the index are checked, so -1, or an index at or past the list's size, gives null
  // instead of an out-of-range read.
  return index >= 0 && index < store.drives().size() ? store.drives()[index] : nullptr;
}

// Redraws the pane whenever the selected bucket, or a setting of it, changes.
template <typename Pane>
void followBucket(Store& store, Pane* pane, void (Pane::*refresh)()) {
  // The pane is the receiver, so Qt ends both connections when the pane is destroyed.
  QObject::connect(&store, &Store::bucketSettingsChanged, pane, refresh);
  QObject::connect(&store, &Store::selectedBucketChanged, pane, refresh);
}

// A choice writes the chosen value into the selected bucket's setting.
template <typename T>
void editOnChoice(RadioChoices* choices, Store& store, T Bucket::*setting) {
  // The choices widget is the context object, so the connection ends with it. The store is
  // captured by reference and must outlive the choices.
  QObject::connect(choices, &RadioChoices::chosen, choices, [&store, setting](int value) {
    // The row's int is cast back to the setting's enum type, so every row must carry that enum's
    // value as an int, as the panes add them.
    store.editSelectedBucket([setting, value](Bucket& b) { b.*setting = T(value); });
  });
}

// A status setting's rows: none marked and none to choose until the setting is known.
template <typename T>
void showStatus(RadioChoices* choices, T value) {
  choices->setEnabled(value != T::loading);
  choices->show(value == T::loading ? std::nullopt : std::optional<int>(int(value)));
}

}  // namespace

// Empty text comes back as it is. Otherwise only the first character changes; for example, enabled
// becomes Enabled and aBC becomes ABC.
QString capitalizingFirstLetter(const QString& text) {
  if (text.isEmpty()) return text;
  return text.left(1).toUpper() + text.mid(1);
}

OverviewPane::OverviewPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("OverviewContentView");
  auto* layout = new QVBoxLayout(this);
  auto* group = new TitledGroup(tr("Bucket Overview"), this);
  layout->addWidget(group);
  layout->addStretch(1);
  rows_ = new QGridLayout;
  rows_->setHorizontalSpacing(10);
  rows_->setVerticalSpacing(4);
  rows_->setColumnStretch(1, 1);
  group->content()->addLayout(rows_);
  const struct {
    const char* name;
    QString label;
    // Only the three status rows wrap. Names, regions, ARNs and dates stay on one line.
    bool wraps;
  } rows[] = {
      {"name", tr("Name"), false},
      {"region", tr("Region"), false},
      {"arn", tr("Amazon Resource Name (ARN)"), false},
      {"creationDate", tr("Creation Date"), false},
      {"versioning", tr("Versioning"), true},
      {"defaultEncryption", tr("Default Encryption"), true},
      {"transferAcceleration", tr("Transfer Acceleration"), true},
  };
  int line = 0;
  for (const auto& row : rows) {
    // refresh() looks up each value by the row name and its heading by the row name plus Label,
    // for example arn and arnLabel. So every name that refresh() lists must be made here.
    auto* label = plainLabel(row.label, this, (QByteArray(row.name) + "Label").constData());
    label->setFont(headlineFont(label->font(), QFont::Bold));
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    auto* value = plainLabel({}, this, row.name);
    value->setFont(headlineFont(value->font(), QFont::Normal));
    value->setWordWrap(row.wraps);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows_->addWidget(label, line, 0);
    rows_->addWidget(value, line, 1);
    ++line;
  }
  auto* reveal = new QPushButton(tr("Reveal in File Manager"), this);
  reveal->setObjectName("revealBucket");
  // The button goes in the value column under the last row, at the line count the loop reached.
  rows_->addWidget(reveal, line, 1, Qt::AlignLeft);
  connect(reveal, &QPushButton::clicked, this, &OverviewPane::revealRequested);
  // The drive signals are followed as well as the bucket ones, because which rows show depends on
  // whether the selected drive is Amazon S3.
  for (auto signal : {&Store::selectedBucketChanged, &Store::bucketSettingsChanged, &Store::selectedDriveIndexChanged,
                      &Store::drivesChanged}) {
    connect(&store_, signal, this, &OverviewPane::refresh);
  }
  refresh();
}

void OverviewPane::refresh() {
  const Bucket& b = store_.selectedBucket();
  const Drive* drive = store_.selectedDrive();
  // With no selected drive, s3 is false and only the name row shows.
  const bool s3 = drive && drive->type() == DriveType::s3;
  const std::pair<const char*, QString> values[] = {
      {"name", b.name},
      {"region", b.friendlyRegion()},
      {"arn", "arn:aws:s3:::" + b.name},
      // A bucket remembered from the last run has no date until its drive lists it.
      {"creationDate", b.ctime.isValid() ? ui::dateTime(b.ctime, ui::TimeStyle::mediumTime) : QString()},
      {"versioning", statusWord(b.versioningEnabled)},
      {"defaultEncryption", rawValue(b.encryptionEnabled)},
      {"transferAcceleration", statusWord(b.accelerationEnabled)},
  };
  for (const auto& [name, text] : values) {
    auto* value = findChild<QLabel*>(name);
    auto* label = findChild<QLabel*>(QString(name) + "Label");
    value->setText(text);
    // The other S3-compatible services have no regions, ARNs or these settings to show.
    const bool shown = s3 || QByteArray(name) == "name";
    value->setVisible(shown);
    label->setVisible(shown);
  }
}

VersioningPane::VersioningPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("VersioningContentView");
  frame_ = BucketPaneFrame::filling(this, store_, tr("Bucket Versioning"));
  choices_ = new RadioChoices(frame_);
  choices_->setObjectName("versioningChoices");
  // Each row carries its enum value as an int. editOnChoice casts it back to VersioningType, so
  // the Suspend row writes disabled.
  choices_->addRow(tr("Enable Versioning "), int(VersioningType::enabled))->setObjectName("enableVersioning");
  choices_->addRow(tr("Suspend Versioning"), int(VersioningType::disabled),
                   tr("Stop the creation of object versions for all operations but preserve existing object versions."))
      ->setObjectName("suspendVersioning");
  frame_->content()->addWidget(choices_);
  // Choosing a row only edits the store. Marking a row is left to refresh().
  editOnChoice(choices_, store_, &Bucket::versioningEnabled);
  followBucket(store_, this, &VersioningPane::refresh);
  refresh();
}

void VersioningPane::refresh() {
  const VersioningType value = store_.selectedBucket().versioningEnabled;
  // Until the bucket's setting is known nothing is marked and nothing can be chosen.
  showStatus(choices_, value);
}

EncryptionPane::EncryptionPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("EncryptionContentView");
  frame_ = BucketPaneFrame::filling(this, store_, tr("Server Side Encryption"));
  choices_ = new RadioChoices(frame_);
  choices_->setObjectName("encryptionChoices");
  choices_->addRow(tr("None"), int(EncryptionType::none))->setObjectName("noEncryption");
  choices_->addRow(tr("Amazon S3 Key (SSE-S3)"), int(EncryptionType::s3))->setObjectName("sseS3");
  // A KMS key for the bucket's default, or keys the customer holds, cannot be chosen here: the
  // rows say what else the service offers.
  choices_->addRow(tr("Amazon Key Management Service Key (SSE-KMS)"), std::nullopt)->setObjectName("sseKMS");
  // These two rows carry no value, so refresh() never has an int that marks either of them.
  choices_->addRow(tr("Customer Keys (SSE-C)"), std::nullopt)->setObjectName("sseC");
  frame_->content()->addWidget(choices_);
  keyRow_ = new QWidget(frame_);
  keyRow_->setObjectName("keyRow");
  auto* keyLayout = new QVBoxLayout(keyRow_);
  keyLayout->setContentsMargins(0, 0, 0, 0);
  keyLayout->addWidget(plainLabel(tr("Key"), keyRow_));
  keyId_ = plainLabel({}, keyRow_, "keyId");
  keyId_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  keyLayout->addWidget(keyId_);
  // Stays hidden until refresh() finds a KMS setting.
  keyRow_->hide();
  frame_->content()->addWidget(keyRow_);
  editOnChoice(choices_, store_, &Bucket::encryptionEnabled);
  followBucket(store_, this, &EncryptionPane::refresh);
  refresh();
}

void EncryptionPane::refresh() {
  const Bucket& b = store_.selectedBucket();
  const EncryptionType value = b.encryptionEnabled;
  // Unlike showStatus, only loading disables the rows here; a kms setting leaves them enabled.
  choices_->setEnabled(value != EncryptionType::loading);
  // Only none and s3 have rows with values. For kms, or any value other than these two, no row is
  // marked; a bucket using SSE-KMS shows the key row instead.
  const bool rowFor = value == EncryptionType::none || value == EncryptionType::s3;
  choices_->show(rowFor ? std::optional<int>(int(value)) : std::nullopt);
  const bool kms = value == EncryptionType::kms;
  // The key id is set whatever the setting is, but it is seen only while the key row shows.
  keyId_->setText(b.encryptionKeyID);
  // The combo box is made only when the setting turns to KMS, and it is kept across refreshes
  // while the setting stays KMS.
  if (kms && !keyBox_) {
    keyBox_ = new KMSKeyComboBox(keyRow_);
    keyRow_->layout()->addWidget(keyBox_);
  } else if (!kms && keyBox_) {
    // The row comes back with an empty control, as it first came.
    delete keyBox_.data();
  }
  // The whole key row, label and id included, follows the KMS setting.
  keyRow_->setVisible(kms);
}

StorageClassPane::StorageClassPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("BucketStorageClassContentView");
  auto* layout = new QVBoxLayout(this);
  auto* group = new TitledGroup(tr("Storage Class"), this);
  layout->addWidget(group);
  auto* about = plainLabel(tr("Amazon S3 offers a range of storage classes for the objects that you store. You choose a "
                              "class depending on your use case scenario and performance access requirements. All of "
                              "these storage classes offer high durability."),
                           group);
  about->setWordWrap(true);
  about->setFont(headlineFont(about->font(), QFont::Normal));
  about->setContentsMargins(8, 8, 8, 8);
  group->content()->addWidget(about);
  choices_ = new RadioChoices(group);
  choices_->setObjectName("storageClassChoices");
  const std::pair<StorageClassType, QString> rows[] = {
      {StorageClassType::standard, tr("Standard")},
      {StorageClassType::standardIA, tr("Standard-IA")},
      {StorageClassType::intelligentTiering, tr("Intelligent-Tiering")},
      {StorageClassType::oneZoneIA, tr("One Zone-IA")},
      {StorageClassType::glacier, tr("Glacier")},
      {StorageClassType::glacierDeepArchive, tr("Glacier Deep Archive")},
      {StorageClassType::rrs, tr("RRS (Not recommended)")},
  };
  // Each row is named by its enum's raw value and carries the enum as an int. load() marks a row
  // from the kept raw text, and apply() turns the marked int back into that text.
  for (const auto& [kind, text] : rows) choices_->addRow(text, int(kind))->setObjectName(rawValue(kind));
  group->content()->addWidget(choices_);
  auto* buttons = new QHBoxLayout;
  problem_ = plainLabel({}, this, "storageClassProblem");
  problem_->setWordWrap(true);
  problem_->hide();
  buttons->addWidget(problem_, 1);
  apply_ = new QPushButton(tr("Apply Changes"), this);
  apply_->setObjectName("applyChanges");
  apply_->setDefault(true);
  apply_->setEnabled(false);
  buttons->addWidget(apply_, 0, Qt::AlignRight | Qt::AlignBottom);
  layout->addLayout(buttons);
  layout->addStretch(1);
  // Return also leads to apply(), which returns early when there is no drive or no marked row.
  onReturn(this, apply_, [this] { apply(); });
  // Only the user's choice offers something to apply; showing the kept class does not.
  connect(choices_, &RadioChoices::chosen, this, [this] { apply_->setEnabled(indexedDrive(store_) != nullptr); });
  connect(apply_, &QPushButton::clicked, this, &StorageClassPane::apply);
  // Reloads only when the name differs from the one loaded, so a signal that names the same bucket
  // does not throw away a choice that has not been applied.
  connect(&store_, &Store::selectedBucketChanged, this, [this] {
    if (store_.selectedBucket().name != loadedBucket_) load();
  });
  // A drive change always reloads, because the kept classes belong to the drive even when the
  // bucket name is the same.
  connect(&store_, &Store::selectedDriveIndexChanged, this, &StorageClassPane::load);
  load();
}

void StorageClassPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Every show drops any choice that was not applied and reads the drive's kept class again.
  load();
}

void StorageClassPane::load() {
  // Recorded first, so the selectedBucketChanged handler can tell whether the bucket really
  // changed.
  loadedBucket_ = store_.selectedBucket().name;
  const Drive* drive = indexedDrive(store_);
  // With no drive, or no class kept for this bucket, the text is STANDARD.
  const QString kept = drive ? drive->bucketStorageClasses().value(loadedBucket_, "STANDARD") : QString("STANDARD");
  // A kept text that is no class (or a class in other letter case) shows as Standard; the one
  // class without a row marks none.
  const StorageClassType shown = fromRawValue<StorageClassType>(kept).value_or(StorageClassType::standard);
  choices_->show(int(shown));
  // With no drive the rows are disabled. The chosen handler would also leave Apply disabled, since
  // it checks the drive too.
  choices_->setEnabled(drive != nullptr);
  // Every load leaves Apply disabled; only a choice by the user enables it.
  apply_->setEnabled(false);
  problem_->hide();
}

void StorageClassPane::apply() {
  Drive* drive = indexedDrive(store_);
  const std::optional<int> marked = choices_->marked();
  // Returns with nothing changed when no drive is at the index or no row is marked. The problem
  // label keeps what it showed before.
  if (!drive || !marked) return;
  // The marked int goes back through the enum to its raw value, which is the same text load()
  // reads back for this bucket.
  drive->setBucketStorageClass(store_.selectedBucket().name, rawValue(StorageClassType(*marked)));
  // The drive keeps the choice for this run even when the list cannot be written; the user is
  // told that it will not last.
  const bool saved = store_.saveFavorites();
  // On success the problem text is cleared and hidden. On failure it carries the store's
  // drive-list problem. Apply stays enabled either way.
  problem_->setText(saved ? QString() : tr("The storage class could not be saved: %1").arg(store_.driveListProblem()));
  problem_->setVisible(!saved);
}

// The bucket name goes in as it is, with no check or escaping, as the first label of the host
// name.
QString accelerateEndpoint(const QString& bucket) { return "https://" + bucket + ".s3-accelerate.amazonaws.com"; }

AccelerationPane::AccelerationPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("AccelerationContentView");
  frame_ = BucketPaneFrame::filling(this, store_, tr("Transfer Acceleration"));
  choices_ = new RadioChoices(frame_);
  choices_->setObjectName("accelerationChoices");
  choices_->addRow(tr("Disabled"), int(AccelerationType::disabled))->setObjectName("accelerationDisabled");
  choices_->addRow(tr("Enable Transfer Acceleration "), int(AccelerationType::enabled))
      ->setObjectName("enableAcceleration");
  frame_->content()->addWidget(choices_);
  endpointRow_ = new QWidget(frame_);
  auto* row = new QHBoxLayout(endpointRow_);
  row->setContentsMargins(0, 0, 0, 0);
  endpoint_ = plainLabel({}, endpointRow_, "accelerateEndpoint");
  endpoint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(endpoint_);
  auto* copy = new QToolButton(endpointRow_);
  copy->setObjectName("copyEndpoint");
  copy->setAutoRaise(true);
  copy->setIcon(QIcon::fromTheme("edit-copy"));
  copy->setToolTip(tr("Copy"));
  // When the icon theme has no edit-copy icon, the button shows the word Copy instead of being
  // blank.
  if (copy->icon().isNull()) copy->setText(tr("Copy"));
  row->addWidget(copy);
  row->addStretch(1);
  frame_->content()->addWidget(endpointRow_);
  connect(copy, &QToolButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(endpoint_->text(), QClipboard::Clipboard); });
  editOnChoice(choices_, store_, &Bucket::accelerationEnabled);
  followBucket(store_, this, &AccelerationPane::refresh);
  refresh();
}

void AccelerationPane::refresh() {
  const Bucket& b = store_.selectedBucket();
  const AccelerationType value = b.accelerationEnabled;
  showStatus(choices_, value);
  // The endpoint is set even while its row is hidden, so it is already right when acceleration
  // turns on.
  endpoint_->setText(accelerateEndpoint(b.name));
  endpointRow_->setVisible(value == AccelerationType::enabled);
}

LoggingPane::LoggingPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("LoggingContentView");
  auto* layout = new QVBoxLayout(this);
  auto* group = new TitledGroup(tr("Bucket Logging"), this);
  layout->addWidget(group);
  choices_ = new RadioChoices(group);
  choices_->setObjectName("loggingChoices");
  choices_->addRow(tr("Disabled"), int(LoggingType::disabled))->setObjectName("loggingDisabled");
  choices_->addRow(tr("Enable Logging "), int(LoggingType::enabled))->setObjectName("enableLogging");
  group->content()->addWidget(choices_);
  target_ = new QWidget(this);
  target_->setObjectName("loggingTarget");
  auto* targetLayout = new QVBoxLayout(target_);
  targetLayout->setContentsMargins(0, 6, 0, 6);
  auto* heading = plainLabel(tr("Target Bucket"), target_);
  heading->setFont(headlineFont(heading->font(), QFont::DemiBold));
  targetLayout->addWidget(heading);
  targetField_ = new QLineEdit(target_);
  targetField_->setObjectName("loggingTargetBucket");
  targetField_->setPlaceholderText(tr("s3://bucket/prefix"));
  targetLayout->addWidget(targetField_);
  layout->addWidget(target_);
  auto* buttons = new QHBoxLayout;
  // The engine cannot write logging settings: there is never anything to apply here, and the
  // pane says so where the user looks for the button.
  const QString why = tr("Logging is read from the service but cannot be changed from here: the drive can only "
                         "read it. Change it in the service's own console.");
  auto* note = plainLabel(why, this, "loggingApplyNote");
  note->setWordWrap(true);
  buttons->addWidget(note, 1);
  auto* apply = new QPushButton(tr("Apply Changes"), this);
  apply->setObjectName("applyChanges");
  // The button is never enabled. The tooltip and the note beside it carry the reason.
  apply->setEnabled(false);
  apply->setToolTip(why);
  buttons->addWidget(apply, 0, Qt::AlignTop);
  layout->addLayout(buttons);
  layout->addStretch(1);
  editOnChoice(choices_, store_, &Bucket::loggingEnabled);
  // Each edit writes the whole field into the selected bucket. textEdited fires only for the
  // user's own changes, so the setText in refresh() does not write back.
  connect(targetField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    store_.editSelectedBucket([&text](Bucket& b) { b.loggingTargetBucket = text; });
  });
  followBucket(store_, this, &LoggingPane::refresh);
  refresh();
}

void LoggingPane::refresh() {
  const Bucket& b = store_.selectedBucket();
  const LoggingType value = b.loggingEnabled;
  showStatus(choices_, value);
  // The text is set only when it differs, so a refresh caused by the user's own typing does not
  // move the cursor.
  if (targetField_->text() != b.loggingTargetBucket) targetField_->setText(b.loggingTargetBucket);
  target_->setVisible(value == LoggingType::enabled);
}

namespace {

// Compares grants in order by permission, display name and user ID. The same grants in another
// order count as different, and that makes refresh() rebuild the rows.
bool sameGrants(const QList<S3Grant>& a, const QList<S3Grant>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a[i].permission != b[i].permission || a[i].user.displayName != b[i].user.displayName ||
        a[i].user.ID != b[i].user.ID) {
      return false;
    }
  }
  return true;
}

}  // namespace

PermissionsPane::PermissionsPane(Store& store, QWidget* parent) : QWidget(parent), store_(store) {
  setObjectName("ACLContentView");
  frame_ = BucketPaneFrame::filling(this, store_, tr("Permissions (ACL)"));
  rows_ = new QWidget(frame_);
  rows_->setObjectName("grants");
  new QGridLayout(rows_);
  frame_->content()->addWidget(rows_);
  followBucket(store_, this, &PermissionsPane::refresh);
  refresh();
}

void PermissionsPane::refresh() {
  const Bucket& b = store_.selectedBucket();
  // A bucket with no ACL gives an empty list, so the pane shows no rows.
  const QList<S3Grant>& grants = b.ACL ? b.ACL->ACL : QList<S3Grant>();
  // The pop-ups read the list they were made with: a new list, or new grants, makes new rows.
  if (b.ACL == shownList_ && sameGrants(grants, shown_)) {
    // When nothing has changed, the existing pop-ups only update their selection from the list
    // they already hold.
    for (auto* permission : rows_->findChildren<PermissionsComboBox*>()) permission->updateSelection();
    return;
  }
  // The list pointer and a copy of its grants are kept to compare against on the next refresh.
  shownList_ = b.ACL;
  shown_ = grants;
  // Only direct child widgets are deleted, which are the previous rows' labels and pop-ups. The
  // grid layout is not a widget, so it stays and is refilled.
  qDeleteAll(rows_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
  auto* grid = static_cast<QGridLayout*>(rows_->layout());
  for (qsizetype i = 0; i < grants.size(); ++i) {
    auto* name = granteeLabel(grants[i].user, 130, rows_);
    // Each pop-up gets the shared list and the index of its own grant within it.
    auto* permission = new PermissionsComboBox(b.ACL, int(i), rows_);
    permission->setFixedWidth(150);
    grid->addWidget(name, int(i), 0);
    grid->addWidget(permission, int(i), 1, Qt::AlignLeft);
  }
  // An empty third column takes the spare width, which keeps the two columns at the left.
  grid->setColumnStretch(2, 1);
}

// Each Kind is a function-local static, built on the first call and then shared by every pane of
// that kind. kind_ refers to it, and that reference stays valid for the rest of the run.
const DocumentPane::Kind& DocumentPane::policy() {
  // The policy kind has no explanation, so its explanation label is hidden.
  static const Kind kind{"BucketPolicyContentView", tr("Bucket Policy"), {}, &Bucket::bucketPolicy, BucketChanges::policy};
  return kind;
}

const DocumentPane::Kind& DocumentPane::cors() {
  static const Kind kind{"BucketCORSContentView", tr("Bucket CORS Policy"),
                         tr("The CORS configuration, written in JSON, defines a way for client web applications that "
                            "are loaded in one domain to interact with resources in a different domain."),
                         &Bucket::cors, BucketChanges::cors};
  return kind;
}

const DocumentPane::Kind& DocumentPane::lifecycle() {
  static const Kind kind{"BucketLifecycleContentView", tr("Bucket Lifecycle Policy"), {}, &Bucket::lifecycle,
                         BucketChanges::lifecycle};
  return kind;
}

const DocumentPane::Kind& DocumentPane::replication() {
  static const Kind kind{"BucketReplicationContentView", tr("Bucket Replication Policy"), {}, &Bucket::replication,
                         BucketChanges::replication};
  return kind;
}

DocumentPane::DocumentPane(Store& store, const Kind& kind, QWidget* parent)
    : QWidget(parent), store_(store), kind_(kind) {
  setObjectName(kind.pane);
  frame_ = BucketPaneFrame::filling(this, store_, kind.title);
  frame_->setKeepsRefusedEdits(true);
  auto* explanation = plainLabel(kind.explanation, frame_, "explanation");
  explanation->setWordWrap(true);
  explanation->setFont(headlineFont(explanation->font(), QFont::Normal));
  // Only a kind with an explanation shows the label. Here that is CORS alone.
  explanation->setVisible(!kind.explanation.isEmpty());
  frame_->content()->addWidget(explanation);
  editor_ = new QPlainTextEdit(frame_);
  editor_->setObjectName("document");
  editor_->setMinimumHeight(220);
  frame_->content()->addWidget(editor_, 1);
  // Every text change, each keystroke included, goes through edited().
  connect(editor_, &QPlainTextEdit::textChanged, this, &DocumentPane::edited);
  followBucket(store_, this, &DocumentPane::refresh);
  refresh();
}

void DocumentPane::refresh() {
  if (editing_) return;  // the editor is where the text comes from
  const QString& text = store_.selectedBucket().*kind_.field;
  // Equal text is left alone, so the cursor and the undo history are kept.
  if (editor_->toPlainText() == text) return;
  // The editor's signals are blocked, so replacing the text does not call edited() and write the
  // store's own text back as an edit.
  QSignalBlocker quiet(editor_);
  editor_->setPlainText(text);
}

void DocumentPane::edited() {
  // editing_ stays true while the store is edited. A refresh() that the edit sets off then returns
  // early instead of resetting the editor under the user's typing.
  editing_ = true;
  const QString text = editor_->toPlainText();
  // One document's change waits at a time: other waiting changes of the bucket are dropped, so
  // that what Apply sends is what this pane shows.
  for (BucketChanges waiting : store_.selectedBucket().bucketChanges) {
    // A waiting change of this same document is left alone, so further typing adds to it. For
    // example, with a CORS change waiting, typing in the policy pane calls revertSelectedBucket
    // before the policy text is written.
    if (waiting != kind_.change) {
      store_.revertSelectedBucket();
      break;
    }
  }
  // The field is chosen through the Kind's member pointer, so this one line writes the policy,
  // CORS, lifecycle or replication text.
  store_.editSelectedBucket([this, &text](Bucket& b) { b.*kind_.field = text; });
  editing_ = false;
}

}  // namespace ferrymount::s3
