// Reading the engine's search pages and bucket lists.
#include <gtest/gtest.h>

#include <QSet>

#include "Ferrymount/Model/Bucket.h"

namespace {

using namespace ferrymount;

TEST(SearchPageTest, HitsMoreAndFailures) {
  const SearchPage page = parseSearchPage(
      R"({"items":[{"path":"/b/a.txt","name":"a.txt","itemID":"/b/a.txt","mtime":1700000000.75,"size":12},)"
      R"({"name":7,"itemID":true}],"more":true,"status":"success"})");
  ASSERT_EQ(page.results.size(), 2);
  EXPECT_TRUE(page.more);
  EXPECT_FALSE(page.failure);
  EXPECT_EQ(page.results[0].path, "/b/a.txt");
  EXPECT_EQ(page.results[0].identifier, "/b/a.txt");
  EXPECT_EQ(page.results[0].size, 12u);
  // The fraction of a second is dropped.
  EXPECT_EQ(page.results[0].mtime.toSecsSinceEpoch(), 1700000000);
  // Numbers and booleans in their text form; a missing size is 0 and a missing path empty.
  EXPECT_EQ(page.results[1].name, "7");
  EXPECT_EQ(page.results[1].identifier, "true");
  EXPECT_EQ(page.results[1].size, 0u);
  EXPECT_EQ(page.results[1].path, "");

  struct Case {
    const char* text;
    bool more;
    const char* failure;  // null: none
  };
  for (const Case& c : {
           Case{"not json", false, nullptr},
           Case{"", false, nullptr},
           Case{R"({"items":null,"more":false,"status":"success"})", false, nullptr},
           Case{R"({"more":"yes"})", false, nullptr},
           // A failed page is a failure, not a search without hits, and it is the last.
           Case{R"({"items":null,"message":"Invalid credentials","more":true,"status":"error"})", false,
                "Invalid credentials"},
           Case{R"({"items":null,"more":false,"status":"error"})", false, "The search failed"},
       }) {
    SCOPED_TRACE(c.text);
    const SearchPage got = parseSearchPage(c.text);
    EXPECT_TRUE(got.results.isEmpty());
    EXPECT_EQ(got.more, c.more);
    EXPECT_EQ(got.failure.has_value(), c.failure != nullptr);
    if (c.failure && got.failure) {
      EXPECT_EQ(*got.failure, c.failure);
    }
  }
}

TEST(SearchPageTest, HitsAreTheSameItemWhenPathAndNameJoinToTheSameText) {
  const SearchResult a("a/b", "c", "1", {}, 0);
  const SearchResult b("a/", "bc", "2", {}, 5);
  const SearchResult c("a/b", "d", "1", {}, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(QSet<SearchResult>({a, b, c}).size(), 2);
}

TEST(BucketListTest, ListsNullAndFailedReplies) {
  const auto list = parseBucketList(
      R"([{"name":"photos","ctime":1600000000},{"name":3},{"ctime":5},"x",{"name":"logs"}])", "ENGINE");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2);
  EXPECT_EQ((*list)[0].name, "photos");
  EXPECT_EQ((*list)[0].domain, "ENGINE");
  EXPECT_EQ((*list)[0].ctime.toSecsSinceEpoch(), 1600000000);
  EXPECT_EQ((*list)[1].name, "logs");
  // "null" is an account without buckets; the empty reply of a failed listing is no list.
  EXPECT_EQ(parseBucketList("null", "ENGINE"), QList<Bucket>{});
  EXPECT_FALSE(parseBucketList("", "ENGINE"));
  EXPECT_FALSE(parseBucketList(R"({"error":"x"})", "ENGINE"));
}

}  // namespace
