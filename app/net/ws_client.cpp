/*
 * Holds one WebSocket to the server, turns calls into JSON text frames and turns the frames that
 * arrive into signals. connect() stores a new socket in _channel with a fresh connection number;
 * once it is ready, onReady() starts the heartbeat and sends the frames that waited. A lost,
 * silent or unwritable socket goes through handleDisconnect(), which retires it and starts the
 * reconnect timer but keeps the waiting frames, whereas disconnect() discards them and does not
 * reconnect. Signals can lead straight back into these methods, so handlers compare their own
 * socket with _channel, and shared state is updated before a signal goes out.
 */
#include "net/ws_client.h"

#include "base/log_service.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QWebSocket>

namespace qel {

namespace {

const QString kWebSocketTag = QStringLiteral("WebSocket");
// A peer that never answers our close frame loses the connection after this.
constexpr int kCloseGraceMs = 2000;

// Scheme, host, the port when it is not the scheme's default, and the path; never the query.
QString describeAddress(const QUrl& url)
{
    // QUrl::host() gives an IPv6 address without its brackets, so they are put back below: "::1"
    // becomes "[::1]", which keeps a port after it readable.
    QString host = url.host(QUrl::FullyEncoded);
    if (host.contains(u':'))
        host = u'[' + host + u']';
    QString out = url.scheme() + QStringLiteral("://") + host;
    // port() is -1 when the address names none. wss on 443 is printed without the port, wss on
    // 8443 with ":8443".
    const int defaultPort = url.scheme() == QLatin1String("wss") ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort)
        out += u':' + QString::number(url.port());
    return out + url.path(QUrl::FullyEncoded);
}

// Runs a record reader of a frame of `type`; a missing key, a wrong type, a bad time or a text
// over its limit gives nothing, with a line in the log (the first few, then one in a thousand:
// a flood of bad frames does not flood the log).
template<typename F>
auto tryRead(const QString& type, F&& read) -> std::optional<decltype(read())>
{
    try {
        return read();
    } catch (const std::exception& e) {
        // Each lambda has a type of its own, so every call site gets its own instantiation and its
        // own counter. A site logs drops 1 to 20, then 1000, 2000 and so on.
        static quint64 dropped = 0;
        ++dropped;
        if (dropped <= 20 || dropped % 1000 == 0)
            Log::warn(kWebSocketTag, QStringLiteral("Dropped a \"%1\" frame (%2 so far): %3").arg(type).arg(dropped).arg(QString::fromUtf8(e.what())));
        return std::nullopt;
    }
}

// One element that is not text rejects the whole list; an empty array is accepted and gives an
// empty list.
QStringList requireStringList(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        json::fail(key, "expected a list");
    QStringList out;
    for (const QJsonValue& e : v.toArray()) {
        if (!e.isString())
            json::fail(key, "expected a list of text");
        out.append(e.toString());
    }
    return out;
}

bool requireBool(const QJsonObject& o, const QString& key)
{
    // toBool() alone would quietly read a missing or mistyped value as false, hence the check of
    // the type first.
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        json::fail(key, "expected boolean");
    return v.toBool();
}

}  // namespace

// Opens nothing yet. The reconnect timer fires once per loss, while the heartbeat repeats until it
// is stopped.
WsClient::WsClient(ServerEndpoint endpoint, QString token) : _endpoint(std::move(endpoint)), _token(std::move(token))
{
    _reconnectTimer.setSingleShot(true);
    _reconnectTimer.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] {
        // connect() clears _manualDisconnect, so without this test a late timer would undo a
        // disconnect() that was asked for.
        if (!_manualDisconnect)
            connect();
    });
    QObject::connect(&_heartbeat, &QTimer::timeout, this, &WsClient::checkHeartbeat);
}

// Timers already running keep the interval they were started with; the silence limit is read
// afresh at each heartbeat check.
void WsClient::setTiming(const WsTiming& timing)
{
    _timing = timing;
}

