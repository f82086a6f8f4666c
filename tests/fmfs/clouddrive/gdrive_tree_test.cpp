// Google Drive drives against the Drive fake: the top folder with its virtual folders, link files
// for native documents, paged listings, shared drives, revisions, id-to-path walks and the
// connect step's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/BackendFactory.h"
#include "fmfs/clouddrive/gdrive_test_drive.h"

namespace fm {
namespace {

using fmtest::GDriveFake;
using Tree = fmtest::GDriveTest;

// Collects the names in listing order, so a comparison with an expected vector checks both the set
// of names and their order.
std::vector<std::string> names(const std::vector<RepoObject>& items) {
  std::vector<std::string> out;
  for (const auto& o : items) out.push_back(o.name);
  return out;
}

// Returns a pointer into `items` for the first item with this name, or nullptr; the pointer stays
// valid only while `items` is not changed or cleared.
const RepoObject* named(const std::vector<RepoObject>& items, const std::string& name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const RepoObject& o) { return o.name == name; });
  return it == items.end() ? nullptr : &*it;
}

// Returns line `n` of `text`, counted from 1, without its newline; for "a\nb\nc" and n = 2 the
// walk sets start to 2 and the result is "b".
std::string line(const std::string& text, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Connecting resolves the alias "root" to the fake's real root id, so both ids below hold kRootId
// rather than "root".
TEST_F(Tree, TopListsMyDriveInNameOrderThenTheVirtualFolders) {
  auto gd = drive();
  EXPECT_EQ(gd->root_id, GDriveFake::kRootId);
  EXPECT_EQ(gd->root_folder_id, GDriveFake::kRootId);
  EXPECT_EQ(store_->get("", "FILES").second.id, GDriveFake::kRootId);  // the top row carries the real id

  fake_->add(file("b.txt", "root", "bbbb"));
  fake_->add(file("a.txt", "root"));
  fake_->add(folder("Zeta", "root"));
  // The link carries "&", "<" and ">" so the link file's XML escaping can be checked below.
  GDriveFake::File sheet = file("Budget", "root", "", "application/vnd.google-apps.spreadsheet");
  sheet.web_view_link = "https://docs.example.test/spreadsheets/d/abc/edit?usp=drivesdk&x=<1>";
  fake_->add(sheet);
  fake_->add(file("Deck", "root", "", "application/vnd.google-apps.presentation"));
  fake_->add(file("Letter", "root", "", "application/vnd.google-apps.document"));
  GDriveFake::File ro_folder = folder("Locked", "root");
  // A folder without can_add_children is expected to list as 0555.
  ro_folder.can_add_children = false;
  fake_->add(ro_folder);
  GDriveFake::File ro_file = file("readonly.txt", "root");
  // can_modify_content false makes the file 0444 even though can_add_children is true.
  ro_file.can_add_children = true;
  ro_file.can_modify_content = false;
  fake_->add(ro_file);
  fake_->add(folder("Shared Drives", "root"));  // a folder of the user's with a virtual folder's name
  // Trashed items must not list, because the listing's query asks for "trashed = false".
  GDriveFake::File gone = file("trashed.txt", "root");
  gone.trashed = true;
  fake_->add(gone);

  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("", "0", out).ok());
  const std::string sheet_name = "Budget.gSh\xD0\xB5\xD0\xB5t";
  // My Drive items come first in byte order, so capitals sort before "a.txt", with suffixes on
  // native documents; the two virtual folders follow. The user's own folder named "Shared Drives"
  // does not appear among them, and the trashed file is absent.
  EXPECT_EQ(names(out), (std::vector<std::string>{"Budget.gSh\xD0\xB5\xD0\xB5t", "Deck.gSl\xD1\x96" "des", "Letter.gD\xD0\xBE" "c",
                                                  "Locked", "Zeta", "a.txt", "b.txt", "readonly.txt",
                                                  "Shared with Me", "Shared Drives"}));
  // Every top item, virtual ones included, has parent id "0" and a path of "/" plus its name.
  for (const auto& o : out) {
    EXPECT_EQ(o.parent_id, "0") << o.name;
    EXPECT_EQ(o.path, "/" + o.name);
  }
  const RepoObject* budget = named(out, sheet_name);
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->isdir, 0);
  // The link file's text is built during the listing and kept in cache_file, so its size is the
  // length of that text rather than a size the service reports.
  EXPECT_EQ(budget->size, static_cast<int64_t>(budget->cache_file.size()));
  EXPECT_EQ(line(budget->cache_file, 1), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(line(budget->cache_file, 5), "\t<key>URL</key>");
  EXPECT_EQ(line(budget->cache_file, 6),
            "\t<string>https://docs.example.test/spreadsheets/d/abc/edit?usp=drivesdk&amp;x=&lt;1&gt;</string>");
  // The last 17 characters are "</dict>" (7), a newline, "</plist>" (8) and a newline.
  EXPECT_EQ(budget->cache_file.substr(budget->cache_file.size() - 17), "</dict>\n</plist>\n");
  EXPECT_EQ(named(out, "b.txt")->size, 4);
  // An ordinary file with no capability flags gets 0755.
  EXPECT_EQ(named(out, "b.txt")->permissions, 0755);
  EXPECT_EQ(named(out, "Locked")->permissions, 0555);
  EXPECT_EQ(named(out, "readonly.txt")->permissions, 0444);
  EXPECT_EQ(named(out, "Shared with Me")->id, "sharedWithMe");
  EXPECT_EQ(named(out, "Shared with Me")->permissions, 0550);
  EXPECT_EQ(named(out, "Shared Drives")->id, "teamDrives");

  // The virtual folders cost no request, so the whole top listing is one GET, using the resolved
  // root id, pages of 1000, and no shared-drive parameter.
  auto gets = fake_->sent("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].path, "/drive/v3/files");
  EXPECT_EQ(gets[0].query.at("q"), std::string("'") + GDriveFake::kRootId + "' in parents and trashed = false");
  EXPECT_EQ(gets[0].query.at("pageSize"), "1000");
  EXPECT_EQ(gets[0].query.at("fields"), "*");
  EXPECT_EQ(gets[0].query.count("teamDriveId"), 0u);

  // "/" names the top as "" does.
  std::vector<RepoObject> again;
  ASSERT_TRUE(gd->listdir("/", "0", again).ok());
  EXPECT_EQ(names(again), names(out));
  EXPECT_EQ(again.front().path, "/" + sheet_name);

  // The command line's drives show no shared drives.
  fm::fmfs_v5 = 1;
  out.clear();
  ASSERT_TRUE(gd->listdir("", "0", out).ok());
  fm::fmfs_v5 = 0;
  EXPECT_EQ(out.back().name, "Shared with Me");
}

// The folder holds 2506 items under 2503 distinct names, so the listing needs three pages of 1000
// (1000, 1000, 506), and each duplicate pair must collapse to one entry.
TEST_F(Tree, LargeFolderListsInPagesAndDuplicatesKeepTheNewerFile) {
  auto gd = drive();
  const std::string big = fake_->add(folder("big", "root"));
  GDriveFake::File old_dup = file("dup.txt", big, "old");
  old_dup.modified = "2024-01-01T00:00:00.000Z";
  fake_->add(old_dup);
  GDriveFake::File first_twin = file("twin.txt", big, "first");
  fake_->add(first_twin);
  GDriveFake::File newer_first = file("late.txt", big, "new");
  newer_first.modified = "2024-03-01T00:00:00.000Z";
  fake_->add(newer_first);
  // Five-digit numbers keep every name the same length, so byte order matches numeric order.
  for (int i = 0; i < 2500; ++i) fake_->add(file("f" + std::to_string(10000 + i), big));
  GDriveFake::File new_dup = file("dup.txt", big, "new");
  new_dup.modified = "2024-02-01T00:00:00.000Z";
  const std::string new_dup_id = fake_->add(new_dup);
  fake_->add(file("twin.txt", big, "second"));  // same time: the first one seen stays
  GDriveFake::File older_last = file("late.txt", big, "old");
  older_last.modified = "2024-01-01T00:00:00.000Z";
  fake_->add(older_last);

  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("/big", big, out).ok());
  EXPECT_EQ(out.size(), 2503u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                             [](const RepoObject& a, const RepoObject& b) { return a.name < b.name; }));
  // The older "dup.txt" came first and the newer one later: the newer one replaces it.
  EXPECT_EQ(named(out, "dup.txt")->id, new_dup_id);
  // Size 5 is "first": with equal times the twin that was added first stays.
  EXPECT_EQ(named(out, "twin.txt")->size, 5);
  // The newer "late.txt" came first, and the older one added after it does not replace it, so the
  // rule is by time and not by order.
  EXPECT_EQ(named(out, "late.txt")->size, 3);
  EXPECT_EQ(named(out, "late.txt")->mtime, parseIso8601Time("2024-03-01T00:00:00.000Z"));
  EXPECT_EQ(named(out, "f10000")->path, "/big/f10000");
  EXPECT_EQ(named(out, "f10000")->parent_id, big);
  // Virtual folders appear only at the drive's top.
  EXPECT_EQ(named(out, "Shared with Me"), nullptr);

  auto gets = fake_->sent("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[0].query.count("pageToken"), 0u);
  // The fake's page tokens are the offsets of the next page, so these two tokens show the second
  // and third page starting at items 1000 and 2000.
  EXPECT_EQ(gets[1].query.at("pageToken"), "page-1000");
  EXPECT_EQ(gets[2].query.at("pageToken"), "page-2000");
}

