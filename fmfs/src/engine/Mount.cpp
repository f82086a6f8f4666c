#include "engine/Mount.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "engine/DriveOptions.h"
#include "engine/FmFS.h"
#include "engine/FuseAdapter.h"
// After the adapter, which sets the interface version.
#include <fuse3/fuse_lowlevel.h>
#include "engine/Terminal.h"
#include "platform/folders.h"
#include "services/Nativity.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

extern char** environ;

namespace fm {

namespace fs = std::filesystem;

namespace {

std::atomic<int> stop_requests{0};

void on_stop_signal(int) { stop_requests.fetch_add(1); }

// Only interrupts the wait of the thread that serves the mount.
void on_wake_signal(int) {}

// Interrupts, a hang-up and a termination ask the mount to stop (stop_requests); the watcher
// decides when the session ends.
void set_stop_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_stop_signal;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  action.sa_handler = on_wake_signal;
  ::sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void say_paths(const std::string& heading, const std::vector<std::string>& paths) {
  terminal::say(heading);
  for (const std::string& path : paths) terminal::say("  " + path);
}

// Ends the session once the user asked the mount to stop and no program writes a file of the
// drive any more: a file whose writer has not closed it is not complete, and sending it would
// replace the service's copy with a cut-off one. A second request ends the session at once.
// Returns once the session has ended, by this or by an unmount from outside.
void end_session_when_asked(struct fuse_session* se, pthread_t serving, const std::atomic<bool>* served) {
  int seen = 0;
  bool asked = false;
  std::vector<std::string> told;
  while (!served->load()) {
    const int requests = stop_requests.load();
    if (requests != seen) {
      bool forced = asked;
      asked = true;
      seen = requests;
      if (!forced) {
        const std::vector<std::string> open = files_open_for_writing();
        forced = open.empty();
        if (!open.empty() && open != told) {
          say_paths("Waiting for these files to be closed before unmounting (interrupt again to unmount now "
                    "and leave them unsent):", open);
          told = open;
        }
      }
      if (forced) break;
    } else if (asked) {
      const std::vector<std::string> open = files_open_for_writing();
      if (open.empty()) break;
      if (open != told) {
        say_paths("Still open for writing:", open);
        told = open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fuse_session_exit(se);
  // The serving thread waits on a semaphore that only a signal or a finished worker interrupts.
  while (!served->load()) {
    ::pthread_kill(serving, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Files still open for writing as the session ended are cut off: they are kept in the store as
// they are, not sent (an upload already on its way is stopped), until the user writes them again.
void leave_unsent(FilesDB* db, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::string cache_file;
    {
      std::lock_guard<std::recursive_mutex> lock(db->files_lock);
      auto [found, row] = db->get(path, "FILES");
      if (!found || row.dirty_time <= 0) continue;
      row.dirty_time = -1;
      row.operation = "write_error";
      db->put(path, row, true, "FILES");
      cache_file = row.cache_file;
    }
    db->cancel_active_request(cache_file);
  }
}

bool is_mount_point(const std::string& point) { return mounted_points().count(point) != 0; }

// True when a mount sits at point whose process is gone ("Transport endpoint is not connected").
// Asked with statfs, which always reaches the file system: the kernel answers a stat of the
// top folder from its attribute cache for a while after the process died.
bool is_stale_mount(const std::string& point) {
  struct statvfs st {};
  return is_mount_point(point) && ::statvfs(point.c_str(), &st) != 0 && errno == ENOTCONN;
}

// Takes the candidate when nothing is there (an empty folder is removed first).
bool take_candidate(const std::string& candidate) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(candidate, ec)) && fs::is_empty(candidate, ec) &&
      !is_mount_point(candidate)) {
    ::rmdir(candidate.c_str());
  }
  if (fs::exists(fs::symlink_status(candidate, ec))) return false;
  return ::mkdir(candidate.c_str(), 0700) == 0;
}

void watch_parent_death(std::string point, FmFS* drive, pid_t parent) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (::getppid() == parent) continue;
    if (drive->files_db() && drive->files_db()->transfers_active.load() != 0) continue;
    terminal::say("The process that mounted " + point + " has ended; unmounting.");
    if (fusermount_unmount(point, true) == 0) return;
  }
}

// Lets the queued changes reach the service, one line per file; a second interrupt leaves
// the rest queued in the store, where the next mount of the drive sends them. The number of
// changes that are not on the service when it returns: left queued, refused by the service
// (those stay in the store too, with their bytes), or left_open (files cut off as they were
// written, already told and not listed again).
int wait_for_pending_uploads(FmFS* drive, const std::vector<std::string>& left_open,
                             const std::function<void()>& end_reports) {
  FilesDB* db = drive->files_db();
  if (!db || !db->queue_enabled.load()) {
    end_reports();
    return static_cast<int>(left_open.size());
  }
  const int stops_before = stop_requests.load();
  bool said = false;
  while (db->changes_to_send() > 0) {
    if (!said) {
      terminal::say("Sending the changes still queued for the drive (interrupt again to leave them "
                    "for the next mount)...");
      said = true;
    }
    if (stop_requests.load() != stops_before) {
      const int left = db->changes_to_send();
      end_reports();
      terminal::say(std::to_string(left) + " changes stay queued; the next mount sends them.");
      return left + static_cast<int>(left_open.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  end_reports();
  std::vector<std::string> refused = db->refused_changes();
  std::erase_if(refused, [&](const std::string& path) {
    return std::find(left_open.begin(), left_open.end(), path) != left_open.end();
  });
  if (!refused.empty()) {
    say_paths(std::to_string(refused.size()) + " changes were refused by the service and are not on it:", refused);
  }
  if (!refused.empty() || !left_open.empty()) return static_cast<int>(refused.size() + left_open.size());
  if (said) terminal::say("All changes are on the service.");
  return 0;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// Tells the user of each change the queue carries to the service once it has ended (and, when
// it is seen on its way, as it starts): what, how many bytes, how fast, and how many changes are
// still queued. A change waits a few seconds in the queue before it is sent, so a look at the
// queue's rows every 200 ms sees each one; the transfer itself may be too quick to be seen. A
// move rests only briefly: the queue hands over the moves it ended instead.
// Refusals are told by the drive itself (Terminal.cpp).
void report_transfers(FilesDB* db, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    RepoObject row;
    Clock::time_point since;  // last seen waiting, or seen starting
    bool started = false;
  };
  std::map<std::string, Pending> pending;
  // An edit of a file whose upload was refused is an upload again.
  auto is_upload = [](const RepoObject& row) {
    return (row.operation == "write" || row.operation == "write_error") && row.isdir == 0;
  };
  db->keep_ended_moves();
  for (;;) {
    const bool last = stop->load();  // one more look once stopped: the last change's line
    const Clock::time_point now = Clock::now();
    for (auto& [path, row] : db->take_ended_moves()) {
      if (!pending.count(path)) pending[path] = Pending{std::move(row), now};
    }
    std::map<std::string, RepoObject> waiting;
    {
      std::lock_guard<std::recursive_mutex> lock(db->files_lock);
      for (const auto* entry : db->queued_rows()) {
        const auto& [path, row] = *entry;
        if (path.empty() || path == "/" || row.dirty_time <= 0 || row.sync_state == 1) continue;
        if (row.operation.empty() || row.operation == "rename_src") continue;
        waiting[path] = row;
      }
    }
    std::set<std::string> moving;
    {
      std::lock_guard<std::mutex> lock(db->in_progress_lock);
      for (const auto& [path, row] : db->in_progress) moving.insert(path);
    }
    for (const auto& [path, row] : waiting) {
      // A change may already be on its way when it is first seen: its row is what it carries.
      auto [at, fresh] = pending.try_emplace(path);
      Pending& p = at->second;
      const bool on_its_way = moving.count(path) > 0;
      if (fresh || (!on_its_way && !p.started)) {
        p.row = row;
        p.since = now;
      }
      if (on_its_way && !p.started) {
        p.started = true;
        p.since = now;
        if (is_upload(p.row)) terminal::say("Sending " + path + " (" + terminal::bytes_text(static_cast<double>(p.row.size)) + ")");
      }
    }
    for (auto it = pending.begin(); it != pending.end();) {
      const std::string& path = it->first;
      if (waiting.count(path) || moving.count(path)) {
        ++it;
        continue;
      }
      const RepoObject& was = it->second.row;
      auto [found, row] = db->get(path, "FILES");
      // A refused deletion or new file leaves no parked row: the drive keeps its path.
      const std::vector<std::string> refused_paths = db->refused_changes();
      const bool refused = (found && (row.dirty_time == -1 || row.operation == "write_error")) ||
                           std::find(refused_paths.begin(), refused_paths.end(), path) != refused_paths.end();
      const int32_t queued = db->changes_to_send();
      const std::string rest = queued > 0 ? "; " + std::to_string(queued) + " changes still queued" : "";
      if (refused) {
        // Told as the service refused it.
      } else if (is_upload(was)) {
        const double seconds = std::max(0.001, std::chrono::duration<double>(now - it->second.since).count());
        const double size = static_cast<double>(was.size);
        terminal::say("Sent " + path + ": " + terminal::bytes_text(size) + " (100%) in " + seconds_text(seconds) +
                      ", " + terminal::bytes_text(size / seconds) + "/s" + rest);
      } else if (was.operation == "unlink") {
        terminal::say("Deleted " + path + rest);
      } else if (was.operation == "write") {
        terminal::say("Made the folder " + path + rest);
      } else if (was.operation.rfind("rename", 0) == 0 && found && row.deleted != 1) {
        // Only a move the service made leaves the item settled under its new name: one undone
        // (the service kept the old name) or dropped before it was sent leaves none. The queue
        // may hand over a move it ended before its row is written settled: looked at again, for
        // a while (long enough for a busy machine's queue).
        constexpr auto kSettling = std::chrono::seconds(120);
        if (row.operation.empty() && row.dirty_time == 0) {
          terminal::say("Renamed to " + path + rest);
        } else if (now - it->second.since < kSettling) {
          ++it;
          continue;
        }
      }
      it = pending.erase(it);
    }
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace

std::set<std::string> mounted_points() {
  std::set<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size() && std::isdigit(static_cast<unsigned char>(point[i + 1]))) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    points.insert(decoded);
  }
  return points;
}

int fusermount_unmount(const std::string& point, bool lazy, bool quiet) {
  std::vector<std::string> words = {"fusermount3", "-u"};
  if (lazy) words.push_back("-z");
  words.push_back("--");
  words.push_back(point);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (quiet) ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    terminal::say(std::string("Cannot run fusermount3: ") + std::strerror(spawned));
    return 1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

std::vector<std::string> files_in_use_under(const std::string& point) {
  const std::string below = point + "/";
  auto inside = [&](const fs::path& target) { return target == point || target.string().starts_with(below); };
  auto is_number = [](const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::set<std::string> found;
  std::error_code ec;
  // Processes come and go while the folders are read: each step takes its error code.
  for (fs::directory_iterator process("/proc", ec), end; !ec && process != end; process.increment(ec)) {
    const std::string pid = process->path().filename().string();
    if (!is_number(pid)) continue;
    const std::string program = process_name(static_cast<pid_t>(std::stol(pid)));
    const std::string who = " (" + (program.empty() ? std::string("a program") : program) + ", process " + pid + ")";
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(process->path() / "cwd", link_ec);
    if (!link_ec && inside(cwd)) found.insert(cwd.string() + who + ", its working folder");
    // Other users' programs cannot be looked into.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(process->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      const fs::path target = fs::read_symlink(fd->path(), link_ec);
      if (!link_ec && inside(target)) found.insert(target.string() + who);
    }
  }
  return {found.begin(), found.end()};
}

std::string claim_mount_point(const std::string& name, std::string& error) {
  const std::string base = mount_path_for(name);
  // The volumes folder lists the user's drives: the user's alone.
  folders::ensure_private_dir(fs::path(base).parent_path());
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string candidate = attempt == 0 ? base : base + " " + std::to_string(attempt);
    if (is_stale_mount(candidate)) {
      terminal::say("Clearing the mount left at " + candidate + " by a process that ended.");
      fusermount_unmount(candidate, true);
    }
    if (attempt == 0 && is_mount_point(candidate)) {
      error = "The drive " + name + " is already mounted at " + candidate;
      return {};
    }
    if (take_candidate(candidate)) return candidate;
  }
  error = "No folder for the drive " + name + " can be made next to " + base;
  return {};
}

std::string fuse_option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

int run_mount(FmFS* drive, const std::string& point, pid_t parent) {
  // Names reach the service exactly as programs give them.
  if (WorkingCopy* copy = drive->working_copy()) copy->use_exact_names();
  setup_fuse(drive);
  const std::string volname =
      drive->options.count("volname") ? drive->options["volname"] : drive->options["name"];
  std::vector<std::string> words = {"fmfs", "-o",
                                    "fsname=" + fuse_option_value(volname) + ",subtype=ferrymount"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse* session = fuse_new(&args, &fy_oper, sizeof fy_oper, nullptr);
  fuse_opt_free_args(&args);
  if (!session) {
    terminal::say("Cannot set up the file system of the drive.");
    ::rmdir(point.c_str());
    return 1;
  }
  if (fuse_mount(session, point.c_str()) != 0) {
    terminal::say("Cannot mount the drive at " + point + ".");
    fuse_destroy(session);
    ::rmdir(point.c_str());
    return 1;
  }
  struct fuse_session* se = fuse_get_session(session);
  set_stop_handlers();

  // The transfer queue runs for the life of the process.
  if (FilesDB* db = drive->files_db()) {
    db->files_being_written = files_open_for_writing;
    db->start_workers();
  }
  if (!drive->options.count("deferAuthorization")) drive->repo()->pull("/");
  std::thread([drive] { drive->watch_reachability(); }).detach();
  if (parent != 0) std::thread(watch_parent_death, point, drive, parent).detach();
  std::atomic<bool> reported{false};
  std::thread reporter;
  if (FilesDB* db = drive->files_db()) reporter = std::thread(report_transfers, db, &reported);
  terminal::say("Mounted " + volname + " at " + point);
  terminal::mounted();

  std::atomic<bool> ended{false};
  std::thread watcher(end_session_when_asked, se, ::pthread_self(), &ended);
  const int served = fuse_loop_mt(session, 0);
  ended = true;
  watcher.join();
  // No request is served any more: what is open for writing now stays as it is.
  const std::vector<std::string> left_open = files_open_for_writing();
  if (FilesDB* db = drive->files_db(); db && !left_open.empty()) {
    leave_unsent(db, left_open);
    say_paths("Not sent, still being written as the mount ended (the drive keeps what was written; save "
              "again to send):", left_open);
  }
  fuse_unmount(session);
  fuse_destroy(session);
  ::rmdir(point.c_str());

  // Interrupts from here on only cut the wait short.
  const int unsent = wait_for_pending_uploads(drive, left_open, [&] {
    reported = true;
    if (reporter.joinable()) reporter.join();
  });
  terminal::say("Unmounted " + volname);
  return served < 0 || unsent != 0 ? 1 : 0;
}

void wait_for_drive_release(const std::string& drive_folder, const std::string& name) {
  const std::string lock_path = drive_folder + "/fmfs.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    terminal::say("Waiting for " + name + " to send its queued changes...");
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

}  // namespace fm
