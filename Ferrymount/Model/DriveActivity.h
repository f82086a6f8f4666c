// One entry of the recent-activity list: a download, an upload or a folder refresh of one drive,
// made from one activity message of an engine ("download:/a/b.txt:17", "listing:/c/:18", ...).
// Entries are shared: the list and its views hold the same objects, and the time and progress of
// an entry change in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace ferrymount {

class DriveActivity {
 public:
  // None for a message of fewer than two fields (fields are split at every ":", empty ones kept).
  static std::shared_ptr<DriveActivity> fromMessage(const std::string& message);

  std::string path;
  std::string operation;
  std::optional<std::string> connectionName;
  // The third field: the id of the engine request behind the work. Every message of one transfer
  // carries the same one, which is how a progress or completion message finds its transfer.
  std::string messageId;
  double progress = 0;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();

  // The row's title: the last component of the path (trailing "/" ignored); a drive's root
  // folder ("//") is titled with the drive's name.
  std::string name() const;
  // "Downloading", "Downloaded", "Uploading", "Uploaded" or "Refreshed". A transfer that has
  // reached its end reads as done.
  std::string activityDescription() const;
  // A download or upload still under way: the list shows its bar and spinner.
  bool isRunning() const { return (operation == "download" || operation == "upload") && progress < 1; }
  // True for the forms that report on a transfer rather than begin one ("download_progress",
  // "upload_complete", ...); `kind` is then "download" or "upload".
  bool reportsOn(std::string* kind) const;

  // Same item, same description, same connection.
  friend bool operator==(const DriveActivity& a, const DriveActivity& b) {
    return a.path == b.path && a.activityDescription() == b.activityDescription() &&
           a.connectionName == b.connectionName;
  }
  // Over what equality compares: the path, the description and the connection name.
  std::size_t hash() const;

  // Entries in order of time, then title, connection name ("" for none) and progress.
  using ComparisonKey = std::tuple<std::chrono::system_clock::time_point, std::string, std::string, double>;
  ComparisonKey comparisonKey() const { return {timestamp, name(), connectionName.value_or(""), progress}; }
  friend bool operator<(const DriveActivity& a, const DriveActivity& b) { return a.comparisonKey() < b.comparisonKey(); }
};

}  // namespace ferrymount

template <>
struct std::hash<ferrymount::DriveActivity> {
  std::size_t operator()(const ferrymount::DriveActivity& activity) const { return activity.hash(); }
};
