/*
 * Lists, creates and joins channels, and reads and sends their messages, over the shared
 * HttpClient. Lists go as raw bodies to the list reader's worker, which skips bad entries; single
 * records are parsed in the calling coroutine, where a bad one fails the whole call.
 */
#include "api/channels_api.h"

#include "api/api_reading.h"
#include "api/list_limits.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

namespace qel {

using namespace api;

QCoro::Task<QList<ChannelInfo>> ChannelsApi::listChannels()
{
    QByteArray body = co_await getListBody(_http, QStringLiteral("/channels"));
    co_return co_await readEntriesOffLoop(std::move(body), &ChannelInfo::fromJson, QStringLiteral("channel"), {limits::kMaxChannels});
}

QCoro::Task<ChannelInfo> ChannelsApi::createChannel(QString name, std::optional<QString> description, bool isChannel)
{
    const QByteArray request = JsonWriter()
                                   .put(QStringLiteral("name"), name)
                                   .put(QStringLiteral("description"), json::optionalValue(description))
                                   .put(QStringLiteral("is_channel"), isChannel)
                                   .toJson();
    const QJsonValue body = co_await _http.call("POST", QStringLiteral("/channels"), {}, request, 201);
    // The channel comes from the server's answer, not from the arguments, so the caller gets the
    // id given to it.
    co_return ChannelInfo::fromJson(requireObjectBody(body));
}

QCoro::Task<ChannelInfo> ChannelsApi::joinChannel(QString inviteCode)
{
    const QJsonValue body = co_await _http.call("POST", QStringLiteral("/channels/join"), {},
                                                JsonWriter().put(QStringLiteral("invite_code"), inviteCode).toJson(), 200);
    co_return ChannelInfo::fromJson(requireObjectBody(body));
}

// `gaps` is shared because the coroutine may outlive the caller's scope. It is filled before the
// messages are returned, and stays untouched if the request or the parsing throws.
QCoro::Task<QList<ChannelMessage>> ChannelsApi::getChannelMessages(QString channelId, std::shared_ptr<HistoryGaps> gaps)
{
    const QString path = QStringLiteral("/channels/") + ServerEndpoint::pathSegment(channelId) + QStringLiteral("/messages");
    QByteArray body = co_await getListBody(_http, path);
    // `true` keeps the newest messages: entries are visited from the end and then put back in time
    // order. With a bound of 3 and an answer a, b, c, d, e, the visit takes e, d, c, the result is
    // c, d, e, and gaps.cut is set.
    co_return co_await readEntriesOffLoop(std::move(body), &ChannelMessage::fromJson, QStringLiteral("channel message"),
                          {limits::kMaxChannelMessages, true}, std::move(gaps));
}

QCoro::Task<ChannelMessage> ChannelsApi::sendChannelMessage(QString channelId, QString content)
{
    const QString path = QStringLiteral("/channels/") + ServerEndpoint::pathSegment(channelId) + QStringLiteral("/messages");
    const QJsonValue body =
        co_await _http.call("POST", path, {}, JsonWriter().put(QStringLiteral("content"), content).toJson(), 201);
    co_return ChannelMessage::fromJson(requireObjectBody(body));
}

}  // namespace qel
