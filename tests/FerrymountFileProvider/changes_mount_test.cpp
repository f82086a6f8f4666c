// Drives kept in step with their services: deletions made behind the drive's back, a drive the
// application renames, an engine that stops; and the item lookups, which ask an engine only for
// what no listing delivered. The real service host and extension, a real engine on s3rver.
#include <sys/stat.h>

#include <algorithm>

#include "fp_mount_fixture.h"

namespace fptest {
namespace {

using ChangesOnMount = FpMountFixture;

TEST_F(ChangesOnMount, RemoteDeletionsRenamesAndAStoppedEngineAsTheMountShowsThem) {
  startHost(Mode::mount, "s3rver");
  if (IsSkipped() || HasFatalFailure()) return;
  fs::create_directories(dir / "tree" / "sub");
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) fmtest::write_file(dir / "tree" / n, n);
  fmtest::write_file(dir / "tree" / "sub" / "inner.txt", "inner");
  Drive& work = addS3Drive("Work", dir / "tree");
  const int changesRead = logCount("enumerateChanges starting");
  configure({work.connection()});
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] { return listNames("Work", &names) == 0 && names.size() == 4; }));
  // The first pass after the listing has read the folder's changes (there were none).
  ASSERT_TRUE(eventually([&] { return logCount("enumerateChanges starting") > changesRead; }));

  const int reported = logCount("enumerateChanges handler toDelete count: ");
  const int topLevelReads = logCount("File URLs: ");
  const int topLevelListings = logCount("Create enumerator for NSFileProviderRootContainerItemIdentifier");
  ASSERT_EQ(aws({"s3", "rm", "s3://" + bucket + "/b.txt"}).status, 0);
  ASSERT_EQ(listNames("Work", &names), 0);  // looking at the folder brings the next pass
  EXPECT_TRUE(eventually([&] { return statPath("Work/b.txt") == -ENOENT; })) << "b.txt is still shown";
  EXPECT_TRUE(eventually([&] { return logCount("enumerateChanges handler toDelete count: ") > reported; }));
  EXPECT_EQ(statPath("Work/a.txt"), 0);
  // Each pass reads the mount's top level to find folders of drives that are gone; the host
  // answers that from its table instead of asking the extension to list the top level again,
  // which would bring yet another pass.
  EXPECT_GT(logCount("File URLs: "), topLevelReads);
  EXPECT_EQ(logCount("Create enumerator for NSFileProviderRootContainerItemIdentifier"), topLevelListings);

  // The application renames the drive: same drive, new name; the folder keeps what it holds.
  configure({"Job|" + work.id});
  EXPECT_TRUE(eventually([&] { return listNames("", &names) == 0 && names == std::vector<std::string>{"Job"}; }))
      << (names.empty() ? "" : names[0]);
  EXPECT_TRUE(eventually([&] { return statPath("Work") == -ENOENT; }, std::chrono::seconds(5)));
  const int listings = logCount("call out to enumerateion: ");
  EXPECT_EQ(statPath("Job/a.txt"), 0);
  EXPECT_EQ(logCount("call out to enumerateion: "), listings) << "found without listing the folder again";
  ASSERT_EQ(listNames("Job", &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt", "sub"}));

  // With the engine stopped, a folder not listed before is an error, never an empty folder.
  stopEngine(work);
  const int r = listNames("Job/sub", &names);
  EXPECT_EQ(r, -EHOSTDOWN) << "names: " << names.size();
  EXPECT_TRUE(names.empty());
}

class LookupInHarness : public FpMountFixture {
 protected:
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
  startHost(Mode::harness, "s3rver");
  if (IsSkipped() || HasFatalFailure()) return;
  fs::create_directories(dir / "one");
  fmtest::write_file(dir / "one" / "hello.txt", "hello world");
  Drive& work = addS3Drive("Work", dir / "one");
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
  // A drive the application did not name is missing.
  EXPECT_EQ(lookup("0A1B2C3D-0000-0000-0000-000000000000|1").error->code, fp::fp_error::no_such_item);
}

}  // namespace
}  // namespace fptest
