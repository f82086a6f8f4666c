// shell_mount_run <drive name> <announcement file>
//
// Mounts a drive of the drive list as "fmfs --mount <name> --foreground fmfs=true" does (its
// secret in the keyring), with the shell-integration server on, and serves it until it is
// unmounted or the parent goes. The server's announcement, whose token standard output never
// shows, goes to the announcement file (readable by the user alone), so that a test signs in as
// the shell client does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "connection/Connection.h"
#include "drivelist/DriveList.h"
#include "engine/DriveOptions.h"
#include "engine/FmFS.h"
#include "engine/FmMain.h"
#include "engine/Mount.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"

namespace {

std::string announcement_file;

void keep_announcement(const char* text, unsigned long length) {
  const std::string line(text, length);
  if (line.find(":FERRYMOUNT_START_FMSHELL:") == std::string::npos) return;
  const int fd = ::open(announcement_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string out = line + "\n";
  const ssize_t n = ::write(fd, out.data(), out.size());
  (void)n;
  ::close(fd);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "shell_mount_run: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <drive name> <announcement file>\n", argv[0]);
    return 2;
  }
  announcement_file = argv[2];
  el::Configurations configurations;
  fm::initializeLogging(&configurations);

  const std::string favorites = fm::drive_list_path();
  nlohmann::json list;
  std::string error;
  if (!fm::read_drive_list(favorites, list, error)) return fail(error);
  const nlohmann::json* record = fm::find_drive_record(list, argv[1]);
  if (!record) return fail("no such drive");
  auto drive = std::make_unique<fm::FmFS>();
  fm::OptionMap server;
  if (!fm::build_drive_options(*record, favorites, {}, drive->options, server, error)) return fail(error);

  ::umask(022);
  const std::string point = fm::claim_mount_point(server["name"], error);
  if (point.empty()) return fail(error);
  drive->options["mountPath"] = point;
  drive->options["boldsync"] = "true";  // the secret comes from the keyring
  drive->mode = fm::FmFS::kCommandLine;
  fm::fmfs_v5 = 0;  // the shell-integration server serves
  fm::prompt_answers::open(server["id"]);
  fm::set_prompt_callback(keep_announcement);

  fm::FmFS* started = fm::keep_alive(std::move(drive));
  if (started->init() != 0) return fail("the drive did not start");
  const int result = fm::run_mount(started, point, ::getppid());
  started->connection()->shutdown();
  started->release_drive();
  return result;
}
