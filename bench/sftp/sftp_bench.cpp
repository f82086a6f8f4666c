// sftp_bench [work folder]
//
// The SFTP backend against OpenSSH's sshd (tests/peers/sshd.peer), side by side in the same run
// with the `sftp` program in batch mode and with rclone's SFTP backend (when installed), all signing in with the
// same key:
//   - listing a folder of 10,000 files (median of three rounds),
//   - uploading a 512 MB file,
//   - downloading it again (the backend in the message server's 640,000-byte pieces), by the
//     backend also on its own connection alone, without extra connections.
// The peer is started and stopped here, its files in the work folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fileprotocol/SSHConnection.h"

namespace {

using namespace fmbench;

constexpr int kFiles = 10000;
constexpr int64_t kLarge = 512LL * 1000 * 1000;
constexpr int64_t kPiece = 640000;
constexpr int kListRounds = 3;

struct Line {
  std::string what;
  double backend = 0, sftp = 0, rclone = 0;  // seconds
  double bytes = 0;
};

void print_lines(const std::vector<Line>& lines) {
  std::printf("%-22s %10s %10s %10s %14s %16s\n", "", "backend", "sftp", "rclone", "sftp/backend",
              "rclone/backend");
  for (const Line& l : lines) {
    // rclone's column is left empty when it is not installed.
    if (l.rclone > 0) {
      std::printf("%-22s %10.2f %10.2f %10.2f %14.2f %16.2f\n", l.what.c_str(), l.backend, l.sftp, l.rclone,
                  l.sftp / l.backend, l.rclone / l.backend);
    } else {
      std::printf("%-22s %10.2f %10.2f %10s %14.2f %16s\n", l.what.c_str(), l.backend, l.sftp, "-",
                  l.sftp / l.backend, "-");
    }
    if (l.bytes > 0)
      std::printf("%-22s %10.0f %10.0f %10.0f   (MB/s)\n", "", l.bytes / l.backend / 1e6, l.bytes / l.sftp / 1e6,
                  l.rclone > 0 ? l.bytes / l.rclone / 1e6 : 0.0);
  }
}

std::string first_line(const fs::path& p) {
  std::string text = read_text(p);
  return text.substr(0, text.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "sftp-bench");
  const fs::path& work = work_folder.path();
  // The server's user reaches its files below the work folder.
  ::chmod(work.c_str(), 0755);
  fs::create_directories(work / "peers");
  ::chmod((work / "peers").c_str(), 0755);
  const std::unique_ptr<Peer> peer = start_peer("sftp_bench", "sshd", work / "peers");
  if (!peer) return 1;
  const fs::path state = peer->state();
  const std::string user = first_line(state / "user");
  const fs::path key = state / "keys" / "id_plain";
  const fs::path known_hosts = state / "known_hosts";
  const fs::path files = state / "home" / "files";
  const std::string port_text = std::to_string(std::stoi(read_text(work / "peers" / "sshd.port")));

  auto sftp = [&](const std::string& batch) {
    const fs::path batch_file = work / "batch.txt";
    std::ofstream(batch_file) << batch;
    return run({"sftp", "-q", "-b", batch_file.string(), "-i", key.string(), "-o",
                "UserKnownHostsFile=" + known_hosts.string(), "-o", "BatchMode=yes", "-P", port_text,
                user + "@127.0.0.1"});
  };
  const bool have_rclone = installed("rclone");
  // Times rclone's run of the arguments; 0 when it is not installed.
  auto timed_rclone = [&](std::vector<std::string> args, const char* what) {
    if (!have_rclone) return 0.0;
    args.insert(args.begin(), "rclone");
    for (const std::string& flag : {std::string("--sftp-host=127.0.0.1"), "--sftp-port=" + port_text, "--sftp-user=" + user,
                                    "--sftp-key-file=" + key.string(),
                                    "--sftp-known-hosts-file=" + known_hosts.string()}) {
      args.push_back(flag);
    }
    const auto t0 = Clock::now();
    if (run(args, {"RCLONE_CONFIG=/dev/null"}) != 0) throw std::runtime_error(std::string("rclone ") + what + " failed");
    return seconds_since(t0);
  };

  int status = 0;
  try {
    fm::SSHConnection d;
    d.options = {{"id", "SFTPBENCH"}, {"type", "sftp"}, {"host", "127.0.0.1"}, {"port", port_text},
                 {"username", user}, {"remotePath", files.string()}, {"authMethods", "publickey"},
                 {"private_key_file", key.string()}, {"boldsync", "true"}};
    d.finish_setup();
    d.ensure_authorization();
    if (d.authorized != 1) throw std::runtime_error("the drive was not authorized");

    // 10,000 small files, made on the server's disk directly.
    fs::create_directories(files / "list");
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(files / "list" / ("file-" + std::to_string(100000 + i) + ".txt")) << i;
    }
    std::vector<Line> lines;
    {
      std::vector<double> b, s, r;
      size_t listed = 0;
      for (int round = 0; round < kListRounds; ++round) {
        std::vector<fm::RepoObject> out;
        auto t0 = Clock::now();
        if (!d.listdir("/list", "", out).ok()) throw std::runtime_error("backend listing failed");
        b.push_back(seconds_since(t0));
        listed = out.size();
        t0 = Clock::now();
        if (sftp("ls -l " + (files / "list").string() + "\n") != 0) throw std::runtime_error("sftp listing failed");
        s.push_back(seconds_since(t0));
        r.push_back(timed_rclone({"lsl", ":sftp:" + (files / "list").string()}, "listing"));
      }
      if (listed != static_cast<size_t>(kFiles)) std::fprintf(stderr, "sftp_bench: listed %zu of %d\n", listed, kFiles);
      lines.push_back({"list 10,000 files", median(b), median(s), median(r), 0});
    }

    const fs::path large = work / "large.bin";
    make_file(large, kLarge);
    {
      auto fd = cache_fd(large);
      auto t0 = Clock::now();
      if (!d.upload("/large-backend.bin", "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
      const double b = seconds_since(t0);
      ::close(static_cast<int>(fd->fd));
      t0 = Clock::now();
      if (sftp("put " + large.string() + " " + (files / "large-sftp.bin").string() + "\n") != 0)
        throw std::runtime_error("sftp upload failed");
      const double s = seconds_since(t0);
      fs::remove(files / "large-sftp.bin");  // the copies go at once: the disk is shared
      const double r = timed_rclone({"copyto", large.string(), ":sftp:" + (files / "large-rclone.bin").string()}, "upload");
      fs::remove(files / "large-rclone.bin");
      lines.push_back({"upload 512 MB", b, s, r, static_cast<double>(kLarge)});
    }
    {
      // The seconds of the backend's download of the first `size` bytes, as a file of that size.
      auto timed_download = [&](int connections, int64_t size) {
        std::vector<char> buffer(kPiece);
        d.parallel_connections = connections;
        auto t0 = Clock::now();
        for (int64_t offset = 0; offset < size; offset += kPiece) {
          int got = 0;
          d.download("/large-backend.bin", "", buffer.data(), offset, std::min<int64_t>(kPiece, size - offset), size, got);
          if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
        }
        d.close("/large-backend.bin");
        return seconds_since(t0);
      };
      const double b = timed_download(fm::SSHConnection::kParallelConnections, kLarge);
      const double alone = timed_download(0, kLarge);
      const fs::path fetched = work / "fetched.bin";
      auto t0 = Clock::now();
      if (sftp("get " + (files / "large-backend.bin").string() + " " + fetched.string() + "\n") != 0)
        throw std::runtime_error("sftp download failed");
      const double s = seconds_since(t0);
      fs::remove(fetched);
      const double r = timed_rclone({"copyto", ":sftp:" + (files / "large-backend.bin").string(), fetched.string()}, "download");
      fs::remove(fetched);
      fs::remove(files / "large-backend.bin");
      lines.push_back({"download 512 MB", b, s, r, static_cast<double>(kLarge)});
      lines.push_back({"  on one connection", alone, s, r, static_cast<double>(kLarge)});
    }
    d.shutdown();
    std::printf("SFTP backend against OpenSSH sshd on 127.0.0.1:%s (times in seconds; ratio > 1: the backend is faster)\n",
                port_text.c_str());
    print_lines(lines);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
