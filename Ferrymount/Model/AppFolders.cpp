/*
 * Maps each of the application's places onto the platform folder and settings helpers, and builds
 * where a drive item lands on disk by cleaning the drive and item paths and refusing any result
 * that climbs out of its drive's folder.
 */
#include "Ferrymount/Model/AppFolders.h"

#include <QDir>
#include <QFileInfo>

#include "drivelist/DriveList.h"
#include "platform/folders.h"
#include "platform/settings.h"

namespace ferrymount::AppFolders {

std::filesystem::path applicationSupportDirectory() { return fm::folders::application_support(); }

std::filesystem::path favoritesFile() { return fm::drive_list_path(); }

std::filesystem::path logsDirectory() { return fm::folders::logs(); }

std::filesystem::path fileProviderLogsDirectory() {
  return fm::folders::map_macos_path(
      "~/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data/Library/Logs/Ferrymount");
}

std::filesystem::path storageDirectory() { return fm::folders::domain_mount(); }

QString updateFeed() { return QString::fromStdString(fm::settings::get("service.maker.update_feed")); }

QString driveItemPath(const QString& driveName, const QString& path) {
  const QString storage = QDir::cleanPath(QString::fromStdString(storageDirectory().string()));
  const QString drive = QDir::cleanPath(storage + '/' + driveName);
  // With storage S, a name of "" cleans to S itself, ".." to S's parent and "a/b" to a folder
  // whose parent is S/a, so each of them is refused.
  if (drive == storage || QFileInfo(drive).path() != storage) return {};
  const QString target = QDir::cleanPath(drive + '/' + path);
  // A path of "../x" cleans to S/x, which is outside the drive's folder, so it is refused.
  if (target != drive && !target.startsWith(drive + '/')) return {};
  return target;
}

bool setupApplicationSupport() { return fm::folders::ensure_dir(applicationSupportDirectory(), 0700); }

}  // namespace ferrymount::AppFolders
