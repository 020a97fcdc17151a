#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class HttpClient;

// Key bundles, the one-time pre-key stock and the key vault.
class KeysApi {
public:
    explicit KeysApi(HttpClient& http) : _http(http) {}

    QCoro::Task<> uploadKeyBundle(QByteArray bundleJson);
    QCoro::Task<qint64> getPreKeyCount();
    QCoro::Task<QJsonObject> fetchKeyBundle(QString userId);
    // None when the server holds no vault (404).
    QCoro::Task<std::optional<QJsonObject>> fetchKeyVault();

private:
    HttpClient& _http;
};

}  // namespace qel
