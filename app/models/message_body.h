#pragma once

#include "models/records.h"

#include <QString>

#include <optional>

namespace qel {

// A message's plaintext read once for what it is: an attachment, an answer to an earlier message
// of the chat, or plain text.
struct MessageBody {
    // The words shown: the whole plaintext, the text of an answer; empty for an attachment.
    QString text;
    std::optional<MediaAttachment> attachment;
    std::optional<ReplyText> reply;

    static MessageBody parse(const QString& plaintext);
    bool isAttachment() const { return attachment.has_value(); }
    // The kind of the attachment; none for a text.
    std::optional<AttachmentKind> attachmentKind() const;
};

// The id a send of this device carries until the server acknowledges it: "local-" and more.
inline const QString kLocalIdPrefix = QStringLiteral("local-");
bool isLocalId(const QString& messageId);

}  // namespace qel
