// Drives listed and kept in step through the mounted domain: the real service host and extension,
// real engines on s3rver (and the Swift cluster), objects put and removed with the services' own
// command-line clients.
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <set>

#include "fp_mount_fixture.h"

namespace fptest {
namespace {

constexpr char kS3Key[] = "S3RVER";  // s3rver's fixed credentials
constexpr char kSwiftUser[] = "test:tester";
constexpr char kSwiftKey[] = "testing";

fmtest::RunResult aws(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env",
                                   std::string("AWS_ACCESS_KEY_ID=") + kS3Key,
                                   std::string("AWS_SECRET_ACCESS_KEY=") + kS3Key,
                                   "AWS_DEFAULT_REGION=us-east-1",
                                   "aws",
                                   "--endpoint-url",
                                   fmtest::peer_url("s3rver")};
  argv.insert(argv.end(), args.begin(), args.end());
  return fmtest::run(argv);
}

std::string swiftAuth() { return fmtest::peer_url("swift") + "/auth/v1.0"; }

fmtest::RunResult swift(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"swift", "-A", swiftAuth(), "-U", kSwiftUser, "-K", kSwiftKey};
  argv.insert(argv.end(), args.begin(), args.end());
  return fmtest::run(argv);
}

// A bucket or container name of its own for each test.
std::string randomName(const std::string& prefix) {
  std::random_device random;
  std::string name = prefix;
  for (int i = 0; i < 10; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
  return name;
}

// A folder of n small files f000.txt ... (n-1).txt, each holding its own name.
fs::path manyFiles(const fs::path& at, int n) {
  fs::create_directories(at);
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    fmtest::write_file(at / name, name);
  }
  return at;
}

class S3Drives : public FpMountFixture {
 protected:
  void start(Mode m) {
    if (!fmtest::peer_running("s3rver")) GTEST_SKIP() << "s3rver is not running";
    startHost(m);
  }

  // A bucket of its own holding `files` (local folder, copied whole) and a drive "Work" over it.
  Drive& s3Drive(const std::string& name, const std::optional<fs::path>& files = std::nullopt) {
    bucket = randomName("fpm-");
    EXPECT_EQ(aws({"s3", "mb", "s3://" + bucket}).status, 0);
    if (files) {
      const auto copied = aws({"s3", "cp", "--recursive", "--quiet", files->string(), "s3://" + bucket + "/"});
      EXPECT_EQ(copied.status, 0) << copied.out;
    }
    const std::string host = "http://localhost:" + std::to_string(fmtest::peer_port("s3rver"));
    return addDrive(name, {{"type", "s3"}, {"host", host}, {"username", kS3Key}, {"remotePath", bucket}}, kS3Key);
  }

  void expectEachOnce(const std::vector<std::string>& names, int n) {
    EXPECT_EQ(names.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<std::size_t>(n));
  }

  std::string bucket;
};

class ListingOnMount : public S3Drives {
 protected:
  void SetUp() override { start(Mode::mount); }
};

class LookupInHarness : public S3Drives {
 protected:
  void SetUp() override { start(Mode::harness); }

  struct Answer {
    std::string name;
    std::optional<fp::Error> error;
  };
  Answer lookup(const std::string& raw) {
    std::promise<Answer> answer;
    domain->extension()->item(fp::ItemIdentifier(raw), {}, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
      answer.set_value({item ? item->filename() : "", error});
    });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
};

TEST_F(LookupInHarness, LookupsAskTheEngineOnlyForWhatNoListingDelivered) {
  fs::create_directories(dir / "one");
  fmtest::write_file(dir / "one" / "hello.txt", "hello world");
  Drive& work = s3Drive("Work", dir / "one");
  configure({work.connection()});
  const int asked = logCount("itemForIdentifier asked for");

  // The drive's top folder, the top level and the trash: no engine involved.
  EXPECT_EQ(lookup(work.id + "|0").name, "Work");
  EXPECT_EQ(lookup(fp::ItemIdentifier::root_container.raw_value()).name, "Ferrymount");
  EXPECT_EQ(lookup(fp::ItemIdentifier::trash_container.raw_value()).name, "trash");
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);

  // A listed item comes from the item cache; one the engine does not know is missing.
  std::vector<std::string> names;
  ASSERT_EQ(listNames("Work", &names), 0);
  ASSERT_EQ(names, std::vector<std::string>{"hello.txt"});
  const auto hello = domain->identifier_at("/Work/hello.txt");
  ASSERT_TRUE(hello);
  ASSERT_TRUE(eventually([&] { return lookup(hello->raw_value()).name == "hello.txt"; }));
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);
  const Answer unknown = lookup(work.id + "|no-such-item");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->code, fp::fp_error::no_such_item);
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked + 1);

  // Drives the application did not name are missing; with the engine stopped, the answer says so.
  EXPECT_EQ(lookup("0A1B2C3D-0000-0000-0000-000000000000|1").error->code, fp::fp_error::no_such_item);
  stopEngine(work);
  const Answer stopped = lookup(work.id + "|other");
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->code, fp::fp_error::server_unreachable);
}

