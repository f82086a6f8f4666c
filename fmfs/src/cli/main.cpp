// fmfs: the storage engine's command line. It sits above the engine and the web API: the
// engine runs the drive, and the command line hands it the actions that need the web API.
#include "engine/FmMain.h"
#include "webgui/WebGUI.h"

int main(int argc, char** argv) {
  fm::set_command_line_actions({&fm::WebGUI::start, &fm::WebGUI::unmount, &fm::WebGUI::unmount_all});
  return fm::real_main(argc, argv, nullptr);
}
