// Alerts as wide as their title needs: a message box makes itself as wide as its text, and a
// desktop's title bar, which also holds the window's icon and buttons, then cuts a title that is
// as long as the text (or longer) short.
#pragma once

#include <QObject>
#include <QString>

namespace ferrymount::ui {

// Watches the application's windows: every message box, as it is shown, is made at least as wide
// as its title needs in a title bar (within the screen).
class AlertTitles : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Installs one for the running application (once; further calls do nothing).
  static void install();
  // The width a title bar needs to show the title whole, beside the window's icon and buttons.
  static int titleBarWidth(const QString& title);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace ferrymount::ui
