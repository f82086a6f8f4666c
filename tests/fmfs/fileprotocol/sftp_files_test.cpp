// File operations of SFTP drives against OpenSSH's sshd, checked with the `sftp` program and
// the server's folder: listings, uploads with progress replies, ranged reads, folders,
// renames, deletions, and a connection that the server drops.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "connection/HTTPConnection.h"
#include "platform/dispatch.h"
#include "platform/message_port.h"
#include "platform/xattr.h"
#include "sftp_peer.h"
#include "support/lookup_cases.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace fmtest::sftp;

// A drive on its own folder below the peer's working folder, signed in with the plain key.
class SftpFiles : public testing::Test {
 protected:
  void SetUp() override {
    install_prompts();
    folder = "t-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
    local = files() / folder;
    fs::remove_all(local);
    fs::create_directories(local);
    chown_to_user(local);
    auto options = drive_options("publickey", "id_plain");
    options["remotePath"] = local.string();
    connection = make_connection(options);
    connection->ensure_authorization();
    ASSERT_EQ(connection->authorized.load(), 1);
  }

  void make_file(const std::string& name, const std::string& data) {
    fmtest::write_file(local / name, data);
    chown_to_user(local / name);
  }
  // Names of the drive's folder as the second client lists them.
  std::set<std::string> client_names(const std::string& sub = "") {
    ClientResult r = second_client("ls -1a " + (local / sub).string() + "\n");
    EXPECT_EQ(r.status, 0) << r.out;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("sftp>", 0) == 0 || line.empty()) continue;
      std::string name = fs::path(line).filename().string();
      if (name != "." && name != "..") names.insert(name);
    }
    return names;
  }
  std::shared_ptr<CacheFD> cache_file(const fs::path& p, const std::string& data) {
    fmtest::write_file(p, data);
    auto fd = std::make_shared<CacheFD>();
    fd->fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    fd->size = data.size();
    fd->mtime = 1600000000;
    fd->path = p.string();
    return fd;
  }

  std::string folder;
  fs::path local;
  std::unique_ptr<SSHConnection> connection;
  fmtest::TempDir cache{"cache"};
};

TEST_F(SftpFiles, ListingShowsLinksAsWhatTheyLeadTo) {
  fs::create_directories(local / "dir" / "inner");
  make_file("file.txt", "12345");
  make_file("dir/inner.txt", "x");
  fs::create_directory_symlink("dir", local / "link-to-dir");
  fs::create_symlink("file.txt", local / "link-to-file");
  fs::create_symlink("missing", local / "dangling");
  fs::permissions(local / "file.txt", fs::perms(0640));

  std::vector<RepoObject> items;
  ASSERT_TRUE(connection->listdir("/", "", items).ok());
  std::set<std::string> names;
  for (const RepoObject& item : items) names.insert(item.name);
  EXPECT_EQ(names, client_names());
  auto find = [&](const std::string& name) {
    return *std::find_if(items.begin(), items.end(), [&](const RepoObject& i) { return i.name == name; });
  };
  EXPECT_EQ(find("dir").isdir, 1);
  EXPECT_EQ(find("dir").size, 0);
  EXPECT_EQ(find("link-to-dir").isdir, 1);
  EXPECT_EQ(find("link-to-file").isdir, 0);
  EXPECT_EQ(find("dangling").isdir, 0);
  EXPECT_EQ(find("file.txt").size, 5);
  EXPECT_EQ(find("file.txt").permissions, 0640);
  EXPECT_GT(find("file.txt").mtime, 0);

  items.clear();
  ASSERT_TRUE(connection->listdir("/dir", "", items).ok());
  EXPECT_EQ(items.size(), 2u);
  // A folder that is not there is told apart from an empty one.
  items.clear();
  EXPECT_EQ(connection->listdir("/no-such", "", items).kind, kFolderUnavailableKind);
  EXPECT_TRUE(items.empty());
}

