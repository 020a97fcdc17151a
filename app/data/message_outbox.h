#pragma once

#include <QObject>
#include <QString>

#include <deque>

namespace qel {

class WsClient;

// The direct messages of a session on their way to the server, and the pairing of the server's
// "ack" frames with them. An ack names no client message, so every "send" takes a ticket in one
// FIFO across all chats; each ack goes to the oldest frame still waiting for one on the connection
// it was sent on. `owner` names whoever waits for the ack (a chat's history, the saved-messages
// copy).
class MessageOutbox : public QObject {
    Q_OBJECT
public:
    explicit MessageOutbox(WsClient& ws);

    // Queues a "send" frame (opening the connection when needed); returns its ticket.
    quint64 send(const QString& content, const QString& receiverId, const QString& owner = {});
    int waiting() const { return int(_slots.size()); }

Q_SIGNALS:
    // The server id of a stored message. `ticket` and `owner` are those of the oldest "send" still
    // waiting for its ack on that connection (0 and empty when none was).
    void acked(const QString& messageId, quint64 ticket, const QString& owner);
    // A "send" that will get no ack: discarded before it left, refused by the server, or written
    // to a socket that closed before the ack came (the server may or may not have stored it).
    void unacknowledged(quint64 ticket, const QString& owner);

private:
    struct Slot {
        quint64 ticket = 0;
        QString owner;
        quint64 connection = 0;  // 0 while still queued
    };
    void giveUp(std::deque<Slot>::iterator it);

    WsClient& _ws;
    std::deque<Slot> _slots;  // in send() order
    quint64 _nextTicket = 1;
};

}  // namespace qel
