#pragma once

#include "models/records.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class HttpClient;

// Channels and groups.
class ChannelsApi {
public:
    explicit ChannelsApi(HttpClient& http) : _http(http) {}

    QCoro::Task<QList<ChannelInfo>> listChannels();
    QCoro::Task<ChannelInfo> createChannel(QString name, std::optional<QString> description, bool isChannel);
    QCoro::Task<ChannelInfo> joinChannel(QString inviteCode);
    QCoro::Task<QList<ChannelMessage>> getChannelMessages(QString channelId);
    QCoro::Task<ChannelMessage> sendChannelMessage(QString channelId, QString content);

private:
    HttpClient& _http;
};

}  // namespace qel
