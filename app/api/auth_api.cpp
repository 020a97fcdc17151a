/*
 * Exchanges credentials and mailed codes for a session, sending every request without the session
 * token. Registration yields a user id, which verifyEmail trades together with a code for the same
 * SignedIn that login gives; resendCode takes that id too. A login to an unconfirmed account
 * throws an error carrying the id, so the caller can go on to verifyEmail from there. Nothing is
 * stored here: keeping the token is up to the caller.
 */
#include "api/auth_api.h"

#include "api/api_reading.h"
#include "base/log_service.h"
#include "models/json_read.h"
#include "models/ordered_json.h"
#include "net/http_client.h"

namespace qel {

using namespace std::chrono_literals;
using namespace api;

namespace {

// Passed by every request in this class, so login and the mail-related calls wait equally long.
constexpr std::chrono::milliseconds kAuthTimeout = 45s;
const QString kTag = QStringLiteral("Auth");

// Shared by login and verifyEmail, so both apply the same checks. A missing user or a token that
// is not text throws before any SignedIn exists.
SignedIn readSignedIn(const QJsonObject& o)
{
    const AppUser user = AppUser::fromJson(json::requireObject(o.value(QStringLiteral("user")), QStringLiteral("user")));
    const QString token = requireTextField(o, QStringLiteral("token"));
    // Refused before anything stores it: a store that grew past what it reads back would lock
    // the user out at the next start.
    if (token.size() > json::kMaxTextChars) {
        // Only the length is logged, which keeps the token itself out of the log.
        Log::warn(kTag, QStringLiteral("Sign-in refused: the session token is %1 characters long").arg(token.size()));
        throw ApiError(ApiError::Kind::tooLarge);
    }
    return {token, user};
}

// The body's "message", or `otherwise` when it has none.
QString messageOf(const QJsonValue& body, const QString& otherwise)
{
    // toObject() gives an empty object for a body of another type, so such an answer also ends in
    // `otherwise`. A message that is present but empty is returned as it is.
    const QJsonValue m = body.toObject().value(QStringLiteral("message"));
    return m.isString() ? m.toString() : otherwise;
}

}  // namespace

QCoro::Task<SignedIn> AuthApi::login(QString login, QString password)
{
    // The coroutine keeps its own reference to the client, so nothing after the co_await goes
    // through `this`.
    HttpClient& http = _http;
    Log::info(kTag, QStringLiteral("Login attempt for: ") + login);
    const QByteArray body =
        JsonWriter().put(QStringLiteral("login"), login).put(QStringLiteral("password"), password).toJson();
    // Uses send rather than callAnonymous because a 403 has to be told apart by its body, and
    // callAnonymous gives back only the body of an accepted answer.
    const HttpAnswer answer =
        co_await http.send("POST", http.endpoint().http(QStringLiteral("/auth/login")), body, HttpClient::jsonHeaders(), kAuthTimeout);
    if (answer.status == 200) {
        const SignedIn result = readSignedIn(requireObjectBody(HttpClient::decodeBody(answer)));
        Log::info(kTag, QStringLiteral("Login successful: %1 (@%2)").arg(result.user.id, result.user.username.value_or(QStringLiteral("null"))));
        co_return result;
    }
    if (answer.status == 403) {
        QJsonObject o;
        // A 403 whose body is not a JSON object must still be reported as a 403. The exception is
        // dropped and `o` stays empty, so both lookups below find nothing and the result is
        // forbidden with an empty text.
        try {
            o = requireObjectBody(HttpClient::decodeBody(answer));
        } catch (const FormatError&) {
        }
        const QJsonValue pending = o.value(QStringLiteral("user_id"));
        // A non-empty user_id is what marks an unconfirmed account. For example, {"user_id":"u7"}
        // throws emailNotVerified carrying "u7", while {"user_id":"","error":"banned"} goes on to
        // forbidden with the text "banned".
        if (pending.isString() && !pending.toString().isEmpty()) {
            Log::warn(kTag, QStringLiteral("Login required email verification for ") + login);
            throw ApiError(ApiError::Kind::emailNotVerified, 403, QString(), pending.toString());
        }
        const QJsonValue e = o.value(QStringLiteral("error"));
        QString text;
        if (e.isString())
            text = e.toString();
        else if (!e.isUndefined() && !e.isNull())
            text = QString::fromUtf8(jsonValueText(e));
        // The "access denied" wording is for the log only; the ApiError below keeps the empty
        // text, so a caller can tell that the server gave no reason.
        Log::warn(kTag, QStringLiteral("Login forbidden for %1: %2").arg(login, text.isEmpty() ? QStringLiteral("access denied") : text));
        throw ApiError(ApiError::Kind::forbidden, 403, text);
    }
    Log::warn(kTag, QStringLiteral("Login failed for %1: %2").arg(login).arg(answer.status));
    throw http.errorOf(answer, false);
}

QCoro::Task<QString> AuthApi::registerUser(QString login, QString email, QString password)
{
    const QJsonValue body = co_await _http.callAnonymous("POST", QStringLiteral("/auth/register"),
                                                         JsonWriter()
                                                             .put(QStringLiteral("login"), login)
                                                             .put(QStringLiteral("email"), email)
                                                             .put(QStringLiteral("password"), password)
                                                             .toJson(),
                                                         201, kAuthTimeout);
    // The server has already answered 201 here, so a FormatError for a missing user_id does not
    // mean that no account was created.
    co_return requireTextField(requireObjectBody(body), QStringLiteral("user_id"));
}

QCoro::Task<SignedIn> AuthApi::verifyEmail(QString userId, QString code)
{
    const QJsonValue body = co_await _http.callAnonymous(
        "POST", QStringLiteral("/auth/verify-email"),
        JsonWriter().put(QStringLiteral("user_id"), userId).put(QStringLiteral("code"), code).toJson(), 200, kAuthTimeout);
    co_return readSignedIn(requireObjectBody(body));
}

QCoro::Task<> AuthApi::resendCode(QString userId)
{
    co_await _http.callAnonymous("POST", QStringLiteral("/auth/resend-code"),
                                 JsonWriter().put(QStringLiteral("user_id"), userId).toJson(), 200, kAuthTimeout);
}

QCoro::Task<QString> AuthApi::forgotPassword(QString loginOrEmail)
{
    const QJsonValue body = co_await _http.callAnonymous(
        "POST", QStringLiteral("/auth/forgot-password"),
        JsonWriter().put(QStringLiteral("login_or_email"), loginOrEmail).toJson(), 200, kAuthTimeout);
    co_return messageOf(body, QStringLiteral("Код сброса пароля отправлен на почту"));
}

// Gives a message and no token, so the user still has to go through login with the new password.
// loginOrEmail is sent again because nothing is remembered from forgotPassword.
QCoro::Task<QString> AuthApi::resetPassword(QString loginOrEmail, QString code, QString newPassword)
{
    const QJsonValue body = co_await _http.callAnonymous("POST", QStringLiteral("/auth/reset-password"),
                                                         JsonWriter()
                                                             .put(QStringLiteral("login_or_email"), loginOrEmail)
                                                             .put(QStringLiteral("code"), code)
                                                             .put(QStringLiteral("new_password"), newPassword)
                                                             .toJson(),
                                                         200, kAuthTimeout);
    co_return messageOf(body, QStringLiteral("Пароль успешно изменён"));
}

}  // namespace qel
