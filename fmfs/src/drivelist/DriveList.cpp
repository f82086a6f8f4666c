/*
 * Keeps the list of drives as a JSON array in one file, and finds drives in it by name or id.
 * Reads treat a missing file as an empty list. Writes go to a temporary file that is then renamed
 * over the list, so readers see either the old list or the new one. A damaged file can be renamed
 * aside with a timestamp. DriveListLock serialises changes across processes through a separate
 * lock file.
 */
#include "drivelist/DriveList.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/folders.h"

namespace fm {

std::string drive_list_path() {
  return (folders::application_support() / "favorites.json").string();
}

bool read_drive_list(const std::string& path, nlohmann::json& list, std::string& error) {
  std::error_code ec;
  // Only a confirmed absence counts as empty; if the check itself fails, the open below reports
  // the error.
  if (!std::filesystem::exists(path, ec) && !ec) {
    list = nlohmann::json::array();
    return true;
  }
  // Cleared so that the message below uses the open's own errno, or a generic text when the stream
  // set none.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + (errno ? std::strerror(errno) : "cannot be read");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) {
    error = path + ": not a JSON document";
    return false;
  }
  if (!parsed.is_array()) {
    error = path + ": not a list of drives";
    return false;
  }
  list = std::move(parsed);
  return true;
}

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_drive_list(const std::string& path, const nlohmann::json& list, std::string& error) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  if (!folders::ensure_dir(folder, 0700)) {
    error = errno_text(folder.string());
    return false;
  }
  // Invalid UTF-8 in a string is replaced rather than thrown on, so a bad name cannot stop the
  // save.
  const std::string text = list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The temporary file sits in the same folder so that the rename stays on one file system and
  // replaces the list in a single step.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    error = errno_text(folder.string());
    return false;
  }
  // The data is synced before the rename, so a crash cannot leave a renamed but empty list. The
  // first failure's errno is the one kept in error.
  bool written = write_all(fd, text) && ::fsync(fd) == 0;
  if (!written) error = errno_text(temp);
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno_text(temp);
  }
  // On any failure the temporary file is removed and the existing list is left unchanged.
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (written) error = errno_text(path);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool set_aside_drive_list(const std::string& path, std::string& kept_as, std::string& error) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string candidate = path + ".damaged-" + stamp;
  std::error_code ec;
  // Suffixes "-1", "-2" and so on are tried until a name is free. If exists() itself fails, the
  // loop ends and the rename decides.
  for (int n = 1; std::filesystem::exists(candidate, ec); ++n) {
    candidate = path + ".damaged-" + stamp + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), candidate.c_str()) != 0) {
    error = errno_text(path);
    return false;
  }
  kept_as = candidate;
  return true;
}

DriveListLock::DriveListLock(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !folders::ensure_dir(folder, 0700)) {
    error_ = errno_text(folder.string());
    return;
  }
  const std::string lock_path = path + ".lock";
  // The lock is held on a separate ".lock" file because the list itself is replaced by rename: a
  // lock on the old file would not cover the new one.
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno_text(lock_path);
    return;
  }
  // Blocks until other holders close their lock file. On failure fd_ stays -1 and error_ says why.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = errno_text(lock_path);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

DriveListLock::~DriveListLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

// Returns false only when the key holds something other than text or a number. Integers become
// decimal text; other numbers become their JSON text, so 1.5 gives "1.5".
bool record_text(const nlohmann::json& record, const std::string& key, std::string& value,
                 bool& found) {
  found = false;
  if (!record.is_object()) return true;
  auto it = record.find(key);
  if (it == record.end()) return true;
  found = true;
  if (it->is_string()) {
    value = it->get<std::string>();
  } else if (it->is_number_integer()) {
    value = std::to_string(it->get<long long>());
  } else if (it->is_number()) {
    value = it->dump();
  } else {
    return false;
  }
  return true;
}

const nlohmann::json* find_drive_record(const nlohmann::json& list, const std::string& name_or_id) {
  const nlohmann::json* chosen = nullptr;
  if (!list.is_array()) return nullptr;
  for (const nlohmann::json& record : list) {
    // The break leaves only the key loop. The scan goes on, so a later record that matches
    // replaces an earlier one.
    for (const char* key : {"name", "id"}) {
      std::string value;
      bool found = false;
      if (record_text(record, key, value, found) && found && value == name_or_id) {
        chosen = &record;
        break;
      }
    }
  }
  return chosen;
}

std::vector<std::string> drive_names(const nlohmann::json& list) {
  std::vector<std::string> names;
  if (!list.is_array()) return names;
  for (const nlohmann::json& record : list) {
    std::string name;
    bool found = false;
    if (record_text(record, "name", name, found) && found) names.push_back(name);
  }
  return names;
}

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string describe_missing_drive(const nlohmann::json& list, const std::string& name_or_id) {
  const std::vector<std::string> names = drive_names(list);
  std::string message = "No drive is named " + in_quotes(name_or_id) + ".";
  std::vector<std::string> near;
  // Case-insensitive matches per byte. Asking for "work" when "Work" exists adds: Did you mean
  // "Work"?
  for (const std::string& name : names) {
    if (lower(name) == lower(name_or_id)) near.push_back(name);
  }
  if (!near.empty()) {
    message += " Did you mean";
    for (size_t i = 0; i < near.size(); ++i) message += (i ? " or " : " ") + in_quotes(near[i]);
    message += "? Drive names are matched with their exact letter case.";
  }
  if (names.empty()) {
    message += " No drives are configured yet.";
  } else {
    message += " The drives are:";
    for (size_t i = 0; i < names.size(); ++i) message += (i ? ", " : " ") + in_quotes(names[i]);
    message += ".";
  }
  return message;
}

}  // namespace fm