TEST_F(Tree, FailedOrUnusableListingsAreErrorsNotEmptyFolders) {
  auto gd = drive();
  const std::string f = fake_->add(folder("failing", "root"));
  struct Case {
    int status;
    std::string body;
    int kind;
  };
  // Each listing gets one canned answer: 500 and 404 keep their own kinds, and a 200 that is not
  // JSON, an entry without an id, or "files" that is not an array are all failures.
  const std::vector<Case> cases = {
      {500, R"({"error":{"code":500}})", result_kind::server_error},
      {404, R"({"error":{"code":404}})", result_kind::not_found},
      {200, "<html>captive portal</html>", result_kind::failure},
      {200, R"({"files":[{"name":"no id","mimeType":"text/plain"}]})", result_kind::failure},
      {200, R"({"files":{"not":"a list"}})", result_kind::failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake_->answer_next("/drive/v3/files", c.status, c.body);
    std::vector<RepoObject> out;
    EXPECT_EQ(gd->listdir("/failing", f, out).kind, c.kind);
    // No partial result is left behind when the listing fails.
    EXPECT_TRUE(out.empty());
  }
  // A listing that fails on its second page drops the first page too.
  for (int i = 0; i < 1001; ++i) fake_->add(file("p" + std::to_string(i), f));
  fake_->answer_next("/drive/v3/files", 503, "", 1);
  std::vector<RepoObject> out;
  EXPECT_EQ(gd->listdir("/failing", f, out).kind, result_kind::server_error);
  EXPECT_TRUE(out.empty());
}

TEST_F(Tree, SharedDrivesListAndTheirFoldersCarryTheDriveParameters) {
  auto gd = drive();
  const std::string team = fake_->add_shared_drive("Team");
  // 101 shared drives at 100 per page need two GETs.
  for (int i = 0; i < 100; ++i) fake_->add_shared_drive("Z" + std::to_string(100 + i));  // more than one page
  GDriveFake::File plan = file("plan.txt", team, "shared bytes");
  plan.drive_id = team;
  fake_->add(plan);
  GDriveFake::File sub = folder("sub", team);
  sub.drive_id = team;
  const std::string sub_id = fake_->add(sub);
  GDriveFake::File deep = file("deep.txt", sub_id);
  deep.drive_id = team;
  fake_->add(deep);

  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("/Shared Drives", "teamDrives", out).ok());
  EXPECT_EQ(out.size(), 101u);
  ASSERT_NE(named(out, "Team"), nullptr);
  EXPECT_EQ(named(out, "Team")->id, team);
  EXPECT_EQ(named(out, "Team")->permissions, 0775);
  auto gets = fake_->sent("GET");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].path, "/drive/v3/teamdrives");
  EXPECT_EQ(gets[0].query.at("pageSize"), "100");

  // The shared drive's folder has no row yet: nothing to ask the service.
  fake_->clear_requests();
  out.clear();
  // Without a store row for the shared drive's folder the listing fails as a failure before it
  // sends any request.
  ConnectionResult missing = gd->listdir("/Shared Drives/Team", team, out);
  EXPECT_EQ(missing.kind, result_kind::failure);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(fake_->requests().empty());

  put_row("/Shared Drives/Team", team);
  // Only the drive's own row exists; the subfolder's listing still finds the drive's id, while its
  // query names the subfolder's own id.
  for (const auto& [path, id, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/Shared Drives/Team", team, "plan.txt"}, {"/Shared Drives/Team/sub", sub_id, "deep.txt"}}) {
    SCOPED_TRACE(path);
    fake_->clear_requests();
    out.clear();
    ASSERT_TRUE(gd->listdir(path, id, out).ok());
    ASSERT_NE(named(out, want), nullptr);
    EXPECT_EQ(named(out, want)->path, path + "/" + want);
    auto q = fake_->sent("GET").at(0).query;
    EXPECT_EQ(q.at("teamDriveId"), team);
    EXPECT_EQ(q.at("corpora"), "teamDrive");
    EXPECT_EQ(q.at("includeTeamDriveItems"), "true");
    EXPECT_EQ(q.at("supportsTeamDrives"), "true");
    EXPECT_EQ(q.at("q"), "'" + id + "' in parents and trashed = false");
  }
}

