// The Updates pane as the shell hosts it: the version in use, a button that checks now, and what
// the last check found (and when).
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace ferrymount::app {
class UpdateChecker;
}

namespace ferrymount::preferences {

class UpdatesPane : public QWidget {
  Q_OBJECT
 public:
  explicit UpdatesPane(app::UpdateChecker& checker, QWidget* parent = nullptr);

 private:
  void refresh();

  app::UpdateChecker& checker_;
  QPushButton* check_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* checked_ = nullptr;
};

}  // namespace ferrymount::preferences
