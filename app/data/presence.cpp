/*
 * Keeps one set of online ids fed by three socket signals, each of which ends in set(), where the
 * new set is stored before it is announced.
 */
#include "data/presence.h"

#include "net/ws_client.h"

namespace qel {

Presence::Presence(WsClient& ws)
{
    connect(&ws, &WsClient::onlineUsers, this, [this](const QSet<QString>& ids) { set(ids); });
    connect(&ws, &WsClient::userPresence, this, [this](const QString& id, bool online) {
        QSet<QString> next = _online;
        if (online)
            next.insert(id);
        else
            next.remove(id);
        set(std::move(next));
    });
    // Reports stop while disconnected, so the old ids would go stale; the next full list fills the
    // set again.
    connect(&ws, &WsClient::isConnectedChanged, this, [this](bool connected) {
        if (!connected)
            set({});
    });
}

void Presence::set(QSet<QString> online)
{
    _online = std::move(online);
    Q_EMIT changed(_online);
}

}  // namespace qel
