// What launch starts, behind small interfaces: the clock that times the delayed launch steps,
// the drive engines and the File Provider chain. The application passes its real layers; tests
// pass fakes and a clock of their own, so the launch timeline is checked without waiting.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ferrymount {
class Store;
}

namespace ferrymount::app {

// Delayed work on the main thread, and the time since launch began.
class LaunchClock {
 public:
  virtual ~LaunchClock() = default;
  // Runs `work` on the main thread once `delay` has passed (counted from now).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual std::chrono::milliseconds sinceLaunch() const = 0;
  // Marks the start of launch (sinceLaunch counts from here).
  virtual void markLaunch() = 0;
};

// The real clock: Qt's timers on the main thread's event loop.
class QtLaunchClock : public LaunchClock {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> work) override;
  std::chrono::milliseconds sinceLaunch() const override;
  void markLaunch() override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The engine side of the application: the callbacks every engine instance reports through, and
// the start of every configured drive.
class DriveEngines {
 public:
  virtual ~DriveEngines() = default;
  // The application's state, once it exists (before any other call).
  virtual void attach(Store&) {}
  virtual void registerCallbacks() = 0;
  // Starts an engine for every configured drive not started yet.
  virtual void startDrives() = 0;
  // (Re)starts the engine of a drive its editor has just saved (by drive id or engine id); false
  // when no drive of the list matches.
  virtual bool addDrive(const QString&) { return false; }
  // Stops the engine of a drive (by engine id or drive id), whether or not the list still has it.
  virtual void stopDrive(const QString&) {}
  // The user's answer to the question an engine waits on (the empty text cancels it).
  virtual void answerPrompt(const QString&) {}
  // Stops every engine; `done` runs on the main thread once they have all ended (or have been
  // given up on). Changes not on the service yet stay in the drives' stores for the next start.
  virtual void stopAll(std::function<void()> done) { done(); }
};

// The File Provider side: registration of the application, the start-up chain that hands the
// drive list to the extension (retrying on its own), and the links to the extension's logs.
class FileProviderChain {
 public:
  virtual ~FileProviderChain() = default;
  virtual void registerExtension() = 0;
  // The start-up chain's first attempt, started now with no retries so far.
  virtual void updateExtension() = 0;
  virtual void symlinkLogs() = 0;
  // At quit: stops the File Provider service host if this process started it.
  virtual void stopHost() {}
  // The identifiers of the domains the service host holds; `done` runs on the main thread, with
  // none when the host could not say.
  virtual void domainIdentifiers(std::function<void(std::vector<std::string>)> done) { done({}); }
  // Registers the domain again under a display name; `done` runs on the main thread with why that
  // failed, or nothing.
  virtual void renameDomain(const std::string& identifier, const std::string& displayName,
                            std::function<void(std::optional<std::string>)> done) {
    (void)identifier;
    (void)displayName;
    done(std::nullopt);
  }
};

}  // namespace ferrymount::app
