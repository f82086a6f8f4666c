// message_client_bench [work folder]
//
// Requests through the message client (FmMessages, as the File Provider extension sends them)
// against the real message server of an S3 drive on s3rver, side by side in the same run with the
// same requests sent as raw message-port messages (one send, the reply awaited on a reply port of
// our own):
//   - "itemForIdentifier" of one object (answered from the drive's metadata store),
//   - "enumerateItemsJSON" of a folder of 1,000 objects (the server lists the folder on the
//     service each time, then answers about 150 KB of JSON).
// Two drive servers over the same bucket, one per side, since one process can hold a drive's
// "fmclient" reply port only once. Each figure is the median of the rounds' mean time per request,
// the two sides taking turns within each round.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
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

constexpr int kObjects = 1000;
constexpr int kRounds = 9;
constexpr int kItemRequests = 300;    // per side and round
constexpr int kListingRequests = 5;   // per side and round
constexpr char kBucket[] = "bench";
constexpr char kKey[] = "S3RVER";

// One drive's message server: an S3 drive, its metadata store and the server loop.
class DriveServer {
 public:
  DriveServer(const std::string& engine_id, const std::string& url, const fs::path& folder) : id_(engine_id) {
    s3_.options = {{"id", engine_id}, {"type", "s3"}, {"host", url + "/"}, {"username", kKey}, {"boldsync", "1"},
                   {"requireMFA", "true"}};
    fm::prompt_answers::open(engine_id);
    for (int i = 0; i < 100; ++i) fm::prompt_answers::push(engine_id, "S3RVER|S3RVER|");
    s3_.finish_setup();
    s3_.ensure_authorization();
    fs::create_directories(folder);
    store_ = std::make_unique<fm::FilesDB>(folder.string(), folder.string() + "/", "", &s3_, s3_.options);
    if (!store_->is_open()) throw std::runtime_error("no metadata store");
    server_ = std::make_unique<fm::Boldsync>(store_.get(), &s3_);
    loop_ = std::thread([this, folder] { server_->boldsync({{"id", id_}, {"mountPath", (folder / "mnt").string()}}, &quit_); });
    for (int i = 0; i < 500 && !fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", id_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~DriveServer() {
    quit_.state = fm::QuitFlag::kStopRequested;
    loop_.join();
  }
  fm::S3Connection& drive() { return s3_; }

 private:
  std::string id_;
  fm::S3Connection s3_;
  std::unique_ptr<fm::FilesDB> store_;
  std::unique_ptr<fm::Boldsync> server_;
  fm::QuitFlag quit_;
  std::thread loop_;
};

// Raw requests: a reply port of our own and one send per request.
class RawClient {
 public:
  explicit RawClient(const std::string& engine_id) {
    reply_ = fm::MessagePort::create_local(fm::Boldsync::port_name("fmclient", engine_id),
                                           [this](std::int32_t msgid, std::string_view data) -> std::optional<std::string> {
                                             std::lock_guard lock(m_);
                                             replies_[msgid] = std::string(data);
                                             cv_.notify_all();
                                             return std::nullopt;
                                           });
    if (!reply_) throw std::runtime_error("no reply port");
    reply_->set_dispatch_queue(fm::DispatchQueue::global());
    server_ = fm::MessagePort::create_remote(fm::Boldsync::port_name("fmserver", engine_id));
    if (!server_) throw std::runtime_error("no server port");
  }
  std::string call(const json& request) {
    const std::int32_t msgid = next_++;
    if (server_->send(msgid, request.dump(), std::chrono::seconds(3), std::chrono::seconds(0)) !=
        fm::MessagePortStatus::success) {
      throw std::runtime_error("send failed");
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return replies_.count(msgid) != 0; });
    std::string reply = std::move(replies_[msgid]);
    replies_.erase(msgid);
    return reply;
  }

 private:
  std::shared_ptr<fm::MessagePort> reply_, server_;
  std::int32_t next_ = 1;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::int32_t, std::string> replies_;
};

std::string client_item(const std::string& id, const std::string& engine) {
  std::promise<std::string> done;
  ferrymount::FmMessages::sharedInstance().itemJSON(
      id, engine, [&](const std::string& reply, const ferrymount::ReplyError&) { done.set_value(reply); });
  return done.get_future().get();
}

