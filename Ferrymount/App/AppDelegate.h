// The spine of the application: one per process. Launch makes the process the only running copy,
// builds the hidden main window, registers the engine callbacks, names the message client, builds
// the status item and its popover, points the update check at its feed, and schedules the three
// delayed steps: the drives start 900 ms after launch, the File Provider chain 900 ms after that,
// and the update check runs 4000 ms after launch.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ferrymount/App/LaunchLayers.h"
#include "Ferrymount/Model/DriveType.h"

class QSystemTrayIcon;

namespace ferrymount {
class Drive;
class Store;
}  // namespace ferrymount
namespace ferrymount::menubar {
class PassphraseSheet;
class PopoverWindow;
}
namespace ferrymount::preferences {
class PreferencesWindow;
}
namespace ferrymount::objectsettings {
class ObjectSettingsHost;
}

namespace ferrymount::app {

class BucketWindow;
class MainWindow;
class SignInFlow;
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

  static constexpr std::chrono::milliseconds domainRefreshTimeout{5000};
  static constexpr std::chrono::milliseconds domainRefreshPoll{200};
  // Delays of the launch timeline.
  static constexpr std::chrono::milliseconds driveStartDelay{900};
  static constexpr std::chrono::milliseconds fileProviderDelay{900};
  static constexpr std::chrono::milliseconds updateCheckDelay{4000};
  // How often a desktop without a tray at launch is asked again whether it has one now.
  static constexpr std::chrono::milliseconds trayPollInterval{1000};

  AppDelegate(Layers layers, QString socketPath, QObject* parent = nullptr);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();

  // The status item's action: toggles the popover once the click has been handled.
  void clickStatusBar();
  void togglePopover(QObject* sender = nullptr);

  // Shows the main window, or brings it to the front when it is shown.
  void showMainWindow();
  // Shows the bucket window of the selected bucket (made on first use), or brings it forward.
  void showBucketWindow();
  BucketWindow* bucketWindow() const { return bucketWindow_; }

  // Shows the preferences window on the Connections pane / on the pane it showed last.
  void preferencesMenuItemActionHandler();
  void showPreferences();

  // Starts adding a drive of the kind: the Store's new drive, named with a name no drive of the
  // list has, shown on the Connections pane in the sign-in sheet (signIn()), which signs it in
  // where its kind needs that and then edits it. Nothing is stored before the sheet's Save, which
  // appends the drive and starts its engine.
  void addConnection(DriveType type);
  // Removes the drive (by engine id or drive id) from the list, stops its engine and saves the
  // list; the File Provider configuration is refreshed 900 ms later. An unknown id still saves.
  void removeDrive(const QString& driveID);
  // After the drive editor saved a drive: its running engine stops and a new one starts under the
  // drive's current id; the File Provider configuration is refreshed 900 ms later. Nothing
  // happens for an id no drive has.
  void addDrive(const QString& driveID);
  // After a save: every File Provider domain whose identifier holds the saved drive's id is
  // registered again under the drive's name once the drive has connected, waiting at most 5 s
  // (checked every 200 ms). The application's own single domain holds no drive id: for it
  // nothing happens.
  void refreshDriveDomains(const QString& driveID);
  // One "name|ENGINE-ID" per drive of the list, in list order, for the File Provider extension.
  std::vector<std::string> connectionStrings();
  // Quit from the popover's menu (or a stop signal): every engine ends first (what has not reached
  // the service stays in the drive's store for the next start), then the File Provider service
  // host if this application started it, then the event loop. A second request while the engines
  // stop changes nothing.
  void quit();
  // Brings the application's shown windows forward as far as the desktop allows (an engine asks
  // something, a browser sign-in has come back), the passphrase question on top.
  void activate();
  // The question of a locked SSH key, while one is asked.
  menubar::PassphraseSheet* passphraseSheet() const { return passphraseSheet_; }

  // Documents opened with the application: the first file's text, taken whole, is opened when it
  // is a web address.
  void openDocuments(const QStringList& files);
  // Prints the path on standard output; the file is not opened.
  static bool openFile(const QString& path);

  // The application's state, created on first read after the application's data folder has been
  // set up; one for the process.
  Store& store();
  MainWindow* window() const { return window_; }
  menubar::PopoverWindow* popover() const { return popover_; }
  QSystemTrayIcon* statusBarItem() const { return statusBarItem_; }
  // Created on first use and kept for the life of the process.
  preferences::PreferencesWindow* preferencesWindowController();
  UpdateChecker& updater() const { return *updater_; }
  // The sign-in of new drives, created on first use.
  SignInFlow& signIn();
  SingleInstance& singleInstance() const { return *singleInstance_; }
  // Shows the settings sheets of objects in the drives' folders; created on first use.
  objectsettings::ObjectSettingsHost& objectSettings();

 signals:
  void launchFinished();
  // Quit has stopped the engines; the event loop ends next.
  void terminating();

 private:
  void buildStatusItem();
  void buildTrayIcon();
  void later(std::chrono::milliseconds delay, std::function<void()> work);
  void driveStartStep();
  void driveSaved(const QString& driveID);
  void waitToRenameDomain(const std::string& domain, const QString& driveID, std::chrono::milliseconds deadline);
  std::map<std::string, std::string> since() const;

  Layers layers_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<SingleInstance> singleInstance_;
  std::unique_ptr<objectsettings::ObjectSettingsHost> objectSettings_;
  MainWindow* window_ = nullptr;
  BucketWindow* bucketWindow_ = nullptr;
  menubar::PopoverWindow* popover_ = nullptr;
  QSystemTrayIcon* statusBarItem_ = nullptr;
  std::unique_ptr<preferences::PreferencesWindow> preferences_;
  UpdateChecker* updater_ = nullptr;
  std::unique_ptr<SignInFlow> signIn_;
  menubar::PassphraseSheet* passphraseSheet_ = nullptr;
  bool quitting_ = false;
};

}  // namespace ferrymount::app
