// SFTP drives: setup, connection, host-key check, sign-in and keep-alive.
#include "fileprotocol/SSHConnection.h"

#include <easylogging++.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <wordexp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "connection/utils.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "platform/folders.h"

namespace fm {
namespace {

// Only these methods are allowed when the drive has no "authMethods" option, so a private key file
// is tried only when that option names "publickey". The order here does not matter: authenticate()
// always tries agent, key file, keyboard-interactive and then password.
constexpr char kDefaultAuthMethods[] = "agent,password,keyboard-interactive";
constexpr char kConnectFailure[] = "FERRYMOUNT_CONNECT_FAILURE:";
// try_public_key() takes this code as a sign that the key wants a passphrase, or a different one,
// and tries again with another.
constexpr int kKeyFileError = LIBSSH2_ERROR_FILE;  // the key cannot be read (or decrypted)
// A silent server must not hold the drive's session lock for ever.
constexpr long kSessionTimeoutMs = 120000;
// How often the keep-alive thread looks at the clock and the stop flag.
constexpr auto kKeepAliveCheck = std::chrono::milliseconds(250);

// Host-key and reconnect events go to the "http" logger; the rest of this file writes to stderr.
el::Logger* http_logger() { return el::Loggers::getLogger("http"); }

// libssh2's process-wide set-up runs once; it is never undone, since other drives (and later
// drives of the same process) keep using the library.
int library_init_result() {
  // A function-local static is initialised once, and thread-safely, so several drives finishing
  // setup at the same time run libssh2_init only once and all see its one result.
  static const int result = libssh2_init(0);
  return result;
}

// Serialises the read-modify-write of the known-hosts file between drives.
std::mutex known_hosts_mutex;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

// Maps the session's host-key type to the key-type bits of the known-hosts check mask. An unlisted
// type gives KEY_UNKNOWN, which check_host_key() refuses.
int known_host_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// True when the known-hosts list has an entry for the name (as the file writes it, in plain).
bool recorded_name(LIBSSH2_KNOWNHOSTS* known, const std::string& name) {
  // libssh2_knownhost_get returns 0 while an entry follows `previous` (null asks for the first), 1
  // at the end and a negative value on error; both of the last end the loop. The comparison is
  // exact, so a host on port 2222 matches only "[host]:2222".
  libssh2_knownhost* entry = nullptr;
  libssh2_knownhost* previous = nullptr;
  while (libssh2_knownhost_get(known, &entry, previous) == 0) {
    if (entry->name && name == entry->name) return true;
    previous = entry;
  }
  return false;
}

// Uppercase hex pairs joined by ':', e.g. bytes {0xAB, 0x01} give "AB:01"; `byte` holds two digits
// and the terminator.
std::string hex_fingerprint(const unsigned char* hash, size_t n) {
  std::string text;
  char byte[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, "%02X", hash[i]);
    if (i) text += ':';
    text += byte;
  }
  return text;
}

}  // namespace

SSHConnection::SSHConnection() = default;

// shutdown() joins the keep-alive thread before the members that thread reads are destroyed.
SSHConnection::~SSHConnection() { shutdown(); }

// Normalises the remote root: a missing or empty option gives "."; a name such as "data" becomes
// "./data"; "/srv" and names starting with "~" or "." are kept as they are.
void SSHConnection::finish_setup() {
  if (!has_option("remotePath")) {
    remote_root = ".";
  } else {
    remote_root = option("remotePath");
    if (remote_root.empty()) {
      remote_root = ".";
    } else if (remote_root[0] != '/' && remote_root[0] != '~' && remote_root[0] != '.') {
      remote_root = "./" + remote_root;
    }
  }
  // Paths are relative to the login folder: "~" stands for it.
  remote_root = ReplaceString(remote_root, "~", ".");

  // The drive's allowed methods as a comma-separated list, compared by exact name in
  // authenticate().
  auth_methods = split(has_option("authMethods") ? option("authMethods") : kDefaultAuthMethods, ',');
  sftp = nullptr;
  // An empty "port" option keeps the current port, "22" by default.
  if (has_option("port") && !option("port").empty()) port = option("port");

  socket_fd = -1;
  const int init = library_init_result();
  session = nullptr;
  // Only the drive's own connection gets a keep-alive thread, and only one: an extra connection, a
  // thread already running or a stop requested all skip it.
  if (!extra_ && !keep_alive_thread.joinable() && !stopping_) {
    keep_alive_thread = std::thread(&SSHConnection::keepAliveThread, this);
  }
  // A failed libssh2_init is only logged here; setup goes on regardless.
  if (init != 0) std::fprintf(stderr, "libssh2 initialization failed (%d)\n", init);
}

