// Renders every window, pane and sheet of the application into PNG files, offscreen, with a
// sample drive list:  ferrymount_screenshots OUTPUT_FOLDER
// With --grab-display FILE it instead saves the whole X display (the tray test's picture).
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QScreen>
#include <QTimer>

#include <iostream>

#include "Ferrymount/App/AppDelegate.h"
#include "Ferrymount/App/DriveDirectory.h"
#include "Ferrymount/App/UpdateCheck.h"
#include "Ferrymount/MenuBar/PopoverWindow.h"
#include "Ferrymount/Preferences/ConnectionsPane.h"
#include "Ferrymount/Preferences/PreferencesWindow.h"
#include "Ferrymount/UI/Icons.h"
#include "ui_harness.h"

using namespace ferrymount;

namespace {

class QuietEngines : public app::DriveEngines {
 public:
  void registerCallbacks() override {}
  void startDrives() override {}
};
class QuietFileProvider : public app::FileProviderChain {
 public:
  void registerExtension() override {}
  void updateExtension() override {}
  void symlinkLogs() override {}
};
// Launch's delayed steps never run here: the pictures show the windows, not the launch.
class StillClock : public app::LaunchClock {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  std::chrono::milliseconds sinceLaunch() const override { return {}; }
  void markLaunch() override {}
};

int fail(const QString& what) {
  std::cerr << "screenshots: " << what.toStdString() << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Ferrymount");
  QApplication::setOrganizationName("Ferrymount");
  const QStringList args = application.arguments();
  if (args.size() == 3 && args[1] == "--grab-display") {
    QScreen* screen = QApplication::primaryScreen();
    if (!screen) return fail("no screen");
    return screen->grabWindow(0).save(args[2], "PNG") ? 0 : fail("cannot write " + args[2]);
  }
  if (args.size() != 2) return fail("usage: ferrymount_screenshots OUTPUT_FOLDER");
  const QString out = args[1];
  QDir().mkpath(out);
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");

  StillClock clock;
  QuietEngines engines;
  QuietFileProvider fileProvider;
  app::DriveDirectory drives;
  drives.setKinds(fmtest::ui::sampleKinds());
  app::AppDelegate delegate({clock, engines, fileProvider}, drives, out + "/.socket");
  delegate.applicationDidFinishLaunching();

  int failures = 0;
  auto save = [&](QWidget* w, const QString& name) {
    fmtest::ui::settle([] { return false; }, 50);
    if (!fmtest::ui::savePng(w, out + '/' + name + ".png")) {
      ++failures;
      fail("cannot render " + name);
    } else {
      std::cout << (out + '/' + name + ".png").toStdString() << std::endl;
    }
  };

  // The popover before any drive exists, then with the sample drives.
  delegate.togglePopover(&delegate);
  fmtest::ui::settle([&] { return delegate.popover()->isShown(); });
  save(delegate.popover(), "popover-empty");
  drives.setDrives(fmtest::ui::sampleDrives());
  save(delegate.popover(), "popover");
  delegate.popover()->performClose();

  // The preferences window on each pane.
  preferences::PreferencesWindow* prefs = delegate.preferencesWindowController();
  prefs->showPane(preferences::accountsPane);
  save(prefs, "preferences-connections-none-selected");
  if (auto* pane = prefs->findChild<preferences::ConnectionsPane*>()) pane->selectDrive(1);
  save(prefs, "preferences-connections");
  prefs->showPane(preferences::updatesPane);
  save(prefs, "preferences-updates");
  return failures == 0 ? 0 : 1;
}
