// The command line's conversation with its user: lines in words on the terminal it was started
// from (the engine's own log goes to the log file unless --verbose), the drive's secret asked
// without echo once its address answers, the drive's messages (failures, refused changes) told
// in words, and the background mount whose starter waits until the mount is up or has failed.
#pragma once

#include <string>

namespace fm::terminal {

// One line for the user (a line break is added). Safe from any thread.
void say(const std::string& line);

// From here on the process's standard output and error (the engine's log echo, libraries'
// messages) go to the log file; say() still reaches the terminal.
void keep_for_user(const std::string& log_file);

// Tells the drive's messages to the user in words and asks the drive's secret on the terminal
// (see services/PromptAnswers.h).
void watch_drive(const std::string& engine_id);

// After the drive has started with a secret typed on the terminal: offers to keep it in the
// keyring for the next mounts.
void offer_to_keep_secret();

// Detaches from the terminal's session. The starting process stays until mounted() or the
// detached process's end and then exits: 0 once the drive is mounted, 1 otherwise (the reason
// has been said on the terminal by then). Terminal lines go on until mounted().
void detach_until_mounted();
// The drive is mounted: a starting process that waits ends with success, and a detached mount
// lets go of the terminal (what follows goes to the log).
void mounted();

// Human forms of sizes and speeds: "512 B", "1.5 MB".
std::string bytes_text(double bytes);

}  // namespace fm::terminal
