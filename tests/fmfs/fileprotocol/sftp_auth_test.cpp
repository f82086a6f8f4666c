// Setting up and signing in SFTP drives against OpenSSH's sshd on loopback: each sign-in
// method, the key-passphrase question, refusals, the host-key check, key paths that try to run
// commands, and the keyboard-interactive answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/EngineState.h"
#include "services/PromptAnswers.h"
#include "engine/fmfs_lib.h"
#include "platform/keychain.h"
#include "sftp_peer.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace fmtest::sftp;

// Each failure prompt of this engine starts with this text, so the checks below append only the
// message.
const std::string kFailure = std::string(kEngineId) + ":FERRYMOUNT_CONNECT_FAILURE:";

// Prompts are installed and emptied before each test, so each test sees only its own prompts.
class SftpAuth : public testing::Test {
 protected:
  void SetUp() override {
    install_prompts();
    clear_prompts();
  }
};

// finish_setup derives remote_root from remotePath. No option, "" or "~" give "."; "~/docs" and
// "docs" give "./docs"; absolute paths and ones already starting with "." stay as given, so
// ".hidden" is not turned into "./.hidden".
TEST(SftpSetup, RemoteRootAndDefaultMethods) {
  struct Case {
    const char* remote_path;  // nullptr: no option
    const char* root;
  };
  const Case cases[] = {{nullptr, "."},   {"", "."},        {"~", "."},
                        {"~/docs", "./docs"}, {"docs", "./docs"}, {"/srv/x", "/srv/x"},
                        {"./x", "./x"},   {".hidden", ".hidden"}};
  for (const Case& c : cases) {
    SSHConnection connection;
    connection.options["type"] = "sftp";
    if (c.remote_path) connection.options["remotePath"] = c.remote_path;
    connection.finish_setup();
    EXPECT_EQ(connection.remote_root, c.root) << (c.remote_path ? c.remote_path : "(none)");
    // With no authMethods option these defaults apply, in this order. The port defaults to "22".
    EXPECT_EQ(connection.auth_methods,
              (std::vector<std::string>{"agent", "password", "keyboard-interactive"}));
    EXPECT_EQ(connection.port, "22");
    // remote_path joins the root and the drive path and collapses doubled slashes: with root
    // "./docs", "/a//b.txt" gives "./docs/a/b.txt".
    EXPECT_EQ(connection.remote_path("/a//b.txt"), std::string(c.root) + "/a/b.txt");
  }
  // A connection with no setup and no server is enough here. Search returns ok with a single
  // placeholder item and the cursor "done", so a caller that pages until "done" stops after one
  // call.
  SSHConnection connection;
  std::vector<RepoObject> found;
  std::string cursor;
  EXPECT_TRUE(connection.searchBucket("/", "x", cursor, found).ok());
  EXPECT_EQ(cursor, "done");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "Search not supported using SFTP");
}

TEST_F(SftpAuth, EachMethodSignsInAndRecordsTheHostKey) {
  struct Case {
    const char* methods;
    const char* key;
    bool needs_password;
  };
  const Case cases[] = {{"publickey", "id_plain", false},
                        {"publickey", "id_pw", true},  // the passphrase is the drive password
                        {"agent", "", false},
                        {"password", "", true}};
  fmtest::ScopedEnv env;
  // SSH_AUTH_SOCK points at the agent socket in the peer's state folder; the "agent" case relies
  // on it.
  env.set("SSH_AUTH_SOCK", (state() / "agent.sock").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.methods) + " " + c.key);
    if (c.needs_password && (password().empty() || !fmtest::have_session_bus())) continue;
    clear_prompts();
    // fmfs_online is reset so the check below shows that this sign-in set it to 1.
    fmfs_online = 0;
    auto connection = make_connection(drive_options(c.methods, c.key));
    connection->ensure_authorization();
    EXPECT_EQ(connection->authorized.load(), 1);
    EXPECT_EQ(fmfs_online.load(), 1);
    EXPECT_TRUE(connection->check_connection().ok());
    // No prompts means the sign-in asked nothing and reported no failure. front() is only
    // evaluated for the message when the check fails.
    EXPECT_TRUE(prompts().empty()) << prompts().front();
  }
  // The first connection recorded the server's key for its address and port.
  std::ifstream known(SSHConnection::known_hosts_path());
  std::string text((std::istreambuf_iterator<char>(known)), std::istreambuf_iterator<char>());
  // known_hosts writes a non-default port as "[host]:port", so this finds the entry recorded for
  // the sshd peer's port.
  EXPECT_NE(text.find("[127.0.0.1]:" + std::to_string(fmtest::peer_port("sshd"))), std::string::npos);
}

