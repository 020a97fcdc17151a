// The REST side of the test server. It takes the HTTP requests itself (rather than
// through QHttpServer's router) so that every answer, unknown paths included, is JSON
// with an {"error"} body, and so that answers can be held back by --delay-ms without
// blocking the event loop. WebSocket upgrades arriving on the same port go to the hub.
#pragma once

#include <optional>

#include "options.h"
#include "store.h"

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QJsonValue>
#include <QList>
#include <QStringList>

class QTcpSocket;
class WsHub;

struct Reply {
    Reply() = default;
    Reply(int status_, QJsonValue body_) : status(status_), body(std::move(body_)) {}
    // A body already written out: a large one is not taken through a JSON document.
    static Reply written(int status, QByteArray text)
    {
        Reply r(status, QJsonObject());
        r.text = std::move(text);
        return r;
    }

    int status = 200;
    QJsonValue body = QJsonObject();
    QByteArray text;  // when not empty, the body as sent
};

struct Request {
    QHttpServerRequest::Method method = QHttpServerRequest::Method::Unknown;
    QStringList segments;  // the decoded path segments
    QStringList params;    // the segments matched by ":" in the route
    QString rawQuery;
    QByteArray body;
    QString token;
    User *user = nullptr;  // the caller of an authorised route

    QString query(const QString &key) const;
    QJsonObject json() const;  // the body as a JSON object, or a 400
};

class RestServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    RestServer(Store &store, WsHub &hub, const ServerOptions &options, QObject *parent = nullptr);

Q_SIGNALS:
    // POST /__test/shutdown was answered.
    void shutdownRequested();

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    using Handler = Reply (RestServer::*)(Request &);
    enum class Access { Public, User, Admin, Test };
    struct Route {
        QHttpServerRequest::Method method;
        QStringList pattern;
        Access access;
        Handler handler;
    };

    Reply dispatch(Request &req);
    void addRoute(QHttpServerRequest::Method method, const char *path, Access access, Handler handler);

    QJsonObject userJson(const User &u, bool self = false) const;
    QJsonObject channelJson(const Channel &c, const QString &viewerId) const;
    QJsonObject channelMessageJson(const ChannelMessage &m) const;
    QString issueCode(const QString &userId, PendingCode UserCodes::*which, const QString &newEmail = {});
    User &existingUser(const QString &id);

    // Authentication and account.
    Reply health(Request &);
    Reply registerUser(Request &);
    Reply login(Request &);
    Reply verifyEmail(Request &);
    Reply resendCode(Request &);
    Reply forgotPassword(Request &);
    Reply resetPassword(Request &);
    Reply me(Request &);
    Reply setUsername(Request &);
    Reply setDisplayName(Request &);
    Reply setBio(Request &);
    Reply requestEmailChange(Request &);
    Reply confirmEmailChange(Request &);
    // Friends and users.
    Reply listFriends(Request &);
    Reply incomingRequests(Request &);
    Reply outgoingRequests(Request &);
    Reply sendFriendRequest(Request &);
    Reply respondFriendRequest(Request &);
    Reply cancelFriendRequest(Request &);
    Reply searchUsers(Request &);
    // Keys.
    Reply uploadBundle(Request &);
    Reply preKeyCount(Request &);
    Reply fetchBundle(Request &);
    Reply fetchVault(Request &);
    // Direct messages.
    Reply history(Request &);
    Reply reactions(Request &);
    Reply editMessage(Request &);
    Reply deleteMessage(Request &);
    // Channels and groups.
    Reply listChannels(Request &);
    Reply createChannel(Request &);
    Reply joinChannel(Request &);
    Reply channelMessages(Request &);
    Reply postChannelMessage(Request &);
    // Media.
    Reply uploadMedia(Request &);
    Reply downloadMedia(Request &);
    // Administration.
    Reply adminUsers(Request &);
    Reply adminDeleteUser(Request &);
    Reply adminBan(Request &);
    Reply adminBadge(Request &);
    // Test-only.
    Reply testLastCode(Request &);
    Reply testVault(Request &);
    Reply testMakeAdmin(Request &);
    Reply testDropSockets(Request &);
    Reply testShutdown(Request &);
    Reply testStats(Request &);
    Reply testExpireCode(Request &);
    Reply testChannelRole(Request &);
    Reply testFailNext(Request &);
    Reply testFlood(Request &);
    Reply testOldHistory(Request &);
    // A post of `senderId` into `c`, stored and sent to every member's sockets.
    ChannelMessage addChannelPost(const Channel &c, const QString &senderId, const QString &content);

    Store &_store;
    WsHub &_hub;
    const ServerOptions &_options;
    QList<Route> _routes;
    qint64 _requestCount = 0;
    // Requests and the bytes of their answers' bodies by method and path ("GET /messages/history"),
    // for tests and benchmarks that count what a client asked for (GET /__test/stats).
    QMap<QString, qint64> _requestsByPath;
    QMap<QString, qint64> _bytesByPath;
    // Asked for by POST /__test/fail-next: the next `times` requests to `path` (with `method`,
    // when one is given) get `status` instead of their answer, or (with only a delay) their
    // answer `delayMs` later.
    struct InjectedFailure {
        QString path;
        QByteArray method;
        int status = 0;
        int delayMs = 0;
        int times = 1;
        std::optional<QJsonValue> answer;  // replaces what the route would have answered
    };
    QList<InjectedFailure> _failures;
    bool _shutdownAfterReply = false;
};
