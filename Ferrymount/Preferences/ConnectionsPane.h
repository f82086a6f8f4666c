// The Connections pane as the shell hosts it: the drives on the left with the add and remove
// buttons under them, the chosen drive on the right. The drive editor and the sign-in sheets take
// over the right side later.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;
class QMenu;
class QStackedWidget;
class QToolButton;

namespace ferrymount::app {
class DriveDirectory;
}

namespace ferrymount::preferences {

class ConnectionsPane : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionsPane(app::DriveDirectory& drives, QWidget* parent = nullptr);

  QMenu* addMenu() const { return addMenu_; }
  // Selects a drive by its position (tests, and the window when it opens on a drive).
  void selectDrive(int index);

 signals:
  // The user chose a kind in the add menu (its engine type id).
  void addConnectionRequested(const QString& typeName);
  void removeConnectionRequested(int index);

 private:
  void refresh();
  void showSelection();

  app::DriveDirectory& drives_;
  QListWidget* list_ = nullptr;
  QToolButton* add_ = nullptr;
  QToolButton* remove_ = nullptr;
  QMenu* addMenu_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  QLabel* detailIcon_ = nullptr;
  QLabel* detailName_ = nullptr;
  QLabel* detailKind_ = nullptr;
  QLabel* detailStatus_ = nullptr;
};

}  // namespace ferrymount::preferences