void SSHConnection::report(const std::string& message) {
  if (!extra_) tell_ui(message);
}

// extra_ is set before finish_setup() so that no keep-alive thread starts. The options are copied
// first because finish_setup() reads them. Secrets are copied under auth_mutex, since a sign-in on
// this connection may be writing them.
std::unique_ptr<SSHConnection> SSHConnection::extra_connection() {
  auto extra = std::make_unique<SSHConnection>();
  extra->extra_ = true;
  extra->options = options;
  // The secrets travel in memory only: an extra connection never reads the keychain either.
  extra->options.erase("password");
  {
    std::lock_guard<std::mutex> lock(auth_mutex);
    extra->secrets_ = secrets_;
  }
  extra->finish_setup();
  return extra;
}

std::string SSHConnection::known_hosts_path() {
  // One file for every drive of the data folder, which is why its updates go through
  // known_hosts_mutex.
  return (folders::application_support() / "known_hosts").string();
}

void SSHConnection::interrupt() {
  // stopping_ is set under socket_mutex_, so connect_socket() either sees the flag before making a
  // socket or has already published socket_fd, which shutdown() then makes a blocked connect or
  // read fail. The descriptor is not closed here; closing stays with connect_socket() and
  // drop_session().
  std::lock_guard<std::mutex> lock(socket_mutex_);
  stopping_ = true;
  if (socket_fd >= 0) ::shutdown(socket_fd, SHUT_RDWR);
}

bool SSHConnection::connect_socket() {
  // Any socket of an earlier attempt is closed before a new one is made.
  std::unique_lock<std::mutex> socket_lock(socket_mutex_);
  if (socket_fd >= 0) {
    ::close(socket_fd);
    socket_fd = -1;
  }
  // The lock is released before getaddrinfo, which can block on name resolution, so interrupt() is
  // not held up meanwhile.
  socket_lock.unlock();
  const std::string host = option("host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    report(std::string(kConnectFailure) + "Could not find the server " + host);
    return false;
  }
  // Each resolved address is tried in turn; the first that connects is kept and the rest are
  // skipped.
  for (addrinfo* a = found; a; a = a->ai_next) {
    {
      // Published before the connect, so that interrupt() can end a connect that hangs.
      std::lock_guard<std::mutex> lock(socket_mutex_);
      // After interrupt(), no socket is made; socket_fd stays -1, so the failure below is
      // reported.
      if (stopping_) break;
      socket_fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (socket_fd < 0) continue;
    }
    // The connect runs outside the lock, so interrupt() can take the lock and shut this socket
    // down while connect blocks.
    if (::connect(socket_fd, a->ai_addr, a->ai_addrlen) == 0) break;
    std::lock_guard<std::mutex> lock(socket_mutex_);
    ::close(socket_fd);
    socket_fd = -1;
  }
  freeaddrinfo(found);
  if (socket_fd < 0) {
    std::fprintf(stderr, "failed to connect\n");
    report(std::string(kConnectFailure) + "Could not reach " + host);
    return false;
  }
  return true;
}

