// The drive list "favorites.json": where it lies, how it is read, written, locked and set aside,
// and how its records are looked up. The application, the engine command line and its web API
// all change the file through this one module, so they never interleave their writes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fm {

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

// The "name" texts of the list's records, in list order (records without one are left out).
std::vector<std::string> drive_names(const nlohmann::json& list);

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

// What to tell a user whose name or id matches no record of the list: that no drive has it, the
// drive whose name differs only in letter case when there is one ("did you mean"), and the names
// of the drives there are (or that there are none yet). Names are matched exactly because two
// drives may differ only in case.
std::string describe_missing_drive(const nlohmann::json& list, const std::string& name_or_id);

// A record's text value: a string as it is, a number as its decimal text; false for a value of
// another kind. An absent key gives true and leaves found false.
bool record_text(const nlohmann::json& record, const std::string& key, std::string& value,
                 bool& found);

}  // namespace fm
