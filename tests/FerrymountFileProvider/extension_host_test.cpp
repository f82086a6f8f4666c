// The extension plug-in as the real service host loads it: in the harness (no mount) and behind
// ferrymount-fileproviderd on a FUSE mount. The application's side is played by a client that
// finds the service at the domain's root, as the application's start-up does.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Ferrymount/FileProviderDomain.h"
#include "platform/fileprovider/host.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace fp = fm::fileprovider;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both fixtures add this domain, and the harness finds its DomainHost again by this identifier.
const fp::Domain kDomain{ferrymount::kFileProviderDomainIdentifier, ""};
// Key looked up in the map that Manager::services returns; connect() fails unless a service is
// offered under exactly this name.
const std::string kServiceName = "com.ferryMount.FerrymountFileProviderService";
// Compared for equality with the domain status, so it must match the plug-in's text character for
// character.
const std::string kDisconnected = "disconnected: Please Launch Ferrymount to continue syncing.";

using fmtest::eventually;

// The default argument type matches the string array the host expects; the tests pass integer to
// send a call of the wrong shape.
fp::xpc::Interface configureInterface(fp::xpc::ArgType type = fp::xpc::ArgType::string_array) {
  return fp::xpc::Interface("FerrymountServiceV1").method("configureWithConnections:", {type});
}

// The application's end of one service connection.
struct AppClient {
  std::shared_ptr<fp::Service> service;
  std::shared_ptr<fp::xpc::Connection> connection;
  // hello counts calls the host makes on the exported object; closed counts invalidations of this
  // connection.
  fmtest::EventCount hello, closed;

  // Finds the service among those of the item at `root` and connects.
  bool connect(const fs::path& root, fp::xpc::ArgType type = fp::xpc::ArgType::string_array) {
    fp::Error error;
    // The error text is only used in the failure message when the service is missing.
    auto services = fp::Manager::services(root, &error);
    const auto it = services.find(kServiceName);
    if (it == services.end()) {
      ADD_FAILURE() << "no service at " << root << ": " << error.text();
      return false;
    }
    service = it->second;
    connection = service->connection();
    // Interfaces and handlers are all set before resume(), so a hello sent at once still finds the
    // exported object.
    connection->set_exported_interface(fp::xpc::Interface("FerrymountHostServiceV1").method("hello", {}));
    // These handlers capture this, so an AppClient must stay at one address while its connection
    // lives.
    connection->set_exported_object([this](const std::string&, const json&) { hello.notify(); });
    connection->set_remote_object_interface(configureInterface(type));
    connection->set_invalidation_handler([this] { closed.notify(); });
    connection->resume();
    return true;
  }
  // Invalidating here ends the connection before the object the handlers capture is gone.
  ~AppClient() {
    if (connection) connection->invalidate();
  }
};

// Tests search the raw text of this plist for substrings rather than parsing it.
std::string connectionList() {
  return fmtest::read_file(fm::folders::extension_container() / "connections.plist");
}

class ExtensionInHarness : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpexthost"};
  std::shared_ptr<fp::Host> host;
  std::shared_ptr<fp::DomainHost> domain;
  fs::path mount = dir / "Ferrymount";

  void SetUp() override {
    // Removes a list left by an earlier run, so a later search only sees what this run stored.
    fs::remove(fm::folders::extension_container() / "connections.plist");
    fp::HostOptions o;
    o.plugin = FM_EXTENSION_PLUGIN;
    o.state_file = dir / "state" / "domains.json";
    o.operation_timeout = std::chrono::seconds(5);
    // Every domain maps to the same directory, which is also the root the client passes to
    // Manager::services.
    o.mount_point = [m = mount](const fp::Domain&) { return m; };
    host = fp::Host::create(o);
    host->start();
    // add reports through a callback; the promise holds SetUp until it runs, and nullopt means the
    // domain was added.
    std::promise<std::optional<fp::Error>> added;
    fp::Manager::add(kDomain, [&](std::optional<fp::Error> e) { added.set_value(e); });
    ASSERT_EQ(added.get_future().get(), std::nullopt);
    domain = host->domain(kDomain.identifier);
    ASSERT_TRUE(domain);
  }
  void TearDown() override {
    if (host) host->stop();
    // Clears the backend so no later test reuses it.
    fp::install_manager_backend(nullptr);
  }
};

TEST_F(ExtensionInHarness, TheApplicationConfiguresTwoDrives) {
  // The domain starts disconnected here, so the reconnect that a configuration asks for shows.
  domain->disconnect("waiting for the application", {});
  AppClient app;
  ASSERT_TRUE(app.connect(mount));
  // Waiting for hello before calling ensures the host side of the connection is up.
  ASSERT_TRUE(app.hello.wait_for(1));
  // The outer array is the argument list; the inner array is the single string-array argument.
  ASSERT_TRUE(app.connection->call("configureWithConnections:", json::array({json::array({"Work|A1", "Home|B2"})})));
  ASSERT_TRUE(eventually([&] { return domain->connected(); }));
  // Matches the exact tab and newline layout of the stored array, so the two entries must be
  // stored in call order.
  EXPECT_NE(connectionList().find("<array>\n\t<string>Work|A1</string>\n\t<string>Home|B2</string>\n</array>"),
            std::string::npos);

  // A call of the wrong shape ends that connection and stores nothing.
  AppClient bad;
  ASSERT_TRUE(bad.connect(mount, fp::xpc::ArgType::integer));
  // The integer 7 fits the client's interface but not the string array the host expects.
  ASSERT_TRUE(bad.connection->call("configureWithConnections:", json::array({7})));
  EXPECT_TRUE(bad.closed.wait_for(1));
  // The earlier configuration must still be present after the rejected call.
  EXPECT_NE(connectionList().find("Home|B2"), std::string::npos);
  EXPECT_TRUE(app.connection->is_valid());

  // Until the application comes back, the domain shows why it stopped.
  app.connection->invalidate();
  EXPECT_TRUE(eventually([&] { return domain->status() == kDisconnected; })) << domain->status();
}

