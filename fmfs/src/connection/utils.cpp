#include "connection/utils.h"

#include <utf8proc.h>

#include <curl/curl.h>
#include <easylogging++.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/folders.h"
#include "platform/keychain.h"


namespace fm {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The process's generator for non-secret draws, seeded once from the system's random device.
std::mt19937& generator() {
  static std::mt19937 mt([] {
    std::random_device rd("/dev/urandom");
    return static_cast<std::mt19937::result_type>(rd());
  }());
  return mt;
}
std::mutex generator_mutex;

void fill_random(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
}

int keychain_code(keychain::Status status) {
  switch (status) {
    case keychain::Status::ok: return 0;
    case keychain::Status::not_found: return -2;
    default: return -1;
  }
}

}  // namespace

std::string random_string(int n) {
  if (n <= 0) return {};
  std::string bytes(static_cast<size_t>(n), '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  for (char& c : bytes) c = kHexDigits[static_cast<unsigned char>(c) & 0x0f];  // 16 divides 256: uniform
  return bytes;
}

int random_int(int n) {
  if (n <= 0) return 0;
  std::uniform_int_distribution<int> dist(0, n);
  std::lock_guard<std::mutex> lock(generator_mutex);
  return dist(generator());
}

int time_offset() { return 0; }

std::string to_lower_hex(const unsigned char* data, size_t n) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kLowerHex[data[i] >> 4]);
    out.push_back(kLowerHex[data[i] & 0x0f]);
  }
  return out;
}

std::string sha1_of_file(int fd, uint64_t offset, uint64_t length, uint64_t* digested) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return {};
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) return {};
    done += static_cast<uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return {};
  if (digested) *digested = done;
  return to_lower_hex(digest, size);
}

namespace {

// The fixed head of a getdents64 record.
struct linux_dirent64_view {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Closes every descriptor above 2 except the open log files: the logger keeps writing through
// them, and a closed one's number would be handed to the next file opened (the drive's
// database among them), which would then receive the log lines. Runs between fork and the
// daemon's work, so it allocates nothing (another thread may have held the allocator's lock).
void close_inherited_descriptors(const char* logs_prefix) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    ::close_range(3, ~0U, 0);
    return;
  }
  const size_t prefix_length = std::strlen(logs_prefix);
  alignas(8) char buffer[4096];
  char target[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct linux_dirent64_view*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      const int fd = std::atoi(name);
      if (fd <= 2 || fd == dir) continue;
      const ssize_t length = ::readlinkat(dir, name, target, sizeof target - 1);
      if (length > 0 && static_cast<size_t>(length) >= prefix_length &&
          std::memcmp(target, logs_prefix, prefix_length) == 0) {
        continue;
      }
      ::close(fd);  // the listing of /proc/self/fd copes with entries that go meanwhile
    }
  }
  ::close(dir);
}

}  // namespace

void fm_daemon() {
  // Made before the forks: the child allocates nothing.
  const std::string logs_prefix = folders::logs().string() + "/";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) std::_Exit(1);
  if (pid > 0) std::_Exit(0);
  if (::setsid() < 0) std::_Exit(1);
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  pid = ::fork();
  if (pid < 0) std::_Exit(1);
  if (pid > 0) std::_Exit(0);
  // No group or world write: log and cache files created with default modes stay private
  // to their owner's writes.
  ::umask(022);
  if (::chdir("/") != 0) std::_Exit(1);
  close_inherited_descriptors(logs_prefix.c_str());
  // Standard input, output and error go to /dev/null rather than staying closed: otherwise the
  // next files opened would take descriptors 0 to 2 and receive whatever is printed.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) std::_Exit(1);
  for (int target = 0; target <= 2; ++target) {
    if (null_fd != target) ::dup2(null_fd, target);
  }
  if (null_fd > 2) ::close(null_fd);
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void log_debug(const std::string& text) { std::cerr << text << std::flush; }

void log_http(const std::string& text) { el::Loggers::getLogger("http")->info(text); }

std::string cut_for_log(const std::string& text) {
  if (text.size() <= kLoggedBodyBytes) return text;
  return text.substr(0, kLoggedBodyBytes) + "... (" + std::to_string(text.size()) + " bytes)";
}

void log_http_body(const std::string& what, const std::string& body) {
  el::Loggers::getLogger("http")->debug(what + ": " + cut_for_log(body));
}

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

