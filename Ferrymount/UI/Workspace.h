// The desktop's file manager and browser, as the application's views reach them: show a folder,
// reveal items in their folder, open a web address. The desktop answers through the
// org.freedesktop.FileManager1 D-Bus interface where a file manager offers it, else through
// xdg-open, which Qt starts with an argument vector (never a shell).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace ferrymount::ui {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The process's workspace: the desktop's unless a test installed its own.
  static Workspace& shared();
  // Installs `workspace` as the shared one (not owned; nullptr brings back the desktop's).
  static void setShared(Workspace* workspace);

  // Opens a folder in the file manager. False when nothing could be asked to show it.
  virtual bool showFolder(const QString& folder) = 0;
  // Shows the items selected in their folder (or, without a file manager, opens the folder of
  // the first one).
  virtual bool revealItems(const QStringList& paths) = 0;
  // Opens a web address in the user's browser. Only http and https are handed on: any other
  // scheme (file:, a desktop entry, a custom handler) could start a local program.
  virtual bool openUrl(const QUrl& url) = 0;
};

class DesktopWorkspace : public Workspace {
 public:
  bool showFolder(const QString& folder) override;
  bool revealItems(const QStringList& paths) override;
  bool openUrl(const QUrl& url) override;

  // The D-Bus service that file managers register for the interface.
  static constexpr char fileManagerService[] = "org.freedesktop.FileManager1";
};

// True for the schemes a web address may carry when the application opens it in a browser.
bool isWebUrl(const QUrl& url);

}  // namespace ferrymount::ui
