/*
 * Maps each drive kind to its display name, its engine type id and the settings key of its default
 * server, and builds the fixed list of S3 bucket settings panes. Both text lookups walk allCases()
 * and compare against the table texts. typeServer() reads the platform settings only for kinds
 * that have a key.
 */
#include "Ferrymount/Model/DriveType.h"

#include "Ferrymount/Logger.h"
#include "platform/settings.h"

namespace ferrymount {

namespace {

struct KindTexts {
  const char* displayName;
  const char* typeName;
  // The settings key of the kind's public base URL; null for the kinds without one.
  const char* serverSetting;
};

// The table is indexed by the enum value, so its rows must stay in the order Kind declares. A new
// kind needs a row here at the same position and a place in allCases(), whose size is fixed at 15.
const KindTexts& texts(DriveType::Kind kind) {
  static const KindTexts table[] = {
      {"Amazon S3", "s3", "service.aws.s3"},
      {"Backblaze B2", "b2", "service.b2.api"},
      {"Box", "box", "service.box.web"},
      {"Dropbox", "dropbox", "service.dropbox.web"},
      {"IDrive e2", "e2", nullptr},
      {"Google Cloud Storage", "gcloud", "service.google.storage"},
      {"Google Drive", "gdrive", "service.google.drive_web"},
      {"Nextcloud", "nextcloud", nullptr},
      {"OneDrive", "onedrive", "service.microsoft.onedrive_web"},
      {"OneDrive for Business", "onedrivebusiness", nullptr},
      {"FTP", "ftp", nullptr},
      {"SFTP (SSH)", "sftp", nullptr},
      {"SharePoint", "sharepoint", nullptr},
      {"Wasabi", "wasabi", nullptr},
      {"WebDAV", "webdav", nullptr},
  };
  return table[kind];
}

}  // namespace

const std::array<DriveType, 15>& DriveType::allCases() {
  static const std::array<DriveType, 15> all = {
      s3, b2, box, dropbox, e2, gcloud, gdrive, nextcloud, onedrive, onedrivebusiness, ftp, sftp,
      sharepoint, wasabi, webdav};
  return all;
}

std::optional<DriveType> DriveType::fromRawValue(const QString& displayName) {
  for (DriveType type : allCases()) {
    // The scan compares whole strings, so "sftp (ssh)" finds nothing.
    if (type.rawValue() == displayName) return type;
  }
  return std::nullopt;
}

std::optional<DriveType> DriveType::fromTypeName(const QString& typeName) {
  for (DriveType type : allCases()) {
    // The type ids in the table are all distinct, so the first match is the only one.
    if (type.typeName() == typeName) return type;
  }
  return std::nullopt;
}

QString DriveType::rawValue() const { return QString::fromUtf8(texts(kind_).displayName); }

QString DriveType::typeName() const { return QString::fromUtf8(texts(kind_).typeName); }

QString DriveType::typeServer() const {
  // The two Microsoft business kinds name their service by their type id until a site is chosen.
  if (kind_ == onedrivebusiness || kind_ == sharepoint) return typeName();
  const char* key = texts(kind_).serverSetting;
  // Kinds with a null key return an empty server without touching the settings.
  if (!key) return {};
  // fm::settings::get reports failure by throwing fm::settings::Error, and any such error becomes
  // an empty server here.
  try {
    return QString::fromStdString(fm::settings::get(key));
  } catch (const fm::settings::Error& e) {
    // A broken settings file: the user types the server, and the log says why it is not filled in.
    Logger::shared().error(e.what());
    return {};
  }
}

BucketAction::BucketAction(QString name, double height, QString pane)
    : id(QUuid::createUuid()), name(std::move(name)), height(height), pane(std::move(pane)) {}

const std::vector<BucketAction>& s3Actions() {
  // The list is built on the first call. Each BucketAction constructor draws a fresh UUID, so
  // equality tells the panes apart even though all share the height 30.
  static const std::vector<BucketAction> actions = {
      {"Bucket Overview", 30, "OverviewContentView"},
      {"Versioning", 30, "VersioningContentView"},
      {"Encryption", 30, "EncryptionContentView"},
      {"Storage Class", 30, "BucketStorageClassContentView"},
      {"Permissions (ACL)", 30, "ACLContentView"},
      {"Logging", 30, "LoggingContentView"},
      {"Transfer Acceleration", 30, "AccelerationContentView"},
      {"Bucket Policy", 30, "BucketPolicyContentView"},
      {"Replication", 30, "BucketReplicationContentView"},
      {"CORS", 30, "BucketCORSContentView"},
      {"Lifecycle", 30, "BucketLifecycleContentView"},
  };
  return actions;
}

}  // namespace ferrymount
