#pragma once

#include "models/iso_time.h"
#include "models/records.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <optional>

class QWebSocket;

namespace qel {

// Event records built from the server's frames.
struct MessagesReadEvent {
    QString readerId;
    QStringList messageIds;
    IsoTime readAt;

    bool operator==(const MessagesReadEvent&) const = default;
};

struct CallSignalEvent {
    QString fromId;
    QString callId;
    QString action;
    std::optional<QString> extra;  // JSON text read by the call service

    bool operator==(const CallSignalEvent&) const = default;
};

struct MessageReactionEvent {
    QString messageId;
    QString userId;
    QString peerId;
    QString emoji;
    bool added = false;

    bool operator==(const MessageReactionEvent&) const = default;
};

// The real-time channel to the server: one WebSocket per process, opened with the session token.
// Server events come out as signals in arrival order; frames that cannot be sent yet wait in one
// FIFO (call signals excepted) and leave in order once the socket is ready. The socket reconnects
// every 3 seconds until disconnect().
//
// Only the current socket ever acts: every handler is tied to its own socket, and a socket that is
// given up is detached at once, closed and deleted, so a late report of an old socket can neither
// deliver events nor clear the state of the new one.
//
// "ack" frames name no client message, so every "send" takes a ticket in one FIFO; each ack goes to
// the oldest frame still waiting for one on the socket it was sent on.
class WsService : public QObject {
    Q_OBJECT
public:
    static constexpr int kReconnectDelayMs = 3000;

    using IncomingMessageNotifier = std::function<QCoro::Task<>(QString senderId, QString title)>;

    static WsService& instance();

    void connect();
    // Manual close: no reconnect; frames still waiting are discarded.
    void disconnect();

    // A "send" frame; queued (and a connection started) when the socket is not ready. `owner` names
    // whoever waits for the ack (a chat screen, the saved-messages copy). Returns the frame's ticket.
    quint64 send(const QString& content, const QString& receiverId, const QString& owner = {});
    // "react" and "read" frames wait for a connection that something else starts.
    void sendReaction(const QString& emoji, const QString& messageId, const QString& peerId);
    void markAsRead(const QStringList& messageIds, const QString& peerId);
    // Sent only while connected; otherwise dropped.
    void sendCallSignal(const QString& action, const QString& callId, const QString& peerId,
                        const std::optional<QString>& extra = std::nullopt);

    bool isConnected() const { return _isConnected; }
    QSet<QString> onlineUserIds() const { return _onlineUserIds; }
    // The encoded frames waiting for a connection, oldest first.
    QStringList pendingFrames() const;

    // Where an incoming message from somebody else is announced (the notification service).
    // Without one nothing is shown.
    static void setIncomingMessageNotifier(IncomingMessageNotifier notifier);

Q_SIGNALS:
    void newMessages(const qel::ChatMessage& message);
    void editedMessages(const qel::ChatMessage& message);
    void deletedMessages(const qel::ChatMessage& message);
    // The server id of a stored message. `ticket` and `owner` are those of the oldest "send" still
    // waiting for its ack (0 and empty when none was); a listener that takes only the id is fine.
    void acks(const QString& messageId, quint64 ticket, const QString& owner);
    void messagesRead(const qel::MessagesReadEvent& event);
    void callSignals(const qel::CallSignalEvent& event);
    void channelMessages(const qel::ChannelMessage& message);
    void messageReactions(const qel::MessageReactionEvent& event);

    void isConnectedChanged(bool connected);
    // Emitted on every store, also when the new set equals the old one.
    void onlineUserIdsChanged(const QSet<QString>& ids);

    // A "send" that will get no ack: discarded by disconnect() before it left, refused by the
    // server, or written to a socket that closed before the ack came (the server may or may not
    // have stored it).
    void unacknowledged(quint64 ticket, const QString& owner);

private:
    WsService();

    struct Frame {
        QString text;
        quint64 ticket = 0;  // "send" frames only
    };
    struct AckSlot {
        quint64 ticket = 0;
        QString owner;
        quint64 socketGeneration = 0;  // 0 while still queued
    };

    bool _ready() const { return _channel && _isConnected; }
    void _enqueueOrWrite(Frame frame, bool startConnection);
    bool _write(const Frame& frame);
    void _flushQueue();
    void _onReady(QWebSocket* socket);
    void _onLost(QWebSocket* socket);
    void _handleDisconnect(QWebSocket* socket);
    void _readFrame(QWebSocket* socket, const QString& text);
    void _dispatch(const QString& type, const QJsonObject& frame);
    void _retire(QWebSocket* socket, bool graceful);
    // The slots of frames sent on that socket, and with `includeQueued` those not sent yet.
    QList<AckSlot> _takeSlots(quint64 socketGeneration, bool includeQueued);
    void _emitUnacknowledged(const QList<AckSlot>& slots);
    void _setConnected(bool connected);
    void _setOnline(QSet<QString> ids);
    QString _withoutToken(QString text) const;
    QCoro::Task<> _notifyNewMessage(ChatMessage message);

    QWebSocket* _channel = nullptr;
    QTimer _reconnectTimer;
    bool _manualDisconnect = false;
    bool _isConnected = false;
    QSet<QString> _onlineUserIds;
    QList<Frame> _pendingFrames;

    quint64 _socketGeneration = 0;   // of `_channel`
    quint64 _lastGeneration = 0;
    QString _channelToken;           // the token in the open socket's address
    quint64 _nextTicket = 1;
    std::deque<AckSlot> _ackSlots;   // in send() order
};

}  // namespace qel
