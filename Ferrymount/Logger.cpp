/*
 * Builds each record into one finished text line and hands it to spdlog, which writes it to stderr
 * and to a size-rotated file. Logger::shared() creates the process's single logger on first use
 * from the bundle identifier, which setBundleIdentifier must set before then; later changes do not
 * move the file. log() drops trace records and echoes notice and above to the terminal callback
 * when one is set. It then fills a LogRecord that LogFormatter turns into text. The bundle
 * identifier and the terminal callback are shared state, each under its own mutex.
 */
#include "Ferrymount/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/folders.h"

namespace ferrymount {

namespace {

// Owner may read and write, the group may read, others get nothing.
constexpr mode_t kLogFileMode = 0640;
constexpr char kApplicationBundle[] = "com.ferrymount.Ferrymount";

std::mutex g_bundle_m;
std::string g_bundle = kApplicationBundle;

// Returns the text after the last dot, or the whole text when there is none: "a.b.FileProvider"
// gives "FileProvider".
std::string lastComponent(const std::string& identifier) {
  const auto dot = identifier.rfind('.');
  return dot == std::string::npos ? identifier : identifier.substr(dot + 1);
}

// spdlog opens its files with fopen, which honours the umask only; the log holds the user's file
// names, so it is created 0640 before spdlog opens it, and kept so after every rotation.
spdlog::file_event_handlers modeHandlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) ::close(fd);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
    // fchmod is not subject to the umask, so the mode is set exactly, even on a file that already
    // existed with other bits.
    if (stream != nullptr) ::fchmod(::fileno(stream), kLogFileMode);
  };
  return handlers;
}

}  // namespace

const char* levelWord(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  // Reached only for a value outside the listed enumerators.
  return "info";
}

std::string LogFormatter::formatDate(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  const auto since = date.time_since_epoch();
  // duration_cast truncates toward zero. For 1.5 s before the epoch, secs is -1 and millis -500,
  // which the branch below turns into -2 and 500.
  auto secs = duration_cast<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - secs).count();
  if (millis < 0) {  // dates before 1970: the fraction counts forward from the earlier second
    secs -= seconds(1);
    millis += 1000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  char out[96];
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(out, sizeof out, "%s.%03dZ", base, static_cast<int>(millis));
  } else {
    // The offset's size in minutes, with the sign written separately: -19800 s gives 330, printed
    // "-05:30", and +3600 s gives "+01:00".
    const int minutes = static_cast<int>(((offset < 0 ? -offset : offset) / 60) % (24 * 60));
    std::snprintf(out, sizeof out, "%s.%03d%c%02d:%02d", base, static_cast<int>(millis), offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
  }
  return out;
}

std::string LogFormatter::quote(std::string_view text) {
  try {
    // strict makes dump throw on text that is not valid UTF-8, instead of replacing bytes.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::string(text);
  }
}

std::string LogFormatter::sourceIdentifier(std::string_view path) {
  const auto slash = path.rfind('/');
  // A path with no slash is returned whole. "src/Ferrymount/Logger.cpp" gives
  // "Ferrymount/Logger.cpp".
  if (slash == std::string_view::npos) return std::string(path);
  const std::string_view file = path.substr(slash + 1);
  const std::string_view folder = path.substr(0, slash);
  const auto before = folder.rfind('/');
  const std::string_view module = before == std::string_view::npos ? folder : folder.substr(before + 1);
  return std::string(module) + "/" + std::string(file);
}

std::string LogFormatter::formatMessage(const LogRecord& record) {
  std::string context;
  for (const auto& [key, value] : record.context) {
    // Keys with empty values are left out. The map keeps its keys sorted, so the pairs appear in
    // alphabetical order.
    if (value.empty()) continue;
    if (!context.empty()) context += ' ';
    context += key + "=" + quote(value);
  }
  std::string line = "t=" + formatDate(record.date);
  line += " level=";
  line += levelWord(record.level);
  line += " msg=" + quote(record.message);
  line += " thread=" + std::to_string(record.threadId);
  // With no context pairs this still adds a space, leaving two spaces before location=.
  line += " " + context;
  line += " location=" + quote(record.file + ":" + std::to_string(record.line));
  line += " function=" + quote(record.function);
  return line;
}

