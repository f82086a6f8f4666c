// The application's state: the drive list file it loads and saves, and the selection it keeps
// between runs. Each test starts from an empty data folder and no saved settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Ferrymount/Model/AppFolders.h"
#include "Ferrymount/Model/Store.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace ferrymount {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json record(const std::string& name, const std::string& type, const std::string& stable) {
  return {{"name", name}, {"type", type}, {"stable_id", stable}, {"id", "id-" + name},
          {"host", "h"}, {"username", "u"}};
}
const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";
const std::string kC = "33333333-3333-4333-8333-333333333333";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support_ = AppFolders::applicationSupportDirectory();
    fs::remove_all(support_.parent_path());
    fs::remove_all(fm::folders::config());
  }
  json listOnDisk() const { return json::parse(fmtest::read_file(AppFolders::favoritesFile())); }
  void writeList(const std::string& text) const {
    fm::folders::ensure_dir(support_, 0700);
    fmtest::write_file(AppFolders::favoritesFile(), text);
  }
  // The files beside the drive list that hold a damaged one.
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(support_)) {
      if (entry.path().filename().string().rfind("favorites.json.damaged-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
  fs::path support_;
};

TEST_F(StoreTest, FirstRunCreatesAnEmptyDriveList) {
  Store store;
  EXPECT_TRUE(store.drives().isEmpty());
  EXPECT_EQ(listOnDisk(), json::array());
  EXPECT_EQ(store.selectedDriveID(), "");
  EXPECT_EQ(store.selectedDrive(), nullptr);
  EXPECT_EQ(store.driveListProblem(), "");
  EXPECT_TRUE(store.newDrive()->isNew() && store.newDrive()->dirty());
  EXPECT_EQ(store.selectedAction(), s3Actions().front());
}

TEST_F(StoreTest, DamagedListsAreSetAsideAndTheDrivesKept) {
  for (const std::string& damaged : {std::string("[{\"name\": \"Work\", \"type\": \"s3\""),
                                    std::string("{\"name\": \"not a list\"}")}) {
    SetUp();
    writeList(damaged);
    Store store;
    EXPECT_TRUE(store.drives().isEmpty());
    EXPECT_NE(store.driveListProblem().indexOf("kept as"), -1) << store.driveListProblem().toStdString();
    const auto kept = setAside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fmtest::read_file(kept[0]), damaged);
    EXPECT_EQ(listOnDisk(), json::array());
  }
}

TEST_F(StoreTest, RecordsTheApplicationCannotShowAreKept) {
  json lower = record("Lower", "s3", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  lower.erase("id");
  const json list = {record("A", "s3", kA), record("Cloud", "clouddrive", kB), lower,
                     record("Bad", "S3", kC), record("Old", "s3", "short-id")};
  writeList(list.dump());
  testing::internal::CaptureStdout();
  Store store;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(store.drives().size(), 2);
  EXPECT_EQ(store.drives()[1]->name(), "Lower");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
  EXPECT_NE(out.find("Unknown Drive type, can't parse from favorites: "), std::string::npos);

  // Written straight back: the engine id upper-case and the drive id filled in before any drive
  // starts; the others unchanged, after the drives.
  const json saved = listOnDisk();
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[0], list[0]);
  EXPECT_EQ(saved[1]["stable_id"], "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  EXPECT_EQ(saved[1]["id"], store.drives()[1]->id().toStdString());
  EXPECT_EQ(saved[2], list[1]);
  EXPECT_EQ(saved[3], list[3]);
  EXPECT_EQ(saved[4], list[4]);
  EXPECT_EQ(store.findDriveIndex("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"), 1);
  EXPECT_FALSE(store.findDriveIndex("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").has_value());
  EXPECT_EQ(store.findDriveIndex("id-A"), 0);
  EXPECT_EQ(store.findDrive("id-A"), store.drives()[0]);

  // The editor's first drive is a copy; the listed drive and its record keep their id.
  EXPECT_TRUE(*store.editingDrive() == *store.drives()[0]);
  store.saveFavorites();
  EXPECT_EQ(listOnDisk()[0], list[0]);
}

TEST_F(StoreTest, AnOlderListIsTakenOver) {
  const fs::path quvra = support_.parent_path() / "Quvra" / "favorites.json";
  fm::folders::ensure_dir(quvra.parent_path(), 0700);
  fmtest::write_file(quvra, json::array({record("A", "s3", kA)}).dump());
  Store store;
  ASSERT_EQ(store.drives().size(), 1);
  EXPECT_FALSE(fs::exists(quvra));
  EXPECT_EQ(listOnDisk().size(), 1u);
}

TEST_F(StoreTest, TheSelectionSurvivesARestart) {
  writeList(json::array({record("A", "s3", kA), record("B", "sftp", kB), record("C", "s3", kC)}).dump());
  {
    Store store;
    EXPECT_EQ(store.selectedDriveID(), "id-A");
    EXPECT_EQ(store.selectedDriveIndex(), 0);
    EXPECT_EQ(store.driveChooserLabel(), "A");
    store.setSelectedDrive(2);
    store.setSelectedBucketName("photos");
    const QStringList types = store.driveTypes().split(',');
    EXPECT_EQ(types.size(), 2);
    EXPECT_TRUE(types.contains("s3") && types.contains("sftp"));
  }
  {
    Store store;
    EXPECT_EQ(store.selectedDriveIndex(), 2);
    EXPECT_EQ(store.selectedDrive()->name(), "C");
    EXPECT_EQ(store.selectedBucketName(), "photos");
    EXPECT_EQ(store.selectedDriveID(), "id-A");  // written at the first run, kept since
    // Removing the selected last drive selects the new last one and relabels the chooser.
    int moved = 0;
    QObject::connect(&store, &Store::selectedDriveIndexChanged, [&] { ++moved; });
    store.setDrives({store.drives()[0], store.drives()[1]});
    EXPECT_EQ(store.selectedDriveIndex(), 1);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(store.driveChooserLabel(), "B");
    store.setDrives({});
    EXPECT_EQ(store.selectedDriveIndex(), 1);
    store.setSelectedDriveIndex(7);
  }
  // A stored index beyond the list falls back to the first drive.
  Store store;
  EXPECT_EQ(store.selectedDriveIndex(), 0);
  EXPECT_EQ(QSettings(QString::fromStdString((fm::folders::config() / "Ferrymount.conf").string()),
                      QSettings::IniFormat)
                .value("selectedDriveIndex")
                .toInt(),
            0);
}

TEST_F(StoreTest, WithoutDrivesTheStoredIndexIsReset) {
  {
    QSettings settings(QString::fromStdString((fm::folders::config() / "Ferrymount.conf").string()),
                       QSettings::IniFormat);
    settings.setValue("selectedDriveIndex", 3);
  }
  Store store;
  EXPECT_EQ(store.selectedDriveIndex(), 0);
  EXPECT_EQ(store.selectedDriveID(), "");
  QSettings settings(QString::fromStdString((fm::folders::config() / "Ferrymount.conf").string()),
                     QSettings::IniFormat);
  EXPECT_FALSE(settings.contains("selectedDriveID"));
}

TEST_F(StoreTest, AListThatCannotBeWrittenIsReported) {
  // The data folder's place is taken by a file: nothing can be written below it.
  fm::folders::ensure_dir(support_.parent_path(), 0700);
  fmtest::write_file(support_, "");
  Store store;
  EXPECT_TRUE(store.driveListProblem().startsWith("Failed to write favorites to file://"))
      << store.driveListProblem().toStdString();
  EXPECT_FALSE(store.saveFavorites());
  // Once the list can be written again, the problem is gone with its cause.
  fs::remove(support_);
  EXPECT_TRUE(store.saveFavorites());
  EXPECT_EQ(store.driveListProblem(), "");
}

}  // namespace
}  // namespace ferrymount
