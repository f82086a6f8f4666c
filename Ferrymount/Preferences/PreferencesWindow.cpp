/*
 * Builds a window whose toolbar actions and stacked pages are added in the same order, so index i
 * names both a pane's button and its page. select keeps the stack, the checked action and the
 * window title in step and emits paneChanged. showPane and showWindow bring the window forward,
 * placing it only the first time it is shown.
 */
#include "Ferrymount/Preferences/PreferencesWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Ferrymount/UI/Icons.h"

namespace ferrymount::preferences {

// Each pane's content is reparented into the stack, so the window owns it from here on.
PreferencesWindow::PreferencesWindow(QList<PreferencePane> panes, QWidget* parent)
    : QWidget(parent, Qt::Window), panes_(std::move(panes)) {
  setObjectName("preferencesWindow");
  setWindowIcon(ui::applicationIcon());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  toolBar_ = new QToolBar(this);
  toolBar_->setObjectName("preferencesToolBar");
  toolBar_->setAccessibleName(tr("Preference panes"));
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  toolBar_->setIconSize(QSize(24, 24));
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  group_ = new QActionGroup(this);
  group_->setExclusive(true);
  stack_ = new QStackedWidget(this);
  stack_->setObjectName("preferencesPanes");

  // The pane buttons sit centred in the toolbar.
  auto spacer = [this] {
    auto* w = new QWidget(toolBar_);
    w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return w;
  };
  // Expanding spacers on both sides of the actions keep the buttons centred.
  toolBar_->addWidget(spacer());
  for (int i = 0; i < panes_.size(); ++i) {
    const PreferencePane& pane = panes_[i];
    QAction* action = toolBar_->addAction(pane.icon, pane.title);
    action->setObjectName(pane.identifier + "PaneButton");
    action->setCheckable(true);
    action->setToolTip(pane.title);
    // Only the first nine panes get shortcuts: index 0 is Ctrl+1 and index 8 is Ctrl+9.
    if (i < 9) action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)));
    group_->addAction(action);
    // The cast guards against a toolbar that gives no QToolButton for the action; the button is
    // then left unstyled.
    if (auto* button = qobject_cast<QToolButton*>(toolBar_->widgetForAction(action))) {
      button->setObjectName(pane.identifier + "PaneButton");
      button->setAccessibleName(pane.title);
      button->setAccessibleDescription(pane.accessibleDescription);
      button->setFocusPolicy(Qt::TabFocus);
      button->setMinimumWidth(84);
    }
    // The index captured here matches the action's position in group_, which select looks up with
    // at(index).
    connect(action, &QAction::triggered, this, [this, i] { select(i); });
    pane.content->setParent(stack_);
    pane.content->setAccessibleName(pane.title);
    stack_->addWidget(pane.content);
  }
  toolBar_->addWidget(spacer());
  // With one pane or none, the toolbar and the rule under it are hidden.
  toolBar_->setVisible(panes_.size() > 1);

  layout->addWidget(toolBar_);
  auto* rule = new QFrame(this);
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Plain);
  rule->setForegroundRole(QPalette::Mid);
  rule->setVisible(panes_.size() > 1);
  layout->addWidget(rule);
  layout->addWidget(stack_, 1);

  auto* close = new QShortcut(QKeySequence::Close, this);
  connect(close, &QShortcut::activated, this, &QWidget::close);
  // With no panes nothing is selected, and currentPane returns an empty string.
  if (!panes_.isEmpty()) select(0);
}

void PreferencesWindow::select(int index) {
  // An out-of-range index is ignored, leaving the current pane unchanged.
  if (index < 0 || index >= panes_.size()) return;
  stack_->setCurrentIndex(index);
  group_->actions().at(index)->setChecked(true);
  setWindowTitle(panes_[index].title);
  emit paneChanged(panes_[index].identifier);
}

void PreferencesWindow::showPane(const QString& identifier) {
  for (int i = 0; i < panes_.size(); ++i) {
    // An unknown identifier selects nothing, so the window opens on its last pane; if identifiers
    // repeat, the last match wins.
    if (panes_[i].identifier == identifier) select(i);
  }
  showWindow();
}

void PreferencesWindow::showWindow() {
  // The window is placed once, on the screen under the pointer or else the primary screen.
  // adjustSize runs first so that the centring uses the real size. A 600×400 window on a 1920×1080
  // screen lands at about (660, 340).
  if (!placed_) {
    placed_ = true;
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()) ? QGuiApplication::screenAt(QCursor::pos())
                                                                    : QGuiApplication::primaryScreen()) {
      adjustSize();
      move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
  }
  // raise and activateWindow bring an already open window to the front.
  show();
  raise();
  activateWindow();
}

QString PreferencesWindow::currentPane() const {
  const int i = stack_->currentIndex();
  // An empty stack reports -1, which gives an empty string.
  return i >= 0 && i < panes_.size() ? panes_[i].identifier : QString();
}

QStringList PreferencesWindow::paneIdentifiers() const {
  QStringList ids;
  for (const auto& p : panes_) ids << p.identifier;
  return ids;
}

}  // namespace ferrymount::preferences
