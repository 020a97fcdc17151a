/*
 * Turns ISO-8601 text into microseconds since 1970 with a UTC flag, and back. Parsing tries a
 * hand-written reader of one fixed form, then a regular expression, so the two must agree on text
 * that both accept. Writing splits likewise: digits placed directly for UTC years 1 to 9999,
 * QDateTime's formatter for the rest. Milliseconds are rounded down, with 0 to 999 microseconds on
 * top, which keeps times before 1970 exact.
 */
#include "models/iso_time.h"

#include "models/errors.h"

#include <QRegularExpression>

#include <string_view>

namespace qel {

namespace {

// Division rounded down, where C++ rounds toward zero: floorDiv(-1, 1000) is -1, not 0, so the
// rest left over a positive divisor is not negative.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days from 1970-01-01 to a valid date of the proleptic Gregorian calendar, as QDate counts them.
qint64 daysSinceEpoch(int year, int month, int day)
{
    // Years run from March, so a leap day comes last and shifts no month: 2026-01-01 is day 306 of
    // year 2025, which is year 25 of era 5, giving 730485 + 9437 - 719468 = 20454.
    const qint64 y = year - (month <= 2 ? 1 : 0);
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yearOfEra = y - era * 400;
    const qint64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const qint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

char32_t unitOf(QChar c)
{
    return c.unicode();
}

// The unsigned cast keeps a byte of a multibyte UTF-8 sequence at 0x80 or more, so it matches no
// digit or separator.
char32_t unitOf(char c)
{
    return static_cast<unsigned char>(c);
}

// The form the server writes, "2026-01-01T10:00:00.123456Z", read without the expression: a long
// history has a time or two a record. Anything else, and a date or time out of range, is left
// to the expression. The text is UTF-16 or UTF-8: the form is ASCII.
template<typename Text>
std::optional<IsoTime> readServerForm(Text t)
{
    const qsizetype n = qsizetype(t.size());
    const auto at = [&](qsizetype i) { return unitOf(t[i]); };
    // The length test comes first because it keeps the indexes after it in range. A length of 21
    // has room for a point but no digit, which the expression refuses too.
    if (n < 20 || n == 21 || at(n - 1) != U'Z' || at(4) != U'-' || at(7) != U'-' || at(10) != U'T' || at(13) != U':'
        || at(16) != U':')
        return std::nullopt;
    const auto digits = [&](qsizetype from, qsizetype count, int& out) {
        out = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const char32_t c = at(i);
            if (c < U'0' || c > U'9')
                return false;
            out = out * 10 + int(c - U'0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) || !digits(14, 2, minute)
        || !digits(17, 2, second))
        return std::nullopt;
    int micros = 0;
    if (n > 20) {
        if (at(19) != U'.')
            return std::nullopt;
        int digit = 0;
        for (qsizetype i = 20; i < n - 1; ++i) {
            if (!digits(i, 1, digit))
                return std::nullopt;
            // Digits past the sixth are checked but dropped, not rounded, as in the expression's
            // branch.
            if (i < 26)
                micros = micros * 10 + digit;
        }
        // Scales a short fraction to microseconds: with ".5Z" n is 22, so 5 is multiplied by ten
        // five times, to 500000.
        for (qsizetype i = n - 1; i < 26; ++i)
            micros *= 10;
    }
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const qint64 days = daysSinceEpoch(year, month, day);
    return IsoTime(((days * 24 + hour) * 3600 + minute * 60 + second) * 1000000LL + micros, true);
}

}  // namespace

IsoTime IsoTime::parse(QStringView text)
{
    if (auto t = tryParse(text))
        return *t;
    throw FormatError(QStringLiteral("Invalid date format: ") + text.toString());
}

std::optional<IsoTime> IsoTime::tryParse(QUtf8StringView text)
{
    if (const std::optional<IsoTime> quick = readServerForm(std::string_view(text.data(), size_t(text.size()))))
        return quick;
    return tryParse(QString::fromUtf8(text.data(), text.size()));
}

std::optional<IsoTime> IsoTime::tryParse(QStringView text)
{
    if (const std::optional<IsoTime> quick = readServerForm(text))
        return quick;
    // A zone can follow a time but not a bare date, so "2026-01-01" is midnight local time.
    static const QRegularExpression re(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto m = re.match(text.toString());
    if (!m.hasMatch())
        return std::nullopt;
    const int year = m.captured(1).toInt();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.capturedLength(4) ? m.captured(4).toInt() : 0;
    const int minute = m.capturedLength(5) ? m.captured(5).toInt() : 0;
    const int second = m.capturedLength(6) ? m.captured(6).toInt() : 0;
    int micros = 0;
    if (m.capturedLength(7)) {
        QString frac = m.captured(7).left(6);
        while (frac.size() < 6)
            frac += QLatin1Char('0');
        micros = frac.toInt();
    }
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // QTime holds milliseconds: of 123456 microseconds 123 go in here, and the remaining 456 are
    // added to the result at the end.
    const QTime time(hour, minute, second, micros / 1000);
    const bool hasZone = m.capturedLength(8) > 0;
    qint64 ms;
    if (hasZone) {
        ms = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
        if (m.capturedLength(9)) {
            const int sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
            const int oh = m.captured(10).toInt();
            const int om = m.capturedLength(11) ? m.captured(11).toInt() : 0;
            if (oh > 23 || om > 59)
                return std::nullopt;
            // An offset is how far the given time is ahead of UTC, so it is subtracted:
            // 10:00+03:00 loses 10800000 ms and becomes 07:00.
            ms -= sign * (oh * 3600LL + om * 60LL) * 1000LL;
        }
    } else {
        ms = QDateTime(date, time).toMSecsSinceEpoch();
    }
    return IsoTime(ms * 1000 + micros % 1000, hasZone);
}

IsoTime IsoTime::nowLocal()
{
    return IsoTime(QDateTime::currentMSecsSinceEpoch() * 1000, false);
}

IsoTime IsoTime::nowUtc()
{
    return IsoTime(QDateTime::currentMSecsSinceEpoch() * 1000, true);
}

IsoTime IsoTime::fromDateTime(const QDateTime& dt)
{
    // A fixed offset counts as UTC; a date-time in the system's zone or a named one is marked
    // local.
    return IsoTime(dt.toMSecsSinceEpoch() * 1000, dt.timeSpec() == Qt::UTC || dt.timeSpec() == Qt::OffsetFromUTC);
}

qint64 IsoTime::msecsSinceEpoch() const
{
    return floorDiv(_micros, 1000);
}

QDateTime IsoTime::toDateTime() const
{
    const qint64 ms = msecsSinceEpoch();
    return _utc ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime::fromMSecsSinceEpoch(ms);
}

QString IsoTime::toIsoString() const
{
    // A UTC time (every time the server gives) is written without QDateTime's formatter: every
    // row written carries one or two.
    const qint64 ms = msecsSinceEpoch();
    // Rounding down puts a time before 1970 on the earlier day: -1 ms is day -1 with 86399999 ms
    // in it.
    const qint64 days = floorDiv(ms, 86400000LL);
    const QDate date = QDate(1970, 1, 1).addDays(days);
    if (_utc && date.isValid() && date.year() >= 1 && date.year() <= 9999) {
        const qint64 inDay = ms - days * 86400000LL;
        const int microRest = int(_micros - ms * 1000);
        // The longest text, with six fraction digits and "Z", takes 27 units.
        char16_t text[28];
        qsizetype n = 0;
        const auto put = [&](qint64 value, int width) {
            for (int i = width - 1; i >= 0; --i) {
                text[n + i] = char16_t(u'0' + value % 10);
                value /= 10;
            }
            n += width;
        };
        put(date.year(), 4);
        text[n++] = u'-';
        put(date.month(), 2);
        text[n++] = u'-';
        put(date.day(), 2);
        text[n++] = u'T';
        put(inDay / 3600000, 2);
        text[n++] = u':';
        put(inDay / 60000 % 60, 2);
        text[n++] = u':';
        put(inDay / 1000 % 60, 2);
        text[n++] = u'.';
        put(inDay % 1000, 3);
        if (microRest != 0)
            put(microRest, 3);
        text[n++] = u'Z';
        return QString(reinterpret_cast<const QChar*>(text), n);
    }
    // Local times and years outside 1 to 9999 come here; the formatter stops at milliseconds, so
    // the micro digits are appended separately.
    const QDateTime dt = toDateTime();
    const int microRest = int(_micros - msecsSinceEpoch() * 1000);
    QString s = dt.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (microRest != 0)
        s += QStringLiteral("%1").arg(microRest, 3, 10, QLatin1Char('0'));
    if (_utc)
        s += QLatin1Char('Z');
    return s;
}

}  // namespace qel
