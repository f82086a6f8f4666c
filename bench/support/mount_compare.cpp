/*
 * Times FUSE mounts of an S3 bucket against direct curl and awscli requests on the same workloads,
 * all on one S3 peer, and prints a Markdown table of median seconds and peak memory.
 * MountComparison's constructor starts the peer and makes the bucket. run_all adds the rclone and
 * s3fs anchor mounts after the caller's own, puts the shared objects up once, runs each mount's
 * rounds in run_mount, then the direct clients, then print. ProcessMount launches a process and
 * waits for its mount point to show in /proc/self/mountinfo; on stop it records the process's peak
 * memory and unmounts. Times go into t_ under column and case name, one entry per round and -1 for
 * a failure, and whether an upload has landed is found by polling the peer with curl HEAD and list
 * requests.
 */
#include "mount_compare.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "connection/utils.h"

extern char** environ;

namespace fmbench {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kLarge = 512LL * 1024 * 1024;
// 100 MiB stays under the 128 MB multipart threshold given to s3fs below, so that rename is a
// single server-side copy.
constexpr int64_t kRename = 100LL * 1024 * 1024;
constexpr int kSmall = 1000;

// The rows of the table, in order, with the FM_BENCH_ONLY word of each.
struct Case {
  const char* name;
  const char* workload;
};
// Code elsewhere refers to these rows by index (kCases[0] to kCases[9]), and their names are keys
// in t_. Reordering or renaming them changes what run_mount, run_direct and print record and show.
constexpr Case kCases[] = {
    {"rename 100 MiB, first thing on a fresh mount", "rename"},
    {"rename 100 MiB, mount up 10 s", "rename"},
    {"write 512 MiB, until on the service", "write"},
    {"1,000 small files, loop end", "small"},
    {"1,000 small files, until on the service", "small"},
    {"ls -l of the big folder, cold", "ls"},
    {"ls -l of the big folder, warm", "ls"},
    {"first byte, fresh mount, nothing listed", "first"},
    {"read 512 MiB, cold", "read"},
    {"read 512 MiB, warm (same fresh mount)", "read"},
};

// Runs a program; a failure ends the step.
void must_run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  // The program's standard output goes to out.
  if (run(args, {}, out) != 0) throw std::runtime_error(args[0] + " failed");
}

// A step that never completes (a mount that lost the file) ends the step instead of hanging it.
void wait_until(const std::function<bool()>& ready, std::chrono::milliseconds poll) {
  const Clock::time_point start = Clock::now();
  while (!ready()) {
    // ready is checked before each sleep, so a step that is already done costs no poll.
    if (seconds_since(start) > 300) throw std::runtime_error("did not complete within 5 minutes");
    std::this_thread::sleep_for(poll);
  }
}

// A small file written and closed, as an editor saves one; a refused write or close is an error.
void write_small(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string() + ": " + std::strerror(errno));
  // A short write counts as a refusal. close is checked as well, since a mount may report its
  // refusal only there.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written) throw std::runtime_error("the mount refused " + p.string());
}

// Reads a whole file; the bytes read.
int64_t read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string() + ": " + std::strerror(errno));
  // Reads in 1 MiB pieces until read returns 0 at the end or -1 on an error. The descriptor is
  // closed before the error check, so a failed read does not leak it.
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
  ::close(fd);
  if (n < 0) throw std::runtime_error("read error on " + p.string());
  return total;
}

std::string file_name_of(const std::string& mount_name) {
  std::string s = mount_name;
  // "rclone full" becomes "rclone-full", so mount points have no spaces, which mountinfo would
  // show escaped and is_mounted would then miss.
  std::replace(s.begin(), s.end(), ' ', '-');
  return s;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
            const fs::path& log) {
  std::vector<std::string> a = args, e;
  // Finds whether env replaces a parent entry by comparing names including the '='. For example,
  // parent "AWS_CA_BUNDLE=/x" and env "AWS_CA_BUNDLE=" share the 14-character prefix, so the
  // parent's entry is dropped and the child sees an empty value. run, by contrast, keeps both
  // entries.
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
  // The child's standard input is the pipe's read end. The child closes its copy of the write end,
  // so it sees end of input once the parent closes its own.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error is joined to the log opened for standard output; the log is appended to, so
  // every launch of a mount adds to the same file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  // With empty input the child just sees end of input. A failed write is reported and the child is
  // still returned.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
    std::fprintf(stderr, "cannot hand the secret to %s\n", args[0].c_str());
  ::close(in[1]);
  // The caller must reap this child, as ProcessMount::stop does.
  return pid;
}

