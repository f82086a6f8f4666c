// s3_bench [work folder]
//
// The S3 backend against one s3rver, side by side in the same run with the command line client
// (awscli) and with curl sending single plain requests:
//   - listing a folder of 10,000 objects (every page),
//   - uploading a 240,000,000-byte file (one PUT for the backend and curl),
//   - uploading a 1,000,000,000-byte file (a multipart upload of four 250,000,000-byte parts;
//     curl sends the same requests one by one, since the peer's cost of joining the parts
//     belongs to every multipart client),
//   - downloading it again (the backend in the message server's 640,000-byte pieces),
// and the engine's peak memory (resident set) while it uploads 300,000,000 and 1,000,000,000
// bytes. Times are medians of a few rounds for listings, one round for the transfers.
// The peer is started and stopped here (tests/peers/peerctl), its data in the work folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <easylogging++.h>

#include "engine/PromptAnswers.h"
#include "objectstore/S3Connection.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 10000;
constexpr int64_t kLarge = 1000000000;
constexpr int64_t kMedium = 300000000;
constexpr int64_t kSingle = 240000000;
constexpr int64_t kPart = 250000000;
constexpr int kListRounds = 3;
constexpr char kBucket[] = "bench";
constexpr char kKey[] = "S3RVER";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a program with an argument vector (no shell); stdout to `out_file` (or /dev/null).
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        const std::string& out_file = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resident memory of this process in bytes.
int64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

int64_t start_rss = 0;  // resident memory when the last measurement began

// Highest resident memory seen while `work` runs, above the level before it.
int64_t peak_rss_during(const std::function<void()>& work) {
  const int64_t base = rss_bytes();
  start_rss = base;
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{base};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, rss_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return peak - base;
}

void make_file(const fs::path& p, int64_t size) {
  std::string block(1 << 20, '\0');
  std::mt19937 gen(42);
  for (auto& c : block) c = static_cast<char>(gen());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size()))
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
}

// The text of the first <tag>...</tag> (or "Tag: value" header line) in a reply.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t at = text.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return text.substr(at, text.find(close, at) - at);
}

std::shared_ptr<fm::CacheFD> cache_fd(const fs::path& p) {
  auto fd = std::make_shared<fm::CacheFD>();
  fd->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd->fd < 0) throw std::runtime_error("cannot open " + p.string());
  fd->size = fs::file_size(p);
  fd->done_writing = 1;
  return fd;
}

struct Row {
  std::string what;
  double backend, awscli, curl;  // seconds
  double bytes;                  // for transfer rows, else 0
};

}  // namespace

