#include "Ferrymount/Model/DriveActivity.h"

#include <vector>

#include "Ferrymount/Logger.h"

namespace ferrymount {

std::shared_ptr<DriveActivity> DriveActivity::fromMessage(const std::string& message) {
  Logger::shared().debug("DriveActivity: " + message);
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const auto colon = message.find(':', from);
    fields.push_back(message.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  if (fields.size() < 2) return nullptr;
  auto entry = std::make_shared<DriveActivity>();
  entry->operation = fields[0];
  entry->path = fields[1];
  if (fields.size() > 3) entry->connectionName = fields[3];
  return entry;
}

std::string DriveActivity::activityDescription() const {
  if (operation == "download") return "Downloading";
  if (operation.find("download_complete") != std::string::npos) return "Downloaded";
  if (operation == "upload" && progress < 1) return "Uploading";
  if (operation.find("upload") != std::string::npos) return "Uploaded";
  return "Refreshed";
}

}  // namespace ferrymount
