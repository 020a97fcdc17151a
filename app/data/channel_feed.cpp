#include "data/channel_feed.h"

#include "api/channels_api.h"
#include "base/spawn.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"

namespace qel {

ChannelFeed::ChannelFeed(QString channelId, ChannelsApi& api, LocalStoreService& store, PreferencesStore& preferences,
                         WsClient& ws, TaskGroup& steps)
    : _channelId(std::move(channelId)), _api(api), _store(store), _prefs(preferences), _steps(steps)
{
    _pinned = _prefs.getString(pinnedKey(_channelId));
    connect(&ws, &WsClient::channelMessages, this, [this](const ChannelMessage& m) {
        if (m.channelId != _channelId)
            return;
        if (_serverLoads > 0)
            _arrivedDuringLoad.insert(m.id);
        insertOrReplace(m);
        _steps.spawn(_store.saveChannelMessage(_channelId, m), QStringLiteral("channel post"));
    });
}

QString ChannelFeed::pinnedKey(const QString& channelId)
{
    return QStringLiteral("qel:channel:pinned:") + channelId;
}

void ChannelFeed::reindex()
{
    _index.clear();
    _index.reserve(_messages.size());
    for (int i = 0; i < _messages.size(); ++i)
        _index.insert(_messages[i].id, i);
}

void ChannelFeed::insertOrReplace(const ChannelMessage& message)
{
    const int row = indexOf(message.id);
    if (row >= 0) {
        _messages[row] = message;
        Q_EMIT changed(row);
        return;
    }
    _messages.append(message);
    _index.insert(message.id, int(_messages.size()) - 1);
    const bool wasLoading = _loading;
    _loading = false;
    _loadError = nullptr;
    Q_EMIT inserted(int(_messages.size()) - 1);
    if (wasLoading)
        Q_EMIT loadStateChanged();
}

void ChannelFeed::replaceAll(QList<ChannelMessage> messages)
{
    _messages = std::move(messages);
    reindex();
    Q_EMIT reset();
}

const ChannelMessage* ChannelFeed::pinnedMessage() const
{
    if (!_pinned)
        return nullptr;
    const int row = indexOf(*_pinned);
    return row >= 0 ? &_messages[row] : nullptr;
}

QCoro::Task<> ChannelFeed::load()
{
    // The pin may have been changed by another account of this device since the feed was made.
    const std::optional<QString> pinned = _prefs.getString(pinnedKey(_channelId));
    if (pinned != _pinned) {
        _pinned = pinned;
        Q_EMIT pinnedChanged();
    }

    ++_serverLoads;
    if (_messages.isEmpty()) {
        QList<ChannelMessage> cached;
        try {
            cached = co_await _store.loadChannelMessages(_channelId);
        } catch (const std::exception&) {
            // Nothing stored to show; the server still answers.
        }
        if (!cached.isEmpty() && _messages.isEmpty()) {
            replaceAll(firstOfEachId(cached));
            _loading = false;
            Q_EMIT loadStateChanged();
        }
    }

    std::exception_ptr error;
    try {
        const auto gaps = std::make_shared<HistoryGaps>();
        const QList<ChannelMessage> server = co_await _api.getChannelMessages(_channelId, gaps);
        QList<ChannelMessage> shown = firstOfEachId(server);
        // What came live while the server was asked may be newer than its answer.
        QSet<QString> listed;
        for (const ChannelMessage& m : std::as_const(shown))
            listed.insert(m.id);
        const std::optional<qint64> first =
            shown.isEmpty() ? std::nullopt : std::optional<qint64>(shown.first().createdAt.microsSinceEpoch());
        for (const ChannelMessage& m : std::as_const(_messages)) {
            if (listed.contains(m.id))
                continue;
            if (_arrivedDuringLoad.contains(m.id)) {
                shown.append(m);
            } else if (gaps->mayHold(m.id, m.createdAt.microsSinceEpoch(), first)) {
                // The answer may hold it unseen: it stays, by its time.
                const auto at = std::find_if(shown.cbegin(), shown.cend(), [&](const ChannelMessage& s) { return s.createdAt > m.createdAt; });
                shown.insert(at, m);
            }
        }
        replaceAll(shown);
        _loadError = nullptr;
        co_await _store.saveChannelHistory(_channelId, shown, *gaps);
    } catch (...) {
        error = std::current_exception();
    }
    if (--_serverLoads == 0)
        _arrivedDuringLoad.clear();
    if (error && _messages.isEmpty())
        _loadError = error;
    _loading = false;
    Q_EMIT loadStateChanged();
}

QCoro::Task<ChannelMessage> ChannelFeed::post(QString content)
{
    const ChannelMessage stored = co_await _api.sendChannelMessage(_channelId, content);
    co_await _store.saveChannelMessage(_channelId, stored);
    insertOrReplace(stored);
    co_return stored;
}

bool ChannelFeed::togglePin(const QString& messageId)
{
    const QString key = pinnedKey(_channelId);
    if (_pinned == messageId) {
        _pinned.reset();
        _steps.spawn(_prefs.remove(key), QStringLiteral("unpin"));
    } else {
        _pinned = messageId;
        _steps.spawn(_prefs.setString(key, messageId), QStringLiteral("pin"));
    }
    Q_EMIT pinnedChanged();
    return _pinned.has_value();
}

}  // namespace qel