// The server on two_factor_port wants a key and then a password. With "publickey,password" the
// engine tries the password after the key is accepted; with "publickey" alone nothing is left to
// try, so authorized stays 0.
TEST_F(SftpAuth, ServerThatAsksForKeyAndPassword) {
  if (password().empty() || !fmtest::have_session_bus()) GTEST_SKIP() << "the peer has no password";
  // After the key the server asks for the password too: the methods are tried again.
  for (const auto& [methods, signs_in] : {std::pair{"publickey,password", true}, std::pair{"publickey", false}}) {
    SCOPED_TRACE(methods);
    auto options = drive_options(methods, "id_plain");
    options["port"] = fmtest::read_file(state() / "two_factor_port");
    // The port file ends in a newline, and every trailing newline is cut: "2222\n" becomes "2222".
    options["port"].erase(options["port"].find_last_not_of("\n") + 1);
    auto connection = make_connection(options);
    connection->ensure_authorization();
    EXPECT_EQ(connection->authorized.load(), signs_in ? 1 : 0);
  }
}

// The passphrase of id_other is not the drive password, so the engine asks a key_passphrase
// question naming the key path. A second thread plays the user.
TEST_F(SftpAuth, KeyPassphraseQuestionIsAnsweredOrCancelled) {
  const std::string question = std::string(kEngineId) + ":key_passphrase:" + key("id_other").string();
  std::string passphrase;
  // Only the first line of the .pass file next to the key is used as the passphrase.
  std::getline(std::ifstream(key("id_other").string() + ".pass"), passphrase);
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "answered");
    clear_prompts();
    prompt_answers::open(kEngineId);
    auto connection = make_connection(drive_options("publickey", "id_other"));
    // ensure_authorization runs on this thread while the question waits for a reply, so the reply
    // must come from another thread. If the question never shows, no reply is sent.
    std::thread user([&] {
      // The application shows the question; the user answers (or cancels) it.
      if (wait_for_prompt(question)) promptReply(cancel ? "" : passphrase.c_str());
    });
    connection->ensure_authorization();
    // The user thread is joined before the checks so its reply has been given.
    user.join();
    EXPECT_TRUE(has_prompt(question));
    // An empty reply is a cancel. The sign-in then fails, reporting the wrong key password and
    // then the general authentication failure.
    EXPECT_EQ(connection->authorized.load(), cancel ? 0 : 1);
    if (cancel) {
      EXPECT_TRUE(has_prompt(kFailure + "Incorrect SSH Key Password for 127.0.0.1"));
      EXPECT_TRUE(has_prompt(kFailure + "Could not authenticate to 127.0.0.1"));
    }
  }
}

TEST_F(SftpAuth, RefusedSignInsFailWithAMessage) {
  fmtest::ScopedEnv env;
  // Without SSH_AUTH_SOCK the agent method has no socket to use.
  env.unset("SSH_AUTH_SOCK");
  if (!password().empty() && fmtest::have_session_bus()) {
    auto options = drive_options("password");
    keychain::store("127.0.0.1", user(), "not-the-password");
    auto connection = make_connection(options);
    connection->ensure_authorization();
    EXPECT_EQ(connection->authorized.load(), 0);
    // One try with the stored password, then two questions that the engine cannot read.
    const std::string asked = std::string(kEngineId) + ":FERRYMOUNT_PROMPT_PASSWORD:" + user() + "@127.0.0.1";
    // The list must be exactly these three, in this order, with nothing else.
    EXPECT_EQ(prompts(), (std::vector<std::string>{asked, asked, kFailure + "Could not authenticate to 127.0.0.1"}));
    keychain::store("127.0.0.1", user(), password());
  }
  // Methods that the server does not offer, an agent without a socket, a closed port.
  clear_prompts();
  // Neither method can sign in here, so the drive fails with the general message.
  auto options = drive_options("keyboard-interactive,agent");
  make_connection(options)->ensure_authorization();
  EXPECT_TRUE(has_prompt(kFailure + "Could not authenticate to 127.0.0.1"));

  clear_prompts();
  // Nothing listens on port 1, so the failure reads "Could not reach" rather than an
  // authentication message.
  options["port"] = "1";
  auto closed = make_connection(options);
  closed->ensure_authorization();
  EXPECT_EQ(closed->authorized.load(), 0);
  EXPECT_TRUE(has_prompt(kFailure + "Could not reach 127.0.0.1"));

  // The drive folder must exist: the connect step says which one is missing.
  auto missing_options = drive_options("publickey", "id_plain");
  missing_options["remotePath"] = (files() / "no-such-folder").string();
  auto missing = make_connection(missing_options);
  missing->ensure_authorization();
  // Sign-in succeeds even though the folder is missing. Only check_connection looks at the folder,
  // and its message quotes the path as configured.
  ASSERT_EQ(missing->authorized.load(), 1);
  const ConnectionResult checked = missing->check_connection();
  EXPECT_FALSE(checked.ok());
  EXPECT_EQ(checked.message, "The folder " + missing_options["remotePath"] + " was not found on 127.0.0.1");
}

