// Listing replies of the wrong shape read as failures, never as a crash or an empty folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "objectstore/B2Connection.h"
#include "objectstore/GCloudConnection.h"
#include "objectstore/SwiftConnection.h"

namespace {

TEST(SwiftListingReply, ReadsAPageAndRejectsOtherShapes) {
  std::string last;
  auto page = fm::SwiftConnection::parse_listing_page(
      R"([{"name":"d/a.txt","bytes":3,"last_modified":"2024-01-02T03:04:05","content_type":"text/plain"},
          {"subdir":"d/sub/"}])",
      last);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].name, "a.txt");
  EXPECT_EQ((*page)[1].name, "sub");
  EXPECT_EQ(last, "d/sub/");

  for (const char* body : {
           "<html>busy</html>",                                  // not JSON
           R"({"error":"x"})",                                   // not a list
           R"([1])",                                             // entry not an object
           R"([{"bytes":3}])",                                   // no name
           R"([{"name":"a","bytes":"3","last_modified":"x","content_type":"t"}])",  // size as text
           R"([{"subdir":7}])",                                  // folder not a text
           R"([{"name":"a","bytes":1E212,"last_modified":"x","content_type":"t"}])",  // size out of range
           R"([{"name":"a","bytes":-1e300,"last_modified":"x","content_type":"t"}])",
           R"([{"name":"a","bytes":2.5,"last_modified":"x","content_type":"t"}])",    // size not whole
           R"([{"name":"c","count":1,"bytes":1e19}])",           // container size out of range
       }) {
    std::string marker;
    EXPECT_FALSE(fm::SwiftConnection::parse_listing_page(body, marker)) << body;
  }
}

TEST(GcsListingReply, ReadsAPageAndRejectsOtherShapes) {
  std::string next;
  auto page = fm::GCloudConnection::parse_listing_page(
      R"({"items":[{"kind":"storage#object","name":"d/","size":"0"},
                   {"kind":"storage#object","name":"d/a.txt","size":"12"}],
          "prefixes":["d/sub/"],"nextPageToken":"t2"})",
      "d/", next);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].name, "a.txt");
  EXPECT_EQ((*page)[0].size, 12);
  EXPECT_EQ((*page)[1].name, "sub");
  EXPECT_EQ(next, "t2");

  for (const char* body : {
           "",                                                   // empty body
           "[]",                                                 // not an object
           R"({"items":{}})",                                    // items not a list
           R"({"items":[{"name":"a"}]})",                        // no kind
           R"({"items":[{"kind":"storage#object","name":"a","size":"x"}]})",  // size not a number
           R"({"items":[{"kind":"storage#object","name":"a","size":"99999999999999999999"}]})",  // size out of range
           R"({"items":[{"kind":"storage#object","name":"a","size":1e300}]})",   // size a float out of range
           R"({"prefixes":[3]})",                                // prefix not a text
           R"({"nextPageToken":5})",
       }) {
    std::string token;
    EXPECT_FALSE(fm::GCloudConnection::parse_listing_page(body, "", token)) << body;
  }
  std::string token;
  auto empty = fm::GCloudConnection::parse_listing_page(R"({"kind":"storage#objects"})", "", token);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(B2ListingReply, EntriesOfTheWrongShapeGiveNoName) {
  for (const char* entry : {
           R"(7)",
           R"({"fileId":"4_z"})",
           R"({"fileName":5,"fileId":"4_z"})",
           R"({"fileName":"a","fileId":9})",
           R"({"fileName":"a","fileId":"4_z","contentLength":"12"})",
       }) {
    EXPECT_EQ(fm::B2Connection::ro_from_json(nlohmann::json::parse(entry)).name, "") << entry;
  }
  EXPECT_FALSE(fm::B2Connection::is_names_page(nlohmann::json::parse(R"({"files":{}})")));
  EXPECT_FALSE(fm::B2Connection::is_names_page(nlohmann::json::parse(R"([])")));
  EXPECT_TRUE(fm::B2Connection::is_names_page(nlohmann::json::parse(R"({"files":[]})")));
}

}  // namespace
