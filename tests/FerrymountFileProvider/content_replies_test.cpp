// What the extension makes of the engine's replies to fetches, creations, deletions and changes,
// including the replies a healthy engine does not give on demand ("", "{}", failures, progress),
// with a scripted engine serving the drive's port in this process.
#include <sys/stat.h>
#include <unistd.h>

#include "fp_engine_fixture.h"

namespace fptest {
namespace {

// Errors the tests compare replies against; each is built the same way the extension's answers
// are, so equality checks the domain and code together.
const fp::Error kCannotSynchronize = fp::Error::file_provider(fp::fp_error::cannot_synchronize);
const fp::Error kUnreachable = fp::Error::file_provider(fp::fp_error::server_unreachable);
const fp::Error kNoSuchItem = fp::Error::file_provider(fp::fp_error::no_such_item);

// An engine-style item record with a fixed mtime and a size of 3; parent "0" is the drive's top
// folder. In fetch replies "path" is taken relative to the fetch's download folder, which is why
// "/../outside.txt" below points outside it.
json itemRecord(const std::string& id, const std::string& name, const std::string& parent = "0") {
  return {{"itemID", id}, {"name", name}, {"parentID", parent}, {"mtime", 1659538288}, {"size", 3}, {"path", "/" + name}};
}

// Each test gets a scripted engine with a fresh id and a drive named "Work" for it, so identifiers
// built with itemId(drive, ...) reach that engine, while "OTHER" names no configured drive.
class ContentReplies : public HarnessFixture {
 protected:
  ScriptedEngine engine{newEngineId()};
  std::string drive;

  void SetUp() override {
    HarnessFixture::SetUp();
    // The base setup failed: configuring would only add failures on top.
    if (HasFatalFailure()) return;
    drive = engine.engineId();
    configure({"Work|" + drive});
  }
  // Picks the recorded requests with this "command", in the order the engine recorded them.
  std::vector<json> requests(const std::string& command) {
    std::vector<json> found;
    for (const auto& r : engine.requests()) {
      if (r.value("command", "") == command) found.push_back(r);
    }
    return found;
  }
  // Every call rewrites the same file, so a source is only valid until the next call.
  fs::path source(const std::string& bytes = "new") {
    fmtest::write_file(dir / "source", bytes);
    return dir / "source";
  }
  // An item the engine is taken to know: a new item's fields with its identifier swapped for
  // itemId(drive, id), under the drive's top folder.
  fp::BasicItem existing(const std::string& id = "5", const std::string& name = "a.txt") {
    fp::BasicItem item = newItem(itemId(drive, "0"), name);
    item.identifier = fp::ItemIdentifier(itemId(drive, id));
    return item;
  }
};

TEST_F(ContentReplies, FetchFailuresAndUnsafeFilesAreErrors) {
  // Lives in the temporary folder next to the download folders; the check after the loop shows no
  // reply led the extension to overwrite it.
  const fs::path outside = temporaryFolder() / "outside.txt";
  fmtest::write_file(outside, "not the item");
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& folder)> reply;
  };
  const std::vector<Case> cases = {
      {"empty", [](const fs::path&) { return ""; }},
      {"unknown item", [](const fs::path&) { return "{}"; }},
      {"failure", [](const fs::path&) { return R"({"status":"failure_no_retry"})"; }},
      {"unknown status", [](const fs::path&) { return R"({"status":"queued"})"; }},
      {"not JSON", [](const fs::path&) { return "success"; }},
      {"outside the download folder",
       [](const fs::path&) {
         json item = itemRecord("9", "x");
         item["path"] = "/../outside.txt";
         return json({{"status", "success"}, {"item", item}}).dump();
       }},
      {"a link",
       [](const fs::path& folder) {
         ::symlink("/etc/passwd", (folder / "x").c_str());
         return json({{"status", "success"}, {"item", itemRecord("9", "x")}}).dump();
       }},
      {"success without an item", [](const fs::path&) { return R"({"status":"success"})"; }},
  };
  // Each case replaces the script; the reply is given the request's "toFolder" so a case can plant
  // files in the folder this fetch made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.setScript([&](const json& request, const auto& reply) {
      reply(c.reply(request.value("toFolder", "")));
    });
    const FetchAnswer got = fetch(itemId(drive, "9"));
    EXPECT_EQ(got.error, kCannotSynchronize);
    EXPECT_FALSE(got.url);
  }
  EXPECT_EQ(fmtest::read_file(outside), "not the item");
  // Failed fetches leave no download folders behind.
  for (const auto& entry : fs::directory_iterator(temporaryFolder())) EXPECT_FALSE(entry.is_directory()) << entry.path();

  // Without an engine: the drive's pseudo-domain has none, a drive not configured is no item.
  EXPECT_EQ(fetch(fp::ItemIdentifier::root_container.raw_value()).error, kCannotSynchronize);
  // A configured drive without an engine cannot synchronize, while a drive that is not configured
  // is no item at all.
  EXPECT_EQ(fetch(itemId("OTHER", "1")).error, kNoSuchItem);
}

