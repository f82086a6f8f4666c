// The popover's root view as the shell builds it: a header with the application's name and its
// menu (Preferences, Quit), the drives with their status (following the drives' changes),
// a damaged drive list in words, and, while there is no drive,
// the way to add one. The menu-bar views (search, activity) take their places in it later.
#pragma once

#include <QWidget>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace ferrymount {
class Store;
}

namespace ferrymount::menubar {

class PopoverContent : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 325;

  explicit PopoverContent(Store& store, QWidget* parent = nullptr);

  // The menu behind the header's button (tests trigger its actions).
  class QMenu* menu() const { return menu_; }

 signals:
  void preferencesRequested();
  void addConnectionRequested();
  void quitRequested();

 private:
  void refresh();

  Store& store_;
  QToolButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* problem_ = nullptr;
};

}  // namespace ferrymount::menubar
