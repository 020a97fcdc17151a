#include "api/media_api.h"

#include "api/api_reading.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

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

}  // namespace qel
