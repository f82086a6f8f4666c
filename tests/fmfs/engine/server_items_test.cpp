// Item JSON, item lookup, folder listing and remote deletions, over the in-memory service.
#include "server_fixture.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string list(ProtocolClient& client, const std::string& id) {
  return client.call({{"command", "enumerateItemsJSON"}, {"identifier", id}});
}

std::string item(ProtocolClient& client, const std::string& id) {
  return client.call({{"command", "itemForIdentifier"}, {"identifier", id}});
}

// The in-memory service below is filled before the first listing; /b/inner lies under /b, so the
// root listing holds only /a, /b and /c.
TEST_F(ServerTest, ListingAnswersItemJsonAndRecordsTheRows) {
  drive->add_file("/a", "12345");
  drive->add_folder("/b");
  drive->add_file("/b/inner", "x");
  drive->add_file("/c", "");

  // Sent directly rather than through list() so the request id is known; the activity entries
  // checked below embed that id.
  const int32_t id = extension->send({{"command", "enumerateItemsJSON"}, {"identifier", "0"}});
  // The expected array runs /a, /b, /c and each object's keys are in sorted order, so the whole
  // reply is compared as one string; the folder /b shows folder 1 and size 0 although it holds a
  // file.
  EXPECT_EQ(extension->wait_final(id).value_or(""),
            "[{\"folder\":0,\"glacier\":0,\"itemID\":\"/a\",\"mtime\":1600000000,\"name\":\"a\","
            "\"parentID\":\"0\",\"permissions\":420,\"size\":5},"
            "{\"folder\":1,\"glacier\":0,\"itemID\":\"/b\",\"mtime\":1600000000,\"name\":\"b\","
            "\"parentID\":\"0\",\"permissions\":493,\"size\":0},"
            "{\"folder\":0,\"glacier\":0,\"itemID\":\"/c\",\"mtime\":1600000000,\"name\":\"c\","
            "\"parentID\":\"0\",\"permissions\":420,\"size\":0}]");
  // One listing writes the same three rows into REMOTE, FILES and LOCAL; the where clause leaves
  // out the row whose path is empty.
  for (const char* table : {"REMOTE", "FILES", "LOCAL"}) {
    EXPECT_EQ(query(db_file(), std::string("select path, id, parent_id, size from ") + table +
                                   " where path != '' order by path"),
              (std::vector<std::string>{"/a|/a|0|5", "/b|/b|0|0", "/c|/c|0|0"}))
        << table;
  }
  const std::string tail = "/:" + std::to_string(id) + ":Test Drive";
  EXPECT_EQ(activity(), (std::vector<std::string>{"listing://" + tail.substr(1),
                                                  "listing_complete://" + tail.substr(1)}));

  // A folder by its id; its children carry the folder's id as parent.
  EXPECT_EQ(list(*extension, "/b"),
            "[{\"folder\":0,\"glacier\":0,\"itemID\":\"/b/inner\",\"mtime\":1600000000,"
            "\"name\":\"inner\",\"parentID\":\"/b\",\"permissions\":420,\"size\":1}]");

  // A file by its id is answered from the store alone, with the fixed mode.
  const int calls = drive->listdir_calls;
  // Cleared so the file lookup below can be shown to add no activity entry.
  clear_activity();
  EXPECT_EQ(list(*extension, "/a"),
            "[{\"folder\":0,\"glacier\":0,\"itemID\":\"/a\",\"mtime\":1600000000,\"name\":\"a\","
            "\"parentID\":\"0\",\"permissions\":360,\"size\":5}]");
  // An unchanged listdir_calls count shows that listing a file id asked the service nothing.
  EXPECT_EQ(drive->listdir_calls, calls);
  EXPECT_TRUE(activity().empty());

  // The root's other names list the root; an id the store does not know lists nothing.
  for (const char* root : {"root", "NSFileProviderRootContainerItemIdentifier"}) {
    // Only the number of entries is compared: both names give the three top-level items.
    EXPECT_EQ(json::parse(list(*extension, root)).size(), 3u) << root;
  }
  // An unknown id is answered with an empty object, not an empty array.
  EXPECT_EQ(list(*extension, "unknown"), "{}");
}