// Ends without any signal. The socket's handlers are cut off before abort(), which could otherwise
// call back into an object being destroyed. Sockets still closing after retire() remain children
// of this object and are deleted with it.
WsClient::~WsClient()
{
    QWebSocket* old = _channel;
    _channel = nullptr;
    if (old) {
        QObject::disconnect(old, nullptr, this, nullptr);
        old->setParent(nullptr);
        old->abort();
        delete old;
    }
}

QStringList WsClient::pendingFrames() const
{
    QStringList out;
    for (const Frame& f : _pendingFrames)
        out.append(f.text);
    return out;
}

// ---------------------------------------------------------------- connection

void WsClient::connect()
{
    // Does nothing while a socket exists, even one still in its handshake, so callers may call it
    // at any time without opening a second connection.
    if (_closed || _token.isEmpty() || _channel)
        return;
    // An explicit connect() takes back an earlier disconnect(): later losses are followed by a
    // reconnect again.
    _manualDisconnect = false;
    _reconnectTimer.stop();

    // The URL carries the token in its query, so only describeAddress() of it may go to the log.
    const QUrl url = _endpoint.ws(_token);
    Log::net(QStringLiteral("Connecting to ") + describeAddress(url));
    if (!url.isValid() || url.host().isEmpty()) {
        // With no socket to retire, this only marks the client unconnected and starts the
        // reconnect timer, so a bad address is tried again after each delay.
        handleDisconnect(nullptr);
        return;
    }

    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Qt refuses larger ones as they arrive, before buffering them, and closes the connection.
    socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    _channel = socket;
    // The number grows with each socket, so one remembered from an earlier connection cannot match
    // a later one.
    _connection = ++_lastConnection;
    // Every handler names its own socket; retire() cuts them all off when the socket is replaced.
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket] { onReady(socket); });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] { onLost(socket); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                     [this, socket](QAbstractSocket::SocketError) { onLost(socket); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, this,
                     [this, socket](const QString& text) { readFrame(socket, text); });
    // Pongs and binary messages carry nothing that is read here, but they prove the peer is alive.
    // Text frames restart the same clock in readFrame().
    const auto heard = [this, socket] {
        if (socket == _channel)
            _lastHeard.restart();
    };
    QObject::connect(socket, &QWebSocket::pong, this, heard);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, heard);
    // The socket has no time-out of its own for an upgrade nobody answers.
    QTimer::singleShot(_timing.handshakeTimeout, socket, [this, socket] {
        // The socket is the timer's context, so the timer goes with it; a socket that became ready
        // or was replaced needs no time-out.
        if (socket != _channel || _isConnected)
            return;
        Log::warn(kWebSocketTag, QStringLiteral("Connection error: no answer to the upgrade within %1 ms")
                            .arg(_timing.handshakeTimeout.count()));
        handleDisconnect(socket);
    });
    // Opened last, when all handlers are in place, so that no early failure goes unheard.
    socket->open(url);
}

// The caller names the connection it wants replaced. If that was 3 and 4 is already running,
// nothing happens, so a late complaint cannot end a healthy connection.
void WsClient::renewConnection(quint64 connection)
{
    if (_channel && connection != 0 && connection == _connection)
        handleDisconnect(_channel);
}

// Reaches only frames still in the queue; false means that none with this ticket waits there, for
// instance because it has been written. Ticket 0 marks frames nobody follows and never matches.
bool WsClient::cancelQueued(quint64 ticket)
{
    for (qsizetype i = 0; i < _pendingFrames.size(); ++i) {
        if (ticket != 0 && _pendingFrames[i].ticket == ticket) {
            _pendingFrames.removeAt(i);
            // The frame is out of the queue before the signal, and the loop ends right after it,
            // so a slot may change the queue freely.
            Q_EMIT dropped(ticket);
            return true;
        }
    }
    return false;
}