// The key comes from the handshake just done, so this must run after libssh2_session_handshake and
// before any credentials are sent.
bool SSHConnection::check_host_key() {
  size_t key_length = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session, &key_length, &key_type);
  const int known_type = known_host_key_type(key_type);
  const std::string host = option("host");
  if (!key || known_type == LIBSSH2_KNOWNHOST_KEY_UNKNOWN) {
    report(std::string(kConnectFailure) + "The server " + host + " sent no usable host key");
    return false;
  }
  const auto* sha256 = reinterpret_cast<const unsigned char*>(
      libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256));
  // A SHA-256 hash is 32 bytes; "?" stands in the log when libssh2 gives no hash.
  const std::string fingerprint = sha256 ? hex_fingerprint(sha256, 32) : std::string("?");
  std::fprintf(stderr, "Host key SHA256: %s\n", fingerprint.c_str());

  // Held through read, check and write, so two drives recording different hosts do not overwrite
  // each other's additions.
  std::lock_guard<std::mutex> lock(known_hosts_mutex);
  LIBSSH2_KNOWNHOSTS* known = libssh2_knownhost_init(session);
  if (!known) return false;
  const std::string file = known_hosts_path();
  std::error_code ec;
  // A missing file is not an error (first use); an existing file that cannot be parsed refuses the
  // connection.
  if (std::filesystem::exists(file, ec) &&
      libssh2_knownhost_readfile(known, file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) < 0) {
    libssh2_knownhost_free(known);
    report(std::string(kConnectFailure) + "Cannot read the known hosts file " + file);
    return false;
  }
  const int port_number = std::atoi(port.c_str());
  // The name in OpenSSH form: port 22 gives "example.org", port 2222 gives "[example.org]:2222". A
  // non-numeric port gives 0 and the bracket form.
  const std::string name = port_number == 22 ? host : "[" + host + "]:" + port;
  // Plain names, raw key bytes and the key's type: an entry for this host with a key of another
  // type does not match.
  const int mask = LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | known_type;
  libssh2_knownhost* entry = nullptr;
  const int check = libssh2_knownhost_checkp(known, host.c_str(), port_number, key, key_length,
                                             mask, &entry);
  bool accepted = false;
  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) {
    accepted = true;
  } else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || recorded_name(known, name)) {
    // A host known by a key of another type counts as changed too: the server would otherwise
    // only need to offer a different key type to be taken on trust.
    http_logger()->info("The host key of %v has changed (now SHA256 %v); refusing to connect",
                        host, fingerprint);
    report(std::string(kConnectFailure) + "The host key of " + host +
            " has changed. Connection refused; remove the old key from " + file +
            " if the change is expected");
  } else if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
    // First use: remember the key, so a later change is noticed.
    accepted = libssh2_knownhost_addc(known, name.c_str(), nullptr, key, key_length, nullptr, 0,
                                      mask, nullptr) == 0;
    if (accepted) {
      folders::ensure_dir(folders::application_support());
      // Written to a uniquely named temporary file and then renamed over the old one, so a failed
      // write leaves the previous file intact.
      const std::string temporary = file + "." + random_string(8) + ".tmp";
      if (libssh2_knownhost_writefile(known, temporary.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0 ||
          std::rename(temporary.c_str(), file.c_str()) != 0) {
        // The key stays accepted for this session even when it could not be saved; the next
        // connection will then find it unknown again.
        std::remove(temporary.c_str());
        http_logger()->info("Cannot record the host key of %v in %v", host, file);
      } else {
        http_logger()->info("Recorded the host key of %v (SHA256 %v)", name, fingerprint);
      }
    }
  } else {
    // Any other result, such as a check failure, refuses the connection.
    report(std::string(kConnectFailure) + "Cannot check the host key of " + host);
  }
  libssh2_knownhost_free(known);
  return accepted;
}

void SSHConnection::ensure_authorization() {
  // Same lock order as everywhere else: session_mutex, then auth_mutex. An early return leaves the
  // connection unauthorized, which callers see as a failure.
  std::lock_guard<std::recursive_mutex> session_lock(session_mutex);
  std::lock_guard<std::mutex> lock(auth_mutex);
  if (authorized) return;
  if (stopping_) return;
  // A leftover session, e.g. one the keep-alive thread found lost, is freed before a new socket is
  // made.
  if (session) drop_session();
  if (!connect_socket()) return;

  // `this` becomes the session's abstract pointer, which kbd_callback() reads back.
  session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!session) return;
  // Raised for every new session, so write handles of an older session are recognised as stale.
  ++session_generation;
  libssh2_session_set_blocking(session, 1);
  // Blocking calls give up with an error after kSessionTimeoutMs (120 s) instead of waiting on a
  // silent server.
  libssh2_session_set_timeout(session, kSessionTimeoutMs);
  if (libssh2_session_handshake(session, socket_fd) != 0) {
    report(std::string(kConnectFailure) + "SFTP server wouldn't handshake");
    drop_session();
    return;
  }
  // A SHA-1 hash is 20 bytes. The pointer belongs to the session and is cleared in drop_session().
  host_fingerprint = reinterpret_cast<const unsigned char*>(
      libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA1));
  if (host_fingerprint) {
    std::fprintf(stderr, "Fingerprint: ");
    for (int i = 0; i < 20; ++i) std::fprintf(stderr, "%02X ", host_fingerprint[i]);
    std::fprintf(stderr, "\n");
  }
  if (!check_host_key()) {
    drop_session();
    return;
  }

  const std::string user = option("username");
  if (!authenticate(user)) {
    std::fprintf(stderr, "No supported authentication methods found!\n");
    fail_session("Could not authenticate to " + option("host"));
    return;
  }
  std::fprintf(stderr, "libssh2_sftp_init()!\n");
  sftp = libssh2_sftp_init(session);
  if (!sftp) {
    std::fprintf(stderr, "Unable to init SFTP session\n");
    fail_session("Could not authenticate to " + option("host"));
    return;
  }
  // Asks libssh2 to want replies to keep-alives; when they are sent is decided by
  // keepAliveThread() and keep_alive_interval.
  libssh2_keepalive_config(session, 1, 10);
  authorized = 1;
  fmfs_online = 1;
  {
    // Set under the wait mutex before notifying, so the keep-alive thread cannot check its
    // predicate, miss the change and sleep.
    std::lock_guard<std::mutex> wake_lock(keep_alive_mutex);
    has_session_ = true;
  }
  keep_alive_wake.notify_all();
}

