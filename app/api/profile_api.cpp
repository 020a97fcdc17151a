/*
 * Reads and changes the signed-in user's record through the routes under /me, one request for each
 * call. The setters share one shape: a JSON object with a single field goes out by PATCH, and the
 * user in the answer is parsed and returned. A new email address takes two calls, a request and
 * then a confirmation with the code.
 */
#include "api/profile_api.h"

#include "api/api_reading.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

namespace qel {

using namespace std::chrono_literals;
using namespace api;

QCoro::Task<std::optional<AppUser>> ProfileApi::me()
{
    HttpClient& http = _http;
    const HttpAnswer answer = co_await http.send("GET", http.endpoint().http(QStringLiteral("/me")), QByteArray(), http.authHeaders(), 8s);
    if (answer.status == 200)
        co_return AppUser::fromJson(requireObjectBody(HttpClient::decodeBody(answer)));
    // These statuses give no user instead of an error. A 500, for instance, falls through to the
    // throw, so a server failure is not taken for a refused session.
    if (answer.status == 401 || answer.status == 403 || answer.status == 404)
        co_return std::nullopt;
    throw http.errorOf(answer);
}

QCoro::Task<AppUser> ProfileApi::setUsername(QString username)
{
    const QJsonValue body = co_await _http.call("PATCH", QStringLiteral("/me/username"), {},
                                                JsonWriter().put(QStringLiteral("username"), username).toJson(), 200);
    co_return AppUser::fromJson(requireObjectBody(body));
}

QCoro::Task<AppUser> ProfileApi::setDisplayName(QString displayName)
{
    const QJsonValue body = co_await _http.call("PATCH", QStringLiteral("/me/display-name"), {},
                                                JsonWriter().put(QStringLiteral("display_name"), displayName).toJson(), 200);
    co_return AppUser::fromJson(requireObjectBody(body));
}

QCoro::Task<AppUser> ProfileApi::setBio(QString bio)
{
    const QJsonValue body =
        co_await _http.call("PATCH", QStringLiteral("/me/bio"), {}, JsonWriter().put(QStringLiteral("bio"), bio).toJson(), 200);
    co_return AppUser::fromJson(requireObjectBody(body));
}

QCoro::Task<> ProfileApi::requestEmailChange(QString newEmail)
{
    // The answer is dropped; the updated user comes from confirmEmailChange().
    co_await _http.call("POST", QStringLiteral("/me/email/request-change"), {},
                        JsonWriter().put(QStringLiteral("new_email"), newEmail).toJson(), 200);
}

QCoro::Task<AppUser> ProfileApi::confirmEmailChange(QString newEmail, QString code)
{
    // Nothing is kept here between the two calls, so the caller passes the address again beside
    // the code.
    const QJsonValue body =
        co_await _http.call("POST", QStringLiteral("/me/email/confirm-change"), {},
                            JsonWriter().put(QStringLiteral("new_email"), newEmail).put(QStringLiteral("code"), code).toJson(), 200);
    co_return AppUser::fromJson(requireObjectBody(body));
}

}  // namespace qel
