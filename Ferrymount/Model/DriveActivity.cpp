/*
 * Parses an engine activity message into a shared entry, then derives the entry's row title,
 * description and hash from the parsed fields. The description feeds both equality and hash, so
 * for a plain download or upload both change when progress reaches 1.
 */
#include "Ferrymount/Model/DriveActivity.h"

#include <vector>

#include "Ferrymount/Logger.h"

namespace ferrymount {

std::shared_ptr<DriveActivity> DriveActivity::fromMessage(const std::string& message) {
  Logger::shared().debug("DriveActivity: " + message);
  // Splits at every colon and keeps empty fields, so "listing:/c/:18" gives "listing", "/c/" and
  // "18"; fields past the fourth are ignored.
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const auto colon = message.find(':', from);
    fields.push_back(message.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  // A message without a colon, the empty message included, yields one field and so no entry.
  if (fields.size() < 2) return nullptr;
  auto entry = std::make_shared<DriveActivity>();
  entry->operation = fields[0];
  entry->path = fields[1];
  if (fields.size() > 2) entry->messageId = fields[2];
  if (fields.size() > 3) entry->connectionName = fields[3];
  return entry;
}

std::string DriveActivity::name() const {
  // Trailing slashes are skipped: in "/a/b.txt" the end is 7 and the slash before it is at 2, so
  // the title is "b.txt"; "/c/" gives "c". A path of slashes only counts as the root.
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    if (path.empty()) return {};
    return connectionName ? *connectionName : "/";
  }
  const std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

bool DriveActivity::reportsOn(std::string* kind) const {
  for (const char* k : {"download", "upload"}) {
    const std::string base = k;
    if (operation == base + "_progress" || operation == base + "_complete") {
      // `kind` may be null, and it is written only on a match.
      if (kind) *kind = base;
      return true;
    }
  }
  return false;
}

std::string DriveActivity::activityDescription() const {
  // A download's entry is brought to 1 by its completion message; from then on it is done.
  if (operation == "download") return progress < 1 ? "Downloading" : "Downloaded";
  if (operation.find("download_complete") != std::string::npos) return "Downloaded";
  if (operation == "upload" && progress < 1) return "Uploading";
  if (operation.find("upload") != std::string::npos) return "Uploaded";
  return "Refreshed";
}

std::size_t DriveActivity::hash() const {
  std::size_t seed = 0;
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(path));
  mix(std::hash<std::string>{}(activityDescription()));
  // An absent connection name hashes apart from an empty one, as it compares.
  mix(connectionName ? std::hash<std::string>{}(*connectionName) : 0x5bd1e995U);
  return seed;
}

}  // namespace ferrymount
