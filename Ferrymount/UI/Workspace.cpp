/*
 * Opens folders, reveals files and opens web addresses for the views, behind a replaceable
 * Workspace. shared returns whatever setShared installed, and otherwise a built-in
 * DesktopWorkspace, so setShared(nullptr) restores the default. DesktopWorkspace first asks a file
 * manager through the FileManager1 interface on the session bus and falls back to QDesktopServices
 * when no file manager answers or the call fails.
 */
#include "Ferrymount/UI/Workspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>

#include "Ferrymount/Logger.h"

namespace ferrymount::ui {

namespace {

// Not owned here: whoever passes it to setShared must keep it alive until it is replaced.
Workspace* installed = nullptr;

QStringList fileUris(const QStringList& paths) {
  QStringList uris;
  for (const QString& p : paths) uris << QUrl::fromLocalFile(QFileInfo(p).absoluteFilePath()).toString(QUrl::FullyEncoded);
  return uris;
}

// Calls a method of the FileManager1 interface when a file manager owns the name on the session
// bus; false when there is none or the call fails.
bool callFileManager(const QString& method, const QStringList& paths) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  // No file manager owns the name, so the caller takes its fallback.
  if (!bus.interface()->isServiceRegistered(DesktopWorkspace::fileManagerService).value()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(DesktopWorkspace::fileManagerService,
                                                     "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", method);
  // The second argument is the startup id, left empty.
  call << fileUris(paths) << QString();
  // Blocks for at most five seconds.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    Logger::shared().warning("The file manager refused " + method.toStdString(),
                             {{"error", reply.errorMessage().toStdString()}});
    return false;
  }
  return true;
}

}  // namespace

Workspace& Workspace::shared() {
  static DesktopWorkspace desktop;
  // The built-in workspace is used whenever none is installed.
  return installed ? *installed : desktop;
}

void Workspace::setShared(Workspace* workspace) { installed = workspace; }

bool isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  // Only http and https addresses with a host qualify; file, mailto and every other scheme are
  // refused.
  return url.isValid() && !url.host().isEmpty() && (scheme == "http" || scheme == "https");
}

bool DesktopWorkspace::showFolder(const QString& folder) {
  if (callFileManager("ShowFolders", {folder})) return true;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(folder).absoluteFilePath()));
}

bool DesktopWorkspace::revealItems(const QStringList& paths) {
  if (paths.isEmpty()) return false;
  if (callFileManager("ShowItems", paths)) return true;
  // The fallback opens only the folder holding the first path and selects nothing.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(paths.front()).absolutePath()));
}

bool DesktopWorkspace::openUrl(const QUrl& url) {
  if (!isWebUrl(url)) {
    Logger::shared().warning("Not opening an address that is not a web address",
                             {{"scheme", url.scheme().toStdString()}});
    return false;
  }
  return QDesktopServices::openUrl(url);
}

}  // namespace ferrymount::ui
