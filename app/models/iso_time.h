#pragma once

#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace qel {

// A point in time with microsecond resolution that remembers whether it was given in UTC, so a
// server time is written back in the zone it came in (QDateTime keeps only milliseconds).
class IsoTime {
public:
    IsoTime() = default;
    IsoTime(qint64 microsSinceEpoch, bool utc) : _micros(microsSinceEpoch), _utc(utc) {}

    // Full ISO-8601 date-time syntax (extended or basic form, "T" or space, optional fraction and
    // zone). With a zone designator or offset the result is UTC, without one it is local time.
    static IsoTime parse(QStringView text);  // throws FormatError
    static std::optional<IsoTime> tryParse(QStringView text);
    static std::optional<IsoTime> tryParse(QUtf8StringView text);

    static IsoTime nowLocal();
    static IsoTime nowUtc();
    static IsoTime fromDateTime(const QDateTime& dt);

    // "2026-03-01T09:05:07.042" (+ three micro digits when not zero) (+ "Z" when UTC).
    QString toIsoString() const;

    qint64 microsSinceEpoch() const { return _micros; }
    qint64 msecsSinceEpoch() const;
    bool isUtc() const { return _utc; }
    IsoTime toUtc() const { return IsoTime(_micros, true); }
    IsoTime toLocal() const { return IsoTime(_micros, false); }
    QDateTime toDateTime() const;

    bool operator==(const IsoTime& o) const { return _micros == o._micros && _utc == o._utc; }
    std::strong_ordering operator<=>(const IsoTime& o) const { return _micros <=> o._micros; }

private:
    qint64 _micros = 0;
    bool _utc = true;
};

}  // namespace qel