// Example: the server offers "publickey,password", accepts the key only in part and now offers
// "password". try_public_key returns restart, and the next round tries only the password. At most
// 8 rounds.
bool SSHConnection::authenticate(const std::string& user) {
  // A server that accepts one method only in part asks for another: the list it offers then
  // changes, and the methods are tried again on the same session.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const char* offered = server_auth_list(user);
    // A null list with the session authenticated means the "none" request already succeeded. A
    // null list otherwise becomes an empty list, which skips every method and fails.
    if (!offered && libssh2_userauth_authenticated(session)) return true;  // "none" was enough
    const std::string first_list = offered ? offered : "";
    const std::vector<std::string> server_list = split(first_list, ',');
    const bool has_publickey = contains(server_list, "publickey");
    Auth outcome = Auth::failed;
    if (outcome == Auth::failed && contains(auth_methods, "agent") && has_publickey) {
      outcome = try_agent(user, first_list);
    }
    if (outcome == Auth::failed && contains(auth_methods, "publickey") && has_publickey) {
      outcome = try_public_key(user, first_list);
    }
    if (outcome == Auth::failed && contains(auth_methods, "keyboard-interactive") &&
        contains(server_list, "keyboard-interactive")) {
      outcome = try_keyboard_interactive(user, first_list);
    }
    if (outcome == Auth::failed && contains(auth_methods, "password") &&
        contains(server_list, "password")) {
      outcome = try_password(user, first_list);
    }
    if (outcome == Auth::success) return true;
    if (outcome == Auth::failed) return false;
  }
  return false;
}

const char* SSHConnection::server_auth_list(const std::string& user) {
#if LIBSSH2_VERSION_NUM < 0x010b00
  // libssh2 1.10 keeps only its latest answer for the session (and frees that one with the
  // session): an earlier answer is released here, just before the next question replaces it.
  std::free(last_auth_list);
#endif
  // The answer is kept in last_auth_list so that older libssh2 releases can free it before the
  // next question.
  last_auth_list = libssh2_userauth_list(session, user.c_str(), static_cast<unsigned>(user.size()));
  return last_auth_list;
}

bool SSHConnection::list_changed(const std::string& user, const std::string& first_list) {
  // A null answer counts as unchanged; only a different list means a partial success moved the
  // server on.
  const char* now = server_auth_list(user);
  return now && first_list != now;
}

SSHConnection::Auth SSHConnection::try_agent(const std::string& user, const std::string& first_list) {
  LIBSSH2_AGENT* agent = libssh2_agent_init(session);
  if (!agent) return Auth::failed;
  Auth outcome = Auth::failed;
  // Identities are tried one after another; the first that the server accepts ends the search.
  if (libssh2_agent_connect(agent) == 0 && libssh2_agent_list_identities(agent) == 0) {
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    for (;;) {
      const int rc = libssh2_agent_get_identity(agent, &identity, previous);
      // 1 means no identity is left, a negative value an agent error; both end the search without
      // success.
      if (rc == 1) break;
      if (rc < 0) {
        std::fprintf(stderr, "Failure obtaining identity from ssh-agent support\n");
        break;
      }
      const char* comment = identity->comment ? identity->comment : "";
      if (libssh2_agent_userauth(agent, user.c_str(), identity) == 0) {
        std::fprintf(stderr, "\tAuthentication with username %s and public key %s succeeded!\n",
                     user.c_str(), comment);
        outcome = Auth::success;
        break;
      }
      std::fprintf(stderr, "\tAuthentication with username %s and public key %s failed!\n",
                   user.c_str(), comment);
      previous = identity;
    }
    libssh2_agent_disconnect(agent);
  }
  libssh2_agent_free(agent);
  if (outcome == Auth::success) return outcome;
  return list_changed(user, first_list) ? Auth::restart : Auth::failed;
}

