// The application's main window: made at launch, hidden, 400 by 550, centred, with its frame
// kept between runs under "Main Window". Closing it only hides it, so it shows again as it was.
//
// Its toolbar holds the drive chooser (a button whose menu lists the drives and "Manage
// Accounts..."), "Reveal in File Manager", which opens the selected drive's folder in the file manager,
// and the bucket search field, which hands every change of its text to the store's search. Below
// it the window lists the selected drive's buckets, or the hits of the search while there is a
// search text, and beneath them the store's subtitle ("Found 3 results"). For an S3 drive the
// "Bucket Settings" button, and a double click on a bucket, ask for the bucket window of the
// selected bucket.
//
// Whenever the window is shown, and whenever its selected drive connects while it is shown, the
// drive's buckets are fetched again; once they are in, the title is the selected bucket's.
#pragma once

#include <QHash>
#include <QMainWindow>

class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QTreeWidget;

namespace ferrymount {
class Drive;
class Store;
}

namespace ferrymount::app {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr char frameAutosaveName[] = "Main Window";
  // The tag of the drive menu's "Manage Accounts..." entry; a drive's entry has its position.
  static constexpr int manageAccountsTag = -1;

  explicit MainWindow(Store& store, QWidget* parent = nullptr);

  QMenu* driveMenu() const { return driveMenu_; }
  // Rebuilds the drive menu from the drive list; runs each time the menu is about to open.
  void rebuildDriveMenu();
  // A drive menu entry chosen: "Manage Accounts..." asks for the preferences; a drive's entry
  // selects that drive, fetches its buckets and shows the first bucket settings pane again.
  void selectDriveAction(int tag);
  // The folder that shows the selected drive (and, for a drive that holds buckets, the selected
  // bucket) inside the drives' folder; empty without a valid selection.
  QString revealFolder() const;
  // Opens revealFolder() in the file manager; does nothing without a valid selection.
  void reveal();
  // Closing hides the window until the application quits; from then on it closes.
  void allowClosing() { closing_ = true; }

 signals:
  void manageAccountsRequested();
  // The bucket window is wanted for the selected bucket of the selected (S3) drive.
  void bucketSettingsRequested();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void buildToolbar();
  void relabelDriveChooser();
  void showTitle();
  void showBuckets();
  void showResults();
  void refreshBucketSettings();
  // Fetches the selected drive's buckets; the title follows once they are in (or have failed).
  void fetchBuckets();
  void watchDrive(Drive* drive);

  Store& store_;
  QToolBar* toolbar_ = nullptr;
  QToolButton* driveChooser_ = nullptr;
  QMenu* driveMenu_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QListWidget* buckets_ = nullptr;
  QTreeWidget* results_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QAction* bucketSettings_ = nullptr;
  bool closing_ = false;
  QHash<const Drive*, QString> driveStatus_;  // each listed drive's status as last seen
};

}  // namespace ferrymount::app
