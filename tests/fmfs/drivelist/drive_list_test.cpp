// The drive list file and the lookup of its records.
#include "drivelist/DriveList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace fm {
namespace {

using nlohmann::json;

TEST(DriveList, TheLastMatchingRecordIsChosen) {
  json list = json::parse(R"([
    {"name": "A", "id": "1", "type": "s3"},
    {"name": "B", "id": "2", "type": "b2"},
    {"name": "A", "id": "3", "type": "sftp"},
    {"id": "4"},
    {"name": 5, "id": "6"},
    "not a record"
  ])");
  ASSERT_NE(find_drive_record(list, "A"), nullptr);
  EXPECT_EQ((*find_drive_record(list, "A"))["id"], "3");
  EXPECT_EQ((*find_drive_record(list, "2"))["name"], "B");
  EXPECT_EQ((*find_drive_record(list, "4"))["id"], "4");
  EXPECT_EQ((*find_drive_record(list, "5"))["id"], "6");  // numbers read as their text
  EXPECT_EQ(find_drive_record(list, "nothing"), nullptr);
}

TEST(DriveList, DriveListFiles) {
  fmtest::TempDir dir;
  json list;
  std::string error;
  EXPECT_TRUE(read_drive_list((dir / "missing.json").string(), list, error));
  EXPECT_TRUE(list.is_array() && list.empty());

  fmtest::write_file(dir / "broken.json", "[{\"name\": ");
  EXPECT_FALSE(read_drive_list((dir / "broken.json").string(), list, error));
  EXPECT_NE(error.find("broken.json"), std::string::npos);
  fmtest::write_file(dir / "object.json", "{\"name\": \"x\"}");
  EXPECT_FALSE(read_drive_list((dir / "object.json").string(), list, error));
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_FALSE(read_drive_list((dir / "folder.json").string(), list, error));
}

// Read-change-write cycles under the lock from two threads lose no change.
TEST(DriveList, TheLockKeepsChangesFromBeingLost) {
  fmtest::TempDir dir;
  const std::string path = (dir / "favorites.json").string();
  std::string error;
  ASSERT_TRUE(write_drive_list(path, json::array({json{{"count", 0}}}), error)) << error;
  auto add = [&] {
    for (int i = 0; i < 100; ++i) {
      DriveListLock lock(path);
      ASSERT_TRUE(lock.ok()) << lock.error();
      json list;
      std::string why;
      ASSERT_TRUE(read_drive_list(path, list, why)) << why;
      list[0]["count"] = list[0]["count"].get<int>() + 1;
      ASSERT_TRUE(write_drive_list(path, list, why)) << why;
    }
  };
  std::thread other(add);
  add();
  other.join();
  json list;
  ASSERT_TRUE(read_drive_list(path, list, error));
  EXPECT_EQ(list[0]["count"], 200);
}

TEST(DriveList, AMissingNameSaysWhichDrivesThereAre) {
  const json list = json::parse(R"([{"name": "Demo"}, {"name": "Work"}, {"id": "x"}, {"name": "DEMO"}])");
  struct Case {
    json list;
    std::string wanted, expected;
  } cases[] = {
      {list, "demo",
       "No drive is named \"demo\". Did you mean \"Demo\" or \"DEMO\"? Drive names are matched with "
       "their exact letter case. The drives are: \"Demo\", \"Work\", \"DEMO\"."},
      {list, "Nope", "No drive is named \"Nope\". The drives are: \"Demo\", \"Work\", \"DEMO\"."},
      {json::array(), "Demo", "No drive is named \"Demo\". No drives are configured yet."},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_missing_drive(c.list, c.wanted), c.expected);
}

}  // namespace
}  // namespace fm
