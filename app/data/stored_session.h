#pragma once

#include "models/app_user.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class PreferencesStore;
class SecretStore;

// The signed-in session as it is kept between runs: the token in the secret store, the user's
// record in the preferences ("user_id", "display_name", "username", "bio", "is_admin",
// "is_banned", "badge").
struct StoredSession {
    std::optional<QString> token;
    std::optional<AppUser> user;
    bool unreadable = false;  // a token is stored but the secret store cannot be read

    static QCoro::Task<StoredSession> load(PreferencesStore& preferences, SecretStore& secrets);
    // False when the secret store refused the token: the token stored before is removed and the
    // user's record stored all the same, and the next start asks to sign in again; when that
    // token cannot be removed either, the record stays the one it belongs to.
    static QCoro::Task<bool> save(PreferencesStore& preferences, SecretStore& secrets, QString token, AppUser user);
    static QCoro::Task<> saveUser(PreferencesStore& preferences, AppUser user);
    static QCoro::Task<> clear(PreferencesStore& preferences, SecretStore& secrets);
};

}  // namespace qel
