/*
 * Runs the application's launch, its windows and its shutdown around one Store. Launch takes over
 * from any running copy, clears stale sockets, builds the main window, the passphrase sheet and
 * the popover, and attaches the engines. It schedules its delayed steps through later(), which
 * drops them once the delegate is gone. The store, the preferences window, the sign-in flow, the
 * object settings host and the bucket window are made on first use and kept. Saved or removed
 * drives come back through driveSaved and removeDrive, which start or stop engines and refresh the
 * File Provider configuration after fileProviderDelay.
 */
#include "Ferrymount/App/AppDelegate.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Ferrymount/App/BucketWindow.h"
#include "Ferrymount/App/FileProvider.h"
#include "Ferrymount/App/MainWindow.h"
#include "Ferrymount/App/SignInFlow.h"
#include "Ferrymount/App/SingleInstance.h"
#include "Ferrymount/ObjectSettings/ObjectSettingsHost.h"
#include "Ferrymount/App/UpdateCheck.h"
#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/Store.h"
#include "Ferrymount/MenuBar/PopoverContent.h"
#include "Ferrymount/MenuBar/PassphraseSheet.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/Preferences/ConnectionsPane.h"
#include "Ferrymount/Preferences/PreferencesWindow.h"
#include "Ferrymount/Preferences/UpdatesPane.h"
#include "Ferrymount/SignIn/OAuthModel.h"
#include "Ferrymount/UI/Alerts.h"
#include "Ferrymount/UI/Icons.h"
#include "Ferrymount/UI/Workspace.h"
#include "platform/folders.h"
#include "platform/settings.h"

