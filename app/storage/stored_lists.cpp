#include "storage/stored_lists.h"

#include "base/async_chain.h"
#include "base/spawn.h"
#include "storage/local_store_json.h"
#include "storage/sealed_values.h"
#include "storage/store_names.h"

#include <algorithm>

namespace qel {

StoredLists::StoredLists(SealedValues& values)
    : _values(values),
      _owner(values.owner()),
      _writeLocks(std::make_unique<KeyedAsyncLock>()),
      _channelLocks(std::make_unique<KeyedAsyncLock>())
{
}

StoredLists::~StoredLists()
{
    *_alive = false;
}

void StoredLists::reset()
{
    _channels.removeIf([](const QHash<QString, ChannelState>::iterator it) { return !it->writing && !it->dirty; });
}

QCoro::Task<QList<ChannelMessage>> StoredLists::loadChannel(QString channelId)
{
    auto loaded = co_await _values.load<QList<ChannelMessage>>(store_names::channel(_owner, channelId),
                                                                &localstore::decodeChannelMessages);
    co_return loaded.value_or(QList<ChannelMessage>());
}

QCoro::Task<QList<ChannelMessage>> StoredLists::loadChannelMessages(QString channelId)
{
    const auto it = _channels.constFind(channelId);
    if (it != _channels.cend() && it->loaded)
        co_return it->messages;
    co_return co_await loadChannel(std::move(channelId));
}

QCoro::Task<StoredLists::ChannelState*> StoredLists::channelState(QString channelId)
{
    auto it = _channels.find(channelId);
    if (it != _channels.end() && it->loaded)
        co_return &*it;
    auto guard = co_await _writeLocks->acquire(store_names::channel(_owner, channelId));
    const quint64 generation = _values.generation();
    it = _channels.find(channelId);
    if (it == _channels.end() || !it->loaded) {
        QList<ChannelMessage> stored = co_await loadChannel(channelId);
        if (generation != _values.generation())
            co_return nullptr;
        ChannelState& state = _channels[channelId];
        if (!state.loaded) {
            state.messages = std::move(stored);
            state.loaded = true;
        }
    }
    co_return &_channels[channelId];
}

void StoredLists::scheduleChannelWrite(const QString& channelId)
{
    ChannelState& state = _channels[channelId];
    state.dirty = true;
    if (state.writing)
        return;
    state.writing = true;
    qel::spawn(channelWriter(channelId), QStringLiteral("channel save"));
}

QCoro::Task<> StoredLists::channelWriter(QString channelId)
{
    const QString key = store_names::channel(_owner, channelId);
    auto running = co_await _channelLocks->acquire(key);
    const std::shared_ptr<bool> alive = _alive;
    for (;;) {
        const auto it = _channels.find(channelId);
        if (it == _channels.end() || !it->dirty)
            break;
        it->dirty = false;
        const QList<ChannelMessage> latest = it->messages;  // shared until the next post
        std::function<void(localstore::ByteBuffer&)> encode = [latest](localstore::ByteBuffer& out) {
            out.append(localstore::encodeChannelMessages(latest));
        };
        auto write = _values.store(key, std::move(encode));
        co_await write;
        if (!*alive)
            co_return;
    }
    const auto it = _channels.find(channelId);
    if (it != _channels.end())
        it->writing = false;
}

QCoro::Task<> StoredLists::saveChannelHistory(QString channelId, QList<ChannelMessage> messages)
{
    ChannelState& state = _channels[channelId];
    state.messages = std::move(messages);
    state.loaded = true;
    scheduleChannelWrite(channelId);
    co_return;
}

QCoro::Task<> StoredLists::saveChannelMessage(QString channelId, ChannelMessage message)
{
    ChannelState* state = co_await channelState(channelId);
    if (!state)
        co_return;
    QList<ChannelMessage>& history = state->messages;
    // The newest posts are the ones saved again (a live post after the history): looked for from the end.
    qsizetype same = -1;
    for (qsizetype i = history.size() - 1; i >= 0 && i >= history.size() - 64; --i) {
        if (history[i].id == message.id) {
            same = i;
            break;
        }
    }
    if (same < 0 && (history.isEmpty() || history.last().createdAt > message.createdAt)) {
        for (qsizetype i = 0; i < history.size(); ++i)
            if (history[i].id == message.id) {
                same = i;
                break;
            }
    }
    if (same >= 0) {
        history[same] = std::move(message);
    } else if (history.isEmpty() || !(message.createdAt < history.last().createdAt)) {
        history.append(std::move(message));
    } else {
        // An older post: where its time puts it, after those of the same time.
        const auto at = std::upper_bound(history.begin(), history.end(), message.createdAt,
                                         [](const IsoTime& t, const ChannelMessage& m) { return t < m.createdAt; });
        history.insert(at, std::move(message));
    }
    scheduleChannelWrite(channelId);
}

QCoro::Task<> StoredLists::saveReactions(QString peerId, ReactionMap reactions)
{
    const QString key = store_names::reactions(_owner, peerId);
    auto guard = co_await _writeLocks->acquire(key);
    std::function<void(localstore::ByteBuffer&)> encode = [reactions](localstore::ByteBuffer& out) {
        localstore::encodeReactions(reactions, out);
    };
    auto write = _values.store(key, std::move(encode));
    co_await write;
}

QCoro::Task<ReactionMap> StoredLists::loadReactions(QString peerId)
{
    auto loaded = co_await _values.load<ReactionMap>(store_names::reactions(_owner, peerId), &localstore::decodeReactions);
    co_return loaded.value_or(ReactionMap());
}

QCoro::Task<> StoredLists::saveFriends(QList<AppUser> friends)
{
    const QString key = store_names::friends(_owner);
    auto guard = co_await _writeLocks->acquire(key);
    std::function<void(localstore::ByteBuffer&)> encode = [friends](localstore::ByteBuffer& out) {
        out.append(localstore::encodeUsers(friends));
    };
    auto write = _values.store(key, std::move(encode));
    co_await write;
}

QCoro::Task<QList<AppUser>> StoredLists::loadFriends()
{
    auto loaded = co_await _values.load<QList<AppUser>>(store_names::friends(_owner), &localstore::decodeUsers);
    co_return loaded.value_or(QList<AppUser>());
}

QCoro::Task<> StoredLists::saveChannels(QList<ChannelInfo> channels)
{
    const QString key = store_names::channels(_owner);
    auto guard = co_await _writeLocks->acquire(key);
    std::function<void(localstore::ByteBuffer&)> encode = [channels](localstore::ByteBuffer& out) {
        out.append(localstore::encodeChannels(channels));
    };
    auto write = _values.store(key, std::move(encode));
    co_await write;
}

QCoro::Task<QList<ChannelInfo>> StoredLists::loadChannels()
{
    auto loaded = co_await _values.load<QList<ChannelInfo>>(store_names::channels(_owner), &localstore::decodeChannels);
    co_return loaded.value_or(QList<ChannelInfo>());
}

QCoro::Task<> StoredLists::flush()
{
    // Every channel writer, until none is left: a post may come while one is awaited.
    for (;;) {
        QString busy;
        for (auto c = _channels.cbegin(); c != _channels.cend(); ++c) {
            if (c->writing || c->dirty) {
                busy = c.key();
                break;
            }
        }
        if (busy.isEmpty())
            break;
        if (!_channels[busy].writing)
            scheduleChannelWrite(busy);
        auto guard = co_await _channelLocks->acquire(store_names::channel(_owner, busy));
    }
}

}  // namespace qel
