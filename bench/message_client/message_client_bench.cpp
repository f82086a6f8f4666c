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
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "bench_support.h"

namespace {

using namespace fmbench;
using nlohmann::json;

constexpr int kObjects = 1000;
constexpr int kRounds = 9;
constexpr int kItemRequests = 300;    // per side and round
constexpr int kListingRequests = 5;   // per side and round
constexpr char kBucket[] = "bench";
constexpr char kKey[] = "S3RVER";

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
    DriveServer raw_side("BENCH0000-RAW", url, work / "raw", kKey);
    DriveServer client_side("BENCH0000-CLIENT", url, work / "client", kKey);
    put_small_objects(raw_side.drive(), std::string("/") + kBucket + "/many", kObjects, work);

    // Each server learns the folders on the way down, as the File Provider would list them.
    // Raw requests: a reply port of our own and one send per request.
    MessageClient raw("BENCH0000-RAW", std::chrono::seconds(3), std::chrono::seconds(0));
    auto raw_list = [&](const std::string& id) {
      return raw.call({{"command", "enumerateItemsJSON"}, {"identifier", id}, {"from", ""}});
    };
    const std::string raw_bucket = child_id(raw_list("0"), kBucket);
    const std::string raw_many = child_id(raw_list(raw_bucket), "many");
    const std::string raw_object = child_id(raw_list(raw_many), "object-100000.txt");
    const std::string client_bucket = child_id(client_listing("0", "BENCH0000-CLIENT"), kBucket);
    const std::string client_many = child_id(client_listing(client_bucket, "BENCH0000-CLIENT"), "many");
    const std::string client_object =
        child_id(client_listing(client_many, "BENCH0000-CLIENT"), "object-100000.txt");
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
