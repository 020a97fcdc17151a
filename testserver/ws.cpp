/*
 * Runs the live side of the server: it ties each web socket to an account, passes messages,
 * reactions, read marks and call signals between users, and tells friends who is online. accept()
 * checks the token and registers the socket, handleText() then sends each incoming frame to its
 * handler, and replies leave through send(). Two maps, from user to sockets and from socket to
 * user, describe the same connections and have to change together. A user may have several sockets
 * and counts as online while at least one is registered.
 */
#include "ws.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

namespace {

// A peer that ignores our close frame must not keep its socket for ever.
void closeSoon(QWebSocket *socket, QWebSocketProtocol::CloseCode code, const QString &reason)
{
    socket->close(code, reason);
    // The socket is also the timer's context, so the call is dropped if the socket is destroyed
    // within the two seconds.
    QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
}

// A missing key reads as undefined, which is not a string, so this rejects absent fields and wrong
// types alike.
bool isText(const QJsonValue &v) { return v.isString(); }

} // namespace

WsHub::WsHub(Store &store, const ServerOptions &options, QObject *parent)
    : QObject(parent), _store(store), _options(options)
{
}

// Times that are not set are left out of the frame, whereas the state file writes them as null.
QJsonObject WsHub::messageFrame(const QString &type, const Message &m)
{
    QJsonObject o{{"type", type}, {"id", m.id}, {"sender_id", m.senderId}, {"receiver_id", m.receiverId},
                  {"content", m.content}, {"created_at", Store::timeText(m.createdAt)}};
    if (m.editedAt)
        o.insert("edited_at", Store::timeText(*m.editedAt));
    if (m.deletedAt)
        o.insert("deleted_at", Store::timeText(*m.deletedAt));
    if (m.readAt)
        o.insert("read_at", Store::timeText(*m.readAt));
    return o;
}

void WsHub::accept(std::unique_ptr<QWebSocket> owned)
{
    // Ownership passes from the smart pointer to the Qt parent, so the hub deletes whatever
    // sockets are left when it goes.
    QWebSocket *socket = owned.release();
    socket->setParent(this);
    ++_connectionsTotal;
    // Connected before the token is checked, so refused sockets are cleaned up too; detach() does
    // nothing for them. deleteLater() is needed because the socket is still emitting this signal.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        detach(socket);
        socket->deleteLater();
    });

    const QUrl url = socket->requestUrl();
    const QString token = QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    const User *user = url.path() == QLatin1String("/ws") ? _store.userByToken(token) : nullptr;
    if (!user || user->banned) {
        // Closed from the event loop: the handshake code that handed the socket over
        // still reads from it after this returns.
        QMetaObject::invokeMethod(socket, [socket] {
            closeSoon(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unauthorized"));
        }, Qt::QueuedConnection);
        return;
    }

    const QString userId = user->id;
    // Has to be asked before the insert below, after which it would always be false. When a user
    // opens a second connection, friends hear nothing new.
    const bool firstSocket = !_socketsByUser.contains(userId);
    _socketsByUser.insert(userId, socket);
    _userBySocket.insert(socket, userId);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { handleText(socket, text); });

    // The newcomer gets a snapshot of the friends already online; later changes arrive one by one
    // as user_presence frames.
    QJsonArray online;
    for (const QString &f : _store.friendsOf(userId))
        if (isOnline(f))
            online.append(f);
    send(socket, {{"type", "online_users"}, {"user_ids", online}});
    if (firstSocket)
        sendPresence(userId, true);
}

// Takes the socket out of both maps without closing it. A second call for the same socket finds
// nothing and returns, so closeUser() can detach early and the later disconnected signal does not
// announce the user as offline again.
void WsHub::detach(QWebSocket *socket)
{
    const auto it = _userBySocket.find(socket);
    if (it == _userBySocket.end())
        return;
    const QString userId = it.value();
    _userBySocket.erase(it);
    _socketsByUser.remove(userId, socket);
    // With two sockets open, losing the first changes nothing for friends; only the last one sends
    // the offline notice.
    if (!_socketsByUser.contains(userId))
        sendPresence(userId, false);
}

