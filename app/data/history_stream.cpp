#include "data/history_stream.h"

#include "api/history_marks.h"
#include "api/list_answer.h"
#include "api/list_limits.h"
#include "base/log_service.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentMap>

#include <memory>
#include <string_view>
#include <vector>

namespace qel {

namespace {

const QString kHistoryStreamTag = QStringLiteral("Chat");
constexpr qsizetype kPart = 4096;

struct Answer {
    QByteArray body;
    QString selfId;
    QString peerId;
    std::vector<std::string_view> entries;  // oldest first; empty views are not objects
    size_t next = 0;
    bool indexed = false;
    qsizetype total = 0;
    qsizetype unreadable = 0;
    std::shared_ptr<HistoryGaps> gaps;
};

// Shares the strings of the two users' ids with every record.
ChatMessage& shareIds(const Answer& a, ChatMessage& m)
{
    for (QString* id : {&m.senderId, &m.receiverId}) {
        if (*id == a.selfId)
            *id = a.selfId;
        else if (*id == a.peerId)
            *id = a.peerId;
    }
    return m;
}

// A record that does not read gives its id, when it has one, to `lostId`. The quick reader takes
// nearly all; what it does not is judged by the record reader itself.
std::optional<ChatMessage> readOne(const Answer& a, std::string_view text, QString& lostId)
{
    if (text.empty())
        return std::nullopt;
    if (std::optional<ChatMessage> quick = api::readHistoryMessage(text.data(), qsizetype(text.size()), a.body.constData() + a.body.capacity()))
        return std::move(shareIds(a, *quick));
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject record = doc.object();
    try {
        ChatMessage m = ChatMessage::fromJson(record);
        return std::move(shareIds(a, m));
    } catch (const std::exception&) {
        lostId = idOfUnreadable(record);
        return std::nullopt;
    }
}

void index(Answer& a)
{
    a.indexed = true;
    a.total = api::visitListEntries(a.body, true, [&](const char* text, qsizetype size) {
        if (qsizetype(a.entries.size()) >= limits::kMaxHistoryMessages)
            return false;
        a.entries.emplace_back(text ? text : "", text ? size_t(size) : 0);
        return true;
    });
    std::reverse(a.entries.begin(), a.entries.end());
    if (a.gaps)
        a.gaps->cut = a.total > qsizetype(a.entries.size());
    if (a.total > qsizetype(a.entries.size()))
        Log::warn(kHistoryStreamTag, QStringLiteral("History of %1 has %2 messages: the oldest %3 are not kept")
                            .arg(a.peerId)
                            .arg(a.total)
                            .arg(a.total - qsizetype(a.entries.size())));
}

}  // namespace

MessageStream historyStream(QByteArray body, QString selfId, QString peerId, std::shared_ptr<HistoryGaps> gaps)
{
    auto answer = std::make_shared<Answer>();
    answer->gaps = std::move(gaps);
    answer->body = std::move(body);
    answer->selfId = std::move(selfId);
    answer->peerId = std::move(peerId);
    return [answer]() -> QList<ChatMessage> {
        Answer& a = *answer;
        if (!a.indexed)
            index(a);  // throws FormatError for an answer that is not a list
        QList<ChatMessage> part;
        while (part.isEmpty() && a.next < a.entries.size()) {
            const size_t from = a.next;
            const size_t to = std::min(a.entries.size(), from + size_t(kPart));
            a.next = to;
            std::vector<std::optional<ChatMessage>> read(to - from);
            std::vector<QString> lost(to - from);
            std::vector<size_t> slots(to - from);
            for (size_t i = 0; i < slots.size(); ++i)
                slots[i] = i;
            QtConcurrent::blockingMap(slots, [&](size_t i) { read[i] = readOne(a, a.entries[from + i], lost[i]); });
            part.reserve(qsizetype(read.size()));
            for (size_t i = 0; i < read.size(); ++i) {
                if (read[i]) {
                    part.append(std::move(*read[i]));
                    continue;
                }
                if (a.gaps && !lost[i].isEmpty())
                    a.gaps->unreadable.insert(lost[i]);
                if (++a.unreadable <= 5)
                    Log::warn(kHistoryStreamTag, QStringLiteral("History of %1: a record that is not a message was skipped").arg(a.peerId));
            }
        }
        if (a.next >= a.entries.size() && part.isEmpty()) {
            if (a.unreadable > 5)
                Log::warn(kHistoryStreamTag, QStringLiteral("History of %1: %2 records were not messages").arg(a.peerId).arg(a.unreadable));
            // The answer's bytes go with the last part.
            a.entries = {};
            a.body = QByteArray();
        }
        return part;
    };
}

}  // namespace qel
