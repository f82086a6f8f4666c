// webdav_bench [work folder]
//
// The WebDAV backend against one Apache share with mod_dav (tests/peers/apache.peer), side by side
// in the same run with rclone's WebDAV backend and with curl sending plain requests:
//   - listing a folder of 10,000 files (backend: PROPFIND depth 1 and parsing; rclone lsl; curl:
//     the PROPFIND alone),
//   - uploading a 512 MB file (one PUT each; rclone copyto),
//   - downloading it again (the backend in the message server's 640,000-byte pieces; rclone
//     copyto to a local file; curl to /dev/null),
// and the engine's peak memory (resident set) while it uploads and downloads. Times are medians of
// three rounds. Apache is started and stopped here, its share in
// the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fileprotocol/WebDAVConnection.h"

namespace {

using namespace fmbench;

constexpr int kFiles = 10000;
constexpr int64_t kLarge = 512000000;
constexpr int64_t kPiece = 640000;
constexpr int kListRounds = 3;
constexpr int kTransferRounds = 3;
constexpr char kUser[] = "fmuser";
constexpr char kPassword[] = "fm-dav-secret";  // the test peer's account

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "webdav-bench");
  const fs::path& work = work_folder.path();
  // Apache's workers run as another user when the bench runs as root: they must reach the share.
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::unique_ptr<Peer> peer = start_peer("webdav_bench", "apache", work / "peers");
  if (!peer) return 1;
  const std::string share = peer->url() + "/dav";
  const std::string credentials = std::string(kUser) + ":" + kPassword;
  int status = 0;
  try {
    // rclone's remote "bench" from the environment, with its password in rclone's obscured form.
    const fs::path obscured = work / "obscured.txt";
    if (run({"rclone", "obscure", kPassword}, {}, obscured.string()) != 0) throw std::runtime_error("rclone is not installed");
    std::string pass = read_text(obscured);
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    std::ofstream(work / "rclone.conf").flush();
    const std::vector<std::string> rclone_env = {"RCLONE_CONFIG=" + (work / "rclone.conf").string(),
                                                 "RCLONE_CONFIG_BENCH_TYPE=webdav",
                                                 "RCLONE_CONFIG_BENCH_URL=" + share,
                                                 "RCLONE_CONFIG_BENCH_VENDOR=other",
                                                 std::string("RCLONE_CONFIG_BENCH_USER=") + kUser,
                                                 "RCLONE_CONFIG_BENCH_PASS=" + pass};
    auto rclone = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
      args.insert(args.begin(), "rclone");
      return run(args, rclone_env, out);
    };

    // The drive as the command line starts it: the password answered on standard input.
    fm::WebDAVConnection d;
    d.options = {{"id", "DAVBENCH"}, {"type", "webdav"}, {"host", peer->url()}, {"remotePath", "/dav/"}, {"username", kUser}};
    {
      int answer[2];
      if (::pipe(answer) != 0) throw std::runtime_error("no pipe");
      const std::string line = std::string(kPassword) + "\n";
      if (::write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot answer the password");
      ::close(answer[1]);
      ::dup2(answer[0], 0);
      ::close(answer[0]);
    }
    d.finish_setup();
    d.ensure_authorization();
    if (!d.check_connection().ok()) throw std::runtime_error("the drive does not connect");
    if (!d.mkdir("many", "/", 0).ok() || !d.mkdir("big", "/", 0).ok()) throw std::runtime_error("no folders");

    put_small_objects(d, "/many", kFiles, work);

    std::vector<Row> rows;
    {
      std::vector<double> b, r, c;
      size_t listed = 0;
      for (int round = 0; round < kListRounds; ++round) {
        std::vector<fm::RepoObject> out;
        auto t0 = Clock::now();
        d.listdir("/many", "", out);
        b.push_back(seconds_since(t0));
        listed = out.size();

        t0 = Clock::now();
        if (rclone({"lsl", "bench:many"}) != 0) throw std::runtime_error("rclone lsl failed");
        r.push_back(seconds_since(t0));

        t0 = Clock::now();
        if (run({"curl", "-s", "-f", "-u", credentials, "-X", "PROPFIND", "-H", "Depth: 1", "-o", "/dev/null",
                 share + "/many/"}) != 0)
          throw std::runtime_error("curl PROPFIND failed");
        c.push_back(seconds_since(t0));
      }
      if (listed != static_cast<size_t>(kFiles)) std::fprintf(stderr, "webdav_bench: listed %zu of %d\n", listed, kFiles);
      rows.push_back({"list 10,000 files", median(b), median(r), median(c), 0});
    }

    const fs::path large = work / "large.bin";
    make_file(large, kLarge);
    const std::string large_path = "/big/large-backend.bin";
    MemoryPeak up_memory;
    {
      std::vector<double> b, r, c;
      for (int round = 0; round < kTransferRounds; ++round) {
        // Each upload starts with no dirty pages left from the one before (or from making the file).
        ::sync();
        auto fd = cache_fd(large);
        up_memory = peak_rss_during([&] {
          auto t0 = Clock::now();
          if (!d.upload(large_path, "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
          b.push_back(seconds_since(t0));
        });
        ::close(static_cast<int>(fd->fd));
        ::sync();
        auto t0 = Clock::now();
        // A new name each round: rclone skips a copy whose target already matches.
        const std::string target = "bench:big/large-rclone-" + std::to_string(round) + ".bin";
        if (rclone({"copyto", large.string(), target}) != 0) throw std::runtime_error("rclone upload failed");
        r.push_back(seconds_since(t0));
        ::sync();
        t0 = Clock::now();
        if (run({"curl", "-s", "-f", "-o", "/dev/null", "-u", credentials, "-T", large.string(), share + "/big/large-curl.bin"}) != 0)
          throw std::runtime_error("curl upload failed");
        c.push_back(seconds_since(t0));
      }
      rows.push_back({"upload 512 MB", median(b), median(r), median(c), static_cast<double>(kLarge)});
    }
    MemoryPeak down_memory;
    {
      std::vector<char> buffer(kPiece);
      std::vector<double> b, r, c;
      const fs::path copy = work / "large-rclone-copy.bin";
      for (int round = 0; round < kTransferRounds; ++round) {
        down_memory = peak_rss_during([&] {
          auto t0 = Clock::now();
          for (int64_t offset = 0; offset < kLarge; offset += kPiece) {
            int got = 0;
            d.download(large_path, "", buffer.data(), offset, std::min<int64_t>(kPiece, kLarge - offset), kLarge, got);
            if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
          }
          b.push_back(seconds_since(t0));
          d.close(large_path);
        });
        auto t0 = Clock::now();
        if (rclone({"copyto", "bench:big/large-backend.bin", copy.string()}) != 0) throw std::runtime_error("rclone download failed");
        r.push_back(seconds_since(t0));
        fs::remove(copy);
        t0 = Clock::now();
        if (run({"curl", "-s", "-f", "-o", "/dev/null", "-u", credentials, share + "/big/large-backend.bin"}) != 0)
          throw std::runtime_error("curl download failed");
        c.push_back(seconds_since(t0));
      }
      rows.push_back({"download 512 MB", median(b), median(r), median(c), static_cast<double>(kLarge)});
    }

    std::printf("WebDAV backend against Apache mod_dav at %s (times in seconds; ratio > 1: the backend is faster)\n",
                share.c_str());
    print_rows(rows, "rclone");
    std::printf("engine memory: upload peak %.1f MB (+%.1f MB over its start), download peak %.1f MB (+%.1f MB)\n",
                static_cast<double>(up_memory.peak) / 1e6, static_cast<double>(up_memory.peak - up_memory.start) / 1e6,
                static_cast<double>(down_memory.peak) / 1e6,
                static_cast<double>(down_memory.peak - down_memory.start) / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "webdav_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
