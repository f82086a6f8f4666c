// fileprovider_bench [work folder]
//
// The File Provider mount end to end (ferrymount-fileproviderd with the extension plug-in on a
// FUSE mount, one engine "fmfs --mount Bench --foreground --boldsync") of an S3 bucket on one peer
// (s3rver, or the one FM_BENCH_PEER names: see bench_support.h) beside rclone mount
// (--vfs-cache-mode full and off), s3fs and curl on the same peer in one run: the workloads,
// rounds and table of bench/support/mount_compare.h (a fresh mount, host and engine for each
// part, objects put before the mount, renames until the service shows them, first byte before any
// listing), and the host's and the engine's peak memory.
// FM_BENCH_ONLY, FM_BENCH_MOUNTS ("File Provider" is this mount), FM_BENCH_ROUNDS and
// FM_BENCH_OBJECTS choose the workloads, columns, rounds and listed folder (mount_compare.h).
// The drive's secret lives in a keyring: run without one, the program starts itself again inside
// a private D-Bus session with a throw-away keyring (tests/peers/with-keyring).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/FmMessages.h"
#include "bench_support.h"
#include "mount_compare.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/manager.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"

extern char** environ;

namespace {

using namespace fmbench;
namespace fp = fm::fileprovider;
using nlohmann::json;

constexpr char kBucket[] = "fpbench";
constexpr char kDrive[] = "Bench";
constexpr char kEngineId[] = "5B1E0C55-0000-4000-8000-00000000BE0C";
constexpr char kServiceName[] = "com.ferryMount.FerrymountFileProviderService";

template <typename F>
bool wait_for(F f, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// A long-running program (argument vector), its output appended to `out`.
pid_t start(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(15))) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  pid = -1;
}

