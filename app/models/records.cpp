/*
 * Reads JSON objects into plain structs and writes them back through JsonWriter in a fixed key
 * order; the attachment and reply descriptors carried inside message plaintexts are handled the
 * same way. The two kinds of reader fail differently: fromJson lets a FormatError reach its
 * caller, while tryParse returns nothing, because a plaintext may be any words at all. Names shown
 * to the user pass through withoutDirectionControls on reading, so writing a record back gives the
 * filtered name, not the received one.
 */
#include "models/records.h"

#include "models/display_text.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonDocument>
#include <QSet>

namespace qel {

using namespace json;

ChatMessage ChatMessage::fromJson(const QJsonObject& o)
{
    ChatMessage m;
    m.id = requireText(o, QStringLiteral("id"));
    m.senderId = requireText(o, QStringLiteral("sender_id"));
    m.receiverId = requireText(o, QStringLiteral("receiver_id"));
    // This field passes its own limit, kMaxContentChars; the others here leave the limit to
    // requireText.
    m.content = requireText(o, QStringLiteral("content"), kMaxContentChars);
    m.createdAt = requireTime(o, QStringLiteral("created_at"));
    m.editedAt = optTime(o, QStringLiteral("edited_at"));
    m.deletedAt = optTime(o, QStringLiteral("deleted_at"));
    m.readAt = optTime(o, QStringLiteral("read_at"));
    return m;
}

QByteArray ChatMessage::toJson() const
{
    JsonWriter w;
    w.put(QStringLiteral("id"), id)
        .put(QStringLiteral("sender_id"), senderId)
        .put(QStringLiteral("receiver_id"), receiverId)
        .put(QStringLiteral("content"), content)
        .put(QStringLiteral("created_at"), createdAt.toIsoString());
    // A time that is not set leaves its key out altogether instead of writing null.
    if (editedAt)
        w.put(QStringLiteral("edited_at"), editedAt->toIsoString());
    if (deletedAt)
        w.put(QStringLiteral("deleted_at"), deletedAt->toIsoString());
    if (readAt)
        w.put(QStringLiteral("read_at"), readAt->toIsoString());
    return w.toJson();
}

ChatMessage ChatMessage::copyWith(const Changes& c) const
{
    ChatMessage m = *this;
    // An absent change means "keep", so an empty content string still replaces the old one.
    // Changes has no edit time, so editedAt is carried over as it was.
    if (c.content)
        m.content = *c.content;
    if (c.deletedAt)
        m.deletedAt = c.deletedAt;
    if (c.readAt)
        m.readAt = c.readAt;
    return m;
}

ChannelInfo ChannelInfo::fromJson(const QJsonObject& o)
{
    ChannelInfo c;
    c.id = requireText(o, QStringLiteral("id"));
    c.creatorId = requireText(o, QStringLiteral("creator_id"));
    c.name = withoutDirectionControls(requireText(o, QStringLiteral("name")));
    c.description = optText(o, QStringLiteral("description"));
    c.isChannel = optBool(o, QStringLiteral("is_channel"), false);
    // Missing and null both become an empty string here, so toJson writes "" for them; the
    // description, in contrast, stays optional.
    c.inviteCode = optText(o, QStringLiteral("invite_code")).value_or(QString());
    c.createdAt = requireTime(o, QStringLiteral("created_at"));
    const QJsonValue count = o.value(QStringLiteral("member_count"));
    // Only a missing or null count falls back to 1. A value of another type goes to
    // truncatedNumber instead of being hidden by the default.
    c.memberCount = (count.isUndefined() || count.isNull()) ? 1 : truncatedNumber(count, QStringLiteral("member_count"));
    c.role = optText(o, QStringLiteral("role")).value_or(QStringLiteral("member"));
    return c;
}

QByteArray ChannelInfo::toJson() const
{
    // Unlike the message records, this one writes each of its keys every time, with an absent
    // description going through optionalValue.
    return JsonWriter()
        .put(QStringLiteral("id"), id)
        .put(QStringLiteral("creator_id"), creatorId)
        .put(QStringLiteral("name"), name)
        .put(QStringLiteral("description"), optionalValue(description))
        .put(QStringLiteral("is_channel"), isChannel)
        .put(QStringLiteral("invite_code"), inviteCode)
        .put(QStringLiteral("created_at"), createdAt.toIsoString())
        .put(QStringLiteral("member_count"), memberCount)
        .put(QStringLiteral("role"), role)
        .toJson();
}

bool ChannelInfo::canPost() const
{
    if (!isChannel)
        return true;
    // The match is exact and case-sensitive. A channel received without a role was read as
    // "member", so posting stays off unless the server names one of these two roles.
    return role == QStringLiteral("creator") || role == QStringLiteral("admin");
}

ChannelMessage ChannelMessage::fromJson(const QJsonObject& o)
{
    ChannelMessage m;
    m.id = requireText(o, QStringLiteral("id"));
    m.channelId = requireText(o, QStringLiteral("channel_id"));
    m.senderId = requireText(o, QStringLiteral("sender_id"));
    m.senderName = withoutDirectionControls(optText(o, QStringLiteral("sender_name")).value_or(QStringLiteral("Пользователь")));
    m.senderUsername = optText(o, QStringLiteral("sender_username"));
    // An absent username must stay absent, since toJson uses that to leave the key out.
    if (m.senderUsername)
        m.senderUsername = withoutDirectionControls(*m.senderUsername);
    m.content = requireText(o, QStringLiteral("content"));
    m.createdAt = requireTime(o, QStringLiteral("created_at"));
    return m;
}

QByteArray ChannelMessage::toJson() const
{
    JsonWriter w;
    w.put(QStringLiteral("id"), id)
        .put(QStringLiteral("channel_id"), channelId)
        .put(QStringLiteral("sender_id"), senderId)
        .put(QStringLiteral("sender_name"), senderName);
    // Written before the content is added, so the key keeps its place between sender_name and
    // content when present.
    if (senderUsername)
        w.put(QStringLiteral("sender_username"), *senderUsername);
    w.put(QStringLiteral("content"), content).put(QStringLiteral("created_at"), createdAt.toIsoString());
    return w.toJson();
}

QList<ChannelMessage> firstOfEachId(const QList<ChannelMessage>& posts)
{
    QSet<QString> seen;
    QList<ChannelMessage> out;
    out.reserve(posts.size());
    for (const ChannelMessage& m : posts) {
        // For ids a, b, a the result is a, b, with the a that came first; a later copy is dropped
        // even if its other fields differ.
        if (seen.contains(m.id))
            continue;
        seen.insert(m.id);
        out.append(m);
    }
    return out;
}

QString idOfUnreadable(const QJsonObject& record)
{
    // An id that is missing or not a string gives an empty result, so callers must treat empty as
    // "no id" and not as an id to look up.
    return record.value(QStringLiteral("id")).toString();
}

FriendRequestInfo FriendRequestInfo::fromJson(const QJsonObject& o)
{
    FriendRequestInfo r;
    r.id = requireText(o, QStringLiteral("id"));
    r.user = AppUser::fromJson(requireObject(o.value(QStringLiteral("user")), QStringLiteral("user")));
    requireTime(o, QStringLiteral("created_at"));  // checked, not kept
    return r;
}

AttachmentKind attachmentKindOf(QStringView kind)
{
    // Names are compared exactly, so "Photo" is not a photo. "file" needs no entry because it
    // takes the same fallback as unknown kinds.
    static const std::pair<QStringView, AttachmentKind> names[] = {
        {u"photo", AttachmentKind::photo}, {u"image", AttachmentKind::image},
        {u"video", AttachmentKind::video}, {u"video_note", AttachmentKind::videoNote},
        {u"audio", AttachmentKind::audio}, {u"voice", AttachmentKind::voice},
    };
    for (const auto& [name, value] : names)
        if (kind == name)
            return value;
    return AttachmentKind::file;
}

std::optional<MediaAttachment> MediaAttachment::tryParse(const QString& plaintext)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(plaintext.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // Only the JSON boolean true marks a descriptor; 1 or "true" leaves the plaintext an ordinary
    // message, as does JSON that a user typed without this key.
    if (o.value(QStringLiteral("attachment")) != QJsonValue(true))
        return std::nullopt;
    // The helpers throw on a bad field. Catching that here refuses the whole descriptor, so a
    // half-filled attachment is never returned and the message falls back to text.
    try {
        MediaAttachment a;
        a.kind = requireText(o, QStringLiteral("kind"));
        a.mediaId = requireText(o, QStringLiteral("media_id"));
        a.key = requireText(o, QStringLiteral("key"));
        a.mime = requireText(o, QStringLiteral("mime"));
        a.size = requireInt(o, QStringLiteral("size"));
        a.filename = optText(o, QStringLiteral("filename"));
        if (a.filename)
            a.filename = withoutDirectionControls(*a.filename);
        a.duration = optInt(o, QStringLiteral("duration"));
        const QJsonValue wf = o.value(QStringLiteral("waveform"));
        // Missing or null means no waveform, and an empty array gives a present but empty list.
        // Any other type refuses the whole attachment, although the field is optional.
        if (!wf.isUndefined() && !wf.isNull()) {
            if (!wf.isArray())
                return std::nullopt;
            QList<qint64> levels;
            for (const QJsonValue& v : wf.toArray())
                levels.append(truncatedNumber(v, QStringLiteral("waveform")));
            a.waveform = levels;
        }
        return a;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

std::optional<ReplyText> ReplyText::tryParse(const QString& plaintext)
{
    // Cheap refusal first: most plaintexts are plain words.
    if (!plaintext.startsWith(QLatin1String("{\"reply_to\"")))
        return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(plaintext.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QJsonValue to = o.value(QStringLiteral("reply_to"));
    const QJsonValue text = o.value(QStringLiteral("text"));
    // The answered id must not be empty, but the text may be. An "attachment" key refuses the
    // reply whatever its value, even false, so the two descriptors stay apart.
    if (!to.isString() || to.toString().isEmpty() || !text.isString() || o.contains(QStringLiteral("attachment")))
        return std::nullopt;
    return ReplyText{to.toString(), text.toString()};
}

QString ReplyText::toPlaintext() const
{
    // The order matters: tryParse accepts only a plaintext that begins with exactly {"reply_to",
    // so that key must come first and the output must stay compact, without a space after the
    // brace.
    return JsonWriter().put(QStringLiteral("reply_to"), replyTo).put(QStringLiteral("text"), text).toString();
}

QString MediaAttachment::toPlaintext() const
{
    JsonWriter w;
    // The boolean marker is what tryParse looks for; without it the descriptor would be shown as
    // text.
    w.put(QStringLiteral("attachment"), true)
        .put(QStringLiteral("kind"), kind)
        .put(QStringLiteral("media_id"), mediaId)
        .put(QStringLiteral("key"), key)
        .put(QStringLiteral("mime"), mime)
        .put(QStringLiteral("size"), size);
    if (filename)
        w.put(QStringLiteral("filename"), *filename);
    if (duration)
        w.put(QStringLiteral("duration"), *duration);
    // Tests presence, not length: an empty waveform is written as [] and reads back as an empty
    // list, while an absent one leaves no key.
    if (waveform) {
        QJsonArray arr;
        for (qint64 v : *waveform)
            arr.append(v);
        w.put(QStringLiteral("waveform"), arr);
    }
    return w.toString();
}

}  // namespace qel
