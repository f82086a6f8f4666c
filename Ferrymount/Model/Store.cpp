#include "Ferrymount/Model/Store.h"

#include <QPointer>
#include <algorithm>

#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Ferrymount/Logger.h"
#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/KeyChain.h"
#include "drivelist/DriveList.h"
#include "platform/folders.h"

namespace ferrymount {

namespace {

// The bucket settings problem with one more setting that could not be read: settings that failed
// for the same reason share one line ("The logging, CORS could not be read: Access Denied").
QString withUnreadSetting(const QString& problem, const QString& title, const QString& why) {
  QStringList lines = problem.isEmpty() ? QStringList() : problem.split('\n');
  const QString tail = QStringLiteral(" could not be read: ") + why;
  for (QString& line : lines) {
    if (!line.endsWith(tail) || !line.startsWith(QLatin1String("The "))) continue;
    const QString titles = line.mid(4, line.size() - 4 - tail.size());
    if (!titles.split(QLatin1String(", ")).contains(title)) line = "The " + titles + ", " + title + tail;
    return lines.join('\n');
  }
  lines.append("The " + title + tail);
  return lines.join('\n');
}

}  // namespace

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

struct Store::Channel {
  std::mutex mutex;
  Store* store = nullptr;
  // The newest search; read by the engine's threads to end older searches at their next page.
  std::atomic<quint64> generation{0};

