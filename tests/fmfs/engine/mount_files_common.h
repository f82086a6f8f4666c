// What the file cases through a mount share: the everyday commands checked against the service,
// and one mount of a drive for all the cases of a suite.
#pragma once

#include "mount_fixture.h"

namespace fmtest {

inline std::string sha256_of(const fs::path& file) { return run({"sha256sum", file.string()}).out.substr(0, 64); }

inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ls, cat, cp, mv, rm, mkdir and rmdir through the mount agree with the service. The folder
// "everyday" held "seen.txt" on the service before the drive was mounted.
inline void everyday_commands_agree(Drive& d, size_t big_size) {
  EXPECT_EQ(read_file(d.at("everyday/seen.txt")), "seen before the mount");

  TempDir staging("staging");
  write_file(staging / "big.bin", random_bytes(big_size, 3));
  ASSERT_EQ(run({"cp", (staging / "big.bin").string(), d.at("everyday/big.bin").string()}).status, 0);
  fs::create_directory(d.at("everyday/dir"));
  write_file(d.at("everyday/dir/a.txt"), "alpha");
  ASSERT_EQ(run({"mv", d.at("everyday/dir/a.txt").string(), d.at("everyday/b.txt").string()}).status, 0);
  ASSERT_EQ(run({"mkdir", d.at("everyday/gone").string()}).status, 0);
  ASSERT_EQ(run({"rmdir", d.at("everyday/gone").string()}).status, 0);
  ASSERT_EQ(run({"rm", d.at("everyday/seen.txt").string()}).status, 0);

  RunResult ls = run({"ls", "-a", d.at("everyday").string()});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(names_in(d.at("everyday")), (std::set<std::string>{"b.txt", "big.bin", "dir"})) << ls.out;

  EXPECT_TRUE(d.holds({{"everyday/b.txt", "alpha"}}, {"everyday/seen.txt", "everyday/dir/a.txt", "everyday/gone",
                                                      "everyday/gone/"}))
      << d.seen();
  ASSERT_TRUE(d.listed("everyday/big.bin", true, 120s));
  TempDir back("back");
  const fs::path copy = back / "big.bin";
  if (d.type == "swift") {
    ASSERT_EQ(d.client({"download", d.container, "everyday/big.bin", "-o", copy.string()}).status, 0);
  } else {
    ASSERT_EQ(d.client({"s3", "cp", "--quiet", "s3://" + d.container + "/everyday/big.bin", copy.string()}).status, 0);
  }
  EXPECT_EQ(sha256_of(copy), sha256_of(staging / "big.bin"));
}

// One mount of one drive for all the cases of a suite; what the cases read from the service is
// put there before the mount.
class SharedDrive {
 public:
  explicit SharedDrive(const std::string& type, const std::function<void(Drive&)>& populate) : drive(type) {
    why = drive.prepare();
    if (!why.empty()) return;
    populate(drive);
    drive.start();
    if (!served(drive.point)) why = "the drive did not mount: " + drive.output();
  }
  ~SharedDrive() {
    if (why.empty()) {
      EXPECT_EQ(drive.unmount(), 0) << drive.output();
    }
    drive.cleanup();
  }
  Drive drive;
  std::string why;
};

// A test suite sharing one mounted drive: the suite's SetUpTestSuite() sets `shared`; a case
// skips, saying why, when the drive could not be mounted.
template <typename Suite>
class SharedMountTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->why.empty()) GTEST_SKIP() << shared->why;
  }
  Drive& d() { return shared->drive; }
  static inline SharedDrive* shared = nullptr;
};

}  // namespace fmtest
