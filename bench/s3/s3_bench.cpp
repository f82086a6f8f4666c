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
// bytes. Times are medians of a few rounds, taken in turn, except for the 1 GB upload (one
// round: the peer's joining of the parts is slow).
// The peer is started and stopped here (tests/peers/peerctl), its data in the work folder.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>


#include "bench_support.h"
#include "services/PromptAnswers.h"
#include "objectstore/S3Connection.h"

namespace {

using namespace fmbench;

constexpr int kObjects = 10000;
constexpr int64_t kLarge = 1000000000;
constexpr int64_t kMedium = 300000000;
constexpr int64_t kSingle = 240000000;
constexpr int64_t kPart = 250000000;
constexpr int kListRounds = 3;
// The peer's own pace wanders by some 15% from one transfer to the next: each client sends or
// fetches the same bytes a few times, in turn, and the medians are compared.
constexpr int kTransferRounds = 3;
constexpr char kBucket[] = "bench";
constexpr char kKey[] = "S3RVER";

// The text of the first <tag>...</tag> (or "Tag: value" header line) in a reply.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t at = text.find(open);
  if (at == std::string::npos) return {};
  at += open.size();
  return text.substr(at, text.find(close, at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  quiet_logs();
  const WorkFolder work_folder(argc, argv, "s3-bench");
  const fs::path& work = work_folder.path();
  const std::unique_ptr<Peer> peer = start_peer("s3_bench", "s3rver", work / "peers");
  if (!peer) return 1;
  const std::string url = peer->url();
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

    put_small_objects(s3, bucket_path + "/many", kObjects, work);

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
      std::vector<double> b, a, c;
      for (int round = 0; round < kTransferRounds; ++round) {
        auto fd = cache_fd(single);
        ::sync();  // earlier writes reach the disk first: their writeback slows no one contender
        auto t0 = Clock::now();
        if (!s3.upload(bucket_path + "/single-backend.bin", "", "", fd, nullptr).ok())
          throw std::runtime_error("backend upload failed");
        b.push_back(seconds_since(t0));
        ::close(static_cast<int>(fd->fd));
        ::sync();  // as above
        t0 = Clock::now();
        aws({"s3", "cp", "--quiet", single.string(), std::string("s3://") + kBucket + "/single-aws.bin"});
        a.push_back(seconds_since(t0));
        ::sync();  // as above
        t0 = Clock::now();
        run({"curl", "-s", "-o", "/dev/null", "-T", single.string(), url + "/" + kBucket + "/single-curl.bin"});
        c.push_back(seconds_since(t0));
      }
      rows.push_back({"upload 240 MB", median(b), median(a), median(c), static_cast<double>(kSingle)});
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
    MemoryPeak peak_large;
    {
      auto fd = cache_fd(large);
      ::sync();  // as above
      auto t0 = Clock::now();
      double backend = 0;
      peak_large = peak_rss_during([&] {
        if (!s3.upload(large_path, "", "", fd, nullptr).ok()) throw std::runtime_error("backend upload failed");
        backend = seconds_since(t0);
      });
      ::close(static_cast<int>(fd->fd));
      ::sync();  // as above
      t0 = Clock::now();
      aws({"s3", "cp", "--quiet", large.string(), std::string("s3://") + kBucket + "/large-aws.bin"});
      double a = seconds_since(t0);
      ::sync();  // as above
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
      // One read nobody is timed for: the first read of a fresh object must not fall on whoever
      // happens to go first.
      run({"curl", "-s", "-o", "/dev/null", url + "/" + kBucket + "/large-backend.bin"});
      std::vector<double> b, a, c;
      for (int round = 0; round < kTransferRounds; ++round) {
        ::sync();  // as above
        auto t0 = Clock::now();
        for (int64_t offset = 0; offset < kLarge; offset += 640000) {
          int got = 0;
          s3.download(large_path, large_path, buffer.data(), offset, std::min<int64_t>(640000, kLarge - offset), kLarge,
                      got);
          if (got <= 0) throw std::runtime_error("backend download stopped at " + std::to_string(offset));
        }
        b.push_back(seconds_since(t0));
        s3.close(large_path);
        ::sync();  // as above
        t0 = Clock::now();
        aws({"s3", "cp", "--quiet", std::string("s3://") + kBucket + "/large-backend.bin", "-"});
        a.push_back(seconds_since(t0));
        ::sync();  // as above
        t0 = Clock::now();
        run({"curl", "-s", "-o", "/dev/null", url + "/" + kBucket + "/large-backend.bin"});
        c.push_back(seconds_since(t0));
      }
      rows.push_back({"download 1 GB", median(b), median(a), median(c), static_cast<double>(kLarge)});
    }
    MemoryPeak peak_medium;
    {
      const fs::path medium = work / "medium.bin";
      make_file(medium, kMedium);
      auto fd = cache_fd(medium);
      peak_medium = peak_rss_during([&] { s3.upload(bucket_path + "/medium.bin", "", "", fd, nullptr); });
      ::close(static_cast<int>(fd->fd));
    }

    std::printf("S3 backend against s3rver %s (times in seconds; ratio > 1: the backend is faster)\n", url.c_str());
    print_rows(rows, "awscli");
    std::printf("engine memory while uploading: 300 MB peak %.1f MB (+%.1f MB over its start), "
                "1 GB peak %.1f MB (+%.1f MB)\n",
                static_cast<double>(peak_medium.peak) / 1e6, static_cast<double>(peak_medium.peak - peak_medium.start) / 1e6,
                static_cast<double>(peak_large.peak) / 1e6, static_cast<double>(peak_large.peak - peak_large.start) / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "s3_bench: %s\n", e.what());
    status = 1;
  }
  return status;
}
