// The kinds of connection to add, one tile each under a headline. A click on a tile hands its kind
// on (chosen); the tile under the pointer is outlined in the accent colour.
#pragma once

#include <QAbstractButton>
#include <QWidget>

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

}  // namespace ferrymount::menubar
