/*
 * Feeds one channel list from three sources: the store at the start, whole lists from the server,
 * and single channels just created or joined. Reloads are numbered by _seq, and _applied keeps the
 * number of the newest answer taken, which also tells loadCached that the server has already
 * spoken.
 */
#include "data/channels.h"

#include "api/channels_api.h"
#include "storage/local_store_service.h"

namespace qel {

Channels::Channels(ChannelsApi& api, LocalStoreService& store) : _api(api), _store(store) {}

std::optional<ChannelInfo> Channels::find(const QString& channelId) const
{
    for (const ChannelInfo& c : _channels)
        if (c.id == channelId)
            return c;
    return std::nullopt;
}

QCoro::Task<bool> Channels::loadCached()
{
    const QList<ChannelInfo> cached = co_await _store.loadChannels();
    // Checked after the wait, since a server answer or a joined channel may have come meanwhile.
    // An empty server list blocks the stored one too, through _applied.
    if (_applied != 0 || !_channels.isEmpty() || cached.isEmpty())
        co_return false;
    _channels = cached;
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<LoadOutcome> Channels::reload()
{
    const quint64 seq = ++_seq;
    std::exception_ptr error;
    try {
        const QList<ChannelInfo> list = co_await _api.listChannels();
        // If reloads 1 and 2 overlap and 2 answers first, _applied is 2 and answer 1 is dropped.
        // If 1 answers first, both are taken in turn.
        if (seq > _applied) {
            // The first answer is signalled even when it equals the stored list, because
            // hasServerChannels turns true with it.
            const bool same = _applied > 0 && list == _channels;
            _applied = seq;
            if (!same) {
                _channels = list;
                Q_EMIT changed();
                co_await _store.saveChannels(list);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    co_return LoadOutcome{error};
}

void Channels::add(const ChannelInfo& channel)
{
    for (ChannelInfo& c : _channels) {
        if (c.id == channel.id) {
            c = channel;
            Q_EMIT changed();
            return;
        }
    }
    _channels.append(channel);
    Q_EMIT changed();
}

QCoro::Task<ChannelInfo> Channels::create(QString name, std::optional<QString> description, bool isChannel)
{
    const ChannelInfo created = co_await _api.createChannel(name, description, isChannel);
    add(created);
    co_return created;
}

QCoro::Task<ChannelInfo> Channels::join(QString inviteCode)
{
    const ChannelInfo joined = co_await _api.joinChannel(inviteCode);
    add(joined);
    co_return joined;
}

}  // namespace qel
