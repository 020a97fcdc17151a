#pragma once

#include "models/iso_time.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <functional>
#include <optional>

namespace qel::api {

// What counting a chat's unread messages needs of one message of a history answer: no content,
// no envelope.
struct MessageMark {
    QString id;
    QString senderId;
    QString receiverId;
    IsoTime createdAt;
    std::optional<IsoTime> readAt;
    std::optional<IsoTime> deletedAt;
};

struct MarksRead {
    qsizetype total = 0;    // entries of the list
    qsizetype skipped = 0;  // entries that are not messages the history would take
};

// Walks a history answer (GET /messages/history) entry by entry through the list reader
// (api/list_answer.h) and hands each message's mark to `take`, newest first, without building the
// messages: memory stays that of the body. Only the newest `newest` entries are looked at, as the
// history keeps them. An entry the history would skip (not valid JSON, a key missing or of the
// wrong type, a time that does not read, an over-long text) is skipped here too. FormatError when
// the body is not a JSON list. Plain work on the body: it may run on any thread. The body may be
// reserved a little larger (the reader needs room after it).
MarksRead visitHistoryMarks(QByteArray& body, qsizetype newest, const std::function<void(const MessageMark&)>& take);
// The same on the worker that reads list answers (api/api_reading.h), one answer after another
// like every list answer; `take` runs there. The future fails as visitHistoryMarks would.
QFuture<MarksRead> visitHistoryMarksOffLoop(QByteArray body, qsizetype newest, std::function<void(const MessageMark&)> take);

}  // namespace qel::api