void WsClient::checkHeartbeat()
{
    // onReady() starts the timer again for the next connection.
    if (!canWrite()) {
        _heartbeat.stop();
        return;
    }
    // Silence is judged before the next ping is sent, so the limit takes effect only at a check.
    // With pings every 10 s and a limit of 25 s, a peer silent from the start is given up at the
    // third check, after 30 s.
    if (_lastHeard.elapsed() >= _timing.silenceLimit.count()) {
        Log::warn(kWebSocketTag, QStringLiteral("Nothing came over the connection for %1 ms; reconnecting").arg(_lastHeard.elapsed()));
        handleDisconnect(_channel);
        return;
    }
    _channel->ping();
}

// Everything is taken over and cleared before the first signal, so a slot that calls connect() or
// sends at once starts from a clean state and the old frames do not leave on its connection.
// stopped() comes last, and also when no socket was open.
void WsClient::disconnect()
{
    _manualDisconnect = true;
    _reconnectTimer.stop();
    _heartbeat.stop();
    const QList<Frame> discarded = std::exchange(_pendingFrames, {});
    QWebSocket* old = _channel;
    const quint64 connection = old ? _connection : 0;
    _channel = nullptr;
    _connection = 0;
    if (old)
        retire(old, true);
    setConnected(false);
    if (connection)
        Q_EMIT connectionEnded(connection);
    for (const Frame& f : discarded) {
        // Frames without a ticket are discarded silently, since nobody could tell which one was
        // meant.
        if (f.ticket)
            Q_EMIT dropped(f.ticket);
    }
    Q_EMIT stopped();
}

void WsClient::close()
{
    // Set before disconnect(), so that a slot reacting to its signals cannot connect again.
    _closed = true;
    disconnect();
}

void WsClient::onReady(QWebSocket* socket)
{
    if (socket != _channel)
        return;
    setConnected(true);
    Log::net(QStringLiteral("Connected successfully"));
    // The clock starts with the connection, so the first heartbeat check measures silence from
    // here and not from an earlier socket.
    _lastHeard.start();
    _heartbeat.start(_timing.pingInterval);
    flushQueue();
}

// The socket failed, reported a stream error or closed: whichever report comes first counts.
void WsClient::onLost(QWebSocket* socket)
{
    if (socket != _channel)
        return;
    if (!_isConnected) {
        QString text = socket->errorString();
        if (text.isEmpty())
            text = QStringLiteral("the connection closed before it was ready");
        // The error text may quote the address, and with it the token.
        Log::warn(kWebSocketTag, QStringLiteral("Connection error: ") + withoutToken(text));
    } else if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        Log::warn(kWebSocketTag, QStringLiteral("A frame or message larger than %1 bytes was refused; reconnecting").arg(kMaxMessageBytes));
    }
    handleDisconnect(socket);
}

// The one way a connection ends without being asked to. A null socket means whichever is current,
// or none. Waiting frames stay in the queue for the next connection.
void WsClient::handleDisconnect(QWebSocket* socket)
{
    // A replaced socket has been retired already; it never touches the current one.
    if (socket && socket != _channel)
        return;
    QWebSocket* old = _channel;
    const quint64 connection = old ? _connection : 0;
    _channel = nullptr;
    _connection = 0;
    if (old)
        retire(old, false);
    _heartbeat.stop();
    // Started before the signals, so that a slot calling connect() or disconnect() stops the timer
    // again instead of having it armed behind its back.
    if (!_manualDisconnect)
        _reconnectTimer.start(_timing.reconnectDelay);
    setConnected(false);
    // Also sent for a socket that never became ready, whereas isConnectedChanged comes only when
    // the state really changes.
    if (connection)
        Q_EMIT connectionEnded(connection);
}

