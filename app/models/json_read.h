#pragma once

#include "models/errors.h"
#include "models/iso_time.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <optional>

// Strict readers for records: a required key that is missing or of the wrong type raises,
// an optional key is absent when missing or null and raises when of the wrong type.
namespace qel::json {

[[noreturn]] inline void fail(const QString& key, const char* what)
{
    throw FormatError(QStringLiteral("JSON key \"%1\": %2").arg(key, QLatin1String(what)));
}

inline QString requireString(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        fail(key, "expected text");
    return v.toString();
}

inline std::optional<QString> optString(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        fail(key, "expected text");
    return v.toString();
}

// The longest text a field of a record may hold (a token, an id, a name, a bio, a channel post)
// and the longest content of a direct message (the envelope of its encrypted text). A longer one
// is refused before anything keeps it: no store then holds a value it would refuse to read back.
inline constexpr qsizetype kMaxTextChars = 64 * 1024;
// The longest plaintext of a direct message that is sent (UTF-16 code units); a longer one is
// refused before it is encrypted.
inline constexpr qsizetype kMaxMessageTextChars = 1024 * 1024;
// The envelope of the longest plaintext: at most 3 bytes of UTF-8 a code unit, in Base64 (4
// characters for 3 bytes), and the envelope's keys.
inline constexpr qsizetype kMaxContentChars = 4 * kMaxMessageTextChars + 4096;

inline QString requireText(const QJsonObject& o, const QString& key, qsizetype maxChars = kMaxTextChars)
{
    QString text = requireString(o, key);
    if (text.size() > maxChars)
        throw FormatError(QStringLiteral("JSON key \"%1\": text longer than %2 characters").arg(key).arg(maxChars));
    return text;
}

inline std::optional<QString> optText(const QJsonObject& o, const QString& key, qsizetype maxChars = kMaxTextChars)
{
    std::optional<QString> text = optString(o, key);
    if (text && text->size() > maxChars)
        throw FormatError(QStringLiteral("JSON key \"%1\": text longer than %2 characters").arg(key).arg(maxChars));
    return text;
}

inline bool optBool(const QJsonObject& o, const QString& key, bool fallback)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return fallback;
    if (!v.isBool())
        fail(key, "expected boolean");
    return v.toBool();
}

inline bool isInteger(const QJsonValue& v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15;
}

inline qint64 requireInt(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!isInteger(v))
        fail(key, "expected integer");
    return qint64(v.toDouble());
}

inline std::optional<qint64> optInt(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInteger(v))
        fail(key, "expected integer");
    return qint64(v.toDouble());
}

// Any JSON number, truncated toward zero.
inline qint64 truncatedNumber(const QJsonValue& v, const QString& key)
{
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || std::fabs(v.toDouble()) >= 9.2e18)
        fail(key, "expected number");
    return qint64(std::trunc(v.toDouble()));
}

inline IsoTime requireTime(const QJsonObject& o, const QString& key)
{
    return IsoTime::parse(requireString(o, key));
}

inline std::optional<IsoTime> optTime(const QJsonObject& o, const QString& key)
{
    if (auto s = optString(o, key))
        return IsoTime::parse(*s);
    return std::nullopt;
}

inline QJsonObject requireObject(const QJsonValue& v, const QString& key)
{
    if (!v.isObject())
        fail(key, "expected object");
    return v.toObject();
}

inline QJsonValue optionalValue(const std::optional<QString>& s)
{
    return s ? QJsonValue(*s) : QJsonValue(QJsonValue::Null);
}

}  // namespace qel::json
