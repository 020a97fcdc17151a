/*
 * Builds Russian wording for counts, sizes, durations and dates, with the smaller helpers feeding
 * the larger: count() uses plural(), byteSize() uses decimal(), and timeDayMonth() uses
 * dayMonth().
 */
#include "base/words.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace qel::words {

QString plural(qint64 n, const QString& one, const QString& few, const QString& many)
{
    const qint64 a = n < 0 ? -n : n;
    const qint64 tens = a % 100;
    const qint64 units = a % 10;
    // Tested before the last digit, which would mislead here: 112 leaves 12 and takes `many`,
    // while 122 leaves 22, passes on and takes `few` for its 2.
    if (tens >= 11 && tens <= 14)
        return many;
    if (units == 1)
        return one;
    if (units >= 2 && units <= 4)
        return few;
    return many;
}

QString count(qint64 n, const QString& one, const QString& few, const QString& many)
{
    return QString::number(n) + QLatin1Char(' ') + plural(n, one, few, many);
}

QString decimal(double value, int decimals)
{
    // QString::number() writes a point and no group separators whatever the locale, so swapping
    // that one character is enough.
    QString text = QString::number(value, 'f', decimals);
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

QString byteSize(qint64 bytes)
{
    bytes = qMax<qint64>(bytes, 0);
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" Б");
    if (bytes < 1024 * 1024)
        return decimal(double(bytes) / 1024.0, 1) + QStringLiteral(" КБ");
    // The largest unit, so sizes past a gigabyte stay in it: 2 * 1024^3 bytes give "2048,0 МБ".
    return decimal(double(bytes) / (1024.0 * 1024.0), 1) + QStringLiteral(" МБ");
}

QString minutesSeconds(qint64 seconds, int minuteDigits)
{
    const qint64 s = std::max<qint64>(0, seconds);
    return QStringLiteral("%1:%2").arg(s / 60, minuteDigits, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString dayMonth(const QDate& date)
{
    // The genitive abbreviations of Russian dates, fixed here so they do not follow the locale data.
    static const char* const months[] = {"янв.", "февр.", "мар.", "апр.", "мая", "июн.",
                                         "июл.", "авг.", "сент.", "окт.", "нояб.", "дек."};
    // An invalid date has month 0, which would index before the table.
    if (!date.isValid())
        return {};
    return QString::number(date.day()) + QLatin1Char(' ') + QString::fromUtf8(months[date.month() - 1]);
}

QString timeDayMonth(const QDateTime& time)
{
    // Converted once so that hour and day agree: 23:30 UTC on the 3rd is 02:30 on the 4th at
    // UTC+3.
    const QDateTime local = time.toLocalTime();
    return local.toString(QStringLiteral("HH:mm")) + QStringLiteral(", ") + dayMonth(local.date());
}

QString systemName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macOS");
#else
    return QStringLiteral("Linux");
#endif
}

}  // namespace qel::words
