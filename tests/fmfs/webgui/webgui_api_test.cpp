// The configuration web API, run as `fmfs --config` on a port of its own and driven over HTTP:
// the drive routes and the drive list file, the keyring, the request checks, OAuth sign-ins
// against a token fake, concurrent and interrupted saves.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "platform/keychain.h"
#include "support/loopback_server.h"
#include "support/test_support.h"
#include "webgui/WebGUI.h"

extern char** environ;

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The fmfs binary sits at fmfs/fmfs below FM_BINARY_DIR, which the test run must set.
std::string fmfs() { return std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs"; }
// The drive list file that the routes read and write. Tests remove it so that each starts from an
// empty list.
fs::path favorites() { return fm::folders::application_support() / "favorites.json"; }

using fmtest::free_port;

// `fmfs --config` on a free port; its token is read from the line it prints. extra_env's
// variables replace the test's own; the browser is opened only when asked for.
class ConfigServer {
 public:
  // Copies the test's environment, adds the port and browser switches, then appends extra_env. It
  // spawns `fmfs --config` with stdout on a pipe and blocks until the announcement line carrying
  // the token arrives.
  explicit ConfigServer(const std::vector<std::string>& extra_env = {}, int port = 0, bool browser = false)
      : port_(port ? port : free_port()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // name keeps its '=' so that a variable is replaced only by one of exactly that name. For
      // example, "PATH=" is not a prefix of "PATHX=1", whereas "PATH" would be.
      const std::string name = std::string(*e).substr(0, std::string(*e).find('=') + 1);
      bool replaced = false;
      for (const std::string& given : extra_env) replaced = replaced || given.rfind(name, 0) == 0;
      if (!replaced) env.emplace_back(*e);
    }
    env.push_back("FERRYMOUNT_WEBGUI_PORT=" + std::to_string(port_));
    // Without this switch the server opens a browser, which only the FakeBrowser tests want.
    if (!browser) env.push_back("FERRYMOUNT_WEBGUI_NO_BROWSER=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // envp and argv point into env's and program's strings, so those must stay alive until
    // posix_spawn has returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = fmfs(), option = "--config";
    std::vector<char*> argv = {program.data(), option.data(), nullptr};
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the copy that dup2 puts on its
    // stdout, since dup2 clears the flag on the new descriptor. The child then holds exactly one
    // write end.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv[0] is a full path, so posix_spawn without a PATH search is enough.
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[4096];
    // Reads until a line starts with the announcement and contains "/?token=". If the child ends
    // first, token_ stays empty, which the tests then catch.
    while (std::fgets(line, sizeof line, in)) {
      std::string text = line;
      size_t at = text.find("/?token=");
      if (text.rfind("Ferrymount configuration: http://127.0.0.1:", 0) == 0 && at != std::string::npos) {
        // Skips the eight characters of "/?token=". For example, "...:4321/?token=abc\n" gives
        // "abc" once the newline is stripped.
        token_ = text.substr(at + 8);
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
        break;
      }
    }
    // Keep reading what it prints so that it never blocks on a full pipe.
    drain_ = std::thread([in] {
      char buffer[4096];
      while (std::fgets(buffer, sizeof buffer, in)) {
      }
      // fclose also closes the pipe's read end, so nothing else may close out[0].
      std::fclose(in);
    });
  }
  // Killing first ends the child's stdout, so the drain thread's fgets returns and join does not
  // wait for the server to exit by itself.
  ~ConfigServer() {
    kill();
    drain_.join();
  }
  void kill() {
    // pid_ is set to -1 once the child has been reaped. A second kill, or the destructor after
    // stop, therefore sends no signal to a pid that may have been reused.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Sends the signal and waits for the server to end: its wait status (-1 when it had not ended
  // after 60 s; it is then killed).
  int stop(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    // Polling with WNOHANG lets eventually give up after 60 s instead of blocking forever in
    // waitpid.
    const bool ended = fmtest::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60));
    if (!ended) {
      kill();
      return -1;
    }
    // The child is reaped, so the destructor's kill does nothing.
    pid_ = -1;
    return status;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  // Returns a fresh client on each call, so every thread can hold its own connection. The 30 s
  // read timeout bounds a server that never answers.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(30);
    return c;
  }
  // The header every /api route checks. Its value is the token taken from the startup line.
  httplib::Headers auth() const { return {{"X-Ferrymount-Token", token_}}; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string token_;
  std::thread drain_;
};

// allow_exceptions is false, so a body that is not JSON yields a discarded value instead of
// throwing inside the test.
json body_json(const httplib::Result& r) { return json::parse(r->body, nullptr, false); }

class WebApi : public ::testing::Test {
 protected:
  // Each test starts without a drive list. Tests are skipped without a session bus because drive
  // passwords go to the keyring.
  void SetUp() override {
    fs::remove(favorites());
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "needs the test keyring";
  }
};

TEST(DriveListFile, WritesSortedOneSpaceIndentedWholeAndPrivate) {
  fs::remove_all(fm::folders::application_support());
  json list;
  std::string error;
  // Loading from a missing folder succeeds with an empty array. It creates the folder with mode
  // 0700 but writes no file.
  ASSERT_TRUE(fm::load_favorites(fm::favorites_path, list, error)) << error;
  EXPECT_EQ(list, json::array());
  struct stat st {};
  ASSERT_EQ(::stat(fm::folders::application_support().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(favorites()));

  json many = json::array();
  for (int i = 0; i < 20; ++i) many.push_back({{"name", "drive " + std::to_string(i)}});
  // Twenty records are written first and then one record, so the second write must replace the
  // whole file, leaving no tail of the longer list.
  ASSERT_TRUE(fm::write_favorites(fm::favorites_path, many, error)) << error;
  ASSERT_TRUE(fm::write_favorites(fm::favorites_path, json::parse(R"([{"name":"Été","id":"A1"}])"), error));
  // Keys come out sorted with a one-space indent and no final newline, and non-ASCII text is kept
  // as UTF-8 rather than escaped.
  EXPECT_EQ(fmtest::read_file(favorites()), "[\n {\n  \"id\": \"A1\",\n  \"name\": \"Été\"\n }\n]");
  ASSERT_EQ(::stat(favorites().c_str(), &st), 0);
  // The file is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Stray text after the list is not read; the masking table.
  fmtest::write_file(favorites(), "[{\"id\":\"X\"}] trailing");
  ASSERT_TRUE(fm::load_favorites(fm::favorites_path, list, error));
  EXPECT_EQ(list, json::parse(R"([{"id":"X"}])"));
  // Only a non-empty string password is masked. An empty or non-string password, a record without
  // one, and a non-object all come back unchanged.
  EXPECT_EQ(fm::mask_drive_secrets(json::parse(R"({"password":"pw","a":1})")),
            json::parse(R"({"password":"__masked__","a":1})"));
  for (const char* same : {R"({"password":""})", R"({"password":7})", R"({"a":1})", "[1]"}) {
    EXPECT_EQ(fm::mask_drive_secrets(json::parse(same)), json::parse(same)) << same;
  }
  fs::remove(favorites());
}

TEST_F(WebApi, DrivesAreListedAddedEditedAndRemovedWithSecretsInTheKeyring) {
  ConfigServer server;
  ASSERT_FALSE(server.token().empty());
  auto c = server.client();

  auto r = c.Get("/api/drives", server.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");

  // A new drive: the server's id, a unique name, the password in the keyring only.
  const std::string record =
      R"({"name":"Work","type":"sftp","host":"sftp.webgui-test","username":"ann","password":"pw-1",)"
      R"("id":"MINE","stable_id":"MINE"})";
  // The client's id and stable_id are ignored. The server assigns a 36-character id and copies it
  // into stable_id.
  r = c.Post("/api/drives", server.auth(), record, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json first = body_json(r);
  const std::string id = first["id"];
  EXPECT_NE(id, "MINE");
  EXPECT_EQ(first["stable_id"], id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(first["password"], "__masked__");
  // The keyring entry is found by the drive's host and username.
  fm::keychain::Lookup stored = fm::keychain::find("sftp.webgui-test", "ann");
  ASSERT_EQ(stored.status, fm::keychain::Status::ok);
  EXPECT_EQ(stored.password, "pw-1");

  // Names already taken get " (n)".
  c.Post("/api/drives", server.auth(), R"J({"name":"Work (1)","type":"s3","username":"x"})J", "application/json");
  r = c.Post("/api/drives", server.auth(), R"({"name":"Work","type":"s3","username":"x"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(body_json(r)["name"], "Work (2)");
  const std::string third = body_json(r)["id"];

  // The file holds the three records in the order they were added, without any password field.
  json file = json::parse(fmtest::read_file(favorites()));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0]["name"], "Work");
  EXPECT_FALSE(file[0].contains("password"));
  EXPECT_EQ(file[0]["stable_id"], id);

  // An edit replaces the record but keeps its identity; the masked password stays as stored.
  r = c.Patch(("/api/drives/" + id).c_str(), server.auth(),
              R"({"name":"Work","type":"sftp","host":"sftp.webgui-test","username":"ann","password":"__masked__","port":"2222"})",
              "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_json(r)["id"], id);
  file = json::parse(fmtest::read_file(favorites()));
  EXPECT_EQ(file[0]["port"], "2222");
  EXPECT_EQ(file[0]["stable_id"], id);
  EXPECT_EQ(fm::keychain::find("sftp.webgui-test", "ann").password, "pw-1");
  // A new password replaces the stored one.
  r = c.Patch(("/api/drives/" + id).c_str(), server.auth(),
              R"({"name":"Work","host":"sftp.webgui-test","username":"ann","password":"pw-2"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(fm::keychain::find("sftp.webgui-test", "ann").password, "pw-2");

  // One record, then every listing, never shows the secret.
  r = c.Get(("/api/drives/" + id).c_str(), server.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(body_json(r)["password"], "__masked__");
  EXPECT_EQ(body_json(r)["serviceStatus"], "");
  r = c.Get("/api/drives", server.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("pw-"), std::string::npos);
  EXPECT_EQ(body_json(r).size(), 3u);
  EXPECT_EQ(fmtest::read_file(favorites()).find("pw-"), std::string::npos);

  // The drive action is refused as not offered and changes nothing.
  const std::string before = fmtest::read_file(favorites());
  // PUT with an action answers 501 and leaves the file exactly as it was, byte for byte.
  r = c.Put(("/api/drives/" + id).c_str(), server.auth(), R"({"action":"mount"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 501);
  EXPECT_EQ(fmtest::read_file(favorites()), before);

  // Unknown ids, and removal.
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/api/drives/no/such";
    req.headers = server.auth();
    req.body = "{}";
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << method;
  }
  r = c.Delete(("/api/drives/" + id).c_str(), server.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  file = json::parse(fmtest::read_file(favorites()));
  EXPECT_EQ(file.size(), 2u);
  // Removes whichever record is now first, then the third one added, which must leave exactly "[]"
  // in the file.
  c.Delete(("/api/drives/" + std::string(file[0]["id"])).c_str(), server.auth());
  c.Delete(("/api/drives/" + third).c_str(), server.auth());
  EXPECT_EQ(fmtest::read_file(favorites()), "[]");
  // Clears the keyring entry so later runs find no old password.
  fm::keychain::remove("sftp.webgui-test", "ann");
}

TEST_F(WebApi, ForeignCallersAndBadBodiesAreRefusedAndChangeNothing) {
  ConfigServer server;
  auto c = server.client();
  // Stores one record, so "unchanged" below is checked against a non-empty file.
  ASSERT_TRUE(c.Post("/api/drives", server.auth(), R"({"name":"Keep","type":"s3"})", "application/json"));
  const std::string before = fmtest::read_file(favorites());

  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", {}, R"({"name":"N"})", 401},
      {"wrong token", {{"X-Ferrymount-Token", std::string(server.token().size(), '0')}}, R"({"name":"N"})", 401},
      {"foreign origin", {{"X-Ferrymount-Token", server.token()}, {"Origin", "http://evil.example"}}, R"({"name":"N"})", 403},
      {"foreign host", {{"X-Ferrymount-Token", server.token()}, {"Host", "evil.example:" + std::to_string(server.port())}}, R"({"name":"N"})", 403},
      {"malformed JSON", server.auth(), R"({"name":)", 400},
      {"not an object", server.auth(), R"(["name"])", 400},
      {"unknown field", server.auth(), R"({"name":"N","exec":"rm"})", 400},
      {"name not text", server.auth(), R"({"name":5})", 400},
      {"unknown type", server.auth(), R"({"name":"N","type":"WebDAV"})", 400},
      {"unknown protocol", server.auth(), R"({"name":"N","type":"s3","protocol":"nope"})", 400},
  };
  // Every refusal carries an error text and no Access-Control-Allow-Origin header, and none of
  // them may touch the file.
  for (const Case& k : cases) {
    auto r = c.Post("/api/drives", k.headers, k.body, "application/json");
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    EXPECT_FALSE(body_json(r).value("error", "").empty()) << k.what;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "") << k.what;
  }
  EXPECT_EQ(fmtest::read_file(favorites()), before);
  // An unknown type is answered with the types there are.
  auto typed = c.Post("/api/drives", server.auth(), R"({"name":"N","type":"WebDAV"})", "application/json");
  ASSERT_TRUE(typed);
  // The error names the lower-case type that was likely meant and lists the known types, starting
  // with b2.
  EXPECT_NE(body_json(typed)["error"].get<std::string>().find("Did you mean \"webdav\"? The types are: b2,"),
            std::string::npos)
      << typed->body;
  // Reads need the token as well; the pending sign-in code too.
  for (const char* path : {"/api/drives", "/api/settings", "/api/oauth/pending"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
  }

  // The interface's own page origin may call it; nothing else gets a CORS grant.
  auto r = c.Options("/api/drives/x", {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PATCH,DELETE,PUT");
  // A preflight without an Origin header gets 404, not a grant.
  r = c.Options("/api/oauth/pending");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  r = c.Get("/api/settings", server.auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(body_json(r)["version"], "2026.06.01");

  // It listens on the loopback address alone.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, listening;
  char port_hex[8];
  // /proc/net/tcp gives each local address as hex address:port, with the port in four upper-case
  // hex digits. For example, port 8080 becomes ":1F90".
  std::snprintf(port_hex, sizeof port_hex, ":%04X", server.port());
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State "0A" marks listening sockets. Every listener on the port is collected, so a second
    // bind on another address would show up in the string.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == port_hex) listening += local + " ";
  }
  EXPECT_EQ(listening, std::string("0100007F") + port_hex + " ");

  // A second server on a taken port says so and fails.
  fmtest::RunResult busy = [&] {
    fmtest::ScopedEnv env;
    env.set("FERRYMOUNT_WEBGUI_PORT", std::to_string(server.port()));
    env.set("FERRYMOUNT_WEBGUI_NO_BROWSER", "1");
    return fmtest::run({fmfs(), "--config"});
  }();
  EXPECT_NE(busy.status, 0);
}

// The most memory the process has held so far, in KiB.
long peak_kib(pid_t pid) {
  // VmHWM is the resident-set high-water mark in /proc/<pid>/status. stol skips the leading spaces
  // and stops at " kB". The function returns -1 when the line is missing, for example once the
  // process is gone.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A raw connection: sends the text (false once the server has closed), then reads until the
// server closes (or 10 s pass).
struct RawExchange {
  bool all_sent = true;
  std::string answer;
};
// head is sent as given. The body goes in whole 1 MiB chunks, so body_bytes is rounded up: 48 MiB
// is 48 chunks, and 1 byte is one chunk.
RawExchange raw_exchange(int port, const std::string& head, size_t body_bytes, bool chunked = false) {
  RawExchange out;
  int fd = fmtest::connect_loopback(port);
  if (fd < 0) {
    // No connection counts as not all sent, with an empty answer.
    out.all_sent = false;
    return out;
  }
  // SO_RCVTIMEO limits each recv to 10 s, so a server that neither answers nor closes ends the
  // read loop.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto send_text = [&](const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
      // MSG_NOSIGNAL turns a send to a peer that has closed into an error return instead of a
      // SIGPIPE that would end the test.
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  out.all_sent = send_text(head);
  const std::string chunk(1 << 20, 'x');  // no line end anywhere
  for (size_t sent = 0; out.all_sent && sent < body_bytes; sent += chunk.size()) {
    // In chunked mode each chunk is framed by its size in hex. 100000 hex is 1 MiB, the size of
    // chunk.
    out.all_sent = (!chunked || send_text("100000\r\n")) && send_text(chunk) && (!chunked || send_text("\r\n"));
  }
  // Whatever the server made of the bytes, it has read them all once it answers this.
  if (out.all_sent) send_text(chunked ? "0\r\n\r\n" : "\r\n\r\n");
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(WebApi, LargeBodiesAreRefusedWithoutBeingKept) {
  ConfigServer server;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // 48 MiB is three times the 16 MiB of growth the checks allow, so a server that kept the body
  // would fail them.
  constexpr size_t kSent = 48u << 20;
  const long before = peak_kib(server.pid());
  ASSERT_GT(before, 0);
  // Without the token, and to an address that takes no body: the server never holds the bytes.
  for (const std::string& target : {std::string("POST /api/drives"), std::string("POST /")}) {
    RawExchange r = raw_exchange(server.port(),
                                 target + " HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kSent) + "\r\n\r\n",
                                 kSent);
    // Refused: the answer came, or the server closed the connection while the bytes still came.
    if (r.all_sent || !r.answer.empty()) {
      EXPECT_TRUE(r.answer.rfind("HTTP/1.1 401", 0) == 0 || r.answer.rfind("HTTP/1.1 413", 0) == 0)
          << target << ": " << r.answer.substr(0, 200);
    }
    // Peak memory may grow by under 16 MiB while 48 MiB was offered, so the body was not buffered.
    EXPECT_LT(peak_kib(server.pid()) - before, 16 * 1024) << target;
  }
  // With the token, a body in chunks gets the same limit as it arrives: refused, never held.
  RawExchange chunked = raw_exchange(server.port(),
                                     "POST /api/drives HTTP/1.1\r\n" + host + "X-Ferrymount-Token: " + server.token() +
                                         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                     kSent, true);
  if (chunked.all_sent || !chunked.answer.empty()) {
    // With the token the request passes the check, so only the size limit can refuse it, while the
    // chunks are still arriving.
    EXPECT_EQ(chunked.answer.substr(0, 12), "HTTP/1.1 413") << chunked.answer.substr(0, 200);
  }
  EXPECT_LT(peak_kib(server.pid()) - before, 16 * 1024) << "chunked";
  // With the token, a body past the limit is refused and nothing is stored.
  auto c = server.client();
  // A valid record padded with over 2 MiB of region text, sent with a Content-Length.
  const std::string big = R"({"name":"Big","type":"s3","region":")" + std::string(2 << 20, 'r') + "\"}";
  auto r = c.Post("/api/drives", server.auth(), big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  r = c.Get("/api/drives", server.auth());
  ASSERT_TRUE(r);
  // The refused body stored nothing, so the list is still empty.
  EXPECT_EQ(r->body, "[]");
  // A body in chunks within the limit is taken.
  const std::string small = R"({"name":"Chunked","type":"s3"})";
  // A content provider with no length makes the client send the body chunked, this time small
  // enough to be taken.
  r = c.Post("/api/drives", server.auth(),
             [&](size_t, httplib::DataSink& sink) {
               sink.write(small.data(), small.size());
               sink.done();
               return true;
             },
             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_json(r)["name"], "Chunked");
}

TEST_F(WebApi, DriveRecordFieldsHoldOnlyTheirKindOfValue) {
  ConfigServer server;
  auto c = server.client();
  // Each field gets the kind of value it accepts: a number for port, a boolean, an object of text
  // values, and a byte count.
  auto r = c.Post("/api/drives", server.auth(), R"({"name":"Kinds","type":"s3","port":22,"enabled":true,)"
                  R"("bucketStorageClasses":{"b":"GLACIER"},"cacheSize":4194304})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = body_json(r)["id"];
  // A key the application added to the stored record may be sent back, as a plain value.
  json file = json::parse(fmtest::read_file(favorites()));
  // A key the API does not define, written straight into the file. A later PATCH may change it as
  // long as its value stays plain text.
  file[0]["appNote"] = "kept";
  std::string error;
  ASSERT_TRUE(fm::write_favorites(fm::favorites_path, file, error)) << error;
  EXPECT_EQ(file[0]["cacheSize"], 4194304);
  r = c.Patch("/api/drives/" + id, server.auth(), R"({"appNote":"changed","cacheSize":8388608})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const std::string before = fmtest::read_file(favorites());
  EXPECT_EQ(json::parse(before)[0]["cacheSize"], 8388608);

  const json nested = json::parse("[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]");
  // Each pair is tried both as a PATCH and as a new record, and every one must get 400. cacheSize
  // takes only a positive whole number or its plain decimal text. Zero, signs, spaces, units,
  // exponents, fractions and "99999999999999999999", which exceeds 64 bits, are refused.
  const std::vector<std::pair<std::string, json>> refused = {
      {"root", nested},        {"region", json::object()}, {"enabled", "yes"},
      {"port", json::array()}, {"bucketStorageClasses", json{{"b", nested}}},
      {"bucketStorageClasses", "GLACIER"}, {"serviceStatus", 3}, {"appNote", nested},
      {"appNote", json{{"a", 1}}}, {"cacheSize", true},   {"cacheSize", nullptr},
      {"cacheSize", 0},           {"cacheSize", -1},         {"cacheSize", 1.5},
      {"cacheSize", "0"},         {"cacheSize", "-1"},       {"cacheSize", "4 MB"},
      {"cacheSize", ""},          {"cacheSize", " 5"},       {"cacheSize", "+5"},
      {"cacheSize", "1e6"},       {"cacheSize", "99999999999999999999"}};
  for (const auto& [key, value] : refused) {
    const std::string body = json{{"name", "Kinds"}, {key, value}}.dump();
    r = c.Patch("/api/drives/" + id, server.auth(), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    r = c.Post("/api/drives", server.auth(), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
  }
  // None of the refused requests changed the file.
  EXPECT_EQ(fmtest::read_file(favorites()), before);

  // A record is saved back as it is shown: a byte count in text (as earlier versions stored it)
  // becomes its number, and a text that is no byte count stays as it was.
  for (const auto& [kept, saved] : std::vector<std::pair<json, json>>{
           {"4194304", 4194304}, {"lots", "lots"}, {"0", "0"}}) {
    file = json::parse(fmtest::read_file(favorites()));
    file[0]["cacheSize"] = kept;
    ASSERT_TRUE(fm::write_favorites(fm::favorites_path, file, error)) << error;
    r = c.Get("/api/drives/" + id, server.auth());
    ASSERT_TRUE(r);
    const json shown = body_json(r);
    EXPECT_EQ(shown["cacheSize"], kept);
    r = c.Patch("/api/drives/" + id, server.auth(), shown.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << kept << " " << r->body;
    EXPECT_EQ(json::parse(fmtest::read_file(favorites()))[0]["cacheSize"], saved) << kept;
  }
  // A new or changed byte count in text is taken as the number it spells.
  r = c.Patch("/api/drives/" + id, server.auth(), R"({"cacheSize":"8388608"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(fmtest::read_file(favorites()))[0]["cacheSize"], 8388608);
  r = c.Post("/api/drives", server.auth(), R"({"name":"Texts","type":"s3","cacheSize":"65536"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_json(r)["cacheSize"], 65536);
}

TEST_F(WebApi, RoutesOnTheDriveListKeepTheInterfacesCorsGrant) {
  ConfigServer server;
  auto c = server.client();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  httplib::Headers headers = server.auth();
  headers.emplace("Origin", origin);
  auto r = c.Post("/api/drives", headers, R"({"name":"Cors","type":"s3"})", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string id = body_json(r)["id"];
  struct Call {
    const char* what;
    std::function<httplib::Result()> run;
  };
  // Covers listing, one record, creation, edit, an unknown id and removal. Every answer, the
  // unknown id's included, must carry the grant.
  const std::vector<Call> calls = {
      {"list", [&] { return c.Get("/api/drives", headers); }},
      {"one", [&] { return c.Get("/api/drives/" + id, headers); }},
      {"add", [&] { return c.Post("/api/drives", headers, R"({"name":"More"})", "application/json"); }},
      {"edit", [&] { return c.Patch("/api/drives/" + id, headers, R"({"region":"r"})", "application/json"); }},
      {"missing", [&] { return c.Get("/api/drives/none", headers); }},
      {"remove", [&] { return c.Delete("/api/drives/" + id, headers); }},
  };
  for (const Call& call : calls) {
    auto answer = call.run();
    ASSERT_TRUE(answer) << call.what;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), origin) << call.what;
  }
}

TEST_F(WebApi, DamagedDriveListIsKeptAsideAndReported) {
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  // A list cut off in the middle of a string, so it does not parse.
  fmtest::write_file(favorites(), "[{\"name\": \"half");
  ConfigServer server;
  auto c = server.client();
  // The first save finds the list unreadable. It answers 500 with "damaged" in its error and
  // leaves the file aside under a name starting "favorites.json.damaged-" with its bytes intact.
  auto r = c.Post("/api/drives", server.auth(), R"({"name":"New"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(body_json(r)["error"].get<std::string>().find("damaged"), std::string::npos);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(fm::folders::application_support())) {
    if (entry.path().filename().string().rfind("favorites.json.damaged-", 0) == 0) {
      kept = fmtest::read_file(entry.path()) == "[{\"name\": \"half";
      fs::remove(entry.path());
    }
  }
  EXPECT_TRUE(kept);
  // With the damaged file moved away, the next save starts from an empty list and succeeds.
  r = c.Post("/api/drives", server.auth(), R"({"name":"New"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(WebApi, SignInCodeNeedsItsStateAndIsExchangedIntoTheKeyring) {
  std::mutex m;
  std::vector<std::string> forms;
  bool refuse = false;
  fmtest::LoopbackServer fake("token fake");
  // The fake records each form it receives. It answers with tokens, or with invalid_grant and
  // status 400 once refuse is set.
  fake.http().Post("/o/oauth2/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    forms.push_back(req.body);
    res.set_content(refuse ? R"({"error":"invalid_grant"})"
                           : R"({"access_token":"AT-1","refresh_token":"RT-1","expires_in":3600})",
                    "application/json");
    if (refuse) res.status = 400;
  });
  fake.start();
  // The server trusts the test CA and takes the fake as its accounts endpoint, so the exchange
  // goes over TLS to the fake.
  ConfigServer server({"FERRYMOUNT_TLS_CA_BUNDLE=" + fmtest::test_ca_file().string(),
                       "FERRYMOUNT_SERVICE_GOOGLE_ACCOUNTS=https://127.0.0.1:" + std::to_string(fake.port())});
  auto c = server.client();
  auto r = c.Post("/api/drives", server.auth(), R"({"name":"G","type":"gdrive","host":"gdrive.webgui-test","username":"oauth-user"})",
                  "application/json");
  ASSERT_TRUE(r);
  const std::string id = body_json(r)["id"];

  // A code without a state the server handed out is not kept.
  for (const char* query : {"/oauth?code=PLANTED", "/oauth?code=PLANTED&state=guess"}) {
    r = c.Get(query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
  }
  r = c.Get("/api/oauth/pending", server.auth());
  EXPECT_EQ(r->body, "{}");

  // The state comes from the token-guarded API. It must be at least 32 characters.
  r = c.Get("/api/oauth/state", server.auth());
  ASSERT_TRUE(r);
  const std::string state = body_json(r)["state"];
  EXPECT_GE(state.size(), 32u);
  // The code arrives percent-encoded. It is kept decoded as a"b/c.
  r = c.Get(("/oauth?code=a%22b%2Fc&state=" + state).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "All set, please return to Ferrymount.");
  // A state serves once.
  r = c.Get(("/oauth?code=LATER&state=" + state).c_str());
  EXPECT_EQ(r->status, 400);
  // The pending code is handed out once. A second read returns an empty object.
  r = c.Get("/api/oauth/pending", server.auth());
  EXPECT_EQ(body_json(r), json({{"code", "a\"b/c"}}));
  EXPECT_EQ(c.Get("/api/oauth/pending", server.auth())->body, "{}");

  // The exchange: the code posted as the service issued it, the tokens kept in the keyring.
  r = c.Post("/oauth/authorize/gdrive", server.auth(), "x=1&code=a%22b%2Fc&drive=" + id,
             "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The answer reports the expiry but neither token. The refresh token goes to the keyring under
  // the drive's host and username, and never into the drive list.
  EXPECT_EQ(r->body.find("RT-1"), std::string::npos);
  EXPECT_EQ(r->body.find("AT-1"), std::string::npos);
  EXPECT_EQ(body_json(r)["expires_in"], 3600);
  fm::keychain::Lookup kept = fm::keychain::find("gdrive.webgui-test", "oauth-user");
  ASSERT_EQ(kept.status, fm::keychain::Status::ok);
  EXPECT_EQ(kept.password, "RT-1");
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(forms.size(), 1u);
    // The redirect URI names this server's own port and the /oauth path, percent-encoded.
    const std::string redirect = "redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Foauth";
    EXPECT_NE(forms[0].find(redirect), std::string::npos) << forms[0];
    EXPECT_NE(forms[0].find("&code=a%22b%2Fc&grant_type=authorization_code"), std::string::npos) << forms[0];
    // Set under the lock because the fake's handler reads it on its own thread.
    refuse = true;
  }
  EXPECT_EQ(fmtest::read_file(favorites()).find("RT-1"), std::string::npos);

  // A refused code, a request without a drive or code, and a dead token endpoint are failures.
  r = c.Post("/oauth/authorize/gdrive", server.auth(), "code=bad&drive=" + id, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(body_json(r)["error"], "invalid_grant");
  EXPECT_EQ(fm::keychain::find("gdrive.webgui-test", "oauth-user").password, "RT-1");
  // Without a drive, or with only a field whose name merely ends in "code", the request is refused
  // with 400 and nothing is posted.
  EXPECT_EQ(c.Post("/oauth/authorize/gdrive", server.auth(), "code=x", "application/x-www-form-urlencoded")->status, 400);
  EXPECT_EQ(c.Post("/oauth/authorize/gdrive", server.auth(), "xcode=x&drive=" + id, "application/x-www-form-urlencoded")->status, 400);
  {
    // The free port has no listener, so the exchange cannot connect and answers 502.
    ConfigServer dead({"FERRYMOUNT_SERVICE_GOOGLE_ACCOUNTS=https://127.0.0.1:" + std::to_string(free_port())});
    auto d = dead.client();
    r = d.Post("/oauth/authorize/gdrive", dead.auth(), "code=x&drive=" + id, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
  }
  fm::keychain::remove("gdrive.webgui-test", "oauth-user");
}

TEST_F(WebApi, EveryServiceExchangesAtItsOwnTokenEndpoint) {
  std::mutex m;
  std::string last_path, last_form;
  fmtest::LoopbackServer fake("token fake");
  // One handler for each token path. Each records the path and the form of the latest call.
  for (const char* path : {"/common/oauth2/token", "/oauth2/token", "/oauth/token", "/o/oauth2/token"}) {
    fake.http().Post(path, [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      last_path = req.path;
      last_form = req.body;
      res.set_content(R"({"refresh_token":"RT-svc"})", "application/json");
    });
  }
  fake.start();
  const std::string base = "https://127.0.0.1:" + std::to_string(fake.port());
  std::vector<std::string> env = {"FERRYMOUNT_TLS_CA_BUNDLE=" + fmtest::test_ca_file().string()};
  // Every service role points at the same fake, so the request path is the only thing that tells
  // the services apart.
  for (const char* role : {"MICROSOFT_LOGIN", "BOX_API", "BOLDCELLAR_SERVER", "GOOGLE_ACCOUNTS", "DROPBOX_API"}) {
    env.push_back(std::string("FERRYMOUNT_SERVICE_") + role + "=" + base);
  }
  ConfigServer server(env);
  auto c = server.client();
  auto r = c.Post("/api/drives", server.auth(), R"({"name":"S","host":"svc.webgui-test","username":"u"})", "application/json");
  ASSERT_TRUE(r);
  const std::string id = body_json(r)["id"];
  const std::vector<std::pair<std::string, std::string>> services = {
      {"onedrive", "/common/oauth2/token"}, {"onedrivebusiness", "/common/oauth2/token"},
      {"sharepoint", "/common/oauth2/token"}, {"box", "/oauth2/token"}, {"boldcellar", "/oauth/token"},
      {"gdrive", "/o/oauth2/token"}, {"gcloud", "/o/oauth2/token"}, {"dropbox", "/oauth2/token"}};
  // Each service posts its code to its own path. The last form is checked to carry that service's
  // code.
  for (const auto& [service, path] : services) {
    r = c.Post(("/oauth/authorize/" + service).c_str(), server.auth(), "code=C-" + service + "&drive=" + id,
               "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << service;
    EXPECT_EQ(r->status, 200) << service << ": " << r->body;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(last_path, path) << service;
    EXPECT_NE(last_form.find("&code=C-" + service), std::string::npos) << service << ": " << last_form;
    // Cleared so that a service which posted nowhere cannot pass with the previous service's path.
    last_path.clear();
  }
  // After the loop, last_form is the final service's form, which carries a client secret.
  EXPECT_NE(last_form.find("client_secret="), std::string::npos);  // dropbox has one
  EXPECT_EQ(fm::keychain::find("svc.webgui-test", "u").password, "RT-svc");
  fm::keychain::remove("svc.webgui-test", "u");
}

TEST_F(WebApi, ConcurrentEditsFromTwoServersAreAllKept) {
  // Two server processes share one drive list file, so saves must merge across processes, not only
  // across threads.
  ConfigServer one, two;
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ConfigServer& server = t % 2 ? two : one;
      auto c = server.client();
      for (int i = 0; i < kEach; ++i) {
        auto r = c.Post("/api/drives", server.auth(), R"({"name":"Same","type":"s3"})", "application/json");
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // All 24 saves are acknowledged, even though each thread sends the same name.
  EXPECT_EQ(ok.load(), kThreads * kEach);
  json file = json::parse(fmtest::read_file(favorites()));
  std::set<std::string> names, ids;
  for (const json& record : file) {
    names.insert(record["name"].get<std::string>());
    ids.insert(record["id"].get<std::string>());
  }
  EXPECT_EQ(file.size(), static_cast<size_t>(kThreads * kEach));
  // Every record survived, and each has a distinct name and a distinct id, so no save overwrote
  // another.
  EXPECT_EQ(names.size(), file.size());
  EXPECT_EQ(ids.size(), file.size());
}

TEST_F(WebApi, KilledDuringSavesLeavesAWholeListWithEverythingAcknowledged) {
  for (int round = 0; round < 3; ++round) {
    fs::remove(favorites());
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    {
      ConfigServer server;
      std::vector<std::thread> writers;
      for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
          auto c = server.client();
          c.set_read_timeout(2);
          // Each writer keeps saving until stop is set. The 2 s read timeout bounds a request cut
          // off by the kill.
          while (!stop) {
            auto r = c.Post("/api/drives", server.auth(), R"({"name":"D","type":"s3","region":"eu-west-1"})",
                            "application/json");
            // A failed request, such as one after the kill, ends this writer.
            if (!r) break;
            if (r->status == 200) ++acknowledged;
          }
        });
      }
      // Kill the server once some saves are acknowledged, a little later each round so the
      // kill lands at different moments of a save; a loaded machine only delays the first.
      const int wanted = 1 + 3 * round;
      // Waits for 1, 4 and then 7 acknowledged saves in rounds 0, 1 and 2.
      const bool saved = fmtest::eventually([&] { return acknowledged.load() >= wanted; });
      // SIGKILL gives the server no chance to finish a save that is under way.
      server.kill();
      stop = true;
      for (auto& t : writers) t.join();
      ASSERT_TRUE(saved) << "round " << round << ": only " << acknowledged.load() << " saves acknowledged";
    }
    // Parsed without exceptions, so a torn file shows up as a value that is not an array.
    json file = json::parse(fmtest::read_file(favorites()), nullptr, false);
    ASSERT_TRUE(file.is_array()) << "round " << round;
    // Every acknowledged save must be in the file. More records may be there, for a save that
    // finished but whose answer was lost.
    EXPECT_GE(file.size(), static_cast<size_t>(acknowledged.load()));
  }
  for (const auto& entry : fs::directory_iterator(fm::folders::application_support())) {
    // Removes any files starting with ".favorites.json." left in the folder after the kills.
    if (entry.path().filename().string().rfind(".favorites.json.", 0) == 0) fs::remove(entry.path());
  }
}

// A browser first on the PATH that writes down what it was asked to open.
struct FakeBrowser {
  fmtest::TempDir bin{"browser"};
  fs::path log = bin.path() / "opened";
  // FM_FAKE_BROWSER is the path of the fake program. It is linked as xdg-open in a directory that
  // env() puts first on PATH.
  FakeBrowser() { fs::create_symlink(FM_FAKE_BROWSER, bin.path() / "xdg-open"); }
  std::vector<std::string> env() const {
    // PATH must be set in the test's environment, or getenv returns null here.
    return {"PATH=" + bin.path().string() + ":" + std::getenv("PATH"), "FM_FAKE_BROWSER_LOG=" + log.string()};
  }
  bool opened() const {
    // The log appears whole by a rename, so its existence means the fake has finished writing.
    return fmtest::eventually([&] { return fs::exists(log); }, std::chrono::seconds(30));
  }
};

TEST_F(WebApi, TheBrowserIsOpenedWithNothingSecretInItsArguments) {
  FakeBrowser browser;
  ConfigServer server(browser.env(), 0, true);
  ASSERT_TRUE(browser.opened());
  const std::string seen = fmtest::read_file(browser.log);
  const size_t end_of_arguments = seen.find("--\n");
  ASSERT_NE(end_of_arguments, std::string::npos) << seen;
  std::istringstream arguments(seen.substr(0, end_of_arguments));
  std::vector<std::string> argv;
  for (std::string line; std::getline(arguments, line);) argv.push_back(line);
  // Exactly two lines: the program name and one page path. The token must not be among them.
  ASSERT_EQ(argv.size(), 2u) << seen;
  EXPECT_EQ(argv[1].find(server.token()), std::string::npos);
  // The argument is a page of the private runtime folder, the user's alone, that leads to the
  // interface with the token.
  const fs::path page = argv[1];
  // The page lies in the runtime folder and is readable by its owner alone.
  EXPECT_EQ(page.parent_path(), fm::folders::runtime());
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + server.token();
  // The page's content, written after "--", leads to the address that carries the token.
  EXPECT_NE(seen.find("url=" + address + "\""), std::string::npos) << seen;
  // It serves once: the interface opened with the token removes it.
  auto c = server.client();
  // Opening the interface with the token removes the page.
  auto r = c.Get("/?token=" + server.token());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(WebApi, TheLeadPageGoesWhenTheServerIsStoppedBeforeTheBrowserOpenedIt) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    FakeBrowser browser;
    ConfigServer server(browser.env(), 0, true);
    ASSERT_TRUE(browser.opened());
    std::istringstream arguments(fmtest::read_file(browser.log));
    std::string program, page;
    std::getline(arguments, program);
    std::getline(arguments, page);
    ASSERT_TRUE(fs::exists(page)) << page;
    // Stopped as a terminal stops it: the page with the token goes, and the signal ends the server.
    const int status = server.stop(signal);
    // The server must end by the very signal it received, so a normal exit fails this check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal << ": " << status;
    EXPECT_FALSE(fs::exists(page)) << signal;
  }
}

// The same user's clients that send their request head slowly or not at all: 40 that send a
// line of it every 1.5 s and 200 silent ones. The owner is answered while they all still go on,
// and a head that never ends is cut off.
TEST_F(WebApi, SlowAndSilentClientsNeitherHoldUpTheOwnerNorStay) {
  ConfigServer server;
  const int port = server.port();
  const std::string head = "GET /api/drives HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> slow, silent;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(fmtest::connect_loopback(port));
    ASSERT_GE(slow.back(), 0);
    // Each slow client sends the request line and Host but no blank line, so its head stays
    // unfinished.
    ASSERT_EQ(::send(slow.back(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  for (int i = 0; i < 200; ++i) {
    silent.push_back(fmtest::connect_loopback(port));
    ASSERT_GE(silent.back(), 0);
  }
  // A slow client's state: still sending, or closed by the server.
  const auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };
  std::atomic<bool> gave_up{false};
  // Sends one more header line to each open slow client every 1.5 s until the server has closed
  // them all or a minute has passed.
  std::thread trickle([&] {
    // Until every slow client is closed (or a minute has passed): one more header line each.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      size_t open = 0;
      for (int fd : slow) {
        if (closed(fd)) continue;
        ++open;
        ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      }
      if (open == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (std::chrono::steady_clock::now() > end) {
        gave_up = true;
        return;
      }
    }
  });
  auto c = server.client();
  // Longer than the trickle's minute, so a late answer still arrives and is judged through
  // gave_up.
  c.set_read_timeout(120);
  auto r = c.Get("/api/drives", server.auth());
  // Read as soon as the answer arrives. If the trickle had already given up, the owner was
  // answered only after it.
  const bool before_they_stopped = !gave_up;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(before_they_stopped) << "the owner was answered only after the slow clients gave up";
  // If a minute passed with slow clients still open, the server never cut off their endless heads.
  EXPECT_FALSE(gave_up) << "a request head that never ends was never cut off";
  for (int fd : slow) ::close(fd);
  for (int fd : silent) ::close(fd);
}

TEST_F(WebApi, AnotherUsersConnectionsAreClosedUnreadAndTheOwnerIsAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the other user's client as nobody";
  ConfigServer server;
  const int port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string whole = "GET /api/drives HTTP/1.1\r\n" + host + "X-Ferrymount-Token: " + server.token() + "\r\n\r\n";
  const std::string unfinished = "POST /api/drives HTTP/1.1\r\n" + host + "X-Ferrymount-Token: " + server.token() + "\r\n";
  // Closing stop's write end tells the child to end. report carries the child's verdict and
  // progress back to the test.
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  fmtest::ChildAsNobody other([&] {
    ::close(stop[1]);
    ::close(report[0]);
    // Even with the token, the other user's request is closed without an answer.
    RawExchange probe = raw_exchange(port, whole, 0);
    // 'R' if the connection closed with no answer, 'A' if anything came back.
    const char verdict = probe.answer.empty() ? 'R' : 'A';
    if (::write(report[1], &verdict, 1) != 1) return 1;
    // Then 64 requests that never finish: a byte of their head every 200 ms, each opened again
    // when it is dropped, until the test closes its end of the pipe.
    return fmtest::flood_until_stopped(
        port, 64, stop[0], report[1], std::chrono::milliseconds(200),
        [&](int c) { ::send(c, unfinished.data(), unfinished.size(), MSG_NOSIGNAL); },
        [](int c, bool readable) { return !readable && ::send(c, "X", 1, MSG_NOSIGNAL) == 1; });
  });
  ASSERT_TRUE(other.started());
  // Reads the child's verdict and progress from the report pipe and checks them against
  // expectations.
  fmtest::expect_refused_then_flooding(stop, report, "the other user's request");
  // The owner is answered while the unfinished requests stay open.
  auto c = server.client();
  // Five requests from the owner while the other user's unfinished requests keep arriving. Each
  // must be answered with 200.
  for (int i = 0; i < 5; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto r = c.Get("/api/drives", server.auth());
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // Shown, not judged: how long the owner waited with the other user's requests open.
    std::cout << "owner answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
              << " ms" << std::endl;
  }
  ::close(stop[1]);
  ::close(report[0]);
  // The child's exit status, which must be 0 after the stop pipe has been closed.
  EXPECT_EQ(other.wait(), 0);
}

TEST(CommandLineUnmount, DrivesThatAreNotMountedAreErrors) {
  fm::folders::ensure_dir(fm::folders::application_support(), 0700);
  // One sftp drive beside a record whose name is not text, which must not stop the lookups.
  fmtest::write_file(favorites(), R"([{"name":"Home","id":"H1","type":"sftp"},{"name":5,"id":"odd"}])");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{fmfs(), "--unmount", "Home"}, std::vector<std::string>{fmfs(), "--unmount", "H1"},
        std::vector<std::string>{fmfs(), "--unmount", "home"}, std::vector<std::string>{fmfs(), "--unmount-all"}}) {
    // By name, by id, by lower-case name, or all at once, each exits with status 1 because no
    // drive is mounted.
    EXPECT_EQ(fmtest::run(args).status, 1) << args.back();
  }
  fs::remove(favorites());
}

}  // namespace
