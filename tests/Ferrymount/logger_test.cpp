// The log line format, and the log file: where it is, its mode, what it holds and its rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Ferrymount/Logger.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace fmtest {
namespace {

namespace fs = std::filesystem;
using ferrymount::LogFormatter;
using ferrymount::Logger;
using ferrymount::LogLevel;
using ferrymount::LogRecord;

LogRecord record(std::string message, ferrymount::LogMetadata context = {}) {
  LogRecord r;
  r.level = LogLevel::warning;
  r.message = std::move(message);
  r.function = "send()";
  r.file = "Ferrymount/FmMessages.cpp";
  r.line = 42;
  r.context = std::move(context);
  r.date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  r.threadId = 77;
  return r;
}

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    env.save("TZ");
    env.set("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    env.restore();
    tzset();
  }
  ScopedEnv env;
};

TEST_F(LogFormat, LinesOfRecords) {
  const std::string tail = R"x( location="Ferrymount/FmMessages.cpp:42" function="send()")x";
  struct Case {
    const char* what;
    LogRecord record;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"empty message", record(""), R"(t=2023-11-14T22:13:20.123Z level=warning msg="" thread=77 )" + tail},
      {"quotes and a slash", record(R"(a"b"/c)"),
       R"(t=2023-11-14T22:13:20.123Z level=warning msg="a\"b\"/c" thread=77 )" + tail},
      {"line break and control characters", record("one\ntwo\t\x01\\"),
       R"(t=2023-11-14T22:13:20.123Z level=warning msg="one\ntwo\t\u0001\\" thread=77 )" + tail},
      {"context, empty values left out", record("m", {{"drive", "D/1"}, {"empty", ""}, {"path", "x\"y"}}),
       R"(t=2023-11-14T22:13:20.123Z level=warning msg="m" thread=77 drive="D/1" path="x\"y")" + tail},
      {"text that is not UTF-8 is written as it is", record("bad \xFF byte"),
       "t=2023-11-14T22:13:20.123Z level=warning msg=bad \xFF byte thread=77 " + tail},
      {"UTF-8 is written unchanged", record("caf\xC3\xA9"),
       "t=2023-11-14T22:13:20.123Z level=warning msg=\"caf\xC3\xA9\" thread=77 " + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LogFormatter::formatMessage(c.record), c.line);
  }
}

TEST_F(LogFormat, DatesCarryTheLocalOffset) {
  const auto date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'005));
  EXPECT_EQ(LogFormatter::formatDate(date), "2023-11-14T22:13:20.005Z");
  env.set("TZ", "<+0530>-5:30");
  tzset();
  EXPECT_EQ(LogFormatter::formatDate(date), "2023-11-15T03:43:20.005+05:30");
  env.set("TZ", "<-03>3");
  tzset();
  EXPECT_EQ(LogFormatter::formatDate(date), "2023-11-14T19:13:20.005-03:00");
  EXPECT_EQ(LogFormatter::formatDate(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500))),
            "1969-12-31T20:59:58.500-03:00");
  EXPECT_EQ(LogFormatter::sourceIdentifier("/src/Ferrymount/FmMessages.cpp"), "Ferrymount/FmMessages.cpp");
}

// The process's logger writes the application's file in the logs folder, mode 0640; debug and
// above reach it, trace does not; a line break stays inside one line. The extension's file lives
// in its container.
TEST(LogFile, TheSharedLoggerWritesTheApplicationsFile) {
  // Set up from several threads at once: one logger.
  std::vector<std::thread> threads;
  std::vector<Logger*> seen(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &Logger::shared(); });
  for (auto& t : threads) t.join();
  for (Logger* l : seen) EXPECT_EQ(l, seen[0]);

  Logger& log = Logger::shared();
  EXPECT_EQ(log.label(), "com.ferrymount.Ferrymount.log");
  const fs::path file = fm::folders::logs() / "Ferrymount.log";
  EXPECT_EQ(log.file(), file);
  log.trace("a trace record");
  log.debug("a debug record\nwith a second line", {{"drive", "D1"}});
  log.flush();
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("a trace record"), std::string::npos);
  // The record's line: the date, the level, the message on one line, the thread, the context.
  const auto at = text.find(R"( level=debug msg="a debug record\nwith a second line" thread=)");
  ASSERT_NE(at, std::string::npos) << text;
  const auto start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  const std::string line = text.substr(start, text.find('\n', at) - start);
  EXPECT_EQ(line.substr(0, 2), "t=");
  EXPECT_EQ(line.find("2"), 2u);
  EXPECT_NE(line.find(R"( drive="D1" location="Ferrymount/logger_test.cpp:)"), std::string::npos) << line;
  EXPECT_NE(line.find("TheSharedLoggerWritesTheApplicationsFile"), std::string::npos) << line;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(Logger::logFile("com.ferrymount.Ferrymount.FileProvider"),
            fm::folders::extension_container() / "Library/Logs/Ferrymount/FileProvider.log");
}

// At the size limit the file is archived and a new one begun; seven archives are kept, each 0640.
TEST(LogFile, RotationKeepsSevenArchives) {
  TempDir dir("logs");
  const fs::path file = dir / "Ferrymount" / "Test.log";
  {
    Logger log("test.log", file, 2000, false);
    for (int i = 0; i < 200; ++i) log.info("record " + std::to_string(i) + std::string(100, 'x'));
    log.flush();
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) files.push_back(entry.path());
  EXPECT_EQ(files.size(), 1u + Logger::maxArchives);
  for (const auto& f : files) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
    EXPECT_LE(fs::file_size(f), 2000u) << f;
  }
  EXPECT_NE(read_file(file).find("record 199"), std::string::npos);
}

// A logs folder that cannot be made leaves the console: the process goes on.
TEST(LogFile, NoLogsFolderLeavesTheConsole) {
  TempDir dir("blocked");
  write_file(dir / "file", "");
  Logger log("test.log", dir / "file" / "Logs" / "x.log", 2000, true);
  EXPECT_TRUE(log.file().empty());
  log.info("to the console only");
}

}  // namespace
}  // namespace fmtest