bool mounted(const fs::path& dir) {
  struct stat here {}, parent {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// The host with the extension, its engine and the application's hand-over of the drive list,
// each start from empty caches and an empty item table, as on a first start.
class FileProviderMount : public BenchMount {
 public:
  FileProviderMount(fs::path work, fs::path domain_dir) : work_(std::move(work)), mnt_(std::move(domain_dir)) {
    name = "File Provider";
  }
  ~FileProviderMount() override { stop(); }
  fs::path root() const override { return mnt_ / kDrive; }

  void start() override {
    // Everything but the drive list.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fm::folders::application_support(), ec))
      if (entry.path().filename() != "favorites.json") fs::remove_all(entry.path(), ec);
    fs::remove_all(work_ / "cache", ec);
    fs::remove(work_ / "state.json", ec);
    try {
      engine_ = ::start({FM_FMFS, "--mount", kDrive, "--boldsync", "--foreground"}, work_ / "engine.out");
      if (!wait_for([&] { return fm::MessagePort::create_remote(std::string(ferrymount::kServerPortPrefix) + kEngineId) != nullptr; },
                    std::chrono::seconds(30)))
        throw std::runtime_error("the engine does not serve its drive");
      // A generous limit for one extension operation: the engine's first listing of a large folder is slow.
      host_ = ::start({FM_FILEPROVIDERD, "--plugin", FM_EXTENSION_PLUGIN, "--state-file", (work_ / "state.json").string(),
                       "--operation-timeout", "600"},
                      work_ / "host.out");
      fp::install_manager_backend(fp::control_socket_client());
      if (!wait_for([] { return std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()); },
                    std::chrono::seconds(15)))
        throw std::runtime_error("the host does not answer");
      if (fp::manager_backend()->add_domain({ferrymount::kFileProviderDomainIdentifier, ""}))
        throw std::runtime_error("the domain was not added");
      if (!wait_for([&] { return mounted(mnt_); }, std::chrono::seconds(15))) throw std::runtime_error("no mount");
      fp::Error error;
      auto services = fp::Manager::services(mnt_, &error);
      if (!services.count(kServiceName)) throw std::runtime_error("no service: " + error.text());
      app_ = services.at(kServiceName)->connection();
      app_->set_exported_interface(fp::xpc::Interface("FerrymountHostServiceV1").method("hello", {}));
      app_->set_exported_object([](const std::string&, const json&) {});
      app_->set_remote_object_interface(fp::xpc::Interface("FerrymountServiceV1")
                                            .method("configureWithConnections:", {fp::xpc::ArgType::string_array}));
      app_->resume();
      if (!app_->call("configureWithConnections:", json::array({json::array({std::string(kDrive) + "|" + kEngineId})})))
        throw std::runtime_error("the extension did not take the drive list");
      // Shown: the drive's folder is there (nothing in it listed yet).
      if (!wait_for([&] { return fs::is_directory(root()); }, std::chrono::seconds(30)))
        throw std::runtime_error("the drive is not shown");
    } catch (...) {
      stop();
      throw;
    }
  }

  void stop() override {
    if (host_ > 0) peaks["host"] = std::max(peaks["host"], static_cast<int64_t>(peak_rss_of(host_)));
    if (engine_ > 0) peaks["engine"] = std::max(peaks["engine"], static_cast<int64_t>(peak_rss_of(engine_)));
    if (app_) app_->invalidate();
    app_.reset();
    ::stop(host_);
    if (mounted(mnt_)) run({"fusermount3", "-u", "-z", mnt_.string()});
    ::stop(engine_);
    fp::install_manager_backend(nullptr);
  }

 private:
  fs::path work_, mnt_;
  pid_t host_ = -1, engine_ = -1;
  std::shared_ptr<fp::xpc::Connection> app_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("FM_KEYRING_READY")) {
    std::vector<std::string> args = {"dbus-run-session", "--", std::string(FM_SOURCE_DIR) + "/tests/peers/with-keyring",
                                     argv[0]};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    ::execvp(v[0], v.data());
    std::fprintf(stderr, "fileprovider_bench: cannot start dbus-run-session: %s\n", std::strerror(errno));
    return 1;
  }
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "fileprovider-bench");
  const fs::path work = fs::absolute(work_folder.path());
  char runtime_template[] = "/tmp/fpb.XXXXXX";  // short: socket paths must fit a socket address
  if (!::mkdtemp(runtime_template)) return 1;
  const fs::path runtime = runtime_template;
  const fs::path mnt = work / "Ferrymount";
  ::setenv("FERRYMOUNT_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("FERRYMOUNT_DOMAIN_DIR", mnt.c_str(), 1);
  ::setenv("FERRYMOUNT_DATA_DIR", (work / "data").c_str(), 1);
  ::setenv("FERRYMOUNT_CONFIG_DIR", (work / "config").c_str(), 1);
  ::setenv("FERRYMOUNT_CACHE_DIR", (work / "cache").c_str(), 1);
  ::setenv("FERRYMOUNT_LOG_DIR", (work / "logs").c_str(), 1);

  int status = 0;
  {
    MountComparison bench("fileprovider_bench", work, kBucket);
    if (!bench.ok()) status = 1;
    try {
      if (status == 0) {
        const S3Peer& peer = bench.peer();
        if (fm::keychain::store(peer.url(), peer.key, peer.secret) != fm::keychain::Status::ok)
          throw std::runtime_error("no keyring");
        fm::folders::ensure_dir(fm::folders::application_support(), 0700);
        {
          std::ofstream list(fm::folders::application_support() / "favorites.json");
          list << json::array({{{"name", kDrive}, {"id", kDrive}, {"stable_id", kEngineId}, {"type", "s3"},
                                {"host", peer.url()}, {"username", peer.key}, {"remotePath", kBucket}, {"enabled", true}}})
                      .dump();
        }
        std::vector<std::unique_ptr<BenchMount>> mounts;
        if (wanted("File Provider", "FM_BENCH_MOUNTS")) mounts.push_back(std::make_unique<FileProviderMount>(work, mnt));
        bench.run_all(std::move(mounts), false, "File Provider mount (host and engine) beside the other mounts");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fileprovider_bench: %s\n", e.what());
      status = 1;
    }
  }
  std::error_code ec;
  fs::remove_all(runtime, ec);
  return status;
}
