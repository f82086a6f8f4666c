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

#include <cstddef>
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
// Private folder of sockets, created 0700 and checked. When the paths of sockets in the chosen
// folder would not fit a socket address, a short folder of this user's own stands in for it:
// <runtime folder or /tmp/ferrymount-<uid>>/r-<digest of the chosen folder's path>.
std::filesystem::path runtime();
// A socket address holds this many bytes of path, its terminating zero included; runtime() leaves
// room for socket names of up to longest_socket_name bytes.
inline constexpr std::size_t socket_path_room = 108;
inline constexpr std::size_t longest_socket_name = 48;

// Maps a path written the macOS way ("~/Library/Application Support/Ferrymount/x",
// "/Library/Logs/Ferrymount/" under HOME, "~/Library/Caches/x",
// "~/Library/CloudStorage/Ferrymount/x", the extension's container
// "~/Library/Containers/com.ferrymount.Ferrymount.FileProvider/Data/x", "/Volumes/x") to its
// Linux place; other paths come back unchanged.
std::filesystem::path map_macos_path(const std::string& path);

// Takes the lock file at `path` (created 0600 when missing) for this process: its descriptor, or
// -1 with errno set (EWOULDBLOCK: another process holds it). A lock file that its owner removed
// while this process waited to take it is never taken: the lock is on the file the path names.
int take_lock(const std::filesystem::path& path);
// Removes the sockets of the runtime folder that no process serves any longer: each "<name>.lock"
// that no process holds goes, with its socket "<name>". Returns how many went.
int clear_stale_sockets();

// Creates a folder and its parents with the given mode (existing ones keep theirs).
// Returns false and sets errno on failure.
bool ensure_dir(const std::filesystem::path& dir, unsigned mode = 0700);

// Makes a folder of ours the user's alone: created with its parents (0700) when missing, set to
// 0700 when it is this user's and others may enter it. False, with errno set, when it cannot be.
bool ensure_private_dir(const std::filesystem::path& dir);
// The same for a file of ours (0600); a missing file is created empty, so that a program that
// writes it later (keeping the mode of the file it replaces) keeps it private too.
bool ensure_private_file(const std::filesystem::path& file);

// Makes the folders of ours that exist this user's alone (0700), whatever mode they were made
// with (earlier versions, or the user, left some open to others): the data folder and the
// extension's container, the logs folder (and the folder of ours it lies in), the caches and
// settings folders and the folder of command-line mounts; the log files in the logs folders
// become 0600. Missing folders are not made here. Every program runs this as it starts.
void make_own_folders_private();

}  // namespace fm::folders
