#pragma once

#include "models/records.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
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
    // `gaps`, when given, learns what the answer held beyond the posts it gives.
    QCoro::Task<QList<ChannelMessage>> getChannelMessages(QString channelId, std::shared_ptr<HistoryGaps> gaps = {});
    QCoro::Task<ChannelMessage> sendChannelMessage(QString channelId, QString content);

private:
    HttpClient& _http;
};

}  // namespace qel
