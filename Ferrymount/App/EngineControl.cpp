#include "Ferrymount/App/EngineControl.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "Ferrymount/App/FileProvider.h"
#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Model/KeyChain.h"
#include "Ferrymount/Model/Store.h"
#include "engine/fmfs_lib.h"

namespace ferrymount::app {

namespace {

// Messages on their way from engine threads to the main thread: they cross under this lock, and
// the main thread is woken when the first one arrives in an empty inbox. The receiver is set and
// cleared under the same lock, so an engine thread never wakes an object that is being destroyed.
struct Inbox {
  std::mutex mutex;
  std::deque<std::pair<bool, QString>> messages;  // (activity?, text)
  EngineControl* receiver = nullptr;
};
Inbox& inbox() {
  static auto* box = new Inbox;  // engine threads may still report while the process ends
  return *box;
}

// Decodes the engine's bytes (invalid UTF-8 becomes U+FFFD) before its buffer goes away.
void post(const char* text, unsigned long length, bool activity) {
  if (!text) return;
  QString message = QString::fromUtf8(text, static_cast<qsizetype>(length));
  std::lock_guard lock(inbox().mutex);
  EngineControl* receiver = inbox().receiver;
  if (!receiver) return;
  const bool wake = inbox().messages.empty();
  inbox().messages.emplace_back(activity, std::move(message));
  // Queued: only an event is posted, which Qt drops should the receiver go before it runs.
  if (wake) QMetaObject::invokeMethod(receiver, "drainInbox", Qt::QueuedConnection);
}

}  // namespace

EngineEntryPoints EngineEntryPoints::inProcess() {
  EngineEntryPoints e;
  e.startup = [](const std::string& id) { ::startup(id.c_str()); };
  e.shutdownDrive = [](const std::string& id) { ::shutdownDrive(id.c_str()); };
  e.restart = [](const std::string& oldID, const std::string& newID) { fm::restart_drive_as(oldID, newID); };
  e.promptReply = [](const std::string& answer) { ::promptReply(answer.c_str()); };
  e.running = [] { return fm::engine_instances_running(); };
  e.setCallbacks = [](Callback prompt, Callback activity) {
    ::setPromptCallback(prompt);
    ::setActivityCallback(activity);
  };
  return e;
}

EngineControl::EngineControl(EngineEntryPoints engine, QObject* parent) : QObject(parent), engine_(std::move(engine)) {}

EngineControl::~EngineControl() {
  std::lock_guard lock(inbox().mutex);
  if (inbox().receiver == this) inbox().receiver = nullptr;
}

void EngineControl::registerCallbacks() {
  {
    std::lock_guard lock(inbox().mutex);
    inbox().receiver = this;
    // What came for an earlier receiver and was not handled is handled here.
    if (!inbox().messages.empty()) QMetaObject::invokeMethod(this, "drainInbox", Qt::QueuedConnection);
  }
  if (engine_.setCallbacks) engine_.setCallbacks(&EngineControl::promptCallback, &EngineControl::activityCallback);
}

void EngineControl::promptCallback(const char* text, unsigned long length) { post(text, length, false); }

void EngineControl::activityCallback(const char* text, unsigned long length) { post(text, length, true); }

void EngineControl::drainInbox() {
  std::deque<std::pair<bool, QString>> batch;
  {
    std::lock_guard lock(inbox().mutex);
    batch.swap(inbox().messages);
  }
  for (const auto& [activity, message] : batch) {
    if (activity) {
      mergeActivity(message);
    } else {
      promptUser(message);
    }
  }
}

void EngineControl::start(Drive* drive) {
  drive->setStarted(true);
  startedAs_[drive->stableIdText()] = drive->id();
  engine_.startup(drive->id().toStdString());
}

void EngineControl::startDrives() {
  if (!store_) return;
  FileProvider::shared().clearOldDomains();
  for (Drive* drive : store_->drives()) {
    if (drive->started()) continue;
    // Not "Connected" yet: the engine says when it is, or why it is not.
    drive->setStatusMessage(tr("Connecting..."));
    start(drive);
  }
}

bool EngineControl::addDrive(const QString& driveID) {
  if (!store_) return false;
  Drive* drive = store_->findDrive(driveID);
  if (!drive) return false;
  const QString key = drive->stableIdText();
  const auto running = startedAs_.find(key);
  const QString previous = running != startedAs_.end() ? running->second : drive->id();
  if (!drive->started()) {
    drive->setStarted(true);
    startedAs_[key] = drive->id();
    // The new instance waits for the old one: both would use the drive's port and store.
    engine_.restart(previous.toStdString(), drive->id().toStdString());
  } else {
    if (running != startedAs_.end()) startedAs_.erase(running);
    engine_.shutdownDrive(previous.toStdString());
  }
  return true;
}

void EngineControl::stopDrive(const QString& driveID) {
  QString id = driveID;
  if (const auto it = startedAs_.find(driveID); it != startedAs_.end()) {
    id = it->second;
    startedAs_.erase(it);
  } else {
    for (auto i = startedAs_.begin(); i != startedAs_.end(); ++i) {
      if (i->second == driveID) {
        startedAs_.erase(i);
        break;
      }
    }
  }
  engine_.shutdownDrive(id.toStdString());
}

void EngineControl::stopDrives() {
  if (!store_) return;
  for (Drive* drive : store_->drives()) {
    if (drive->started() && drive->dirty()) {
      drive->setStarted(false);
      drive->setDirty(false);
    }
  }
}

void EngineControl::promptUser(const QString& message) {
  if (activate_) activate_();
  if (!store_) return;
  const QStringList pieces = message.split(':', Qt::SkipEmptyParts);
  if (pieces.size() < 2) return;
  const QString key = pieces[0];
  const QString kind = pieces[1];
  QString value = Store::promptValue(message);

  if (kind == QLatin1String("key_passphrase")) {
    // One question at a time, oldest first: the engine hands an answer to the drive that has
    // waited longest, so even a passphrase from the keyring waits while the sheet asks another
    // drive's question (it would go to that drive).
    if (store_->showPrompt()) {
      questions_.push_back(message);
      return;
    }
    ask(message);
    return;
  }
  if (kind == QLatin1String("FERRYMOUNT_CONNECT_PROGRESS") || kind == QLatin1String("FERRYMOUNT_CONNECT_FAILURE")) {
    if (!store_->findDriveIndex(key)) return;
    if (kind == QLatin1String("FERRYMOUNT_CONNECT_PROGRESS") && value == QLatin1String("drive_connected")) {
      value = tr("Connected");
    }
    // Looked up again when the update runs: the list may have changed meanwhile.
    const bool failed = kind == QLatin1String("FERRYMOUNT_CONNECT_FAILURE");
    QTimer::singleShot(0, this, [this, key, value, failed] {
      Drive* drive = store_->findDrive(key);
      if (!drive) return;
      // Told once per change: engines repeat their state.
      if (drive->statusMessage() != value) {
        if (failed) {
          Logger::shared().warning(drive->name().toStdString() + ": " + value.toStdString());
        } else if (value == tr("Connected")) {
          Logger::shared().notice(drive->name().toStdString() + ": connected");
        }
      }
      drive->setStatusMessage(value);
    });
    return;
  }
  if (kind == QLatin1String("FERRYMOUNT_UPDATE_ACCESS_TOKEN")) {
    QPointer<Drive> drive = store_->findDrive(key);
    if (!drive) return;
    QTimer::singleShot(0, this, [drive, value] {
      if (drive) drive->setAccessToken(value);
    });
  }
}

void EngineControl::mergeActivity(const QString& message) {
  if (!store_) return;
  std::shared_ptr<DriveActivity> entry = DriveActivity::fromMessage(message.toStdString());
  if (!entry) return;
  const auto& list = store_->activity();

  // Progress and completion messages belong to the transfer that began with the same request id:
  // they move its entry on instead of standing as rows of their own (a progress message holds a
  // percentage where the path would be, so it could never be matched by path).
  std::string kind;
  if (entry->reportsOn(&kind)) {
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
      const auto& t = list[i];
      if (t->operation != kind || t->messageId != entry->messageId || !t->isRunning()) continue;
      double progress = 1.0;
      if (entry->operation == kind + "_progress") {
        bool isNumber = false;
        progress = std::clamp(QString::fromStdString(entry->path).toDouble(&isNumber) / 100, 0.0, 1.0);
        if (!isNumber) return;
      }
      store_->announceActivityChange();
      if (kind == "upload" && progress >= 1 && t->progress < 1) Logger::shared().notice("Sent " + t->path);
      t->progress = progress;
      t->timestamp = std::chrono::system_clock::now();
      return;
    }
    // Progress of a transfer the list does not show is nothing a user could read.
    if (entry->operation == kind + "_progress") return;
  }

