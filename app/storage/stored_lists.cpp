/*
 * Keeps each list as one value: a save encodes the whole container and hands it to the sealed
 * store under a key built from the owner, and for reactions also from the peer. Each save holds
 * the lock of its key until the store has finished, while loads take no lock. A load that yields
 * no value returns an empty container, so callers cannot tell a list never saved from one saved
 * empty.
 */
#include "storage/stored_lists.h"

#include "base/async_chain.h"
#include "storage/local_store_json.h"
#include "storage/sealed_values.h"
#include "storage/store_names.h"

namespace qel {

StoredLists::StoredLists(SealedValues& values)
    : _values(values),
      _owner(values.owner()),
      _writeLocks(std::make_unique<KeyedAsyncLock>())
{
}

// Defined here because the header only forward-declares KeyedAsyncLock, and unique_ptr needs the
// complete type to destroy it.
StoredLists::~StoredLists() = default;

QCoro::Task<> StoredLists::saveReactions(QString peerId, ReactionMap reactions)
{
    const QString key = store_names::reactions(_owner, peerId);
    // The guard lives in the coroutine frame, so it stays held across the wait for the write
    // below. The key includes the peer, so saves for different chats do not queue behind each
    // other.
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
    // The encoder captures its own copy of the list, so it does not depend on this coroutine's
    // parameter whenever the store calls it.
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

}  // namespace qel