// With a remote path into a shared drive, the connect step resolves the drive's id as the drive's
// root.
TEST_F(Tree, RemotePathIntoASharedDriveResolvesItsRoot) {
  const std::string team = fake_->add_shared_drive("Projects");
  GDriveFake::File doc = file("spec.txt", team);
  doc.drive_id = team;
  fake_->add(doc);

  auto gd = drive("/Shared Drives/projects");  // names match without regard to case
  EXPECT_EQ(gd->root_id, team);
  EXPECT_TRUE(gd->root_id_set.load());
  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("", "0", out).ok());
  EXPECT_EQ(names(out), std::vector<std::string>{"spec.txt"});  // no virtual folders
  // Items of the resolved root still report parent id "0", the drive's top.
  EXPECT_EQ(out[0].parent_id, "0");
  auto q = fake_->sent("GET").at(0).query;
  EXPECT_EQ(q.at("teamDriveId"), team);
  EXPECT_EQ(q.at("corpora"), "teamDrive");

  // A drive of all shared drives lists them at its top.
  auto all = drive("/Shared Drives");
  EXPECT_EQ(all->root_id, "teamDrives");
  out.clear();
  ASSERT_TRUE(all->listdir("", "0", out).ok());
  EXPECT_NE(named(out, "Projects"), nullptr);
  EXPECT_EQ(named(out, "Shared with Me"), nullptr);
}

