#include "engine/DriveOptions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstring>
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
  if (!std::filesystem::exists(path, ec) && !ec) {
    list = nlohmann::json::array();
    return true;
  }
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
  const std::string text = list.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    error = errno_text(folder.string());
    return false;
  }
  bool written = write_all(fd, text) && ::fsync(fd) == 0;
  if (!written) error = errno_text(temp);
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno_text(temp);
  }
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
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = errno_text(lock_path);
    return;
  }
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

std::string mount_path_for(const std::string& drive_name) {
  std::string name = drive_name;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  // Empty, ".", ".." and the like would name the volumes folder or its parent.
  if (name.find_first_not_of('.') == std::string::npos) name.assign(std::max<size_t>(name.size(), 1), '_');
  return folders::volume(name).string();
}

bool build_drive_options(const nlohmann::json& record, const std::string& favorites_file,
                         const DriveOptionFlags& flags, OptionMap& engine, OptionMap& server,
                         std::string& error) {
  if (!record.is_object()) {
    error = "the drive record is not an object";
    return false;
  }
  // Every key the engine reads, as text.
  std::map<std::string, std::string> r;
  for (const char* key : {"name", "region", "remotePath", "stable_id", "protocol", "type", "host",
                          "server", "username", "root", "authMethods", "port", "private_key_file",
                          "password"}) {
    std::string value;
    bool found = false;
    if (!record_text(record, key, value, found)) {
      error = std::string("the drive record's \"") + key + "\" is not text";
      return false;
    }
    if (found) r[key] = value;
  }
  for (const char* key : {"name", "stable_id", "type", "username"}) {
    if (!r.count(key)) {
      error = std::string("the drive record has no \"") + key + "\"";
      return false;
    }
  }
  auto get = [&](const char* key) {
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
  };

  OptionMap both;
  both["favoritesFile"] = favorites_file;
  both["fmfs"] = "true";
  both["name"] = r["name"];
  both["region"] = get("region");
  both["remotePath"] = get("remotePath");
  both["id"] = r["stable_id"];
  both["type"] = r.count("protocol") ? r["protocol"] : r["type"];
  both["protocol"] = r["type"];
  both["host"] = r.count("host") ? r["host"] : get("server");
  both["username"] = r["username"];
  both["root"] = get("root");
  const std::string& type = both["type"];
  if (r.count("authMethods")) {
    both["authMethods"] = r["authMethods"];
  } else {
    both["authMethods"] = type == "sftp" ? "agent,password,keyboard-interactive" : "";
  }
  if (!get("port").empty()) {
    both["port"] = r["port"];
  } else if (type == "sftp") {
    both["port"] = "22";
  } else if (type == "ftp") {
    both["port"] = both["authMethods"] == "ENC_REQ" ? "990" : "21";
  } else {
    both["port"] = "";
  }
  both["private_key_file"] = get("private_key_file").empty() ? "~/.ssh/id_rsa" : r["private_key_file"];
  if (!get("password").empty()) both["password"] = r["password"];
  both["mountPath"] = mount_path_for(both["name"]);
  if (flags.fminstall) both["fminstall"] = "true";

  for (const auto& [key, value] : both) {
    engine[key] = value;
    server[key] = value;
  }
  engine["volname"] = both["name"];
  if (flags.sync) {
    engine["syncUnlink"] = "true";
    engine["syncMkdir"] = "true";
    engine["syncRename"] = "true";
  }
  if (flags.in_app) engine["boldsync"] = "true";
  return true;
}

}  // namespace fm
