// Content fetch, creation, deletion and modification by the extension against the real engine
// serving an S3 drive on s3rver; what the service holds is read back with the aws command line.
#include <sys/xattr.h>

#include <atomic>
#include <thread>

#include "fp_engine_fixture.h"

namespace fptest {
namespace {

bool sameBytes(const std::optional<std::string>& got, const std::string& want) { return got && *got == want; }

bool hasKey(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A file of the test folder with these bytes.
fs::path fileWith(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fmtest::write_file(folder / name, bytes);
  return folder / name;
}

using ContentOnRealEngine = RealEngineFixture;

TEST_F(ContentOnRealEngine, FetchesTheServiceBytes) {
  const std::string big = fmtest::random_bytes(3 << 20, 7);
  putObject("hello.txt", "hello world");
  putObject("big.bin", big);
  startEngine();
  const json listing = listFolder();
  const std::string hello = itemId(engineId, idNamed(listing, "hello.txt"));
  const std::string bigId = itemId(engineId, idNamed(listing, "big.bin"));
  configure({driveName + "|" + engineId});

  fp::ProgressPtr progress;
  const FetchAnswer got = fetch(hello, [&](fp::ProgressPtr p) { progress = p; });
  ASSERT_FALSE(got.error) << got.error->text();
  ASSERT_TRUE(got.url && got.item);
  EXPECT_EQ(fmtest::read_file(*got.url), "hello world");
  EXPECT_EQ(got.item->identifier.raw_value(), hello);
  EXPECT_EQ(got.item->name, "hello.txt");
  EXPECT_EQ(got.url->lexically_relative(temporaryFolder()).begin()->string().size(), 36u)
      << "each fetch downloads into a folder of its own: " << *got.url;
  EXPECT_TRUE(eventually([&] { return progress->completed_unit_count() == 100; }));

  // Two fetches of one item at once: each gets a complete copy of its own.
  FetchAnswer first, second;
  std::thread other([&] { first = fetch(bigId); });
  second = fetch(bigId);
  other.join();
  ASSERT_FALSE(first.error || second.error);
  ASSERT_TRUE(first.url && second.url);
  EXPECT_NE(*first.url, *second.url);
  EXPECT_TRUE(fmtest::read_file(*first.url) == big && fmtest::read_file(*second.url) == big);

  // An id the engine does not know, and a drive that is not configured.
  EXPECT_EQ(fetch(itemId(engineId, "no-such-item")).error, fp::Error::file_provider(fp::fp_error::cannot_synchronize));
  EXPECT_EQ(fetch(itemId(newEngineId(), "1")).error, fp::Error::file_provider(fp::fp_error::no_such_item));
}

TEST_F(ContentOnRealEngine, CreatesRenamesMovesAndDeletesOnTheService) {
  startEngine();
  configure({driveName + "|" + engineId});
  const std::string top = itemId(engineId, "0");

  const std::string twenty = fmtest::random_bytes(20 << 20, 20);
  const ChangeAnswer created = create(newItem(top, "twenty.bin"), fileWith(dir.path(), "twenty", twenty));
  ASSERT_FALSE(created.error) << created.error->text();
  ASSERT_TRUE(created.item);
  EXPECT_EQ(created.item->name, "twenty.bin");
  EXPECT_EQ(created.item->parent.raw_value(), top);
  EXPECT_TRUE(sameBytes(object("twenty.bin"), twenty));
  // Stored, the staged copy is gone from the temporary folder.
  for (const auto& entry : fs::directory_iterator(temporaryFolder())) {
    EXPECT_FALSE(entry.is_regular_file() && entry.file_size() == twenty.size()) << entry.path();
  }

  const ChangeAnswer folder = create(newItem(top, "sub", true), std::nullopt);
  ASSERT_FALSE(folder.error) << folder.error->text();
  ASSERT_TRUE(folder.item && folder.item->is_folder());

  const ChangeAnswer note = create(newItem(top, "note.txt"), fileWith(dir.path(), "note", "first"));
  ASSERT_TRUE(note.item) << (note.error ? note.error->text() : "");

  fp::BasicItem edited = *note.item;
  edited.modified = std::chrono::system_clock::now();
  const ChangeAnswer afterEdit = modify(edited, fp::field::contents | fp::field::content_modification_date,
                                        fileWith(dir.path(), "edited", "first, edited"));
  ASSERT_TRUE(afterEdit.item) << (afterEdit.error ? afterEdit.error->text() : "");
  EXPECT_EQ(afterEdit.item->identifier, note.item->identifier);
  EXPECT_EQ(afterEdit.item->size, 13);
  EXPECT_TRUE(sameBytes(object("note.txt"), "first, edited"));

  fp::BasicItem renamed = *afterEdit.item;
  renamed.name = "renamed.txt";
  const ChangeAnswer afterRename = modify(renamed, fp::field::filename);
  ASSERT_TRUE(afterRename.item) << (afterRename.error ? afterRename.error->text() : "");
  EXPECT_EQ(afterRename.item->name, "renamed.txt");

  fp::BasicItem moved = *afterRename.item;
  moved.parent = folder.item->identifier;
  const ChangeAnswer afterMove = modify(moved, fp::field::parent_item_identifier);
  ASSERT_TRUE(afterMove.item) << (afterMove.error ? afterMove.error->text() : "");
  // Renamed, then moved: the service has it under the new name in the new folder, and nowhere else.
  auto keys = this->keys();
  EXPECT_TRUE(hasKey(keys, "sub/renamed.txt")) << json(keys);
  EXPECT_FALSE(hasKey(keys, "note.txt") || hasKey(keys, "renamed.txt")) << json(keys);

  // New contents under a new name: one object, the new one, with the new bytes.
  fp::BasicItem rewritten = *afterMove.item;
  rewritten.name = "final.txt";
  rewritten.modified = std::chrono::system_clock::now();
  const ChangeAnswer afterRewrite =
      modify(rewritten, fp::field::contents | fp::field::filename | fp::field::content_modification_date,
             fileWith(dir.path(), "second", "second contents"));
  ASSERT_TRUE(afterRewrite.item) << (afterRewrite.error ? afterRewrite.error->text() : "");
  EXPECT_EQ(afterRewrite.item->identifier, afterMove.item->identifier);
  EXPECT_TRUE(sameBytes(object("sub/final.txt"), "second contents"));

  EXPECT_EQ(remove(afterRewrite.item->identifier.raw_value()), std::nullopt);

  // Beside the drives nothing can be stored: refused, and nothing reaches the service.
  const ChangeAnswer loose =
      create(newItem(fp::ItemIdentifier::root_container.raw_value(), "loose.txt"), fileWith(dir.path(), "loose", "x"));
  ASSERT_TRUE(loose.error);
  EXPECT_EQ(fp::to_errno(*loose.error), EPERM);
  EXPECT_FALSE(loose.item);

  // The rewrite under a new name left nothing under the old one, and the deletion took the new one.
  keys = this->keys();
  EXPECT_TRUE(hasKey(keys, "twenty.bin")) << json(keys);
  for (const char* gone : {"sub/renamed.txt", "sub/final.txt", "loose.txt"}) EXPECT_FALSE(hasKey(keys, gone)) << gone;
}

TEST_F(ContentOnRealEngine, AnEngineKilledDuringACreationNeverLeavesAShortObjectReportedAsWritten) {
  startEngine();
  configure({driveName + "|" + engineId});
  const std::string bytes = fmtest::random_bytes(20 << 20, 21);
  const fs::path source = fileWith(dir.path(), "killed", bytes);

  ChangeAnswer answer;
  std::atomic<bool> answered{false};
  std::thread creation([&] {
    answer = create(newItem(itemId(engineId, "0"), "killed.bin"), source);
    answered = true;
  });
  std::this_thread::sleep_for(300ms);
  stopEngine(SIGKILL);
  creation.join();

  if (answer.item) {
    EXPECT_TRUE(sameBytes(object("killed.bin"), bytes)) << "reported as written";
    return;
  }
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(*answer.error, fp::Error::file_provider(fp::fp_error::cannot_synchronize)) << answer.error->text();
  // Started again, the engine finishes the upload it was cut off in, from the staged copy; what the
  // service then holds is the whole file, never a part of it.
  startEngine();
  const bool stored = eventually([&] { return hasKey(keys(), "killed.bin"); }, 20s);
  if (stored) {
    EXPECT_TRUE(sameBytes(object("killed.bin"), bytes));
  }
}

}  // namespace
}  // namespace fptest
