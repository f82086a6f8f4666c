// fileprovider_bench [work folder]
// FM_BENCH_ONLY="ls,read,first,write,small" runs only the named workloads (default: all of them).
// FM_BENCH_OBJECTS=N lists a folder of N objects instead of 10,000.
//
// The File Provider mount end to end (ferrymount-fileproviderd with the extension plug-in on a
// FUSE mount, one engine "fmfs --mount Bench --foreground --boldsync") against one S3 peer
// (s3rver, or the one FM_BENCH_PEER names: see bench_support.h), side by side in the same run
// with curl sending signed requests:
//   - sequential write of 512,000,000 bytes, timed until the object is whole on the peer,
//   - sequential read of a 512,000,000-byte object, cold (first open) and warm (again),
//   - first byte of another 512,000,000-byte object in the folder of 10,000 objects, first thing
//     once the drive shows (nothing listed yet; open and read one byte; the rest, which the host fetches in any case, is read
//     untimed before the next workload),
//   - `ls -l` of a folder of 10,000 objects, cold and warm,
//   - creation of 1,000 small files, timed until the loop ends and until all are on the peer,
// and the host's and the engine's memory (peak and final resident set). One round of each.
// The drive's secret lives in a keyring: run without one, the program starts itself again inside
// a private D-Bus session with a throw-away keyring (tests/peers/with-keyring).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FileProviderDomain.h"
#include "Ferrymount/FmMessages.h"
#include "bench_support.h"
#include "connection/utils.h"
#include "objectstore/S3Connection.h"
#include "platform/fileprovider/host.h"
#include "platform/fileprovider/manager.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "platform/message_port.h"
#include "services/PromptAnswers.h"

extern char** environ;

namespace {

using namespace fmbench;
namespace fp = fm::fileprovider;
using nlohmann::json;

constexpr int64_t kLarge = 512000000;
constexpr int kDefaultObjects = 10000;
constexpr int kSmall = 1000;
constexpr char kBucket[] = "fpbench";
constexpr char kDrive[] = "Bench";
constexpr char kServiceName[] = "com.ferryMount.FerrymountFileProviderService";

template <typename F>
bool wait_for(F f, std::chrono::seconds limit, std::chrono::milliseconds interval = std::chrono::milliseconds(20)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(interval);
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

// A line of /proc/PID/status ("VmHWM", "VmRSS") in bytes.
double proc_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1000.0;
  }
  return 0;
}

// Copies `from` to `to` in 1 MiB writes, closed at the end; the bytes written.
int64_t copy_into(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) throw std::runtime_error("cannot open " + to.string() + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0; total += n) {
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) throw std::runtime_error("short write to the mount");
  }
  ::close(in);
  if (::close(out) != 0) throw std::runtime_error("the mount refused the file: " + std::string(std::strerror(errno)));
  return total;
}

// Reads a whole file; the bytes read.
int64_t read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string() + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
  ::close(fd);
  return total;
}

struct Line {
  std::string what;
  double mount = 0, curl = 0;  // seconds
  double bytes = 0;
};

