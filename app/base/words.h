// Russian words around numbers, dates and sizes, and the name of the system the program runs on.
#pragma once

#include <QDate>
#include <QString>

namespace qel::words {

// The noun form for `n`: `one` for 1, 21, 101; `few` for 2-4, 22-24; `many` for 0, 5-20, 11-14, 25...
QString plural(qint64 n, const QString& one, const QString& few, const QString& many);

// `n`, a space and the noun form: "1 трек", "3 трека", "5 треков".
QString count(qint64 n, const QString& one, const QString& few, const QString& many);

// `value` with `decimals` digits after a decimal comma: "28,6".
QString decimal(double value, int decimals);

// "1023 Б", "1,5 КБ", "28,6 МБ" (steps of 1024, one decimal).
QString byteSize(qint64 bytes);

// Whole seconds as minutes and seconds, the minutes at least `minuteDigits` wide: "3:07" (one),
// "03:07" (two). The minutes go past 59 (3725 s: "62:05"); less than nothing counts as 0.
QString minutesSeconds(qint64 seconds, int minuteDigits = 1);

// The day and the abbreviated month in the genitive: "16 дек.", "3 мая".
QString dayMonth(const QDate& date);

// "HH:mm, 16 дек." in local time.
QString timeDayMonth(const QDateTime& time);

// The name of this operating system as people say it: "Windows", "Linux", "macOS".
QString systemName();

// Whether the program runs on Windows, where its texts may name the system's own settings.
constexpr bool onWindows()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

}  // namespace qel::words
