#include "data/conversation_list.h"

#include "api/history_marks.h"
#include "api/list_limits.h"
#include "api/messages_api.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/friends.h"
#include "data/open_chat.h"
#include "net/ws_client.h"
#include "storage/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <utility>

namespace qel {

namespace {

const QString kConversationsTag = QStringLiteral("Conversations");

// The count over one history answer as it arrives, beside the event loop: of each message only
// its mark is read, in the server's order (oldest first), and of the unread ones only the newest
// `keep` are kept. Only the newest `window` entries count, as the history keeps them; the total
// is known at the end, so what is kept carries its place in the list until then. What the loop
// may change meanwhile (what was read here, the chat on screen) is applied again to the result
// there.
struct Tally {
    // What the loop knew when the request went out.
    QString peerId;
    QString selfId;
    QSet<QString> readHere;
    QSet<QString> watched;  // ids whose presence in the answer matters
    qsizetype keep = 0;
    qsizetype window = 0;

    struct Unread {
        qsizetype at;
        QString id;
        IsoTime createdAt;
    };
    QList<Unread> unread;  // oldest first, at most `keep`
    QSet<QString> unreadIds;
    // The times from the peer that are later than all that follow them: the first one inside the
    // window is the newest there. One while the times rise, as the server sends them; at most
    // `window` however they come.
    QList<std::pair<qsizetype, IsoTime>> newestFrom;
    QHash<QString, qsizetype> watchedAt;  // the last place of each watched id listed

    void take(qsizetype at, const api::MessageMark& m)
    {
        if (m.senderId != peerId || m.receiverId != selfId || m.id.isEmpty())
            return;
        if (watched.contains(m.id))
            watchedAt.insert(m.id, at);
        while (!newestFrom.isEmpty() && !(newestFrom.last().second > m.createdAt))
            newestFrom.removeLast();
        newestFrom.append({at, m.createdAt});
        while (newestFrom.first().first <= at - window)
            newestFrom.removeFirst();  // older than any window to come
        // Read here or elsewhere, or deleted.
        if (m.readAt || m.deletedAt || readHere.contains(m.id))
            return;
        // An id listed twice counts once, at its newest place.
        if (unreadIds.contains(m.id))
            unread.removeIf([&](const Unread& u) { return u.id == m.id; });
        unread.append({at, m.id, m.createdAt});
        unreadIds.insert(m.id);
        if (unread.size() > keep)
            unreadIds.remove(unread.takeFirst().id);
    }

    // The list had `total` entries: those before its newest `window` do not count.
    void end(qsizetype total)
    {
        const qsizetype first = total - window;
        while (!unread.isEmpty() && unread.first().at < first)
            unread.removeFirst();
        while (!newestFrom.isEmpty() && newestFrom.first().first < first)
            newestFrom.removeFirst();
    }