TEST_F(ListingOnMount, AFolderOf450ItemsIsListedOnceAndThenServedFromTheCaches) {
  Drive& work = s3Drive("Work", manyFiles(dir / "many", 450));
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));

  // Requests of the listing itself; the working set's pass lists the folder again a second later
  // by a request of its own.
  const int requests = logCount("call out to enumerateion: ");
  const int pages = logCount("page: ");
  ASSERT_EQ(listNames("Work", &names), 0);
  expectEachOnce(names, 450);
  EXPECT_EQ(logCount("call out to enumerateion: "), requests + 1) << "one listing request for three pages";
  EXPECT_EQ(logCount("page: "), pages + 2) << "pages at 200 and 400";

  // Again at once: the listing cache answers, the engine is not asked.
  ASSERT_EQ(listNames("Work", &names), 0);
  expectEachOnce(names, 450);
  EXPECT_EQ(logCount("call out to enumerateion: "), requests + 1);

  // Once the attributes the host and the kernel keep for a second are old, a stat asks the
  // extension, which answers from its item cache without a command to the engine.
  const int lookups = logCount("Item coming in for " + work.id + "|");
  const int asked = logCount("itemForIdentifier asked for");
  struct stat st {};
  EXPECT_TRUE(eventually(
      [&] {
        EXPECT_EQ(statPath("Work/f123.txt", &st), 0);
        return logCount("Item coming in for " + work.id + "|") > lookups;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);

  // The top level and an unknown name are answered without an engine.
  EXPECT_EQ(statPath("Work/no-such-file"), -ENOENT);
  EXPECT_EQ(statPath("Work", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);
}

TEST_F(ListingOnMount, RemoteDeletionsAndDriveRenamesReachTheMount) {
  fs::create_directories(dir / "three");
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) fmtest::write_file(dir / "three" / n, n);
  Drive& work = s3Drive("Work", dir / "three");
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("Work", &names) == 0 && names.size() == 3; }));
  // The first pass after the listing has read the folder's changes (there were none).
  ASSERT_TRUE(eventually([&] { return logCount("enumerateChanges starting") >= 1; }));

  const int reported = logCount("enumerateChanges handler toDelete count: ");
  ASSERT_EQ(aws({"s3", "rm", "s3://" + bucket + "/b.txt"}).status, 0);
  ASSERT_EQ(listNames("Work", &names), 0);  // looking at the folder brings the next pass
  EXPECT_TRUE(eventually([&] { return statPath("Work/b.txt") == -ENOENT; })) << "b.txt is still shown";
  EXPECT_TRUE(eventually([&] { return logCount("enumerateChanges handler toDelete count: ") > reported; }));
  EXPECT_EQ(statPath("Work/a.txt"), 0);

  // The application renames the drive: same drive, new name; the folder keeps what it holds.
  configure({"Job|" + work.id});
  EXPECT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Job"}; }))
      << (names.empty() ? "" : names[0]);
  EXPECT_TRUE(eventually([&] { return statPath("Work") == -ENOENT; }, std::chrono::seconds(5)));
  ASSERT_EQ(listNames("Job", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(ListingOnMount, AStoppedEngineIsAnErrorNotAnEmptyFolder) {
  fs::create_directories(dir / "tree" / "sub");
  fmtest::write_file(dir / "tree" / "top.txt", "top");
  fmtest::write_file(dir / "tree" / "sub" / "inner.txt", "inner");
  Drive& work = s3Drive("Work", dir / "tree");
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("Work", &names) == 0 && names.size() == 2; }));

  stopEngine(work);
  const int r = listNames("Work/sub", &names);
  EXPECT_EQ(r, -EHOSTDOWN) << "names: " << names.size();
  EXPECT_TRUE(names.empty());
}

TEST_F(ListingOnMount, AFolderOf450ItemsOnSwift) {
  if (!fmtest::peer_running("swift")) GTEST_SKIP() << "the Swift cluster is not running";
  const std::string container = randomName("fpm-");
  ASSERT_EQ(swift({"post", container}).status, 0);
  const auto uploaded =
      swift({"upload", container, manyFiles(dir / "many", 450).string(), "--object-name", "many", "--object-threads", "8"});
  ASSERT_EQ(uploaded.status, 0) << uploaded.out;
  Drive& work = addDrive("Work", {{"type", "swift"}, {"host", swiftAuth()}, {"username", kSwiftUser}, {"remotePath", container}},
                         kSwiftKey);
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("Work", &names) == 0 && !names.empty(); }));
  EXPECT_EQ(names, std::vector<std::string>{"many"});
  const int requests = logCount("call out to enumerateion: ");
  ASSERT_EQ(listNames("Work/many", &names), 0);
  expectEachOnce(names, 450);
  EXPECT_EQ(logCount("call out to enumerateion: "), requests + 1);
}

}  // namespace
}  // namespace fptest
