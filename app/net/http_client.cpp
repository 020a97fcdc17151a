#include "net/http_client.h"

#include "base/log_service.h"
#include "models/errors.h"
#include "models/ordered_json.h"
#include "net/transfer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>

#include <algorithm>
#include <exception>
#include <memory>

#ifndef QEL_SERVER_ADDRESS_DEFAULT
#define QEL_SERVER_ADDRESS_DEFAULT "127.0.0.1:8787"
#endif

namespace qel {

using namespace std::chrono_literals;

namespace {

const QString kHttpTag = QStringLiteral("HTTP");

QString describe(ApiError::Kind kind)
{
    switch (kind) {
    case ApiError::Kind::timeout: return QStringLiteral("the server did not answer in time");
    case ApiError::Kind::connection: return QStringLiteral("no connection to the server");
    case ApiError::Kind::sessionExpired: return QStringLiteral("the session has expired");
    case ApiError::Kind::emailNotVerified: return QStringLiteral("the e-mail address is not verified");
    case ApiError::Kind::forbidden: return QStringLiteral("access denied");
    case ApiError::Kind::server: return QStringLiteral("the server refused the request");
    case ApiError::Kind::invalidId: return QStringLiteral("an identifier is not valid");
    case ApiError::Kind::closed: return QStringLiteral("the session has ended");
    case ApiError::Kind::tooLarge: return QStringLiteral("the server's answer is larger than the client takes");
    }
    return QString();
}

// What has come of an answer's body so far.
struct Intake {
    QByteArray body;
    qint64 announced = 0;  // the Content-Length, 0 while unknown
    bool tooLarge = false;
    // A 200 answer with a taker goes there a piece at a time instead of into `body`.
    HttpClient::TakePiece take;
    bool handing = false;
    qint64 handed = 0;           // bytes handed on
    bool waiting = false;        // a piece is with the taker
    std::exception_ptr failure;  // what the taker raised
    QPromise<void> taken;        // finished once the answer has ended and all of it was taken
};

// Hands what the reply holds to the taker, unless a piece is with it already: the rest stays in
// the reply, whose read buffer then fills and stops the network thread. Once the answer has ended
// and nothing is left to take, says so.
void handOn(QNetworkReply* reply, const std::shared_ptr<Intake>& intake, qint64 maxBytes)
{
    if (intake->waiting)
        return;
    if (!intake->failure && !intake->tooLarge && reply->bytesAvailable() > 0) {
        QByteArray piece = reply->readAll();
        intake->handed += piece.size();
        if (intake->handed > maxBytes) {
            intake->tooLarge = true;
            reply->abort();
        } else {
            intake->waiting = true;
            QFuture<void> taking;
            try {
                taking = intake->take(std::move(piece));
            } catch (...) {
                taking = QtFuture::makeExceptionalFuture(std::current_exception());
            }
            // The piece may be taken after the reply has gone (the client closed meanwhile): a
            // continuation bound to the reply would then meet no receiver, so this one goes to the
            // application and asks after the reply there.
            const QPointer<QNetworkReply> alive(reply);
            taking.then([alive, intake, maxBytes](QFuture<void> done) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [alive, intake, maxBytes, done]() mutable {
                        intake->waiting = false;
                        try {
                            done.waitForFinished();
                        } catch (...) {
                            intake->failure = std::current_exception();
                        }
                        if (!alive)
                            return;  // the request has ended: nobody waits for the rest
                        handOn(alive, intake, maxBytes);
                        if (intake->failure)
                            alive->abort();
                    },
                    Qt::QueuedConnection);
            });
            return;
        }
    }
    if (reply->isFinished() && !intake->taken.future().isFinished())
        intake->taken.finish();
}

}  // namespace