int main(int argc, char** argv) {
  // One log line per request would measure the terminal, not the transfers.
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("s3-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path peers = work / "peers";
  const std::string peerctl = std::string(FM_SOURCE_DIR) + "/tests/peers/peerctl";
  const std::vector<std::string> peer_env = {"FM_PEER_DIR=" + peers.string(), std::string("FM_SOURCE_DIR=") + FM_SOURCE_DIR};
  if (run({peerctl, "start", "s3rver"}, peer_env) != 0 || !fs::exists(peers / "s3rver.port")) {
    std::fprintf(stderr, "s3_bench: s3rver could not be started (scripts/bootstrap installs it)\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + read_text(peers / "s3rver.port").substr(0, read_text(peers / "s3rver.port").find('\n'));
  const std::vector<std::string> aws_env = {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                                            "AWS_DEFAULT_REGION=us-east-1", "AWS_CONFIG_FILE=/dev/null"};
  auto aws = [&](std::vector<std::string> args, const std::string& out = "/dev/null") {
    args.insert(args.begin(), {"aws", "--endpoint-url", url});
    return run(args, aws_env, out);
  };
  const std::string bucket_path = std::string("/").append(kBucket);
  int status = 0;
  try {
    if (aws({"s3", "mb", std::string("s3://") + kBucket}) != 0) throw std::runtime_error("no bucket");

    // The drive: temporary credentials answered once through the drive's queue.
    fm::S3Connection s3;
    s3.options = {{"id", "S3BENCH"}, {"type", "s3"}, {"host", url + "/"}, {"username", kKey},
                  {"boldsync", "1"}, {"requireMFA", "true"}};
    fm::prompt_answers::open("S3BENCH");
    for (int i = 0; i < 100; ++i) fm::prompt_answers::push("S3BENCH", "S3RVER|S3RVER|");
    s3.finish_setup();
    s3.ensure_authorization();

    // 10,000 small objects under many/, put by the backend from a few threads.
    const fs::path small = work / "small.txt";
    std::ofstream(small) << "small object";
    {
      std::vector<std::thread> threads;
      std::atomic<int> next{0};
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
          for (int i; (i = next++) < kObjects;) {
            auto fd = cache_fd(small);
            s3.upload(bucket_path + "/many/object-" + std::to_string(100000 + i) + ".txt", "", "", fd, nullptr);
            ::close(static_cast<int>(fd->fd));
          }
        });
      for (auto& t : threads) t.join();
    }

    std::vector<Row> rows;
    {
      std::vector<double> b, a, c;
      size_t listed = 0;
      for (int round = 0; round < kListRounds; ++round) {
        std::vector<fm::RepoObject> out;
        auto t0 = Clock::now();
        s3.listdir(bucket_path + "/many", "", out);
        b.push_back(seconds_since(t0));
        listed = out.size();

        t0 = Clock::now();
        aws({"s3api", "list-objects", "--bucket", kBucket, "--prefix", "many/", "--delimiter", "/", "--output", "json"});
        a.push_back(seconds_since(t0));

        // curl: one plain request per page, each page's NextMarker read from its body.
        t0 = Clock::now();
        std::string marker;
        for (;;) {
          const fs::path page = work / "page.xml";
          std::string q = url + "/" + kBucket + "?delimiter=/&prefix=many/";
          if (!marker.empty()) q += "&marker=" + marker;
          run({"curl", "-s", "-o", page.string(), q});
          std::string body = read_text(page);
          if (body.find("<IsTruncated>true</IsTruncated>") == std::string::npos) break;
          size_t at = body.find("<NextMarker>");
          if (at == std::string::npos) break;
          at += std::strlen("<NextMarker>");
          marker = body.substr(at, body.find('<', at) - at);
        }
        c.push_back(seconds_since(t0));
      }
      if (listed != static_cast<size_t>(kObjects)) std::fprintf(stderr, "s3_bench: listed %zu of %d\n", listed, kObjects);
      rows.push_back({"list 10,000 objects", median(b), median(a), median(c), 0});
    }

    {
      const fs::path single = work / "single.bin";
      make_file(single, kSingle);
      auto fd = cache_fd(single);
      auto t0 = Clock::now();
      if (!s3.upload(bucket_path + "/single-backend.bin", "", "", fd, nullptr).ok())
        throw std::runtime_error("backend upload failed");
      double backend = seconds_since(t0);
      ::close(static_cast<int>(fd->fd));
      t0 = Clock::now();
      aws({"s3", "cp", "--quiet", single.string(), std::string("s3://") + kBucket + "/single-aws.bin"});
      double a = seconds_since(t0);
      t0 = Clock::now();
      run({"curl", "-s", "-o", "/dev/null", "-T", single.string(), url + "/" + kBucket + "/single-curl.bin"});
      double c = seconds_since(t0);
      rows.push_back({"upload 240 MB", backend, a, c, static_cast<double>(kSingle)});
      fs::remove(single);
    }

    const fs::path large = work / "large.bin";
    make_file(large, kLarge);
    // curl's parts as files of their own (curl uploads whole files).
    std::vector<fs::path> part_files;
    {
      std::ifstream in(large, std::ios::binary);
      std::vector<char> buf(1 << 20);
      for (int64_t at = 0; at < kLarge; at += kPart) {
        part_files.push_back(work / ("part" + std::to_string(part_files.size() + 1)));
        std::ofstream out(part_files.back(), std::ios::binary | std::ios::trunc);
        for (int64_t left = std::min(kPart, kLarge - at); left > 0; left -= static_cast<int64_t>(buf.size())) {
          in.read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(left, buf.size())));
          out.write(buf.data(), in.gcount());
        }
      }
    }
    const std::string large_path = bucket_path + "/large-backend.bin";
    int64_t peak_large = 0;
    {
      auto fd = cache_fd(large);
      auto t0 = Clock::now();
      double backend = 0;
      peak_large = peak_rss_during([&] {
        if (!s3.upload(large_path, "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
        backend = seconds_since(t0);
      });
      ::close(static_cast<int>(fd->fd));
      t0 = Clock::now();
      aws({"s3", "cp", "--quiet", large.string(), std::string("s3://") + kBucket + "/large-aws.bin"});
      double a = seconds_since(t0);
      t0 = Clock::now();
      const std::string object = url + "/" + kBucket + "/large-curl.bin";
      const fs::path reply = work / "reply.txt";
      run({"curl", "-s", "-X", "POST", object + "?uploads"}, {}, reply.string());
      const std::string upload_id = between(read_text(reply), "<UploadId>", "</UploadId>");
      std::string complete = "<CompleteMultipartUpload>";
      for (size_t i = 0; i < part_files.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        run({"curl", "-s", "-o", "/dev/null", "-D", "-", "-T", part_files[i].string(),
             object + "?partNumber=" + n + "&uploadId=" + upload_id}, {}, reply.string());
        std::string headers = read_text(reply);
        for (auto& ch : headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        complete += "<Part><PartNumber>" + n + "</PartNumber><ETag>" + between(headers, "etag: ", "\r") + "</ETag></Part>";
      }
      complete += "</CompleteMultipartUpload>";
      std::ofstream(work / "complete.xml") << complete;
      run({"curl", "-s", "-o", "/dev/null", "-X", "POST", "--data-binary", "@" + (work / "complete.xml").string(),
           object + "?uploadId=" + upload_id});
      double c = seconds_since(t0);
      rows.push_back({"upload 1 GB", backend, a, c, static_cast<double>(kLarge)});
      for (const auto& p : part_files) fs::remove(p);
    }
    {
      std::vector<char> buffer(640000);
      auto t0 = Clock::now();
      for (int64_t offset = 0; offset < kLarge; offset += 640000) {
        int got = 0;
        s3.download(large_path, large_path, buffer.data(), offset, std::min<int64_t>(640000, kLarge - offset), kLarge, got);
        if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
      }
      double backend = seconds_since(t0);
      s3.close(large_path);
      t0 = Clock::now();
      aws({"s3", "cp", "--quiet", std::string("s3://") + kBucket + "/large-backend.bin", "-"});
      double a = seconds_since(t0);
      t0 = Clock::now();
      run({"curl", "-s", "-o", "/dev/null", url + "/" + kBucket + "/large-backend.bin"});
      double c = seconds_since(t0);
      rows.push_back({"download 1 GB", backend, a, c, static_cast<double>(kLarge)});
    }
    int64_t peak_medium = 0;
    const int64_t start_large = start_rss;
    {
      const fs::path medium = work / "medium.bin";
      make_file(medium, kMedium);
      auto fd = cache_fd(medium);
      peak_medium = peak_rss_during([&] { s3.upload(bucket_path + "/medium.bin", "", "", fd, nullptr); });
      ::close(static_cast<int>(fd->fd));
    }

    std::printf("S3 backend against s3rver %s (times in seconds; ratio > 1: the backend is faster)\n", url.c_str());
    std::printf("%-22s %10s %10s %10s %16s %14s\n", "", "backend", "awscli", "curl", "awscli/backend", "curl/backend");
    for (const Row& r : rows) {
      std::printf("%-22s %10.2f %10.2f %10.2f %16.2f %14.2f\n", r.what.c_str(), r.backend, r.awscli, r.curl,
                  r.awscli / r.backend, r.curl / r.backend);
      if (r.bytes > 0)
        std::printf("%-22s %10.0f %10.0f %10.0f   (MB/s)\n", "", r.bytes / r.backend / 1e6,
                    r.bytes / r.awscli / 1e6, r.bytes / r.curl / 1e6);
    }
    std::printf("engine memory while uploading: 300 MB peak %.1f MB (+%.1f MB over its start), "
                "1 GB peak %.1f MB (+%.1f MB)\n",
                static_cast<double>(start_rss + peak_medium) / 1e6, static_cast<double>(peak_medium) / 1e6,
                static_cast<double>(start_large + peak_large) / 1e6, static_cast<double>(peak_large) / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "s3_bench: %s\n", e.what());
    status = 1;
  }
  run({peerctl, "stop", "s3rver"}, peer_env);
  if (argc <= 1) fs::remove_all(work);
  return status;
}
