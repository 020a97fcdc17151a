#include "data/message_outbox.h"

#include "net/ws_client.h"

#include <algorithm>

namespace qel {

MessageOutbox::MessageOutbox(WsClient& ws) : _ws(ws)
{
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
        for (auto it = onConnection(connection); it != _slots.end(); it = onConnection(connection))
            giveUp(it);
    });
}

void MessageOutbox::giveUp(std::deque<Slot>::iterator it)
{
    const Slot slot = *it;
    _slots.erase(it);
    Q_EMIT unacknowledged(slot.ticket, slot.owner);
}

quint64 MessageOutbox::send(const QString& content, const QString& receiverId, const QString& owner)
{
    const quint64 ticket = _nextTicket++;
    _slots.push_back({ticket, owner, 0});
    _ws.sendMessage(ticket, content, receiverId);
    return ticket;
}

}  // namespace qel
