// Helpers shared by the tests: where the running peers are, the per-run test CA,
// temporary folders and child processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fmtest {

// Port of a running peer started by a CTest fixture (tests/peers/peerctl). Fails the test if absent.
int peer_port(const std::string& name);
// "http://127.0.0.1:<port>" of a running peer.
std::string peer_url(const std::string& name, const std::string& scheme = "http");
// True when the peer's fixture is running (for tests that skip when a peer cannot be installed).
bool peer_running(const std::string& name);

// The per-run certificate authority and the server certificate it signed
// (for 127.0.0.1, localhost and *.localhost).
std::filesystem::path test_ca_file();
std::filesystem::path test_server_cert();
std::filesystem::path test_server_key();

// Folder of the published test vectors and other shared fixtures.
std::filesystem::path shared_dir();
std::filesystem::path source_dir();

// True when a private D-Bus session (with the test keyring) is available.
bool have_session_bus();

// Standard input reads the given text (then its end) until the object goes away.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string& text);
  ~StdinFrom();
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_ = -1;
};

// A fresh folder under the test's HOME, removed when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program (argument vector, no shell), returns its exit status and standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run(const std::vector<std::string>& argv, const std::string& input = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

}  // namespace fmtest
