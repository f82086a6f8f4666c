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

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/Bucket.h"
#include "Ferrymount/Model/BucketService.h"
#include "Ferrymount/Model/BucketSettings.h"
#include "Ferrymount/Model/Drive.h"
#include "Ferrymount/Model/DriveActivity.h"
#include "Ferrymount/Model/DriveType.h"

namespace ferrymount {

class Store : public QObject {
  Q_OBJECT

 public:
  explicit Store(QObject* parent = nullptr);
  ~Store() override;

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
  // The bucket the main window shows. Selecting one remembers its name, titles the window with
  // it and ends a search that is shown. At creation it is the remembered bucket of the selected
  // drive.
  const Bucket& selectedBucket() const { return selectedBucket_; }
  // A bucket without a clean copy gets one, so its edits are tracked from here on.
  void setSelectedBucket(const Bucket& bucket);

  // Changes settings of the selected bucket (a pane's edit): what differs from its clean copy
  // then waits to be applied.
  void editSelectedBucket(const std::function<void(Bucket&)>& edit);
  // Reads the selected bucket's settings from its drive's engine (S3 drives only), in the order
  // of kBucketSettings. `done` runs once for each setting, on the main thread, with the empty
  // text or why it could not be read (bucketSettingsProblem() then says so too). Replies for a
  // bucket that is no longer selected are dropped, but still complete.
  void loadBucketSettings(std::function<void(BucketSetting, const QString& failure)> done = {});
  // What the last reading of the selected bucket's settings could not read, one line each.
  QString bucketSettingsProblem() const { return bucketSettingsProblem_; }

  // Sends the selected bucket's waiting changes, one set command each, in order. `done` runs
  // once per command, on the main thread, 10 ms after its reply, with the change and the empty
  // text, or why the service refused it; with no change to send it runs once with none. A change
  // taken becomes part of the clean copy; a refused one puts that setting back to the clean copy's
  // value.
  struct ApplyResult {
    std::optional<BucketChanges> change;
    QString failure;
  };
  // A command not answered within the apply time-out is refused with that reason, and its late
  // answer is dropped.
  // With `keepRefused`, a refused change stays in the bucket, still waiting, for the user to
  // correct (a document the service finds invalid), in place of being put back.
  void applyChanges(std::function<void(const ApplyResult&)> done = {}, bool keepRefused = false);
  static constexpr std::chrono::milliseconds kApplyTimeout{30000};
  void setApplyTimeout(std::chrono::milliseconds timeout) { applyTimeout_ = timeout; }
  // Drops the selected bucket's edits: it becomes a copy of its clean copy, with a clean copy of
  // its own, and nothing waits to be applied.
  void revertSelectedBucket();

  // The engines' bucket lists and searches go through this service (the engines' message ports
  // unless another is set).
  void setBucketService(std::shared_ptr<BucketService> service);
  BucketService& bucketService() const { return *bucketService_; }
  // Fills the selected drive's buckets 200 ms from now: a drive bound to one bucket (its remote
  // path) gets that bucket, selected 10 ms later; any other drive asks its engine. `done` runs
  // once the list is in place, with the empty text, or with the reason it could not be had. With
  // no drives nothing happens and `done` never runs.
  void fetchBuckets(std::function<void(const QString& failure)> done = {});

  // The label of the toolbar's drive chooser: the selected drive's name.
  QString driveChooserLabel() const { return driveChooserLabel_; }

  bool showOAuth() const { return showOAuth_; }
  void setShowOAuth(bool value);
  bool showPrompt() const { return showPrompt_; }
  void setShowPrompt(bool value);
  QString promptMessage() const { return promptMessage_; }
  void setPromptMessage(const QString& value);
  QString promptReply() const { return promptReply_; }
  // The value of a prompt message ("ENGINE-ID:KIND:value"): all that follows the kind, colons
  // included; empty fields around the pieces are dropped.
  static QString promptValue(const QString& message);
  void setPromptReply(const QString& value);
  // Every assignment, also of the same text, starts a new search of the selected drive (or,
  // for the empty text, ends the search); only the newest search's pages reach the results.
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& value);
  // True from the moment a search is sent until its first page (or its failure) arrives.
  bool searching() const { return searching_; }
  const QList<SearchResult>& searchResults() const { return searchResults_; }
  // The path of the hit selected in the results.
  QString searchSelection() const { return searchSelection_; }
  void setSearchSelection(const QString& path);
  // Why the current search failed; empty while it has not.
  QString searchFailure() const { return searchFailure_; }
  // Where a search looks: the selected drive (none while no drive is selected) and, for a drive
  // that holds buckets at its top, the selected bucket of that drive. `bucket` is empty for a
  // drive searched from its top; `needsBucket` says that the drive holds buckets and none of its
  // own is selected, so there is nothing to search.
  struct SearchScope {
    Drive* drive = nullptr;
    QString bucket;
    bool needsBucket = false;
  };
  SearchScope searchScope() const;

