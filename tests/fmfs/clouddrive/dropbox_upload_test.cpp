// Dropbox uploads against the Dropbox fake (HTTPS, test CA): files on either side of the
// single-request limit stored byte for byte with the exact request sequence, a session that
// fails or is cancelled half-way, and the single request's names, refusals and cancellation.
// The large files are sparse with random pieces at the start, the end and either side of each
// session chunk boundary, so a byte sent twice, dropped or out of place changes the digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "fmfs/clouddrive/dropbox_test_drive.h"

namespace fm {
namespace {

using fmtest::DropboxFake;
using json = nlohmann::json;

constexpr char kStart[] = "/2/files/upload_session/start";
constexpr char kAppend[] = "/2/files/upload_session/append";
constexpr char kFinish[] = "/2/files/upload_session/finish";
constexpr char kUpload[] = "/2/files/upload";
// Every cache file gets this modification time. kMtimeText must be its UTC text, because the
// stored client_modified is compared with that text.
constexpr int64_t kMtime = 1700000000;
constexpr char kMtimeText[] = "2023-11-14T22:13:20Z";
// Each content request must carry exactly this path-root value, as the first test checks request
// by request.
const std::string kPathRoot = R"({".tag": "namespace_id", "namespace_id": "1001"})";

// A cache file of `size` bytes as the engine hands it to an upload; closes its descriptor.
struct CacheFile {
  // Makes the file sparse with ftruncate, then writes random pieces of up to 4096 bytes at offset
  // 0, on both sides of every session chunk boundary below size, and at the end. For size 2 *
  // kSessionChunk + 1 the marks are 0, chunk - 4096, chunk, 2 * chunk - 4096, 2 * chunk and 2 *
  // chunk - 4095. Where two pieces overlap, the later one overwrites the earlier.
  CacheFile(const std::filesystem::path& path, uint64_t size) : fd(std::make_shared<CacheFD>()) {
    const int d = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(d, 0);
    EXPECT_EQ(::ftruncate(d, static_cast<off_t>(size)), 0);
    std::vector<uint64_t> marks = {0};
    for (uint64_t b = DropboxConnection::kSessionChunk; b < size; b += DropboxConnection::kSessionChunk) {
      marks.push_back(b - 4096);
      marks.push_back(b);
    }
    if (size > 4096) marks.push_back(size - 4096);
    uint32_t seed = 1;
    for (uint64_t at : marks) {
      // The piece is cut at end of file, so size 0 writes nothing. Each piece gets its own seed,
      // so two swapped pieces change the digest.
      const std::string piece = fmtest::random_bytes(std::min<uint64_t>(4096, size - at), seed++);
      EXPECT_EQ(::pwrite(d, piece.data(), piece.size(), static_cast<off_t>(at)), static_cast<ssize_t>(piece.size()));
    }
    fd->fd = d;
    fd->size = size;
    fd->mtime = kMtime;
    fd->path = path.string();
    // The digest covers the whole file, holes included, and is taken after every piece is written;
    // tests compare it with the digest the fake stores.
    sha1 = sha1_of_file(d, 0, size);
  }
  ~CacheFile() { ::close(static_cast<int>(fd->fd)); }
  std::shared_ptr<CacheFD> fd;
  std::string sha1;
};

class DropboxUploadTest : public ::testing::Test {
 protected:
  // One fake serves the whole suite, so its request log and content hook carry over between tests
  // unless they are reset.
  static void SetUpTestSuite() {
    fake_ = new DropboxFake();
    fmtest::route_dropbox_to(*fake_);
  }
  static void TearDownTestSuite() {
    clock::set_sleep_for_testing(nullptr);
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    if (!fmtest::have_session_bus()) GTEST_SKIP() << "no keyring for the drive's refresh token";
    dir_ = std::make_unique<fmtest::TempDir>("dropbox-upload");
    // Drops any content-request hook that a previous test left on the shared fake.
    fake_->on_content_request(nullptr);
  }

  // Each connection must have authorized exactly once. The request log is then cleared, so
  // routes() and requests() show only what the test's own calls send.
  static std::unique_ptr<DropboxConnection> drive(const std::map<std::string, std::string>& extra = {}) {
    auto d = fmtest::dropbox_drive(extra);
    EXPECT_EQ(d->authorized.load(), 1);
    fake_->clear_requests();
    return d;
  }

