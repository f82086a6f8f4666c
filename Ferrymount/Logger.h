// The logger of the application and of the File Provider extension, and the line format both
// write: one line per record, to the console and to a rotating file in the process's logs folder.
//
//   t=<date> level=<word> msg="<text>" thread=<id> <key="value" ...> location="<module/file:line>" function="<name>"
//
// Texts are written as JSON string literals (slashes left as they are), so a record never spans
// two lines. Trace records are dropped; debug and above are written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace ferrymount {

enum class LogLevel { trace, debug, info, notice, warning, error, critical };
const char* levelWord(LogLevel level);

using LogMetadata = std::map<std::string, std::string>;

// One record as the writers see it.
struct LogRecord {
  LogLevel level = LogLevel::info;
  std::string message;
  std::string function;
  std::string file;  // "module/file"
  unsigned line = 0;
  LogMetadata context;
  std::chrono::system_clock::time_point date;
  std::uint64_t threadId = 0;
};

class LogFormatter {
 public:
  // "yyyy-MM-dd'T'HH:mm:ss.SSS" and the offset from UTC ("+01:00", or "Z"), in local time.
  static std::string formatDate(std::chrono::system_clock::time_point date);
  // The record's line, without a line terminator.
  static std::string formatMessage(const LogRecord& record);
  // A JSON string literal of the text with slashes unescaped; the text unchanged when it is not
  // valid UTF-8.
  static std::string quote(std::string_view text);
  // "module/file" of a source path: its folder's name and its file name.
  static std::string sourceIdentifier(std::string_view path);
};

class Logger {
 public:
  // The process's logger, set up on first use (from any number of threads at once).
  static Logger& shared();

  // The deliverable's bundle identifier; call before the first use of shared(). The default is the
  // application's, "com.ferrymount.Ferrymount"; the extension sets
  // "com.ferrymount.Ferrymount.FileProvider".
  static void setBundleIdentifier(std::string identifier);
  static std::string bundleIdentifier();
  // The log file of a bundle identifier: "<last part>.log" in the application's logs folder, or in
  // the logs folder of the extension's container.
  static std::filesystem::path logFile(const std::string& bundleIdentifier);

  // The user's terminal: once set, every record at notice level and above is also told there in
  // words (its message, and its error when it names one), whatever the console shows.
  static void setTerminal(std::function<void(const std::string& line)> say);

  static constexpr std::size_t maxFileSize = 31'457'280;
  static constexpr std::size_t maxArchives = 7;

  void log(LogLevel level, std::string message, LogMetadata metadata = {},
           std::source_location where = std::source_location::current());
  void trace(std::string message, LogMetadata metadata = {},
             std::source_location where = std::source_location::current()) {
    log(LogLevel::trace, std::move(message), std::move(metadata), where);
  }
  void debug(std::string message, LogMetadata metadata = {},
             std::source_location where = std::source_location::current()) {
    log(LogLevel::debug, std::move(message), std::move(metadata), where);
  }
  void info(std::string message, LogMetadata metadata = {},
            std::source_location where = std::source_location::current()) {
    log(LogLevel::info, std::move(message), std::move(metadata), where);
  }
  void notice(std::string message, LogMetadata metadata = {},
              std::source_location where = std::source_location::current()) {
    log(LogLevel::notice, std::move(message), std::move(metadata), where);
  }
  void warning(std::string message, LogMetadata metadata = {},
               std::source_location where = std::source_location::current()) {
    log(LogLevel::warning, std::move(message), std::move(metadata), where);
  }
  void error(std::string message, LogMetadata metadata = {},
             std::source_location where = std::source_location::current()) {
    log(LogLevel::error, std::move(message), std::move(metadata), where);
  }

  const std::string& label() const { return label_; }
  // The file this logger writes, empty when it writes to the console only.
  const std::filesystem::path& file() const { return file_; }

  // A logger of its own over the given file (tests use a small maximum size).
  Logger(std::string label, std::filesystem::path file, std::size_t maxSize, bool console);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes out what the writers hold.
  void flush();

 private:
  std::string label_;
  std::filesystem::path file_;
  std::shared_ptr<spdlog::logger> sink_;
};

}  // namespace ferrymount
