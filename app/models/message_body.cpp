/*
 * Tries a plaintext as an attachment first, then as a reply, and otherwise keeps it whole as text,
 * so a descriptor that fails to parse is still shown rather than lost.
 */
#include "models/message_body.h"

namespace qel {

MessageBody MessageBody::parse(const QString& plaintext)
{
    MessageBody body;
    body.attachment = MediaAttachment::tryParse(plaintext);
    if (body.attachment)
        return body;
    body.reply = ReplyText::tryParse(plaintext);
    body.text = body.reply ? body.reply->text : plaintext;
    return body;
}

std::optional<AttachmentKind> MessageBody::attachmentKind() const
{
    if (!attachment)
        return std::nullopt;
    return attachment->attachmentKind();
}

bool isLocalId(const QString& messageId)
{
    return messageId.startsWith(kLocalIdPrefix);
}

}  // namespace qel
