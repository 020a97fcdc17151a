#pragma once

#include "models/records.h"
#include "models/socket_events.h"
#include "net/server_endpoint.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <optional>

class QWebSocket;

namespace qel {

// How long the client waits for what, and how often it makes sure the connection still answers.
struct WsTiming {
    std::chrono::milliseconds reconnectDelay{3000};
    // An upgrade that gets no answer in this time is given up (and tried again).
    std::chrono::milliseconds handshakeTimeout{10000};
    // A ping goes out this often; a connection from which nothing (no frame, no pong) came for
    // the silence limit is taken as lost.
    std::chrono::milliseconds pingInterval{15000};
    std::chrono::milliseconds silenceLimit{45000};
};

// The real-time channel of one session: one WebSocket opened with the session's token. Server
// events come out as signals in arrival order; frames that cannot be sent yet wait in one FIFO
// (call signals excepted) and leave in order once the socket is ready. A write that fails ends
// the connection, so what waits behind it leaves on the next one. The socket reconnects every
// 3 seconds until disconnect(). An upgrade that is not answered in time and a connection that
// falls silent (no frame, no answer to its pings) count as lost. A frame or message larger than
// kMaxMessageBytes is refused: the connection closes and a new one follows.
//
// Only the current socket ever acts: every handler is tied to its own socket, and a socket that is
// given up is detached at once, closed and deleted, so a late report of an old socket can neither
// deliver events nor clear the state of the new one. Each socket has a connection number; the
// client reports on which one every "send" frame left and every "ack" came, so that the outbox
// above can pair them.
class WsClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kReconnectDelayMs = 3000;
    // Far above any frame the server sends (a message carries at most its envelope, about 4 MiB
    // for the longest text) and far below what would strain memory.
    static constexpr qint64 kMaxMessageBytes = 8 * 1024 * 1024;

    WsClient(ServerEndpoint endpoint, QString token);
    ~WsClient() override;

    void connect();
    // Manual close: no reconnect; frames still waiting are discarded.
    void disconnect();
    // For good: the same, and nothing opens a socket again (the session has ended).
    void close();
    void setTiming(const WsTiming& timing);
    const WsTiming& timing() const { return _timing; }
    // Ends `connection` at once when it is the current one: the acks of its frames can no longer
    // be told apart. A new connection follows after the reconnect delay.
    void renewConnection(quint64 connection);
    // Takes a "send" frame that still waits for a connection out of the queue (reported as
    // dropped()); false when it is not waiting any more.
    bool cancelQueued(quint64 ticket);

    // A "send" frame under the caller's ticket; queued (and a connection started) when the socket
    // is not ready. Its fate is reported as written() or dropped().
    void sendMessage(quint64 ticket, const QString& content, const QString& receiverId);
    // "react" and "read" frames wait for a connection that something else starts. Read marks go
    // kReadIdsPerFrame to a frame, so that what the server passes on to the peer stays far below
    // the size a client takes (a first open of a long unread chat marks thousands at once).
    static constexpr int kReadIdsPerFrame = 1000;
    void sendReaction(const QString& emoji, const QString& messageId, const QString& peerId);
    void markAsRead(const QStringList& messageIds, const QString& peerId);
    // Sent only while connected; otherwise dropped.
    void sendCallSignal(const QString& action, const QString& callId, const QString& peerId,
                        const std::optional<QString>& extra = std::nullopt);

    bool isConnected() const { return _isConnected; }
    // The number of the connection that is up, 0 while none is: an answer asked for under one
    // number misses no event as long as the same number is still up.
    quint64 liveConnection() const { return _isConnected ? _connection : 0; }
    // A socket is open or opening, or the next attempt is due: connect() was called and
    // disconnect() was not.
    bool isActive() const { return _channel || _reconnectTimer.isActive(); }
    // The encoded frames waiting for a connection, oldest first.
    QStringList pendingFrames() const;

Q_SIGNALS:
    void newMessages(const qel::ChatMessage& message);
    void editedMessages(const qel::ChatMessage& message);
    void deletedMessages(const qel::ChatMessage& message);
    void messagesRead(const qel::MessagesReadEvent& event);
    void callSignals(const qel::CallSignalEvent& event);
    void channelMessages(const qel::ChannelMessage& message);
    void messageReactions(const qel::MessageReactionEvent& event);
    // "online_users": the whole set; "user_presence": one user.
    void onlineUsers(const QSet<QString>& ids);
    void userPresence(const QString& userId, bool online);

    void isConnectedChanged(bool connected);

    // The transport facts the outbox pairs: a "send" frame left on a connection, or will never
    // leave (discarded by disconnect(), or written while its socket went away); an "ack" or an
    // "error" frame came on a connection; a connection ended.
    void written(quint64 ticket, quint64 connection);
    void dropped(quint64 ticket);
    void acknowledged(const QString& messageId, quint64 connection);
    void refused(quint64 connection);
    void connectionEnded(quint64 connection);
    // disconnect() or close(): no connection follows until connect().
    void stopped();

private:
    struct Frame {
        QString text;
        quint64 ticket = 0;  // "send" frames only
    };

    bool canWrite() const { return _channel && _isConnected; }
    void enqueueOrWrite(Frame frame, bool startConnection);
    bool writeFrame(const Frame& frame);
    void endAfterFailedWrite(QWebSocket* socket);
    void flushQueue();
    void onReady(QWebSocket* socket);
    void onLost(QWebSocket* socket);
    void handleDisconnect(QWebSocket* socket);
    void readFrame(QWebSocket* socket, const QString& text);
    void dispatchFrame(const QString& type, const QJsonObject& frame);
    void retire(QWebSocket* socket, bool graceful);
    void setConnected(bool connected);
    void checkHeartbeat();
    QString withoutToken(QString text) const;

    ServerEndpoint _endpoint;
    QString _token;
    QWebSocket* _channel = nullptr;
    QTimer _reconnectTimer;
    WsTiming _timing;
    QTimer _heartbeat;
    QElapsedTimer _lastHeard;  // since the last frame or pong of the current connection
    bool _manualDisconnect = false;
    bool _closed = false;
    bool _isConnected = false;
    QList<Frame> _pendingFrames;
    quint64 _connection = 0;  // of `_channel`
    quint64 _lastConnection = 0;
};

}  // namespace qel
