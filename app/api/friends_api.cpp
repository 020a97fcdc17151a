/*
 * Fetches friends, pending requests and search results as bounded lists, and sends the changes to
 * friend requests. Every list goes through getListBody and then readEntriesOffLoop, so a bad entry
 * is skipped and a repeated id is kept once. The changes return nothing, so callers refresh by
 * listing again.
 */
#include "api/friends_api.h"

#include "api/api_reading.h"
#include "api/list_limits.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

namespace qel {

using namespace api;

QCoro::Task<QList<AppUser>> FriendsApi::listFriends()
{
    QByteArray body = co_await getListBody(_http, QStringLiteral("/friends"));
    co_return co_await readEntriesOffLoop(std::move(body), &AppUser::fromJson, QStringLiteral("friend"), {limits::kMaxFriends});
}

QCoro::Task<QList<FriendRequestInfo>> FriendsApi::listIncomingRequests()
{
    QByteArray body = co_await getListBody(_http, QStringLiteral("/friends/requests"));
    // An entry needs both its own id and the id of its user; one that lacks either is skipped. The
    // request's own id is what respondFriendRequest and cancelFriendRequest take.
    co_return co_await readEntriesOffLoop(std::move(body), &FriendRequestInfo::fromJson, QStringLiteral("friend request"), {limits::kMaxFriendRequests});
}

QCoro::Task<QList<FriendRequestInfo>> FriendsApi::listOutgoingRequests()
{
    QByteArray body = co_await getListBody(_http, QStringLiteral("/friends/requests/outgoing"));
    co_return co_await readEntriesOffLoop(std::move(body), &FriendRequestInfo::fromJson, QStringLiteral("friend request"), {limits::kMaxFriendRequests});
}

QCoro::Task<> FriendsApi::sendFriendRequest(QString userId)
{
    // Both 200 and 201 count as success, and the caller is not told which one came.
    co_await _http.call("POST", QStringLiteral("/friends/request"), {},
                        JsonWriter().put(QStringLiteral("to_user_id"), userId).toJson(), 200, 201);
}

QCoro::Task<> FriendsApi::respondFriendRequest(QString requestId, bool accept)
{
    // Accepting and declining are the same request with a different `accept` value.
    co_await _http.call("POST", QStringLiteral("/friends/respond"), {},
                        JsonWriter().put(QStringLiteral("request_id"), requestId).put(QStringLiteral("accept"), accept).toJson(),
                        200);
}

QCoro::Task<> FriendsApi::cancelFriendRequest(QString requestId)
{
    const QString path = QStringLiteral("/friends/requests/") + ServerEndpoint::pathSegment(requestId);
    co_await _http.call("DELETE", path, {}, std::nullopt, 200);
}

QCoro::Task<QList<AppUser>> FriendsApi::searchUsers(QString query)
{
    // The search text goes in as a query parameter, apart from the path, and is passed on
    // untrimmed even when empty.
    const HttpClient::Query q{{QStringLiteral("username"), query}};
    QByteArray body = co_await getListBody(_http, QStringLiteral("/users/search"), q);
    co_return co_await readEntriesOffLoop(std::move(body), &AppUser::fromJson, QStringLiteral("user"), {limits::kMaxUserSearchResults});
}

}  // namespace qel
