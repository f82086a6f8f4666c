// The application's commands against a stand-in engine: the JSON each sends, the queue its
// completion runs on, the missing engine, and the paging and stopping of a search.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "bucket_fixture.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using ferrymount::FmMessages;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kRoot[] = "NSFileProviderRootContainerItemIdentifier";

enum class Where { main, reply };

struct Command {
  const char* name;
  std::function<void(FmMessages&, const std::string& domain, FmMessages::CommandCompletion)> call;
  json sent;
  Where completes;
};

// Every command of the application, with the request it must send (types included: "enable" is a
// JSON boolean, the root container goes as "0" except to the key lists and the search).
std::vector<Command> commands() {
  using C = FmMessages::CommandCompletion;
  const std::string b = "/photos";
  return {
      {"searchBucket",
       [](FmMessages& m, const std::string& d, C c) {
         m.searchBucket(kRoot, "", d, [c](const std::string& page, const ferrymount::ReplyError& e) {
           c(page, e);
           return 0;
         });
       },
       {{"command", "searchBucket"}, {"identifier", kRoot}, {"searchString", ""}}, Where::reply},
      {"pathForIdentifier", [](FmMessages& m, const std::string& d, C c) { m.pathForIdentifier(kRoot, d, c); },
       {{"command", "pathForIdentifier"}, {"identifier", "0"}}, Where::reply},
      {"getACL", [](FmMessages& m, const std::string& d, C c) { m.getACL("item-7", d, c); },
       {{"command", "getACL"}, {"identifier", "item-7"}}, Where::main},
      {"getBucketPolicy", [](FmMessages& m, const std::string& d, C c) { m.getBucketPolicy(kRoot, d, c); },
       {{"command", "getBucketPolicy"}, {"identifier", "0"}}, Where::main},
      {"setBucketPolicy", [](FmMessages& m, const std::string& d, C c) { m.setBucketPolicy("photos", "{}", d, c); },
       {{"command", "setBucketPolicy"}, {"identifier", "photos"}, {"policy", "{}"}}, Where::reply},
      {"getBucketReplication", [b](FmMessages& m, const std::string& d, C c) { m.getBucketReplication(b, d, c); },
       {{"command", "getBucketReplication"}, {"identifier", b}}, Where::main},
      {"setBucketReplication",
       [](FmMessages& m, const std::string& d, C c) { m.setBucketReplication("photos", "<R/>", d, c); },
       {{"command", "setBucketReplication"}, {"identifier", "photos"}, {"replication", "<R/>"}}, Where::reply},
      {"getBucketCORS", [](FmMessages& m, const std::string& d, C c) { m.getBucketCORS("", d, c); },
       {{"command", "getBucketCORS"}, {"identifier", ""}}, Where::main},
      {"setBucketCORS", [](FmMessages& m, const std::string& d, C c) { m.setBucketCORS("photos", "<C/>", d, c); },
       {{"command", "setBucketCORS"}, {"identifier", "photos"}, {"cors", "<C/>"}}, Where::reply},
      {"getBucketLifecycle", [b](FmMessages& m, const std::string& d, C c) { m.getBucketLifecycle(b, d, c); },
       {{"command", "getBucketLifecycle"}, {"identifier", b}}, Where::main},
      {"setBucketLifecycle",
       [](FmMessages& m, const std::string& d, C c) { m.setBucketLifecycle("photos", "<L/>", d, c); },
       {{"command", "setBucketLifecycle"}, {"identifier", "photos"}, {"lifecycle", "<L/>"}}, Where::reply},
      {"getBucketVersioning", [b](FmMessages& m, const std::string& d, C c) { m.getBucketVersioning(b, d, c); },
       {{"command", "getBucketVersioning"}, {"identifier", b}}, Where::main},
      {"getBucketAcceleration", [b](FmMessages& m, const std::string& d, C c) { m.getBucketAcceleration(b, d, c); },
       {{"command", "getBucketAcceleration"}, {"identifier", b}}, Where::main},
      {"setBucketAcceleration",
       [](FmMessages& m, const std::string& d, C c) { m.setBucketAcceleration("photos", false, d, c); },
       {{"command", "setBucketAcceleration"}, {"identifier", "photos"}, {"enable", false}}, Where::reply},
      {"getBucketEncryption", [b](FmMessages& m, const std::string& d, C c) { m.getBucketEncryption(b, d, c); },
       {{"command", "getBucketEncryption"}, {"identifier", b}}, Where::main},
      {"setBucketEncryption",
       [](FmMessages& m, const std::string& d, C c) { m.setBucketEncryption("photos", "AES256", "", d, c); },
       {{"command", "setBucketEncryption"}, {"identifier", "photos"}, {"encryptionType", "AES256"},
        {"encryptionKeyID", ""}},
       Where::main},
      {"getBucketLogging", [b](FmMessages& m, const std::string& d, C c) { m.getBucketLogging(b, d, c); },
       {{"command", "getBucketLogging"}, {"identifier", b}}, Where::main},
      {"getBuckets", [](FmMessages& m, const std::string& d, C c) { m.getBuckets(d, c); },
       {{"command", "getBuckets"}}, Where::main},
      {"signURL", [](FmMessages& m, const std::string& d, C c) { m.signURL("/photos/a.jpg", "3600", d, c); },
       {{"command", "signURL"}, {"identifier", "/photos/a.jpg"}, {"expiration", "3600"}}, Where::reply},
      {"createBucket", [](FmMessages& m, const std::string& d, C c) { m.createBucket("new", "eu-west-1", d, c); },
       {{"command", "createBucket"}, {"name", "new"}, {"region", "eu-west-1"}}, Where::reply},
      {"getObjectMetadata", [b](FmMessages& m, const std::string& d, C c) { m.getObjectMetadata(b, d, c); },
       {{"command", "getObjectMetadata"}, {"identifier", b}}, Where::main},
      {"getObjectURL", [](FmMessages& m, const std::string& d, C c) { m.getObjectURL("item-7", "600", d, c); },
       {{"command", "getObjectURL"}, {"identifier", "item-7"}, {"expiration", "600"}}, Where::main},
      {"initiateGlacierRestore",
       [](FmMessages& m, const std::string& d, C c) { m.initiateGlacierRestore(kRoot, "bulk", "5", d, c); },
       {{"command", "initiateGlacierRestore"}, {"identifier", "0"}, {"tier", "bulk"}, {"days", "5"}}, Where::main},
      {"setObjectEncryption",
       [](FmMessages& m, const std::string& d, C c) { m.setObjectEncryption("/photos/a.jpg", "aws:kms", "", d, c); },
       {{"command", "setObjectEncryption"}, {"identifier", "/photos/a.jpg"}, {"encryptionType", "aws:kms"},
        {"encryptionKeyID", ""}},
       Where::reply},
      {"setBucketVersioning", [](FmMessages& m, const std::string& d, C c) { m.setBucketVersioning("photos", true, d, c); },
       {{"command", "setBucketVersioning"}, {"identifier", "photos"}, {"enable", true}}, Where::reply},
      {"setObjectStorageClass",
       [](FmMessages& m, const std::string& d, C c) { m.setObjectStorageClass("/photos/a.jpg", "GLACIER", d, c); },
       {{"command", "setObjectStorageClass"}, {"identifier", "/photos/a.jpg"}, {"storageClass", "GLACIER"}},
       Where::reply},
      {"listKMS", [](FmMessages& m, const std::string& d, C c) { m.listKMS(kRoot, d, c); },
       {{"command", "listKMS"}, {"identifier", kRoot}}, Where::main},
      {"listKMSKeys", [](FmMessages& m, const std::string& d, C c) { m.listKMSKeys(kRoot, d, c); },
       {{"command", "listKMSKeys"}, {"identifier", kRoot}}, Where::reply},
      {"reconnect", [](FmMessages& m, const std::string& d, C c) { m.reconnect(d, c); },
       {{"command", "reconnect"}}, Where::reply},
      {"shutdown", [](FmMessages& m, const std::string& d, C c) { m.shutdown(d, c); },
       {{"command", "shutdown"}}, Where::reply},
      {"status", [](FmMessages& m, const std::string& d, C c) { m.status(d, c); },
       {{"command", "status"}}, Where::reply},
  };
}

class ApplicationCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { becomeApplication(); }
  FmMessages& messages = FmMessages::sharedInstance();
};

// Each command is called from the main queue, as the application's windows call it; the stand-in
// answers with a text of its own, "error" or nothing at all, which reaches the completion as it is.
TEST_F(ApplicationCommandsTest, EachCommandSendsItsRequestAndCompletesOnItsQueue) {
  auto engine = FakeEngine::make();
  engine->setSearchPages(1);
  engine->setAnswer([](const json& request) -> std::optional<std::string> {
    const std::string command = request.value("command", "");
    if (command == "getBucketPolicy") return std::string("error");
    if (command == "getBucketLogging") return std::string();
    return "reply to " + command;
  });
  const std::size_t pendingBefore = messages.pendingRequests();
  std::size_t sent = 0;
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    auto calls = std::make_shared<Calls>();
    onMainQueue([&] {
      command.call(messages, engine->id(), calls->completion());
      calls->returned = true;
    });
    ASSERT_TRUE(calls->waitFor(1));
    ASSERT_TRUE(engine->waitForRequests(++sent));
    EXPECT_EQ(json::parse(engine->requests().back()), command.sent);

    const auto call = calls->calls().at(0);
    EXPECT_FALSE(call.error.has_value());
    const std::string name = command.name;
    if (name == "searchBucket") {
      EXPECT_EQ(json::parse(call.text)["more"], false);
    } else if (name == "getBucketPolicy") {
      EXPECT_EQ(call.text, "error");
    } else if (name == "getBucketLogging") {
      EXPECT_EQ(call.text, "");
    } else {
      EXPECT_EQ(call.text, "reply to " + name);
    }
    EXPECT_EQ(call.onMain, command.completes == Where::main);
    // A completion on the main queue waits for the member (which runs there) to return; one on
    // the reply queue may come as soon as the engine answers.
    if (command.completes == Where::main) {
      EXPECT_TRUE(call.afterReturn);
    }
  }
  // Every request ended with its one reply.
  EXPECT_TRUE(eventually([&] { return messages.pendingRequests() == pendingBefore; }, 5s)) << messages.pendingRequests();
}

