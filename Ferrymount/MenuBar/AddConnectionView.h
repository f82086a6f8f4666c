// The kinds of connection to add, one tile each under a headline. A click on a tile hands its kind
// on (chosen); the tile under the pointer is outlined in the accent colour.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

#include "Ferrymount/Model/DriveType.h"

namespace ferrymount::menubar {

class AddConnectionTile : public QAbstractButton {
  Q_OBJECT
 public:
  AddConnectionTile(DriveType type, QWidget* parent = nullptr);
  DriveType type() const { return type_; }
  void setHighlighted(bool on);
  bool highlighted() const { return highlighted_; }
  // Box's icon is drawn lower than the others.
  QSize iconFrame() const;
  QSize sizeHint() const override;

 signals:
  void entered();
  void left();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  DriveType type_;
  bool highlighted_ = false;
};

class AddConnectionView : public QWidget {
  Q_OBJECT
 public:
  explicit AddConnectionView(QWidget* parent = nullptr);

  AddConnectionTile* tile(DriveType type) const;
  std::optional<DriveType> hoveredDrive() const { return hovered_; }

 signals:
  void chosen(ferrymount::DriveType type);

 protected:
  // Each appearance starts afresh: a kind chosen before may be chosen again.
  void showEvent(QShowEvent* e) override;

 private:
  void setHovered(std::optional<DriveType> type);
  void click(DriveType type);

  QList<AddConnectionTile*> tiles_;
  std::optional<DriveType> driveType_;
  std::optional<DriveType> hovered_;
};

// "Add Connection" with a plus: a click opens the kinds to add in a popup above the button (below
// it where the screen has no room above; a new list each time) and a second click closes it. A
// kind chosen there is handed on; the popup stays until a window that asks something of the user
// blocks it.
class AddConnectionButton : public QPushButton {
  Q_OBJECT
 public:
  explicit AddConnectionButton(QWidget* parent = nullptr);
  bool showingPopup() const;
  AddConnectionView* popupView() const { return view_; }

 signals:
  void chosen(ferrymount::DriveType type);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void togglePopup();

  QPointer<QWidget> popup_;
  QPointer<AddConnectionView> view_;
};

// A button that runs `action` on a click and knows whether the pointer is over it. It is clipped
// to its background, a rounded rectangle of radius 4, which it fills with its hover colour (gray)
// while the pointer is over it.
class HoverableButton : public QAbstractButton {
  Q_OBJECT
 public:
  HoverableButton(std::function<void()> action, QWidget* label, QWidget* parent = nullptr);
  bool isHovered() const { return hovered_; }
  QColor hoverColor() const { return hoverColor_; }
  QWidget* label() const { return label_; }
  // The button's whole rectangle with corners of radius 4.
  QPainterPath background() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QColor hoverColor_ = Qt::gray;
  QWidget* label_;
  bool hovered_ = false;
};

}  // namespace ferrymount::menubar