void WsClient::retire(QWebSocket* socket, bool graceful)
{
    // Only the connections to this client are cut; without this, the closing below would come back
    // through onLost().
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the context here too: if the peer answers in time and the socket is
        // deleted, the timer never fires. A second deleteLater() does no harm.
        QTimer::singleShot(kCloseGraceMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->close();
        return;
    }
    // Not from inside the socket's own signal, which may still be running.
    QMetaObject::invokeMethod(
        socket,
        [socket] {
            socket->abort();
            socket->deleteLater();
        },
        Qt::QueuedConnection);
}

void WsClient::setConnected(bool connected)
{
    // Several paths report the same state, for instance a handshake that fails; listeners hear of
    // real changes only.
    if (_isConnected == connected)
        return;
    _isConnected = connected;
    Q_EMIT isConnectedChanged(connected);
}

QString WsClient::withoutToken(QString text) const
{
    if (_token.isEmpty())
        return text;
    // The token can appear in three forms. For "a b" these are "a b" itself, "a+b" as the
    // form-encoded query has it, and "a%20b".
    text.remove(_token);
    text.remove(QString::fromUtf8(ServerEndpoint::formEncode(_token)));
    text.remove(QString::fromUtf8(QUrl::toPercentEncoding(_token)));
    return text;
}

// ---------------------------------------------------------------- sending

void WsClient::sendMessage(quint64 ticket, const QString& content, const QString& receiverId)
{
    Frame frame;
    frame.text = JsonWriter()
                     .put(QStringLiteral("type"), QStringLiteral("send"))
                     .put(QStringLiteral("receiver_id"), receiverId)
                     .put(QStringLiteral("content"), content)
                     .toString();
    // The ticket comes back in written() or dropped(), and cancelQueued() finds the waiting frame
    // by it.
    frame.ticket = ticket;
    enqueueOrWrite(std::move(frame), true);
}

void WsClient::sendReaction(const QString& emoji, const QString& messageId, const QString& peerId)
{
    Frame frame;
    frame.text = JsonWriter()
                     .put(QStringLiteral("type"), QStringLiteral("react"))
                     .put(QStringLiteral("message_id"), messageId)
                     .put(QStringLiteral("peer_id"), peerId)
                     .put(QStringLiteral("emoji"), emoji)
                     .toString();
    // Has no ticket, so its fate is not reported, and does not open a connection: while there is
    // none, it waits for the next.
    enqueueOrWrite(std::move(frame), false);
}

void WsClient::markAsRead(const QStringList& messageIds, const QString& peerId)
{
    // If the limit were 100, 250 ids would go out as frames of 100, 100 and 50; mid() shortens the
    // last one. An empty list sends nothing.
    for (qsizetype from = 0; from < messageIds.size(); from += kReadIdsPerFrame) {
        Frame frame;
        frame.text = JsonWriter()
                         .put(QStringLiteral("type"), QStringLiteral("read"))
                         .put(QStringLiteral("peer_id"), peerId)
                         .put(QStringLiteral("message_ids"), QJsonArray::fromStringList(messageIds.mid(from, kReadIdsPerFrame)))
                         .toString();
        enqueueOrWrite(std::move(frame), false);
    }
}

void WsClient::sendCallSignal(const QString& action, const QString& callId, const QString& peerId,
                               const std::optional<QString>& extra)
{
    // Unlike the other frames, a call signal is never queued: without a connection, or when the
    // write fails, it is lost and cannot turn up late. It also goes ahead of any frames still
    // waiting.
    if (!canWrite())
        return;
    Frame frame;
    frame.text = JsonWriter()
                     .put(QStringLiteral("type"), QStringLiteral("call_signal"))
                     .put(QStringLiteral("peer_id"), peerId)
                     .put(QStringLiteral("call_id"), callId)
                     .put(QStringLiteral("action"), action)
                     .put(QStringLiteral("extra"), json::optionalValue(extra))
                     .toString();
    // Remembered before the write, which may itself end the connection; endAfterFailedWrite() then
    // sees that the socket is no longer current.
    QWebSocket* const socket = _channel;
    if (!writeFrame(frame))
        endAfterFailedWrite(socket);
}