std::string SSHConnection::ask_key_passphrase(const std::string& key_path) {
  // Straight to the application's callback: the text is neither printed nor prefixed again.
  const std::string question = option("id") + ":key_passphrase:" + key_path;
  // The question has the form "<id>:key_passphrase:<key path>".
  return ask_after([&] { PromptUser(question); });
}

SSHConnection::Auth SSHConnection::try_public_key(const std::string& user,
                                                  const std::string& first_list) {
  std::string key_path;
  // A key file is used only when the "boldsync" option is "true"; otherwise key_path stays empty
  // and the method fails.
  if (option("boldsync") == "true") {
    // Shell-style expansion ("~", variables) without command substitution: a key path that
    // holds "$(...)" or backquotes is refused rather than run.
    wordexp_t words{};
    const std::string pattern = option("private_key_file");
    const int rc = wordexp(pattern.c_str(), &words, WRDE_NOCMD);
    if (rc == 0 && words.we_wordc > 0) key_path = words.we_wordv[0];
    // wordexp leaves memory to free on success and on WRDE_NOSPACE only; after other errors there
    // is nothing to free.
    if (rc == 0 || rc == WRDE_NOSPACE) wordfree(&words);
    if (rc == WRDE_CMDSUB) http_logger()->info("Private key path refused: it asks to run a command");
  }
  if (key_path.empty()) return Auth::failed;

  auto try_key = [&](const char* passphrase) {
    return libssh2_userauth_publickey_fromfile_ex(session, user.c_str(),
                                                  static_cast<unsigned>(user.size()), nullptr,
                                                  key_path.c_str(), passphrase);
  };
  std::string passphrase;
  // The first try is without a passphrase; kKeyFileError then means the key is encrypted or the
  // passphrase was wrong.
  int rc = try_key(nullptr);
  // An extra connection tries only the passphrase remembered by its drive, and only when one is
  // known. The drive itself tries its stored password, then asks the user up to
  // kPassphraseQuestions (3) times.
  if (extra_) {
    if (rc == kKeyFileError && !secrets_.passphrase.empty()) rc = try_key(secrets_.passphrase.c_str());
  } else {
    if (rc == kKeyFileError) {
      passphrase = get_password();
      rc = try_key(passphrase.c_str());
    }
    for (int asked = 0; rc == kKeyFileError && asked < kPassphraseQuestions; ++asked) {
      passphrase = ask_key_passphrase(key_path);
      if (passphrase.empty()) break;  // cancelled, or the drive stops
      rc = try_key(passphrase.c_str());
    }
  }
  if (rc == 0) {
    std::fprintf(stderr, "\tAuthentication by public key succeeded.\n");
    // Remembers the passphrase that worked, empty when the key needed none, for extra connections.
    if (!extra_) secrets_.passphrase = passphrase;
    return Auth::success;
  }
  if (rc == kKeyFileError) {
    report(std::string(kConnectFailure) + "Incorrect SSH Key Password for " + option("host"));
  }
  if (list_changed(user, first_list)) return Auth::restart;
  std::fprintf(stderr, "\tAuthentication by public key failed!\n");
  return Auth::failed;
}

SSHConnection::Auth SSHConnection::try_keyboard_interactive(const std::string& user,
                                                            const std::string& first_list) {
  // The callback fills kbd_password_ during the exchange; it is cleared before and after, so it
  // holds a password only while the exchange runs.
  kbd_password_.clear();
  if (libssh2_userauth_keyboard_interactive_ex(session, user.c_str(),
                                               static_cast<unsigned>(user.size()),
                                               &SSHConnection::kbd_callback) == 0) {
    std::fprintf(stderr, "\tAuthentication by keyboard-interactive succeeded.\n");
    if (!extra_ && !kbd_password_.empty()) secrets_.password = kbd_password_;
    kbd_password_.clear();
    return Auth::success;
  }
  kbd_password_.clear();
  std::fprintf(stderr, "\tAuthentication by keyboard-interactive failed!\n");
  return list_changed(user, first_list) ? Auth::restart : Auth::failed;
}