int mkdir(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

int GetPassword(const std::string& service, const std::string& account, std::string& out) {
  keychain::Lookup found = keychain::find(service, account);
  if (found.status == keychain::Status::ok) out = found.password;
  return keychain_code(found.status);
}

int UpdatePassword(const std::string& service, const std::string& account, const std::string& text) {
  return keychain_code(keychain::update(service, account, text));
}

std::string ReplaceString(std::string subject, const std::string& search,
                          const std::string& replacement) {
  if (search.empty()) return subject;
  size_t pos = 0;
  while ((pos = subject.find(search, pos)) != std::string::npos) {
    subject.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
  return subject;
}

void trim(std::string& text) {
  static constexpr char kSpace[] = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  size_t last = text.find_last_not_of(kSpace);
  text = text.substr(first, last - first + 1);
}

std::string container_from_path(const std::string& path) {
  if (path.size() < 2) return {};
  const size_t slash = path.find('/', 1);
  return path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

std::string object_name(const std::string& path) {
  const size_t skip = container_from_path(path).size() + 2;
  return path.size() > skip ? path.substr(skip) : std::string();
}

std::string escape_value(const std::string& text) {
  if (text.empty()) return {};
  // libcurl ignores the handle for escaping, so no handle is shared between threads.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) throw std::runtime_error("cannot percent-escape text");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string quote_uri(const std::string& text) { return ReplaceString(escape_value(text), "%2F", "/"); }

std::string unquote_uri(const std::string& text) {
  if (text.empty()) return {};
  int length = 0;
  char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (!raw) throw std::runtime_error("cannot unescape URI text");
  std::string result(raw);  // ends at the first NUL
  curl_free(raw);
  return result;
}

std::string format_utc(time_t t, const char* format) {
  struct tm tm {};
  if (!::gmtime_r(&t, &tm)) return {};
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

std::string iso8601_time_t(time_t t) { return format_utc(t, "%Y-%m-%dT%H:%M:%S.00Z"); }

std::string iso8601_time_t_no_milliseconds(time_t t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

int32_t parseIso8601Time(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, offset_hours = 0, offset_minutes = 0;
  float seconds = 0;
  int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%f%d:%dZ", &year, &month, &day, &hour,
                         &minute, &seconds, &offset_hours, &offset_minutes);
  int64_t offset = 0;
  if (read == 8) {
    // The minutes take the sign of the offset, which "-00:30" carries only in its text.
    size_t t_pos = text.find('T');
    size_t sign_pos = t_pos == std::string::npos ? std::string::npos : text.find_first_of("+-", t_pos);
    int sign = sign_pos != std::string::npos && text[sign_pos] == '-' ? -1 : 1;
    offset = static_cast<int64_t>(offset_hours) * 3600 + sign * static_cast<int64_t>(offset_minutes) * 60;
  }
  struct tm tm {};
  // Fields far outside their ranges come from a damaged text, not from a time: the year
  // and month are kept within what tm holds, and seconds that are not a second of a minute
  // count as none.
  tm.tm_year = static_cast<int>(std::clamp<int64_t>(int64_t{year} - 1900, INT_MIN, INT_MAX));
  tm.tm_mon = static_cast<int>(std::clamp<int64_t>(int64_t{month} - 1, INT_MIN, INT_MAX));
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = std::isfinite(seconds) && seconds >= 0 && seconds < 61 ? static_cast<int>(seconds) : 0;
  int64_t t = static_cast<int64_t>(::timegm(&tm));
  return static_cast<int32_t>(t - offset);
}

namespace {

int month_number(const char* name) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::strcmp(kMonths[i], name) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::optional<time_t> parse_http_date(const std::string& text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 1123): read by hand, as strptime follows the locale.
  char weekday[4] = {};
  char month[4] = {};
  char zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday, &day, month,
                  &year, &hour, &minute, &second, zone, &used) != 8) {
    return std::nullopt;
  }
  if (static_cast<size_t>(used) != text.size() || std::strcmp(zone, "GMT") != 0) return std::nullopt;
  const int mon = month_number(month);
  if (mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

std::string without_signing_echo(std::string body) {
  static const char* const kTags[] = {"StringToSign", "StringToSignBytes", "CanonicalRequest",
                                      "CanonicalRequestBytes"};
  static const std::string kHidden = "(hidden)";
  for (const char* tag : kTags) {
    const std::string open = std::string("<") + tag + ">";
    const std::string close = std::string("</") + tag + ">";
    for (size_t pos = body.find(open); pos != std::string::npos; pos = body.find(open, pos)) {
      const size_t start = pos + open.size();
      const size_t end = body.find(close, start);
      // An echo cut off before its end tag is hidden up to the end of the body.
      body.replace(start, end == std::string::npos ? std::string::npos : end - start, kHidden);
      pos = start + kHidden.size();
    }
  }
  return body;
}

namespace {

std::string normalize(const std::string& text, utf8proc_option_t form) {
  // Plain ASCII is the same in every normal form, and it is most names.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text;
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form));
  if (n < 0 || !out) {
    std::free(out);
    return text;  // not valid UTF-8: leave the bytes as they came
  }
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

}  // namespace

std::string to_nfc(const std::string& text) { return normalize(text, UTF8PROC_COMPOSE); }
std::string to_nfd(const std::string& text) { return normalize(text, UTF8PROC_DECOMPOSE); }

}  // namespace fm
