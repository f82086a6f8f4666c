/*
 * Holds the drive summaries and the kinds a user can add, and emits changed on every set, except
 * when an equal drive list is set.
 */
#include "Ferrymount/App/DriveDirectory.h"

#include <QStringList>

namespace ferrymount::app {

void DriveDirectory::setDrives(QList<DriveSummary> drives) {
  if (drives == drives_) return;
  drives_ = std::move(drives);
  emit changed();
}

void DriveDirectory::setKinds(QList<DriveKind> kinds) {
  kinds_ = std::move(kinds);
  emit changed();
}

QString DriveDirectory::driveTypes() const {
  QStringList types;
  for (const DriveSummary& d : drives_) {
    // Types keep the order in which their first drive appears.
    if (!types.contains(d.typeName)) types << d.typeName;
  }
  return types.join(',');
}

}  // namespace ferrymount::app