SSHConnection::Auth SSHConnection::try_password(const std::string& user,
                                                const std::string& first_list) {
  // On the drive's own connection the first pass uses the stored password and asks only when it is
  // empty; later passes always ask. Example: a wrong stored password, then two wrong answers,
  // gives failed after 3 passes. An extra connection makes one pass with its remembered password.
  std::string password = extra_ ? secrets_.password : get_password();
  const std::string prompt = user + "@" + option("host");
  for (int pass = 0; pass < (extra_ ? 1 : kPasswordPasses); ++pass) {
    if (!extra_ && (pass > 0 || password.empty())) {
      Nativity* n = nativity.load();
      password = n ? n->prompt_password(prompt, option("id")) : std::string();
    }
    // An empty password (no answer, or no Nativity) is not sent; the pass still counts.
    if (!password.empty() &&
        libssh2_userauth_password_ex(session, user.c_str(), static_cast<unsigned>(user.size()),
                                     password.c_str(), static_cast<unsigned>(password.size()),
                                     nullptr) == 0) {
      if (!extra_) secrets_.password = password;
      return Auth::success;
    }
    std::fprintf(stderr, "Authentication by password failed.\n");
    if (list_changed(user, first_list)) return Auth::restart;
  }
  return Auth::failed;
}

void SSHConnection::kbd_callback(const char* name, int name_len, const char* instruction,
                                 int instruction_len, int num_prompts,
                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT* prompts,
                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE* responses, void** abstract) {
  // self is the connection given to libssh2_session_init_ex; without it every prompt gets an empty
  // answer.
  auto* self = static_cast<SSHConnection*>(abstract ? *abstract : nullptr);
  std::fprintf(stderr, "Performing keyboard-interactive authentication.\n");
  std::fprintf(stderr, "Authentication name: '%.*s'\n", name_len, name ? name : "");
  std::fprintf(stderr, "Authentication instruction: '%.*s'\n", instruction_len,
               instruction ? instruction : "");
  std::fprintf(stderr, "Number of prompts: %d\n\n", num_prompts);
  for (int i = 0; i < num_prompts; ++i) {
    const std::string text(prompts[i].text ? prompts[i].text : "", prompts[i].length);
    std::string answer;
    if (self) {
      // rfind(x, 0) == 0 is a prefix test: prompts starting "Password" or "password" get the
      // stored password, which is kept in case the exchange succeeds.
      if (text.rfind("Password", 0) == 0 || text.rfind("password", 0) == 0) {
        answer = self->extra_ ? self->secrets_.password : self->get_password();
        self->kbd_password_ = answer;
      } else if (self->extra_) {
        // Nothing to ask on an extra connection: a question only the user can answer fails it.
      } else if (Nativity* n = nativity.load()) {
        answer = n->prompt_user(text, self->option("id"));
      }
    }
    // libssh2 releases the answers with free().
    responses[i].text = strdup(answer.c_str());
    // If strdup fails, the answer is sent with length 0.
    responses[i].length = responses[i].text ? static_cast<unsigned>(answer.size()) : 0;
  }
  std::fprintf(stderr, "Done. Sending keyboard-interactive responses to server now.\n");
}

void SSHConnection::fail_session(const std::string& reason) {
  // The session is freed before the user is told, so a retry started by the message finds no
  // half-open session.
  drop_session();
  std::fprintf(stderr, "all done\n");
  report(std::string(kConnectFailure) + reason);
}

void SSHConnection::drop_session() {
  // recursive_mutex, because drop_session() is also called from ensure_authorization() with
  // session_mutex held. Handles close before the SFTP channel shuts down, the channel before the
  // session is freed, and the socket last.
  std::lock_guard<std::recursive_mutex> session_lock(session_mutex);
  has_session_ = false;
  authorized = 0;
  {
    std::lock_guard<std::mutex> lock(handle_mutex);
    // Handles of this session are useless to the next one.
    for (auto& [path, handle] : handles) {
      if (handle->handle) libssh2_sftp_close_handle(handle->handle);
    }
    handles.clear();
  }
  if (sftp) libssh2_sftp_shutdown(sftp);
  sftp = nullptr;
  // Only the pointer is dropped: the session owns that memory.
  last_auth_list = nullptr;  // freed with the session
  if (session) {
    libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION,
                                  "Normal Shutdown, Thank you for playing", "");
    libssh2_session_free(session);
  }
  session = nullptr;
  host_fingerprint = nullptr;
  std::lock_guard<std::mutex> lock(socket_mutex_);
  if (socket_fd >= 0) ::close(socket_fd);
  socket_fd = -1;
}

