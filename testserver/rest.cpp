/*
 * Answers the messenger's REST calls from the shared Store. The constructor fills a route table;
 * handleRequest turns each HTTP request into a Request, gets a Reply from a queued injected
 * failure or from dispatch, and writes it at once or after a delay. dispatch finds the route,
 * checks token and identifiers, and then calls the handler, so handlers of user and admin routes
 * can rely on req.user. Errors leave a handler as an HttpError thrown by fail(), which
 * handleRequest turns into a JSON body. News for connected clients goes out through the WsHub.
 */
#include "rest.h"

#include "ws.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cmath>
#include <cstdio>

using Method = QHttpServerRequest::Method;

namespace {

constexpr int kCodeMinutes = 10;
// Counts Base64 characters, not decoded bytes: 67,108,864 characters hold at most 50,331,648
// bytes, that is 48 MiB of media.
constexpr qsizetype kMaxMediaText = 64 * 1024 * 1024;

// Every failure ends up as {"error": message} (plus optional members) with a status.
struct HttpError {
    int status;
    QString message;
    // Merged into the error body beside "error"; login uses it to pass on the user_id of an
    // unverified account.
    QJsonObject extra = {};
};

// Because it never returns, callers may use a pointer right after the check that guards it, and
// dispatch can end without a return. The exception is caught in handleRequest, so call this only
// from code that runs inside its try block.
[[noreturn]] void fail(int status, const QString &message, const QJsonObject &extra = {})
{
    throw HttpError{status, message, extra};
}

// Reads a required string. An absent key gives an undefined value, which is no string either, so
// absence and a wrong type both end in 400. An empty string passes; callers that need content
// check for it themselves.
QString text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        fail(400, QStringLiteral("missing or invalid field: %1").arg(QLatin1String(key)));
    return v.toString();
}

// Treats null and an absent key alike. A caller to whom the difference matters has to ask
// contains() first, as adminBadge does.
std::optional<QString> optionalText(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isNull() || v.isUndefined())
        return std::nullopt;
    if (!v.isString())
        fail(400, QStringLiteral("missing or invalid field: %1").arg(QLatin1String(key)));
    return v.toString();
}

// The fallback replaces only a missing or null value; 1 or "true" is still refused with 400.
// Without a fallback the field is required.
bool flag(const QJsonObject &o, const char *key, std::optional<bool> fallback = std::nullopt)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if ((v.isNull() || v.isUndefined()) && fallback)
        return *fallback;
    if (!v.isBool())
        fail(400, QStringLiteral("missing or invalid field: %1").arg(QLatin1String(key)));
    return v.toBool();
}

// JSON numbers are read as doubles here, so 5.0 counts as an integer and 5.5 does not. The bound
// is 2^53, below which a double holds every whole number exactly; key ids can therefore be
// compared without rounding.
bool isInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0;
}

// Identifiers from paths and bodies are only ever map keys, but anything that looks
// like a path trick is refused outright.
QString checkedId(const QString &id)
{
    // An escaped slash reaches this check, because handleRequest splits the path before decoding
    // it: "a%2Fb" arrives as the one segment "a/b" and is refused here. Control characters are
    // refused as well.
    if (id.isEmpty() || id.size() > 128 || id.contains(u'/') || id.contains(u'\\') || id.contains(QLatin1String(".."))
        || std::any_of(id.cbegin(), id.cend(), [](QChar c) { return c.unicode() < 0x20; }))
        fail(400, QStringLiteral("invalid id"));
    return id;
}

bool validEmail(const QString &email)
{
    // A plausibility test only: exactly one "@", no white space, and a dot with text on both sides
    // somewhere after the "@". The expression is static, so it is compiled once.
    static const QRegularExpression re(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    return email.size() <= 254 && re.match(email).hasMatch();
}

// Statuses without a phrase of their own, such as an injected 503, get the placeholder "Status";
// clients go by the number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    default: return "Status";
    }
}

// Content-Length has to be the size in bytes of the encoded body, since it tells the client where
// this answer ends on a connection that stays open. Writing the body separately avoids joining a
// large media answer to the header first.
void writeResponse(QTcpSocket *socket, int status, const QByteArray &body)
{
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status)
                  + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                  + "\r\n\r\n");
    socket->write(body);
}

// True for requests under /__test, which are left out of the per-path counters and of the
// configured delay. value(0) gives an empty string when there are no segments.
bool testPathOf(const Request &req)
{
    return req.segments.value(0) == QLatin1String("__test");
}

// These spellings are compared with InjectedFailure::method and start the keys of the per-path
// counters, so testFailNext has to store methods in the same upper case.
QByteArray methodName(Method m)
{
    switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Put: return "PUT";
    default: return "OTHER";
    }
}

} // namespace

// ---- request -----------------------------------------------------------------------

QString Request::query(const QString &key) const
{
    // Form encoding: "+" stands for a space, which QUrlQuery would keep as "+".
    for (const QString &pair : rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        // Without "=" the index is -1: left(-1) then gives the whole pair as the name, and the
        // value is an empty string, the same result as for an absent key. When a name occurs
        // twice, the first one wins.
        const qsizetype eq = pair.indexOf(u'=');
        // "+" is replaced before percent-decoding, so an escaped plus survives: "a+b%2Bc" becomes
        // "a b+c".
        const QString name = QUrl::fromPercentEncoding(pair.left(eq).toUtf8().replace('+', ' '));
        if (name == key)
            return eq < 0 ? QString() : QUrl::fromPercentEncoding(pair.mid(eq + 1).toUtf8().replace('+', ' '));
    }
    return QString();
}

// An empty body, malformed JSON and a top-level array or plain value all give 400, so handlers
// deal with an object and nothing else.
QJsonObject Request::json() const
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        fail(400, QStringLiteral("invalid JSON body"));
    return doc.object();
}

// ---- server ------------------------------------------------------------------------

