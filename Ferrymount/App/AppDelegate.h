// The spine of the application: one per process. Launch makes the process the only running copy,
// builds the hidden main window, registers the engine callbacks, names the message client, builds
// the status item and its popover, points the update check at its feed, and schedules the three
// delayed steps: the drives start 900 ms after launch, the File Provider chain 900 ms after that,
// and the update check runs 4000 ms after launch.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

#include "Ferrymount/App/LaunchLayers.h"

class QSystemTrayIcon;

namespace ferrymount::menubar {
class PopoverWindow;
}
namespace ferrymount::preferences {
class PreferencesWindow;
}

namespace ferrymount::app {

class DriveDirectory;
class MainWindow;
class SingleInstance;
class UpdateChecker;

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  struct Layers {
    LaunchClock& clock;
    DriveEngines& engines;
    FileProviderChain& fileProvider;
  };

  // Delays of the launch timeline.
  static constexpr std::chrono::milliseconds driveStartDelay{900};
  static constexpr std::chrono::milliseconds fileProviderDelay{900};
  static constexpr std::chrono::milliseconds updateCheckDelay{4000};

  AppDelegate(Layers layers, DriveDirectory& drives, QString socketPath, QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();

  // The status item's action: toggles the popover once the click has been handled.
  void clickStatusBar();
  void togglePopover(QObject* sender = nullptr);

  // Shows the preferences window on the Connections pane / on the pane it showed last.
  void preferencesMenuItemActionHandler();
  void showPreferences();

  // Documents opened with the application: the first file's text, taken whole, is opened when it
  // is a web address.
  void openDocuments(const QStringList& files);
  // Prints the path on standard output; the file is not opened.
  static bool openFile(const QString& path);

  MainWindow* window() const { return window_; }
  menubar::PopoverWindow* popover() const { return popover_; }
  QSystemTrayIcon* statusBarItem() const { return statusBarItem_; }
  // Created on first use and kept for the life of the process.
  preferences::PreferencesWindow* preferencesWindowController();
  UpdateChecker& updater() const { return *updater_; }
  SingleInstance& singleInstance() const { return *singleInstance_; }

 signals:
  // The user chose a kind of drive to add (its engine type id).
  void addConnectionRequested(const QString& typeName);
  void launchFinished();

 private:
  void buildStatusItem();
  void driveStartStep();
  std::map<std::string, std::string> since() const;

  Layers layers_;
  DriveDirectory& drives_;
  std::unique_ptr<SingleInstance> singleInstance_;
  MainWindow* window_ = nullptr;
  menubar::PopoverWindow* popover_ = nullptr;
  QSystemTrayIcon* statusBarItem_ = nullptr;
  std::unique_ptr<preferences::PreferencesWindow> preferences_;
  UpdateChecker* updater_ = nullptr;
};

}  // namespace ferrymount::app
