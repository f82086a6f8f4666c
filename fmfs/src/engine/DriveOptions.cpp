/*
 * Turns a drive record into the option maps of an engine and of the message server, and gives the
 * mount path and type check used alongside. build_drive_options reads a fixed set of keys as text,
 * requires four of them, and fills one shared map with defaults. It then copies that map into both
 * outputs before adding the engine-only keys. Every refusal returns before either map is written.
 */
#include "engine/DriveOptions.h"

#include <algorithm>

#include "engine/BackendFactory.h"
#include "platform/folders.h"

namespace fm {

// Each "/" or NUL becomes "_", and a name of only dots becomes that many underscores, with at
// least one: ".." gives "__" and "" gives "_".
std::string mount_path_for(const std::string& drive_name) {
  std::string name = drive_name;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  // Empty, ".", ".." and the like would name the volumes folder or its parent.
  if (name.find_first_not_of('.') == std::string::npos) name.assign(std::max<size_t>(name.size(), 1), '_');
  return folders::volume(name).string();
}

std::string drive_type_problem(const nlohmann::json& record) {
  std::string type;
  bool found = false;
  // "protocol" wins when it is present and readable. Otherwise "type" is read, and an unreadable
  // "type" leaves the text empty for unknown_type_message.
  if (!record_text(record, "protocol", type, found) || !found) {
    if (!record_text(record, "type", type, found)) type.clear();
  }
  return unknown_type_message(type);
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
                          "password", "cacheSize"}) {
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
  // The two keys cross over: "type" takes the record's "protocol" when there is one, while
  // "protocol" always takes the record's "type".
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
  // A record's port is used only when it is not empty. Otherwise sftp gets 22, ftp gets 990 under
  // "ENC_REQ" and 21 under any other method, and other types get none.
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
  if (!get("cacheSize").empty()) both["cacheSize"] = r["cacheSize"];
  both["mountPath"] = mount_path_for(both["name"]);
  if (flags.fminstall) both["fminstall"] = "true";

  // Keys in both input maps are overwritten, and keys only in an input map stay.
  for (const auto& [key, value] : both) {
    engine[key] = value;
    server[key] = value;
  }
  // These keys go to the engine's map alone, never to the server's.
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