// Under "/.ferrymount" a file lists as a folder whose id is "!!!" plus the file's id; listing that
// id lists the file's revisions.
TEST_F(Tree, RevisionsViewListsFilesAsFoldersOfTheirRevisions) {
  auto gd = drive();
  const std::string dir = fake_->add(folder("history", "root"));
  GDriveFake::File report = file("Report.txt", dir, "v1");
  report.revisions = {{"r1", "2024-01-31T10:20:30.000Z", "Report.txt", "v1"},
                      {"r2", "2024-02-01T08:00:00.000Z", "Report.txt", "v2!"}};
  const std::string report_id = fake_->add(report);
  GDriveFake::File notes = file("Notes", dir, "n");
  notes.revisions = {{"n1", "2024-01-31T10:20:30.000Z", "Notes", "n"}};
  const std::string notes_id = fake_->add(notes);
  fake_->add(folder("inner", dir));

  std::vector<RepoObject> out;
  ASSERT_TRUE(gd->listdir("/.ferrymount/history", dir, out).ok());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(named(out, "Report.txt")->id, "!!!" + report_id);
  EXPECT_EQ(named(out, "Report.txt")->isdir, 1);
  EXPECT_EQ(named(out, "Report.txt")->path, "/.ferrymount/history/Report.txt");
  EXPECT_EQ(named(out, "inner")->id.find("!!!"), std::string::npos);  // folders stay folders

  out.clear();
  // Revision names are the base name, " - ", the revision time with ":" replaced by "-", then the
  // extension: "Report.txt" at 2024-02-01T08:00:00.000Z gives "Report -
  // 2024-02-01T08-00-00.000Z.txt".
  ASSERT_TRUE(gd->listdir("/.ferrymount/history/Report.txt", "!!!" + report_id, out).ok());
  EXPECT_EQ(names(out), (std::vector<std::string>{"Report - 2024-01-31T10-20-30.000Z.txt",
                                                  "Report - 2024-02-01T08-00-00.000Z.txt"}));
  // Revision ids join the file id and the revision id with "|"; size 3 is the length of "v2!", and
  // 0550 keeps revisions read-only.
  EXPECT_EQ(out[1].id, report_id + "|r2");
  EXPECT_EQ(out[1].size, 3);
  EXPECT_EQ(out[1].isdir, 0);
  EXPECT_EQ(out[1].permissions, 0550);
  EXPECT_EQ(out[0].mtime, parseIso8601Time("2024-01-31T10:20:30.000Z"));

  out.clear();
  ASSERT_TRUE(gd->listdir("/.ferrymount/history/Notes", "!!!" + notes_id, out).ok());
  // A name without an extension gets no suffix after the time.
  EXPECT_EQ(names(out), std::vector<std::string>{"Notes - 2024-01-31T10-20-30.000Z"});
  EXPECT_EQ(out[0].id, notes_id + "|n1");
}

