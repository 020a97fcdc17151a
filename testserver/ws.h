// The real-time side of the test server: the sockets of signed-in users, presence, and
// the frames of direct messages, reactions, read receipts and call signalling.
#pragma once

#include "options.h"
#include "store.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QObject>

#include <memory>

class QWebSocket;

class WsHub : public QObject {
    Q_OBJECT
public:
    WsHub(Store &store, const ServerOptions &options, QObject *parent = nullptr);

    // Takes over a socket that has completed the upgrade; refuses it unless it asked for
    // "/ws" with a known token.
    void accept(std::unique_ptr<QWebSocket> socket);

    void sendToUser(const QString &userId, const QJsonObject &frame);
    // Sends to every socket of both parties of a conversation (once for the self-chat).
    void sendToPair(const QString &a, const QString &b, const QJsonObject &frame);
    bool isOnline(const QString &userId) const;
    // Closes every socket of the user at once (ban, deleted account).
    void closeUser(const QString &userId, const QString &reason);
    // Closes every socket (reconnection tests). Returns how many were closed.
    int dropAll();
    // Tells both new friends about each other's presence.
    void announceFriendship(const QString &a, const QString &b);

    static QJsonObject messageFrame(const QString &type, const Message &m);

    int socketCount() const { return int(_userBySocket.size()); }
    int connectionsTotal() const { return _connectionsTotal; }
    const QMap<QString, int> &framesIn() const { return _framesIn; }
    const QMap<QString, int> &framesOut() const { return _framesOut; }

private:
    void handleText(QWebSocket *socket, const QString &text);
    void handleSend(QWebSocket *socket, const QString &userId, const QJsonObject &frame);
    void handleReact(const QString &userId, const QJsonObject &frame);
    void handleRead(const QString &userId, const QJsonObject &frame);
    void handleCallSignal(QWebSocket *socket, const QString &userId, const QJsonObject &frame);
    void send(QWebSocket *socket, const QJsonObject &frame);
    void sendPresence(const QString &userId, bool online);
    // Forgets a socket; the user goes offline with its last socket.
    void detach(QWebSocket *socket);

    Store &_store;
    const ServerOptions &_options;
    QMultiHash<QString, QWebSocket *> _socketsByUser;
    QHash<QWebSocket *, QString> _userBySocket;
    int _connectionsTotal = 0;
    QMap<QString, int> _framesIn;
    QMap<QString, int> _framesOut;
};
