/*
 * Declares one-request coroutines that take their arguments by value, since each coroutine may
 * still need them after the caller's own strings are gone.
 */
#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class HttpClient;

// Friends, friend requests and the user search.
class FriendsApi {
public:
    explicit FriendsApi(HttpClient& http) : _http(http) {}

    QCoro::Task<QList<AppUser>> listFriends();
    QCoro::Task<QList<FriendRequestInfo>> listIncomingRequests();
    QCoro::Task<QList<FriendRequestInfo>> listOutgoingRequests();
    QCoro::Task<> sendFriendRequest(QString userId);
    QCoro::Task<> respondFriendRequest(QString requestId, bool accept);
    QCoro::Task<> cancelFriendRequest(QString requestId);
    QCoro::Task<QList<AppUser>> searchUsers(QString query);

private:
    // Not owned; it must stay alive until the last pending call has finished.
    HttpClient& _http;
};

}  // namespace qel
