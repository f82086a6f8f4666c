/*
 * Test helpers that drive the application's widgets. They save a window grab as a PNG in a
 * per-test artifact folder under the build directory, and seed the drive list file from a sample
 * or from generated entries. They also open the Add Connection popup and click a kind's tile, and
 * read the application log back line by line.
 */
#include "ui_harness.h"

#include <fstream>

#include "Ferrymount/Logger.h"

#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QUuid>

#include <nlohmann/json.hpp>

#include "Ferrymount/MenuBar/AddConnectionView.h"
#include "Ferrymount/Model/AppFolders.h"
#include "platform/folders.h"

namespace fmtest::ui {

bool savePng(QWidget* window, const QString& file) {
  // Creates the file's folder first, so saving into a new artifact folder does not fail.
  QDir().mkpath(QFileInfo(file).absolutePath());
  window->ensurePolished();
  // A window that was never shown may have no size yet; adjustSize gives it one before the grab.
  if (!window->isVisible()) window->adjustSize();
  const QPixmap picture = window->grab();
  return !picture.isNull() && picture.save(file, "PNG");
}

QString artifactDir(const QString& test) {
  const QByteArray build = qgetenv("FM_BINARY_DIR");
  // With FM_BINARY_DIR unset or empty, test "Menu" gives "./test-artifacts/Menu".
  return QString::fromLocal8Bit(build.isEmpty() ? QByteArray(".") : build) + "/test-artifacts/" + test;
}

std::filesystem::path sampleDriveList() { return FM_SAMPLE_DRIVE_LIST; }

void installSampleDriveList() {
  const std::filesystem::path list = ferrymount::AppFolders::favoritesFile();
  std::filesystem::create_directories(list.parent_path());
  std::filesystem::copy_file(sampleDriveList(), list, std::filesystem::copy_options::overwrite_existing);
}

bool addConnectionOfKind(QWidget* connectionsPane, const QString& typeName) {
  auto* add = connectionsPane->findChild<ferrymount::menubar::AddConnectionButton*>("addConnectionButton");
  if (!add) return false;
  // Clicks only when the popup is closed, so an already open popup is left as it is.
  if (!add->showingPopup()) add->click();
  auto* tile = add->popupView() ? add->popupView()->findChild<QAbstractButton*>("tile_" + typeName) : nullptr;
  if (!tile) return false;
  tile->click();
  return true;
}

QStringList writeDriveList(const std::vector<std::pair<QString, QString>>& drives) {
  nlohmann::json list = nlohmann::json::array();
  QStringList ids;
  for (const auto& [name, type] : drives) {
    // stable_id keeps the upper-case UUID with dashes; "id" is the same text lower-cased without
    // dashes, e.g. "AB-12" becomes "ab12".
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ids.append(id);
    list.push_back({{"name", name.toStdString()}, {"type", type.toStdString()}, {"stable_id", id.toStdString()},
                    {"id", id.toLower().remove('-').toStdString()}, {"host", "https://dav.example.test"},
                    {"username", "u"}, {"remotePath", "/"}, {"port", ""}});
  }
  ferrymount::AppFolders::setupApplicationSupport();
  std::ofstream(ferrymount::AppFolders::favoritesFile()) << list.dump();
  std::filesystem::remove(fm::folders::config() / "Ferrymount.conf");
  return ids;
}

QStringList sampleStatuses() { return {"Connected", "Connected", "Connecting...", "Invalid credentials"}; }

std::vector<std::string> logLines() {
  // Flushes first so lines still buffered in the logger are in the file when it is read.
  ferrymount::Logger::shared().flush();
  std::ifstream in(ferrymount::Logger::logFile(ferrymount::Logger::bundleIdentifier()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace fmtest::ui