RestServer::RestServer(Store &store, WsHub &hub, const ServerOptions &options, QObject *parent)
    : QAbstractHttpServer(parent), _store(store), _hub(hub), _options(options)
{
    // One signal may stand for several waiting connections, hence the loop until none is pending.
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, [this] {
        while (hasPendingWebSocketConnections())
            _hub.accept(nextPendingWebSocketConnection());
    });

    // dispatch tries the routes in this order and takes the first whose path and method both fit.
    // ":" matches any one segment and passes it on in req.params, so a literal path has to stand
    // before a ":" pattern of the same method and length.
    const auto P = Access::Public, U = Access::User, A = Access::Admin, T = Access::Test;
    addRoute(Method::Get, "/health", P, &RestServer::health);
    addRoute(Method::Post, "/auth/register", P, &RestServer::registerUser);
    addRoute(Method::Post, "/auth/login", P, &RestServer::login);
    addRoute(Method::Post, "/auth/verify-email", P, &RestServer::verifyEmail);
    addRoute(Method::Post, "/auth/resend-code", P, &RestServer::resendCode);
    addRoute(Method::Post, "/auth/forgot-password", P, &RestServer::forgotPassword);
    addRoute(Method::Post, "/auth/reset-password", P, &RestServer::resetPassword);
    addRoute(Method::Get, "/me", U, &RestServer::me);
    addRoute(Method::Patch, "/me/username", U, &RestServer::setUsername);
    addRoute(Method::Patch, "/me/display-name", U, &RestServer::setDisplayName);
    addRoute(Method::Patch, "/me/bio", U, &RestServer::setBio);
    addRoute(Method::Post, "/me/email/request-change", U, &RestServer::requestEmailChange);
    addRoute(Method::Post, "/me/email/confirm-change", U, &RestServer::confirmEmailChange);
    addRoute(Method::Get, "/friends", U, &RestServer::listFriends);
    addRoute(Method::Get, "/friends/requests", U, &RestServer::incomingRequests);
    addRoute(Method::Get, "/friends/requests/outgoing", U, &RestServer::outgoingRequests);
    addRoute(Method::Delete, "/friends/requests/:", U, &RestServer::cancelFriendRequest);
    addRoute(Method::Post, "/friends/request", U, &RestServer::sendFriendRequest);
    addRoute(Method::Post, "/friends/respond", U, &RestServer::respondFriendRequest);
    addRoute(Method::Get, "/users/search", U, &RestServer::searchUsers);
    addRoute(Method::Post, "/keys/bundle", U, &RestServer::uploadBundle);
    addRoute(Method::Get, "/keys/count", U, &RestServer::preKeyCount);
    addRoute(Method::Get, "/keys/bundle/:", U, &RestServer::fetchBundle);
    addRoute(Method::Get, "/keys/vault", U, &RestServer::fetchVault);
    addRoute(Method::Get, "/messages/history", U, &RestServer::history);
    addRoute(Method::Get, "/messages/reactions", U, &RestServer::reactions);
    addRoute(Method::Patch, "/messages/:", U, &RestServer::editMessage);
    addRoute(Method::Delete, "/messages/:", U, &RestServer::deleteMessage);
    addRoute(Method::Get, "/channels", U, &RestServer::listChannels);
    addRoute(Method::Post, "/channels", U, &RestServer::createChannel);
    addRoute(Method::Post, "/channels/join", U, &RestServer::joinChannel);
    addRoute(Method::Get, "/channels/:/messages", U, &RestServer::channelMessages);
    addRoute(Method::Post, "/channels/:/messages", U, &RestServer::postChannelMessage);
    addRoute(Method::Post, "/media", U, &RestServer::uploadMedia);
    addRoute(Method::Get, "/media/:", U, &RestServer::downloadMedia);
    addRoute(Method::Get, "/admin/users", A, &RestServer::adminUsers);
    addRoute(Method::Delete, "/admin/users/:", A, &RestServer::adminDeleteUser);
    addRoute(Method::Post, "/admin/ban/:", A, &RestServer::adminBan);
    addRoute(Method::Patch, "/admin/badge/:", A, &RestServer::adminBadge);
    // Without the option these routes do not exist at all, and their paths answer 404 like any
    // unknown path.
    if (_options.testEndpoints) {
        addRoute(Method::Get, "/__test/last-code", T, &RestServer::testLastCode);
        addRoute(Method::Post, "/__test/vault", T, &RestServer::testVault);
        addRoute(Method::Post, "/__test/make-admin", T, &RestServer::testMakeAdmin);
        addRoute(Method::Post, "/__test/drop-sockets", T, &RestServer::testDropSockets);
        addRoute(Method::Post, "/__test/shutdown", T, &RestServer::testShutdown);
        addRoute(Method::Get, "/__test/stats", T, &RestServer::testStats);
        addRoute(Method::Post, "/__test/expire-code", T, &RestServer::testExpireCode);
        addRoute(Method::Post, "/__test/channel-role", T, &RestServer::testChannelRole);
        addRoute(Method::Post, "/__test/fail-next", T, &RestServer::testFailNext);
        addRoute(Method::Post, "/__test/flood", T, &RestServer::testFlood);
        addRoute(Method::Post, "/__test/old-history", T, &RestServer::testOldHistory);
    }
}

void RestServer::addRoute(Method method, const char *path, Access access, Handler handler)
{
    // The pattern is split into segments once here, so that dispatch can compare it with
    // req.segments one by one.
    _routes.append({method, QString::fromLatin1(path).split(u'/', Qt::SkipEmptyParts), access, handler});
}

// Returning true tells the base class that the request is taken care of, so unknown paths are
// answered through dispatch and not through missingHandler.
bool RestServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // The base class hands WebSocket upgrades to the hub after this call; answering
    // them here would put an HTTP reply in front of the handshake.
    for (const auto &header : request.headers())
        if (header.first.compare("upgrade", Qt::CaseInsensitive) == 0
            && header.second.trimmed().compare("websocket", Qt::CaseInsensitive) == 0)
            return true;
    // Counted after the upgrade test, so WebSocket handshakes are not included. Requests to the
    // test endpoints are, unlike in the per-path counters below.
    ++_requestCount;
    Request req;
    req.method = request.method();
    const QUrl url = request.url();
    // Split the encoded path so that an escaped "/" stays inside its segment.
    const QStringList encoded = url.path(QUrl::FullyEncoded).split(u'/');
    // The path starts with "/", so element 0 is an empty string and is skipped. Other empty parts
    // are kept: "/me/" gives "me" and "", two segments, and does not match the route "/me".
    for (qsizetype i = 1; i < encoded.size(); ++i)
        req.segments << QUrl::fromPercentEncoding(encoded[i].toUtf8());
    // Stays encoded, because Request::query splits at "&" and "=" first; decoding here would let
    // an escaped "&" inside a value cut it in two.
    req.rawQuery = url.query(QUrl::FullyEncoded);
    req.body = request.body();
    for (const auto &header : request.headers()) {
        // mid(7) skips "Bearer " with its space. With any other scheme the token stays empty.
        if (header.first.compare("authorization", Qt::CaseInsensitive) == 0) {
            const QByteArray value = header.second.trimmed();
            if (value.startsWith("Bearer ") || value.startsWith("bearer "))
                req.token = QString::fromLatin1(value.mid(7).trimmed());
        }
    }

    Reply reply;
    // Built from the decoded segments and without the query string, so a path given to
    // testFailNext has to be written the same way.
    const QString path = QLatin1Char('/') + req.segments.join(u'/');
    // The oldest matching entry is used first, since testFailNext appends. An empty method matches
    // every method.
    const auto injected = std::find_if(_failures.begin(), _failures.end(), [&](const InjectedFailure &f) {
        return f.path == path && (f.method.isEmpty() || f.method == methodName(req.method));
    });
    int injectedDelay = 0;
    bool answered = false;
    try {
        if (injected != _failures.end()) {
            // What is needed later is copied out now, because erasing the entry below invalidates
            // the iterator.
            const int status = injected->status;
            const std::optional<QJsonValue> answer = injected->answer;
            injectedDelay = injected->delayMs;
            // An entry with times 2 goes down to 1 on the first matching request and is removed on
            // the second.
            if (--injected->times <= 0)
                _failures.erase(injected);
            // A canned answer takes precedence and skips the handler; status 0 means none was
            // given and becomes 200 for it. With neither answer nor status only the delay applies,
            // and the request goes on to dispatch as usual.
            if (answer) {
                reply = {status ? status : 200, *answer};
                answered = true;
            } else if (status) {
                fail(status, QStringLiteral("injected failure"));
            }
        }
        if (!answered)
            reply = dispatch(req);
    } catch (const HttpError &e) {
        // "error" is inserted last, so it would win over an extra member of the same name.
        QJsonObject body = e.extra;
        body.insert(QStringLiteral("error"), e.message);
        reply = {e.status, body};
    }
    // Text that a handler has already written out, as downloadMedia does, is sent as it is.
    // Otherwise the body is serialized here as an array or an object.
    const QByteArray bytes = !reply.text.isEmpty() ? reply.text
                             : reply.body.isArray() ? QJsonDocument(reply.body.toArray()).toJson(QJsonDocument::Compact)
                                                    : QJsonDocument(reply.body.toObject()).toJson(QJsonDocument::Compact);
    // Failed and injected answers are counted too. The key holds the real segments and not the
    // route pattern, so each message or user id gets an entry of its own. The byte count covers
    // the body without the headers.
    if (!testPathOf(req)) {
        const QString key = QString::fromLatin1(methodName(req.method)) + QStringLiteral(" /") + req.segments.join(u'/');
        ++_requestsByPath[key];
        _bytesByPath[key] += bytes.size();
    }
    if (_options.verbose)
        std::fprintf(stderr, "%s /%s -> %d\n", methodName(req.method).constData(),
                     req.segments.join(u'/').toUtf8().constData(), reply.status);

    const bool testPath = testPathOf(req);
    // Both delays add up: with --delay-ms 200 and an injected 500 the answer leaves after 700 ms.
    // Test endpoints skip the configured part, so a test can steer the server without waiting.
    const int delay = (testPath ? 0 : _options.delayMs) + injectedDelay;
    if (delay > 0) {
        // The client may hang up during the wait; the QPointer turns null when the socket is
        // deleted, and the answer is dropped. Only the answer is late: the handler has already
        // run, and its changes are in the store.
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(delay, this, [guard, status = reply.status, bytes] {
            if (guard)
                writeResponse(guard, status, bytes);
        });
    } else {
        writeResponse(socket, reply.status, bytes);
    }
    // testShutdown sets this flag during dispatch. Its answer has been written by now, as test
    // paths have no delay, and is pushed out for up to a second before the stop. The signal is
    // queued so that this call returns to the event loop before main begins to shut down.
    if (_shutdownAfterReply) {
        socket->flush();
        socket->waitForBytesWritten(1000);
        QMetaObject::invokeMethod(this, &RestServer::shutdownRequested, Qt::QueuedConnection);
    }
    return true;
}

