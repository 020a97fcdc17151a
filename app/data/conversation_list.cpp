#include "data/conversation_list.h"

#include "data/channels.h"
#include "data/friends.h"
#include "net/ws_client.h"

#include <utility>

namespace qel {

ConversationList::ConversationList(QString selfId, Friends& friends, Channels& channels, WsClient& ws)
    : _selfId(std::move(selfId)), _friends(friends), _channels(channels)
{
    connect(&friends, &Friends::friendsChanged, this, &ConversationList::listsChanged);
    connect(&channels, &Channels::changed, this, &ConversationList::listsChanged);
    connect(&ws, &WsClient::newMessages, this, [this](const ChatMessage& m) {
        if (m.senderId == _selfId || m.receiverId != _selfId || m.senderId == _openPeer)
            return;
        ++_unread[m.senderId];
        Q_EMIT unreadChanged(m.senderId);
    });
}

const QList<AppUser>& ConversationList::friends() const
{
    return _friends.friends();
}

const QList<ChannelInfo>& ConversationList::channels() const
{
    return _channels.channels();
}

bool ConversationList::isEmpty() const
{
    return _friends.friends().isEmpty() && _channels.channels().isEmpty();
}

void ConversationList::setOpenPeer(const QString& peerId)
{
    _openPeer = peerId;
    if (!peerId.isEmpty() && _unread.remove(peerId) > 0)
        Q_EMIT unreadChanged(peerId);
}

QCoro::Task<> ConversationList::open()
{
    QCoro::Task<> cached = loadCachedFirst();
    co_await reload();
    co_await cached;
}

QCoro::Task<> ConversationList::loadCachedFirst()
{
    bool applied = false;
    try {
        const bool friendsApplied = co_await _friends.loadCached();
        const bool channelsApplied = co_await _channels.loadCached();
        applied = friendsApplied || channelsApplied;
    } catch (const std::exception&) {
        // The server's answer still comes.
    }
    if (applied && !isEmpty() && (_loading || _loadError)) {
        // The server's failure may have come before the stored rows: they show, marked not fresh.
        if (_loadError)
            _staleError = std::exchange(_loadError, nullptr);
        _loading = false;
        Q_EMIT stateChanged();
    }
}

QCoro::Task<> ConversationList::reload()
{
    if (isEmpty()) {
        _loading = true;
        _loadError = nullptr;
        Q_EMIT stateChanged();
    }
    // Both requests run at once.
    QCoro::Task<LoadOutcome> friendsLoad = _friends.reloadFriends();
    QCoro::Task<LoadOutcome> channelsLoad = _channels.reload();
    const LoadOutcome friendsOutcome = co_await friendsLoad;
    const LoadOutcome channelsOutcome = co_await channelsLoad;
    const std::exception_ptr friendsError = friendsOutcome.error;
    const std::exception_ptr channelsError = channelsOutcome.error;
    if (friendsError && isEmpty()) {
        // Nothing to show: the list is the error.
        _loadError = friendsError;
        _staleError = nullptr;
    } else {
        // A failed channel load alone leaves the friends and the notes row to show.
        _loadError = nullptr;
        _staleError = friendsError ? friendsError : channelsError;
    }
    _loading = false;
    Q_EMIT stateChanged();
}

}  // namespace qel