// The script writes the file, reports 50%, then holds the success reply until the gate opens, so
// the test can see the half-way progress before the fetch ends.
TEST_F(ContentReplies, FetchFollowsProgressIntoItsOwnFolder) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  engine.setScript([open](const json& request, const auto& reply) {
    const fs::path folder = request.value("toFolder", "");
    fmtest::write_file(folder / "a.txt", "abc");
    reply(R"({"status": "progress", "progressPercentage" : 50})");
    open.wait_for(30s);
    reply(json({{"status", "success"}, {"item", itemRecord("7", "a.txt")}}).dump());
  });
  // Shared so the progress callback can outlive this frame; wait() yields an empty optional if no
  // progress arrives, and value_or(nullptr) turns that into a failed assertion instead of a hang.
  auto started = std::make_shared<Answer<fp::ProgressPtr>>();
  FetchAnswer got;
  std::thread fetching([&] { got = fetch(itemId(drive, "7"), [started](fp::ProgressPtr p) { started->set(p); }); });
  const fp::ProgressPtr progress = started->wait().value_or(nullptr);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(eventually([&] { return progress->completed_unit_count() == 50; }));
  // Lets the script send its success reply.
  gate.set_value();
  fetching.join();
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_TRUE(eventually([&] { return progress->completed_unit_count() == 100; }));
  ASSERT_TRUE(got.url && got.item);
  EXPECT_EQ(fmtest::read_file(*got.url), "abc");
  EXPECT_EQ(got.item->identifier.raw_value(), itemId(drive, "7"));

  // A second fetch of the same item: its request must carry a different "toFolder", each a direct
  // child of the temporary folder, and the first URL is that folder plus the item's name.
  fetch(itemId(drive, "7"));
  const auto sent = requests("fetchItem");
  ASSERT_EQ(sent.size(), 2u);
  // The engine gets only its own part of the identifier, "7", not the drive prefix.
  EXPECT_EQ(sent[0]["identifier"], "7");
  const fs::path a = sent[0]["toFolder"].get<std::string>(), b = sent[1]["toFolder"].get<std::string>();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), temporaryFolder());
  EXPECT_EQ(*got.url, a / "a.txt");
}

// None of these replies is an item record with an id, so each creation fails and returns no item.
TEST_F(ContentReplies, CreationAnswersOnlyWithTheStoredItem) {
  for (const std::string reply : {"", "{}", "ok", R"({"name":"no id"})"}) {
    SCOPED_TRACE(reply);
    engine.setScript([reply](const json&, const auto& send) { send(reply); });
    const ChangeAnswer got = create(newItem(itemId(drive, "0"), "a.txt"), source());
    EXPECT_EQ(got.error, kCannotSynchronize);
    EXPECT_FALSE(got.item);
  }

  engine.setScript([](const json& request, const auto& send) {
    send(R"({"status": "progress", "progressPercentage" : 40})");
    send(json(itemRecord("12", request.value("name", ""))).dump());
  });
  fp::ProgressPtr progress;
  // No modification date given: the upload request carries "0" as its mtime, as checked below.
  const ChangeAnswer made = create(newItem(itemId(drive, "0"), "b.txt", false, std::nullopt), source("bytes"), nullptr,
                                   [&](fp::ProgressPtr p) { progress = p; });
  ASSERT_FALSE(made.error) << made.error->text();
  EXPECT_EQ(made.item->identifier.raw_value(), itemId(drive, "12"));
  // Success takes progress to 100 although the engine only reported 40.
  EXPECT_EQ(progress->completed_unit_count(), 100);
  const json upload = requests("uploadItemAtPath").back();
  EXPECT_EQ(upload["parentID"], "0");
  EXPECT_EQ(upload["name"], "b.txt");
  EXPECT_EQ(upload["mtime"], "0");
  EXPECT_EQ(fs::path(upload["path"].get<std::string>()).parent_path(), temporaryFolder());
  EXPECT_FALSE(fs::exists(upload["path"].get<std::string>())) << "the staged copy outlives the answer";

  // A folder has no contents, yet an upload request is still sent and its staged path is gone
  // afterwards too.
  const ChangeAnswer folder = create(newItem(itemId(drive, "0"), "c", true), std::nullopt);
  EXPECT_FALSE(folder.error);
  EXPECT_FALSE(fs::exists(requests("uploadItemAtPath").back()["path"].get<std::string>()));
}