// Answers for the base class when handleRequest declines a request.
void RestServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    writeResponse(socket, 404, R"({"error":"not found"})");
}

// Settles a request in a fixed order: path, method, token, ban, admin right, identifiers, handler.
// Without a valid token the caller therefore gets 401 even if an identifier in the path is
// malformed.
Reply RestServer::dispatch(Request &req)
{
    bool pathKnown = false;
    for (const Route &route : _routes) {
        if (route.pattern.size() != req.segments.size())
            continue;
        QStringList params;
        bool match = true;
        // Segments are compared one by one and the loop stops at the first difference. Parameters
        // collected up to then are thrown away with the local list.
        for (qsizetype i = 0; i < route.pattern.size() && match; ++i) {
            if (route.pattern[i] == QLatin1String(":"))
                params << req.segments[i];
            else
                match = route.pattern[i] == req.segments[i];
        }
        if (!match)
            continue;
        pathKnown = true;
        // The search goes on, because the same path may have another method further down, as
        // "/channels" has with GET and POST. Only when no later route fits does pathKnown turn the
        // final 404 into 405.
        if (route.method != req.method)
            continue;
        // The token is looked up on every request, so a revoked one fails with the next call.
        // Public and test routes skip this block, and their handlers must not use req.user.
        if (route.access == Access::User || route.access == Access::Admin) {
            req.user = _store.userByToken(req.token);
            if (!req.user)
                fail(401, QStringLiteral("unauthorized"));
            if (req.user->banned)
                fail(403, QStringLiteral("account is banned"));
            if (route.access == Access::Admin && !req.user->isAdmin())
                fail(403, QStringLiteral("forbidden"));
        }
        for (const QString &p : params)
            checkedId(p);
        req.params = params;
        return (this->*route.handler)(req);
    }
    if (pathKnown)
        fail(405, QStringLiteral("method not allowed"));
    fail(404, QStringLiteral("not found"));
}

// ---- helpers -----------------------------------------------------------------------

QJsonObject RestServer::userJson(const User &u, bool self) const
{
    QJsonObject o{{"id", u.id}, {"display_name", optText(u.displayName)}, {"username", optText(u.username)},
                  {"bio", optText(u.bio)}, {"is_admin", u.isAdmin()}, {"is_banned", u.banned},
                  {"badge", optText(u.badge)}, {"is_online", _hub.isOnline(u.id)}};
    // The login and the e-mail address go only into the user's own profile and the answer of
    // testMakeAdmin; lists of other people leave self at false.
    if (self) {
        o.insert("login", u.login);
        o.insert("email", u.email);
        o.insert("email_verified", u.emailVerified);
    }
    return o;
}

// The map of roles is also the list of members, so its size is the member count. The role shown is
// that of the viewer, with "member" as the fallback for somebody not in the map.
QJsonObject RestServer::channelJson(const Channel &c, const QString &viewerId) const
{
    return {{"id", c.id}, {"creator_id", c.creatorId}, {"name", c.name}, {"description", optText(c.description)},
            {"is_channel", c.isChannel}, {"invite_code", c.inviteCode}, {"created_at", Store::timeText(c.createdAt)},
            {"member_count", int(c.roles.size())}, {"role", c.roles.value(viewerId, QStringLiteral("member"))}};
}

QJsonObject RestServer::channelMessageJson(const ChannelMessage &m) const
{
    // The sender's names are looked up on each call and not stored with the post, so a changed
    // name also shows on older posts.
    QJsonObject o{{"id", m.id}, {"channel_id", m.channelId}, {"sender_id", m.senderId}, {"content", m.content},
                  {"created_at", Store::timeText(m.createdAt)}};
    // A deleted sender leaves no name: the client shows its own placeholder then.
    if (const auto it = _store.users.constFind(m.senderId); it != _store.users.constEnd()) {
        o.insert("sender_name", it->shownName());
        o.insert("sender_username", optText(it->username));
    }
    return o;
}

// The pointer to member picks one of the three codes of a user (verify, reset or emailChange), so
// one function serves them all. A new code overwrites the earlier one of its kind, which stops
// working at once, and leaves the other two kinds alone.
QString RestServer::issueCode(const QString &userId, PendingCode UserCodes::*which, const QString &newEmail)
{
    // operator[] creates the entry for a user who has had no code yet.
    UserCodes &codes = _store.codes[userId];
    PendingCode &code = codes.*which;
    code.code = Store::newCode();
    code.expiresAt = QDateTime::currentDateTimeUtc().addSecs(kCodeMinutes * 60);
    code.newEmail = newEmail;
    // Kept apart from the three codes so that testLastCode can return the newest one whatever its
    // purpose.
    codes.last = code.code;
    // Stands in for the mail: tests and people trying the program read it here.
    std::printf("code %s %s\n", userId.toUtf8().constData(), code.code.toUtf8().constData());
    // Callers issue the code before their answer is sent; with the flush, a test that reads stdout
    // through a pipe finds the code there by the time the answer arrives.
    std::fflush(stdout);
    return code.code;
}

// Turns an identifier from a request into a user: 400 if it is malformed, 404 if unknown. The
// reference is to the store's own record, so a change made through it stays, as in adminBadge.
User &RestServer::existingUser(const QString &id)
{
    User *u = _store.userById(checkedId(id));
    if (!u)
        fail(404, QStringLiteral("user not found"));
    return *u;
}

namespace {

// The exact texts that the client translates.
void checkCode(const PendingCode &pending, const QString &given)
{
    // Only checks: the caller clears the code once it has been accepted, and a failure leaves it
    // as it was. The order decides the message, so an expired code is reported as expired even if
    // the digits given are wrong too.
    if (!pending.isSet())
        fail(400, QStringLiteral("no verification code found, request a new one"));
    if (QDateTime::currentDateTimeUtc() > pending.expiresAt)
        fail(400, QStringLiteral("code expired, request a new one"));
    if (given.trimmed() != pending.code)
        fail(400, QStringLiteral("incorrect code"));
}

// Lengths 8 and 256 still pass. QString::size() counts UTF-16 units, so a character outside the
// basic plane counts twice. Passwords are not trimmed, unlike logins and addresses.
void checkPassword(const QString &password)
{
    if (password.size() < 8)
        fail(400, QStringLiteral("password must be at least 8 characters"));
    if (password.size() > 256)
        fail(400, QStringLiteral("password must be at most 256 characters"));
}

// Hashes the given password with the salt stored for this user and compares the results; the
// password itself is not kept.
bool passwordMatches(const User &u, const QString &password)
{
    return Store::hashPassword(u.passwordSalt, password) == u.passwordHash;
}

// Takes a new salt each time, so the same password set twice gives different hashes. Salt and hash
// have to change together, or passwordMatches would fail for the right password.
void setPassword(User &u, const QString &password)
{
    u.passwordSalt = Store::newToken();
    u.passwordHash = Store::hashPassword(u.passwordSalt, password);
}

} // namespace

// ---- authentication and account ------------------------------------------------------

Reply RestServer::health(Request &)
{
    return {200, QJsonObject{{"status", "ok"}}};
}

Reply RestServer::registerUser(Request &req)
{
    // The format of every field is checked before the store is asked, so malformed input gives 400
    // even when the login is also taken. No token is returned: the new account gets its first one
    // from verifyEmail.
    const QJsonObject body = req.json();
    const QString login = text(body, "login").trimmed();
    const QString email = text(body, "email").trimmed();
    const QString password = text(body, "password");
    if (login.size() < 3)
        fail(400, QStringLiteral("login must be at least 3 characters"));
    // Sign-in accepts a login or an e-mail, so a login must never look like an address.
    if (login.size() > 32 || login.contains(u'@') || login.contains(QRegularExpression(QStringLiteral("\\s"))))
        fail(400, QStringLiteral("login must be 3-32 characters without spaces or @"));
    checkPassword(password);
    if (!validEmail(email))
        fail(400, QStringLiteral("invalid email"));
    if (_store.loginTaken(login))
        fail(409, QStringLiteral("login already taken"));
    if (_store.emailTaken(email))
        fail(409, QStringLiteral("email already registered"));

    User u;
    u.id = Store::newId();
    u.login = login;
    u.email = email;
    setPassword(u, password);
    u.createdAt = QDateTime::currentDateTimeUtc();
    // The option holds lower-cased names, hence toLower() here, while the account keeps the
    // spelling the user chose.
    if (_options.adminLogins.contains(login.toLower())) {
        u.adminFlag = true;
        u.badge = QStringLiteral("dev");
    }
    // insert() stores a copy, so the record has to be complete at this point; later changes to u
    // would not reach the store.
    _store.users.insert(u.id, u);
    issueCode(u.id, &UserCodes::verify);
    return {201, QJsonObject{{"user_id", u.id}, {"message", "verification code sent"}}};
}

