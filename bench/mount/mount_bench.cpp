// mount_bench [work folder]
//
// One S3 peer (s3rver, or the one FM_BENCH_PEER names: see bench_support.h), one bucket, and the
// same file work through four mounts of it and through curl speaking S3 directly, in one run:
//   - sequential write of 512 MB, timed until the object is on the peer,
//   - cold read (fresh mount, empty cache) and warm read of it, and the first byte (a fresh
//     mount, before anything was listed),
//   - `ls -l` of a folder of 10,000 objects, cold and warm,
//   - creation of 1,000 small files, timed until all are on the peer,
//   - rename of a 100 MB object put on the peer before the mount started, timed until the peer
//     shows the new name and no longer the old one: first thing on a fresh mount, and again on
//     the same mount once it has been up for the write and the small files (10 s at least),
// through the fmfs mount, rclone mount (--vfs-cache-mode full and off) and s3fs (those that are
// installed). Medians of kRounds rounds; the ratio of each to curl; awscli beside curl (several
// uploads at once for the small files, a server-side copy and delete for the rename) and the
// ratio of fmfs to it; the peak resident memory of each mount process.
// FM_BENCH_ONLY="write,small,rename,first,ls,read" runs only the named workloads and
// FM_BENCH_MOUNTS="fmfs,rclone full,rclone off,s3fs" only the named mounts (default: all).
// FM_BENCH_FMFS_BASE=program adds the mount "fmfs base" served by another build of fmfs, to set
// a change beside the build it started from in the same run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "connection/utils.h"

extern char** environ;

namespace {

using namespace fmbench;
using namespace std::chrono_literals;

constexpr int kRounds = 3;
constexpr int64_t kLarge = 512LL * 1024 * 1024;
constexpr int64_t kRename = 100LL * 1024 * 1024;
constexpr int kListed = 10000;
constexpr int kSmall = 1000;
constexpr char kBucket[] = "mountbench";

std::string fmfs_program() { return std::string(FM_BINARY_DIR) + "/fmfs/fmfs"; }

// A program in the background with extra environment and standard input from `input`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
            const fs::path& log) {
  std::vector<std::string> a = args, e;
  // The given variables replace those of the same name.
  auto overridden = [&](const char* entry) {
    const char* eq = std::strchr(entry, '=');
    const size_t length = eq ? static_cast<size_t>(eq - entry) + 1 : std::strlen(entry);
    for (const std::string& v : env)
      if (v.size() >= length && v.compare(0, length, entry, length) == 0) return true;
    return false;
  };
  for (char** p = environ; *p; ++p)
    if (!overridden(*p)) e.emplace_back(*p);
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  for (auto& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int in[2];
  if (::pipe(in) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    std::fprintf(stderr, "cannot hand the secret to %s\n", args[0].c_str());
  }
  ::close(in[1]);
  return pid;
}

// The FM_BENCH_ONLY word of a table row.
std::string workload_of(const std::string& op) {
  static const std::map<std::string, std::string> words = {
      {"write 512 MB", "write"}, {"read cold", "read"},       {"read warm", "read"},
      {"first byte", "first"},   {"ls -l 10k cold", "ls"},    {"ls -l 10k warm", "ls"},
      {"create 1000", "small"},  {"rename fresh", "rename"}, {"rename later", "rename"}};
  return words.at(op);
}

bool is_mounted(const fs::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::string field = " ";
    field += point.string();
    field += ' ';
    if (line.find(field) != std::string::npos) return true;
  }
  return false;
}

int64_t peak_rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs a step's program; a failure ends the step.
void must_run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  if (run(args, {}, out) != 0) throw std::runtime_error(args[0] + " failed");
}

