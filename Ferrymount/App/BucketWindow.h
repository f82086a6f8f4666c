// The bucket window: a split view with the list of the selected bucket's settings panes on the
// leading side (the hits of the bucket search while a search text is typed; nothing without
// drives) and the detail pane on the trailing side. The detail pane shows the chosen
// settings pane or, while a bucket search is typed, the selected hit with "Open" and "Reveal in
// File Manager". Choosing another pane, or closing the window, while the bucket holds edits that
// are not applied asks whether to save them, discard them or stay. The divider position is kept between runs. The selected
// bucket's settings are read when the window is made and whenever another bucket is selected.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace ferrymount {
class Store;
struct BucketAction;
}

namespace ferrymount::app {

// Where the file manager shows the selected drive (and, for a drive that holds buckets, the
// selected bucket) inside the drives' folder; empty without a valid selection.
QString bucketFolder(const Store& store);
// Where the file manager shows a search hit's path, inside the selected drive's folder; empty
// without a valid selection or for a path that would leave the drive's folder.
QString hitLocation(const Store& store, const QString& path);

class BucketWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr char splitAutosaveName[] = "com.ferrymount.boldsync:mainSplitViewController";
  static constexpr int leadingMinimum = 200;
  static constexpr int leadingMaximum = 600;

  explicit BucketWindow(Store& store, QWidget* parent = nullptr);

  QSplitter* splitter() const { return splitter_; }
  // Search mode: on while a search text is typed. A change re-lays the split view out and, where
  // the split view has a third pane, hides that pane while the mode is on.
  bool searchMode() const { return searchMode_; }
  void setSearchMode(bool mode);
  // The unsaved-changes question while it is open.
  QMessageBox* pendingQuestion() const { return question_; }
  // The message of the last refused change while it is shown.
  QMessageBox* failureAlert() const { return failure_; }
  // Opens the selected bucket's folder in the file manager at once.
  void reveal();
  // From now on the window closes without asking (the application quits).
  void allowClosing() { closing_ = true; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void showActions();
  void showDetail();
  void chooseRow(int row);
  void askToSave(std::function<void()> onSave, std::function<void()> onDiscard, std::function<void()> onCancel);
  void select(int row);
  // Applies the bucket's edits; `saved` runs once every change has been taken.
  void save(std::function<void()> saved = {});
  void showFailure(const QString& message);
  int rowOf(const BucketAction& action) const;

  Store& store_;
  QSplitter* splitter_ = nullptr;
  void showLeading();
  void showTitle();

  QStackedWidget* leading_ = nullptr;
  QWidget* searchResults_ = nullptr;
  QListWidget* actions_ = nullptr;
  bool searchMode_ = false;
  QStackedWidget* detail_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  QLabel* hitPath_ = nullptr;
  QLabel* problem_ = nullptr;
  QWidget* hitButtons_ = nullptr;
  QPointer<QMessageBox> question_;
  QPointer<QMessageBox> failure_;
  int shownRow_ = 0;
  bool restoring_ = false;  // the list goes back to the shown row without asking again
  bool closing_ = false;
};

}  // namespace ferrymount::app
