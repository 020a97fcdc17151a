#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace qel {

// The one error of the REST client. It says what went wrong, not what to show: the screens turn
// each kind into the text the user reads.
class ApiError : public std::exception {
public:
    enum class Kind {
        timeout,           // no answer in time
        connection,        // no connection, TLS or protocol failure
        sessionExpired,    // 401 on a call made with the session token
        emailNotVerified,  // sign-in of an account whose e-mail is not confirmed (see pendingUserId)
        forbidden,         // 403 on sign-in; serverText says why when the server did
        server,            // any other refusal: status and the server's own text (may be empty)
        invalidId,         // an identifier that cannot be a path segment
        closed,            // the session that owned the client has ended
        tooLarge,          // an answer, or a value in it, larger than the client takes
    };

    ApiError(Kind kind, int status = 0, QString serverText = {}, QString pendingUserId = {});

    Kind kind() const { return _kind; }
    int status() const { return _status; }
    const QString& serverText() const { return _serverText; }
    const QString& pendingUserId() const { return _pendingUserId; }
    const char* what() const noexcept override { return _what.constData(); }

private:
    Kind _kind;
    int _status;
    QString _serverText;
    QString _pendingUserId;
    QByteArray _what;
};

}  // namespace qel
