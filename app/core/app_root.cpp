/*
 * Builds the process-wide services and moves the program from one session to the next. Signing in
 * ends in openSession(), which closes the old session, stores the new token and publishes the new
 * session to the desktop, the notifications and the listeners of sessionChanged. Opening, signing
 * out and shutdown each hold a turn of _transitions across their awaits, so their steps do not
 * interleave.
 */
#include "core/app_root.h"

#include "api/auth_api.h"
#include "base/async_chain.h"
#include "base/log_service.h"
#include "core/app_lock.h"
#include "core/session.h"
#include "data/account.h"
#include "desktop/desktop_window_service.h"
#include "desktop/notification_service.h"
#include "media/audio_player_service.h"
#include "net/http_client.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "tags/audio_metadata_service.h"

namespace qel {

// Members are built in the order the header declares them, and later ones take references to
// earlier ones, as _secrets does to *_prefs. _session is declared after these services, so it is
// destroyed before them.
AppRoot::AppRoot(AppOptions options)
    : _options(std::move(options)),
      _log(std::make_unique<LogService>(_options.paths.cachePath(QStringLiteral("qel_logs")))),
      _prefs(std::make_unique<PreferencesStore>(_options.paths.appSupportDir)),
      _secrets(std::make_unique<SecretStore>(_options.paths.appSupportDir, *_prefs)),
      _desktop(std::make_unique<DesktopWindowService>()),
      _notifications(std::make_unique<NotificationService>(*_desktop, *_prefs)),
      _audioMetadata(std::make_unique<AudioMetadataService>(_options.paths.coverCacheDir())),
      _appLock(std::make_unique<AppLock>(*_prefs)),
      _http(std::make_unique<HttpClient>(_options.server)),
      _auth(std::make_unique<AuthApi>(*_http)),
      _transitions(AsyncLock::create())
{
    _log->install();
    _desktop->setBeforeQuit([this]() -> QCoro::Task<> {
        if (_session)
            _session->stopForExit();
        co_return;
    });
}

AppRoot::~AppRoot()
{
    // shutdown() is the orderly way; here only what cannot wait is done.
    if (_session) {
        _desktop->setPlayer(nullptr);
        _session->stopForExit();
        _session->http().close();
        _session.reset();
    }
    // The handler captures `this`, so it is taken back before the object goes.
    _desktop->setBeforeQuit({});
}

void AppRoot::warmupServer()
{
    _http->warmup();
}

QCoro::Task<> AppRoot::start()
{
    co_await _log->init();
    co_await _prefs->open();
}

QCoro::Task<> AppRoot::shutdown()
{
    // The program ends: the session's running requests are aborted, not waited for, or a server
    // that stopped answering would hold the end for a whole request time-out.
    if (_session)
        _session->http().close();
    // The local share keeps the lock alive for as long as this coroutine holds its turn.
    const std::shared_ptr<AsyncLock> lock = _transitions;
    auto turn = co_await lock->acquire();
    co_await closeCurrent();
    co_await _prefs->flush();
    // Comes last, so that lines logged by the steps above are flushed too.
    co_await _log->flush();
}

QCoro::Task<StoredSession> AppRoot::loadStoredSession()
{
    co_await _prefs->open();
    co_return co_await StoredSession::load(*_prefs, *_secrets);
}

// Takes no turn itself: the caller must already hold the one from _transitions.
QCoro::Task<> AppRoot::closeCurrent()
{
    // Emptied before anything is told or awaited, so session() already gives null to whoever hears
    // sessionChanged(nullptr), while `old` keeps the session alive until its close() has ended.
    std::shared_ptr<Session> old = std::exchange(_session, nullptr);
    if (!old)
        co_return;
    _desktop->setPlayer(nullptr);
    _notifications->setOpenChat(nullptr);
    Q_EMIT sessionChanged(nullptr);
    // The next session starts only once every step of this one has ended.
    co_await old->close();
}

QCoro::Task<std::shared_ptr<Session>> AppRoot::openSession(QString token, AppUser user, bool remember)
{
    const std::shared_ptr<AsyncLock> lock = _transitions;
    auto turn = co_await lock->acquire();
    co_await closeCurrent();
    bool remembered = true;
    if (remember)
        remembered = co_await StoredSession::save(*_prefs, *_secrets, token, user);
    std::shared_ptr<Session> session = Session::create(*this, token, user);
    // Marked before sessionChanged is emitted, so listeners already find isRemembered() false.
    // When `remember` is off nothing was to be stored, and the mark is not set.
    if (!remembered)
        session->setNotRemembered();
    Session* raw = session.get();
    // The order of the tests matters: `raw` is followed only once it is known to be the current
    // session, and takeRejection() comes last because asking it uses up its single true answer.
    connect(&session->account(), &Account::unauthorized, this, [this, raw] {
        // Every refused request says so; the session is signed out once.
        if (_session.get() == raw && !raw->isClosed() && raw->takeRejection())
            Q_EMIT sessionRejected();
    });
    _session = session;
    _desktop->setPlayer(&session->player());
    _notifications->setOpenChat(&session->openChat());
    Q_EMIT sessionChanged(raw);
    co_return session;
}

QCoro::Task<std::shared_ptr<Session>> AppRoot::signIn(QString login, QString password)
{
    // A failed login throws here, before a turn is taken, so the session already open is left as
    // it was.
    const SignedIn in = co_await _auth->login(login, password);
    co_return co_await openSession(in.token, in.user, true);
}

QCoro::Task<std::shared_ptr<Session>> AppRoot::verifyEmail(QString userId, QString code)
{
    const SignedIn in = co_await _auth->verifyEmail(userId, code);
    co_return co_await openSession(in.token, in.user, true);
}

QCoro::Task<bool> AppRoot::signOutForgottenPin()
{
    co_await signOut();
    // signOut() returns no result, so the storage is read again to learn what is left. An
    // unreadable entry counts as left, just as a token does.
    const StoredSession left = co_await StoredSession::load(*_prefs, *_secrets);
    if (left.token || left.unreadable) {
        Log::warn(QStringLiteral("AppLock"), QStringLiteral("The stored session could not be forgotten; the PIN stays"));
        co_return false;
    }
    co_await _appLock->forget();
    co_return true;
}

QCoro::Task<> AppRoot::signOut()
{
    const std::shared_ptr<AsyncLock> lock = _transitions;
    auto turn = co_await lock->acquire();
    // The session's own steps have ended by the time its stored copy is cleared.
    co_await closeCurrent();
    co_await StoredSession::clear(*_prefs, *_secrets);
}

}  // namespace qel
