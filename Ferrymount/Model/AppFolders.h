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

// Creates the application's data folder (0700) with its parents; false when it cannot be made.
bool setupApplicationSupport();

}  // namespace ferrymount::AppFolders
