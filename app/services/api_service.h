/*
 * Declares one shared object whose coroutine methods offer server operations as typed calls:
 * callers co_await a QCoro task and receive records, JSON, strings or nothing. Underneath, _get,
 * _post, _patch and _delete each yield an HttpAnswer, which _decodeBody turns into JSON and
 * _extractError into an error text. The token, the user and the pending user id are optional state
 * on that one object, so a change made by one coroutine is seen by the others when they resume.
 */
#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace qel {

// The one error of the REST client; `message` is the text shown to the user as it is.
class ApiException : public std::exception {
public:
    // Members are initialised in declaration order, so _message has taken over the argument before
    // _utf8 is built from it; swapping the two fields would make _utf8 read an unconstructed
    // string.
    explicit ApiException(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}
    const QString& message() const { return _message; }
    // The conversion is already done in the constructor, so nothing allocates here. The pointer is
    // into _utf8 and is valid only while this exception object lives.
    const char* what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

// Zero is no HTTP status, so a default-constructed answer cannot pass for a 200.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// The client of the server's REST interface and the holder of the signed-in session.
class ApiService : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Query = QList<QPair<QString, QString>>;

    static ApiService& instance();

    static inline const QString kTimeoutText = QStringLiteral(
        "Сервер не ответил вовремя (превышено время ожидания). Если сервер просыпается после простоя, повторите "
        "попытку через пару секунд.");
    static inline const QString kConnectionText =
        QStringLiteral("Не удалось подключиться к серверу. Проверьте интернет-соединение и повторите попытку.");
    static inline const QString kSessionExpiredText = QStringLiteral("Сессия истекла. Пожалуйста, войдите снова.");

    // --- session ---
    const std::optional<QString>& token() const { return _token; }
    // This is a reference to the live member: held across a co_await, it may show another user or
    // none afterwards. Copy it if the old value is needed.
    const std::optional<AppUser>& user() const { return _user; }
    const std::optional<QString>& pendingUserId() const { return _pendingUserId; }

    QCoro::Task<> loadFromStorage();
    QCoro::Task<> logout();
    QCoro::Task<std::optional<AppUser>> fetchMe();
    void warmupServer();
    QUrl wsUri() const;

    // Called synchronously by logout, in registration order: the encryption state and the local
    // store's caches drop what belongs to the user who signed out.
    static void addLogoutHook(std::function<void()> hook);

    // --- server address: the build setting, overridden by the environment variable ---
    static QString serverAddress();
    static void setServerAddressForTests(const QString& address);
    static bool isSecure();

    // --- authentication ---
    QCoro::Task<> login(QString login, QString password);
    // The coroutines here take their strings, URLs and bodies by value, because those copies live
    // in the coroutine frame; a reference to a caller's temporary would dangle after the first
    // suspension.
    QCoro::Task<QString> registerUser(QString login, QString email, QString password);
    QCoro::Task<> verifyEmail(QString userId, QString code);
    QCoro::Task<> resendCode(QString userId);
    QCoro::Task<QString> forgotPassword(QString loginOrEmail);
    QCoro::Task<QString> resetPassword(QString loginOrEmail, QString code, QString newPassword);

    // --- profile ---
    QCoro::Task<> setUsername(QString username);
    QCoro::Task<> setDisplayName(QString displayName);
    QCoro::Task<> setBio(QString bio);
    QCoro::Task<> requestEmailChange(QString newEmail);
    QCoro::Task<AppUser> confirmEmailChange(QString newEmail, QString code);

    // --- friends and users ---
    QCoro::Task<QList<AppUser>> listFriends();
    QCoro::Task<QList<FriendRequestInfo>> listIncomingRequests();
    QCoro::Task<QList<FriendRequestInfo>> listOutgoingRequests();
    QCoro::Task<> sendFriendRequest(QString userId);
    QCoro::Task<> respondFriendRequest(QString requestId, bool accept);
    QCoro::Task<> cancelFriendRequest(QString requestId);
    QCoro::Task<QList<AppUser>> searchUsers(QString query);

    // --- keys ---
    QCoro::Task<> uploadKeyBundle(QByteArray bundleJson);
    QCoro::Task<qint64> getPreKeyCount();
    QCoro::Task<QJsonObject> fetchKeyBundle(QString userId);
    // Unlike fetchKeyBundle, this can report the absence of a result separately from an empty JSON
    // object.
    QCoro::Task<std::optional<QJsonObject>> fetchKeyVault();

