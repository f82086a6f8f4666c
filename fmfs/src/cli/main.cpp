// fmfs: the storage engine's command line. It sits above the engine and the web API: the
// engine runs the drive, and the command line hands it the actions that need the web API.
#include <malloc.h>

#include "engine/FmMain.h"
#include "webgui/WebGUI.h"

int main(int argc, char** argv) {
  // The file system's request threads, the transfer pool and the part uploads would each keep
  // an allocator arena of their own, every one holding on to the buffers it once needed: two
  // shared arenas keep the mount's memory flat without slowing its transfers.
  mallopt(M_ARENA_MAX, 2);
  // Every read of a file and every block of a download takes a buffer of 128 KiB to 1 MiB and
  // gives it back: kept in the arenas (up to a few MiB each) instead of mapped and returned to
  // the system every time, their pages are not faulted in and zeroed again for the next one.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  fm::set_command_line_actions({&fm::WebGUI::start, &fm::WebGUI::unmount, &fm::WebGUI::unmount_all});
  return fm::real_main(argc, argv, nullptr);
}
