#pragma once

#include "data/load_outcome.h"
#include "models/records.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace qel {

class ChannelsApi;
class LocalStoreService;

// The channels and groups the user belongs to, as the server last gave them, with the stored
// list until then. A failed load keeps the list (and the stored copy) as it was; an answer never
// replaces a newer one applied before it.
class Channels : public QObject {
    Q_OBJECT
public:
    Channels(ChannelsApi& api, LocalStoreService& store);

    const QList<ChannelInfo>& channels() const { return _channels; }
    std::optional<ChannelInfo> find(const QString& channelId) const;
    bool hasServerChannels() const { return _applied > 0; }

    // The stored list, applied only while nothing is known yet. True when it was applied.
    QCoro::Task<bool> loadCached();
    // Gives the error (none on success).
    QCoro::Task<LoadOutcome> reload();
    // These raise the server's error. The new channel is listed at once.
    QCoro::Task<ChannelInfo> create(QString name, std::optional<QString> description, bool isChannel);
    QCoro::Task<ChannelInfo> join(QString inviteCode);

Q_SIGNALS:
    void changed();

private:
    void add(const ChannelInfo& channel);

    ChannelsApi& _api;
    LocalStoreService& _store;
    QList<ChannelInfo> _channels;
    quint64 _seq = 0;
    quint64 _applied = 0;
};

}  // namespace qel