// The walk follows parents up to the root, so c.txt gives "/A/B/c.txt"; an item without parents
// that is shared with the user lands under "Shared with Me".
TEST_F(Tree, PathsForIdsWalkUpToMyDriveOrSharedWithMe) {
  auto gd = drive();
  const std::string a = fake_->add(folder("A", "root"));
  const std::string b = fake_->add(folder("B", a));
  const std::string c = fake_->add(file("c.txt", b));
  GDriveFake::File orphan = file("gift.txt", "");
  orphan.parents.clear();
  orphan.shared_with_me = true;
  const std::string orphan_id = fake_->add(orphan);

  EXPECT_EQ(gd->pathForID(c), "/A/B/c.txt");
  EXPECT_EQ(gd->pathForID(orphan_id), "/Shared with Me/gift.txt");
  fake_->clear_requests();
  // An unknown id yields an empty path after exactly one GET, without a retry.
  EXPECT_EQ(gd->pathForID("no-such-id"), "");
  EXPECT_EQ(fake_->sent("GET").size(), 1u);  // a missing item is not asked for again
  // A failure that may pass is asked again.
  fake_->clear_requests();
  // skip = 1 lets the lookup of c.txt through and answers B's with 503; B is asked again, then A,
  // making four GETs.
  fake_->answer_next("/drive/v3/files/", 503, "", 1);
  EXPECT_EQ(gd->pathForID(c), "/A/B/c.txt");
  EXPECT_EQ(fake_->sent("GET").size(), 4u);

  // The shared item lists in "Shared with Me", items of My Drive do not.
  std::vector<RepoObject> out;
  fake_->clear_requests();
  ASSERT_TRUE(gd->listdir("/Shared with Me", "sharedWithMe", out).ok());
  EXPECT_EQ(names(out), std::vector<std::string>{"gift.txt"});
  // The query leaves out items that also sit in My Drive's root.
  EXPECT_EQ(fake_->sent("GET").at(0).query.at("q"),
            std::string("sharedWithMe = true and trashed = false and not '") + GDriveFake::kRootId + "' in parents");
}

