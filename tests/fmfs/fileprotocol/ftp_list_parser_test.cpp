// The LIST line reader: one table of lines in every format it understands (and lines it must
// refuse), read under a fixed clock, compared with times computed by the C library.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fileprotocol/FTPListParser.h"

namespace fm {
namespace {

int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  return static_cast<int64_t>(timegm(&parts));
}

// The fixed clock of the table: 15 June 2024, 12:00 UTC.
const int64_t kNow = utc(2024, 6, 15, 12, 0);

struct Expected {
  const char* line;
  int result;
  std::string name = {};
  int try_cwd = 0;
  int try_retr = 0;
  int size_kind = 0;
  int64_t size = 0;
  int mtime_kind = 0;
  int64_t mtime = 0;
  std::string id = {};
};

TEST(FtpListParser, ReadsEveryFormatUnderAFixedClock) {
  const std::vector<Expected> table = {
      // Rejected shapes.
      {"", 0},
      {"x", 0},
      {"total 12", 0},
      {"Directory DISK$USER:[ALICE]", 0},
      {"Total of 2 files, 7 blocks.", 0},
      // EPLF.
      {"+i8388621.29609,m824255902,/,\tdev", 1, "dev", 1, 0, 0, 0, kFtpMtimeExact, 824255902, "8388621.29609"},
      {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", 1, "RFCEPLF", 0, 1, 1, 10376, kFtpMtimeExact, 839956783,
       "8388621.44468"},
      {"+i8388621.44468,m839956783,r,s10376,", 0},
      // UNIX, with and without a group column, times of day and years.
      {"drwxr-xr-x 2 alice staff 4096 Mar 3 14:05 Projects", 1, "Projects", 1, 0, 1, 4096, kFtpMtimeMinute,
       utc(2024, 3, 3, 14, 5)},
      {"drwxr-xr-x 2 alice staff 4096 Mar 3 2019 Projects", 1, "Projects", 1, 0, 1, 4096, kFtpMtimeDate,
       utc(2019, 3, 3)},
      {"-rw-r--r-- 1 alice 512 Mar 3 2019 nogroup.txt", 1, "nogroup.txt", 0, 1, 1, 512, kFtpMtimeDate,
       utc(2019, 3, 3)},
      {"-rw-r--r-- 1 alice staff 10 Mar 3 1:5 short", 0},
      {"-rw-r--r-- 1 alice staff 10 Mar 3", 0},
      {"-rw-r--r-- 1 alice staff 10 MAR 3 9:07 upper", 1, "upper", 0, 1, 1, 10, kFtpMtimeMinute,
       utc(2024, 3, 3, 9, 7)},
      {"-rw-r--r-- 1 alice staff 10 mAr 3 2019 mixed", 1, "mixed", 0, 1, 1, 10, kFtpMtimeDate, utc(2019, 3, 3)},
      {"-rw-r--r-- 1 alice staff 10 Marc 3 2019 fourletters", 0},
      {"-rw-r--r-- 1 alice staff 5a Mar 3 2019 digits", 1, "digits", 0, 1, 1, 99, kFtpMtimeDate, utc(2019, 3, 3)},
      {"-rw-r--r-- 1 alice staff 10 Mar 3 2019 a;b  c.txt\r", 1, "a;b  c.txt\r", 0, 1, 1, 10, kFtpMtimeDate,
       utc(2019, 3, 3)},
      {"lrwxrwxrwx 1 alice staff 7 Jan 5 2020 link -> target", 1, "link", 1, 1, 1, 7, kFtpMtimeDate,
       utc(2020, 1, 5)},
      {"crw-rw-rw- 1 root root 1, 3 Jan 5 2020 null", 1, "null", 0, 0, 1, 3, kFtpMtimeDate, utc(2020, 1, 5)},
      // NetPresenz: the word "folder" in place of the link count, then the size.
      {"drwxrwxr-x               folder        2 May 10  1996 network", 1, "network", 1, 0, 1, 2, kFtpMtimeDate,
       utc(1996, 5, 10)},
      // NetWare: three more blanks before the name.
      {"d [RWCEAFMS] jo   512 Jun 19 13:00    Net Ware", 1, "Net Ware", 1, 0, 1, 512, kFtpMtimeMinute,
       utc(2024, 6, 19, 13, 0)},
      // MultiNet and VMS.
      {"ARCHIVE.DIR;1 3 14-FEB-2001 09:30 [OWNER] (RWE,RWE,RE,RE)", 1, "ARCHIVE", 1, 0, 0, 0, kFtpMtimeMinute,
       utc(2001, 2, 14, 9, 30)},
      {"DATA.TXT;3 3 14-FEB-2001 09:30:12 [OWNER] (RWE,RWE,RE,RE)", 1, "DATA.TXT", 0, 1, 0, 0, kFtpMtimeMinute,
       utc(2001, 2, 14, 9, 30)},
      {"DATA.TXT;3 3 14-XYZ-2001 09:30 [OWNER]", 0},
      {"DATA.TXT;3", 0},
      // MS-DOS.
      {"11-03-21  07:45PM       <DIR>          Photos", 1, "Photos", 1, 0, 0, 0, kFtpMtimeMinute,
       utc(2021, 11, 3, 19, 45)},
      {"03-15-98  10:02AM                 2048 notes.txt", 1, "notes.txt", 0, 1, 1, 2048, kFtpMtimeMinute,
       utc(1998, 3, 15, 10, 2)},
      {"03-15-98  12:15AM  1 midnight", 1, "midnight", 0, 1, 1, 1, kFtpMtimeMinute, utc(1998, 3, 15, 0, 15)},
      {"03-15-98  12:15PM  1 noon and after", 1, "noon and after", 0, 1, 1, 1, kFtpMtimeMinute,
       utc(1998, 3, 15, 12, 15)},
      {"03-15-98  10:02AM", 0},
      // Lines as the test servers send them (owners by name or number; a recent date has a time).
      {"-rw-r--r--   1 root     root      5242880 Dec 13 17:30 big.bin", 1, "big.bin", 0, 1, 1, 5242880,
       kFtpMtimeMinute, utc(2023, 12, 13, 17, 30)},
      {"drwxr-xr-x   2 root     root         4096 Jan 02  2020 old", 1, "old", 1, 0, 1, 4096, kFtpMtimeDate,
       utc(2020, 1, 2)},
      {"-rw-r--r--   1 root     root            2 Dec 13 17:23   lead", 1, "  lead", 0, 1, 1, 2, kFtpMtimeMinute,
       utc(2023, 12, 13, 17, 23)},
      {"-rw-r--r--    1 0        0               3 Dec 13 17:25 x.txt", 1, "x.txt", 0, 1, 1, 3, kFtpMtimeMinute,
       utc(2023, 12, 13, 17, 25)},
      {"drwxrwxrwx    2 0        0            4096 Dec 13 17:25 .", 1, ".", 1, 0, 1, 4096, kFtpMtimeMinute,
       utc(2023, 12, 13, 17, 25)},
      {"-rw-------    1 14       50              5 Jun 10 08:01 listed.txt", 1, "listed.txt", 0, 1, 1, 5,
       kFtpMtimeMinute, utc(2024, 6, 10, 8, 1)},
      {"drwxr-xr-x    2 0          0                4096 Jun 14 23:59 with  two spaces", 1, "with  two spaces", 1,
       0, 1, 4096, kFtpMtimeMinute, utc(2024, 6, 14, 23, 59)},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.line);
    const std::string line = c.line;
    ftpparse fp;
    ASSERT_EQ(ftpparse1(&fp, line.data(), static_cast<int32_t>(line.size()), kNow), c.result);
    if (c.result == 0) continue;
    EXPECT_EQ(std::string(fp.name, static_cast<size_t>(fp.name_length)), c.name);
    EXPECT_EQ(fp.try_cwd, c.try_cwd);
    EXPECT_EQ(fp.try_retr, c.try_retr);
    EXPECT_EQ(fp.size_kind, c.size_kind);
    EXPECT_EQ(fp.size, c.size);
    EXPECT_EQ(fp.mtime_kind, c.mtime_kind);
    EXPECT_EQ(fp.mtime, c.mtime);
    EXPECT_EQ(fp.id_kind, c.id.empty() ? 0 : 1);
    EXPECT_EQ(std::string(fp.id ? fp.id : "", static_cast<size_t>(fp.id_length)), c.id);
  }
}

