// The kinds of drive the user can create, and the list of an S3 bucket's settings panes.
#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <vector>

namespace ferrymount {

// One of the fifteen kinds of drive the application offers. Its display name is its identity in
// lists; its engine type id is what the drive record stores and what selects the engine's backend.
// The engine serves further types (records of those are left to the command line).
class DriveType {
 public:
  enum Kind {
    s3, b2, box, dropbox, e2, gcloud, gdrive, nextcloud, onedrive, onedrivebusiness, ftp, sftp,
    sharepoint, wasabi, webdav
  };

  constexpr DriveType(Kind kind) : kind_(kind) {}  // NOLINT: a kind is a drive type

  // The fifteen kinds in their fixed order (the order of the add-connection list).
  static const std::array<DriveType, 15>& allCases();
  // The kind whose display name is exactly the text (case and blanks count).
  static std::optional<DriveType> fromRawValue(const QString& displayName);
  // The first kind, in allCases() order, whose engine type id is exactly the text.
  static std::optional<DriveType> fromTypeName(const QString& typeName);

  Kind kind() const { return kind_; }
  QString rawValue() const;    // display name, e.g. "SFTP (SSH)"
  QString typeName() const;    // engine type id, e.g. "sftp"
  QString typeServer() const;  // the server a new drive of the kind starts with; may be empty
  QString id() const { return rawValue(); }

  friend bool operator==(DriveType a, DriveType b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

inline size_t qHash(DriveType type, size_t seed = 0) { return ::qHash(static_cast<int>(type.kind()), seed); }

// One entry of the bucket settings list: a title and the pane to show, named by the pane's
// identifier (the bucket window maps it to its widget). Entries are equal when their ids are.
struct BucketAction {
  BucketAction(QString name, double height, QString pane);

  QUuid id;
  QString name;
  double height;
  QString pane;
  bool dirty = false;

  friend bool operator==(const BucketAction& a, const BucketAction& b) { return a.id == b.id; }
};

// The eleven settings panes of an S3 bucket, built once per run (their ids stay the same for the
// whole run).
const std::vector<BucketAction>& s3Actions();

}  // namespace ferrymount
