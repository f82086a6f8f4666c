/*
 * Implements the popover window. The constructor makes a frameless, always-on-top tool window
 * whose layout fixes its size to the one content widget, and setContent swaps that widget.
 * showRelativeTo sizes the window, places it with placement on the anchor's screen, and activates
 * it. Closing always goes through performClose, which only hides; hideEvent then emits closed for
 * hides the program makes. A WindowDeactivate is judged one event-loop turn later by
 * checkDeactivation, which keeps the window open while ownsActiveWindow or the anchor hit test
 * says so, and otherwise closes it by its behaviour.
 */
#include "Ferrymount/MenuBar/PopoverWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "Ferrymount/UI/Icons.h"

namespace ferrymount::menubar {

PopoverWindow::PopoverWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("popover");
  setAccessibleName(tr("Ferrymount"));
  setWindowTitle(tr("Ferrymount"));
  // paintEvent fills the whole rectangle, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);  // room for the hairline border
  layout->setSpacing(0);
  // The window follows its content's size whenever the content's layout changes.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // A semi-transient popover closes as soon as the whole application stops being active;
  // window-to-window changes are left to checkDeactivation.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive && behavior_ == Behavior::semitransient && isVisible()) performClose(this);
  });
}

void PopoverWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    // The old content is deleted on a later event-loop turn rather than at once, so a call made
    // from one of its own slots does not destroy it mid-call.
    content_->deleteLater();
  }
  content_ = content;
  if (content) layout()->addWidget(content);
}

QPoint PopoverWindow::placement(const QSize& size, const QRect& anchor, const QRect& screen) {
  const bool below = anchor.center().y() < screen.center().y();
  int x = anchor.center().x() - size.width() / 2;
  // Example: anchor QRect(1000,0,24,22) on screen 0,0,1920,1080, size 325x400: centre y 10 < 539
  // gives below; x = 1011 - 162 = 849; y = 21 + 1 + 4 = 26; both already lie within the bounds.
  int y = below ? anchor.bottom() + 1 + 4 : anchor.top() - size.height() - 4;
  // When the popover is wider than the screen, the upper bound would fall under the lower one;
  // qMax lifts it so x stays at left + 4. The y bound does the same for the top edge.
  x = qBound(screen.left() + 4, x, qMax(screen.left() + 4, screen.right() - size.width() - 4));
  y = qBound(screen.top(), y, qMax(screen.top(), screen.bottom() - size.height()));
  return {x, y};
}

void PopoverWindow::showRelativeTo(const QRect& anchor) {
  // Resizes to the content first so placement gets the real size.
  adjustSize();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  // screenAt gives null for a point on no screen; with no primary screen either, the window shows
  // wherever it already is.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) move(placement(size(), anchor, screen->availableGeometry()));
  show();
  raise();
  activateWindow();
  emit shown();
}

void PopoverWindow::performClose(QObject*) {
  if (isVisible()) hide();
}

void PopoverWindow::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Spontaneous hides come from the window system; only hides made through hide() emit closed.
  if (!e->spontaneous()) emit closed();
}

bool PopoverWindow::ownsActiveWindow() const {
  // A menu or dialog of the popover's own keeps it open.
  if (QWidget* popup = QApplication::activePopupWidget()) {
    // Covers popups that are the window itself, sit under it, or hang from one of its child
    // widgets, such as a menu opened from a button inside.
    if (popup == this || isAncestorOf(popup) || (popup->parentWidget() && popup->parentWidget()->window() == this)) {
      return true;
    }
  }
  // Walks up from the active window, so a dialog parented to the popover or to one of its children
  // counts as the popover's own.
  for (QWidget* w = QApplication::activeWindow(); w; w = w->parentWidget()) {
    if (w == this) return true;
  }
  return false;
}

void PopoverWindow::checkDeactivation() {
  if (!isVisible() || ownsActiveWindow()) return;
  if (anchorHit_ && anchorHit_()) return;
  if (behavior_ == Behavior::transient) {
    performClose(this);
  } else if (behavior_ == Behavior::semitransient && QApplication::activeWindow() == nullptr) {
    performClose(this);
  }
}

bool PopoverWindow::event(QEvent* e) {
  if (e->type() == QEvent::WindowDeactivate) {
    // Decide once the new active window is known.
    QTimer::singleShot(0, this, &PopoverWindow::checkDeactivation);
  }
  return QWidget::event(e);
}

void PopoverWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ui::popoverBackground());
  p.setPen(palette().color(QPalette::Mid));
  // The -1 keeps the one-pixel outline inside the widget; the 1-pixel layout margin keeps the
  // content off it.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void PopoverWindow::keyPressEvent(QKeyEvent* e) {
  // Escape closes under every behaviour; other keys go on to QWidget.
  if (e->key() == Qt::Key_Escape) {
    performClose(this);
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace ferrymount::menubar
