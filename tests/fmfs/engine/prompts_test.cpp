// The prompt channel's questions, the routing of the application's answers, and the working
// copy's announcement of the drive cache folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/FilesDB.h"
#include "connection/LRUCache.h"
#include "services/EngineState.h"
#include "services/Nativity.h"
#include "services/PromptAnswers.h"
#include "engine/fmfs_lib.h"
#include "support/test_support.h"
#include "workingcopy/Repo.h"
#include "workingcopy/WorkingCopy.h"

namespace fm {
namespace {

std::mutex mutex;
std::vector<std::string> messages;

void record(const char* text, unsigned long length) {
  EXPECT_EQ(text[length], '\0');
  std::lock_guard<std::mutex> lock(mutex);
  messages.emplace_back(text, length);
}

std::vector<std::string> recorded() {
  std::lock_guard<std::mutex> lock(mutex);
  return messages;
}

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      messages.clear();
    }
    setPromptCallback(&record);
    nativity = &second_;  // the drive started last
    fmfs_v5 = 0;
    fmfs_boldsync = 0;
  }
  void TearDown() override {
    nativity = nullptr;
    setPromptCallback(nullptr);
    fmfs_v5 = 1;
    fmfs_boldsync = 0;
  }

  template <typename F>
  void with_stdin(const std::string& text, F f) {
    fmtest::StdinFrom in(text);
    f();
  }

  Nativity first_{"/m1", "FIRST", nullptr, ""};
  Nativity second_{"/m2", "SECOND", nullptr, ""};
};

TEST_F(Prompts, QuestionsOnTheCommandLineReadStandardInput) {
  with_stdin("yes\nno\n", [&] {
    EXPECT_EQ(first_.prompt_user("Continue?", "FIRST"), "yes");
    // Without the asker's id the question goes out under the instance's drive.
    EXPECT_EQ(second_.prompt_user("Again?"), "no");
    EXPECT_EQ(second_.prompt_user("At the end?"), "");
  });
  EXPECT_EQ(second_.prompt_password("bob@host", "FIRST"), "");
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            "FIRST:FERRYMOUNT_PROMPT:Continue?", "SECOND:FERRYMOUNT_PROMPT:Again?",
                            "SECOND:FERRYMOUNT_PROMPT:At the end?",
                            "FIRST:FERRYMOUNT_PROMPT_PASSWORD:bob@host"}));
}

TEST_F(Prompts, NothingIsAskedWhileTheOldModeFlagIsSet) {
  fmfs_v5 = 1;
  with_stdin("unread\n", [&] { EXPECT_EQ(second_.prompt_user("q"), ""); });
  EXPECT_EQ(second_.prompt_password("q"), "");
  EXPECT_TRUE(recorded().empty());
}

TEST_F(Prompts, WithoutCallbackMessagesGoToStandardOutputOnly) {
  setPromptCallback(nullptr);
  testing::internal::CaptureStdout();
  second_.tell_ui("K", "FERRYMOUNT_INACTIVE");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "K:FERRYMOUNT_INACTIVE\n");
  EXPECT_TRUE(recorded().empty());
}

// Inside the application promptReply, which names no drive, answers the question that has
// waited longest; an answer with no question waiting reaches no later question. A drive waits
// from the moment its question is shown.
TEST_F(Prompts, ApplicationAnswersGoToTheWaitingDrive) {
  fmfs_boldsync = 1;
  prompt_answers::open("FIRST");
  prompt_answers::open("SECOND");
  promptReply("too early");  // nobody asks yet
  EXPECT_EQ(prompt_reply(), "too early");
  const auto shown = [](std::size_t n) {
    return fmtest::eventually([&] { return recorded().size() >= n; }, std::chrono::seconds(5));
  };

  std::string first_answer, second_answer;
  std::thread a([&] { first_answer = first_.prompt_user("A?", "FIRST"); });
  ASSERT_TRUE(shown(1));
  std::thread b([&] { second_answer = second_.prompt_user("B?", "SECOND"); });
  ASSERT_TRUE(shown(2));
  promptReply("for A");
  a.join();
  promptReply("for B");
  b.join();
  EXPECT_EQ(first_answer, "for A");
  EXPECT_EQ(second_answer, "for B");
  EXPECT_EQ(prompt_reply(), "for B");

  // A cancelled question (the empty answer) and a stopped drive both end the wait.
  std::thread c([&] { first_answer = first_.prompt_user("C?", "FIRST"); });
  ASSERT_TRUE(shown(3));
  promptReply("");
  c.join();
  EXPECT_EQ(first_answer, "");
  std::thread d([&] { first_answer = first_.prompt_user("D?", "FIRST"); });
  ASSERT_TRUE(shown(4));
  prompt_answers::close("FIRST");
  d.join();
  EXPECT_EQ(first_answer, "");
  EXPECT_FALSE(prompt_answers::reply("nobody waits"));
}

