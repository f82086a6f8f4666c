// dropbox_bench [work folder]
//
// The Dropbox backend against the Dropbox test fake, side by side in the same run with curl
// sending the same requests to the same fake:
//   - uploading a 512 MiB file (an upload session: start, appends of 50,000,000 bytes, finish;
//     curl sends each piece from a file of its own, cut before the clock starts),
//   - downloading it again (the backend in the message server's 640,000-byte pieces, curl in
//     one request; medians of three rounds),
// and the engine's peak memory (resident set) while it uploads and downloads a 64 MiB and the
// 512 MiB file: a streamed transfer stays flat in the file's size. The fake runs in this process
// (its memory counts too) and writes what it receives to the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "clouddrive/DropboxConnection.h"
#include "connection/clock.h"
#include "fmfs/clouddrive/dropbox_fake.h"

namespace {

using namespace fmbench;
using fmtest::DropboxFake;
using json = nlohmann::json;

constexpr int64_t kLarge = 512LL * 1024 * 1024;
constexpr int64_t kSmall = 64LL * 1024 * 1024;
constexpr int64_t kPiece = 640000;
constexpr int kDownloadRounds = 3;
constexpr int64_t kChunk = static_cast<int64_t>(fm::DropboxConnection::kSessionChunk);

void no_sleep(std::chrono::milliseconds) {}

// Copies `length` bytes of `from` at `offset` into a new file `to`.
void cut(const fs::path& from, int64_t offset, int64_t length, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  in.seekg(offset);
  std::vector<char> buffer(1 << 20);
  while (length > 0) {
    const auto n = static_cast<std::streamsize>(std::min<int64_t>(length, static_cast<int64_t>(buffer.size())));
    in.read(buffer.data(), n);
    out.write(buffer.data(), n);
    length -= n;
  }
  if (!in || !out) throw std::runtime_error("cannot cut " + from.string());
}

struct Timed {
  double seconds = 0;
  MemoryPeak memory;
};

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "dropbox-bench");
  const fs::path& work = work_folder.path();
  int status = 0;
  try {
    const fs::path ca = work / "test-ca";
    if (run({std::string(FM_SOURCE_DIR) + "/tests/peers/make-test-ca", ca.string()}) != 0)
      throw std::runtime_error("no test CA");
    ::setenv("FM_TEST_CA_DIR", ca.c_str(), 1);
    ::setenv("FM_TEST_HOME", work.c_str(), 1);  // the fake keeps what it receives there
    DropboxFake fake;
    ::setenv("FERRYMOUNT_TLS_CA_BUNDLE", (ca / "ca.pem").c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_DROPBOX_API", fake.api_base().c_str(), 1);
    ::setenv("FERRYMOUNT_SERVICE_DROPBOX_CONTENT", fake.content_base().c_str(), 1);
    ::setenv("FERRYMOUNT_OAUTH_DROPBOX_CLIENT_ID", DropboxFake::kClientId, 1);
    ::setenv("FERRYMOUNT_OAUTH_DROPBOX_CLIENT_SECRET", DropboxFake::kClientSecret, 1);
    fm::clock::set_sleep_for_testing(&no_sleep);

    // The drive as the command line starts it: the refresh token answered on standard input.
    fm::DropboxConnection d;
    d.options = {{"id", "DROPBOXBENCH"}, {"type", "dropbox"}, {"host", "dropbox-bench"}, {"username", "bench"}};
    {
      int answer[2];
      if (::pipe(answer) != 0) throw std::runtime_error("no pipe");
      const std::string line = std::string(DropboxFake::kRefreshToken) + "\n";
      if (::write(answer[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot answer the refresh token");
      ::close(answer[1]);
      ::dup2(answer[0], 0);
      ::close(answer[0]);
    }
    d.finish_setup();
    d.ensure_authorization();
    if (d.authorized != 1 || !d.check_connection().ok()) throw std::runtime_error("the drive did not connect");
    const std::string bearer = "Authorization: Bearer " + d.access_token;
    const std::string path_root = "Dropbox-API-Path-Root: " + fm::DropboxConnection::path_root_header(d.root_namespace_id);
    auto curl = [&](const std::string& route, const json& arg, const std::string& upload, const std::string& out) {
      std::vector<std::string> args = {"curl", "-s", "-o", out, "-w", "%{http_code}", "--cacert", (ca / "ca.pem").string(), "-X", "POST",
                                       "-H", bearer, "-H", path_root, "-H", "Expect:"};
      if (!arg.is_null()) args.insert(args.end(), {"-H", "Dropbox-API-Arg: " + arg.dump(-1, ' ', true)});
      if (route.rfind("/2/files/upload", 0) == 0) args.insert(args.end(), {"-H", "Content-Type: application/octet-stream"});
      if (!upload.empty()) {
        args.insert(args.end(), {"-H", "Transfer-Encoding: chunked", "-T", upload});
      } else {
        args.insert(args.end(), {"--data-binary", ""});  // an empty body, as the backend sends it
        if (route == "/2/files/download") args.insert(args.end(), {"-H", "Content-Type:"});
      }
      args.push_back(fake.content_base() + route);
      const fs::path code = work / "status.txt";
      if (run(args, {}, code.string()) != 0 || read_text(code) != "200") {
        throw std::runtime_error("curl " + route + " failed: " + read_text(code) + " " +
                                 (out == "/dev/null" ? std::string() : read_text(out)));
      }
    };

    auto upload = [&](const fs::path& file, const std::string& path) {
      Timed t;
      auto fd = cache_fd(file);
      t.memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        if (!d.upload(path, "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
        t.seconds = seconds_since(t0);
      });
      ::close(static_cast<int>(fd->fd));
      return t;
    };
    auto download = [&](const std::string& path, int64_t size) {
      Timed t;
      const auto stored = fake.file(path);
      if (!stored) throw std::runtime_error("nothing stored at " + path);
      std::vector<char> buffer(kPiece);
      t.memory = peak_rss_during([&] {
        auto t0 = Clock::now();
        for (int64_t offset = 0; offset < size; offset += kPiece) {
          int got = 0;
          d.download(path, stored->id, buffer.data(), offset, std::min<int64_t>(kPiece, size - offset), size, got);
          if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
        }
        t.seconds = seconds_since(t0);
        d.close(path);
      });
      return t;
    };

    const fs::path small = work / "small.bin";
    const fs::path large = work / "large.bin";
    make_file(small, kSmall);
    make_file(large, kLarge);
    const Timed small_up = upload(small, "/bench/small.bin");
    const Timed small_down = download("/bench/small.bin", kSmall);
    const Timed large_up = upload(large, "/bench/large.bin");
    // Downloads vary most on a shared machine: medians of three rounds, backend and curl in turn.
    std::vector<double> backend_down, curl_down_rounds;
    Timed large_down;

    // curl: the same session, one request per piece.
    std::vector<fs::path> pieces;
    for (int64_t offset = 0; offset < kLarge; offset += kChunk) {
      pieces.push_back(work / ("piece-" + std::to_string(pieces.size())));
      cut(large, offset, std::min(kChunk, kLarge - offset), pieces.back());
    }
    const fs::path reply = work / "reply.json";
    auto t0 = Clock::now();
    curl("/2/files/upload_session/start", json(), pieces[0].string(), reply.string());
    const std::string session = json::parse(read_text(reply)).at("session_id");
    int64_t offset = kChunk;
    for (size_t i = 1; i < pieces.size(); ++i) {
      curl("/2/files/upload_session/append", json{{"offset", offset}, {"session_id", session}}, pieces[i].string(),
           "/dev/null");
      offset += static_cast<int64_t>(fs::file_size(pieces[i]));
    }
    curl("/2/files/upload_session/finish",
         json{{"commit", {{"mode", "overwrite"}, {"path", "/bench/large-curl.bin"}}},
              {"cursor", {{"offset", offset}, {"session_id", session}}}},
         "", "/dev/null");
    const double curl_up = seconds_since(t0);
    for (const auto& p : pieces) fs::remove(p);
    if (fake.file("/bench/large-curl.bin")->sha1 != fake.file("/bench/large.bin")->sha1)
      throw std::runtime_error("curl and the backend stored different files");

    for (int round = 0; round < kDownloadRounds; ++round) {
      large_down = download("/bench/large.bin", kLarge);
      backend_down.push_back(large_down.seconds);
      t0 = Clock::now();
      curl("/2/files/download", json{{"path", "/bench/large.bin"}}, "", "/dev/null");
      curl_down_rounds.push_back(seconds_since(t0));
    }

    std::printf("Dropbox backend against the Dropbox test fake at %s (times in seconds; ratio > 1: the backend is faster)\n",
                fake.content_base().c_str());
    std::printf("%-22s %10s %10s %14s %12s %12s\n", "", "backend", "curl", "curl/backend", "backend MB/s", "curl MB/s");
    auto row = [](const char* what, double backend, double c) {
      std::printf("%-22s %10.2f %10.2f %14.2f %12.0f %12.0f\n", what, backend, c, c / backend, kLarge / backend / 1e6,
                  kLarge / c / 1e6);
    };
    row("upload 512 MiB", large_up.seconds, curl_up);
    row("download 512 MiB", median(backend_down), median(curl_down_rounds));
    auto memory = [](const char* what, const Timed& t) {
      std::printf("memory %-18s peak %7.1f MB (+%.1f MB over its start)\n", what, t.memory.peak / 1e6,
                  (t.memory.peak - t.memory.start) / 1e6);
    };
    memory("upload 64 MiB", small_up);
    memory("upload 512 MiB", large_up);
    memory("download 64 MiB", small_down);
    memory("download 512 MiB", large_down);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dropbox_bench: %s\n", e.what());
    status = 1;
  }
  fm::clock::set_sleep_for_testing(nullptr);
  return status;
}
