#include "fileprotocol/FTPListParser.h"

#include <ctime>

namespace fm {
namespace {

// Wide enough that no sum or product of the parser's 64-bit fields can overflow; results are
// brought back to 64 bits by the (modular) conversion, so absurd digit runs give absurd times,
// never undefined behaviour.
__extension__ typedef __int128 wide;

constexpr int64_t kDay = 86400;
// A date without a year is placed less than this far in the past.
constexpr int64_t kGuessWindow = 350 * kDay;

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};

// Digits to a number, without checking that they are digits: "5a" is 5 * 10 + 49.
int64_t getlong(const char* text, int64_t length) {
  uint64_t number = 0;  // wraps instead of overflowing
  for (int64_t i = 0; i < length; ++i) {
    number = number * 10 + static_cast<uint64_t>(static_cast<unsigned char>(text[i]) - '0');
  }
  return static_cast<int64_t>(number);
}

// Three characters against a month name, in any mix of letter case.
bool check(const char* text, const char* month) {
  for (int i = 0; i < 3; ++i) {
    if (text[i] != month[i] && text[i] != month[i] - 32) return false;
  }
  return true;
}

int getmonth(const char* text, int64_t length) {
  if (length != 3) return -1;
  for (int i = 0; i < 12; ++i) {
    if (check(text, kMonths[i])) return i;
  }
  return -1;
}

int64_t narrow(wide value) { return static_cast<int64_t>(value); }

// Offset from the parser's day count to the platform's time value: minus the count of the
// moment the platform's time value 0 stands for (0 wherever time_t counts from 1970 UTC).
int64_t compute_base() {
  std::time_t zero = 0;
  std::tm parts{};
  if (!gmtime_r(&zero, &parts)) return 0;
  return -(totai(parts.tm_year + 1900, parts.tm_mon, parts.tm_mday) + parts.tm_hour * 3600 +
           parts.tm_min * 60 + parts.tm_sec);
}

int64_t base() {
  static const int64_t value = compute_base();
  return value;
}

// The calendar year that contains `when` (seconds on the parser's scale).
int64_t year_of(int64_t when) {
  int64_t year = 1970 + when / 31556952;  // mean Gregorian year
  while (totai(year + 1, 0, 1) <= when) ++year;
  while (totai(year, 0, 1) > when) --year;
  return year;
}

int64_t clock_time(int64_t hour, int64_t minute) {
  return narrow(static_cast<wide>(hour) * 3600 + static_cast<wide>(minute) * 60);
}

int64_t add(int64_t a, int64_t b) { return narrow(static_cast<wide>(a) + b); }
int64_t add(int64_t a, int64_t b, int64_t c) { return narrow(static_cast<wide>(a) + b + c); }

int parse_eplf(ftpparse& fp, const char* buf, int32_t len) {
  int32_t i = 1;  // start of the current fact
  for (int32_t j = 1; j < len; ++j) {
    if (buf[j] == '\t') {
      fp.name = buf + j + 1;
      fp.name_length = len - j - 1;
      return 1;
    }
    if (buf[j] != ',') continue;
    const char* value = buf + i + 1;
    const int32_t value_length = j - i - 1;
    switch (buf[i]) {
      case '/': fp.try_cwd = 1; break;
      case 'r': fp.try_retr = 1; break;
      case 's':
        fp.size_kind = 1;
        fp.size = getlong(value, value_length);
        break;
      case 'm':
        fp.mtime_kind = kFtpMtimeExact;
        fp.mtime = add(base(), getlong(value, value_length));
        break;
      case 'i':
        fp.id_kind = 1;
        fp.id = value;
        fp.id_length = value_length;
        break;
      default: break;
    }
    i = j + 1;
  }
  return 0;
}

int parse_unix(ftpparse& fp, const char* buf, int32_t len, int64_t now) {
  if (buf[0] == 'd') fp.try_cwd = 1;
  if (buf[0] == '-') fp.try_retr = 1;
  if (buf[0] == 'l') fp.try_cwd = fp.try_retr = 1;

  int state = 1;
  int32_t i = 0;  // start of the current field
  int64_t size = 0;
  int64_t month = 0;
  int64_t mday = 0;
  for (int32_t j = 1; j < len; ++j) {
    if (buf[j] != ' ' || buf[j - 1] == ' ') continue;
    const char* field = buf + i;
    const int32_t field_length = j - i;
    switch (state) {
      case 1:  // permissions
        state = 2;
        break;
      case 2:  // link count, or a NetPresenz "folder" word followed by the size
        state = (field_length == 6 && field[0] == 'f') ? 4 : 3;
        break;
      case 3:  // owner
        state = 4;
        break;
      case 4:  // group or size
        size = getlong(field, field_length);
        state = 5;
        break;
      case 5: {  // month, or the size after a group column
        const int m = getmonth(field, field_length);
        if (m >= 0) {
          month = m;
          state = 6;
        } else {
          size = getlong(field, field_length);
        }
        break;
      }
      case 6:  // day of the month
        mday = getlong(field, field_length);
        state = 7;
        break;
      case 7:  // time of day (year guessed) or year
        if ((field_length == 4 && field[1] == ':') || (field_length == 5 && field[2] == ':')) {
          const int32_t colon = field[1] == ':' ? 1 : 2;
          const int64_t hour = getlong(field, colon);
          const int64_t minute = getlong(field + colon + 1, 2);
          fp.mtime_kind = kFtpMtimeMinute;
          fp.mtime = add(base(), guesstai(month, mday, now), clock_time(hour, minute));
        } else if (field_length >= 4) {
          fp.mtime_kind = kFtpMtimeDate;
          fp.mtime = add(base(), totai(getlong(field, field_length), month, mday));
        } else {
          return 0;
        }
        fp.name = buf + j + 1;
        fp.name_length = len - j - 1;
        state = 8;
        break;
      default:
        break;
    }
    i = j + 1;
    while (i < len && buf[i] == ' ') ++i;
  }
  if (state != 8) return 0;

  fp.size = size;
  fp.size_kind = 1;

  // A symbolic link lists as "name -> target"; only its own name is wanted.
  if (buf[0] == 'l' && fp.name_length > 3) {
    for (int32_t p = 0; p + 3 < fp.name_length; ++p) {
      if (fp.name[p] == ' ' && fp.name[p + 1] == '-' && fp.name[p + 2] == '>' && fp.name[p + 3] == ' ') {
        fp.name_length = p;
        break;
      }
    }
  }
  // NetWare puts three more blanks in front of every name.
  if ((buf[1] == ' ' || buf[1] == '[') && fp.name_length > 3 && fp.name[0] == ' ' && fp.name[1] == ' ' &&
      fp.name[2] == ' ') {
    fp.name += 3;
    fp.name_length -= 3;
  }
  return 1;
}

// The scanners below end the parse (0) whenever they reach the end of the line.
#define FM_ADVANCE(j) \
  do {                \
    if (++(j) >= len) return 0; \
  } while (0)

int parse_vms(ftpparse& fp, const char* buf, int32_t len, int32_t semicolon) {
  int32_t i = semicolon;
  fp.name = buf;
  fp.name_length = i;
  if (i > 4 && buf[i - 4] == '.' && buf[i - 3] == 'D' && buf[i - 2] == 'I' && buf[i - 1] == 'R') {
    fp.name_length -= 4;
    fp.try_cwd = 1;
  } else {
    fp.try_retr = 1;
  }
  while (buf[i] != ' ') FM_ADVANCE(i);
  while (buf[i] == ' ') FM_ADVANCE(i);
  while (buf[i] != ' ') FM_ADVANCE(i);  // the size in blocks
  while (buf[i] == ' ') FM_ADVANCE(i);

  int32_t j = i;
  while (buf[j] != '-') FM_ADVANCE(j);
  const int64_t mday = getlong(buf + i, j - i);
  while (buf[j] == '-') FM_ADVANCE(j);
  i = j;
  while (buf[j] != '-') FM_ADVANCE(j);
  const int month = getmonth(buf + i, j - i);
  if (month < 0) return 0;
  while (buf[j] == '-') FM_ADVANCE(j);
  i = j;
  while (buf[j] != ' ') FM_ADVANCE(j);
  const int64_t year = getlong(buf + i, j - i);
  while (buf[j] == ' ') FM_ADVANCE(j);
  i = j;
  while (buf[j] != ':') FM_ADVANCE(j);
  const int64_t hour = getlong(buf + i, j - i);
  while (buf[j] == ':') FM_ADVANCE(j);
  i = j;
  while (buf[j] != ':' && buf[j] != ' ') FM_ADVANCE(j);
  const int64_t minute = getlong(buf + i, j - i);

  fp.mtime_kind = kFtpMtimeMinute;
  fp.mtime = add(base(), totai(year, month, mday), clock_time(hour, minute));
  return 1;
}

int parse_msdos(ftpparse& fp, const char* buf, int32_t len) {
  int32_t i = 0;
  int32_t j = 0;
  while (buf[j] != '-') FM_ADVANCE(j);
  const int64_t month = narrow(static_cast<wide>(getlong(buf + i, j - i)) - 1);
  while (buf[j] == '-') FM_ADVANCE(j);
  i = j;
  while (buf[j] != '-') FM_ADVANCE(j);
  const int64_t mday = getlong(buf + i, j - i);
  while (buf[j] == '-') FM_ADVANCE(j);
  i = j;
  while (buf[j] != ' ') FM_ADVANCE(j);
  int64_t year = getlong(buf + i, j - i);
  if (year < 50) year += 2000;
  if (year < 1000) year += 1900;
  while (buf[j] == ' ') FM_ADVANCE(j);
  i = j;
  while (buf[j] != ':') FM_ADVANCE(j);
  int64_t hour = getlong(buf + i, j - i);
  while (buf[j] == ':') FM_ADVANCE(j);
  i = j;
  while (buf[j] != 'A' && buf[j] != 'P') FM_ADVANCE(j);
  const int64_t minute = getlong(buf + i, j - i);
  if (hour == 12) hour = 0;
  if (buf[j] == 'A') FM_ADVANCE(j);
  if (buf[j] == 'P') {
    hour = add(hour, 12);
    FM_ADVANCE(j);
  }
  if (buf[j] == 'M') FM_ADVANCE(j);
  while (buf[j] == ' ') FM_ADVANCE(j);
  if (buf[j] == '<') {  // "<DIR>"
    fp.try_cwd = 1;
    while (buf[j] != ' ') FM_ADVANCE(j);
  } else {
    i = j;
    while (buf[j] != ' ') FM_ADVANCE(j);
    fp.size = getlong(buf + i, j - i);
    fp.size_kind = 1;
    fp.try_retr = 1;
  }
  while (buf[j] == ' ') FM_ADVANCE(j);
  fp.name = buf + j;
  fp.name_length = len - j;
  fp.mtime_kind = kFtpMtimeMinute;
  fp.mtime = add(base(), totai(year, month, mday), clock_time(hour, minute));
  return 1;
}

#undef FM_ADVANCE

}  // namespace

