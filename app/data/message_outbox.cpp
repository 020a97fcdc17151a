/*
 * Pairs acks, which carry no ticket, with waiting sends by connection and order. send() appends a
 * slot with connection 0, the socket's written signal fills in the connection, and an ack removes
 * the first slot on its connection. A drop, a refusal, a connection's end or a time-out ends slots
 * through giveUp(). One single-shot timer serves the whole queue, following the front slot's
 * deadline.
 */
#include "data/message_outbox.h"

#include "base/log_service.h"
#include "net/ws_client.h"

#include <QSet>

#include <algorithm>

namespace qel {

MessageOutbox::MessageOutbox(WsClient& ws) : _ws(ws)
{
    _clock.start();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &MessageOutbox::onAckTimeout);
    const auto onConnection = [this](quint64 connection) {
        return std::find_if(_slots.begin(), _slots.end(), [connection](const Slot& s) { return s.connection == connection; });
    };
    connect(&ws, &WsClient::written, this, [this](quint64 ticket, quint64 connection) {
        const auto it = std::find_if(_slots.begin(), _slots.end(), [ticket](const Slot& s) { return s.ticket == ticket; });
        if (it != _slots.end())
            it->connection = connection;
    });
    connect(&ws, &WsClient::dropped, this, [this](quint64 ticket) {
        const auto it = std::find_if(_slots.begin(), _slots.end(), [ticket](const Slot& s) { return s.ticket == ticket; });
        if (it != _slots.end())
            giveUp(it);
    });
    connect(&ws, &WsClient::acknowledged, this, [this, onConnection](const QString& messageId, quint64 connection) {
        // Stays at ticket 0 with an empty owner when no send waits on that connection; the ack is
        // still reported.
        Slot slot;
        const auto it = onConnection(connection);
        if (it != _slots.end()) {
            slot = *it;
            _slots.erase(it);
        }
        Q_EMIT acked(messageId, slot.ticket, slot.owner);
    });
    // The server answers a "send" it refuses with an error and no ack: that frame's slot goes, or
    // the next ack would land on it.
    connect(&ws, &WsClient::refused, this, [this, onConnection](quint64 connection) {
        const auto it = onConnection(connection);
        if (it != _slots.end())
            giveUp(it);
    });
    connect(&ws, &WsClient::connectionEnded, this, [this, onConnection](quint64 connection) {
        // The search starts afresh each time, because giveUp() erases the slot and its receivers
        // may change the queue.
        for (auto it = onConnection(connection); it != _slots.end(); it = onConnection(connection))
            giveUp(it);
    });
}

void MessageOutbox::giveUp(std::deque<Slot>::iterator it)
{
    // Copied and erased before the signal: a receiver may call send(), which would invalidate the
    // iterator.
    const Slot slot = *it;
    _slots.erase(it);
    Q_EMIT unacknowledged(slot.ticket, slot.owner);
}

void MessageOutbox::armTimer()
{
    if (_slots.empty()) {
        _timer.stop();
        return;
    }
    // A deadline of 35000 at clock 35200 would give -200; the floor of 0 makes the timer fire at
    // once.
    _timer.start(std::chrono::milliseconds(std::max<qint64>(0, _slots.front().deadline - _clock.elapsed())));
}

void MessageOutbox::onAckTimeout()
{
    const qint64 now = _clock.elapsed();
    // Due slots are gathered first, since the steps below change _slots. The set renews a
    // connection once however many of its sends are due.
    QSet<quint64> renew;
    QList<quint64> queued;
    for (const Slot& s : _slots) {
        if (s.deadline > now)
            break;
        if (s.connection)
            renew.insert(s.connection);
        else
            queued.append(s.ticket);
    }
    for (quint64 ticket : std::as_const(queued)) {
        // When the socket did not cancel the frame, the slot is ended here. It is looked up again
        // by ticket, as it may have gone meanwhile.
        if (!_ws.cancelQueued(ticket)) {
            const auto it = std::find_if(_slots.begin(), _slots.end(), [ticket](const Slot& s) { return s.ticket == ticket; });
            if (it != _slots.end())
                giveUp(it);
        }
    }
    for (quint64 connection : std::as_const(renew)) {
        Log::warn(QStringLiteral("WebSocket"),
                  QStringLiteral("No ack within %1 ms; the connection is renewed").arg(_ackTimeout.count()));
        _ws.renewConnection(connection);
        // A connection that had ended already leaves its slots behind: they end here.
        for (auto it = std::find_if(_slots.begin(), _slots.end(), [connection](const Slot& s) { return s.connection == connection; });
             it != _slots.end();
             it = std::find_if(_slots.begin(), _slots.end(), [connection](const Slot& s) { return s.connection == connection; }))
            giveUp(it);
    }
    armTimer();
}

quint64 MessageOutbox::send(const QString& content, const QString& receiverId, const QString& owner)
{
    const quint64 ticket = _nextTicket++;
    // The slot must exist before the socket gets the frame, so that a signal raised during
    // sendMessage() finds its ticket.
    _slots.push_back({ticket, owner, 0, _clock.elapsed() + _ackTimeout.count()});
    // A running timer was set for an older slot. If that one is acked first, the timer still
    // fires, finds nothing due and is armed for the new front.
    if (!_timer.isActive())
        armTimer();
    _ws.sendMessage(ticket, content, receiverId);
    return ticket;
}

}  // namespace qel
