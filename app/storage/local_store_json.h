#pragma once

// Encoding and decoding of the local store's values, and their encryption. Pure functions of
// their inputs, so they run on worker threads. A history of 10,000 messages is rewritten at every
// change, so the common shapes take fast paths here; anything unusual goes through QJsonDocument
// and the records' own readers, which define the result.

#include "models/app_user.h"
#include "models/records.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace qel::localstore {

// A growable byte buffer that can keep its memory between uses, so a multi-megabyte value does
// not need fresh pages every time it is written. What it held is plaintext: wipe it after use.
class ByteBuffer {
public:
    void clear() { _size = 0; }
    qsizetype size() const { return _size; }
    const char* data() const { return _data.get(); }
    // Room for `extra` more bytes at the end; write there, then commit what was written.
    char* tail(qsizetype extra)
    {
        if (_size + extra > _capacity)
            grow(_size + extra);
        return _data.get() + _size;
    }
    void commit(qsizetype written) { _size += written; }
    void append(char c)
    {
        if (_size == _capacity)
            grow(_size + 1);
        _data[_size++] = c;
    }
    void append(const char* bytes, qsizetype count);
    void append(const QByteArray& bytes) { append(bytes.constData(), bytes.size()); }
    // Overwrites what was written, empties the buffer and gives the memory back when it grew
    // beyond `keep` bytes.
    void wipeAndTrim(qsizetype keep);
    QByteArray toByteArray() const { return QByteArray(data(), size()); }

private:
    void grow(qsizetype needed);
    std::unique_ptr<char[]> _data;
    qsizetype _size = 0;
    qsizetype _capacity = 0;
};

// Appends `text` as a JSON string literal (UTF-8, the escapes QJsonDocument uses).
void appendJsonString(ByteBuffer& out, QStringView text);
// The text IsoTime::toIsoString gives, written without QDateTime for UTC times.
void appendIsoTime(ByteBuffer& out, const IsoTime& time);

// The same bytes as ChatMessage::toJson for each element.
void encodeChatMessages(const QList<ChatMessage>& messages, ByteBuffer& out);
// Keys in sorted order, so the same map always gives the same text.
void encodePlaintexts(const QHash<QString, QString>& plaintexts, ByteBuffer& out);
// Emoji in their given order.
void encodeReactions(const QMap<QString, QList<std::pair<QString, QStringList>>>& reactions, ByteBuffer& out);
QByteArray encodeChannelMessages(const QList<ChannelMessage>& messages);
QByteArray encodeUsers(const QList<AppUser>& users);
QByteArray encodeChannels(const QList<ChannelInfo>& channels);

// The newest part of a chat, stored beside its whole history: the mark of the history value it
// was cut from, its messages and their plaintexts.
struct ChatTailValue {
    QString of;
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
};
void encodeChatTail(const ChatTailValue& tail, ByteBuffer& out);

// Decoders of UTF-8 JSON text; FormatError when the text is not the expected shape.
QList<ChatMessage> decodeChatMessages(const QByteArray& json);
// Only the creation time of each message id (the search needs no more of a history).
QHash<QString, IsoTime> decodeMessageTimes(const QByteArray& json);
QHash<QString, QString> decodePlaintexts(const QByteArray& json);
// Message ids whose value is not an object, and emoji whose value is not an array, are skipped;
// the emoji keep their order in the text.
QMap<QString, QList<std::pair<QString, QStringList>>> decodeReactions(const QByteArray& json);
QList<ChannelMessage> decodeChannelMessages(const QByteArray& json);
ChatTailValue decodeChatTail(const QByteArray& json);
QList<AppUser> decodeUsers(const QByteArray& json);
QList<ChannelInfo> decodeChannels(const QByteArray& json);

// The reference readers, which the fast paths must match (exposed for the tests).
QList<ChatMessage> decodeChatMessagesReference(const QByteArray& json);
QHash<QString, QString> decodePlaintextsReference(const QByteArray& json);
// Strict ISO-8601 reading as IsoTime::parse, with a fast path for "yyyy-MM-ddTHH:mm:ss[.f]Z".
IsoTime parseIsoTime(QStringView text);

}  // namespace qel::localstore