// One name looked up on its own, as the File Provider host asks for a name it has not listed.
TEST_F(SftpFiles, OneNameIsLookedUpWithoutItsFolder) {
  fs::create_directories(local / "full");
  fs::create_directories(local / "empty");
  for (const char* name : {"file.txt", "abc", "ab.d", "full/in ü.txt"}) make_file(name, "12345");
  fs::create_directory_symlink("full", local / "link-to-full");
  const std::vector<fmtest::LookupCase> cases = {
      {"", "file.txt", true, 0},          // a file
      {"", "full", true, 1},              // a folder with contents
      {"", "empty", true, 1},             // an empty folder
      {"", "link-to-full", true, 1},      // a link, as what it leads to
      {"", "ab", false, 0},               // only a prefix of other names
      {"", "missing", false, 0},          // nothing of that name
      {"/full", "in ü.txt", true, 0},     // below the top
      {"/missing", "x", false, 0},        // in a folder that is not there
  };
  ASSERT_NO_FATAL_FAILURE(fmtest::expect_lookups(*connection, cases, 5));

  // Errors are errors, never "not there": a folder the user may not read, a closed port.
  RepoObject entry;
  bool found = true;
  fs::permissions(local / "full", fs::perms::none);
  EXPECT_FALSE(connection->lookup_item("/full", "", "in ü.txt", entry, found).ok());
  EXPECT_FALSE(found);
  fs::permissions(local / "full", fs::perms(0755));
  auto options = drive_options("publickey", "id_plain");
  options["port"] = std::to_string(fmtest::free_port());
  auto closed = make_connection(options);
  closed->ensure_authorization();
  found = true;
  EXPECT_FALSE(closed->lookup_item("", "", "file.txt", entry, found).ok());
  EXPECT_FALSE(found);
}

// Progress replies received on a local port standing in for the File Provider extension.
struct ReplyCollector {
  explicit ReplyCollector(const std::string& name) {
    local = MessagePort::create_local(name, [this](int32_t id, std::string_view data) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mutex);
      replies.emplace_back(id, std::string(data));
      return std::nullopt;
    });
    local->set_dispatch_queue(DispatchQueue::serial("sftp-progress"));
  }
  ~ReplyCollector() { local->invalidate(); }
  std::vector<std::pair<int32_t, std::string>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return replies;
  }
  std::shared_ptr<MessagePort> local;
  std::mutex mutex;
  std::vector<std::pair<int32_t, std::string>> replies;
};

