/*
 * Converts call records to and from JSON and writes call lengths as text. A stored history is
 * parsed as one JSON array whose elements go through CallRecord::fromJson, which takes each key
 * through strict readers. A FormatError from any of them ends in parseCallHistory, which keeps the
 * records read so far. Writing runs the other way, from each record's own bytes to one array text.
 */
#include "media/call_record.h"

#include "base/words.h"
#include "crypto/codec.h"
#include "models/errors.h"
#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace qel {

namespace {

// Only an absent key gives the fallback: value() returns Undefined for it, while a stored null is
// a value of the wrong type and throws.
QString stringOr(const QJsonObject& json, const QString& key, const QString& fallback)
{
    const QJsonValue v = json.value(key);
    if (v.isUndefined())
        return fallback;
    if (!v.isString())
        throw FormatError(QStringLiteral("Call record: \"%1\" is not a text").arg(key));
    return v.toString();
}

bool boolOr(const QJsonObject& json, const QString& key, bool fallback)
{
    const QJsonValue v = json.value(key);
    if (v.isUndefined())
        return fallback;
    if (!v.isBool())
        throw FormatError(QStringLiteral("Call record: \"%1\" is not a bool").arg(key));
    return v.toBool();
}

}  // namespace

CallRecord CallRecord::fromJson(const QJsonObject& json)
{
    CallRecord r;
    // A record stored without an id gets a new one at each reading, so two readings of the same
    // text give records that differ; an id stored as "" stays empty.
    r.id = json.contains(QStringLiteral("id")) ? stringOr(json, QStringLiteral("id"), QString()) : generateUuid();
    r.peerId = stringOr(json, QStringLiteral("peerId"), QString());
    r.name = stringOr(json, QStringLiteral("name"), QStringLiteral("Пользователь"));
    // Null is accepted here, unlike for the other keys, because toJson writes null for a record
    // without a username.
    const QJsonValue username = json.value(QStringLiteral("username"));
    if (username.isString())
        r.username = username.toString();
    else if (!username.isUndefined() && !username.isNull())
        throw FormatError(QStringLiteral("Call record: \"username\" is not a text"));
    r.time = stringOr(json, QStringLiteral("time"), QStringLiteral("Только что"));
    r.isIncoming = boolOr(json, QStringLiteral("isIncoming"), false);
    r.isMissed = boolOr(json, QStringLiteral("isMissed"), false);
    r.duration = stringOr(json, QStringLiteral("duration"), QStringLiteral("Завершён"));
    const QString stamp = stringOr(json, QStringLiteral("timestamp"), QString());
    // A missing or unreadable timestamp becomes the time of reading and does not make the record
    // fail.
    r.timestamp = IsoTime::tryParse(stamp).value_or(IsoTime::nowLocal());
    return r;
}

QByteArray CallRecord::toJson() const
{
    return JsonWriter()
        .put(QStringLiteral("id"), id)
        .put(QStringLiteral("peerId"), peerId)
        .put(QStringLiteral("name"), name)
        .put(QStringLiteral("username"), username ? QJsonValue(*username) : QJsonValue(QJsonValue::Null))
        .put(QStringLiteral("time"), time)
        .put(QStringLiteral("isIncoming"), isIncoming)
        .put(QStringLiteral("isMissed"), isMissed)
        .put(QStringLiteral("duration"), duration)
        .put(QStringLiteral("timestamp"), timestamp.toLocal().toIsoString())
        .toJson();
}

CallHistoryText parseCallHistory(const QString& text)
{
    CallHistoryText out;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        out.complete = false;
        return out;
    }
    const QJsonArray array = doc.array();
    out.records.reserve(array.size());
    for (const QJsonValue& v : array) {
        if (!v.isObject()) {
            out.complete = false;
            return out;
        }
        try {
            out.records.append(CallRecord::fromJson(v.toObject()));
        } catch (const FormatError&) {
            // The same outcome as for an element that is no object: with five entries and a bad
            // third, the first two are returned.
            out.complete = false;
            return out;
        }
    }
    return out;
}

QString writeCallHistory(const QList<CallRecord>& records)
{
    QList<QByteArray> elements;
    elements.reserve(records.size());
    for (const CallRecord& r : records)
        elements.append(r.toJson());
    // The elements are passed on as finished bytes, because a QJsonObject would sort the keys and
    // lose their fixed order.
    return QString::fromUtf8(jsonArrayOfRaw(elements));
}

QString formatCallDuration(qint64 seconds)
{
    return words::minutesSeconds(seconds, 2);
}

}  // namespace qel