  std::unique_ptr<fmtest::TempDir> dir_;
  static DropboxFake* fake_;
};

DropboxFake* DropboxUploadTest::fake_ = nullptr;

TEST_F(DropboxUploadTest, FilesOnEitherSideOfTheLimitAreStoredWithTheExactRequests) {
  struct Case {
    uint64_t size;
    std::string remote_root, path, stored;
    std::vector<std::string> routes;
  };
  // Sizes below 50000000 go as one upload request, and 50000000 and above as a session: 120000000
  // needs start, two appends and finish. The third case also checks that remotePath prefixes the
  // stored path and that a leading ~$ is stored as ~!.
  const std::vector<Case> cases = {
      {0, "", "/big/empty.bin", "/big/empty.bin", {kUpload}},
      {49999999, "", "/big/under.bin", "/big/under.bin", {kUpload}},
      {50000000, "/work", "/~$at.bin", "/work/~!at.bin", {kStart, kFinish}},
      {120000000, "", "/big/large.bin", "/big/large.bin", {kStart, kAppend, kAppend, kFinish}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto d = drive({{"remotePath", c.remote_root}});
    CacheFile file(dir_->path() / "cache.bin", c.size);
    std::atomic<bool> cancel{false};
    ConnectionResult r = d->upload(c.path, "id:ignored", "parent", file.fd, &cancel);
    ASSERT_TRUE(r.ok());
    // The returned name is the last component of the requested path, so ~$at.bin rather than the
    // stored ~!at.bin.
    EXPECT_EQ(r.ro.name, c.path.substr(c.path.rfind('/') + 1));
    EXPECT_EQ(r.ro.size, static_cast<int64_t>(c.size));
    // The descriptor's uploading count must be back at zero once upload returns.
    EXPECT_EQ(file.fd->uploading, 0);
    auto stored = fake_->file(c.stored);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size, c.size);
    EXPECT_EQ(stored->sha1, file.sha1);
    EXPECT_EQ(stored->client_modified, kMtimeText);

    const auto requests = fake_->requests();
    // This is an ASSERT because the checks below index requests by the expected count.
    ASSERT_EQ(fake_->routes(), c.routes);
    for (const auto& req : requests) {
      EXPECT_EQ(req.host, "content");
      EXPECT_EQ(req.content_type, "application/octet-stream");
      EXPECT_EQ(req.path_root, kPathRoot);
      EXPECT_EQ(req.status, 200);
    }
    // Keys are in alphabetical order and the mode is overwrite; both the single request and the
    // session's finish carry this commit.
    const std::string commit =
        R"({"client_modified":")" + std::string(kMtimeText) + R"(","mode":"overwrite","path":")" + c.stored + R"("})";
    if (c.routes.size() == 1) {
      EXPECT_EQ(requests[0].arg, commit);
      EXPECT_EQ(requests[0].content_length, std::to_string(c.size));
      EXPECT_EQ(requests[0].received, c.size);
      continue;
    }
    // The fake makes the session id, so it is read back from the finish and then required in every
    // append.
    const json finish = json::parse(requests.back().arg);
    const std::string session = finish.at("cursor").at("session_id");
    EXPECT_EQ(requests.back().arg, R"({"commit":)" + commit + R"(,"cursor":{"offset":)" + std::to_string(c.size) +
                                       R"(,"session_id":")" + session + R"("}})");
    EXPECT_EQ(requests.back().received, 0u);
    EXPECT_TRUE(requests[0].arg.empty());
    uint64_t offset = 0;
    // Every request but the finish carries data, and offset sums what has been received so far.
    // For 120000000 bytes the data requests start at 0, kSessionChunk and 2 * kSessionChunk, and
    // the last one carries the remainder.
    for (size_t i = 0; i + 1 < requests.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(requests[i].arg, R"({"offset":)" + std::to_string(offset) + R"(,"session_id":")" + session + R"("})");
      }
      EXPECT_EQ(requests[i].transfer_encoding, "chunked");
      EXPECT_TRUE(requests[i].content_length.empty());
      EXPECT_EQ(requests[i].received, std::min<uint64_t>(DropboxConnection::kSessionChunk, c.size - offset));
      offset += requests[i].received;
    }
  }
  EXPECT_EQ(fake_->open_sessions(), 0);
}

TEST_F(DropboxUploadTest, FailedAppendLeavesThePreviousVersion) {
  auto d = drive();
  fake_->put_file("/keep.bin", "the version before");
  const auto before = fake_->file("/keep.bin");
  // 2 * kSessionChunk + 1 bytes need start, two appends and finish. The fake answers the second
  // append with 500, so upload stops before finish and the old contents stay.
  fake_->fail_append(2);
  CacheFile file(dir_->path() / "cache.bin", 2 * DropboxConnection::kSessionChunk + 1);
  std::atomic<bool> cancel{false};
  ConnectionResult r = d->upload("/keep.bin", "", "", file.fd, &cancel);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.kind, result_kind::failure);
  EXPECT_EQ(fake_->routes(), (std::vector<std::string>{kStart, kAppend, kAppend}));  // no finish
  EXPECT_EQ(fake_->requests().back().status, 500);
  const auto after = fake_->file("/keep.bin");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->sha1, before->sha1);
  EXPECT_EQ(fake_->contents("/keep.bin"), "the version before");
  EXPECT_EQ(file.fd->uploading, 0);
}