void Logger::setBundleIdentifier(std::string identifier) {
  std::lock_guard lock(g_bundle_m);
  g_bundle = std::move(identifier);
}

std::string Logger::bundleIdentifier() {
  std::lock_guard lock(g_bundle_m);
  return g_bundle;
}

std::filesystem::path Logger::logFile(const std::string& bundle) {
  const std::string name = lastComponent(bundle) + ".log";
  // Only the exact application identifier uses the application's logs folder.
  if (bundle == kApplicationBundle) return fm::folders::logs() / name;
  // Any other deliverable (the extension) writes inside its own container.
  return fm::folders::map_macos_path("~/Library/Containers/" + bundle + "/Data/Library/Logs/Ferrymount") / name;
}

Logger& Logger::shared() {
  // Never destroyed: queued work and port callbacks may still log while the process ends, after
  // function-local statics are gone. Every line is flushed as it is written, so nothing is lost.
  static Logger* logger = [] {
    // The identifier is read once, inside this initialiser, which C++ runs on one thread while any
    // others wait.
    const std::string bundle = bundleIdentifier();
    return new Logger(bundle + ".log", logFile(bundle), maxFileSize, true);
  }();
  return *logger;
}

Logger::Logger(std::string label, std::filesystem::path file, std::size_t maxSize, bool console)
    : label_(std::move(label)) {
  std::vector<spdlog::sink_ptr> sinks;
  if (console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Without a logs folder or file the process still runs: it logs to the console alone.
  if (!file.empty() && fm::folders::ensure_dir(file.parent_path(), 0700)) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), maxSize, maxArchives,
                                                                              false, modeHandlers()));
      file_ = std::move(file);
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "cannot open the log file %s: %s\n", file.c_str(), e.what());
    }
  }
  // The line is complete when it reaches spdlog; its pattern adds only the line end.
  sink_ = std::make_shared<spdlog::logger>(label_, sinks.begin(), sinks.end());
  sink_->set_pattern("%v");
  // Level and flush thresholds at trace let every line through and flush each one; filtering by
  // level happens in log().
  sink_->set_level(spdlog::level::trace);
  sink_->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

void Logger::flush() { sink_->flush(); }

namespace {
std::mutex g_terminal_m;
std::shared_ptr<const std::function<void(const std::string&)>> g_terminal;  // guarded by g_terminal_m
}  // namespace

void Logger::setTerminal(std::function<void(const std::string& line)> say) {
  std::lock_guard lock(g_terminal_m);
  // An empty function clears the terminal.
  g_terminal = say ? std::make_shared<const std::function<void(const std::string&)>>(std::move(say)) : nullptr;
}

void Logger::log(LogLevel level, std::string message, LogMetadata metadata, std::source_location where) {
  if (level < LogLevel::debug) return;
  if (level >= LogLevel::notice) {
    std::shared_ptr<const std::function<void(const std::string&)>> say;
    {
      std::lock_guard lock(g_terminal_m);
      say = g_terminal;
    }
    if (say) {
      const auto error = metadata.find("error");
      (*say)(error == metadata.end() ? message : message + ": " + error->second);
    }
  }
  LogRecord record;
  record.level = level;
  record.message = std::move(message);
  record.function = where.function_name();
  record.file = LogFormatter::sourceIdentifier(where.file_name());
  record.line = where.line();
  record.context = std::move(metadata);
  record.date = std::chrono::system_clock::now();
  record.threadId = static_cast<std::uint64_t>(::gettid());
  // Every line goes to spdlog at info level; the record's own level appears only in the text.
  sink_->log(spdlog::level::info, LogFormatter::formatMessage(record));
}

}  // namespace ferrymount
