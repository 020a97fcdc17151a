/*
 * Holds the friend list and the requests in memory and lets numbered loads replace them. A reload
 * takes the next sequence number before it waits, and its answer is applied only when that number
 * is above the last applied one. Sending, answering or cancelling a request takes a number too,
 * which makes loads begun earlier stale. Presence reports, the live timer and the request actions
 * start follow-up loads as tasks in the shared group, and the load counters keep the first two
 * from piling up loads.
 */
#include "data/friends.h"

#include "api/friends_api.h"
#include "base/spawn.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"

#include <QVariant>

#include <algorithm>

namespace qel {

namespace {

void removeById(QList<FriendRequestInfo>& list, const QString& id)
{
    list.removeIf([&](const FriendRequestInfo& r) { return r.id == id; });
}

std::optional<AppUser> withId(const QList<AppUser>& users, const QString& id)
{
    // Gives a copy, so the result stays valid when the list is replaced during a later wait.
    for (const AppUser& u : users)
        if (u.id == id)
            return u;
    return std::nullopt;
}

bool sameRequests(const QList<FriendRequestInfo>& a, const QList<FriendRequestInfo>& b)
{
    // Order counts, and only the id and the user are compared. With both ends given, lists of
    // different length are unequal and neither is read past its end.
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(),
                      [](const FriendRequestInfo& x, const FriendRequestInfo& y) { return x.id == y.id && x.user == y.user; });
}

}  // namespace

Friends::Friends(FriendsApi& api, LocalStoreService& store, WsClient& ws, TaskGroup& steps)
    : _api(api), _store(store), _steps(steps)
{
    _liveTimer.setInterval(kLiveRefreshMs);
    connect(&_liveTimer, &QTimer::timeout, this, &Friends::refreshLive);
    // Before a server list has been applied, an unknown id proves nothing, so such a report is
    // ignored. The counter rises as soon as reloadFriends() is called, so a burst of reports
    // starts one load.
    connect(&ws, &WsClient::userPresence, this, [this](const QString& userId, bool online) {
        // The server tells each side of a new friendship that the other one is online.
        if (online && hasServerFriends() && !isFriend(userId) && _friendLoads == 0)
            _steps.spawn(reloadFriends(), QStringLiteral("friends after a presence report"));
    });
}

bool Friends::isFriend(const QString& userId) const
{
    return withId(_friends, userId).has_value();
}

// The id is taken by value because the coroutine may outlive the caller's string. A std::exception
// from the store or the server counts as "not found there", and a list fetched here is not applied
// to _friends.
QCoro::Task<std::optional<AppUser>> Friends::find(QString userId, Reach reach)
{
    std::optional<AppUser> found = withId(_friends, userId);
    if (found)
        co_return found;
    try {
        const QList<AppUser> stored = co_await _store.loadFriends();
        found = withId(stored, userId);
    } catch (const std::exception&) {
        // The server is asked instead.
    }
    if (found || reach == Reach::device)
        co_return found;
    try {
        const QList<AppUser> listed = co_await _api.listFriends();
        found = withId(listed, userId);
    } catch (const std::exception&) {
        // Nobody answered: no friend of that id is known.
    }
    co_return found;
}

void Friends::setFriends(QList<AppUser> friends)
{
    _friends = std::move(friends);
    Q_EMIT friendsChanged();
}

QCoro::Task<bool> Friends::loadCached()
{
    const QList<AppUser> cached = co_await _store.loadFriends();
    // Checked after the wait, since a reload may have been applied while the store was read. An
    // empty server list counts as well: _appliedFriends is then above 0, and the stored friends
    // must not come back.
    if (_appliedFriends != 0 || !_friends.isEmpty() || cached.isEmpty())
        co_return false;
    setFriends(cached);
    co_return true;
}

