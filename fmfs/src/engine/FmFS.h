// The engine object of one drive. `init` builds what the drive needs: its cache folder, its
// metadata store, the listing refresher, the backend chosen by the option "type", the prompt
// channel and the working copy, and then authorizes the backend.
//
// An FmFS and everything it builds stay alive as long as the process once a drive has started:
// work queued for the drive (pool tasks, message-port callbacks) may still use them after it
// stops. `keep_alive` hands an instance to the process for that.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fm {

class Connection;
class FilesDB;
class Nativity;
class Repo;
class WorkingCopy;

class FmFS {
 public:
  enum Mode { kCommandLine = 0, kInApp = 1 };

  FmFS();
  ~FmFS();
  FmFS(const FmFS&) = delete;
  FmFS& operator=(const FmFS&) = delete;

  // Stores every raw option of the form key=value (split at the first "=") in the option map,
  // later ones replacing earlier ones; others are skipped. Echoes each to standard error with
  // the value of a secret key masked.
  void load_options();

  // 0 when the drive is ready; -1 when it cannot start (database, unknown type, sign-in): the
  // reason is logged and told to the application as "FERRYMOUNT_CONNECT_FAILURE", except for a
  // refused sign-in, which the backend reports itself. Never ends the process.
  int init();
  int finish_init() { return 0; }
  int connect() { return 0; }

  // The folder "<base>/<type>-<id>" of the drive's database and cached data, where base is the
  // option "cacheLocation" when it is set, else the application-support folder.
  std::string cache_folder() const;

  WorkingCopy* working_copy() const { return working_copy_.get(); }
  Repo* repo() const { return repo_.get(); }
  Connection* connection() const { return connection_.get(); }
  FilesDB* files_db() const { return files_db_.get(); }
  // Lets go of the drive once its instance has stopped, so the drive can start again.
  void release_drive();
  Nativity* prompt_channel() const { return nativity_.get(); }

  int64_t activity_time = 0;
  int drive_connected_sent = 0;
  int mode = kCommandLine;
  std::vector<std::string> raw_options;
  std::map<std::string, std::string> options;

 private:
  // Held (flock on "fmfs.lock" in the drive folder) from init to release_drive: one engine per
  // drive, across processes and within one.
  int drive_lock_fd_ = -1;
  std::string option(const std::string& key) const;
  int fail(const std::string& reason);

  // Destroyed in reverse: the working copy and refresher before the backend they point to,
  // the backend before the store.
  std::unique_ptr<FilesDB> files_db_;
  std::unique_ptr<Nativity> nativity_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Repo> repo_;
  std::unique_ptr<WorkingCopy> working_copy_;
};

// Keeps the drive's engine object for the rest of the process (see the top of this file).
FmFS* keep_alive(std::unique_ptr<FmFS> drive);

// "key=value" with the value replaced by "<hidden>" when the key names a secret (password,
// secret, token, credentials); any other text unchanged.
std::string mask_secret_option(const std::string& raw_option);

}  // namespace fm