std::string client_listing(const std::string& id, const std::string& engine) {
  std::promise<std::string> done;
  ferrymount::FmMessages::sharedInstance().enumerateItemsJSON(
      id, "", engine, [&](const std::string& reply, const ferrymount::ReplyError&) { done.set_value(reply); });
  return done.get_future().get();
}

// The id of the child named `name` in a listing reply.
std::string child(const std::string& listing, const std::string& name) {
  for (const auto& item : json::parse(listing)) {
    if (item["name"] == name) return item["itemID"];
  }
  throw std::runtime_error("no " + name + " in the listing");
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "message-client-bench");
  const fs::path& work = work_folder.path();
  // The client's log goes to the work folder, not the user's logs folder.
  ::setenv("FERRYMOUNT_LOG_DIR", (work / "logs").c_str(), 1);
  const std::unique_ptr<Peer> peer = start_peer("message_client_bench", "s3rver", work / "peers");
  if (!peer) return 1;
  const std::string url = peer->url();
  const std::vector<std::string> aws_env = {std::string("AWS_ACCESS_KEY_ID=") + kKey,
                                            std::string("AWS_SECRET_ACCESS_KEY=") + kKey,
                                            "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null"};
  int status = 0;
  try {
    if (run({"aws", "--endpoint-url", url, "s3", "mb", std::string("s3://") + kBucket}, aws_env) != 0) {
      throw std::runtime_error("no bucket");
    }
    DriveServer raw_side("BENCH0000-RAW", url, work / "raw");
    DriveServer client_side("BENCH0000-CLIENT", url, work / "client");
    put_small_objects(raw_side.drive(), std::string("/") + kBucket + "/many", kObjects, work);

    // Each server learns the folders on the way down, as the File Provider would list them.
    RawClient raw("BENCH0000-RAW");
    auto raw_list = [&](const std::string& id) {
      return raw.call({{"command", "enumerateItemsJSON"}, {"identifier", id}, {"from", ""}});
    };
    const std::string raw_bucket = child(raw_list("0"), kBucket);
    const std::string raw_many = child(raw_list(raw_bucket), "many");
    const std::string raw_object = child(raw_list(raw_many), "object-100000.txt");
    const std::string client_bucket = child(client_listing("0", "BENCH0000-CLIENT"), kBucket);
    const std::string client_many = child(client_listing(client_bucket, "BENCH0000-CLIENT"), "many");
    const std::string client_object =
        child(client_listing(client_many, "BENCH0000-CLIENT"), "object-100000.txt");
    if (json::parse(raw_list(raw_many)).size() != kObjects) throw std::runtime_error("listing is short");

    std::vector<double> item_raw, item_client, list_raw, list_client;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (int i = 0; i < kItemRequests; ++i) raw.call({{"command", "itemForIdentifier"}, {"identifier", raw_object}});
      item_raw.push_back(seconds_since(t0) / kItemRequests);
      t0 = Clock::now();
      for (int i = 0; i < kItemRequests; ++i) client_item(client_object, "BENCH0000-CLIENT");
      item_client.push_back(seconds_since(t0) / kItemRequests);
      t0 = Clock::now();
      for (int i = 0; i < kListingRequests; ++i) raw_list(raw_many);
      list_raw.push_back(seconds_since(t0) / kListingRequests);
      t0 = Clock::now();
      for (int i = 0; i < kListingRequests; ++i) client_listing(client_many, "BENCH0000-CLIENT");
      list_client.push_back(seconds_since(t0) / kListingRequests);
    }
    auto row = [](const char* what, const std::vector<double>& raw_times, const std::vector<double>& client_times) {
      const double r = median(raw_times) * 1e6, c = median(client_times) * 1e6;
      std::printf("%-36s %12.1f %12.1f %12.1f %7.2f\n", what, r, c, c - r, c / r);
    };
    std::printf("%-36s %12s %12s %12s %7s\n", "request (microseconds per request)", "raw port", "FmMessages",
                "overhead", "ratio");
    row("itemForIdentifier", item_raw, item_client);
    row("enumerateItemsJSON, 1,000 entries", list_raw, list_client);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "message_client_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
