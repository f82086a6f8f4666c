// Activity entries as the engines' messages make them: the fields kept, the title, the words
// shown and which entries count as the same.
#include <gtest/gtest.h>

#include <chrono>
#include <unordered_set>

#include "Ferrymount/Model/DriveActivity.h"

using ferrymount::DriveActivity;

// Each message is split on every ":" with no escaping: the first field picks the kind, the second
// becomes the path, the third the message id and a fourth, if any, the drive, while further fields
// are dropped. The name is the path's last non-empty component, and a kind the table does not
// know, such as "renamed" or "x", still reads as "Refreshed".
TEST(DriveActivity, MessagesGiveTheirNameDescriptionAndDrive) {
  struct Case {
    const char* message;
    const char* path;
    const char* name;
    const char* description;
    const char* connection;  // null: none
  } cases[] = {
      {"listing://:5:Work", "//", "Work", "Refreshed", "Work"},
      {"listing:/Photos/2024/:6:Home", "/Photos/2024/", "2024", "Refreshed", "Home"},
      {"download:/docs/a.txt:7", "/docs/a.txt", "a.txt", "Downloading", nullptr},
      {"download_progress:37:7", "37", "37", "Refreshed", nullptr},
      {"upload_progress:100:8", "100", "100", "Uploaded", nullptr},
      {"download_complete:/docs/a.txt:7", "/docs/a.txt", "a.txt", "Downloaded", nullptr},
      {"x:", "", "", "Refreshed", nullptr},
      {"listing:///:9", "///", "/", "Refreshed", nullptr},
      // No escaping: a ":" in a path shifts the fields.
      {"download:/a:b.txt:12", "/a", "a", "Downloading", "12"},
      {"listing:/c/:4:Work:extra", "/c/", "c", "Refreshed", "Work"},
      {"renamed:plain:1", "plain", "plain", "Refreshed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto e = DriveActivity::fromMessage(c.message);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, c.path);
    EXPECT_EQ(e->name(), c.name);
    EXPECT_EQ(e->activityDescription(), c.description);
    // Presence is checked on its own so that a missing drive and a drive named "" stay distinct
    // cases.
    EXPECT_EQ(e->connectionName.has_value(), c.connection != nullptr);
    if (c.connection) {
      EXPECT_EQ(*e->connectionName, c.connection);
    }
  }
  // A message with no ":" at all gives no entry.
  EXPECT_FALSE(DriveActivity::fromMessage("download"));
  // The third field is kept as text, not as a number.
  EXPECT_EQ(DriveActivity::fromMessage("download:/a:17")->messageId, "17");
}

// Setting progress to 1 is what turns a running transfer into a finished one that equals the entry
// from the matching "_complete" message.
TEST(DriveActivity, TransfersReadAsDoneAtTheirEndAndCompareByPathWordsAndDrive) {
  auto upload = DriveActivity::fromMessage("upload:/x.txt:3");
  const auto uploaded = DriveActivity::fromMessage("upload_complete:/x.txt:3");
  EXPECT_EQ(upload->activityDescription(), "Uploading");
  EXPECT_TRUE(upload->isRunning());
  // Before the progress is set, the two entries differ only in their words, "Uploading" against
  // "Uploaded", and that is enough to make them unequal.
  EXPECT_FALSE(*upload == *uploaded);
  upload->progress = 1;
  EXPECT_EQ(upload->activityDescription(), "Uploaded");
  EXPECT_FALSE(upload->isRunning());
  EXPECT_TRUE(*upload == *uploaded);

  auto download = DriveActivity::fromMessage("download:/y.txt:4");
  download->progress = 1;
  EXPECT_EQ(download->activityDescription(), "Downloaded");
  EXPECT_TRUE(*download == *DriveActivity::fromMessage("download_complete:/y.txt:4"));

  // Listings of one folder of one drive are the same entry; with and without a drive they are not.
  EXPECT_TRUE(*DriveActivity::fromMessage("listing:/c/:1:W") == *DriveActivity::fromMessage("listing_complete:/c/:2:W"));
  // The two listings have the same path and words, so only the missing drive keeps them apart.
  EXPECT_FALSE(*DriveActivity::fromMessage("listing:/c/:1:W") == *DriveActivity::fromMessage("listing:/c/:1"));

  // reportsOn writes the kind named before "_progress" into the given string and returns false for
  // other messages.
  std::string kind;
  EXPECT_TRUE(DriveActivity::fromMessage("upload_progress:1:3")->reportsOn(&kind));
  EXPECT_EQ(kind, "upload");
  EXPECT_FALSE(DriveActivity::fromMessage("listing_complete:/c/:2")->reportsOn(&kind));
  // An entry built from a progress message never counts as running.
  EXPECT_FALSE(DriveActivity::fromMessage("download_progress:37:7")->isRunning());
}

// Equality, and so hashing, ignores the message id and the timestamp: the first two entries
// collapse into one, and only the entry without a drive stays separate.
TEST(DriveActivity, EqualEntriesHashAlikeAndEntriesOrderByTimeNameDriveAndProgress) {
  // Equal entries are one entry in a hashed set, whatever their operation and time.
  auto upload = DriveActivity::fromMessage("upload:/x.txt:3:W");
  upload->progress = 1;
  const auto uploaded = DriveActivity::fromMessage("upload_complete:/x.txt:9:W");
  uploaded->timestamp = upload->timestamp + std::chrono::hours(1);
  std::unordered_set<DriveActivity> set{*upload, *uploaded, *DriveActivity::fromMessage("upload_complete:/x.txt:9")};
  EXPECT_EQ(set.size(), 2u) << "an entry without a drive is another entry";

  // A fixed base time keeps the ordering cases independent of the clock.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Returns a copy whose time and progress override what the message gave.
  const auto entry = [&](const char* message, int seconds, double progress = 0) {
    auto e = DriveActivity::fromMessage(message);
    e->timestamp = at + std::chrono::seconds(seconds);
    e->progress = progress;
    return *e;
  };
  struct Case {
    DriveActivity before, after;
    const char* why;
  } cases[] = {
      {entry("download:/z.txt:1", 0), entry("download:/a.txt:1", 1), "the earlier time first, whatever the name"},
      {entry("download:/a.txt:1:W", 0), entry("download:/b.txt:1", 0), "then the name"},
      {entry("download:/a.txt:1", 0), entry("download:/a.txt:1:W", 0), "then the drive, none as \"\""},
      {entry("download:/a.txt:1:W", 0, 0.2), entry("download:/a.txt:1:W", 0, 0.5), "then the progress"},
  };
  // Each pair is checked both ways so that the order is strict: the later entry never sorts before
  // the earlier one.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.before < c.after) << c.why;
    EXPECT_FALSE(c.after < c.before) << c.why;
  }
  // The two entries differ only in message id and "_complete", which the order ignores, so neither
  // is less than the other.
  EXPECT_FALSE(entry("listing:/c/:1", 0) < entry("listing:/c/:2", 0)) << "same key: neither first";
}