TEST_F(DropboxUploadTest, CancelDuringTheSecondSessionRequestSendsNoFinish) {
  auto d = drive();
  std::atomic<bool> cancel{false};
  // The hook fires as the append arrives, so the flag is set while the second session request is
  // under way.
  fake_->on_content_request([&](const std::string& route) {
    if (route == kAppend) cancel = true;
  });
  CacheFile file(dir_->path() / "cache.bin", DropboxConnection::kSessionChunk + 1);
  ConnectionResult r = d->upload("/cancelled.bin", "", "", file.fd, &cancel);
  // The hook captures the local cancel flag by reference, so it is removed before that flag goes
  // out of scope.
  fake_->on_content_request(nullptr);
  EXPECT_EQ(r.kind, result_kind::cancelled);
  EXPECT_EQ(fake_->routes(), (std::vector<std::string>{kStart, kAppend}));
  EXPECT_FALSE(fake_->file("/cancelled.bin").has_value());
}

TEST_F(DropboxUploadTest, SingleRequestNamesRefusalsAndCancellation) {
  auto d = drive();
  struct Named {
    std::string path, stored;
  };
  // A leading ~$ is stored as ~! and a doubled slash collapses. 5000 bytes go as one request, and
  // a null cancel pointer is accepted.
  for (const Named& n : std::vector<Named>{{"/~$Book1.xlsx", "/~!Book1.xlsx"}, {"/a//b.txt", "/a/b.txt"}}) {
    CacheFile file(dir_->path() / "small.bin", 5000);
    ConnectionResult r = d->upload(n.path, "", "", file.fd, nullptr);
    ASSERT_TRUE(r.ok()) << n.path;
    ASSERT_TRUE(fake_->file(n.stored).has_value()) << n.path;
    EXPECT_EQ(fake_->file(n.stored)->sha1, file.sha1);
  }
  std::vector<RepoObject> listed;
  ASSERT_TRUE(d->listdir("/", "", listed).ok());
  // The listing maps the stored ~!Book1.xlsx back to the requested name, and shows it exactly
  // once.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const RepoObject& o) { return o.name == "~$Book1.xlsx"; }), 1);

  CacheFile file(dir_->path() / "small.bin", 5000);
  fake_->override_reply(kUpload, 409, R"({"error_summary":"path/conflict/file/..","error":{".tag":"path"}})");
  EXPECT_EQ(d->upload("/conflict.bin", "", "", file.fd, nullptr).kind, result_kind::failure);
  // A 200 reply whose metadata has an id but no name does not count as success.
  fake_->override_reply(kUpload, 200, R"({"id":"id:1"})");
  EXPECT_FALSE(d->upload("/nameless.bin", "", "", file.fd, nullptr).ok());
  // The flag is already set before the call, so upload returns cancelled and stores nothing.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(d->upload("/cancelled.bin", "", "", file.fd, &cancel).kind, result_kind::cancelled);
  EXPECT_FALSE(fake_->file("/cancelled.bin").has_value());
  {
    // A service that cannot be reached: a failure, never the item.
    fmtest::ScopedEnv env;
    env.set("FERRYMOUNT_SERVICE_DROPBOX_CONTENT", "https://127.0.0.1:9");
    EXPECT_EQ(d->upload("/unreachable.bin", "", "", file.fd, nullptr).kind, result_kind::failure);
  }
  // The same cache file, uploaded again after all that, goes whole.
  ConnectionResult again = d->upload("/again.bin", "", "", file.fd, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fake_->file("/again.bin")->sha1, file.sha1);
}

}  // namespace
}  // namespace fm