namespace ferrymount::app {

// The socket path goes to SingleInstance; the updater is a child of the delegate, so Qt deletes it
// with the delegate.
AppDelegate::AppDelegate(Layers layers, QString socketPath, QObject* parent)
    : QObject(parent),
      layers_(layers),
      singleInstance_(std::make_unique<SingleInstance>(std::move(socketPath))),
      updater_(new UpdateChecker(QStringLiteral(FERRYMOUNT_VERSION), this)) {
  // A show request from another copy only opens the popover: it never closes one that is already
  // shown.
  connect(singleInstance_.get(), &SingleInstance::showRequested, this, [this] {
    Logger::shared().debug("Asked to show the popover");
    if (!popover_ || !popover_->isShown()) togglePopover(this);
  });
  // Requests arriving on the instance socket are answered by objectSettings(), so the first such
  // request also creates the Store.
  singleInstance_->setObjectSettingsHandler([this](const QString& request) { return objectSettings().answer(request); });
  // No alert of the application has its title cut short by the desktop's title bar.
  ui::AlertTitles::install();
}

objectsettings::ObjectSettingsHost& AppDelegate::objectSettings() {
  // The host is built on store(), so reaching it before launch also creates the store and its data
  // folder.
  if (!objectSettings_) objectSettings_ = std::make_unique<objectsettings::ObjectSettingsHost>(store());
  return *objectSettings_;
}

// The windows and the sheet are held by raw pointers and deleted here; the tray icon and the
// updater are children of the delegate, and the unique_ptr members are destroyed after this body.
AppDelegate::~AppDelegate() {
  signIn_.reset();
  delete passphraseSheet_;
  delete popover_;
  delete bucketWindow_;
  delete window_;
}

// The work runs only if the delegate still exists when the delay ends; the QPointer is checked at
// firing time, not at scheduling time.
void AppDelegate::later(std::chrono::milliseconds delay, std::function<void()> work) {
  // Delayed steps are dropped once the delegate is gone.
  layers_.clock.after(delay, [self = QPointer<AppDelegate>(this), work = std::move(work)] {
    if (self) work();
  });
}

// Gives one log field; for example, 1234 ms after markLaunch it yields since_launch_ms = "1234".
std::map<std::string, std::string> AppDelegate::since() const {
  return {{"since_launch_ms", std::to_string(layers_.clock.sinceLaunch().count())}};
}

void AppDelegate::applicationDidFinishLaunching() {
  // Marked first, so every later since() and every domain deadline is measured from this point.
  layers_.clock.markLaunch();
  Logger::shared().info("applicationDidFinishLaunching", since());
  // The last argument 0 leaves any value already present in the environment unchanged.
  setenv("CFNETWORK_DIAGNOSTICS", "0", 0);

  // Only one copy runs: the newest ends the one it finds.
  pid_t ended = 0;
  singleInstance_->takeOver(&ended);
  // Sockets of copies and engines that ended without removing them.
  try {
    // Zero removed sockets logs nothing; a throw only logs a warning, and launch goes on.
    if (const int stale = fm::folders::clear_stale_sockets()) {
      Logger::shared().debug("Removed stale sockets", {{"count", std::to_string(stale)}});
    }
  } catch (const std::exception& e) {
    Logger::shared().warning("The runtime folder cannot be used", {{"error", e.what()}});
  }

  // A failure is only logged; launch continues without the data folder.
  if (!AppFolders::setupApplicationSupport()) {
    Logger::shared().error("The application's data folder cannot be made: " +
                           AppFolders::applicationSupportDirectory().string());
  }
  layers_.fileProvider.registerExtension();

  // This is usually the first store() call, which sets up the data folder and makes the Store.
  window_ = new MainWindow(store());
  store().setWindow(window_);
  connect(window_, &MainWindow::manageAccountsRequested, this, &AppDelegate::showPreferences);
  connect(window_, &MainWindow::bucketSettingsRequested, this, &AppDelegate::showBucketWindow);

  layers_.engines.attach(store());
  // The sheet's answer goes to the engine, and the store's prompt reply is then emptied.
  passphraseSheet_ = new menubar::PassphraseSheet([this](const QString& answer) {
    // The answer goes to the engine only: the application keeps no passphrase once it is used.
    layers_.engines.answerPrompt(answer);
    store().setPromptReply({});
  });
  // The sheet is asked only when showPrompt turns true; a change to false does nothing here.
  connect(&store(), &Store::showPromptChanged, this, [this] {
    if (store().showPrompt()) passphraseSheet_->ask(store().promptMessage());
  });
  layers_.engines.registerCallbacks();
  // Timeline: drives start at 900 ms, and driveStartStep schedules the File Provider step 900 ms
  // later, at about 1800 ms.
  later(driveStartDelay, [this] { driveStartStep(); });

  // Reply ports of the application's windows carry this client name; set before any is made.
  FmMessages::sharedInstance().setFmMessagesName("fmuiclient");

  buildStatusItem();

  QUrl feed;
  try {
    // If the setting is missing, feed stays an empty QUrl and updateFeedUrl still receives it
    // together with the drive query.
    feed = QUrl(QString::fromStdString(fm::settings::service("maker.update_feed")));
  } catch (const fm::settings::Error& e) {
    Logger::shared().error("No update feed address", {{"error", e.what()}});
  }
  updater_->setFeedUrl(updateFeedUrl(feed, currentUpdateQuery(store().driveTypes())));
  later(updateCheckDelay, [this] {
    Logger::shared().info("Update check due", since());
    // The drive kinds may have changed since launch.
    updater_->setFeedUrl(updateFeedUrl(updater_->feedUrl().adjusted(QUrl::RemoveQuery),
                                       currentUpdateQuery(store().driveTypes())));
    updater_->checkInBackground();
  });

  layers_.fileProvider.symlinkLogs();
  // Emitted once the steps are scheduled, before any delayed step has run.
  emit launchFinished();
}

void AppDelegate::driveStartStep() {
  Logger::shared().info("Starting drives", since());
  layers_.engines.startDrives();
  later(fileProviderDelay, [this] {
    Logger::shared().info("Starting the File Provider chain", since());
    layers_.fileProvider.updateExtension();
  });
  // The title changes only if drives exist when this step runs.
  if (!store().drives().isEmpty()) window_->setWindowTitle("connecting...");
}

void AppDelegate::buildStatusItem() {
  // The popover exists whether or not the desktop has a tray: `ferrymount --show` opens it too.
  popover_ = new menubar::PopoverWindow();
  auto* content = new menubar::PopoverContent(store());
  connect(content, &menubar::PopoverContent::preferencesRequested, this, [this] {
    popover_->performClose(this);
    showPreferences();
  });
  connect(content, &menubar::PopoverContent::mainWindowRequested, this, [this] {
    popover_->performClose(this);
    showMainWindow();
  });
  connect(content, &menubar::PopoverContent::addConnectionRequested, this, [this](DriveType type) {
    popover_->performClose(this);
    addConnection(type);
  });
  content->setManagerSource([] { return FileProvider::shared().fpManager(); });
  // Queued: quit runs from the event loop, after the content's signal handler has returned.
  connect(content, &menubar::PopoverContent::quitRequested, this, &AppDelegate::quit, Qt::QueuedConnection);
  popover_->setContent(content);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    buildTrayIcon();
    return;
  }
  Logger::shared().notice("The desktop has no tray: the popover opens with `ferrymount --show`");
  // A session starts its programs in any order: a panel that comes up after the application
  // still gets the icon. (An icon made while there is no tray is never docked later.)
  auto* trayWait = new QTimer(this);
  trayWait->setInterval(trayPollInterval);
  connect(trayWait, &QTimer::timeout, this, [this, trayWait] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayWait->deleteLater();
    Logger::shared().info("The desktop's tray is up: the icon goes there", since());
    buildTrayIcon();
  });
  trayWait->start();
}