int64_t totai(int64_t year_in, int64_t month_in, int64_t mday) {
  // Years of the count begin on 1 March, so a leap day is the last day of its year.
  wide year = year_in;
  wide month = month_in;
  if (month >= 2) {
    month -= 2;
  } else {
    month += 10;
    --year;
  }
  wide result = ((static_cast<wide>(mday) - 1) * 10 + 5 + 306 * month) / 10;
  if (result == 365) {
    year -= 3;
    result = 1460;
  } else {
    result += 365 * (year % 4);
  }
  year /= 4;
  result += 1461 * (year % 25);
  year /= 25;
  if (result == 36524) {
    year -= 3;
    result = 146096;
  } else {
    result += 36524 * (year % 4);
  }
  year /= 4;
  result += 146097 * (year - 5);
  result += 11017;
  return narrow(result * kDay);
}

int64_t guesstai(int64_t month, int64_t mday, int64_t now) {
  const int64_t scaled_now = narrow(static_cast<wide>(now) - base());
  const int64_t current_year = year_of(scaled_now);
  for (int64_t year = current_year - 1; year < current_year + 100; ++year) {
    const int64_t t = totai(year, month, mday);
    if (static_cast<wide>(scaled_now) - t < kGuessWindow) return t;
  }
  return 0;
}

int ftpparse1(ftpparse* record, const char* line, int32_t length, int64_t now) {
  ftpparse& fp = *record;
  fp = ftpparse{};
  if (length < 2) return 0;
  switch (line[0]) {
    case '+':
      return parse_eplf(fp, line, length);
    case '-':
    case 'b':
    case 'c':
    case 'd':
    case 'l':
    case 'p':
    case 's':
      return parse_unix(fp, line, length, now);
    default:
      break;
  }
  for (int32_t i = 0; i < length; ++i) {
    if (line[i] == ';') return parse_vms(fp, line, length, i);
  }
  if (line[0] >= '0' && line[0] <= '9') return parse_msdos(fp, line, length);
  return 0;
}

int ftpparse1(ftpparse* record, const char* line, int32_t length) {
  return ftpparse1(record, line, length, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace fm
