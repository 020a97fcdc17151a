#pragma once

#include "models/message_body.h"
#include "models/records.h"

#include <QList>
#include <QString>

#include <optional>

namespace qel {

// One emoji under a bubble: how many chose it and whether the signed-in user is among them.
struct ReactionCount {
    QString emoji;
    int count = 0;
    bool mine = false;
    bool operator==(const ReactionCount&) const = default;
};

// The quoted message a reply shows above its own text.
struct ReplyPreview {
    QString messageId;
    QString author;
    QString snippet;
    bool operator==(const ReplyPreview&) const = default;
};

enum class SearchMark { none, match, current };

// Everything a direct-chat row shows of one message.
struct MessageRow {
    QString id;
    bool isMine = false;
    // The plaintext, or the text that stands in for it; none while it is not known yet.
    std::optional<QString> text;
    IsoTime createdAt;
    std::optional<IsoTime> editedAt;
    std::optional<IsoTime> deletedAt;
    std::optional<IsoTime> readAt;
    QList<ReactionCount> reactions;  // in the order the emoji were first added
    std::optional<ReplyPreview> reply;
    SearchMark search = SearchMark::none;
    // Posts of a channel or group: the sender's name over others' posts, the pinned post's mark
    // and frame, and no reaction button.
    std::optional<QString> author;
    bool pinned = false;
    bool reactable = true;
    // Our send that the server will not acknowledge: refused, or lost with its connection.
    bool failed = false;

    bool isPending() const { return !failed && isLocalId(id); }
    bool isDeleted() const { return deletedAt.has_value(); }
    // The attachment a row shows: only for a known plaintext of a message that is not deleted.
    std::optional<MediaAttachment> attachment() const;

    static MessageRow fromMessage(const ChatMessage& message, std::optional<QString> text, const QString& myId);
    bool operator==(const MessageRow&) const = default;
};

// Counts of an emoji -> user ids list kept in arrival order.
QList<ReactionCount> reactionCounts(const QList<std::pair<QString, QStringList>>& reactions, const QString& myId);

namespace history_text {
inline const QString decrypting = QStringLiteral("🔒 Расшифровка...");
inline const QString deleted = QStringLiteral("Сообщение удалено");
inline const QString edited = QStringLiteral("изменено · ");
inline const QString readPrefix = QStringLiteral("· прочит. ");
inline const QString today = QStringLiteral("Сегодня");
inline const QString yesterday = QStringLiteral("Вчера");
}  // namespace history_text

// "HH:mm" in local time.
QString clockText(const IsoTime& time);

}  // namespace qel
