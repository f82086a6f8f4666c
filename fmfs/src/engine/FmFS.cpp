#include "engine/FmFS.h"

#include <curl/curl.h>
#include <easylogging++.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>

#include "cache/FilesDB.h"
#include "connection/Connection.h"
#include "engine/BackendFactory.h"
#include "services/Nativity.h"
#include "services/ThreadPool.h"
#include "platform/folders.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

bool is_secret_key(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "token", "credential", "passphrase"}) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

// A component of the drive folder's name may not leave the base folder.
bool safe_name_part(const std::string& part) {
  return !part.empty() && part.find('/') == std::string::npos && part != "." && part != "..";
}

}  // namespace

std::string mask_secret_option(const std::string& raw_option) {
  size_t eq = raw_option.find('=');
  if (eq == std::string::npos || !is_secret_key(raw_option.substr(0, eq))) return raw_option;
  return raw_option.substr(0, eq + 1) + "<hidden>";
}

FmFS::FmFS() = default;

FmFS::~FmFS() {
  // Parts on their way use the connection, which goes before the store.
  if (files_db_) files_db_->parts.reset();
  Nativity* mine = nativity_.get();
  if (mine) nativity.compare_exchange_strong(mine, nullptr);
}

void FmFS::load_options() {
  for (const std::string& raw : raw_options) {
    size_t eq = raw.find('=');
    if (eq == std::string::npos) continue;
    options[raw.substr(0, eq)] = raw.substr(eq + 1);
    CLOG(INFO, "info") << "setting: " << mask_secret_option(raw);
  }
}

std::string FmFS::option(const std::string& key) const {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

std::string FmFS::cache_folder() const {
  std::string base = option("cacheLocation");
  if (base.empty()) base = folders::application_support().string();
  return base + "/" + option("type") + "-" + option("id");
}

int FmFS::fail(const std::string& reason) {
  CLOG(INFO, "http") << reason;
  Nativity::send_prompt(option("id"), "FERRYMOUNT_CONNECT_FAILURE:" + reason);
  return -1;
}

int FmFS::init() {
  transfer_pool();

  if (!safe_name_part(option("type")) || !safe_name_part(option("id"))) {
    return fail("Invalid drive type or id for drive \"" + option("name") + "\"");
  }
  const std::string drive_folder = cache_folder();
  if (!folders::ensure_dir(drive_folder, 0700)) return fail("Cannot create the drive folder " + drive_folder);
  drive_lock_fd_ = ::open((drive_folder + "/fmfs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (drive_lock_fd_ < 0 || ::flock(drive_lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool running = errno == EWOULDBLOCK;
    release_drive();
    return fail(running ? "The drive \"" + option("name") + "\" is already running"
                        : "Cannot lock the drive folder " + drive_folder);
  }

  activity_time = static_cast<int64_t>(std::time(nullptr));
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });

  // Cached contents stay inside the drive folder in both modes.
  const std::string cache_root = drive_folder + "/";
  files_db_ = std::make_unique<FilesDB>(drive_folder, cache_root, option("mountPath"), nullptr,
                                        options);

  // The prompt channel comes before anything that may fail, so a failure reaches the
  // application under the drive's id.
  CLOG(INFO, "info") << "creating nativity with FF: " << option("favoritesFile");
  nativity_ = std::make_unique<Nativity>(option("mountPath"), option("id"), files_db_.get(),
                                         option("favoritesFile"));
  nativity.store(nativity_.get());

  if (!files_db_->is_open()) {
    return fail("Can't open database in " + drive_folder);
  }
  repo_ = std::make_unique<Repo>(drive_folder, option("mountPath"), files_db_.get());

  connection_ = create_backend(option("type"), files_db_.get());
  if (!connection_) {
    return fail("No connection type specified: \"" + option("type") + "\"");
  }
  files_db_->connection = connection_.get();
  files_db_->parts = std::make_unique<PartUploads>(connection_.get(), files_db_.get());

  working_copy_ = std::make_unique<WorkingCopy>(drive_folder, files_db_.get(), options);

  for (const auto& [key, value] : options) connection_->options[key] = value;
  Nativity::take_connect_failure(option("id"));
  try {
    connection_->finish_setup();
    if (!option("remotePath").empty()) connection_->set_root_id_path(option("remotePath"));
    if (!options.count("deferAuthorization")) {
      connection_->ensure_authorization();
    }
  } catch (const std::exception& e) {
    CLOG(INFO, "http") << "Authorization of drive \"" << option("name") << "\" failed: " << e.what();
    connection_->authorized = 0;
  } catch (...) {
    CLOG(INFO, "http") << "Authorization of drive \"" << option("name") << "\" failed";
    connection_->authorized = 0;
  }
  if (!options.count("deferAuthorization")) {
    if (!connection_->authorized) {
      CLOG(INFO, "http") << "Failed to ensure authorization for " << option("type") << " drive: \""
                         << option("name") << "\" with id: " << option("id");
      // The backend's own reason, when it gave one, stands; otherwise the application still
      // hears that the drive did not start.
      if (!Nativity::take_connect_failure(option("id"))) {
        return fail("Could not sign in to " + (option("host").empty() ? option("type") : option("host")));
      }
      return -1;
    }
    // Keys that a backend only stores are not proof: one request must succeed before the
    // drive counts as connected.
    ConnectionResult checked;
    repo_->checked_ticket = files_db_->listing_ticket();
    try {
      checked = connection_->check_connection();
    } catch (const std::exception& e) {
      checked = ConnectionResultError();
      checked.message = e.what();
    }
    if (!checked.ok()) {
      connection_->authorized = 0;
      return fail(connect_failure_reason(checked, option("host")));
    }
    nativity_->tell_ui(option("id"), "FERRYMOUNT_CONNECT_PROGRESS:drive_connected");
  }

  CLOG(INFO, "info") << "Max cache filesize [bytes]: " << connection_->cache_max_filesize();
  CLOG(INFO, "info") << "Max cache size [bytes]: " << connection_->cache_max_size();

  working_copy_->set_connection(connection_.get());
  repo_->set_connection(connection_.get());
  repo_->set_working_copy(working_copy_.get());
  drive_connected_sent = 0;
  // Before anything is written: only the uploads of an earlier run are in the store yet.
  files_db_->parts->drop_left_over_later();
  working_copy_->start();
  // The first pull of the top folder belongs to the file-system mode, which starts the
  // refresher itself; inside the application listings come from the message server.
  return 0;
}

void FmFS::release_drive() {
  if (drive_lock_fd_ >= 0) ::close(drive_lock_fd_);  // closing the descriptor ends the lock
  drive_lock_fd_ = -1;
}

FmFS* keep_alive(std::unique_ptr<FmFS> drive) {
  static std::mutex mutex;
  // Never destroyed (see FmFS.h).
  static auto* kept = new std::vector<std::unique_ptr<FmFS>>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(std::move(drive));
  return kept->back().get();
}

}  // namespace fm
