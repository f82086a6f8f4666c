// Listing a folder of 450 items through the mounted domain: the real service host and extension,
// a real engine on s3rver and on the Swift cluster.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "fp_mount_fixture.h"

namespace fptest {
namespace {

class ListingOnMount : public FpMountFixture {
 protected:
  void expectEachOnce(const std::vector<std::string>& names, int n) {
    EXPECT_EQ(names.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), static_cast<std::size_t>(n));
  }
  // Listings of the drives' folders the extension was asked for (the top level and the working
  // set are no drive's folders).
  static int folderListings() {
    std::ifstream in(ferrymount::Logger::logFile("com.ferrymount.Ferrymount.FileProvider"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("enumerateItems(for: ") != std::string::npos &&
           line.find("enumerateItems(for: NSFileProvider") == std::string::npos;
    }
    return n;
  }
};

TEST_F(ListingOnMount, AFolderOf450ItemsIsListedOnceAndThenServedFromTheCaches) {
  startHost(Mode::mount, "s3rver");
  if (IsSkipped() || HasFatalFailure()) return;
  Drive& work = addS3Drive("Work", manyFiles(dir / "many", 450));
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));

  // Requests of the listing itself; the working set's pass lists the folder again a second later
  // by a request of its own.
  const int requests = logCount("call out to enumerateion: ");
  const int pages = logCount("page: ");
  ASSERT_EQ(listNames("Work", &names), 0);
  expectEachOnce(names, 450);
  EXPECT_EQ(logCount("call out to enumerateion: "), requests + 1) << "one listing request";
  EXPECT_EQ(logCount("page: "), pages) << "the host's pages of 2,000 take the folder at once";

  // Again at once: the listing cache answers, the engine is not asked.
  ASSERT_EQ(listNames("Work", &names), 0);
  expectEachOnce(names, 450);
  EXPECT_EQ(logCount("call out to enumerateion: "), requests + 1);

  // Once the attributes the host keeps from the listing for a few seconds are old, a stat asks
  // the extension, which answers from its item cache without a command to the engine.
  const int lookups = logCount("Item coming in for " + work.id + "|");
  const int asked = logCount("itemForIdentifier asked for");
  struct stat st {};
  EXPECT_TRUE(eventually(
      [&] {
        EXPECT_EQ(statPath("Work/f123.txt", &st), 0);
        return logCount("Item coming in for " + work.id + "|") > lookups;
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(st.st_size, 8);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);

  // The top level is answered without an engine; an unknown name is asked for by its name, never by
  // an identifier.
  EXPECT_EQ(statPath("Work/no-such-file"), -ENOENT);
  EXPECT_EQ(statPath("Work", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(logCount("itemForIdentifier asked for"), asked);
}

// On a fresh mount a file is read, and an object put on the service after the start is found,
// without listing the folders they are in: each name is looked up on its own. Reading the folder
// later still lists it whole, and a name added on the service after that listing is found too.
TEST_F(ListingOnMount, NamesAreFoundWithoutListingTheirFolders) {
  startHost(Mode::mount, "s3rver");
  if (IsSkipped() || HasFatalFailure()) return;
  manyFiles(dir / "tree" / "deep", 50);
  Drive& work = addS3Drive("Work", dir / "tree");
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));
  const int listings = folderListings();

  EXPECT_EQ(readAll(mnt / "Work" / "deep" / "f007.txt"), "f007.txt");
  putObject("deep/late/added.txt", "put after the start\n");
  struct stat st {};
  ASSERT_EQ(statPath("Work/deep/late/added.txt", &st), 0);
  EXPECT_EQ(st.st_size, 20);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(statPath("Work/deep/late", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(statPath("Work/deep/no-such-file"), -ENOENT);
  EXPECT_EQ(statPath("Work/deep/f007.txt/x"), -ENOTDIR);
  EXPECT_EQ(folderListings(), listings) << "a folder was listed to find a name";

  ASSERT_EQ(listNames("Work/deep", &names), 0);
  EXPECT_EQ(names.size(), 51u);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "late"));
  EXPECT_GT(folderListings(), listings);
  putObject("deep/later.txt", "after the listing\n");
  EXPECT_TRUE(eventually([&] { return statPath("Work/deep/later.txt") == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(readAll(mnt / "Work" / "deep" / "later.txt"), "after the listing\n");
}

// A drive handed over after the top level was listed (and after the pass that follows that
// listing, which reports the drives too) is found by its name before anything lists the top level
// again, and is a drive's folder like the first: what is there reads, and what is written there
// reaches the service.
TEST_F(ListingOnMount, ADriveHandedOverAfterTheTopWasListedIsFoundByItsName) {
  startHost(Mode::mount, "s3rver");
  if (IsSkipped() || HasFatalFailure()) return;
  Drive& work = addS3Drive("Work");
  const std::string top = "enumerateItems(for: NSFileProviderRootContainerItemIdentifier";
  const std::string drivesReported = "enumerate connections on file(for: ";
  const int passesBefore = logCount(drivesReported), listingsBefore = logCount(top);
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Work"}; }));
  // Each listing of the top level is followed by a pass; every one of them has reported the drives.
  ASSERT_TRUE(eventually([&] { return logCount(drivesReported) - passesBefore >= logCount(top) - listingsBefore; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last pass ends
  const fs::path files = dir / "play";
  fs::create_directories(files);
  fmtest::write_file(files / "there.txt", "on the service before");
  Drive& play = addS3Drive("Play", files);
  configure({work.connection(), play.connection()});

  struct stat st {};
  ASSERT_TRUE(eventually([&] { return statPath("Play", &st) == 0; }, std::chrono::seconds(30)))
      << "the new drive is not found by its name";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(readAll(mnt / "Play" / "there.txt"), "on the service before");
  fmtest::write_file(mnt / "Play" / "written.txt", "written through the new drive");
  EXPECT_TRUE(eventuallyStored("written.txt", "written through the new drive"));
  ASSERT_EQ(listNames("", &names), 0);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"Play", "Work"}));
}

TEST_F(ListingOnMount, AFolderOf450ItemsOnSwift) {
  startHost(Mode::mount, "swift");
  if (IsSkipped() || HasFatalFailure()) return;
  Drive& work = addSwiftDrive("Work", manyFiles(dir / "many", 450), "many");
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
