// Large files read in turn over extra SFTP connections against OpenSSH's sshd: every byte in
// place across range edges, the extra connections closed when the read ends or stops, extra
// sign-ins the server refuses, secrets reused without a second question, and a server that
// cuts the connections mid-read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/fmfs_lib.h"
#include "services/PromptAnswers.h"
#include "sftp_peer.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;
using namespace fmtest::sftp;

// Large files read in turn come over extra connections, in ranges of a size that the pieces
// the reader asks for do not divide; here a small file and small ranges stand for them.
class SftpParallelReads : public testing::Test {
 protected:
  static constexpr int kExtras = 3;
  static constexpr int64_t kRange = 262144;

  void parallel(SSHConnection& c) {
    c.parallel_connections = kExtras;
    c.parallel_min_size = 1 << 20;
    c.parallel_range_size = kRange;
    c.parallel_window = 4;
  }
  void SetUp() override {
    install_prompts();
    local = files() / ("p-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(local);
    fs::create_directories(local);
    chown_to_user(local);
    connection = drive_on(drive_options("publickey", "id_plain"));
    connection->ensure_authorization();
    ASSERT_EQ(connection->authorized.load(), 1);
  }
  // A drive on the test's folder that reads in parallel in small ranges.
  std::unique_ptr<SSHConnection> drive_on(std::map<std::string, std::string> options) {
    options["remotePath"] = local.string();
    auto c = make_connection(options);
    parallel(*c);
    return c;
  }
  void make_file(const std::string& name, const std::string& data) {
    fmtest::write_file(local / name, data);
    chown_to_user(local / name);
  }
  // Reads the file in turn from `from` in pieces of the lengths given (round and round),
  // checking every byte, until the end, stop_at or the first failed read; the offset reached.
  // Records the most extra connections seen at work; asking for them waits until each one has
  // tried to sign in, so the ranges begin at the read after the one that started them.
  int64_t read_in_turn(SSHConnection& c, const std::string& data, const std::vector<int64_t>& pieces,
                       int64_t from = 0, int64_t stop_at = -1) {
    const auto size = static_cast<int64_t>(data.size());
    std::string buffer;
    int64_t offset = from;
    for (size_t i = 0; offset < size && offset != stop_at; ++i) {
      const int64_t length = pieces[i % pieces.size()];
      buffer.assign(static_cast<size_t>(length), '\0');
      int count = -1;
      if (!c.download("/data.bin", "", buffer.data(), offset, length, size, count).ok()) break;
      const int64_t there = std::min(length, size - offset);
      EXPECT_EQ(count, there) << offset;
      if (count != there) break;
      EXPECT_EQ(buffer.compare(0, static_cast<size_t>(count), data, static_cast<size_t>(offset),
                               static_cast<size_t>(count)),
                0)
          << "bytes differ in the piece at " << offset;
      most_extras = std::max(most_extras, c.parallel_connected("/data.bin"));
      offset += count;
    }
    return offset;
  }
  // Only the drive's own connection stays.
  static bool extras_closed() { return session_processes().size() == 1; }

  fs::path local;
  std::unique_ptr<SSHConnection> connection;
  int most_extras = 0;
};

TEST_F(SftpParallelReads, ArriveWholeAcrossRangeEdgesAndCloseTheirConnections) {
  struct Case {
    const char* what;
    int64_t size;
    std::vector<int64_t> pieces;
  };
  // The extra connections take over after the drive's own connection has used up what it read
  // ahead (about 3 MB in): the ranges begin there, and the file ends inside a range.
  const Case cases[] = {
      {"message server pieces", 9000003, {640000}},
      {"pieces ending one byte short of, on and past range edges", 8000000,
       {640000, kRange - 1, 1, kRange, kRange + 1, kRange - 1, 3, 100000, 2 * kRange}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = fmtest::random_bytes(static_cast<size_t>(c.size), 11);
    make_file("data.bin", data);
    most_extras = 0;
    EXPECT_EQ(read_in_turn(*connection, data, c.pieces), c.size);
    EXPECT_EQ(most_extras, kExtras);
    // Reading past the end still answers with no bytes, as a file read does.
    char byte = 0;
    int count = -1;
    EXPECT_TRUE(connection->download("/data.bin", "", &byte, c.size, 1, c.size, count).ok());
    EXPECT_EQ(count, 0);
    // Each extra connection closes once nothing is left for it to read.
    EXPECT_TRUE(fmtest::eventually(extras_closed)) << describe_sessions();
    connection->close("/data.bin");
  }

  // Closing a file in the middle of its read stops every extra connection.
  const std::string data = fmtest::random_bytes(12000000, 12);
  make_file("data.bin", data);
  most_extras = 0;
  EXPECT_EQ(read_in_turn(*connection, data, {640000}, 0, 3840000), 3840000);
  EXPECT_EQ(most_extras, kExtras);
  connection->close("/data.bin");
  EXPECT_TRUE(fmtest::eventually(extras_closed)) << describe_sessions();
}

TEST_F(SftpParallelReads, RefusedExtraConnectionsLeaveTheReadToTheDrivesOwn) {
  // The server no longer takes the key the drive signed in with: every extra sign-in fails.
  const fs::path keys = state() / "authorized_keys";
  const std::string all_keys = fmtest::read_file(keys);
  const std::string plain_key = fmtest::read_file(key("id_plain").string() + ".pub");
  ASSERT_NE(all_keys.find(plain_key), std::string::npos);
  struct Restore {
    fs::path file;
    std::string text;
    ~Restore() { fmtest::write_file(file, text); }
  } restore{keys, all_keys};
  std::string others = all_keys;
  others.erase(others.find(plain_key), plain_key.size());
  fmtest::write_file(keys, others);

  clear_prompts();
  const std::string data = fmtest::random_bytes(9000003, 13);
  make_file("data.bin", data);
  EXPECT_EQ(read_in_turn(*connection, data, {640000}), static_cast<int64_t>(data.size()));
  EXPECT_EQ(most_extras, 0);
  // The user is told nothing of the extra connections.
  EXPECT_EQ(prompts(), std::vector<std::string>{});
  connection->close("/data.bin");
  EXPECT_TRUE(fmtest::eventually(extras_closed)) << describe_sessions();
}

TEST_F(SftpParallelReads, ExtraConnectionsSignInWithoutAskingAgain) {
  // The key's passphrase is asked once, for the drive's own connection.
  const std::string question = std::string(kEngineId) + ":key_passphrase:" + key("id_other").string();
  std::string passphrase;
  std::getline(std::ifstream(key("id_other").string() + ".pass"), passphrase);
  connection.reset();
  clear_prompts();
  prompt_answers::open(kEngineId);
  auto drive = drive_on(drive_options("publickey", "id_other"));
  std::thread user([&] {
    if (wait_for_prompt(question)) promptReply(passphrase.c_str());
  });
  drive->ensure_authorization();
  user.join();
  ASSERT_EQ(drive->authorized.load(), 1);

  const std::string data = fmtest::random_bytes(6000001, 14);
  make_file("data.bin", data);
  EXPECT_EQ(read_in_turn(*drive, data, {640000}), static_cast<int64_t>(data.size()));
  EXPECT_EQ(most_extras, kExtras);
  EXPECT_EQ(prompts(), std::vector<std::string>{question});
  drive->close("/data.bin");
}

TEST_F(SftpParallelReads, ServerCutMidReadFailsTheRead) {
  const std::string data = fmtest::random_bytes(12000000, 15);
  make_file("data.bin", data);
  // The drive's own connection is not rebuilt behind the test's back.
  connection->keep_alive_interval = std::chrono::hours(1);
  ASSERT_EQ(read_in_turn(*connection, data, {640000}, 0, 3840000), 3840000);
  ASSERT_EQ(most_extras, kExtras);
  kill_sessions();
  // What had arrived before the cut is still the file's; then a read fails rather than give a
  // short or a wrong piece. At most four ranges were held ahead, far from the end.
  const int64_t reached = read_in_turn(*connection, data, {640000}, 3840000);
  EXPECT_LT(reached, static_cast<int64_t>(data.size()));
  connection->close("/data.bin");
}

}  // namespace
}  // namespace fm