  for (const auto& existing : list) {
    if (!(*existing == *entry)) continue;
    store_->announceActivityChange();
    existing->timestamp = std::chrono::system_clock::now();
    if (entry->operation == "upload_complete" || entry->operation == "download_complete") existing->progress = 1.0;
    return;
  }
  // A new entry goes right after the last transfer that began, else at the end.
  qsizetype at = list.size();
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    if (list[i]->operation == "download" || list[i]->operation == "upload") {
      at = i + 1;
      break;
    }
  }
  store_->insertActivity(at, std::move(entry));
}

void EngineControl::answerPrompt(const QString& answer) {
  if (store_) store_->setShowPrompt(false);
  engine_.promptReply(answer.toStdString());
  while (store_ && !store_->showPrompt() && !questions_.empty()) {
    const QString next = questions_.front();
    questions_.pop_front();
    ask(next);
  }
}

void EngineControl::ask(const QString& message) {
  if (const auto stored = KeyChain::load(Store::promptValue(message), QStringLiteral("SSH"))) {
    engine_.promptReply(QString::fromUtf8(*stored).toStdString());
    return;
  }
  store_->setPromptMessage(message);
  store_->setShowPrompt(true);
}

void EngineControl::stopAll(std::function<void()> done) {
  // An engine waiting on a question nobody will answer now would hold up its stop.
  questions_.clear();
  if (store_ && store_->showPrompt()) answerPrompt(QString());
  for (const auto& [engineId, driveId] : startedAs_) engine_.shutdownDrive(driveId.toStdString());
  startedAs_.clear();
  if (store_) {
    for (Drive* drive : store_->drives()) drive->setStarted(false);
  }
  auto* poll = new QTimer(this);
  poll->setInterval(50);
  QElapsedTimer waited;
  waited.start();
  connect(poll, &QTimer::timeout, this, [this, poll, waited, done = std::move(done)] {
    const int left = engine_.running ? engine_.running() : 0;
    if (left > 0 && waited.elapsed() < stopLimit.count()) return;
    if (left > 0) Logger::shared().warning("Engines still running at quit", {{"running", std::to_string(left)}});
    poll->stop();
    poll->deleteLater();
    done();
  });
  poll->start();
}

}  // namespace ferrymount::app
