// The sshd test peer (tests/peers/sshd.peer) as the SFTP tests use it: its login, keys and
// folders, connections made for it, the `sftp` program as a second client, the prompt
// messages the engine sent, and the peer's per-connection processes.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fileprotocol/SSHConnection.h"

namespace fmtest::sftp {

inline constexpr char kEngineId[] = "5F7B0C1D-0000-4000-8000-0000000000AA";

std::filesystem::path state();
std::string user();
// The user's password; empty when the peer runs without one (not as root).
std::string password();
std::filesystem::path key(const std::string& name);  // "id_plain", "id_pw", ...
// The folder the tests work in, as the server and the local file system both name it.
std::filesystem::path files();

// Options of a drive on the peer that signs in with the given methods; the drive's password
// (when the peer has one) is put into the keyring first.
std::map<std::string, std::string> drive_options(const std::string& methods,
                                                 const std::string& key_name = "");
// Hands a file or folder the test made to the server's user, as if the server had made it.
void chown_to_user(const std::filesystem::path& p);
// A connection set up (finish_setup) with the options; not yet authorized.
std::unique_ptr<fm::SSHConnection> make_connection(const std::map<std::string, std::string>& options);

// Runs `sftp` in batch mode on the peer with the plain key; its output, or what failed.
struct ClientResult {
  int status = -1;
  std::string out;
};
ClientResult second_client(const std::string& batch);

// Prompt messages sent since the last clear (a callback and a prompt channel are installed).
void install_prompts();
std::vector<std::string> prompts();
void clear_prompts();
bool has_prompt(const std::string& text);
// Waits until a message equal to text arrives; false after the timeout.
bool wait_for_prompt(const std::string& text, int seconds = 20);

// Process ids of sshd's children: one per connection.
std::vector<int> session_processes();
void kill_sessions();
// The sessions' process ids and command lines, for failure messages.
std::string describe_sessions();

}  // namespace fmtest::sftp