bool SSHConnection::session_lost() const {
  // No session counts as lost. The listed errors mean the transport or channel is gone; any other
  // error leaves the connection in use.
  if (!session) return true;
  switch (libssh2_session_last_errno(session)) {
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_BAD_USE:
      return true;
    default:
      return false;
  }
}

unsigned long SSHConnection::sftp_status() const {
  // 0 when there is no SFTP channel.
  return sftp ? libssh2_sftp_last_error(sftp) : 0;
}

ConnectionResult SSHConnection::change_failure() const {
  // Only a permission-denied status on a live session becomes "forbidden"; every other failure is
  // a plain error.
  if (session_lost() || sftp_status() != LIBSSH2_FX_PERMISSION_DENIED) return ConnectionResultError();
  ConnectionResult refused;
  refused.kind = result_kind::forbidden;
  refused.message = "Permission denied";
  return refused;
}

void SSHConnection::shutdown() {
  // Set first, so that both waits of the keep-alive thread see the stop.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(keep_alive_mutex);
    // The notify comes under the wait mutex, so the thread cannot be between checking its
    // predicate and sleeping when it is sent.
    keep_alive_wake.notify_all();
  }
  if (keep_alive_thread.joinable()) {
    // A thread cannot join itself: when shutdown() runs on the keep-alive thread, it is detached
    // instead.
    if (keep_alive_thread.get_id() == std::this_thread::get_id()) {
      keep_alive_thread.detach();
    } else {
      keep_alive_thread.join();
    }
  }
  drop_session();
}

void SSHConnection::keepAliveThread() {
  keep_alive_running_ = true;
  auto last_ping = std::chrono::steady_clock::now();
  while (!stopping_) {
    {
      // Waits for a session, then until the interval has passed; a stop ends either wait at
      // once. The interval is read again on every check, so a change takes effect soon.
      std::unique_lock<std::mutex> lock(keep_alive_mutex);
      keep_alive_wake.wait(lock, [&] { return stopping_ || has_session_; });
      if (stopping_) break;
      // wait_for returns true only when the predicate, a stop, ended the wait.
      if (keep_alive_wake.wait_for(lock, kKeepAliveCheck, [&] { return stopping_.load(); })) break;
      if (std::chrono::steady_clock::now() - last_ping < keep_alive_interval.load()) continue;
    }
    // The time of the ping is taken before the session lock is waited for, so a long operation
    // holding the lock does not push the next ping later.
    last_ping = std::chrono::steady_clock::now();
    // Taken after keep_alive_mutex is released, so shutdown() can notify while this thread waits
    // for the session.
    std::lock_guard<std::recursive_mutex> session_lock(session_mutex);
    if (stopping_ || !session) continue;
    int next = 0;
    bool lost = libssh2_keepalive_send(session, &next) != 0;
    if (!lost && socket_fd >= 0) {
      // A server that went away has closed the socket: reading it gives its end at once.
      char byte;
      // A non-blocking peek consumes nothing that libssh2 still has to read.
      const ssize_t n = ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      // 0 means the server closed the connection; EAGAIN or EWOULDBLOCK only means nothing has
      // arrived yet, so the connection still counts as alive.
      lost = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (lost) {
      authorized = 0;
      http_logger()->info("Reconnecting ");
      // The reconnect runs on this thread; session_mutex is recursive, so ensure_authorization()
      // may take it again.
      ensure_authorization();
    }
  }
  keep_alive_running_ = false;
}

ConnectionResult SSHConnection::searchBucket(const std::string&, const std::string&,
                                             std::string& cursor, std::vector<RepoObject>& out) {
  // "done" ends the caller's paging after one page holding just this placeholder item.
  cursor = "done";
  RepoObject item;
  item.name = "Search not supported using SFTP";
  item.mtime = now();
  out.push_back(item);
  return ConnectionResultSuccess();
}

// An empty id, since items are addressed by path.
std::string SSHConnection::root_object_id() { return {}; }
int64_t SSHConnection::cache_max_filesize() { return kCacheMaxFilesize; }
int64_t SSHConnection::cache_max_size() { return kCacheMaxSize; }

}  // namespace fm
