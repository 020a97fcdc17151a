#pragma once

#include "models/app_user.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class HttpClient;

// What a sign-in or an e-mail confirmation gives: the session token and its user.
struct SignedIn {
    QString token;
    AppUser user;
};

// Sign-in, registration, e-mail confirmation and the password reset: the calls made before there
// is a session, so without a token.
class AuthApi {
public:
    explicit AuthApi(HttpClient& http) : _http(http) {}

    // ApiError emailNotVerified (with the pending user id) for an unconfirmed account, forbidden
    // for another 403, server for the rest.
    QCoro::Task<SignedIn> login(QString login, QString password);
    // The new user's id.
    QCoro::Task<QString> registerUser(QString login, QString email, QString password);
    QCoro::Task<SignedIn> verifyEmail(QString userId, QString code);
    QCoro::Task<> resendCode(QString userId);
    // The server's message, empty when it sent none.
    QCoro::Task<QString> forgotPassword(QString loginOrEmail);
    QCoro::Task<QString> resetPassword(QString loginOrEmail, QString code, QString newPassword);

private:
    HttpClient& _http;
};

}  // namespace qel
