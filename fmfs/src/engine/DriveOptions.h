// The option map that a drive record gives an engine instance: the contract between the drive
// record and the engine. The drive list file itself is drivelist/DriveList.h.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "drivelist/DriveList.h"

namespace fm {

using OptionMap = std::map<std::string, std::string>;

// The folder under which a drive named so is mounted on the command line: the volumes folder
// followed by the name, where "/" and a name of only dots cannot leave the volumes folder.
std::string mount_path_for(const std::string& drive_name);

// Empty when a backend serves the record's type ("protocol" when present, else "type");
// otherwise why not, in words that list the types there are.
std::string drive_type_problem(const nlohmann::json& record);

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
