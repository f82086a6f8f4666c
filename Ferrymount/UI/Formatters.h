// The texts the views show for times, dates and sizes, in the user's language (ICU's data, as the
// desktop's other programs use it).
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>

namespace ferrymount::ui {

// "now", "5 min. ago", "yesterday", "in 2 hr.": the largest unit that fits, named where the
// language has a word for it.
QString relativeTime(const QDateTime& date, const QDateTime& now, const QLocale& locale = QLocale());

enum class TimeStyle { shortTime, mediumTime };
// A medium date with a short or medium time ("Mar 5, 2024, 2:07 PM"), in the local time zone.
QString dateTime(const QDateTime& date, TimeStyle time = TimeStyle::shortTime, const QLocale& locale = QLocale());

// A byte count as file sizes are shown: decimal units ("Zero KB", "512 bytes", "5 GB", "1.2 MB").
QString byteCount(std::int64_t bytes, const QLocale& locale = QLocale());

}  // namespace ferrymount::ui
