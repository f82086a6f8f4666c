// Where Ferrymount keeps its files on Linux. This module is the only place that builds these
// paths; every process (engine, application, extension, service host) asks it.
//
//   application support   ${XDG_DATA_HOME:-~/.local/share}/Ferrymount      FERRYMOUNT_DATA_DIR
//   logs                  ${XDG_STATE_HOME:-~/.local/state}/Ferrymount/Logs FERRYMOUNT_LOG_DIR
//   caches                ${XDG_CACHE_HOME:-~/.cache}                      FERRYMOUNT_CACHE_DIR
//   settings              ${XDG_CONFIG_HOME:-~/.config}/Ferrymount         FERRYMOUNT_CONFIG_DIR
//   extension container   <application support>/FileProvider               FERRYMOUNT_EXTENSION_DIR
//   File Provider domain  ~/Ferrymount                                     FERRYMOUNT_DOMAIN_DIR
//   command-line mounts   ~/Ferrymount Volumes/<name>                      FERRYMOUNT_VOLUMES_DIR
//   runtime (sockets)     ${XDG_RUNTIME_DIR}/ferrymount, else /tmp/ferrymount-<uid>, mode 0700
//                                                                          FERRYMOUNT_RUNTIME_DIR
// The FERRYMOUNT_* variables override a folder outright (tests point them at temporary folders).
#pragma once

#include <filesystem>
#include <string>

namespace fm::folders {

// An environment variable's value; null when it is unset or empty.
const char* nonempty_env(const char* name);

std::filesystem::path home();
std::filesystem::path application_support();  // "~/Library/Application Support/Ferrymount"
std::filesystem::path logs();                 // "~/Library/Logs/Ferrymount"
std::filesystem::path caches();               // "~/Library/Caches"
std::filesystem::path application_caches();   // "~/Library/Caches/Ferrymount"
std::filesystem::path config();               // settings file folder (no macOS counterpart)
std::filesystem::path extension_container();  // the extension's own container
std::filesystem::path domain_mount();         // the File Provider domain ("~/Library/CloudStorage/...")
std::filesystem::path volumes();              // parent of command-line mounts ("/Volumes")
std::filesystem::path volume(const std::string& name);  // "/Volumes/<name>"
std::filesystem::path runtime();              // private folder of sockets, created 0700 and checked

// Maps a path written the macOS way ("~/Library/Application Support/Ferrymount/x",
// "/Library/Logs/Ferrymount/" under HOME, "~/Library/Caches/x",
// "~/Library/CloudStorage/Ferrymount/x", the extension's container
// "~/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data/x", "/Volumes/x") to its
// Linux place; other paths come back unchanged.
std::filesystem::path map_macos_path(const std::string& path);

// Creates a folder and its parents with the given mode (existing ones keep theirs).
// Returns false and sets errno on failure.
bool ensure_dir(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace fm::folders
