#include "data/connection_state.h"

#include "net/ws_client.h"

namespace qel {

ConnectionState::ConnectionState(WsClient& ws) : _connected(ws.isConnected())
{
    connect(&ws, &WsClient::isConnectedChanged, this, [this](bool connected) {
        if (connected == _connected)
            return;
        _connected = connected;
        Q_EMIT changed(connected);
    });
}

}  // namespace qel
