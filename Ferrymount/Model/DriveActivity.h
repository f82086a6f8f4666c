// One entry of the recent-activity list: a download, an upload or a folder refresh of one drive,
// made from one activity message of an engine ("download:/a/b.txt:17", "listing:/c/:18", ...).
// Entries are shared: the list and its views hold the same objects, and the time and progress of
// an entry change in place.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ferrymount {

class DriveActivity {
 public:
  // None for a message of fewer than two fields (fields are split at every ":", empty ones kept).
  static std::shared_ptr<DriveActivity> fromMessage(const std::string& message);

  std::string path;
  std::string operation;
  std::optional<std::string> connectionName;
  double progress = 0;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();

  // "Downloading", "Downloaded", "Uploading", "Uploaded" or "Refreshed".
  std::string activityDescription() const;

  // Same item, same description, same connection.
  friend bool operator==(const DriveActivity& a, const DriveActivity& b) {
    return a.path == b.path && a.activityDescription() == b.activityDescription() &&
           a.connectionName == b.connectionName;
  }
};

}  // namespace ferrymount