// True when a live file system other than the parent's is mounted at `dir`.
bool mounted(const fs::path& dir) {
  // Compares device numbers; if either stat fails, as on a FUSE mount whose daemon has died, the
  // result is false.
  struct stat here {}, parent {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

class ExtensionOnMount : public ::testing::Test {
 protected:
  fmtest::TempDir dir{"fpextmnt"};
  fmtest::ScopedEnv env;
  fs::path runtime;
  fs::path mnt;
  pid_t pid = -1;

  void SetUp() override {
    // Skips unless running as root or able to open /dev/fuse for reading and writing.
    if (geteuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
    char tmpl[] = "/tmp/fpx-run.XXXXXX";  // short: the control socket's path must fit a socket address
    // mkdtemp replaces the six X characters in tmpl in place, and it returns null on failure.
    ASSERT_TRUE(mkdtemp(tmpl));
    runtime = tmpl;
    mnt = dir / "Ferrymount";
    fs::remove(fm::folders::extension_container() / "connections.plist");
    // The child reads these through environ, which posix_spawn passes on below.
    env.set("FERRYMOUNT_RUNTIME_DIR", runtime.string());
    env.set("FERRYMOUNT_DOMAIN_DIR", mnt.string());
    // This process talks to the host over its control socket, as the application does.
    fp::install_manager_backend(fp::control_socket_client());
    std::vector<std::string> argv = {FM_FILEPROVIDERD, "--plugin", FM_EXTENSION_PLUGIN, "--state-file",
                                     (dir / "state.json").string(), "--operation-timeout", "5"};
    std::vector<char*> args;
    // The pointers point into argv's strings, so argv must outlive the spawn call.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, FM_FILEPROVIDERD, nullptr, nullptr, args.data(), environ), 0);
    // The daemon is ready once domains() returns a list rather than an error through the control
    // socket.
    ASSERT_TRUE(eventually(
        [] { return std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()); }));
    ASSERT_EQ(fp::manager_backend()->add_domain(kDomain), std::nullopt);
    ASSERT_TRUE(eventually([&] { return mounted(mnt); })) << "the domain is not mounted";
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      bool ended = false;
      // 500 tries of 20 ms give the daemon about ten seconds to exit on SIGTERM before it is
      // killed.
      for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    // A lazy unmount clears a mount the daemon left behind, even when it is still busy.
    if (mounted(mnt)) fmtest::run({"fusermount3", "-u", "-z", mnt.string()});
    std::error_code ec;
    if (!runtime.empty()) fs::remove_all(runtime, ec);
    fp::install_manager_backend(nullptr);
  }

  std::string status() {
    char buf[256];
    // The value is not null-terminated, so n gives its length; a value longer than 256 bytes makes
    // getxattr fail, and the result is then "error " followed by the errno text.
    const ssize_t n = ::getxattr(mnt.c_str(), "user.ferrymount.status", buf, sizeof buf);
    return n < 0 ? std::string("error ") + std::strerror(errno) : std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST_F(ExtensionOnMount, TheApplicationConfiguresTwoDrivesThroughTheMountedDomain) {
  // Disconnects through the control socket rather than in-process, as the harness test does.
  ASSERT_EQ(fp::manager_backend()->disconnect(kDomain.identifier, "waiting for the application", {}), std::nullopt);
  AppClient app;
  ASSERT_TRUE(app.connect(mnt));
  ASSERT_TRUE(app.hello.wait_for(1));
  ASSERT_TRUE(app.connection->call("configureWithConnections:", json::array({json::array({"Work|A1", "Home|B2"})})));
  EXPECT_TRUE(eventually([&] { return status() == "connected"; })) << status();
  EXPECT_TRUE(eventually([&] { return connectionList().find("Home|B2") != std::string::npos; }));

  AppClient bad;
  ASSERT_TRUE(bad.connect(mnt, fp::xpc::ArgType::integer));
  ASSERT_TRUE(bad.connection->call("configureWithConnections:", json::array({7})));
  EXPECT_TRUE(bad.closed.wait_for(1));

  app.connection->invalidate();
  EXPECT_TRUE(eventually([&] { return status() == kDisconnected; })) << status();

  // Another user cannot reach the host to ask for the service at all.
  bool reachable = true;
  // Walks from the probe's directory up to, but not including, the root; each directory must grant
  // others execute so uid 65534 can reach the binary.
  for (auto p = fs::path(FM_PROBE).parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    reachable = reachable && ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH);
  }
  // Only root can switch users with setpriv, so the probe runs only then.
  if (geteuid() == 0 && reachable) {
    const fs::path socket = fp::control_socket_path();
    // The permissions are opened, so a refusal must come from the host itself; the runtime
    // directory goes back to 0700 afterwards.
    ASSERT_EQ(::chmod(runtime.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    auto probe = fmtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", FM_PROBE, "control",
                              socket.string()});
    // The probe's output must be exactly this line.
    EXPECT_EQ(probe.out, "refused\n");
    ::chmod(runtime.c_str(), 0700);
  }
}

}  // namespace
