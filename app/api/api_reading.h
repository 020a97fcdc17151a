#pragma once

// Readers of the REST answers shared by the server areas.

#include "api/list_answer.h"
#include "base/log_service.h"
#include "models/errors.h"
#include "models/records.h"
#include "net/http_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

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
QList<T> readBounded(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound,
                     Problem problemOf)
{
    QList<T> out;
    QSet<QString> ids;
    qsizetype skipped = 0;
    qsizetype repeated = 0;
    qsizetype read = 0;  // entries looked at, from the end with `newest`
    const qsizetype total = visitListEntries(body, bound.newest, [&](const char* text, qsizetype size) {
        if (out.size() >= bound.max)
            return false;
        const qsizetype at = read++;
        QString problem;
        QJsonParseError error{};
        const QJsonDocument doc =
            text ? QJsonDocument::fromJson(QByteArray::fromRawData(text, size), &error) : QJsonDocument();
        if (!text || error.error != QJsonParseError::NoError || !doc.isObject()) {
            problem = QStringLiteral("not a JSON object");
        } else {
            try {
                T entry = reader(doc.object());
                problem = problemOf(entry);
                if (problem.isEmpty()) {
                    const QString id = idOf(entry);
                    if (!id.isEmpty()) {
                        if (ids.contains(id)) {
                            ++repeated;
                            return true;
                        }
                        ids.insert(id);
                    }
                    out.append(std::move(entry));
                    return true;
                }
            } catch (const Error& e) {
                problem = QString::fromUtf8(e.what());
            }
        }
        if (++skipped <= kLoggedSkips)
            Log::warn(QStringLiteral("HTTP"), QStringLiteral("Skipped record %1 of a %2 list: %3").arg(at).arg(what, problem));
        return true;
    });
    if (bound.newest)
        std::reverse(out.begin(), out.end());
    out.squeeze();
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
QList<T> readList(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::readBounded<std::exception>(body, reader, what, bound, [](const T&) { return QString(); });
}

// A list of records where one bad entry (not an object, a key missing or of the wrong type, an
// empty id) is skipped and logged, and the rest still shows. The body itself must be a list.
// Repeated ids are one entry; at most `bound.max` come back.
template<typename T>
QList<T> readEntries(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::readBounded<FormatError>(body, reader, what, bound, [](const T& entry) {
        return detail::hasUsableId(entry) ? QString() : QStringLiteral("empty id");
    });
}

// A GET whose answer is a list: its body as it came, for the readers above; the errors of
// HttpClient::call.
inline QCoro::Task<QByteArray> getListBody(HttpClient& http, QString path, HttpClient::Query query = {})
{
    HttpAnswer answer = co_await http.send("GET", http.endpoint().http(path, query), QByteArray(), http.authHeaders());
    if (answer.status != 200)
        throw http.errorOf(answer);
    co_return std::move(answer.body);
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
