#pragma once

#include "api/history_marks.h"
#include "api/list_spool.h"
#include "models/records.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>

#include <QCoro/QCoroTask>

namespace qel {

class HttpClient;

// The direct messages the server keeps.
class MessagesApi {
public:
    explicit MessagesApi(HttpClient& http) : _http(http) {}

    QCoro::Task<QList<ChatMessage>> history(QString peerId);
    // The same answer as it came, for a reader that takes it entry by entry (a long history is
    // then never a list of records in memory).
    QCoro::Task<QByteArray> historyBody(QString peerId);
    // The same answer kept out of memory as it arrives (each piece split into its entries on the
    // list reader's worker), for a reader that takes it a run of entries at a time once its
    // length is known: a long history is never held whole. The errors of the request;
    // FormatError when its body is not a list; std::runtime_error when it cannot be kept.
    QCoro::Task<std::shared_ptr<api::ListSpool>> historySpool(QString peerId);
    // The marks of the same answer, read as it arrives: each piece on the list reader's worker
    // (api/api_reading.h), where `take` runs, while the next one waits on the network, so that
    // the answer is never held whole. The errors of the request; FormatError when its body is
    // not a list.
    QCoro::Task<api::MarksRead> historyMarks(QString peerId, api::HistoryMarksReader::Take take);
    // The same marks of an answer already in memory (historyBody), read there a piece at a time.
    // The body is shared, not copied, and let go there before the step ends.
    static QCoro::Task<api::MarksRead> historyMarksOf(QByteArray body, api::HistoryMarksReader::Take take);
    // Empty when the server does not answer with 200.
    QCoro::Task<QList<QJsonObject>> fetchReactions(QString peerId);
    QCoro::Task<ChatMessage> editMessage(QString messageId, QString content);
    QCoro::Task<> deleteMessage(QString messageId);

private:
    HttpClient& _http;
};

}  // namespace qel