bool is_mounted(const fs::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  // The spaces around the path match a whole mountinfo field, so "/w/mnt" does not match a line
  // for "/w/mnt-x".
  const std::string field = " " + point.string() + " ";
  while (std::getline(in, line))
    if (line.find(field) != std::string::npos) return true;
  return false;
}

int64_t peak_rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

ProcessMount::ProcessMount(std::string mount_name, fs::path point, std::function<pid_t(const fs::path&)> launch)
    : point_(std::move(point)), launch_(std::move(launch)) {
  // name is a BenchMount member, so it is assigned in the body rather than in the initializer
  // list.
  name = std::move(mount_name);
}

void ProcessMount::start() {
  fs::create_directories(point_.parent_path());
  pid_ = launch_(point_);
  // Waits up to 600 × 100 ms = 60 s. Each poll also reaps a process that already ended; pid_ is
  // then set to -1 so stop does nothing.
  for (int i = 0; i < 600 && !is_mounted(point_); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(name + " ended before it mounted");
    }
    std::this_thread::sleep_for(100ms);
  }
  // Used at once, as a user does once the folder shows.
  if (!is_mounted(point_)) {
    stop();
    throw std::runtime_error(name + " did not mount");
  }
}

void ProcessMount::stop() {
  // Makes stop do nothing before a start or after a stop, so it can be called twice.
  if (pid_ <= 0) return;
  // Read before the unmount, while the process can still be read. Keeping the maximum over rounds
  // gives one peak per mount name.
  peaks[name] = std::max(peaks[name], peak_rss_of(pid_));
  run({"fusermount3", "-u", point_.string()});
  int status = 0;
  bool ended = false;
  // Waits up to 1200 × 100 ms = 2 min for the process to leave after its unmount. After that it is
  // killed and reaped with a blocking wait.
  for (int i = 0; i < 1200 && !(ended = ::waitpid(pid_, &status, WNOHANG) == pid_); ++i) std::this_thread::sleep_for(100ms);
  if (!ended) {
    std::fprintf(stderr, "%s did not end within 2 minutes of its unmount\n", name.c_str());
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // A lazy unmount detaches a point that is still mounted, so the next session can mount it again.
  if (is_mounted(point_)) run({"fusermount3", "-u", "-z", point_.string()});
  pid_ = -1;
}

MountComparison::MountComparison(const std::string& bench, const fs::path& work, std::string bucket)
    : bench_(bench), work_(work), bucket_(std::move(bucket)) {
  // A non-numeric or non-positive value reads as 0 or less and keeps the default.
  if (const char* n = std::getenv("FM_BENCH_ROUNDS"); n && std::atoi(n) > 0) rounds_ = std::atoi(n);
  if (const char* n = std::getenv("FM_BENCH_OBJECTS"); n && std::atoi(n) > 0) objects_ = std::atoi(n);
  load_at_start_ = load_average();
  peer_ = start_s3_peer(bench, work / "peers");
  // A null peer_ after construction is the sign that there is no service to run against.
  if (!peer_) return;
  if (run({"aws", "--endpoint-url", peer_->url(), "s3api", "create-bucket", "--bucket", bucket_}, peer_->aws_env()) != 0) {
    std::fprintf(stderr, "%s: the peer does not make the bucket\n", bench.c_str());
    peer_.reset();
  }
}

std::vector<std::unique_ptr<BenchMount>> MountComparison::anchors() {
  const std::string endpoint = peer_->url();
  const std::vector<std::string> rclone_env = {"RCLONE_CONFIG_BENCH_TYPE=s3", "RCLONE_CONFIG_BENCH_PROVIDER=Other",
                                               "RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=" + peer_->key,
                                               "RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=" + peer_->secret,
                                               "RCLONE_CONFIG_BENCH_ENDPOINT=" + endpoint,
                                               // A CA bundle named for other clients breaks its S3 transport;
                                               // the peer speaks plain HTTP.
                                               "AWS_CA_BUNDLE="};
  // s3fs's password file cannot hold an access key with a ":" in it; its environment can.
  const std::vector<std::string> s3fs_env = {"AWSACCESSKEYID=" + peer_->key, "AWSSECRETACCESSKEY=" + peer_->secret};
  // Local copies, so the launch lambdas hold their own work folder and bucket name instead of
  // reading them through this.
  const fs::path work = work_;
  const std::string bucket = bucket_;
  // rclone(mode) makes a launcher for that cache mode. Each launch empties its cache folder first,
  // so each session starts cold.
  auto rclone = [=](const std::string& mode) {
    return [=](const fs::path& point) {
      fs::create_directories(point);
      const fs::path cache = work / ("rclone-cache-" + mode);
      fs::remove_all(cache);
      return spawn({"rclone", "mount", "bench:" + bucket, point.string(), "--vfs-cache-mode", mode, "--cache-dir",
                    cache.string()},
                   rclone_env, "", work / ("rclone-" + mode + ".log"));
    };
  };
  std::vector<std::unique_ptr<BenchMount>> out;
  auto add = [&](const std::string& name, const std::string& program, std::function<pid_t(const fs::path&)> launch) {
    // FM_BENCH_MOUNTS selects by mount name; a program missing from PATH leaves its mount out with
    // a note.
    if (!wanted(name, "FM_BENCH_MOUNTS")) return;
    if (!installed(program)) {
      std::fprintf(stderr, "%s: %s is not installed (scripts/bootstrap installs it); left out\n", bench_.c_str(),
                   program.c_str());
      return;
    }
    out.push_back(std::make_unique<ProcessMount>(name, work / ("mnt-" + file_name_of(name)), std::move(launch)));
  };
  add("rclone full", "rclone", rclone("full"));
  add("rclone off", "rclone", rclone("off"));
  add("s3fs", "s3fs", [=](const fs::path& point) {
    fs::create_directories(point);
    // The cache is emptied at each launch, as for rclone.
    fs::remove_all(work / "s3fs-cache");
    // A 100 MiB rename as one server-side copy: s3fs copies larger objects in parts, which
    // s3rver cannot (a 512 MiB write still goes up in parts).
    return spawn({"s3fs", bucket, point.string(), "-f", "-o", "url=" + endpoint, "-o", "use_path_request_style", "-o",
                  "use_cache=" + (work / "s3fs-cache").string(), "-o", "multipart_threshold=128"},
                 s3fs_env, "", work / "s3fs.log");
  });
  return out;
}

bool MountComparison::on_peer(const std::string& key, int64_t size) {
  const fs::path out = work_ / "head.txt";
  // -I sends a HEAD request. A non-zero curl exit, including a 404 under -f, means the object is
  // not there.
  if (run(peer_->curl(peer_->url() + "/" + bucket_ + "/" + key, {"-I"}), {}, out.string()) != 0) return false;
  const std::string head = read_text(out);
  // "ontent-Length: " matches both "Content-Length" and "content-Length"; 15 is its length, so
  // atoll starts at the number. A size below 0 accepts any size.
  const size_t at = head.find("ontent-Length: ");
  return at != std::string::npos && (size < 0 || std::atoll(head.c_str() + at + 15) == size);
}

bool MountComparison::gone_from_peer(const std::string& key) {
  // curl -f ends with 22 on an error status: the object is not found.
  return run(peer_->curl(peer_->url() + "/" + bucket_ + "/" + key, {"-I"})) == 22;
}

int MountComparison::count_on_peer(const std::string& prefix) {
  int count = 0;
  std::string token;
  const fs::path page = work_ / "page.xml";
  for (;;) {
    // In the form the request's signature has: percent-encoded (the token holds '+', '/' and
    // '='), names in order, and in the address itself (curl signs a query -G adds wrongly).
    std::string url = peer_->url() + "/" + bucket_ + "?";
    if (!token.empty()) url += "continuation-token=" + fm::escape_value(token) + "&";
    url += "list-type=2&prefix=" + fm::escape_value(prefix);
    // A refused page leaves the previous page's file, which must not be counted again.
    if (run(peer_->curl(url, {"-o", page.string()})) != 0) return -1;
    const std::string body = read_text(page);
    // Counts every "<Key>" on the page: a list of "many/" counts objects_ plus first.bin.
    for (size_t at = body.find("<Key>"); at != std::string::npos; at = body.find("<Key>", at + 5)) ++count;
    std::smatch match;
    // The last page has no NextContinuationToken, which ends the loop.
    if (!std::regex_search(body, match, std::regex("<NextContinuationToken>([^<]+)<"))) break;
    token = match[1];
  }
  return count;
}

void MountComparison::prepare() {
  // Made once and used by every mount and direct client in each round.
  make_file(work_ / "large.bin", kLarge);
  make_file(work_ / "rename.bin", kRename);
  const std::string base = peer_->url() + "/" + bucket_ + "/";
  auto put = [&](const std::string& key, const fs::path& file) {
    if (run(peer_->curl(base + key, {"-o", "/dev/null", "-T", file.string()})) != 0)
      throw std::runtime_error("the service did not take " + key);
  };
  // The big folder, and in it the first byte's object.
  if (wanted("ls") || wanted("first")) {
    const fs::path many = work_ / "many";
    fs::create_directories(many);
    for (int i = 0; i < objects_; ++i) {
      std::string name = "o";  // in steps: GCC 12 warns wrongly on "o" + std::to_string(i)
      name += std::to_string(i);
      // Each object holds its own index as text.
      std::ofstream(many / name) << i;
    }
    if (run({"aws", "--endpoint-url", peer_->url(), "s3", "cp", "--recursive", "--quiet", many.string(),
             "s3://" + bucket_ + "/many"},
            peer_->aws_env()) != 0)
      throw std::runtime_error("cannot fill the listed folder");
    fs::remove_all(many);
    // first.bin sits inside many, so a listing of that folder has objects_ + 1 entries.
    put("many/first.bin", work_ / "large.bin");
  }
  if (wanted("read")) put("read.bin", work_ / "large.bin");
}

// A step that throws is logged and recorded as -1 for that round, so one failure does not end the
// bench.
void MountComparison::time(const std::string& who, const std::string& op, const std::function<void()>& fn) {
  const Clock::time_point start = Clock::now();
  try {
    fn();
    t_[who][op].push_back(seconds_since(start));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s, %s: %s\n", who.c_str(), op.c_str(), e.what());
    t_[who][op].push_back(-1);
  }
}

void MountComparison::run_mount(BenchMount& m) {
  // The counter spans every call, so each mount gets its own index and tags such as "2-0" (third
  // mount, first round) do not collide on the shared bucket.
  static int runs = 0;
  const int index = runs++;
  const std::string base = peer_->url() + "/" + bucket_ + "/";
  auto put_before_mount = [&](const std::string& key) {
    if (run(peer_->curl(base + key, {"-o", "/dev/null", "-T", (work_ / "rename.bin").string()})) != 0)
      throw std::runtime_error("the service did not take " + key);
  };
  auto remove = [&](const std::string& key) { run(peer_->curl(base + key, {"-X", "DELETE", "-o", "/dev/null"})); };
  const std::string ls_cold = kCases[5].name, ls_warm = kCases[6].name;
  for (int round = 0; round < rounds_; ++round) {
    std::fprintf(stderr, "%s: %s, round %d of %d (load %s)\n", bench_.c_str(), m.name.c_str(), round + 1, rounds_,
                 load_average().c_str());
    const std::string tag = std::to_string(index) + "-" + std::to_string(round);
    // A mount that does not start fails the steps it was to run; the others still run.
    auto session = [&](const std::vector<std::string>& ops, const std::function<void()>& steps) {
      try {
        m.start();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", m.name.c_str(), e.what());
        for (const std::string& op : ops) t_[m.name][op].push_back(-1);
        return;
      }
      steps();
      m.stop();
    };
    const fs::path root = m.root();

    // 1. Renames, a large write and small files, on a mount started after the renamed objects
    //    were put on the service.
    if (wanted("rename") || wanted("write") || wanted("small")) {
      if (wanted("rename")) {
        // Put before the mount starts, so the mount sees them as objects already on the service.
        put_before_mount("ren-" + tag);
        put_before_mount("ren2-" + tag);
      }
      std::vector<std::string> ops;
      // Only the cases this session runs, so a failed start marks just those as failed.
      for (const Case& c : kCases)
        if (wanted(c.workload) && (std::string(c.workload) == "rename" || std::string(c.workload) == "write" ||
                                   std::string(c.workload) == "small"))
          ops.push_back(c.name);
      session(ops, [&] {
        // Taken once start has returned, that is, once the folder is mounted.
        const Clock::time_point mounted_at = Clock::now();
        auto rename = [&](const std::string& from, const std::string& to) {
          fs::rename(root / from, root / to);
          // Polled closely: a rename takes a fraction of a second.
          wait_until([&] { return gone_from_peer(from) && on_peer(to, kRename); }, 20ms);
        };
        if (wanted("rename")) time(m.name, kCases[0].name, [&] { rename("ren-" + tag, "moved-" + tag); });
        if (wanted("write"))
          time(m.name, kCases[2].name, [&] {
            must_run({"cp", (work_ / "large.bin").string(), (root / ("large-" + tag)).string()});
            // Ends only when a HEAD request shows the full 512 MiB, not when cp returns.
            wait_until([&] { return on_peer("large-" + tag, kLarge); }, 100ms);
          });
        if (wanted("small")) {
          const Clock::time_point start = Clock::now();
          // Both stay -1 when a step throws, so both cases still get an entry for this round and
          // rounds line up.
          double loop = -1, until = -1;
          try {
            const fs::path folder = root / ("small-" + tag);
            fs::create_directory(folder);
            for (int i = 0; i < kSmall; ++i) write_small(folder / std::to_string(i), std::to_string(i) + "\n");
            loop = seconds_since(start);
            // Looked at every quarter second: each look lists the folder on the service, which
            // would otherwise take the service's time from the uploads it waits for.
            wait_until([&] { return count_on_peer("small-" + tag + "/") >= kSmall; }, 250ms);
            until = seconds_since(start);
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s, small files: %s\n", m.name.c_str(), e.what());
          }
          // Pushed directly instead of through time, because one run yields two times from the
          // same start.
          t_[m.name][kCases[3].name].push_back(loop);
          t_[m.name][kCases[4].name].push_back(until);
        }
        // Past every wait of a starting mount (when the workloads before took less).
        if (wanted("rename")) {
          // Returns at once when the workloads before already took 10 s or more.
          std::this_thread::sleep_until(mounted_at + 10s);
          time(m.name, kCases[1].name, [&] { rename("ren2-" + tag, "moved2-" + tag); });
        }
      });
      // What this round put is not needed again: the service's disk is shared.
      for (const char* key : {"ren-", "ren2-", "moved-", "moved2-", "large-"}) remove(key + tag);
    }

    // 2. The listing of the big folder.
    if (wanted("ls")) {
      session({ls_cold, ls_warm}, [&] {
        const fs::path listing = work_ / "ls.txt";
        auto ls = [&] {
          must_run({"ls", "-l", (root / "many").string()}, listing.string());
          const std::string text = read_text(listing);
          // The "total" line, the objects and the first byte's object.
          const auto lines = std::count(text.begin(), text.end(), '\n');
          if (lines != objects_ + 2)
            throw std::runtime_error("ls -l showed " + std::to_string(lines - 1) + " of " + std::to_string(objects_ + 1));
        };
        // Both listings run on the same mount: the first fills whatever the mount caches, and the
        // second uses it.
        time(m.name, ls_cold, ls);
        time(m.name, ls_warm, ls);
      });
    }

    // 3. The first byte before any listing, then reads on the same fresh mount.
    if (wanted("first") || wanted("read")) {
      std::vector<std::string> ops;
      if (wanted("first")) ops.push_back(kCases[7].name);
      if (wanted("read")) ops.insert(ops.end(), {kCases[8].name, kCases[9].name});
      session(ops, [&] {
        if (wanted("first")) {
          time(m.name, kCases[7].name, [&] {
            // The first access on this fresh mount: no listing came before it.
            const int fd = ::open((root / "many" / "first.bin").c_str(), O_RDONLY);
            char byte = 0;
            const bool got = fd >= 0 && ::read(fd, &byte, 1) == 1;
            if (fd >= 0) ::close(fd);
            if (!got) throw std::runtime_error("no first byte");
          });
          // A mount may go on fetching the whole file; that ends before the reads, which would
          // otherwise share the service with it.
          try {
            read_whole(root / "many" / "first.bin");
          } catch (const std::exception& e) {
            std::fprintf(stderr, "%s, after the first byte: %s\n", m.name.c_str(), e.what());
          }
        }
        if (wanted("read")) {
          auto read = [&] {
            if (read_whole(root / "read.bin") != kLarge) throw std::runtime_error("short read");
          };
          // The first read of read.bin on this mount is cold; the second, on the same mount, is
          // warm.
          time(m.name, kCases[8].name, read);
          time(m.name, kCases[9].name, read);
        }
      });
    }
  }
}

void MountComparison::run_direct(bool with_aws) {
  const std::string base = peer_->url() + "/" + bucket_ + "/";
  if (wanted("curl", "FM_BENCH_MOUNTS")) {
    // Direct clients come first in direct_, so their columns come before the mounts'.
    direct_.push_back("curl");
    for (int round = 0; round < rounds_; ++round) {
      const std::string tag = "curl" + std::to_string(round);
      auto time_if = [&](const Case& c, const std::function<void()>& fn) {
        if (wanted(c.workload)) time("curl", c.name, fn);
      };
      auto copy_and_delete = [&] {
        // The S3 way to rename: a PUT with x-amz-copy-source copies on the server, then the source
        // is deleted.
        must_run(peer_->curl(base + tag + "-moved", {"-o", "/dev/null", "-X", "PUT", "-H",
                                                     "x-amz-copy-source: /" + bucket_ + "/" + tag + "-ren"}));
        must_run(peer_->curl(base + tag + "-ren", {"-o", "/dev/null", "-X", "DELETE"}));
      };
      // Both rename cases time the same copy and delete for curl. Putting the source and deleting
      // the moved copy are left out of the time.
      for (int i : {0, 1}) {
        if (!wanted("rename")) break;
        run(peer_->curl(base + tag + "-ren", {"-o", "/dev/null", "-T", (work_ / "rename.bin").string()}));
        time_if(kCases[i], copy_and_delete);
        run(peer_->curl(base + tag + "-moved", {"-o", "/dev/null", "-X", "DELETE"}));
      }
      time_if(kCases[2], [&] { must_run(peer_->curl(base + tag, {"-o", "/dev/null", "-T", (work_ / "large.bin").string()})); });
      run(peer_->curl(base + tag, {"-o", "/dev/null", "-X", "DELETE"}));
      // One request after the other on one connection, by one curl (1,000 curl runs would time
      // the starts of a process): the loop ends with the last one on the service.
      if (wanted("small")) {
        const fs::path folder = work_ / "small-curl";
        fs::create_directories(folder);
        // Each file adds "-T", its path and its URL, and curl pairs uploads with URLs in order.
        // With 1,000 files that is 3,000 entries; the final URL is taken off and given to curl()
        // as its URL.
        std::vector<std::string> uploads;  // standard output goes to /dev/null
        for (int i = 0; i < kSmall; ++i) {
          const std::string name = std::to_string(i);
          std::ofstream(folder / name) << i << "\n";
          uploads.insert(uploads.end(), {"-T", (folder / name).string(), base + tag + "-small/" + name});
        }
        // The last address is the one curl() adds.
        const std::string last = uploads.back();
        uploads.pop_back();
        time("curl", kCases[4].name, [&] {
          must_run(peer_->curl(last, uploads));
          if (count_on_peer(tag + "-small/") != kSmall) throw std::runtime_error("not all files are on the service");
        });
        // curl's loop ends only when every upload is done, so its loop time is its until time.
        t_["curl"][kCases[3].name].push_back(t_["curl"][kCases[4].name].back());
      }
      auto list_all = [&] {
        // objects_ objects plus first.bin.
        if (count_on_peer("many/") != objects_ + 1) throw std::runtime_error("the listing is short");
      };
      time_if(kCases[5], list_all);
      time_if(kCases[6], list_all);
      // The first two bytes: s3rver reads a range that ends at byte 0 as one without an end, and
      // sends the whole object.
      time_if(kCases[7], [&] { must_run(peer_->curl(base + "many/first.bin", {"-r", "0-1", "-o", "/dev/null"})); });
      time_if(kCases[8], [&] { must_run(peer_->curl(base + "read.bin", {"-o", "/dev/null"})); });
      time_if(kCases[9], [&] { must_run(peer_->curl(base + "read.bin", {"-o", "/dev/null"})); });
    }
  }
  // awscli runs only when the caller asks, FM_BENCH_MOUNTS allows it and the program is installed.
  if (!with_aws || !wanted("aws", "FM_BENCH_MOUNTS") || !installed("aws")) return;
  direct_.push_back("aws");
  const std::vector<std::string> env = peer_->aws_env();
  // args is taken by value, so the prefix is added to a copy.
  auto aws_must = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"aws", "--endpoint-url", peer_->url()});
    if (run(args, env) != 0) throw std::runtime_error("aws failed");
  };
  const std::string s3 = "s3://" + bucket_ + "/";
  for (int round = 0; round < rounds_; ++round) {
    const std::string tag = "aws" + std::to_string(round);
    auto time_if = [&](const Case& c, const std::function<void()>& fn) {
      if (wanted(c.workload)) time("aws", c.name, fn);
    };
    // A server-side copy, then the deletion of the source.
    auto copy_and_delete = [&] {
      aws_must({"s3api", "copy-object", "--bucket", bucket_, "--copy-source", bucket_ + "/" + tag + "-ren", "--key",
                tag + "-moved"});
      aws_must({"s3api", "delete-object", "--bucket", bucket_, "--key", tag + "-ren"});
    };
    for (int i : {0, 1}) {
      if (!wanted("rename")) break;
      // The source is put with curl and not timed, as for curl's own renames.
      run(peer_->curl(base + tag + "-ren", {"-o", "/dev/null", "-T", (work_ / "rename.bin").string()}));
      time_if(kCases[i], copy_and_delete);
      run(peer_->curl(base + tag + "-moved", {"-o", "/dev/null", "-X", "DELETE"}));
    }
    // A failed upload does not stop the cleanup that follows: the DELETE runs either way.
    time_if(kCases[2], [&] { aws_must({"s3", "cp", "--quiet", (work_ / "large.bin").string(), s3 + tag}); });
    run(peer_->curl(base + tag, {"-o", "/dev/null", "-X", "DELETE"}));
    if (wanted("small")) {
      // Several uploads at once.
      const fs::path folder = work_ / "small-aws";
      fs::create_directories(folder);
      for (int i = 0; i < kSmall; ++i) std::ofstream(folder / std::to_string(i)) << i << "\n";
      time("aws", kCases[4].name,
           [&] { aws_must({"s3", "cp", "--recursive", "--quiet", folder.string(), s3 + tag + "-small"}); });
      // As for curl, awscli's loop ends with its last upload, so its loop time is its until time.
      t_["aws"][kCases[3].name].push_back(t_["aws"][kCases[4].name].back());
    }
    // "-" writes the object to standard output, which run sends to /dev/null. awscli has no
    // listing or first-byte cases, so those cells print "-".
    time_if(kCases[8], [&] { aws_must({"s3", "cp", "--quiet", s3 + "read.bin", "-"}); });
    time_if(kCases[9], [&] { aws_must({"s3", "cp", "--quiet", s3 + "read.bin", "-"}); });
  }
}

