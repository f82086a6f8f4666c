// getattr_ of every entry and readdir_ of the whole folder for a folder of 10,000 entries that
// the store already holds, next to `stat` of 10,000 empty files and `ls -f` of their folder on
// /dev/shm. Operations per second; the ratio is ours over the local file system's (above 1: the
// working copy is faster).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/FilesDB.h"
#include "fmfs/stub_connection.h"
#include "workingcopy/WorkingCopy.h"

namespace {

namespace fs = std::filesystem;
using fmbench::Clock;
using fmbench::seconds_since;

constexpr int kEntries = 10000;
constexpr int kListRounds = 20;

std::string entry_name(int i) { return "file-" + std::to_string(100000 + i) + ".txt"; }

int count_fill(void* buf, const char*, const struct stat*, off_t, fuse_fill_dir_flags) {
  ++*static_cast<int64_t*>(buf);
  return 0;
}

}  // namespace

int main() {
  fmbench::quiet_logs();
  const fs::path work = fs::path("/dev/shm") / ("fm-wc-bench-" + std::to_string(::getpid()));
  const fs::path drive = work / "drive";
  const fs::path local = work / "local";
  fs::create_directories(drive);
  fs::create_directories(local);

  fmtest::StubConnection backend;  // the store asks it only for flags, options and the root id
  std::map<std::string, std::string> options;
  fm::FilesDB store(drive.string(), drive.string() + "/", "/mnt/none", &backend, options);
  if (!store.is_open()) {
    std::fprintf(stderr, "the store did not open\n");
    return 1;
  }
  fm::WorkingCopy wc(drive.string(), &store, options);
  wc.set_connection(&backend);

  fm::RepoObject folder;
  folder.name = "big";
  folder.id = "/big";
  folder.isdir = 1;
  folder.permissions = 0755;
  store.put("/big", folder, true, "FILES");
  std::vector<fm::RepoObject> listing;
  for (int i = 0; i < kEntries; ++i) {
    fm::RepoObject ro;
    ro.name = entry_name(i);
    ro.id = "/big/" + ro.name;
    ro.size = 0;
    ro.mtime = 1700000000;
    ro.permissions = 0644;
    listing.push_back(ro);
    std::ofstream(local / ro.name);
  }
  store.update_dir("/big", listing);

  // getattr_ of each entry, against one `stat` process given every file.
  auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < kEntries; ++i) {
    struct stat st {};
    if (wc.getattr_("/big/" + entry_name(i), &st) != 0) ++failures;
  }
  const double getattr_s = seconds_since(start);

  std::vector<std::string> stat_argv = {"stat", "--format=%s"};
  for (int i = 0; i < kEntries; ++i) stat_argv.push_back((local / entry_name(i)).string());
  start = Clock::now();
  const int stat_rc = fmbench::run(stat_argv);
  const double stat_s = seconds_since(start);

  // readdir_ of the whole folder, against `ls -f` of the local folder, kListRounds times each.
  int64_t listed = 0;
  start = Clock::now();
  for (int r = 0; r < kListRounds; ++r) {
    fuse_file_info fi{};
    wc.opendir_("/big", &fi);
    wc.readdir_("/big", &listed, &count_fill, 0, &fi);
    wc.releasedir_("/big", &fi);
  }
  const double readdir_s = seconds_since(start);

  start = Clock::now();
  int ls_rc = 0;
  for (int r = 0; r < kListRounds; ++r) ls_rc |= fmbench::run({"ls", "-f", local.string()});
  const double ls_s = seconds_since(start);

  std::printf("workingcopy bench: folder of %d entries, store on /dev/shm\n", kEntries);
  std::printf("%-34s %14s %14s %8s\n", "operation", "working copy", "local (shm)", "ratio");
  std::printf("%-34s %12.0f/s %12.0f/s %8.2f\n", "getattr_ vs stat (entries/s)",
              kEntries / getattr_s, kEntries / stat_s, stat_s / getattr_s);
  std::printf("%-34s %12.1f/s %12.1f/s %8.2f\n", "readdir_ vs ls -f (listings/s)",
              kListRounds / readdir_s, kListRounds / ls_s, ls_s / readdir_s);
  std::printf("%-34s %12.0f/s %12.0f/s\n", "  as entries/s", kListRounds * (kEntries + 2) / readdir_s,
              kListRounds * (kEntries + 2) / ls_s);
  if (failures || stat_rc != 0 || ls_rc != 0 || listed != kListRounds * (kEntries + 2)) {
    std::printf("errors: getattr failures %d, stat %d, ls %d, entries listed %lld\n", failures,
                stat_rc, ls_rc, static_cast<long long>(listed));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return failures == 0 && stat_rc == 0 && ls_rc == 0 ? 0 : 1;
}
