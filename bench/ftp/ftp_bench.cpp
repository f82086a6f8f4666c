// ftp_bench [work folder]
//
// The FTP backend against the plain FTP test peer (tests/peers/ftp.peer, pyftpdlib), side by
// side in the same run with Python's ftplib and with curl on the same server:
//   - listing a folder of 2,000 files (MLSD),
//   - uploading a 64,000,000-byte file,
//   - downloading it again (the backend in the message server's 640,000-byte pieces),
// and the engine's peak memory (resident set) while it uploads and downloads. Listing times are
// medians of three rounds, transfers one round. The server is started and stopped here, its
// files in the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fileprotocol/FTPConnection.h"

namespace {

using namespace fmbench;

constexpr int kFiles = 2000;
constexpr int64_t kLarge = 64000000;
constexpr int64_t kPiece = 640000;
constexpr int kListRounds = 3;
// The peer's fixed account.
constexpr char kUser[] = "fmuser";
constexpr char kPassword[] = "fmpass";

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "ftp-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<Peer> peer = start_peer("ftp_bench", "ftp", work / "peers");
  if (!peer) return 1;
  const std::string address = peer->url().substr(std::string("http://").size());
  const std::string port = address.substr(address.find(':') + 1);
  const std::string base = "ftp://" + address;
  const std::string login = std::string(kUser) + ":" + kPassword;
  // Puts the Python interpreter, the client script, host, port, user and password in front of the
  // given command words, so each call names only the action and its arguments.
  auto ftplib = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", FM_FTPLIB_CLIENT, "127.0.0.1", port, kUser, kPassword});
    return run(args);
  };
  int status = 0;
  try {
    // The drive as the command line starts it: the password answered on standard input.
    fm::FTPConnection d;
    d.options = {{"id", "FTPBENCH"}, {"type", "ftp"},       {"host", "127.0.0.1"},
                 {"port", port},     {"username", kUser}, {"authMethods", "ENC_NONE"}};
    {
      // The password line sits in a pipe before setup starts, and the pipe becomes file descriptor
      // 0, so the drive's read of standard input finds it at once; closing the write end first
      // means any second read sees end of file instead of waiting.
      int answer[2];
      if (::pipe(answer) != 0) throw std::runtime_error("no pipe");
      const std::string line = std::string(kPassword) + "\n";
      if (::write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot answer the password");
      ::close(answer[1]);
      ::dup2(answer[0], 0);
      ::close(answer[0]);
    }
    // Setup, then authorization, then a connection check, in this order; the check is the only
    // step whose failure stops the run here.
    d.finish_setup();
    d.ensure_authorization();
    if (!d.check_connection().ok()) throw std::runtime_error("the drive did not connect");

    // The files are written straight into the server's own folder, so they appear under "/list"
    // without any upload; names run from file-100000 to file-101999, all the same length, each 100
    // bytes.
    const fs::path listed_folder = peer->state() / "root" / "list";
    fs::create_directories(listed_folder);
    for (int i = 0; i < kFiles; ++i) make_file(listed_folder / ("file-" + std::to_string(100000 + i) + ".txt"), 100);

    std::vector<Row> rows;
    {
      std::vector<double> b, p, c;
      size_t listed = 0;
      for (int round = 0; round < kListRounds; ++round) {
        std::vector<fm::RepoObject> out;
        auto t0 = Clock::now();
        d.listdir("/list", "", out);
        b.push_back(seconds_since(t0));
        // Only the last round's count is kept, and it is checked once after the rounds.
        listed = out.size();

        t0 = Clock::now();
        if (ftplib({"list", "list"}) != 0) throw std::runtime_error("ftplib listing failed");
        p.push_back(seconds_since(t0));

        t0 = Clock::now();
        if (run({"curl", "-s", "-f", "--user", login, "-X", "MLSD", base + "/list/"}) != 0)
          throw std::runtime_error("curl listing failed");
        c.push_back(seconds_since(t0));
      }
      // A short listing only warns; the row is still reported.
      if (listed != static_cast<size_t>(kFiles)) std::fprintf(stderr, "ftp_bench: listed %zu of %d\n", listed, kFiles);
      // The last field carries the byte count for transfers; a listing has none.
      rows.push_back({"list 2,000 files", median(b), median(p), median(c), 0});
    }

    const fs::path large = work / "large.bin";
    make_file(large, kLarge);
    MemoryPeak up_memory;
    {
      auto fd = cache_fd(large);
      double backend = 0;
      // Only the backend's upload runs inside the memory watch; ftplib and curl run as their own
      // processes, outside this one's resident set.
      up_memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        if (!d.upload("/large-backend.bin", "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
        backend = seconds_since(t0);
      });
      ::close(static_cast<int>(fd->fd));
      auto t0 = Clock::now();
      if (ftplib({"put", large.string(), "large-ftplib.bin"}) != 0) throw std::runtime_error("ftplib upload failed");
      const double p = seconds_since(t0);
      t0 = Clock::now();
      if (run({"curl", "-s", "-f", "--user", login, "-T", large.string(), base + "/large-curl.bin"}) != 0)
        throw std::runtime_error("curl upload failed");
      const double c = seconds_since(t0);
      rows.push_back({"upload 64 MB", backend, p, c, static_cast<double>(kLarge)});
    }
    MemoryPeak down_memory;
    {
      // One piece-sized buffer is reused for every read, so the engine's memory should not grow
      // with the file.
      std::vector<char> buffer(kPiece);
      double backend = 0;
      down_memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        // 64,000,000 / 640,000 = 100 pieces exactly, so every read asks for a full piece; the min
        // only matters if the sizes change.
        for (int64_t offset = 0; offset < kLarge; offset += kPiece) {
          int got = 0;
          d.download("/large-backend.bin", "", buffer.data(), offset, std::min<int64_t>(kPiece, kLarge - offset), kLarge,
                     got);
          // Only a read returning nothing stops the loop; the offset always advances by a whole
          // piece.
          if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
        }
        backend = seconds_since(t0);
        // The close is inside the memory watch but after the time is taken.
        d.close("/large-backend.bin");
      });
      auto t0 = Clock::now();
      // ftplib and curl fetch the file the backend uploaded, so all three read the same bytes.
      if (ftplib({"get", "large-backend.bin"}) != 0) throw std::runtime_error("ftplib download failed");
      const double p = seconds_since(t0);
      t0 = Clock::now();
      if (run({"curl", "-s", "-f", "--user", login, "-o", "/dev/null", base + "/large-backend.bin"}) != 0)
        throw std::runtime_error("curl download failed");
      const double c = seconds_since(t0);
      rows.push_back({"download 64 MB", backend, p, c, static_cast<double>(kLarge)});
    }

    std::printf("FTP backend against pyftpdlib at %s (times in seconds; ratio > 1: the backend is faster)\n",
                base.c_str());
    print_rows(rows, "ftplib");
    // Memory is shown in millions of bytes, the same unit as the file sizes above.
    std::printf("engine memory: upload peak %.1f MB (+%.1f MB over its start), download peak %.1f MB (+%.1f MB)\n",
                static_cast<double>(up_memory.peak) / 1e6, static_cast<double>(up_memory.peak - up_memory.start) / 1e6,
                static_cast<double>(down_memory.peak) / 1e6,
                static_cast<double>(down_memory.peak - down_memory.start) / 1e6);
  } catch (const std::exception& e) {
    // Any failed step ends the run with status 1 and skips the report.
    std::fprintf(stderr, "ftp_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
