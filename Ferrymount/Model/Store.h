// The application's single state object: the drive list with the selected drive, the drive being
// edited and the one being added, the selected bucket-settings entry and bucket, and the state of
// a prompt waiting for the user. Made once by the application; lives on the main thread.
//
// Creation loads the drive list (favorites.json, or an older list that is taken over), turns its
// records into drives, writes the list straight back and restores the selection saved by the last
// run. Records the application cannot show (types only the command line offers, records it cannot
// read) are kept and written back unchanged after the drives. A drive list that cannot be read or
// parsed is set aside under a new name and reported (driveListProblem), never written over.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/DriveType.h"

namespace ferrymount {

class Store : public QObject {
  Q_OBJECT

 public:
  explicit Store(QObject* parent = nullptr);

  // The drives in list order; the store owns them. Assigning a list takes ownership of drives it
  // does not own yet and keeps the selected index inside a non-empty list.
  const QList<Drive*>& drives() const { return drives_; }
  void setDrives(const QList<Drive*>& drives);

  Drive* editingDrive() const { return editingDrive_; }
  void setEditingDrive(Drive* drive);
  Drive* newDrive() const { return newDrive_; }
  void setNewDrive(Drive* drive);

  // Saved under "selectedDriveID" and "selectedDriveIndex" for the next run.
  QString selectedDriveID() const { return selectedDriveID_; }
  void setSelectedDriveID(const QString& id);
  int selectedDriveIndex() const { return selectedDriveIndex_; }
  void setSelectedDriveIndex(int index);
  // Picking a drive from a chooser: selects it and clears the search text.
  void setSelectedDrive(int index);

  const BucketAction& selectedAction() const { return selectedAction_; }
  void setSelectedAction(const BucketAction& action);
  // The selected bucket's name; saved under "selectedBucketName" and restored at creation.
  QString selectedBucketName() const { return selectedBucketName_; }
  void setSelectedBucketName(const QString& name);

  // The label of the toolbar's drive chooser: the selected drive's name.
  QString driveChooserLabel() const { return driveChooserLabel_; }

  bool showOAuth() const { return showOAuth_; }
  void setShowOAuth(bool value);
  bool showPrompt() const { return showPrompt_; }
  void setShowPrompt(bool value);
  QString promptMessage() const { return promptMessage_; }
  void setPromptMessage(const QString& value);
  QString promptReply() const { return promptReply_; }
  void setPromptReply(const QString& value);
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& value);

  // The main window, set at launch, and the preferences window once it has been shown. The model
  // has no widgets: the views hold them as the windows they are.
  QObject* window() const { return window_; }
  void setWindow(QObject* window) { window_ = window; }
  QObject* preferencesWindow() const { return preferencesWindow_; }
  void setPreferencesWindow(QObject* window) { preferencesWindow_ = window; }

  // Why the drive list could not be used or saved, for the user; empty when all is well.
  QString driveListProblem() const { return driveListProblem_; }

  // The position of the first drive whose upper-case engine id text or drive id is the text.
  std::optional<int> findDriveIndex(const QString& driveID) const;
  Drive* findDrive(const QString& driveID) const;
  // The selected drive, else the first; null without drives.
  Drive* selectedDrive() const;
  // The engine type ids of the drives, each once, joined with ",".
  QString driveTypes() const;

  // Writes the drives' records (then the kept records) to the drive list, whole and atomically,
  // under the list's lock. False when it could not be written; driveListProblem says why.
  bool saveFavorites();
  // The drive list as a JSON value: favorites.json, else the first older list found (an array is
  // moved into place), else an empty object. A favorites.json that cannot be used is set aside.
  nlohmann::json loadFavorites();

  // Records of the list the application does not show; they are written back as they were.
  const nlohmann::json& keptRecords() const { return keptRecords_; }

 signals:
  void drivesChanged();
  void editingDriveChanged();
  void newDriveChanged();
  void selectedDriveIDChanged();
  void selectedDriveIndexChanged();
  void selectedActionChanged();
  void selectedBucketNameChanged();
  void driveChooserLabelChanged();
  void showOAuthChanged();
  void showPromptChanged();
  void promptMessageChanged();
  void promptReplyChanged();
  void searchTextChanged();
  void driveListProblemChanged();

 private:
  std::optional<nlohmann::json> tryLoadJSON(const std::filesystem::path& file, bool setAside);
  bool saveLocked();
  void remember(const char* key, const QVariant& value);
  void setDriveChooserLabel(const QString& label);
  void reportProblem(const QString& problem);

  QSettings settings_;
  QPointer<QObject> window_;
  QPointer<QObject> preferencesWindow_;
  QList<Drive*> drives_;
  Drive* editingDrive_ = nullptr;
  Drive* newDrive_ = nullptr;
  QString selectedDriveID_;
  int selectedDriveIndex_ = 0;
  BucketAction selectedAction_;
  QString selectedBucketName_;
  QString driveChooserLabel_;
  bool showOAuth_ = false;
  bool showPrompt_ = false;
  QString promptMessage_;
  QString promptReply_;
  QString searchText_;
  QString driveListProblem_;
  bool listUnusable_ = false;
  nlohmann::json keptRecords_ = nlohmann::json::array();
};

}  // namespace ferrymount