    std::optional<IsoTime> newest() const
    {
        return newestFrom.isEmpty() ? std::nullopt : std::optional<IsoTime>(newestFrom.first().second);
    }
    bool listed(const QString& id, qsizetype total) const
    {
        const auto it = watchedAt.constFind(id);
        return it != watchedAt.cend() && *it >= total - window;
    }
};

}  // namespace

ConversationList::ConversationList(QString selfId, Friends& friends, Channels& channels, WsClient& ws,
                                   MessagesApi& messages, PreferencesStore& prefs, OpenChat& open, TaskGroup& steps,
                                   ChatOf chats)
    : _selfId(std::move(selfId)), _friends(friends), _channels(channels), _messages(messages), _prefs(prefs), _open(open),
      _steps(steps), _chats(std::move(chats))
{
    connect(&open, &OpenChat::changed, this, &ConversationList::chatOpened);
    connect(&friends, &Friends::friendsChanged, this, &ConversationList::listsChanged);
    connect(&friends, &Friends::friendsChanged, this, &ConversationList::catchUpNewFriends);
    connect(&channels, &Channels::changed, this, &ConversationList::listsChanged);
    connect(&ws, &WsClient::newMessages, this, &ConversationList::receive);
    connect(&ws, &WsClient::deletedMessages, this, &ConversationList::forget);
    loadUnread();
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

// ---------------------------------------------------------------- unread messages

int ConversationList::totalUnread() const
{
    int total = 0;
    for (const AppUser& f : _friends.friends())
        total += unreadCount(f.id);
    return total;
}

void ConversationList::noteSeen(PeerUnread& state, const IsoTime& at)
{
    if (!state.seen || at > *state.seen)
        state.seen = at;
}

void ConversationList::chatOpened(const QString& peerId)
{
    if (peerId.isEmpty())
        return;
    const auto it = _unread.find(peerId);
    if (it == _unread.end() || it->ids.isEmpty())
        return;
    // The chat on screen reports them read; the server may answer a history before it knows.
    for (const QString& id : std::as_const(it->ids))
        _readHere.insert(id);
    it->ids.clear();
    saveUnread();
    Q_EMIT unreadChanged(peerId);
}

void ConversationList::receive(const ChatMessage& m)
{
    if (_selfId.isEmpty() || m.id.isEmpty() || m.senderId.isEmpty() || m.senderId == _selfId || m.receiverId != _selfId)
        return;
    _cameLive.insert(m.id);
    PeerUnread& state = _unread[m.senderId];
    noteSeen(state, m.createdAt);
    const bool counts = !_open.isOpen(m.senderId) && !m.deletedAt && !_readHere.contains(m.id) && !state.ids.contains(m.id);
    if (counts) {
        state.ids.append(m.id);
        if (state.ids.size() > kMaxUnreadPerPeer)
            state.ids.removeFirst();
    }
    saveUnread();
    if (counts)
        Q_EMIT unreadChanged(m.senderId);
}

void ConversationList::forget(const ChatMessage& m)
{
    const auto it = _unread.find(m.senderId);
    if (it == _unread.end() || !it->ids.removeOne(m.id))
        return;
    saveUnread();
    Q_EMIT unreadChanged(m.senderId);
}

void ConversationList::catchUpNewFriends()
{
    if (_selfId.isEmpty())
        return;
    for (const AppUser& f : _friends.friends()) {
        if (f.id.isEmpty() || f.id == _selfId || _caughtUp.contains(f.id))
            continue;
        _caughtUp.insert(f.id);
        _catchUpQueue.append(f.id);
    }
    while (_catchUpRunners < kCatchUpsAtOnce && _catchUpRunners < _catchUpQueue.size()) {
        ++_catchUpRunners;
        _steps.spawn(catchUpInTurn(), QStringLiteral("unread messages"));
    }
}

QCoro::Task<> ConversationList::catchUpInTurn()
{
    while (!_catchUpQueue.isEmpty()) {
        const QString peerId = _catchUpQueue.takeFirst();
        try {
            co_await catchUp(peerId);
        } catch (const std::exception& e) {
            Log::warn(kConversationsTag, QStringLiteral("Unread messages of %1 not counted: %2").arg(peerId, QString::fromUtf8(e.what())));
        }
    }
    --_catchUpRunners;
}

QCoro::Task<> ConversationList::catchUp(QString peerId)
{
    _caughtUp.insert(peerId);
    auto tally = std::make_shared<Tally>();
    tally->peerId = peerId;
    tally->selfId = _selfId;
    tally->readHere = _readHere;
    tally->keep = kMaxUnreadPerPeer;
    tally->window = limits::kMaxHistoryMessages;
    for (const QString& id : std::as_const(_unread[peerId].ids))
        if (_cameLive.contains(id))
            tally->watched.insert(id);
    ChatHistory* chat = _chats ? _chats(peerId) : nullptr;
    const api::HistoryMarksReader::Take take = [tally](qsizetype at, const api::MessageMark& m) { tally->take(at, m); };
    api::MarksRead read;
    try {
        if (chat) {
            const auto counted = std::make_shared<api::MarksRead>();
            QCoro::Task<> loading = chat->catchUp(take, [counted](const api::MarksRead& marks) { *counted = marks; });
            co_await loading;
            read = *counted;
        } else {
            QCoro::Task<api::MarksRead> counting = _messages.historyMarks(peerId, take);
            read = co_await counting;
        }
    } catch (const std::exception& e) {
        // What this device counted stays; the next session asks again.
        Log::warn(kConversationsTag, QStringLiteral("Unread messages of %1 not counted: %2").arg(peerId, QString::fromUtf8(e.what())));
        co_return;
    }
    tally->end(read.total);

    PeerUnread& state = _unread[peerId];
    const std::optional<IsoTime> seenBefore = state.seen;
    if (const std::optional<IsoTime> newest = tally->newest())
        noteSeen(state, *newest);
    QStringList unread;
    bool arrived = false;
    // The chat on screen reads them now.
    if (!_open.isOpen(peerId)) {
        for (const Tally::Unread& u : std::as_const(tally->unread)) {
            if (_readHere.contains(u.id))
                continue;
            unread.append(u.id);
            arrived = arrived || !seenBefore || u.createdAt > *seenBefore;
        }
    }
    // What came over the real-time channel after the server wrote its answer.
    for (const QString& id : std::as_const(state.ids))
        if (!tally->listed(id, read.total) && _cameLive.contains(id) && !unread.contains(id))
            unread.append(id);
    while (unread.size() > kMaxUnreadPerPeer)
        unread.removeFirst();
    const bool changed = unread != state.ids;
    state.ids = std::move(unread);
    saveUnread();
    if (changed)
        Q_EMIT unreadChanged(peerId);
    if (arrived)
        Q_EMIT arrivedWhileAway(peerId);
}

void ConversationList::loadUnread()
{
    if (_selfId.isEmpty())
        return;
    const std::optional<QString> text = _prefs.getString(kUnreadKeyPrefix + _selfId);
    if (!text)
        return;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isObject()) {
        Log::warn(kConversationsTag, QStringLiteral("Stored unread marks are unreadable; they start anew"));
        return;
    }
    const QJsonObject peers = doc.object();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        const QJsonObject o = it->toObject();
        PeerUnread state;
        for (const QJsonValue& id : o.value(QStringLiteral("unread")).toArray())
            if (id.isString() && !id.toString().isEmpty() && !state.ids.contains(id.toString()))
                state.ids.append(id.toString());
        while (state.ids.size() > kMaxUnreadPerPeer)
            state.ids.removeFirst();
        state.seen = IsoTime::tryParse(o.value(QStringLiteral("seen")).toString());
        if (!it.key().isEmpty() && (!state.ids.isEmpty() || state.seen))
            _unread.insert(it.key(), std::move(state));
    }
}

void ConversationList::saveUnread()
{
    if (_selfId.isEmpty())
        return;
    _unreadDirty = true;
    if (!_unreadWriting)
        _steps.spawn(writeUnread(), QStringLiteral("unread marks"));
}

QCoro::Task<> ConversationList::writeUnread()
{
    // One write at a time; changes made meanwhile go in the next one.
    _unreadWriting = true;
    while (_unreadDirty) {
        _unreadDirty = false;
        QJsonObject peers;
        for (auto it = _unread.cbegin(); it != _unread.cend(); ++it) {
            QJsonObject o{{QStringLiteral("unread"), QJsonArray::fromStringList(it->ids)}};
            if (it->seen)
                o.insert(QStringLiteral("seen"), it->seen->toIsoString());
            peers.insert(it.key(), o);
        }
        const QString text = QString::fromUtf8(QJsonDocument(peers).toJson(QJsonDocument::Compact));
        co_await _prefs.setString(kUnreadKeyPrefix + _selfId, text);
    }
    _unreadWriting = false;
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
