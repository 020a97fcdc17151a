#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>

namespace qel {

class WsClient;

// The direct messages of a session on their way to the server, and the pairing of the server's
// "ack" frames with them. An ack names no client message, so every "send" takes a ticket in one
// FIFO across all chats; each ack goes to the oldest frame still waiting for one on the connection
// it was sent on. `owner` names whoever waits for the ack (a chat's history, the saved-messages
// copy).
//
// A send that has no ack within the ack time-out ends as unacknowledged, never pending forever:
// still queued, it is taken out of the queue; written, its connection is renewed (an ack that came
// later could not be told from the next one's), and every send waiting on it ends with it.
class MessageOutbox : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kAckTimeout{30000};

    explicit MessageOutbox(WsClient& ws);
    void setAckTimeout(std::chrono::milliseconds timeout) { _ackTimeout = timeout; }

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
        qint64 deadline = 0;     // on _clock, ms
    };
    void giveUp(std::deque<Slot>::iterator it);
    void armTimer();
    void onAckTimeout();

    WsClient& _ws;
    std::deque<Slot> _slots;  // in send() order, so also by deadline
    quint64 _nextTicket = 1;
    std::chrono::milliseconds _ackTimeout = kAckTimeout;
    QElapsedTimer _clock;
    QTimer _timer;
};

}  // namespace qel
