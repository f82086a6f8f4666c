// Reader of one line of an FTP "LIST" answer. Servers answer in many shapes; four are understood,
// tried in this order: EPLF ("+" facts, a tab, the name), the UNIX "ls -l" style (with its
// NetPresenz and NetWare variants), MultiNet/VMS listings and MS-DOS style listings. Any other
// line (totals, headings, blank lines) is rejected.
//
// The reader is a plain function of the line and a clock: it allocates nothing, never writes
// to the line and keeps no state between calls, so any number of threads may use it at once.
// `name` and `id` point into the caller's line, which must outlive the record.
#pragma once

#include <cstdint>

namespace fm {

struct ftpparse {
  const char* name = nullptr;  // first byte of the entry's name (not terminated)
  int32_t name_length = 0;
  int32_t try_cwd = 0;         // 1: the entry may be a folder
  int32_t try_retr = 0;        // 1: the entry may be a file
  int32_t size_kind = 0;       // 0 no size; 1 `size` is the exact size in bytes
  int64_t size = 0;
  int32_t mtime_kind = 0;      // see the kFtpMtime* values
  int64_t mtime = 0;           // seconds since 1970-01-01 00:00, the listed time taken as UTC
  int32_t id_kind = 0;         // 0 no identifier; 1 `id` names the entry uniquely on the server
  const char* id = nullptr;    // first byte of the identifier (not terminated)
  int32_t id_length = 0;
};

inline constexpr int32_t kFtpMtimeUnknown = 0;
inline constexpr int32_t kFtpMtimeExact = 1;        // EPLF: seconds since 1970
inline constexpr int32_t kFtpMtimeMinute = 2;       // the server's local time, to the minute
inline constexpr int32_t kFtpMtimeDate = 3;         // the server's date only

// Fills `record` from the line (`length` bytes, without its line feed; a carriage return, if
// passed, ends up at the end of the name). `now` is the current time in seconds since 1970: a
// UNIX line without a year gets the year that places its date at most 350 days back (or in the
// future). 1 when the line was understood, else 0; after a 0 the record holds nothing useful.
int ftpparse1(ftpparse* record, const char* line, int32_t length, int64_t now);
// The same with the system clock.
int ftpparse1(ftpparse* record, const char* line, int32_t length);

// Seconds from 1970-01-01 to the start of the day (month 0 is January). Days and months out of
// range count on from the start of the month or year.
int64_t totai(int64_t year, int64_t month, int64_t mday);
// The start of (month, mday) in the first year from last year on that lies less than 350 days
// before `now` (a date in the future always qualifies); 0 when none does.
int64_t guesstai(int64_t month, int64_t mday, int64_t now);

}  // namespace fm
