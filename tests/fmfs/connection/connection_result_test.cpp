// Result kinds by status, and the value semantics of the two records.
#include <gtest/gtest.h>

#include <set>

#include "connection/ConnectionResult.h"
#include "connection/RepoObject.h"

namespace fm {
namespace {

// Statuses up to 298, including negative and zero, give kind 11, while 299 and the 3xx range give
// 0. Among 4xx, only 400, 403, 404, 409, 412, 423 and 429 get their own kinds, and the rest give
// 0. All of 500 to 599 give 9, 600 gives 1 and anything above gives 0.
TEST(ConnectionResult, StatusMapsToKind) {
  struct Case {
    int status;
    int kind;
  };
  const Case cases[] = {
      {-1, 11}, {0, 11}, {200, 11}, {204, 11}, {298, 11},
      {299, 0}, {301, 0}, {302, 0}, {399, 0},
      {400, 10}, {401, 0}, {402, 0}, {403, 8}, {404, 4}, {405, 0}, {408, 0},
      {409, 2}, {410, 0}, {412, 2}, {413, 0}, {422, 0}, {423, 5}, {424, 0},
      {428, 0}, {429, 6}, {430, 0}, {499, 0},
      {500, 9}, {502, 9}, {503, 9}, {599, 9},
      // No HTTP answer at all: the transport failure that the transfer queue retries.
      {600, 1},
      {601, 0}, {700, 0},
  };
  for (const Case& c : cases) {
    // Each result keeps the body as its message, and it starts with null JSON and an empty object
    // id.
    ConnectionResult r(c.status, "body " + std::to_string(c.status));
    EXPECT_EQ(r.kind, c.kind) << "status " << c.status;
    EXPECT_EQ(r.message, "body " + std::to_string(c.status));
    EXPECT_TRUE(r.json.is_null());
    EXPECT_TRUE(r.ro.id.empty());
  }
}

TEST(ConnectionResult, ConstructorsAndSetRo) {
  EXPECT_EQ(ConnectionResultSuccess().kind, result_kind::success);
  EXPECT_EQ(ConnectionResultError().kind, result_kind::failure);
  EXPECT_TRUE(ConnectionResultSuccess().message.empty());

  RepoObject item;
  item.id = "abc";
  item.name = "a.txt";
  // A result built from a RepoObject counts as success and carries the object with no message.
  ConnectionResult from_item(item);
  EXPECT_EQ(from_item.kind, result_kind::success);
  EXPECT_EQ(from_item.ro.name, "a.txt");
  EXPECT_TRUE(from_item.message.empty());

  ConnectionResult missing(404, "no such key");
  missing.json = {{"k", 1}};
  // set_ro turns the failed 404 result into a success and leaves its message and JSON untouched.
  missing.set_ro(item);
  EXPECT_EQ(missing.kind, result_kind::success);
  EXPECT_EQ(missing.message, "no such key");
  EXPECT_EQ(missing.json["k"], 1);
  EXPECT_EQ(missing.ro.id, "abc");
}

TEST(ConnectionResult, CopiesKeepEveryField) {
  ConnectionResult original(409, "conflict body");
  original.ro.id = "id1";
  original.ro.size = 12;
  original.json = nlohmann::json::array({1, "two"});

  // Both the copy constructor and copy assignment must carry kind, message, object fields and
  // JSON.
  ConnectionResult copy(original);
  ConnectionResult assigned;
  assigned = original;
  // Returned by value as the base: a subclass reduces to its fields.
  ConnectionResult sliced = ConnectionResultSuccess();
  for (const ConnectionResult* r : {&copy, &assigned}) {
    EXPECT_EQ(r->kind, result_kind::conflict);
    EXPECT_EQ(r->message, "conflict body");
    EXPECT_EQ(r->ro.id, "id1");
    EXPECT_EQ(r->ro.size, 12);
    EXPECT_EQ(r->json, original.json);
  }
  EXPECT_EQ(sliced.kind, result_kind::success);
}

TEST(RepoObject, StartsEmptyAndOrdersByIdBytes) {
  RepoObject fresh;
  EXPECT_EQ(fresh.permissions, 0);
  EXPECT_EQ(fresh.mtime, 0);
  EXPECT_EQ(fresh.size, 0);
  EXPECT_TRUE(fresh.name.empty());

  // Ordering looks only at id, so two objects with the same id and different paths compare equal.
  RepoObject a, b;
  a.id = b.id = "same";
  a.path = "/one";
  b.path = "/two";
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);  // equal under the ordering although the paths differ

  auto with_id = [](const char* id) {
    RepoObject o;
    o.id = id;
    return o;
  };
  EXPECT_TRUE(with_id("ab") < with_id("abc"));  // a prefix orders first
  // Comparison is by raw bytes, so every upper-case letter sorts before every lower-case one; for
  // example, "Z" sorts before "a".
  EXPECT_TRUE(with_id("B") < with_id("b"));     // upper case before lower case
  EXPECT_TRUE(with_id("Z") < with_id("a"));

  // Because a and b are equivalent, the set keeps only one of them, which leaves two elements
  // together with "x".
  std::set<RepoObject> set{a, b, with_id("x")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace fm
