#pragma once

#include "models/app_user.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class HttpClient;
class PreferencesStore;
class ProfileApi;

// The signed-in user's own record, as the session knows it: the server's answers replace it and
// it is kept for the next start. `changed` follows every new value; `unauthorized` says that the
// server rejected the session's token.
class Account : public QObject {
    Q_OBJECT
public:
    enum class Refresh { updated, rejected, offline };

    Account(AppUser user, HttpClient& http, ProfileApi& profile, PreferencesStore& preferences);

    const AppUser& user() const { return _user; }
    const QString& id() const { return _user.id; }

    // Asks the server for the record. `rejected` when it refuses the session (the caller ends
    // it); `offline` when it cannot be reached or its answer cannot be read (the record stays).
    QCoro::Task<Refresh> refresh();

    QCoro::Task<> setDisplayName(QString displayName);
    QCoro::Task<> setUsername(QString username);
    QCoro::Task<> setBio(QString bio);
    QCoro::Task<> requestEmailChange(QString newEmail);
    QCoro::Task<AppUser> confirmEmailChange(QString newEmail, QString code);

Q_SIGNALS:
    void changed(const qel::AppUser& user);
    void unauthorized();

private:
    QCoro::Task<> take(AppUser user);

    AppUser _user;
    ProfileApi& _profile;
    PreferencesStore& _prefs;
};

}  // namespace qel