TEST_F(SftpAuth, ChangedHostKeyIsRefused) {
  const std::string entry = "[127.0.0.1]:" + std::to_string(fmtest::peer_port("sshd"));
  fmtest::TempDir other("hostkey");
  ASSERT_EQ(fmtest::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (other / "k").string()}).status, 0);
  const std::string other_key = fmtest::read_file(other / "k.pub");
  const fs::path known = SSHConnection::known_hosts_path();
  fs::create_directories(known.parent_path());
  const std::string saved = fs::exists(known) ? fmtest::read_file(known) : std::string();
  // Another key is recorded under the peer's own entry, so the key the server presents no longer
  // matches.
  fmtest::write_file(known, entry + " " + other_key);

  auto connection = make_connection(drive_options("publickey", "id_plain"));
  connection->ensure_authorization();
  EXPECT_EQ(connection->authorized.load(), 0);
  ASSERT_EQ(prompts().size(), 1u);
  // rfind with position 0 is a starts-with test, so the message may go on after this fixed text.
  EXPECT_EQ(prompts()[0].rfind(kFailure + "The host key of 127.0.0.1 has changed", 0), 0u) << prompts()[0];
  // The recorded key stays: the user decides.
  EXPECT_EQ(fmtest::read_file(known), entry + " " + other_key);
  fmtest::write_file(known, saved);
}

// Both paths would create a file if a shell ran them, so the files missing afterwards shows no
// command ran.
TEST_F(SftpAuth, KeyPathNeverRunsACommand) {
  fmtest::TempDir dir("wordexp");
  for (const std::string& path : {"$(touch " + (dir / "x").string() + ")",
                                  "`touch " + (dir / "y").string() + "`"}) {
    auto options = drive_options("publickey");
    options["private_key_file"] = path;
    auto connection = make_connection(options);
    connection->ensure_authorization();
    // Neither path names a key file, so the sign-in fails.
    EXPECT_EQ(connection->authorized.load(), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "y"));
  // "~" and variables still expand.
  fmtest::ScopedEnv env;
  env.set("FM_KEY_DIR", (state() / "keys").string());
  auto options = drive_options("publickey");
  // "$FM_KEY_DIR/id_plain" expands to the plain key, so this sign-in succeeds.
  options["private_key_file"] = "$FM_KEY_DIR/id_plain";
  auto connection = make_connection(options);
  connection->ensure_authorization();
  EXPECT_EQ(connection->authorized.load(), 1);
}

// kbd_callback is called directly with three prompts. "Password: " gets the keychain password,
// "Verification code: " (echo 1) is shown to the user and takes the first queued answer, and "Your
// password: " takes the next one.
TEST_F(SftpAuth, KeyboardInteractiveAnswers) {
  if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring";
  keychain::store("127.0.0.1", "kbd-user", "drive-secret");
  SSHConnection connection;
  // The id option keys this connection's prompts and queued answers to kEngineId.
  connection.options = {{"host", "127.0.0.1"}, {"username", "kbd-user"}, {"boldsync", "true"}, {"id", kEngineId}};
  prompt_answers::push(kEngineId, "123456");
  char password_prompt[] = "Password: ";
  char code_prompt[] = "Verification code: ";
  char later_prompt[] = "Your password: ";
  // Each prompt is text, length and echo. The lengths are the text lengths: 10, 19 and 15.
  LIBSSH2_USERAUTH_KBDINT_PROMPT asked[3] = {{password_prompt, 10, 0}, {code_prompt, 19, 1}, {later_prompt, 15, 0}};
  LIBSSH2_USERAUTH_KBDINT_RESPONSE answers[3] = {};
  prompt_answers::push(kEngineId, "second");
  void* self = &connection;
  // Empty name and instruction. The abstract argument is the address of a void* that holds the
  // connection.
  SSHConnection::kbd_callback("", 0, "", 0, 3, asked, answers, &self);
  EXPECT_EQ(std::string(answers[0].text, answers[0].length), "drive-secret");
  EXPECT_EQ(std::string(answers[1].text, answers[1].length), "123456");
  // Only a prompt that begins with the word gets the drive password.
  EXPECT_EQ(std::string(answers[2].text, answers[2].length), "second");
  // The code question reaches the application with its prompt text unchanged, trailing space
  // included.
  EXPECT_TRUE(has_prompt(std::string(kEngineId) + ":FERRYMOUNT_PROMPT:Verification code: "));
  for (auto& answer : answers) std::free(answer.text);
}

}  // namespace
}  // namespace fm