void AppDelegate::buildTrayIcon() {
  statusBarItem_ = new QSystemTrayIcon(this);
  statusBarItem_->setObjectName("statusBarItem");
  const QColor ink = QApplication::palette().color(QPalette::WindowText);
  const QIcon symbol = ui::statusItemIcon(ink);
  QIcon icon;
  // The symbol is rendered at each listed side and added as a separate pixmap, so the tray can
  // pick the size it needs.
  for (int side : {16, 22, 24, 32, 44, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(ui::rotated(symbol.pixmap(side, side).toImage(), 0)));
  }
  icon.setIsMask(true);
  statusBarItem_->setIcon(icon);
  statusBarItem_->setToolTip(tr("Ferrymount"));
  // The menu has no parent; the destroyed connection deletes it when the delegate goes.
  auto* menu = new QMenu();
  menu->setObjectName("statusBarMenu");
  connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
  QAction* open = menu->addAction(tr("Open Ferrymount"), this, &AppDelegate::showMainWindow);
  open->setObjectName("openMainWindowAction");
  menu->addSeparator();
  // Quit from the icon's menu as well as from the popover's, as the desktop's tray programs offer it.
  QAction* quitAction = menu->addAction(tr("Quit"));
  quitAction->setObjectName("quitAction");
  connect(quitAction, &QAction::triggered, this, &AppDelegate::quit, Qt::QueuedConnection);
  statusBarItem_->setContextMenu(menu);
  connect(statusBarItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A second click soon after the first comes as a double click: it still toggles.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) clickStatusBar();
  });
  // True only while the icon's geometry is known and the cursor is inside it.
  popover_->setAnchorHitTest([this] {
    const QRect item = statusBarItem_->geometry();
    return item.isValid() && item.contains(QCursor::pos());
  });
  statusBarItem_->show();
}

void AppDelegate::showMainWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
  Logger::shared().debug("Main window shown");
}

void AppDelegate::showBucketWindow() {
  if (!bucketWindow_) {
    bucketWindow_ = new BucketWindow(store());
    bucketWindow_->setAttribute(Qt::WA_QuitOnClose, false);
  } else {
    // A window kept from before reads the selected bucket's settings again.
    store().loadBucketSettings();
  }
  bucketWindow_->show();
  bucketWindow_->raise();
  bucketWindow_->activateWindow();
  Logger::shared().debug("Bucket window shown");
}

void AppDelegate::clickStatusBar() {
  // The zero-delay timer defers the toggle until the click's event has been fully handled.
  QTimer::singleShot(0, this, [this] { togglePopover(this); });
}

void AppDelegate::togglePopover(QObject* sender) {
  if (!popover_) return;
  if (popover_->isShown()) {
    popover_->performClose(sender);
    Logger::shared().debug("Popover closed");
    return;
  }
  preferences::PreferencesWindow* prefs = preferencesWindowController();
  // This call creates the preferences window if needed; a visible but inactive one is brought
  // forward before the popover opens.
  if (prefs->isVisible() && !prefs->isActiveWindow()) showPreferences();
  // Without an icon, or when its geometry is invalid or empty, the popover anchors to a 1×1
  // rectangle at the cursor.
  QTimer::singleShot(0, this, [this] {
    QRect anchor;
    if (statusBarItem_) anchor = statusBarItem_->geometry();
    if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    popover_->showRelativeTo(anchor);
    // Shown popovers are transient; a sign-in cancel and driveSaved switch them to semitransient.
    popover_->setBehavior(menubar::PopoverWindow::Behavior::transient);
    Logger::shared().debug("Popover shown");
  });
}

