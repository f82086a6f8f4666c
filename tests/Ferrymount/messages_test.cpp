// The message client against the stand-in engine: the requests each item command sends, replies
// by message id, progress, and how requests end when there is no engine or the engine dies.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "Ferrymount/Logger.h"
#include "client_fixture.h"
#include "platform/dispatch.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using namespace std::chrono_literals;
using ferrymount::FmMessages;
using nlohmann::json;
namespace fp = fm::fileprovider;

FmMessages& client() { return FmMessages::sharedInstance(); }

FmMessages::Date at(double seconds) {
  return FmMessages::Date(std::chrono::duration_cast<FmMessages::Date::duration>(std::chrono::duration<double>(seconds)));
}

// Lines of the process's log file that contain the text.
int log_lines_with(const std::string& text) {
  ferrymount::Logger::shared().flush();
  const std::string log = read_file(ferrymount::Logger::shared().file());
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Holds the main queue until release() (or the end of the scope).
class MainQueueHold {
 public:
  MainQueueHold() {
    fm::DispatchQueue::main()->async([state = state_] {
      std::unique_lock lock(state->m);
      state->held = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    });
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->held; });
  }
  ~MainQueueHold() { release(); }
  void release() {
    std::lock_guard lock(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  // Shared with the task on the main queue, which may wake after the hold has gone.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { manager = install_recording_manager(); }
  // The engines of a test are gone by now; their loss reaches the client (and the domain) before
  // the next test counts anything.
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return !client().connected(); }, 10s));
    std::this_thread::sleep_for(200ms);
  }
  std::shared_ptr<RecordingManager> manager;
  TempDir temp{"messages"};
};

// Each item command's request as the engine receives it (key set and JSON types), and the reply
// reaching the command's completion.
TEST_F(MessagesTest, ItemCommandsSendTheirRequestsAndGetTheirReplies) {
  TestEngine engine(new_engine_id(), temp / "requests");
  const std::string d = engine.engine_id();
  const std::string root = ferrymount::kRootContainerIdentifier;
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<Calls>&)> send;
    json request;
    std::optional<int> error;  // the error code the completion gets, none for a reply
  };
  const std::vector<Case> cases = {
      {"item of the root", [&](auto c) { client().itemJSON(root, d, c->text()); },
       {{"command", "itemForIdentifier"}, {"identifier", "0"}}, {}},
      {"item with an empty id", [&](auto c) { client().itemJSON("", d, c->text()); },
       {{"command", "itemForIdentifier"}, {"identifier", ""}}, {}},
      {"item 0", [&](auto c) { client().itemJSON("0", d, c->text()); },
       {{"command", "itemForIdentifier"}, {"identifier", "0"}}, {}},
      {"listing of the root", [&](auto c) { client().enumerateItemsJSON(root, "", d, c->text()); },
       {{"command", "enumerateItemsJSON"}, {"identifier", "0"}, {"from", ""}}, {}},
      {"changes, anchor not sent", [&](auto c) { client().enumerateChanges("anchor-7", root, d, c->text()); },
       {{"command", "enumerateDeletedJSON"}, {"identifier", "0"}}, {}},
      {"fetch", [&](auto c) { client().fetchItem(root, "/tmp/dl", d, c->multi()); },
       {{"command", "fetchItem"}, {"identifier", "0"}, {"toFolder", "/tmp/dl"}}, {}},
      {"upload without a date",
       [&](auto c) { client().uploadItem("/tmp/a b", root, "a b", std::nullopt, d, c->multi()); },
       {{"command", "uploadItemAtPath"}, {"path", "/tmp/a b"}, {"parentID", root}, {"name", "a b"}, {"mtime", "0"}},
       {}},
      {"upload, no date inside",
       [&](auto c) {
         client().uploadItem("/tmp/x", "p1", "x", std::optional<std::optional<FmMessages::Date>>(std::nullopt), d,
                             c->multi());
       },
       {{"command", "uploadItemAtPath"}, {"path", "/tmp/x"}, {"parentID", "p1"}, {"name", "x"}, {"mtime", "0"}}, {}},
      {"upload at 1000.9 s", [&](auto c) { client().uploadItem("/tmp/x", "p1", "x", at(1000.9), d, c->multi()); },
       {{"command", "uploadItemAtPath"}, {"path", "/tmp/x"}, {"parentID", "p1"}, {"name", "x"}, {"mtime", "1000"}},
       {}},
      {"upload before 1970", [&](auto c) { client().uploadItem("/tmp/x", "p1", "x", at(-1.5), d, c->multi()); },
       {{"command", "uploadItemAtPath"}, {"path", "/tmp/x"}, {"parentID", "p1"}, {"name", "x"}, {"mtime", "-1"}},
       {}},
      {"update, mtime as a number",
       [&](auto c) { client().updateItem("i|1", root, "n\"ew", at(1000.9), d, c->multi()); },
       {{"command", "updateItem"}, {"identifier", "i|1"}, {"parentID", root}, {"name", "n\"ew"}, {"mtime", 1000}},
       {}},
      {"recursive delete of the root id", [&](auto c) { client().deleteItem(root, true, d, c->deletion()); },
       {{"command", "deleteItem"}, {"identifier", root}, {"recursive", "true"}}, {}},
      {"failed delete", [&](auto c) { client().deleteItem("fail", false, d, c->deletion()); },
       {{"command", "deleteItem"}, {"identifier", "fail"}, {"recursive", "false"}}, fp::fp_error::cannot_synchronize},
      {"delete of an unknown item", [&](auto c) { client().deleteItem("missing", false, d, c->deletion()); },
       {{"command", "deleteItem"}, {"identifier", "missing"}, {"recursive", "false"}}, fp::fp_error::no_such_item},
  };
  const int notices = log_lines_with(R"(level=notice msg="nil item identifier")");
  std::int32_t previous = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto calls = std::make_shared<Calls>();
    cases[i].send(calls);
    ASSERT_TRUE(calls->wait_for(1));
    ASSERT_TRUE(engine.wait_for_records(i + 1));
    const json got = engine.records()[i];
    EXPECT_EQ(json::parse(got["data"].get<std::string>()), cases[i].request);
    // One id per request, in sending order.
    if (previous != 0) {
      EXPECT_EQ(got["msgid"].get<std::int32_t>(), previous + 1);
    }
    previous = got["msgid"].get<std::int32_t>();

    const auto call = calls->calls().at(0);
    if (cases[i].error) {
      ASSERT_TRUE(call.error);
      EXPECT_EQ(call.error->domain, fp::file_provider_error_domain);
      EXPECT_EQ(call.error->code, *cases[i].error);
    } else {
      EXPECT_FALSE(call.error) << call.error->text();
      // The stand-in answers with the request itself (deletions with "ok"; their text is dropped).
      if (cases[i].request["command"] != "deleteItem") {
        EXPECT_EQ(call.text, got["data"].get<std::string>());
      }
    }
  }
  EXPECT_EQ(log_lines_with(R"(level=notice msg="nil item identifier")"), notices + 1);

  // Not JSON: the text itself, as given.
  auto calls = std::make_shared<Calls>();
  client().deletedItemIDs("a,b", d, calls->text());
  ASSERT_TRUE(engine.wait_for_records(cases.size() + 1));
  EXPECT_EQ(engine.records().back()["data"], "deletedItemIDs:a,b");
  // A request leaves the pending set just after its completion has run. The stand-in never
  // answers the last one.
  EXPECT_TRUE(eventually([] { return client().pendingRequests() == 1u; }, 5s)) << client().pendingRequests();
}

