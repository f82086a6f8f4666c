// The application's side of its drive engines, which run in this process: which drives get an
// engine and under which drive id, the restart of a drive its editor saved, the stop of a removed
// one, and the two callbacks through which every engine reports (prompts and activity).
//
// The callbacks run on engine threads: they copy the text and hand it to the main thread, where
// everything else here runs.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "Ferrymount/App/LaunchLayers.h"

namespace ferrymount {
class Drive;
class Store;
}

namespace ferrymount::app {

// The engine's entry points; tests pass recorders.
struct EngineEntryPoints {
  using Callback = void (*)(const char* text, unsigned long length);
  std::function<void(const std::string& driveID)> startup;
  std::function<void(const std::string& driveID)> shutdownDrive;
  // Stops the instance started under the old id and starts one under the new id once it has ended.
  std::function<void(const std::string& oldID, const std::string& newID)> restart;
  std::function<void(const std::string& answer)> promptReply;
  std::function<void(Callback prompt, Callback activity)> setCallbacks;
  // How many engine instances are running now; none when unset.
  std::function<int()> running;

  // The engine library linked into the application.
  static EngineEntryPoints inProcess();
};

class EngineControl : public QObject, public DriveEngines {
  Q_OBJECT
 public:
  explicit EngineControl(EngineEntryPoints engine, QObject* parent = nullptr);
  ~EngineControl() override;

  void attach(Store& store) override { store_ = &store; }
  // Makes this object the receiver of every engine's messages.
  void registerCallbacks() override;
  void startDrives() override;
  bool addDrive(const QString& driveID) override;
  void stopDrive(const QString& driveID) override;
  // Clears the start mark of the drives that are both started and dirty; stops nothing.
  void stopDrives();

  // One prompt message ("ENGINE-ID:KIND:value"), on the main thread.
  void promptUser(const QString& message);
  // One activity message merged into the store's recent activity, on the main thread.
  void mergeActivity(const QString& message);
  // The user's answer to the question the passphrase sheet showed; the empty text cancels it.
  void answerPrompt(const QString& answer) override;
  // Cancels a question that is asked, stops every engine this object started and waits, without
  // blocking the main thread, until no instance runs or `limit` has passed.
  void stopAll(std::function<void()> done) override;
  static constexpr std::chrono::milliseconds stopLimit{20000};

  // Brings the application to the front (every prompt message does, first).
  void setActivate(std::function<void()> activate) { activate_ = std::move(activate); }

  // The C callbacks the engines call.
  static void promptCallback(const char* text, unsigned long length);
  static void activityCallback(const char* text, unsigned long length);

  // Handles the messages the callbacks queued, in the order they came.
  Q_INVOKABLE void drainInbox();

 private:
  void start(Drive* drive);
  // Answers a passphrase question from the keyring, else shows it in the sheet.
  void ask(const QString& message);

  EngineEntryPoints engine_;
  Store* store_ = nullptr;
  std::function<void()> activate_;
  // The drive id each running engine was started under, by engine id: a save may change the id.
  std::map<QString, QString> startedAs_;
  // Passphrase questions waiting behind the one the sheet shows.
  std::deque<QString> questions_;
};

}  // namespace ferrymount::app
