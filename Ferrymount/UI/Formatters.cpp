/*
 * Turns times, dates and byte counts into display text. relativeTime and dateTime build ICU
 * formatters for the Qt locale's name and convert ICU's UTF-16 result to a QString by way of
 * UTF-8. relativeTime falls back to dateTime whenever ICU reports a failure, and dateTime falls
 * back to Qt's own short format when ICU gives no formatter. byteCount uses QLocale alone for its
 * digits and decimal point.
 */
#include "Ferrymount/UI/Formatters.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/numfmt.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>

namespace ferrymount::ui {

namespace {

// The Qt locale's name, such as "de_DE", is handed to ICU as its locale id.
icu::Locale icuLocale(const QLocale& locale) { return icu::Locale(locale.name().toStdString().c_str()); }

QString fromIcu(const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

}  // namespace

QString relativeTime(const QDateTime& date, const QDateTime& now, const QLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, UDAT_STYLE_SHORT,
                                           UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
  // Without a relative formatter the absolute date and short time are shown instead.
  if (U_FAILURE(status)) return dateTime(date, TimeStyle::shortTime, locale);
  // Positive when date lies after now, so future times read "in …" and past ones "… ago".
  const qint64 seconds = now.secsTo(date);
  struct Unit {
    qint64 seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr std::array<Unit, 7> units{{{365 * 86400, UDAT_REL_UNIT_YEAR},
                                              {30 * 86400, UDAT_REL_UNIT_MONTH},
                                              {7 * 86400, UDAT_REL_UNIT_WEEK},
                                              {86400, UDAT_REL_UNIT_DAY},
                                              {3600, UDAT_REL_UNIT_HOUR},
                                              {60, UDAT_REL_UNIT_MINUTE},
                                              {1, UDAT_REL_UNIT_SECOND}}};
  icu::UnicodeString text;
  // Only an exact match is "now"; a single second off already falls to the loop, whose last unit
  // of one second matches every other value.
  if (seconds == 0) {
    formatter.format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, text, status);
  } else {
    // Units are tried from the largest down and the first that fits wins; the integer division
    // truncates, so 5400 seconds give "1 hr." and 90000 give "1 day". A month counts as 30 days.
    for (const Unit& u : units) {
      if (std::llabs(seconds) >= u.seconds) {
        formatter.format(static_cast<double>(seconds / u.seconds), u.unit, text, status);
        break;
      }
    }
  }
  if (U_FAILURE(status)) return dateTime(date, TimeStyle::shortTime, locale);
  return fromIcu(text);
}

QString dateTime(const QDateTime& date, TimeStyle time, const QLocale& locale) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, time == TimeStyle::shortTime ? icu::DateFormat::kShort : icu::DateFormat::kMedium,
      icuLocale(locale)));
  // ICU gave no formatter, so Qt's short locale format is used.
  if (!format) return QLocale(locale).toString(date, QLocale::ShortFormat);
  icu::UnicodeString text;
  format->format(static_cast<UDate>(date.toMSecsSinceEpoch()), text);
  return fromIcu(text);
}

QString byteCount(std::int64_t bytes, const QLocale& locale) {
  // Zero is shown in kilobytes, not as "0 bytes".
  if (bytes == 0) return QStringLiteral("Zero KB");
  // Counts up to 999 in either direction stay in bytes, with the singular only for exactly one.
  if (std::llabs(bytes) < 1000) {
    return bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(locale.toString(qlonglong(bytes)));
  }
  // Decimal units as file managers show sizes; one fraction digit below 100 of a unit.
  static constexpr std::array<const char*, 6> names{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1000.0;
  // 999.95 is the point where one fraction digit would round up to "1000.0", so such values move
  // to the next unit: 999,960 bytes give 999.96 KB, then 0.99996 MB, shown as "1 MB".
  while (std::fabs(value) >= 999.95 && unit + 1 < names.size()) {
    value /= 1000.0;
    ++unit;
  }
  // Kilobytes are always whole: 1,234 bytes give "1 KB". In larger units 1,234,567 bytes give
  // 1.234567 MB and so "1.2 MB".
  const int digits = (std::fabs(value) < 100.0 && unit > 0) ? 1 : 0;
  QString number = locale.toString(value, 'f', digits);
  const QString zeroFraction = QString(locale.decimalPoint()) + locale.zeroDigit();
  // A zero fraction is dropped: 5,000,000,000 bytes reach 5 GB, are formatted "5.0" and shown as
  // "5 GB".
  if (number.endsWith(zeroFraction)) number.chop(zeroFraction.size());
  return number + ' ' + QLatin1String(names[unit]);
}

}  // namespace ferrymount::ui