// With no engine to send to, every command completes at once, inside the call and on the caller's
// thread (also those that otherwise complete on the main queue), and uses up no message id.
TEST_F(ApplicationCommandsTest, WithoutAnEngineEachCommandFailsAtOnce) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    const std::int32_t next = messages.messageIdentifier();
    auto calls = std::make_shared<Calls>();
    command.call(messages, ferrymount::kNoEngineDomain, calls->completion());
    const auto got = calls->calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "");
    EXPECT_TRUE(isUnreachable(got[0].error));
    EXPECT_FALSE(got[0].onMain);
    EXPECT_EQ(messages.messageIdentifier(), next);
  }
  auto calls = std::make_shared<Calls>();
  const auto error = messages.getBuckets(ferrymount::kNoEngineDomain, calls->completion());
  EXPECT_TRUE(isUnreachable(error));
}

// Text that is not UTF-8 cannot be written into a request: nothing is sent, and the caller hears
// of it instead of waiting for ever.
TEST_F(ApplicationCommandsTest, ARequestThatCannotBeWrittenIsNotSent) {
  auto engine = FakeEngine::make();
  auto first = std::make_shared<Calls>();
  messages.status(engine->id(), first->completion());
  ASSERT_TRUE(first->waitFor(1));
  const std::int32_t next = messages.messageIdentifier();
  auto calls = std::make_shared<Calls>();
  messages.setBucketPolicy("photos", "{\"a\":\"\xff\"}", engine->id(), calls->completion());
  ASSERT_TRUE(calls->waitFor(1));
  EXPECT_EQ(calls->calls()[0].text, "");
  EXPECT_TRUE(calls->calls()[0].error.has_value());
  EXPECT_FALSE(isUnreachable(calls->calls()[0].error));
  EXPECT_EQ(messages.messageIdentifier(), next);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine->requests().size(), 1u);
}

// A search whose pages run to the last one: each page reaches the completion, which keeps the
// search open until the page that says "more": false; nothing is answered "canceled".
TEST_F(ApplicationCommandsTest, SearchHandsEveryPageOnUntilTheLast) {
  auto engine = FakeEngine::make();
  // Pages sent back to back: each reaches the completion, in order, none behind the last one.
  engine->setSearchPages(3);
  const std::size_t pendingBefore = messages.pendingRequests();
  auto calls = std::make_shared<Calls>();
  auto record = calls->completion();
  messages.searchBucket("photos", "cat", engine->id(), [record](const std::string& page, const ferrymount::ReplyError& e) {
    record(page, e);
    return json::parse(page).at("more").get<bool>() ? 1 : 0;
  });
  ASSERT_TRUE(engine->waitForSearchEnd());
  ASSERT_TRUE(calls->waitFor(3));
  EXPECT_EQ(engine->pagesSent(), 3);
  const auto pages = calls->calls();
  ASSERT_EQ(pages.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i)
    EXPECT_EQ(json::parse(pages[i].text)["items"][0]["name"], "item" + std::to_string(i + 1)) << i;
  EXPECT_EQ(engine->answers(), (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(eventually([&] { return messages.pendingRequests() == pendingBefore; }, 5s)) << messages.pendingRequests();
  EXPECT_EQ(json::parse(engine->requests().at(0)),
            json({{"command", "searchBucket"}, {"identifier", "photos"}, {"searchString", "cat"}}));
}

// A search stopped after its first page: the engine still sends what it had under way, the first
// page that finds the search ended is answered "canceled" (once), and no page follows it.
TEST_F(ApplicationCommandsTest, SearchStoppedAfterTheFirstPageIsCanceledOnce) {
  auto engine = FakeEngine::make();
  engine->setSearchPages(50);
  auto calls = std::make_shared<Calls>();
  auto record = calls->completion();
  messages.searchBucket("photos", "", engine->id(), [record](const std::string& page, const ferrymount::ReplyError& e) {
    record(page, e);
    return 0;
  });
  ASSERT_TRUE(engine->waitForSearchEnd());
  const std::vector<std::string> answers = engine->answers();
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.back(), "canceled");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "canceled"), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(engine->pagesSent(), static_cast<int>(answers.size()));
  const auto got = calls->calls();
  ASSERT_EQ(got.size(), 1u);
  // The page it saw is one that was not canceled.
  const std::string seen = json::parse(got[0].text)["items"][0]["name"];
  EXPECT_LT(std::stoi(seen.substr(4)), engine->pagesSent()) << seen;
}

}  // namespace
}  // namespace fmtest