preferences::PreferencesWindow* AppDelegate::preferencesWindowController() {
  if (!preferences_) {
    auto* connections = new preferences::ConnectionsPane(store());
    connect(connections, &preferences::ConnectionsPane::addConnectionRequested, this, &AppDelegate::addConnection);
    connect(connections, &preferences::ConnectionsPane::removeConnectionRequested, this, &AppDelegate::removeDrive);
    connect(connections, &preferences::ConnectionsPane::driveSaved, this, &AppDelegate::driveSaved);
    // Two panes: Connections, whose signals reach addConnection, removeDrive and driveSaved, and
    // Updates, built on the updater.
    QList<preferences::PreferencePane> panes{
        {preferences::accountsPane, tr("Connections"), ui::symbol("person.crop.circle"), tr("connections"), connections},
        {preferences::updatesPane, tr("Updates"), ui::symbol("arrow.down.circle"), tr("updates"),
         new preferences::UpdatesPane(*updater_)},
    };
    preferences_ = std::make_unique<preferences::PreferencesWindow>(std::move(panes));
  }
  return preferences_.get();
}

void AppDelegate::preferencesMenuItemActionHandler() {
  // The store is told about the window on every call, so it holds the window before the pane is
  // shown.
  store().setPreferencesWindow(preferencesWindowController());
  preferencesWindowController()->showPane(preferences::accountsPane);
}

void AppDelegate::showPreferences() {
  store().setPreferencesWindow(preferencesWindowController());
  preferencesWindowController()->showWindow();
}

Store& AppDelegate::store() {
  if (!store_) {
    // The result is ignored here; applicationDidFinishLaunching runs the setup again and logs a
    // failure.
    AppFolders::setupApplicationSupport();
    store_ = std::make_unique<Store>();
  }
  return *store_;
}

// Example: when a drive named "S3" already exists, freeDriveName supplies another name for the new
// one.
void AppDelegate::addConnection(DriveType type) {
  Store& state = store();
  state.setShowOAuth(true);
  // The drive being added is in no list until its editor saves it.
  auto* drive = new Drive(type);
  drive->setNew(true);
  drive->generateID();
  drive->setName(state.freeDriveName(drive->name()));
  // The earlier unsaved drive is kept aside until the new one has replaced it in the store.
  Drive* previous = state.newDrive();
  state.setNewDrive(drive);
  Logger::shared().info("Adding a drive", {{"type", type.typeName().toStdString()}});

  preferencesMenuItemActionHandler();
  signIn().begin(drive, preferencesWindowController());
  // The previous drive is deleted only if the store parents it and never listed it, that is, it
  // was never saved.
  if (previous && previous->parent() == &state && !state.drives().contains(previous)) previous->deleteLater();
}

SignInFlow& AppDelegate::signIn() {
  if (!signIn_) {
    signIn_ = std::make_unique<SignInFlow>(store());
    connect(signIn_.get(), &SignInFlow::driveSaved, this, &AppDelegate::driveSaved);
    // A browser sign-in that comes back brings the windows forward through activate().
    connect(&signIn_->model(), &signin::OAuthModel::activationRequested, this, &AppDelegate::activate);
    connect(signIn_.get(), &SignInFlow::cancelled, this, [this] {
      if (popover_) popover_->setBehavior(menubar::PopoverWindow::Behavior::semitransient);
    });
  }
  return *signIn_;
}

void AppDelegate::removeDrive(const QString& driveID) {
  Store& state = store();
  // The given id is used as the engine key; when a drive matches, its stableIdText replaces it.
  QString engineKey = driveID;
  if (const std::optional<int> at = state.findDriveIndex(driveID)) {
    QList<Drive*> drives = state.drives();
    Drive* gone = drives.takeAt(*at);
    engineKey = gone->stableIdText();
    state.setDrives(drives);
    // Deleted later, after setDrives, so the store no longer lists it when it goes.
    gone->deleteLater();
  }
  // An unknown id still stops an engine under the raw id and still saves the list.
  layers_.engines.stopDrive(engineKey);
  if (!state.saveFavorites()) Logger::shared().error("The drive list could not be saved after a removal");
  later(fileProviderDelay, [this] { layers_.fileProvider.updateExtension(); });
}

void AppDelegate::addDrive(const QString& driveID) {
  // When the engines reject the id, no File Provider refresh is scheduled.
  if (!layers_.engines.addDrive(driveID)) return;
  later(fileProviderDelay, [this] { layers_.fileProvider.updateExtension(); });
}

void AppDelegate::driveSaved(const QString& driveID) {
  addDrive(driveID);
  if (popover_) popover_->setBehavior(menubar::PopoverWindow::Behavior::semitransient);
  activate();
  refreshDriveDomains(driveID);
}

