#include "Ferrymount/Model/Store.h"

#include <QStringList>
#include <QUrl>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/AppFolders.h"
#include "drivelist/DriveList.h"
#include "platform/folders.h"

namespace ferrymount {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kSelectedDriveID[] = "selectedDriveID";
constexpr char kSelectedDriveIndex[] = "selectedDriveIndex";
constexpr char kSelectedBucketName[] = "selectedBucketName";

QString settingsFile() {
  return QString::fromStdString((fm::folders::config() / "Ferrymount.conf").string());
}

// The older drive lists, in the order they are tried; relative to the folder that holds the
// application's own folder, as the older versions kept them.
std::vector<fs::path> legacyLists() {
  const fs::path root = AppFolders::applicationSupportDirectory().parent_path();
  return {root / "Boldsync" / "favorites.json", root / "Quvra" / "favorites.json",
          root / AppFolders::appName / "ferrymount6.favorites.js"};
}

// A record as it may be shown in a message: a secret some other program left in it is masked.
std::string printable(json record) {
  if (record.is_object() && record.contains("password")) record["password"] = "<hidden>";
  return record.dump();
}

}  // namespace

Store::Store(QObject* parent)
    : QObject(parent), settings_(settingsFile(), QSettings::IniFormat), selectedAction_(s3Actions().front()) {
  editingDrive_ = new Drive(DriveType::s3, this);
  newDrive_ = new Drive(DriveType::s3, this);

  {
    // One read-change-write cycle: no other writer's change can fall between the load and the
    // save that follows it.
    fm::DriveListLock lock(AppFolders::favoritesFile().string());
    if (!lock.ok()) Logger::shared().warning("The drive list cannot be locked: " + lock.error());
    const json list = loadFavorites();
    if (list.is_array()) {
      for (const json& record : list) {
        if (Drive* drive = Drive::fromRecord(record, this)) {
          QList<Drive*> more = drives_;
          more.append(drive);
          setDrives(more);
        } else {
          std::cout << "Unknown Drive type, can't parse from favorites: " << printable(record) << std::endl;
          keptRecords_.push_back(record);
        }
      }
    }
    saveLocked();
  }

  if (!drives_.isEmpty()) {
    setSelectedDriveID(settings_.contains(kSelectedDriveID) ? settings_.value(kSelectedDriveID).toString()
                                                            : drives_.first()->id());
    // The editor's first drive. Making a copy rebuilds its source's record; the listed drive keeps
    // the record it was read with, so the list and the drive's id stay in step until the user
    // saves an edit (which puts the copy, with its record, in the list).
    Drive* first = drives_.first();
    const json record = first->driveJSON();
    setEditingDrive(new Drive(*first, this));
    first->setDriveJSON(record);
  }
  if (settings_.contains(kSelectedDriveIndex)) {
    bool number = false;
    const int stored = settings_.value(kSelectedDriveIndex).toInt(&number);
    setSelectedDriveIndex(number ? stored : 0);
    if (selectedDriveIndex_ < 0 || selectedDriveIndex_ >= drives_.size()) setSelectedDriveIndex(0);
  }
  selectedBucketName_ = settings_.value(kSelectedBucketName).toString();
  newDrive_->setDirty(true);
  newDrive_->setNew(true);
}

void Store::setDrives(const QList<Drive*>& drives) {
  for (Drive* drive : drives) {
    if (!drive->parent()) drive->setParent(this);
  }
  drives_ = drives;
  emit drivesChanged();
  if (drives_.isEmpty()) return;
  if (selectedDriveIndex_ >= drives_.size()) setSelectedDriveIndex(int(drives_.size()) - 1);
  setDriveChooserLabel(drives_.at(selectedDriveIndex_ < 0 ? 0 : selectedDriveIndex_)->name());
}

void Store::setEditingDrive(Drive* drive) {
  if (drive == editingDrive_) return;
  if (drive && !drive->parent()) drive->setParent(this);
  editingDrive_ = drive;
  emit editingDriveChanged();
}

void Store::setNewDrive(Drive* drive) {
  if (drive == newDrive_) return;
  if (drive && !drive->parent()) drive->setParent(this);
  newDrive_ = drive;
  emit newDriveChanged();
}

void Store::remember(const char* key, const QVariant& value) {
  settings_.setValue(key, value);
  settings_.sync();  // the next run reads the file, even after a crash
}

void Store::setSelectedDriveID(const QString& id) {
  selectedDriveID_ = id;
  remember(kSelectedDriveID, id);
  emit selectedDriveIDChanged();
}

void Store::setSelectedDriveIndex(int index) {
  selectedDriveIndex_ = index;
  remember(kSelectedDriveIndex, index);
  emit selectedDriveIndexChanged();
}

void Store::setSelectedDrive(int index) {
  setSelectedDriveIndex(index);
  setSearchText({});
  std::cout << "Set selected drive" << std::endl;
}

void Store::setSelectedAction(const BucketAction& action) {
  selectedAction_ = action;
  emit selectedActionChanged();
}

