#pragma once

// Readers of the REST answers shared by the server areas.

#include "base/log_service.h"
#include "models/errors.h"
#include "models/records.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <algorithm>
#include <exception>

namespace qel::api {

// How many entries of a list answer are kept: the server decides what it sends, and memory is
// bounded by what the program shows, not by that. Past `max` the rest is dropped (and logged);
// `newest` keeps the last `max` (a history in time order) instead of the first.
struct ListBound {
    qsizetype max;
    bool newest = false;
};

namespace detail {
inline bool hasUsableId(const AppUser& u) { return !u.id.isEmpty(); }
inline bool hasUsableId(const ChannelInfo& c) { return !c.id.isEmpty(); }
inline bool hasUsableId(const ChannelMessage& m) { return !m.id.isEmpty(); }
inline bool hasUsableId(const FriendRequestInfo& r) { return !r.id.isEmpty() && !r.user.id.isEmpty(); }

// The identity by which repeats of an entry are one entry; none for what has no identity.
inline QString idOf(const AppUser& u) { return u.id; }
inline QString idOf(const ChannelInfo& c) { return c.id; }
inline QString idOf(const ChannelMessage& m) { return m.id; }
inline QString idOf(const FriendRequestInfo& r) { return r.id; }
inline QString idOf(const ChatMessage& m) { return m.id; }
inline QString idOf(const QJsonObject&) { return QString(); }

constexpr qsizetype kLoggedSkips = 5;

// The one reader of list answers. `problemOf(entry)` names why a read entry is not taken (an
// empty text takes it); an entry whose reader throws `Error` is skipped. Skips, repeated ids and
// the entries over the bound are logged, a few lines for any number of them.
template<typename Error, typename T, typename Problem>
QList<T> readBounded(const QJsonValue& body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound,
                     Problem problemOf)
{
    if (!body.isArray())
        throw FormatError(QStringLiteral("Expected a JSON list"));
    const QJsonArray array = body.toArray();
    const qsizetype total = array.size();
    const qsizetype room = std::max<qsizetype>(0, std::min(total, bound.max));
    QList<T> out;
    out.reserve(room);
    QSet<QString> ids;
    ids.reserve(room);
    qsizetype skipped = 0;
    qsizetype repeated = 0;
    qsizetype read = 0;
    for (; read < total && out.size() < bound.max; ++read) {
        const qsizetype at = bound.newest ? total - 1 - read : read;
        const QJsonValue v = array.at(at);
        QString problem;
        if (!v.isObject()) {
            problem = QStringLiteral("not a JSON object");
        } else {
            try {
                T entry = reader(v.toObject());
                problem = problemOf(entry);
                if (problem.isEmpty()) {
                    const QString id = idOf(entry);
                    if (!id.isEmpty()) {
                        if (ids.contains(id)) {
                            ++repeated;
                            continue;
                        }
                        ids.insert(id);
                    }
                    out.append(std::move(entry));
                    continue;
                }
            } catch (const Error& e) {
                problem = QString::fromUtf8(e.what());
            }
        }
        if (++skipped <= kLoggedSkips)
            Log::warn(QStringLiteral("HTTP"), QStringLiteral("Skipped %1 entry %2: %3").arg(what).arg(at).arg(problem));
    }
    if (bound.newest)
        std::reverse(out.begin(), out.end());
    if (skipped > kLoggedSkips)
        Log::warn(QStringLiteral("HTTP"),
                  QStringLiteral("Skipped %1 %2 entries of a list answer of %3").arg(skipped).arg(what).arg(total));
    if (repeated > 0)
        Log::warn(QStringLiteral("HTTP"), QStringLiteral("A list answer of %1 %2 entries repeated %3 ids: each is kept once")
                                              .arg(total)
                                              .arg(what)
                                              .arg(repeated));
    if (read < total)
        Log::warn(QStringLiteral("HTTP"), QStringLiteral("A list answer of %1 %2 entries is over the limit of %3: "
                                                         "the %4 %5 are dropped")
                                              .arg(total)
                                              .arg(what)
                                              .arg(bound.max)
                                              .arg(total - read)
                                              .arg(bound.newest ? QStringLiteral("oldest") : QStringLiteral("last")));
    return out;
}
}  // namespace detail

// A list answer of records. One that is not a list is an error; a record in it that cannot be
// read is skipped and logged, and the rest come back: one bad record never hides a history.
// Repeated ids are one record; at most `bound.max` come back.
template<typename T>
QList<T> readList(const QJsonValue& body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::readBounded<std::exception>(body, reader, what, bound, [](const T&) { return QString(); });
}

// A list of records where one bad entry (not an object, a key missing or of the wrong type, an
// empty id) is skipped and logged, and the rest still shows. The body itself must be a list.
// Repeated ids are one entry; at most `bound.max` come back.
template<typename T>
QList<T> readEntries(const QJsonValue& body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::readBounded<FormatError>(body, reader, what, bound, [](const T& entry) {
        return detail::hasUsableId(entry) ? QString() : QStringLiteral("empty id");
    });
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
