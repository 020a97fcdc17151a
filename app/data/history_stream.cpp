#include "data/history_stream.h"

#include "api/history_marks.h"
#include "api/list_limits.h"
#include "base/log_service.h"
#include "models/errors.h"

#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

namespace qel {

namespace {

const QString kHistoryStreamTag = QStringLiteral("Chat");
// Entries read by one task of the pool.
constexpr size_t kPerTask = 256;

// The answer in its spool.
struct Answer {
    std::shared_ptr<api::ListSpool> spool;
    QString selfId;
    QString peerId;
    QByteArray run;  // the entries of the part being read from the spool
    bool started = false;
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

// A record that does not read gives its id, when it has one, to `lostId`; one that is not JSON
// sets `broken`. The quick reader took nearly all as they were spooled; what it did not is judged
// by the record reader itself.
std::optional<ChatMessage> readOne(const Answer& a, std::string_view entry, QString& lostId, bool& broken)
{
    std::string_view text;
    try {
        if (std::optional<ChatMessage> quick = api::spooledHistoryMessage(entry, &text))
            return std::move(shareIds(a, *quick));
    } catch (const std::exception&) {
        broken = true;
        return std::nullopt;
    }
    if (text.empty() || text.front() != '{')
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        broken = true;
        return std::nullopt;
    }
    const QJsonObject record = doc.object();
    try {
        ChatMessage m = ChatMessage::fromJson(record);
        return std::move(shareIds(a, m));
    } catch (const std::exception&) {
        lostId = idOfUnreadable(record);
        return std::nullopt;
    }
}

// Only the newest entries are kept: the older ones of a longer answer are passed over.
void start(Answer& a)
{
    a.started = true;
    const qsizetype total = a.spool->entries();
    a.spool->skip(total - std::min<qsizetype>(total, limits::kMaxHistoryMessages));
    const qsizetype kept = std::min<qsizetype>(total, limits::kMaxHistoryMessages);
    if (a.gaps)
        a.gaps->cut = total > kept;
    if (total > kept)
        Log::warn(kHistoryStreamTag, QStringLiteral("History of %1 has %2 messages: the oldest %3 are not kept")
                            .arg(a.peerId)
                            .arg(total)
                            .arg(total - kept));
}

// The texts of the next part; none at the end, when the answer's bytes go.
std::vector<std::string_view> nextTexts(Answer& a)
{
    if (!a.spool)
        return {};
    std::vector<std::string_view> texts = a.spool->next(a.run);
    if (texts.empty())
        a.spool.reset();
    return texts;
}

}  // namespace

namespace {

MessageStream streamOf(std::shared_ptr<Answer> answer)
{
    return [answer]() -> QList<ChatMessage> {
        Answer& a = *answer;
        if (!a.started)
            start(a);  // throws FormatError for a body that is not a list
        QList<ChatMessage> part;
        bool ended = false;
        while (part.isEmpty() && !ended) {
            const std::vector<std::string_view> entries = nextTexts(a);
            ended = entries.empty();
            std::vector<std::optional<ChatMessage>> read(entries.size());
            std::vector<QString> lost(entries.size());
            // A task reads a stretch of entries: one an entry cost the pool's bookkeeping and
            // wake-ups as much as a short entry's reading.
            std::vector<size_t> stretches((entries.size() + kPerTask - 1) / kPerTask);
            for (size_t i = 0; i < stretches.size(); ++i)
                stretches[i] = i * kPerTask;
            std::atomic<bool> broken{false};
            QtConcurrent::blockingMap(stretches, [&](size_t from) {
                for (size_t i = from; i < std::min(entries.size(), from + kPerTask); ++i) {
                    bool b = false;
                    read[i] = readOne(a, entries[i], lost[i], b);
                    if (b)
                        broken.store(true);
                }
            });
            if (broken.load())
                throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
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
        if (ended && a.unreadable > 5) {
            Log::warn(kHistoryStreamTag, QStringLiteral("History of %1: %2 records were not messages").arg(a.peerId).arg(a.unreadable));
            a.unreadable = 0;
        }
        return part;
    };
}

}  // namespace

MessageStream historyStream(std::shared_ptr<api::ListSpool> spool, QString selfId, QString peerId, std::shared_ptr<HistoryGaps> gaps)
{
    auto answer = std::make_shared<Answer>();
    answer->gaps = std::move(gaps);
    answer->spool = std::move(spool);
    answer->selfId = std::move(selfId);
    answer->peerId = std::move(peerId);
    return streamOf(std::move(answer));
}

}  // namespace qel
