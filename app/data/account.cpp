/*
 * Keeps the signed-in user's record in step with the server: the records it answers with go
 * through take, which updates memory, signals, and then writes to the preferences. A request for
 * an email change leaves the record alone; the changed one comes with the confirmation. Server
 * errors in the setters reach the caller, while refresh turns them into an outcome.
 */
#include "data/account.h"

#include "api/profile_api.h"
#include "data/stored_session.h"
#include "net/http_client.h"

namespace qel {

Account::Account(AppUser user, HttpClient& http, ProfileApi& profile, PreferencesStore& preferences)
    : _user(std::move(user)), _profile(profile), _prefs(preferences)
{
    connect(&http, &HttpClient::unauthorized, this, &Account::unauthorized);
}

QCoro::Task<> Account::take(AppUser user)
{
    // Memory and the signal come before the wait, so listeners need not wait for the write. If the
    // write fails, the new record still stands in memory.
    _user = user;
    Q_EMIT changed(user);
    co_await StoredSession::saveUser(_prefs, user);
}

QCoro::Task<Account::Refresh> Account::refresh()
{
    std::optional<AppUser> fresh;
    try {
        fresh = co_await _profile.me();
    } catch (const std::exception&) {
        // Offline or an unreadable answer: keep working with the stored user.
        co_return Refresh::offline;
    }
    if (!fresh)
        co_return Refresh::rejected;
    // This stands outside the try block, so a failed save is raised to the caller and not reported
    // as offline.
    co_await take(*fresh);
    co_return Refresh::updated;
}

QCoro::Task<> Account::setDisplayName(QString displayName)
{
    const AppUser updated = co_await _profile.setDisplayName(displayName);
    co_await take(updated);
}

QCoro::Task<> Account::setUsername(QString username)
{
    const AppUser updated = co_await _profile.setUsername(username);
    co_await take(updated);
}

QCoro::Task<> Account::setBio(QString bio)
{
    const AppUser updated = co_await _profile.setBio(bio);
    co_await take(updated);
}

QCoro::Task<> Account::requestEmailChange(QString newEmail)
{
    co_await _profile.requestEmailChange(newEmail);
}

QCoro::Task<AppUser> Account::confirmEmailChange(QString newEmail, QString code)
{
    const AppUser updated = co_await _profile.confirmEmailChange(newEmail, code);
    co_await take(updated);
    co_return updated;
}

}  // namespace qel
