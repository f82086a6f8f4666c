// One configured drive of the application: its kind and settings, its two identities (the drive
// id, derived from the connection settings, which starts and stops its engine, and the engine id
// `stableId`, drawn once, which names its engine's ports), its credentials while the application
// runs and the drive record it is stored as in the drive list.
//
// Drives are shared: the list, the windows and the editor hold the same object. Drives are equal
// when their engine ids are. Used on the main thread only.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/Bucket.h"
#include "Ferrymount/Model/DriveType.h"

namespace ferrymount {

class Drive : public QObject {
  Q_OBJECT

 public:
  // A new drive of the kind, with a provisional id (a random upper-case UUID text) until its
  // first generateID(); it has no record keys until it is first copied by a save.
  explicit Drive(DriveType type, QObject* parent = nullptr);
  // The copy a save puts into the list. Rebuilds the source's record from the source's settings
  // and gives the copy a recomputed drive id; the copy loads its password from the keychain when
  // it has a user name and a server.
  explicit Drive(Drive& source, QObject* parent = nullptr);
  // A drive from a drive record; null when the record's "type" names no kind the application
  // offers or its "stable_id" is missing or no UUID text. A lower-case "stable_id" is written back
  // upper-case and a missing "id" is filled in, so that the next save gives the engine a record
  // it finds under the drive id the application starts it with.
  static Drive* fromRecord(const nlohmann::json& record, QObject* parent = nullptr);

  // Recomputes the drive id when the drive is dirty or has none: the first 32 lower-case hex
  // digits of SHA-256 over "server-username-remotePath-port-STABLEID".
  void generateID();
  // Nothing is tried; kept for the editor, which asks before saving.
  QString test_drive() const { return QStringLiteral("success"); }

  // The engine id as the record stores it: upper-case UUID text.
  QString stableIdText() const;

  QString id() const { return id_; }
  void setId(const QString& value);
  QUuid stableId() const { return stableId_; }
  QString name() const { return name_; }
  void setName(const QString& value);
  DriveType type() const { return type_; }
  void setType(DriveType value);
  QString enabled() const { return enabled_; }
  QString server() const { return server_; }
  void setServer(const QString& value);
  QString username() const { return username_; }
  void setUsername(const QString& value);
  QString password() const { return password_; }
  void setPassword(const QString& value);
  QString accessToken() const { return accessToken_; }
  void setAccessToken(const QString& value);
  QString remotePath() const { return remotePath_; }
  void setRemotePath(const QString& value);
  QString port() const { return port_; }
  void setPort(const QString& value);
  QString region() const { return region_; }
  void setRegion(const QString& value);
  QString authMethods() const { return authMethods_; }
  void setAuthMethods(const QString& value);
  QString privateKeyFile() const { return privateKeyFile_; }
  void setPrivateKeyFile(const QString& value);
  const QMap<QString, QString>& bucketStorageClasses() const { return bucketStorageClasses_; }
  // Sets one bucket's default storage class and writes the whole map into the record.
  void setBucketStorageClass(const QString& bucket, const QString& storageClass);
  // The drive's buckets as last fetched (not part of the record).
  const QList<Bucket>& buckets() const { return buckets_; }
  void setBuckets(const QList<Bucket>& buckets);
  QString statusMessage() const { return statusMessage_; }
  void setStatusMessage(const QString& value);
  bool started() const { return started_; }
  void setStarted(bool value);
  bool testedConnection() const { return testedConnection_; }
  bool dirty() const { return dirty_; }
  void setDirty(bool value);
  bool isNew() const { return new_; }
  void setNew(bool value);

  // The drive record (an object); keys the application does not know stay as they were read.
  const nlohmann::json& driveJSON() const { return driveJSON_; }
  void setDriveJSON(nlohmann::json record);

  friend bool operator==(const Drive& a, const Drive& b) { return a.stableId_ == b.stableId_; }

 signals:
  // Any property changed (the windows may refresh their rows).
  void changed();

 private:
  explicit Drive(QObject* parent);
  // The change rule: a connection setting that replaces a non-empty, different value makes the
  // drive dirty.
  void assignObserved(QString& field, const QString& value);
  // Writer steps 1 to 10 on this drive's record; a Nextcloud copy's remote path is set here.
  void rebuildRecord(Drive& copy);

  QString id_;
  QUuid stableId_;
  QString name_;
  DriveType type_ = DriveType::s3;
  QString enabled_ = QStringLiteral("true");
  QString server_;
  QString username_;
  QString password_;
  QString accessToken_;
  QString remotePath_;
  nlohmann::json driveJSON_ = nlohmann::json::object();
  bool started_ = false;
  bool testedConnection_ = false;
  QString port_;
  QString region_;
  bool dirty_ = false;
  bool new_ = false;
  QString authMethods_ = QStringLiteral("password");
  QString privateKeyFile_;
  QMap<QString, QString> bucketStorageClasses_;
  QString statusMessage_;
  QList<Bucket> buckets_;
};

}  // namespace ferrymount