TEST_F(SftpFiles, UploadsArriveWholeWithProgressAndKeepTheOldFileOnFailure) {
  ReplyCollector collector("fmclient-sftp-test");
  auto port = MessagePort::create_remote("fmclient-sftp-test");
  ASSERT_TRUE(port);
  connection->setClientPort(port);

  const std::string big = fmtest::random_bytes(20 * 1024 * 1024, 7);
  auto fd = cache_file(cache / "big", big);
  ASSERT_EQ(xattr::set(fd->path, kCompletionIdAttribute, "4711"), 0);
  ConnectionResult r = connection->upload("/big.bin", "X__fytemp__", "0", fd, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.name, "big.bin");
  EXPECT_EQ(r.ro.size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(r.ro.mtime, 1600000000);
  // The second client fetches the same bytes; the server kept the time.
  ClientResult got = second_client("get " + (local / "big.bin").string() + " " + (cache / "fetched").string() + "\n");
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(fmtest::read_file(cache / "fetched") == big);
  struct stat st{};
  ASSERT_EQ(::stat((local / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);

  // One reply per 30,000-byte block, under the file's message id, ending at 100 %.
  const size_t blocks = (big.size() + SSHConnection::kUploadBlockSize - 1) / SSHConnection::kUploadBlockSize;
  for (int i = 0; i < 100 && collector.snapshot().size() < blocks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto replies = collector.snapshot();
  EXPECT_EQ(replies.size(), blocks);
  EXPECT_TRUE(std::all_of(replies.begin(), replies.end(), [](auto& p) { return p.first == 4711; }));
  EXPECT_NE(std::find_if(replies.begin(), replies.end(),
                         [](auto& p) { return p.second == progress_reply_text(1, 1); }),
            replies.end());

  // Replacing a file keeps its mode; a cache file that ends before its size fails the upload
  // and leaves the old contents; nothing of either attempt stays behind.
  make_file("old.txt", "old contents");
  fs::permissions(local / "old.txt", fs::perms(0600));
  auto newer = cache_file(cache / "newer", "new contents, longer than before");
  ASSERT_TRUE(connection->upload("/old.txt", "", "", newer, nullptr).ok());
  EXPECT_EQ(fmtest::read_file(local / "old.txt"), "new contents, longer than before");
  EXPECT_EQ(fs::status(local / "old.txt").permissions() & fs::perms::mask, fs::perms(0600));

  auto broken = cache_file(cache / "broken", std::string(70000, 'b'));
  broken->size = 200000;  // the cache file lacks bytes it claims
  EXPECT_FALSE(connection->upload("/old.txt", "", "", broken, nullptr).ok());
  EXPECT_TRUE(fmtest::read_file(local / "old.txt") == "new contents, longer than before");

  auto empty = cache_file(cache / "empty", "");
  r = connection->upload("/empty.txt", "", "", empty, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.ro.size, 0);
  EXPECT_EQ(fs::file_size(local / "empty.txt"), 0u);
  EXPECT_EQ(client_names(), (std::set<std::string>{"big.bin", "old.txt", "empty.txt"}));
  connection->setClientPort(nullptr);
}

TEST_F(SftpFiles, RangedReadsMatchTheFile) {
  const std::string data = fmtest::random_bytes(1000000, 3);
  make_file("data.bin", data);
  struct Range {
    int64_t offset, length;
  };
  // A range that runs past the end is a short read of what is there, as a file read is.
  const Range ranges[] = {{0, 640000}, {640000, 360000}, {123457, 1}, {999000, 5000}, {1000000, 10}};
  for (const Range& range : ranges) {
    std::string buffer(static_cast<size_t>(range.length), '\0');
    int count = -1;
    ConnectionResult r = connection->download("/data.bin", "", buffer.data(), range.offset, range.length,
                                              static_cast<int64_t>(data.size()), count);
    EXPECT_TRUE(r.ok()) << range.offset;
    const int64_t there = std::max<int64_t>(0, std::min<int64_t>(range.length, static_cast<int64_t>(data.size()) - range.offset));
    ASSERT_EQ(count, there) << range.offset;
    EXPECT_TRUE(buffer.substr(0, static_cast<size_t>(count)) == data.substr(static_cast<size_t>(range.offset), static_cast<size_t>(count)));
  }
  connection->close("/data.bin");
  int count = 0;
  char byte = 0;
  EXPECT_FALSE(connection->download("/missing.bin", "", &byte, 0, 1, 1, count).ok());
}

// Reads that follow one another are served from blocks read ahead; jumps, reads back into
// what was read ahead, reads past the end and a session the server drops mid-file must all
// still give the file's own bytes, and never a short piece inside the file.
TEST_F(SftpFiles, ReadsInTurnAndJumpsMatchTheFile) {
  const int64_t size = 7000003;
  const std::string data = fmtest::random_bytes(static_cast<size_t>(size), 5);
  make_file("data.bin", data);
  auto read_matches = [&](int64_t offset, int64_t length) {
    std::string buffer(static_cast<size_t>(length), '\0');
    int count = -1;
    if (!connection->download("/data.bin", "", buffer.data(), offset, length, size, count).ok()) return false;
    const int64_t there = std::max<int64_t>(0, std::min<int64_t>(length, size - offset));
    return count == there &&
           buffer.compare(0, static_cast<size_t>(count), data, static_cast<size_t>(std::min(offset, size)),
                          static_cast<size_t>(count)) == 0;
  };
  // The whole file in the message server's pieces; the last one ends early.
  for (int64_t offset = 0; offset < size; offset += 640000) EXPECT_TRUE(read_matches(offset, 640000)) << offset;
  struct Range {
    int64_t offset, length;
  };
  const Range ranges[] = {
      {size, 10},              // at the end, after the end was reached
      {100, 5000},             // back to the start
      {5100, 4096},            // on from there, in pages
      {9196, 4096},
      {13292, 4096},
      {5200, 100},             // back into what was read ahead
      {13000, 300000},         // from what was read ahead on to the server
      {6999000, 640000},       // forward to the end
      {3000000, 1},            // one byte in the middle
      {3000001, 2500000},      // on from it in one large piece
  };
  for (const Range& r : ranges) EXPECT_TRUE(read_matches(r.offset, r.length)) << r.offset;

  // The server drops the session mid-file: the reads go on in a new one, with the same bytes.
  ASSERT_TRUE(read_matches(0, 640000));
  kill_sessions();
  ASSERT_TRUE(fmtest::eventually([] { return session_processes().empty(); }));
  for (int64_t offset = 640000; offset < size; offset += 640000) EXPECT_TRUE(read_matches(offset, 640000)) << offset;
  connection->close("/data.bin");
}

TEST_F(SftpFiles, FoldersRenamesAndDeletesAgreeWithTheSecondClient) {
  ConnectionResult made = connection->mkdir("a", "", 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.path, "/a");
  EXPECT_EQ(made.ro.parent_id, "/");
  made = connection->mkdir("b", "/a", 0);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made.ro.name, "b");
  EXPECT_EQ(made.ro.id, "/a/b");
  EXPECT_EQ(made.ro.parent_id, "/a");
  EXPECT_EQ(made.ro.isdir, 1);
  EXPECT_EQ(made.ro.permissions, 0755);
  // An existing folder counts as made; a file in the way does not.
  made = connection->mkdir("b", "/a", 0);
  EXPECT_TRUE(made.ok());
  EXPECT_TRUE(made.ro.name.empty());
  make_file("plain", "p");
  EXPECT_FALSE(connection->mkdir("plain", "", 0).ok());
  EXPECT_EQ(client_names("a"), (std::set<std::string>{"b"}));

  // Renames: to a free name, and onto an existing file, which it replaces.
  make_file("one.txt", "one");
  make_file("two.txt", "two");
  EXPECT_TRUE(connection->rename("/one.txt", "", "", "/a/uno.txt", "", false).ok());
  EXPECT_TRUE(connection->rename("/two.txt", "", "", "/a/uno.txt", "", false).ok());
  EXPECT_EQ(fmtest::read_file(local / "a" / "uno.txt"), "two");
  EXPECT_TRUE(connection->rename("/a/b", "", "", "/c", "", true).ok());
  EXPECT_FALSE(connection->rename("/nothing", "", "", "/else", "", false).ok());
  EXPECT_EQ(client_names(), (std::set<std::string>{"a", "c", "plain"}));
  EXPECT_EQ(client_names("a"), (std::set<std::string>{"uno.txt"}));

  // Deletes: a folder with contents is refused, an empty one and a file go.
  EXPECT_FALSE(connection->unlink("/a", "", true).ok());
  EXPECT_TRUE(connection->unlink("/a/uno.txt", "", false).ok());
  EXPECT_TRUE(connection->unlink("/a", "", true).ok());
  EXPECT_TRUE(connection->unlink("/c", "", true).ok());
  EXPECT_FALSE(connection->unlink("/c", "", true).ok());
  EXPECT_EQ(client_names(), (std::set<std::string>{"plain"}));
}

TEST_F(SftpFiles, LostConnectionIsRebuilt) {
  make_file("f.txt", "contents");
  char buffer[8];
  int count = 0;
  ASSERT_TRUE(connection->download("/f.txt", "", buffer, 0, 8, 8, count).ok());
  ASSERT_FALSE(session_processes().empty());

  // The next operation after the server dropped the session logs in again by itself, and
  // the read handle of the old session is not used again.
  kill_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<RepoObject> items;
  EXPECT_TRUE(connection->listdir("/", "", items).ok());
  EXPECT_EQ(items.size(), 1u);
  kill_sessions();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(connection->download("/f.txt", "", buffer, 0, 8, 8, count).ok());
  EXPECT_EQ(std::string(buffer, 8), "contents");

  // Without any operation, the keep-alive notices the loss and logs in again.
  connection->keep_alive_interval = std::chrono::milliseconds(200);
  kill_sessions();
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The old session process is gone and a new one serves the drive.
    restored = connection->authorized.load() == 1 && session_processes().size() == 1;
  }
  EXPECT_TRUE(restored);
  EXPECT_TRUE(connection->keep_alive_running());

  // Stopping the drive ends the keep-alive thread and the session; later operations fail.
  connection->shutdown();
  EXPECT_FALSE(connection->keep_alive_running());
  for (int i = 0; i < 50 && !session_processes().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(session_processes().empty());
  EXPECT_FALSE(connection->listdir("/", "", items).ok());
}

}  // namespace
}  // namespace fm
