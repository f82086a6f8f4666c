// Where the application keeps its files: one set of places the whole application uses, built on
// platform/folders.h (which the engine uses too).
#pragma once

#include <QString>

#include <filesystem>

namespace ferrymount::AppFolders {

inline constexpr char appName[] = "Ferrymount";

std::filesystem::path applicationSupportDirectory();  // the application's own data folder
std::filesystem::path favoritesFile();                // the drive list, favorites.json
std::filesystem::path logsDirectory();
std::filesystem::path fileProviderLogsDirectory();    // the File Provider extension's logs
std::filesystem::path storageDirectory();             // where the File Provider domain shows drives
QString updateFeed();

// Where an item of a drive shows on this computer: the drive's folder under storageDirectory()
// and the item's path below it ("/" or "//" is the drive's folder itself). Empty when the name or
// the path would lead out of the drive's folder.
QString driveItemPath(const QString& driveName, const QString& path);

// Creates the application's data folder (0700) with its parents; false when it cannot be made.
bool setupApplicationSupport();

}  // namespace ferrymount::AppFolders
