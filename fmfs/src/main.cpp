// fmfs: the storage engine's command line.
#include <cxxopts.hpp>

#include "engine/version.h"

#include <iostream>

int main(int argc, char** argv) {
  cxxopts::Options options("fmfs", std::string("Ferrymount storage engine ") + fm::engine_version());
  options.add_options()
      ("h,help", "Print this help")
      ("c,config", "Serve the configuration web interface on 127.0.0.1:28080")
      ("l,list", "List the configured drives")
      ("f,foreground", "Stay in the foreground")
      ("s,sync", "Synchronise the drive")
      ("m,mount", "Mount the drive with this name or id", cxxopts::value<std::string>())
      ("u,unmount", "Unmount the drive with this name or id", cxxopts::value<std::string>())
      ("unmount-all", "Unmount every mounted drive");
  try {
    auto result = options.parse(argc, argv);
    if (result.count("help") || argc == 1) {
      std::cout << options.help() << std::endl;
      return 0;
    }
    std::cerr << "fmfs: this command is not available yet" << std::endl;
    return 1;
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << "fmfs: " << e.what() << std::endl;
    return 2;
  }
}