Reply RestServer::login(Request &req)
{
    const QJsonObject body = req.json();
    const QString loginOrEmail = text(body, "login");
    const QString password = text(body, "password");
    User *u = _store.userByLoginOrEmail(loginOrEmail);
    // An unknown login and a wrong password give the same answer. The ban and the missing
    // verification are tested afterwards, so they are reported only to somebody who gave the right
    // password.
    if (!u || !passwordMatches(*u, password))
        fail(401, QStringLiteral("invalid credentials"));
    if (u->banned)
        fail(403, QStringLiteral("account is banned"));
    if (!u->emailVerified) {
        // Whoever lands on the verification screen should find a live code waiting.
        const PendingCode &pending = _store.codes[u->id].verify;
        // A code that is still good is kept, so signing in again within its ten minutes does not
        // void the one the user is about to type.
        if (!pending.isSet() || QDateTime::currentDateTimeUtc() > pending.expiresAt)
            issueCode(u->id, &UserCodes::verify);
        // The client needs the user_id for /auth/verify-email and /auth/resend-code, and without a
        // token it has no other way to ask for it.
        fail(403, QStringLiteral("email not verified"), {{"user_id", u->id}});
    }
    return {200, QJsonObject{{"token", _store.issueToken(u->id)}, {"user", userJson(*u, true)}}};
}

Reply RestServer::verifyEmail(Request &req)
{
    // Success also signs the user in: the answer has the same token and user members as that of
    // login.
    const QJsonObject body = req.json();
    User &u = existingUser(text(body, "user_id"));
    const QString code = text(body, "code");
    if (u.emailVerified)
        fail(400, QStringLiteral("email already verified"));
    if (u.banned)
        fail(403, QStringLiteral("account is banned"));
    checkCode(_store.codes[u.id].verify, code);
    // A code works once. It is cleared only after checkCode has passed, so a mistyped one can be
    // tried again until it expires.
    _store.codes[u.id].verify = {};
    u.emailVerified = true;
    return {200, QJsonObject{{"token", _store.issueToken(u.id)}, {"user", userJson(u, true)}}};
}

Reply RestServer::resendCode(Request &req)
{
    User &u = existingUser(text(req.json(), "user_id"));
    if (u.emailVerified)
        fail(400, QStringLiteral("email already verified"));
    // Unlike login, this replaces the code even if the old one is still good.
    issueCode(u.id, &UserCodes::verify);
    return {200, QJsonObject{{"message", "verification code sent"}}};
}

Reply RestServer::forgotPassword(Request &req)
{
    User *u = _store.userByLoginOrEmail(text(req.json(), "login_or_email"));
    if (!u)
        fail(404, QStringLiteral("user not found"));
    if (u->email.isEmpty())
        fail(400, QStringLiteral("user has no email"));
    // Fills the reset slot only, so a verification code that is still waiting remains usable.
    issueCode(u->id, &UserCodes::reset);
    // No "message": the client then shows its own text.
    return {200, QJsonObject()};
}

Reply RestServer::resetPassword(Request &req)
{
    const QJsonObject body = req.json();
    User *u = _store.userByLoginOrEmail(text(body, "login_or_email"));
    const QString code = text(body, "code");
    const QString password = text(body, "new_password");
    if (!u)
        fail(404, QStringLiteral("user not found"));
    // Both checks come before the first change: a password that is too short leaves the code
    // unused, and the user can send it again with a better one.
    checkPassword(password);
    checkCode(_store.codes[u->id].reset, code);
    _store.codes[u->id].reset = {};
    setPassword(*u, password);
    return {200, QJsonObject()};
}

Reply RestServer::me(Request &req)
{
    return {200, userJson(*req.user, true)};
}

Reply RestServer::setUsername(Request &req)
{
    // Trimmed before the rule is applied, so " ann " is accepted and stored as "ann", while a
    // space inside the name is refused.
    const QString username = text(req.json(), "username").trimmed();
    static const QRegularExpression rule(QStringLiteral("^[A-Za-z0-9_]{3,20}$"));
    if (!rule.match(username).hasMatch())
        fail(400, QStringLiteral("username must be 3-20 characters (latin letters, digits and _)"));
    // "saved" names the notes-to-self chat on the client; a real account by that name
    // would be mistaken for it.
    if (username.compare(QLatin1String("saved"), Qt::CaseInsensitive) == 0
        || _store.usernameTaken(username, req.user->id))
        fail(409, QStringLiteral("username already taken"));
    req.user->username = username;
    return {200, userJson(*req.user, true)};
}

Reply RestServer::setDisplayName(Request &req)
{
    // The limits apply to the trimmed name, so a name of spaces only counts as empty.
    const QString name = text(req.json(), "display_name").trimmed();
    if (name.isEmpty())
        fail(400, QStringLiteral("display name must not be empty"));
    if (name.size() > 64)
        fail(400, QStringLiteral("display name must be at most 64 characters"));
    req.user->displayName = name;
    return {200, userJson(*req.user, true)};
}

Reply RestServer::setBio(Request &req)
{
    const QString bio = text(req.json(), "bio").trimmed();
    if (bio.size() > 500)
        fail(400, QStringLiteral("bio must be at most 500 characters"));
    // An empty bio is stored as no bio at all, which is how a user removes it.
    req.user->bio = bio.isEmpty() ? std::nullopt : std::optional<QString>(bio);
    return {200, userJson(*req.user, true)};
}

Reply RestServer::requestEmailChange(Request &req)
{
    const QString email = text(req.json(), "new_email").trimmed();
    if (!validEmail(email))
        fail(400, QStringLiteral("invalid email"));
    if (email.compare(req.user->email, Qt::CaseInsensitive) == 0)
        fail(400, QStringLiteral("new email is the same as the current one"));
    if (_store.emailTaken(email, req.user->id))
        fail(409, QStringLiteral("email already registered"));
    // The address waits in the pending code. The account keeps its current one until
    // confirmEmailChange accepts the code.
    issueCode(req.user->id, &UserCodes::emailChange, email);
    return {200, QJsonObject()};
}

Reply RestServer::confirmEmailChange(Request &req)
{
    const QJsonObject body = req.json();
    const QString email = text(body, "new_email").trimmed();
    const QString code = text(body, "code");
    PendingCode &pending = _store.codes[req.user->id].emailChange;
    // The code belongs to one address. Confirming a different one is answered as if no code
    // existed, whatever the code given; upper and lower case do not matter.
    if (!pending.isSet() || pending.newEmail.compare(email, Qt::CaseInsensitive) != 0)
        fail(400, QStringLiteral("no verification code found, request a new one"));
    checkCode(pending, code);
    // Asked again, because another account may have taken the address between the request and this
    // confirmation.
    if (_store.emailTaken(email, req.user->id))
        fail(409, QStringLiteral("email already registered"));
    pending = {};
    req.user->email = email;
    // Typing in the code has shown that the new address is reachable, so it counts as verified.
    req.user->emailVerified = true;
    return {200, userJson(*req.user, true)};
}

// ---- friends and users -----------------------------------------------------------

Reply RestServer::listFriends(Request &req)
{
    // Pointers into the store spare copying the users. That works because nothing changes the
    // store before the list has been written out.
    QList<const User *> friends;
    for (const QString &id : _store.friendsOf(req.user->id))
        if (const User *f = _store.userById(id))
            friends << f;
    // Sorted by the name that is shown, without regard to case. Identifiers that no longer have a
    // user were skipped above.
    std::sort(friends.begin(), friends.end(), [](const User *a, const User *b) {
        return a->shownName().compare(b->shownName(), Qt::CaseInsensitive) < 0;
    });
    QJsonArray out;
    for (const User *f : friends)
        out.append(userJson(*f));
    return {200, out};
}

