#pragma once

#include "models/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace qel {

class ChannelsApi;
class LocalStoreService;
class PreferencesStore;
class TaskGroup;
class WsClient;

// The posts of one channel or group: the stored history, then the server's, and the posts that
// come over the real-time channel or as the answer of our own post. One row per post id,
// whichever way it came first. The pinned post is this device's choice, shared by every account
// on it.
class ChannelFeed : public QObject {
    Q_OBJECT
public:
    ChannelFeed(QString channelId, ChannelsApi& api, LocalStoreService& store, PreferencesStore& preferences,
                WsClient& ws, TaskGroup& steps);

    const QString& channelId() const { return _channelId; }
    const QList<ChannelMessage>& messages() const { return _messages; }
    int indexOf(const QString& messageId) const { return _index.value(messageId, -1); }

    // True until stored posts showed or the first server load ended.
    bool isLoading() const { return _loading; }
    // The failure of the server load while no post could be shown.
    std::exception_ptr loadError() const { return _loadError; }

    // The pinned id, then the stored posts, then the server's (which replace them; posts that came
    // while it was asked are kept).
    QCoro::Task<> load();
    // Posts text or an attachment's descriptor; raises the server's error. The stored post is
    // listed (or replaces the live copy that came first) and kept.
    QCoro::Task<ChannelMessage> post(QString content);

    std::optional<QString> pinnedMessageId() const { return _pinned; }
    // The post that is pinned, when it is among those listed.
    const ChannelMessage* pinnedMessage() const;
    // Pins `messageId`, or unpins it when it is the pinned one. True when it is pinned now.
    bool togglePin(const QString& messageId);

    static QString pinnedKey(const QString& channelId);

Q_SIGNALS:
    void inserted(int row);
    void changed(int row);
    void reset();
    void pinnedChanged();
    void loadStateChanged();

private:
    void insertOrReplace(const ChannelMessage& message);
    void replaceAll(QList<ChannelMessage> messages);
    void reindex();

    QString _channelId;
    ChannelsApi& _api;
    LocalStoreService& _store;
    PreferencesStore& _prefs;
    TaskGroup& _steps;
    QList<ChannelMessage> _messages;
    QHash<QString, int> _index;
    bool _loading = true;
    std::exception_ptr _loadError;
    std::optional<QString> _pinned;
    // Posts that arrived while a server load was under way.
    QSet<QString> _arrivedDuringLoad;
    int _serverLoads = 0;
};

}  // namespace qel