struct Mounter {
  std::string name;
  std::function<pid_t(const fs::path&)> start;
  pid_t pid = -1;
  int64_t peak = 0;
};

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "mount-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<S3Peer> peer = start_s3_peer("mount_bench", work / "peers");
  if (!peer) return 1;
  const std::string endpoint = peer->url();
  const std::vector<std::string> aws_env = peer->aws_env();
  auto curl = [&](const std::string& url, const std::vector<std::string>& extra) { return peer->curl(url, extra); };
  auto aws = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), {"aws", "--endpoint-url", endpoint});
    return run(args, aws_env, out);
  };
  // Asked with curl: awscli's own start (about half a second) would count in every mount's time.
  auto on_peer = [&](const std::string& key, int64_t size) {
    const fs::path out = work / "head.txt";
    if (run(curl(endpoint + "/" + kBucket + "/" + key, {"-I"}), {}, out.string()) != 0) return false;
    const std::string head = read_text(out);
    const size_t at = head.find("ontent-Length: ");
    return at != std::string::npos && (size < 0 || std::atoll(head.c_str() + at + 15) == size);
  };
  auto gone_from_peer = [&](const std::string& key) {
    // curl -f ends with 22 on an error status: the object is not found.
    return run(curl(endpoint + "/" + kBucket + "/" + key, {"-I"})) == 22;
  };
  auto count_on_peer = [&](const std::string& prefix) {
    const fs::path out = work / "list.txt";
    aws({"s3", "ls", std::string("s3://") + kBucket + "/" + prefix + "/"}, out.string());
    std::ifstream in(out);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };
  // A step that never completes (a mount that lost the file) ends the run instead of hanging it.
  auto wait_for = [](const std::function<bool()>& ready, std::chrono::milliseconds poll = 100ms) {
    const Clock::time_point start = Clock::now();
    while (!ready()) {
      if (seconds_since(start) > 300) throw std::runtime_error("a step did not complete within 5 minutes");
      std::this_thread::sleep_for(poll);
    }
  };

  int status = 0;
  try {
    if (aws({"s3api", "create-bucket", "--bucket", kBucket}) != 0) throw std::runtime_error("no bucket");
    make_file(work / "large.bin", kLarge);
    make_file(work / "rename.bin", kRename);
    // The listed folder only for the listing (a slower peer takes minutes to take 10,000 objects).
    if (wanted("ls")) {
      fs::create_directories(work / "many");
      for (int i = 0; i < kListed; ++i) {
        std::string name = "o";
        name += std::to_string(i);
        std::ofstream(work / "many" / name) << i;
      }
      if (aws({"s3", "cp", "--recursive", "--quiet", (work / "many").string(), std::string("s3://") + kBucket + "/many"}) != 0)
        throw std::runtime_error("cannot fill the listing folder");
    }

    // The drive list and folders of fmfs live in the work folder; its secret comes on stdin.
    const std::vector<std::string> fm_env = {"FERRYMOUNT_DATA_DIR=" + (work / "fm-data").string(),
                                             "FERRYMOUNT_VOLUMES_DIR=" + (work / "fm-volumes").string(),
                                             "FERRYMOUNT_LOG_DIR=" + (work / "fm-logs").string()};
    fs::create_directories(work / "fm-data");
    std::ofstream(work / "fm-data" / "favorites.json")
        << "[{\"name\":\"bench\",\"id\":\"bench\",\"stable_id\":\"B3C4D5E6-0000-4000-8000-00000000BE0C\","
           "\"type\":\"s3\",\"host\":\"" << endpoint << "\",\"username\":\"" << peer->key << "\",\"remotePath\":\""
        << kBucket << "\",\"enabled\":true}]";
    const std::vector<std::string> rclone_env = {"RCLONE_CONFIG_BENCH_TYPE=s3", "RCLONE_CONFIG_BENCH_PROVIDER=Other",
                                                 "RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=" + peer->key,
                                                 "RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=" + peer->secret,
                                                 "RCLONE_CONFIG_BENCH_ENDPOINT=" + endpoint,
                                                 // A CA bundle named for other clients breaks its S3 transport;
                                                 // the peer speaks plain HTTP.
                                                 "AWS_CA_BUNDLE="};
    // s3fs's password file cannot hold an access key with a ":" in it; its environment can.
    const std::vector<std::string> s3fs_env = {"AWSACCESSKEYID=" + peer->key, "AWSSECRETACCESSKEY=" + peer->secret};

    std::vector<Mounter> mounters = {
        {"fmfs",
         [&](const fs::path&) {
           fs::remove_all(work / "fm-data" / "s3-B3C4D5E6-0000-4000-8000-00000000BE0C");
           return spawn({fmfs_program(), "--mount", "bench", "--foreground"}, fm_env, peer->secret + "\n",
                        work / "fmfs.log");
         }},
        {"fmfs base",
         [&](const fs::path&) {
           fs::remove_all(work / "fm-data" / "s3-B3C4D5E6-0000-4000-8000-00000000BE0C");
           return spawn({std::getenv("FM_BENCH_FMFS_BASE"), "--mount", "bench", "--foreground"}, fm_env,
                        peer->secret + "\n", work / "fmfs.log");
         }},
        {"rclone full",
         [&](const fs::path& m) {
           fs::remove_all(work / "rclone-cache");
           return spawn({"rclone", "mount", std::string("bench:") + kBucket, m.string(), "--vfs-cache-mode", "full",
                         "--cache-dir", (work / "rclone-cache").string()},
                        rclone_env, "", work / "rclone.log");
         }},
        {"rclone off",
         [&](const fs::path& m) {
           return spawn({"rclone", "mount", std::string("bench:") + kBucket, m.string(), "--vfs-cache-mode", "off"},
                        rclone_env, "", work / "rclone.log");
         }},
        {"s3fs",
         [&](const fs::path& m) {
           fs::remove_all(work / "s3fs-cache");
           return spawn({"s3fs", kBucket, m.string(), "-f", "-o", "url=" + endpoint, "-o", "use_path_request_style",
                         "-o", "use_cache=" + (work / "s3fs-cache").string()},
                        s3fs_env, "", work / "s3fs.log");
         }},
    };

    // name -> operation -> seconds per round
    std::map<std::string, std::map<std::string, std::vector<double>>> t;
    const std::vector<std::string> ops = {"write 512 MB", "read cold", "read warm", "first byte",
                                          "ls -l 10k cold", "ls -l 10k warm", "create 1000", "rename fresh",
                                          "rename later"};
    // Mounts whose program is not installed are left out of the table.
    std::erase_if(mounters, [](const Mounter& m) {
      const std::string program = m.name.substr(0, m.name.find(' '));
      if (m.name == "fmfs base") return !std::getenv("FM_BENCH_FMFS_BASE") || !wanted(m.name, "FM_BENCH_MOUNTS");
      return (program != "fmfs" && !installed(program)) || !wanted(m.name, "FM_BENCH_MOUNTS");
    });
    for (Mounter& m : mounters) {
      const bool fmfs = m.name.starts_with("fmfs");
      const fs::path point = fmfs ? work / "fm-volumes" / "bench" : work / ("mnt-" + std::to_string(&m - &mounters[0]));
      fs::create_directories(point.parent_path());
      auto mount = [&] {
        if (!fmfs) fs::create_directories(point);
        m.pid = m.start(point);
        for (int i = 0; i < 600 && !is_mounted(point); ++i) std::this_thread::sleep_for(100ms);
        // Used at once, as a user does once the folder shows.
        if (!is_mounted(point)) throw std::runtime_error(m.name + " did not mount");
      };
      auto unmount = [&] {
        m.peak = std::max(m.peak, peak_rss_of(m.pid));
        run({"fusermount3", "-u", point.string()});
        int st = 0;
        for (int i = 0; i < 6000 && ::waitpid(m.pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
        ::kill(m.pid, SIGKILL);
        ::waitpid(m.pid, &st, 0);
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(round) + "-" + std::to_string(&m - &mounters[0]);
        // The renamed objects are on the service before the mount starts.
        if (wanted("rename")) {
          for (const std::string& key : {"ren" + tag, "ren2" + tag})
            must_run(curl(endpoint + "/" + kBucket + "/" + key, {"-o", "/dev/null", "-T", (work / "rename.bin").string()}));
        }
        mount();
        const Clock::time_point mounted_at = Clock::now();
        // A step that fails is shown as failed; the other steps and mounts still run.
        auto time = [&](const std::string& op, const std::function<void()>& work_fn) {
          if (!wanted(workload_of(op))) return;
          const Clock::time_point start = Clock::now();
          try {
            work_fn();
            t[m.name][op].push_back(seconds_since(start));
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s, %s: %s\n", m.name.c_str(), op.c_str(), e.what());
            t[m.name][op].push_back(-1);
          }
        };
        auto rename = [&](const std::string& from, const std::string& to) {
          must_run({"mv", (point / from).string(), (point / to).string()});
          // Polled closely: a rename takes a fraction of a second.
          wait_for([&] { return gone_from_peer(from) && on_peer(to, kRename); }, 20ms);
        };
        time("rename fresh", [&] { rename("ren" + tag, "moved" + tag); });
        time("write 512 MB", [&] {
          must_run({"cp", (work / "large.bin").string(), (point / ("large" + tag)).string()});
          wait_for([&] { return on_peer("large" + tag, kLarge); });
        });
        time("create 1000", [&] {
          fs::create_directories(point / ("small" + tag));
          for (int i = 0; i < kSmall; ++i) std::ofstream(point / ("small" + tag) / std::to_string(i)) << i;
          wait_for([&] { return count_on_peer("small" + tag) >= kSmall; });
        });
        // Past every wait of a starting mount (when the workloads before took less).
        if (wanted("rename")) std::this_thread::sleep_until(mounted_at + 10s);
        time("rename later", [&] { rename("ren2" + tag, "moved2" + tag); });
        unmount();
        mount();  // cold: a new process with an empty cache
        time("first byte", [&] { must_run({"head", "-c", "1", (point / ("large" + tag)).string()}); });
        time("ls -l 10k cold", [&] { must_run({"ls", "-l", (point / "many").string()}); });
        time("ls -l 10k warm", [&] { must_run({"ls", "-l", (point / "many").string()}); });
        unmount();
        mount();
        time("read cold", [&] { must_run({"cat", (point / ("large" + tag)).string()}); });
        time("read warm", [&] { must_run({"cat", (point / ("large" + tag)).string()}); });
        unmount();
      }
    }

    // A direct client's step: a failure is shown as failed, the other steps still run.
    auto timed = [&](const std::string& who, const std::string& op, const std::function<void()>& fn) {
      if (!wanted(workload_of(op))) return;
      const Clock::time_point start = Clock::now();
      try {
        fn();
        t[who][op].push_back(seconds_since(start));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s, %s: %s\n", who.c_str(), op.c_str(), e.what());
        t[who][op].push_back(-1);
      }
    };

    // curl straight to the peer.
    const std::string base = endpoint + "/" + kBucket + "/";
    for (int round = 0; round < kRounds; ++round) {
      const std::string tag = "curl" + std::to_string(round);
      auto time = [&](const std::string& op, const std::function<void()>& fn) { timed("curl", op, fn); };
      time("write 512 MB", [&] { must_run(curl(base + tag, {"-T", (work / "large.bin").string()})); });
      time("read cold", [&] { must_run(curl(base + tag, {"-o", "/dev/null"})); });
      time("read warm", [&] { must_run(curl(base + tag, {"-o", "/dev/null"})); });
      time("first byte", [&] { must_run(curl(base + tag, {"-r", "0-0", "-o", "/dev/null"})); });
      auto list_all = [&] {
        std::string token;
        for (;;) {
          // In the form the request's signature has: percent-encoded (the token holds '+', '/' and
          // '='), names in order, and in the address itself (curl signs a query -G adds wrongly).
          std::string url = endpoint + "/" + kBucket + "?";
          if (!token.empty()) url += "continuation-token=" + fm::escape_value(token) + "&";
          url += "list-type=2&prefix=many%2F";
          const fs::path out = work / "page.xml";
          must_run(curl(url, {}), out.string());
          std::smatch match;
          const std::string page = read_text(out);
          if (!std::regex_search(page, match, std::regex("<NextContinuationToken>([^<]+)<"))) break;
          token = match[1];
        }
      };
      time("ls -l 10k cold", list_all);
      time("ls -l 10k warm", list_all);
      time("create 1000", [&] {
        for (int i = 0; i < kSmall; ++i) {
          const fs::path f = work / "one.txt";
          std::ofstream(f) << i;
          must_run(curl(base + tag + "-small/" + std::to_string(i), {"-T", f.string()}));
        }
      });
      run(curl(base + tag + "-ren", {"-T", (work / "rename.bin").string()}));
      auto copy_and_delete = [&] {
        must_run(curl(base + tag + "-moved", {"-X", "PUT", "-H", std::string("x-amz-copy-source: /") + kBucket + "/" + tag + "-ren"}));
        must_run(curl(base + tag + "-ren", {"-X", "DELETE"}));
      };
      time("rename fresh", copy_and_delete);
      run(curl(base + tag + "-ren", {"-T", (work / "rename.bin").string()}));
      time("rename later", copy_and_delete);
    }

    // awscli straight to the peer.
    for (int round = 0; round < kRounds; ++round) {
      const std::string tag = "aws" + std::to_string(round);
      const std::string bucket = std::string("s3://") + kBucket + "/";
      auto time = [&](const std::string& op, const std::function<void()>& fn) { timed("aws", op, fn); };
      auto aws_must = [&](std::vector<std::string> args) {
        if (aws(std::move(args)) != 0) throw std::runtime_error("aws failed");
      };
      time("write 512 MB", [&] { aws_must({"s3", "cp", "--quiet", (work / "large.bin").string(), bucket + tag}); });
      time("read cold", [&] { aws_must({"s3", "cp", "--quiet", bucket + tag, "-"}); });
      time("read warm", [&] { aws_must({"s3", "cp", "--quiet", bucket + tag, "-"}); });
      fs::create_directories(work / "small-aws");
      for (int i = 0; i < kSmall; ++i) std::ofstream(work / "small-aws" / std::to_string(i)) << i;
      time("create 1000", [&] {
        aws_must({"s3", "cp", "--recursive", "--quiet", (work / "small-aws").string(), bucket + tag + "-small"});
      });
      aws({"s3", "cp", "--quiet", (work / "rename.bin").string(), bucket + tag + "-ren"});
      // A server-side copy, then the deletion of the source.
      auto copy_and_delete = [&] {
        aws_must({"s3api", "copy-object", "--bucket", kBucket, "--copy-source",
                  std::string(kBucket) + "/" + tag + "-ren", "--key", tag + "-moved"});
        aws_must({"s3api", "delete-object", "--bucket", kBucket, "--key", tag + "-ren"});
      };
      time("rename fresh", copy_and_delete);
      aws({"s3", "cp", "--quiet", (work / "rename.bin").string(), bucket + tag + "-ren"});
      time("rename later", copy_and_delete);
    }

    auto cell = [&](const std::string& name, const std::string& op) {
      const std::vector<double>& runs = t[name][op];
      if (runs.empty() || std::find(runs.begin(), runs.end(), -1.0) != runs.end()) return -1.0;
      return median(runs);
    };
    std::printf("On %s (seconds, medians of %d rounds; ratio = mount / curl):\n", peer->name.c_str(), kRounds);
    std::printf("%-16s %10s %10s", "", "curl", "aws");
    for (const Mounter& m : mounters) std::printf(" %14s %7s", m.name.c_str(), "ratio");
    std::printf(" %9s\n", "fmfs/aws");
    for (const std::string& op : ops) {
      if (!wanted(workload_of(op))) continue;
      const double c = median(t["curl"][op]);
      const double a = cell("aws", op);
      std::printf("%-16s %10.2f", op.c_str(), c);
      if (a < 0) std::printf(" %10s", "-"); else std::printf(" %10.2f", a);
      for (const Mounter& m : mounters) {
        const std::vector<double>& runs = t[m.name][op];
        if (std::find(runs.begin(), runs.end(), -1.0) != runs.end()) {
          std::printf(" %14s %7s", "failed", "-");
          continue;
        }
        const double v = median(runs);
        std::printf(" %14.2f %7.2f", v, c > 0 ? v / c : 0.0);
      }
      const double f = cell("fmfs", op);
      if (a > 0 && f >= 0) std::printf(" %9.2f\n", f / a); else std::printf(" %9s\n", "-");
    }
    std::printf("(seconds, medians of %d rounds; ratio = mount / curl, below 1 is faster than curl;\n"
                " fmfs/aws = fmfs / awscli, whose process start counts in its times)\n", kRounds);
    std::printf("%-16s", "peak memory MB");
    for (const Mounter& m : mounters) std::printf(" %s %.1f", m.name.c_str(), m.peak / 1e6);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mount_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