// The script keeps the reply callback instead of answering, so the test decides when, and whether,
// the engine replies.
TEST_F(ContentReplies, ACancelledCreationCompletesOnce) {
  std::function<void(const std::string&)> later;
  std::mutex m;
  engine.setScript([&](const json&, const auto& send) {
    std::lock_guard lock(m);
    later = send;
  });
  auto answer = std::make_shared<Answer<ChangeAnswer>>();
  auto started = std::make_shared<Answer<fp::ProgressPtr>>();
  std::thread creating([&] {
    create(newItem(itemId(drive, "0"), "a.txt"), source(), answer, [started](fp::ProgressPtr p) { started->set(p); });
  });
  const fp::ProgressPtr progress = started->wait().value_or(nullptr);
  ASSERT_TRUE(progress);
  // Cancelling only after the upload request arrived tests cancellation of a request the engine
  // already holds.
  ASSERT_TRUE(eventually([&] { return requests("uploadItemAtPath").size() == 1; }));
  // Cancelling twice must still complete the creation only once.
  progress->cancel();
  progress->cancel();
  creating.join();
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(later);
    // A reply arriving after cancellation must not produce a second completion.
    later(json(itemRecord("3", "a.txt")).dump());
  }
  // Gives a late completion time to arrive before the call count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answer->wait()->error, fp::Error::cocoa(fp::cocoa_error::user_cancelled));
  EXPECT_EQ(answer->calls(), 1);
}

// "ok" is the engine's success for a deletion; any other text is a failure.
TEST_F(ContentReplies, DeletionReportsTheEngineOutcome) {
  engine.setScript([](const json& request, const auto& send) { send(request["identifier"] == "5" ? "ok" : "error"); });
  EXPECT_EQ(remove(itemId(drive, "5")), std::nullopt);
  EXPECT_EQ(remove(itemId(drive, "6")), kCannotSynchronize);
  // Folders go only when empty, whatever the service asked for.
  EXPECT_EQ(requests("deleteItem").at(0)["recursive"], "false");
  // An unconfigured drive is no item; the trash has no engine to ask, which is reported as
  // server_unreachable.
  EXPECT_EQ(remove(itemId("OTHER", "5")), kNoSuchItem);
  EXPECT_EQ(remove(fp::ItemIdentifier::trash_container.raw_value()), kUnreachable);
}