    // --- direct messages ---
    QCoro::Task<QList<ChatMessage>> history(QString peerId);
    QCoro::Task<QList<QJsonObject>> fetchReactions(QString peerId);
    QCoro::Task<ChatMessage> editMessage(QString messageId, QString content);
    QCoro::Task<> deleteMessage(QString messageId);

    // --- channels and groups ---
    QCoro::Task<QList<ChannelInfo>> listChannels();
    QCoro::Task<ChannelInfo> createChannel(QString name, std::optional<QString> description, bool isChannel);
    QCoro::Task<ChannelInfo> joinChannel(QString inviteCode);
    QCoro::Task<QList<ChannelMessage>> getChannelMessages(QString channelId);
    QCoro::Task<ChannelMessage> sendChannelMessage(QString channelId, QString content);

    // --- media ---
    QCoro::Task<QString> uploadMedia(QString base64Payload, QString mime);
    // Both halves are QString, so the compiler will not notice a caller that swaps them.
    QCoro::Task<QPair<QString, QString>> downloadMedia(QString mediaId);

    // --- administration ---
    QCoro::Task<QList<QJsonObject>> listAdminUsers();
    QCoro::Task<> adminDeleteUser(QString userId);
    QCoro::Task<> adminBanUser(QString userId, bool banned, std::optional<QString> reason);
    QCoro::Task<> adminSetBadge(QString userId, std::optional<QString> badge);

    // --- request functions ---
    QUrl _http(const QString& path, const Query& query = {}) const;
    // Headers is a list, not a map, so order and repeated names survive. The request functions
    // take headers as an argument, which leaves the choice to each caller.
    Headers _authHeaders() const;
    // Seconds widen to milliseconds without loss, so the default is 25000 ms. A bare 5000 does not
    // compile; the unit must be written out.
    QCoro::Task<HttpAnswer> _get(QUrl url, Headers headers, std::chrono::milliseconds timeout = std::chrono::seconds(25));
    QCoro::Task<HttpAnswer> _post(QUrl url, QByteArray body, Headers headers,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(25));
    QCoro::Task<HttpAnswer> _patch(QUrl url, QByteArray body, Headers headers);
    QCoro::Task<HttpAnswer> _delete(QUrl url, Headers headers);
    static QJsonValue _decodeBody(const HttpAnswer& answer);  // throws FormatError
    // Handling is on by default; a caller that does not want it must pass false.
    QString _extractError(const HttpAnswer& answer, bool triggerUnauthorized = true);

    static QString localizeServerError(const QString& text, int status);

    // A server or peer identifier as one path segment: percent-encoded; "", "." and ".." refused.
    static QString pathSegment(const QString& id);
    // HTML-form encoding of a query value: UTF-8 percent-escapes, a space as "+".
    static QByteArray formEncode(const QString& value);

Q_SIGNALS:
    // A directly connected slot runs inside the emit, so the session may already have changed when
    // the emitting code continues.
    void unauthorized();

private:
    // Private, so outside code can reach the object only through instance().
    ApiService();
    // Only the pointer `verb` is copied into the coroutine frame, not its text, so pass a string
    // literal or something else that outlives the task.
    QCoro::Task<HttpAnswer> _send(const char* verb, QUrl url, QByteArray body, Headers headers,
                                  std::chrono::milliseconds timeout);
    // Both values are required, not optional, so a session cannot be set with one half left out.
    QCoro::Task<> _setSession(QString token, AppUser user);
    QCoro::Task<> _persist(QString token, AppUser user);
    // An absent body differs from an empty one: std::nullopt against QByteArray(). The default
    // alsoSuccess of 0 matches no real HTTP status. Since timeout comes last, changing it means
    // passing alsoSuccess too, as in `200, 0, std::chrono::seconds(5)`.
    QCoro::Task<QJsonValue> _call(const char* verb, QString path, Query query, std::optional<QByteArray> body,
                                  int success, int alsoSuccess = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(25));
    QCoro::Task<> _updateUserFrom(QJsonValue body);
    QCoro::Task<QJsonObject> _authPost(QString path, QByteArray body, int success);

    QNetworkAccessManager* _nam = nullptr;
    // The types do not tie _token to _user: one can be set while the other is empty, so code that
    // changes one must consider the other.
    std::optional<QString> _token;
    std::optional<AppUser> _user;
    std::optional<QString> _pendingUserId;
};

}  // namespace qel
