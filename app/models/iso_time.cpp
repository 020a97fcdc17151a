#include "models/iso_time.h"

#include "models/errors.h"

#include <QRegularExpression>

namespace qel {

namespace {

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

}  // namespace

IsoTime IsoTime::parse(QStringView text)
{
    if (auto t = tryParse(text))
        return *t;
    throw FormatError(QStringLiteral("Invalid date format: ") + text.toString());
}

std::optional<IsoTime> IsoTime::tryParse(QStringView text)
{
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
