// The File Provider stack end to end, as a user's machine runs it: the service host with the real
// extension plug-in, one real engine process per drive ("fmfs --mount NAME --foreground
// --boldsync") against a test peer, and the application's side, which hands the extension its
// drive list over the service connection found at the domain's folder.
//
// Two ways to run the host:
//   Mode::mount    ferrymount-fileproviderd, a process of its own, with the domain on a FUSE mount
//                  (mnt); file operations go through the kernel.
//   Mode::harness  the host inside the test process, no mount; file operations call the domain's
//                  path operations directly, and `domain` and `host` reach the host itself.
// listNames() and statPath() work the same in both modes; addS3Drive() and addSwiftDrive() set up
// a drive over a bucket (container) of its own, and putObject(), object() and keys() look at that
// bucket with the aws command line, behind the drive's back. Counts of what the extension sent come
// from its log (logCount()), which both modes write to the same file.
//
// Needs: FM_EXTENSION_PLUGIN, FM_FILEPROVIDERD (compile definitions), the fmfs program in the build
// tree, the test keyring (the drives' secrets) and, for Mode::mount, FUSE.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/manager.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "support/test_support.h"

extern char** environ;

namespace fptest {

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

inline const fp::Domain kDomain{ferrymount::kFileProviderDomainIdentifier, ""};
inline const char kServiceName[] = "com.ferryMount.FerrymountFileProviderService";

using fmtest::eventually;

// A fresh engine id: upper-case UUID text, as the application gives drives.
inline std::string newEngineId() {
  static std::mutex m;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(m);
  char text[40];
  const auto a = random(), b = random();
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8%03X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(b >> 52), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

// Spawns a program (argument vector) with its output appended to `out`.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// SIGTERM, then SIGKILL when the process has not ended within `grace`.
inline void terminate(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, grace);
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

// True when a file system other than its parent's is mounted at `dir`.
inline bool mounted(const fs::path& dir) {
  struct stat here {}, parent {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

inline constexpr char kS3Key[] = "S3RVER";  // s3rver's fixed access key id and secret
inline constexpr char kSwiftUser[] = "test:tester";  // the Swift cluster's tempauth user and key
inline constexpr char kSwiftKey[] = "testing";

// The services' own command-line clients, for what a test does to a service behind the drive's back.
// `endpoint`: the shared s3rver when empty.
inline fmtest::RunResult aws(const std::vector<std::string>& args, const std::string& endpoint = "") {
  std::vector<std::string> argv = {"env",
                                   std::string("AWS_ACCESS_KEY_ID=") + kS3Key,
                                   std::string("AWS_SECRET_ACCESS_KEY=") + kS3Key,
                                   "AWS_DEFAULT_REGION=us-east-1",
                                   "aws",
                                   "--endpoint-url",
                                   endpoint.empty() ? fmtest::peer_url("s3rver") : endpoint};
  argv.insert(argv.end(), args.begin(), args.end());
  return fmtest::run(argv);
}

// An s3rver of a test's own, which the test may stop and start again (over the same objects)
// without disturbing the tests that share the usual one.
class OwnS3rver {
 public:
  explicit OwnS3rver(fs::path state) : state_(std::move(state)) {}
  ~OwnS3rver() { stop(); }
  OwnS3rver(const OwnS3rver&) = delete;
  OwnS3rver& operator=(const OwnS3rver&) = delete;

  static fs::path program() { return fmtest::source_dir() / ".peers/node_modules/.bin/s3rver"; }
  // Starts it (on the port of its first start); true once it answers.
  bool start() {
    if (port_ == 0) port_ = freePort();
    fs::create_directories(state_);
    pid_ = spawn({"/usr/bin/env", "NODE_OPTIONS=--openssl-legacy-provider", program().string(), "--address",
                  "127.0.0.1", "--port", std::to_string(port_), "--directory", state_.string(), "--silent"},
                 state_.parent_path() / "own-s3rver.out");
    return pid_ > 0 && eventually([&] { return answers(); }, std::chrono::seconds(30));
  }
  void stop() { terminate(pid_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The host name a drive uses, as drives on the shared s3rver do.
  std::string driveHost() const { return "http://localhost:" + std::to_string(port_); }

 private:
  static int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
  }
  bool answers() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  fs::path state_;
  int port_ = 0;
  pid_t pid_ = -1;
};
inline std::string swiftAuth() { return fmtest::peer_url("swift") + "/auth/v1.0"; }
inline fmtest::RunResult swift(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swift", "-A", swiftAuth(), "-U", kSwiftUser, "-K", kSwiftKey};
  argv.insert(argv.end(), args.begin(), args.end());
  return fmtest::run(argv);
}

// A bucket or container name of its own for each test.
inline std::string randomName(const std::string& prefix) {
  std::random_device random;
  std::string name = prefix;
  for (int i = 0; i < 10; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  return name;
}

// A folder of n small files f000.txt ... , each holding its own name.
inline fs::path manyFiles(const fs::path& at, int n) {
  fs::create_directories(at);
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    fmtest::write_file(at / name, name);
  }
  return at;
}

inline bool hasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The whole file, read through one descriptor; none when it cannot be opened or read.
inline std::optional<std::string> readAll(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return out;
}

// One drive: its record in the drive list and the engine that serves it.
struct Drive {
  std::string name;
  std::string id;  // stable identifier = engine id = drive domain
  json record;
  pid_t pid = -1;
  fs::path out;  // the engine's standard output and error
  std::string connection() const { return name + "|" + id; }
};

class FpMountFixture : public ::testing::Test {
 public:
  enum class Mode { harness, mount };

 protected:
  fmtest::TempDir dir{"fpmount"};
  fmtest::ScopedEnv env;
  fs::path runtime;
  fs::path mnt;
  Mode mode = Mode::harness;
  std::chrono::seconds operationTimeout{20};  // the host's limit for one extension operation
  pid_t daemon = -1;
  std::shared_ptr<fp::Host> host;           // Mode::harness
  std::shared_ptr<fp::DomainHost> domain;   // Mode::harness
  std::vector<std::unique_ptr<Drive>> drives;
  std::string bucket;  // of the last S3 or Swift drive added
  std::unique_ptr<OwnS3rver> ownS3rver;  // when set, S3 drives and the aws calls below use it

  // A runtime folder (message ports, sockets) and domain folder of the test's own. startHost() calls
  // it; a fixture whose members open ports calls it in its constructor.
  bool useOwnFolders() {
    if (!runtime.empty()) return true;
    char tmpl[] = "/tmp/fpm-run.XXXXXX";  // short: socket paths must fit a socket address
    if (!mkdtemp(tmpl)) return false;
    runtime = tmpl;
    mnt = dir / "Ferrymount";
    env.set("FERRYMOUNT_RUNTIME_DIR", runtime.string());
    env.set("FERRYMOUNT_DOMAIN_DIR", mnt.string());
    return true;
  }

  // Starts the host with the domain registered (and, for Mode::mount, mounted). Skips the test
  // where the machine cannot run it, or where `peer` (when given) is not running; a test body
  // that calls it goes on only when `!IsSkipped() && !HasFatalFailure()`.
  void startHost(Mode m, const std::string& peer = "") {
    mode = m;
    if (!peer.empty() && !fmtest::peer_running(peer)) GTEST_SKIP() << peer << " is not running";
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "the drives' secrets live in the test keyring";
    if (m == Mode::mount && geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
    ASSERT_TRUE(useOwnFolders());
    if (m == Mode::harness) {
      fp::HostOptions o;
      o.plugin = FM_EXTENSION_PLUGIN;
      o.state_file = dir / "state" / "domains.json";
      o.operation_timeout = operationTimeout;
      o.mount_point = [p = mnt](const fp::Domain&) { return p; };
      host = fp::Host::create(o);
      host->start();
      std::promise<std::optional<fp::Error>> added;
      fp::Manager::add(kDomain, [&](std::optional<fp::Error> e) { added.set_value(e); });
      ASSERT_EQ(added.get_future().get(), std::nullopt);
      domain = host->domain(kDomain.identifier);
      ASSERT_TRUE(domain);
      return;
    }
    fp::install_manager_backend(fp::control_socket_client());
    spawnHost();
    ASSERT_EQ(fp::manager_backend()->add_domain(kDomain), std::nullopt);
    ASSERT_TRUE(eventually([&] { return mounted(mnt); })) << "the domain is not mounted";
  }

  void killHost(int signal = SIGKILL) {
    if (daemon <= 0) return;
    ::kill(daemon, signal);
    int status = 0;
    waitpid(daemon, &status, 0);
    daemon = -1;
  }

  // Mode::mount: the host killed with `signal` (unless it is gone already) and started again over the same state, which mounts
  // the domain again; the application then hands over the drives anew.
  void restartHost(int signal = SIGKILL) {
    killHost(signal);
    if (mounted(mnt)) fmtest::run({"fusermount3", "-u", "-z", mnt.string()});
    spawnHost();
    ASSERT_TRUE(eventually([&] { return mounted(mnt); })) << fmtest::read_file(dir / "fileproviderd.out");
  }

  // Adds a drive to the drive list (its secret to the keyring) and, when `start`, starts its engine.
  // `record` holds the type and connection keys ("type", "host", "username", "remotePath", ...).
  Drive& addDrive(const std::string& name, json record, const std::string& secret, bool start = true) {
    auto drive = std::make_unique<Drive>();
    drive->name = name;
    drive->id = newEngineId();
    record["name"] = name;
    record["id"] = name;
    record["stable_id"] = drive->id;
    record["enabled"] = true;
    drive->record = record;
    EXPECT_EQ(fm::keychain::store(record["host"].get<std::string>(), record["username"].get<std::string>(), secret),
              fm::keychain::Status::ok);
    drives.push_back(std::move(drive));
    writeDriveList();
    if (start) startEngine(*drives.back());
    return *drives.back();
  }

  // An S3 drive on s3rver over a bucket of its own (in `bucket`), holding a copy of `files`.
  Drive& addS3Drive(const std::string& name, const std::optional<fs::path>& files = std::nullopt, bool start = true) {
    bucket = randomName("fpm-");
    EXPECT_EQ(s3({"s3", "mb", "s3://" + bucket}).status, 0);
    if (files) {
      const auto copied = s3({"s3", "cp", "--recursive", "--quiet", files->string(), "s3://" + bucket + "/"});
      EXPECT_EQ(copied.status, 0) << copied.out;
    }
    const std::string host = ownS3rver ? ownS3rver->driveHost()
                                       : "http://localhost:" + std::to_string(fmtest::peer_port("s3rver"));
    return addDrive(name, {{"type", "s3"}, {"host", host}, {"username", kS3Key}, {"remotePath", bucket}}, kS3Key,
                    start);
  }

  // Mode::mount with one S3 drive "Work" holding a copy of `files`, at `work` on the mount.
  fs::path work;
  bool startS3Work(const std::optional<fs::path>& files = std::nullopt) {
    startHost(Mode::mount, "s3rver");
    if (IsSkipped() || HasFatalFailure()) return false;
    Drive& drive = addS3Drive("Work", files);
    configure({drive.connection()});
    std::vector<std::string> names;
    EXPECT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));
    work = mnt / "Work";
    return !HasFailure();
  }

  // Waits until the service holds `key` with these bytes (or the limit passes); checks the keys
  // first, and fetches the object once it is there.
  bool eventuallyStored(const std::string& key, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!eventually([&] { return hasKey(keys(), key); }, limit)) return false;
    return eventually([&] { return object(key) == bytes; }, std::chrono::seconds(10));
  }

  fmtest::RunResult s3(const std::vector<std::string>& args) { return aws(args, ownS3rver ? ownS3rver->url() : ""); }

  // The S3 bucket of the last drive, as the service holds it.
  void putObject(const std::string& key, const std::string& bytes) {
    const fs::path body = dir / "put-body";
    fmtest::write_file(body, bytes);
    ASSERT_EQ(s3({"s3api", "put-object", "--bucket", bucket, "--key", key, "--body", body.string()}).status, 0) << key;
  }
  // The object's bytes, or none when the service has no such object.
  std::optional<std::string> object(const std::string& key) {
    const fs::path out = dir / "got-object";
    fs::remove(out);
    if (s3({"s3api", "get-object", "--bucket", bucket, "--key", key, out.string()}).status != 0) return std::nullopt;
    return fmtest::read_file(out);
  }
  // Every key of the bucket, in the service's order.
  std::vector<std::string> keys() {
    const auto listed = s3({"s3api", "list-objects-v2", "--bucket", bucket, "--output", "json"});
    EXPECT_EQ(listed.status, 0);
    std::vector<std::string> found;
    const json answer = json::parse(listed.out.empty() ? "{}" : listed.out, nullptr, false);
    if (answer.is_object() && answer.contains("Contents")) {
      for (const auto& o : answer["Contents"]) found.push_back(o["Key"]);
    }
    return found;
  }

  // A Swift drive on the Swift cluster over a container of its own (in `bucket`), holding a copy
  // of `files` under the folder `folder`.
  Drive& addSwiftDrive(const std::string& name, const fs::path& files, const std::string& folder) {
    bucket = randomName("fpm-");
    EXPECT_EQ(swift({"post", bucket}).status, 0);
    const auto uploaded = swift({"upload", bucket, files.string(), "--object-name", folder, "--object-threads", "8"});
    EXPECT_EQ(uploaded.status, 0) << uploaded.out;
    return addDrive(name, {{"type", "swift"}, {"host", swiftAuth()}, {"username", kSwiftUser}, {"remotePath", bucket}},
                    kSwiftKey);
  }

  void startEngine(Drive& drive) {
    drive.out = dir / ("engine-" + drive.id + ".out");
    drive.pid = spawn({std::string(std::getenv("FM_BINARY_DIR")) + "/fmfs/fmfs", "--mount", drive.name, "--boldsync",
                       "--foreground"},
                      drive.out);
    ASSERT_GT(drive.pid, 0);
    ASSERT_TRUE(eventually([&] { return serving(drive.id); }, std::chrono::seconds(30)))
        << fmtest::read_file(drive.out);
  }

  // SIGTERM with a grace period, or another signal (SIGKILL) waited for at once.
  void stopEngine(Drive& drive, int signal = SIGTERM) {
    if (signal == SIGTERM || drive.pid <= 0) return terminate(drive.pid);
    ::kill(drive.pid, signal);
    int status = 0;
    waitpid(drive.pid, &status, 0);
    drive.pid = -1;
  }

  // The application's side: finds the service at the domain's folder, connects and hands over the
  // connection strings. The connection stays open until the next call or the end of the test.
  void configure(const std::vector<std::string>& connections) {
    fp::Error error;
    auto services = fp::Manager::services(mnt, &error);
    const auto it = services.find(kServiceName);
    ASSERT_NE(it, services.end()) << "no service at " << mnt << ": " << error.text();
    service_ = it->second;
    auto connection = service_->connection();
    connection->set_exported_interface(fp::xpc::Interface("FerrymountHostServiceV1").method("hello", {}));
    connection->set_exported_object([](const std::string&, const json&) {});
    connection->set_remote_object_interface(fp::xpc::Interface("FerrymountServiceV1")
                                                .method("configureWithConnections:", {fp::xpc::ArgType::string_array}));
    connection->resume();
    ASSERT_TRUE(connection->call("configureWithConnections:", json::array({connections})));
    if (connection_) connection_->invalidate();
    connection_ = connection;
    // Delivered once the list file shows it.
    const fs::path list = connectionList();
    ASSERT_TRUE(eventually([&] {
      const std::string text = fmtest::read_file(list);
      for (const auto& c : connections) {
        if (text.find("<string>" + c + "</string>") == std::string::npos) return false;
      }
      return connections.empty() ? text.find("<array/>") != std::string::npos : !text.empty();
    }));
  }

  static fs::path connectionList() { return fm::folders::extension_container() / "connections.plist"; }

  // Lines of the extension's log that hold `text`.
  static int logCount(const std::string& text) {
    std::ifstream in(ferrymount::Logger::logFile("com.ferrymount.Ferrymount.FileProvider"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // The names in a folder of the domain ("" is its top), or a negative errno.
  int listNames(const std::string& rel, std::vector<std::string>* names) {
    names->clear();
    if (mode == Mode::harness) {
      std::vector<fp::DirEntry> entries;
      const int r = domain->readdir("/" + rel, &entries);
      for (const auto& e : entries) names->push_back(e.name);
      return r;
    }
    std::error_code ec;
    for (fs::directory_iterator it(mnt / rel, ec), end; !ec && it != end; it.increment(ec)) {
      names->push_back(it->path().filename().string());
    }
    return ec ? -ec.value() : 0;
  }

  // 0 when the item exists (its attributes in *out), or a negative errno.
  int statPath(const std::string& rel, struct stat* out = nullptr) {
    struct stat st {};
    int r = 0;
    if (mode == Mode::harness) {
      fp::Attributes a;
      r = domain->getattr("/" + rel, &a);
      st.st_mode = a.mode;
      st.st_size = static_cast<off_t>(a.size);
    } else {
      r = ::stat((mnt / rel).c_str(), &st) == 0 ? 0 : -errno;
    }
    if (out) *out = st;
    return r;
  }

  void TearDown() override {
    if (HasFailure() && fs::exists(dir / "fileproviderd.out")) {
      // The host's own words (a sanitizer's report among them) go with the failure.
      const std::string out = fmtest::read_file(dir / "fileproviderd.out");
      std::fprintf(stderr, "--- the host's output (last 20,000 bytes) ---\n%s\n---\n",
                   out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
    }
    if (connection_) connection_->invalidate();
    connection_.reset();
    service_.reset();
    for (auto& d : drives) stopEngine(*d);
    if (host) host->stop();
    host.reset();
    domain.reset();
    if (daemon > 0) terminate(daemon);
    if (!mnt.empty() && mounted(mnt)) fmtest::run({"fusermount3", "-u", "-z", mnt.string()});
    fp::install_manager_backend(nullptr);
    std::error_code ec;
    if (!runtime.empty()) fs::remove_all(runtime, ec);
  }

 private:
  void spawnHost() {
    daemon = spawn({FM_FILEPROVIDERD, "--plugin", FM_EXTENSION_PLUGIN, "--state-file", (dir / "state.json").string(),
                    "--operation-timeout", std::to_string(operationTimeout.count())},
                   dir / "fileproviderd.out");
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually(
        [] { return std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()); }));
  }
  static bool serving(const std::string& id) {
    return fm::MessagePort::create_remote(ferrymount::kServerPortPrefix + id) != nullptr;
  }
  void writeDriveList() {
    json list = json::array();
    for (const auto& d : drives) list.push_back(d->record);
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    fmtest::write_file(fm::folders::application_support() / "favorites.json", list.dump());
  }

  std::shared_ptr<fp::Service> service_;
  std::shared_ptr<fp::xpc::Connection> connection_;
};

}  // namespace fptest
