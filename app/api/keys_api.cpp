/*
 * Sends each key request through the shared HttpClient and hands back parsed JSON without looking
 * into the key material. Three methods give call() the status they expect, 200, while
 * fetchKeyVault uses send() and sorts the statuses itself.
 */
#include "api/keys_api.h"

#include "api/api_reading.h"
#include "models/json_read.h"
#include "net/http_client.h"

namespace qel {

using namespace api;

QCoro::Task<> KeysApi::uploadKeyBundle(QByteArray bundleJson)
{
    co_await _http.call("POST", QStringLiteral("/keys/bundle"), {}, bundleJson, 200);
}

QCoro::Task<qint64> KeysApi::getPreKeyCount()
{
    const QJsonValue body = co_await _http.call("GET", QStringLiteral("/keys/count"), {}, std::nullopt, 200);
    co_return json::requireInt(requireObjectBody(body), QStringLiteral("count"));
}

QCoro::Task<QJsonObject> KeysApi::fetchKeyBundle(QString userId)
{
    const QString path = QStringLiteral("/keys/bundle/") + ServerEndpoint::pathSegment(userId);
    const QJsonValue body = co_await _http.call("GET", path, {}, std::nullopt, 200);
    co_return requireObjectBody(body);
}

QCoro::Task<std::optional<QJsonObject>> KeysApi::fetchKeyVault()
{
    HttpClient& http = _http;
    const HttpAnswer answer =
        co_await http.send("GET", http.endpoint().http(QStringLiteral("/keys/vault")), QByteArray(), http.authHeaders());
    // A user without a vault is a normal result, so 404 is picked out before the test below, which
    // would throw for it.
    if (answer.status == 404)
        co_return std::nullopt;
    if (answer.status != 200)
        throw http.errorOf(answer);
    co_return requireObjectBody(HttpClient::decodeBody(answer));
}

}  // namespace qel
