#pragma once

#include "models/app_user.h"
#include "models/iso_time.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace qel {

// A direct message as the server stores it; `content` is the encrypted envelope text.
struct ChatMessage {
    QString id;
    QString senderId;
    QString receiverId;
    QString content;
    IsoTime createdAt;
    std::optional<IsoTime> editedAt;
    std::optional<IsoTime> deletedAt;
    std::optional<IsoTime> readAt;

    static ChatMessage fromJson(const QJsonObject& json);  // throws FormatError
    QByteArray toJson() const;

    struct Changes {
        std::optional<QString> content = std::nullopt;
        std::optional<IsoTime> deletedAt = std::nullopt;
        std::optional<IsoTime> readAt = std::nullopt;
    };
    // Given values replace the old ones; a field cannot be cleared this way.
    ChatMessage copyWith(const Changes& changes) const;

    bool operator==(const ChatMessage&) const = default;
};

// A channel (only creator and admins post) or a group (every member posts).
struct ChannelInfo {
    QString id;
    QString creatorId;
    QString name;
    std::optional<QString> description;
    bool isChannel = false;
    QString inviteCode;
    IsoTime createdAt;
    qint64 memberCount = 1;
    QString role = QStringLiteral("member");

    static ChannelInfo fromJson(const QJsonObject& json);
    QByteArray toJson() const;
    bool canPost() const;

    bool operator==(const ChannelInfo&) const = default;
};

// A message in a channel or group; its content is clear text.
struct ChannelMessage {
    QString id;
    QString channelId;
    QString senderId;
    QString senderName = QStringLiteral("Пользователь");
    std::optional<QString> senderUsername;
    QString content;
    IsoTime createdAt;

    static ChannelMessage fromJson(const QJsonObject& json);
    QByteArray toJson() const;

    bool operator==(const ChannelMessage&) const = default;
};

// The posts with the first copy of each id, in their order.
QList<ChannelMessage> firstOfEachId(const QList<ChannelMessage>& posts);

// What a history answer held beyond the records it gave: the stored copies of those stay. `cut`:
// it had older records than the kept maximum lets through; `unreadable`: the ids of records that
// could not be read (those whose id could).
struct HistoryGaps {
    bool cut = false;
    QSet<QString> unreadable;

    // Whether the answer may hold, unseen, the record of this id and time (microseconds since
    // the epoch); `first` is the time of the first record it gave, none when it gave none.
    bool mayHold(const QString& id, qint64 time, std::optional<qint64> first) const
    {
        return unreadable.contains(id) || (cut && (!first || time < *first));
    }
};

// The id of a record that did not read, when it has one.
QString idOfUnreadable(const QJsonObject& record);

struct FriendRequestInfo {
    QString id;
    AppUser user;  // the other user

    static FriendRequestInfo fromJson(const QJsonObject& json);
};

// Descriptor of one encrypted file; travels as the plaintext of a message.
// What an attachment is, read from its kind as it travels: "photo", "video", "audio", "file",
// "voice"; readers also meet "image" (older senders; shown as a file, exported as a photo) and
// "video_note". A kind of nobody's knowledge is a file.
enum class AttachmentKind { photo, image, video, videoNote, audio, voice, file };
AttachmentKind attachmentKindOf(QStringView kind);

struct MediaAttachment {
    QString kind;  // as it travels; attachmentKind() says what it is
    QString mediaId;
    QString key;  // 32-byte AES-256 key, standard Base64
    QString mime;
    qint64 size = 0;
    std::optional<QString> filename;
    std::optional<qint64> duration;
    std::optional<QList<qint64>> waveform;

    // Absent for anything that is not an attachment descriptor (ordinary text messages).
    static std::optional<MediaAttachment> tryParse(const QString& plaintext);
    QString toPlaintext() const;
    AttachmentKind attachmentKind() const { return attachmentKindOf(kind); }

    bool operator==(const MediaAttachment&) const = default;
};

// A text that answers an earlier message of the chat; travels as the plaintext of a message.
struct ReplyText {
    QString replyTo;  // id of the message answered
    QString text;

    // Absent for anything else (plain texts, attachment descriptors).
    static std::optional<ReplyText> tryParse(const QString& plaintext);
    QString toPlaintext() const;

    bool operator==(const ReplyText&) const = default;
};

}  // namespace qel