// An application that answers in the very call that shows the question (a stored answer, a
// question it cannot show and cancels): the drive gets that answer rather than waiting for ever.
TEST_F(Prompts, AnswerGivenAsTheQuestionIsShownReachesIt) {
  fmfs_boldsync = 1;
  prompt_answers::open("FIRST");
  setPromptCallback([](const char* text, unsigned long length) {
    record(text, length);
    promptReply("at once");
  });
  std::string answer;
  std::atomic<bool> returned{false};
  std::thread asker([&] {
    answer = first_.prompt_user("Q?", "FIRST");
    returned = true;
  });
  const bool answered = fmtest::eventually([&] { return returned.load(); }, std::chrono::seconds(5));
  prompt_answers::close("FIRST");  // a lost answer leaves the drive waiting: end it so the test ends
  asker.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, "at once");
  EXPECT_EQ(recorded(), std::vector<std::string>{"FIRST:FERRYMOUNT_PROMPT:Q?"});
}

TEST_F(Prompts, PromptUserTextGoesToTheCallbackUnchanged) {
  PromptUser("plain text");
  EXPECT_EQ(recorded(), std::vector<std::string>{"plain text"});
}

TEST(WorkingCopy, AnnouncesItsCacheFolderAndMakesTheDataFolder) {
  fmtest::TempDir dir;
  const std::string folder = (dir / "s3-ID").string();
  {
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
  }
  setPromptCallback(&record);
  Nativity channel("/m", "ID", nullptr, "");
  nativity = &channel;
  FilesDB store(folder, folder + "/", "/m", nullptr, {{"id", "ID"}});
  WorkingCopy wc(folder, &store, {{"id", "ID"}});
  nativity = nullptr;
  setPromptCallback(nullptr);
  EXPECT_EQ(recorded(), std::vector<std::string>{"ID:FERRYMOUNT_DATACACHE:" + folder});
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/data"));
  EXPECT_EQ(wc.data_root, folder + "/data");
  EXPECT_EQ(wc.statfs_time, 0);

  Repo repo(folder, "/m", &store);
  EXPECT_EQ(repo.connection, nullptr);
  EXPECT_EQ(repo.pull_times->capacity(), 2000u);
  EXPECT_EQ(repo.description(), "");
}

TEST(WorkingCopy, StartEnablesTheQueueUnlessSynchronous) {
  fmtest::TempDir dir;
  const std::map<std::string, bool> cases{{"", true}, {"true", false}, {"false", true},
                                          {"TRUE", true}, {"<absent>", true}};
  int n = 0;
  for (const auto& [value, enabled] : cases) {
    std::map<std::string, std::string> options{{"id", "X"}};
    if (value != "<absent>") options["syncMkdir"] = value;
    const std::string folder = (dir / ("d" + std::to_string(n++))).string();
    FilesDB store(folder, folder + "/", "", nullptr, options);
    WorkingCopy wc(folder, &store, options);
    EXPECT_FALSE(store.queue_enabled.load());
    wc.start();
    EXPECT_EQ(store.queue_enabled.load(), enabled) << "syncMkdir=" << value;
  }
}

TEST(LRUCache, KeyReadJustBeforeOverflowSurvives) {
  LRUCache<std::string, int64_t> cache(2000);
  for (int i = 0; i < 2000; ++i) cache.put("/f" + std::to_string(i), i);
  EXPECT_EQ(cache.get("/f0"), 0);
  cache.put("/f2000", 2000);
  EXPECT_EQ(cache.size(), 2000u);
  EXPECT_TRUE(cache.exists("/f0"));
  EXPECT_FALSE(cache.exists("/f1"));
  EXPECT_THROW(cache.get("/f1"), std::range_error);
  EXPECT_EQ(cache.size(), 2000u);
}

}  // namespace
}  // namespace fm
