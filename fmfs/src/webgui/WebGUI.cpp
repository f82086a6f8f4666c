#include "webgui/WebGUI.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "engine/DriveOptions.h"

namespace fm::WebGUI {

void start() {
  std::cerr << "The configuration interface is not part of this build." << std::endl;
}

int unmount_all() { return 0; }

int unmount(const std::string& name_or_id) {
  nlohmann::json list;
  std::string error;
  if (!read_drive_list(drive_list_path(), list, error) ||
      !find_drive_record(list, name_or_id)) {
    std::cerr << "Cannot find the drive named: " << name_or_id << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace fm::WebGUI