// A line without a year places its date less than 350 days back, or in the future.
TEST(FtpListParser, GuessesTheYearFromTheClock) {
  struct Case {
    int64_t days_from_now;  // where the listed date really lies
    int year_shift;         // the guess against the date's own year
  } cases[] = {{10, 0}, {20, -1}, {-300, 0}, {-1, 0}, {-349, 0}, {-351, 1}};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Clocks in the middle, at the start and at the end of a year, and on a leap day.
  for (int64_t now : {utc(2024, 6, 15, 12), utc(2023, 1, 3, 8), utc(2024, 12, 30, 23), utc(2024, 2, 29, 6)}) {
    for (const auto& c : cases) {
      const time_t when = static_cast<time_t>(now + c.days_from_now * 86400);
      std::tm date{};
      gmtime_r(&when, &date);
      const std::string line = std::string("-rw-r--r-- 1 a b 1 ") + months[date.tm_mon] + " " +
                               std::to_string(date.tm_mday) + " 10:20 f";
      SCOPED_TRACE(line + " with the clock at " + std::to_string(now));
      ftpparse fp;
      ASSERT_EQ(ftpparse1(&fp, line.data(), static_cast<int32_t>(line.size()), now), 1);
      EXPECT_EQ(fp.mtime, utc(date.tm_year + 1900 + c.year_shift, date.tm_mon + 1, date.tm_mday, 10, 20));
    }
  }
}

TEST(FtpListParser, CalendarMatchesTheCLibrary) {
  for (int year : {1900, 1969, 1970, 1999, 2000, 2001, 2023, 2024, 2100, 2400}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day : {1, 15, 28, 29}) {
        std::tm check{};
        const time_t t = static_cast<time_t>(utc(year, month, day));
        gmtime_r(&t, &check);
        if (check.tm_mday != day) continue;  // no such day in this month
        EXPECT_EQ(totai(year, month - 1, day), utc(year, month, day)) << year << "-" << month << "-" << day;
      }
    }
  }
}

}  // namespace
}  // namespace fm
