#include "await_task.h"
#include "test_server.h"

#include "services/api_service.h"
#include "services/app_paths.h"
#include "services/audio_player_service.h"
#include "services/desktop_window_service.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_title_bar.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace qel;

class TestStartup : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    int connects = 0;
    int disconnects = 0;

    ApiService& api() { return ApiService::instance(); }

    // Writes a session as an earlier run would have left it.
    void storeSession(const QString& token, const QString& userId, const QString& displayName = {},
                      const QString& username = {})
    {
        QVERIFY(qel::test::await(SecretStore::instance().write(QStringLiteral("token"), token)));
        auto& prefs = PreferencesStore::instance();
        if (!userId.isEmpty())
            qel::test::await(prefs.setString(QStringLiteral("user_id"), userId));
        if (!displayName.isNull())
            qel::test::await(prefs.setString(QStringLiteral("display_name"), displayName));
        if (!username.isNull())
            qel::test::await(prefs.setString(QStringLiteral("username"), username));
    }

    std::unique_ptr<MessengerApp> startApp()
    {
        MessengerApp::Hooks hooks;
        hooks.connectSocket = [this] { ++connects; };
        hooks.disconnectSocket = [this] { ++disconnects; };
        auto app = std::make_unique<MessengerApp>(hooks);
        app->resize(1280, 750);
        app->show();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(app->isReady(), 20000); }();
        return app;
    }

    QString pageName(MessengerApp& app) const { return app.pages()->top()->objectName(); }

    // Forget the memory of the stores, as a new process would.
    void restartProcessState()
    {
        PreferencesStore::instance().resetForTests();
        SecretStore::instance().resetForTests();
    }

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
        AppPaths::setOverride(dir->path() + QStringLiteral("/support"), dir->path() + QStringLiteral("/tmp"));
        restartProcessState();
        ApiService::setServerAddressForTests(server->address());
        qel::test::await(api().logout());
        restartProcessState();
        connects = disconnects = 0;
    }

    void noTokenStartsOnSignIn()
    {
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QCOMPARE(app->pages()->depth(), 1);
        QCOMPARE(connects, 0);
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
        QCOMPARE(connects, 1);
        QCOMPARE(api().user()->id, u.id);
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
        QCOMPARE(connects, 0);
        QVERIFY(!api().token());
        // Nothing of the rejected session is left for the next start.
        restartProcessState();
        QCOMPARE(qel::test::await(SecretStore::instance().read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void unreachableServerUsesTheStoredUser()
    {
        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:1"));
        storeSession(QStringLiteral("some-token"), QStringLiteral("u-stored"), QStringLiteral("Сохранённый"),
                     QStringLiteral("stored"));
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("MainLayout"));
        QCOMPARE(connects, 1);
        QCOMPARE(api().user()->id, QStringLiteral("u-stored"));
    }

    void unreachableServerWithoutStoredUser()
    {
        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:1"));
        storeSession(QStringLiteral("some-token"), QString());
        auto app = startApp();
        QCOMPARE(pageName(*app), QStringLiteral("SetDisplayNameScreen"));
        QCOMPARE(connects, 0);
    }

    // An unreadable session store ends on the sign-in page, not on the loading page.
    void unreadableSessionEndsOnSignIn()
    {
        QDir().mkpath(dir->path() + QStringLiteral("/elsewhere"));
        const QString support = dir->path() + QStringLiteral("/planted");
        QVERIFY(QFile::link(dir->path() + QStringLiteral("/elsewhere"), support));
        AppPaths::setOverride(support, dir->path() + QStringLiteral("/tmp"));
        restartProcessState();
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
        AudioPlayerService::instance().playQueue({AudioTrack{"t", "T", "A", false}});
        for (int i = 0; i < 3; ++i)
            Q_EMIT api().unauthorized();
        QCOMPARE(app->pages()->depth(), 1);
        QCOMPARE(pageName(*app), QStringLiteral("LoginScreen"));
        QCOMPARE(disconnects, 3);
        QVERIFY(!AudioPlayerService::instance().isIslandVisible());
        QTRY_VERIFY(!api().token());
        // The stored token is gone too: an offline restart does not reopen the session.
        QTRY_COMPARE(qel::test::await(SecretStore::instance().read(QStringLiteral("token"))).status, SecretRead::Absent);
        Q_EMIT api().unauthorized();
        QCOMPARE(app->pages()->depth(), 1);
    }

    void navigateAfterAuthLeavesOnlyTheTarget()
    {
        auto app = startApp();
        app->pages()->push(makeStandInPage(QStringLiteral("VerifyEmailScreen")));
        QCOMPARE(app->pages()->depth(), 2);
        const TestUser u = server->createUser(QStringLiteral("afterauth"), {}, QStringLiteral("password123"),
                                              QStringLiteral("A"), QString());
        qel::test::await(api().login(QStringLiteral("afterauth"), QStringLiteral("password123")));
        navigateAfterAuth(app->pages()->top());
        QCOMPARE(app->pages()->depth(), 1);
        QCOMPARE(pageName(*app), QStringLiteral("SetUsernameScreen"));
        QVERIFY(!app->pages()->pop());  // no way back
    }

    void floatingModeShowsOnlyTheIslandView()
    {
        auto app = startApp();
        auto& floating = AudioPlayerService::instance().floatingModeNotifier();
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