Reply RestServer::incomingRequests(Request &req)
{
    // sendFriendRequest appends, so requests come out oldest first. One whose sender no longer
    // exists is left out, since there would be no user to show.
    QJsonArray out;
    for (const FriendRequest &r : _store.friendRequests)
        if (r.toId == req.user->id)
            if (const User *from = _store.userById(r.fromId))
                out.append(QJsonObject{{"id", r.id}, {"user", userJson(*from)},
                                       {"created_at", Store::timeText(r.createdAt)}});
    return {200, out};
}

Reply RestServer::outgoingRequests(Request &req)
{
    // The mirror of incomingRequests: the caller is the sender here, and "user" is the receiver.
    QJsonArray out;
    for (const FriendRequest &r : _store.friendRequests)
        if (r.fromId == req.user->id)
            if (const User *to = _store.userById(r.toId))
                out.append(QJsonObject{{"id", r.id}, {"user", userJson(*to)},
                                       {"created_at", Store::timeText(r.createdAt)}});
    return {200, out};
}

Reply RestServer::sendFriendRequest(Request &req)
{
    // Both ids are copies, so they stay valid when the list of requests changes below.
    const QString me = req.user->id;
    const QString to = existingUser(text(req.json(), "to_user_id")).id;
    if (to == me)
        fail(400, QStringLiteral("cannot send a friend request to yourself"));
    if (_store.areFriends(me, to))
        fail(409, QStringLiteral("already friends"));
    // Looks for a request between the two in either direction. An index is used because removeAt()
    // needs one; the function returns right after the removal, so the shortened list is not walked
    // further. The reference r must not be used after it either.
    for (qsizetype i = 0; i < _store.friendRequests.size(); ++i) {
        const FriendRequest &r = _store.friendRequests[i];
        if (r.fromId == me && r.toId == to)
            fail(409, QStringLiteral("friend request already sent"));
        if (r.fromId == to && r.toId == me) {
            // Both asked: that is an acceptance.
            _store.friendRequests.removeAt(i);
            _store.addFriendship(me, to);
            _hub.announceFriendship(me, to);
            return {200, QJsonObject{{"status", "accepted"}}};
        }
    }
    // The receiver gets no frame for a pending request; it shows up when /friends/requests is
    // fetched.
    const FriendRequest r{Store::newId(), me, to, QDateTime::currentDateTimeUtc()};
    _store.friendRequests.append(r);
    return {201, QJsonObject{{"id", r.id}, {"status", "pending"}}};
}

Reply RestServer::respondFriendRequest(Request &req)
{
    const QJsonObject body = req.json();
    const QString id = checkedId(text(body, "request_id"));
    const bool accept = flag(body, "accept");
    FriendRequest *r = _store.friendRequestById(id);
    // Only the receiver may answer. Anybody else, the sender included, gets the same 404 as for an
    // id that does not exist.
    if (!r || r->toId != req.user->id)
        fail(404, QStringLiteral("friend request not found"));
    // Copied because r points into the list that the next line changes.
    const QString from = r->fromId;
    _store.friendRequests.removeIf([&](const FriendRequest &x) { return x.id == id; });
    // Only an acceptance is stored and announced. A declined request simply disappears, so the
    // sender may ask again.
    if (accept) {
        _store.addFriendship(from, req.user->id);
        _hub.announceFriendship(from, req.user->id);
    }
    return {200, QJsonObject{{"status", accept ? "accepted" : "declined"}}};
}

Reply RestServer::cancelFriendRequest(Request &req)
{
    const QString id = req.params[0];
    FriendRequest *r = _store.friendRequestById(id);
    // The counterpart of respondFriendRequest: only the sender can withdraw a request, and the
    // receiver gets 404 here.
    if (!r || r->fromId != req.user->id)
        fail(404, QStringLiteral("friend request not found"));
    _store.friendRequests.removeIf([&](const FriendRequest &x) { return x.id == id; });
    return {200, QJsonObject()};
}

Reply RestServer::searchUsers(Request &req)
{
    // Drops every "@", so "@ann" finds the same people as "ann".
    const QString q = req.query(QStringLiteral("username")).remove(u'@').trimmed();
    QList<const User *> hits;
    // An empty string is contained in every name, so without this test an empty search would
    // return everybody.
    if (!q.isEmpty()) {
        for (const User &u : std::as_const(_store.users)) {
            if (u.id == req.user->id)
                continue;
            if ((u.username && u.username->contains(q, Qt::CaseInsensitive))
                || (u.displayName && u.displayName->contains(q, Qt::CaseInsensitive)))
                hits << &u;
        }
    }
    // Somebody found by display name may have no username and then sorts as an empty string, ahead
    // of the rest.
    std::sort(hits.begin(), hits.end(), [](const User *a, const User *b) {
        return a->username.value_or(QString()).compare(b->username.value_or(QString()), Qt::CaseInsensitive) < 0;
    });
    QJsonArray out;
    // Cut after sorting, so the answer holds the first 50 in order and not an arbitrary 50.
    for (const User *u : hits.mid(0, 50))
        out.append(userJson(*u));
    return {200, out};
}

// ---- keys ----------------------------------------------------------------------------

Reply RestServer::uploadBundle(Request &req)
{
    // Everything is read into a separate bundle first and the store is touched only when all of it
    // is valid. A bad pre-key halfway through the list thus leaves the old bundle whole.
    const QJsonObject body = req.json();
    KeyBundle incoming;
    for (const char *key : {"identity_key", "signed_prekey_public", "signed_prekey_signature"}) {
        if (text(body, key).isEmpty())
            fail(400, QStringLiteral("missing or invalid field: %1").arg(QLatin1String(key)));
        incoming.publicPart.insert(QLatin1String(key), body.value(QLatin1String(key)));
    }
    for (const char *key : {"registration_id", "signed_prekey_id"}) {
        if (!isInteger(body.value(QLatin1String(key))))
            fail(400, QStringLiteral("missing or invalid field: %1").arg(QLatin1String(key)));
        incoming.publicPart.insert(QLatin1String(key), body.value(QLatin1String(key)));
    }
    const bool replace = flag(body, "replace_one_time_prekeys", false);
    const QJsonValue list = body.value("one_time_prekeys");
    if (!list.isArray() && !list.isUndefined() && !list.isNull())
        fail(400, QStringLiteral("missing or invalid field: one_time_prekeys"));
    // A missing or null list turns into an empty array, so an upload may renew the signed pre-key
    // alone and leave the pool as it is.
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject k = v.toObject();
        if (!v.isObject() || !isInteger(k.value("key_id")) || !k.value("public_key").isString()
            || k.value("public_key").toString().isEmpty())
            fail(400, QStringLiteral("invalid one-time pre-key"));
        // Copies just the two known members; anything else the client sent with the key is not
        // stored.
        incoming.oneTimePreKeys.append({{"key_id", k.value("key_id")}, {"public_key", k.value("public_key")}});
    }

    KeyBundle &bundle = _store.bundles[req.user->id];
    // The public part is always replaced as a whole, while the one-time keys already in the pool
    // stay unless the client asked to replace them.
    bundle.publicPart = incoming.publicPart;
    if (replace)
        bundle.oneTimePreKeys.clear();
    // With ids 1, 2, 3 in the pool and 3, 4 uploaded, the old 3 goes, the new 3 and 4 join at the
    // end, and the count is 4. An id given twice in one upload is treated the same way: the later
    // key stays.
    for (const QJsonObject &k : std::as_const(incoming.oneTimePreKeys)) {
        // A key id uploaded again replaces the older key of that id.
        bundle.oneTimePreKeys.removeIf([&](const QJsonObject &old) {
            return old.value("key_id").toInteger() == k.value("key_id").toInteger();
        });
        bundle.oneTimePreKeys.append(k);
    }
    return {200, QJsonObject{{"count", int(bundle.oneTimePreKeys.size())}}};
}

Reply RestServer::preKeyCount(Request &req)
{
    const auto it = _store.bundles.constFind(req.user->id);
    // A user without a bundle has a count of 0 and not an error, so a client can ask before its
    // first upload.
    return {200, QJsonObject{{"count", it == _store.bundles.constEnd() ? 0 : int(it->oneTimePreKeys.size())}}};
}