void WsHub::send(QWebSocket *socket, const QJsonObject &frame)
{
    ++_framesOut[frame.value("type").toString()];
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

void WsHub::sendToUser(const QString &userId, const QJsonObject &frame)
{
    // values() returns a separate list, so the loop does not depend on the map staying unchanged.
    // For a user who is offline it is empty and the frame is simply dropped.
    const QList<QWebSocket *> sockets = _socketsByUser.values(userId);
    for (QWebSocket *s : sockets)
        send(s, frame);
}

void WsHub::sendToPair(const QString &a, const QString &b, const QJsonObject &frame)
{
    sendToUser(a, frame);
    // In a conversation with oneself both ids are equal, and the frame must arrive only once.
    if (b != a)
        sendToUser(b, frame);
}

bool WsHub::isOnline(const QString &userId) const
{
    return _socketsByUser.contains(userId);
}

void WsHub::sendPresence(const QString &userId, bool online)
{
    const QJsonObject frame{{"type", "user_presence"}, {"user_id", userId}, {"is_online", online}};
    for (const QString &f : _store.friendsOf(userId))
        sendToUser(f, frame);
}

// Two users who were not friends when they connected are missing from each other's online_users
// list. This fills the gap; if one is offline, nothing is sent about them.
void WsHub::announceFriendship(const QString &a, const QString &b)
{
    if (isOnline(a))
        sendToUser(b, {{"type", "user_presence"}, {"user_id", a}, {"is_online", true}});
    if (isOnline(b))
        sendToUser(a, {{"type", "user_presence"}, {"user_id", b}, {"is_online", true}});
}

void WsHub::closeUser(const QString &userId, const QString &reason)
{
    const QList<QWebSocket *> sockets = _socketsByUser.values(userId);
    for (QWebSocket *s : sockets) {
        // Detaching first means that frames still arriving during the close are ignored by
        // handleText(), and that friends see the user offline at once instead of after the
        // handshake.
        detach(s);
        closeSoon(s, QWebSocketProtocol::CloseCodePolicyViolated, reason);
    }
}

int WsHub::dropAll()
{
    // The list must be taken before the maps are cleared, as it is then the only record of which
    // sockets to close.
    const QList<QWebSocket *> sockets = _userBySocket.keys();
    // Everybody goes at once, so nobody is told about anybody going offline.
    _userBySocket.clear();
    _socketsByUser.clear();
    for (QWebSocket *s : sockets)
        closeSoon(s, QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("dropped"));
    // Counts sockets, not users: one user with three connections adds three.
    return int(sockets.size());
}

void WsHub::handleText(QWebSocket *socket, const QString &text)
{
    const QString userId = _userBySocket.value(socket);
    // A detached socket can still deliver text until it is really closed; it no longer has a user,
    // so its frames are dropped uncounted.
    if (userId.isEmpty())
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    // On a failed parse or a non-object, object() is empty and the type undefined, so reading it
    // before the check below does no harm.
    const QJsonValue type = doc.object().value("type");
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !type.isString()) {
        ++_framesIn[QStringLiteral("invalid")];
        return;
    }
    const QJsonObject frame = doc.object();
    const QString kind = type.toString();
    // Counted before the dispatch, so a frame of an unknown kind shows up in the counters although
    // nothing handles it.
    ++_framesIn[kind];
    if (kind == QLatin1String("send"))
        handleSend(socket, userId, frame);
    else if (kind == QLatin1String("react"))
        handleReact(userId, frame);
    else if (kind == QLatin1String("read"))
        handleRead(userId, frame);
    else if (kind == QLatin1String("call_signal"))
        handleCallSignal(socket, userId, frame);
}

// The sender is the account behind the socket, never a field of the frame. A malformed frame is
// dropped silently, while an unknown receiver is answered with an error.
void WsHub::handleSend(QWebSocket *socket, const QString &userId, const QJsonObject &frame)
{
    const QJsonValue receiver = frame.value("receiver_id");
    const QJsonValue content = frame.value("content");
    if (!isText(receiver) || !isText(content))
        return;
    if (!_store.userById(receiver.toString())) {
        send(socket, {{"type", "error"}, {"error", "user not found"}});
        return;
    }
    Message m;
    m.id = Store::newId();
    m.senderId = userId;
    m.receiverId = receiver.toString();
    m.content = content.toString();
    m.createdAt = QDateTime::currentDateTimeUtc();
    // Stored before anything is sent, so the id in the acknowledgement can already be looked up
    // for a reaction or a read mark.
    _store.addMessage(m);

    // Only the socket that sent the message gets the ack, and it gets it ahead of any new_message
    // echo.
    send(socket, {{"type", "ack"}, {"message_id", m.id}});
    const QJsonObject out = messageFrame(QStringLiteral("new_message"), m);
    QList<QWebSocket *> targets = _socketsByUser.values(m.receiverId);
    if (_options.echoToSender) {
        // A message to oneself already has these sockets among its targets; the check keeps each
        // from receiving it twice.
        for (QWebSocket *s : _socketsByUser.values(userId))
            if (!targets.contains(s))
                targets.append(s);
    }
    for (QWebSocket *s : targets)
        send(s, out);
}

