/*
 * A QObject holding one drive's connection settings, mirrored in a JSON record (driveJSON_) that
 * is saved and read by the engine. fromRecord builds a drive from a record and the copy
 * constructor clones one; rebuildRecord writes the fields back into the record. generateID derives
 * the id from a SHA-256 of the connection fields when the drive is dirty or has none. The setters
 * emit changed(), and assignObserved marks the drive dirty when it replaces a non-empty value.
 */
#include "Ferrymount/Model/Drive.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include "Ferrymount/Model/KeyChain.h"
#include "drivelist/DriveList.h"

namespace ferrymount {

namespace {

using nlohmann::json;

// A key's text: a string as it is, a number as its decimal text, true and false as words;
// anything else (missing, null, array, object) as "".
QString textOf(const json& record, const char* key) {
  auto it = record.find(key);
  // Booleans are turned into words here, before the record is handed to record_text.
  if (it != record.end() && it->is_boolean()) return it->get<bool>() ? "true" : "false";
  std::string value;
  bool found = false;
  if (fm::record_text(record, key, value, found) && found) return QString::fromStdString(value);
  return {};
}

// A key's value only when it is a JSON string.
std::optional<QString> stringOf(const json& record, const char* key) {
  // Numbers, booleans and nulls give none, so the callers' value_or defaults apply.
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

std::optional<QUuid> parseUuidText(const QString& text) {
  static const QRegularExpression form(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$");
  // Only the bare 8-4-4-4-12 hexadecimal form passes, without braces, before QUuid::fromString
  // parses it.
  if (!form.match(text).hasMatch()) return std::nullopt;
  return QUuid::fromString(text);
}

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

Drive::Drive(QObject* parent) : QObject(parent) {}

Drive::Drive(DriveType type, QObject* parent) : QObject(parent) {
  type_ = type;
  server_ = type.typeServer();
  name_ = type.rawValue();
  // FTP drives start without authentication, all others with a password.
  authMethods_ = type == DriveType::ftp ? "ENC_NONE" : "password";
  id_ = KeyChain::createUniqueID();
  stableId_ = QUuid::createUuid();
}

Drive::Drive(Drive& source, QObject* parent) : QObject(parent) {
  name_ = source.name_;
  id_ = source.id_;
  type_ = source.type_;
  enabled_ = source.enabled_;
  server_ = source.server_;
  username_ = source.username_;
  password_ = source.password_;
  remotePath_ = source.remotePath_;
  region_ = source.region_;
  authMethods_ = source.authMethods_;
  privateKeyFile_ = source.privateKeyFile_;
  port_ = source.port_;
  stableId_ = source.stableId_;
  bucketStorageClasses_ = source.bucketStorageClasses_;

  // Writes the source's fields into the source's own record. For a Nextcloud drive it also sets
  // this copy's remote path from its username.
  source.rebuildRecord(*this);
  // Being dirty forces generateID to recompute, although the id copied from the source is not
  // empty.
  dirty_ = true;
  generateID();
  // The new id and stable id go into the source's record, which then becomes this copy's record.
  source.driveJSON_["id"] = utf8(id_);
  source.driveJSON_["stable_id"] = utf8(stableIdText());
  driveJSON_ = source.driveJSON_;
  // Cleared after generateID, because setId marks the drive dirty again when it replaces the
  // copied id.
  dirty_ = false;
  statusMessage_ = source.statusMessage_;

  if (!username_.isEmpty() && !server_.isEmpty()) {
    // The password is looked up in the key chain only when both username and server are set;
    // otherwise the source's copy is kept.
    if (std::optional<QByteArray> secret = KeyChain::load(username_, server_)) {
      password_ = QString::fromUtf8(*secret);
    }
  }
}

void Drive::rebuildRecord(Drive& copy) {
  // Other keys already in the record are kept; only these fields are overwritten, all as strings.
  if (!driveJSON_.is_object()) driveJSON_ = json::object();
  json& r = driveJSON_;
  r["name"] = utf8(name_);
  r["type"] = utf8(type_.typeName());
  r["enabled"] = utf8(enabled_);
  r["username"] = utf8(username_);
  r["host"] = utf8(server_);
  r["region"] = utf8(region_);
  if (type_ == DriveType::nextcloud) {
    // For Nextcloud the remote path is always derived from the username: user "ann" gives
    // "/remote.php/dav/files/ann/".
    copy.remotePath_ = "/remote.php/dav/files/" + copy.username_ + "/";
    r["remotePath"] = utf8(copy.remotePath_);
  } else {
    r["remotePath"] = utf8(remotePath_);
  }
  r["authMethods"] = utf8(authMethods_);
  r["private_key_file"] = utf8(privateKeyFile_);
  r["port"] = utf8(port_);
}

Drive* Drive::fromRecord(const json& record, QObject* parent) {
  // Returns nullptr for a non-object, an unknown type, or a missing or malformed stable_id;
  // otherwise the caller gets a new drive parented to parent.
  if (!record.is_object()) return nullptr;
  std::optional<DriveType> type = DriveType::fromTypeName(textOf(record, "type"));
  if (!type) return nullptr;
  std::optional<QString> stableText = stringOf(record, "stable_id");
  std::optional<QUuid> stable = stableText ? parseUuidText(*stableText) : std::nullopt;
  if (!stable) return nullptr;

  auto* drive = new Drive(parent);
  drive->type_ = *type;
  drive->stableId_ = *stable;
  drive->driveJSON_ = record;
  // The engine names its ports after the record's text and the application after the upper-case
  // text: they must agree before the drive starts.
  if (*stableText != drive->stableIdText()) drive->driveJSON_["stable_id"] = utf8(drive->stableIdText());
  drive->authMethods_ = textOf(record, "authMethods");
  drive->enabled_ = stringOf(record, "enabled").value_or("true");
  // The host comes from "host", then "server", then the type's default server.
  drive->server_ = stringOf(record, "host").value_or(stringOf(record, "server").value_or(type->typeServer()));
  drive->name_ = stringOf(record, "name").value_or(type->rawValue());
  drive->remotePath_ = textOf(record, "remotePath");
  drive->port_ = textOf(record, "port");
  drive->privateKeyFile_ = textOf(record, "private_key_file");
  drive->region_ = textOf(record, "region");
  drive->username_ = textOf(record, "username");
  auto classes = record.find("bucketStorageClasses");
  if (classes != record.end() && classes->is_object()) {
    for (const auto& [bucket, value] : classes->items()) {
      // Only string values are kept as storage classes.
      if (value.is_string()) {
        drive->bucketStorageClasses_.insert(QString::fromStdString(bucket),
                                            QString::fromStdString(value.get<std::string>()));
      }
    }
  }
  if (std::optional<QString> id = stringOf(record, "id")) {
    drive->id_ = *id;
  } else {
    // The engine finds a record by its "id": the computed one is written with the next save.
    drive->generateID();
    drive->driveJSON_["id"] = utf8(drive->id_);
  }
  // The fields were assigned directly, not through the setters, so the new drive starts clean.
  drive->dirty_ = false;
  return drive;
}

QString Drive::stableIdText() const { return stableId_.toString(QUuid::WithoutBraces).toUpper(); }

void Drive::generateID() {
  // A clean drive keeps the id it has; a new id is computed only when the drive is dirty or has
  // none.
  if (!dirty_ && !id_.isEmpty()) return;
  const QString text = server_ + "-" + username_ + "-" + remotePath_ + "-" + port_ + "-" + stableIdText();
  const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
  // The first 32 of the 64 hexadecimal digits of the hash.
  setId(QString::fromLatin1(digest.toHex()).left(32));
}

void Drive::assignObserved(QString& field, const QString& value) {
  if (field == value) return;
  // Filling an empty field, as while loading, does not mark the drive dirty; replacing a value
  // does.
  if (!field.isEmpty()) dirty_ = true;
  field = value;
  emit changed();
}

void Drive::setId(const QString& value) { assignObserved(id_, value); }
void Drive::setName(const QString& value) { assignObserved(name_, value); }
void Drive::setServer(const QString& value) { assignObserved(server_, value); }
void Drive::setUsername(const QString& value) { assignObserved(username_, value); }
void Drive::setPassword(const QString& value) { assignObserved(password_, value); }
void Drive::setRemotePath(const QString& value) { assignObserved(remotePath_, value); }
void Drive::setPort(const QString& value) { assignObserved(port_, value); }
void Drive::setRegion(const QString& value) { assignObserved(region_, value); }
void Drive::setAuthMethods(const QString& value) { assignObserved(authMethods_, value); }
void Drive::setPrivateKeyFile(const QString& value) { assignObserved(privateKeyFile_, value); }

namespace {

template <typename T>
bool assign(T& field, const T& value) {
  // Returns whether the field changed, so the setters below emit changed() only on a real change.
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

void Drive::setType(DriveType value) {
  if (assign(type_, value)) emit changed();
}
void Drive::setAccessToken(const QString& value) {
  if (assign(accessToken_, value)) emit changed();
}
void Drive::setStatusMessage(const QString& value) {
  if (assign(statusMessage_, value)) emit changed();
}
// Always emits, with no comparison of the lists.
void Drive::setBuckets(const QList<Bucket>& buckets) {
  buckets_ = buckets;
  emit changed();
}
void Drive::setStarted(bool value) {
  if (assign(started_, value)) emit changed();
}
void Drive::setDirty(bool value) {
  if (assign(dirty_, value)) emit changed();
}
void Drive::setNew(bool value) {
  if (assign(new_, value)) emit changed();
}

void Drive::setDriveJSON(json record) {
  driveJSON_ = std::move(record);
  emit changed();
}

void Drive::setBucketStorageClass(const QString& bucket, const QString& storageClass) {
  // The whole "bucketStorageClasses" object is rebuilt from the map, so the record holds exactly
  // the map's entries.
  bucketStorageClasses_.insert(bucket, storageClass);
  json classes = json::object();
  for (auto it = bucketStorageClasses_.cbegin(); it != bucketStorageClasses_.cend(); ++it) {
    classes[utf8(it.key())] = utf8(it.value());
  }
  if (!driveJSON_.is_object()) driveJSON_ = json::object();
  driveJSON_["bucketStorageClasses"] = std::move(classes);
  emit changed();
}

}  // namespace ferrymount