Reply RestServer::fetchBundle(Request &req)
{
    // This GET changes the store: each call takes one key from the owner's pool, so repeating it
    // gives a different answer.
    const User &owner = existingUser(req.params[0]);
    const auto it = _store.bundles.find(owner.id);
    if (it == _store.bundles.end())
        fail(404, QStringLiteral("key bundle not found"));
    // A copy, so the members added below do not end up in the stored bundle.
    QJsonObject out = it->publicPart;
    out.insert("user_id", owner.id);
    // Each one-time pre-key serves exactly one session: it leaves the pool here.
    if (!it->oneTimePreKeys.isEmpty()) {
        // Keys leave from the front while uploadBundle appends, so the oldest go first.
        const QJsonObject k = it->oneTimePreKeys.takeFirst();
        out.insert("one_time_prekey_id", k.value("key_id"));
        out.insert("one_time_prekey_public", k.value("public_key"));
    } else {
        // Both members are always present; null tells the client that the pool is empty and the
        // session has to start without a one-time key.
        out.insert("one_time_prekey_id", QJsonValue());
        out.insert("one_time_prekey_public", QJsonValue());
    }
    return {200, out};
}

Reply RestServer::fetchVault(Request &req)
{
    const auto it = _store.vaults.constFind(req.user->id);
    // The vault is returned as the stored object itself, with no wrapping member. testVault is
    // what puts one there during a test.
    if (it == _store.vaults.constEnd())
        fail(404, QStringLiteral("no key vault found"));
    return {200, it.value()};
}

// ---- direct messages -------------------------------------------------------------

Reply RestServer::history(Request &req)
{
    const QString peer = req.query(QStringLiteral("with"));
    if (peer.isEmpty())
        fail(400, QStringLiteral("missing query parameter: with"));
    // Only the form of the id is checked. A peer that does not exist gives an empty list and not a
    // 404.
    checkedId(peer);
    const QString me = req.user->id;
    QJsonArray out;
    for (const Message &m : std::as_const(_store.messages)) {
        // Takes both directions of the conversation. With the caller's own id as the peer it finds
        // the messages the caller sent to themselves.
        if ((m.senderId == me && m.receiverId == peer) || (m.senderId == peer && m.receiverId == me)) {
            // Builds the record with the function that makes the WebSocket frames, so both
            // interfaces show a message with the same members; "type" belongs to frames only and
            // is removed.
            QJsonObject o = WsHub::messageFrame(QString(), m);
            o.remove("type");
            out.append(o);
        }
    }
    return {200, out};
}

Reply RestServer::reactions(Request &req)
{
    const QString peer = req.query(QStringLiteral("with"));
    if (peer.isEmpty())
        fail(400, QStringLiteral("missing query parameter: with"));
    checkedId(peer);
    const QString me = req.user->id;
    QJsonArray out;
    for (const Reaction &r : std::as_const(_store.reactions)) {
        // A reaction does not name the two parties, so its message is looked up to see whether it
        // belongs to this conversation. Reactions whose message is gone are skipped.
        const Message *m = _store.messageById(r.messageId);
        if (m && ((m->senderId == me && m->receiverId == peer) || (m->senderId == peer && m->receiverId == me)))
            out.append(QJsonObject{{"message_id", r.messageId}, {"user_id", r.userId}, {"emoji", r.emoji}});
    }
    return {200, out};
}

namespace {

// Somebody outside the conversation gets the same 404 as for an unknown id, while the receiver,
// who can see the message, gets 403. The verb only completes that text, as in "only the sender can
// edit a message".
Message &ownMessage(Store &store, const QString &id, const QString &userId, const char *verb)
{
    Message *m = store.messageById(id);
    if (!m || !m->involves(userId))
        fail(404, QStringLiteral("message not found"));
    if (m->senderId != userId)
        fail(403, QStringLiteral("only the sender can %1 a message").arg(QLatin1String(verb)));
    return *m;
}

// Gives the sender the same members that history returns, so the client can handle both alike.
QJsonObject messageJson(const Message &m)
{
    QJsonObject o = WsHub::messageFrame(QString(), m);
    o.remove("type");
    return o;
}

} // namespace

Reply RestServer::editMessage(Request &req)
{
    const QString content = text(req.json(), "content");
    Message &m = ownMessage(_store, req.params[0], req.user->id, "edit");
    // A deleted message has lost its content for good; an edit would bring the tombstone back with
    // text in it.
    if (m.deletedAt)
        fail(400, QStringLiteral("message was deleted"));
    m.content = content;
    m.editedAt = QDateTime::currentDateTimeUtc();
    // The frame is built after the change, so it carries the new content and the time of the edit.
    _hub.sendToPair(m.senderId, m.receiverId, WsHub::messageFrame(QStringLiteral("message_edited"), m));
    return {200, messageJson(m)};
}

Reply RestServer::deleteMessage(Request &req)
{
    Message &m = ownMessage(_store, req.params[0], req.user->id, "delete");
    // Deleting twice is no error: the second call keeps the first deletion time, sends no frame
    // and returns the same tombstone.
    if (!m.deletedAt) {
        m.deletedAt = QDateTime::currentDateTimeUtc();
        m.content.clear();  // the envelope goes; the record stays as a tombstone
        _hub.sendToPair(m.senderId, m.receiverId, WsHub::messageFrame(QStringLiteral("message_deleted"), m));
    }
    return {200, messageJson(m)};
}

// ---- channels and groups ---------------------------------------------------------

Reply RestServer::listChannels(Request &req)
{
    QJsonArray out;
    // channelOrder provides the order of creation, which looking channels up by id alone would
    // not.
    for (const QString &id : std::as_const(_store.channelOrder)) {
        const Channel &c = _store.channels[id];
        if (c.roles.contains(req.user->id))
            out.append(channelJson(c, req.user->id));
    }
    return {200, out};
}

Reply RestServer::createChannel(Request &req)
{
    const QJsonObject body = req.json();
    const QString name = text(body, "name").trimmed();
    std::optional<QString> description = optionalText(body, "description");
    // The flag decides who may write: in a channel only the creator and admins, in a group every
    // member. See postChannelMessage.
    const bool isChannel = flag(body, "is_channel", false);
    if (name.isEmpty())
        fail(400, QStringLiteral("channel name must not be empty"));
    if (name.size() > 64)
        fail(400, QStringLiteral("channel name must be at most 64 characters"));
    // A description of nothing but spaces counts as none, and the limit of 500 applies to what is
    // left after trimming.
    if (description) {
        *description = description->trimmed();
        if (description->isEmpty())
            description.reset();
        else if (description->size() > 500)
            fail(400, QStringLiteral("description must be at most 500 characters"));
    }
    Channel c;
    c.id = Store::newId();
    c.creatorId = req.user->id;
    c.name = name;
    c.description = description;
    c.isChannel = isChannel;
    // Draws again until no other channel has the code, since joinChannel finds a channel by its
    // code alone.
    do {
        c.inviteCode = Store::newInviteCode();
    } while (_store.channelByInviteCode(c.inviteCode));
    c.createdAt = QDateTime::currentDateTimeUtc();
    // The creator is a member from the start, so a new channel reports a member_count of 1.
    c.roles.insert(req.user->id, QStringLiteral("creator"));
    // Both containers have to be kept in step: listChannels walks channelOrder and looks each id
    // up in channels.
    _store.channels.insert(c.id, c);
    _store.channelOrder.append(c.id);
    return {201, channelJson(c, req.user->id)};
}

Reply RestServer::joinChannel(Request &req)
{
    Channel *c = _store.channelByInviteCode(text(req.json(), "invite_code"));
    if (!c)
        fail(404, QStringLiteral("invalid invite code"));
    // Joining again changes nothing. Without this test a creator or admin who opens the invitation
    // would be put back to "member".
    if (!c->roles.contains(req.user->id))
        c->roles.insert(req.user->id, QStringLiteral("member"));
    return {200, channelJson(*c, req.user->id)};
}

namespace {

// Finds a channel on behalf of a user: 404 if there is none, 403 if the user is not in it. The
// reference is to the stored channel.
Channel &memberChannel(Store &store, const QString &id, const QString &userId)
{
    const auto it = store.channels.find(id);
    if (it == store.channels.end())
        fail(404, QStringLiteral("channel not found"));
    if (!it->roles.contains(userId))
        fail(403, QStringLiteral("not a member of this channel"));
    return it.value();
}

} // namespace