void print_lines(const std::vector<Line>& lines) {
  std::printf("%-34s %10s %10s %8s %12s %12s\n", "", "mount s", "curl s", "ratio", "mount MB/s", "curl MB/s");
  for (const auto& l : lines) {
    std::printf("%-34s %10.3f %10.3f %8.2f", l.what.c_str(), l.mount, l.curl, l.mount > 0 ? l.curl / l.mount : 0.0);
    if (l.bytes > 0) {
      std::printf(" %12.1f %12.1f", l.bytes / 1e6 / l.mount, l.bytes / 1e6 / l.curl);
    }
    std::printf("\n");
  }
}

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
  int objects = kDefaultObjects;
  if (const char* n = std::getenv("FM_BENCH_OBJECTS"); n && std::atoi(n) > 0) objects = std::atoi(n);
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

  const std::unique_ptr<S3Peer> peer = start_s3_peer("fileprovider_bench", work / "peers");
  if (!peer) return 1;
  const std::string url = peer->url();
  const std::string bucket_url = url + "/" + kBucket;
  const std::vector<std::string> aws_env = peer->aws_env();
  auto aws = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"aws", "--endpoint-url", url});
    return run(args, aws_env);
  };
  // The size of an object on the peer, or -1.
  auto object_size = [&](const std::string& key) -> int64_t {
    const fs::path head = work / "head.txt";
    if (run(peer->curl(bucket_url + "/" + key, {"-I"}), {}, head.string()) != 0) return -1;
    const std::string text = read_text(head);
    const auto at = text.find("ontent-Length: ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 15);
  };
  // The number of keys under `prefix`, page by page as curl lists them; -1 when a page is refused
  // (a failed request leaves the previous page's file, which must not be counted again).
  auto count_keys = [&](const std::string& prefix) {
    int count = 0;
    std::string marker;
    const fs::path page = work / "page.xml";
    for (;;) {
      // In the form the request's signature has: percent-encoded, names in order, and in the
      // address itself (curl signs a query that -G adds wrongly).
      std::string q = bucket_url + "?delimiter=%2F&";
      if (!marker.empty()) q += "marker=" + fm::escape_value(marker) + "&";
      q += "prefix=" + fm::escape_value(prefix);
      if (run(peer->curl(q, {"-o", page.string()})) != 0) return -1;
      const std::string body = read_text(page);
      for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 5)) ++count;
      if (body.find("<IsTruncated>true</IsTruncated>") == std::string::npos) break;
      size_t at = body.find("<NextMarker>");
      if (at == std::string::npos) break;
      at += std::strlen("<NextMarker>");
      marker = body.substr(at, body.find('<', at) - at);
    }
    return count;
  };

  pid_t host = -1, engine = -1;
  std::shared_ptr<fp::xpc::Connection> app;
  int status = 0;
  try {
    if (aws({"s3", "mb", std::string("s3://") + kBucket}) != 0) throw std::runtime_error("no bucket");
    {
      fm::S3Connection s3;
      s3.options = {{"id", "FPBENCH"}, {"type", "s3"}, {"host", url + "/"}, {"username", peer->key},
                    {"boldsync", "1"}, {"requireMFA", "true"}};
      fm::prompt_answers::open("FPBENCH");
      for (int i = 0; i < 100; ++i) fm::prompt_answers::push("FPBENCH", peer->key + "|" + peer->secret + "|");
      s3.finish_setup();
      s3.ensure_authorization();
      put_small_objects(s3, std::string("/") + kBucket + "/many", objects, work);
    }
    const fs::path large = work / "large.bin";
    // The large file and objects (1.5 GB on the disk) only for the workloads that move them.
    const bool transfers = wanted("read") || wanted("first") || wanted("write");
    if (transfers) make_file(large, kLarge);
    std::vector<Line> lines;

    // curl's side of the transfers, which also puts the objects the mount reads.
    double curl_put = 0, curl_get = 0, curl_first = 0;
    if (transfers) {
      auto t0 = Clock::now();
      if (run(peer->curl(bucket_url + "/read.bin", {"-o", "/dev/null", "-T", large.string()})) != 0)
        throw std::runtime_error("curl upload failed");
      curl_put = seconds_since(t0);
      run(peer->curl(bucket_url + "/many/first.bin", {"-o", "/dev/null", "-T", large.string()}));
      t0 = Clock::now();
      if (run(peer->curl(bucket_url + "/read.bin", {"-o", "/dev/null"})) != 0)
        throw std::runtime_error("curl download failed");
      curl_get = seconds_since(t0);
      // As bench/mount times it: a whole curl run for the first byte alone.
      t0 = Clock::now();
      run(peer->curl(bucket_url + "/many/first.bin", {"-r", "0-0", "-o", "/dev/null"}));
      curl_first = seconds_since(t0);
    }

    // The drive, its engine, the host and the application's hand-over of the drive list.
    const std::string engine_id = "5B1E0C55-0000-4000-8000-00000000BE0C";
    if (fm::keychain::store(url, peer->key, peer->secret) != fm::keychain::Status::ok) throw std::runtime_error("no keyring");
    fm::folders::ensure_dir(fm::folders::application_support(), 0700);
    {
      std::ofstream list(fm::folders::application_support() / "favorites.json");
      list << json::array({{{"name", kDrive}, {"id", kDrive}, {"stable_id", engine_id}, {"type", "s3"},
                            {"host", url}, {"username", peer->key}, {"remotePath", kBucket}, {"enabled", true}}})
                  .dump();
    }
    engine = start({FM_FMFS, "--mount", kDrive, "--boldsync", "--foreground"}, work / "engine.out");
    if (!wait_for([&] { return fm::MessagePort::create_remote(ferrymount::kServerPortPrefix + engine_id) != nullptr; },
                  std::chrono::seconds(30)))
      throw std::runtime_error("the engine does not serve its drive");
    // A generous limit for one extension operation: the engine's first listing of a large folder is slow.
    host = start({FM_FILEPROVIDERD, "--plugin", FM_EXTENSION_PLUGIN, "--state-file", (work / "state.json").string(),
                  "--operation-timeout", "600"},
                 work / "host.out");
    fp::install_manager_backend(fp::control_socket_client());
    if (!wait_for([] { return std::holds_alternative<std::vector<fp::Domain>>(fp::manager_backend()->domains()); },
                  std::chrono::seconds(15)))
      throw std::runtime_error("the host does not answer");
    if (fp::manager_backend()->add_domain({ferrymount::kFileProviderDomainIdentifier, ""}))
      throw std::runtime_error("the domain was not added");
    if (!wait_for([&] { return mounted(mnt); }, std::chrono::seconds(15))) throw std::runtime_error("no mount");
    fp::Error error;
    auto services = fp::Manager::services(mnt, &error);
    if (!services.count(kServiceName)) throw std::runtime_error("no service: " + error.text());
    app = services.at(kServiceName)->connection();
    app->set_exported_interface(fp::xpc::Interface("FerrymountHostServiceV1").method("hello", {}));
    app->set_exported_object([](const std::string&, const json&) {});
    app->set_remote_object_interface(
        fp::xpc::Interface("FerrymountServiceV1").method("configureWithConnections:", {fp::xpc::ArgType::string_array}));
    app->resume();
    if (!app->call("configureWithConnections:", json::array({json::array({std::string(kDrive) + "|" + engine_id})})))
      throw std::runtime_error("the extension did not take the drive list");
    const fs::path drive = mnt / kDrive;
    if (!wait_for([&] { return fs::is_directory(drive); }, std::chrono::seconds(30)))
      throw std::runtime_error("the drive is not shown");

    // First, as a user meets it: the drive just shown, nothing of it listed yet.
    if (wanted("first")) {
      const auto t0 = Clock::now();
      const int fd = ::open((drive / "many" / "first.bin").c_str(), O_RDONLY);
      char byte = 0;
      if (fd < 0 || ::read(fd, &byte, 1) != 1) throw std::runtime_error("no first byte");
      lines.push_back({"first byte of 512 MB", seconds_since(t0), curl_first, 0});
      ::close(fd);
      // The host goes on fetching the whole file; it ends before the next workload, which would
      // otherwise share the peer with it.
      if (read_whole(drive / "many" / "first.bin") != kLarge) throw std::runtime_error("short read after the first byte");
    }
    if (wanted("ls")) {
      const fs::path listing = work / "ls.txt";
      auto ls = [&](const char* which) {
        const auto t0 = Clock::now();
        if (run({"ls", "-l", (drive / "many").string()}, {}, listing.string()) != 0)
          throw std::runtime_error(std::string("ls -l failed, ") + which);
        const double took = seconds_since(t0);
        const std::string text = read_text(listing);
        // The "total" line, and the first byte's object when it was put.
        if (std::count(text.begin(), text.end(), '\n') != objects + 1 + (transfers ? 1 : 0))
          std::fprintf(stderr, "fileprovider_bench: ls -l (%s) did not show every object\n", which);
        return took;
      };
      const double cold = ls("cold");
      const double warm = ls("warm");
      auto t0 = Clock::now();
      if (count_keys("many/") != objects + (transfers ? 1 : 0)) std::fprintf(stderr, "fileprovider_bench: curl listed too few\n");
      const double c = seconds_since(t0);
      const std::string what = "ls -l " + std::to_string(objects) + " objects, ";
      lines.push_back({what + "cold", cold, c, 0});
      lines.push_back({what + "warm", warm, c, 0});
    }
    if (wanted("read")) {
      auto t0 = Clock::now();
      if (read_whole(drive / "read.bin") != kLarge) throw std::runtime_error("short cold read");
      const double cold = seconds_since(t0);
      t0 = Clock::now();
      if (read_whole(drive / "read.bin") != kLarge) throw std::runtime_error("short warm read");
      const double warm = seconds_since(t0);
      lines.push_back({"read 512 MB, cold", cold, curl_get, static_cast<double>(kLarge)});
      lines.push_back({"read 512 MB, warm", warm, curl_get, static_cast<double>(kLarge)});
    }
    if (wanted("write")) {
      auto t0 = Clock::now();
      copy_into(large, drive / "written.bin");
      if (!wait_for([&] { return object_size("written.bin") == kLarge; }, std::chrono::seconds(600)))
        throw std::runtime_error("the written file did not reach the peer");
      lines.push_back({"write 512 MB until on the peer", seconds_since(t0), curl_put, static_cast<double>(kLarge)});
    }
    if (wanted("small")) {
      const fs::path small = work / "small.txt";
      {
        std::ofstream(small) << "a small file of the bench\n";
      }
      fs::create_directory(drive / "small");
      auto t0 = Clock::now();
      for (int i = 0; i < kSmall; ++i) {
        std::string name = "s";  // built in steps: GCC 12 warns wrongly on "s" + std::to_string(i) + ...
        name += std::to_string(i);
        name += ".txt";
        copy_into(small, drive / "small" / name);
      }
      const double loop = seconds_since(t0);
      // Looked at every quarter second: each look lists the folder on the peer, which would
      // otherwise take the peer's time from the uploads it waits for.
      if (!wait_for([&] { return count_keys("small/") >= kSmall; }, std::chrono::seconds(600),
                    std::chrono::milliseconds(250)))
        throw std::runtime_error("the small files did not reach the peer");
      const double m = seconds_since(t0);
      t0 = Clock::now();
      for (int i = 0; i < kSmall; ++i) {
        run(peer->curl(bucket_url + "/curl-small/s" + std::to_string(i), {"-o", "/dev/null", "-T", small.string()}));
      }
      const double c = seconds_since(t0);
      lines.push_back({"create 1,000 files, loop", loop, c, 0});
      lines.push_back({"create 1,000 files until on the peer", m, c, 0});
    }

    std::printf("File Provider mount against %s at %s (times in seconds; ratio = curl / mount, > 1: the mount is "
                "faster). bench/mount measures the command-line mount on the same workloads.\n",
                peer->name.c_str(), url.c_str());
    print_lines(lines);
    std::printf("host memory: peak %.1f MB, at the end %.1f MB; engine memory: peak %.1f MB, at the end %.1f MB\n",
                proc_kb(host, "VmHWM") / 1e6, proc_kb(host, "VmRSS") / 1e6, proc_kb(engine, "VmHWM") / 1e6,
                proc_kb(engine, "VmRSS") / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fileprovider_bench: %s\n", e.what());
    status = 1;
  }
  if (app) app->invalidate();
  stop(host);
  if (mounted(mnt)) run({"fusermount3", "-u", "-z", mnt.string()});
  stop(engine);
  fp::install_manager_backend(nullptr);
  std::error_code ec;
  fs::remove_all(runtime, ec);
  return status;
}
