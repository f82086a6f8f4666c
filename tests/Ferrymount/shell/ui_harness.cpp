#include "ui_harness.h"

#include <fstream>

#include "Ferrymount/Logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>

#include "Ferrymount/Model/AppFolders.h"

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

std::filesystem::path sampleDriveList() { return FM_SAMPLE_DRIVE_LIST; }

void installSampleDriveList() {
  const std::filesystem::path list = ferrymount::AppFolders::favoritesFile();
  std::filesystem::create_directories(list.parent_path());
  std::filesystem::copy_file(sampleDriveList(), list, std::filesystem::copy_options::overwrite_existing);
}

QStringList sampleStatuses() { return {"Connected", "Connected", "Connecting...", "Invalid credentials"}; }

std::vector<std::string> logLines() {
  ferrymount::Logger::shared().flush();
  std::ifstream in(ferrymount::Logger::logFile(ferrymount::Logger::bundleIdentifier()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fmtest::ui
