#include "Ferrymount/App/LaunchLayers.h"

#include <QCoreApplication>
#include <QTimer>

#include "Ferrymount/Logger.h"

namespace ferrymount::app {

void QtLaunchClock::after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Precise: a coarse timer may fire up to 5% early, before the step's moment.
  QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
}

std::chrono::milliseconds QtLaunchClock::sinceLaunch() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

void QtLaunchClock::markLaunch() { start_ = std::chrono::steady_clock::now(); }

void UnavailableDriveEngines::registerCallbacks() {}

void UnavailableDriveEngines::startDrives() {
  Logger::shared().notice("This build does not run drive engines: no drive was started");
}

void UnavailableFileProviderChain::registerExtension() {}

void UnavailableFileProviderChain::updateExtension() {
  Logger::shared().notice("This build has no File Provider chain: the drive list was not handed to the extension");
}

void UnavailableFileProviderChain::symlinkLogs() {}

}  // namespace ferrymount::app
