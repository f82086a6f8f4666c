// The engine's small helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "connection/utils.h"
#include "platform/folders.h"
#include "support/test_support.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

TEST(Utils, RandomTextAndNumbers) {
  EXPECT_EQ(random_string(0), "");
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 500; ++i) {
    std::string s = random_string(10);
    ASSERT_EQ(s.size(), 10u);
    // Every character is one of the 16 upper-case hex digits. 500 strings of 10 characters all
    // differ and together use all 16 digits.
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
    seen.insert(s);
    chars.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_EQ(chars.size(), 16u);

  EXPECT_EQ(random_int(0), 0);
  bool saw_zero = false, saw_top = false;
  // random_int(n) gives 0 through n inclusive. With 11 values and 20000 draws, the chance of
  // missing an end is about (10/11)^20000, so both ends should appear.
  for (int i = 0; i < 20000; ++i) {
    int r = random_int(10);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 10);
    saw_zero |= r == 0;
    saw_top |= r == 10;
  }
  EXPECT_TRUE(saw_zero && saw_top);  // both ends are included
  EXPECT_EQ(time_offset(), 0);
}

TEST(Utils, ReplaceAndTrim) {
  EXPECT_EQ(ReplaceString("a+b+c", "+", "%2B"), "a%2Bb%2Bc");
  // The search resumes after the inserted text, so each of the three a's is replaced exactly once.
  EXPECT_EQ(ReplaceString("aaa", "a", "aa"), "aaaaaa");  // inserted text is not searched again
  // An empty search string leaves the text as it is instead of matching everywhere.
  EXPECT_EQ(ReplaceString("abc", "", "x"), "abc");
  EXPECT_EQ(ReplaceString("", "a", "b"), "");
  EXPECT_EQ(ReplaceString("xyxy", "xy", ""), "");

  struct Case {
    std::string in, out;
  };
  // trim strips whitespace of every kind, \v, \f and \r included, from both ends and keeps the
  // inner spaces.
  for (const Case& c : {Case{"  a b \t\n", "a b"}, Case{" \v\f\r ", ""}, Case{"", ""},
                        Case{"x", "x"}}) {
    std::string s = c.in;
    trim(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(Utils, SigningEchoHiddenFromTheLog) {
  struct Case {
    std::string in, out;
  };
  // The token appears only inside the hidden elements, so its absence from every output shows that
  // their contents were removed.
  const std::string token = "FwoGZXIvYXdzEtoken";
  for (const Case& c : {
           Case{"<Error><Code>SignatureDoesNotMatch</Code><StringToSign>GET\n\nx-amz-security-token:" +
                    token + "\n/b/k</StringToSign><StringToSignBytes>47 45</StringToSignBytes>"
                    "<CanonicalRequest>GET\n/k\n" + token + "</CanonicalRequest></Error>",
                "<Error><Code>SignatureDoesNotMatch</Code><StringToSign>(hidden)</StringToSign>"
                "<StringToSignBytes>(hidden)</StringToSignBytes><CanonicalRequest>(hidden)"
                "</CanonicalRequest></Error>"},
           Case{"<StringToSign>a</StringToSign>x<StringToSign>b</StringToSign>",
                "<StringToSign>(hidden)</StringToSign>x<StringToSign>(hidden)</StringToSign>"},
           Case{"<CanonicalRequest>cut off " + token, "<CanonicalRequest>(hidden)"},
           Case{"<Error><Code>NoSuchKey</Code></Error>", "<Error><Code>NoSuchKey</Code></Error>"},
           Case{"", ""}}) {
    // The text inside each StringToSign, StringToSignBytes and CanonicalRequest element becomes
    // (hidden), at every occurrence. An element that is never closed loses everything after its
    // opening tag. Text outside these elements stays.
    const std::string out = without_signing_echo(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.find(token), std::string::npos);
  }
}

TEST(Utils, UriEscaping) {
  EXPECT_EQ(quote_uri(""), "");
  // Unreserved characters and '/' stay as they are. Everything else is percent-encoded byte by
  // byte with upper-case hex.
  EXPECT_EQ(quote_uri("a b+c/d"), "a%20b%2Bc/d");
  EXPECT_EQ(quote_uri("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(quote_uri("ä?&="), "%C3%A4%3F%26%3D");
  EXPECT_EQ(unquote_uri("a%20b%2Bc/d"), "a b+c/d");
  EXPECT_EQ(unquote_uri(quote_uri("x y/z+ä")), "x y/z+ä");
  EXPECT_EQ(unquote_uri("ab%00cd"), "ab");  // ends at the first NUL
}

TEST(Utils, Iso8601) {
  // The fractional part is written as two zero digits.
  EXPECT_EQ(iso8601_time_t(0), "1970-01-01T00:00:00.00Z");
  EXPECT_EQ(iso8601_time_t_no_milliseconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_time_t(1700000000), "2023-11-14T22:13:20.00Z");

  struct Case {
    const char* text;
    int32_t t;
  };
  // The offset is subtracted to reach UTC: 00:00 at -05:00 gives 5 × 3600 = 18000, 05:30 at +05:30
  // gives 0, and 00:00 at -00:30 gives 1800.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.00Z", 0},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T22:13:20.999Z", 1700000000},  // fractions are dropped
      {"1970-01-01T00:00:00-05:00Z", 18000},
      {"1970-01-01T02:00:00+02:00Z", 0},
      {"1970-01-01T05:30:00+05:30Z", 0},
      {"1970-01-01T00:00:00-00:30Z", 1800},
      // Seconds that are no second of a minute (a damaged listing) count as none.
      {"2024-01-02T03:04:44444444444444444444444444444444444444444444444405.00Z", 1704164640},
      {"2024-01-02T03:04:nanZ", 1704164640},
      {"2024-01-02T03:04:-7Z", 1704164640},
  };
  // A year beyond what the calendar holds gives some time, without overflowing on the way.
  parseIso8601Time("-2147483648--2147483648-01T00:00:00Z");
  // The three damaged-second cases all give 1704164640 = 28402744 × 60, the start of the minute,
  // so the seconds field counts as zero.
  for (const Case& c : cases) EXPECT_EQ(parseIso8601Time(c.text), c.t) << c.text;
}

TEST(Utils, HttpDatesAreUtcInEveryTimeZone) {
  fmtest::ScopedEnv env;
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    // tzset makes the C library read the new TZ before parsing.
    env.set("TZ", zone);
    ::tzset();
    // The same epoch value in every zone shows that the parse never goes through local time.
    EXPECT_EQ(parse_http_date("Mon, 01 Jan 2024 00:00:00 GMT"), 1704067200) << zone;
    EXPECT_EQ(parse_http_date("Sun, 30 Jun 2024 23:59:59 GMT"), 1719791999) << zone;
  }
  // The original zone comes back before the rest of the test, and tzset applies it.
  env.restore();
  ::tzset();
  // Each of these is refused: the empty string, an ISO form, an unknown month, a zone other than
  // GMT, hour 25, and text after the zone.
  for (const char* bad : {"", "2024-01-01T00:00:00Z", "Mon, 01 Foo 2024 00:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 PST",
                          "Mon, 01 Jan 2024 25:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 GMT trailing"}) {
    EXPECT_FALSE(parse_http_date(bad).has_value()) << bad;
  }
}

TEST(Utils, MakesFolders) {
  fmtest::TempDir dir("mkdir");
  std::string base = dir.path().string();
  // Every missing parent is created with the given mode, and a trailing slash is accepted. The
  // mode of the middle folder a/b is checked below.
  ASSERT_TRUE(folders::ensure_dir(base + "/a/b/c/", 0700));
  EXPECT_TRUE(fs::is_directory(base + "/a/b/c"));
  ASSERT_TRUE(folders::ensure_dir(base + "/a/b/c", 0700));  // existing folders are fine
  struct stat st {};
  ASSERT_EQ(::stat((base + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Paths beyond 255 characters are created whole, not cut short.
  std::string deep = base;
  while (deep.size() < 600) deep += "/" + std::string(40, 'x');
  // Segments of 41 characters are added until the path is at least 600 characters long.
  ASSERT_TRUE(folders::ensure_dir(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));

  fmtest::write_file(dir / "file", "x");
  // A regular file in the way makes the creation fail.
  EXPECT_FALSE(folders::ensure_dir(base + "/file/sub", 0755));

  // fm::mkdir makes one folder and gives -1 when that folder already exists.
  EXPECT_EQ(fm::mkdir(base + "/single"), 0);
  EXPECT_EQ(fm::mkdir(base + "/single"), -1);
}

// The daemon runs in a grandchild of a forked copy of this test; it reports what it sees in a
// file, since every descriptor it inherited is closed.
TEST(Utils, DaemonKeepsStandardDescriptorsOnDevNull) {
  fmtest::TempDir dir("daemon");
  fs::path report = dir / "report";
  fs::path done = dir / "done";
  // The test's session is read before forking so the daemon's session can be compared with it.
  pid_t test_session = ::getsid(0);
  // Forking keeps the test process itself from being turned into a daemon; only the child calls
  // fm_daemon.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened before fm_daemon so the report can show whether descriptors above 2 are closed.
    int inherited = ::open("/dev/zero", O_RDONLY);
    fm_daemon();
    std::string text;
    for (int fd = 0; fd <= 2; ++fd) {
      char target[256] = {};
      // readlink adds no NUL, so the buffer starts zeroed and one byte is kept free. A result of n
      // <= 0 is reported as closed.
      ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      text += std::to_string(fd) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "closed") + "\n";
    }
    // F_GETFD fails with -1 on a descriptor that is not open.
    text += std::string("inherited=") + (::fcntl(inherited, F_GETFD) == -1 ? "closed" : "open") + "\n";
    char cwd[256] = {};
    text += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    // A session of its own, which it does not lead: it can never regain a terminal.
    pid_t sid = ::getsid(0);
    text += std::string("new_session=") + (sid != test_session ? "yes" : "no") +
            " leader=" + (sid == ::getpid() ? "yes" : "no") + "\n";
    // umask(0) returns the old mask. std::to_string prints it in decimal, so the expected 18 is
    // octal 022.
    mode_t mask = ::umask(0);
    text += "umask=" + std::to_string(mask) + "\n";
    int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Any number from 3 up is written as 3. The check is only that 0 to 2 are still taken, so the
    // new file cannot land on them.
    text += "report_fd=" + std::to_string(fd >= 3 ? 3 : fd) + "\n";
    // The report is written and closed before the done marker exists, so the waiting test never
    // reads it half-written.
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
    ::close(::open(done.c_str(), O_WRONLY | O_CREAT, 0600));
    ::_exit(0);
  }
  int status = 0;
  // This reaps only the direct child, whose exit status must be 0.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The grandchild is not ours to wait for: wait for its report instead.
  for (int i = 0; i < 3000 && !fs::exists(done); ++i) {
    // Up to 3000 polls of 10 ms each, 30 seconds in all, for the done marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(done));
  // All three standard descriptors are on /dev/null, the inherited descriptor is closed, the
  // working folder is the root, and the process has a session it does not lead.
  EXPECT_EQ(fmtest::read_file(report),
            "0=/dev/null\n1=/dev/null\n2=/dev/null\ninherited=closed\ncwd=/\nnew_session=yes leader=no\numask=18\nreport_fd=3\n");
}

}  // namespace
}  // namespace fm