TEST_F(ContentReplies, ModificationRepliesAndRefusals) {
  // The engine echoes the item under the name and parent it was asked for.
  engine.setScript([](const json& request, const auto& send) {
    const std::string command = request.value("command", "");
    // Replies are chosen by the requested name: "{}" means no such item, "" an engine that did not
    // answer, and "ok" to a contents upload is no item record, so it cannot synchronize.
    if (request.value("name", "") == "gone.txt") return send("{}");
    if (request.value("name", "") == "silent.txt") return send("");
    if (command == "uploadItemAtPath" && request.value("name", "") == "ok.txt") return send("ok");
    // An upload request carries no identifier, so the script answers with the existing item's id
    // "5".
    const std::string id = command == "uploadItemAtPath" ? "5" : request.value("identifier", "");
    send(json(itemRecord(id, request.value("name", "x"), request.value("parentID", "0"))).dump());
  });
  auto renamedTo = [&](const std::string& name, fp::ItemFields fields, std::optional<fs::path> contents = {}) {
    fp::BasicItem item = existing();
    item.name = name;
    return modify(item, fields, contents);
  };
  EXPECT_EQ(renamedTo("gone.txt", fp::field::filename).error, kNoSuchItem);
  EXPECT_EQ(renamedTo("silent.txt", fp::field::filename).error, kUnreachable);
  EXPECT_EQ(renamedTo("ok.txt", fp::field::contents, source()).error, kCannotSynchronize);

  // New contents under a new name: the item moves first, then its contents follow.
  const std::size_t before = engine.requests().size();
  const ChangeAnswer rewritten =
      renamedTo("b.txt", fp::field::contents | fp::field::filename | fp::field::content_modification_date, source());
  ASSERT_FALSE(rewritten.error) << rewritten.error->text();
  EXPECT_EQ(rewritten.item->name, "b.txt");
  const auto sent = engine.requests();
  // Exactly two requests: the rename first, then the upload under the new name.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before]["command"], "updateItem");
  EXPECT_EQ(sent[before]["name"], "b.txt");
  EXPECT_EQ(sent[before + 1]["command"], "uploadItemAtPath");
  EXPECT_EQ(sent[before + 1]["name"], "b.txt");

  // Answered without the engine: a drive's top folder, attributes, and moves the engine cannot make.
  const std::size_t quiet = engine.requests().size();
  // Renaming a drive's top folder is answered with the drive's configured name "Work", not the
  // name asked for, and without an engine request.
  fp::BasicItem top = existing("0", "Renamed");
  top.parent = fp::ItemIdentifier::root_container;
  const ChangeAnswer topAnswer = modify(top, fp::field::filename);
  ASSERT_TRUE(topAnswer.item);
  EXPECT_EQ(topAnswer.item->name, "Work");
  EXPECT_EQ(topAnswer.item->identifier.raw_value(), itemId(drive, "0"));
  // A change of extended attributes alone returns the item as it was.
  EXPECT_EQ(modify(existing(), fp::field::extended_attributes).item->name, "a.txt");
  fp::BasicItem intoRoot = existing();
  intoRoot.parent = fp::ItemIdentifier::root_container;
  // Moves beside the drives are refused with EPERM, moves to another drive with EXDEV; an
  // unconfigured drive is no item. None of these reaches the engine, as the request count checks.
  EXPECT_EQ(fp::to_errno(*modify(intoRoot, fp::field::parent_item_identifier).error), EPERM);
  fp::BasicItem otherDrive = existing();
  otherDrive.parent = fp::ItemIdentifier(itemId("B2B2", "0"));
  EXPECT_EQ(fp::to_errno(*modify(otherDrive, fp::field::parent_item_identifier).error), EXDEV);
  fp::BasicItem unknown = existing();
  unknown.identifier = fp::ItemIdentifier(itemId("OTHER", "5"));
  EXPECT_EQ(modify(unknown, fp::field::filename).error, kNoSuchItem);
  EXPECT_EQ(engine.requests().size(), quiet);

  // A move to the trash deletes the item; a re-read keeps the last-used date the service set.
  fp::BasicItem trashed = existing();
  trashed.parent = fp::ItemIdentifier::trash_container;
  // Trashing sends deleteItem; any other request gets the item record back.
  engine.setScript([](const json& request, const auto& send) {
    send(request.value("command", "") == "deleteItem" ? "ok" : json(itemRecord("5", "a.txt")).dump());
  });
  const ChangeAnswer afterTrash = modify(trashed, fp::field::parent_item_identifier);
  EXPECT_FALSE(afterTrash.error);
  // A trashed item is gone: no error, and no item returned.
  EXPECT_FALSE(afterTrash.item);
  EXPECT_EQ(engine.requests().back()["command"], "deleteItem");
  fp::BasicItem used = existing();
  // The re-read item comes from itemForIdentifier but keeps the last-used date that was asked for.
  used.last_used = fp::Date(std::chrono::seconds(1'700'000'000));
  const ChangeAnswer reread = modify(used, fp::field::last_used_date);
  ASSERT_TRUE(reread.item);
  EXPECT_EQ(reread.item->last_used, used.last_used);
  EXPECT_EQ(engine.requests().back()["command"], "itemForIdentifier");
}

}  // namespace
}  // namespace fptest
