#include "data/channel_feed.h"

#include "api/channels_api.h"
#include "base/spawn.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"

#include <QCoro/QCoroFuture>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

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

ChannelFeed::Listed ChannelFeed::listed(QList<ChannelMessage> posts)
{
    Listed out;
    out.index.reserve(posts.size());
    for (qsizetype i = 0; i < posts.size(); ++i)
        out.index.insert(posts[i].id, i);
    out.posts = std::move(posts);
    return out;
}

ChannelFeed::Merged ChannelFeed::merged(const QList<ChannelMessage>& answer, const QList<ChannelMessage>& held,
                                        const QSet<QString>& arrived, const HistoryGaps& gaps)
{
    // The store's rows become the answer, then what came live while it was asked (that may be
    // newer than it).
    Merged out;
    out.saved = firstOfEachId(answer);
    QSet<QString> listedIds;
    listedIds.reserve(out.saved.size());
    for (const ChannelMessage& m : std::as_const(out.saved))
        listedIds.insert(m.id);
    const std::optional<qint64> first =
        out.saved.isEmpty() ? std::nullopt : std::optional<qint64>(out.saved.first().createdAt.microsSinceEpoch());
    // Those the answer may hold unseen stay in their rows and, when among the newest, on screen.
    QList<ChannelMessage> kept;
    for (const ChannelMessage& m : held) {
        if (listedIds.contains(m.id))
            continue;
        if (arrived.contains(m.id))
            out.saved.append(m);
        else if (gaps.mayHold(m.id, m.createdAt.microsSinceEpoch(), first))
            kept.append(m);
    }
    // Both lists are in time order (the held ones in the store's, the answer in the server's), so
    // one pass from their newest ends takes the newest kMaxPosts of the two, on equal times the
    // answer's post first; were one list out of time order, each list's own order still stands.
    const qsizetype total = out.saved.size() + kept.size();
    QList<ChannelMessage> shown;
    shown.reserve(std::min(total, kMaxPosts));
    qsizetype a = out.saved.size();
    qsizetype k = kept.size();
    while (shown.size() < kMaxPosts && (a > 0 || k > 0)) {
        if (k > 0 && (a == 0 || !(kept[k - 1].createdAt < out.saved[a - 1].createdAt)))
            shown.append(kept[--k]);
        else
            shown.append(out.saved[--a]);
    }
    std::reverse(shown.begin(), shown.end());
    out.shown = listed(std::move(shown));
    return out;
}

int ChannelFeed::replace(const ChannelMessage& message)
{
    const int row = indexOf(message.id);
    if (row >= 0)
        _messages[row] = message;
    return row;
}

bool ChannelFeed::makeRoom()
{
    if (_messages.size() < kMaxPosts)
        return false;
    _index.remove(_messages.first().id);
    _messages.removeFirst();
    ++_letGo;
    return true;
}

void ChannelFeed::append(const ChannelMessage& message)
{
    _messages.append(message);
    _index.insert(message.id, _messages.size() - 1 + _letGo);
}

void ChannelFeed::insertOrReplace(const ChannelMessage& message)
{
    if (_merges > 0)
        _listedWhileMerging.append(message);
    const int row = replace(message);
    if (row >= 0) {
        Q_EMIT changed(row);
        return;
    }
    if (makeRoom())
        Q_EMIT removed(0, 1);
    append(message);
    const bool wasLoading = _loading;
    _loading = false;
    _loadError = nullptr;
    Q_EMIT inserted(int(_messages.size()) - 1);
    if (wasLoading)
        Q_EMIT loadStateChanged();
}

void ChannelFeed::replaceAll(Listed listed, const QList<ChannelMessage>& over)
{
    _messages = std::move(listed.posts);
    _index = std::move(listed.index);
    _letGo = 0;
    for (const ChannelMessage& m : over) {
        if (replace(m) < 0) {
            makeRoom();
            append(m);
        }
    }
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
            cached = co_await _store.loadChannelMessages(_channelId, kMaxPosts);
        } catch (const std::exception&) {
            // Nothing stored to show; the server still answers.
        }
        if (!cached.isEmpty() && _messages.isEmpty()) {
            QFuture<Listed> listing = QtConcurrent::run([cached = std::move(cached)] { return listed(firstOfEachId(cached)); });
            Listed stored = co_await listing;
            if (_messages.isEmpty()) {
                replaceAll(std::move(stored));
                _loading = false;
                Q_EMIT loadStateChanged();
            }
        }
    }

    std::exception_ptr error;
    bool merging = false;
    try {
        const auto gaps = std::make_shared<HistoryGaps>();
        QList<ChannelMessage> server = co_await _api.getChannelMessages(_channelId, gaps);
        // A long answer over a long feed is merged off the event loop; what is listed meanwhile
        // is laid over the result.
        ++_merges;
        merging = true;
        QFuture<Merged> merge = QtConcurrent::run(
            [server = std::move(server), held = _messages, arrived = _arrivedDuringLoad, gaps] { return merged(server, held, arrived, *gaps); });
        Merged result = co_await merge;
        merge = QFuture<Merged>();  // its copy of the result shares the lists, which then change
        // The rows that go are many small strings: they are freed off the event loop as well.
        (void)QtConcurrent::run([gone = Listed{std::exchange(_messages, {}), std::exchange(_index, {})}] {});
        replaceAll(std::move(result.shown), _listedWhileMerging);
        _loadError = nullptr;
        co_await _store.saveChannelHistory(_channelId, std::move(result.saved), *gaps);
        // The history's save replaced what waited to be stored.
        for (const ChannelMessage& m : std::as_const(_listedWhileMerging))
            _steps.spawn(_store.saveChannelMessage(_channelId, m), QStringLiteral("channel post"));
    } catch (...) {
        error = std::current_exception();
    }
    if (merging && --_merges == 0)
        _listedWhileMerging.clear();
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
