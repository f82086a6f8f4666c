// upload_bench [work folder]
// FM_BENCH_FILES=N sends N files instead of 1,000.
//
// 1,000 small new files handed to an S3 drive's message server on one connection, as the File
// Provider extension hands over the files it creates: every "uploadItemAtPath" request is sent
// at once, back to back, without waiting for the answers; the time runs from the first request
// until every answer has come (an answer comes once its file is on the service, which is then
// checked with awscli). Side by side in the same run with awscli copying the same folder
// (aws s3 cp --recursive). Three rounds; medians.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "cache/FilesDB.h"
#include "engine/Boldsync.h"
#include "engine/QuitFlag.h"
#include "objectstore/S3Connection.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"
#include "services/PromptAnswers.h"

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

// One drive's message server: an S3 drive, its metadata store and the server loop.
class DriveServer {
 public:
  DriveServer(const std::string& url, const fs::path& folder) {
    s3_.options = {{"id", kEngine}, {"type", "s3"}, {"host", url + "/"}, {"username", kKey}, {"boldsync", "1"},
                   {"requireMFA", "true"}};
    fm::prompt_answers::open(kEngine);
    for (int i = 0; i < 100; ++i) fm::prompt_answers::push(kEngine, "S3RVER|S3RVER|");
    s3_.finish_setup();
    s3_.ensure_authorization();
    fs::create_directories(folder);
    store_ = std::make_unique<fm::FilesDB>(folder.string(), folder.string() + "/", "", &s3_, s3_.options);
    if (!store_->is_open()) throw std::runtime_error("no metadata store");
    server_ = std::make_unique<fm::Boldsync>(store_.get(), &s3_);
    loop_ = std::thread([this, folder] { server_->boldsync({{"id", kEngine}, {"mountPath", (folder / "mnt").string()}}, &quit_); });
    for (int i = 0; i < 500 && !fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", kEngine)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DriveServer() {
    quit_.state = fm::QuitFlag::kStopRequested;
    loop_.join();
  }

 private:
  fm::S3Connection s3_;
  std::unique_ptr<fm::FilesDB> store_;
  std::unique_ptr<fm::Boldsync> server_;
  fm::QuitFlag quit_;
  std::thread loop_;
};

// The extension's side: a reply port of our own; requests go one-way, answers are collected by id.
class Extension {
 public:
  Extension() {
    reply_ = fm::MessagePort::create_local(fm::Boldsync::port_name("fmclient", kEngine),
                                           [this](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
                                             std::lock_guard lock(m_);
                                             replies_[msgid] = std::string(data);
                                             cv_.notify_all();
                                             return std::nullopt;
                                           });
    if (!reply_) throw std::runtime_error("no reply port");
    reply_->set_dispatch_queue(fm::DispatchQueue::global());
    server_ = fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", kEngine));
    if (!server_) throw std::runtime_error("no server port");
  }
  std::int32_t send(const json& request) {
    const std::int32_t msgid = next_++;
    if (server_->send(msgid, request.dump(), std::chrono::seconds(120), std::chrono::seconds(0)) !=
        fm::MessagePortStatus::success) {
      throw std::runtime_error("send failed");
    }
    return msgid;
  }
  std::string wait(std::int32_t msgid) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, std::chrono::seconds(300), [&] { return replies_.count(msgid) != 0; })) {
      throw std::runtime_error("no answer to request " + std::to_string(msgid));
    }
    std::string reply = std::move(replies_[msgid]);
    replies_.erase(msgid);
    return reply;
  }
  std::string call(const json& request) { return wait(send(request)); }

 private:
  std::shared_ptr<fm::MessagePort> reply_, server_;
  std::int32_t next_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::int32_t, std::string> replies_;
};

std::string child(const std::string& listing, const std::string& name) {
  for (const auto& item : json::parse(listing)) {
    if (item["name"] == name) return item["itemID"];
  }
  throw std::runtime_error("no " + name + " in the listing");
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

    DriveServer server(url, work / "drive");
    Extension extension;
    const std::string bucket = child(extension.call({{"command", "enumerateItemsJSON"}, {"identifier", "0"}}), kBucket);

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