void AppDelegate::refreshDriveDomains(const QString& driveID) {
  if (driveID.isEmpty()) return;
  // The answer may arrive after the delegate is gone. Matching is by substring: domain "x-ABC"
  // holds drive id "ABC".
  layers_.fileProvider.domainIdentifiers([self = QPointer<AppDelegate>(this), driveID](std::vector<std::string> ids) {
    if (!self) return;
    for (const std::string& domain : ids) {
      if (domain.find(driveID.toStdString()) == std::string::npos) continue;
      // The deadline is absolute: at sinceLaunch 12000 ms it is 17000 ms, so there are about 25
      // polls of 200 ms.
      self->waitToRenameDomain(domain, driveID, self->layers_.clock.sinceLaunch() + domainRefreshTimeout);
    }
  });
}

void AppDelegate::waitToRenameDomain(const std::string& domain, const QString& driveID,
                                     std::chrono::milliseconds deadline) {
  Drive* drive = store().findDrive(driveID);
  const std::string name = drive ? drive->name().toStdString() : std::string();
  // A rename happens only when the status is exactly "Connected"; a drive that is not found keeps
  // polling with an empty name until the deadline.
  if (drive && drive->statusMessage() == "Connected") {
    layers_.fileProvider.renameDomain(domain, name, [domain, name](std::optional<std::string> failure) {
      if (failure) {
        Logger::shared().warning("  NSFileProviderManager failed to add domain " + domain + "   (display name: " +
                                 name + "): " + *failure);
      }
    });
    return;
  }
  // The comparison is strict, so a check falling exactly on the deadline polls once more.
  if (layers_.clock.sinceLaunch() > deadline) {
    Logger::shared().warning("  Timed out waiting for drive " + name + " with identifier   " + domain + " to connect");
    return;
  }
  // Each poll reads the drive afresh by id, so a renamed or removed drive is seen.
  later(domainRefreshPoll, [this, domain, driveID, deadline] { waitToRenameDomain(domain, driveID, deadline); });
}

std::vector<std::string> AppDelegate::connectionStrings() {
  std::vector<std::string> list;
  for (const Drive* drive : store().drives()) {
    // For example, a drive named "Work" with id "ABC" gives "Work|ABC".
    list.push_back(drive->name().toStdString() + "|" + drive->stableIdText().toStdString());
  }
  return list;
}

void AppDelegate::quit() {
  // quitting_ is never reset, so every later call returns here.
  if (quitting_) return;
  quitting_ = true;
  Logger::shared().notice("Quitting: stopping the drives");
  if (popover_) popover_->performClose(this);
  // This runs once every engine has stopped; the event loop ends even when the delegate is already
  // gone.
  layers_.engines.stopAll([self = QPointer<AppDelegate>(this)] {
    Logger::shared().info("Engines stopped");
    if (self) {
      // The drives' folders go with the host this application started.
      self->layers_.fileProvider.stopHost();
      // The event loop's end closes every window; the main and bucket windows let it.
      if (self->window_) self->window_->allowClosing();
      if (self->bucketWindow_) self->bucketWindow_->allowClosing();
      emit self->terminating();
    }
    QCoreApplication::quit();
  });
}

void AppDelegate::activate() {
  QWidget* prefs = preferences_.get();
  // Order: main, bucket, then preferences; windows that are null or hidden are skipped, and the
  // passphrase sheet is raised last so it ends on top.
  for (QWidget* shown : {static_cast<QWidget*>(window_), static_cast<QWidget*>(bucketWindow_), prefs}) {
    if (!shown || !shown->isVisible()) continue;
    shown->raise();
    shown->activateWindow();
  }
  if (passphraseSheet_ && passphraseSheet_->isVisible()) {
    passphraseSheet_->raise();
    passphraseSheet_->activateWindow();
  }
}

void AppDelegate::openDocuments(const QStringList& files) {
  if (files.isEmpty()) return;
  // Only the first file is read; the rest are ignored.
  QFile file(files.front());
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  // Invalid UTF-8 decodes with replacement characters, so encoding it again no longer matches the
  // bytes.
  const QString text = QString::fromUtf8(bytes);
  if (text.toUtf8() != bytes) return;  // not UTF-8 text
  // StrictMode parsing plus the scheme check means text without a scheme, such as a bare path, is
  // not opened.
  const QUrl url(text, QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty()) ui::Workspace::shared().openUrl(url);
}

bool AppDelegate::openFile(const QString& path) {
  // The path is written to standard output followed by a newline; the result is true in every
  // case.
  std::cout << path.toStdString() << std::endl;
  return true;
}

}  // namespace ferrymount::app