// While frames are waiting, a new one joins the end of the queue, so nothing overtakes them.
void WsClient::enqueueOrWrite(Frame frame, bool startConnection)
{
    QWebSocket* const socket = _channel;
    const bool direct = canWrite() && _pendingFrames.isEmpty();
    if (direct && writeFrame(frame))
        return;
    // Queued before the connection is ended, so that a slot calling disconnect() in reaction finds
    // this frame in the queue and reports it dropped.
    _pendingFrames.append(std::move(frame));
    if (direct)
        endAfterFailedWrite(socket);
    // Has no effect while a socket exists. After a write that has just failed, it opens the next
    // connection at once instead of waiting for the timer.
    if (startConnection)
        connect();
}

// Needs a current socket, so callers check canWrite() first. False means the frame was not taken
// and the caller must keep or discard it; no signal is sent then. True means it must not be sent
// again, even when it was reported as dropped.
bool WsClient::writeFrame(const Frame& frame)
{
    QWebSocket* socket = _channel;
    const quint64 connection = _connection;
    // sendTextMessage() returns a count of UTF-8 bytes, not of characters: "é" is one QChar but
    // two bytes.
    const qint64 expected = frame.text.toUtf8().size();
    const bool ok = socket->sendTextMessage(frame.text) == expected;
    if (!ok || frame.ticket == 0)
        return ok;
    if (_channel == socket && _connection == connection)
        Q_EMIT written(frame.ticket, connection);
    else
        Q_EMIT dropped(frame.ticket);  // the socket went away while the frame was written
    return ok;
}

// A socket that takes no more frames (one closing while its data waits for a peer that stopped
// reading) may still count as connected for a long time: it is given up, and the frames waiting
// leave on the next connection, one reconnect delay later.
void WsClient::endAfterFailedWrite(QWebSocket* socket)
{
    if (!socket || socket != _channel)
        return;  // the failure has ended it already
    Log::warn(kWebSocketTag, QStringLiteral("A frame could not be written; reconnecting"));
    handleDisconnect(socket);
}

void WsClient::flushQueue()
{
    // canWrite() is asked again each round, because a slot of written() may have ended the
    // connection.
    while (!_pendingFrames.isEmpty() && canWrite()) {
        QWebSocket* const socket = _channel;
        // Taken out before the write, since slots run during it and may change the queue. After a
        // failure it returns to the front, which keeps the order.
        const Frame frame = _pendingFrames.takeFirst();
        if (!writeFrame(frame)) {
            _pendingFrames.prepend(frame);
            endAfterFailedWrite(socket);
            return;
        }
    }
}

// ---------------------------------------------------------------- receiving

void WsClient::readFrame(QWebSocket* socket, const QString& text)
{
    if (socket != _channel)
        return;
    // Comes before the parsing: even a frame that cannot be read shows that the connection lives.
    _lastHeard.restart();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    const QJsonObject frame = doc.object();
    const QJsonValue type = frame.value(QStringLiteral("type"));
    // A frame with no type at all goes on to be logged as "unknown", but is not dispatched.
    if (!type.isUndefined() && !type.isString())
        return;
    // The relayed voice frames of a call would flood the log.
    const bool audio = type.toString() == QLatin1String("call_signal")
                       && frame.value(QStringLiteral("action")) == QJsonValue(QStringLiteral("audio"));
    if (!audio)
        Log::net(QStringLiteral("Received event: ")
                                   + (type.isString() ? type.toString() : QStringLiteral("unknown")));
    if (type.isString())
        dispatchFrame(type.toString(), frame);
}

