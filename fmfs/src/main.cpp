// fmfs: the storage engine's command line.
#include "engine/FmMain.h"

int main(int argc, char** argv) { return fm::real_main(argc, argv, nullptr); }
