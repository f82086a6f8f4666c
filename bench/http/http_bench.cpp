// http_bench [work folder]
//
// Download and upload of one large file through the HTTP engine, next to the curl program
// doing the same against the same local nginx, in one run. Reports both throughputs, their
// ratio, and the engine's peak memory after a small and after the large file (a block reader
// and a streamed upload should not grow with the file).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connection/HTTPConnection.h"

namespace {

using namespace fmbench;

constexpr int64_t kLargeFile = 512LL * 1024 * 1024;
constexpr int64_t kSmallFile = 64LL * 1024 * 1024;

// The overrides other than open return default results and do nothing, so only the engine's
// download path and its request machinery are exercised.
class BenchConnection : public fm::HTTPConnection {
 public:
  explicit BenchConnection(std::string base) : base_url(std::move(base)) {
    auth_kind = 9;
    authorized = 1;
  }
  std::string base_url;
  // The full URL is the server base plus the path; the offset is passed through so a download can
  // start mid-file.
  std::shared_ptr<fm::HTTPDownloadHandle> open(const std::string& path, const std::string&, int64_t offset) override {
    return start_download(path, fm::HTTPConnectionRequest(base_url + path, {}), offset);
  }
  fm::ConnectionResult listdir(const std::string&, const std::string&, std::vector<fm::RepoObject>&) override {
    return {};
  }
  fm::ConnectionResult mkdir(const std::string&, const std::string&, int) override { return {}; }
  fm::ConnectionResult upload(const std::string&, const std::string&, const std::string&, std::shared_ptr<fm::CacheFD>,
                              std::atomic<bool>*) override {
    return {};
  }
  fm::ConnectionResult rename(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, bool) override {
    return {};
  }
  fm::ConnectionResult unlink(const std::string&, const std::string&, bool) override { return {}; }
};

// ru_maxrss is the high-water mark since the process started, in kilobytes on Linux, so each
// reading can only stay level or rise and shows growth beyond every earlier peak.
long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Reads the file in the engine's piece size, the last piece shorter; any failed or short read ends
// with false, and close runs only after a full read.
bool engine_download(BenchConnection& conn, const std::string& path, int64_t size) {
  std::vector<char> piece(fm::kDownloadPieceSize);
  for (int64_t offset = 0; offset < size;) {
    int64_t n = std::min<int64_t>(fm::kDownloadPieceSize, size - offset);
    int out = 0;
    auto result = conn.download(path, "", piece.data(), offset, n, size, out);
    if (!result.ok() || out != n) return false;
    offset += n;
  }
  conn.close(path);
  return true;
}

// The upload handle lives on this stack frame and the request holds only its address, so it must
// outlive the _perform call; the file is streamed from the open descriptor, with the declared
// length as the PUT body size.
bool engine_upload(BenchConnection& conn, const fs::path& file, const std::string& path, int64_t size) {
  auto fd = cache_fd(file);
  fm::HTTPUploadHandle upload(path, nullptr);
  upload.source = fd;
  fm::HTTPConnectionRequest request(conn.base_url + path, {});
  request.method = "PUT";
  request.content_type = "application/octet-stream";
  request.content_length = size;
  request.upload_handle = &upload;
  auto response = conn._perform(request, 0, 0);
  ::close(static_cast<int>(fd->fd));
  // The descriptor is closed whatever the outcome; success counts only when the response flag is
  // exactly 1.
  return response.success == 1;
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "http-bench");
  const std::unique_ptr<Peer> nginx = start_peer("http_bench", "nginx", work_folder.path());
  if (!nginx) return 1;
  const std::string base = nginx->url();
  const fs::path www = nginx->state() / "www";
  int status = 0;
  {
    // Both files go straight into the server's web folder, so nginx serves them without an upload.
    make_file(www / "small.bin", kSmallFile);
    make_file(www / "large.bin", kLargeFile);
    BenchConnection conn(base);

    // Warm the page cache and the connection pool.
    run({"curl", "-s", "-o", "/dev/null", base + "/large.bin"});
    // Taken before any engine transfer, so the later readings show what the small download, the
    // large download and the upload added.
    long rss_start = peak_rss_mb();
    bool ok = engine_download(conn, "/small.bin", kSmallFile);
    long rss_small = peak_rss_mb();

    ::sync();  // earlier writes reach the disk first: their writeback slows no one contender
    auto start = Clock::now();
    ok = ok && engine_download(conn, "/large.bin", kLargeFile);
    double engine_down = seconds_since(start);
    long rss_large = peak_rss_mb();

    ::sync();  // as above
    start = Clock::now();
    ok = ok && run({"curl", "-s", "-f", "-o", "/dev/null", base + "/large.bin"}) == 0;
    double curl_down = seconds_since(start);

    ::sync();  // as above
    start = Clock::now();
    ok = ok && engine_upload(conn, www / "large.bin", "/up/engine.bin", kLargeFile);
    double engine_up = seconds_since(start);
    long rss_upload = peak_rss_mb();
    // The engine's upload also counts as failed unless the file nginx stored has the full length;
    // curl's upload gets no such check.
    ok = ok && fs::file_size(www / "up" / "engine.bin") == static_cast<uintmax_t>(kLargeFile);

    ::sync();  // as above
    start = Clock::now();
    ok = ok && run({"curl", "-s", "-f", "-o", "/dev/null", "-T", (www / "large.bin").string(), base + "/up/curl.bin"}) == 0;
    double curl_up = seconds_since(start);

    const double mb = static_cast<double>(kLargeFile) / (1024 * 1024);
    std::printf("file: %.0f MiB on nginx (loopback)\n", mb);
    // The ratio is curl's time over the engine's: curl at 2 s and the engine at 1 s gives 2.00,
    // the engine twice as fast.
    std::printf("download  engine %8.1f MiB/s   curl %8.1f MiB/s   engine/curl %.2f\n", mb / engine_down,
                mb / curl_down, curl_down / engine_down);
    std::printf("upload    engine %8.1f MiB/s   curl %8.1f MiB/s   engine/curl %.2f\n", mb / engine_up, mb / curl_up,
                curl_up / engine_up);
    // kSmallFile >> 20 turns 64 MiB in bytes into 64.
    std::printf("engine peak RSS: %ld MiB at start, %ld MiB after a %lld MiB download, %ld MiB after %lld MiB, "
                "%ld MiB after the upload\n",
                rss_start, rss_small, static_cast<long long>(kSmallFile >> 20), rss_large,
                static_cast<long long>(kLargeFile >> 20), rss_upload);
    // The figures are printed even when a transfer failed; the failure shows only here and in the
    // exit status.
    if (!ok) {
      std::cerr << "http_bench: a transfer failed\n";
      status = 1;
    }
  }
  return status;
}
