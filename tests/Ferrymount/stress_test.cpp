// Many threads sending at once to an engine that answers every request: every request gets its own
// id and its completion runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ferrymount/FmMessages.h"
#include "client_fixture.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

using ferrymount::FmMessages;
using nlohmann::json;

// Waits until count() reaches target; false once count() has not changed for `stall`.
bool while_progressing(const std::function<std::size_t()>& count, std::size_t target,
                       std::chrono::steady_clock::duration stall) {
  std::size_t seen = count();
  auto moved = std::chrono::steady_clock::now();
  while (seen < target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = count();
    if (now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > stall) {
      return false;
    }
  }
  return true;
}

TEST(MessagesUnderLoad, EightThreadsOfFiveHundredRequests) {
  constexpr int threads = 8;
  constexpr int per_thread = 500;
  install_recording_manager();
  TempDir temp("stress");
  TestEngine engine(new_engine_id(), temp / "requests");
  const std::string d = engine.engine_id();

  std::mutex m;
  std::map<std::string, int> completions;  // request name -> calls
  std::atomic<int> errors{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        auto done = [&, name](const std::string& reply, const ferrymount::ReplyError& error) {
          if (error || json::parse(reply).value("identifier", json::parse(reply).value("name", "")) != name) ++errors;
          std::lock_guard lock(m);
          ++completions[name];
        };
        // Both delivery modes: from the main queue, and from the caller's thread.
        if (i % 2 == 0) {
          FmMessages::sharedInstance().itemJSON(name, d, done);
        } else {
          FmMessages::sharedInstance().uploadItem("/tmp/x", "0", name, std::nullopt, d,
                                                  [done](const std::string& r, const ferrymount::ReplyError& e) {
                                                    done(r, e);
                                                    return 0;
                                                  });
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  // A thread checker on a loaded machine can take minutes for them all: the wait goes on while
  // completions keep coming and gives up once none has come for a while.
  ASSERT_TRUE(while_progressing(
      [&] {
        std::lock_guard lock(m);
        return completions.size();
      },
      threads * per_thread, std::chrono::seconds(30)));
  ASSERT_TRUE(engine.wait_for_records(threads * per_thread));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_EQ(errors.load(), 0);
  for (const auto& [name, n] : completions) EXPECT_EQ(n, 1) << name;
  std::set<std::int32_t> ids;
  for (const auto& r : engine.records()) ids.insert(r["msgid"].get<std::int32_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_TRUE(eventually([] { return FmMessages::sharedInstance().pendingRequests() == 0u; }, std::chrono::seconds(5)))
      << FmMessages::sharedInstance().pendingRequests();
  // The engine's loss reaches the client, and the domain, before the process ends.
  engine.kill_hard();
  EXPECT_TRUE(eventually([] { return !FmMessages::sharedInstance().connected(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace fmtest