// Progress replies keep a fetch open; after the final reply the request is gone, and a late
// progress reply is answered "canceled" and reaches no one.
TEST_F(MessagesTest, ProgressKeepsAFetchOpenUntilTheFinalReplyAndALateOneIsCanceled) {
  TestEngine engine(new_engine_id(), temp / "requests");
  const auto pending = client().pendingRequests();
  auto calls = std::make_shared<Calls>();
  client().fetchItem("progress", "/tmp/dl", engine.engine_id(), calls->multi());
  ASSERT_TRUE(engine.wait_for_records(2));  // the request and the answer to the late reply
  const auto records = engine.records();
  EXPECT_EQ(records[1]["answer"], "canceled") << records[1];
  EXPECT_EQ(records[1]["status"], 0);

  // Replies of one request may be handled in any order; whatever came after the final one is dropped.
  const auto got = calls->calls();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().text, R"({"item": {"itemID": "progress"}, "status": "success"})");
  for (const auto& call : got) EXPECT_FALSE(call.error);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].text.find("progress"), std::string::npos);
  EXPECT_LE(got.size(), 3u);
  EXPECT_TRUE(eventually([&] { return client().pendingRequests() == pending; }, 5s)) << client().pendingRequests();
}

// Without an engine, the port set-up tries ten times, 0.25 s apart, then the request ends on the
// caller's thread with the server-unreachable error; nothing is sent, no id is used. The
// extension's name for the drive list has no engine and fails at once, silently.
TEST_F(MessagesTest, NoEngineEndsTheRequestAtOnceAfterTheRetries) {
  const std::string engine_id = new_engine_id();
  const std::string port_name = ferrymount::kServerPortPrefix + engine_id;
  const auto id = client().messageIdentifier();
  auto calls = std::make_shared<Calls>();
  const auto start = std::chrono::steady_clock::now();
  client().itemJSON("0", engine_id, calls->text());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(calls->count(), 1u) << "the completion runs before the call returns";
  EXPECT_TRUE(is_unreachable(calls->calls()[0].error));
  EXPECT_EQ(calls->calls()[0].text, "");
  EXPECT_GE(took, 2400ms);  // ten sleeps of 0.25 s
  EXPECT_EQ(client().messageIdentifier(), id);
  EXPECT_EQ(log_lines_with("level=warning msg=\"failed to create fmserver port for " + port_name + "\""), 10);
  EXPECT_EQ(log_lines_with("level=error msg=\"failed to create fmserver port for " + port_name +
                           " and exhausted retries.\""),
            1);

  // The log file outlives a run (a repeated run finds the lines of the earlier ones).
  const int no_port_lines = log_lines_with("msg=\"enumerateItemsJSON no port x\"");
  const int no_engine_lines = log_lines_with("fmserver.ferrymount");
  auto none = std::make_shared<Calls>();
  client().deleteItem("x", false, ferrymount::kNoEngineDomain, none->deletion());
  client().enumerateItemsJSON("x", "", ferrymount::kNoEngineDomain, none->text());
  ASSERT_EQ(none->count(), 2u);
  EXPECT_TRUE(is_unreachable(none->calls()[0].error));
  EXPECT_TRUE(is_unreachable(none->calls()[1].error));
  // No attempt at a port; only the listing's own "no port" line.
  EXPECT_EQ(log_lines_with("fmserver.ferrymount"), no_engine_lines);
  EXPECT_EQ(log_lines_with("msg=\"enumerateItemsJSON no port x\""), no_port_lines + 1);
  EXPECT_EQ(client().messageIdentifier(), id);
}

