#pragma once

#include "base/app_paths.h"
#include "data/stored_session.h"
#include "models/app_user.h"
#include "net/server_endpoint.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

namespace qel {

class AppLock;
class AsyncLock;
class AudioMetadataService;
class AuthApi;
class DesktopWindowService;
class HttpClient;
class LogService;
class NotificationService;
class PreferencesStore;
class SecretStore;
class Session;

struct AppOptions {
    AppPaths paths = AppPaths::fromEnvironment();
    ServerEndpoint server = ServerEndpoint::fromEnvironment();
};

// The application's process-wide part: the preferences, the secret store, the log, the desktop
// window service with the host link, the notifications, and the calls made before anyone signs
// in. It holds the current session and makes a new one at each sign-in; signing out closes it.
class AppRoot : public QObject {
    Q_OBJECT
public:
    explicit AppRoot(AppOptions options = {});
    ~AppRoot() override;

    const AppPaths& paths() const { return _options.paths; }
    const ServerEndpoint& server() const { return _options.server; }
    PreferencesStore& preferences() const { return *_prefs; }
    SecretStore& secrets() const { return *_secrets; }
    LogService& log() const { return *_log; }
    DesktopWindowService& desktop() const { return *_desktop; }
    NotificationService& notifications() const { return *_notifications; }
    // The reader of audio tags and covers; what it has read is remembered while the process lives.
    AudioMetadataService& audioMetadata() const { return *_audioMetadata; }
    // The PIN that the program asks for before it opens anything of a session.
    AppLock& appLock() const { return *_appLock; }
    // Sign-in, registration and the password reset (no session yet).
    AuthApi& auth() const { return *_auth; }
    void warmupServer();

    // Opens the log and loads the preferences, off the event loop. Awaited before anything else.
    QCoro::Task<> start();
    // Closes the session (keeping it stored for the next start) and writes everything pending.
    QCoro::Task<> shutdown();

    // The current session; none while nobody is signed in.
    Session* session() const { return _session.get(); }
    std::shared_ptr<Session> sessionRef() const { return _session; }

    QCoro::Task<StoredSession> loadStoredSession();
    // Makes the session of `user` the current one; the one before is closed first. With
    // `remember`, the token and the user are stored for the next start; a token the secret store
    // refuses leaves the session open all the same, and says so (Session::isRemembered()).
    QCoro::Task<std::shared_ptr<Session>> openSession(QString token, AppUser user, bool remember);
    // ApiError on failure (emailNotVerified carries the account to confirm).
    QCoro::Task<std::shared_ptr<Session>> signIn(QString login, QString password);
    QCoro::Task<std::shared_ptr<Session>> verifyEmail(QString userId, QString code);
    // Closes the current session and forgets the stored one.
    QCoro::Task<> signOut();
    // The way out of a forgotten app-lock PIN: signs out on this device, and only once no stored
    // session is left that would open without the PIN, takes the PIN away (the start-up goes on
    // to the sign-in page). False, with the PIN kept, when the stored session could not be
    // forgotten. What the account keeps on the server and on this device stays.
    QCoro::Task<bool> signOutForgottenPin();

Q_SIGNALS:
    void sessionChanged(qel::Session* session);
    // The server rejected the current session's token.
    void sessionRejected();

private:
    QCoro::Task<> closeCurrent();

    AppOptions _options;
    std::unique_ptr<LogService> _log;
    std::unique_ptr<PreferencesStore> _prefs;
    std::unique_ptr<SecretStore> _secrets;
    std::unique_ptr<DesktopWindowService> _desktop;
    std::unique_ptr<NotificationService> _notifications;
    std::unique_ptr<AudioMetadataService> _audioMetadata;
    std::unique_ptr<AppLock> _appLock;
    std::unique_ptr<HttpClient> _http;
    std::unique_ptr<AuthApi> _auth;
    std::shared_ptr<Session> _session;
    // Opening, closing and the shutdown take turns: one ends before the next begins.
    std::shared_ptr<AsyncLock> _transitions;
};

}  // namespace qel
