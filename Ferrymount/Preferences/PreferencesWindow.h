// A preferences window built from an ordered list of panes: a toolbar with one button per pane
// over a stack that shows the chosen pane. The toolbar is hidden when there is a single pane; the
// window's title is the pane's title; Ctrl+1..9 choose a pane, Ctrl+W closes the window.
#pragma once

#include <QIcon>
#include <QList>
#include <QString>
#include <QWidget>

class QActionGroup;
class QStackedWidget;
class QToolBar;

namespace ferrymount::preferences {

struct PreferencePane {
  QString identifier;
  QString title;
  QIcon icon;
  QString accessibleDescription;
  QWidget* content = nullptr;  // the window takes it over
};

inline constexpr char accountsPane[] = "accounts";
inline constexpr char updatesPane[] = "updates";

class PreferencesWindow : public QWidget {
  Q_OBJECT
 public:
  explicit PreferencesWindow(QList<PreferencePane> panes, QWidget* parent = nullptr);

  // Shows and raises the window on a pane, or on the pane it showed last (the first at first).
  // The first time it is centred on the screen under the pointer, so that its place is known
  // before a sheet opens over it.
  void showPane(const QString& identifier);
  void showWindow();

  QString currentPane() const;
  QStringList paneIdentifiers() const;
  QToolBar* toolBar() const { return toolBar_; }

 signals:
  void paneChanged(const QString& identifier);

 private:
  void select(int index);

  QList<PreferencePane> panes_;
  QToolBar* toolBar_ = nullptr;
  QActionGroup* group_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  bool placed_ = false;
};

}  // namespace ferrymount::preferences