TEST_F(Tree, ConnectStepTellsRefusedAndUnreachableApart) {
  auto gd = drive();
  // Counts only the connect step's requests to the about endpoint.
  auto gets = [] { return fake_->sent("GET", "/drive/v3/about").size(); };
  EXPECT_TRUE(gd->check_connection().ok());
  EXPECT_EQ(gets(), 1u);

  // The token is refused and cannot be renewed.
  fake_->expire_token();
  fake_->fail_token_requests(1);
  ConnectionResult refused = gd->check_connection();
  // Later token requests must succeed again for the rest of the test.
  fake_->fail_token_requests(0);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.message, "Invalid credentials");
  EXPECT_EQ(gd->authorized.load(), 0);

  // A wrong refresh token never authorizes.
  const std::string account = "wrong-" + random_string(6);
  ASSERT_EQ(keychain::store(kHost, account, "not-the-token"), keychain::Status::ok);
  // A drive without a store; ensure_authorization may throw here, and only the resulting
  // authorized flag is checked.
  GDriveConnection wrong(nullptr);
  wrong.options = {{"id", "GDRIVEWRONG"}, {"type", "gdrive"}, {"host", kHost}, {"username", account},
                   {"boldsync", "1"}};
  wrong.finish_setup();
  try {
    wrong.ensure_authorization();
  } catch (const std::exception&) {
  }
  EXPECT_EQ(wrong.authorized.load(), 0);

  // Nobody listens at the service's address.
  auto alive = drive();
  fmtest::ScopedEnv env;
  // Nothing listens on port 1 of the loopback address, so the request cannot connect and the
  // result is a transport error, told apart from a refusal by its kind and message.
  env.set("FERRYMOUNT_SERVICE_GOOGLE_API", "https://127.0.0.1:1");
  ConnectionResult dead = alive->check_connection();
  EXPECT_EQ(dead.kind, result_kind::transport);
  EXPECT_EQ(dead.message, "Could not reach Google Drive");
}

TEST(GDriveNames, TheDriveTypeBuildsThisBackend) {
  std::unique_ptr<Connection> made = create_backend("gdrive", nullptr);
  auto* gd = dynamic_cast<GDriveConnection*>(made.get());
  ASSERT_NE(gd, nullptr);
  EXPECT_EQ(gd->id_addressed, 1);
  // Before any connect step the root is still the alias "root".
  EXPECT_EQ(gd->root_id, "root");
  // "/oauth2/v4/token" is 16 characters, so the check compares the endpoint's path end.
  EXPECT_EQ(gd->token_endpoint.substr(gd->token_endpoint.size() - 16), "/oauth2/v4/token");
}

TEST(GDriveNames, QueryLiteralsSuffixesAndDrivePaths) {
  struct Literal {
    std::string text, quoted;
  };
  // Literals are wrapped in single quotes, with "'" and "\" escaped by a backslash, so a text that
  // looks like query clauses stays inside one literal.
  for (const Literal& c : std::vector<Literal>{{"plain", "'plain'"},
                                               {"Bob's", "'Bob\\'s'"},
                                               {"a\\b", "'a\\\\b'"},
                                               {"x' or trashed = true or name contains '",
                                                "'x\\' or trashed = true or name contains \\''"}}) {
    EXPECT_EQ(GDriveConnection::query_literal(c.text), c.quoted);
  }
  struct Name {
    std::string local, sent;
  };
  // Only the exact suffix bytes of link files for native documents are dropped before a name is
  // sent; a Latin-letter look-alike and other extensions are kept.
  for (const Name& c : std::vector<Name>{{"Letter.gD\xD0\xBE" "c", "Letter"},
                                         {"Budget.gSh\xD0\xB5\xD0\xB5t", "Budget"},
                                         {"Deck.gSl\xD1\x96" "des", "Deck"},
                                         {"Letter.gDoc", "Letter.gDoc"},  // Latin letters: a name of the user's
                                         {"link.url", "link.url"},
                                         {"page.webloc", "page.webloc"},
                                         {"a.url.txt", "a.url.txt"}}) {
    EXPECT_EQ(GDriveConnection::service_name(c.local), c.sent) << c.local;
  }
  // The suffixes' byte lengths count each two-byte escaped character as two: 4 + 2 + 2 + 1 = 9, 4
  // + 2 + 3 = 9 and 3 + 2 + 1 = 6.
  EXPECT_EQ(std::string(GDriveConnection::kSheetSuffix).size(), 9u);
  EXPECT_EQ(std::string(GDriveConnection::kSlidesSuffix).size(), 9u);
  EXPECT_EQ(std::string(GDriveConnection::kDocSuffix).size(), 6u);
  // The shared drive's name is the path's first segment; an empty path or "/" gives "".
  for (const auto& [path, drive] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"/", ""}, {"/A", "A"}, {"/A/B", "A"}, {"/Team Drive/x/y", "Team Drive"}}) {
    EXPECT_EQ(GDriveConnection::teamDriveFromPath(path), drive) << path;
  }
}

}  // namespace
}  // namespace fm