ApiError::ApiError(Kind kind, int status, QString serverText, QString pendingUserId)
    : _kind(kind), _status(status), _serverText(std::move(serverText)), _pendingUserId(std::move(pendingUserId))
{
    QString text = describe(kind);
    if (status)
        text += QStringLiteral(" (%1)").arg(status);
    if (!_serverText.isEmpty())
        text += QStringLiteral(": ") + _serverText;
    _what = text.toUtf8();
}

// ---------------------------------------------------------------- endpoint

ServerEndpoint ServerEndpoint::fromEnvironment()
{
    const QString env = qEnvironmentVariable("QEL_SERVER_ADDRESS");
    return ServerEndpoint(env.isEmpty() ? QStringLiteral(QEL_SERVER_ADDRESS_DEFAULT) : env);
}

bool ServerEndpoint::isSecure() const
{
    // The host as a URL reads it, compared whole: "localhost.example.com" or "192.168.evil.test"
    // only look local.
    const QString host = QUrl(QStringLiteral("http://") + _address).host();
    if (host.isEmpty())
        return true;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return false;
    QHostAddress ip;
    if (!ip.setAddress(host) || ip.protocol() != QAbstractSocket::IPv4Protocol)
        return true;
    return !(ip.isLoopback() || ip.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16));
}

