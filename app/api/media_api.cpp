/*
 * Moves media as Base64 text inside JSON, in two ways. uploadMedia and downloadMedia build and
 * parse the JSON themselves. The other path works on raw bodies: uploadBody makes the bytes that
 * uploadMediaBody sends, and payloadTextOf reads those that downloadMediaBody returns, so a caller
 * can do the encoding and parsing apart from the network wait. Downloaded payloads stay in Base64
 * on both paths, and decoding is left to the caller.
 */
#include "api/media_api.h"

#include "api/api_reading.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace qel {

using namespace std::chrono_literals;
using namespace api;

QCoro::Task<QString> MediaApi::uploadMedia(QString base64Payload, QString mime)
{
    const QJsonValue body = co_await _http.call(
        "POST", QStringLiteral("/media"), {},
        JsonWriter().put(QStringLiteral("data"), base64Payload).put(QStringLiteral("mime"), mime).toJson(), 201, 0, 60s);
    co_return requireTextField(requireObjectBody(body), QStringLiteral("media_id"));
}

QCoro::Task<QPair<QString, QString>> MediaApi::downloadMedia(QString mediaId)
{
    const QString path = QStringLiteral("/media/") + ServerEndpoint::pathSegment(mediaId);
    const QJsonValue body = co_await _http.call("GET", path, {}, std::nullopt, 200, 0, 60s, kMaxDownloadAnswerBytes);
    const QJsonObject o = requireObjectBody(body);
    co_return QPair<QString, QString>{requireTextField(o, QStringLiteral("data")), requireTextField(o, QStringLiteral("mime"))};
}

QByteArray MediaApi::uploadBody(const QByteArray& payload, const QString& mime)
{
    // The keys in the order every other writer of this body uses; Base64 needs no escaping.
    QByteArray body;
    body.reserve((payload.size() + 2) / 3 * 4 + mime.size() * 6 + 32);
    body += "{\"data\":\"";
    body += payload.toBase64();
    body += "\",\"mime\":";
    body += jsonValueText(QJsonValue(mime));
    body += '}';
    return body;
}

QCoro::Task<QString> MediaApi::uploadMediaBody(QByteArray body, Transfer* transfer)
{
    const HttpAnswer answer = co_await _http.send("POST", _http.endpoint().http(QStringLiteral("/media")), std::move(body),
                                                  _http.authHeaders(), 60s, HttpClient::kMaxAnswerBytes, transfer);
    // Only 201 counts as stored; even a 200 is thrown as an error.
    if (answer.status != 201)
        throw _http.errorOf(answer);
    co_return requireTextField(requireObjectBody(HttpClient::decodeBody(answer)), QStringLiteral("media_id"));
}

QCoro::Task<QByteArray> MediaApi::downloadMediaBody(QString mediaId, Transfer* transfer)
{
    const QUrl url = _http.endpoint().http(QStringLiteral("/media/") + ServerEndpoint::pathSegment(mediaId));
    HttpAnswer answer = co_await _http.send("GET", url, {}, _http.authHeaders(), 60s, kMaxDownloadAnswerBytes, transfer);
    if (answer.status != 200)
        throw _http.errorOf(answer);
    // Moved out unparsed, so a large answer is not copied.
    co_return std::move(answer.body);
}

QByteArray MediaApi::payloadTextOf(const QByteArray& body)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw FormatError(QStringLiteral("The server's answer is not valid JSON"));
    const QJsonObject o = doc.object();
    // The MIME type is not used, but an answer without one is not the server's.
    requireTextField(o, QStringLiteral("mime"));
    // Base64 is ASCII, so Latin-1 keeps it intact at one byte per character, half of what the
    // QString takes.
    return requireTextField(o, QStringLiteral("data")).toLatin1();
}

}  // namespace qel
