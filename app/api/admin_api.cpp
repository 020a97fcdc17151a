/*
 * Turns each administrator action into one HTTP request on the shared HttpClient. The list is
 * fetched as a raw body and parsed on the list reader's worker, while the changes wait for status
 * 200 and return nothing, so a caller that wants the new state has to list again.
 */
#include "api/admin_api.h"

#include "api/api_reading.h"
#include "api/list_limits.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

namespace qel {

using namespace api;

QCoro::Task<QList<QJsonObject>> AdminApi::listAdminUsers()
{
    QByteArray body = co_await getListBody(_http, QStringLiteral("/admin/users"));
    // asObject hands each record on unchanged and plain objects have no identity here, so records
    // without an id and repeated records are both kept. Past kMaxAdminUsers the first ones stay.
    co_return co_await readListOffLoop(std::move(body), &asObject, QStringLiteral("user"), {limits::kMaxAdminUsers});
}

QCoro::Task<> AdminApi::adminDeleteUser(QString userId)
{
    const QString path = QStringLiteral("/admin/users/") + ServerEndpoint::pathSegment(userId);
    co_await _http.call("DELETE", path, {}, std::nullopt, 200);
}

// Banning and lifting a ban share this path; only is_banned in the body tells them apart.
QCoro::Task<> AdminApi::adminBanUser(QString userId, bool banned, std::optional<QString> reason)
{
    const QString path = QStringLiteral("/admin/ban/") + ServerEndpoint::pathSegment(userId);
    co_await _http.call("POST", path, {},
                        JsonWriter()
                            .put(QStringLiteral("is_banned"), banned)
                            .put(QStringLiteral("reason"), json::optionalValue(reason))
                            .toJson(),
                        200);
}

QCoro::Task<> AdminApi::adminSetBadge(QString userId, std::optional<QString> badge)
{
    const QString path = QStringLiteral("/admin/badge/") + ServerEndpoint::pathSegment(userId);
    co_await _http.call("PATCH", path, {}, JsonWriter().put(QStringLiteral("badge"), json::optionalValue(badge)).toJson(), 200);
}

}  // namespace qel
