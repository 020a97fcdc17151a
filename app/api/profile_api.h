#pragma once

#include "models/app_user.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class HttpClient;

// The signed-in user's own record. Each change answers with the updated user.
class ProfileApi {
public:
    explicit ProfileApi(HttpClient& http) : _http(http) {}

    // The user as the server has it; none when the server refuses the session (401, 403, 404).
    // A failure to reach the server or to read the answer raises.
    QCoro::Task<std::optional<AppUser>> me();
    QCoro::Task<AppUser> setUsername(QString username);
    QCoro::Task<AppUser> setDisplayName(QString displayName);
    QCoro::Task<AppUser> setBio(QString bio);
    QCoro::Task<> requestEmailChange(QString newEmail);
    QCoro::Task<AppUser> confirmEmailChange(QString newEmail, QString code);

private:
    HttpClient& _http;
};

}  // namespace qel
