/*
 * Talks to the server over HTTP for the rest of the program and holds the signed-in session. Most
 * requests go through _call, which builds the URL with _http, adds the bearer token, sends with
 * _send, checks the status and decodes the body; the caller then turns the JSON into models.
 * Authentication requests carry no token and use _authPost or, for login, _post. _token and _user
 * are mirrored in SecretStore and PreferencesStore, so loadFromStorage has to run before a stored
 * session can be used. Failures reach callers as ApiException (a text to show) or FormatError (an
 * answer of the wrong shape).
 */
#include "services/api_service.h"

#include "models/errors.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "services/log_service.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>

#include <QCoro/QCoroNetworkReply>

#include <memory>

#ifndef QEL_SERVER_ADDRESS_DEFAULT
// The fallback of serverAddress, which a build may define itself. It has to be a string literal,
// because it is pasted into QStringLiteral, and it has no scheme, because _http puts one in front.
#define QEL_SERVER_ADDRESS_DEFAULT "127.0.0.1:8787"
#endif

namespace qel {

using namespace std::chrono_literals;

namespace {

// While not empty, this wins over the environment variable and the built-in address.
QString g_addressOverride;

// Hooks live in a function-local static, so the list is built at the first call and a hook can be
// added from another file's static initialiser, whatever the order of initialisation.
std::vector<std::function<void()>>& logoutHooks()
{
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

// Deletes through the event loop. The coroutine in _send can resume from inside the reply's own
// finished signal, where deleting the reply at once would destroy an object that is still
// emitting.
struct ReplyDeleter {
    void operator()(QNetworkReply* r) const
    {
        if (r)
            r->deleteLater();
    }
};

// Turns a JSON list into models, with T deduced from the reader passed in. It is all or nothing:
// one element that is not an object fails the whole list. An empty list gives an empty result, but
// an empty body, which _call returns as JSON null, throws.
template<typename T>
QList<T> readList(const QJsonValue& body, T (*reader)(const QJsonObject&))
{
    if (!body.isArray())
        throw FormatError(QStringLiteral("Expected a JSON list"));
    QList<T> out;
    for (const QJsonValue& v : body.toArray()) {
        if (!v.isObject())
            throw FormatError(QStringLiteral("Expected a list of JSON objects"));
        out.append(reader(v.toObject()));
    }
    return out;
}

// The identity reader for readList, for answers that are handed on as raw JSON objects instead of
// models.
QJsonObject asObject(const QJsonObject& o)
{
    return o;
}

// Also rejects the JSON null that _call returns for an empty body, so an endpoint that has to
// answer with an object cannot pass silently without one.
QJsonObject requireObjectBody(const QJsonValue& body)
{
    if (!body.isObject())
        throw FormatError(QStringLiteral("Expected a JSON object"));
    return body.toObject();
}

// A missing key reads as an undefined value and throws just like a number or null would. An empty
// text is accepted.
QString requireTextField(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        throw FormatError(QStringLiteral("JSON key \"%1\": expected text").arg(key));
    return v.toString();
}

// The headers of the requests made without a session; _authHeaders starts from a copy of them.
const ApiService::Headers kJsonOnly = {{"Content-Type", "application/json"}};

}  // namespace

// Created at the first call and never deleted, so the service and its network manager are not torn
// down during static destruction, after the application object may be gone.
ApiService& ApiService::instance()
{
    static ApiService* service = new ApiService();
    return *service;
}

// The manager is a child of the service and shares its lifetime. With manual redirects a 3xx comes
// back from _send as an ordinary answer, and callers then treat it as an unexpected status.
ApiService::ApiService() : _nam(new QNetworkAccessManager(this))
{
    // The bearer token must never travel to wherever a redirect points.
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Nothing here removes a hook again, so whatever it captures has to stay valid for as long as
// logout can run. Hooks are called in the order they were added.
void ApiService::addLogoutHook(std::function<void()> hook)
{
    logoutHooks().push_back(std::move(hook));
}

// ---------------------------------------------------------------- address

QString ApiService::serverAddress()
{
    // Looked up again at each call, so a changed override or environment takes effect from the
    // next URL that is built.
    if (!g_addressOverride.isEmpty())
        return g_addressOverride;
    const QString env = qEnvironmentVariable("QEL_SERVER_ADDRESS");
    if (!env.isEmpty())
        return env;
    return QStringLiteral(QEL_SERVER_ADDRESS_DEFAULT);
}

void ApiService::setServerAddressForTests(const QString& address)
{
    g_addressOverride = address;
}

bool ApiService::isSecure()
{
    const QString host = serverAddress();
    return !(host.startsWith(QLatin1String("localhost")) || host.startsWith(QLatin1String("127.0.0.1"))
             || host.startsWith(QLatin1String("192.168.")));
}

// Makes an id fit for one segment of a path: "a/b" becomes "a%2Fb" and cannot open a further
// segment. Callers run it before _call, so a bad id fails before anything is sent.
QString ApiService::pathSegment(const QString& id)
{
    // Percent-encoding leaves dots as they are, so "." and ".." would still be read as path steps,
    // and an empty id would address the parent path instead of one item.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw ApiException(QStringLiteral("Некорректный идентификатор"));
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

// Encodes a query name or value as an HTML form does, which differs from pathSegment: a space
// becomes "+", and of the punctuation only - _ . * stay as they are. So "a b~" gives "a+b%7E".
QByteArray ApiService::formEncode(const QString& value)
{
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        // char may be signed; without this conversion a byte above 0x7F would be negative and c >>
        // 4 would index outside the hex table.
        const uchar c = uchar(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '*') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            // One escape per UTF-8 byte, high half first. "é" is the bytes C3 A9: 0xC3 >> 4 is 12,
            // giving "C", and 0xC3 & 0xF is 3, giving "3", so the whole letter becomes "%C3%A9".
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Expects a path that is already encoded, with ids passed through pathSegment; the query pairs are
// encoded here and keep their order. A query of {with, "a b"} on /messages/history ends in
// "/messages/history?with=a+b".
QUrl ApiService::_http(const QString& path, const Query& query) const
{
    QByteArray text = (isSecure() ? QByteArray("https://") : QByteArray("http://")) + serverAddress().toUtf8() + path.toUtf8();
    if (!query.isEmpty()) {
        text += '?';
        for (qsizetype i = 0; i < query.size(); ++i) {
            if (i)
                text += '&';
            text += formEncode(query[i].first) + '=' + formEncode(query[i].second);
        }
    }
    // The text is already in encoded form, so it is parsed as it stands. Strict mode yields an
    // invalid URL for stray characters instead of quietly repairing them.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

// The WebSocket address takes host and port from _http and swaps the scheme. The token travels in
// the query here instead of in a header; without a session its value is empty.
QUrl ApiService::wsUri() const
{
    QUrl url = _http(QStringLiteral("/ws"));
    url.setScheme(isSecure() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setQuery(QByteArray("token=") + formEncode(_token.value_or(QString())));
    return url;
}

// Reads the token at the moment of the call. Without a session the request still goes out, just
// without an Authorization header, and the server's status decides.
ApiService::Headers ApiService::_authHeaders() const
{
    Headers h = kJsonOnly;
    if (_token)
        h.append({"Authorization", "Bearer " + _token->toUtf8()});
    return h;
}

// ---------------------------------------------------------------- requests

QCoro::Task<HttpAnswer> ApiService::_send(const char* verb, QUrl url, QByteArray body, Headers headers,
                                          std::chrono::milliseconds timeout)
{
    // The one place that awaits a reply. It returns for any HTTP status and throws only when no
    // status arrived, so judging the status is left to the caller. The body is used for verbs
    // other than GET and DELETE.
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Zero switches Qt's own transfer time-out off. Otherwise it could end the reply first, and
    // the wait below would report a connection error instead of a time-out.
    request.setTransferTimeout(0);  // our own time-out below decides

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    if (qstrcmp(verb, "GET") == 0)
        reply.reset(_nam->get(request));
    else if (qstrcmp(verb, "DELETE") == 0)
        reply.reset(_nam->deleteResource(request));
    else
        reply.reset(_nam->sendCustomRequest(request, verb, body));

    // Suspends without blocking the event loop, so other code runs meanwhile: the session may have
    // been changed or dropped by the time this resumes.
    const bool finished = co_await qCoro(*reply).waitForFinished(timeout);
    if (!finished) {
        // Leaving the wait does not stop the transfer; abort ends it now instead of when the
        // deferred deletion comes round.
        reply->abort();
        LogService::instance().warn(QStringLiteral("HTTP"), QStringLiteral("Request timed out after %1s")
                                                                .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        throw ApiException(kTimeoutText);
    }
    // Checked before error(), because Qt also reports 4xx and 5xx answers as network errors. With
    // the order reversed, the server's own error text would be lost behind the connection message.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        // Any answer, whatever its status, goes back to the caller.
        co_return HttpAnswer{status.toInt(), reply->readAll()};
    }
    // Qt's error strings can quote the request URL, so the text passes through redact before it
    // reaches the log.
    const QString errorText = LogService::redact(reply->errorString());
    // The cases differ only in the wording of the log line; the caller gets the same connection
    // text for all of them. A time-out does not come this far, since it has thrown above.
    switch (reply->error()) {
    case QNetworkReply::SslHandshakeFailedError:
        LogService::instance().warn(QStringLiteral("HTTP"), QStringLiteral("TLS handshake error: ") + errorText);
        break;
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        LogService::instance().warn(QStringLiteral("HTTP"), QStringLiteral("HTTP client error: ") + errorText);
        break;
    default:
        LogService::instance().warn(QStringLiteral("HTTP"), QStringLiteral("Socket error: ") + errorText);
        break;
    }
    throw ApiException(kConnectionText);
}

QCoro::Task<HttpAnswer> ApiService::_get(QUrl url, Headers headers, std::chrono::milliseconds timeout)
{
    co_return co_await _send("GET", url, QByteArray(), headers, timeout);
}

QCoro::Task<HttpAnswer> ApiService::_post(QUrl url, QByteArray body, Headers headers, std::chrono::milliseconds timeout)
{
    co_return co_await _send("POST", url, body, headers, timeout);
}

QCoro::Task<HttpAnswer> ApiService::_patch(QUrl url, QByteArray body, Headers headers)
{
    co_return co_await _send("PATCH", url, body, headers, 25s);
}

QCoro::Task<HttpAnswer> ApiService::_delete(QUrl url, Headers headers)
{
    co_return co_await _send("DELETE", url, QByteArray(), headers, 25s);
}

QJsonValue ApiService::_decodeBody(const HttpAnswer& answer)
{
    // Wrapping turns "true" into "[true]", whose first element is the value. The size check
    // matters: an empty body becomes "[]" and "1,2" becomes "[1,2]", and both are rejected as they
    // do not hold exactly one value.
    QJsonParseError err{};
    // Wrap the body so that scalars and lists parse as well as objects.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + answer.body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
    return doc.array().first();
}

// Produces the text to show for a failed answer. Despite its look it has a side effect: a 401
// emits unauthorized() before the caller throws, unless the flag is off, as it is for the
// authentication requests, where 401 speaks of the login data and not of a session.
QString ApiService::_extractError(const HttpAnswer& answer, bool triggerUnauthorized)
{
    if (answer.status == 401 && triggerUnauthorized) {
        Q_EMIT unauthorized();
        return kSessionExpiredText;
    }
    QJsonParseError err{};
    // No wrapping here, as only an object can hold an "error" field. A body of another kind, such
    // as an HTML error page, gives just the status number.
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("Ошибка %1").arg(answer.status);
    const QJsonValue e = doc.object().value(QStringLiteral("error"));
    // Stays empty when the field is missing or null, and localizeServerError then falls back to
    // the status. A value that is neither text nor null is shown as its JSON text.
    QString text;
    if (e.isString())
        text = e.toString();
    else if (!e.isUndefined() && !e.isNull())
        text = QString::fromUtf8(jsonValueText(e));
    return localizeServerError(text, answer.status);
}

// Looks the text up trimmed and in lower case, so " Invalid Credentials" is found too; new keys in
// the table have to be lower case or they will not match. An unknown text is returned trimmed but
// untranslated, and an empty one with status 500 gives "Ошибка 500".
QString ApiService::localizeServerError(const QString& text, int status)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("invalid credentials"), QStringLiteral("Неверный логин, почта или пароль")},
        {QStringLiteral("email not verified"), QStringLiteral("Email не подтверждён")},
        {QStringLiteral("incorrect code"), QStringLiteral("Неверный код подтверждения")},
        {QStringLiteral("code expired, request a new one"), QStringLiteral("Срок действия кода истёк, запросите новый")},
        {QStringLiteral("no verification code found, request a new one"),
         QStringLiteral("Код подтверждения не найден, запросите новый")},
        {QStringLiteral("email already verified"), QStringLiteral("Email уже подтверждён")},
        {QStringLiteral("user has no email"), QStringLiteral("К аккаунту не привязан email")},
        {QStringLiteral("username already taken"), QStringLiteral("Этот @username уже занят")},
        {QStringLiteral("login must be at least 3 characters"), QStringLiteral("Логин должен содержать минимум 3 символа")},
        {QStringLiteral("password must be at least 8 characters"),
         QStringLiteral("Пароль должен содержать минимум 8 символов")},
        {QStringLiteral("invalid email"), QStringLiteral("Введите корректный email адрес")},
        {QStringLiteral("account is banned"), QStringLiteral("Аккаунт заблокирован")},
    };
    const QString trimmed = text.trimmed();
    const QString lower = trimmed.toLower();
    const auto it = table.constFind(lower);
    if (it != table.cend())
        return *it;
    // Matched by its beginning, so the rest of the server's sentence may vary.
    if (lower.startsWith(QLatin1String("username must be 3-20")))
        return QStringLiteral("Имя пользователя должно содержать 3–20 символов (латиница, цифры и \"_\")");
    if (!trimmed.isEmpty())
        return trimmed;
    return QStringLiteral("Ошибка %1").arg(status);
}

// The common route of requests made with a session. One or two statuses count as success; an
// alsoSuccess of 0 matches no HTTP status and so leaves just the first.
QCoro::Task<QJsonValue> ApiService::_call(const char* verb, QString path, Query query, std::optional<QByteArray> body,
                                          int success, int alsoSuccess, std::chrono::milliseconds timeout)
{
    const QUrl url = _http(path, query);
    const HttpAnswer answer = co_await _send(verb, url, body.value_or(QByteArray()), _authHeaders(), timeout);
    if (answer.status != success && answer.status != alsoSuccess)
        throw ApiException(_extractError(answer));
    // An answer without a body is no error here and becomes JSON null. Callers that need data
    // reject the null through requireObjectBody or readList; the others ignore the result.
    if (answer.body.trimmed().isEmpty())
        co_return QJsonValue();
    co_return _decodeBody(answer);
}

// ---------------------------------------------------------------- session

QCoro::Task<> ApiService::_setSession(QString token, AppUser user)
{
    // Memory first, storage after: requests made while the writes are still running already carry
    // the new token.
    _token = token;
    _user = user;
    co_await _persist(token, user);
}

// The token goes to the secret store and the profile to the preferences. The writes run one after
// another, so a failure part-way leaves the earlier ones in place. The arguments are copies
// because the coroutine outlives several suspensions.
QCoro::Task<> ApiService::_persist(QString token, AppUser user)
{
    auto& prefs = PreferencesStore::instance();
    co_await SecretStore::instance().write(QStringLiteral("token"), token);
    co_await prefs.setString(QStringLiteral("user_id"), user.id);
    // An absent value removes its key. Skipping it instead would let a name, bio or badge from an
    // earlier state come back at the next loadFromStorage.
    const auto setOrRemove = [&prefs](const QString& key, const std::optional<QString>& v) {
        return v ? prefs.setString(key, *v) : prefs.remove(key);
    };
    co_await setOrRemove(QStringLiteral("display_name"), user.displayName);
    co_await setOrRemove(QStringLiteral("username"), user.username);
    co_await setOrRemove(QStringLiteral("bio"), user.bio);
    co_await prefs.setBool(QStringLiteral("is_admin"), user.isAdmin);
    co_await prefs.setBool(QStringLiteral("is_banned"), user.isBanned);
    co_await setOrRemove(QStringLiteral("badge"), user.badge);
}

QCoro::Task<> ApiService::loadFromStorage()
{
    auto& prefs = PreferencesStore::instance();
    // The preferences have to be open before the reads further down.
    co_await prefs.open();
    const SecretRead t = co_await SecretStore::instance().readMigrating(QStringLiteral("token"));
    _token = t.ok() ? std::optional<QString>(t.value) : std::nullopt;
    // An unreadable token is logged and then treated like a missing one: the program goes on
    // signed out.
    if (t.status == SecretRead::Error)
        LogService::instance().warn(QStringLiteral("Auth"), QStringLiteral("The stored session cannot be read"));
    // The user is restored independently of the token, and user_id decides whether there is one at
    // all. Missing flags read as false, and missing texts stay absent.
    const auto userId = prefs.getString(QStringLiteral("user_id"));
    if (userId) {
        AppUser u;
        u.id = *userId;
        u.displayName = prefs.getString(QStringLiteral("display_name"));
        u.username = prefs.getString(QStringLiteral("username"));
        u.bio = prefs.getString(QStringLiteral("bio"));
        u.isAdmin = prefs.getBool(QStringLiteral("is_admin")).value_or(false);
        u.isBanned = prefs.getBool(QStringLiteral("is_banned")).value_or(false);
        u.badge = prefs.getString(QStringLiteral("badge"));
        _user = u;
    }
}

QCoro::Task<> ApiService::logout()
{
    // Memory is cleared before the hooks run, so they already see a signed-out service, while the
    // stored values are removed only afterwards. A hook must not add another hook, as that could
    // invalidate the loop over the list.
    _token.reset();
    _user.reset();
    for (const auto& hook : logoutHooks())
        hook();
    auto& prefs = PreferencesStore::instance();
    co_await SecretStore::instance().remove(QStringLiteral("token"));
    // The same keys that _persist writes. A field added there has to be added here too, or it
    // would outlive the session.
    for (const char* key : {"user_id", "display_name", "username", "bio", "is_admin", "is_banned", "badge"})
        co_await prefs.remove(QString::fromLatin1(key));
}

// Refreshes the user from the server and falls back to the known one. It returns nothing when
// there is no token or the server refuses the session; on time-outs, other statuses such as 500
// and unreadable answers it returns the user held in memory.
QCoro::Task<std::optional<AppUser>> ApiService::fetchMe()
{
    if (!_token)
        co_return std::nullopt;
    try {
        const HttpAnswer answer = co_await _get(_http(QStringLiteral("/me")), _authHeaders(), 8s);
        if (answer.status == 200) {
            const AppUser fresh = AppUser::fromJson(requireObjectBody(_decodeBody(answer)));
            _user = fresh;
            // Tested again because a logout may have cleared the token during the request; there
            // is then nothing to store.
            if (_token)
                co_await _persist(*_token, fresh);
            co_return fresh;
        }
        // These statuses mean the account or its session is gone. The session is ended right here,
        // without _extractError, so unauthorized() is not emitted on this path.
        if (answer.status == 401 || answer.status == 403 || answer.status == 404) {
            co_await logout();
            co_return std::nullopt;
        }
    } catch (const std::exception&) {
        // Offline or an unreadable answer: keep working with the stored user.
    }
    // A copy: GCC 12 moves from a member named in co_return, which would empty the stored user.
    std::optional<AppUser> kept = _user;
    co_return kept;
}

// Sends a request and does not wait for it; the answer is ignored. It bypasses _send, so Qt's
// transfer time-out (50000 ms, that is 50 s) limits it. The finished signal also comes after
// errors and time-outs, so the reply is released in those cases too.
void ApiService::warmupServer()
{
    QNetworkRequest request(_http(QStringLiteral("/health")));
    request.setTransferTimeout(50000);
    QNetworkReply* reply = _nam->get(request);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

// For endpoints that answer with the whole user. Parsing comes first, so a malformed or empty
// answer throws and leaves _user and the stored profile as they were.
QCoro::Task<> ApiService::_updateUserFrom(QJsonValue body)
{
    const AppUser updated = AppUser::fromJson(requireObjectBody(body));
    _user = updated;
    if (_token)
        co_await _persist(*_token, updated);
}

// ---------------------------------------------------------------- authentication

QCoro::Task<QJsonObject> ApiService::_authPost(QString path, QByteArray body, int success)
{
    const HttpAnswer answer = co_await _post(_http(path), body, kJsonOnly, 45s);
    if (answer.status != success)
        throw ApiException(_extractError(answer, false));
    if (answer.body.trimmed().isEmpty())
        co_return QJsonObject();
    co_return requireObjectBody(_decodeBody(answer));
}

QCoro::Task<> ApiService::login(QString login, QString password)
{
    auto& log = LogService::instance();
    log.info(QStringLiteral("Auth"), QStringLiteral("Login attempt for: ") + login);
    // An id from an earlier attempt must not survive into this one; it is set again only by a 403
    // that names a user.
    _pendingUserId.reset();
    const QByteArray body =
        JsonWriter().put(QStringLiteral("login"), login).put(QStringLiteral("password"), password).toJson();
    // Posted directly instead of through _authPost, because a 403 needs its body examined before
    // it becomes an error.
    const HttpAnswer answer = co_await _post(_http(QStringLiteral("/auth/login")), body, kJsonOnly, 45s);
    if (answer.status == 200) {
        const QJsonObject o = requireObjectBody(_decodeBody(answer));
        const AppUser u = AppUser::fromJson(json::requireObject(o.value(QStringLiteral("user")), QStringLiteral("user")));
        log.info(QStringLiteral("Auth"), QStringLiteral("Login successful: %1 (@%2)").arg(u.id, u.username.value_or(QStringLiteral("null"))));
        // The token is read before _setSession starts, so an answer without one throws and leaves
        // the current session untouched.
        co_await _setSession(requireTextField(o, QStringLiteral("token")), u);
        co_return;
    }
    if (answer.status == 403) {
        QJsonObject o;
        // A 403 whose body is not a JSON object is tolerated: the object stays empty, no user_id
        // is found, and the general refusal text is used.
        try {
            o = requireObjectBody(_decodeBody(answer));
        } catch (const FormatError&) {
        }
        const QJsonValue pending = o.value(QStringLiteral("user_id"));
        // A 403 with a user id means the login data was accepted but the address is unconfirmed.
        // The id is kept because verifyEmail and resendCode need one; a 403 without it is a plain
        // refusal.
        if (pending.isString() && !pending.toString().isEmpty()) {
            _pendingUserId = pending.toString();
            log.warn(QStringLiteral("Auth"), QStringLiteral("Login required email verification for ") + login);
            throw ApiException(QStringLiteral("Email не подтверждён"));
        }
        _pendingUserId.reset();
        const QJsonValue e = o.value(QStringLiteral("error"));
        QString text = QStringLiteral("Доступ запрещён");
        if (e.isString())
            text = e.toString();
        else if (!e.isUndefined() && !e.isNull())
            text = QString::fromUtf8(jsonValueText(e));
        log.warn(QStringLiteral("Auth"), QStringLiteral("Login forbidden for %1: %2").arg(login, text));
        throw ApiException(text);
    }
    log.warn(QStringLiteral("Auth"), QStringLiteral("Login failed for %1: %2").arg(login).arg(answer.status));
    throw ApiException(_extractError(answer, false));
}

// Creates the account but opens no session: the answer holds just the id, and verifyEmail with
// that id is what brings the token.
QCoro::Task<QString> ApiService::registerUser(QString login, QString email, QString password)
{
    const QJsonObject o = co_await _authPost(QStringLiteral("/auth/register"),
                                             JsonWriter()
                                                 .put(QStringLiteral("login"), login)
                                                 .put(QStringLiteral("email"), email)
                                                 .put(QStringLiteral("password"), password)
                                                 .toJson(),
                                             201);
    co_return requireTextField(o, QStringLiteral("user_id"));
}

// Like a successful login, the answer carries both user and token, and both have to be present
// before the session is set.
QCoro::Task<> ApiService::verifyEmail(QString userId, QString code)
{
    const QJsonObject o = co_await _authPost(
        QStringLiteral("/auth/verify-email"),
        JsonWriter().put(QStringLiteral("user_id"), userId).put(QStringLiteral("code"), code).toJson(), 200);
    const AppUser u = AppUser::fromJson(json::requireObject(o.value(QStringLiteral("user")), QStringLiteral("user")));
    co_await _setSession(requireTextField(o, QStringLiteral("token")), u);
}

QCoro::Task<> ApiService::resendCode(QString userId)
{
    co_await _authPost(QStringLiteral("/auth/resend-code"), JsonWriter().put(QStringLiteral("user_id"), userId).toJson(), 200);
}

QCoro::Task<QString> ApiService::forgotPassword(QString loginOrEmail)
{
    const QJsonObject o = co_await _authPost(QStringLiteral("/auth/forgot-password"),
                                             JsonWriter().put(QStringLiteral("login_or_email"), loginOrEmail).toJson(), 200);
    // The server's own message is preferred; the fixed text stands in when the field is missing or
    // not text.
    const QJsonValue m = o.value(QStringLiteral("message"));
    co_return m.isString() ? m.toString() : QStringLiteral("Код сброса пароля отправлен на почту");
}

QCoro::Task<QString> ApiService::resetPassword(QString loginOrEmail, QString code, QString newPassword)
{
    const QJsonObject o = co_await _authPost(QStringLiteral("/auth/reset-password"),
                                             JsonWriter()
                                                 .put(QStringLiteral("login_or_email"), loginOrEmail)
                                                 .put(QStringLiteral("code"), code)
                                                 .put(QStringLiteral("new_password"), newPassword)
                                                 .toJson(),
                                             200);
    const QJsonValue m = o.value(QStringLiteral("message"));
    co_return m.isString() ? m.toString() : QStringLiteral("Пароль успешно изменён");
}

// ---------------------------------------------------------------- profile

QCoro::Task<> ApiService::setUsername(QString username)
{
    const QJsonValue body = co_await _call("PATCH", QStringLiteral("/me/username"), Query(),
                                           JsonWriter().put(QStringLiteral("username"), username).toJson(), 200);
    co_await _updateUserFrom(body);
}

QCoro::Task<> ApiService::setDisplayName(QString displayName)
{
    const QJsonValue body = co_await _call("PATCH", QStringLiteral("/me/display-name"), Query(),
                                           JsonWriter().put(QStringLiteral("display_name"), displayName).toJson(), 200);
    co_await _updateUserFrom(body);
}

QCoro::Task<> ApiService::setBio(QString bio)
{
    const QJsonValue body =
        co_await _call("PATCH", QStringLiteral("/me/bio"), Query(), JsonWriter().put(QStringLiteral("bio"), bio).toJson(), 200);
    co_await _updateUserFrom(body);
}

// The first of two steps. Nothing changes locally until confirmEmailChange succeeds with the same
// address and the code.
QCoro::Task<> ApiService::requestEmailChange(QString newEmail)
{
    co_await _call("POST", QStringLiteral("/me/email/request-change"), Query(),
                   JsonWriter().put(QStringLiteral("new_email"), newEmail).toJson(), 200);
}

QCoro::Task<AppUser> ApiService::confirmEmailChange(QString newEmail, QString code)
{
    const QJsonValue body =
        co_await _call("POST", QStringLiteral("/me/email/confirm-change"), Query(),
                       JsonWriter().put(QStringLiteral("new_email"), newEmail).put(QStringLiteral("code"), code).toJson(), 200);
    co_await _updateUserFrom(body);
    // Copied into a local first, for the reason given in fetchMe.
    const AppUser updated = *_user;
    co_return updated;
}

// ---------------------------------------------------------------- friends and users

QCoro::Task<QList<AppUser>> ApiService::listFriends()
{
    co_return readList(co_await _call("GET", QStringLiteral("/friends"), Query(), std::nullopt, 200), &AppUser::fromJson);
}

QCoro::Task<QList<FriendRequestInfo>> ApiService::listIncomingRequests()
{
    co_return readList(co_await _call("GET", QStringLiteral("/friends/requests"), Query(), std::nullopt, 200),
                       &FriendRequestInfo::fromJson);
}

QCoro::Task<QList<FriendRequestInfo>> ApiService::listOutgoingRequests()
{
    co_return readList(co_await _call("GET", QStringLiteral("/friends/requests/outgoing"), Query(), std::nullopt, 200),
                       &FriendRequestInfo::fromJson);
}

QCoro::Task<> ApiService::sendFriendRequest(QString userId)
{
    // Either 200 or 201 counts as sent.
    co_await _call("POST", QStringLiteral("/friends/request"), Query(),
                   JsonWriter().put(QStringLiteral("to_user_id"), userId).toJson(), 200, 201);
}

QCoro::Task<> ApiService::respondFriendRequest(QString requestId, bool accept)
{
    co_await _call("POST", QStringLiteral("/friends/respond"), Query(),
                   JsonWriter().put(QStringLiteral("request_id"), requestId).put(QStringLiteral("accept"), accept).toJson(),
                   {200});
}

QCoro::Task<> ApiService::cancelFriendRequest(QString requestId)
{
    co_await _call("DELETE", QStringLiteral("/friends/requests/") + pathSegment(requestId), Query(), std::nullopt, 200);
}

// The search text goes into the query, where _http encodes it, so it may hold any characters and
// does not need pathSegment.
QCoro::Task<QList<AppUser>> ApiService::searchUsers(QString query)
{
    const Query q{{QStringLiteral("username"), query}};
    co_return readList(co_await _call("GET", QStringLiteral("/users/search"), q, std::nullopt, 200),
                       &AppUser::fromJson);
}

// ---------------------------------------------------------------- keys

QCoro::Task<> ApiService::uploadKeyBundle(QByteArray bundleJson)
{
    co_await _call("POST", QStringLiteral("/keys/bundle"), Query(), bundleJson, 200);
}

QCoro::Task<qint64> ApiService::getPreKeyCount()
{
    const QJsonObject o = requireObjectBody(co_await _call("GET", QStringLiteral("/keys/count"), Query(), std::nullopt, 200));
    co_return json::requireInt(o, QStringLiteral("count"));
}

QCoro::Task<QJsonObject> ApiService::fetchKeyBundle(QString userId)
{
    co_return requireObjectBody(
        co_await _call("GET", QStringLiteral("/keys/bundle/") + pathSegment(userId), Query(), std::nullopt, 200));
}

// Sends by itself instead of through _call, because a 404 is a normal result here: no vault exists
// yet. Other failures still throw, so callers can tell "none" from "could not ask".
QCoro::Task<std::optional<QJsonObject>> ApiService::fetchKeyVault()
{
    const HttpAnswer answer = co_await _get(_http(QStringLiteral("/keys/vault")), _authHeaders());
    if (answer.status == 404)
        co_return std::nullopt;
    if (answer.status != 200)
        throw ApiException(_extractError(answer));
    co_return requireObjectBody(_decodeBody(answer));
}

// ---------------------------------------------------------------- direct messages

QCoro::Task<QList<ChatMessage>> ApiService::history(QString peerId)
{
    const Query q{{QStringLiteral("with"), peerId}};
    co_return readList(co_await _call("GET", QStringLiteral("/messages/history"), q, std::nullopt, 200),
                       &ChatMessage::fromJson);
}

QCoro::Task<QList<QJsonObject>> ApiService::fetchReactions(QString peerId)
{
    const Query q{{QStringLiteral("with"), peerId}};
    const HttpAnswer answer = co_await _get(_http(QStringLiteral("/messages/reactions"), q), _authHeaders());
    // Any other status yields an empty list instead of an error, and a 401 does not emit
    // unauthorized() here. Connection failures, time-outs and malformed lists still throw.
    if (answer.status != 200)
        co_return QList<QJsonObject>{};
    co_return readList(_decodeBody(answer), &asObject);
}

// Returns the message as the server now has it, so callers can replace their copy with the result.
QCoro::Task<ChatMessage> ApiService::editMessage(QString messageId, QString content)
{
    co_return ChatMessage::fromJson(requireObjectBody(co_await _call("PATCH", QStringLiteral("/messages/") + pathSegment(messageId),
                                                                     Query(), JsonWriter().put(QStringLiteral("content"), content).toJson(),
                                                                     {200})));
}

QCoro::Task<> ApiService::deleteMessage(QString messageId)
{
    co_await _call("DELETE", QStringLiteral("/messages/") + pathSegment(messageId), Query(), std::nullopt, 200);
}

// ---------------------------------------------------------------- channels

QCoro::Task<QList<ChannelInfo>> ApiService::listChannels()
{
    co_return readList(co_await _call("GET", QStringLiteral("/channels"), Query(), std::nullopt, 200), &ChannelInfo::fromJson);
}

// The description key is written even when there is no description; json::optionalValue supplies
// its value. Success is 201 here, as something is created, while joinChannel expects 200.
QCoro::Task<ChannelInfo> ApiService::createChannel(QString name, std::optional<QString> description, bool isChannel)
{
    const QByteArray body = JsonWriter()
                                .put(QStringLiteral("name"), name)
                                .put(QStringLiteral("description"), json::optionalValue(description))
                                .put(QStringLiteral("is_channel"), isChannel)
                                .toJson();
    co_return ChannelInfo::fromJson(requireObjectBody(co_await _call("POST", QStringLiteral("/channels"), Query(), body, 201)));
}

QCoro::Task<ChannelInfo> ApiService::joinChannel(QString inviteCode)
{
    co_return ChannelInfo::fromJson(requireObjectBody(co_await _call(
        "POST", QStringLiteral("/channels/join"), Query(), JsonWriter().put(QStringLiteral("invite_code"), inviteCode).toJson(), 200)));
}

QCoro::Task<QList<ChannelMessage>> ApiService::getChannelMessages(QString channelId)
{
    co_return readList(co_await _call("GET", QStringLiteral("/channels/") + pathSegment(channelId) + QStringLiteral("/messages"),
                                      Query(), std::nullopt, 200),
                       &ChannelMessage::fromJson);
}

QCoro::Task<ChannelMessage> ApiService::sendChannelMessage(QString channelId, QString content)
{
    co_return ChannelMessage::fromJson(requireObjectBody(
        co_await _call("POST", QStringLiteral("/channels/") + pathSegment(channelId) + QStringLiteral("/messages"), Query(),
                       JsonWriter().put(QStringLiteral("content"), content).toJson(), 201)));
}

// ---------------------------------------------------------------- media

QCoro::Task<QString> ApiService::uploadMedia(QString base64Payload, QString mime)
{
    const QJsonObject o = requireObjectBody(co_await _call(
        "POST", QStringLiteral("/media"), Query(),
        JsonWriter().put(QStringLiteral("data"), base64Payload).put(QStringLiteral("mime"), mime).toJson(), 201, 0, 60s));
    co_return requireTextField(o, QStringLiteral("media_id"));
}

// Gives the data first and the MIME type second. The data is handed on as the text received,
// without decoding, and if either field is missing the call throws.
QCoro::Task<QPair<QString, QString>> ApiService::downloadMedia(QString mediaId)
{
    const QJsonObject o = requireObjectBody(
        co_await _call("GET", QStringLiteral("/media/") + pathSegment(mediaId), Query(), std::nullopt, 200, 0, 60s));
    co_return QPair<QString, QString>{requireTextField(o, QStringLiteral("data")), requireTextField(o, QStringLiteral("mime"))};
}

// ---------------------------------------------------------------- administration

QCoro::Task<QList<QJsonObject>> ApiService::listAdminUsers()
{
    co_return readList(co_await _call("GET", QStringLiteral("/admin/users"), Query(), std::nullopt, 200), &asObject);
}

QCoro::Task<> ApiService::adminDeleteUser(QString userId)
{
    co_await _call("DELETE", QStringLiteral("/admin/users/") + pathSegment(userId), Query(), std::nullopt, 200);
}

// One endpoint serves both directions: banned set to false lifts the ban.
QCoro::Task<> ApiService::adminBanUser(QString userId, bool banned, std::optional<QString> reason)
{
    co_await _call("POST", QStringLiteral("/admin/ban/") + pathSegment(userId), Query(),
                   JsonWriter()
                       .put(QStringLiteral("is_banned"), banned)
                       .put(QStringLiteral("reason"), json::optionalValue(reason))
                       .toJson(),
                   {200});
}

// The request goes out without a badge too, with json::optionalValue supplying the value. The
// answer is ignored and _user is not updated, even if the badge belongs to the signed-in user;
// fetchMe picks that up.
QCoro::Task<> ApiService::adminSetBadge(QString userId, std::optional<QString> badge)
{
    co_await _call("PATCH", QStringLiteral("/admin/badge/") + pathSegment(userId), Query(),
                   JsonWriter().put(QStringLiteral("badge"), json::optionalValue(badge)).toJson(), 200);
}

}  // namespace qel