  // The main window's title and the line beneath it ("Found 3 results").
  QString windowTitle() const { return windowTitle_; }
  QString windowSubtitle() const { return windowSubtitle_; }

  // The main window, set at launch, and the preferences window once it has been shown. The model
  // has no widgets: the views hold them as the windows they are.
  QObject* window() const { return window_; }
  void setWindow(QObject* window) { window_ = window; }
  QObject* preferencesWindow() const { return preferencesWindow_; }
  void setPreferencesWindow(QObject* window) { preferencesWindow_ = window; }
  // The bucket window's split view while that window exists.
  QObject* splitView() const { return splitView_; }
  void setSplitView(QObject* splitView) { splitView_ = splitView; }

  // The recent activity, in the order the menu-bar window shows it; it only grows. Entries change
  // in place: announceActivityChange() tells the views before such a change.
  const QList<std::shared_ptr<DriveActivity>>& activity() const { return activity_; }
  void insertActivity(qsizetype at, std::shared_ptr<DriveActivity> entry);
  void announceActivityChange() { emit activityChanged(); }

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

  // A name for a drive being added: the base when no drive has it, else the base with the first
  // free " (n)"; after fifteen numbers the fifteenth is taken whatever it is.
  QString freeDriveName(const QString& base) const;

  // What a save of the drive editor did: the drive the list now holds, and the drive id its
  // engine ran under before (empty for a drive new to the list).
  struct SavedDrive {
    Drive* drive = nullptr;
    QString previousID;
  };
  // Stores the edited drive: a drive the list does not hold yet (by drive id) is appended under a
  // free name, one it holds is replaced in place; either way by a fresh copy, whose record is
  // rebuilt and whose status is "Connecting...", and the list is written. The password goes to
  // the keyring first, and only when `writeCredential` and it is not empty: the copy reads its
  // password back from there, and an untouched field must not put back a token the engine has
  // since renewed. A listed drive whose address or user name changed without a typed password
  // takes its stored secret along: it is written under the new address and user name.
  SavedDrive saveEditedDrive(Drive& editing, bool writeCredential);
  // The names of the other listed drives whose secret is the keyring item of `editing`'s address
  // and user name, when saving `editing` with `writeCredential` would replace that item's secret
  // with a different one; empty when the save changes no other drive's secret.
  QStringList drivesSharingChangedSecret(const Drive& editing, bool writeCredential) const;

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
  void searchingChanged();
  void searchResultsChanged();
  void searchSelectionChanged();
  void searchFailureChanged();
  void selectedBucketChanged();
  void windowTitleChanged();
  void windowSubtitleChanged();
  void driveListProblemChanged();
  void activityChanged();
  // A setting of the selected bucket changed in place (edited, read, applied or reverted).
  void bucketSettingsChanged();
  void bucketSettingsProblemChanged();

 private:
  std::optional<nlohmann::json> tryLoadJSON(const std::filesystem::path& file, bool setAside);
  bool saveLocked();
  void remember(const char* key, const QVariant& value);
  void setDriveChooserLabel(const QString& label);
  void reportProblem(const QString& problem);
  // A problem of writing the list goes once a write succeeds.
  void clearWriteProblem();
  void startSearch();
  void setSearching(bool value);
  void setSearchResults(const QList<SearchResult>& results);
  void setSearchFailure(const QString& failure);
  void setWindowTitle(const QString& title);
  void setWindowSubtitle(const QString& subtitle);
  void showSearchCount();
  void receiveBuckets(Drive* drive, const std::string& reply, const std::optional<QString>& failure,
                      const std::function<void(const QString&)>& done);

  // What the engine's threads reach of the store: they hand work to the main thread through it,
  // and it goes quiet when the store goes.
  struct Channel;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<BucketService> bucketService_;
  quint64 searchGeneration_ = 0;
  std::chrono::milliseconds applyTimeout_ = kApplyTimeout;

  QSettings settings_;
  QPointer<QObject> window_;
  QPointer<QObject> preferencesWindow_;
  QPointer<QObject> splitView_;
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
  bool searching_ = false;
  QList<SearchResult> searchResults_;
  QString searchSelection_;
  QString searchFailure_;
  Bucket selectedBucket_;
  QString bucketSettingsProblem_;
  QString windowTitle_;
  QString windowSubtitle_;
  QString driveListProblem_;
  QList<std::shared_ptr<DriveActivity>> activity_;
  bool listUnusable_ = false;
  bool writeProblem_ = false;  // driveListProblem_ says why the list could not be written
  nlohmann::json keptRecords_ = nlohmann::json::array();
};

}  // namespace ferrymount
