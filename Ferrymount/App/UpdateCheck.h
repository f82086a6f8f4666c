// The update check: fetch the update feed from the address in the settings
// ("service.maker.update_feed"), find the newest version it lists and say what was found. It never
// downloads or runs anything.
//
// The feed is XML: each <item> names one release, with its version either as the text of a child
// element whose local name is "version" or as an attribute of that local name on any element
// inside the item (any namespace prefix), and its title in <title>.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

namespace ferrymount::app {

// The five query items the feed request carries, in their order.
struct UpdateQuery {
  QString driveTypes;  // "c": the distinct engine type ids of the configured drives joined with ","
  QString os;
  QString osVersion;            // major.minor.patch
  std::optional<QString> arch;  // uname's machine name; an item without a value when absent
  std::optional<QString> version;
};

// The system's values for everything but the drive types.
UpdateQuery currentUpdateQuery(const QString& driveTypes);
// The machine name that uname reports; absent when it is not valid UTF-8.
std::optional<QString> machineArchitecture();
// The feed address with the query replacing whatever query it had.
QUrl updateFeedUrl(const QUrl& feed, const UpdateQuery& query);

// Compares dotted versions part by part ("1.10" > "1.9"; a missing part counts as 0; a part's
// leading digits compare as numbers, the rest as text). Negative, 0 or positive.
int compareVersions(const QString& a, const QString& b);

struct FeedRelease {
  QString version;
  QString title;
};
// The newest release the feed lists; none (with `error` set) when the feed cannot be read or lists
// no version.
std::optional<FeedRelease> newestRelease(const QByteArray& feed, QString* error);

struct UpdateResult {
  enum class Kind { upToDate, available, failed };
  Kind kind = Kind::failed;
  QString latestVersion;  // what the feed offers (empty when the check failed)
  QString message;        // what the user is told
  QDateTime checkedAt;
};

class UpdateChecker : public QObject {
  Q_OBJECT
 public:
  explicit UpdateChecker(QString currentVersion, QObject* parent = nullptr);
  ~UpdateChecker() override;

  void setFeedUrl(const QUrl& url);
  QUrl feedUrl() const { return feedUrl_; }
  // Fetches the feed; finished() follows, once, whatever happens. A check while one runs is
  // folded into it.
  void checkInBackground();
  bool checking() const { return checking_; }
  const std::optional<UpdateResult>& lastResult() const { return last_; }
  const QString& currentVersion() const { return currentVersion_; }

 signals:
  void started();
  void finished(const ferrymount::app::UpdateResult& result);

 private:
  void finish(UpdateResult result);

  QString currentVersion_;
  QUrl feedUrl_;
  QNetworkAccessManager* network_ = nullptr;
  bool checking_ = false;
  std::optional<UpdateResult> last_;
};

}  // namespace ferrymount::app