void WsClient::dispatchFrame(const QString& type, const QJsonObject& f)
{
    using namespace json;

    if (type == QLatin1String("new_message") || type == QLatin1String("message_edited")
        || type == QLatin1String("message_deleted")) {
        // Only the reading runs inside tryRead(); the signal follows outside, so an exception from
        // a slot is not counted as a bad frame.
        const auto message = tryRead(type, [&] { return ChatMessage::fromJson(f); });
        if (!message)
            return;
        if (type == QLatin1String("message_edited")) {
            Q_EMIT editedMessages(*message);
        } else if (type == QLatin1String("message_deleted")) {
            Q_EMIT deletedMessages(*message);
        } else {
            Q_EMIT newMessages(*message);
        }
    } else if (type == QLatin1String("ack")) {
        const auto id = tryRead(type, [&] { return requireString(f, QStringLiteral("message_id")); });
        if (!id)
            return;
        // readFrame() has let through only the current socket, so _connection is the one the ack
        // came over and can be matched with the number given in written().
        Q_EMIT acknowledged(*id, _connection);
    } else if (type == QLatin1String("error")) {
        // The server answers a "send" it refuses with an error and no ack.
        Q_EMIT refused(_connection);
    } else if (type == QLatin1String("messages_read")) {
        // The fields are read as one unit: a single bad one drops the event, and listeners never
        // get a half-filled record.
        const auto event = tryRead(type, [&] {
            MessagesReadEvent e;
            e.readerId = requireString(f, QStringLiteral("reader_id"));
            e.messageIds = requireStringList(f, QStringLiteral("message_ids"));
            e.readAt = requireTime(f, QStringLiteral("read_at"));
            return e;
        });
        if (event)
            Q_EMIT messagesRead(*event);
    } else if (type == QLatin1String("call_signal")) {
        const auto event = tryRead(type, [&] {
            CallSignalEvent e;
            e.fromId = requireString(f, QStringLiteral("from_id"));
            e.callId = requireString(f, QStringLiteral("call_id"));
            e.action = requireString(f, QStringLiteral("action"));
            e.extra = optString(f, QStringLiteral("extra"));
            return e;
        });
        if (event)
            Q_EMIT callSignals(*event);
    } else if (type == QLatin1String("new_channel_message")) {
        const auto message = tryRead(type, [&] { return ChannelMessage::fromJson(f); });
        if (message)
            Q_EMIT channelMessages(*message);
    } else if (type == QLatin1String("message_reaction")) {
        const auto event = tryRead(type, [&] {
            MessageReactionEvent e;
            e.messageId = requireString(f, QStringLiteral("message_id"));
            e.userId = requireString(f, QStringLiteral("user_id"));
            e.peerId = requireString(f, QStringLiteral("peer_id"));
            e.emoji = requireString(f, QStringLiteral("emoji"));
            e.added = requireBool(f, QStringLiteral("added"));
            return e;
        });
        if (event)
            Q_EMIT messageReactions(*event);
    } else if (type == QLatin1String("online_users")) {
        const QJsonValue ids = f.value(QStringLiteral("user_ids"));
        QSet<QString> online;
        // A missing or null list counts as nobody online and sends an empty set. A value of
        // another kind is ignored, which leaves listeners with what they knew.
        if (ids.isArray()) {
            for (const QJsonValue& id : ids.toArray())
                online.insert(jsonTextForm(id));
        } else if (!ids.isUndefined() && !ids.isNull()) {
            return;
        }
        Q_EMIT onlineUsers(online);
    } else if (type == QLatin1String("user_presence")) {
        // False is the default handed over for a missing flag. The id goes through jsonTextForm()
        // as in online_users, so both events name a user in the same way.
        const auto isOnline = tryRead(type, [&] { return optBool(f, QStringLiteral("is_online"), false); });
        const QJsonValue id = f.value(QStringLiteral("user_id"));
        if (!isOnline || id.isUndefined() || id.isNull())
            return;
        Q_EMIT userPresence(jsonTextForm(id), *isOnline);
    }
}

}  // namespace qel
