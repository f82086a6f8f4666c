// The engine command line's configuration mode and its drive-list helpers.
#pragma once

#include <string>

namespace fm::WebGUI {

// Serves the configuration interface on 127.0.0.1 port 28080.
void start();
int unmount_all();
// 1 after "Cannot find the drive named: <name>" on standard error when no drive of the drive
// list has that "name" or "id"; else 0.
int unmount(const std::string& name_or_id);

}  // namespace fm::WebGUI