void Store::setSelectedBucketName(const QString& name) {
  selectedBucketName_ = name;
  remember(kSelectedBucketName, name);
  emit selectedBucketNameChanged();
}

void Store::setDriveChooserLabel(const QString& label) {
  if (label == driveChooserLabel_) return;
  driveChooserLabel_ = label;
  emit driveChooserLabelChanged();
}

#define FM_STORE_SETTER(Type, setter, field, signal) \
  void Store::setter(Type value) {                   \
    if (field == value) return;                      \
    field = value;                                   \
    emit signal();                                   \
  }
FM_STORE_SETTER(bool, setShowOAuth, showOAuth_, showOAuthChanged)
FM_STORE_SETTER(bool, setShowPrompt, showPrompt_, showPromptChanged)
FM_STORE_SETTER(const QString&, setPromptMessage, promptMessage_, promptMessageChanged)
FM_STORE_SETTER(const QString&, setPromptReply, promptReply_, promptReplyChanged)
FM_STORE_SETTER(const QString&, setSearchText, searchText_, searchTextChanged)
#undef FM_STORE_SETTER

void Store::reportProblem(const QString& problem) {
  Logger::shared().error(problem.toStdString());
  driveListProblem_ = problem;
  emit driveListProblemChanged();
}

std::optional<int> Store::findDriveIndex(const QString& driveID) const {
  for (int i = 0; i < drives_.size(); ++i) {
    if (drives_[i]->stableIdText() == driveID || drives_[i]->id() == driveID) return i;
  }
  return std::nullopt;
}

Drive* Store::findDrive(const QString& driveID) const {
  std::optional<int> at = findDriveIndex(driveID);
  return at ? drives_[*at] : nullptr;
}

Drive* Store::selectedDrive() const {
  if (drives_.isEmpty()) return nullptr;
  if (selectedDriveIndex_ >= 0 && selectedDriveIndex_ < drives_.size()) return drives_[selectedDriveIndex_];
  return drives_.first();
}

QString Store::driveTypes() const {
  QStringList types;
  for (const Drive* drive : drives_) {
    if (!types.contains(drive->type().typeName())) types.append(drive->type().typeName());
  }
  return types.join(',');
}

bool Store::saveFavorites() {
  fm::DriveListLock lock(AppFolders::favoritesFile().string());
  if (!lock.ok()) {
    reportProblem(QString::fromStdString("The drive list cannot be locked: " + lock.error()));
    return false;
  }
  return saveLocked();
}

bool Store::saveLocked() {
  const fs::path file = AppFolders::favoritesFile();
  if (listUnusable_) {
    // The damaged list could not be set aside: writing would replace the user's drives.
    return false;
  }
  json list = json::array();
  for (const Drive* drive : drives_) list.push_back(drive->driveJSON());
  for (const json& record : keptRecords_) list.push_back(record);
  std::string error;
  if (!fm::write_drive_list(file.string(), list, error)) {
    const QString url = QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
    reportProblem("Failed to write favorites to " + url + ": " + QString::fromStdString(error));
    return false;
  }
  return true;
}

json Store::loadFavorites() {
  if (std::optional<json> value = tryLoadJSON(AppFolders::favoritesFile(), true)) return *value;
  for (const fs::path& legacy : legacyLists()) {
    std::optional<json> value = tryLoadJSON(legacy, false);
    if (!value) continue;
    if (value->is_array()) {
      std::error_code ec;
      if (fs::exists(AppFolders::favoritesFile(), ec)) {
        ec = std::make_error_code(std::errc::file_exists);
      } else {
        fs::rename(legacy, AppFolders::favoritesFile(), ec);
      }
      if (ec) Logger::shared().error("Failed to migrate favorites from " + legacy.string() + ": " + ec.message());
    }
    return *value;
  }
  return json::object();
}

std::optional<json> Store::tryLoadJSON(const fs::path& file, bool setAside) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    Logger::shared().debug("No favorites file exists at " + file.string());
    return std::nullopt;
  }
  std::string failure;
  std::optional<json> value;
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    failure = "could not read from file";
  } else {
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_object())) {
      failure = "could not parse JSON";
    } else if (setAside && !parsed.is_array()) {
      // The drive list is a list: anything else would be written over with an empty one.
      failure = "could not parse JSON";
      Logger::shared().warning("Favorites file exists at " + file.string() + ", but is not a list of drives");
    } else {
      value = std::move(parsed);
    }
  }
  if (value) return value;
  Logger::shared().warning("Favorites file exists at " + file.string() + ", but " + failure);
  if (!setAside) return std::nullopt;
  in.close();
  std::string keptAs, error;
  if (fm::set_aside_drive_list(file.string(), keptAs, error)) {
    reportProblem(QString::fromStdString("The drive list " + file.string() + " " + failure +
                                         "; it has been kept as " + keptAs + " and a new list is started."));
  } else {
    listUnusable_ = true;
    reportProblem(QString::fromStdString("The drive list " + file.string() + " " + failure +
                                         " and could not be set aside (" + error +
                                         "); it is left as it is and changes are not saved."));
  }
  return std::nullopt;
}

}  // namespace ferrymount
