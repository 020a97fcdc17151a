#pragma once

#include <QObject>

namespace qel {

class WsClient;

// Whether the session's real-time channel is open; `changed` on every change.
class ConnectionState : public QObject {
    Q_OBJECT
public:
    explicit ConnectionState(WsClient& ws);

    bool isConnected() const { return _connected; }

Q_SIGNALS:
    void changed(bool connected);

private:
    bool _connected = false;
};

}  // namespace qel
