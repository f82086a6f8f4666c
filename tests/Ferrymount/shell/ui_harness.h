// Driving the application's widgets in tests and tools: find a widget by object name (the test
// fails when it is missing), let queued work run, and grab a window to a PNG file.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Ferrymount/App/LaunchLayers.h"
#include "Ferrymount/UI/Workspace.h"

namespace fmtest::ui {

// The child of `root` with that object name and type; a failed expectation and null when none.
template <typename T = QWidget>
T* child(QObject* root, const QString& name) {
  T* found = root->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << "no " << name.toStdString() << " under " << root->objectName().toStdString();
  return found;
}

// Runs the event loop until `f` holds or `limitMs` passes; the last answer of `f`.
template <typename F>
bool settle(F f, int limitMs = 5000) {
  QElapsedTimer t;
  t.start();
  while (!f() && t.elapsed() < limitMs) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return f();
}

// Grabs the window (at the screen's scale factor) into `file`; false when it cannot be written.
bool savePng(QWidget* window, const QString& file);

// The folder tests keep their pictures in: <build>/test-artifacts/<test name>.
QString artifactDir(const QString& test);

// A small drive list for views and pictures: four drives of four kinds, as the drive list file
// holds them (tests/Ferrymount/shell/sample-drives.json).
std::filesystem::path sampleDriveList();
// Puts the sample drive list where the application reads its drive list (the data folder of the
// environment), creating the folder.
void installSampleDriveList();
// Writes a drive list of these drives (name, kind; a WebDAV server each) where the store reads
// it, and forgets the selection an earlier store saved. The drives' engine ids, in list order.
QStringList writeDriveList(const std::vector<std::pair<QString, QString>>& drives);
// The statuses the engines would give the sample drives, in list order.
QStringList sampleStatuses();

// Chooses the kind (its engine type id) as a user does in a connections pane: "Add Connection"
// opens the kinds (unless they are open), and its tile is clicked. False when there is no such tile.
bool addConnectionOfKind(QWidget* connectionsPane, const QString& typeName);

// Virtual time: work runs when the test moves the clock past its moment, in order.
class ManualClock : public ferrymount::app::LaunchClock {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    pending_.emplace(now_ + delay, std::move(work));
  }
  std::chrono::milliseconds sinceLaunch() const override { return now_; }
  void markLaunch() override { now_ = std::chrono::milliseconds(0); }
  void advanceTo(std::chrono::milliseconds t) {
    while (!pending_.empty() && pending_.begin()->first <= t) {
      auto node = pending_.extract(pending_.begin());
      now_ = node.key();
      node.mapped()();
    }
    now_ = t;
  }

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> pending_;
};

// A desktop that records what it is asked to show: folders opened, items revealed, addresses
// opened. Install it with ferrymount::ui::Workspace::setShared for the test's length.
struct RecordingWorkspace : ferrymount::ui::Workspace {
  QStringList folders;
  QStringList revealed;
  QList<QUrl> opened;
  bool showFolder(const QString& folder) override {
    folders.append(folder);
    return true;
  }
  bool revealItems(const QStringList& paths) override {
    revealed += paths;
    return true;
  }
  bool openUrl(const QUrl& url) override {
    opened.append(url);
    return true;
  }
};

// The application's log file, line by line (flushed first).
std::vector<std::string> logLines();

}  // namespace fmtest::ui
