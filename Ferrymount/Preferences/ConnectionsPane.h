// The Connections pane as the shell hosts it: the drives on the left with the add and remove
// buttons under them (a removal is confirmed first), the chosen drive on the right, and a damaged
// drive list in words above them. The editor of the chosen drive is on the right.
#pragma once

#include <QStringList>
#include <QWidget>

#include "Ferrymount/Model/DriveType.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace ferrymount {
class Store;
}

namespace ferrymount::menubar {
class AddConnectionButton;
}

namespace ferrymount::preferences {

class DriveEditor;

class ConnectionsPane : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionsPane(Store& store, QWidget* parent = nullptr);

  // "Add Connection": opens the kinds of connection to add.
  menubar::AddConnectionButton* addButton() const { return add_; }
  // Selects a drive by its position (tests, and the window when it opens on a drive).
  void selectDrive(int index);

 signals:
  // The user chose a kind to add.
  void addConnectionRequested(ferrymount::DriveType type);
  // The user confirmed the removal of the drive with this engine id.
  void removeConnectionRequested(const QString& driveID);
  // The editor stored a drive under this drive id; its engine should (re)start.
  void driveSaved(const QString& driveID);

 private:
  void refresh();
  void showSelection();
  void confirmRemoval();

  Store& store_;
  QListWidget* list_ = nullptr;
  menubar::AddConnectionButton* add_ = nullptr;
  QToolButton* remove_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  QLabel* problem_ = nullptr;
  DriveEditor* editor_ = nullptr;
  QStringList shownIds_;
};

}  // namespace ferrymount::preferences
