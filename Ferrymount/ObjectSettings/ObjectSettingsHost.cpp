#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"

#include <QDir>
#include <QMessageBox>
#include <QPointer>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/FPState.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"
#include "engine/DriveOptions.h"

namespace ferrymount::objectsettings {

namespace {

// The part of `path` below `folder`, from "/"; none when `folder` does not hold it.
std::optional<QString> below(const QString& folder, const QString& path) {
  if (folder.isEmpty()) return std::nullopt;
  const QString top = QDir::cleanPath(folder);
  if (!path.startsWith(top + '/')) return std::nullopt;
  return path.mid(top.size());
}

// Closes the sheet when its action ends.
class SheetContext : public QObject, public ActionContext {
 public:
  SheetContext(ObjectSettingsSheet* sheet, QObject* owner) : QObject(owner), sheet_(sheet) {}
  void completeRequest() override {
    if (sheet_) sheet_->close();
  }

 private:
  QPointer<ObjectSettingsSheet> sheet_;
};

}  // namespace

bool hasObjectSettings(DriveType type) {
  return type == DriveType::s3 || type == DriveType::wasabi || type == DriveType::e2;
}

std::optional<ObjectLocation> locateObject(const QString& localPath, const QList<Drive*>& drives) {
  if (!QDir::isAbsolutePath(localPath)) return std::nullopt;
  const QString path = QDir::cleanPath(localPath);
  for (const Drive* drive : drives) {
    const QString folders[] = {
        AppFolders::driveItemPath(drive->name(), QStringLiteral("/")),
        QString::fromStdString(fm::mount_path_for(drive->name().toStdString())),
    };
    for (const QString& folder : folders) {
      if (const auto inside = below(folder, path)) return ObjectLocation{drive->stableIdText(), drive->name(), *inside};
    }
  }
  return std::nullopt;
}

std::optional<ModalMode> objectModeNamed(const QString& name) {
  const auto mode = fromRawValue<ModalMode>(name);
  switch (mode.value_or(ModalMode::advanced)) {
    case ModalMode::objectStorageClass:
    case ModalMode::objectACL:
    case ModalMode::objectURL:
    case ModalMode::objectEncryption:
    case ModalMode::objectGlacierRestore: return mode;
    default: return std::nullopt;
  }
}

ObjectSettingsHost::ObjectSettingsHost(Store& store, QObject* parent) : QObject(parent), store_(store) {}

ObjectSettingsHost::~ObjectSettingsHost() {
  for (const auto& sheet : sheets_) delete sheet.data();
  for (const auto& note : notes_) delete note.data();
}

std::optional<QString> ObjectSettingsHost::open(const QString& localPath, ModalMode mode) {
  const auto location = locateObject(localPath, store_.drives());
  if (!location) return tr("%1 is not in a drive's folder").arg(localPath);
  // Storage class, encryption, archive, signed URLs and grants are what S3 stores have; the
  // engines of other drives answer none of them.
  const Drive* drive = store_.findDrive(location->engine);
  QString reason;
  if (drive && !hasObjectSettings(drive->type())) {
    reason = tr("%1 is a %2 drive: its files have no object settings (storage class, encryption, "
                "archive restore, shareable URL or permissions).")
                 .arg(location->driveName, drive->type().rawValue());
  } else if (drive && drive->remotePath().isEmpty() && !location->path.mid(1).contains('/')) {
    // A drive that holds buckets shows each as a folder at its top. Asked about as an object, the
    // bucket would be read, and written, as a key of no bucket.
    reason = tr("%1 is a bucket of %2: a bucket's folder has no object settings (storage class, encryption, "
                "archive restore, shareable URL or permissions).")
                 .arg(location->path.mid(1), location->driveName);
  }
  if (!reason.isEmpty()) {
    auto* note = new QMessageBox(QMessageBox::Information, tr("No Object Settings"), reason, QMessageBox::Ok);
    note->setObjectName(QStringLiteral("noObjectSettings"));
    note->setTextFormat(Qt::PlainText);
    note->setAttribute(Qt::WA_DeleteOnClose);
    notes_.removeAll(nullptr);
    notes_.append(note);
    note->show();
    return reason;
  }
  auto* state = new FPState(mode, location->path, location->engine);
  auto* sheet = new ObjectSettingsSheet(*state, store_.bucketService(),
                                        tr("%1 — %2").arg(location->driveName, location->path.mid(1)), &store_);
  // The state goes with the sheet, after the panes that use it (children go in the order they came).
  state->setParent(sheet);
  state->extensionContext = new SheetContext(sheet, state);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheets_.removeAll(nullptr);
  sheets_.append(sheet);
  sheet->show();
  sheet->raise();
  sheet->activateWindow();
  return std::nullopt;
}

QString ObjectSettingsHost::answer(const QString& request) {
  const qsizetype tab = request.indexOf('\t');
  const auto mode = objectModeNamed(request.left(tab));
  if (tab < 0 || !mode) return tr("unknown object setting");
  const auto failure = open(request.mid(tab + 1), *mode);
  return failure ? *failure : QStringLiteral("opened");
}

}  // namespace ferrymount::objectsettings
