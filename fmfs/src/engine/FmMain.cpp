#include "engine/FmMain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// cxxopts checks option names with std::regex, whose inlined code GCC 12 wrongly reports as
// reading uninitialised memory.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <cxxopts.hpp>
#include <nlohmann/json.hpp>

#include "connection/Connection.h"
#include "connection/utils.h"
#include "engine/Boldsync.h"
#include "drivelist/DriveList.h"
#include "engine/DriveOptions.h"
#include "services/EngineState.h"
#include "engine/FmFS.h"
#include "engine/Mount.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "engine/QuitFlag.h"
#include "engine/Terminal.h"
#include "engine/version.h"
#include "platform/folders.h"
#include "platform/keychain.h"

namespace fm {

namespace {

std::mutex startup_mutex;   // serialises the log set-up of instances starting together
bool loggingInitialized = false;  // guarded by startup_mutex
std::atomic<bool> clean_exit{false};

// Without the command line's entry (an engine the application starts) these actions are not there.
int no_action() {
  std::cerr << "This action is only available from the command line." << std::endl;
  return 1;
}

CommandLineActions& command_line_actions() {
  static CommandLineActions actions{[] { return no_action(); },
                                    [](const std::string&) { return no_action(); },
                                    [] { return no_action(); }};
  return actions;
}

constexpr char kLogFormat[] =
    "t=%datetime{%Y-%M-%dT%H:%m:%s.%gZ} level=%level msg=\"%msg\" thread=\"%thread\" "
    "source=\"fmfs\" location=\"%loc\" function=\"%func\" logger=\"%logger\"";

// A log file that reaches the cap is moved aside to "<name>.1" (replacing the one before) and
// started anew, so each day's log takes at most twice the cap.
constexpr size_t kLogFileCap = size_t{8} << 20;
void keep_one_rolled_log(const char* file, std::size_t) {
  const std::string path = file;
  std::error_code ignored;
  std::filesystem::rename(path, path + ".1", ignored);
  // The log names the user's drives and files: the file started anew is the user's alone too.
  folders::ensure_private_file(path);
}

// The message servers of started drives; kept with their drives for the process's life.
Boldsync* keep_server(std::unique_ptr<Boldsync> server) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Boldsync>>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(server));
  return kept->back().get();
}

// The engine log's file (empty when the log has none).
std::string log_file() {
  el::Logger* logger = el::Loggers::getLogger("info");
  if (!logger || !logger->typedConfigurations()->toFile(el::Level::Info)) return {};
  return logger->typedConfigurations()->filename(el::Level::Info);
}

bool has_argument(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], word) == 0) return true;
  }
  return false;
}

cxxopts::Options option_table() {
  cxxopts::Options table("Ferrymount", std::string("Ferrymount ") + engine_version());
  table.custom_help("[OPTION...]");
  table.allow_unrecognised_options();
  table.add_options()
      ("help", "Print help")
      ("config", "Launch web-based user-interface")
      ("list", "List all configured connections")
      ("foreground", "Keep fmfs in the foreground")
      ("sync", "Enable sync write operations")
      ("mount", "Mount a drive", cxxopts::value<std::string>(), "drive_name")
      ("unmount", "Unmount a drive", cxxopts::value<std::string>(), "drive_name")
      ("unmount-all", "Unmount all drives")
      ("verbose", "With --mount: the engine's whole log on the terminal too")
      ("boldsync", "With --mount: serve the drive's message port (the engine as the application runs it)");
  return table;
}

std::string text_or_empty(const nlohmann::json& record, const char* key) {
  std::string value;
  bool found = false;
  if (!record_text(record, key, value, found) || !found) return {};
  return value;
}

// The drive folder of a drive record, where its running engine holds its lock; empty when the
// record cannot be read.
std::string drive_folder_of(const nlohmann::json& record, const std::string& favorites) {
  FmFS probe;
  OptionMap server;
  std::string error;
  DriveOptionFlags flags;
  if (!build_drive_options(record, favorites, flags, probe.options, server, error)) return {};
  return probe.cache_folder();
}