// An engine killed with three requests pending: each ends once, with the server-unreachable
// error, at once; another drive's pending request is not touched and gets its reply. The domain
// is disconnected once, and reconnected once when the engine is back.
TEST_F(MessagesTest, AKilledEngineEndsItsPendingRequestsOnceAndTheDomainFollows) {
  const std::string a_id = new_engine_id();
  auto a = std::make_unique<TestEngine>(a_id, temp / "a");
  TestEngine b(new_engine_id(), temp / "b");
  auto on_a = std::make_shared<Calls>();
  auto on_b = std::make_shared<Calls>();
  client().itemJSON("silent", a_id, on_a->text());
  client().fetchItem("silent", "/tmp/dl", a_id, on_a->multi());
  client().uploadItem("/tmp/x", "0", "silent", std::nullopt, a_id, on_a->multi());
  client().itemJSON("delayed", b.engine_id(), on_b->text());
  ASSERT_TRUE(a->wait_for_records(3));
  ASSERT_TRUE(b.wait_for_records(1));
  ASSERT_TRUE(manager->wait_for(0, 2));  // one per server port found
  const int disconnects = manager->disconnects();
  const int reconnects = manager->reconnects();

  a->kill_hard();
  EXPECT_TRUE(on_a->wait_for(3, 5s));
  for (const auto& call : on_a->calls()) {
    EXPECT_TRUE(is_unreachable(call.error));
    EXPECT_EQ(call.text, "");
  }
  ASSERT_TRUE(manager->wait_for(disconnects + 1, 0));
  ASSERT_TRUE(on_b->wait_for(1, 5s));
  EXPECT_FALSE(on_b->calls()[0].error);
  EXPECT_EQ(json::parse(on_b->calls()[0].text)["identifier"], "delayed");

  a = std::make_unique<TestEngine>(a_id, temp / "a2");
  auto again = std::make_shared<Calls>();
  client().itemJSON("0", a_id, again->text());
  ASSERT_TRUE(again->wait_for(1));
  EXPECT_FALSE(again->calls()[0].error);
  ASSERT_TRUE(manager->wait_for(disconnects + 1, reconnects + 1));
  std::this_thread::sleep_for(300ms);  // nothing further arrives late
  EXPECT_EQ(on_a->count(), 3u);
  EXPECT_EQ(on_b->count(), 1u);
  EXPECT_EQ(manager->disconnects(), disconnects + 1);
  EXPECT_EQ(manager->reconnects(), reconnects + 1);
  EXPECT_EQ(manager->reasons.back(), "Please Launch Ferrymount to continue syncing.");
  EXPECT_TRUE(manager->temporary.back());
}

