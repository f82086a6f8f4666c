// swift_bench [work folder]
//
// The Swift backend against one single-node Swift cluster (tests/peers/swift.peer), side by side
// in the same run with the command line client (swift) and with curl sending plain requests:
//   - listing a container of 10,000 objects (every page),
//   - uploading a 256,000,000-byte file (one PUT each),
//   - downloading it again (the backend in the message server's 640,000-byte pieces),
// and the engine's peak memory (resident set) while it uploads and downloads. Listing times are
// medians of three rounds, transfers one round. The cluster is started and stopped here, its
// data in the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "objectstore/SwiftConnection.h"

namespace {

using namespace fmbench;

constexpr int kObjects = 10000;
constexpr int64_t kLarge = 256000000;
constexpr int64_t kPiece = 640000;
constexpr int kListRounds = 3;
constexpr char kContainer[] = "bench";
constexpr char kUser[] = "test:tester";
constexpr char kKey[] = "testing";

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "swift-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<Peer> peer = start_peer("swift_bench", "swift", work / "peers");
  if (!peer) return 1;
  const std::string auth_url = peer->url() + "/auth/v1.0";
  const std::vector<std::string> client_env = {"ST_AUTH=" + auth_url, std::string("ST_USER=") + kUser,
                                               std::string("ST_KEY=") + kKey};
  auto swift = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), "swift");
    return run(args, client_env, out);
  };
  int status = 0;
  try {
    // The drive as the command line starts it: the key answered on standard input.
    fm::SwiftConnection d;
    d.options = {{"id", "SWIFTBENCH"}, {"type", "swift"}, {"host", auth_url}, {"username", kUser}};
    {
      int answer[2];
      if (::pipe(answer) != 0) throw std::runtime_error("no pipe");
      const std::string line = std::string(kKey) + "\n";
      if (::write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot answer the key");
      ::close(answer[1]);
      ::dup2(answer[0], 0);
      ::close(answer[0]);
    }
    d.finish_setup();
    d.ensure_authorization();
    if (d.authorized != 1) throw std::runtime_error("the drive was not authorized");
    if (!d.mkdir(kContainer, "/", 0).ok()) throw std::runtime_error("no container");
    const std::string container = std::string("/") + kContainer;
    const std::string token_header = "X-Auth-Token: " + d.swift_token;
    const std::string container_url = d.storage_url + container;

    put_small_objects(d, container, kObjects, work);

    std::vector<Row> rows;
    {
      std::vector<double> b, s, c;
      size_t listed = 0;
      for (int round = 0; round < kListRounds; ++round) {
        std::vector<fm::RepoObject> out;
        auto t0 = Clock::now();
        d.listdir(container, "", out);
        b.push_back(seconds_since(t0));
        listed = out.size();

        t0 = Clock::now();
        swift({"list", kContainer});
        s.push_back(seconds_since(t0));

        // curl: one plain request per page, the marker taken from the last name of each page.
        t0 = Clock::now();
        std::string marker;
        const fs::path page = work / "page.json";
        for (;;) {
          std::string url = container_url + "?format=json&delimiter=/";
          if (!marker.empty()) url += "&marker=" + marker;
          run({"curl", "-s", "-H", token_header, "-o", page.string(), url});
          const std::string body = read_text(page);
          if (body.empty()) break;
          const auto entries = nlohmann::json::parse(body);
          if (entries.empty()) break;
          marker = entries.back().at("name").get<std::string>();
        }
        c.push_back(seconds_since(t0));
      }
      if (listed != static_cast<size_t>(kObjects)) std::fprintf(stderr, "swift_bench: listed %zu of %d\n", listed, kObjects);
      rows.push_back({"list 10,000 objects", median(b), median(s), median(c), 0});
    }

    const fs::path large = work / "large.bin";
    make_file(large, kLarge);
    const std::string large_path = container + "/large-backend.bin";
    MemoryPeak up_memory;
    {
      auto fd = cache_fd(large);
      double backend = 0;
      ::sync();  // earlier writes reach the disk first: their writeback slows no one contender
      up_memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        if (!d.upload(large_path, "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
        backend = seconds_since(t0);
      });
      ::close(static_cast<int>(fd->fd));
      ::sync();  // as above
      auto t0 = Clock::now();
      if (swift({"upload", kContainer, large.string(), "--object-name", "large-client.bin"}) != 0)
        throw std::runtime_error("swift upload failed");
      const double s = seconds_since(t0);
      ::sync();  // as above
      t0 = Clock::now();
      if (run({"curl", "-s", "-f", "-o", "/dev/null", "-H", token_header, "-T", large.string(), container_url + "/large-curl.bin"}) != 0)
        throw std::runtime_error("curl upload failed");
      const double c = seconds_since(t0);
      rows.push_back({"upload 256 MB", backend, s, c, static_cast<double>(kLarge)});
    }
    MemoryPeak down_memory;
    {
      std::vector<char> buffer(kPiece);
      double backend = 0;
      ::sync();  // the three uploads' writeback is done before any download is timed
      // The first read of a fresh object is slower on this cluster whoever reads it (0.8-0.9 s
      // against 0.5-0.6 s after): one read nobody is timed for, so every contender finds it warm.
      if (run({"curl", "-s", "-f", "-o", "/dev/null", "-H", token_header, container_url + "/large-backend.bin"}) != 0)
        throw std::runtime_error("curl download failed");
      down_memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        for (int64_t offset = 0; offset < kLarge; offset += kPiece) {
          int got = 0;
          d.download(large_path, "", buffer.data(), offset, std::min<int64_t>(kPiece, kLarge - offset), kLarge, got);
          if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
        }
        backend = seconds_since(t0);
        d.close(large_path);
      });
      ::sync();  // as above: the backend's cache file
      auto t0 = Clock::now();
      if (swift({"download", kContainer, "large-backend.bin", "-o", "-"}) != 0)
        throw std::runtime_error("swift download failed");
      const double s = seconds_since(t0);
      ::sync();  // as above
      t0 = Clock::now();
      if (run({"curl", "-s", "-f", "-o", "/dev/null", "-H", token_header, container_url + "/large-backend.bin"}) != 0)
        throw std::runtime_error("curl download failed");
      const double c = seconds_since(t0);
      rows.push_back({"download 256 MB", backend, s, c, static_cast<double>(kLarge)});
    }

    std::printf("Swift backend against a single-node Swift cluster at %s (times in seconds; ratio > 1: the backend is faster)\n",
                peer->url().c_str());
    print_rows(rows, "swift");
    std::printf("engine memory: upload peak %.1f MB (+%.1f MB over its start), download peak %.1f MB (+%.1f MB)\n",
                static_cast<double>(up_memory.peak) / 1e6, static_cast<double>(up_memory.peak - up_memory.start) / 1e6,
                static_cast<double>(down_memory.peak) / 1e6,
                static_cast<double>(down_memory.peak - down_memory.start) / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "swift_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
