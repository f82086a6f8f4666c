// The body of one engine instance, `real_main`: the log, the engine command line, the drive
// record's options, the drive's bootstrap and its message server.
#pragma once

#include <easylogging++.h>

#include <functional>
#include <string>

namespace fm {

struct QuitFlag;

// Runs one engine instance (see FmMain.cpp). quit is the instance's stop flag; null when the
// command line runs the instance, which then serves until the process is ended.
// Returns 0 after a command-line action or once the message server has returned, 1 when the
// drive cannot be found or started, -1 for a command-line error.
int real_main(int argc, char** argv, QuitFlag* quit);

// The command line's actions that sit above the engine: the configuration web API ("--config")
// and the unmount of command-line mounts. The command line's entry sets them before real_main;
// an engine the application starts has none and answers them with an error.
struct CommandLineActions {
  std::function<int()> configure;
  std::function<int(const std::string& name_or_id)> unmount;
  std::function<int()> unmount_all;
};
void set_command_line_actions(CommandLineActions actions);

// Configures the engine log once per process: the line format, standard output and the dated
// file "fmfs-<date>.log" in the logs folder, the loggers "http", "info" and "json".
void initializeLogging(el::Configurations* configurations);

void on_sigabrt(int signal);
void terminateHandler();

}  // namespace fm
