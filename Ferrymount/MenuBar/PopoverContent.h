// The popover's root view as the shell builds it: a header with the application's name and its
// menu (Preferences, Quit), the drives with their kind and status, and, while there is no drive,
// the way to add one. The menu-bar views (search, activity) take their places in it later.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace ferrymount::app {
class DriveDirectory;
}

namespace ferrymount::menubar {

class PopoverContent : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 325;

  explicit PopoverContent(app::DriveDirectory& drives, QWidget* parent = nullptr);

  // The menu behind the header's button (tests trigger its actions).
  class QMenu* menu() const { return menu_; }

 signals:
  void preferencesRequested();
  void addConnectionRequested();
  void quitRequested();

 private:
  void refresh();

  app::DriveDirectory& drives_;
  QToolButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* summary_ = nullptr;
};

}  // namespace ferrymount::menubar