TEST_F(ServerTest, ItemLookupAnswersKnownItemsTheRootAndNothingElse) {
  // The file carries its own id "ID-1", unlike its path, and is added before its folder; the two
  // listings record both rows so the lookups below can find them.
  drive->add_file("/dir/é x.txt", "abc", "ID-1");
  drive->add_folder("/dir");
  list(*extension, "0");
  list(*extension, "/dir");

  // A lookup answers the listing fields plus a "path" key, and the non-ASCII name with its space
  // comes back unchanged.
  EXPECT_EQ(item(*extension, "ID-1"),
            "{\"folder\":0,\"glacier\":0,\"itemID\":\"ID-1\",\"mtime\":1600000000,"
            "\"name\":\"é x.txt\",\"parentID\":\"/dir\",\"path\":\"/dir/é x.txt\","
            "\"permissions\":420,\"size\":3}");
  // All three root names give one fixed reply, in which folder is the boolean true rather than 1
  // and the parent is the provider's root container name.
  for (const char* root : {"0", "root", "NSFileProviderRootContainerItemIdentifier"}) {
    EXPECT_EQ(item(*extension, root),
              "{\"folder\":true,\"itemID\":\"root\",\"mtime\":0,\"name\":\"ferrymount\","
              "\"parentID\":\"NSFileProviderRootContainerItemIdentifier\",\"permissions\":360,"
              "\"size\":0}")
        << root;
  }
  // An id absent from the store gets "{}".
  EXPECT_EQ(item(*extension, "nothing"), "{}");
}

TEST_F(ServerTest, RemoteDeletionsAreReportedOnce) {
  drive->add_file("/a", "1");
  drive->add_file("/b", "2");
  drive->add_file("/c", "3");
  // This first listing records /a, /b and /c so that their later removal can be noticed.
  list(*extension, "0");

  // Removed only from the in-memory service; the store learns of it at the next listing.
  drive->remove("/a");
  drive->remove("/c");
  EXPECT_EQ(json::parse(list(*extension, "0")).size(), 1u);
  // Gone from REMOTE, still in FILES until reported.
  EXPECT_EQ(rows("REMOTE"), (std::vector<std::string>{"/b=/b"}));
  // Rows read as path=id: FILES keeps its root row "=0" and the two removed files until their
  // deletion has been reported.
  EXPECT_EQ(rows("FILES"), (std::vector<std::string>{"=0", "/a=/a", "/b=/b", "/c=/c"}));
  // Although FILES still holds /c, the lookup already answers it as unknown.
  EXPECT_EQ(item(*extension, "/c"), "{}");

  const auto deleted = [&] {
    return extension->call({{"command", "enumerateDeletedJSON"}, {"identifier", "0"}});
  };
  // The first enumeration reports both ids, /c before /a, and drops them from FILES; the second
  // finds nothing left, so each deletion is reported just once.
  EXPECT_EQ(deleted(), "[\"/c\",\"/a\"]");
  EXPECT_EQ(deleted(), "[]");
  EXPECT_EQ(rows("FILES"), (std::vector<std::string>{"=0", "/b=/b"}));
  // LOCAL, unlike FILES, has no root row and ends with /b alone.
  EXPECT_EQ(rows("LOCAL"), (std::vector<std::string>{"/b=/b"}));
}

TEST_F(ServerTest, AFailedListingSaysWhyAndKeepsTheStoredRows) {
  drive->add_file("/a", "1");
  drive->add_folder("/d");
  // A successful first listing stores /a and /d, the rows the failed listings must not disturb.
  list(*extension, "0");
  // Refused, unreachable or unreadable: each is said as such, never an empty or stale folder.
  const std::vector<std::pair<int, std::string>> failures = {
      {fm::result_kind::server_error, "failed"},
      {fm::result_kind::transport, "unreachable"},
      {fm::result_kind::forbidden, "unauthorized"},
      {fm::result_kind::not_found, "not_found"}};
  // Each failure kind is tried on the root and on a folder; every answer must be an object with
  // the kind's error code and a non-empty message.
  for (const auto& [kind, error] : failures) {
    drive->list_kind = kind;
    for (const char* folder : {"0", "/d"}) {
      const json answer = json::parse(list(*extension, folder));
      ASSERT_TRUE(answer.is_object()) << answer;
      EXPECT_EQ(answer["error"], error) << folder;
      EXPECT_FALSE(answer.value("message", "").empty());
    }
  }
  // After all eight failed listings REMOTE still holds both rows as first stored.
  EXPECT_EQ(rows("REMOTE"), (std::vector<std::string>{"/a=/a", "/d=/d"}));
  drive->list_kind = fm::result_kind::success;
  // Once listings succeed again, the root shows both items.
  EXPECT_EQ(json::parse(list(*extension, "0")).size(), 2u);
}

TEST_F(ServerTest, NamesThatAreNotUtf8DoNotStopTheServer) {
  // The two trailing bytes are not valid UTF-8 in any position.
  drive->add_file(std::string("/bad\xff\xfe"), "1");
  const json answer = json::parse(list(*extension, "0"));
  ASSERT_EQ(answer.size(), 1u);
  // Each invalid byte comes back as the three-byte UTF-8 form of the Unicode replacement
  // character, so the reply stays valid JSON.
  EXPECT_EQ(answer[0]["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  // The application still gets its status reply, so the server survived the bad name.
  EXPECT_EQ(app->call({{"command", "status"}}), "active");
}

}  // namespace
}  // namespace fmtest
