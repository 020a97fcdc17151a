#pragma once

#include "models/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class LocalStoreService;
class MessageOutbox;
class TaskGroup;
class WsClient;

// One entry of a direct chat as a screen shows it: a stored or received message, or one of ours
// still on its way (local echo).
struct ChatEntry {
    enum class State { pending, sent, failed };

    QString localId;      // stable for the entry's life; the server id once there is one
    ChatMessage message;  // the server id is empty while pending
    QString plaintext;    // what the user wrote or read; empty when not known here
    State state = State::sent;

    bool isRead() const { return message.readAt.has_value(); }
};

// The history of the chat with one peer: the stored messages, the ones that come over the
// real-time channel, and our own sends from local echo to the server's ack. Every change is
// announced for the row it touched.
class ChatHistory : public QObject {
    Q_OBJECT
public:
    ChatHistory(QString selfId, QString peerId, WsClient& ws, MessageOutbox& outbox, LocalStoreService& store,
                TaskGroup& steps);

    const QString& peerId() const { return _peerId; }
    const QList<ChatEntry>& entries() const { return _entries; }
    int indexOf(const QString& localId) const;

    // Reads the stored history (messages and their plaintexts); entries already here stay.
    QCoro::Task<> load();
    // Shows `plaintext` at once and sends `content` (what travels: the encrypted envelope).
    // Returns the entry's local id. Once acked the message is stored with its plaintext.
    QString send(const QString& content, const QString& plaintext);

Q_SIGNALS:
    void inserted(int row);
    void changed(int row);
    void reset();

private:
    bool belongsHere(const ChatMessage& m) const;
    void insertSorted(ChatEntry entry);
    void onAcked(const QString& messageId, quint64 ticket);
    void onUnacknowledged(quint64 ticket);
    void onIncoming(const ChatMessage& m);
    void onUpdated(const ChatMessage& m);

    QString _selfId;
    QString _peerId;
    QString _owner;
    WsClient& _ws;
    MessageOutbox& _outbox;
    LocalStoreService& _store;
    TaskGroup& _steps;
    QList<ChatEntry> _entries;
    QHash<quint64, QString> _pendingByTicket;  // ticket -> local id
    quint64 _nextLocal = 1;
};

}  // namespace qel