QCoro::Task<LoadOutcome> Friends::reloadFriends()
{
    // With loads 1 and 2 under way and 2 answered first, _appliedFriends becomes 2, and the answer
    // of 1 is dropped because 1 > 2 is false.
    const quint64 seq = ++_friendSeq;
    ++_friendLoads;
    _friendsError = nullptr;
    Q_EMIT loadStateChanged();
    std::exception_ptr error;
    try {
        const QList<AppUser> list = co_await _api.listFriends();
        if (seq > _appliedFriends) {
            // The same list again (a reload after a presence report, say) changes nothing: the
            // kept list, the screens' rows and the stored copy stay as they are.
            const bool same = _appliedFriends > 0 && list == _friends;
            // Set before setFriends(), so that a receiver of friendsChanged() already sees
            // hasServerFriends() as true.
            _appliedFriends = seq;
            if (!same) {
                setFriends(list);
                co_await _store.saveFriends(list);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    --_friendLoads;
    // A failure of load 1 after load 2 was applied is not kept. A failed save arrives here with
    // seq equal to _appliedFriends, so it shows only in the returned outcome.
    if (error && seq > _appliedFriends)
        _friendsError = error;
    Q_EMIT loadStateChanged();
    co_return LoadOutcome{error};
}

QCoro::Task<LoadOutcome> Friends::reloadRequests()
{
    const quint64 seq = ++_requestSeq;
    ++_requestLoads;
    _requestsError = nullptr;
    Q_EMIT loadStateChanged();
    std::exception_ptr error;
    try {
        // Both lists must arrive before either is applied; a failure of the second call discards
        // the first answer.
        const QList<FriendRequestInfo> incoming = co_await _api.listIncomingRequests();
        const QList<FriendRequestInfo> outgoing = co_await _api.listOutgoingRequests();
        if (seq > _appliedRequests) {
            _appliedRequests = seq;
            QSet<QString> stillOutgoing;
            for (const FriendRequestInfo& r : outgoing)
                stillOutgoing.insert(r.id);
            // Compared with the old _outgoing, so this must run before the lists are replaced:
            // with requests 7 and 9 kept and only 9 listed now, 7 has been answered. cancel()
            // removes its request from _outgoing, so a later load does not mistake it for one.
            bool outgoingAnswered = false;
            for (const FriendRequestInfo& r : std::as_const(_outgoing))
                outgoingAnswered = outgoingAnswered || !stillOutgoing.contains(r.id);
            // User ids, unlike the request ids above. They are compared separately because
            // sendRequest() adds to _sentRequestIds without touching _outgoing.
            QSet<QString> sent;
            sent.reserve(outgoing.size());
            for (const FriendRequestInfo& r : outgoing)
                sent.insert(r.user.id);
            // The live refresh asks every few seconds; an answer like the last one keeps the
            // lists (and the rows the screens show) as they are.
            if (!sameRequests(incoming, _incoming) || !sameRequests(outgoing, _outgoing) || sent != _sentRequestIds) {
                _incoming = incoming;
                _outgoing = outgoing;
                _sentRequestIds = std::move(sent);
                Q_EMIT requestsChanged();
            }
            if (outgoingAnswered)
                _steps.spawn(reloadFriends(), QStringLiteral("friends after an answered request"));
        }
    } catch (...) {
        error = std::current_exception();
    }
    --_requestLoads;
    if (error && seq > _appliedRequests)
        _requestsError = error;
    Q_EMIT loadStateChanged();
    co_return LoadOutcome{error};
}

QCoro::Task<> Friends::sendRequest(AppUser user)
{
    co_await _api.sendFriendRequest(user.id);
    // A load in flight as number 4 goes stale when this takes 5; the reload spawned below takes 6
    // and brings the full record, as only the user id is noted here.
    _appliedRequests = ++_requestSeq;
    _sentRequestIds.insert(user.id);
    Q_EMIT requestsChanged();
    _steps.spawn(reloadRequests(), QStringLiteral("requests after a sent request"));
}

QCoro::Task<> Friends::respond(FriendRequestInfo request, bool accept)
{
    co_await _api.respondFriendRequest(request.id, accept);
    // A load that started before this answer no longer tells the truth about this request.
    _appliedRequests = ++_requestSeq;
    // Reached only when the server took the answer, since an error leaves the coroutine at the
    // wait above.
    removeById(_incoming, request.id);
    Q_EMIT requestsChanged();
    if (accept)
        _steps.spawn(reloadFriends(), QStringLiteral("friends after an accepted request"));
}

QCoro::Task<> Friends::cancel(FriendRequestInfo request)
{
    co_await _api.cancelFriendRequest(request.id);
    // Outdates running loads, which could still list the request. The user id must go together
    // with the record, or sentRequestIds() would show it as pending until the next applied load.
    _appliedRequests = ++_requestSeq;
    removeById(_outgoing, request.id);
    _sentRequestIds.remove(request.user.id);
    Q_EMIT requestsChanged();
}

void Friends::watch(QObject* watcher)
{
    // A second connection for the same watcher is avoided this way.
    if (!watcher || _watchers.contains(watcher))
        return;
    _watchers.insert(watcher);
    // The watcher is already being destroyed here, so its pointer serves only as a key.
    connect(watcher, &QObject::destroyed, this, [this](QObject* gone) {
        _watchers.remove(gone);
        if (_watchers.isEmpty())
            _liveTimer.stop();
    });
    // Starting a running timer again would push back its next tick.
    if (!_liveTimer.isActive())
        _liveTimer.start();
}

void Friends::refreshLive()
{
    // A screen out of sight (another page, a hidden section) asks nothing of the server; a
    // watcher without a "visible" property always counts.
    const bool seen = std::any_of(_watchers.cbegin(), _watchers.cend(), [](const QObject* watcher) {
        const QVariant visible = watcher->property("visible");
        return !visible.isValid() || visible.toBool();
    });
    // A tick is skipped while a requests load runs, so a slow server does not gather overlapping
    // ones.
    if (seen && _requestLoads == 0)
        _steps.spawn(reloadRequests(), QStringLiteral("live friend requests"));
}

}  // namespace qel
