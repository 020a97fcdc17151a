#pragma once

#include "data/load_outcome.h"
#include "models/app_user.h"
#include "models/records.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace qel {

class FriendsApi;
class LocalStoreService;
class TaskGroup;
class WsClient;

// The user's friends and friend requests, as the server last gave them, with the stored friend
// list until then. Loads may overlap: an answer never replaces a newer one that was applied
// before it, and a failed load keeps what was there. While a watching screen is shown, the
// requests are fetched again every few seconds, so that both sides of a request see its fate
// without a reload; a request of ours that disappears (accepted, perhaps) and a presence report
// of a user who is no friend yet (a new friendship) reload the friends.
class Friends : public QObject {
    Q_OBJECT
public:
    static constexpr int kLiveRefreshMs = 4000;

    Friends(FriendsApi& api, LocalStoreService& store, WsClient& ws, TaskGroup& steps);

    const QList<AppUser>& friends() const { return _friends; }
    const QList<FriendRequestInfo>& incoming() const { return _incoming; }
    const QList<FriendRequestInfo>& outgoing() const { return _outgoing; }
    // Users with a request of ours pending: the server's outgoing list, plus requests sent since.
    const QSet<QString>& sentRequestIds() const { return _sentRequestIds; }
    bool isFriend(const QString& userId) const;
    // Where find() looks: this device only (the list held now, then the stored one), or the
    // server's list as well when this device does not know them.
    enum class Reach { device, server };
    // The friend with `userId`, from the freshest list first: the one held now (the server's last
    // answer, or the stored list until then), the stored list, then, with Reach::server, the
    // server's. The lists here lag only by friendships made since. None when no list has them.
    QCoro::Task<std::optional<AppUser>> find(QString userId, Reach reach = Reach::server);

    // Whether the server's friend list has been applied; the stored one is shown until then.
    bool hasServerFriends() const { return _appliedFriends > 0; }
    bool isLoadingFriends() const { return _friendLoads > 0; }
    // The error of the last friends load, until the next one starts.
    std::exception_ptr friendsError() const { return _friendsError; }
    bool hasServerRequests() const { return _appliedRequests > 0; }
    bool isLoadingRequests() const { return _requestLoads > 0; }
    std::exception_ptr requestsError() const { return _requestsError; }

    // The stored list, applied only while nothing is known yet. True when it was applied.
    QCoro::Task<bool> loadCached();
    // Fetches and stores the friend list. Gives the error (none on success); the list stays as it
    // was when the load fails.
    QCoro::Task<LoadOutcome> reloadFriends();
    // Incoming, then outgoing requests.
    QCoro::Task<LoadOutcome> reloadRequests();

    // These raise the server's error; the lists change only on success.
    QCoro::Task<> sendRequest(AppUser user);
    QCoro::Task<> respond(FriendRequestInfo request, bool accept);
    QCoro::Task<> cancel(FriendRequestInfo request);

    // Keeps the requests live while `watcher` exists (and, for a widget, while it is visible).
    void watch(QObject* watcher);
    void setLiveRefreshInterval(int ms) { _liveTimer.setInterval(ms); }
    bool isLive() const { return _liveTimer.isActive(); }

Q_SIGNALS:
    void friendsChanged();
    void requestsChanged();
    // A load started or ended, or its error changed.
    void loadStateChanged();

private:
    void setFriends(QList<AppUser> friends);
    void refreshLive();

    FriendsApi& _api;
    LocalStoreService& _store;
    TaskGroup& _steps;
    QList<AppUser> _friends;
    QList<FriendRequestInfo> _incoming;
    QList<FriendRequestInfo> _outgoing;
    QSet<QString> _sentRequestIds;
    std::exception_ptr _friendsError;
    std::exception_ptr _requestsError;
    int _friendLoads = 0;
    int _requestLoads = 0;
    quint64 _friendSeq = 0;      // of the last friends load started
    quint64 _appliedFriends = 0;  // of the last one applied
    quint64 _requestSeq = 0;
    quint64 _appliedRequests = 0;
    QSet<QObject*> _watchers;
    QTimer _liveTimer;
};

}  // namespace qel