// Works as a switch: the same emoji from the same user on the same message adds the reaction the
// first time and removes it the second. Outsiders to the conversation and deleted messages are
// ignored.
void WsHub::handleReact(const QString &userId, const QJsonObject &frame)
{
    const QJsonValue messageId = frame.value("message_id");
    const QJsonValue emoji = frame.value("emoji");
    // size() counts UTF-16 units, not visible characters, so an emoji joined from several parts
    // uses up more than one of the 32.
    if (!isText(messageId) || !isText(emoji) || emoji.toString().isEmpty() || emoji.toString().size() > 32)
        return;
    const Message *m = _store.messageById(messageId.toString());
    if (!m || !m->involves(userId) || m->deletedAt)
        return;
    const auto same = [&](const Reaction &r) {
        return r.messageId == m->id && r.userId == userId && r.emoji == emoji.toString();
    };
    // Removing nothing means that the reaction was not there, so it is added; otherwise the
    // removal was the whole change.
    const bool added = _store.reactions.removeIf(same) == 0;
    if (added)
        _store.reactions.append({m->id, userId, emoji.toString()});

    // The peer is named from each recipient's side: the other party of the conversation.
    const QString other = m->otherParty(userId);
    QJsonObject out{{"type", "message_reaction"}, {"message_id", m->id}, {"user_id", userId},
                    {"emoji", emoji.toString()}, {"added", added}};
    out.insert("peer_id", other);
    sendToUser(userId, out);
    if (other != userId) {
        // Overwrites the earlier value under the same key. If user 1 reacts in a chat with user 2,
        // user 1 sees peer_id 2 and user 2 sees peer_id 1.
        out.insert("peer_id", userId);
        sendToUser(other, out);
    }
}

void WsHub::handleRead(const QString &userId, const QJsonObject &frame)
{
    const QJsonValue peer = frame.value("peer_id");
    const QJsonValue ids = frame.value("message_ids");
    if (!isText(peer) || !ids.isArray())
        return;
    // Taken once, so all messages marked by this frame carry the same time that the sender is
    // told.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonArray marked;
    for (const QJsonValue &id : ids.toArray()) {
        Message *m = _store.messageById(id.toString());
        // Only messages this reader received from that peer, each once.
        if (!m || m->receiverId != userId || m->senderId != peer.toString() || m->readAt || m->deletedAt)
            continue;
        // Set inside the loop, so an id listed twice in one frame fails the readAt test the second
        // time and is reported once.
        m->readAt = now;
        marked.append(m->id);
    }
    if (marked.isEmpty())
        return;
    sendToUser(peer.toString(), {{"type", "messages_read"}, {"reader_id", userId}, {"message_ids", marked},
                                 {"read_at", Store::timeText(now)}});
}

// Relays call frames without storing them or interpreting the action, apart from an offer to
// somebody offline. The extra field may be text, null or absent; any other type drops the frame.
void WsHub::handleCallSignal(QWebSocket *socket, const QString &userId, const QJsonObject &frame)
{
    const QJsonValue peer = frame.value("peer_id");
    const QJsonValue callId = frame.value("call_id");
    const QJsonValue action = frame.value("action");
    const QJsonValue extra = frame.value("extra");
    if (!isText(peer) || !isText(callId) || !isText(action) || !(extra.isString() || extra.isNull() || extra.isUndefined()))
        return;
    if (!isOnline(peer.toString())) {
        // The caller learns at once that nobody can answer.
        if (action.toString() == QLatin1String("offer"))
            send(socket, {{"type", "call_signal"}, {"from_id", peer}, {"call_id", callId}, {"action", "reject"},
                          {"extra", "offline"}});
        return;
    }
    // The origin is replaced by the account behind the socket. extra is always present in the
    // relayed frame, as null if the caller sent none.
    sendToUser(peer.toString(), {{"type", "call_signal"}, {"from_id", userId}, {"call_id", callId},
                                 {"action", action}, {"extra", extra.isString() ? extra : QJsonValue()}});
}
