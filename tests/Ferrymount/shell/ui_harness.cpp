#include "ui_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>

namespace fmtest::ui {

bool savePng(QWidget* window, const QString& file) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  window->ensurePolished();
  if (!window->isVisible()) window->adjustSize();
  const QPixmap picture = window->grab();
  return !picture.isNull() && picture.save(file, "PNG");
}

QString artifactDir(const QString& test) {
  const QByteArray build = qgetenv("FM_BINARY_DIR");
  return QString::fromLocal8Bit(build.isEmpty() ? QByteArray(".") : build) + "/test-artifacts/" + test;
}

QList<ferrymount::app::DriveSummary> sampleDrives() {
  return {
      {"Team Archive", "s3", "Amazon S3", "Connected"},
      {"Photos", "gdrive", "Google Drive", "Connected"},
      {"Build Server", "sftp", "SFTP (SSH)", "Connecting..."},
      {"Nextcloud", "nextcloud", "Nextcloud", "Invalid credentials"},
  };
}

QList<ferrymount::app::DriveKind> sampleKinds() {
  return {{"Amazon S3", "s3"},       {"Backblaze B2", "b2"},
          {"Box", "box"},            {"Dropbox", "dropbox"},
          {"IDrive e2", "e2"},       {"Google Cloud Storage", "gcloud"},
          {"Google Drive", "gdrive"}, {"Nextcloud", "nextcloud"},
          {"OneDrive", "onedrive"},  {"OneDrive for Business", "onedrivebusiness"},
          {"FTP", "ftp"},            {"SFTP (SSH)", "sftp"},
          {"SharePoint", "sharepoint"}, {"Wasabi", "wasabi"},
          {"WebDAV", "webdav"}};
}

}  // namespace fmtest::ui
