#include "await_task.h"
#include "test_server.h"

#include "app_fixture.h"

#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_lock.h"
#include "crypto/secret_hash.h"
#include "data/account.h"
#include "desktop/desktop_window_service.h"
#include "media/audio_player_service.h"
#include "net/ws_client.h"
#include "screens/auth/app_lock_screen.h"
#include "screens/common/dialog_panel.h"
#include "screens/register_screens.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "storage/local_store_key.h"
#include "storage/preference_keys.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "test_shots.h"
#include "theme/app_theme.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_title_bar.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QThreadPool>

#include <memory>

using namespace qel;

class TestStartup : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;

    // The program starts over on the same folder, talking to `address`.
    void restart(const QString& address, const QString& folder = {})
    {
        test::closeRoot(root);
        root = test::makeRoot(folder.isEmpty() ? dir->path() : folder, address);
    }

    // Writes a session as an earlier run would have left it.
    void storeSession(const QString& token, const QString& userId, const QString& displayName = {},
                      const QString& username = {})
    {
        QVERIFY(qel::test::await(root->secrets().write(QStringLiteral("token"), token)));
        auto& prefs = root->preferences();
        if (!userId.isEmpty())
            qel::test::await(prefs.setString(QStringLiteral("user_id"), userId));
        if (!displayName.isNull())
            qel::test::await(prefs.setString(QStringLiteral("display_name"), displayName));
        if (!username.isNull())
            qel::test::await(prefs.setString(QStringLiteral("username"), username));
    }

    std::unique_ptr<MessengerApp> startApp()
    {
        AppRoot& r = *root;
        auto app = std::make_unique<MessengerApp>(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
        app->resize(1280, 750);
        app->show();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(app->isReady(), 20000); }();
        return app;
    }

    QString pageName(MessengerApp& app) const { return app.pages()->top()->objectName(); }

    // Sets the PIN 1234 as the settings keep it, with `failures` wrong tries counted.
    void setPin(int failures = 0)
    {
        PreferencesStore& prefs = root->preferences();
        qel::test::await(prefs.setBool(AppLock::kEnabledKey, true));
        qel::test::await(prefs.setString(AppLock::kPinKey, hashSecret(QStringLiteral("1234"), 1000)));
        if (failures > 0)
            qel::test::await(prefs.setInt(AppLock::kFailuresKey, failures));
    }

    // The program started on the lock page.
    std::unique_ptr<MessengerApp> startLocked(QSize size = QSize(1280, 750))
    {
        AppRoot& r = *root;
        auto app = std::make_unique<MessengerApp>(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
        app->resize(size);
        app->show();
        [&] { QTRY_COMPARE(pageName(*app), QStringLiteral("AppLockScreen")); }();
        return app;
    }

    // The button labelled `text` of the open dialog named `name`.
    static QPushButton* dialogButton(QWidget& window, const QString& name, const QString& text)
    {
        auto* dialog = window.findChild<DialogPanel*>(name);
        if (!dialog || !dialog->isOpen())
            return nullptr;
        for (auto* button : dialog->findChildren<QPushButton*>())
            if (button->text() == text)
                return button;
        return nullptr;
    }
    // Whether the session's real-time channel was started.
    bool socketStarted() const { return root->session() && root->session()->ws().isActive(); }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
    }

    void cleanup() { test::closeRoot(root); }

    void noTokenStartsOnSignIn()
    {
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QCOMPARE(app->pages()->depth(), 1);
        QVERIFY(!root->session());
    }

    void startPageFollowsTheFetchedUser_data()
    {
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("page");
        QTest::newRow("no display name") << "" << "" << "SetDisplayNameScreen";
        QTest::newRow("display name, no username") << "Анна" << "" << "SetUsernameScreen";
        QTest::newRow("complete") << "Анна" << "anna_k" << "MainLayout";
    }
    void startPageFollowsTheFetchedUser()
    {
        QFETCH(QString, displayName);
        QFETCH(QString, username);
        QFETCH(QString, page);
        static int n = 0;
        const TestUser u = server->createUser(QStringLiteral("start%1").arg(++n), {}, QStringLiteral("password123"),
                                              displayName, username);
        QVERIFY(u.isValid());
        // No stored user id: the first page follows the fetched user.
        storeSession(u.token, QString());
        auto app = startApp();
        QCOMPARE(pageName(*app), page);
        QVERIFY(socketStarted());
        QCOMPARE(root->session()->userId(), u.id);
        // Its stores are that user's, and it is kept for the next start.
        QCOMPARE(root->preferences().getString(QStringLiteral("user_id")), u.id);
    }

    void rejectedSessionSignsOutLocally_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("401 unknown token") << "bogus";
        QTest::newRow("403 banned") << "banned";
        QTest::newRow("404 deleted") << "deleted";
    }
    void rejectedSessionSignsOutLocally()
    {
        QFETCH(QString, how);
        static int n = 0;
        ++n;
        QString token = QStringLiteral("not-a-token");
        QString userId = QStringLiteral("someone");
        if (how != QLatin1String("bogus")) {
            const TestUser admin = server->createUser(QStringLiteral("adm%1").arg(n));
            QVERIFY(server->makeAdmin(admin.id));
            const TestUser victim = server->createUser(QStringLiteral("victim%1").arg(n), {}, QStringLiteral("password123"),
                                                       QStringLiteral("V"), QStringLiteral("victim%1").arg(n));
            const TestReply r = how == QLatin1String("banned")
                                    ? server->request("POST", QStringLiteral("/admin/ban/") + victim.id,
                                                      QJsonObject{{"is_banned", true}}, admin.token)
                                    : server->request("DELETE", QStringLiteral("/admin/users/") + victim.id, QJsonValue(),
                                                      admin.token);
            QVERIFY2(r.status / 100 == 2, r.body.constData());
            token = victim.token;
            userId = victim.id;
        }
        storeSession(token, userId, QStringLiteral("V"), QStringLiteral("v"));
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QVERIFY(!root->session());
        // Nothing of the rejected session is left for the next start.
        app.reset();
        restart(server->address());
        QCOMPARE(qel::test::await(root->secrets().read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void unreachableServerUsesTheStoredUser()
    {
        restart(test::kNoServer);
        storeSession(QStringLiteral("some-token"), QStringLiteral("u-stored"), QStringLiteral("Сохранённый"),
                     QStringLiteral("stored"));
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("MainLayout"));
        QVERIFY(socketStarted());
        QCOMPARE(root->session()->userId(), QStringLiteral("u-stored"));
    }

    // A stored token without its user, and no server: nothing says whose account it is, so the
    // program waits on the loading page (no onboarding step for what may be a complete account)
    // and goes on to the user's page once the server answers.
    void unreachableServerWithoutStoredUserWaits()
    {
        const TestUser u = server->createUser(QStringLiteral("away"), {}, QStringLiteral("password123"), QStringLiteral("A"),
                                              QStringLiteral("away"));
        storeSession(u.token, QString());
        QVERIFY(server->stop());
        AppRoot& r = *root;
        auto app = std::make_unique<MessengerApp>(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
        app->resize(1280, 750);
        app->show();
        // The look-up of the user failed and was tried again after its pause: still waiting.
        const auto failedRequests = [&r] {
            int n = 0;
            for (const LogEntry& e : r.log().logs())
                n += e.tag == QLatin1String("HTTP") && e.message.startsWith(QLatin1String("Socket error: ")) ? 1 : 0;
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(failedRequests() >= 2, 10000);
        QVERIFY(!app->isReady());
        QCOMPARE(pageName(*app), QStringLiteral("LoadingPage"));
        QVERIFY(!socketStarted());
        QVERIFY(server->restart());
        QTRY_VERIFY_WITH_TIMEOUT(app->isReady(), 20000);
        QCOMPARE(pageName(*app), QStringLiteral("MainLayout"));
        QCOMPARE(root->session()->userId(), u.id);
        QVERIFY(socketStarted());
    }

    // An unreadable session store ends on the sign-in page, not on the loading page.
    void unreadableSessionEndsOnSignIn()
    {
        QDir().mkpath(dir->path() + QStringLiteral("/elsewhere"));
        const QString support = dir->path() + QStringLiteral("/planted");
        QDir().mkpath(support);
        QVERIFY(QFile::link(dir->path() + QStringLiteral("/elsewhere"), support + QStringLiteral("/support")));
        restart(server->address(), support);
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
    }

    void repeatedRejectionsLeaveOneSignInPage()
    {
        const TestUser u = server->createUser(QStringLiteral("many401"), {}, QStringLiteral("password123"),
                                              QStringLiteral("M"), QStringLiteral("many401"));
        storeSession(u.token, u.id, QStringLiteral("M"), QStringLiteral("many401"));
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("MainLayout"));
        std::shared_ptr<Session> session = root->sessionRef();
        session->player().playTrack(AudioTrack{.id = QStringLiteral("t"), .title = QStringLiteral("T")});
        for (int i = 0; i < 3; ++i)
            Q_EMIT session->account().unauthorized();
        QCOMPARE(app->pages()->depth(), 1);
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QVERIFY(!root->session());
        QVERIFY(!session->player().isIslandVisible());
        QTRY_VERIFY(session->isClosed());
        QVERIFY(!session->ws().isActive());
        // The stored token is gone too: an offline restart does not reopen the session.
        QTRY_COMPARE(qel::test::await(root->secrets().read(QStringLiteral("token"))).status, SecretRead::Absent);
        Q_EMIT session->account().unauthorized();
        QCOMPARE(app->pages()->depth(), 1);
    }

    void navigateAfterAuthLeavesOnlyTheTarget()
    {
        auto app = startApp();
        app->pages()->push(makeStandInPage(QStringLiteral("VerifyEmailScreen")));
        QCOMPARE(app->pages()->depth(), 2);
        const TestUser u = server->createUser(QStringLiteral("afterauth"), {}, QStringLiteral("password123"),
                                              QStringLiteral("A"), QString());
        const auto session = qel::test::await(root->signIn(QStringLiteral("afterauth"), QStringLiteral("password123")));
        app->navigator().replaceAll(Navigator::routeForUser(&session->account().user()));
        QCOMPARE(app->pages()->depth(), 1);
        QCOMPARE(pageName(*app), QStringLiteral("SetUsernameScreen"));
        QVERIFY(!app->pages()->pop());  // no way back
    }

    // Pages come from the factories registered under their routes; a route nobody registered
    // gives a stand-in page named after it.
    void navigatorBuildsPagesByRoute()
    {
        PageStack stack;
        Navigator nav(&stack);
        QVariantMap seen;
        nav.registerPage(QStringLiteral("a"), [&](const Navigator::Args& args) -> QWidget* {
            seen = args;
            return makeStandInPage(QStringLiteral("PageA"));
        });
        nav.push(QStringLiteral("a"), {{QStringLiteral("id"), QStringLiteral("42")}});
        QCOMPARE(seen.value(QStringLiteral("id")).toString(), QStringLiteral("42"));
        QCOMPARE(nav.topRoute(), QStringLiteral("a"));
        nav.push(QStringLiteral("unknown"));
        QCOMPARE(stack.top()->objectName(), QStringLiteral("unknown"));
        QWidget* unknown = stack.top();
        nav.replace(unknown, QStringLiteral("a"));
        QCOMPARE(stack.depth(), 2);
        QCOMPARE(nav.topRoute(), QStringLiteral("a"));
        nav.close(stack.widget(0));  // not on top: stays
        QCOMPARE(stack.depth(), 2);
        nav.close(stack.top());
        QCOMPARE(stack.depth(), 1);
        nav.replaceAll(QStringLiteral("b"));
        QCOMPARE(stack.depth(), 1);
        QCOMPARE(nav.topRoute(), QStringLiteral("b"));
    }

    // With a PIN set the program opens on the lock page, and nothing of the stored session starts
    // before the PIN is given; a switch without a hash of the PIN locks nothing.
    void appLockIsAskedBeforeTheSession_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("locked");
        const QString hash = hashSecret(QStringLiteral("1234"), 1000);
        QTest::newRow("on, with its hash") << true << hash << true;
        QTest::newRow("off, hash left") << false << hash << false;
        QTest::newRow("on, hash switched off") << true << QString() << false;
        QTest::newRow("on, hash of no known form") << true << QStringLiteral("1234") << false;
    }
    void appLockIsAskedBeforeTheSession()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, hash);
        QFETCH(bool, locked);
        static int n = 0;
        const TestUser u = server->createUser(QStringLiteral("lock%1").arg(++n), {}, QStringLiteral("password123"),
                                              QStringLiteral("Анна"), QString());
        QVERIFY(u.isValid());
        storeSession(u.token, u.id, QStringLiteral("Анна"), QString());
        qel::test::await(root->preferences().setBool(AppLock::kEnabledKey, enabled));
        qel::test::await(root->preferences().setString(AppLock::kPinKey, hash));
        restart(server->address());
        AppRoot& r = *root;
        PreferencesStore& prefs = r.preferences();
        r.appLock().setDelayUnit(std::chrono::milliseconds(60000));
        MessengerApp app(r, [&r](Navigator& nav) { registerScreens(ScreenContext{r, nav}); });
        app.resize(1280, 750);
        app.show();
        if (!locked) {
            QTRY_VERIFY_WITH_TIMEOUT(app.isReady(), 20000);
            QCOMPARE(pageName(app), QStringLiteral("SetUsernameScreen"));
            return;
        }
        QTRY_COMPARE(pageName(app), QStringLiteral("AppLockScreen"));
        auto* lock = qobject_cast<AppLockScreen*>(app.pages()->top());
        QVERIFY(lock);
        QVERIFY(!app.isReady());
        QVERIFY(!root->session());

        // A wrong PIN: refused, counted and kept, and the next try waits.
        const auto attempt = [&](const QString& pin) {
            lock->pinField()->setText(pin);
            spawn(lock->submit(), QStringLiteral("test PIN"));
        };
        // The hash is checked on a worker: the event loop runs on while the page waits for it.
        // Every worker is kept busy until the loop has run: on a busy machine a worker can end the
        // check before the page awaits it, and the page then goes on with no turn of the loop.
        QThreadPool& workers = *QThreadPool::globalInstance();
        const auto busy = std::make_shared<QSemaphore>();
        for (int i = 0; i < workers.maxThreadCount(); ++i)
            workers.start([busy] { busy->acquire(); });
        bool loopRanDuringTheCheck = false;
        QTimer::singleShot(0, lock, [&] {
            loopRanDuringTheCheck = lock->isChecking() && !prefs.contains(AppLock::kFailuresKey);
            busy->release(workers.maxThreadCount());
        });
        attempt(QStringLiteral("0000"));
        QTRY_VERIFY(!lock->isChecking());
        QVERIFY(loopRanDuringTheCheck);
        QVERIFY(lock->message()->startsWith(QStringLiteral("Неверный PIN-код")));
        QCOMPARE(prefs.getInt(AppLock::kFailuresKey), std::optional<qint64>(1));
        QVERIFY(!root->session());
        // During the wait a try is not even checked (the first wait is long, so that a busy machine
        // cannot end it between the look and the try); then the waits are made short.
        QVERIFY(!lock->pinField()->isEnabled());
        QVERIFY(lock->message()->contains(QStringLiteral("Следующая попытка через")));
        const AppLock::Outcome early = qel::test::await(r.appLock().tryPin(QStringLiteral("1234")));
        QCOMPARE(early, AppLock::Outcome::tooSoon);
        r.appLock().setDelayUnit(std::chrono::milliseconds(40));
        QTRY_VERIFY(lock->pinField()->isEnabled());
        attempt(QStringLiteral("4321"));
        QTRY_COMPARE(prefs.getInt(AppLock::kFailuresKey), std::optional<qint64>(2));
        QVERIFY(!root->session());

        // The right one: the start-up goes on to the session's first page; the count is gone.
        QTRY_VERIFY(lock->pinField()->isEnabled());
        attempt(QStringLiteral("1234"));
        QTRY_VERIFY_WITH_TIMEOUT(app.isReady(), 20000);
        QCOMPARE(pageName(app), QStringLiteral("SetUsernameScreen"));
        QCOMPARE(app.pages()->depth(), 1);
        QVERIFY(!prefs.contains(AppLock::kFailuresKey));
    }

    // The waits grow with the wrong tries and stop growing at five minutes; a restart keeps them.
    void appLockWaitsGrowAndSurviveARestart()
    {
        using std::chrono::milliseconds;
        QCOMPARE(AppLock::delayAfter(0), milliseconds(0));
        QCOMPARE(AppLock::delayAfter(1), milliseconds(1000));
        QCOMPARE(AppLock::delayAfter(2), milliseconds(2000));
        QCOMPARE(AppLock::delayAfter(5), milliseconds(16000));
        QCOMPARE(AppLock::delayAfter(9), milliseconds(256000));
        QCOMPARE(AppLock::delayAfter(10), milliseconds(300000));
        QCOMPARE(AppLock::delayAfter(1000), milliseconds(300000));

        PreferencesStore& prefs = root->preferences();
        qel::test::await(prefs.setBool(AppLock::kEnabledKey, true));
        qel::test::await(prefs.setString(AppLock::kPinKey, hashSecret(QStringLiteral("1234"), 1000)));
        qel::test::await(prefs.setInt(AppLock::kFailuresKey, 6));
        restart(server->address());  // `prefs` is gone with the root
        AppLock& lock = root->appLock();
        QVERIFY(lock.isSet());
        QVERIFY(!lock.isUnlocked());
        QVERIFY(lock.remainingDelay() > milliseconds(30000));
        QCOMPARE(qel::test::await(lock.tryPin(QStringLiteral("1234"))), AppLock::Outcome::tooSoon);
        QVERIFY(!lock.isUnlocked());
    }

    // A forgotten PIN: the lock page signs out on this device after a confirmation ("Отмена" keeps
    // all), the PIN and its count go with the sign-out, and the start-up goes on to the sign-in
    // page. The device's settings and the key of the account's stored chats stay, and the account
    // signs in again with its password into them.
    void forgottenPinSignsOutOnThisDevice()
    {
        const TestUser u = server->createUser(QStringLiteral("forgotpin"), {}, QStringLiteral("password123"),
                                              QStringLiteral("Анна"), QStringLiteral("anna_forgot"));
        QVERIFY(u.isValid());
        storeSession(u.token, u.id, QStringLiteral("Анна"), QStringLiteral("anna_forgot"));
        setPin(3);
        qel::test::await(root->preferences().setBool(prefs::sound, false));
        const QString storeKey = QString::fromLatin1(QByteArray(32, 'k').toBase64());
        QVERIFY(qel::test::await(root->secrets().write(localStoreKeyName(u.id), storeKey)));
        restart(server->address());
        AppRoot& r = *root;
        PreferencesStore& prefs = r.preferences();
        // A wait that a busy machine cannot end before it is looked at (4 minutes for 3 tries).
        r.appLock().setDelayUnit(std::chrono::milliseconds(60000));
        auto app = startLocked();
        auto* lock = qobject_cast<AppLockScreen*>(app->pages()->top());
        QVERIFY(lock->forgotPinLink()->isVisible());
        // The way out is there during the wait that the wrong tries set.
        QVERIFY(r.appLock().remainingDelay().count() > 0);
        QVERIFY(lock->forgotPinLink()->isEnabled());

        lock->forgotPinLink()->click();
        QPushButton* cancel = nullptr;
        QTRY_VERIFY((cancel = dialogButton(*app, QStringLiteral("ForgotPinDialog"), QStringLiteral("Отмена"))));
        test::saveShot(app.get(), QStringLiteral("app-lock-forgotten"));
        cancel->click();
        QTRY_VERIFY(!dialogButton(*app, QStringLiteral("ForgotPinDialog"), QStringLiteral("Отмена")));
        QCOMPARE(pageName(*app), QStringLiteral("AppLockScreen"));
        QVERIFY(r.appLock().isSet());
        QCOMPARE(qel::test::await(r.secrets().read(QStringLiteral("token"))).value, u.token);

        const auto leave = [&] {
            lock->forgotPinLink()->click();
            QPushButton* button = nullptr;
            QTRY_VERIFY((button = dialogButton(*app, QStringLiteral("ForgotPinDialog"), QStringLiteral("Выйти"))));
            button->click();
        };
        // A token that cannot be forgotten (the secrets file cannot be written) keeps the PIN: the
        // stored session would open without it.
        const QString blocker = r.paths().appSupportDir + QStringLiteral("/secrets.json.tmp");
        QVERIFY(QDir().mkpath(blocker));
        leave();
        QTRY_COMPARE(lock->message(), std::optional<QString>(QStringLiteral("Не удалось выйти из аккаунта. Попробуйте ещё раз.")));
        QCOMPARE(pageName(*app), QStringLiteral("AppLockScreen"));
        QVERIFY(r.appLock().isSet());
        QVERIFY(!r.appLock().isUnlocked());
        QCOMPARE(qel::test::await(r.secrets().read(QStringLiteral("token"))).value, u.token);
        QVERIFY(lock->forgotPinLink()->isEnabled());
        QVERIFY(QDir(blocker).removeRecursively());

        leave();
        QTRY_VERIFY_WITH_TIMEOUT(app->isReady(), 20000);
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QCOMPARE(app->pages()->depth(), 1);
        QVERIFY(!r.session());
        QCOMPARE(qel::test::await(r.secrets().read(QStringLiteral("token"))).status, SecretRead::Absent);
        QVERIFY(!prefs.contains(QStringLiteral("user_id")));
        for (const QString& key : {AppLock::kEnabledKey, AppLock::kPinKey, AppLock::kFailuresKey})
            QVERIFY2(!prefs.contains(key), qPrintable(key));
        QVERIFY(!r.appLock().isSet());
        QCOMPARE(prefs.getBool(prefs::sound), std::optional<bool>(false));
        QCOMPARE(qel::test::await(r.secrets().read(localStoreKeyName(u.id))).value, storeKey);

        // The password signs in again, and the next start asks for no PIN.
        const std::shared_ptr<Session> session = qel::test::await(r.signIn(QStringLiteral("forgotpin"), QStringLiteral("password123")));
        QCOMPARE(session->userId(), u.id);
        app.reset();
        restart(server->address());
        app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("MainLayout"));
        QCOMPARE(root->session()->userId(), u.id);
        QCOMPARE(qel::test::await(root->secrets().read(localStoreKeyName(u.id))).value, storeKey);
    }

    // The wait after a wrong PIN keeps its number and unit on one line at every width the page
    // takes (the widest window had "через 9" on one line and "с" alone on the next).
    void appLockWaitKeepsItsNumberWithItsUnit()
    {
        setPin();
        restart(server->address());
        root->appLock().setDelayUnit(std::chrono::milliseconds(9000));  // a number of one digit
        auto app = startLocked();
        auto* lock = qobject_cast<AppLockScreen*>(app->pages()->top());
        lock->pinField()->setText(QStringLiteral("0000"));
        qel::test::await(lock->submit());
        auto* box = lock->findChild<QelMessageBox*>();
        QVERIFY(box->isVisible());
        // The text as shown now; the countdown goes on while the widths are tried.
        const QString text = box->text();
        QVERIFY(text.startsWith(QStringLiteral("Неверный PIN-код. Следующая попытка через ")));
        test::saveShot(app.get(), QStringLiteral("app-lock-wait"));
        const qsizetype unit = text.lastIndexOf(QChar(u'с'));
        qsizetype number = unit;
        while (number > 0 && !text.at(number - 1).isDigit())
            --number;
        for (int width = 1280; width >= app->minimumWidth(); width -= 8) {
            app->resize(width, 750);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QTextLayout layout(text, box->font());
            QTextOption option;
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            bool together = false;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(box->contentsRect().width());
                if (line.textStart() <= number - 1 && unit < line.textStart() + line.textLength())
                    together = true;
            }
            layout.endLayout();
            QVERIFY2(together, qPrintable(QStringLiteral("\"%1\" at %2 pixels").arg(text).arg(box->contentsRect().width())));
        }
    }

    void floatingModeShowsOnlyTheIslandView()
    {
        auto app = startApp();
        auto& floating = root->desktop().floatingModeNotifier();
        floating.setValue(true);
        QVERIFY(app->shell()->showsFloatingIsland());
        QVERIFY(!app->shell()->titleBar()->isVisible());
        floating.setValue(false);
        QVERIFY(!app->shell()->showsFloatingIsland());
        QVERIFY(app->shell()->titleBar()->isVisible());
        QVERIFY(app->pages()->isVisible());
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
