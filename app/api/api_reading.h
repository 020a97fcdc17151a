#pragma once

// Readers of the REST answers shared by the server areas.

#include "api/list_answer.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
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
#include <QStringList>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <exception>
#include <memory>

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

// What a list answer gave: the entries kept, what it held beyond them, and the lines the log
// gets about the rest.
template<typename T>
struct BoundedRead {
    QList<T> entries;
    HistoryGaps gaps;
    QStringList notes;
};

// The one reader of list answers. `problemOf(entry)` names why a read entry is not taken (an
// empty text takes it); an entry whose reader throws `Error` is skipped. Skips, repeated ids and
// the entries over the bound are noted, a few lines for any number of them. Touches nothing but
// its arguments, so that it can run on a worker.
template<typename Error, typename T, typename Problem>
BoundedRead<T> readBounded(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound,
                           Problem problemOf)
{
    BoundedRead<T> result;
    QList<T>& out = result.entries;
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
                result.gaps.unreadable.insert(idOf(entry));
            } catch (const Error& e) {
                problem = QString::fromUtf8(e.what());
                result.gaps.unreadable.insert(idOfUnreadable(doc.object()));
            }
        }
        if (++skipped <= kLoggedSkips)
            result.notes << QStringLiteral("Skipped record %1 of a %2 list: %3").arg(at).arg(what, problem);
        return true;
    });
    if (bound.newest)
        std::reverse(out.begin(), out.end());
    out.squeeze();
    result.gaps.unreadable.remove(QString());
    result.gaps.cut = read < total;
    if (skipped > kLoggedSkips)
        result.notes << QStringLiteral("Skipped %1 %2 entries of a list answer of %3").arg(skipped).arg(what).arg(total);
    if (repeated > 0)
        result.notes << QStringLiteral("A list answer of %1 %2 entries repeated %3 ids: each is kept once")
                            .arg(total)
                            .arg(what)
                            .arg(repeated);
    if (read < total)
        result.notes << QStringLiteral("A list answer of %1 %2 entries is over the limit of %3: the %4 %5 are dropped")
                            .arg(total)
                            .arg(what)
                            .arg(bound.max)
                            .arg(total - read)
                            .arg(bound.newest ? QStringLiteral("oldest") : QStringLiteral("last"));
    return result;
}

template<typename T>
QList<T> logged(BoundedRead<T> read)
{
    for (const QString& note : std::as_const(read.notes))
        Log::warn(QStringLiteral("HTTP"), note);
    return std::move(read.entries);
}

// The worker that reads list answers, one answer at a time: a list of 200,000 entries never
// holds up the event loop, and answers that come together are read one after the other, so
// that memory holds the entries of one answer in the making, as before.
SerialExecutor& listReader();

// readBounded on the list reader. The body moves there whole and the entries come back whole
// (neither is copied, nor left shared with the future); the notes are logged on the event loop,
// and `gaps`, when given, gets what the answer held beyond the entries.
template<typename Error, typename T, typename Problem>
QCoro::Task<QList<T>> readBoundedOffLoop(QByteArray body, T (*reader)(const QJsonObject&), QString what, ListBound bound,
                                         Problem problemOf, std::shared_ptr<HistoryGaps> gaps = {})
{
    QFuture<std::shared_ptr<BoundedRead<T>>> reading =
        listReader().run([body = std::move(body), reader, what, bound, problemOf]() mutable {
            return std::make_shared<BoundedRead<T>>(readBounded<Error>(std::move(body), reader, what, bound, problemOf));
        });
    const std::shared_ptr<BoundedRead<T>> read = co_await reading;
    if (gaps)
        *gaps = std::move(read->gaps);
    co_return logged(std::move(*read));
}

template<typename T>
QString noProblem(const T&)
{
    return QString();
}

template<typename T>
QString problemOfEntry(const T& entry)
{
    return hasUsableId(entry) ? QString() : QStringLiteral("empty id");
}
}  // namespace detail

// A list answer of records. One that is not a list is an error; a record in it that cannot be
// read is skipped and logged, and the rest come back: one bad record never hides a history.
// Repeated ids are one record; at most `bound.max` come back. Read where it is called;
// readListOffLoop reads it on the list reader's worker.
template<typename T>
QList<T> readList(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::logged(detail::readBounded<std::exception>(std::move(body), reader, what, bound, &detail::noProblem<T>));
}

template<typename T>
QCoro::Task<QList<T>> readListOffLoop(QByteArray body, T (*reader)(const QJsonObject&), QString what, ListBound bound)
{
    return detail::readBoundedOffLoop<std::exception>(std::move(body), reader, std::move(what), bound, &detail::noProblem<T>);
}

// A list of records where one bad entry (not an object, a key missing or of the wrong type, an
// empty id) is skipped and logged, and the rest still shows. The body itself must be a list.
// Repeated ids are one entry; at most `bound.max` come back. Read where it is called;
// readEntriesOffLoop reads it on the list reader's worker.
template<typename T>
QList<T> readEntries(QByteArray body, T (*reader)(const QJsonObject&), const QString& what, ListBound bound)
{
    return detail::logged(detail::readBounded<FormatError>(std::move(body), reader, what, bound, &detail::problemOfEntry<T>));
}

template<typename T>
QCoro::Task<QList<T>> readEntriesOffLoop(QByteArray body, T (*reader)(const QJsonObject&), QString what, ListBound bound,
                                         std::shared_ptr<HistoryGaps> gaps = {})
{
    return detail::readBoundedOffLoop<FormatError>(std::move(body), reader, std::move(what), bound, &detail::problemOfEntry<T>,
                                                   std::move(gaps));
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