QString ServerEndpoint::pathSegment(const QString& id)
{
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        throw ApiError(ApiError::Kind::invalidId);
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QByteArray ServerEndpoint::formEncode(const QString& value)
{
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : utf8) {
        const uchar c = uchar(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '*') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

QUrl ServerEndpoint::http(const QString& path, const Query& query) const
{
    QByteArray text = (isSecure() ? QByteArray("https://") : QByteArray("http://")) + _address.toUtf8() + path.toUtf8();
    if (!query.isEmpty()) {
        text += '?';
        for (qsizetype i = 0; i < query.size(); ++i) {
            if (i)
                text += '&';
            text += formEncode(query[i].first) + '=' + formEncode(query[i].second);
        }
    }
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

QUrl ServerEndpoint::ws(const QString& token) const
{
    QUrl url = http(QStringLiteral("/ws"));
    url.setScheme(isSecure() ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setQuery(QByteArray("token=") + formEncode(token));
    return url;
}

// ---------------------------------------------------------------- client

HttpClient::HttpClient(ServerEndpoint endpoint, std::optional<QString> token)
    : _endpoint(std::move(endpoint)), _token(std::move(token)), _nam(new QNetworkAccessManager(this))
{
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient()
{
    close();
}

void HttpClient::close()
{
    _closed = true;
    // Each abort finishes its reply at once; the step waiting for it goes on with the failure.
    const QSet<QNetworkReply*> running = _running;
    for (QNetworkReply* reply : running) {
        if (_running.contains(reply))
            reply->abort();
    }
}

HttpClient::Headers HttpClient::jsonHeaders()
{
    return {{"Content-Type", "application/json"}};
}

HttpClient::Headers HttpClient::authHeaders() const
{
    Headers h = jsonHeaders();
    if (_token)
        h.append({"Authorization", "Bearer " + _token->toUtf8()});
    return h;
}

QCoro::Task<HttpAnswer> HttpClient::send(const char* verb, QUrl url, QByteArray body, Headers headers,
                                         std::chrono::milliseconds timeout, qint64 maxBytes, Transfer* transfer)
{
    return exchange(verb, std::move(url), std::move(body), std::move(headers), timeout, maxBytes, transfer, {});
}

QCoro::Task<> HttpClient::getInPieces(QString path, Query query, TakePiece take, std::chrono::milliseconds timeout,
                                      qint64 maxBytes)
{
    const QUrl url = _endpoint.http(path, query);
    const HttpAnswer answer = co_await exchange("GET", url, QByteArray(), authHeaders(), timeout, maxBytes, nullptr, std::move(take));
    if (answer.status != 200)
        throw errorOf(answer);
}

QCoro::Task<HttpAnswer> HttpClient::exchange(const char* verb, QUrl url, QByteArray body, Headers headers,
                                             std::chrono::milliseconds timeout, qint64 maxBytes, Transfer* transfer,
                                             TakePiece take)
{
    if (_closed)
        throw ApiError(ApiError::Kind::closed);
    if (transfer && transfer->isCancelled())
        throw TransferCancelled();
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(0);  // our own time-out below decides
    // Without it the reply reports a body's progress at most every 100 ms, and a body sent
    // within that shows no step between nothing and all.
    if (transfer && !body.isEmpty())
        request.setAttribute(QNetworkRequest::EmitAllUploadProgressSignalsAttribute, true);

    QNetworkReply* raw = nullptr;
    if (qstrcmp(verb, "GET") == 0)
        raw = _nam->get(request);
    else if (qstrcmp(verb, "DELETE") == 0)
        raw = _nam->deleteResource(request);
    else
        raw = _nam->sendCustomRequest(request, verb, body);
    _running.insert(raw);
    const auto forget = [this](QNetworkReply* r) {
        _running.remove(r);
        r->deleteLater();
    };
    std::unique_ptr<QNetworkReply, decltype(forget)> reply(raw, forget);
    // An answer over the limit is cut off when its length is announced or its bytes pass it, not
    // once it has all been read into memory: the body is taken as it arrives, and the small read
    // buffer keeps the network thread from reading far ahead of it.
    const auto intake = std::make_shared<Intake>();
    intake->take = std::move(take);
    intake->taken.start();
    const auto refuse = [raw, intake] {
        if (intake->tooLarge)
            return;
        intake->tooLarge = true;
        raw->abort();
    };
    raw->setReadBufferSize(kReadBufferBytes);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, maxBytes, intake, refuse] {
        const qint64 announced = raw->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        intake->announced = std::max<qint64>(0, announced);
        intake->handing = intake->take && raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        if (announced > maxBytes)
            refuse();
        else if (!intake->handing && announced > intake->body.capacity())
            // Room for all of it at once (and the few bytes a list reader wants after it): a
            // body that grows by appending would reach twice its size on the way.
            intake->body.reserve(announced + 64);
    });
    // A request with a body reports how much of it went out; one without, its answer, by each
    // piece taken: the reply's own downloadProgress comes at most every 100 ms, and a starved
    // event loop can take the whole answer within that.
    const QPointer<Transfer> answerTransfer = body.isEmpty() ? transfer : nullptr;
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, maxBytes, intake, refuse, answerTransfer] {
        if (intake->tooLarge)
            return;
        if (intake->handing) {
            handOn(raw, intake, maxBytes);
            return;
        }
        intake->body += raw->readAll();
        if (intake->body.size() > maxBytes)
            refuse();
        else if (answerTransfer)
            answerTransfer->report(intake->body.size(), intake->announced);
    });

    if (transfer) {
        if (!body.isEmpty())
            QObject::connect(raw, &QNetworkReply::uploadProgress, transfer, &Transfer::report);
        QObject::connect(transfer, &Transfer::cancelled, raw, &QNetworkReply::abort);
    }

    const bool finished = co_await qCoro(*reply).waitForFinished(timeout);
    if (transfer && transfer->isCancelled())
        throw TransferCancelled();
    if (!finished) {
        reply->abort();
        Log::warn(kHttpTag, QStringLiteral("Request timed out after %1s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
        throw ApiError(ApiError::Kind::timeout);
    }
    if (_closed)
        throw ApiError(ApiError::Kind::closed);
    if (intake->handing) {
        // The last pieces wait in the reply until those before them are taken.
        handOn(raw, intake, maxBytes);
        QFuture<void> allTaken = intake->taken.future();
        co_await allTaken;
        if (intake->failure)
            std::rethrow_exception(intake->failure);
    } else if (!intake->tooLarge) {
        intake->body += reply->readAll();
        if (intake->body.size() > maxBytes)
            intake->tooLarge = true;
    }
    if (intake->tooLarge) {
        Log::warn(kHttpTag, QStringLiteral("An answer of more than %1 bytes was refused").arg(maxBytes));
        throw ApiError(ApiError::Kind::tooLarge);
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (answerTransfer && status.isValid())
        answerTransfer->report(intake->body.size(), std::max<qint64>(intake->announced, intake->body.size()));
    if (status.isValid()) {
        // Any answer, whatever its status, goes back to the caller.
        QByteArray answerBody = std::move(intake->body);
        co_return HttpAnswer{status.toInt(), std::move(answerBody)};
    }
    const QString errorText = LogService::redact(reply->errorString());
    switch (reply->error()) {
    case QNetworkReply::SslHandshakeFailedError:
        Log::warn(kHttpTag, QStringLiteral("TLS handshake error: ") + errorText);
        break;
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProtocolFailure:
        Log::warn(kHttpTag, QStringLiteral("HTTP client error: ") + errorText);
        break;
    default:
        Log::warn(kHttpTag, QStringLiteral("Socket error: ") + errorText);
        break;
    }
    throw ApiError(ApiError::Kind::connection);
}

QJsonValue HttpClient::decodeBody(const HttpAnswer& answer)
{
    QJsonParseError err{};
    const QByteArray& body = answer.body;
    qsizetype first = 0;
    while (first < body.size() && (body.at(first) == ' ' || body.at(first) == '\t' || body.at(first) == '\r' || body.at(first) == '\n'))
        ++first;
    // Objects and lists, the answers of every call, parse as they are; only a bare scalar is
    // wrapped (a copy of a long history body would double what it costs).
    if (first < body.size() && (body.at(first) == '{' || body.at(first) == '[')) {
        const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
        if (err.error != QJsonParseError::NoError)
            throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }
    const QJsonDocument doc = QJsonDocument::fromJson("[" + body + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
    return doc.array().first();
}

ApiError HttpClient::errorOf(const HttpAnswer& answer, bool authorised)
{
    if (answer.status == 401 && authorised) {
        Q_EMIT unauthorized();
        return ApiError(ApiError::Kind::sessionExpired, 401);
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &err);
    QString text;
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonValue e = doc.object().value(QStringLiteral("error"));
        if (e.isString())
            text = e.toString();
        else if (!e.isUndefined() && !e.isNull())
            text = QString::fromUtf8(jsonValueText(e));
    }
    return ApiError(ApiError::Kind::server, answer.status, text.trimmed());
}

QCoro::Task<QJsonValue> HttpClient::call(const char* verb, QString path, Query query, std::optional<QByteArray> body,
                                         int success, int alsoSuccess, std::chrono::milliseconds timeout, qint64 maxBytes)
{
    const QUrl url = _endpoint.http(path, query);
    const HttpAnswer answer = co_await send(verb, url, body.value_or(QByteArray()), authHeaders(), timeout, maxBytes);
    if (answer.status != success && answer.status != alsoSuccess)
        throw errorOf(answer);
    if (answer.body.trimmed().isEmpty())
        co_return QJsonValue();
    co_return decodeBody(answer);
}

QCoro::Task<QJsonValue> HttpClient::callAnonymous(const char* verb, QString path, QByteArray body, int success,
                                                  std::chrono::milliseconds timeout)
{
    const HttpAnswer answer = co_await send(verb, _endpoint.http(path), body, jsonHeaders(), timeout);
    if (answer.status != success)
        throw errorOf(answer, false);
    if (answer.body.trimmed().isEmpty())
        co_return QJsonValue();
    co_return decodeBody(answer);
}

void HttpClient::warmup()
{
    if (_closed)
        return;
    QNetworkRequest request(_endpoint.http(QStringLiteral("/health")));
    request.setTransferTimeout(50000);
    QNetworkReply* reply = _nam->get(request);
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

}  // namespace qel
