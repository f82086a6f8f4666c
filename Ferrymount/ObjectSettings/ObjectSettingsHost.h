// Opens the object settings sheet for a file in a drive's folder: the File Provider folder
// (~/Ferrymount/<drive>/...) or the drive's command-line mount. The file manager's action and
// `ferrymount --object-settings PATH` reach it through the running application's socket.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "Ferrymount/Model/DriveType.h"
#include "Ferrymount/Model/S3Settings.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsSheet.h"

namespace ferrymount {

class Drive;
class Store;

namespace objectsettings {


// A local file as its drive's engine knows it.
struct ObjectLocation {
  QString engine;     // the drive's engine id
  QString driveName;
  QString path;       // in the drive, from its top: "/<bucket>/<key>"
};

// The drive whose folder holds `localPath` (an absolute path) and the file's path in it; none
// when no drive's folder holds it, or for a drive's folder itself.
std::optional<ObjectLocation> locateObject(const QString& localPath, const QList<Drive*>& drives);

// The object settings a file-manager action may ask for, by the mode's name; none for any other
// name (the bucket settings are the bucket window's).
std::optional<ModalMode> objectModeNamed(const QString& name);

// Whether files of drives of this kind have object settings (the S3 stores').
bool hasObjectSettings(DriveType type);

class ObjectSettingsHost : public QObject {
  Q_OBJECT
 public:
  explicit ObjectSettingsHost(Store& store, QObject* parent = nullptr);
  // Sheets still open close with the host: they use its store.
  ~ObjectSettingsHost() override;

  // Shows the sheet for the file; the reason when it cannot be shown: a file of a drive whose
  // files have no object settings, or a bucket's folder, gets a note that says why, and nothing
  // is asked of the drive.
  std::optional<QString> open(const QString& localPath, ModalMode mode);
  // The request line of the socket ("<mode>\t<path>"): "opened", or why not.
  QString answer(const QString& request);

  // The note shown last for a file without object settings, while it is open.
  QMessageBox* lastNote() const { return notes_.isEmpty() ? nullptr : notes_.back().data(); }
  // The sheet shown last, while it is open.
  ObjectSettingsSheet* lastSheet() const { return sheets_.isEmpty() ? nullptr : sheets_.back().data(); }

 private:
  Store& store_;
  QList<QPointer<ObjectSettingsSheet>> sheets_;
  QList<QPointer<QMessageBox>> notes_;
};

}  // namespace objectsettings
}  // namespace ferrymount
