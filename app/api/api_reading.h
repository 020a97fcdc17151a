#pragma once

// Readers of the REST answers shared by the server areas.

#include "base/log_service.h"
#include "models/errors.h"
#include "models/records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <exception>

namespace qel::api {

// A list answer of records. One that is not a list is an error; a record in it that cannot be
// read is skipped and logged, and the rest come back: one bad record never hides a history.
template<typename T>
QList<T> readList(const QJsonValue& body, T (*reader)(const QJsonObject&))
{
    if (!body.isArray())
        throw FormatError(QStringLiteral("Expected a JSON list"));
    const QJsonArray list = body.toArray();
    QList<T> out;
    out.reserve(list.size());
    constexpr qsizetype kLoggedSkips = 5;
    qsizetype skipped = 0;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QJsonValue v = list.at(i);
        QString problem;
        if (!v.isObject()) {
            problem = QStringLiteral("not a JSON object");
        } else {
            try {
                out.append(reader(v.toObject()));
                continue;
            } catch (const std::exception& e) {
                problem = QString::fromUtf8(e.what());
            }
        }
        if (++skipped <= kLoggedSkips)
            Log::warn(QStringLiteral("HTTP"), QStringLiteral("Skipped record %1 of a list answer: %2").arg(i).arg(problem));
    }
    if (skipped > kLoggedSkips)
        Log::warn(QStringLiteral("HTTP"),
                  QStringLiteral("Skipped %1 records of a list answer of %2").arg(skipped).arg(list.size()));
    return out;
}

namespace detail {
inline bool hasUsableId(const AppUser& u) { return !u.id.isEmpty(); }
inline bool hasUsableId(const ChannelInfo& c) { return !c.id.isEmpty(); }
inline bool hasUsableId(const ChannelMessage& m) { return !m.id.isEmpty(); }
inline bool hasUsableId(const FriendRequestInfo& r) { return !r.id.isEmpty() && !r.user.id.isEmpty(); }
}  // namespace detail

// A list of records where one bad entry (not an object, a key missing or of the wrong type, an
// empty id) is skipped and logged, and the rest still shows. The body itself must be a list.
template<typename T>
QList<T> readEntries(const QJsonValue& body, T (*reader)(const QJsonObject&), const QString& what)
{
    if (!body.isArray())
        throw FormatError(QStringLiteral("Expected a JSON list"));
    const QJsonArray array = body.toArray();
    QList<T> out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue v = array.at(i);
        QString problem;
        if (!v.isObject()) {
            problem = QStringLiteral("not a JSON object");
        } else {
            try {
                T entry = reader(v.toObject());
                if (detail::hasUsableId(entry)) {
                    out.append(std::move(entry));
                    continue;
                }
                problem = QStringLiteral("empty id");
            } catch (const FormatError& e) {
                problem = e.message();
            }
        }
        Log::warn(QStringLiteral("HTTP"), QStringLiteral("Skipped %1 entry %2: %3").arg(what).arg(i).arg(problem));
    }
    return out;
}

inline QJsonObject asObject(const QJsonObject& o)
{
    return o;
}

inline QJsonObject requireObjectBody(const QJsonValue& body)
{
    if (!body.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return body.toObject();
}

inline QString requireTextField(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        throw FormatError(QStringLiteral("JSON key \"%1\": expected text").arg(key));
    return v.toString();
}

}  // namespace qel::api
