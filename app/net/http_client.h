#pragma once

#include "net/api_error.h"
#include "net/server_endpoint.h"

#include <QByteArray>
#include <QFuture>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace qel {

class Transfer;

struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// The HTTP core of the REST client: one connection pool, the session token (none before
// sign-in), headers, time-outs and the mapping of failures to ApiError. Redirects are never
// followed, so the bearer token cannot travel to wherever one points.
class HttpClient : public QObject {
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Query = ServerEndpoint::Query;
    // Takes one piece of an answer's body; the next one is read once the future has finished.
    using TakePiece = std::function<QFuture<void>(QByteArray piece)>;
    static constexpr std::chrono::milliseconds kDefaultTimeout{25000};
    // The largest answer body taken: an unpaged history of about 100,000 messages. A larger one
    // is cut off as it arrives (ApiError tooLarge) and its connection closed.
    static constexpr qint64 kMaxAnswerBytes = 64 * 1024 * 1024;
    static constexpr qint64 kReadBufferBytes = 1024 * 1024;

    explicit HttpClient(ServerEndpoint endpoint, std::optional<QString> token = std::nullopt);
    ~HttpClient() override;

    const ServerEndpoint& endpoint() const { return _endpoint; }
    const std::optional<QString>& token() const { return _token; }

    // One request; an answer of any status comes back. ApiError timeout, connection, closed or
    // tooLarge (a body over `maxBytes`) otherwise. With a `transfer`, the request reports the
    // progress of its body (or, without one, of its answer) there, and its cancel aborts the
    // request, which then raises TransferCancelled. The transfer must outlive the request.
    QCoro::Task<HttpAnswer> send(const char* verb, QUrl url, QByteArray body, Headers headers,
                                 std::chrono::milliseconds timeout = kDefaultTimeout, qint64 maxBytes = kMaxAnswerBytes,
                                 Transfer* transfer = nullptr);
    // A GET with the session token whose answer, when it is a 200, goes to `take` piece by piece
    // as it arrives and is not kept here: the next piece is read once `take` is done with the one
    // before, and meanwhile the rest waits in the reply's read buffer and the socket's, so that
    // memory holds a piece or two whatever the answer's length. Any other status raises
    // errorOf(answer), as call() does. A piece that fails aborts the request and its error comes
    // out here; otherwise the errors of send(), with `maxBytes` counting every piece and
    // `timeout` the whole answer.
    QCoro::Task<> getInPieces(QString path, Query query, TakePiece take,
                              std::chrono::milliseconds timeout = kDefaultTimeout, qint64 maxBytes = kMaxAnswerBytes);
    // A call with the session token: `success` (or `alsoSuccess`) is the answer wanted, anything
    // else raises errorOf(answer). The decoded JSON body; undefined when the body is empty.
    QCoro::Task<QJsonValue> call(const char* verb, QString path, Query query, std::optional<QByteArray> body,
                                 int success, int alsoSuccess = 0,
                                 std::chrono::milliseconds timeout = kDefaultTimeout, qint64 maxBytes = kMaxAnswerBytes);
    // The same without the token (sign-in, registration and the steps around them): a 401 is the
    // server's refusal, not an expired session.
    QCoro::Task<QJsonValue> callAnonymous(const char* verb, QString path, QByteArray body, int success,
                                          std::chrono::milliseconds timeout = kDefaultTimeout);

    // The error a refused answer stands for. A 401 on an authorised call is an expired session
    // and raises unauthorized().
    ApiError errorOf(const HttpAnswer& answer, bool authorised = true);
    Headers authHeaders() const;
    static Headers jsonHeaders();
    // The body as JSON of any kind (FormatError when it is not JSON).
    static QJsonValue decodeBody(const HttpAnswer& answer);

    // Wakes a server that sleeps after idling; the answer is not awaited.
    void warmup();
    // Aborts every request that runs; later requests fail at once with ApiError closed.
    void close();
    bool isClosed() const { return _closed; }

Q_SIGNALS:
    void unauthorized();

private:
    QCoro::Task<HttpAnswer> exchange(const char* verb, QUrl url, QByteArray body, Headers headers,
                                     std::chrono::milliseconds timeout, qint64 maxBytes, Transfer* transfer, TakePiece take);

    ServerEndpoint _endpoint;
    std::optional<QString> _token;
    QNetworkAccessManager* _nam;
    QSet<QNetworkReply*> _running;
    bool _closed = false;
};

}  // namespace qel
