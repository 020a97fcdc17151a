/*
 * Moves a session between memory and two stores: the token goes through the secret store, the
 * user's fields through the preferences. load() reads both independently, so it can return a token
 * without a user or the reverse. save() settles the token first and writes the user's record only
 * when no foreign token can be left beside it.
 */
#include "data/stored_session.h"

#include "base/log_service.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

namespace qel {

namespace {

const QString kToken = QStringLiteral("token");

}  // namespace

QCoro::Task<StoredSession> StoredSession::load(PreferencesStore& preferences, SecretStore& secrets)
{
    StoredSession out;
    const SecretRead t = co_await secrets.readMigrating(kToken);
    if (t.ok())
        out.token = t.value;
    // Both a failed read and a missing token leave `token` empty; this flag is what tells them
    // apart.
    if (t.status == SecretRead::Error) {
        out.unreadable = true;
        Log::warn(QStringLiteral("Auth"), QStringLiteral("The stored session cannot be read"));
    }
    // The id decides whether there is a record at all: without it the other keys are not read and
    // `user` stays empty.
    const auto userId = preferences.getString(QStringLiteral("user_id"));
    if (userId) {
        AppUser u;
        u.id = *userId;
        u.displayName = preferences.getString(QStringLiteral("display_name"));
        u.username = preferences.getString(QStringLiteral("username"));
        u.bio = preferences.getString(QStringLiteral("bio"));
        u.isAdmin = preferences.getBool(QStringLiteral("is_admin")).value_or(false);
        u.isBanned = preferences.getBool(QStringLiteral("is_banned")).value_or(false);
        u.badge = preferences.getString(QStringLiteral("badge"));
        out.user = u;
    }
    co_return out;
}

// The token and user are taken by value, so the coroutine owns them across its suspensions; both
// stores are references and must outlive the task.
QCoro::Task<bool> StoredSession::save(PreferencesStore& preferences, SecretStore& secrets, QString token, AppUser user)
{
    PreferencesStore* prefs = &preferences;
    const bool kept = co_await secrets.write(kToken, token);
    if (!kept) {
        Log::warn(QStringLiteral("Auth"), QStringLiteral("The session token could not be stored; the next start asks to sign in again"));
        // A token kept from before, or an older installation's copy, must not be paired with
        // this user's record at the next start: it goes, or the record is not written.
        const bool removed = co_await secrets.remove(kToken);
        // Starts as true because having no copy in the preferences counts as removed.
        bool copyRemoved = true;
        if (prefs->contains(kToken))
            copyRemoved = co_await prefs->remove(kToken);
        if (!removed || !copyRemoved) {
            Log::warn(QStringLiteral("Auth"), QStringLiteral("The token stored before could not be removed; the user's record is not stored"));
            co_return false;
        }
    }
    // Also reached when the new token was refused but the old one is gone: the record is stored
    // and the result is still false.
    co_await saveUser(preferences, user);
    co_return kept;
}

QCoro::Task<> StoredSession::saveUser(PreferencesStore& preferences, AppUser user)
{
    PreferencesStore* prefs = &preferences;
    // An unset field removes its key; otherwise a previous user's bio, for example, would be
    // loaded under the new user's id.
    const auto setOrRemove = [prefs](const QString& key, const std::optional<QString>& v) {
        return v ? prefs->setString(key, *v) : prefs->remove(key);
    };
    co_await prefs->setString(QStringLiteral("user_id"), user.id);
    co_await setOrRemove(QStringLiteral("display_name"), user.displayName);
    co_await setOrRemove(QStringLiteral("username"), user.username);
    co_await setOrRemove(QStringLiteral("bio"), user.bio);
    co_await prefs->setBool(QStringLiteral("is_admin"), user.isAdmin);
    co_await prefs->setBool(QStringLiteral("is_banned"), user.isBanned);
    co_await setOrRemove(QStringLiteral("badge"), user.badge);
}

QCoro::Task<> StoredSession::clear(PreferencesStore& preferences, SecretStore& secrets)
{
    PreferencesStore* prefs = &preferences;
    co_await secrets.remove(kToken);
    // These keys must match the ones saveUser() writes: a field added there and not here would
    // survive signing out.
    for (const char* key : {"user_id", "display_name", "username", "bio", "is_admin", "is_banned", "badge"})
        co_await prefs->remove(QString::fromLatin1(key));
}

}  // namespace qel
