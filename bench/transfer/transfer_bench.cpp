// transfer_bench [work folder]
//
// 1,000 small files queued at once in a drive's store and sent by its transfer worker to one
// s3rver, side by side in the same run with the command line client copying the same folder
// (aws s3 cp --recursive) and with curl sending one PUT after the other. The time runs from
// the start until every file is on the service (the worker: until the queue is empty).
// The peer is started and stopped here (tests/peers/peerctl), its data in the work folder.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "cache/FilesDB.h"
#include "objectstore/S3Connection.h"
#include "services/PromptAnswers.h"

namespace {

using namespace fmbench;

constexpr int kFiles = 1000;
constexpr char kBucket[] = "transfer";
constexpr char kKey[] = "S3RVER";

std::string file_name(int i) { return "file-" + std::to_string(100000 + i) + ".txt"; }
std::string content(int i) { return "small file number " + std::to_string(i) + "\n"; }

// Objects the peer holds below the prefix, counted through awscli.
int count_objects(const std::function<int(std::vector<std::string>, const std::string&)>& aws,
                  const std::string& prefix, const fs::path& work) {
  const fs::path out = work / "count.txt";
  aws({"s3api", "list-objects-v2", "--bucket", kBucket, "--prefix", prefix, "--query", "length(Contents)",
       "--output", "text"}, out.string());
  try {
    return std::stoi(read_text(out));
  } catch (...) {
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "transfer-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<Peer> peer = start_peer("transfer_bench", "s3rver", work / "peers");
  if (!peer) return 1;
  const std::string url = peer->url();
  const std::vector<std::string> aws_env = {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                                            "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null"};
  auto aws = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), {"aws", "--endpoint-url", url});
    return run(args, aws_env, out);
  };
  int status = 0;
  try {
    if (aws({"s3", "mb", std::string("s3://") + kBucket}) != 0) throw std::runtime_error("no bucket");

    // The same folder of files for every client.
    const fs::path folder = work / "files";
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder / file_name(i)) << content(i);

    // The drive: temporary credentials answered through the drive's queue.
    const std::map<std::string, std::string> options = {
        {"id", "TRANSFERBENCH"}, {"type", "s3"}, {"host", url + "/"}, {"username", kKey},
        {"boldsync", "1"}, {"requireMFA", "true"}};
    fm::S3Connection s3;
    s3.options = options;
    fm::prompt_answers::open("TRANSFERBENCH");
    for (int i = 0; i < 100; ++i) fm::prompt_answers::push("TRANSFERBENCH", "S3RVER|S3RVER|");
    s3.finish_setup();
    s3.ensure_authorization();
    if (!s3.authorized) throw std::runtime_error("the drive is not authorized");

    // The store with every file written locally and settled: a folder row for the bucket and
    // one pending "write" row with its cache file per file.
    const fs::path drive = work / "drive";
    auto* store = new fm::FilesDB(drive.string(), drive.string() + "/", "/mnt/bench", &s3, options);
    if (!store->is_open()) throw std::runtime_error("the store did not open");
    const std::string bucket_path = std::string("/") + kBucket;
    fm::RepoObject dir;
    dir.name = kBucket;
    dir.id = bucket_path;
    dir.isdir = 1;
    store->put(bucket_path, dir, true, "FILES");
    const int64_t settled = static_cast<int64_t>(std::time(nullptr)) - 10;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = bucket_path + "/drive/" + file_name(i);
      const std::string text = content(i);
      fm::RepoObject row;
      row.name = file_name(i);
      row.id = path;
      row.size = static_cast<int64_t>(text.size());
      row.operation = "write";
      row.dirty_time = settled;
      store->put(path, row, true, "FILES");
      const int fh = store->open_fd(path, true, false, false);
      store->cache_fd_from_fh(static_cast<uint64_t>(fh))->write_data(text.data(), text.size(), 0);
      store->release_data(path);
      row = store->get(path, "FILES").second;
      row.cached_size = static_cast<int64_t>(text.size());
      store->put(path, row, true, "FILES");
    }
    // The worker's prompt messages go nowhere; the table goes to standard error.
    if (!std::freopen("/dev/null", "w", stdout)) throw std::runtime_error("cannot quiet standard output");
    if (store->queue_depth() != kFiles) throw std::runtime_error("the files were not queued");

    // The worker runs on a thread of its own for the rest of the process, as on a drive.
    store->worker_first_wait_ms = 0;
    store->queue_enabled = true;
    auto t0 = Clock::now();
    std::thread(&fm::FilesDB::worker, store).detach();
    while (store->queue_depth() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double queued = seconds_since(t0);
    // The worker stays on its thread, idle and off, touching nothing but the flag, while the
    // process ends (the store is never freed, as on a drive).
    store->queue_enabled = false;
    const int sent = count_objects(aws, "drive/", work);

    t0 = Clock::now();
    aws({"s3", "cp", "--quiet", "--recursive", folder.string(), std::string("s3://") + kBucket + "/aws/"});
    const double client = seconds_since(t0);

    t0 = Clock::now();
    for (int i = 0; i < kFiles; ++i) {
      run({"curl", "-s", "-o", "/dev/null", "-T", (folder / file_name(i)).string(),
           url + "/" + kBucket + "/curl/" + file_name(i)});
    }
    const double curl = seconds_since(t0);

    const int by_aws = count_objects(aws, "aws/", work);
    const int by_curl = count_objects(aws, "curl/", work);
    if (sent != kFiles || by_aws != kFiles || by_curl != kFiles) {
      std::fprintf(stderr, "transfer_bench: on the peer: worker %d, awscli %d, curl %d of %d\n", sent, by_aws,
                   by_curl, kFiles);
      status = 1;
    }
    std::fprintf(stderr, "%-22s %10s %10s %10s %16s %14s\n", "", "worker", "awscli", "curl", "awscli/worker",
                 "curl/worker");
    std::fprintf(stderr, "%-22s %10.2f %10.2f %10.2f %16.2f %14.2f\n", "1,000 small files", queued, client, curl,
                 client / queued, curl / queued);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    status = 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the worker is parked by now
  return status;
}
