// What the windows show of a drive's contents: its buckets and the hits of a bucket search, and
// how both are read from the engine's replies.
#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUuid>

#include "Ferrymount/Model/S3Settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ferrymount {

inline constexpr char kNoPolicySet[] = "No policy set";

// One bucket of a drive: its name, creation time and the engine id of the drive that holds it,
// the settings the bucket panes show and edit, and what tells an edit that is not applied yet.
//
// Copying the value gives the same bucket: the copies share the clean copy and the grant list.
// copy() makes a separate bucket with its own settings (sharing only the grant list) and without
// a clean copy. Buckets are equal when their names are; sameBucket() also asks for the same drive.
struct Bucket {
  Bucket() = default;
  Bucket(QString name_, QDateTime ctime_, QString domain_)
      : name(std::move(name_)), ctime(std::move(ctime_)), domain(std::move(domain_)) {}

  QString name;
  QDateTime ctime;
  QString domain;  // the engine id of the drive the bucket belongs to

  QString region;  // S3 region code; empty until it has been read
  QString encryptionKeyID;
  QList<BucketChanges> bucketChanges;
  std::shared_ptr<Bucket> cleanBucket;  // the settings as the service holds them, as far as known

  bool dirty = false;
  VersioningType versioningEnabled = VersioningType::loading;
  QString bucketPolicy = kNoPolicySet;
  QString cors = kNoPolicySet;
  QString lifecycle = kNoPolicySet;
  QString replication = kNoPolicySet;
  S3User owner;
  std::shared_ptr<S3ACL> ACL = std::make_shared<S3ACL>();
  EncryptionType encryptionEnabled = EncryptionType::loading;
  StorageClassType storageClassType = StorageClassType::standard;
  AccelerationType accelerationEnabled = AccelerationType::loading;
  LoggingType loggingEnabled = LoggingType::loading;
  QString loggingTargetBucket;
  QString loggingTargetPrefix;

  QString id() const { return name; }
  // How read commands address the bucket; set commands use the bare name.
  QString path() const { return "/" + name; }
  QString friendlyRegion() const { return ferrymount::friendlyRegion(region); }
  // (The creation date is shown by the views' formatter: ui::dateTime(ctime, mediumTime).)

  Bucket copy() const;
  // Makes the clean copy a copy() of the bucket as it stands.
  void keepCleanCopy() { cleanBucket = std::make_shared<Bucket>(copy()); }
  // After an edit: every tracked setting that differs from the clean copy waits to be applied,
  // in the order they are applied. Without a clean copy nothing is tracked.
  void trackEdits();
  // A change the service has taken, with the bucket as it was sent: the clean copy takes the sent
  // value of that setting, and the change waits no more unless the bucket was edited since.
  void applied(BucketChanges change, const Bucket& sent);
  // A change the service refused: that setting goes back to the clean copy's value; other
  // settings, a change still on its way among them, stay as they are.
  void refused(BucketChanges change);
  // Whether this bucket and `other` are the same bucket of the same drive.
  bool sameBucket(const Bucket& other) const { return name == other.name && domain == other.domain; }

  friend bool operator==(const Bucket& a, const Bucket& b) { return a.name == b.name; }
};

inline size_t qHash(const Bucket& bucket, size_t seed = 0) { return ::qHash(bucket.name, seed); }

// One hit of a bucket search. Hits are the same item when their path and name, joined, are the
// same text; `id` only tells the rows of a list apart.
struct SearchResult {
  SearchResult(QString path, QString name, QString identifier, QDateTime mtime, std::uint64_t size);

  QUuid id;
  QString path;
  QString name;
  QString identifier;
  QDateTime mtime;
  std::uint64_t size = 0;

  QString key() const { return path + name; }
  friend bool operator==(const SearchResult& a, const SearchResult& b) { return a.key() == b.key(); }
};

inline size_t qHash(const SearchResult& result, size_t seed = 0) { return ::qHash(result.key(), seed); }

// One page of a search reply. A page that is not JSON has no hits and no further pages; a page
// whose "status" is not "success" is a failed search (`failure` says why).
struct SearchPage {
  QList<SearchResult> results;
  bool more = false;
  std::optional<QString> failure;
};
SearchPage parseSearchPage(const std::string& text);

// The drive's buckets from a "getBuckets" reply: null is no bucket; anything but a list (the
// empty reply of a failed listing included) is none. Elements without a text name are skipped.
std::optional<QList<Bucket>> parseBucketList(const std::string& text, const QString& domain);

}  // namespace ferrymount
