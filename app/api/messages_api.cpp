/*
 * Each call sends one request to the server's message routes through the shared HttpClient and
 * turns the answer into records. The same history route is read in three ways: as a list of
 * messages, as a spool of its entries with their marks, or as marks alone. The last two take the
 * body piece by piece on the list reader's worker and end with a closing job there, queued once
 * the request is over.
 */
#include "api/messages_api.h"

#include "api/api_reading.h"
#include "api/list_limits.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

#include <memory>
#include <optional>
#include <utility>

namespace qel {

using namespace api;

QCoro::Task<QList<ChatMessage>> MessagesApi::history(QString peerId)
{
    const HttpClient::Query q{{QStringLiteral("with"), peerId}};
    QByteArray body = co_await getListBody(_http, QStringLiteral("/messages/history"), q);
    co_return co_await readListOffLoop(std::move(body), &ChatMessage::fromJson, QStringLiteral("message"), {limits::kMaxHistoryMessages, true});
}

QCoro::Task<SpooledHistory> MessagesApi::historySpool(QString peerId, HistoryMarks::Take take)
{
    // All three are the worker's alone, as with the marks below; the file is made there too. Each
    // entry is read once, there: the marks come from it, and the spool keeps what was read.
    struct Intake {
        explicit Intake(HistoryMarks::Take take) : entries(std::move(take)) {}
        ListSplitter splitter;
        std::shared_ptr<ListSpool> spool;
        HistoryIntake entries;
    };
    // Held by shared pointer because the piece handler, its jobs and the closing job all work on
    // this one state; it lives until the last of them is gone, whatever becomes of this frame.
    const auto intake = std::make_shared<Intake>(std::move(take));
    const HttpClient::TakePiece read = [intake](QByteArray piece) {
        return detail::listReader().run([intake, piece = std::move(piece)] {
            // A body that brings no piece never gets here, which is why the closing job makes the
            // same check.
            if (!intake->spool)
                intake->spool = std::make_shared<ListSpool>();
            ListSpool& spool = *intake->spool;
            HistoryIntake& entries = intake->entries;
            // One splitter takes every piece in order of arrival, since an entry can begin in one
            // piece and end in the next.
            intake->splitter.feed(piece, [&spool, &entries](const char* text, qsizetype size) { entries.read(text, size, spool); });
        });
    };
    const HttpClient::Query q{{QStringLiteral("with"), peerId}};
    co_await _http.getInPieces(QStringLiteral("/messages/history"), q, read);
    QFuture<SpooledHistory> ending = detail::listReader().run([intake] {
        // Splitter and spool are ended before the answer is put together, and the spool pointer is
        // then moved out, so nothing may use the intake after this job.
        intake->splitter.finish();
        if (!intake->spool)
            intake->spool = std::make_shared<ListSpool>();
        intake->spool->finish();
        SpooledHistory answer;
        answer.entries = std::move(intake->spool);
        answer.marks = intake->entries.marks();
        return answer;
    });
    co_return co_await ending;
}

QCoro::Task<api::MarksRead> MessagesApi::historyMarks(QString peerId, api::HistoryMarksReader::Take take)
{
    // The reader is the worker's alone: each piece goes there in turn, and the end after them.
    const auto reader = std::make_shared<HistoryMarksReader>(std::move(take));
    const HttpClient::TakePiece read = [reader](QByteArray piece) {
        return detail::listReader().run([reader, piece = std::move(piece)] { reader->feed(piece); });
    };
    const HttpClient::Query q{{QStringLiteral("with"), peerId}};
    co_await _http.getInPieces(QStringLiteral("/messages/history"), q, read);
    QFuture<MarksRead> ending = detail::listReader().run([reader] { return reader->finish(); });
    co_return co_await ending;
}

QCoro::Task<QList<QJsonObject>> MessagesApi::fetchReactions(QString peerId)
{
    HttpClient& http = _http;
    const HttpClient::Query q{{QStringLiteral("with"), peerId}};
    // Sent with send() so that the status can be judged here: anything but 200 becomes an empty
    // list, which a caller cannot tell from a peer without reactions.
    HttpAnswer answer =
        co_await http.send("GET", http.endpoint().http(QStringLiteral("/messages/reactions"), q), QByteArray(), http.authHeaders());
    if (answer.status != 200)
        co_return QList<QJsonObject>{};
    co_return co_await readListOffLoop(std::move(answer.body), &asObject, QStringLiteral("reaction"), {limits::kMaxReactions});
}

QCoro::Task<ChatMessage> MessagesApi::editMessage(QString messageId, QString content)
{
    // The id becomes part of the path itself, so it goes through pathSegment; the peer ids above
    // travel as query items instead.
    const QString path = QStringLiteral("/messages/") + ServerEndpoint::pathSegment(messageId);
    const QJsonValue body =
        co_await _http.call("PATCH", path, {}, JsonWriter().put(QStringLiteral("content"), content).toJson(), 200);
    co_return ChatMessage::fromJson(requireObjectBody(body));
}

QCoro::Task<> MessagesApi::deleteMessage(QString messageId)
{
    const QString path = QStringLiteral("/messages/") + ServerEndpoint::pathSegment(messageId);
    // Unlike an edit, this sends no body, and what the answer holds is dropped.
    co_await _http.call("DELETE", path, {}, std::nullopt, 200);
}

}  // namespace qel