  // Runs `work` on the main thread, unless the store has gone by then.
  void post(std::function<void(Store&)> work) {
    std::lock_guard lock(mutex);
    if (!store) return;
    Store* target = store;
    QMetaObject::invokeMethod(target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
  }
};

Store::Store(QObject* parent)
    : QObject(parent),
      channel_(std::make_shared<Channel>()),
      bucketService_(engineBucketService()),
      settings_(settingsFile(), QSettings::IniFormat),
      selectedAction_(s3Actions().front()) {
  channel_->store = this;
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
  // The bucket shown last time, in the drive shown last time: it is shown again until a fetch
  // of that drive's buckets finds it gone.
  if (!selectedBucketName_.isEmpty()) {
    if (const Drive* drive = selectedDrive()) {
      selectedBucket_ = Bucket{selectedBucketName_, {}, drive->stableIdText()};
      selectedBucket_.keepCleanCopy();
    }
    windowTitle_ = selectedBucketName_;
  }
  newDrive_->setDirty(true);
  newDrive_->setNew(true);
}

Store::~Store() {
  std::lock_guard lock(channel_->mutex);
  channel_->store = nullptr;
}

void Store::setDrives(const QList<Drive*>& drives) {
  for (Drive* drive : drives) {
    if (!drive->parent()) drive->setParent(this);
  }
  // A listed drive that leaves the list is deleted by whoever removed it: the editor is left with
  // a blank drive instead of the removed one.
  const bool editedDriveLeaves = drives_.contains(editingDrive_) && !drives.contains(editingDrive_);
  drives_ = drives;
  if (editedDriveLeaves) setEditingDrive(new Drive(DriveType::s3, this));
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

FM_STORE_SETTER(bool, setSearching, searching_, searchingChanged)
FM_STORE_SETTER(const QString&, setSearchSelection, searchSelection_, searchSelectionChanged)
FM_STORE_SETTER(const QString&, setWindowTitle, windowTitle_, windowTitleChanged)
FM_STORE_SETTER(const QString&, setWindowSubtitle, windowSubtitle_, windowSubtitleChanged)
#undef FM_STORE_SETTER

QString Store::promptValue(const QString& message) {
  // A failure text often has a colon, and so may a key file's path.
  qsizetype pos = 0;
  for (int field = 0; field < 2; ++field) {
    while (pos < message.size() && message[pos] == ':') ++pos;
    while (pos < message.size() && message[pos] != ':') ++pos;
  }
  qsizetype end = message.size();
  while (pos < end && message[pos] == ':') ++pos;
  while (end > pos && message[end - 1] == ':') --end;
  return message.mid(pos, end - pos);
}

void Store::setSearchText(const QString& value) {
  searchText_ = value;
  emit searchTextChanged();
  startSearch();
}

void Store::setSearchResults(const QList<SearchResult>& results) {
  searchResults_ = results;
  emit searchResultsChanged();
  showSearchCount();
}

void Store::setSearchFailure(const QString& failure) {
  if (failure == searchFailure_) return;
  searchFailure_ = failure;
  emit searchFailureChanged();
  if (!failure.isEmpty()) setWindowSubtitle(tr("Search failed: %1").arg(failure));
}

void Store::showSearchCount() {
  // A cleared search leaves the last count; a failed one keeps saying that it failed.
  if (searchText_.isEmpty() || !searchFailure_.isEmpty()) return;
  setWindowSubtitle(tr("Found %1 results").arg(searchResults_.size()));
}

Store::SearchScope Store::searchScope() const {
  SearchScope scope;
  scope.drive =
      selectedDriveIndex_ >= 0 && selectedDriveIndex_ < drives_.size() ? drives_[selectedDriveIndex_] : nullptr;
  if (!scope.drive) return scope;
  // A drive bound to one bucket is searched from its top. Any other drive holds buckets at its
  // top, above which there is nothing to search: the selected bucket of that drive is searched.
  if (scope.drive->remotePath().isEmpty() && selectedBucket_.domain == scope.drive->stableIdText()) {
    scope.bucket = selectedBucket_.name;
  }
  const DriveType::Kind kind = scope.drive->type().kind();
  const bool holdsBuckets =
      kind == DriveType::s3 || kind == DriveType::wasabi || kind == DriveType::e2 || kind == DriveType::b2;
  scope.needsBucket = holdsBuckets && scope.drive->remotePath().isEmpty() && scope.bucket.isEmpty();
  return scope;
}

void Store::startSearch() {
  const quint64 generation = ++searchGeneration_;
  channel_->generation.store(generation);
  setSearchFailure({});
  if (searchText_.isEmpty()) {
    setWindowTitle(selectedBucket_.name);
    setSearchResults({});
    setSearchSelection({});
    setSearching(false);
    return;
  }
  setSearchResults({});
  const SearchScope scope = searchScope();
  Drive* drive = scope.drive;
  if (!drive) {
    setSearching(false);
    setSearchFailure(tr("There is no drive to search"));
    return;
  }
  const QString bucket = scope.bucket;
  // Above an object store's buckets there is nothing to search: the user is told, nothing is sent.
  if (scope.needsBucket) {
    setSearching(false);
    setSearchFailure(tr("%1 holds several buckets: choose one in the main window to search it").arg(drive->name()));
    return;
  }
  setSearching(true);
  std::shared_ptr<Channel> channel = channel_;
  bucketService_->searchBucket(
      drive->stableIdText(), bucket, searchText_,
      [channel, generation](const std::string& text, const std::optional<QString>& failure) {
        SearchPage page = failure ? SearchPage{} : parseSearchPage(text);
        if (failure) page.failure = failure;
        // Pages of a search the user has moved on from are dropped, and the search ends.
        const bool current = channel->generation.load() == generation;
        channel->post([generation, page](Store& store) {
          if (store.searchGeneration_ != generation) return;
          store.setSearching(false);
          if (!page.results.isEmpty()) store.setSearchResults(store.searchResults_ + page.results);
          if (page.failure) store.setSearchFailure(*page.failure);
        });
        return current && page.more;
      },
      [channel, generation] { return channel->generation.load() == generation; });
}

void Store::setSelectedBucket(const Bucket& bucket) {
  selectedBucket_ = bucket;
  if (!selectedBucket_.cleanBucket) selectedBucket_.keepCleanCopy();
  setSelectedBucketName(bucket.name);
  emit selectedBucketChanged();
  setWindowTitle(bucket.name);
  if (!searchText_.isEmpty()) setSearchText({});
}

void Store::editSelectedBucket(const std::function<void(Bucket&)>& edit) {
  edit(selectedBucket_);
  selectedBucket_.trackEdits();
  emit bucketSettingsChanged();
}

void Store::revertSelectedBucket() {
  Bucket reverted = selectedBucket_.cleanBucket ? selectedBucket_.cleanBucket->copy() : selectedBucket_.copy();
  reverted.keepCleanCopy();
  reverted.trackEdits();
  selectedBucket_ = reverted;
  emit bucketSettingsChanged();
}

void Store::loadBucketSettings(std::function<void(BucketSetting, const QString&)> done) {
  const Drive* drive = selectedDrive();
  if (!drive || drive->type() != DriveType::s3) return;
  if (!bucketSettingsProblem_.isEmpty()) {
    bucketSettingsProblem_.clear();
    emit bucketSettingsProblemChanged();
  }
  const Bucket asked = selectedBucket_;
  std::shared_ptr<Channel> channel = channel_;
  for (BucketSetting setting : kBucketSettings) {
    bucketService_->bucketCommand(
        asked.domain, readRequest(setting, asked),
        [channel, setting, asked, done](const std::string& reply, const std::optional<QString>& failure) {
          channel->post([setting, asked, done, reply, failure](Store& store) {
            std::optional<QString> why;
            if (store.selectedBucket_.sameBucket(asked)) {
              why = readReply(setting, store.selectedBucket_, reply, failure);
              // What the service holds replaces what was shown: only the edits that still differ
              // from it wait to be applied.
              if (!why) store.selectedBucket_.trackEdits();
              if (why) {
                store.bucketSettingsProblem_ = withUnreadSetting(store.bucketSettingsProblem_, settingTitle(setting), *why);
                emit store.bucketSettingsProblemChanged();
              }
              emit store.bucketSettingsChanged();
              if (setting == BucketSetting::region && !why) store.setWindowSubtitle(store.selectedBucket_.friendlyRegion());
            } else {
              why = tr("Another bucket was selected meanwhile");
            }
            if (done) done(setting, why.value_or(QString()));
          });
        });
  }
}

void Store::applyChanges(std::function<void(const ApplyResult&)> done, bool keepRefused) {
  using namespace std::chrono_literals;
  const QList<SetCommand> commands = setCommands(selectedBucket_);
  if (commands.isEmpty()) {
    // Nothing to send still answers, so a caller that waits for the answer is not left waiting.
    QTimer::singleShot(10ms, this, [done] {
      if (done) done({});
    });
    return;
  }
  const Bucket sent = selectedBucket_.copy();
  std::shared_ptr<Channel> channel = channel_;
  for (const SetCommand& command : commands) {
    // The reply, or the end of the wait for it, whichever comes first, ends the command; the
    // other is dropped. Both run on the main thread.
    auto ended = std::make_shared<bool>(false);
    auto end = [this, change = command.change, sent, done, ended, keepRefused](const std::optional<QString>& why) {
      if (*ended) return;
      *ended = true;
      QTimer::singleShot(10ms, this, [this, change, sent, done, why, keepRefused] {
        if (selectedBucket_.sameBucket(sent)) {
          if (!why) {
            selectedBucket_.applied(change, sent);
          } else if (!keepRefused) {
            selectedBucket_.refused(change);
          }
          emit bucketSettingsChanged();
        }
        if (done) done({change, why.value_or(QString())});
      });
    };
    // A document that cannot be sent as it stands is refused here, with why.
    if (!command.refusal.isEmpty()) {
      end(command.refusal);
      continue;
    }
    // An engine that takes a request and never answers must not leave the change pending.
    QTimer::singleShot(applyTimeout_, this, [end] { end(tr("The drive's engine did not answer in time")); });
    bucketService_->bucketCommand(
        sent.domain, command.request,
        [channel, end](const std::string& reply, const std::optional<QString>& failure) {
          channel->post([end, why = applyFailure(reply, failure)](Store&) { end(why); });
        });
  }
}

void Store::setBucketService(std::shared_ptr<BucketService> service) { bucketService_ = std::move(service); }

void Store::fetchBuckets(std::function<void(const QString& failure)> done) {
  using namespace std::chrono_literals;
  if (drives_.isEmpty()) return;
  QTimer::singleShot(200ms, this, [this, done] {
    const auto selected = [this]() -> Drive* {
      return selectedDriveIndex_ >= 0 && selectedDriveIndex_ < drives_.size() ? drives_[selectedDriveIndex_] : nullptr;
    };
    Drive* drive = selected();
    if (!drive) {
      if (done) done(tr("No drive is selected"));
      return;
    }
    if (!drive->remotePath().isEmpty()) {
      drive->setBuckets({Bucket{drive->remotePath(), QDateTime::currentDateTimeUtc(), drive->stableIdText()}});
      QTimer::singleShot(10ms, this, [selected, this, done] {
        // The selection may have moved on meanwhile: the drive selected now is the one shown.
        // The bucket already shown stays as it is, with its settings and the edits not applied yet.
        if (Drive* now = selected(); now && !now->buckets().isEmpty() && !selectedBucket_.sameBucket(now->buckets().first())) {
          setSelectedBucket(now->buckets().first());
        }
        if (done) done({});
      });
      return;
    }
    QPointer<Drive> asked = drive;
    std::shared_ptr<Channel> channel = channel_;
    bucketService_->getBuckets(drive->stableIdText(), [channel, asked, done](const std::string& reply,
                                                                            const std::optional<QString>& failure) {
      channel->post([asked, done, reply, failure](Store& store) { store.receiveBuckets(asked, reply, failure, done); });
    });
  });
}

void Store::receiveBuckets(Drive* drive, const std::string& reply, const std::optional<QString>& failure,
                           const std::function<void(const QString&)>& done) {
  using namespace std::chrono_literals;
  std::optional<QList<Bucket>> buckets;
  QString why;
  if (!drive) {
    why = tr("The drive was removed");
  } else if (failure) {
    why = *failure;
  } else if (!(buckets = parseBucketList(reply, drive->stableIdText()))) {
    why = tr("The drive's engine could not list them");
  }
  if (!buckets) {
    setWindowSubtitle(tr("The buckets could not be listed: %1").arg(why));
    if (done) done(why);
    return;
  }
  // The list goes to the drive that was asked, whichever is selected now.
  drive->setBuckets(*buckets);
  std::cout << "updated buckets" << std::endl;
  // A bucket that is not the selected drive's (another drive's, or one that has gone) gives way
  // to the drive's first.
  if (drive == selectedDrive() && !buckets->isEmpty() && !buckets->contains(selectedBucket_)) {
    setSelectedBucket(buckets->first());
  } else if (const qsizetype at = buckets->indexOf(selectedBucket_);
             at >= 0 && selectedBucket_.domain == drive->stableIdText() && selectedBucket_.ctime != (*buckets)[at].ctime) {
    // The bucket stays selected, with its edits; it takes the date the listing gives it (one
    // remembered from the last run has none until now).
    selectedBucket_.ctime = (*buckets)[at].ctime;
    if (selectedBucket_.cleanBucket) selectedBucket_.cleanBucket->ctime = selectedBucket_.ctime;
    emit bucketSettingsChanged();
  }
  QTimer::singleShot(10ms, this, [done] {
    if (done) done({});
  });
}

void Store::reportProblem(const QString& problem) {
  writeProblem_ = false;
  Logger::shared().error(problem.toStdString());
  driveListProblem_ = problem;
  emit driveListProblemChanged();
}

void Store::clearWriteProblem() {
  if (!writeProblem_) return;
  writeProblem_ = false;
  driveListProblem_.clear();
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

QString Store::freeDriveName(const QString& base) const {
  auto taken = [this](const QString& name) {
    return std::any_of(drives_.begin(), drives_.end(), [&name](const Drive* d) { return d->name() == name; });
  };
  QString name = base;
  for (int n = 1; n <= 15 && taken(name); ++n) name = base + " (" + QString::number(n) + ")";
  return name;
}

namespace {

// The address and user name a listed drive was last stored with: its record keeps them while the
// editor changes the drive itself.
std::pair<QString, QString> storedAccount(const Drive& drive) {
  const json& record = drive.driveJSON();
  const auto text = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
  };
  return {text("host"), text("username")};
}

}  // namespace

QStringList Store::drivesSharingChangedSecret(const Drive& editing, bool writeCredential) const {
  if (!writeCredential || editing.password().isEmpty()) return {};
  QStringList names;
  for (const Drive* other : drives_) {
    if (*other == editing) continue;
    if (other->server() == editing.server() && other->username() == editing.username()) names << other->name();
  }
  if (names.isEmpty()) return {};
  const std::optional<QByteArray> stored = KeyChain::load(editing.username(), editing.server());
  if (!stored || *stored == editing.password().toUtf8()) return {};
  return names;
}

Store::SavedDrive Store::saveEditedDrive(Drive& editing, bool writeCredential) {
  SavedDrive result;
  QList<Drive*> drives = drives_;
  const std::optional<int> at = findDriveIndex(editing.id());
  if (writeCredential && !editing.password().isEmpty()) {
    KeyChain::save(editing.username(), editing.server(), editing.password().toUtf8());
  } else if (at) {
    const auto [server, user] = storedAccount(*drives.at(*at));
    if ((server != editing.server() || user != editing.username()) && !server.isEmpty() && !user.isEmpty()) {
      if (std::optional<QByteArray> secret = KeyChain::load(user, server)) {
        KeyChain::save(editing.username(), editing.server(), *secret);
      }
    }
  }
  if (!at) {
    editing.setName(freeDriveName(editing.name()));
    // A new drive's id is computed from what it holds now, even when it had one.
    editing.setDirty(true);
    editing.generateID();
    editing.setDirty(false);
    editing.setStatusMessage(QStringLiteral("Connecting..."));
    result.drive = new Drive(editing, this);
    drives.append(result.drive);
  } else {
    Drive* old = drives.at(*at);
    result.previousID = old->id();
    editing.generateID();
    editing.setStatusMessage(QStringLiteral("Connecting..."));
    editing.setDirty(false);
    editing.setNew(false);
    result.drive = new Drive(editing, this);
    drives[*at] = result.drive;
    if (editingDrive_ == old) setEditingDrive(result.drive);
    if (old->parent() == this) old->deleteLater();
  }
  setDrives(drives);
  if (!saveFavorites()) Logger::shared().error("The edited drive could not be saved to the drive list");
  return result;
}

bool Store::saveFavorites() {
  fm::DriveListLock lock(AppFolders::favoritesFile().string());
  if (!lock.ok()) {
    reportProblem(QString::fromStdString("The drive list cannot be locked: " + lock.error()));
    writeProblem_ = true;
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
    writeProblem_ = true;
    return false;
  }
  // The list is written: a problem of an earlier write is gone with it.
  clearWriteProblem();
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

void Store::insertActivity(qsizetype at, std::shared_ptr<DriveActivity> entry) {
  activity_.insert(std::clamp<qsizetype>(at, 0, activity_.size()), std::move(entry));
  emit activityChanged();
}

}  // namespace ferrymount
