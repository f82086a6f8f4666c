// mount_bench [work folder]
//
// The command-line mount (fmfs --mount) of an S3 bucket on one peer (s3rver, or the one
// FM_BENCH_PEER names: see bench_support.h) beside rclone mount (--vfs-cache-mode full and off),
// s3fs, curl and awscli on the same peer in one run: the workloads, rounds and table of
// bench/support/mount_compare.h (a fresh mount for each part, objects put before the mount,
// renames until the service shows them, first byte before any listing), and each mount's peak
// memory.
// FM_BENCH_ONLY, FM_BENCH_MOUNTS, FM_BENCH_ROUNDS and FM_BENCH_OBJECTS choose the workloads,
// columns, rounds and listed folder (mount_compare.h). FM_BENCH_FMFS_BASE=program adds the mount
// "fmfs base" served by another build of fmfs, to set a change beside the build it started from
// in the same run.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mount_compare.h"

namespace {

using namespace fmbench;

constexpr char kBucket[] = "mountbench";
constexpr char kStableId[] = "B3C4D5E6-0000-4000-8000-00000000BE0C";

std::string fmfs_program() { return std::string(FM_BINARY_DIR) + "/fmfs/fmfs"; }

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "mount-bench");
  const fs::path work = fs::absolute(work_folder.path());
  MountComparison bench("mount_bench", work, kBucket);
  if (!bench.ok()) return 1;
  const S3Peer& peer = bench.peer();

  int status = 0;
  try {
    // The drive list and folders of fmfs live in the work folder; its secret comes on stdin.
    const std::vector<std::string> fm_env = {"FERRYMOUNT_DATA_DIR=" + (work / "fm-data").string(),
                                             "FERRYMOUNT_VOLUMES_DIR=" + (work / "fm-volumes").string(),
                                             "FERRYMOUNT_LOG_DIR=" + (work / "fm-logs").string()};
    fs::create_directories(work / "fm-data");
    std::ofstream(work / "fm-data" / "favorites.json")
        << "[{\"name\":\"bench\",\"id\":\"bench\",\"stable_id\":\"" << kStableId << "\",\"type\":\"s3\",\"host\":\""
        << peer.url() << "\",\"username\":\"" << peer.key << "\",\"remotePath\":\"" << kBucket << "\",\"enabled\":true}]";
    // fmfs makes its mount point itself; each start has an empty cache.
    auto fmfs = [&](const std::string& program) {
      return [work, fm_env, program, secret = peer.secret](const fs::path&) {
        fs::remove_all(work / "fm-data" / (std::string("s3-") + kStableId));
        return spawn({program, "--mount", "bench", "--foreground"}, fm_env, secret + "\n", work / "fmfs.log");
      };
    };
    std::vector<std::unique_ptr<BenchMount>> mounts;
    if (wanted("fmfs", "FM_BENCH_MOUNTS"))
      mounts.push_back(std::make_unique<ProcessMount>("fmfs", work / "fm-volumes" / "bench", fmfs(fmfs_program())));
    if (const char* base = std::getenv("FM_BENCH_FMFS_BASE"); base && *base && wanted("fmfs base", "FM_BENCH_MOUNTS"))
      mounts.push_back(std::make_unique<ProcessMount>("fmfs base", work / "fm-volumes" / "bench", fmfs(base)));
    bench.run_all(std::move(mounts), true, "Command-line mount (fmfs) beside the other mounts");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mount_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
