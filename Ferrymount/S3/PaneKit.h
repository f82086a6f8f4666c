// The pieces the S3 settings panes are made of: a pane's title, a radio group that can show no
// choice (a setting that is not known yet marks none), and the frame of the panes whose edits are
// applied through the drive's engine.
#pragma once

#include <QGroupBox>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QLabel;

class QPushButton;
class QVBoxLayout;

namespace ferrymount {
class Store;
struct S3User;
}

namespace ferrymount::s3 {

// A pane's title: the headline font, semibold.
QLabel* actionHeadline(const QString& text, QWidget* parent);

// Return (or Enter) anywhere in the pane runs `press` while `button` is enabled: the pane's default
// button.
void onReturn(QWidget* pane, QPushButton* button, std::function<void()> press);

// A grant's grantee in a row `width` pixels wide: its display name, else the last part of its id
// (a group's URI), elided in the middle when it does not fit, the whole text in the tooltip.
QLabel* granteeLabel(const S3User& grantee, int width, QWidget* parent);

// A warning on `parent` that a change was refused: the title, then the reason, both as plain
// text; it goes when closed.
QMessageBox* refusalAlert(const QString& title, const QString& reason, QWidget* parent);

// A titled group: the headline above a framed box that holds the pane's controls.
class TitledGroup : public QWidget {
 public:
  TitledGroup(const QString& title, QWidget* parent);
  QVBoxLayout* content() const { return content_; }

 private:
  QVBoxLayout* content_ = nullptr;
};

// Exclusive radio rows, each standing for a value (an int the pane maps to its setting). A value
// no row stands for marks none. Only the user's clicks are announced; showing a value is quiet.
class RadioChoices : public QWidget {
  Q_OBJECT
 public:
  explicit RadioChoices(QWidget* parent);

  // A row for `value`, with an optional explanation beneath it. A row without a value can be seen
  // but not chosen.
  QAbstractButton* addRow(const QString& text, std::optional<int> value, const QString& explanation = {});
  void show(std::optional<int> value);
  // The value of the marked row; none when no row is marked.
  std::optional<int> marked() const;
  QList<QAbstractButton*> rows() const;

 signals:
  void chosen(int value);

 private:
  QButtonGroup* group_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};

// The frame of a pane whose edits wait in the selected bucket until "Apply Changes" sends them:
// the title over the pane's controls, and the button, which is the pane's default (Return) and is
// enabled exactly while the bucket holds edits and no apply runs. Every command's answer, or the
// store's time-out for it, ends the applying; a refusal is shown in a warning on the window.
class BucketPaneFrame : public QWidget {
  Q_OBJECT
 public:
  BucketPaneFrame(Store& store, const QString& title, QWidget* parent);
  // A frame that fills `pane`, edge to edge: what each framed pane starts with.
  static BucketPaneFrame* filling(QWidget* pane, Store& store, const QString& title);

  // Where the pane puts its controls.
  QVBoxLayout* content() const { return group_->content(); }
  QPushButton* applyButton() const { return apply_; }
  // The warning of the last refused change while it is open.
  QMessageBox* failureAlert() const { return failure_; }
  // A refused change stays in the bucket for the user to correct, in place of being put back.
  void setKeepsRefusedEdits(bool keep) { keepRefused_ = keep; }
  void apply();

 private:
  void refresh();
  void showFailure(const QString& message);

  Store& store_;
  TitledGroup* group_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPointer<QMessageBox> failure_;
  bool applying_ = false;
  bool keepRefused_ = false;
};

}  // namespace ferrymount::s3
