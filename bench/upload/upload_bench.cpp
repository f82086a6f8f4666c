// upload_bench [work folder]
// FM_BENCH_FILES=N sends N files instead of 1,000.
//
// 1,000 small new files handed to an S3 drive's message server on one connection, as the File
// Provider extension hands over the files it creates: every "uploadItemAtPath" request is sent
// at once, back to back, without waiting for the answers; the time runs from the first request
// until every answer has come (an answer comes once its file is on the service, which is then
// checked with awscli). Side by side in the same run with awscli copying the same folder
// (aws s3 cp --recursive). Three rounds; medians.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"

namespace {

using namespace fmbench;
using nlohmann::json;

constexpr int kRounds = 3;
constexpr char kBucket[] = "bench";
constexpr char kKey[] = "S3RVER";
constexpr char kEngine[] = "BENCH0000-UPLOAD";

int file_count() {
  const char* n = std::getenv("FM_BENCH_FILES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "upload-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<Peer> peer = start_peer("upload_bench", "s3rver", work / "peers");
  if (!peer) return 1;
  const std::string url = peer->url();
  const std::vector<std::string> aws_env = {std::string("AWS_ACCESS_KEY_ID=") + kKey,
                                            std::string("AWS_SECRET_ACCESS_KEY=") + kKey,
                                            "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null"};
  auto aws = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), {"aws", "--endpoint-url", url});
    return run(args, aws_env, out);
  };
  auto count_objects = [&](const std::string& prefix) {
    const fs::path out = work / "count.txt";
    aws({"s3api", "list-objects-v2", "--bucket", kBucket, "--prefix", prefix, "--query", "length(Contents)",
         "--output", "text"},
        out.string());
    try {
      return std::stoi(read_text(out));
    } catch (...) {
      return 0;
    }
  };
  const int files = file_count();
  int status = 0;
  try {
    if (aws({"s3", "mb", std::string("s3://") + kBucket}) != 0) throw std::runtime_error("no bucket");
    const fs::path staging = work / "staging";
    fs::create_directories(staging);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
      names.push_back("file-" + std::to_string(100000 + i) + ".txt");
      std::FILE* f = std::fopen((staging / names.back()).c_str(), "w");
      if (!f) throw std::runtime_error("cannot write the staging folder");
      std::fprintf(f, "small file number %d\n", i);
      std::fclose(f);
    }

    DriveServer server(kEngine, url, work / "drive", kKey);
    // The extension's side: requests go one-way, answers are collected by id.
    MessageClient extension(kEngine, std::chrono::seconds(120), std::chrono::seconds(300));
    const std::string bucket = child_id(extension.call({{"command", "enumerateItemsJSON"}, {"identifier", "0"}}), kBucket);

    std::vector<double> engine_times, client_times;
    for (int round = 0; round < kRounds; ++round) {
      const std::string prefix = "engine-" + std::to_string(round) + "-";
      std::vector<std::int32_t> ids;
      ids.reserve(names.size());
      auto t0 = Clock::now();
      for (const std::string& name : names) {
        ids.push_back(extension.send({{"command", "uploadItemAtPath"},
                                      {"path", (staging / name).string()},
                                      {"parentID", bucket},
                                      {"name", prefix + name},
                                      {"mtime", "0"}}));
      }
      int failed = 0;
      for (std::int32_t id : ids) {
        if (extension.wait(id) == "{}") ++failed;
      }
      engine_times.push_back(seconds_since(t0));
      const int stored = count_objects(prefix);
      if (failed != 0 || stored != files) {
        throw std::runtime_error(std::to_string(failed) + " uploads failed; " + std::to_string(stored) + " of " +
                                 std::to_string(files) + " on the service");
      }

      t0 = Clock::now();
      if (aws({"s3", "cp", "--recursive", "--quiet", staging.string(),
               std::string("s3://") + kBucket + "/awscli-" + std::to_string(round) + "/"}) != 0) {
        throw std::runtime_error("awscli failed");
      }
      client_times.push_back(seconds_since(t0));
    }
    std::printf("%-52s %10s %10s\n", "1,000 small files until on the service (s)", "engine", "awscli");
    std::printf("%-52s %10.2f %10.2f\n", ("uploadItemAtPath x" + std::to_string(files) + ", sent back to back").c_str(),
                median(engine_times), median(client_times));
    std::printf("%-52s %10.2f\n", "engine per file (ms)", median(engine_times) * 1000 / files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
