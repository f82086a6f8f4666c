// What the shell's views show of the drives: one summary per drive, in list order, and the kinds
// a user can add. The application's state fills it and says when it changed; the views only read.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace ferrymount::app {

struct DriveSummary {
  QString name;
  QString typeName;     // engine type id: selects the icon
  QString displayType;  // the kind's display name
  QString status;       // the drive's status text ("Connected", an error, ...)
  bool operator==(const DriveSummary&) const = default;
};

struct DriveKind {
  QString displayName;
  QString typeName;
};

class DriveDirectory : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  const QList<DriveSummary>& drives() const { return drives_; }
  void setDrives(QList<DriveSummary> drives);
  // The kinds of drive the user can add, in the order the add-connection lists show them.
  const QList<DriveKind>& kinds() const { return kinds_; }
  void setKinds(QList<DriveKind> kinds);
  // The distinct engine type ids of the drives, joined with "," (the update feed's "c").
  QString driveTypes() const;

 signals:
  void changed();

 private:
  QList<DriveSummary> drives_;
  QList<DriveKind> kinds_;
};

}  // namespace ferrymount::app