Reply RestServer::channelMessages(Request &req)
{
    const Channel &c = memberChannel(_store, req.params[0], req.user->id);
    QJsonArray out;
    // Posts are appended as they come in, so the list runs from oldest to newest. It is returned
    // whole, without paging.
    for (const ChannelMessage &m : std::as_const(_store.channelMessages))
        if (m.channelId == c.id)
            out.append(channelMessageJson(m));
    return {200, out};
}

Reply RestServer::postChannelMessage(Request &req)
{
    const QString content = text(req.json(), "content");
    const Channel &c = memberChannel(_store, req.params[0], req.user->id);
    const QString role = c.roles.value(req.user->id);
    // Applies to channels only; in a group, membership, which memberChannel has already checked,
    // is enough.
    if (c.isChannel && role != QLatin1String("creator") && role != QLatin1String("admin"))
        fail(403, QStringLiteral("only channel admins can post"));
    // Trimming is for this test only; the content is stored exactly as it was sent.
    if (content.trimmed().isEmpty())
        fail(400, QStringLiteral("content must not be empty"));
    return {201, channelMessageJson(addChannelPost(c, req.user->id, content))};
}

// Stores a post and then sends it to all members, the sender included. It checks nothing itself,
// so postChannelMessage and testFlood have to make sure of membership first. The stored post is
// returned for the HTTP answer.
ChannelMessage RestServer::addChannelPost(const Channel &c, const QString &senderId, const QString &content)
{
    const ChannelMessage m{Store::newId(), c.id, senderId, content, QDateTime::currentDateTimeUtc()};
    _store.channelMessages.append(m);
    QJsonObject frame = channelMessageJson(m);
    frame.insert("type", "new_channel_message");
    for (auto it = c.roles.cbegin(); it != c.roles.cend(); ++it)
        _hub.sendToUser(it.key(), frame);
    return m;
}

// ---- media -----------------------------------------------------------------------

Reply RestServer::uploadMedia(Request &req)
{
    // Tested before the JSON is parsed, so an oversized body costs little. The extra 4096 bytes
    // leave room for the JSON around the data and the MIME type, which puts the limit at
    // 67,112,960 bytes for the whole body.
    if (req.body.size() > kMaxMediaText + 4096)
        fail(413, QStringLiteral("media too large"));
    const QJsonObject body = req.json();
    const QString data = text(body, "data");
    const QString mime = text(body, "mime");
    // Characters outside Latin-1 turn into "?", which is no Base64 either.
    const QByteArray base64 = data.toLatin1();
    // The decoded bytes are thrown away; decoding only shows that the text is valid. The Base64
    // text itself is stored, which lets downloadMedia copy it into its answer unchanged.
    if (data.isEmpty() || !QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors))
        fail(400, QStringLiteral("data must be non-empty Base64"));
    const QString id = Store::newId();
    _store.media.insert(id, {req.user->id, mime, base64});
    return {201, QJsonObject{{"media_id", id}}};
}

Reply RestServer::downloadMedia(Request &req)
{
    const auto it = _store.media.constFind(req.params[0]);
    if (it == _store.media.constEnd())
        fail(404, QStringLiteral("media not found"));
    // Written out directly: Base64 needs no escaping, and a JSON document of tens of megabytes
    // costs several copies of it.
    const QByteArray mime = QJsonDocument(QJsonObject{{"mime", it->mime}}).toJson(QJsonDocument::Compact);
    // mid(1) drops the opening brace of {"mime":"image/png"}, so the two pieces join to
    // {"data":"...","mime":"image/png"}. The MIME type comes from the client and may need
    // escaping, hence the detour through QJsonDocument.
    return Reply::written(200, "{\"data\":\"" + it->data + "\"," + mime.mid(1));
}

// ---- administration --------------------------------------------------------------

Reply RestServer::adminUsers(Request &)
{
    QList<const User *> all;
    for (const User &u : std::as_const(_store.users))
        all << &u;
    // Oldest account first. The id settles equal times, so the order is the same on every call.
    std::sort(all.begin(), all.end(), [](const User *a, const User *b) {
        return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->id < b->id;
    });
    QJsonArray out;
    for (const User *u : all)
        out.append(QJsonObject{{"id", u->id}, {"login", u->login}, {"display_name", optText(u->displayName)},
                               {"username", optText(u->username)}, {"email", u->email}, {"is_admin", u->isAdmin()},
                               {"is_banned", u->banned}, {"ban_reason", optText(u->banReason)},
                               {"badge", optText(u->badge)}, {"email_verified", u->emailVerified},
                               {"created_at", Store::timeText(u->createdAt)}});
    return {200, out};
}

Reply RestServer::adminDeleteUser(Request &req)
{
    // The id is copied, because deleteUser removes the record that the reference belongs to.
    const QString id = existingUser(req.params[0]).id;
    if (id == req.user->id)
        fail(400, QStringLiteral("you cannot delete your own account"));
    // The sockets are closed first, so the user's connections are dealt with while the account
    // still exists.
    _hub.closeUser(id, QStringLiteral("account deleted"));
    _store.deleteUser(id);
    return {200, QJsonObject()};
}

Reply RestServer::adminBan(Request &req)
{
    const QJsonObject body = req.json();
    const bool banned = flag(body, "is_banned");
    const std::optional<QString> reason = optionalText(body, "reason");
    // Looked up after the body has been checked, so a malformed body gives 400 even for an unknown
    // user.
    User &u = existingUser(req.params[0]);
    if (u.id == req.user->id)
        fail(400, QStringLiteral("you cannot ban yourself"));
    u.banned = banned;
    // Lifting a ban drops its reason too, even if the request names one.
    u.banReason = banned ? reason : std::nullopt;
    // The tokens stay revoked when the ban is lifted later, so the user has to sign in again.
    if (banned) {
        // Out at once: no session survives a ban.
        _store.revokeTokens(u.id);
        _hub.closeUser(u.id, QStringLiteral("account is banned"));
    }
    return {200, QJsonObject()};
}

Reply RestServer::adminBadge(Request &req)
{
    const QJsonObject body = req.json();
    // null removes the badge, so a missing member must not be taken for null: without this test an
    // empty object would clear it.
    if (!body.contains("badge"))
        fail(400, QStringLiteral("missing or invalid field: badge"));
    const std::optional<QString> badge = optionalText(body, "badge");
    static const QStringList allowed{QStringLiteral("dev"), QStringLiteral("star"), QStringLiteral("verified"),
                                     QStringLiteral("admin")};
    if (badge && !allowed.contains(*badge))
        fail(400, QStringLiteral("invalid badge"));
    existingUser(req.params[0]).badge = badge;
    return {200, QJsonObject()};
}

// ---- test-only -------------------------------------------------------------------

Reply RestServer::testLastCode(Request &req)
{
    // A missing user_id arrives as an empty string, which checkedId refuses with 400.
    const QString id = checkedId(req.query(QStringLiteral("user_id")));
    const auto it = _store.codes.constFind(id);
    // Using a code does not clear last, so the newest one can still be read afterwards.
    if (it == _store.codes.constEnd() || it->last.isEmpty())
        fail(404, QStringLiteral("no code for this user"));
    return {200, QJsonObject{{"code", it->last}}};
}

Reply RestServer::testVault(Request &req)
{
    const QJsonObject body = req.json();
    const User &u = existingUser(text(body, "user_id"));
    const QJsonValue vault = body.value("vault");
    if (!vault.isObject())
        fail(400, QStringLiteral("missing or invalid field: vault"));
    // Replaces an earlier vault of the user. The content is not examined; fetchVault returns it as
    // it is.
    _store.vaults.insert(u.id, vault.toObject());
    return {200, QJsonObject()};
}

