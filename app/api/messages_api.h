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

// A history answer in its spool, and the marks read from it on the way when they were asked for.
struct SpooledHistory {
    std::shared_ptr<api::ListSpool> entries;
    api::MarksRead marks;
};

// The direct messages the server keeps.
class MessagesApi {
public:
    explicit MessagesApi(HttpClient& http) : _http(http) {}

    QCoro::Task<QList<ChatMessage>> history(QString peerId);
    // The same answer kept out of memory as it arrives (each piece split into its entries on the
    // list reader's worker), for a reader that takes it a run of entries at a time once its
    // length is known: a long history is never held whole. With a `take`, the marks of the
    // entries are read there too as they are split, as historyMarks reads them. The errors of the
    // request; FormatError when its body is not a list or an entry is no JSON text;
    // std::runtime_error when it cannot be kept.
    QCoro::Task<SpooledHistory> historySpool(QString peerId, api::HistoryMarksReader::Take take = {});
    // The marks of the same answer, read as it arrives: each piece on the list reader's worker
    // (api/api_reading.h), where `take` runs, while the next one waits on the network, so that
    // the answer is never held whole. The errors of the request; FormatError when its body is
    // not a list.
    QCoro::Task<api::MarksRead> historyMarks(QString peerId, api::HistoryMarksReader::Take take);
    // Empty when the server does not answer with 200.
    QCoro::Task<QList<QJsonObject>> fetchReactions(QString peerId);
    QCoro::Task<ChatMessage> editMessage(QString messageId, QString content);
    QCoro::Task<> deleteMessage(QString messageId);

private:
    HttpClient& _http;
};

}  // namespace qel