void MountComparison::run_all(std::vector<std::unique_ptr<BenchMount>> ours, bool with_aws, const std::string& title) {
  // The caller's mounts come first, then the anchors, and that order is the column order after the
  // direct clients.
  std::vector<std::unique_ptr<BenchMount>> mounts = std::move(ours);
  for (auto& m : anchors()) mounts.push_back(std::move(m));
  // Runs after anchors, since both need peer_ and prepare makes the files every mount reads.
  prepare();
  std::vector<BenchMount*> order;
  for (auto& m : mounts) {
    run_mount(*m);
    order.push_back(m.get());
  }
  // Runs after every mount, so the direct clients do not share the service with a mount.
  run_direct(with_aws);
  print(order, title);
}

void MountComparison::print(const std::vector<BenchMount*>& mounts, const std::string& title) const {
  // Returns -2 for not measured and -1 when any round failed, else the median. Rounds {1.2, -1,
  // 1.0} print "failed", not 1.1.
  auto cell = [&](const std::string& who, const std::string& op) -> double {
    const auto w = t_.find(who);
    if (w == t_.end()) return -2;
    const auto o = w->second.find(op);
    if (o == w->second.end() || o->second.empty()) return -2;  // not measured
    if (std::find(o->second.begin(), o->second.end(), -1.0) != o->second.end()) return -1;
    return median(o->second);
  };
  std::vector<std::string> columns = direct_;
  for (const BenchMount* m : mounts) columns.push_back(m->name);
  std::printf("\n### %s\n\n", title.c_str());
  std::printf("On %s, %d objects in the big folder; seconds, medians of %d rounds; (x) = the time / curl's, below 1 "
              "is faster than curl.\nLoad average (1, 5, 15 min): at the start %s, at the end %s.\n\n",
              peer_->name.c_str(), objects_, rounds_, load_at_start_.c_str(), load_average().c_str());
  std::printf("| case |");
  for (const std::string& c : columns) std::printf(" %s |", c.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const Case& c : kCases) {
    if (!wanted(c.workload)) continue;
    const double curl = cell("curl", c.name);
    std::printf("| %s |", c.name);
    for (const std::string& col : columns) {
      // With curl at 2.0 and a mount at 3.0 the cell reads "3.00 (1.50x)". curl is not compared
      // with itself, and no ratio is shown when curl failed or was not measured.
      const double v = cell(col, c.name);
      if (v == -2)
        std::printf(" - |");
      else if (v < 0)
        std::printf(" failed |");
      else if (col != "curl" && curl > 0)
        std::printf(" %.2f (%.2fx) |", v, v / curl);
      else
        std::printf(" %.2f |", v);
    }
    std::printf("\n");
  }
  std::printf("| peak memory, MB |");
  for (const std::string& col : columns) {
    // Only mounts have peaks, so the direct clients' columns show "-".
    const auto m = std::find_if(mounts.begin(), mounts.end(), [&](const BenchMount* b) { return b->name == col; });
    if (m == mounts.end()) {
      std::printf(" - |");
      continue;
    }
    std::string text;
    for (const auto& [process, bytes] : (*m)->peaks) {
      char one[96];
      // A single process shows only its MB; several show "name MB" entries separated by commas.
      if ((*m)->peaks.size() == 1)
        std::snprintf(one, sizeof one, "%.0f", bytes / 1e6);
      else
        std::snprintf(one, sizeof one, "%s%s %.0f", text.empty() ? "" : ", ", process.c_str(), bytes / 1e6);
      text += one;
    }
    std::printf(" %s |", text.empty() ? "-" : text.c_str());
  }
  std::printf("\n");
  // The small files' time varies most from one fresh mount to the next: each round is shown too.
  if (wanted("small")) {
    std::printf("\nThe small files, each round in the order run (seconds; failed: -):\n\n| case |");
    for (const std::string& c : columns) std::printf(" %s |", c.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < columns.size(); ++i) std::printf("---:|");
    std::printf("\n");
    // Every round's value in the order run, with "-" for a failed round, so spread between fresh
    // mounts is visible.
    for (const Case* c : {&kCases[3], &kCases[4]}) {
      std::printf("| %s |", c->name);
      for (const std::string& col : columns) {
        std::string rounds;
        if (const auto w = t_.find(col); w != t_.end()) {
          if (const auto o = w->second.find(c->name); o != w->second.end()) {
            for (const double v : o->second) {
              char one[32];
              if (v < 0)
                std::snprintf(one, sizeof one, "%s-", rounds.empty() ? "" : ", ");
              else
                std::snprintf(one, sizeof one, "%s%.2f", rounds.empty() ? "" : ", ", v);
              rounds += one;
            }
          }
        }
        std::printf(" %s |", rounds.empty() ? "-" : rounds.c_str());
      }
      std::printf("\n");
    }
  }
  // Flushes so the table is written out even when standard output is a file or pipe and fully
  // buffered.
  std::fflush(stdout);
}

}  // namespace fmbench