// An engine that goes away marks the drives' folders as disconnected. When that fails, the log says
// what failed; with no host running or no folders registered with it (the application and the host
// stopping together) there is nothing to mark, and nothing is said to have failed.
TEST_F(MessagesTest, AFailedDisconnectSaysWhatFailedAndNoFoldersToMarkIsNoFailure) {
  const char* const warning = "Could not mark the drives' folders as disconnected";
  const char* const nothing = "No drives' folders to mark as disconnected";
  const struct Case {
    const char* what;
    fp::Error failure;
    bool warned;
  } cases[] = {
      {"no host", fp::Error::file_provider(fp::fp_error::provider_not_found, "the host cannot be reached"), false},
      {"no folders", fp::Error::file_provider(fp::fp_error::provider_domain_not_found, "no domain is registered"),
       false},
      {"refused", fp::Error::file_provider(fp::fp_error::cannot_synchronize, "the folders are busy"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(manager->mutex);
      manager->failure = c.failure;
    }
    const int warnings = log_lines_with(warning), quiet = log_lines_with(nothing);
    const int said = log_lines_with(c.failure.localized_description);
    auto engine = std::make_unique<TestEngine>(new_engine_id(), temp / c.what);
    auto calls = std::make_shared<Calls>();
    client().itemJSON("0", engine->engine_id(), calls->text());
    ASSERT_TRUE(calls->wait_for(1));
    engine->kill_hard();
    const char* const expected = c.warned ? warning : nothing;
    ASSERT_TRUE(eventually([&] { return log_lines_with(expected) > (c.warned ? warnings : quiet); }, 10s));
    EXPECT_EQ(log_lines_with(warning) > warnings, c.warned);
    EXPECT_GT(log_lines_with(c.failure.localized_description), said) << "the framework's words are kept";
    EXPECT_TRUE(eventually([] { return !client().connected(); }, 10s));
  }
  std::lock_guard lock(manager->mutex);
  manager->failure.reset();
}

// An engine that answers and goes away at once (a drive that a "shutdown" stopped): the answers it
// gave reach the completion, the final one too while the handler is still busy with the progress
// reply, and the request does not end a second time with the unreachable error.
TEST_F(MessagesTest, AnswersGivenBeforeTheEngineWentAwayAreKept) {
  TestEngine engine(new_engine_id(), temp / "requests");
  auto calls = std::make_shared<Calls>();
  client().fetchItem("last", "/tmp/dl", engine.engine_id(),
                     [calls](const std::string& reply, const ferrymount::ReplyError& error) {
                       const bool progress = reply.find("\"status\": \"progress\"") != std::string::npos;
                       if (progress) std::this_thread::sleep_for(500ms);  // busy while the engine goes
                       calls->add(reply, error);
                       return progress ? 1 : 0;
                     });
  ASSERT_TRUE(calls->wait_for(2));
  std::this_thread::sleep_for(300ms);  // nothing further arrives late
  const auto got = calls->calls();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].error);
  EXPECT_FALSE(got[1].error) << "the final answer was replaced by the engine's loss";
  EXPECT_EQ(got[1].text, R"({"item": {"itemID": "last"}, "status": "success"})");
}

// Main-queue commands are sent when the main queue runs their block; caller's-thread commands
// before they return. A request whose engine went away before its block ran ends once, with the
// send failure logged.
TEST_F(MessagesTest, DeliveryModesAndAFailedSend) {
  TestEngine engine(new_engine_id(), temp / "requests");
  const std::string d = engine.engine_id();
  auto calls = std::make_shared<Calls>();
  {
    MainQueueHold hold;
    client().itemJSON("0", d, calls->text());
    client().uploadItem("/tmp/x", "0", "x", std::nullopt, d, calls->multi());
    ASSERT_TRUE(engine.wait_for_records(1));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(engine.records().size(), 1u);
    EXPECT_EQ(json::parse(engine.records()[0]["data"].get<std::string>())["command"], "uploadItemAtPath");
  }
  ASSERT_TRUE(engine.wait_for_records(2));
  EXPECT_EQ(json::parse(engine.records()[1]["data"].get<std::string>())["command"], "itemForIdentifier");
  ASSERT_TRUE(calls->wait_for(2));

  TestEngine doomed(new_engine_id(), temp / "doomed");
  auto failed = std::make_shared<Calls>();
  client().itemJSON("0", doomed.engine_id(), failed->text());  // finds the port
  ASSERT_TRUE(failed->wait_for(1));
  const int logged = log_lines_with("level=error msg=\"itemJSON couldn't send -");
  {
    MainQueueHold hold;
    client().itemJSON("0", doomed.engine_id(), failed->text());
    doomed.kill_hard();
    ASSERT_TRUE(manager->wait_for(1, 0));  // the port's loss has been seen
    const auto id = client().messageIdentifier();
    hold.release();
    ASSERT_TRUE(failed->wait_for(2));
    EXPECT_EQ(client().messageIdentifier(), id + 1);  // the failed attempt used its id
  }
  EXPECT_TRUE(is_unreachable(failed->calls()[1].error));
  EXPECT_EQ(log_lines_with("level=error msg=\"itemJSON couldn't send -"), logged + 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(failed->count(), 2u);
}

}  // namespace
}  // namespace fmtest
