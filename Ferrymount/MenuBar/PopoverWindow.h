// The window that opens from the status item: a frameless tool window, sized to its content,
// painted in the popover colour and placed next to the icon. It stays open while one of its own
// menus or dialogs is open; a transient popover closes when the user turns to another window, a
// semi-transient one only when the user turns to another application.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

namespace ferrymount::menubar {

class PopoverWindow : public QWidget {
  Q_OBJECT
 public:
  enum class Behavior { applicationDefined = 0, transient = 1, semitransient = 2 };

  explicit PopoverWindow(QWidget* parent = nullptr);

  // The root view; the popover takes its size from it and owns it.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  bool isShown() const { return isVisible(); }
  // Shows the popover next to `anchor` (global coordinates): below it when it lies in the upper
  // half of its screen, above it otherwise, kept on the screen.
  void showRelativeTo(const QRect& anchor);
  // Closes on behalf of `sender` (kept for the caller's bookkeeping only).
  void performClose(QObject* sender = nullptr);

  void setBehavior(Behavior behavior) { behavior_ = behavior; }
  Behavior behavior() const { return behavior_; }

  // A click on the status item itself must not close the popover on the way (the click's own
  // toggle does that): the predicate says whether the pointer is on the item now.
  void setAnchorHitTest(std::function<bool()> test) { anchorHit_ = std::move(test); }

  // Where the popover goes for an anchor on a screen area (pure geometry, for the tests too).
  static QPoint placement(const QSize& size, const QRect& anchor, const QRect& screen);

 signals:
  void shown();
  void closed();

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void checkDeactivation();
  bool ownsActiveWindow() const;

  QPointer<QWidget> content_;
  Behavior behavior_ = Behavior::transient;
  std::function<bool()> anchorHit_;
};

}  // namespace ferrymount::menubar
