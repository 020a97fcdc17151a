/*
 * Turns a stored chat message into the row the view works with, and derives from row data what the
 * view shows: attachment, reaction counts and clock text.
 */
#include "history_view/message_row.h"
#include "models/message_body.h"

#include <QDateTime>
#include <QLocale>

namespace qel {

std::optional<MediaAttachment> MessageRow::attachment() const
{
    // Parses the text anew at each call, so callers that need the result repeatedly should keep
    // it.
    if (!text || isDeleted())
        return std::nullopt;
    return MessageBody::parse(*text).attachment;
}

MessageRow MessageRow::fromMessage(const ChatMessage& message, std::optional<QString> text, const QString& myId)
{
    MessageRow row;
    row.id = message.id;
    row.isMine = message.senderId == myId;
    row.text = std::move(text);
    row.createdAt = message.createdAt;
    row.editedAt = message.editedAt;
    row.deletedAt = message.deletedAt;
    row.readAt = message.readAt;
    return row;
}

QList<ReactionCount> reactionCounts(const QList<std::pair<QString, QStringList>>& reactions, const QString& myId)
{
    QList<ReactionCount> counts;
    counts.reserve(reactions.size());
    for (const auto& [emoji, users] : reactions) {
        // An emoji whose users have all withdrawn gets no count, so the result can be shorter than
        // the input.
        if (!users.isEmpty())
            counts.append(ReactionCount{emoji, int(users.size()), users.contains(myId)});
    }
    return counts;
}

QString clockText(const IsoTime& time)
{
    // A fixed locale keeps the digits the same whatever the system language.
    static const QLocale english(QLocale::English, QLocale::UnitedStates);
    return english.toString(QDateTime::fromMSecsSinceEpoch(time.msecsSinceEpoch()), QStringLiteral("HH:mm"));
}

}  // namespace qel
