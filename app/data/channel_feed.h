#pragma once

#include "api/list_limits.h"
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
//
// In memory the feed holds the newest kMaxPosts posts, as many as a server's answer gives. The
// store keeps every older post the answer may hold unseen (after an answer cut at that maximum,
// or one whose record did not read): those rows stay on disk as they are and are not read back,
// as a chat keeps its older rows for slices the screen never asks for here. Past the maximum a
// live post lets the oldest one go from memory (removed), never from the store.
class ChannelFeed : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxPosts = limits::kMaxChannelMessages;

    ChannelFeed(QString channelId, ChannelsApi& api, LocalStoreService& store, PreferencesStore& preferences,
                WsClient& ws, TaskGroup& steps);

    const QString& channelId() const { return _channelId; }
    const QList<ChannelMessage>& messages() const { return _messages; }
    int indexOf(const QString& messageId) const
    {
        const auto it = _index.constFind(messageId);
        return it == _index.cend() ? -1 : int(*it - _letGo);
    }

    // True until stored posts showed or the first server load ended.
    bool isLoading() const { return _loading; }
    // The failure of the server load while no post could be shown.
    std::exception_ptr loadError() const { return _loadError; }

    // The pinned id, then the newest stored posts, then the server's (which replace them; posts
    // that came while it was asked are kept, and so are those its answer may hold unseen).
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
    // The oldest rows went to make room for a newer post.
    void removed(int first, int count);
    void changed(int row);
    void reset();
    void pinnedChanged();
    void loadStateChanged();

private:
    // The posts in order and where each id is (its position counted from the first row ever held).
    struct Listed {
        QList<ChannelMessage> posts;
        QHash<QString, qsizetype> index;
    };

    // What a load does off the event loop: the stored posts listed; the server's answer laid over
    // those held (in `saved`: what the store's rows become beside those it keeps). See load().
    struct Merged {
        Listed shown;
        QList<ChannelMessage> saved;
    };
    static Listed listed(QList<ChannelMessage> posts);
    static Merged merged(const QList<ChannelMessage>& answer, const QList<ChannelMessage>& held,
                         const QSet<QString>& arrived, const HistoryGaps& gaps);

    void insertOrReplace(const ChannelMessage& message);
    // Writes the post over the row of its id; its row, -1 when it has none.
    int replace(const ChannelMessage& message);
    // At kMaxPosts rows lets the oldest go; true when one went.
    bool makeRoom();
    void append(const ChannelMessage& message);
    // The rows become `listed`, with `over` put in (each in the row of its id, else after the last).
    void replaceAll(Listed listed, const QList<ChannelMessage>& over = {});

    QString _channelId;
    ChannelsApi& _api;
    LocalStoreService& _store;
    PreferencesStore& _prefs;
    TaskGroup& _steps;
    QList<ChannelMessage> _messages;
    QHash<QString, qsizetype> _index;
    qsizetype _letGo = 0;  // rows let go from the front since the index was made
    bool _loading = true;
    std::exception_ptr _loadError;
    std::optional<QString> _pinned;
    // Posts that arrived while a server load was under way.
    QSet<QString> _arrivedDuringLoad;
    int _serverLoads = 0;
    // Posts listed while the answer was merged off the event loop, laid over its result.
    int _merges = 0;
    QList<ChannelMessage> _listedWhileMerging;
};

}  // namespace qel
