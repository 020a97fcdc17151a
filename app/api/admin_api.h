/*
 * Declares coroutine calls that each send one administrator request and keep no result between
 * calls.
 */
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class HttpClient;

// The administrator's operations on accounts.
class AdminApi {
public:
    explicit AdminApi(HttpClient& http) : _http(http) {}

    QCoro::Task<QList<QJsonObject>> listAdminUsers();
    QCoro::Task<> adminDeleteUser(QString userId);
    QCoro::Task<> adminBanUser(QString userId, bool banned, std::optional<QString> reason);
    QCoro::Task<> adminSetBadge(QString userId, std::optional<QString> badge);

private:
    // Borrowed, not owned: the client has to outlive this object and every call still suspended on
    // it.
    HttpClient& _http;
};

}  // namespace qel
