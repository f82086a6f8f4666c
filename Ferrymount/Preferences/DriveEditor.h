// The form in which one drive's settings are read and changed: its nickname, the account it is
// signed in to and the connection settings of its kind, with Save (and Cancel for a drive being
// added) at its foot. The form edits the drive it is given in place, so the list that shows the
// drive follows each keystroke; Save hands it to the Store, which stores a fresh copy.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

#include "Ferrymount/Model/Drive.h"

class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ferrymount {
class Store;
}

namespace ferrymount::preferences {

class SharepointSiteList;

class DriveEditor : public QWidget {
  Q_OBJECT
 public:
  // `newDrive`: the drive is being added (Cancel is offered and Save is always enabled).
  DriveEditor(Store& store, bool newDrive, QWidget* parent = nullptr);

  // Shows the drive (or nothing); the rows are those of its kind.
  void setDrive(Drive* drive);
  Drive* drive() const { return drive_; }

  // The labels of the form's rows shown now, top to bottom (hints excluded).
  QStringList visibleRows() const;
  QPushButton* saveButton() const { return save_; }
  // The question asked before a save that would change the secret other drives use, while open.
  QMessageBox* sharedSecretQuestion() const { return sharedSecretQuestion_; }
  // The "Site List" block, shown for SharePoint drives.
  SharepointSiteList* siteList() const { return sites_; }

 signals:
  // The drive was stored under this drive id; its engine should (re)start.
  void saved(const QString& driveID);
  void cancelled();

 private:
  struct Row {
    QString label;
    QWidget* field = nullptr;
    QLabel* hint = nullptr;
    std::function<bool()> shown;  // null: always
    std::function<void()> load;   // puts the drive's value into the field
  };

  void build();
  void sync();
  void save();
  void storeDrive(Drive& editing, bool writeCredential);
  void edited();
  Row& addText(const QString& label, QString (Drive::*get)() const, void (Drive::*set)(const QString&),
               bool masked = false, const QString& hint = {});
  void addChoice(const QString& label, QString (Drive::*get)() const, void (Drive::*set)(const QString&),
                 const std::vector<std::pair<QString, QString>>& choices);
  void addHint(const QString& text, std::function<bool()> shown = {});
  void addStatus();

  Store& store_;
  const bool newDrive_;
  QPointer<Drive> drive_;
  bool passwordEdited_ = false;
  QLabel* header_ = nullptr;
  QWidget* formHost_ = nullptr;
  QFormLayout* form_ = nullptr;
  std::vector<Row> rows_;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
  SharepointSiteList* sites_ = nullptr;
  QLabel* testingResult_ = nullptr;
  QPointer<QMessageBox> sharedSecretQuestion_;
};

}  // namespace ferrymount::preferences
