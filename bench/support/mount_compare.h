// The mount benches' common part: the same user-facing work through every mount of one S3 bucket
// (ours and the other mounts a user could pick: rclone mount in two cache modes, s3fs) and through
// curl (and awscli) straight to the service, in one run on one peer, round after round, and the
// table of medians. bench/mount and bench/fileprovider differ only in the mount of ours they start.
//
// Each round of a mount is three fresh mounts (a new process, an empty cache), each started
// after the objects it works on were put on the service:
//   1. rename of a 100 MiB object, first thing; a 512 MiB write; 1,000 small files; and the
//      rename of another 100 MiB object once the mount has been up for 10 s at least,
//   2. `ls -l` of a folder of 10,000 objects, cold and again,
//   3. the first byte of a 512 MiB object in that folder before anything was listed (the rest of
//      it is read untimed), then a 512 MiB object read whole, cold and again.
// Environment: FM_BENCH_ONLY="rename,write,small,ls,first,read" (the workloads; default all),
// FM_BENCH_MOUNTS="fmfs,rclone full,rclone off,s3fs,File Provider,curl,aws" (the columns; default
// all), FM_BENCH_ROUNDS=N (default 3), FM_BENCH_OBJECTS=N (the listed folder; default 10,000).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fmbench {

// A program in the background with `env` added to (and replacing the same names of) this
// process's environment, `input` on its standard input and its output appended to `log`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
            const fs::path& log);
// Whether a file system is mounted at `point` (by /proc/self/mountinfo).
bool is_mounted(const fs::path& point);
// The peak resident memory of a process ("VmHWM"), in bytes; 0 when it is gone.
int64_t peak_rss_of(pid_t pid);
// The system's load average over 1, 5 and 15 minutes, as /proc/loadavg gives it.
std::string load_average();

// One mount to compare. start() mounts it afresh (new processes, empty caches) and returns once
// its folder shows; stop() unmounts it and ends its processes.
class BenchMount {
 public:
  virtual ~BenchMount() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The bucket's top folder as the mount shows it.
  virtual fs::path root() const = 0;
  std::string name;
  // The highest peak resident memory of each of its processes over all its mounts, in bytes.
  std::map<std::string, int64_t> peaks;
};

// A mount served by one FUSE process: `launch` starts it on `point` and returns its id.
class ProcessMount : public BenchMount {
 public:
  ProcessMount(std::string mount_name, fs::path point, std::function<pid_t(const fs::path&)> launch);
  ~ProcessMount() override { stop(); }
  void start() override;
  void stop() override;
  fs::path root() const override { return point_; }

 private:
  fs::path point_;
  std::function<pid_t(const fs::path&)> launch_;
  pid_t pid_ = -1;
};

class MountComparison {
 public:
  // Starts the peer and makes the bucket; the anchors' mounts live in `work`.
  MountComparison(const std::string& bench, const fs::path& work, std::string bucket);
  bool ok() const { return peer_ != nullptr; }
  const S3Peer& peer() const { return *peer_; }
  const std::string& bucket() const { return bucket_; }
  int rounds() const { return rounds_; }

  // The other mounts of the bucket, those installed and named by FM_BENCH_MOUNTS.
  std::vector<std::unique_ptr<BenchMount>> anchors();
  // Puts what every mount reads on the service: the listed folder, the first byte's and the read
  // object. Throws when the service does not take them.
  void prepare();
  // The rounds of one mount; a step that fails is shown as failed, the others still run.
  void run_mount(BenchMount& mount);
  // The same work by curl (and awscli when `with_aws`) straight to the service.
  void run_direct(bool with_aws);
  // The medians as a markdown table, mounts in the order given, with the load average.
  void print(const std::vector<BenchMount*>& mounts, const std::string& title) const;
  // The whole comparison: `ours` (the bench's own mounts, those wanted) and then the anchors, each
  // through its rounds on what prepare() put, then the direct clients (awscli too when `with_aws`),
  // and the table under `title`.
  void run_all(std::vector<std::unique_ptr<BenchMount>> ours, bool with_aws, const std::string& title);

 private:
  bool on_peer(const std::string& key, int64_t size);
  bool gone_from_peer(const std::string& key);
  int count_on_peer(const std::string& prefix);
  void time(const std::string& who, const std::string& op, const std::function<void()>& fn);

  std::string bench_;
  fs::path work_;
  std::string bucket_;
  std::unique_ptr<S3Peer> peer_;
  int rounds_ = 3;
  int objects_ = 10000;
  std::string load_at_start_;
  // column -> case -> seconds per round (-1: failed)
  std::map<std::string, std::map<std::string, std::vector<double>>> t_;
  std::vector<std::string> direct_;
};

}  // namespace fmbench
