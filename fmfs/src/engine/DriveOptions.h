// The drive list "favorites.json" as the engine reads it, and the option map that a drive
// record gives an engine instance: the contract between the drive record and the engine.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace fm {

using OptionMap = std::map<std::string, std::string>;

// The drive list file in the application-support folder.
std::string drive_list_path();

// Reads a drive list: a JSON array of drive records. A missing file is an empty list. False,
// with the reason in error, when the file cannot be read, is not JSON or is not an array.
bool read_drive_list(const std::string& path, nlohmann::json& list, std::string& error);

// Writes a drive list whole and atomically: a temporary file in the same folder (mode 0600),
// flushed to disk, then renamed over the list; the folder is created 0700 when missing. The
// text lists members in key order, one space of indentation per level, no final line break.
// False, with the reason in error, when any step fails; the old file is then untouched.
bool write_drive_list(const std::string& path, const nlohmann::json& list, std::string& error);

// Moves a drive list that cannot be parsed out of the way, to "<path>.damaged-<UTC time>", so
// that it is neither read as an empty list nor written over. The new path in kept_as.
bool set_aside_drive_list(const std::string& path, std::string& kept_as, std::string& error);

// Holds the lock file "<path>.lock" (flock, exclusive) for one read-change-write cycle of the
// drive list: other threads and processes that take it wait. ok() is false when the lock file
// cannot be opened or locked; error says why.
class DriveListLock {
 public:
  explicit DriveListLock(const std::string& path);
  ~DriveListLock();
  DriveListLock(const DriveListLock&) = delete;
  DriveListLock& operator=(const DriveListLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// The last record of the list whose "name" or "id" equals the text; null when none does.
const nlohmann::json* find_drive_record(const nlohmann::json& list, const std::string& name_or_id);

// A record's text value: a string as it is, a number as its decimal text; false for a value of
// another kind. An absent key gives true and leaves found false.
bool record_text(const nlohmann::json& record, const std::string& key, std::string& value,
                 bool& found);

// The folder under which a drive named so is mounted on the command line: the volumes folder
// followed by the name, where "/" and a name of only dots cannot leave the volumes folder.
std::string mount_path_for(const std::string& drive_name);

struct DriveOptionFlags {
  bool sync = false;       // the command line's option "sync"
  bool fminstall = false;  // the argument "fminstall=true"
  bool in_app = false;     // "--boldsync": the engine runs inside the application
};

// Adds the options of a drive record to the engine object's map and the message server's map
// (options already there, from raw arguments, are overwritten where they meet). False, with the
// reason in error, when a required key ("name", "stable_id", "type", "username") is missing or
// a key read is neither text nor a number; the maps are then left unchanged.
bool build_drive_options(const nlohmann::json& record, const std::string& favorites_file,
                         const DriveOptionFlags& flags, OptionMap& engine, OptionMap& server,
                         std::string& error);

}  // namespace fm
