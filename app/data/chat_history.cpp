#include "data/chat_history.h"

#include "base/spawn.h"
#include "data/message_outbox.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"

#include <QSet>

#include <algorithm>

namespace qel {

ChatHistory::ChatHistory(QString selfId, QString peerId, WsClient& ws, MessageOutbox& outbox, LocalStoreService& store,
                         TaskGroup& steps)
    : _selfId(std::move(selfId)),
      _peerId(std::move(peerId)),
      _owner(QStringLiteral("chat:") + _peerId),
      _ws(ws),
      _outbox(outbox),
      _store(store),
      _steps(steps)
{
    connect(&outbox, &MessageOutbox::acked, this, [this](const QString& id, quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onAcked(id, ticket);
    });
    connect(&outbox, &MessageOutbox::unacknowledged, this, [this](quint64 ticket, const QString& owner) {
        if (owner == _owner)
            onUnacknowledged(ticket);
    });
    connect(&ws, &WsClient::newMessages, this, &ChatHistory::onIncoming);
    connect(&ws, &WsClient::editedMessages, this, &ChatHistory::onUpdated);
    connect(&ws, &WsClient::deletedMessages, this, &ChatHistory::onUpdated);
    connect(&ws, &WsClient::messagesRead, this, [this](const MessagesReadEvent& e) {
        if (e.readerId != _peerId)
            return;
        const QSet<QString> ids(e.messageIds.cbegin(), e.messageIds.cend());
        for (int row = 0; row < _entries.size(); ++row) {
            ChatEntry& entry = _entries[row];
            if (entry.message.senderId == _selfId && ids.contains(entry.message.id)) {
                entry.message.readAt = e.readAt;
                Q_EMIT changed(row);
            }
        }
    });
}

int ChatHistory::indexOf(const QString& localId) const
{
    for (int row = 0; row < _entries.size(); ++row)
        if (_entries[row].localId == localId)
            return row;
    return -1;
}

bool ChatHistory::belongsHere(const ChatMessage& m) const
{
    return (m.senderId == _peerId && m.receiverId == _selfId) || (m.senderId == _selfId && m.receiverId == _peerId);
}

void ChatHistory::insertSorted(ChatEntry entry)
{
    // Pending entries stay at the end; the rest in time order.
    int row = int(_entries.size());
    if (entry.state != ChatEntry::State::pending) {
        while (row > 0 && (_entries[row - 1].state == ChatEntry::State::pending
                           || entry.message.createdAt < _entries[row - 1].message.createdAt))
            --row;
    }
    _entries.insert(row, std::move(entry));
    Q_EMIT inserted(row);
}

QCoro::Task<> ChatHistory::load()
{
    const QList<ChatMessage> stored = co_await _store.loadChatMessages(_peerId);
    const QHash<QString, QString> plaintexts = co_await _store.loadChatPlaintexts(_peerId);
    QSet<QString> known;
    for (const ChatEntry& e : std::as_const(_entries))
        if (!e.message.id.isEmpty())
            known.insert(e.message.id);
    QList<ChatEntry> merged;
    merged.reserve(stored.size() + _entries.size());
    for (const ChatMessage& m : stored) {
        if (!known.contains(m.id))
            merged.append({m.id, m, plaintexts.value(m.id), ChatEntry::State::sent});
    }
    for (ChatEntry& e : _entries)
        merged.append(std::move(e));
    std::stable_sort(merged.begin(), merged.end(), [](const ChatEntry& a, const ChatEntry& b) {
        const bool ap = a.state == ChatEntry::State::pending, bp = b.state == ChatEntry::State::pending;
        if (ap != bp)
            return bp;
        return !ap && a.message.createdAt < b.message.createdAt;
    });
    _entries = std::move(merged);
    Q_EMIT reset();
}

QString ChatHistory::send(const QString& content, const QString& plaintext)
{
    ChatEntry entry;
    entry.localId = QStringLiteral("local-%1").arg(_nextLocal++);
    entry.message.senderId = _selfId;
    entry.message.receiverId = _peerId;
    entry.message.content = content;
    entry.message.createdAt = IsoTime::nowUtc();
    entry.plaintext = plaintext;
    entry.state = ChatEntry::State::pending;
    const QString localId = entry.localId;
    insertSorted(std::move(entry));
    const quint64 ticket = _outbox.send(content, _peerId, _owner);
    // An answer may already have come (a send that could not even be queued).
    if (indexOf(localId) >= 0 && _entries[indexOf(localId)].state == ChatEntry::State::pending)
        _pendingByTicket.insert(ticket, localId);
    return localId;
}

void ChatHistory::onAcked(const QString& messageId, quint64 ticket)
{
    const int row = indexOf(_pendingByTicket.take(ticket));
    if (row < 0)
        return;
    ChatEntry& entry = _entries[row];
    entry.message.id = messageId;
    entry.state = ChatEntry::State::sent;
    const ChatMessage message = entry.message;
    const QString plaintext = entry.plaintext;
    // The server may have delivered its own copy first (the chat with oneself): that one stays.
    const int copy = indexOf(messageId);
    if (copy >= 0) {
        _entries[copy].plaintext = plaintext;
        _entries.removeAt(row);
        Q_EMIT reset();
    } else {
        entry.localId = messageId;
        Q_EMIT changed(row);
    }
    _steps.spawn(_store.saveChatMessage(_peerId, message, plaintext), QStringLiteral("chat history save"));
}

void ChatHistory::onUnacknowledged(quint64 ticket)
{
    const int row = indexOf(_pendingByTicket.take(ticket));
    if (row < 0)
        return;
    _entries[row].state = ChatEntry::State::failed;
    Q_EMIT changed(row);
}

void ChatHistory::onIncoming(const ChatMessage& m)
{
    if (!belongsHere(m))
        return;
    if (indexOf(m.id) >= 0)
        return;
    insertSorted({m.id, m, QString(), ChatEntry::State::sent});
}

void ChatHistory::onUpdated(const ChatMessage& m)
{
    const int row = indexOf(m.id);
    if (row < 0)
        return;
    _entries[row].message = m;
    Q_EMIT changed(row);
}

}  // namespace qel
