// The message server of one started drive: it serves the drive's message port until the
// drive's quit flag leaves 0. Its commands join it with the drive message protocol.
#pragma once

#include <map>
#include <string>

namespace fm {

class Connection;
class FilesDB;
struct QuitFlag;

class Boldsync {
 public:
  static constexpr int kQuitCheckMs = 200;

  Boldsync(FilesDB* store, Connection* connection) : store_(store), connection_(connection) {}
  Boldsync(const Boldsync&) = delete;
  Boldsync& operator=(const Boldsync&) = delete;

  // Serves until quit leaves 0, checking it every 200 ms; returns 0.
  int boldsync(std::map<std::string, std::string> options, QuitFlag* quit);

 private:
  FilesDB* store_;
  Connection* connection_;
  std::map<std::string, std::string> options_;
};

}  // namespace fm