// "--unmount NAME" and "--unmount-all": the unmount itself, then a wait until each unmounted
// drive's process has sent what it still had queued and let go of the drive.
int unmount_drives(const std::string* name) {
  const std::string favorites = drive_list_path();
  nlohmann::json list;
  std::string error;
  std::vector<std::pair<std::string, std::string>> waits;  // drive folder, name
  if (read_drive_list(favorites, list, error) && list.is_array()) {
    const std::set<std::string> points = mounted_points();
    for (const nlohmann::json& record : list) {
      const std::string drive_name = text_or_empty(record, "name");
      if (name && drive_name != *name && text_or_empty(record, "id") != *name) continue;
      if (!points.count(mount_path_for(drive_name))) continue;
      const std::string folder = drive_folder_of(record, favorites);
      if (!folder.empty()) waits.emplace_back(folder, drive_name);
    }
  }
  const int result = name ? command_line_actions().unmount(*name) : command_line_actions().unmount_all();
  if (result != 0) return result;
  for (const auto& [folder, drive_name] : waits) wait_for_drive_release(folder, drive_name);
  return 0;
}

// The command line's mount: the drive at its folder in the volumes folder, served until it is
// unmounted. parent: the process to watch (0 when detached).
int mount_drive(std::unique_ptr<FmFS> drive, OptionMap& server, pid_t parent) {
  ::umask(022);
  std::string error;
  const std::string point = claim_mount_point(server["name"], error);
  if (point.empty()) {
    terminal::say(error);
    return 1;
  }
  server["mountPath"] = point;
  drive->options["mountPath"] = point;
  CLOG(INFO, "info") << "FERRYMOUNT_CLAIM_MOUNTPOINT:" << ::getpid() << ":" << point;
  drive->mode = FmFS::kCommandLine;
  // A secret kept in the keyring (as the application keeps it) is used from there, and so are
  // refreshed tokens; without one the engine asks on the terminal.
  if (keychain::find(drive->options["host"], drive->options["username"]).status == keychain::Status::ok) {
    drive->options["boldsync"] = "true";
  }
  FmFS* started = keep_alive(std::move(drive));
  if (started->init() != 0) {
    terminal::say("Cannot mount " + server["name"] + "; the log has the details: " + log_file());
    started->release_drive();
    ::rmdir(point.c_str());
    return 1;
  }
  terminal::offer_to_keep_secret();
  if (Nativity* channel = started->prompt_channel()) {
    channel->tell_ui(server["id"], "FERRYMOUNT_CLAIM_MOUNTPOINT:" + std::to_string(::getpid()) + ":" + point);
  }
  ::signal(SIGABRT, on_sigabrt);
  const int result = run_mount(started, point, parent);
  started->connection()->shutdown();
  started->release_drive();
  clean_exit = true;
  return result;
}

}  // namespace

void set_command_line_actions(CommandLineActions actions) {
  command_line_actions() = std::move(actions);
}

void initializeLogging(el::Configurations* configurations) {
  configurations->setToDefault();
  configurations->setGlobally(el::ConfigurationType::Enabled, "true");
  configurations->setGlobally(el::ConfigurationType::ToStandardOutput, "true");
  configurations->setGlobally(el::ConfigurationType::Format, kLogFormat);
  // Debug lines (reply bodies) only when asked for: they would fill the disk in ordinary use.
  configurations->set(el::Level::Debug, el::ConfigurationType::Enabled,
                      folders::nonempty_env("FERRYMOUNT_DEBUG_LOG") ? "true" : "false");
  configurations->setGlobally(el::ConfigurationType::MaxLogFileSize, std::to_string(kLogFileCap));
  el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
  el::Helpers::installPreRollOutCallback(keep_one_rolled_log);
  std::filesystem::path folder = folders::logs();
  if (folders::ensure_dir(folder, 0700)) {
    configurations->setGlobally(el::ConfigurationType::ToFile, "true");
    configurations->setGlobally(el::ConfigurationType::Filename,
                                (folder / "fmfs-%datetime{%Y-%M-%d}.log").string());
  } else {
    // Without a logs folder the log goes to standard output only.
    configurations->setGlobally(el::ConfigurationType::ToFile, "false");
  }
  for (const char* name : {"http", "info", "json"}) el::Loggers::getLogger(name);
  el::Loggers::setDefaultConfigurations(*configurations, true);
  // The log names the user's drives and files: its file is the user's alone.
  if (const std::string file = log_file(); !file.empty()) folders::ensure_private_file(file);
  loggingInitialized = true;
}