Reply RestServer::testFailNext(Request &req)
{
    const QJsonObject body = req.json();
    InjectedFailure f;
    f.path = text(body, "path");
    // Test endpoints cannot be made to fail, so a test always keeps control of the server. The
    // path must match the one handleRequest builds: decoded, with a leading slash and without a
    // query.
    if (!f.path.startsWith(u'/') || f.path.startsWith(QLatin1String("/__test")))
        fail(400, QStringLiteral("missing or invalid field: path"));
    // Upper case to match methodName; left empty, the entry applies to every method.
    f.method = optionalText(body, "method").value_or(QString()).toUpper().toLatin1();
    // An "answer" (any JSON object or list) is sent as it stands, with "status" (200 unless given).
    if (body.contains("answer")) {
        const QJsonValue answer = body.value("answer");
        if (!answer.isObject() && !answer.isArray())
            fail(400, QStringLiteral("missing or invalid field: answer"));
        f.answer = answer;
    }
    // A plain failure has to be an error, 400 to 599. A canned answer may also be a success, so
    // its range starts at 200.
    const int lowest = f.answer ? 200 : 400;
    if (body.contains("status")) {
        if (!isInteger(body.value("status")) || body.value("status").toInt() < lowest || body.value("status").toInt() > 599)
            fail(400, QStringLiteral("missing or invalid field: status"));
        f.status = body.value("status").toInt();
    }
    if (body.contains("delay_ms")) {
        if (!isInteger(body.value("delay_ms")) || body.value("delay_ms").toInt() < 0 || body.value("delay_ms").toInt() > 60000)
            fail(400, QStringLiteral("missing or invalid field: delay_ms"));
        f.delayMs = body.value("delay_ms").toInt();
    }
    // A request that names only a path asks for a simple failure, status 500. With a delay alone
    // the status stays unset, and the real handler answers, just later.
    if (!body.contains("status") && f.delayMs == 0 && !f.answer)
        f.status = 500;
    if (body.contains("times")) {
        // toInt() gives 0 for a whole number that does not fit an int, so 3000000000 passes
        // isInteger but is refused here.
        if (!isInteger(body.value("times")) || body.value("times").toInt() < 1)
            fail(400, QStringLiteral("missing or invalid field: times"));
        f.times = body.value("times").toInt();
    }
    // Appended, so several entries for the same path take effect in the order in which they were
    // set up.
    _failures.append(f);
    return {200, QJsonObject()};
}

// {"channel_id", "user_id", "count", "text"}: `count` posts of that member ("text 1", "text 2",
// ...) at once, each sent to the members' sockets as it is stored: a flood no client could post.
Reply RestServer::testFlood(Request &req)
{
    const QJsonObject body = req.json();
    const QString userId = existingUser(text(body, "user_id")).id;
    // Membership is required, but the rule that only admins write in a channel is not applied
    // here, so a plain member can flood one.
    const Channel &c = memberChannel(_store, checkedId(text(body, "channel_id")), userId);
    const QJsonValue count = body.value("count");
    if (!isInteger(count) || count.toInt() < 1 || count.toInt() > 100000)
        fail(400, QStringLiteral("missing or invalid field: count"));
    const QString prefix = text(body, "text");
    // The loop runs to its end before the answer is sent, so when "posted" arrives, all posts are
    // stored.
    for (int i = 1; i <= count.toInt(); ++i)
        addChannelPost(c, userId, prefix + QLatin1Char(' ') + QString::number(i));
    return {200, QJsonObject{{"posted", count.toInt()}}};
}

// {"sender_id", "receiver_id", "count"}: `count` messages of the sender to the receiver, deleted
// for everyone, before every message stored, a millisecond apart and a day before the first: a
// history far longer than clients keep, sent to nobody.
Reply RestServer::testOldHistory(Request &req)
{
    const QJsonObject body = req.json();
    const QString senderId = existingUser(text(body, "sender_id")).id;
    const QString receiverId = existingUser(text(body, "receiver_id")).id;
    const QJsonValue count = body.value("count");
    if (!isInteger(count) || count.toInt() < 1 || count.toInt() > 200000)
        fail(400, QStringLiteral("missing or invalid field: count"));
    // Starting from the current time covers an empty store; otherwise the earliest stored message
    // sets the limit.
    QDateTime first = QDateTime::currentDateTimeUtc();
    for (const Message &m : std::as_const(_store.messages))
        first = std::min(first, m.createdAt);
    // With count 1000 the messages start one day and 1000 ms before the earliest one and end one
    // day and 1 ms before it, so none of them overlaps the existing history.
    const QDateTime start = first.addDays(-1).addMSecs(-count.toInt());
    QList<Message> older;
    older.reserve(count.toInt());
    for (int i = 0; i < count.toInt(); ++i) {
        Message m;
        m.id = Store::newId();
        m.senderId = senderId;
        m.receiverId = receiverId;
        m.createdAt = start.addMSecs(i);
        // Setting the deletion time and leaving the content empty gives the same tombstone that
        // deleteMessage leaves behind.
        m.deletedAt = m.createdAt;
        older.append(m);
    }
    // Handed over in one call and already sorted, oldest first, which is the order in which
    // history returns messages.
    _store.addOldestMessages(older);
    return {200, QJsonObject{{"added", count.toInt()}}};
}

Reply RestServer::testMakeAdmin(Request &req)
{
    User &u = existingUser(text(req.json(), "user_id"));
    // dispatch reads the user from the store on every request, so the right applies from the next
    // call, without a new sign-in.
    u.adminFlag = true;
    if (!u.badge)
        u.badge = QStringLiteral("dev");  // the client opens its admin panel only for "dev"
    return {200, userJson(u, true)};
}

Reply RestServer::testDropSockets(Request &)
{
    return {200, QJsonObject{{"closed", _hub.dropAll()}}};
}

Reply RestServer::testShutdown(Request &)
{
    // Only sets a flag. handleRequest acts on it after this answer has been written, because
    // stopping here would cut the client off without one.
    _shutdownAfterReply = true;
    return {200, QJsonObject()};
}

Reply RestServer::testStats(Request &)
{
    const auto counts = [](const QMap<QString, int> &m) {
        QJsonObject o;
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    // The 64-bit counters go out as doubles, which are exact up to 2^53.
    const auto counts64 = [](const QMap<QString, qint64> &m) {
        QJsonObject o;
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), double(it.value()));
        return o;
    };
    qsizetype otpks = 0;
    for (const KeyBundle &b : std::as_const(_store.bundles))
        otpks += b.oneTimePreKeys.size();
    // "requests" already includes this call and the other test calls, while the two per-path maps
    // leave the test endpoints out, so their sums need not agree with it.
    return {200, QJsonObject{{"users", int(_store.users.size())},
                             {"tokens", int(_store.tokens.size())},
                             {"messages", int(_store.messages.size())},
                             {"reactions", int(_store.reactions.size())},
                             {"friend_requests", int(_store.friendRequests.size())},
                             {"friendships", int(_store.friendships.size())},
                             {"channels", int(_store.channels.size())},
                             {"channel_messages", int(_store.channelMessages.size())},
                             {"bundles", int(_store.bundles.size())},
                             {"one_time_prekeys", int(otpks)},
                             {"vaults", int(_store.vaults.size())},
                             {"media", int(_store.media.size())},
                             {"sockets", _hub.socketCount()},
                             {"ws_connections", _hub.connectionsTotal()},
                             {"requests", double(_requestCount)},
                             {"requests_by_path", counts64(_requestsByPath)},
                             {"bytes_by_path", counts64(_bytesByPath)},
                             {"frames_in", counts(_hub.framesIn())},
                             {"frames_out", counts(_hub.framesOut())}}};
}

Reply RestServer::testExpireCode(Request &req)
{
    const User &u = existingUser(text(req.json(), "user_id"));
    UserCodes &codes = _store.codes[u.id];
    // One second back is enough, because checkCode refuses a code as soon as the current time is
    // later than expiresAt.
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-1);
    // Codes that are not set are left alone, so they go on being reported as missing and not as
    // expired.
    for (PendingCode *c : {&codes.verify, &codes.reset, &codes.emailChange})
        if (c->isSet())
            c->expiresAt = past;
    return {200, QJsonObject()};
}

Reply RestServer::testChannelRole(Request &req)
{
    const QJsonObject body = req.json();
    const QString channelId = checkedId(text(body, "channel_id"));
    const QString userId = existingUser(text(body, "user_id")).id;
    const QString role = text(body, "role");
    if (role != QLatin1String("creator") && role != QLatin1String("admin") && role != QLatin1String("member"))
        fail(400, QStringLiteral("invalid role"));
    const auto it = _store.channels.find(channelId);
    if (it == _store.channels.end())
        fail(404, QStringLiteral("channel not found"));
    // Replaces the role of a member, or adds the user with that role if they had not joined yet.
    // creatorId is not touched, even for the role "creator".
    it->roles.insert(userId, role);
    return {200, channelJson(*it, userId)};
}
