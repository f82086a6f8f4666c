#include "Ferrymount/App/LaunchLayers.h"

#include <QCoreApplication>
#include <QTimer>


namespace ferrymount::app {

void QtLaunchClock::after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Precise: a coarse timer may fire up to 5% early, before the step's moment.
  QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
}

std::chrono::milliseconds QtLaunchClock::sinceLaunch() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

void QtLaunchClock::markLaunch() { start_ = std::chrono::steady_clock::now(); }

}  // namespace ferrymount::app