void on_sigabrt(int) {
  static constexpr char kText[] = "Exiting Ferrymount\n";
  ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof(kText) - 1);
  (void)ignored;
}

void terminateHandler() {
  if (clean_exit.load()) std::_Exit(0);
  static std::atomic<int> calls{0};
  if (calls.fetch_add(1) != 0) return;
  try {
    if (std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    std::cerr << "terminateHandler" << " caught unhandled exception. what(): " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "terminateHandler" << " caught unknown/unhandled exception." << std::endl;
  }
}

int real_main(int argc, char** argv, QuitFlag* quit) {
  // Asked before anything that may take a while (the drive list, the keyring): a starter that
  // ends meanwhile would leave the process that adopted this one as the parent to watch.
  const pid_t started_by = ::getppid();
  // On the command line the terminal is the user's: the log stays in its file unless asked for.
  const bool quiet = !has_argument(argc, argv, "--boldsync") && !has_argument(argc, argv, "--verbose");
  folders::make_own_folders_private();
  {
    std::lock_guard<std::mutex> lock(startup_mutex);
    if (!loggingInitialized) {
      el::Configurations configurations;
      initializeLogging(&configurations);
      if (quiet) {
        configurations.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        el::Loggers::setDefaultConfigurations(configurations, true);
      }
    }
  }

  auto drive = std::make_unique<FmFS>();
  bool in_app = false;
  bool fminstall = false;
  bool fmfs_flag = false;
  bool raw_settings = false;  // the engine was given its settings as key=value arguments
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (quiet) {
      CLOG(INFO, "info") << "argument: " << mask_secret_option(arg);
    } else {
      std::cout << mask_secret_option(arg) << "\n";
    }
    if (!arg.empty() && arg[0] == '/') {
      drive->raw_options.push_back(arg);
      continue;
    }
    if (arg == "-NSDocumentRevisionsDebugMode") continue;
    if (arg == "--boldsync") {
      CLOG(INFO, "http") << "boldsync mode";
      fmfs_boldsync = 1;
      in_app = true;
    } else if (arg == "fminstall=true") {
      fminstall = true;
    } else if (arg == "fmfs=true") {
      fmfs_flag = true;
    } else if (arg.find('=') != std::string::npos && (arg.empty() || arg[0] != '-')) {
      raw_settings = true;
    }
    if (arg.empty() || arg[0] != '-') drive->raw_options.push_back(arg);
  }
  std::cout.flush();

  drive->load_options();
  OptionMap server = drive->options;
  if (fminstall) server["fminstall"] = "true";
  if (fmfs_flag) server["fmfs"] = "true";

  // Settings given as key=value arguments are the file-system mode's.
  if (!in_app && raw_settings) {
    std::cerr << "The file-system mode is not part of this build." << std::endl;
    return 1;
  }

  cxxopts::Options table = option_table();
  cxxopts::ParseResult given;
  try {
    given = table.parse(argc, argv);
  } catch (const cxxopts::exceptions::no_such_option& e) {
    std::cerr << e.what() << std::endl;
    return -1;
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << e.what() << std::endl;
    return -1;
  }

  // Unknown options are errors; the words the application's own start passes are not options.
  for (const std::string& word : given.unmatched()) {
    if (word.size() > 1 && word[0] == '-' && word != "-NSDocumentRevisionsDebugMode") {
      std::cerr << "Unknown option: " << word << "\n" << table.help() << std::endl;
      return 2;
    }
  }

  if (given.count("config")) return command_line_actions().configure();
  bool any = false;
  for (const char* name : {"help", "config", "list", "foreground", "sync", "mount", "unmount",
                           "unmount-all"}) {
    if (given.count(name)) any = true;
  }
  if (given.count("help") || (!any && !fminstall)) {
    std::cout << table.help() << std::endl;
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
  }
  if (given.count("unmount-all")) return unmount_drives(nullptr);
  if (given.count("unmount")) {
    const std::string name = given["unmount"].as<std::string>();
    return unmount_drives(&name);
  }

  const std::string favorites = drive_list_path();
  nlohmann::json list;
  std::string error;
  if (!read_drive_list(favorites, list, error)) {
    std::cerr << "Cannot read the drive list " << error << std::endl;
    return 1;
  }

  if (given.count("list")) {
    if (list.empty()) {
      std::printf("No drives are configured yet. Add one to %s (the README shows how).\n",
                  favorites.c_str());
      std::fflush(stdout);
      return 0;
    }
    std::printf("%-30s %-15s\n", "Name", "Drive Type");
    std::vector<std::string> problems;
    for (const nlohmann::json& record : list) {
      const std::string drive_name = text_or_empty(record, "name");
      std::printf("%-30s %-15s\n", drive_name.c_str(), text_or_empty(record, "type").c_str());
      const std::string problem = drive_type_problem(record);
      if (!problem.empty()) problems.push_back("\"" + drive_name + "\" cannot be mounted: " + problem);
    }
    std::fflush(stdout);
    for (const std::string& problem : problems) std::cerr << problem << std::endl;
    std::fflush(stderr);
    return 0;
  }

  const std::string wanted = given.count("mount") ? given["mount"].as<std::string>() : "";
  const nlohmann::json* record = find_drive_record(list, wanted);
  if (!record) {
    std::cerr << describe_missing_drive(list, wanted) << std::endl;
    return 1;
  }
  // The application hears of a drive it cannot start through the drive's own connect failure
  // (the engine's set-up below says which type is unknown); the terminal is told here, in words.
  if (const std::string problem = drive_type_problem(*record); !in_app && !problem.empty()) {
    std::cerr << "Cannot start the drive " << wanted << ": " << problem << std::endl;
    return 1;
  }
  DriveOptionFlags flags;
  flags.sync = given.count("sync") != 0;
  flags.fminstall = fminstall;
  flags.in_app = in_app;
  if (!build_drive_options(*record, favorites, flags, drive->options, server, error)) {
    std::cerr << "Cannot start the drive " << wanted << ": " << error << std::endl;
    return 1;
  }
  if (!in_app) {
    if (quiet) {
      const std::string file = log_file();
      if (!file.empty()) terminal::keep_for_user(file);
    }
    terminal::watch_drive(server["id"]);
  }
  // A mount in the foreground ends when the program that started it goes away; one in the
  // background is started once it is mounted, or has failed.
  const pid_t parent = given.count("foreground") ? started_by : 0;
  if (!given.count("foreground")) {
    if (in_app) {
      fm_daemon();
    } else {
      terminal::detach_until_mounted();
    }
  }

  QuitFlag serve_until_killed;
  if (!quit) quit = &serve_until_killed;
  const std::string engine_id = server["id"];
  quit->set_engine_id(engine_id);
  prompt_answers::open(engine_id);

  CLOG(INFO, "info") << "Starting up Ferrymount";
  CLOG(INFO, "http") << " version " << engine_version();
  if (server.count("fmfs")) fmfs_v5 = 0;

  if (!in_app) return mount_drive(std::move(drive), server, parent);

  std::cout << "FERRYMOUNT_CLAIM_MOUNTPOINT:" << ::getpid() << ":" << server["mountPath"]
            << std::endl;
  drive->options["mountPath"] = server["mountPath"];
  // Inside the application the process's file-mode mask is the application's: left alone.
  drive->options["boldsync"] = "true";
  drive->mode = FmFS::kInApp;

  FmFS* started = keep_alive(std::move(drive));
  if (started->init() != 0) {
    started->release_drive();
    return 1;
  }

  Boldsync* message_server =
      keep_server(std::make_unique<Boldsync>(started->files_db(), started->connection()));
  message_server->boldsync(server, quit);
  started->connection()->shutdown();
  started->release_drive();
  quit->state = QuitFlag::kFinished;
  CLOG(INFO, "http") << "returning from boldsync";
  return 0;
}

}  // namespace fm
