// The object settings sheet: what the object is (its drive and path), the pane for the state's
// mode, and "Close", which ends the action the sheet was opened for. Loading and applying are the
// panes' work; unapplied edits go with the sheet.
#pragma once

#include <QDialog>
#include <QString>

class QVBoxLayout;

namespace ferrymount {

class BucketService;
class FPState;
class Store;

namespace objectsettings {

class ObjectSettingsSheet : public QDialog {
  Q_OBJECT
 public:
  // `caption` names the object for the user (the drive and the object's path). The bucket panes
  // the sheet may show work on `store`'s selected bucket.
  ObjectSettingsSheet(FPState& state, BucketService& service, const QString& caption, Store* store = nullptr,
                      QWidget* parent = nullptr);

  ~ObjectSettingsSheet() override;

  QWidget* pane() const { return pane_; }

 private:
  void showPane();

  FPState& state_;
  BucketService& service_;
  Store* store_;
  QVBoxLayout* paneSlot_;
  QWidget* pane_ = nullptr;
};

}  // namespace objectsettings
}  // namespace ferrymount
